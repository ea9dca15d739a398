// Parallel NOR chip models: the 16-bit JEDEC parts and the byte-mode CFI parts.
#include "chips_rig.h"

using chips_test::NorRig;

namespace {

// Erased span after filling the chip with 0x00 and erasing.
void erased_span(const std::vector<uint8_t>& mem, uint32_t* lo, uint32_t* len) {
    // UINT32_MAX marks that no erased byte has been found yet, and it is what *lo receives if none
    // is, with *len 0. The count takes in every 0xFF byte, not just the first run, so an erase
    // that also hit a distant sector gives a length that is too large and fails the caller's
    // check.
    uint32_t first = UINT32_MAX, n = 0;
    for (uint32_t i = 0; i < mem.size(); ++i) {
        if (mem[i] == 0xFF) {
            if (first == UINT32_MAX) first = i;
            ++n;
        }
    }
    *lo = first;
    *len = n;
}

}  // namespace

TEST(ChipsJedec, AutoselectWordsOfTheSixIdentifiers) {
    struct Case {
        const char* name;
        uint32_t id;
        uint32_t size;
    } cases[] = {
        {"MX29LV640EB", 0x22CB00C2, 0x800000}, {"MX29LV640ET", 0x22C900C2, 0x800000},
        {"M29W640FB", 0x22FD0020, 0x800000},   {"M29W640FT", 0x22ED0020, 0x800000},
        {"S29GL064N", 0x227E0001, 0x800000},   {"K8P2815UQB", 0x257E00EC, 0x400000},
    };
    // Ties the table above to the list of supported parts: adding a part to the models fails here
    // until the count and, with it, the table are updated.
    EXPECT_EQ(emu::jedec_nor_chip_names().size(), 6u);
    for (const Case& c : cases) {
        // A part can be looked up by identifier with an empty name, or by name with identifier 0;
        // both ways must give the same size.
        EXPECT_EQ(emu::jedec_nor_chip_size("", c.id), c.size) << c.name;
        EXPECT_EQ(emu::jedec_nor_chip_size(c.name, 0), c.size) << c.name;
        NorRig r = NorRig::jedec(c.name);
        r.mem[0] = 0x12;
        r.mem[1] = 0x34;
        EXPECT_TRUE(r.chip->in_read_mode());
        EXPECT_EQ(r.chip->bus_width(), 2u);
        r.cmd(0x90);
        EXPECT_FALSE(r.chip->in_read_mode());
        // The manufacturer word at address 0 is the low half and the device word at address 1 the
        // high half, so 0x00C2 and 0x22CB make 0x22CB00C2.
        uint32_t id = r.chip->read(0) | (uint32_t(r.chip->read(1)) << 16);
        EXPECT_EQ(id, c.id) << c.name;
        EXPECT_EQ(r.chip->read(2), 0u) << "sector unprotected";
        r.reset();
        EXPECT_TRUE(r.chip->in_read_mode());
        EXPECT_EQ(r.chip->read(0), 0x3412) << "words are little-endian in the image";
    }
    EXPECT_EQ(emu::jedec_nor_chip_size("", 0x22FD00C2), 0u) << "mixed pair";
    // When both name and identifier are given they have to agree: this is the identifier of the ET
    // part with the name of the EB part, so the size is 0.
    EXPECT_EQ(emu::jedec_nor_chip_size("MX29LV640EB", 0x22C900C2), 0u);
    NorRig s = NorRig::jedec("S29GL064N");
    s.cmd(0x90);
    // This part's device word 0x227E is completed by two more identifier words at 0x0E and 0x0F.
    EXPECT_EQ(s.chip->read(0x0E), 0x2210);
    EXPECT_EQ(s.chip->read(0x0F), 0x2201);
}

TEST(ChipsJedec, CfiQueryInWordMode) {
    NorRig r = NorRig::jedec("MX29LV640EB");
    r.chip->write(0x55, 0x98);
    EXPECT_EQ(r.chip->read(0x10), 'Q');
    EXPECT_EQ(r.chip->read(0x11), 'R');
    EXPECT_EQ(r.chip->read(0x12), 'Y');
    EXPECT_EQ(r.chip->read(0x15), 0x40);
    EXPECT_EQ(r.chip->read(0x27), 23) << "2^23 = 8 MiB";
    EXPECT_EQ(r.chip->read(0x2C), 2);
    // region 1: 8 x 8 KiB; region 2: 127 x 64 KiB
    EXPECT_EQ(r.chip->read(0x2D), 7);
    // Region sizes are in units of 256 bytes and sector counts are stored less one: 0x20 * 256 = 8
    // KiB with 7 + 1 sectors, then 0x100 * 256 = 64 KiB with 126 + 1. Together 64 KiB + 8128 KiB
    // give the 8 MiB above. The shift binds tighter than the OR, so the high byte is moved before
    // it is merged.
    EXPECT_EQ(r.chip->read(0x2F) | r.chip->read(0x30) << 8, 0x20);
    EXPECT_EQ(r.chip->read(0x31), 126);
    EXPECT_EQ(r.chip->read(0x33) | r.chip->read(0x34) << 8, 0x100);
    EXPECT_EQ(r.chip->read(0x40), 'P');
    EXPECT_EQ(r.chip->read(0x4F), 2) << "bottom boot";
    r.reset();
    EXPECT_TRUE(r.chip->in_read_mode());
    EXPECT_EQ(r.chip->read(0x10), 0xFFFF);
    // The query is also entered from autoselect.
    r.cmd(0x90);
    r.chip->write(0x55, 0x98);
    EXPECT_EQ(r.chip->read(0x10), 'Q');
    r.reset();
}

TEST(ChipsJedec, WordProgramBusyStatusAndAndSemantics) {
    NorRig r = NorRig::jedec("MX29LV640EB");
    r.cmd(0xA0);
    r.chip->write(0x100, 0x1234);
    EXPECT_TRUE(r.chip->busy());
    EXPECT_FALSE(r.chip->in_read_mode());
    // The program time is 11000 ns, and the clock steps below land just before and exactly on its
    // end: 10999 leaves the chip busy, one more finishes it.
    EXPECT_EQ(r.chip->stats().busy_ns, 11000u);
    // Data polling: DQ7 is the complement of the data, DQ6 toggles.
    uint16_t s1 = r.chip->read(0x100), s2 = r.chip->read(0x100);
    // Bit 7 of 0x1234 is 0, so its complement reads as 1 until the program ends.
    EXPECT_EQ(s1 & 0x80, 0x80);
    EXPECT_NE(s1 & 0x40, s2 & 0x40);
    r.chip->write(0, 0xF0);   // ignored while busy
    r.clock.advance(10999);
    EXPECT_TRUE(r.chip->busy());
    r.clock.advance(1);
    EXPECT_FALSE(r.chip->busy());
    EXPECT_TRUE(r.chip->in_read_mode());
    EXPECT_EQ(r.chip->read(0x100), 0x1234);
    // Word address 0x100 is byte 0x200 in the image, where the low byte of 0x1234 comes first.
    EXPECT_EQ(r.mem[0x200], 0x34);
    // 0x1234 & 0xFF0F = 0x1204: the ones in the new value cannot bring back bits that are already
    // 0.
    r.program(0x100, 0xFF0F);
    EXPECT_EQ(r.chip->read(0x100), 0x1204) << "a program only clears bits";
}

TEST(ChipsJedec, UnlockBypassProgramAndExit) {
    NorRig r = NorRig::jedec("M29W640FT");
    // In unlock bypass a program takes two writes, 0xA0 and then the data, without the unlock
    // cycles. The mode outlasts each program, so the loop enters it only once.
    r.cmd(0x20);
    EXPECT_FALSE(r.chip->in_read_mode());
    for (uint32_t w = 0; w < 4; ++w) {
        r.chip->write(0, 0xA0);
        r.chip->write(0x2000 + w, uint16_t(0xA500 + w));
        r.wait_ready();
        EXPECT_FALSE(r.chip->in_read_mode()) << "still in unlock bypass";
    }
    EXPECT_EQ(r.chip->read(0x2003), 0xA503) << "array reads in bypass mode";
    r.chip->write(0, 0xF0);   // not a bypass command
    // Leaving bypass takes this pair, 0x90 followed by 0x00; the 0xF0 before it has no such
    // effect.
    r.chip->write(0, 0x90);
    r.chip->write(0, 0x00);
    EXPECT_TRUE(r.chip->in_read_mode());
    EXPECT_EQ(r.chip->read(0x2001), 0xA501);
    // Program after exit needs the full unlock again.
    r.chip->write(0, 0xA0);
    r.chip->write(0x3000, 0x0000);
    EXPECT_FALSE(r.chip->busy());
    EXPECT_EQ(r.chip->read(0x3000), 0xFFFF);
}

TEST(ChipsJedec, SectorLayoutsOfTheSixIdentifiers) {
    struct Case {
        const char* name;
        uint32_t byte_addr;
        uint32_t lo, len;
    } cases[] = {
        {"MX29LV640EB", 0x1FFF, 0x0000, 0x2000},     {"MX29LV640EB", 0xE000, 0xE000, 0x2000},
        {"MX29LV640EB", 0x10000, 0x10000, 0x10000},  {"MX29LV640EB", 0x7FFFFE, 0x7F0000, 0x10000},
        {"MX29LV640ET", 0x1FFF, 0x0000, 0x10000},    {"MX29LV640ET", 0x7EFFFF, 0x7E0000, 0x10000},
        {"MX29LV640ET", 0x7F0000, 0x7F0000, 0x2000}, {"MX29LV640ET", 0x7FE000, 0x7FE000, 0x2000},
        {"M29W640FB", 0x2000, 0x2000, 0x2000},       {"M29W640FT", 0x7FF000, 0x7FE000, 0x2000},
        {"S29GL064N", 0x7F2345, 0x7F2000, 0x2000},   {"S29GL064N", 0x12345, 0x10000, 0x10000},
        {"K8P2815UQB", 0xE000, 0xE000, 0x2000},      {"K8P2815UQB", 0x10000, 0x10000, 0x10000},
        {"K8P2815UQB", 0x3EFFFF, 0x3E0000, 0x10000}, {"K8P2815UQB", 0x3F0000, 0x3F0000, 0x2000},
        {"K8P2815UQB", 0x3FE000, 0x3FE000, 0x2000},
    };
    for (const Case& c : cases) {
        NorRig r = NorRig::jedec(c.name);
        std::fill(r.mem.begin(), r.mem.end(), 0x00);
        // The table holds byte addresses while the bus takes word addresses, hence the shift. Any
        // address inside a sector selects the whole of it: byte 0x1FFF becomes word 0xFFF and
        // erases bytes 0x0000 to 0x1FFF on the EB part, but 0x0000 to 0xFFFF on the ET part, whose
        // small sectors are at the top.
        r.erase_sector(c.byte_addr >> 1);
        uint32_t lo, len;
        erased_span(r.mem, &lo, &len);
        EXPECT_EQ(lo, c.lo) << c.name << " " << std::hex << c.byte_addr;
        EXPECT_EQ(len, c.len) << c.name << " " << std::hex << c.byte_addr;
        EXPECT_TRUE(r.chip->in_read_mode());
    }
}

TEST(ChipsJedec, EraseStatusTimesAndInvalidSequences) {
    NorRig r = NorRig::jedec("MX29LV640EB");
    std::fill(r.mem.begin(), r.mem.end(), 0x00);
    // The erase cycles are issued one by one because erase_sector() would wait until the chip is
    // ready, and the status bits exist only while the erase runs.
    r.cmd(0x80);
    r.chip->write(0x555, 0xAA);
    r.chip->write(0x2AA, 0x55);
    r.chip->write(0x8000, 0x30);   // word 0x8000 = byte 0x10000
    uint16_t a = r.chip->read(0x8000), b = r.chip->read(0x8000), o = r.chip->read(0);
    EXPECT_EQ(a & 0x88, 0x08) << "DQ7 0 and DQ3 1 while erasing";
    EXPECT_NE(a & 0x44, b & 0x44) << "DQ6 and DQ2 toggle in the erased sector";
    EXPECT_EQ(o & 0x44, 0x40) << "outside the erased sector DQ6 toggles, DQ2 does not";
    r.clock.advance(700 * 1000 * 1000 - 1);
    EXPECT_TRUE(r.chip->busy());
    r.clock.advance(1);
    EXPECT_TRUE(r.chip->in_read_mode());
    EXPECT_EQ(r.chip->read(0x8000), 0xFFFF);
    // Word 0x7FFF is the last one below the erased sector, so it must keep its zeros.
    EXPECT_EQ(r.chip->read(0x7FFF), 0x0000);
    // Chip erase: 45 s.
    r.cmd(0x80);
    r.cmd(0x10);
    // 45,000,000,000 ns does not fit in 32 bits, so the product needs the ull suffix; the
    // 700,000,000 of the sector erase fits in an int.
    r.clock.advance(45ull * 1000 * 1000 * 1000 - 1);
    EXPECT_TRUE(r.chip->busy());
    r.clock.advance(1);
    EXPECT_EQ(r.chip->read(0), 0xFFFF);
    EXPECT_EQ(r.mem[0x7FFFFF], 0xFF);
    // A wrong second unlock cycle returns to read mode: the program does not happen.
    r.chip->write(0x555, 0xAA);
    r.chip->write(0x2AB, 0x55);
    r.chip->write(0x555, 0xA0);
    r.chip->write(0x10, 0x0000);
    EXPECT_FALSE(r.chip->busy());
    // The chip erase left this word at 0xFFFF, so a program that slipped through would show as
    // 0x0000.
    EXPECT_EQ(r.chip->read(0x10), 0xFFFF);
    EXPECT_TRUE(r.chip->in_read_mode());
    // Command addresses decode only the low address bits.
    r.chip->write(0x10555, 0xAA);
    // Eleven address bits count: 0x10555 & 0x7FF = 0x555 and 0x7AAA & 0x7FF = 0x2AA. Decoding a
    // twelfth bit would turn the second address into 0xAAA and break the unlock.
    r.chip->write(0x7AAA, 0x55);
    r.chip->write(0x555, 0x90);
    EXPECT_EQ(r.chip->read(1), 0x22CB);
    r.reset();
}

TEST(ChipsCfi, QueryAtByteTwiceTheOffset) {
    NorRig r = NorRig::cfi("", {0x80000, 0x10000});
    EXPECT_EQ(r.chip->bus_width(), 1u);
    EXPECT_EQ(r.chip->size(), 0x80000u);
    r.cmd(0xF0);
    r.chip->write(0xAAA, 0x98);   // as the HALMI driver enters it: no unlock, at 0xAAA
    EXPECT_FALSE(r.chip->in_read_mode());
    auto q = [&](uint32_t n) { return uint32_t(r.chip->read(2 * n)); };
    // The bytes 'Q', 'R', 'Y' and 0x40 are packed lowest first into 0x40595251. The helper widens
    // each read to 32 bits so that the shift by 24 stays unsigned.
    uint32_t id = q(0x10) | q(0x11) << 8 | q(0x12) << 16 | q(0x15) << 24;
    EXPECT_EQ(id, 0x40595251u);
    EXPECT_EQ(r.chip->read(0x21), 0u) << "odd bytes are the upper half of the query word";
    // Sizes are stored as powers of two: 2^19 = 0x80000 bytes. The sector fields below agree with
    // it: 7 + 1 sectors of 0x100 * 256 = 64 KiB make 512 KiB.
    EXPECT_EQ(q(0x27), 0x13u);
    EXPECT_EQ(q(0x2C), 1u);
    EXPECT_EQ(q(0x2D) | q(0x2E) << 8, 7u);
    EXPECT_EQ(q(0x2F) | q(0x30) << 8, 0x100u);
    EXPECT_EQ(q(0x40), uint32_t('P'));
    EXPECT_EQ(q(0x4F), 0u) << "uniform";
    // Typical times in the query agree with the model (10 us, 100 ms, 2 s).
    EXPECT_EQ(q(0x1F), 3u);
    // These are exponents too: 2^3 = 8 us for a program, 2^7 = 128 ms for a sector erase and 2^11
    // = 2048 ms for a chip erase, the nearest powers to the model's times.
    EXPECT_EQ(q(0x21), 7u);
    EXPECT_EQ(q(0x22), 11u);
    r.cmd(0xF0);
    EXPECT_TRUE(r.chip->in_read_mode());
    EXPECT_EQ(r.chip->read(0x20), 0xFF);
    // Also the 0xAA entry and the plain reset.
    r.chip->write(0xAA, 0x98);
    EXPECT_EQ(r.chip->read(0x22), 'R');
    r.reset();
    EXPECT_EQ(r.chip->read(0x22), 0xFF);
}

TEST(ChipsCfi, CataloguePartsAndGeometryErrors) {
    NorRig r = NorRig::cfi("MX29LV400CB", {});
    EXPECT_EQ(r.chip->size(), 0x80000u);
    r.chip->write(0xAAA, 0x98);
    auto q = [&](uint32_t n) { return uint32_t(r.chip->read(2 * n)); };
    // the MX29LV400C query table
    const uint8_t want[] = {0x51, 0x52, 0x59, 0x02, 0x00, 0x40, 0x00, 0x00, 0x00, 0x00, 0x00, 0x27,
                            0x36, 0x00, 0x00, 0x04, 0x00, 0x0A, 0x00, 0x05, 0x00, 0x04, 0x00, 0x13};
    for (uint32_t i = 0; i < sizeof want; ++i) EXPECT_EQ(q(0x10 + i), want[i]) << std::hex << 0x10 + i;
    EXPECT_EQ(q(0x2C), 4u);
    EXPECT_EQ(q(0x2F) | q(0x30) << 8, 0x40u) << "first region: 16 KiB";
    // Each region entry takes four bytes from 0x2D on, so the fourth starts at 0x39 and its size
    // is at 0x3B: 0x100 * 256 = 64 KiB.
    EXPECT_EQ(q(0x3B) | q(0x3C) << 8, 0x100u);
    r.reset();
    r.cmd(0x90);
    EXPECT_EQ(r.chip->read(0), 0xC2);
    // In byte mode the device code sits at address 2, where the 16-bit parts have it at word 1.
    EXPECT_EQ(r.chip->read(2), 0xBA);
    r.reset();
    // Its erase runs within the HALMI driver's 500 ms wait unless configured
    // with the datasheet's 2^10 ms, which outlasts it.
    for (uint64_t erase_ms : {0, 1024}) {
        emu::CfiGeometry g;
        // 0 leaves the part with its own erase time, which ends within the wait; 1024 gives
        // 1,024,000,000 ns, about twice the 500 ms allowed.
        g.sector_erase_ns = erase_ms * 1000 * 1000;
        NorRig m = NorRig::cfi("MX29LV400CB", g);
        m.cmd(0x80);
        m.chip->write(0xAAA, 0xAA);
        m.chip->write(0x555, 0x55);
        m.chip->write(0x4000, 0x30);   // the first 8 KiB sector
        m.clock.advance(500ull * 1000 * 1000);
        EXPECT_EQ(m.chip->busy(), erase_ms != 0) << erase_ms;
    }

    // Six sectors of 0x10000 would fit exactly, yet 0x60000 is refused: it is no power of two,
    // which is how the query states the size. In the lines below a sector of 0x100 is accepted,
    // while 0x3000, which does not divide the chip evenly, and 0 are not.
    EXPECT_EQ(emu::cfi_nor_chip_size("", {0x60000, 0x10000}), 0u);
    EXPECT_EQ(emu::cfi_nor_chip_size("", {0x80000, 0x100}), 0x80000u);
    EXPECT_EQ(emu::cfi_nor_chip_size("", {0x80000, 0x3000}), 0u);
    EXPECT_EQ(emu::cfi_nor_chip_size("", {0x80000, 0}), 0u);
    EXPECT_EQ(emu::cfi_nor_chip_size("NOPE", {}), 0u);
    std::string err;
    emu::Clock c;
    uint8_t m[16];
    EXPECT_FALSE(emu::make_cfi_nor_chip("", {0x60000, 0x10000}, c, m, {}, &err));
    // The message has to quote the rejected size, so that a wrong configuration can be found from
    // the error text.
    EXPECT_NE(err.find("0x60000"), std::string::npos) << err;
}

TEST(ChipsCfi, ProgramAndEraseWithinTheDriversFixedWaits) {
    NorRig r = NorRig::cfi("", {0x80000, 0x10000});
    std::fill(r.mem.begin(), r.mem.end(), 0x00);
    // Sector erase as the HALMI driver does it: reset, command 0x80, unlock, 0x30 at the sector.
    r.cmd(0xF0);
    r.cmd(0x80);
    r.chip->write(0xAAA, 0xAA);
    r.chip->write(0x555, 0x55);
    r.chip->write(0x12345, 0x30);
    EXPECT_TRUE(r.chip->busy());
    EXPECT_NE(r.chip->read(0x12345), 0xFF) << "reads give status while busy";
    r.cmd(0xF0);   // ignored while busy
    r.clock.advance(500ull * 1000 * 1000);
    EXPECT_FALSE(r.chip->busy());
    r.cmd(0xF0);
    // The four reads sit on both sides of each sector boundary: address 0x12345 must erase 0x10000
    // to 0x1FFFF and nothing beside it.
    EXPECT_EQ(r.chip->read(0x10000), 0xFF);
    EXPECT_EQ(r.chip->read(0x1FFFF), 0xFF);
    EXPECT_EQ(r.chip->read(0x20000), 0x00);
    EXPECT_EQ(r.chip->read(0xFFFF), 0x00);
    // Byte program within 50 us, AND semantics.
    r.cmd(0xA0);
    r.chip->write(0x10001, 0x5A);
    r.clock.advance(50 * 1000);
    EXPECT_FALSE(r.chip->busy());
    r.cmd(0xA0);
    r.chip->write(0x10001, 0xF0);
    r.clock.advance(50 * 1000);
    // 0x5A & 0xF0 = 0x50; the second program reaches the byte without an erase between.
    EXPECT_EQ(r.chip->read(0x10001), 0x50);
    // Chip erase within 8 s.
    r.cmd(0x80);
    r.cmd(0x10);
    r.clock.advance(8000ull * 1000 * 1000);
    EXPECT_FALSE(r.chip->busy());
    EXPECT_EQ(r.chip->read(0x20000), 0xFF);

    // A slower part is a configuration: its erase outlasts the driver's 500 ms.
    emu::CfiGeometry slow{0x80000, 0x10000};
    slow.sector_erase_ns = 600ull * 1000 * 1000;
    NorRig s = NorRig::cfi("", slow);
    s.cmd(0x80);
    s.chip->write(0xAAA, 0xAA);
    s.chip->write(0x555, 0x55);
    s.chip->write(0x0, 0x30);
    s.clock.advance(500ull * 1000 * 1000);
    EXPECT_TRUE(s.chip->busy());
    // A write during the erase must neither end nor prolong it: 500 ms plus the 100 ms below reach
    // exactly the configured 600 ms, and the chip is then back in read mode.
    s.chip->write(0x0, 0x98);
    s.clock.advance(100ull * 1000 * 1000);
    EXPECT_FALSE(s.chip->busy());
    EXPECT_TRUE(s.chip->in_read_mode());
}
