/*
 * tavit platform contract.
 *
 * Everything the common code (src/common) needs of the system and of the
 * hardware goes through the functions declared here.  Each program links
 * exactly one implementation: platform/linux (sysfs + /dev/mem), platform/sim
 * (the hardware emulator), platform/uefi and platform/dos.  The common code
 * includes nothing but this header, its own headers and <stdint.h>,
 * <stddef.h>, <stdarg.h>.
 */
#ifndef TAVIT_PLATFORM_H
#define TAVIT_PLATFORM_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#if defined(__GNUC__) || defined(__clang__)
#define ZV_PRINTF_FMT(f, a) __attribute__((format(printf, f, a)))
#else
#define ZV_PRINTF_FMT(f, a)
#endif

struct pci_dev_header_t;
struct pci_dev_table_t;
struct pci_dev_detection_t;
struct pci_dev_extra_detection_t;

#ifdef __cplusplus
extern "C" {
#endif

/* ---- adapter discovery and tear-down ---------------------------------- */

/* Adds every controller matching one detection row as the next adapter
 * record, makes its memory BARs reachable and runs the row's bring-up.
 * 0 = walked through; Linux: 3 bus not readable, 7 no mappable BAR,
 * 9 table full.
 *
 * Order: the matches of one row are added in PCI address order (segment or
 * domain, bus, device, function, each ascending), whatever order the
 * system's enumeration gives, so that adapter numbers (-adid) stay put.
 *
 * One run per adapter: before the bring-up the search takes the adapter for
 * this run, so that a second run cannot program or erase the same flash at
 * the same time.  An adapter that another run holds is still added (the
 * numbers do not move), with `busy` set, and is not brought up; the common
 * code names it and runs no command on it.  What is held is released when
 * the program ends, also when it is killed, or earlier by
 * pci_release_adapter.  Linux: an exclusive flock on the device's sysfs
 * `config` file.  Firmware targets (DOS, UEFI) run one program at a time and
 * may leave `busy` at 0.
 *
 * Every added record carries the device's PCI location in `domain`, `bus`,
 * `dev` and `func` as the system names it (Linux: the sysfs entry; UEFI: the
 * root bridge's segment number; DOS: domain 0): it is how the user names the
 * adapter with -bdf. */
unsigned int pci_search(struct pci_dev_detection_t* det_info,
                        struct pci_dev_extra_detection_t* ext_check,
                        struct pci_dev_header_t* pci_head);

/* Gives back at once what pci_search took of this adapter for the run: the
 * command does not work on it, and another run may take it from now on.
 * The common code touches the adapter no more (it shuts its flash interface
 * down first).  Nothing to do for an adapter not held (a busy one), nor on
 * the firmware targets. */
void pci_release_adapter(struct pci_dev_table_t* hba);

/* Releases every mapped BAR of every adapter; 14 when no adapter. */
unsigned int unmap_pci_bar(struct pci_dev_header_t* pci_head);

/* ---- configuration space ---------------------------------------------- */

/* mode 1: read len bytes at offset into buf; `width` (1, 2, 4) is the
 * access width the command asked for.  Linux reads dwords whatever the
 * width (len rounded up to dwords); the firmware targets read in `width`
 * steps.  Otherwise: write the low len (1, 2, 4) bytes held in buf at
 * offset (`width` equals len).  0 = done, 3 = bus not readable.  A failed
 * write is reported by the implementation's own message. */
unsigned int pci_rw_cfg(const void* hba_ptr, const void* buf, uint16_t len,
                        uint16_t offset, uint16_t mode, uint16_t width);

/* ---- delays ------------------------------------------------------------- */

/* Busy-wait about the time named; 0 returns at once.  Drivers build their
 * time-outs by counting these calls between polls. */
void uefi_stall_micro_second(unsigned long microsecond);
void uefi_stall_milli_second(unsigned long millisecond);

/* Microseconds on a clock that only runs forward, from any start: what the
 * time budgets of the hardware waits are measured on.  It runs while
 * interrupts are masked and needs no set-up by the caller.  Linux: the
 * monotonic clock; the emulator: its virtual clock; DOS: the interval
 * timer's counts, added up at every read; UEFI: a periodic timer event, and
 * at least the time stalled.  Reading it is no register access. */
uint64_t zv_clock_us(void);

/* ---- keys ---------------------------------------------------------------- */

/* Sources of the user's break, as zv_get_execution_break answers them.
 * Esc is a key the confirmation can overrule; the others are never
 * overruled.  Ctrl-C is the UEFI shell's execution break or DOS's INT 23h
 * (Ctrl-C, Ctrl-Break); the signals are Linux's. */
#define ZV_BREAK_ESC 1
#define ZV_BREAK_CTRL_C 2
#define ZV_BREAK_SIGINT 3
#define ZV_BREAK_SIGTERM 4
#define ZV_BREAK_SIGHUP 5

/* kbhit, zv_no_waiting_get and zv_get_current_time_per_seconds belong to the
 * contract every platform keeps (and its tests check), though the common code
 * calls none of them today. */
char zv_getch(void);                /* wait for one key, no echo, no Enter */
int kbhit(void);                    /* 1 when a key waits (it stays), else 0 */
/* The break waiting, if any: 0 none, else its source (ZV_BREAK_*).  A key
 * is consumed (Esc answers ZV_BREAK_ESC, another key 0); a break the
 * platform latches itself (a signal, Ctrl-C) is answered on every call. */
int zv_get_execution_break(void);
/* A break the platform latched itself (a signal, Ctrl-C): its ZV_BREAK_*,
 * else 0.  Looks at no key. */
int zv_get_latched_break(void);
int zv_no_waiting_get(void);        /* the waiting key (consumed) or -1 */

/* Standard input (which 0) or standard output (which 1) is the console:
 * 1, else 0.  Linux: a terminal; DOS: the console device (IOCTL device
 * information of the handle); UEFI: always 1 (the shell's console; output
 * the shell redirects is not seen by the program).  Keys are looked at for
 * Esc only on a console, and progress is drawn in place only on one. */
int zv_is_console(int which);

/* One answer to a prompt, into buf (size >= 2, terminated).  Input on a
 * console: one key, as zv_getch.  Otherwise the next line of the input,
 * read whole: its characters without the line end (cut to size - 1).
 * The number of characters, or -1 at the end of the input (nothing more
 * will come: the prompt is answered by no one). */
int zv_read_answer(char* buf, unsigned size);

/* ---- time --------------------------------------------------------------- */

uint32_t zv_get_current_time_per_seconds(void);

/* ---- console ------------------------------------------------------------ */

/* The one printf-style console call: every message of the common code. */
int zv_printf(const char* fmt, ...) ZV_PRINTF_FMT(1, 2);
int zv_vprintf(const char* fmt, va_list ap) ZV_PRINTF_FMT(1, 0);
int zv_puts(const char* line);      /* the line and a newline */
int zv_putchar(int c);
void zv_flush(void);                /* push pending console output out */

/* ---- buffered files ------------------------------------------------------ */

typedef struct zv_file zv_file_t;   /* opaque, owned by the platform */

#define ZV_SEEK_SET 0
#define ZV_SEEK_CUR 1
#define ZV_SEEK_END 2

/* mode: "rb" (image, spilist.bin), "wb" (dump file), "w" (script); "wbx"
 * and "wx" create a new file as "wb" and "w" do, and fail (null) when a
 * file or folder of that name exists already, so that no file is ever taken
 * over (Linux: O_EXCL; DOS: "create new", 5Bh; UEFI: looked up, then
 * created; the firmware targets run one program at a time). */
zv_file_t* zv_fopen(const char* path, const char* mode);
int zv_fclose(zv_file_t* fp);
size_t zv_fread(void* buf, size_t size, size_t count, zv_file_t* fp);
size_t zv_fwrite(const void* buf, size_t size, size_t count, zv_file_t* fp);
/* 0 or -1; the offset is 64-bit so that every position of a file below
 * 4 GiB can be named (long is 32 bits on some of the targets). */
int zv_fseek(zv_file_t* fp, int64_t offset, int whence);
/* Position; -1 on failure.  64-bit so that files of 4 GiB and more are
 * seen as such and can be refused. */
int64_t zv_ftell(zv_file_t* fp);
int zv_fprintf(zv_file_t* fp, const char* fmt, ...) ZV_PRINTF_FMT(2, 3);
int zv_fflush(zv_file_t* fp);       /* 0, or -1 when buffered data could not be written */
/* Pushes everything written so far to the storage device, so that it is
 * there when the machine loses power right after: 0, or -1 when it could
 * not be written.  Linux: fflush and fsync; DOS: the buffer written and
 * "commit file" (68h); UEFI: the file's Flush. */
int zv_fcommit(zv_file_t* fp);
/* Deletes the file `path`: 0, or -1 when it could not (not there, a folder,
 * refused). */
int zv_remove(const char* path);

/* Output files (the dump of -rfb, the parameter script) are opened only when
 * their command runs, and a command that fails or is stopped must not leave
 * a half-written file in place of the one the user had.
 * zv_fopen_staged opens a new file that will take the place of `path`
 * (mode "wb" or "w"); `path` itself is not changed yet.  Null when it cannot
 * be created.
 * zv_fclose_staged closes it.  keep != 0: it now replaces `path`; 0 done, -1
 * when it could not (a message is printed; `path` is as it was).  keep == 0:
 * it is dropped and `path` stays as it was.  Also takes a handle of
 * zv_fopen, which it only closes (0, or -1 when the data could not be
 * written).
 * Linux: a temporary file in the same directory, renamed over `path`; a path
 * that is not a regular file (a device, a pipe, a symbolic link) or a
 * directory where no file can be created is written directly.  Where a
 * rename cannot replace a file (DOS: function 56h; UEFI: SetInfo with a new
 * FileName), `path` is deleted just before the temporary file is renamed to
 * it; should that rename fail, the message names the file that holds the
 * new contents.  A folder is refused (null) on every platform. */
zv_file_t* zv_fopen_staged(const char* path, const char* mode);
int zv_fclose_staged(zv_file_t* fp, int keep);

/* ---- the program's folders ------------------------------------------------- */

/* Where the program's data file (spilist.bin) is looked for after the working
 * directory, in this order: index 0 the folder that holds the program file
 * itself, index 1 the data folder of an installed program.  Writes the folder,
 * ending in its path separator, into buf (size bytes with the terminator) as
 * zv_fopen takes it, and returns 0; -1 when the platform has no folder of that
 * index, cannot tell it, or it does not fit.  These are the only places: the
 * common code follows no other name to a data file.
 * Linux: the folder of /proc/self/exe, and the package's data folder reached
 * from it (/usr/bin/ -> /usr/share/tavit/).  UEFI: the folder of the
 * application's image file.  DOS: the folder of the program path that DOS puts
 * after the environment.  The firmware targets have no installed data folder. */
int zv_data_folder(unsigned int index, char* buf, size_t size);

/* ---- heap ----------------------------------------------------------------- */

void* zv_malloc(size_t size);       /* null on failure; never zero-filled */
void zv_free(void* ptr);

/* ---- device registers ---------------------------------------------------- */

/* `bar` is where the program reaches a memory BAR (an adapter's bar[]
 * entry: a mapping on Linux, a handle that only these primitives interpret
 * elsewhere); the access is one load or store of the given width at bar + off,
 * in program order, never merged or cached. */
uint8_t zv_mmio_read8(void* bar, uint32_t off);
uint16_t zv_mmio_read16(void* bar, uint32_t off);
uint32_t zv_mmio_read32(void* bar, uint32_t off);
void zv_mmio_write8(void* bar, uint32_t off, uint8_t val);
void zv_mmio_write16(void* bar, uint32_t off, uint16_t val);
void zv_mmio_write32(void* bar, uint32_t off, uint32_t val);

#ifdef __cplusplus
}
#endif

#endif
