/*
 * Timer and clock arithmetic of the DOS program, kept free of hardware so
 * that it can be checked anywhere.
 */
#ifndef TAVIT_DOS_TIME_H
#define TAVIT_DOS_TIME_H

#include <stdint.h>

/* Channel 0's status byte (read-back command): counter units one input
 * clock takes off the count.  Mode 3 (square wave; DOSBox and some BIOSes
 * leave the channel there) counts down by two per clock, the other modes by
 * one.  A status that is not the low-then-high binary count every BIOS
 * programs cannot be trusted: two, so that a wait is never shorter than asked. */
static inline uint8_t dos_pit_units_per_clock(uint8_t status)
{
    if ((status & 0x31u) != 0x30u)
        return 2;
    return ((status >> 1) & 3u) == 3u ? 2 : 1;
}

/* Counter units gone by from `last` to `now` (both as read).  The count runs
 * down; a count of 0 is the full period (0x10000).  A count that went up was
 * reloaded on the way: only the units down to the reload are counted, since
 * the reload value is not known (a channel that someone reprogrammed to a
 * short period must not end a wait early); what ran off after the reload is
 * left out, which makes a wait longer by at most the time between two reads. */
static inline uint32_t dos_pit_units(uint16_t last, uint16_t now)
{
    uint32_t l = last ? last : 0x10000u;
    uint32_t n = now ? now : 0x10000u;
    return n <= l ? l - n : l;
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
