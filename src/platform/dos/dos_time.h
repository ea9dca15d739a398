/*
 * Timer and clock arithmetic of the DOS program, kept free of hardware so
 * that it can be checked anywhere.
 */
#ifndef TAVIT_DOS_TIME_H
#define TAVIT_DOS_TIME_H

#include <stdint.h>

/* Timer counts gone by from `start` to `now`: channel 0 counts down and
 * wraps from 0 to 0xFFFF. */
static inline uint16_t dos_pit_elapsed(uint16_t start, uint16_t now)
{
    return (uint16_t)(start - now);
}

/* BIOS ticks since midnight to whole seconds: ticks / 18.2, truncated,
 * computed exactly as ticks * 5 / 91 (a day has fewer than 1,573,041 ticks,
 * so the product stays within 32 bits). */
static inline uint32_t dos_ticks_to_seconds(uint32_t ticks)
{
    return ticks * 5u / 91u;
}

/* The waits a delay of `microsecond` makes: whole 10-microsecond steps. */
static inline unsigned long dos_stall_steps(unsigned long microsecond)
{
    return microsecond / 10u;
}

#endif
