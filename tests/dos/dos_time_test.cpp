// The DOS program's timer and clock arithmetic.
#include <gtest/gtest.h>

#include "platform/dos/dos_time.h"

TEST(DosTime, TimerUnitsBetweenTwoReads)
{
    struct {
        uint16_t last, now;
        uint32_t units;
    } cases[] = {
        {0x1000, 0x0FF4, 12},
        {0x0005, 0x0005, 0},
        // 0 is the full period: the count just reloaded with 0x10000
        {0x0001, 0x0000, 1},
        {0x0000, 0xFFF0, 0x10},
        // a count that went up was reloaded: only the run down to the reload
        // counts, whatever the reload value, so a channel reprogrammed to a
        // short period cannot end a wait early
        {0x0005, 0xFFF9, 5},
        {0x0005, 0x0400, 5},
    };
    for (const auto& c : cases)
        EXPECT_EQ(dos_pit_units(c.last, c.now), c.units) << std::hex << c.last << " -> " << c.now;
}

TEST(DosTime, UnitsPerClockFromTheChannelStatus)
{
    struct {
        uint8_t status;
        uint8_t per_clock;
    } cases[] = {
        {0x34, 1},   // low then high byte, mode 2 (the usual BIOS set-up)
        {0x36, 2},   // mode 3, square wave: the count falls by two per clock
        {0x3E, 2},   // mode 3 written as 7
        {0x3C, 1},   // mode 6 is mode 2
        {0xB6, 2},   // output high, mode 3
        {0x16, 2},   // low byte only: not the count the program reads
        {0x35, 2},   // BCD counting
    };
    for (const auto& c : cases)
        EXPECT_EQ(dos_pit_units_per_clock(c.status), c.per_clock) << std::hex << (unsigned)c.status;
}

TEST(DosTime, TicksToSeconds)
{
    EXPECT_EQ(dos_ticks_to_seconds(1820), 100u);
    EXPECT_EQ(dos_ticks_to_seconds(1819), 99u);
    EXPECT_EQ(dos_ticks_to_seconds(0), 0u);
    EXPECT_EQ(dos_ticks_to_seconds(1573039), 86430u);   // the last tick before midnight
}

TEST(DosTime, MicrosecondDelaysInTenMicrosecondSteps)
{
    EXPECT_EQ(dos_stall_steps(9), 0u);    // returns at once
    EXPECT_EQ(dos_stall_steps(25), 2u);   // 24 timer counts
    EXPECT_EQ(dos_stall_steps(200), 20u);
}
