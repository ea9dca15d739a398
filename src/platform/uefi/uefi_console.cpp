/*
 * Console, keys, delays and heap of the UEFI program.  Every message of the
 * common code goes through the paged writer (str_vprintf), whose characters
 * arrive here one by one: they are widened to UCS-2 into a line buffer and
 * printed through the shell library.
 */
#include "uefi_platform.h"
#include "lib/support.h"

#define WIDE_BUFFER_BYTES 2048u
#define WIDE_BUFFER_CHARS (WIDE_BUFFER_BYTES / sizeof(CHAR16))
#define KEY_WAIT_TICKS 10000u /* 1 ms in 100 ns units */
#define KEY_WAIT_ROUNDS 11

/* UCS-2 text of the message being written; null outside a message */
static CHAR16* g_wide;
static UINTN g_wide_len;

void uefi_console_flush(void)
{
    if (!g_wide || !g_wide_len)
        return;
    g_wide[g_wide_len] = 0;
    shell_print(g_wide);
    g_wide_len = 0;
}

extern "C" int zv_putchar(int c)
{
    CHAR16 ch = (CHAR16)(unsigned char)c;
    if (!g_wide) {
        CHAR16 one[2] = {ch, 0};
        shell_print(one);
        return c & 0xFF;
    }
    g_wide[g_wide_len++] = ch;
    if (ch == L'\n' || g_wide_len + 1 >= WIDE_BUFFER_CHARS)
        uefi_console_flush();
    return c & 0xFF;
}

extern "C" int zv_vprintf(const char* fmt, va_list ap)
{
    if (g_wide) /* a message inside a message (a pause prompt): write through */
        return str_vprintf(fmt, ap);
    g_wide = static_cast<CHAR16*>(uefi_pool_alloc(WIDE_BUFFER_BYTES));
    if (!g_wide) {
        shell_print(reinterpret_cast<const CHAR16*>(u"*unicode_str_buffer==> resource is not enough.\n"));
        return -1;
    }
    g_wide_len = 0;
    int n = str_vprintf(fmt, ap);
    uefi_console_flush();
    uefi_pool_free(g_wide);
    g_wide = nullptr;
    return n;
}

extern "C" int zv_printf(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = zv_vprintf(fmt, ap);
    va_end(ap);
    return n;
}

/* Straight to the console, not through the paged writer: it is the
 * writer's own way to report that it has no buffer. */
extern "C" int zv_puts(const char* line)
{
    for (const char* p = line; *p; ++p)
        zv_putchar((unsigned char)*p);
    zv_putchar('\n');
    return 0;
}

extern "C" void zv_flush(void)
{
    uefi_console_flush();
}

/* ---- keys -------------------------------------------------------------------------------- */

/* The shell's execution break (Ctrl-C in the shell) is read with a call that
 * clears it: once seen it is kept here for the rest of the run. */
static int g_ctrl_c = 0;
/* A key read while looking for Esc that was another one: kept for zv_getch. */
static int g_pending_key = -1;
/* The console is looked at for Esc once every so many break checks (long
 * loops check once per byte). */
#define ESC_LOOK_EVERY 64u
static unsigned g_esc_countdown = 1;

static int ctrl_c_seen(void)
{
    if (!g_ctrl_c && shell_execution_break())
        g_ctrl_c = 1;
    return g_ctrl_c;
}

extern "C" char zv_getch(void)
{
    uefi_console_flush();
    if (g_pending_key >= 0) {
        char c = (char)g_pending_key;
        g_pending_key = -1;
        return c;
    }
    for (;;) {
        if (ctrl_c_seen())
            return 0;   /* the break answers the prompt: no key */
        for (int round = 0; round < KEY_WAIT_ROUNDS; ++round) {
            EFI_EVENT timer = nullptr;
            if (g_bs->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &timer) != EFI_SUCCESS)
                break;
            g_bs->SetTimer(timer, TimerRelative, KEY_WAIT_TICKS);
            EFI_EVENT events[2] = {g_st->ConIn->WaitForKey, timer};
            UINTN index = 0;
            EFI_STATUS st = g_bs->WaitForEvent(2, events, &index);
            g_bs->CloseEvent(timer);
            if (st != EFI_SUCCESS || index != 1)
                break; /* the key event (or a failed wait): try to read */
        }
        EFI_INPUT_KEY key;
        if (g_st->ConIn->ReadKeyStroke(g_st->ConIn, &key) == EFI_SUCCESS)
            return (char)(key.UnicodeChar & 0xFF);
    }
}

/* Keys come from the console; what the shell redirects is not seen here. */
extern "C" int zv_is_console(int) { return 1; }

extern "C" int zv_read_answer(char* buf, unsigned)
{
    buf[0] = zv_getch();
    buf[1] = 0;
    return 1;
}

/* The common code of this program asks only zv_getch and the execution
 * break; the other key routines answer "no key". */
extern "C" int kbhit(void) { return 0; }
extern "C" int zv_no_waiting_get(void) { return -1; }
extern "C" int zv_get_latched_break(void)
{
    return ctrl_c_seen() ? ZV_BREAK_CTRL_C : 0;
}

extern "C" int zv_get_execution_break(void)
{
    if (ctrl_c_seen())
        return ZV_BREAK_CTRL_C;
    /* Esc from the console counts too (the real shell signals the break on
     * Ctrl-C only); another key is kept for the prompt it answers */
    if (g_pending_key >= 0 || --g_esc_countdown != 0)
        return 0;
    g_esc_countdown = ESC_LOOK_EVERY;
    EFI_INPUT_KEY key;
    if (g_st->ConIn->ReadKeyStroke(g_st->ConIn, &key) != EFI_SUCCESS)
        return 0;
    if (key.ScanCode == 0x17 || key.UnicodeChar == 27)   /* the Esc scan code, or the character */
        return ZV_BREAK_ESC;
    g_pending_key = key.UnicodeChar & 0xFF;
    return 0;
}
extern "C" uint32_t zv_get_current_time_per_seconds(void) { return 0; }

/* ---- delays --------------------------------------------------------------------------------- */

/* The clock of the time budgets.  UEFI has no clock to read, so it is made
 * of two things: the time the program stalled, and a periodic timer event,
 * polled at every read (no notify function: nothing of this program runs
 * from the firmware's timer).  A period seen adds what the stalls since the
 * last one did not already count, so that polling (time the stalls miss)
 * and long stalls (where periods go by unseen) are both counted once.  The
 * firmware signals the event once per period at most, so the clock never
 * runs ahead of the time gone by by more than a period. */
#define CLOCK_PERIOD_US 10000u

static EFI_EVENT g_clock_event = nullptr;
static bool g_clock_tried = false;
static uint64_t g_clock_us = 0;
static uint64_t g_stalled_since_period = 0;

static void clock_stalled(uint64_t us)
{
    g_clock_us += us;
    g_stalled_since_period += us;
}

extern "C" uint64_t zv_clock_us(void)
{
    if (!g_clock_tried) {
        g_clock_tried = true;
        if (g_bs->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &g_clock_event) != EFI_SUCCESS) {
            g_clock_event = nullptr;
        } else if (g_bs->SetTimer(g_clock_event, TimerPeriodic, CLOCK_PERIOD_US * 10u) != EFI_SUCCESS) {
            g_bs->CloseEvent(g_clock_event);
            g_clock_event = nullptr;
        }
    }
    if (g_clock_event != nullptr && g_bs->CheckEvent(g_clock_event) == EFI_SUCCESS) {
        if (g_stalled_since_period < CLOCK_PERIOD_US)
            g_clock_us += CLOCK_PERIOD_US - g_stalled_since_period;
        g_stalled_since_period = 0;
    }
    return g_clock_us;
}

void uefi_clock_close(void)
{
    if (g_clock_event != nullptr) {
        g_bs->SetTimer(g_clock_event, TimerCancel, 0);
        g_bs->CloseEvent(g_clock_event);
        g_clock_event = nullptr;
    }
}

extern "C" void uefi_stall_micro_second(unsigned long microsecond)
{
    if (microsecond) {
        g_bs->Stall(microsecond);
        clock_stalled(microsecond);
    }
}

extern "C" void uefi_stall_milli_second(unsigned long millisecond)
{
    for (unsigned long k = 0; k < millisecond; ++k) {
        g_bs->Stall(1000);
        clock_stalled(1000);
    }
}

/* ---- heap ------------------------------------------------------------------------------------ */

extern "C" void* zv_malloc(size_t size)
{
    return uefi_pool_alloc(size ? size : 1);
}

extern "C" void zv_free(void* ptr)
{
    uefi_pool_free(ptr);
}
