// Fault injection at chip level, SPI and parallel NOR.
#include "chips_rig.h"

using chips_test::NorRig;
using chips_test::SpiRig;

namespace {

// Runs chip models that carry injected faults and compares what the bus answers with what the
// backing array holds. The helper sets a fault's kind and optional address, the test adds fields
// such as mask, times, after or id, and the rig passes the list on when it builds the chip. The
// rig takes its own copy, so a fault changed later affects only rigs built afterwards; the
// identifier cases reuse one fault that way. From then on only ordinary commands and clock steps
// drive the model.
emu::Fault fault(emu::Fault::Kind k, bool has_addr = false, uint32_t addr = 0) {
    emu::Fault f;
    f.kind = k;
    f.has_address = has_addr;
    f.address = addr;
    return f;
}

}  // namespace

TEST(ChipsFaults, SpiStuckBitsStayOne) {
    emu::Fault f = fault(emu::Fault::Stuck, true, 0x1001);
    f.mask = 0x81;
    SpiRig r("W25Q80", {f});
    // Programming zeros asks for every bit to clear, so whatever stays set comes from the mask:
    // 0x00 | 0x81 = 0x81 at 0x1001, while its neighbours read 0x00.
    r.program(0x1000, {0x00, 0x00, 0x00, 0x00});
    EXPECT_EQ(r.read(0x1000, 4), (std::vector<uint8_t>{0x00, 0x81, 0x00, 0x00}));
    r.erase(0x20, 0x1000);
    r.program(0x1001, {0x7E});
    EXPECT_EQ(r.read(0x1001, 1)[0], 0xFF);
}

TEST(ChipsFaults, SpiProgramAndEraseFailTheFirstTimes) {
    emu::Fault pf = fault(emu::Fault::ProgramFail, true, 0x2002);
    // Attempts 0 and 1 use up the two failures and attempt 2 succeeds. The faulty address is the
    // third byte of the transfer, so the fault has to match anywhere in the programmed range, not
    // just at its start.
    pf.times = 2;
    emu::Fault ef = fault(emu::Fault::EraseFail, true, 0x5000);
    ef.times = 1;
    SpiRig r("W25Q80", {pf, ef}, 0xFF);
    for (int attempt = 0; attempt < 3; ++attempt) {
        // The steps of program() are written out because the busy state has to be seen before
        // wait_ready() moves the clock past it.
        r.wren();
        r.xfer_addr(0x02, 0x2000, {0x11, 0x22, 0x33, 0x44});
        EXPECT_TRUE(r.chip->busy()) << "a failing program still goes busy";
        r.wait_ready();
        EXPECT_EQ(r.rdsr(), 0x00);
        EXPECT_EQ(r.mem[0x2002], attempt < 2 ? 0xFF : 0x33) << attempt;
        EXPECT_EQ(r.mem[0x2000], attempt < 2 ? 0xFF : 0x11) << "the whole program fails";
    }
    r.program(0x3000, {0x00});   // elsewhere: fine
    EXPECT_EQ(r.mem[0x3000], 0x00);
    std::fill(r.mem.begin() + 0x5000, r.mem.begin() + 0x6000, 0x00);
    r.erase(0x20, 0x5000);
    EXPECT_EQ(r.mem[0x5000], 0x00);
    r.erase(0x20, 0x5000);
    EXPECT_EQ(r.mem[0x5FFF], 0xFF);
    // Without an address every program counts.
    emu::Fault any = fault(emu::Fault::ProgramFail);
    SpiRig a("W25Q80", {any});
    a.program(0x10, {0x00});
    EXPECT_EQ(a.mem[0x10], 0xFF);
    a.program(0x10, {0x00});
    EXPECT_EQ(a.mem[0x10], 0x00);
    // `after`: the first matching attempts succeed, the next `times` fail.
    emu::Fault later = fault(emu::Fault::ProgramFail, true, 0x40);
    later.after = 2;
    later.times = 1;
    SpiRig l("W25Q80", {later});
    // Each value only clears bits of the one before, so a skipped program stays visible: the third
    // attempt fails and leaves 0x3F, then 0x0F still programs correctly.
    const uint8_t values[] = {0x7F, 0x3F, 0x1F, 0x0F};
    const uint8_t expect[] = {0x7F, 0x3F, 0x3F, 0x0F};
    for (int i = 0; i < 4; ++i) {
        l.program(0x40, {values[i]});
        EXPECT_EQ(l.mem[0x40], expect[i]) << "attempt " << i;
    }
}

TEST(ChipsFaults, SpiBusyForeverNoAnswerWrongId) {
    SpiRig b("W25Q80", {fault(emu::Fault::BusyForever)});
    b.write_status(0x00);
    EXPECT_FALSE(b.chip->busy()) << "a status write completes";
    b.wren();
    b.xfer_addr(0x02, 0x0, {0x00});
    b.clock.advance(3600ull * 1000 * 1000 * 1000);
    EXPECT_TRUE(b.chip->busy());
    EXPECT_EQ(b.rdsr() & 0x01, 0x01);
    EXPECT_EQ(b.mem[0], 0xFF);

    // The array is filled with 0x00 so that an answer of 0xFF cannot be array data, and so that an
    // erase that took effect would show.
    SpiRig n("W25Q80", {fault(emu::Fault::NoAnswer)}, 0x00);
    EXPECT_EQ(n.xfer(0x9F, {}, 3), (std::vector<uint8_t>{0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(n.rdsr(), 0xFF);
    EXPECT_EQ(n.read(0, 2), (std::vector<uint8_t>{0xFF, 0xFF}));
    n.erase(0xD8, 0);
    EXPECT_EQ(n.mem[0], 0x00);

    emu::Fault w = fault(emu::Fault::WrongId);
    w.id = 0xC22014;
    SpiRig i("W25Q80", {w});
    EXPECT_EQ(i.xfer(0x9F, {}, 4), (std::vector<uint8_t>{0xC2, 0x20, 0x14, 0xFF}));
    // Command 0x90 gives only the first and last identifier bytes, so 0x20 is left out.
    EXPECT_EQ(i.xfer_addr(0x90, 0, {}, 2), (std::vector<uint8_t>{0xC2, 0x14}));
    // An identifier above 24 bits is sent as four bytes; the shorter one above is followed by
    // 0xFF.
    w.id = 0x1F450100;
    SpiRig i4("W25Q80", {w});
    EXPECT_EQ(i4.xfer(0x9F, {}, 4), (std::vector<uint8_t>{0x1F, 0x45, 0x01, 0x00}));
}

TEST(ChipsFaults, NorProgramFailShowsDq5UntilReset) {
    emu::Fault pf = fault(emu::Fault::ProgramFail, true, 0x201);   // byte address inside word 0x100
    NorRig r = NorRig::jedec("MX29LV640EB", {pf});
    r.cmd(0xA0);
    r.chip->write(0x100, 0x0000);
    r.clock.advance(1000 * 1000);
    EXPECT_TRUE(r.chip->busy()) << "a failed program leaves the chip in its error state";
    uint16_t s1 = r.chip->read(0x100), s2 = r.chip->read(0x100);
    EXPECT_EQ(s1 & 0x20, 0x20) << "DQ5";
    EXPECT_NE(s1 & 0x40, s2 & 0x40) << "DQ6 still toggles";
    r.cmd(0xA0);   // ignored until reset
    r.chip->write(0x101, 0x0000);
    r.reset();
    EXPECT_TRUE(r.chip->in_read_mode());
    EXPECT_EQ(r.chip->read(0x100), 0xFFFF);
    EXPECT_EQ(r.chip->read(0x101), 0xFFFF);
    r.program(0x100, 0x0000);   // times = 1: the second attempt works
    EXPECT_EQ(r.chip->read(0x100), 0x0000);
}

TEST(ChipsFaults, NorEraseFailStuckBusyForeverNoAnswerWrongId) {
    emu::Fault ef = fault(emu::Fault::EraseFail, true, 0x10000);
    emu::Fault st = fault(emu::Fault::Stuck, true, 0x20001);
    st.mask = 0x10;
    NorRig r = NorRig::cfi("", {0x80000, 0x10000}, {ef, st});
    std::fill(r.mem.begin(), r.mem.end(), 0x00);
    r.cmd(0x80);
    r.cmd(0x10);
    // Three simulated seconds outlast this part's chip erase of about two, so still being busy
    // means the error state and not an erase under way.
    r.clock.advance(3ull * 1000 * 1000 * 1000);
    EXPECT_TRUE(r.chip->busy());
    r.reset();
    EXPECT_EQ(r.chip->read(0x30000), 0x00) << "a failed chip erase changes nothing";
    r.erase_chip();
    EXPECT_EQ(r.chip->read(0x30000), 0xFF);
    r.program(0x20001, 0x00);
    EXPECT_EQ(r.chip->read(0x20001), 0x10);

    NorRig b = NorRig::jedec("K8P2815UQB", {fault(emu::Fault::BusyForever)});
    b.cmd(0x90);
    EXPECT_EQ(b.chip->read(0), 0xEC);
    b.reset();
    b.cmd(0xA0);
    b.chip->write(0, 0x0000);
    b.clock.advance(3600ull * 1000 * 1000 * 1000);
    EXPECT_TRUE(b.chip->busy());
    b.reset();
    EXPECT_TRUE(b.chip->busy());

    NorRig n = NorRig::jedec("M29W640FB", {fault(emu::Fault::NoAnswer)});
    n.cmd(0x90);
    EXPECT_EQ(n.chip->read(0), 0xFFFF);
    EXPECT_EQ(n.chip->read(1), 0xFFFF);
    n.program(0, 0);
    EXPECT_EQ(n.mem[0], 0xFF);

    emu::Fault w = fault(emu::Fault::WrongId);
    w.id = 0x22FD00C2;
    NorRig j = NorRig::jedec("MX29LV640EB", {w});
    j.cmd(0x90);
    EXPECT_EQ(j.chip->read(0), 0x00C2);
    EXPECT_EQ(j.chip->read(1), 0x22FD);
    // Byte-mode CFI: the identifier the driver builds from the query changes.
    w.id = 0x40595251 ^ 0xFF;   // 'Q' replaced
    // 0x51 ^ 0xFF = 0xAE changes only the lowest identifier byte, read at 0x20; the 'R' at 0x22
    // must stay.
    NorRig c = NorRig::cfi("", {0x80000, 0x10000}, {w});
    c.chip->write(0xAAA, 0x98);
    EXPECT_EQ(c.chip->read(0x20), 0xAE);
    EXPECT_EQ(c.chip->read(0x22), 'R');
}
