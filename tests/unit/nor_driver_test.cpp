// NOR drivers against a fake register map: host buffers stand for the BARs
// (plain memory semantics).  The command engine's behaviour needs the
// emulator (tests/flash); here: routing, window programming, reads, the
// HALMI byte-window driver, sector numbering, erase walks and the bring-up
// tables.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "flash/target.h"
#include "nor/halmi_nor.h"
#include "nor/nor.h"
#include "lib/support.h"
#include "nor/nor_private.h"

namespace {

// The BARs here are host buffers: the platform's register accessors and the
// feature bits must be the real ones (not link-time placeholders).
bool platform_ready()
{
    // A plain host word must read back unchanged through zv_mmio_read32. If the accessor were a
    // stub, the register checks below would say nothing about the drivers.
    uint32_t word = 0x5A5AA5A5;
    if (zv_mmio_read32(&word, 0) != 0x5A5AA5A5u)
        return false;
    // One bit set at the chip-select position must come back as exactly 1 from
    // get_feature_configure. The bring-up tests steer initialization through these bits.
    command_parameters_t cmd = {};
    cmd.settings_low = 1u << ZV_CMD_PARAMETERS_CHIP_SELSCT_ID;
    return get_feature_configure(&cmd, ZV_CMD_PARAMETERS_CHIP_SELSCT_ID) == 1;
}

// The suite names below are aliases of this fixture, so SetUp runs before each test. A fatal
// assertion there makes GoogleTest skip the test body.
class NorTest : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(platform_ready()) << "platform register accessors broken";
    }
};

using HalmiNor = NorTest;
using LuskaBringUp = NorTest;
using NorEraseWalk = NorTest;
using NorRead = NorTest;
using NorSectors = NorTest;
using NorTwoAdapters = NorTest;
using NorWindow = NorTest;

// One zeroed tool context with two adapters. Both adapters point at the same register and window
// buffers, so a write through one is visible through the other unless a test replaces a BAR
// pointer. The context holds raw pointers into the vectors and into info, so the vectors must not
// be resized and the Rig must outlive every driver call.
struct Rig {
    std::vector<uint8_t> regs = std::vector<uint8_t>(0x11000, 0);
    std::vector<uint8_t> win = std::vector<uint8_t>(0x10000, 0);
    pci_dev_header_t* ctx;

    Rig()
    {
        // calloc leaves the operation pointers, tar_cs_ptr and dev_identify_ptr null, which is the
        // "no table, no chip" state that the refusal tests start from.
        ctx = static_cast<pci_dev_header_t*>(std::calloc(1, ZV_CONTEXT_SIZE));
        ctx->num = 2;
        for (int i = 0; i < 2; i++) {
            pci_dev_table_t* a = &ctx->adapter[i];
            a->upper_ptr = ctx;
            a->adapter_id = (uint8_t)i;
            // This vendor and device pair takes the direct register path. Tests that want the
            // indirect path change device_id afterwards.
            a->vendor_id = 0x1E7A;
            a->device_id = 0x7A04;
            a->major_type = MAJOR_TYPE_LUSKA;
            a->registers_bar = regs.data();
            a->mapping_win_bar = win.data();
        }
    }
    ~Rig() { std::free(ctx); }
    pci_dev_table_t* hba(int i = 0) { return &ctx->adapter[i]; }
    uint32_t reg(uint32_t off) const
    {
        uint32_t v;
        std::memcpy(&v, &regs[off], 4);
        return v;
    }
    void set_reg(uint32_t off, uint32_t v) { std::memcpy(&regs[off], &v, 4); }
    // The engine reports completion for the next poll (the poll itself then
    // writes all ones to the engine status).
    void engine_ready()
    {
        // Arm this before each tavit_luska_erase_buf call that is expected to succeed. The poll
        // overwrites the status, so one arming does not carry over to the next call.
        set_reg(0xC944, 1);
        set_reg(0xC954, 1u << 17);
    }
    // A NOR table with an identified chip of the given identifier and size.
    nor_flash_info_t info[2] = {};
    // Stands in for identification: it fills the Rig's own record and selects slot 0 of the
    // adapter. dev_sect_erase stays null, so erase tests must install their own.
    void identified(int i, uint32_t id, uint32_t size, uint32_t sec)
    {
        info[i].id = id;
        info[i].size = size;
        info[i].sec_size = sec;
        hba(i)->tar[0].dev_identify_ptr = &info[i];
        hba(i)->tar_cs_ptr = &hba(i)->tar[0];
    }
};

// ---- routing and window --------------------------------------------------------

TEST_F(NorWindow, IndirectControllersUseTheAddressDataPair)
{
    // For these three device ids a register access goes through two registers: the offset is
    // written to 0xB8 and the data passes through 0xBC.
    for (uint16_t dev : {0x7A27, 0x7A28, 0x7A29}) {
        Rig r;
        r.hba()->device_id = dev;
        zv_mm_w32(r.hba(), 0xC940, 0x01010000);
        EXPECT_EQ(r.reg(0xB8), 0xC940u);
        EXPECT_EQ(r.reg(0xBC), 0x01010000u);
        EXPECT_EQ(r.reg(0xC940), 0u) << "not stored directly";

        // No hardware sits behind the pair, so 0xBC returns whatever was stored last, for any
        // offset. The check on 0xB8 is what proves that the right register was addressed.
        r.set_reg(0xBC, 0x12345678);
        EXPECT_EQ(zv_mm_r32(r.hba(), 0xC944), 0x12345678u);
        EXPECT_EQ(r.reg(0xB8), 0xC944u);

        // NOR reads use the same pair with bit 31 set in the address, so chip address 0x1234
        // appears as 0x80001234.
        r.set_reg(0xBC, 0x227E0001);
        EXPECT_EQ(zv_nor_r32(r.hba(), 0), 0x227E0001u);
        EXPECT_EQ(r.reg(0xB8), 0x80000000u);
        zv_nor_r32(r.hba(), 0x1234);
        EXPECT_EQ(r.reg(0xB8), 0x80001234u);
    }
}

TEST_F(NorWindow, OtherVendorsAndDevicesAreDirect)
{
    // Vendor and device must both match for the indirect path. The first two rows pair an indirect
    // device id with another vendor, and the third is the id just below the indirect range.
    struct {
        uint16_t ven, dev;
    } cases[] = {{0x1E79, 0x7A27}, {0x1F52, 0x7A27}, {0x1E7A, 0x7A26}, {0x1E7A, 0x7A04}};
    for (auto c : cases) {
        Rig r;
        r.hba()->vendor_id = c.ven;
        r.hba()->device_id = c.dev;
        zv_mm_w32(r.hba(), 0xC940, 0xABCD);
        EXPECT_EQ(r.reg(0xC940), 0xABCDu);
        EXPECT_EQ(r.reg(0xB8), 0u);
        EXPECT_EQ(zv_mm_r32(r.hba(), 0xC940), 0xABCDu);
        // On the direct path the chip word comes straight from the window buffer at the given
        // offset, and no address goes through 0xB8.
        uint32_t w = 0x22CB00C2;
        std::memcpy(&r.win[0x100], &w, 4);
        EXPECT_EQ(zv_nor_r32(r.hba(), 0x100), 0x22CB00C2u);
    }
}

TEST_F(NorWindow, SetupAndChipSelectValues)
{
    Rig r;
    zv_win_remap_setup(r.hba());
    EXPECT_EQ(r.reg(0x8428), 0xFC000001u);
    // Clearing the register first shows that the next call really writes it. The result equals the
    // setup value, so the base argument 0x123456 leaves no trace in it.
    r.set_reg(0x8428, 0);
    ZV_SetPCIWinBase(r.hba(), 0x123456);
    EXPECT_EQ(r.reg(0x8428), 0xFC000001u);
    zv_set_pci_win_dev_cs(r.hba(), 1);
    EXPECT_EQ(r.reg(0x8420), 0x3001u);
}

TEST_F(NorWindow, RemapperWritesOnlyOnSegmentChange)
{
    Rig r;
    // The address is cut to its 16 KiB segment: 0x12000 becomes 0x10000, which gives 0xFC010001 in
    // the register.
    zv_win_remapper(r.hba(), 0x12000);
    EXPECT_EQ(r.reg(0x8428), 0xFC010001u);
    // Zeroing the register behind the driver's back tells "not written" apart from "written again
    // with the same value". 0x13FFC is still in the segment 0x10000 to 0x13FFF.
    r.set_reg(0x8428, 0);
    EXPECT_EQ(zv_win_remapper(r.hba(), 0x13FFC), 0);
    EXPECT_EQ(r.reg(0x8428), 0u) << "same 16 KiB segment: cached";
    zv_win_remapper(r.hba(), 0x22345);
    EXPECT_EQ(r.reg(0x8428), 0xFC020001u);
    // Bits 31-26 are part of the key but do not reach the register.
    r.set_reg(0x8428, 0);
    // Bit 26 makes the key differ from the cached one, so the register is written again, although
    // the value is the same as for 0x22345.
    zv_win_remapper(r.hba(), 0x04022345);
    EXPECT_EQ(r.reg(0x8428), 0xFC020001u);
    // Segment 0x10000 was mapped earlier but has been replaced since, so it must be written again:
    // only the latest segment counts as cached.
    zv_win_remapper(r.hba(), 0x12345);
    EXPECT_EQ(r.reg(0x8428), 0xFC010001u);
}

// ---- JEDEC driver reads ------------------------------------------------------------

TEST_F(NorRead, DirectReadsExactlyTheBytesAskedAtAnyAlignment)
{
    // Neighbouring bytes differ in this pattern, so a read that is off by a byte or swaps bytes
    // within a word shows up.
    Rig r;
    for (size_t i = 0; i < r.win.size(); i++)
        r.win[i] = (uint8_t)(i * 7 + 3);
    // The rows cover aligned and odd starts, counts that end inside a word, an address beyond the
    // first 8 KiB, and 0x1FFF with 2 bytes, which crosses from one 8 KiB window into the next.
    struct {
        uint32_t addr, count;
    } cases[] = {{0x100, 8}, {0x101, 5}, {0x101, 4}, {0x100, 1}, {0x2101, 3}, {0x1FFF, 2}};
    for (auto c : cases) {
        uint8_t out[16];
        std::memset(out, 0xEE, sizeof out);
        ASSERT_EQ(tavit_samsung_read_buf(r.hba(), c.addr, out, c.count), 0);
        // The fake window shows the same first 8 KiB for every mapping, so the expected byte is
        // found by the address modulo 0x2000.
        for (uint32_t i = 0; i < c.count; i++)
            EXPECT_EQ(out[i], r.win[(c.addr + i) & 0x1FFF]) << std::hex << c.addr << "+" << i;
        for (uint32_t i = c.count; i < sizeof out; i++)
            EXPECT_EQ(out[i], 0xEE) << "byte past the count written at " << std::hex << c.addr;
        EXPECT_EQ(r.reg(0x8420), 0x1000u);
        EXPECT_EQ(r.reg(0x8424), 0u);
        // The register keeps the window of the last byte read. For 0x1FFF with 2 bytes that byte
        // is at 0x2000, so 0xFC002001 is left.
        EXPECT_EQ(r.reg(0x8428), 0xFC000001u | ((c.addr + c.count - 1) & ~0x1FFFu));
    }
}

TEST_F(NorRead, IndirectReadsExactlyTheBytesAsked)
{
    Rig r;
    r.hba()->device_id = 0x7A28;
    // Every word read returns this value, low byte first. Six bytes from address 1 take 22 33 44
    // out of the first word and 11 22 33 out of the second.
    r.set_reg(0xBC, 0x44332211);
    uint8_t out[8];
    std::memset(out, 0xEE, sizeof out);
    ASSERT_EQ(tavit_samsung_read_buf(r.hba(), 1, out, 6), 0);
    const uint8_t want[8] = {0x22, 0x33, 0x44, 0x11, 0x22, 0x33, 0xEE, 0xEE};
    EXPECT_EQ(std::memcmp(out, want, 8), 0);
    EXPECT_EQ(r.reg(0xB8), 0x80000004u) << "last unit read is the aligned word at 4";
}

TEST_F(NorRead, NoWindowBarIsRefused)
{
    Rig r;
    r.hba()->major_type = MAJOR_TYPE_PIRTA;
    r.hba()->mapping_win_bar = nullptr;
    // The chip is marked as identified so that the refusal can only come from the missing window
    // BAR.
    r.identified(0, 0x22CB00C2, 0x800000, 0x2000);
    uint8_t out[4] = {1, 2, 3, 4};
    EXPECT_EQ(tavit_luska_read_buf(r.hba(), 0, out, 4), -1);
    EXPECT_EQ(out[0], 1);
    // Identification refuses too, without touching the chip.
    EXPECT_EQ(tavit_norflash_identify(r.hba()), -1);
    // A failed identification also clears the pointer that identified() had set, so later
    // operations see no chip.
    EXPECT_EQ(r.hba()->tar[0].dev_identify_ptr, nullptr);
    EXPECT_EQ(r.reg(0xC940), 0u) << "no command issued";
}

// ---- sector numbering ----------------------------------------------------------------

TEST_F(NorSectors, JedecNumberings)
{
    // Eight 8 KiB boot sectors replace one 64 KiB sector, so numbers behind a bottom boot block
    // run 7 ahead of the 64 KiB index: 0x7F0000 has index 0x7F and number 0x86. With top boot only
    // the last 64 KiB is split, from 0x7F up to 0x86. 0x227E0001 numbers its bottom boot sectors
    // from 0x100, which keeps them apart from the 64 KiB sectors that start at 1.
    struct {
        uint32_t id, addr;
        int sector;
    } cases[] = {
        {0x257E00EC, 0xE000, 7},     {0x257E00EC, 0x10000, 8},     {0x257E00EC, 0x3EFFFF, 0x45},
        {0x257E00EC, 0x3F0000, 0x70}, {0x257E00EC, 0x3FE000, 0x77}, {0x257E00EC, 0x0, 0},
        {0x22CB00C2, 0x1FFF, 0},     {0x22CB00C2, 0x10000, 8},     {0x22CB00C2, 0x7F0000, 0x86},
        {0x22CB00C2, 0xE000, 7},     {0x22ED0020, 0x7EFFFF, 0x7E}, {0x22ED0020, 0x7F0000, 0x7F},
        {0x22ED0020, 0x7FE000, 0x86}, {0x22C900C2, 0x2000, 0},     {0x22C900C2, 0x7FE000, 0x86},
        {0x22ED0020, 0x10000, 1},
        // bottom boot like 0x22CB00C2
        {0x22FD0020, 0x1FFF, 0},     {0x22FD0020, 0x2000, 1},      {0x22FD0020, 0x10000, 8},
        {0x22FD0020, 0x7F0000, 0x86}, {0x22FD0020, 0x7FE000, 0x86},
        // boot sectors at either end
        {0x227E0001, 0x0, 0x100},    {0x227E0001, 0xE000, 0x107},  {0x227E0001, 0x10000, 1},
        {0x227E0001, 0x7F2000, 0x80}, {0x227E0001, 0x7EFFFF, 0x7E},
    };
    for (auto c : cases) {
        Rig r;
        r.identified(0, c.id, 0x800000, 0x2000);
        EXPECT_EQ(tavit_luska_get_sector_base(r.hba(), c.addr), c.sector)
            << std::hex << c.id << " @" << c.addr;
    }
    // Numbers start at 0, so -1 cannot be mistaken for a sector. The refusal is checked first
    // without a selected table and then with a table that has no chip.
    Rig r;
    EXPECT_EQ(tavit_norflash_sector_base(r.hba(), 0), -1) << "no table";
    r.hba()->tar_cs_ptr = &r.hba()->tar[0];
    EXPECT_EQ(tavit_norflash_sector_base(r.hba(), 0), -1) << "no chip";
    EXPECT_EQ(tavit_luska_get_sector_base(r.hba(), 0), -1);
}

// ---- erase walks ------------------------------------------------------------------------

std::vector<uint32_t> g_erased;
// Number of successful erases after which the fake fails, or -1 for no failure. It is compared
// with the length of g_erased, so a test must clear that list before it sets this.
int g_fail_at = -1;
// Records the address exactly as the walk passes it. A failing call is not recorded, so after a
// failure the list length is the number of erases that succeeded.
int fake_sect_erase(void*, uint32_t addr)
{
    if (g_fail_at >= 0 && (int)g_erased.size() == g_fail_at)
        return -1;
    g_erased.push_back(addr);
    return 0;
}

TEST_F(NorEraseWalk, LuskaBootSectorsAtTheirFirstAddress)
{
    Rig r;
    r.identified(0, 0x257E00EC, 0x400000, 0x1000);
    r.hba()->tar[0].dev_sect_erase = fake_sect_erase;
    g_erased.clear();
    g_fail_at = -1;
    r.engine_ready();
    // The range ends at 0x3FF000. It starts inside the 64 KiB sector at 0x3E0000, which is erased
    // once with the unrounded start address, followed by the eight 8 KiB boot sectors from
    // 0x3F0000 to 0x3FE000.
    ASSERT_EQ(tavit_luska_erase_buf(r.hba(), 0x3EF000, 0x10000), 0);
    std::vector<uint32_t> want = {0x3EF000};
    for (uint32_t a = 0x3F0000; a < 0x400000; a += 0x2000)
        want.push_back(a);
    EXPECT_EQ(g_erased, want);
    EXPECT_EQ(r.reg(0xC91C), 0xF0u) << "chip reset before the walk";

    // Unaligned start and a range running past the chip end: clipped.
    g_erased.clear();
    r.engine_ready();
    // After clipping at 0x400000 the range lies inside the last 8 KiB sector, so there is a single
    // erase, again at the address as given.
    ASSERT_EQ(tavit_luska_erase_buf(r.hba(), 0x3FF0F1, 0x1000000), 0);
    EXPECT_EQ(g_erased, std::vector<uint32_t>{0x3FF0F1});

    g_erased.clear();
    r.engine_ready();
    ASSERT_EQ(tavit_luska_erase_buf(r.hba(), 0x1000, 0), 0);
    EXPECT_TRUE(g_erased.empty());

    // A failing sector erase ends the walk with -1.
    g_erased.clear();
    // The first two boot sectors succeed and the third erase fails. The length of 2 shows that
    // nothing was erased after the failure.
    g_fail_at = 2;
    r.engine_ready();
    EXPECT_EQ(tavit_luska_erase_buf(r.hba(), 0, 0x40000), -1);
    EXPECT_EQ(g_erased.size(), 2u);
    // The global outlives this test, and later erase tests share the fake, so it must go back to
    // "no failure".
    g_fail_at = -1;
}

// The missing pieces are supplied one at a time: first the selected table, then the chip. The last
// refusal can then only come from the missing sector erase.
TEST_F(NorEraseWalk, RefusedWithoutTableChipOrOperation)
{
    Rig r;
    EXPECT_EQ(tavit_luska_erase_buf(r.hba(), 0, 0x1000), -1);
    EXPECT_EQ(tavit_halmi_erase_buf(r.hba(), 0, 0x1000), -1);
    r.hba()->tar_cs_ptr = &r.hba()->tar[0];
    EXPECT_EQ(tavit_luska_erase_buf(r.hba(), 0, 0x1000), -1);
    r.identified(0, 0x257E00EC, 0x400000, 0x1000);
    EXPECT_EQ(tavit_luska_erase_buf(r.hba(), 0, 0x1000), -1) << "no dev_sect_erase";
}

// The walk asks for the sector number once per 256-byte piece (32768 times
// for 8 MiB), not once per byte, and erases each sector once.
int g_sector_asks = 0;
// Counts the calls and hands on to the real numbering, so the counted walk must take the same
// decisions as the one before it.
int counted_sector_base(void* hba_ptr, uint32_t addr)
{
    g_sector_asks++;
    return tavit_luska_get_sector_base(hba_ptr, addr);
}

TEST_F(NorEraseWalk, WholeEightMegabyteWalkIsCheap)
{
    Rig r;
    r.identified(0, 0x22CB00C2, 0x800000, 0x2000);
    r.hba()->tar[0].dev_sect_erase = fake_sect_erase;
    g_erased.clear();
    r.engine_ready();
    ASSERT_EQ(tavit_luska_erase_buf(r.hba(), 0, 0x800000), 0);
    // 8 boot sectors of 8 KiB and 127 sectors of 64 KiB make up the 8 MiB.
    EXPECT_EQ(g_erased.size(), 8u + 127u);

    // the same walk, counted
    std::vector<uint32_t> sectors = g_erased;
    g_erased.clear();
    g_sector_asks = 0;
    ASSERT_EQ(tavit_nor_erase_walk(r.hba(), 0, 0x800000, 0x800000, counted_sector_base), 0);
    EXPECT_EQ(g_erased, sectors);
    EXPECT_EQ(g_sector_asks, 0x800000 / 0x100);
}

// ---- two adapters ------------------------------------------------------------------------

// Builds a HALMI CFI query in the register BAR (query byte n at 0x4000 + 2n).
void put_query(Rig& r, uint8_t id15, uint8_t size_log2, const std::vector<std::pair<uint32_t, uint32_t>>& regions)
{
    // Query bytes sit two register bytes apart, so query byte 0x10 is stored at 0x4020.
    auto q = [&](uint32_t n, uint8_t v) { r.regs[0x4000 + 2 * n] = v; };
    q(0x10, 'Q');
    q(0x11, 'R');
    q(0x12, 'Y');
    q(0x15, id15);
    q(0x27, size_log2);
    q(0x2C, (uint8_t)regions.size());
    // Each region takes four bytes: the block count minus one and the block size in units of 256
    // bytes, both low byte first. {128, 0x10000} becomes 7F 00 00 01.
    for (size_t i = 0; i < regions.size(); i++) {
        uint32_t o = 0x2D + 4 * (uint32_t)i;
        q(o, (uint8_t)(regions[i].first - 1));
        q(o + 1, (uint8_t)((regions[i].first - 1) >> 8));
        q(o + 2, (uint8_t)(regions[i].second / 256));
        q(o + 3, (uint8_t)(regions[i].second / 256 >> 8));
    }
}

// Turns a Rig adapter into a HALMI one with slot 0 selected. It gets no window BAR because this
// driver reaches the chip through windows inside the register BAR.
pci_dev_table_t* halmi(Rig& r, int i)
{
    pci_dev_table_t* a = r.hba(i);
    a->major_type = MAJOR_TYPE_HALMI;
    a->device_id = 0x7A01;
    a->mapping_win_bar = nullptr;
    a->tar_cs_ptr = &a->tar[0];
    return a;
}

TEST_F(NorTwoAdapters, EachAdapterKeepsItsOwnChip)
{
    Rig r0, r1;
    // Adapter 0 of r1's context is r1.hba(0); use adapter 1 of r0's context
    // with r1's BAR so that both records live in one tool context.
    put_query(r0, 0x40, 23, {{128, 0x10000}});       // 8 MiB, 64 KiB sectors
    put_query(r1, 0x41, 19, {{8, 0x10000}});         // 512 KiB
    pci_dev_table_t* a0 = halmi(r0, 0);
    pci_dev_table_t* a1 = halmi(r0, 1);
    a1->registers_bar = r1.regs.data();
    ASSERT_EQ(tavit_halmi_init(a0, nullptr), 0);
    ASSERT_EQ(tavit_halmi_init(a1, nullptr), 0);
    // Both records are read only after the second init, so a second adapter that overwrote the
    // first one's record would be caught here.
    auto* i0 = static_cast<nor_flash_info_t*>(a0->tar[0].dev_identify_ptr);
    auto* i1 = static_cast<nor_flash_info_t*>(a1->tar[0].dev_identify_ptr);
    ASSERT_NE(i0, i1);
    EXPECT_EQ(i0->size, 0x800000u);
    EXPECT_EQ(i1->size, 0x80000u);
    // The id is built from query bytes: 'Q', 'R' and 'Y' from the lowest byte up (51 52 59), with
    // query byte 0x15 on top.
    EXPECT_EQ(i0->id, 0x40595251u);
    EXPECT_EQ(i1->id, 0x41595251u);
    EXPECT_EQ(i0, &tavit_norflash_info_ptr[0]);
}

// ---- HALMI driver -----------------------------------------------------------------------

TEST_F(HalmiNor, IdentifiesFromTheQuery)
{
    Rig r;
    pci_dev_table_t* a = halmi(r, 0);
    // Size byte 0x13 is a power of two: 2 to the 19th is 0x80000, which matches 8 blocks of 64
    // KiB.
    put_query(r, 0x40, 0x13, {{8, 0x10000}});
    ASSERT_EQ(tavit_halmi_norflash_identify(a), 0);
    auto* info = static_cast<nor_flash_info_t*>(a->tar[0].dev_identify_ptr);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->id, 0x40595251u);
    EXPECT_EQ(info->size, 0x80000u);
    EXPECT_EQ(info->sec_size, 0x10000u);
    EXPECT_EQ(info->write_buf_size, 32);
    EXPECT_EQ(info->bus_width, 1);
    EXPECT_EQ(a->tar[0].dev_type, DEVICE_ITEM_NORFLASH);
    EXPECT_EQ(tavit_halmi_get_sector_base(a, 0x12345), 1);
    EXPECT_EQ(r.regs[0x4AAA], 0xF0) << "left in read mode";
    EXPECT_EQ(r.regs[0x4555], 0x55);
}

TEST_F(HalmiNor, UnusableQueriesAreNotIdentified)
{
    {
        Rig r;  // no 'QRY'
        pci_dev_table_t* a = halmi(r, 0);
        // A leftover record from an earlier chip is planted here, and the failed init must remove
        // it.
        a->tar[0].dev_identify_ptr = &r.info[0];
        EXPECT_EQ(tavit_halmi_init(a, nullptr), -1);
        EXPECT_EQ(a->tar[0].dev_identify_ptr, nullptr);
    }
    {
        Rig r;  // erase block size 0
        pci_dev_table_t* a = halmi(r, 0);
        // The 'QRY' mark is present but the blocks have size 0. No sector number can be worked out
        // from that, so the chip must be rejected as a whole.
        put_query(r, 0x40, 0x13, {{8, 0}});
        EXPECT_EQ(tavit_halmi_init(a, nullptr), -1);
        EXPECT_EQ(a->tar[0].dev_identify_ptr, nullptr);
        EXPECT_EQ(tavit_halmi_get_sector_base(a, 0x12345), -1);
        EXPECT_EQ(r.regs[0x4AAA], 0xF0) << "left in read mode";
    }
}

TEST_F(HalmiNor, Pow)
{
    EXPECT_EQ(zv_pow(2, 0), 1u);
    EXPECT_EQ(zv_pow(2, 1), 2u);
    EXPECT_EQ(zv_pow(2, 23), 0x800000u);
    // The result is 32 bits wide, so 2 to the 32nd wraps to 0.
    EXPECT_EQ(zv_pow(2, 32), 0u);
    EXPECT_EQ(zv_pow(3, 3), 27u);
}

TEST_F(HalmiNor, ReadAcrossTheWindowSegmentEnd)
{
    Rig r;
    pci_dev_table_t* a = halmi(r, 0);
    // The data window is the 16 KiB at 0x8000 to 0xBFFF of the register BAR. Register 0x14C
    // selects which chip segment it shows.
    for (uint32_t i = 0x8000; i < 0xC000; i++)
        r.regs[i] = (uint8_t)(i * 13 + 1);
    // (The fake window shows the same bytes for every segment.)
    struct {
        // The rows cross the segment end on a word boundary and in mid-word, stop exactly on the
        // last byte of a segment, and start exactly on the first byte of one.
        uint32_t addr, count;
    } cases[] = {{0x3FFC, 8}, {0x3FFE, 8}, {0x3FFF, 1}, {0x3FFD, 5}, {0x10001, 2}, {0x4000, 4}};
    for (auto c : cases) {
        uint8_t out[16];
        std::memset(out, 0xEE, sizeof out);
        ASSERT_EQ(tavit_halmi_norflash_read_buf(a, c.addr, out, c.count), 0);
        for (uint32_t i = 0; i < c.count; i++)
            EXPECT_EQ(out[i], r.regs[0x8000 + ((c.addr + i) & 0x3FFF)]) << std::hex << c.addr << "+" << i;
        for (uint32_t i = c.count; i < sizeof out; i++)
            EXPECT_EQ(out[i], 0xEE);
        // The segment of the last byte stays selected: 0x3FFC with 8 bytes ends at 0x4003 and
        // leaves 0xF0004000, while 0x3FFF with 1 byte leaves 0xF0000000.
        EXPECT_EQ(r.reg(0x14C), 0xF0000000u + ((c.addr + c.count - 1) & 0xFFFFC000u));
    }
}

TEST_F(HalmiNor, ProgramSkipsErasedBytesAndStaysInRange)
{
    Rig r;
    pci_dev_table_t* a = halmi(r, 0);
    // Erased NOR reads as 0xFF, so such a byte needs no programming. The window starts as zeros,
    // so a stored 0xFF would be seen.
    uint8_t ff[16];
    std::memset(ff, 0xFF, sizeof ff);
    ASSERT_EQ(tavit_halmi_norflash_write_buf(a, 0x100, ff, sizeof ff), 0);
    for (uint32_t i = 0x8000; i < 0xC000; i++)
        ASSERT_EQ(r.regs[i], 0) << "nothing stored for 0xFF";
    EXPECT_EQ(r.regs[0x4AAA], 0xF0);

    // Address 0x4001 is offset 1 of segment 0x4000. The 0xFF in the middle is passed over, yet the
    // byte after it must still land at offset 3.
    const uint8_t data[3] = {0x12, 0xFF, 0x34};
    ASSERT_EQ(tavit_halmi_norflash_write_buf(a, 0x4001, (void*)data, 3), 0);
    EXPECT_EQ(r.reg(0x14C), 0xF0004000u);
    EXPECT_EQ(r.regs[0x8000], 0);
    EXPECT_EQ(r.regs[0x8001], 0x12);
    EXPECT_EQ(r.regs[0x8002], 0);
    EXPECT_EQ(r.regs[0x8003], 0x34);
    EXPECT_EQ(r.regs[0x8004], 0);

    // The table operation clips at the chip end.
    put_query(r, 0x40, 0x13, {{8, 0x10000}});
    ASSERT_EQ(tavit_halmi_init(a, nullptr), 0);
    std::memset(&r.regs[0x8000], 0, 0x4000);
    uint8_t zeros[8] = {};
    // Only 4 of the 8 bytes fit below 0x80000. The segment register shows the clipping: it stays
    // at 0x7C000, where going on would have selected 0x80000.
    ASSERT_EQ(tavit_halmi_write_buf(a, 0x7FFFC, zeros, 8), 0);
    EXPECT_EQ(r.reg(0x14C), 0xF007C000u);
    EXPECT_EQ(r.regs[0x8000 + 0x3FFB], 0);
    for (uint32_t i = 0; i < 4; i++)
        EXPECT_EQ(r.regs[0x8000 + 0x3FFC + i], 0) << i;
    // A start at or beyond the chip size is an error. It is not clipped to an empty write that
    // succeeds.
    EXPECT_EQ(tavit_halmi_write_buf(a, 0x80000, zeros, 8), -1) << "past the chip end";
}

TEST_F(HalmiNor, BootBlockRegionsAreNumberedOneByOne)
{
    Rig r;
    pci_dev_table_t* a = halmi(r, 0);
    // 63 blocks of 64 KiB take numbers 0 to 62 and fill the chip up to 0x3F0000. The 8 KiB blocks
    // go on from 63 to 70.
    put_query(r, 0x40, 22, {{63, 0x10000}, {8, 0x2000}});   // 4 MiB, top boot blocks
    ASSERT_EQ(tavit_halmi_init(a, nullptr), 0);
    auto* info = static_cast<nor_flash_info_t*>(a->tar[0].dev_identify_ptr);
    EXPECT_EQ(info->sec_size, 0x10000u);
    EXPECT_EQ(tavit_halmi_get_sector_base(a, 0x3EFFFF), 62);
    EXPECT_EQ(tavit_halmi_get_sector_base(a, 0x3F0000), 63);
    EXPECT_EQ(tavit_halmi_get_sector_base(a, 0x3F2000), 64);
    EXPECT_EQ(tavit_halmi_get_sector_base(a, 0x3FFFFF), 70);

    a->tar[0].dev_sect_erase = fake_sect_erase;
    g_erased.clear();
    g_fail_at = -1;
    // The range starts in the middle of sector 62 and ends at the chip end, so it gives one erase
    // at the unrounded start and eight boot block erases. Unlike the LUSKA erase, it needs no
    // engine_ready().
    ASSERT_EQ(tavit_halmi_erase_buf(a, 0x3E8000, 0x18000), 0);
    std::vector<uint32_t> want = {0x3E8000};
    for (uint32_t s = 0x3F0000; s < 0x400000; s += 0x2000)
        want.push_back(s);
    EXPECT_EQ(g_erased, want);

    // Bottom boot blocks: the 64 KiB sectors above them are erased once each.
    Rig b;
    pci_dev_table_t* c = halmi(b, 0);
    put_query(b, 0x40, 22, {{8, 0x2000}, {63, 0x10000}});
    ASSERT_EQ(tavit_halmi_init(c, nullptr), 0);
    c->tar[0].dev_sect_erase = fake_sect_erase;
    g_erased.clear();
    // 0x30000 bytes cover the eight 8 KiB blocks and two 64 KiB blocks, so ten erases are
    // expected.
    ASSERT_EQ(tavit_halmi_erase_buf(c, 0, 0x30000), 0);
    want.clear();
    for (uint32_t s = 0; s < 0x10000; s += 0x2000)
        want.push_back(s);
    want.push_back(0x10000);
    want.push_back(0x20000);
    EXPECT_EQ(g_erased, want);
}

TEST_F(HalmiNor, TableOperationsNeedTableAndChip)
{
    Rig r;
    pci_dev_table_t* a = halmi(r, 0);
    // Without a selected table every operation refuses, shutdown included. Once a table is
    // selected but holds no chip, shutdown succeeds while reading, writing and sector numbering
    // still refuse.
    a->tar_cs_ptr = nullptr;
    uint8_t buf[4];
    EXPECT_EQ(tavit_halmi_read_buf(a, 0, buf, 4), -1);
    EXPECT_EQ(tavit_halmi_sect_erase(a, 0), -1);
    EXPECT_EQ(tavit_halmi_chip_erase(a), -1);
    EXPECT_EQ(tavit_halmi_write_buf(a, 0, buf, 4), -1);
    EXPECT_EQ(tavit_halmi_shutdown(a, nullptr), -1);
    a->tar_cs_ptr = &a->tar[0];
    EXPECT_EQ(tavit_halmi_read_buf(a, 0, buf, 4), -1);
    EXPECT_EQ(tavit_halmi_write_buf(a, 0, buf, 4), -1);
    EXPECT_EQ(tavit_halmi_get_sector_base(a, 0), -1);
    EXPECT_EQ(tavit_halmi_shutdown(a, nullptr), 0);
}

// ---- bring-up --------------------------------------------------------------------------

void feature(pci_dev_table_t* a, int bit)
{
    // The command record belongs to the shared context, so the bit applies to both adapters of the
    // Rig.
    a->upper_ptr->cmd.settings_low |= 1u << bit;
}

TEST_F(LuskaBringUp, TablesAndBarsByFamily)
{
    // Only the addresses of these buffers are compared. They are far too small for real register
    // offsets, so this test must keep identification from running.
    uint8_t bars[6][16];
    struct {
        uint8_t major;
        int regs_bar, win_bar;  // -1: none
        bool halmi_ops;
    } cases[] = {{MAJOR_TYPE_LUSKA, 2, 0, false}, {MAJOR_TYPE_PIRTA, 5, -1, false}, {MAJOR_TYPE_HALMI, 2, -1, true}};
    for (auto c : cases) {
        Rig r;
        pci_dev_table_t* a = r.hba();
        a->major_type = c.major;
        for (int i = 0; i < 6; i++)
            a->bar[i] = bars[i];
        // Planted so that the check for null below proves that initialization clears old
        // operations and does not merely leave unset ones alone.
        a->tar[0].dev_block_erase = fake_sect_erase;
        feature(a, ZV_CMD_PARAMETERS_MEMORY_READ);   // tables only, no identification
        ASSERT_EQ(zv_ctl_luska_itf_initialize(a), 0);
        target_interface_structure_t* t = &a->tar[0];
        EXPECT_EQ(a->registers_bar, (void*)bars[c.regs_bar]);
        EXPECT_EQ(a->mapping_win_bar, c.win_bar < 0 ? nullptr : (void*)bars[c.win_bar]);
        EXPECT_EQ(t->dev_block_erase, nullptr);
        EXPECT_EQ(t->tar_read_mm_fun, nullptr);
        if (c.halmi_ops) {
            EXPECT_EQ(t->dev_init, tavit_halmi_init);
            EXPECT_EQ(t->dev_erase_buf, tavit_halmi_erase_buf);
            EXPECT_EQ(t->dev_dump_info, tavit_halmi_dev_info);
        } else {
            EXPECT_EQ(t->dev_init, tavit_luska_init);
            EXPECT_EQ(t->dev_shutdown, tavit_luska_shutdown);
            EXPECT_EQ(t->dev_write_buf, tavit_luska_write_buf);
            EXPECT_EQ(t->dev_read_buf, tavit_luska_read_buf);
        }
        EXPECT_EQ(a->tar_cs_ptr, nullptr);
    }
    // For major types without a table, initialization fails and also wipes the state: the planted
    // dev_init and both BAR pointers set by the Rig must be gone.
    for (int major : {0, 1, 3, 4, 7}) {
        Rig r;
        pci_dev_table_t* a = r.hba();
        a->major_type = (uint8_t)major;
        a->tar[0].dev_init = tavit_luska_init;
        EXPECT_EQ(zv_ctl_luska_itf_initialize(a), -1);
        EXPECT_EQ(a->tar[0].dev_init, nullptr);
        EXPECT_EQ(a->registers_bar, nullptr);
        EXPECT_EQ(a->mapping_win_bar, nullptr);
    }
}

TEST_F(LuskaBringUp, ChipSelectOneLeavesChipSelectZeroWithoutInit)
{
    Rig r;
    pci_dev_table_t* a = r.hba();
    a->tar[0].dev_init = tavit_luska_init;
    feature(a, ZV_CMD_PARAMETERS_CHIP_SELSCT_ID);
    feature(a, ZV_CMD_PARAMETERS_MEMORY_READ);
    // Chip select 1 is requested. Initialization still succeeds, but slot 0 must lose the dev_init
    // planted above.
    a->upper_ptr->cmd.para_csid = 1;
    ASSERT_EQ(zv_ctl_luska_itf_initialize(a), 0);
    EXPECT_EQ(a->tar[0].dev_init, nullptr);
}

TEST_F(LuskaBringUp, HalmiChipIdentifiedOrSilentlyAbsent)
{
    uint8_t dummy[16];
    {
        Rig r;
        pci_dev_table_t* a = r.hba();
        a->major_type = MAJOR_TYPE_HALMI;
        // Initialization takes the register BAR from bar[2], so it must be the buffer that holds
        // the query. The memory-read bit is left out here, so identification runs.
        a->bar[2] = r.regs.data();
        a->bar[0] = dummy;
        feature(a, ZV_CMD_PARAMETERS_CHIP_SELSCT_ID);
        put_query(r, 0x40, 23, {{128, 0x10000}});
        ASSERT_EQ(zv_ctl_luska_itf_initialize(a), 0);
        EXPECT_EQ(a->tar_cs_ptr, &a->tar[0]);
        EXPECT_NE(a->tar[0].dev_identify_ptr, nullptr);
    }
    {
        Rig r;
        pci_dev_table_t* a = r.hba();
        a->major_type = MAJOR_TYPE_HALMI;
        a->bar[2] = r.regs.data();
        feature(a, ZV_CMD_PARAMETERS_CHIP_SELSCT_ID);
        // The register buffer holds no query. A missing chip is no error for a HALMI adapter: the
        // call returns 0 and selects no table, and the captured output must not contain the "not
        // found" message.
        testing::internal::CaptureStdout();
        ASSERT_EQ(zv_ctl_luska_itf_initialize(a), 0);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(a->tar_cs_ptr, nullptr);
        EXPECT_EQ(a->tar[0].dev_identify_ptr, nullptr);
        EXPECT_EQ(out.find("No found any NOR"), std::string::npos);
    }
}

TEST_F(LuskaBringUp, PirtaWithoutWindowIsNotIdentified)
{
    Rig r;
    pci_dev_table_t* a = r.hba();
    a->major_type = MAJOR_TYPE_PIRTA;
    // PIRTA takes its registers from bar[5] and gets no window, so the chip cannot be identified,
    // but the adapter's registers are still set up.
    a->bar[5] = r.regs.data();
    feature(a, ZV_CMD_PARAMETERS_CHIP_SELSCT_ID);
    ASSERT_EQ(zv_ctl_luska_itf_initialize(a), 0);
    EXPECT_EQ(a->tar_cs_ptr, nullptr);
    EXPECT_EQ(a->tar[0].dev_identify_ptr, nullptr);
    EXPECT_EQ(r.reg(0xA8), 0x02000104u);
    EXPECT_EQ(r.reg(0xAC), 0x2u);
    // A pulsed bit is set and then cleared, so it is absent from the final value and only bits 0
    // and 1 remain.
    EXPECT_EQ(r.reg(0xC950), 3u) << "engine control bits 0, 1 set, bit 4 pulsed";
}

}  // namespace
