// The PCI machine: configuration space, address map, virtual clock costs,
// backing images.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>

#include "machine.h"
#include "run_tool.h"

namespace {

// Builds small machines in memory and compares their configuration words, BAR ranges, access
// results, counters and statistics text with values worked out by hand. Tests that need BARs take
// the addresses from an added function, then send reads, writes and delays through the machine,
// which charges them to one virtual clock. Expected totals depend on the exact accesses before
// them, so one extra read changes the sums. The flash image test needs no machine and works on a
// temporary file.
TEST(Machine, ConfigSpaceOfAFunction)
{
    emu::Machine m;
    auto& f = m.add_function(0, 3, 0, 0, emu::Family::KorvuPlus, 0x1e7a, 0x7a13, 0x1e7b, 0x0042, 0x11, 0x10110040);
    EXPECT_EQ(f.location(), "0000:03:00.0");
    // The vendor fills the low half and the device the high half, so 0x1e7a and 0x7a13 read as
    // 0x7a131e7a; the subsystem pair at 0x2C is packed the same way.
    EXPECT_EQ(f.config32(0x00), 0x7a131e7au);
    EXPECT_EQ(f.config32(0x08), 0x01060111u);          // AHCI, revision 0x11
    EXPECT_EQ(f.config32(0x2C), 0x00421e7bu);
    EXPECT_EQ(f.config32(0x80), 0x10110040u);
    EXPECT_EQ(f.config[0x34], 0x70);                   // PCI Express capability holding 0x80
    EXPECT_EQ(f.config[0x70], 0x10);
    for (unsigned b = 0; b < 5; ++b)
        EXPECT_EQ(f.config32(0x10 + 4 * b), 0u);
    EXPECT_EQ(f.config32(0x24), static_cast<uint32_t>(f.bars[5].base));
    EXPECT_EQ(f.bars[5].size, 0x1000u);
}

TEST(Machine, BarsAreNaturallyAlignedAndDisjoint)
{
    emu::Machine m;
    const emu::Family fams[] = {emu::Family::KorvuPlus, emu::Family::Luska, emu::Family::Halmi,
                                emu::Family::Sovra, emu::Family::Pirta};
    std::vector<std::pair<uint64_t, uint64_t>> ranges;
    uint8_t bus = 1;
    for (auto fam : fams) {
        auto& f = m.add_function(0, bus++, 0, 0, fam, 0x1e7a, 0x7a00, 0x1e7a, 0x7a00, 1, 0);
        for (const auto& b : f.bars) {
            if (!b.size)
                continue;
            EXPECT_EQ(b.base % b.size, 0u);
            EXPECT_GE(b.base, 0x10000u);
            // Ranges are half-open, so one BAR may start exactly where another ends. The list
            // spans all functions added so far, not just the current one.
            for (const auto& r : ranges)
                EXPECT_TRUE(b.base + b.size <= r.first || b.base >= r.second);
            ranges.emplace_back(b.base, b.base + b.size);
        }
    }
    // BARs of size 0 are skipped above, so without this count a family that lost its BARs would
    // still pass.
    EXPECT_EQ(ranges.size(), 8u);
}

TEST(Machine, UnmappedAccessesAndClockCosts)
{
    emu::MachineTiming t;
    t.mmio_read_ns = 1000;
    t.mmio_write_ns = 100;
    emu::Machine m(t);
    auto& f = m.add_function(0, 3, 0, 0, emu::Family::Sovra, 0x1e7a, 0x7a0a, 0x1e7a, 0x7a0a, 1, 0);
    EXPECT_EQ(m.read(0x1000, 4), 0xFFFFFFFFu);
    EXPECT_EQ(m.read(0x1000, 2), 0xFFFFu);
    EXPECT_EQ(m.read(0x1000, 1), 0xFFu);
    uint64_t end = f.bars[0].base + f.bars[0].size;
    EXPECT_EQ(m.read(end, 4), 0xFFFFFFFFu);
    EXPECT_EQ(m.read(end - 2, 4), 0xFFFFFFFFu);   // straddles the BAR end
    m.write(0x1000, 4, 0x12345678);                // dropped
    // plain registers keep what is stored, at any width
    m.write(f.bars[0].base + 0x100, 4, 0x11223344);
    // Replaces only byte 1 of the little-endian word: 0x33 becomes 0xAA and its neighbours stay.
    m.write(f.bars[0].base + 0x101, 1, 0xAA);
    EXPECT_EQ(m.read(f.bars[0].base + 0x100, 4), 0x1122AA44u);
    EXPECT_EQ(m.read(f.bars[0].base + 0x102, 2), 0x1122u);
    // Unmapped accesses count and cost the same as mapped ones: five unmapped reads and two
    // register reads make 7, one dropped write and two stored ones make 3.
    EXPECT_EQ(m.counters().mmio_reads, 7u);
    EXPECT_EQ(m.counters().mmio_writes, 3u);
    EXPECT_EQ(m.clock().now_ns(), 7 * 1000u + 3 * 100u);
    m.delay_ns(12345);
    EXPECT_EQ(m.clock().now_ns(), 7 * 1000u + 3 * 100u + 12345u);
    EXPECT_NE(m.stats_json().find("\"virtual_ns\": 19645"), std::string::npos);
}

// The digest is FNV-1a over the bytes (little-endian) of kind, address and
// value of each access, and of each delay, in order; compare-builds compares it
// with older builds, so its definition stays.  A machine keeps it only when
// asked, and then its statistics carry it.
TEST(Machine, AccessDigestWhenKept)
{
    uint64_t want = 0xcbf29ce484222325ull;
    auto fnv = [&](uint64_t w) {
        for (int i = 0; i < 8; i++) {
            want ^= (w >> (8 * i)) & 0xFF;
            want *= 0x100000001b3ull;
        }
    };
    std::string json[2];
    // The false pass must come first, because the true pass compares its JSON with json[0].
    for (bool keep : {false, true}) {
        emu::Machine m;
        if (keep)
            m.keep_access_digest();
        m.write(0x1000, 2, 0xBEEF);
        EXPECT_EQ(m.read(0x2000, 4), 0xFFFFFFFFu);
        m.delay_ns(777);
        emu::MachineStats s = m.stats();
        EXPECT_EQ(s.access_digest_kept, keep);
        json[keep] = m.stats_json();
        if (!keep) {
            EXPECT_EQ(s.access_digest, 0u);
            continue;
        }
        // Three words per event: 0x202 starts the 2-byte write, 0x104 the 4-byte read and 0x300
        // the delay, which has 777 and then 0 in the other two places.
        for (uint64_t w : {0x202ull, 0x1000ull, 0xBEEFull, 0x104ull, 0x2000ull, 0xFFFFFFFFull, 0x300ull, 777ull, 0ull})
            fnv(w);
        EXPECT_EQ(s.access_digest, want);
        char line[64];
        std::snprintf(line, sizeof line, ",\n  \"access_digest\": \"%016llx\"\n}\n", (unsigned long long)want);
        // The plain JSON ends in newline, brace, newline; the digest line goes in before those
        // three characters.
        EXPECT_EQ(json[1].substr(json[0].size() - 3), line) << json[1];
    }
    EXPECT_EQ(json[0].find("access_digest"), std::string::npos) << json[0];
    EXPECT_EQ(json[0].substr(0, json[0].size() - 3), json[1].substr(0, json[0].size() - 3));
}

TEST(FlashImage, CreatedErasedAndPersistent)
{
    tavit_test::TempDir dir;
    std::string path = dir.file("chip.bin");
    std::string err;
    {
        emu::FlashImage img;
        ASSERT_TRUE(img.open_file(path, 0x20000, &err)) << err;
        for (uint32_t i = 0; i < img.size(); ++i)
            ASSERT_EQ(img.data()[i], 0xFF);
        img.data()[0x1234] = 0x5A;
    }
    // Read only after img has gone out of scope, so this checks what is left on disk once the
    // image is closed.
    std::string bytes = tavit_test::read_file(path);
    ASSERT_EQ(bytes.size(), 0x20000u);
    EXPECT_EQ(static_cast<uint8_t>(bytes[0x1234]), 0x5A);
    emu::FlashImage again;
    ASSERT_TRUE(again.open_file(path, 0x20000, &err)) << err;
    EXPECT_EQ(again.data()[0x1234], 0x5A);

    emu::FlashImage wrong;
    EXPECT_FALSE(wrong.open_file(path, 0x10000, &err));
    // 131072 is 0x20000, the size the file already has; the message must name it.
    EXPECT_NE(err.find("131072"), std::string::npos) << err;
    EXPECT_FALSE(wrong.open_file(dir.file("no/such/dir.bin"), 0x10000, &err));
}

}  // namespace
