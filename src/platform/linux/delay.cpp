/*
 * Delays on Linux: busy-waits measured against the monotonic clock.
 *
 * The flash drivers build their time-outs by counting calls of these between
 * status polls, so a call must last about the time it names: one microsecond
 * is one microsecond, not a number of empty loop passes whose duration
 * depends on the processor.  The processor is not given up (no sleep): the
 * waits are short and a sleep would last far longer than asked.
 */
#include <time.h>

#include "platform/platform.h"
#include "platform/linux/linux_platform.h"

namespace {

/* Tests of the common code: delays and the clock on a counter. */
bool g_virtual = false;
uint64_t g_virtual_us = 0;

inline uint64_t monotonic_ns()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec;
}

inline void cpu_relax()
{
#if defined(__i386__) || defined(__x86_64__)
    __builtin_ia32_pause();
#endif
}

void busy_wait_ns(uint64_t start, uint64_t span)
{
    while (monotonic_ns() - start < span)
        cpu_relax();
}

/* Longest wait of one call, so that n * 1000 cannot wrap: over a day. */
const unsigned long long k_max_us = 100000000000ull;

} // namespace

void tavit_set_virtual_clock(int on)
{
    g_virtual = on != 0;
}

uint64_t zv_clock_us(void)
{
    if (g_virtual)
        return g_virtual_us;
    return monotonic_ns() / 1000u;
}

void uefi_stall_micro_second(unsigned long microsecond)
{
    if (microsecond == 0)
        return;
    if (g_virtual) {
        g_virtual_us += microsecond;
        return;
    }
    uint64_t start = monotonic_ns();
    unsigned long long us = microsecond < k_max_us ? microsecond : k_max_us;
    busy_wait_ns(start, (uint64_t)us * 1000u);
}

void uefi_stall_milli_second(unsigned long millisecond)
{
    if (millisecond == 0)
        return;
    if (g_virtual) {
        g_virtual_us += (uint64_t)millisecond * 1000u;
        return;
    }
    uint64_t start = monotonic_ns();
    unsigned long long ms = millisecond < k_max_us / 1000u ? millisecond : k_max_us / 1000u;
    busy_wait_ns(start, (uint64_t)ms * 1000000u);
}
