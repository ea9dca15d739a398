/*
 * Entry of the UEFI program: the shell library's start-up, the flag check
 * against the program's list, the argument vector rebuilt in 8-bit text for
 * the common parser, the common program, and the status handed back to the
 * shell (0, or the error bit plus the common code's result).
 */
#include "uefi_platform.h"
#include "frontend/entry.h"

#define TOOL_NAME "tavit"
#define ARG_BUFFER_SIZE 1024u
#define MAX_REBUILT_FLAGS 21u
#define SHELL_STRING_UNKNOWN 2
#define SHELL_STRING_DUPLICATED 3

static const shell_flag_t k_flags[] = {
    {"-wbf", 0x01, 0, 1},    {"-rfb", 0x02, 0, 1},   {"-addr", 0x03, 0, 1},  {"-sz", 0x04, 0, 1},
    {"-se", 0x05, 0, 0},     {"-wpa", 0x06, 0, 0},   {"-y", 0x07, 0, 0},     {"-adid", 0x08, 0, 1},
    {"-cvid", 0x09, 0, 1},   {"-cdid", 0x0A, 0, 1},  {"-l", 0x0B, 0, 0},     {"-bp", 0x0C, 0, 0},
    {"-csid", 0x0D, 0, 1},   {"-getparm", 0x0E, 0, 1}, {"-data", 0x0F, 0, 1}, {"-ne", 0x10, 0, 0},
    {"-csvid", 0x11, 0, 1},  {"-csdid", 0x12, 0, 1}, {"-ifos", 0x13, 0, 1},  {"-nochk", 0x14, 0, 0},
    {"-v", 0x15, 0, 0},      {"-cmds", 0x40, 0, 0},  {"-mmr", 0x41, 0, 1},   {"-mmw", 0x42, 0, 1},
    {"-pcir", 0x43, 0, 1},   {"-pciw", 0x44, 0, 1},  {"-?", 0x88, 0x89, 0},  {"-help", 0x89, 0x88, 0},
    /* the raw SPI command, which the protection advice names */
    {"-spicmd", 0x16, 0, 1}, {"-r", 0x17, 0, 0},     {"-w", 0x18, 0, 0},
    /* names the adapter as -adid does (its id shares bit 0x08 with -adid, so
     * -? and -help after it conflict alike) */
    {"-bdf", 0x19, 0, 1},
    /* the image write's own options */
    {"-full", 0x1A, 0, 0},   {"-plan", 0x1B, 0, 0},  {"-vfb", 0x1C, 0, 1},
};

/* Keeps the low byte of every character; reserves twice the character
 * count (at least the bytes written).  false when the buffer is full. */
static bool append_arg(char* buf, UINTN* reserved, UINTN* used, const CHAR16* text, char** out)
{
    UINTN n = 0;
    while (text[n])
        n++;
    UINTN reserve = 2 * n > n + 1 ? 2 * n : n + 1;
    if (*reserved + reserve > ARG_BUFFER_SIZE)
        return false;
    char* dst = buf + *used;
    for (UINTN k = 0; k < n; ++k)
        dst[k] = (char)(text[k] & 0xFF);
    dst[n] = 0;
    *out = dst;
    *reserved += reserve;
    *used += n + 1;
    return true;
}

/* The shell argument as 8-bit text for a message (the low byte of every
 * character, as the rebuilt vector has it), cut to fit `out`. */
static void arg_text(const CHAR16* arg, char* out, UINTN size)
{
    UINTN n = 0;
    for (; arg && arg[n] && n + 1 < size; ++n)
        out[n] = (char)(arg[n] & 0xFF);
    out[n] = 0;
}

/* As the parser says it on the other programs. */
static void print_no_value(const CHAR16* flag)
{
    char text[32];
    arg_text(flag, text, sizeof text);
    zv_printf("The %s option needs a value.\n", text);
}

static void print_too_long(const CHAR16* flag)
{
    char text[32];
    arg_text(flag, text, sizeof text);
    zv_printf("The command line is too long: %s and what follows do not fit (at most %u options and %u bytes "
              "of option text); nothing is done.\n",
              text, (unsigned)MAX_REBUILT_FLAGS, (unsigned)ARG_BUFFER_SIZE);
}

extern "C" EFI_STATUS EFIAPI efi_main(EFI_HANDLE image, EFI_SYSTEM_TABLE* st)
{
    shell_flag_result_t flags;
    flags.count = 0;
    flags.ids = 0;

    if (shell_init_app(image, st) != EFI_SUCCESS)
        return UEFI_STATUS_OF(21);

    shell_set_key_filter(shell_get_key_filter() | 2u);

    EFI_STATUS status = shell_register_strings();
    if (status != EFI_SUCCESS)
        return status;

    UINTN bad = 0;
    shell_flag_error_t ferr = shell_check_flags(k_flags, sizeof k_flags / sizeof k_flags[0], &flags, &bad);
    if (ferr != SHELL_FLAGS_OK) {
        if (ferr == SHELL_FLAGS_UNKNOWN)
            shell_print_string(SHELL_STRING_UNKNOWN, TOOL_NAME, g_shell_env.params->Argv[bad]);
        else if (ferr == SHELL_FLAGS_DUPLICATED)
            shell_print_string(SHELL_STRING_DUPLICATED, TOOL_NAME, g_shell_env.params->Argv[bad]);
        else if (ferr == SHELL_FLAGS_NO_VALUE)
            print_no_value(g_shell_env.params->Argv[bad]);
        else if (ferr == SHELL_FLAGS_TOO_MANY)
            print_too_long(g_shell_env.params->Argv[bad]);
        uefi_console_flush();
        shell_remove_strings();
        return UEFI_STATUS_OF(2);
    }

    char* buf = static_cast<char*>(uefi_pool_alloc(ARG_BUFFER_SIZE));
    char** argv = static_cast<char**>(uefi_pool_alloc((1 + 2 * MAX_REBUILT_FLAGS + 1) * sizeof(char*)));
    if (!buf || !argv) {
        zv_printf("*str_buffer_ptr==> resource is not enough(%d).\n", (int)ARG_BUFFER_SIZE);
        uefi_console_flush();
        uefi_pool_free(buf);
        uefi_pool_free(argv);
        shell_remove_strings();
        return UEFI_STATUS_OF(9);
    }
    for (UINTN k = 0; k < ARG_BUFFER_SIZE; ++k)
        buf[k] = 0;

    int argc = 0;
    argv[argc++] = const_cast<char*>(TOOL_NAME);
    UINTN reserved = 0, used = 0;
    CHAR16** shell_argv = g_shell_env.params->Argv;
    /* A flag that does not fit is not dropped: the line is refused whole,
     * since a run without one of its options does something else. */
    UINTN f = 0;
    for (; f < flags.count && f < MAX_REBUILT_FLAGS; ++f) {
        char* flag_text = nullptr;
        char* value_text = nullptr;
        if (!append_arg(buf, &reserved, &used, shell_argv[flags.flag_arg[f]], &flag_text))
            break;
        if (flags.value_arg[f] && !append_arg(buf, &reserved, &used, shell_argv[flags.value_arg[f]], &value_text))
            break;
        argv[argc++] = flag_text;
        if (value_text)
            argv[argc++] = value_text;
    }
    argv[argc] = nullptr;

    int result;
    if (f < flags.count) {
        print_too_long(shell_argv[flags.flag_arg[f]]);
        result = 2;
    } else {
        result = tavit_main(argc, argv);
    }
    uefi_clock_close();
    uefi_console_flush();

    uefi_pool_free(argv);
    uefi_pool_free(buf);
    shell_remove_strings();
    return result == 0 ? EFI_SUCCESS : UEFI_STATUS_OF((unsigned)result);
}
