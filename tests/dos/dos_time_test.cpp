// The DOS program's timer and clock arithmetic.
#include <gtest/gtest.h>

#include "platform/dos/dos_time.h"

TEST(DosTime, TimerCountsDownAndWraps)
{
    EXPECT_EQ(dos_pit_elapsed(0x1000, 0x0FF4), 12);
    // a wait that starts at 5 ends at 0xFFF9 for 12 counts, not before
    EXPECT_EQ(dos_pit_elapsed(0x0005, 0xFFFA), 11);
    EXPECT_EQ(dos_pit_elapsed(0x0005, 0xFFF9), 12);
    EXPECT_EQ(dos_pit_elapsed(0x0005, 0x0005), 0);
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
