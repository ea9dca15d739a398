/*
 * Support library: formatting engine and paged console, text and number
 * parsing, memory dump, checksum and skip-region fill.  Nothing here touches
 * a controller.
 *
 * The library keeps its whole documented interface, tested as such, although
 * none of the programs calls these today: str_printf, number, do_div,
 * STR_TO_HEX_U64, STR_TO_DEC_U64, U32_TRANSLATE_STR, U64_TRANSLATE_STR,
 * isNumber, isHex, zv_strtoul, zv_strtol, zv_atoi, zv_strncpy, zv_strchr,
 * zv_strncmp, zv_strstr, zv_strcspn, zv_strpbrk, zv_strtok, zv_strlwr,
 * zv_strlcat and zv_strcat (TAVIT.EXE, short of code space, leaves them out
 * when linking).
 */
#ifndef TAVIT_LIB_SUPPORT_H
#define TAVIT_LIB_SUPPORT_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#include "platform/platform.h"

/* ---- formatting engine and paged console ---------------------------------- */

#define ZV_FMT_ZEROPAD 0x01
#define ZV_FMT_SIGN 0x02
#define ZV_FMT_PLUS 0x04
#define ZV_FMT_SPACE 0x08
#define ZV_FMT_LEFT 0x10
#define ZV_FMT_SPECIAL 0x20
#define ZV_FMT_LARGE 0x40

extern int g_screen_by_page_dumping_set;
extern int g_count_screen_bytes_and_stop;

int zv_vsprintf(char* buf, const char* fmt, va_list args) ZV_PRINTF_FMT(2, 0);
int zv_sprintf(char* buf, const char* fmt, ...) ZV_PRINTF_FMT(2, 3);
char* number(char* str, int64_t num, int base, int size, int precision, int type);
int do_div(int64_t* n, int* base);
int str_printf(const char* format, ...) ZV_PRINTF_FMT(1, 2);
/* str_printf with a va_list: a platform builds its console call on it */
int str_vprintf(const char* format, va_list ap) ZV_PRINTF_FMT(1, 0);

/* ---- text and number parsing ------------------------------------------------ */

uint32_t STR_TO_HEX_U32(unsigned char* Strbuf, uint32_t* pSUM);
uint32_t STR_TO_DEC_U32(unsigned char* Strbuf, uint32_t* pSUM);
uint64_t STR_TO_HEX_U64(unsigned char* Strbuf, uint64_t* pSUM);
uint64_t STR_TO_DEC_U64(unsigned char* Strbuf, uint64_t* pSUM);
uint16_t U32_TRANSLATE_STR(char* Strbuf, uint32_t U32Temp, uint16_t StrLength, uint8_t TranslateType);
uint16_t U64_TRANSLATE_STR(char* Strbuf, uint64_t U64Temp, uint16_t StrLength, uint8_t TranslateType);
unsigned char str_isdigit(unsigned char* str_buf);
unsigned char str_isxdigit(unsigned char* str_buf);
uint8_t isNumber(char* digitStr);
uint8_t isHex(char* digitStr);
unsigned long zv_strtoul(const char* cp, char** endp, unsigned int base);
long zv_strtol(const char* cp, char** endp, unsigned int base);
int zv_atoi(const char* s);
int skip_atoi(const char** s);
int str_count_cmp(char* s1, char* s2);
int find_switch_enhance(int argc, void* key, char* pattern, int off_to_next_key, int critiria);
int FindSwitch(int argc, char** argv, char* pattern);

char* zv_strncpy(char* dest, const char* src, unsigned long count);
char* zv_strchr(const char* s, int c);
int zv_strncmp(const char* cs, const char* ct, unsigned long count);
int zv_strcmp(const char* cs, const char* ct);
unsigned int zv_strlen(const char* s);
int zv_strnlen(const char* s, int count);
char* zv_strstr(const char* s1, const char* s2);
int zv_strcspn(const char* s, const char* reject);
char* zv_strpbrk(const char* cs, const char* ct);
char* zv_strtok(const char* cs, const char* ct);
char* zv_strlwr(char* s);
void* zv_memset(void* s, char c, unsigned long n);
void* zv_memcpy(void* dest, const void* src, unsigned long count);
int zv_memcmp(const void* cs, const void* ct, unsigned long count);
unsigned int zv_strlcat(char* dest, const char* src, unsigned long count);
char* zv_strcpy(char* dest, const char* src);
char* zv_strcat(char* dest, const char* src);

/* ---- the user's break (Esc, Ctrl-C, signals) -------------------------------------- */

/* A break seen once stays seen for the rest of the run, so that every layer
 * stops at its next safe point instead of one layer consuming the key.
 * Every source sets the same break (platform.h, ZV_BREAK_*); a confirmation
 * answered Y forgets an Esc only, never a signal or Ctrl-C.
 * zv_break_requested polls the keyboard (zv_get_execution_break) and answers
 * 1 once a break was seen, unless a hold is in force: then it still polls and
 * remembers, but answers 0, so that a step that must not be cut (an erase and
 * the programming back of the bytes kept around it, one verified write step)
 * runs to its end.  Hardware waits call zv_break_note: they remember the key
 * and go on waiting for the operation in flight. */
int zv_break_requested(void);
void zv_break_note(void);
int zv_break_seen(void);            /* remembered, without polling, hold or not */
void zv_break_hold(int on);         /* nests: every 1 needs its 0 */
void zv_break_forget(void);         /* a confirmation answered Y after an Esc */
/* A signal or Ctrl-C, which no answer overrules: 1 when one was seen (it is
 * then the break remembered); looks at no key, whatever the hold. */
int zv_break_signalled(void);
void zv_break_reset(void);          /* a new run: nothing seen, no hold */
/* What stopped the run, for the stop lines: "Esc", "Ctrl-C", "SIGTERM"...;
 * "the user" when no break was seen. */
const char* zv_break_name(void);
/* Where a walk over the range stopped for the break (the first address it
 * did not reach): set by the erase walks, read by the stop lines. */
void zv_break_stop_at(uint32_t address);
uint32_t zv_break_stopped_at(void);

/* ---- time budgets of hardware waits ---------------------------------------------- */

/* Every wait for the hardware has a budget in time, measured on the
 * platform's clock (zv_clock_us), so that a chip or engine that never
 * finishes is given up after the same time on every program, however long
 * one poll takes there.  A wait: zv_wait_begin with the budget, then after
 * every poll that found the work not done, zv_wait_over; 1 = the budget is
 * spent, stop.  The clock is read from the ZV_WAIT_QUIET_POLLS-th poll on (or
 * from zv_wait_clock_now): a wait that ends within a few polls, as nearly
 * every one does, costs no clock read (on DOS a clock read is five port
 * accesses), and its budget counts from there, which only lengthens it by
 * those few polls.  A budget of 0 is spent at once. */
#define ZV_WAIT_QUIET_POLLS 16u

typedef struct zv_wait {
    uint64_t budget_us;
    uint64_t start_us;
    uint32_t polls;
    uint8_t started;
} zv_wait_t;

void zv_wait_begin(zv_wait_t* w, uint32_t budget_ms);
int zv_wait_over(zv_wait_t* w);
void zv_wait_clock_now(zv_wait_t* w);     /* count from now if not counting yet */
uint64_t zv_wait_elapsed_us(const zv_wait_t* w);  /* 0 until the clock started */

/* ---- progress of a long operation ------------------------------------------------------ */

/* An operation over the addresses [from, to) begins; ignored while an outer
 * operation holds the progress (an image write's erase holds it over the
 * erases of the units it is made of). */
void zv_progress_start(uint32_t from, uint64_t to);
void zv_progress_hold(int on);      /* nests: every 1 needs its 0 */
/* The operation is done up to address done_to; the step's text is fmt.  On
 * a console the text is rewritten in place ("\r") with the percentage and
 * the rate; on other output (a log) it gets a line of its own at the first
 * step and at every further tenth of the work, and no carriage return is
 * written. */
void zv_progress_step(uint32_t done_to, const char* fmt, ...) ZV_PRINTF_FMT(2, 3);
/* Starts a clean line for the progress on a console; nothing elsewhere. */
void zv_progress_clean_line(void);
/* Ends the progress line on a console; nothing elsewhere. */
void zv_progress_end(void);

/* ---- memory dump ---------------------------------------------------------------- */

int zv_mem_dump(unsigned char* addr, uint32_t file_offset, uint32_t show_start_offset,
                uint32_t size, unsigned char type_unit);

/* ---- checksum and skip-region fill (keys and time: platform.h) ----------- */

uint8_t zv_verify_checksum(uint8_t* address, uint32_t size);
int skip_read_data(char* file_data_buffer_ptr, uint32_t addr, uint32_t data_sz, uint32_t flash_size,
                   uint32_t para_addr, uint32_t para_sz, uint32_t para_skip_addr_0,
                   uint32_t para_skip_sz_0, uint8_t fill_data);

/* ---- an adapter's PCI location (location.cpp) -------------------------------- */
/* An adapter named by where it sits, not by its number among the adapters a
 * run found: the number depends on the ID filters and on what else is in the
 * machine, the location does not.  Written as lspci writes it and as -bdf
 * takes it: "BB:DD.F" in lower-case hexadecimal, with "DDDD:" in front when
 * the domain is not 0 ("0001:03:00.0"). */
#define ZV_LOCATION_SIZE 20   /* the longest text, "ffffffff:ff:1f.7", and its terminator */

/* The location text of (domain, bus, dev, func) into buf, which holds
 * ZV_LOCATION_SIZE bytes or more; returns its length.  A smaller buf gets
 * an empty text (when it has room for that) and 0. */
unsigned zv_location_text(uint32_t domain, uint32_t bus, uint32_t dev, uint32_t func, char* buf, size_t size);
/* The adapter's location, for every line that names it for the user to type
 * again (the rescue command, the protection advice): "-bdf" and this text. */
unsigned zv_adapter_location(const struct pci_dev_table_t* hba, char* buf, size_t size);
/* Reads a location text: "[DOMAIN:]BUS:DEV.FUNC", hexadecimal in either case,
 * the domain 1 to 8 digits, the bus 1 or 2, the device 1 or 2 (at most 1f),
 * the function 1 (at most 7).  0 and the fields, or -1 (fields untouched). */
int zv_location_parse(const char* text, uint32_t* domain, uint8_t* bus, uint8_t* dev, uint8_t* func);

#endif
