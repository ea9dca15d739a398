// Byte checksum and skip-region fill.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support_stdin.h"
#include "lib/support.h"

namespace {

TEST(SupportChecksum, SumModulo256)
{
    uint8_t a[] = {0x80, 0x80};
    uint8_t b[] = {0x01, 0x02};
    EXPECT_EQ(zv_verify_checksum(a, 2), 0);
    EXPECT_EQ(zv_verify_checksum(b, 2), 3);
    EXPECT_EQ(zv_verify_checksum(b, 0), 0);
    std::vector<uint8_t> page(2944, 0xFF);  // a list page: 2944 * 255 = 0x...80
    EXPECT_EQ(zv_verify_checksum(page.data(), (uint32_t)page.size()), (uint8_t)(2944u * 255u));
    page[0] = (uint8_t)(page[0] - (uint8_t)(2944u * 255u));
    EXPECT_EQ(zv_verify_checksum(page.data(), (uint32_t)page.size()), 0);
}

// Blocks read from flash against the skip region 0x1000-0x1FFF of an
// operation over 0-0xFFFF; the filled part of each buffer is [from, to).
TEST(SupportSkipRegion, FillTable)
{
    SKIP_WITHOUT_PEERS();
    struct Case {
        uint32_t addr, size;
        int result;
        uint32_t from, to;
    };
    const Case cases[] = {
        {0x0800, 0x0800, 0, 0, 0},             // ends where the region begins
        {0x0C00, 0x0800, 0, 0x400, 0x800},     // runs into the region
        {0x1400, 0x0400, 0, 0, 0x400},         // inside it
        {0x1C00, 0x0800, 0, 0, 0x400},         // runs out of it
        {0x0000, 0x4000, 0, 0x1000, 0x2000},   // covers it
        {0x1000, 0x1000, 0, 0, 0x1000},        // is it
        {0x2000, 0x1000, 0, 0, 0},             // begins where it ends
        {0x0FFF, 0x0002, 0, 1, 2},             // one byte in
    };
    for (const auto& c : cases) {
        std::vector<char> buf(c.size, 0x11);
        EXPECT_EQ(skip_read_data(buf.data(), c.addr, c.size, 0x10000, 0, 0x10000, 0x1000, 0x1000, 0xFF),
                  c.result);
        for (uint32_t i = 0; i < c.size; ++i) {
            char want = (i >= c.from && i < c.to) ? (char)0xFF : (char)0x11;
            ASSERT_EQ(buf[i], want) << "block " << std::hex << c.addr << " byte " << i;
        }
    }
}

TEST(SupportSkipRegion, RegionOutsideTheOperation)
{
    std::vector<char> buf(0x100, 0x11);
    // begins before the operation
    EXPECT_EQ(skip_read_data(buf.data(), 0x200, 0x100, 0, 0x200, 0x1000, 0x100, 0x200, 0xFF), -1);
    // ends after it
    EXPECT_EQ(skip_read_data(buf.data(), 0x200, 0x100, 0, 0x200, 0x1000, 0x1000, 0x300, 0xFF), -2);
    // ends exactly where it ends: accepted
    EXPECT_EQ(skip_read_data(buf.data(), 0x200, 0x100, 0, 0x200, 0x1000, 0x1000, 0x200, 0xFF), 0);
    for (char c : buf)
        ASSERT_EQ(c, 0x11);
}

TEST(SupportSkipRegion, TopOfTheAddressSpaceDoesNotWrap)
{
    SKIP_WITHOUT_PEERS();
    // An operation and a region that end at 4 GiB: their ends are not 0.
    std::vector<char> buf(0x1000, 0x11);
    EXPECT_EQ(skip_read_data(buf.data(), 0xFFFFF000u, 0x1000, 0, 0xFFFF0000u, 0x10000, 0xFFFFF800u, 0x800, 0xFF),
              0);
    for (uint32_t i = 0; i < 0x1000; ++i)
        ASSERT_EQ(buf[i], i >= 0x800 ? (char)0xFF : (char)0x11) << i;
    // A region running past 4 GiB ends after any operation.
    EXPECT_EQ(skip_read_data(buf.data(), 0xFFFFF000u, 0x1000, 0, 0xFFFF0000u, 0x10000, 0xFFFFF800u, 0x1000, 0xFF),
              -2);
}

}  // namespace
