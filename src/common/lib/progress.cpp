/*
 * Progress of a long operation (support.h).
 *
 * On a console the step's text is rewritten in place on one line, with the
 * share of the work done and, once a second has passed, the rate.  Output
 * that is not a console (a log file, a pipe) gets no carriage return: the
 * step's text goes on a line of its own at the first step of the operation,
 * each time another tenth of the work is done and when the work goes back
 * (a write rolled back), so that a log reads from top to bottom.
 */
#include "lib/support.h"

#define ZV_PROGRESS_TEXT 80

namespace {
struct progress_t {
    uint32_t from;        /* the operation's addresses [from, to) */
    uint64_t to;
    int last_tenth;       /* the tenth last written to a log; -1: none yet */
    uint32_t started;     /* seconds when the operation began */
    int holds;            /* an outer operation is in progress: its range stays */
};
progress_t g_progress = {0, 0, -1, 0, 0};
}

void zv_progress_start(uint32_t from, uint64_t to)
{
    if (g_progress.holds > 0)
        return;
    g_progress.from = from;
    g_progress.to = to;
    g_progress.last_tenth = -1;
    g_progress.started = zv_get_current_time_per_seconds();
}

void zv_progress_hold(int on)
{
    if (on)
        g_progress.holds++;
    else if (g_progress.holds > 0)
        g_progress.holds--;
}

void zv_progress_step(uint32_t done_to, const char* fmt, ...)
{
    char text[ZV_PROGRESS_TEXT];
    va_list ap;
    va_start(ap, fmt);
    zv_vsprintf(text, fmt, ap);
    va_end(ap);

    const uint64_t total = g_progress.to > g_progress.from ? g_progress.to - g_progress.from : 0;
    uint64_t done = done_to > g_progress.from ? done_to - g_progress.from : 0;
    if (done > total)
        done = total;
    const uint32_t percent = total != 0 ? static_cast<uint32_t>(done * 100u / total) : 0;

    if (!zv_is_console(1)) {
        int tenth = static_cast<int>(percent / 10u);
        /* a step back (a write that rolls back) shows where it goes on */
        if (tenth == g_progress.last_tenth)
            return;
        g_progress.last_tenth = tenth;
        if (total != 0)
            zv_printf("%s (%lu%%)\n", text, (unsigned long)percent);
        else
            zv_printf("%s\n", text);
        return;
    }
    zv_printf("\r%s", text);
    if (total != 0)
        zv_printf(" %3lu%%", (unsigned long)percent);
    uint32_t now = zv_get_current_time_per_seconds();
    if (g_progress.started != 0 && now > g_progress.started && done != 0)
        zv_printf(" %lu KiB/s", (unsigned long)(done / (now - g_progress.started) / 1024u));
}

void zv_progress_clean_line(void)
{
    /* a newline, a carriage return and 56 blanks start a clean line for the
     * progress of a long operation; a log has its lines already */
    if (zv_is_console(1))
        zv_printf("\n\r                                                        ");
}

void zv_progress_end(void)
{
    if (zv_is_console(1))
        zv_printf("\n");
}
