/*
 * The UEFI program's platform layer: the firmware tables it runs with, the
 * shell library (our own small layer over the Shell 2.x protocols) and the
 * pieces the entry sequence wires together.
 */
#ifndef TAVIT_UEFI_PLATFORM_H
#define TAVIT_UEFI_PLATFORM_H

#include "efi_defs.h"

/* The UEFI program returns 0 or this bit plus the common code's result. */
#define UEFI_ERROR_BIT 0x8000000000000000ull
#define UEFI_STATUS_OF(n) ((EFI_STATUS)(UEFI_ERROR_BIT | (UINT64)(n)))

extern EFI_SYSTEM_TABLE* g_st;
extern EFI_BOOT_SERVICES* g_bs;
extern EFI_HANDLE g_image;

/* ---- shell library ------------------------------------------------------------ */

struct shell_env_t {
    EFI_SHELL_PROTOCOL* shell;
    EFI_SHELL_PARAMETERS_PROTOCOL* params;
    EFI_UNICODE_COLLATION_INTERFACE* collation; /* null: ASCII case folding */
    UINT32 key_filter;
};
extern shell_env_t g_shell_env;

/* Finds the shell and the application's parameters; prints the library's
 * message and answers an error status when not started from the shell. */
EFI_STATUS shell_init_app(EFI_HANDLE image, EFI_SYSTEM_TABLE* st);
UINT32 shell_get_key_filter(void);
void shell_set_key_filter(UINT32 value);
/* 1 while the user asked the shell to break the running command */
int shell_execution_break(void);

/* One flag of the application's list. */
struct shell_flag_t {
    const char* name;
    UINT8 id;
    UINT8 conflict;
    UINT8 takes_value;
};

/* The flags accepted, in command-line order: argument index of the flag and
 * of its value (0 when it took none). */
#define SHELL_MAX_ACCEPTED 32
struct shell_flag_result_t {
    UINTN count;
    UINTN flag_arg[SHELL_MAX_ACCEPTED];
    UINTN value_arg[SHELL_MAX_ACCEPTED];
    UINT32 ids;
};

enum shell_flag_error_t {
    SHELL_FLAGS_OK = 0,
    SHELL_FLAGS_UNKNOWN,
    SHELL_FLAGS_DUPLICATED,
    SHELL_FLAGS_CONFLICT,
    SHELL_FLAGS_NO_VALUE,
    SHELL_FLAGS_NO_MEMORY,
    SHELL_FLAGS_TOO_MANY,   /* more flags than the result holds */
};

/* Checks the shell arguments against the list; *bad is the argument index
 * of an unknown or duplicated flag, of the flag without its value, or of
 * the first flag that found no room. */
shell_flag_error_t shell_check_flags(const shell_flag_t* list, UINTN list_len, shell_flag_result_t* result,
                                     UINTN* bad);

/* String package: registered once, removed at exit. */
EFI_STATUS shell_register_strings(void);
void shell_remove_strings(void);
/* Prints string `id` of the package with a tool name and an argument. */
void shell_print_string(UINTN id, const char* tool, const CHAR16* arg);

/* UCS-2 console output; "\n" is shown as a line end. */
void shell_print(const CHAR16* text);

/* Files by their exact name (relative names from the shell's current
 * directory): no pattern is expanded. */
EFI_STATUS shell_open_name(const char* name, UINT64 open_mode, SHELL_FILE_HANDLE* handle);
void shell_close_file(SHELL_FILE_HANDLE handle);
/* the file's information record, from the pool (the caller frees it); null
 * when it cannot be had */
EFI_FILE_INFO* shell_file_info(SHELL_FILE_HANDLE handle);
/* The file's record with another size (`size` not null) or another name
 * (`name` not null: a name inside its folder), from the pool; null when it
 * cannot be had.  Handed back by shell_set_file_info, a file system cuts or
 * extends the file, or renames it. */
EFI_FILE_INFO* shell_changed_info(SHELL_FILE_HANDLE handle, const UINT64* size, const char* name);
EFI_STATUS shell_set_file_info(SHELL_FILE_HANDLE handle, const EFI_FILE_INFO* info);
/* deletes the file; the handle is closed either way */
EFI_STATUS shell_delete_file(SHELL_FILE_HANDLE handle);

/* pool memory */
void* uefi_pool_alloc(UINTN size);
void uefi_pool_free(void* p);

/* the clock's timer event, closed before the program returns to the shell */
void uefi_clock_close(void);

/* console side: flushes the UCS-2 line buffer */
void uefi_console_flush(void);

#endif
