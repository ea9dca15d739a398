// Erase layouts of the parallel NOR drivers: the sector numbers the erase
// walk prints and the erase unit the tables answer, for every layout of the
// JEDEC chip table and for CFI region lists, at the boundaries that matter.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "nor/nor_private.h"
#include "nor/halmi_nor.h"
#include "nor/nor.h"

namespace {

struct Adapter {
    pci_dev_header_t* ctx;
    nor_flash_info_t info = {};
    std::vector<uint8_t> regs = std::vector<uint8_t>(0x11000, 0);

    explicit Adapter(uint8_t major)
    {
        ctx = static_cast<pci_dev_header_t*>(std::calloc(1, ZV_CONTEXT_SIZE));
        ctx->num = 1;
        pci_dev_table_t* a = hba();
        a->upper_ptr = ctx;
        a->major_type = major;
        a->vendor_id = 0x1E7A;
        a->device_id = major == MAJOR_TYPE_HALMI ? 0x7A01 : 0x7A04;
        a->registers_bar = regs.data();
        a->tar_cs_ptr = &a->tar[0];
    }
    ~Adapter() { std::free(ctx); }
    pci_dev_table_t* hba() { return &ctx->adapter[0]; }

    // A JEDEC chip as identification leaves it.
    void jedec(uint32_t id, uint32_t size)
    {
        info.id = id;
        info.size = size;
        info.sec_size = 0x2000;
        hba()->tar[0].dev_identify_ptr = &info;
    }

    // A CFI query in the register BAR (query byte n at 0x4000 + 2n), region
    // list given as (blocks, block size); `listed` regions are written.
    void query(uint8_t size_log2, uint8_t count, const std::vector<std::pair<uint32_t, uint32_t>>& regions)
    {
        auto q = [&](uint32_t n, uint8_t v) { regs[0x4000 + 2 * n] = v; };
        q(0x10, 'Q');
        q(0x11, 'R');
        q(0x12, 'Y');
        q(0x27, size_log2);
        q(0x2C, count);
        for (size_t i = 0; i < regions.size(); i++) {
            uint32_t o = 0x2D + 4 * (uint32_t)i;
            q(o, (uint8_t)(regions[i].first - 1));
            q(o + 1, (uint8_t)((regions[i].first - 1) >> 8));
            q(o + 2, (uint8_t)(regions[i].second / 256));
            q(o + 3, (uint8_t)(regions[i].second / 256 >> 8));
        }
    }
};

struct Point {
    uint32_t addr;
    int sector;                    // as "Erase block %lx" prints it
    uint32_t unit_start, unit_size;
};

void expect_points(Adapter& a, int (*sector_of)(void*, uint32_t),
                   int (*unit_of)(void*, uint32_t, uint32_t*, uint32_t*), const std::vector<Point>& points)
{
    for (const Point& p : points) {
        SCOPED_TRACE(testing::Message() << std::hex << "address 0x" << p.addr);
        EXPECT_EQ(sector_of(a.hba(), p.addr), p.sector);
        uint32_t start = 0xDEAD, size = 0xDEAD;
        ASSERT_EQ(unit_of(a.hba(), p.addr, &start, &size), 0);
        EXPECT_EQ(start, p.unit_start);
        EXPECT_EQ(size, p.unit_size);
    }
}

const uint32_t K8 = 0x2000, K64 = 0x10000;

TEST(NorLayout, JedecChipTable)
{
    // Boot sectors are numbered by 8 KiB; the unit kept around one is its
    // 64 KiB.
    const std::vector<Point> bottom = {
        {0, 0, 0, K64},          {0x1FFF, 0, 0, K64},          {0x2000, 1, 0, K64},
        {0xFFFF, 7, 0, K64},     {0x10000, 8, 0x10000, K64},   {0x1FFFF, 8, 0x10000, K64},
        {0x20000, 9, 0x20000, K64}, {0x7FFFFF, 0x86, 0x7F0000, K64},
    };
    const std::vector<Point> top = {
        {0, 0, 0, K64},                {0xFFFF, 0, 0, K64},          {0x10000, 1, 0x10000, K64},
        {0x7EFFFF, 0x7E, 0x7E0000, K64}, {0x7F0000, 0x7F, 0x7F0000, K64}, {0x7F1FFF, 0x7F, 0x7F0000, K64},
        {0x7F2000, 0x80, 0x7F0000, K64}, {0x7FFFFF, 0x86, 0x7F0000, K64},
    };
    // Made under several layouts: 8 KiB steps at both ends, each may take
    // the whole 64 KiB around it.
    const std::vector<Point> any = {
        {0, 0x100, 0, K64},             {0x2000, 0x101, 0, K64},        {0xFFFF, 0x107, 0, K64},
        {0x10000, 1, 0x10000, K64},     {0x7EFFFF, 0x7E, 0x7E0000, K64}, {0x7F0000, 0x7F, 0x7F0000, K64},
        {0x7F2000, 0x80, 0x7F0000, K64}, {0x7FFFFF, 0x86, 0x7F0000, K64},
    };
    // 4 MiB, boot sectors at both ends, the top ones numbered from 0x70.
    const std::vector<Point> dual = {
        {0, 0, 0, K64},                {0xE000, 7, 0, K64},             {0x10000, 8, 0x10000, K64},
        {0x3EFFFF, 0x45, 0x3E0000, K64}, {0x3F0000, 0x70, 0x3F0000, K64}, {0x3F1FFF, 0x70, 0x3F0000, K64},
        {0x3FFFFF, 0x77, 0x3F0000, K64},
    };
    struct {
        uint32_t id, size;
        const std::vector<Point>* points;
    } chips[] = {
        {0x22CB00C2, 0x800000, &bottom}, {0x22FD0020, 0x800000, &bottom}, {0x22C900C2, 0x800000, &top},
        {0x22ED0020, 0x800000, &top},    {0x227E0001, 0x800000, &any},    {0x257E00EC, 0x400000, &dual},
    };
    for (const auto& c : chips) {
        SCOPED_TRACE(testing::Message() << std::hex << "chip 0x" << c.id);
        Adapter a(MAJOR_TYPE_LUSKA);
        a.jedec(c.id, c.size);
        expect_points(a, tavit_luska_get_sector_base, tavit_luska_erase_unit, *c.points);
    }
}

// Over the whole chip: each numbered sector lies inside the unit answered
// for it (the unit is never smaller than what the walk erases), the units
// tile the chip, and neighbouring sectors never share a number (the walk
// would skip the second one).
TEST(NorLayout, JedecUnitsCoverWhatTheWalkErases)
{
    for (uint32_t id : {0x22CB00C2u, 0x22FD0020u, 0x22C900C2u, 0x22ED0020u, 0x227E0001u, 0x257E00ECu}) {
        SCOPED_TRACE(testing::Message() << std::hex << "chip 0x" << id);
        const uint32_t size = id == 0x257E00ECu ? 0x400000 : 0x800000;
        Adapter a(MAJOR_TYPE_LUSKA);
        a.jedec(id, size);
        int last = -1;
        uint32_t run_start = 0, unit_start = ~0u, unit_size = 0, unit_end = 0;
        for (uint32_t addr = 0; addr < size; addr += 0x100) {
            int s = tavit_luska_get_sector_base(a.hba(), addr);
            ASSERT_GE(s, 0);
            if (s != last)
                run_start = addr;
            uint32_t us, usz;
            ASSERT_EQ(tavit_luska_erase_unit(a.hba(), addr, &us, &usz), 0);
            ASSERT_TRUE(us <= run_start && addr < us + usz) << std::hex << addr;
            ASSERT_EQ(us % usz, 0u) << std::hex << addr;
            if (us != unit_start) {
                ASSERT_EQ(us, unit_end) << "units leave a gap or overlap at " << std::hex << addr;
                unit_start = us;
                unit_size = usz;
                unit_end = us + usz;
            }
            ASSERT_EQ(usz, unit_size);
            last = s;
        }
        EXPECT_EQ(unit_end, size);
    }
}

TEST(NorLayout, CfiRegionLists)
{
    struct {
        const char* what;
        uint8_t size_log2, count;
        std::vector<std::pair<uint32_t, uint32_t>> regions;
        std::vector<Point> points;
    } cases[] = {
        {"bottom boot, four regions", 19, 4, {{1, 0x4000}, {2, 0x2000}, {1, 0x8000}, {7, 0x10000}},
         {{0, 0, 0, K64},
          {0x3FFF, 0, 0, K64},
          {0x4000, 1, 0, K64},
          {0x6000, 2, 0, K64},
          {0x8000, 3, 0, K64},
          {0xFFFF, 3, 0, K64},
          {0x10000, 4, 0x10000, K64},
          {0x7FFFF, 10, 0x70000, K64}}},
        {"top boot", 22, 2, {{63, K64}, {8, K8}},
         {{0x3EFFFF, 62, 0x3E0000, K64}, {0x3F0000, 63, 0x3F0000, K64}, {0x3FFFFF, 70, 0x3F0000, K64}}},
        // Blocks larger than 64 KiB above small boot blocks: the unit is the
        // query's block, not a 64 KiB guess.
        {"bottom boot, 128 KiB blocks", 21, 2, {{8, K8}, {15, 0x20000}},
         {{0xE000, 7, 0, K64}, {0x10000, 8, 0x10000, 0x20000}, {0x2FFFF, 8, 0x10000, 0x20000},
          {0x30000, 9, 0x30000, 0x20000}}},
        {"uniform, one region", 19, 1, {},
         {{0, 0, 0, K64}, {0x12345, 1, 0x10000, K64}, {0x7FFFF, 7, 0x70000, K64}}},
        // Past the last listed region, its blocks continue; blocks off the
        // 64 KiB grid take the windows they touch with them.
        {"listed regions shorter than the chip", 20, 2, {{2, K8}, {1, K64}},
         {{0x13FFF, 2, 0x4000, 0x1C000}, {0x14000, 3, 0x10000, 0x14000}, {0x24000, 4, 0x20000, 0x14000}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Adapter a(MAJOR_TYPE_HALMI);
        auto regions = c.regions;
        if (regions.empty())
            regions = {{8, K64}};   // the query's first region gives sec_size
        a.query(c.size_log2, c.count, regions);
        ASSERT_EQ(tavit_halmi_init(a.hba(), nullptr), 0);
        expect_points(a, tavit_halmi_get_sector_base, tavit_halmi_erase_unit, c.points);
    }
}

// A region list that cannot be used (more regions than kept, a block size of
// 0) numbers by the first region's blocks; the other blocks are unknown, so
// the unit answered also spans the 64 KiB around the address.
TEST(NorLayout, CfiUnusableRegionListAnswersTheWiderUnit)
{
    struct {
        uint8_t count;
        std::vector<std::pair<uint32_t, uint32_t>> regions;
        Point p;
    } cases[] = {
        {2, {{8, K8}, {7, 0}}, {0x12345, 9, 0x10000, K64}},
        {5, {{8, K8}, {7, K64}, {1, K8}, {1, K8}}, {0x2000, 1, 0, K64}},
        {2, {{1, 0x20000}, {3, 0}}, {0x12345, 0, 0, 0x20000}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "count " << int(c.count));
        Adapter a(MAJOR_TYPE_HALMI);
        a.query(20, c.count, c.regions);
        ASSERT_EQ(tavit_halmi_init(a.hba(), nullptr), 0);
        expect_points(a, tavit_halmi_get_sector_base, tavit_halmi_erase_unit, {c.p});
    }
}

TEST(NorLayout, NoChipNoAnswer)
{
    uint32_t s, z;
    Adapter l(MAJOR_TYPE_LUSKA);
    EXPECT_EQ(tavit_luska_erase_unit(l.hba(), 0, &s, &z), -1);
    l.jedec(0, 0x800000);
    EXPECT_EQ(tavit_luska_erase_unit(l.hba(), 0, &s, &z), -1);
    l.hba()->tar_cs_ptr = nullptr;
    EXPECT_EQ(tavit_luska_erase_unit(l.hba(), 0, &s, &z), -1);

    Adapter h(MAJOR_TYPE_HALMI);
    EXPECT_EQ(tavit_halmi_init(h.hba(), nullptr), -1);   // no query
    EXPECT_EQ(tavit_halmi_erase_unit(h.hba(), 0, &s, &z), -1);
}

}  // namespace
