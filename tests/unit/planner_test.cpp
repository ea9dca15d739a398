// The erase planner over a fake driver table: a RAM "flash" whose erase
// clears whole erase units of a given layout (uniform, or boot sectors next
// to larger sectors), whose programming ANDs, and which logs every driver
// call.  The log is folded into the steps a reader of the planner thinks in:
// read (bytes kept), erase, program and verify (the read-back of a program).
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "flash/planner.h"
#include "flash/write_plan.h"
#include "flash_test_support.h"
#include "run_tool.h"
#include "tavit.h"
#include "nor/nor.h"
#include "spi/spi.h"
#include "flash/device_ops.h"
#include "lib/support.h"

namespace {

using tavit_test::capture;
using tavit_test::random_bytes;

constexpr uint32_t kChip = 0x40000;
constexpr uint32_t K = 0x400;

enum Kind { Read, Erase, Program, Verify, Block, Chip };

struct Op {
    Kind kind;
    uint32_t addr, size;
    bool operator==(const Op& o) const { return kind == o.kind && addr == o.addr && size == o.size; }
};

std::ostream& operator<<(std::ostream& os, const Op& op)
{
    static const char* names[] = {"R", "E", "P", "V", "B", "C"};
    return os << names[op.kind] << "(0x" << std::hex << op.addr << ",0x" << op.size << ")";
}

// Unit sizes from address 0 on, repeated groups written out.
std::vector<uint32_t> layout(std::initializer_list<std::pair<int, uint32_t>> groups)
{
    std::vector<uint32_t> units;
    for (auto [n, size] : groups)
        units.insert(units.end(), size_t(n), size);
    return units;
}

const std::vector<uint32_t> kUniform4K = layout({{64, 4 * K}});
const std::vector<uint32_t> kUniform64K = layout({{4, 64 * K}});
const std::vector<uint32_t> kBottomBoot = layout({{8, 8 * K}, {3, 64 * K}});
const std::vector<uint32_t> kTopBoot = layout({{3, 64 * K}, {8, 8 * K}});
const std::vector<uint32_t> kBottomBootMixed = layout({{1, 16 * K}, {2, 8 * K}, {1, 32 * K}, {3, 64 * K}});

struct FakeChip {
    std::vector<uint8_t> mem = std::vector<uint8_t>(kChip, 0xFF);
    std::vector<uint32_t> units;      // sizes from 0 on, summing to kChip
    std::vector<Op> ops;
    int64_t fail_program_once_at = -1;   // that byte is left unprogrammed once
    int64_t stuck_at = -1;               // that byte never programs below 0xFE
    int programs = 0;

    // The unit holding address: [*start, *start + *size).
    void unit(uint32_t address, uint32_t* start, uint32_t* size) const
    {
        uint32_t base = 0;
        for (uint32_t u : units) {
            if (address < base + u) {
                *start = base;
                *size = u;
                return;
            }
            base += u;
        }
        *start = address;
        *size = 1;
    }
};

FakeChip* g_chip = nullptr;

int fake_erase_unit(void*, uint32_t address, uint32_t* start, uint32_t* size)
{
    if (address >= kChip)
        return -1;
    g_chip->unit(address, start, size);
    return 0;
}

int fake_erase_buf(void*, uint32_t address, uint32_t count)
{
    g_chip->ops.push_back({Erase, address, count});
    for (uint64_t a = address; a < uint64_t(address) + count && a < kChip;) {
        uint32_t start, size;
        g_chip->unit(uint32_t(a), &start, &size);
        std::fill(g_chip->mem.begin() + start, g_chip->mem.begin() + start + size, 0xFF);
        a = uint64_t(start) + size;
    }
    return 0;
}

int fake_block_erase(void*, uint32_t address)
{
    constexpr uint32_t kBlock = 0x10000;
    address -= address % kBlock;
    g_chip->ops.push_back({Block, address, kBlock});
    std::fill(g_chip->mem.begin() + address, g_chip->mem.begin() + address + kBlock, 0xFF);
    return 0;
}

int fake_chip_erase(void*)
{
    g_chip->ops.push_back({Chip, 0, kChip});
    std::fill(g_chip->mem.begin(), g_chip->mem.end(), 0xFF);
    return 0;
}

int fake_read_buf(void*, uint32_t address, void* data, uint32_t count)
{
    if (uint64_t(address) + count > kChip)
        return -1;
    memcpy(data, &g_chip->mem[address], count);
    auto& ops = g_chip->ops;
    if (!ops.empty() && ops.back().kind == Program)
        ops.push_back({Verify, address, count});
    else if (!ops.empty() && (ops.back().kind == Read || ops.back().kind == Verify) &&
             ops.back().addr + ops.back().size == address)
        ops.back().size += count;
    else
        ops.push_back({Read, address, count});
    return 0;
}

int fake_write_buf(void*, uint32_t address, void* data, uint32_t count)
{
    if (++g_chip->programs > 10000) {
        fprintf(stderr, "runaway program loop\n");
        abort();
    }
    g_chip->ops.push_back({Program, address, count});
    const uint8_t* src = static_cast<const uint8_t*>(data);
    for (uint32_t i = 0; i < count && address + i < kChip; i++) {
        uint32_t a = address + i;
        if (g_chip->fail_program_once_at == a) {
            g_chip->fail_program_once_at = -1;
            continue;
        }
        g_chip->mem[a] &= src[i];
        if (g_chip->stuck_at == a)
            g_chip->mem[a] |= 0xFE;
    }
    return 0;
}


class PlannerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_chip = &chip;
        ctx = static_cast<pci_dev_header_t*>(calloc(1, ZV_CONTEXT_SIZE));
        ctx->num = 1;
        adapter = &ctx->adapter[0];
        adapter->upper_ptr = ctx;
        adapter->major_type = MAJOR_TYPE_KORVU;
        spi.id_count = 3;
        spi.size = kChip;
        spi.sect_size = 4 * K;
        spi.block_size = 64 * K;
        nor.id = 0x22BA00C2;
        nor.size = kChip;
        nor.sec_size = 8 * K;
        use(kUniform4K, true);
    }

    void TearDown() override
    {
        free(ctx);
        g_chip = nullptr;
    }

    // The driver erases units of this layout; with_hook: it says so through
    // dev_erase_unit.  A table without the hook is described as a SPI chip
    // of 4 KiB sectors, or for other layouts a parallel NOR chip with 8 KiB
    // sectors.
    void use(const std::vector<uint32_t>& units, bool with_hook)
    {
        chip.units = units;
        target_interface_structure_t* t = &adapter->tar[DEVICE_ITEM_SPIFLASH];
        *t = target_interface_structure_t();
        t->dev_type = DEVICE_ITEM_SPIFLASH;
        t->dev_identify_ptr = &spi;
        if (units != kUniform4K) {
            t = &adapter->tar[DEVICE_ITEM_NORFLASH];
            *t = target_interface_structure_t();
            t->dev_type = DEVICE_ITEM_NORFLASH;
            t->dev_identify_ptr = &nor;
        }
        t->dev_read_buf = fake_read_buf;
        t->dev_erase_buf = fake_erase_buf;
        t->dev_write_buf = fake_write_buf;
        t->dev_erase_unit = with_hook ? fake_erase_unit : nullptr;
        t->dev_chip_erase = fake_chip_erase;
        t->dev_block_erase = t->dev_type == DEVICE_ITEM_SPIFLASH ? fake_block_erase : nullptr;
        adapter->tar_cs_ptr = t;
    }

    unsigned int erase(uint32_t start, uint32_t count, std::string* out = nullptr)
    {
        unsigned int result = 99;
        std::string text = capture([&] { result = zv_erase_keeping_outside(adapter, start, count); });
        if (out != nullptr)
            *out = text;
        return result;
    }

    // Outside [start, end) the flash is as before, inside it is erased.
    void expect_erased_exactly(const std::vector<uint8_t>& before, uint64_t start, uint64_t end)
    {
        size_t diffs = 0;
        for (uint64_t a = 0; a < kChip; a++) {
            uint8_t want = a >= start && a < end ? 0xFF : before[a];
            if (chip.mem[a] != want && diffs++ < 4)
                ADD_FAILURE() << "byte at 0x" << std::hex << a << " is 0x" << int(chip.mem[a]) << ", not 0x"
                              << int(want);
        }
        EXPECT_EQ(diffs, 0u);
    }

    FakeChip chip;
    spi_flash_info_t spi = {};
    nor_flash_info_t nor = {};
    pci_dev_header_t* ctx = nullptr;
    pci_dev_table_t* adapter = nullptr;
};

// ---- the plan: which bytes are kept, what is erased, programmed back, verified -----------------------

struct PlanCase {
    const char* what;
    const std::vector<uint32_t>* units;
    bool hook;
    uint32_t start, count;
    std::vector<Op> ops;
};

const PlanCase kPlans[] = {
    {"inside one 4 KiB sector", &kUniform4K, true, 0x1010, 0x20,
     {{Read, 0x1000, 0x10}, {Read, 0x1030, 0xFD0}, {Erase, 0x1010, 0x20},
      {Program, 0x1000, 0x10}, {Verify, 0x1000, 0x10}, {Program, 0x1030, 0xFD0}, {Verify, 0x1030, 0xFD0}}},
    // odd ends: the kept spans are widened to whole words, their in-range bytes 0xFF
    {"odd start and end in one sector", &kUniform4K, true, 0x1011, 0x1E,
     {{Read, 0x1000, 0x14}, {Read, 0x102C, 0xFD4}, {Erase, 0x1011, 0x1E},
      {Program, 0x1000, 0x14}, {Verify, 0x1000, 0x14}, {Program, 0x102C, 0xFD4}, {Verify, 0x102C, 0xFD4}}},
    // a few bytes either side of a boundary: one span over both sectors
    {"short range across a sector boundary", &kUniform4K, true, 0x1FFE, 4,
     {{Read, 0x1000, 0x2000}, {Erase, 0x1FFE, 4}, {Program, 0x1000, 0x2000}, {Verify, 0x1000, 0x2000}}},
    {"exact sectors", &kUniform4K, true, 0x2000, 0x2000, {{Erase, 0x2000, 0x2000}}},
    {"whole chip", &kUniform4K, true, 0, kChip, {{Erase, 0, kChip}}},
    {"zero length", &kUniform4K, true, 0x1234, 0, {}},
    // the unit holding the start is erased and put back first, then the rest
    {"across two 64 KiB sectors", &kUniform64K, true, 0x8000, 0x10000,
     {{Read, 0, 0x8000}, {Read, 0x18000, 0x8000}, {Erase, 0x8000, 0x8000}, {Program, 0, 0x8000},
      {Verify, 0, 0x8000}, {Erase, 0x10000, 0x8000}, {Program, 0x18000, 0x8000}, {Verify, 0x18000, 0x8000}}},
    {"chip start, 64 KiB sectors", &kUniform64K, true, 0, 0x100,
     {{Read, 0x100, 0xFF00}, {Erase, 0, 0x100}, {Program, 0x100, 0xFF00}, {Verify, 0x100, 0xFF00}}},
    // boot sectors: only the 8 KiB units at the ends are kept, the one
    // between is erased whole
    {"bottom boot sectors", &kBottomBoot, true, 0x3000, 0x4000,
     {{Read, 0x2000, 0x1000}, {Read, 0x7000, 0x1000}, {Erase, 0x3000, 0x1000}, {Program, 0x2000, 0x1000},
      {Verify, 0x2000, 0x1000}, {Erase, 0x4000, 0x2000}, {Erase, 0x6000, 0x1000}, {Program, 0x7000, 0x1000},
      {Verify, 0x7000, 0x1000}}},
    {"boot sector into a 64 KiB sector", &kBottomBoot, true, 0xF000, 0x2000,
     {{Read, 0xE000, 0x1000}, {Read, 0x11000, 0xF000}, {Erase, 0xF000, 0x1000}, {Program, 0xE000, 0x1000},
      {Verify, 0xE000, 0x1000}, {Erase, 0x10000, 0x1000}, {Program, 0x11000, 0xF000},
      {Verify, 0x11000, 0xF000}}},
    {"exact boot and 64 KiB sectors", &kBottomBoot, true, 0xE000, 0x12000, {{Erase, 0xE000, 0x12000}}},
    {"16/8/8/32 KiB boot block", &kBottomBootMixed, true, 0x5000, 0x6000,
     {{Read, 0x4000, 0x1000}, {Read, 0xB000, 0x5000}, {Erase, 0x5000, 0x1000}, {Program, 0x4000, 0x1000},
      {Verify, 0x4000, 0x1000}, {Erase, 0x6000, 0x2000}, {Erase, 0x8000, 0x3000}, {Program, 0xB000, 0x5000},
      {Verify, 0xB000, 0x5000}}},
    {"64 KiB sector into top boot sectors", &kTopBoot, true, 0x28000, 0x13000,
     {{Read, 0x20000, 0x8000}, {Read, 0x3B000, 0x1000}, {Erase, 0x28000, 0x8000}, {Program, 0x20000, 0x8000},
      {Verify, 0x20000, 0x8000}, {Erase, 0x30000, 0xA000}, {Erase, 0x3A000, 0x1000},
      {Program, 0x3B000, 0x1000}, {Verify, 0x3B000, 0x1000}}},
    {"chip end, top boot sector", &kTopBoot, true, 0x3F000, 0x1000,
     {{Read, 0x3E000, 0x1000}, {Erase, 0x3F000, 0x1000}, {Program, 0x3E000, 0x1000},
      {Verify, 0x3E000, 0x1000}}},
    {"last byte of the chip", &kTopBoot, true, kChip - 1, 1,
     {{Read, 0x3E000, 0x2000}, {Erase, kChip - 1, 1}, {Program, 0x3E000, 0x2000}, {Verify, 0x3E000, 0x2000}}},
    // without the hook: the sector of a SPI chip, and for a NOR chip the
    // union of its 8 KiB sector and 64 KiB
    {"SPI table without the hook", &kUniform4K, false, 0x1010, 0x20,
     {{Read, 0x1000, 0x10}, {Read, 0x1030, 0xFD0}, {Erase, 0x1010, 0x20},
      {Program, 0x1000, 0x10}, {Verify, 0x1000, 0x10}, {Program, 0x1030, 0xFD0}, {Verify, 0x1030, 0xFD0}}},
    {"NOR table without the hook", &kBottomBoot, false, 0x3000, 0x4000,
     {{Read, 0, 0x3000}, {Read, 0x7000, 0x9000}, {Erase, 0x3000, 0x4000}, {Program, 0, 0x3000},
      {Verify, 0, 0x3000}, {Program, 0x7000, 0x9000}, {Verify, 0x7000, 0x9000}}},
};

TEST_F(PlannerTest, PlansTheDriverCallsOfEachLayout)
{
    for (const PlanCase& c : kPlans) {
        SCOPED_TRACE(c.what);
        use(*c.units, c.hook);
        chip.mem = random_bytes(kChip, c.start);
        chip.ops.clear();
        auto before = chip.mem;
        EXPECT_EQ(erase(c.start, c.count), unsigned(ZV_OK));
        EXPECT_EQ(chip.ops, c.ops);
        expect_erased_exactly(before, c.start, uint64_t(c.start) + c.count);
    }
}

// Every range on every layout: the range ends up erased, not one byte
// outside it changes, every erase the planner asks for lies inside the range
// (the driver takes the rest of the end units with it), and the bytes read
// to keep lie in the units at the range's two ends.
TEST_F(PlannerTest, AnyRangeOnAnyLayoutChangesNothingOutside)
{
    const std::vector<uint32_t>* layouts[] = {&kUniform4K, &kUniform64K, &kBottomBoot, &kTopBoot,
                                              &kBottomBootMixed};
    std::mt19937 gen(14);
    for (const auto* units : layouts) {
        use(*units, true);
        for (int i = 0; i < 60; i++) {
            uint32_t start = gen() % kChip;
            uint32_t count = 1 + (i % 3 == 0 ? gen() % 0x100 : gen() % (kChip - start));
            SCOPED_TRACE(testing::Message() << std::hex << "units " << (*units)[0] << " start 0x" << start
                                            << " count 0x" << count);
            chip.mem = random_bytes(kChip, start ^ count);
            chip.ops.clear();
            auto before = chip.mem;
            uint64_t end = uint64_t(start) + count;
            ASSERT_EQ(erase(start, count), unsigned(ZV_OK));
            expect_erased_exactly(before, start, end);
            uint32_t first_lo, first_sz, last_lo, last_sz;
            chip.unit(start, &first_lo, &first_sz);
            chip.unit(uint32_t(end - 1), &last_lo, &last_sz);
            for (const Op& op : chip.ops) {
                SCOPED_TRACE(testing::Message() << op);
                if (op.kind == Erase) {
                    EXPECT_GE(op.addr, start);
                    EXPECT_LE(uint64_t(op.addr) + op.size, end);
                } else if (op.kind == Read) {
                    bool in_first = op.addr >= first_lo && op.addr + op.size <= first_lo + first_sz;
                    bool in_last = op.addr >= last_lo && op.addr + op.size <= last_lo + last_sz;
                    bool both = op.addr >= first_lo && op.addr + op.size <= last_lo + last_sz;
                    EXPECT_TRUE(in_first || in_last || both);
                }
            }
        }
    }
}

// ---- kept bytes that do not go back -------------------------------------------------------------------

TEST_F(PlannerTest, KeptBytesThatFailOnceAreErasedAgainAndProgrammedAgain)
{
    struct Case {
        const char* what;
        const std::vector<uint32_t>* units;
        uint32_t start, count, fail_at;
        std::vector<Op> ops;
    } cases[] = {
        // both spans in one unit: one erase of the unit serves both
        {"one sector", &kUniform4K, 0x1010, 0x20, 0x1040,
         {{Read, 0x1000, 0x10}, {Read, 0x1030, 0xFD0}, {Erase, 0x1010, 0x20}, {Program, 0x1000, 0x10},
          {Verify, 0x1000, 0x10}, {Program, 0x1030, 0xFD0}, {Verify, 0x1030, 0x40}, {Erase, 0x1000, 0x1000},
          {Program, 0x1000, 0x10}, {Verify, 0x1000, 0x10}, {Program, 0x1030, 0xFD0},
          {Verify, 0x1030, 0xFD0}}},
        // the span of the first unit fails while the rest is not yet erased
        {"first of two boot sectors", &kBottomBoot, 0x3000, 0x2000, 0x2100,
         {{Read, 0x2000, 0x1000}, {Read, 0x5000, 0x1000}, {Erase, 0x3000, 0x1000}, {Program, 0x2000, 0x1000},
          {Verify, 0x2000, 0x140}, {Erase, 0x2000, 0x1000}, {Program, 0x2000, 0x1000},
          {Verify, 0x2000, 0x1000}, {Erase, 0x4000, 0x1000}, {Program, 0x5000, 0x1000},
          {Verify, 0x5000, 0x1000}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        use(*c.units, true);
        chip.mem = random_bytes(kChip, c.fail_at);
        chip.mem[c.fail_at] = 0x00;   // a byte the failed program leaves at 0xFF
        chip.ops.clear();
        chip.fail_program_once_at = c.fail_at;
        auto before = chip.mem;
        std::string out;
        EXPECT_EQ(erase(c.start, c.count, &out), unsigned(ZV_OK));
        EXPECT_EQ(chip.ops, c.ops);
        EXPECT_NE(out.find("\nRestore flash data around the write range is fail!!"), std::string::npos) << out;
        EXPECT_EQ(out.find("retry="), std::string::npos) << out;
        expect_erased_exactly(before, c.start, c.start + c.count);
    }
}

// A byte that never programs: four attempts, then the kept bytes outside the
// range of the span that failed go to a rescue file, and the erase stops
// there (the units after the first are not touched).
TEST_F(PlannerTest, KeptBytesThatNeverGoBackAreRescued)
{
    tavit_test::TempDir dir;
    char old_cwd[4096];
    ASSERT_NE(getcwd(old_cwd, sizeof old_cwd), nullptr);
    ASSERT_EQ(chdir(dir.path().c_str()), 0);

    use(kBottomBoot, true);
    chip.mem = random_bytes(kChip, 7);
    chip.mem[0x2100] = 0x00;
    chip.stuck_at = 0x2100;
    auto before = chip.mem;
    std::string out;
    EXPECT_EQ(erase(0x3000, 0x2000, &out), unsigned(ZV_ERR_WRITE));
    int erases = 0, programs = 0;
    for (const Op& op : chip.ops) {
        erases += op.kind == Erase;
        programs += op.kind == Program;
        if (op.kind == Erase)
            EXPECT_LT(op.addr, 0x4000u) << op;
    }
    EXPECT_EQ(programs, 4);
    EXPECT_EQ(erases, 4);   // the first unit, then once before each of three more attempts
    EXPECT_NE(out.find("retry=3\n"), std::string::npos) << out;
    EXPECT_NE(out.find("\nThe flash range 00002000-00002fff was erased and could not be programmed back!!\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("saved in the rescue file TAVRS000.BIN"), std::string::npos) << out;
    std::string saved = tavit_test::read_file(dir.file("TAVRS000.BIN"));
    EXPECT_EQ(saved, std::string(before.begin() + 0x2000, before.begin() + 0x3000));
    // the second boot sector's kept bytes were never erased
    EXPECT_TRUE(std::equal(before.begin() + 0x5000, before.end(), chip.mem.begin() + 0x5000));

    ASSERT_EQ(chdir(old_cwd), 0);
}

// ---- the erase unit a driver table gives ----------------------------------------------------------------

int unit_elsewhere(void*, uint32_t address, uint32_t* start, uint32_t* size)
{
    *start = address + 1;
    *size = 0x1000;
    return 0;
}

int unit_unknown(void*, uint32_t, uint32_t*, uint32_t*)
{
    return -1;
}

// The driver's answer when it holds the address; otherwise, and for a
// table without the hook, the union of 64 KiB and the chip's sector, cut at
// the chip's end.
TEST_F(PlannerTest, EraseUnitFromTheDriverOrTheGuess)
{
    using Hook = int (*)(void*, uint32_t, uint32_t*, uint32_t*);
    struct Case {
        const char* what;
        bool nor_chip;
        uint32_t sector, chip_size;
        Hook hook;
        uint32_t address, start, size;
    } cases[] = {
        {"driver's boot sector", true, 8 * K, kChip, fake_erase_unit, 0x3000, 0x2000, 0x2000},
        {"driver's 64 KiB sector", true, 8 * K, kChip, fake_erase_unit, 0x2FFFF, 0x20000, 0x10000},
        {"answer not holding the address", true, 8 * K, kChip, unit_elsewhere, 0x3000, 0, 0x10000},
        {"no answer", true, 8 * K, kChip, unit_unknown, 0x3000, 0, 0x10000},
        {"SPI sector", false, 4 * K, kChip, nullptr, 0x1234, 0x1000, 0x1000},
        {"SPI sector larger than 64 KiB", false, 256 * K, 2 * kChip, nullptr, 0x41234, 0x40000, 0x40000},
        {"SPI sector unknown", false, 0, kChip, nullptr, 0x1234, 0, 0x10000},
        {"NOR 8 KiB sectors", true, 8 * K, kChip, nullptr, 0x3000, 0, 0x10000},
        {"NOR 128 KiB blocks", true, 128 * K, kChip, nullptr, 0x25000, 0x20000, 0x20000},
        {"cut at the chip end", true, 8 * K, 0x18000, nullptr, 0x17000, 0x10000, 0x8000},
        {"top of the address space", false, 64 * K, 0, nullptr, 0xFFFFFFFF, 0xFFFF0000, 0x10000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        use(c.nor_chip ? kBottomBoot : kUniform4K, false);
        adapter->tar_cs_ptr->dev_erase_unit = c.hook;
        spi.sect_size = c.sector;
        spi.size = c.chip_size;
        nor.sec_size = c.sector;
        nor.size = c.chip_size;
        uint32_t start = 1, size = 1;
        EXPECT_EQ(zv_erase_unit_at(adapter, c.address, &start, &size), 0);
        EXPECT_EQ(start, c.start);
        EXPECT_EQ(size, c.size);
    }
    // a table with no chip identified: 64 KiB
    adapter->tar_cs_ptr->dev_identify_ptr = nullptr;
    uint32_t start = 1, size = 1;
    EXPECT_EQ(zv_erase_unit_at(adapter, 0x12345, &start, &size), 0);
    EXPECT_EQ(start, 0x10000u);
    EXPECT_EQ(size, 0x10000u);
}

// ---- the write planner: which units are skipped, programmed only, erased, and how --------------------

// The image of one unit for a code of the table:
//   S  the flash holds the image already          -> nothing
//   B  the unit is blank, the image is not        -> programmed only (blank)
//   P  written in its first half, blank in the    -> programmed only: every byte to change reads 0xFF
//      second; the image keeps the first half
//   E  other contents                             -> erased and programmed
//   X  the image differs by one byte 0x00 -> 0x01 -> erased (a bit that must go up)
void fill_unit(char code, uint8_t* flash, uint8_t* image, uint32_t n, uint32_t seed)
{
    std::vector<uint8_t> a = random_bytes(n, seed), b = random_bytes(n, seed + 1);
    for (uint32_t k = 0; k < n; k++) {
        switch (code) {
        case 'S': flash[k] = image[k] = a[k]; break;
        case 'B': flash[k] = 0xFF; image[k] = b[k]; break;
        case 'P': flash[k] = k < n / 2 ? a[k] : 0xFF; image[k] = k < n / 2 ? a[k] : b[k]; break;
        case 'E': flash[k] = a[k] | 1; image[k] = b[k] & 0xFE; break;
        case 'X': flash[k] = image[k] = a[k]; if (k == n / 2) { flash[k] = 0x00; image[k] = 0x01; } break;
        }
    }
}

struct WritePlanCase {
    const char* what;
    const std::vector<uint32_t>* units;
    uint32_t start, size;
    const char* codes;      // one per unit the range touches
    const char* kinds;      // what the planner decides: S, P (programmed only), E
    std::vector<Op> erase;  // the driver calls of the erase pass
};

const WritePlanCase kWritePlans[] = {
    {"the whole chip rewritten: one chip erase", &kUniform4K, 0, kChip,
     "EEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEE",
     "EEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEE", {{Chip, 0, kChip}}},
    {"the whole chip, one unit already right: blocks and sectors", &kUniform4K, 0, kChip,
     "EEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEES",
     "EEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEES",
     {{Block, 0, 0x10000}, {Block, 0x10000, 0x10000}, {Block, 0x20000, 0x10000},
      {Erase, 0x30000, 0x1000}, {Erase, 0x31000, 0x1000}, {Erase, 0x32000, 0x1000}, {Erase, 0x33000, 0x1000},
      {Erase, 0x34000, 0x1000}, {Erase, 0x35000, 0x1000}, {Erase, 0x36000, 0x1000}, {Erase, 0x37000, 0x1000},
      {Erase, 0x38000, 0x1000}, {Erase, 0x39000, 0x1000}, {Erase, 0x3A000, 0x1000}, {Erase, 0x3B000, 0x1000},
      {Erase, 0x3C000, 0x1000}, {Erase, 0x3D000, 0x1000}, {Erase, 0x3E000, 0x1000}}},
    {"an aligned 64 KiB run: a block erase, sectors either side", &kUniform4K, 0xF000, 0x12000,
     "EEEEEEEEEEEEEEEEEE", "EEEEEEEEEEEEEEEEEE",
     {{Erase, 0xF000, 0x1000}, {Block, 0x10000, 0x10000}, {Erase, 0x20000, 0x1000}}},
    {"a 64 KiB run with one unit right: no block erase", &kUniform4K, 0x10000, 0x10000,
     "EEEEEEESEEEEEEEE", "EEEEEEESEEEEEEEE",
     {{Erase, 0x10000, 0x1000}, {Erase, 0x11000, 0x1000}, {Erase, 0x12000, 0x1000}, {Erase, 0x13000, 0x1000},
      {Erase, 0x14000, 0x1000}, {Erase, 0x15000, 0x1000}, {Erase, 0x16000, 0x1000}, {Erase, 0x18000, 0x1000},
      {Erase, 0x19000, 0x1000}, {Erase, 0x1A000, 0x1000}, {Erase, 0x1B000, 0x1000}, {Erase, 0x1C000, 0x1000},
      {Erase, 0x1D000, 0x1000}, {Erase, 0x1E000, 0x1000}, {Erase, 0x1F000, 0x1000}}},
    {"skipped, programmed only, erased", &kUniform4K, 0, 0xA000, "SBPESBPEXS", "SPPESPPEES",
     {{Erase, 0x3000, 0x1000}, {Erase, 0x7000, 0x1000}, {Erase, 0x8000, 0x1000}}},
    {"nothing differs: nothing erased", &kUniform4K, 0x3000, 0x5000, "SSSSS", "SSSSS", {}},
    // a unit the range covers only partly keeps its bytes outside the range
    {"64 KiB units, the range across two", &kUniform64K, 0x8000, 0x10000, "ES", "ES",
     {{Read, 0, 0x8000}, {Erase, 0x8000, 0x8000}, {Program, 0, 0x8000}, {Verify, 0, 0x8000}}},
    {"64 KiB units, a blank unit partly covered is programmed only", &kUniform64K, 0x8000, 0x10000, "BE",
     "PE",
     {{Read, 0x18000, 0x8000}, {Erase, 0x10000, 0x8000}, {Program, 0x18000, 0x8000},
      {Verify, 0x18000, 0x8000}}},
    {"boot-block NOR: 8 KiB boot blocks and a 64 KiB sector", &kBottomBoot, 0, 0x20000, "SSEEBPSEE",
     "SSEEPPSEE",
     {{Erase, 0x4000, 0x2000}, {Erase, 0x6000, 0x2000}, {Erase, 0xE000, 0x2000}, {Erase, 0x10000, 0x10000}}},
    {"CFI regions 16/8/8/32 KiB", &kBottomBootMixed, 0, 0x10000, "EPEE", "EPEE",
     {{Erase, 0, 0x4000}, {Erase, 0x6000, 0x2000}, {Erase, 0x8000, 0x8000}}},
};

class WritePlanTest : public PlannerTest {
protected:
    static int read_image(void* arg, void* buf, uint32_t n)
    {
        auto* self = static_cast<WritePlanTest*>(arg);
        memcpy(buf, self->image.data() + self->image_pos, n);
        self->image_pos += n;
        return 0;
    }

    // The flash and the image of the range from the codes; outside the
    // range the flash holds random bytes.
    void prepare(const WritePlanCase& c)
    {
        chip.mem = random_bytes(kChip, c.start + c.size);
        image.assign(c.size, 0);
        image_pos = 0;
        uint32_t a = c.start, i = 0;
        while (a < c.start + c.size) {
            uint32_t lo, sz;
            chip.unit(a, &lo, &sz);
            uint32_t hi = std::min(lo + sz, c.start + c.size);
            ASSERT_NE(c.codes[i], '\0');
            fill_unit(c.codes[i], &chip.mem[a], &image[a - c.start], hi - a, a);
            a = hi;
            i++;
        }
        ASSERT_EQ(c.codes[i], '\0') << "more codes than units";
    }

    std::string kinds() const
    {
        std::string k;
        for (uint32_t i = 0; i < plan.units; i++)
            k += "SPE"[plan.unit_kind[i] & ZV_UNIT_KIND];
        return k;
    }

    std::vector<uint8_t> image;
    size_t image_pos = 0;
    zv_write_plan_t plan = {};
    unsigned char buf[4096];
};

TEST_F(WritePlanTest, DecidesEachUnitAndTheLargestEraseThatFits)
{
    for (const WritePlanCase& c : kWritePlans) {
        SCOPED_TRACE(c.what);
        use(*c.units, true);
        prepare(c);
        auto before = chip.mem;
        chip.ops.clear();
        ASSERT_EQ(zv_plan_read(adapter, &plan, c.start, c.size, read_image, this, buf, 1), unsigned(ZV_OK));
        EXPECT_EQ(kinds(), c.kinds);
        for (const Op& op : chip.ops)
            EXPECT_EQ(op.kind, Read) << "the first pass only reads: " << op;
        EXPECT_EQ(chip.mem, before);

        // a plan only counts what the erase would do, and does nothing
        chip.ops.clear();
        EXPECT_EQ(zv_plan_erase(adapter, &plan, 1), unsigned(ZV_OK));
        EXPECT_TRUE(chip.ops.empty());
        zv_erase_tally_t dry[ZV_PLAN_SIZES];
        memcpy(dry, plan.erases, sizeof dry);
        uint32_t dry_chip = plan.chip_erases;

        std::string out;
        out = capture([&] { EXPECT_EQ(zv_plan_erase(adapter, &plan, 0), unsigned(ZV_OK)); });
        EXPECT_EQ(chip.ops, c.erase);
        EXPECT_EQ(memcmp(dry, plan.erases, sizeof dry), 0);
        EXPECT_EQ(dry_chip, plan.chip_erases);
        EXPECT_EQ(adapter->tar_cs_ptr->erase_checked_by_caller, 0);

        // nothing outside the range changed, and every unit to write reads
        // 0xFF where the image must change a byte
        uint32_t end = c.start + c.size;
        for (uint32_t a = 0; a < kChip; a++) {
            if (a < c.start || a >= end) {
                ASSERT_EQ(chip.mem[a], before[a]) << std::hex << a;
                continue;
            }
            uint8_t kind;
            zv_plan_step(&plan, a, 1, &kind);
            uint8_t want = image[a - c.start];
            if ((kind & ZV_UNIT_KIND) == ZV_UNIT_SAME)
                ASSERT_EQ(chip.mem[a], want) << std::hex << a;
            else
                ASSERT_TRUE(chip.mem[a] == want || chip.mem[a] == 0xFF) << std::hex << a;
        }
        zv_plan_free(&plan);
    }
}

// The summary line: counts and the erase sizes.
TEST_F(WritePlanTest, SumsThePlanUp)
{
    const WritePlanCase& c = kWritePlans[2];
    use(*c.units, true);
    prepare(c);
    ASSERT_EQ(zv_plan_read(adapter, &plan, c.start, c.size, read_image, this, buf, 1), unsigned(ZV_OK));
    capture([&] { zv_plan_erase(adapter, &plan, 0); });
    zv_plan_erased(&plan, 0x10000, 0x1000);   // a roll-back of a unit already erased: no change
    std::string out = capture([&] { zv_plan_report(&plan); });
    EXPECT_EQ(out, "Units: 0 unchanged, 0 programmed only, 18 erased (2 x 4 KiB sector, 1 x 64 KiB block).\n");
    zv_plan_free(&plan);

    const WritePlanCase& d = kWritePlans[4];
    prepare(d);
    ASSERT_EQ(zv_plan_read(adapter, &plan, d.start, d.size, read_image, this, buf, 1), unsigned(ZV_OK));
    EXPECT_EQ(plan.first_diff, 0x1000u);
    capture([&] { zv_plan_erase(adapter, &plan, 0); });
    zv_plan_erased(&plan, 0x9000, 0x1000);   // a skipped unit erased by a roll-back
    uint8_t kind;
    zv_plan_step(&plan, 0x9000, 0x1000, &kind);
    EXPECT_EQ(kind, ZV_UNIT_ERASE);
    out = capture([&] { zv_plan_report(&plan); });
    EXPECT_EQ(out, "Units: 3 unchanged, 4 programmed only, 3 erased (3 x 4 KiB sector), 1 erased again by a "
                   "roll-back.\n");
    zv_plan_free(&plan);
}

// The full rewrite (-full, -ne): the image is read through, the flash not,
// and every unit is written whole.
TEST_F(WritePlanTest, FullRewriteComparesNothing)
{
    const WritePlanCase& c = kWritePlans[4];
    use(*c.units, true);
    prepare(c);
    chip.ops.clear();
    ASSERT_EQ(zv_plan_read(adapter, &plan, c.start, c.size, read_image, this, buf, 0), unsigned(ZV_OK));
    EXPECT_TRUE(chip.ops.empty());
    EXPECT_EQ(image_pos, c.size);
    EXPECT_EQ(kinds(), "EEEEEEEEEE");
    zv_plan_free(&plan);
}

// ---- roll-back range -----------------------------------------------------------------------------------

TEST(PlannerRollBack, BackToTheBlockStartInsideTheWrite)
{
    struct Case {
        uint32_t addr, write_start;
        uint64_t write_end;
        uint32_t from, size;
    } cases[] = {
        {0x12345, 0x10000, 0x30000, 0x10000, 0x10000},    // a whole block inside the write
        {0x12345, 0x11000, 0x30000, 0x11000, 0xF000},     // never before the write's start
        {0x12345, 0x11000, 0x13000, 0x11000, 0x2000},     // nor past its end
        {0x20000, 0x0, 0x40000, 0x20000, 0x10000},        // failed at a block's first byte
        {0xFFFF1000, 0xFFFF0000, 0x100000000ull, 0xFFFF0000, 0x10000},   // the last block below 4 GiB
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << "addr 0x" << c.addr);
        uint32_t from = 1, size = 1;
        zv_roll_back_range(c.addr, c.write_start, c.write_end, &from, &size);
        EXPECT_EQ(from, c.from);
        EXPECT_EQ(size, c.size);
    }
}

}  // namespace
