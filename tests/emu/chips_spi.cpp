// SPI NOR chip models against datasheet behaviour.
#include <set>

#include "chips_rig.h"

using chips_test::SpiRig;

namespace {

uint32_t count_erased(const std::vector<uint8_t>& mem, uint32_t* lo, uint32_t* hi) {
    uint32_t n = 0;
    *lo = UINT32_MAX;
    *hi = 0;
    for (uint32_t i = 0; i < mem.size(); ++i) {
        if (mem[i] == 0xFF) {
            ++n;
            *lo = std::min(*lo, i);
            *hi = i + 1;
        }
    }
    return n;
}

}  // namespace

TEST(ChipsSpi, CatalogueAnswersReadIdAndSizes) {
    std::set<std::string> seen;
    for (const std::string& name : emu::spi_chip_names()) {
        EXPECT_TRUE(seen.insert(name).second) << "duplicate " << name;
        SpiRig r(name);
        std::vector<uint8_t> id = r.xfer(0x9F, {}, 5);
        EXPECT_EQ(id[4], 0xFF) << name << ": bytes after the ID are not driven";
        char hex[16];
        snprintf(hex, sizeof hex, "%02X%02X%02X", id[0], id[1], id[2]);
        EXPECT_EQ(emu::spi_chip_size("", hex), r.chip->size()) << name;
        EXPECT_EQ(r.rdsr() & 0x03, 0) << name;
    }
    EXPECT_GE(seen.size(), 35u);
    EXPECT_EQ(emu::spi_chip_size("w25q80", ""), 0x100000u);
    EXPECT_EQ(emu::spi_chip_size("", "0xEF4014"), 0x100000u);
    EXPECT_EQ(emu::spi_chip_size("", "1F4401"), 0x80000u);
    EXPECT_EQ(emu::spi_chip_size("", "EF40"), 0x80000u);   // first part whose ID begins so
    EXPECT_EQ(emu::spi_chip_size("", "E"), 0u);
    EXPECT_EQ(emu::spi_chip_size("", "zz"), 0u);
    EXPECT_EQ(emu::spi_chip_size("NOPE", ""), 0u);
    EXPECT_EQ(emu::spi_chip_size("W25Q80", "C22014"), 0u);
    std::string err;
    emu::Clock c;
    std::vector<uint8_t> m(0x400000);
    for (auto [id, name] : {std::pair<const char*, const char*>{"C22015", "MX25L1605D"}, {"C22016", "MX25L3205D"},
                            {"0xc22017", "MX25L6405D"}, {"1F440100", "AT25DF041A"}, {"BF", "SST25VF040B"}}) {
        auto chip = emu::make_spi_chip("", id, c, m.data(), {}, &err);
        ASSERT_TRUE(chip) << id << ": " << err;
        EXPECT_EQ(chip->name(), name);
    }
    EXPECT_FALSE(emu::make_spi_chip("NOPE", "", c, nullptr, {}, &err));
    EXPECT_NE(err.find("NOPE"), std::string::npos);
}

TEST(ChipsSpi, ReadIdAnswersPerPart) {
    struct Case {
        const char* part;
        uint8_t op;
        bool addr;
        uint32_t a;
        std::vector<uint8_t> want;
    } cases[] = {
        {"W25Q80", 0x9F, false, 0, {0xEF, 0x40, 0x14, 0xFF}},
        {"AT25DF041A", 0x9F, false, 0, {0x1F, 0x44, 0x01, 0x00}},
        {"Pm25LV040", 0x9F, false, 0, {0x7F, 0x9D, 0x7E, 0xFF}},
        // REMS: two dummy bytes and A0 out, then manufacturer / device alternating
        {"W25Q80", 0x90, false, 0, {0xFF, 0xFF, 0xFF, 0xEF}},
        {"W25Q80", 0x90, true, 0, {0xEF, 0x13, 0xEF, 0x13}},
        {"W25Q80", 0x90, true, 1, {0x13, 0xEF, 0x13, 0xEF}},
        {"SST25VF016B", 0xAB, true, 0, {0xBF, 0x41, 0xBF, 0x41}},
        {"SST25VF040B", 0x90, true, 1, {0x8D, 0xBF, 0x8D, 0xBF}},
        // RES: three dummy bytes, then the device byte
        {"M25P40", 0xAB, false, 0, {0xFF, 0xFF, 0xFF, 0x12}},
        {"MX25L1605D", 0xAB, true, 0, {0x14, 0x14, 0x14, 0x14}},
        // no old ID command listed for the part: not driven
        {"AT25DF041A", 0x90, true, 0, {0xFF, 0xFF, 0xFF, 0xFF}},
        {"W25X40", 0xAB, true, 0, {0xFF, 0xFF, 0xFF, 0xFF}},
    };
    for (const Case& c : cases) {
        SpiRig r(c.part);
        std::vector<uint8_t> got = c.addr ? r.xfer_addr(c.op, c.a, {}, 4) : r.xfer(c.op, {}, 4);
        EXPECT_EQ(got, c.want) << c.part << " op " << int(c.op);
    }
}

TEST(ChipsSpi, ProgramOnlyClearsBitsAndReadWrapsAtChipEnd) {
    SpiRig r("W25Q80");
    r.program(0x100, {0xF0, 0x3C, 0x00, 0xFF});
    r.program(0x100, {0x0F, 0xFF, 0xFF, 0x5A});
    EXPECT_EQ(r.read(0x100, 4), (std::vector<uint8_t>{0x00, 0x3C, 0x00, 0x5A}));
    r.program(0xFFFFE, {0x11, 0x22});
    r.program(0, {0x33, 0x44});
    EXPECT_EQ(r.read(0xFFFFE, 4), (std::vector<uint8_t>{0x11, 0x22, 0x33, 0x44}));
    // Address bits above the chip size are ignored.
    EXPECT_EQ(r.read(0x100000, 2), (std::vector<uint8_t>{0x33, 0x44}));
    // The same address taken from the data bytes (no address phase).
    EXPECT_EQ(r.xfer(0x03, {0x0F, 0xFF, 0xFE}, 5)[3], 0x11);
}

TEST(ChipsSpi, PageProgramWrapsInsideItsPage) {
    SpiRig r("W25Q80");
    r.program(0x1FE, {1, 2, 3, 4});
    EXPECT_EQ(r.read(0x1FE, 2), (std::vector<uint8_t>{1, 2}));
    EXPECT_EQ(r.read(0x100, 2), (std::vector<uint8_t>{3, 4}));
    EXPECT_EQ(r.read(0x200, 1)[0], 0xFF);
    // More than a page: the last 256 bytes land, wrapped from the start offset.
    std::vector<uint8_t> d(260);
    for (size_t i = 0; i < d.size(); ++i) d[i] = uint8_t(i);
    SpiRig r2("W25Q80");
    r2.program(0x1000, d);
    // bytes 256..259 overwrite offsets 0..3; bytes 0..3 are lost
    EXPECT_EQ(r2.read(0x1000, 4), (std::vector<uint8_t>{0x00, 0x01, 0x02, 0x03}));
    EXPECT_EQ(r2.mem[0x1004], 4);
    EXPECT_EQ(r2.mem[0x10FF], 255);
    // Byte-program parts take only the first data byte.
    SpiRig s("SST25VF040B");
    s.write_status(0);
    s.program(0x10, {0x12, 0x34, 0x56, 0x78});
    EXPECT_EQ(s.read(0x10, 4), (std::vector<uint8_t>{0x12, 0xFF, 0xFF, 0xFF}));
}

TEST(ChipsSpi, ProgramAndEraseNeedWelAndClearIt) {
    struct Case {
        const char* what;
        uint8_t op;
        bool addr;
        std::vector<uint8_t> data;
    } cases[] = {
        {"program", 0x02, true, {0x00, 0x00}},
        {"4K erase", 0x20, true, {}},
        {"32K erase", 0x52, true, {}},
        {"64K erase", 0xD8, true, {}},
        {"chip erase 60", 0x60, false, {}},
        {"chip erase C7", 0xC7, false, {}},
        {"status write", 0x01, false, {0x04}},
    };
    for (const Case& c : cases) {
        SpiRig r("W25Q80", {}, 0x55);
        auto send = [&] { c.addr ? r.xfer_addr(c.op, 0x2000, c.data) : r.xfer(c.op, c.data); };
        send();   // no WEL: nothing happens
        EXPECT_FALSE(r.chip->busy()) << c.what;
        EXPECT_EQ(r.mem[0x2000], 0x55) << c.what;
        EXPECT_EQ(r.rdsr(), 0x00) << c.what;
        r.wren();
        EXPECT_EQ(r.rdsr(), 0x02) << c.what;
        send();
        EXPECT_TRUE(r.chip->busy()) << c.what;
        r.wait_ready();
        EXPECT_EQ(r.rdsr() & 0x02, 0) << c.what << ": WEL cleared";
        if (c.op == 0x01)
            EXPECT_EQ(r.rdsr(), 0x04) << c.what;
        else
            EXPECT_NE(r.mem[0x2000], 0x55) << c.what;
    }
    // WRDI clears the latch; a WREN with extra clocks is not executed.
    SpiRig r("W25Q80");
    r.wren();
    r.xfer(0x04);
    EXPECT_EQ(r.rdsr(), 0x00);
    r.xfer(0x06, {0x00});
    EXPECT_EQ(r.rdsr(), 0x00);
}

TEST(ChipsSpi, EraseGranularityPerOpcode) {
    struct Case {
        const char* part;
        uint8_t op;
        uint32_t size;   // 0 = ignored; UINT32_MAX = whole chip
    } cases[] = {
        {"W25Q80", 0x20, 0x1000},     {"W25Q80", 0x52, 0x8000},      {"W25Q80", 0xD8, 0x10000},
        {"W25Q80", 0x60, UINT32_MAX}, {"W25Q80", 0xC7, UINT32_MAX},  {"W25X40", 0x52, 0},
        {"W25X40", 0x60, 0},          {"W25X40", 0xC7, UINT32_MAX},  {"MX25L8005", 0x52, 0x10000},
        {"MX25L4005", 0x52, 0x10000}, {"MX25L1605", 0x20, 0x10000},  {"MX25L3205", 0x20, 0x10000},
        {"MX25L6405", 0x20, 0x10000}, {"MX25L1605D", 0x20, 0x1000},  {"MX25L1605D", 0x52, 0},
        {"MX25L1605A", 0x52, 0x10000}, {"SST25VF040B", 0x52, 0x8000}, {"AT26DF081A", 0x52, 0x8000},
        {"S25FL004A", 0x20, 0},       {"S25FL004A", 0xD8, 0x10000},  {"M25P16", 0x20, 0},
        {"Pm25LV040", 0xD7, 0x1000},  {"Pm25LV040", 0x20, 0},        {"Pm25LV040", 0x60, 0},
        {"EN25F40", 0x52, 0},         {"GD25Q16", 0x52, 0x8000},
    };
    for (const Case& c : cases) {
        SpiRig r(c.part, {}, 0x00);
        r.write_status(0);   // SST parts power up protected
        const uint32_t at = 0x12345 % r.chip->size();
        r.erase(c.op, at);
        uint32_t lo, hi;
        uint32_t n = count_erased(r.mem, &lo, &hi);
        if (c.size == 0) {
            EXPECT_EQ(n, 0u) << c.part << " op " << std::hex << int(c.op);
        } else if (c.size == UINT32_MAX) {
            EXPECT_EQ(n, r.chip->size()) << c.part << " op " << std::hex << int(c.op);
        } else {
            EXPECT_EQ(n, c.size) << c.part << " op " << std::hex << int(c.op);
            EXPECT_EQ(lo, at & ~(c.size - 1)) << c.part << " op " << std::hex << int(c.op);
            EXPECT_EQ(hi, lo + c.size) << c.part;
        }
    }
}

TEST(ChipsSpi, BusyTimeOnTheVirtualClock) {
    struct Case {
        const char* part;
        uint8_t op;
        std::vector<uint8_t> data;
        uint64_t ns;
    } cases[] = {
        {"W25Q80", 0x02, {0, 0, 0, 0}, 27500},          // 20 us first byte + 3 x 2.5 us
        {"W25X40", 0x02, std::vector<uint8_t>(256, 0), 667500},
        {"W25Q80", 0x20, {}, 30000000},
        {"W25Q80", 0x52, {}, 120000000},
        {"W25Q80", 0xD8, {}, 150000000},
        {"W25Q16", 0xC7, {}, 3000000000ull},
        {"SST25VF040B", 0x02, {0}, 7000},
        {"SST25VF040B", 0xD8, {}, 18000000},
        {"AT25DF041A", 0xD8, {}, 400000000},
        {"AT25DF041A", 0x02, std::vector<uint8_t>(256, 0), 1200000 - 110},   // page time, rounded per byte
        // the datasheets' typical times, not faster
        {"M25P40", 0xD8, {}, 600000000},
        {"M25P16", 0xC7, {}, 13000000000ull},
        {"M25P80", 0x02, std::vector<uint8_t>(256, 0), 640000 - 40},
        // typical, where the bus-functional model's values are the maxima
        {"AT26DF081A", 0x20, {}, 50000000},
        {"AT26DF161A", 0xD8, {}, 400000000},
    };
    for (const Case& c : cases) {
        SpiRig r(c.part);
        r.write_status(0);
        r.wren();
        const uint64_t t0 = r.clock.now_ns();
        const uint64_t busy0 = r.chip->stats().busy_ns;
        if (c.op == 0xC7)
            r.xfer(c.op);
        else
            r.xfer_addr(c.op, 0x1000, c.data);
        EXPECT_EQ(r.chip->stats().busy_ns - busy0, c.ns) << c.part << " op " << int(c.op);
        r.clock.advance(c.ns - 1);
        EXPECT_EQ(r.rdsr() & 0x03, 0x01) << c.part << " op " << int(c.op) << ": WIP until the end";
        // Only RDSR answers while busy.
        EXPECT_EQ(r.read(0x1000, 2), (std::vector<uint8_t>{0xFF, 0xFF})) << c.part;
        EXPECT_EQ(r.xfer(0x9F, {}, 2), (std::vector<uint8_t>{0xFF, 0xFF})) << c.part;
        r.wren();
        EXPECT_EQ(r.rdsr() & 0x03, 0x01) << c.part << ": WREN ignored while busy";
        r.clock.advance(1);
        EXPECT_EQ(r.rdsr() & 0x03, 0x00) << c.part;
        EXPECT_EQ(r.clock.now_ns() - t0, c.ns);
    }
    SpiRig r("W25Q80");
    const uint64_t tx = r.chip->stats().transactions;
    r.rdsr();
    r.read(0, 4);
    EXPECT_EQ(r.chip->stats().transactions, tx + 2);
}

TEST(ChipsSpi, BlockProtectBitsRefuseProgramAndErase) {
    struct Case {
        const char* part;
        uint8_t status;
        uint32_t lo, hi;   // protected range
    } cases[] = {
        {"W25Q80", 0x04, 0xF0000, 0x100000},   // BP=1: top 64 KiB
        {"W25Q80", 0x0C, 0xC0000, 0x100000},   // BP=3: top 256 KiB
        {"W25Q80", 0x24, 0x00000, 0x10000},    // TB: bottom 64 KiB
        {"W25Q80", 0x1C, 0x00000, 0x100000},   // BP=7: all
        {"M25P40", 0x10, 0x00000, 0x80000},    // BP=4 on 512 KiB: all
        {"SST25VF040B", 0x08, 0x60000, 0x80000},
        {"SST25VF016B", 0x14, 0x100000, 0x200000},
        {"MX25L1605D", 0x00, 0, 0},
    };
    for (const Case& c : cases) {
        SpiRig r(c.part);
        r.write_status(c.status);
        EXPECT_EQ(r.rdsr(), c.status) << c.part;
        for (uint32_t a : {0x0u, 0x10000u, 0x5FFFFu, 0x60000u, 0x7FFFCu, 0xF0000u, 0x1FFFFCu}) {
            if (a >= r.chip->size()) continue;
            r.program(a, {0x00});
            bool prot = a >= c.lo && a < c.hi;
            EXPECT_EQ(r.mem[a], prot ? 0xFF : 0x00) << c.part << " at " << std::hex << a;
            EXPECT_EQ(r.rdsr() & 0x02, 0) << "WEL cleared also when refused";
            r.erase(0x20, a);
            EXPECT_EQ(r.mem[a], 0xFF) << c.part;
        }
    }
}

TEST(ChipsSpi, At25df041aSectorProtection) {
    SpiRig r("AT25DF041A");
    EXPECT_EQ(r.rdsr(), 0x1C) << "all sectors protected at power-up, WPP set";
    r.program(0x7A010, {0x00});
    EXPECT_EQ(r.mem[0x7A010], 0xFF);
    EXPECT_EQ(r.xfer_addr(0x3C, 0x7A010, {}, 2), (std::vector<uint8_t>{0xFF, 0xFF}));
    // Unprotect needs WEL.
    r.xfer_addr(0x39, 0x7A000);
    EXPECT_EQ(r.xfer_addr(0x3C, 0x7A000, {}, 1)[0], 0xFF);
    r.wren();
    r.xfer_addr(0x39, 0x7BFFF);
    r.wait_ready();
    EXPECT_EQ(r.xfer_addr(0x3C, 0x7A000, {}, 1)[0], 0x00);
    EXPECT_EQ(r.xfer_addr(0x3C, 0x79FFF, {}, 1)[0], 0xFF) << "8 KiB sector 0x78000 stays protected";
    EXPECT_EQ(r.rdsr(), 0x14) << "SWP = some sectors protected";
    r.program(0x7A010, {0x00});
    EXPECT_EQ(r.mem[0x7A010], 0x00);
    r.program(0x7C000, {0x00});
    EXPECT_EQ(r.mem[0x7C000], 0xFF);
    // A 32 KiB erase over the small sectors fails while one is protected: EPE.
    r.erase(0x52, 0x78000);
    EXPECT_EQ(r.mem[0x7A010], 0x00);
    EXPECT_EQ(r.rdsr(), 0x34);
    // Global unprotect: status write 0.
    r.write_status(0x00);
    EXPECT_EQ(r.rdsr() & 0x8C, 0x00);
    r.program(0x00000, {0x00});
    r.program(0x7C000, {0x00});
    EXPECT_EQ(r.mem[0], 0x00);
    EXPECT_EQ(r.mem[0x7C000], 0x00);
    // Protect one sector again; chip erase is then refused.
    r.wren();
    r.xfer_addr(0x36, 0x10000);
    r.wait_ready();
    EXPECT_EQ(r.xfer_addr(0x3C, 0x1FFFF, {}, 1)[0], 0xFF);
    r.wren();
    r.xfer(0x60);
    r.wait_ready();
    EXPECT_EQ(r.mem[0], 0x00);
    // Global protect with SPRL: protect / unprotect commands are then ignored.
    r.write_status(0xFF);
    EXPECT_EQ(r.rdsr(), 0xBC) << "SPRL, EPE from the refused chip erase, all protected";
    r.wren();
    r.xfer_addr(0x39, 0x0);
    EXPECT_EQ(r.xfer_addr(0x3C, 0x0, {}, 1)[0], 0xFF);
    r.write_status(0x00);   // only clears SPRL
    EXPECT_EQ(r.rdsr(), 0x3C);
    r.write_status(0x00);   // now unprotects all
    EXPECT_EQ(r.rdsr(), 0x30);
    r.wren();
    r.xfer(0x60);
    r.wait_ready();
    EXPECT_EQ(r.mem[0], 0xFF);
    EXPECT_EQ(r.rdsr(), 0x10) << "a completed erase clears EPE";
}

TEST(ChipsSpi, Sst25vf040bPowerUpProtectionEwsrAndAai) {
    SpiRig r("SST25VF040B");
    EXPECT_EQ(r.rdsr(), 0x1C);
    r.program(0x100, {0x00});
    EXPECT_EQ(r.mem[0x100], 0xFF) << "protected at power-up";
    // WRSR without enable is ignored; EWSR enables it.
    r.xfer(0x01, {0x00});
    EXPECT_EQ(r.rdsr(), 0x1C);
    r.xfer(0x50);
    r.xfer(0x01, {0x00});
    r.wait_ready();
    EXPECT_EQ(r.rdsr(), 0x00);
    // EWSR must come right before WRSR.
    r.xfer(0x50);
    r.rdsr();
    r.xfer(0x01, {0x1C});
    EXPECT_EQ(r.rdsr(), 0x00);
    // AAI word program: address once, then data pairs; only AAI/RDSR/WRDI accepted.
    r.wren();
    r.xfer_addr(0xAD, 0x201, {0x11, 0x22});   // start address is even
    EXPECT_EQ(r.rdsr() & 0x41, 0x41);
    r.wait_ready();
    r.xfer(0xAD, {0x33, 0x44});
    r.wait_ready();
    EXPECT_EQ(r.xfer(0x9F, {}, 1)[0], 0xFF) << "other commands ignored in AAI mode";
    r.xfer(0xAD, {0x55, 0x66});
    r.wait_ready();
    r.xfer(0x04);
    EXPECT_EQ(r.rdsr(), 0x00);
    EXPECT_EQ(r.read(0x200, 7), (std::vector<uint8_t>{0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0xFF}));
}

TEST(ChipsSpi, AtmelProtectOpcodeWithADataByteStillProtects) {
    // Opcode 0x36 with the address and one more byte clocked (chip select
    // rises on a byte boundary): a protect command, not a read; the chip
    // does not drive the bus.
    SpiRig r("AT25DF041A");
    r.write_status(0x00);
    EXPECT_EQ(r.xfer_addr(0x36, 0x20000, {}, 1)[0], 0xFF);
    EXPECT_EQ(r.xfer_addr(0x3C, 0x20000, {}, 1)[0], 0x00) << "without WEL nothing happens";
    r.wren();
    EXPECT_EQ(r.xfer_addr(0x36, 0x20000, {}, 1)[0], 0xFF);
    r.wait_ready();
    EXPECT_EQ(r.xfer_addr(0x3C, 0x2FFFF, {}, 1)[0], 0xFF) << "with WEL the sector is protected";
    r.program(0x20000, {0x00});
    EXPECT_EQ(r.mem[0x20000], 0xFF);
}

TEST(ChipsSpi, FourBytePageProgramsLikeTheToolSendsThem) {
    // Status 0 written first, then 4-byte programs of aligned words, each
    // preceded by a write enable whose latch is polled, as the tool does.
    // Parts whose program opcode takes a single byte keep only byte 0 of
    // each word.
    std::set<std::string> short_program;
    for (const std::string& name : emu::spi_chip_names()) {
        if (name == "AT26DF041")
            continue;   // no write enable latch (ChipsSpi.PartWithoutWriteEnableLatch)
        if (name.rfind("SST26", 0) == 0)
            continue;   // block locks, not status bits (ChipsSpi.Sst26BlockLocksAndVariableBlockErase)
        SpiRig r(name);
        r.write_status(0x00);
        const std::vector<uint8_t> data = {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0};
        for (uint32_t off = 0; off < data.size(); off += 4) {
            r.wren();
            ASSERT_EQ(r.rdsr() & 0x03, 0x02) << name;
            r.xfer_addr(0x02, 0x4000 + off, {data.begin() + off, data.begin() + off + 4});
            r.wait_ready();
        }
        std::vector<uint8_t> got = r.read(0x4000, 8);
        if (got != data) {
            short_program.insert(name);
            EXPECT_EQ(got, (std::vector<uint8_t>{0x12, 0xFF, 0xFF, 0xFF, 0x9A, 0xFF, 0xFF, 0xFF})) << name;
        }
    }
    EXPECT_EQ(short_program,
              (std::set<std::string>{"F25L008A", "SST25VF016B", "SST25VF032B", "SST25VF040B", "SST25VF080B"}));
}

namespace {
// A machine may be built by a static constructor (the simulator platform
// does so): the catalogue must be complete then too.
uint32_t erased_by_static_constructor() {
    emu::Clock c;
    std::vector<uint8_t> m(0x100000, 0x00);
    auto chip = emu::make_spi_chip("W25Q80", "", c, m.data(), {}, nullptr);
    uint8_t in[1];
    chip->transfer(0x06, false, 0, nullptr, in, 0);
    chip->transfer(0x20, true, 0x1000, nullptr, in, 0);
    return uint32_t(std::count(m.begin(), m.end(), 0xFF));
}
const uint32_t kErasedEarly = erased_by_static_constructor();
}  // namespace

TEST(ChipsSpi, CatalogueIsCompleteDuringStaticConstruction) {
    EXPECT_EQ(kErasedEarly, 0x1000u);
}

TEST(ChipsSpi, SecondStatusRegisterWhereThePartHasOne) {
    struct Case {
        const char* part;
        bool via31, via_wrsr;
    } cases[] = {
        {"W25Q16", true, true}, {"W25Q64", true, true}, {"W25Q80", false, true},
        {"W25Q32", false, true}, {"GD25Q16", false, false}, {"W25Q128", true, true},
    };
    for (const Case& c : cases) {
        SpiRig r(c.part);
        EXPECT_EQ(r.xfer(0x35, {}, 2), (std::vector<uint8_t>{0x00, 0x00})) << c.part;
        r.wren();
        r.xfer(0x31, {0x42});
        r.wait_ready();
        r.wren();
        r.xfer(0x01, {0x00, 0x41});
        r.wait_ready();
        uint8_t want = c.via_wrsr ? 0x41 : (c.via31 ? 0x42 : 0x00);
        EXPECT_EQ(r.xfer(0x35, {}, 1)[0], want) << c.part;
    }
    // W25Q128 takes both ways and has a third status register (WPS, bit 2).
    SpiRig q("W25Q128");
    q.wren();
    q.xfer(0x31, {0x02});
    q.wait_ready();
    EXPECT_EQ(q.xfer(0x35, {}, 1)[0], 0x02);
    q.wren();
    q.xfer(0x11, {0xFF});
    q.wait_ready();
    EXPECT_EQ(q.xfer(0x15, {}, 1)[0], 0x04);
    // A WRSR of one byte: the older W25Q parts clear QE and SRP1 (status 2
    // bits 1 and 0) as their W25X-compatible form; the JV parts keep them.
    struct OneByte {
        const char* part;
        uint8_t sr2_after;
    } one_byte[] = {{"W25Q16", 0x40}, {"W25Q64", 0x40}, {"W25Q128", 0x40}, {"W25Q16JV", 0x43}, {"GD25Q64C", 0x43}};
    for (const OneByte& c : one_byte) {
        SpiRig r(c.part);
        r.wren();
        r.xfer(0x31, {0x43});
        r.wait_ready();
        ASSERT_EQ(r.xfer(0x35, {}, 1)[0], 0x43) << c.part;
        r.write_status(0x00);
        EXPECT_EQ(r.xfer(0x35, {}, 1)[0], c.sr2_after) << c.part;
    }
    SpiRig w("W25Q80");
    EXPECT_EQ(w.xfer(0x15, {}, 1)[0], 0xFF) << "no third status register";
    SpiRig m("MX25L8005");
    EXPECT_EQ(m.xfer(0x35, {}, 1)[0], 0xFF) << "no second status register";
}

namespace {
std::unique_ptr<emu::SpiChip> chip_with_status(const std::string& name, emu::Clock& clock, std::vector<uint8_t>& mem,
                                               const std::vector<uint8_t>& status, std::string* err) {
    mem.assign(emu::spi_chip_size(name, ""), 0xFF);
    return emu::make_spi_chip(name, "", clock, mem.data(), {}, err, status);
}
}  // namespace

TEST(ChipsSpi, ProtectedRangeScalesWithTheChipAndFollowsSecTbCmp) {
    // Ranges as the parts' tables give them: the unit grows on parts whose
    // largest BP value short of all ones must reach half the chip; SEC
    // counts 4 KiB sectors up to 32 KiB; CMP protects the rest.
    struct Case {
        const char* part;
        std::vector<uint8_t> status;
        uint32_t lo, hi;
    } cases[] = {
        {"W25Q128", {0x04}, 0xFC0000, 0x1000000},   // BP=1: top 256 KiB
        {"W25Q128", {0x18}, 0x800000, 0x1000000},   // BP=6: top half
        {"W25Q64", {0x04}, 0x7E0000, 0x800000},     // 128 KiB
        {"W25Q32", {0x04}, 0x3F0000, 0x400000},     // 64 KiB
        {"W25Q80", {0x44}, 0xFF000, 0x100000},      // SEC: 4 KiB
        {"W25Q80", {0x54}, 0xF8000, 0x100000},      // SEC, BP=5: 32 KiB at most
        {"W25Q80", {0x64}, 0x0, 0x1000},            // SEC, TB: bottom 4 KiB
        {"W25Q80", {0x04, 0x40}, 0x0, 0xF0000},     // CMP: all but the top 64 KiB
        {"W25Q16", {0x00, 0x40}, 0x0, 0x200000},    // CMP with BP=0: all
        {"W25X40", {0x24}, 0x0, 0x10000},
        {"GD25Q16", {0x24}, 0x0, 0x10000},          // BP3 acts as TB
        {"MX25L6405D", {0x04}, 0x7E0000, 0x800000}, // 128 KiB
        {"MX25L6405D", {0x24}, 0x0, 0x400000},      // BP3 inverts: bottom half
        {"MX25L6405D", {0x3C}, 0x0, 0x800000},
        {"MX25L6405", {0x1C}, 0x400000, 0x800000},  // four BP bits
        {"MX25L6405", {0x20}, 0x0, 0x800000},       // BP3 alone: all
        {"SST25VF016B", {0x14}, 0x100000, 0x200000},
        {"N25Q128A", {0x40}, 0x800000, 0x1000000},  // BP3 in bit 6: BP=8, top half
        {"N25Q128A", {0x24}, 0x0, 0x10000},         // TB in bit 5
        {"IS25LP128", {0x44}, 0xFF0000, 0x1000000}, // bit 6 is QE: BP=1, top 64 KiB
    };
    for (const Case& c : cases) {
        emu::Clock clock;
        std::vector<uint8_t> mem;
        std::string err;
        auto chip = chip_with_status(c.part, clock, mem, c.status, &err);
        ASSERT_TRUE(chip) << c.part << ": " << err;
        std::vector<uint32_t> probes = {c.lo, c.hi - 1};
        if (c.lo > 0) probes.push_back(c.lo - 1);
        if (c.hi < mem.size()) probes.push_back(c.hi);
        for (uint32_t a : probes) {
            uint8_t zero = 0;
            chip->transfer(0x06, false, 0, nullptr, nullptr, 0);
            chip->transfer(0x50, false, 0, nullptr, nullptr, 0);   // nothing on most parts
            chip->transfer(0x02, true, a, &zero, nullptr, 1);
            for (int i = 0; i < 1000 && chip->busy(); ++i) clock.advance(1000000);
            bool prot = a >= c.lo && a < c.hi;
            EXPECT_EQ(mem[a], prot ? 0xFF : 0x00) << c.part << " status " << std::hex << int(c.status[0]) << " at "
                                                  << a;
        }
    }
}

TEST(ChipsSpi, StatusWriteStoresOnlyThePartsBits) {
    // MX25L1605 and MX25L3205 (no suffix) have BP2..0 only; bit 6 is an error
    // flag.  MX25L1605A has BP2..0 only too: its bit 5 is no BP3 and inverts
    // nothing (BP = 1 with bit 5 written protects the top 64 KiB alone).
    for (const char* part : {"MX25L1605", "MX25L3205", "MX25L1605A"}) {
        SpiRig r(part);
        r.write_status(0xFC);
        EXPECT_EQ(r.rdsr(), 0x9C) << part;
        r.write_status(0x24);
        EXPECT_EQ(r.rdsr(), 0x04) << part;
        r.program(0x0, {0x00});
        r.program(r.chip->size() - 0x10000, {0x00});
        r.program(r.chip->size() - 0x10001, {0x00});
        EXPECT_EQ(r.mem[0], 0x00) << part;
        EXPECT_EQ(r.mem[r.chip->size() - 0x10000], 0xFF) << part << ": top 64 KiB protected";
        EXPECT_EQ(r.mem[r.chip->size() - 0x10001], 0x00) << part;
    }
}

TEST(ChipsSpi, SstAaiStaysInItsModeAtTheTopOfTheArrayUntilWrdi) {
    // The last word of the array ends nothing: the part stays in AAI (status
    // bit 6), takes no other command, programs nothing past the top (no
    // wrap to address 0) and leaves the mode by WRDI only.
    for (const char* part : {"SST25VF040B", "SST25VF016B"}) {
        SpiRig r(part);
        r.xfer(0x50);
        r.xfer(0x01, {0x00});
        r.wait_ready();
        const uint32_t top = r.chip->size();
        r.wren();
        r.xfer_addr(0xAD, top - 4, {0x11, 0x22});
        r.wait_ready();
        r.xfer(0xAD, {0x33, 0x44});
        r.wait_ready();
        EXPECT_EQ(r.rdsr() & 0x42, 0x42) << part << ": AAI and WEL at the last word";
        r.xfer(0xAD, {0x55, 0x66});
        r.wait_ready();
        EXPECT_EQ(r.rdsr() & 0x40, 0x40) << part << ": still in AAI past the top";
        EXPECT_EQ(r.read(0, 2), (std::vector<uint8_t>{0xFF, 0xFF})) << part << ": only AD, RDSR and WRDI answer";
        r.xfer(0x04);
        EXPECT_EQ(r.rdsr(), 0x00) << part;
        EXPECT_EQ(r.read(top - 4, 4), (std::vector<uint8_t>{0x11, 0x22, 0x33, 0x44})) << part;
        EXPECT_EQ(r.read(0, 2), (std::vector<uint8_t>{0xFF, 0xFF})) << part << ": nothing wrapped to 0";
    }
}

TEST(ChipsSpi, TimesGivenInPlaceOfThePartsOwn) {
    // A slow part of a known kind: each given time replaces the part's own
    // for its operations; the others keep the part's.
    struct Case {
        const char* part;
        emu::SpiTimes times;
        uint8_t op;
        std::vector<uint8_t> data;
        uint64_t ns;
    } cases[] = {
        {"W25Q128", {0, 0, 0, 180000000000ull}, 0xC7, {}, 180000000000ull},
        {"W25Q128", {0, 0, 0, 180000000000ull}, 0x20, {}, 30000000},   // the part's own
        {"W25Q128", {0, 1500000000, 0, 0}, 0x20, {}, 1500000000},
        {"W25Q128", {0, 0, 3000000000ull, 0}, 0x52, {}, 3000000000ull},
        {"W25Q128", {0, 0, 3000000000ull, 0}, 0xD8, {}, 3000000000ull},
        {"W25Q128", {2900000, 0, 0, 0}, 0x02, std::vector<uint8_t>(256, 0), 2900000 - 30},   // page, per byte
        {"SST25VF040B", {25000, 0, 0, 0}, 0x02, {0}, 25000},   // byte program: the byte's time
        {"M25P16", {0, 0, 0, 40000000000ull}, 0xC7, {}, 40000000000ull},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.part) + " op " + std::to_string(c.op));
        emu::Clock clock;
        std::vector<uint8_t> mem(emu::spi_chip_size(c.part, ""), 0xFF);
        std::string err;
        auto chip = emu::make_spi_chip(c.part, "", clock, mem.data(), {}, &err, {0x00}, nullptr, c.times);
        ASSERT_TRUE(chip) << err;
        chip->transfer(0x06, false, 0, nullptr, nullptr, 0);
        if (c.op == 0xC7)
            chip->transfer(c.op, false, 0, nullptr, nullptr, 0);
        else
            chip->transfer(c.op, true, 0x1000, c.data.data(), nullptr, unsigned(c.data.size()));
        EXPECT_EQ(chip->stats().busy_ns, c.ns);
        clock.advance(c.ns - 1);
        EXPECT_TRUE(chip->busy());
        clock.advance(1);
        EXPECT_FALSE(chip->busy());
    }
}

TEST(ChipsSpi, PowerUpStatusIsCheckedAgainstThePartsBits) {
    struct Case {
        const char* part;
        std::vector<uint8_t> status;
        const char* error;   // null: accepted
    } cases[] = {
        {"W25Q80", {0x7C, 0x43}, nullptr},
        {"W25Q128", {0x00, 0x00, 0x04}, nullptr},
        {"AT25DF041A", {0x00}, nullptr},
        {"SST25VF040B", {0x00}, nullptr},
        {"W25X40", {0x40}, "status register 1 of W25X40 is 0x40: bits 0x40 are not bits of the part (its bits: 0xBC)"},
        {"W25Q80", {0x00, 0x80}, "status register 2 of W25Q80 is 0x80: bits 0x80 are not bits of the part (its bits: 0x43)"},
        {"W25Q80", {0x00, 0x00, 0x04}, "status register 3 of W25Q80 is 0x04, but the part has no status register 3 bit "
                                       "that a power-up state can set"},
        {"MX25L8005", {0x03}, "status register 1 of MX25L8005 is 0x03: bits 0x03 are not bits of the part (its bits: 0x9C)"},
        {"AT25DF041A", {0x04}, "status register 1 of AT25DF041A is 0x04: SWP (bits 3:2) must be 00 (no sector protected) "
                               "or 11 (every sector protected)"},
    };
    for (const Case& c : cases) {
        std::string err;
        bool ok = emu::check_spi_powerup_status(c.part, "", c.status, &err);
        EXPECT_EQ(ok, c.error == nullptr) << c.part << ": " << err;
        if (c.error) EXPECT_EQ(err, c.error);
    }
    // The state given replaces the part's own: an SST part powers up unprotected,
    // an Atmel part with its sectors unprotected, a Winbond part protected.
    for (const char* part : {"SST25VF040B", "AT25DF041A"}) {
        emu::Clock clock;
        std::vector<uint8_t> mem;
        std::string err;
        auto chip = chip_with_status(part, clock, mem, {0x00}, &err);
        ASSERT_TRUE(chip) << err;
        uint8_t in = 0;
        chip->transfer(0x05, false, 0, nullptr, &in, 1);
        EXPECT_EQ(in & 0x0C, 0) << part;
    }
    emu::Clock clock;
    std::vector<uint8_t> mem;
    std::string err;
    auto chip = chip_with_status("W25Q80", clock, mem, {0x1C}, &err);
    uint8_t zero = 0;
    chip->transfer(0x06, false, 0, nullptr, nullptr, 0);
    chip->transfer(0x02, true, 0x100, &zero, nullptr, 1);
    EXPECT_EQ(mem[0x100], 0xFF);
}

TEST(ChipsSpi, Sst26BlockLocksAndVariableBlockErase) {
    // SST26VF016B: every block write-locked at power-up (RBPR reads the
    // write-lock bits set, read-lock bits clear); ULBPR with WEL unlocks
    // all; D8 erases the 8, 32 or 64 KiB block that holds the address.
    SpiRig r("SST26VF016B", {}, 0x00);
    EXPECT_EQ(r.xfer(0x72, {}, 7), (std::vector<uint8_t>{0x55, 0x55, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
    r.program(0x1000, {0x12});
    r.erase(0x20, 0x100000);
    EXPECT_EQ(std::count(r.mem.begin(), r.mem.end(), 0xFF), 0) << "locked blocks refuse program and erase";
    r.xfer(0x98);
    EXPECT_EQ(r.xfer(0x72, {}, 3), (std::vector<uint8_t>{0x55, 0x55, 0xFF})) << "ULBPR needs WEL";
    r.wren();
    r.xfer(0x98);
    EXPECT_EQ(r.xfer(0x72, {}, 7), (std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 0xFF}));
    EXPECT_EQ(r.rdsr(), 0x00) << "WEL cleared";
    struct {
        uint32_t addr, lo, size;
    } blocks[] = {{0x3010, 0x2000, 0x2000}, {0x9000, 0x8000, 0x8000}, {0x123456, 0x120000, 0x10000},
                  {0x1F0010, 0x1F0000, 0x8000}, {0x1FFFFF, 0x1FE000, 0x2000}};
    for (auto& b : blocks) {
        std::fill(r.mem.begin(), r.mem.end(), 0x00);
        r.erase(0xD8, b.addr);
        size_t first = size_t(std::find(r.mem.begin(), r.mem.end(), 0xFF) - r.mem.begin());
        EXPECT_EQ(first, b.lo) << std::hex << b.addr;
        EXPECT_EQ(size_t(std::count(r.mem.begin(), r.mem.end(), 0xFF)), b.size) << std::hex << b.addr;
    }
}

TEST(ChipsSpi, PartWithoutWriteEnableLatch) {
    // AT26DF041: WREN sets nothing, programs and erases need no write enable,
    // its erases are 256 B, 2 KiB and 4 KiB, and it has no 64 KiB or chip erase.
    SpiRig r("AT26DF041");
    EXPECT_EQ(r.xfer(0x9F, {}, 4), (std::vector<uint8_t>{0x1F, 0x44, 0x00, 0xFF}));
    r.wren();
    EXPECT_EQ(r.rdsr(), 0x00);
    r.xfer_addr(0x02, 0x1000, {0x12, 0x34});
    r.wait_ready();
    EXPECT_EQ(r.mem[0x1000], 0x12);
    EXPECT_EQ(r.mem[0x1001], 0xFF) << "one byte per program command";
    std::fill(r.mem.begin(), r.mem.end(), 0x00);
    struct {
        uint8_t op;
        uint32_t size;
    } erases[] = {{0x81, 256}, {0x50, 0x800}, {0x20, 0x1000}, {0xD8, 0}, {0x52, 0}};
    for (auto& e : erases) {
        std::fill(r.mem.begin(), r.mem.end(), 0x00);
        r.xfer_addr(e.op, 0x10010);
        r.wait_ready();
        size_t n = size_t(std::count(r.mem.begin(), r.mem.end(), 0xFF));
        EXPECT_EQ(n, e.size) << std::hex << int(e.op);
    }
    std::fill(r.mem.begin(), r.mem.end(), 0x00);
    r.xfer(0xC7);
    r.xfer(0x60);
    r.wait_ready();
    EXPECT_EQ(std::count(r.mem.begin(), r.mem.end(), 0xFF), 0) << "no chip erase";
    EXPECT_EQ(r.xfer_addr(0x3C, 0x10000, {}, 1)[0], 0x00);
}
