// Controller register models driven as the tool drives them, with fake
// chips that record what reaches the bus.
#include <gtest/gtest.h>

#include "controller.h"
#include "emu_fakes.h"
#include "machine.h"

using emu::Family;
using emu_test::FakeNorChip;
using emu_test::FakeSpiChip;
using emu_test::NorWrite;

namespace {

struct Rig {
    explicit Rig(Family fam, uint16_t device = 0x7a13, emu::MachineTiming t = emu::MachineTiming())
        : m(t), family(fam)
    {
        f = &m.add_function(0, 3, 0, 0, fam, 0x1e7a, device, 0x1e7a, device, 0x11, 0x10120040);
        auto s = std::make_unique<FakeSpiChip>();
        spi = s.get();
        f->controller->attach_spi(std::move(s), spi_engine_faults);
    }
    void attach_nor(unsigned width, uint32_t size, std::vector<emu::Fault> engine_faults = {})
    {
        auto n = std::make_unique<FakeNorChip>(width, size);
        nor = n.get();
        f->controller->attach_nor(std::move(n), engine_faults);
    }
    void attach_spi_faults(const std::vector<emu::Fault>& faults)
    {
        auto s = std::make_unique<FakeSpiChip>();
        spi = s.get();
        f->controller->attach_spi(std::move(s), faults);
    }
    uint64_t phys(unsigned bar, uint32_t off) const { return f->bars[bar].base + off; }
    uint32_t r32(unsigned bar, uint32_t off) { return m.read(phys(bar, off), 4); }
    uint32_t r(unsigned bar, uint32_t off, unsigned w) { return m.read(phys(bar, off), w); }
    void w32(unsigned bar, uint32_t off, uint32_t v) { m.write(phys(bar, off), 4, v); }
    void w(unsigned bar, uint32_t off, unsigned width, uint32_t v) { m.write(phys(bar, off), width, v); }

    // The SPI engine as the tool reaches it on each family.
    bool k_format() const { return family != Family::Sovra && family != Family::Luska; }
    void eng_w(uint32_t off, uint32_t v)
    {
        switch (family) {
        case Family::KorvuLite: w32(5, 0xA8, off); w32(5, 0xAC, v); break;
        case Family::KorvuOrgn: case Family::KorvuPlus: case Family::Pirta:
            w32(5, 0xA8, 0x06000000 | off); w32(5, 0xAC, v); break;
        case Family::Sovra: w32(0, 0x1C800 + off, v); break;
        case Family::Luska: w32(2, 0xC800 + off, v); break;
        case Family::Halmi: w32(2, 0x8000 + off, v); break;
        }
    }
    uint32_t eng_r(uint32_t off)
    {
        switch (family) {
        case Family::KorvuLite: w32(5, 0xA8, off); return r32(5, 0xAC);
        case Family::KorvuOrgn: case Family::KorvuPlus: case Family::Pirta:
            w32(5, 0xA8, 0x06000000 | off); return r32(5, 0xAC);
        case Family::Sovra: return r32(0, 0x1C800 + off);
        case Family::Luska: return r32(2, 0xC800 + off);
        case Family::Halmi: return r32(2, 0x8000 + off);
        }
        return 0;
    }
    void bring_up()
    {
        if (family == Family::Halmi)
            w32(2, 0x14C, 0xE0A08000);
        if (family == Family::Pirta) {
            w32(5, 0xA8, 0x02000104);
            w32(5, 0xAC, 0x2);
        }
    }
    void settle() { m.delay_ns(100000); }

    emu::Machine m;
    Family family;
    emu::PciFunction* f = nullptr;
    FakeSpiChip* spi = nullptr;
    FakeNorChip* nor = nullptr;
    std::vector<emu::Fault> spi_engine_faults;
};

struct WordCase {
    uint32_t k_word;
    uint32_t s_word;
    uint8_t opcode;
    bool has_addr;
    unsigned n;
    bool k_reads;   // K: data phase reads into the data register
};

// The command words the tool sends (write enable, status, ID, read, program,
// erase, protection commands) and what each must put on the bus.
const WordCase kWords[] = {
    {0x00060030, 0x09130601, 0x06, false, 0, false},   // write enable
    {0x00052130, 0x09130515, 0x05, false, 1, true},    // read status
    {0x00010130, 0x09130115, 0x01, false, 1, false},   // write status
    {0x00010330, 0x09130135, 0x01, false, 3, false},   // write status, 3 bytes
    {0x009F2430, 0x09139F45, 0x9F, false, 4, true},    // read ID
    {0x00032430, 0x09130347, 0x03, true, 4, true},     // read data: K 0x3030 | n<<8 below
    {0x00021430, 0x09130243, 0x02, true, 4, false},    // page program, 4 bytes
    {0x00021130, 0x09130213, 0x02, true, 1, false},    // page program, 1 byte
    {0x00201030, 0x09132003, 0x20, true, 0, false},    // sector erase
    {0x00C70030, 0x0913C701, 0xC7, false, 0, false},   // chip erase
    {0x003C3130, 0x09133613, 0x3C, true, 1, true},     // read sector protection (S: opcode 0x36)
    {0x00391030, 0x09133903, 0x39, true, 0, false},    // unprotect sector
};

class CommandWords : public ::testing::TestWithParam<Family> {};

TEST_P(CommandWords, DecodeIntoSpiTransactions)
{
    Rig rig(GetParam());
    rig.bring_up();
    for (WordCase c : kWords) {
        if (c.k_word == 0x00032430)
            c.k_word = 0x00033430;   // read data carries the address flag as well
        uint32_t word = rig.k_format() ? c.k_word : c.s_word;
        uint8_t opcode = (!rig.k_format() && c.opcode == 0x3C) ? 0x36 : c.opcode;
        SCOPED_TRACE(testing::Message() << std::hex << "word 0x" << word);
        rig.spi->calls.clear();
        rig.eng_w(0x04, 0x12345678);
        rig.eng_w(0x08, 0xDDCCBBAA);
        rig.eng_w(0x00, word);
        rig.settle();
        ASSERT_EQ(rig.spi->calls.size(), 1u);
        const auto& call = rig.spi->calls[0];
        EXPECT_EQ(call.opcode, opcode);
        EXPECT_EQ(call.has_addr, c.has_addr);
        if (c.has_addr)
            EXPECT_EQ(call.addr, 0x345678u);   // 3-byte address phase
        ASSERT_EQ(call.out.size(), c.n);
        for (unsigned i = 0; i < c.n; ++i)
            EXPECT_EQ(call.out[i], static_cast<uint8_t>(0xDDCCBBAA >> (8 * i)));
        // Received bytes land in the read-data register, byte 0 in bits 7-0;
        // bytes beyond the transfer keep what the register held.
        uint32_t in = 0x44332211;
        uint32_t keep = c.n >= 4 ? 0 : 0xFFFFFFFFu << (8 * c.n);
        if (rig.k_format()) {
            uint32_t expect = c.k_reads ? ((0xDDCCBBAA & keep) | (in & ~keep)) : 0xDDCCBBAA;
            EXPECT_EQ(rig.eng_r(0x08), expect);
        } else if (c.n) {
            EXPECT_EQ(rig.eng_r(0x0C) & ~keep, in & ~keep);
        }
    }
    EXPECT_EQ(rig.m.counters().spi_transactions, std::size(kWords));
}

INSTANTIATE_TEST_SUITE_P(AllFamilies, CommandWords,
                         ::testing::Values(Family::KorvuOrgn, Family::KorvuLite, Family::KorvuPlus, Family::Sovra,
                                           Family::Luska, Family::Halmi, Family::Pirta),
                         [](const testing::TestParamInfo<Family>& i) {
                             std::string s = emu::family_name(i.param);
                             s.erase(std::remove(s.begin(), s.end(), '-'), s.end());
                             return s;
                         });

TEST(SpiEngine, BusyForTheBusTransferTimeAtTheSpiClock)
{
    emu::MachineTiming t;
    t.mmio_read_ns = 0;
    t.mmio_write_ns = 0;
    for (Family fam : {Family::KorvuPlus, Family::Sovra}) {
        Rig rig(fam, 0x7a13, t);
        uint32_t busy = fam == Family::Sovra ? 0x01 : 0x10;
        rig.eng_w(0x04, 0);
        // read data, 4 bytes, with address: 8 + 24 + 32 bits at 33 MHz = 1939.4 ns
        rig.eng_w(0x00, fam == Family::Sovra ? 0x09130347u : 0x00033430u);
        EXPECT_EQ(rig.eng_r(0x00) & busy, busy);
        rig.m.delay_ns(1939);
        EXPECT_EQ(rig.eng_r(0x00) & busy, busy);
        // a command word written while busy is dropped
        rig.eng_w(0x00, fam == Family::Sovra ? 0x09130601u : 0x00060030u);
        rig.m.delay_ns(1);
        EXPECT_EQ(rig.eng_r(0x00) & busy, 0u);
        EXPECT_EQ(rig.spi->calls.size(), 1u);
        // status read echoes the command word with the busy bit live
        EXPECT_EQ(rig.eng_r(0x00), fam == Family::Sovra ? 0x09130346u : 0x00033420u);
    }
}

TEST(SpiEngine, WordsWithoutStartBitsStartNothing)
{
    Rig k(Family::KorvuPlus);
    k.eng_w(0x00, 0x00052100);    // bits 5-4 clear
    k.eng_w(0x00, 0x01052100);    // opcode spilled above the field, no start bits
    Rig s(Family::Luska);
    s.eng_w(0x00, 0x00000515);    // 0x0913 missing
    s.eng_w(0x00, 0x09130514);    // bit 0 clear
    s.eng_w(0x00, 0x19130515);    // -spicmd value above 8 bits spills into the prefix
    EXPECT_TRUE(k.spi->calls.empty());
    EXPECT_TRUE(s.spi->calls.empty());
    EXPECT_EQ(k.m.counters().spi_transactions + s.m.counters().spi_transactions, 0u);
}

TEST(SpiEngine, DataCountAboveFourMovesFourBytes)
{
    Rig k(Family::KorvuPlus);
    k.eng_w(0x00, 0x00033730);   // n field 7
    k.settle();
    ASSERT_EQ(k.spi->calls.size(), 1u);
    EXPECT_EQ(k.spi->calls[0].out.size(), 4u);
}

TEST(KorvuWindow, SelectorsPerVariant)
{
    struct Case {
        Family fam;
        uint32_t engine_addr;   // window address of engine register 0x04
        uint32_t dead_addr;     // an address that reaches nothing
    } cases[] = {
        {Family::KorvuOrgn, 0x06000004, 0x00000004},
        {Family::KorvuPlus, 0x06000004, 0x00000004},
        {Family::Pirta, 0x06000004, 0x00000004},
        {Family::KorvuLite, 0x00000004, 0x06000004},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(emu::family_name(c.fam));
        Rig rig(c.fam);
        rig.w32(5, 0xA8, c.engine_addr);
        rig.w32(5, 0xAC, 0x00ABCDEF);
        rig.w32(5, 0xA8, c.dead_addr);
        EXPECT_EQ(rig.r32(5, 0xAC), 0xFFFFFFFFu);
        rig.w32(5, 0xAC, 0x11111111);   // dropped
        rig.w32(5, 0xA8, c.engine_addr);
        EXPECT_EQ(rig.r32(5, 0xAC), 0x00ABCDEFu);
        EXPECT_EQ(rig.r32(5, 0xA8), c.engine_addr);
    }
    // AHB space and the 0x04000000 space keep what the SPI bring-up stores.
    Rig rig(Family::KorvuPlus);
    rig.w32(5, 0xA8, 0x04000800);
    rig.w32(5, 0xAC, 0x3FFF1188);
    rig.w32(5, 0xA8, 0x02000104);
    rig.w32(5, 0xAC, 0x2);
    rig.w32(5, 0xA8, 0x04000800);
    EXPECT_EQ(rig.r32(5, 0xAC), 0x3FFF1188u);
    rig.w32(5, 0xA8, 0x02000104);
    EXPECT_EQ(rig.r32(5, 0xAC), 0x2u);
}

TEST(KorvuWindow, PirtaReachesTheChipOnlyWithAhbBit1)
{
    Rig rig(Family::Pirta);
    rig.eng_w(0x00, 0x009F2430);
    rig.settle();
    EXPECT_TRUE(rig.spi->calls.empty());
    EXPECT_EQ(rig.eng_r(0x08), 0xFFFFFFFFu);   // nothing drove the bus
    EXPECT_EQ(rig.m.counters().spi_transactions, 1u);
    rig.bring_up();
    rig.eng_w(0x00, 0x009F2430);
    rig.settle();
    ASSERT_EQ(rig.spi->calls.size(), 1u);
    EXPECT_EQ(rig.eng_r(0x08), 0x44332211u);
}

TEST(SpiEngine, EngineStuckFromAnAddress)
{
    Rig rig(Family::KorvuPlus);
    emu::Fault f;
    f.kind = emu::Fault::EngineStuck;
    f.has_address = true;
    f.address = 0x20002;
    rig.attach_spi_faults({f});
    auto read4 = [&](uint32_t addr) {
        rig.eng_w(0x04, addr);
        rig.eng_w(0x00, 0x00033430);
        rig.settle();
    };
    read4(0x1FFFC);
    EXPECT_EQ(rig.eng_r(0x00) & 0x10, 0u);
    read4(0x20000);   // covers 0x20000..0x20003
    EXPECT_EQ(rig.eng_r(0x00) & 0x10, 0x10u);
    EXPECT_EQ(rig.spi->calls.size(), 1u);
    rig.m.delay_ns(1000000000ull);
    EXPECT_EQ(rig.eng_r(0x00) & 0x10, 0x10u);
    read4(0);         // ignored: the engine never comes back
    EXPECT_EQ(rig.spi->calls.size(), 1u);

    Rig at_once(Family::Sovra);
    emu::Fault g;
    g.kind = emu::Fault::EngineStuck;
    at_once.attach_spi_faults({g});
    at_once.eng_w(0x00, 0x09130601);
    at_once.settle();
    EXPECT_EQ(at_once.eng_r(0x00) & 1, 1u);
    EXPECT_TRUE(at_once.spi->calls.empty());
}

TEST(SpiEngine, StatisticsCountDataCarryingBusTime)
{
    emu::MachineTiming t;   // 33 MHz
    Rig rig(Family::Sovra, 0x7a0a, t);
    rig.spi->stats_.busy_ns = 5000;
    rig.eng_w(0x00, 0x09130515);   // status poll: not counted
    rig.settle();
    rig.eng_w(0x00, 0x09130601);   // write enable: not counted
    rig.settle();
    rig.eng_w(0x00, 0x09130347);   // read, 64 bits: 1940 ns
    rig.settle();
    rig.eng_w(0x00, 0x09132003);   // sector erase, 32 bits: 970 ns
    rig.settle();
    rig.eng_w(0x00, 0x0913C701);   // chip erase, 8 bits: 243 ns
    rig.settle();
    emu::MachineStats s = rig.m.stats();
    EXPECT_EQ(s.spi_transactions, 5u);
    EXPECT_EQ(s.spi_data_bus_ns, 1940u + 970u + 243u);
    EXPECT_EQ(s.chip_busy_ns, 5000u);
    EXPECT_EQ(s.limit_ns, 5000u + 1940u + 970u + 243u);
    EXPECT_EQ(s.virtual_ns, rig.m.clock().now_ns());
}

// ---- HALMI -----------------------------------------------------------------------

TEST(Halmi, Register14CSwitchesWhatOffset8000Shows)
{
    Rig rig(Family::Halmi, 0x7a01);
    rig.attach_nor(1, 0x80000);
    // reset value: neither the engine nor the flash
    EXPECT_EQ(rig.r32(2, 0x14C), 0u);
    EXPECT_EQ(rig.r32(2, 0x8004), 0xFFFFFFFFu);
    rig.w32(2, 0x214C, 0xE0A08000);
    EXPECT_EQ(rig.r32(2, 0x214C), 0xE0A08000u);

    rig.w32(2, 0x14C, 0xE0A08000);
    rig.w32(2, 0x8004, 0x1234);
    EXPECT_EQ(rig.r32(2, 0x8004), 0x1234u);
    rig.w32(2, 0x8000, 0x009F2430);
    rig.settle();
    EXPECT_EQ(rig.spi->calls.size(), 1u);

    rig.w32(2, 0x14C, 0xF0000000 + 0x14000);   // NOR segment at 0x14000
    rig.nor->mem[0x14004] = 0xA4;
    rig.nor->mem[0x14005] = 0xB5;
    rig.nor->mem[0x14006] = 0xC6;
    rig.nor->mem[0x14007] = 0xD7;
    EXPECT_EQ(rig.r32(2, 0x8004), 0xD7C6B5A4u);
    EXPECT_EQ(rig.r(2, 0x8005, 1), 0xB5u);
    rig.w(2, 0x8010, 1, 0x30);
    ASSERT_EQ(rig.nor->writes.size(), 1u);
    EXPECT_EQ(rig.nor->writes[0], (NorWrite{0x14010, 0x30}));
    // the engine is out of reach while the flash is shown
    rig.w32(2, 0x8000, 0x009F2430);
    rig.settle();
    EXPECT_EQ(rig.spi->calls.size(), 1u);
}

TEST(Halmi, ByteNorRegionAt4000)
{
    Rig rig(Family::Halmi, 0x7a01);
    rig.attach_nor(1, 0x80000);
    // unlock cycles as byte stores
    rig.w(2, 0x4AAA, 1, 0xAA);
    rig.w(2, 0x4555, 1, 0x55);
    rig.w(2, 0x4AAA, 1, 0x98);
    std::vector<NorWrite> expect = {{0xAAA, 0xAA}, {0x555, 0x55}, {0xAAA, 0x98}};
    EXPECT_EQ(rig.nor->writes, expect);
    // query byte n at 2n
    rig.nor->mem[0x20] = 'Q';
    EXPECT_EQ(rig.r(2, 0x4000 + 2 * 0x10, 1), static_cast<uint32_t>('Q'));
    EXPECT_EQ(rig.r32(2, 0x4000), 0x03020100u);
    // no NOR chip: all ones
    Rig bare(Family::Halmi, 0x7a01);
    EXPECT_EQ(bare.r(2, 0x4000, 1), 0xFFu);
}

// ---- LUSKA ---------------------------------------------------------------------------

void luska_enable(Rig& rig)
{
    rig.w32(2, 0x10100, rig.r32(2, 0x10100) & ~0x80u);
    rig.w32(2, 0xC950, 0x13);
    rig.w32(2, 0xC950, 0x03);
}

TEST(LuskaNor, EnginePlaysCyclesInOrderOnlyWhenEnabled)
{
    Rig rig(Family::Luska, 0x7a04);
    rig.attach_nor(2, 0x800000);
    const uint32_t addr_regs[6] = {0xC910, 0xC914, 0xC918, 0xC928, 0xC92C, 0xC930};
    const uint32_t data_regs[6] = {0xC91C, 0xC920, 0xC924, 0xC934, 0xC938, 0xC93C};
    const uint32_t a[6] = {0x555, 0x2AA, 0x555, 0x555, 0x2AA, 0x10000};
    const uint32_t d[6] = {0xAA, 0x55, 0x80, 0xAA, 0x55, 0x30};
    for (int i = 0; i < 6; ++i) {
        rig.w32(2, addr_regs[i], a[i]);
        rig.w32(2, data_regs[i], d[i]);
    }
    EXPECT_EQ(rig.r32(2, 0x10100) & 0x80, 0x80u);   // the controller's CPU owns the bus at reset
    rig.w32(2, 0xC940, 0x06010000);
    rig.settle();
    EXPECT_TRUE(rig.nor->writes.empty());
    EXPECT_EQ(rig.r32(2, 0xC944) & 1, 0u);

    luska_enable(rig);
    rig.w32(2, 0xC944, 0xFFFFFFFF);
    rig.w32(2, 0xC940, 0x06010000);
    std::vector<NorWrite> expect;
    for (int i = 0; i < 6; ++i)
        expect.push_back(NorWrite{a[i], static_cast<uint16_t>(d[i])});
    EXPECT_EQ(rig.nor->writes, expect);
    rig.settle();
    EXPECT_EQ(rig.r32(2, 0xC944), 1u);
    EXPECT_EQ(rig.r32(2, 0xC954), 0x20000u);
    rig.nor->is_busy = true;
    EXPECT_EQ(rig.r32(2, 0xC954), 0u);
    rig.w32(2, 0xC944, 0xFFFFFFFF);   // write 1 to clear
    EXPECT_EQ(rig.r32(2, 0xC944), 0u);

    // a 1-cycle reset plays cycle 1 only
    rig.nor->writes.clear();
    rig.w32(2, 0xC910, 0);
    rig.w32(2, 0xC91C, 0xF0);
    rig.w32(2, 0xC940, 0x01010000);
    EXPECT_EQ(rig.nor->writes, (std::vector<NorWrite>{{0, 0xF0}}));
    EXPECT_EQ(rig.m.counters().nor_operations, 2u);
}

TEST(LuskaNor, EngineCompletionTakesTheCycleTime)
{
    emu::MachineTiming t;
    t.mmio_read_ns = 0;
    t.mmio_write_ns = 0;
    t.nor_cycle_ns = 100;
    Rig rig(Family::Luska, 0x7a04, t);
    rig.attach_nor(2, 0x800000);
    luska_enable(rig);
    rig.w32(2, 0xC940, 0x04010000);
    EXPECT_EQ(rig.r32(2, 0xC944), 0u);
    rig.m.delay_ns(399);
    EXPECT_EQ(rig.r32(2, 0xC944), 0u);
    rig.m.delay_ns(1);
    EXPECT_EQ(rig.r32(2, 0xC944), 1u);
}

TEST(LuskaNor, EngineStuckFault)
{
    Rig rig(Family::Luska, 0x7a04);
    emu::Fault f;
    f.kind = emu::Fault::EngineStuck;
    f.has_address = true;
    f.address = 0x20000;
    rig.attach_nor(2, 0x800000, {f});
    luska_enable(rig);
    rig.w32(2, 0xC910, 0);
    rig.w32(2, 0xC940, 0x01010000);
    rig.settle();
    EXPECT_EQ(rig.r32(2, 0xC944), 1u);
    rig.w32(2, 0xC944, 0xFFFFFFFF);
    rig.w32(2, 0xC930, 0x20000 >> 1);   // cycle 6: the sector
    rig.w32(2, 0xC940, 0x06010000);
    rig.m.delay_ns(1000000000ull);
    EXPECT_EQ(rig.r32(2, 0xC944), 0u);
    EXPECT_EQ(rig.nor->writes.size(), 1u);
}

TEST(LuskaNor, WindowRegistersAndBar0)
{
    Rig rig(Family::Luska, 0x7a04);
    rig.attach_nor(2, 0x800000);
    luska_enable(rig);
    rig.w32(2, 0x8420, 0x1000);
    rig.w32(2, 0x8424, 0);
    rig.w32(2, 0x8428, 0x00000001);
    EXPECT_EQ(rig.r32(2, 0x8420), 0x1000u);
    EXPECT_EQ(rig.r32(2, 0x8428), 0xFC000001u);   // bits 31-26 read as ones
    // identifier read: 32 bits at flash address 0 = word 0 | word 1 << 16
    rig.nor->mem[0] = 0x00C2;
    rig.nor->mem[1] = 0x22CB;
    EXPECT_EQ(rig.r32(0, 0), 0x22CB00C2u);
    // remap the window to 0x6000: BAR 0 offset 0x10 is flash byte 0x6010
    rig.w32(2, 0x8428, 0xFC006001);
    EXPECT_EQ(rig.r(0, 0x10, 2), static_cast<uint32_t>(0x1000 + (0x6010 >> 1)));
    EXPECT_EQ(rig.r(0, 0x11, 1), static_cast<uint32_t>((0x1000 + (0x6010 >> 1)) >> 8));
    // window disabled: all ones; writes to the window change nothing
    rig.w32(2, 0x8428, 0xFC006000);
    EXPECT_EQ(rig.r(0, 0x10, 2), 0xFFFFu);
    rig.w32(0, 0x10, 0);
    EXPECT_TRUE(rig.nor->writes.empty());
    // host access withdrawn (bit 7 set again): all ones
    rig.w32(2, 0x8428, 0xFC000001);
    rig.w32(2, 0x10100, 0x80);
    EXPECT_EQ(rig.r32(0, 0), 0xFFFFFFFFu);
}

TEST(LuskaNor, IndirectPairOfIndirectAccessDevices)
{
    Rig rig(Family::Luska, 0x7a27);
    rig.attach_nor(2, 0x800000);
    ASSERT_TRUE(rig.f->controller->indirect_access());
    // register write through the pair: enable bit 7 of 0x10100, engine control
    rig.w32(2, 0xB8, 0x10100);
    rig.w32(2, 0xBC, 0);
    rig.w32(2, 0xB8, 0xC950);
    rig.w32(2, 0xBC, 3);
    EXPECT_EQ(rig.r32(2, 0x10100), 0u);
    rig.w32(2, 0xB8, 0xC910);
    rig.w32(2, 0xBC, 0);
    rig.w32(2, 0xB8, 0xC91C);
    rig.w32(2, 0xBC, 0xF0);
    rig.w32(2, 0xB8, 0xC940);
    rig.w32(2, 0xBC, 0x01010000);
    EXPECT_EQ(rig.nor->writes, (std::vector<NorWrite>{{0, 0xF0}}));
    rig.settle();
    rig.w32(2, 0xB8, 0xC944);
    EXPECT_EQ(rig.r32(2, 0xBC), 1u);
    // memory read: bit 31 of the address, flash byte address, no window needed
    rig.w32(2, 0x8428, 0xFC000000);
    rig.w32(2, 0xB8, 0x80000004);
    EXPECT_EQ(rig.r32(2, 0xBC), (0x1003u << 16) | 0x1002u);

    // a direct device has no pair: 0xB8/0xBC are plain registers
    Rig direct(Family::Luska, 0x7a04);
    direct.attach_nor(2, 0x800000);
    direct.w32(2, 0xB8, 0x10100);
    direct.w32(2, 0xBC, 0);
    EXPECT_EQ(direct.r32(2, 0x10100), 0x80u);
    EXPECT_EQ(direct.r32(2, 0xBC), 0u);
}

}  // namespace
