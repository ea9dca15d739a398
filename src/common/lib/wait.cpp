/*
 * Time budgets of the hardware waits: a wait gives up after the time it was
 * given, on the platform's clock, whatever one poll costs on that program.
 * Short waits never read the clock (see support.h).
 */
#include "lib/support.h"

void zv_wait_begin(zv_wait_t* w, uint32_t budget_ms)
{
    w->budget_us = (uint64_t)budget_ms * 1000u;
    w->start_us = 0;
    w->polls = 0;
    w->started = 0;
}

void zv_wait_clock_now(zv_wait_t* w)
{
    if (!w->started) {
        w->start_us = zv_clock_us();
        w->started = 1;
    }
}

uint64_t zv_wait_elapsed_us(const zv_wait_t* w)
{
    return w->started ? zv_clock_us() - w->start_us : 0;
}

int zv_wait_over(zv_wait_t* w)
{
    if (w->budget_us == 0)
        return 1;
    if (!w->started) {
        if (++w->polls < ZV_WAIT_QUIET_POLLS)
            return 0;
        zv_wait_clock_now(w);
        return 0;
    }
    return zv_clock_us() - w->start_us >= w->budget_us;
}
