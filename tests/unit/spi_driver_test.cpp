// SPI flash driver over the recording fake engine: erase, read, program,
// bring-up per chip ID and family, protection handling, description line.
#include <algorithm>

#include "spi_fake.h"

using namespace spi_test;

namespace {

spi_flash_info_t& w25q40(Rig& rig)
{
    spi_flash_info_t& e = rig.list.add({0xEF, 0x40, 0x13}, 0x80000);
    rig.use(e);
    return e;
}

std::vector<Transaction> with_op(const FakeSpi& f, uint8_t op)
{
    std::vector<Transaction> r;
    for (auto& t : f.tx)
        if (t.op == op)
            r.push_back(t);
    return r;
}

}  // namespace

TEST(SpiDriver, SectorEraseAlignsAndSkipsBlankSectors)
{
    for (uint8_t major : {MAJOR_TYPE_KORVU, MAJOR_TYPE_SOVRA, MAJOR_TYPE_HALMI}) {
        SCOPED_TRACE(major);
        Rig rig(major);
        w25q40(rig);
        FakeSpi& f = rig.fake;
        bool s = f.s_format;

        // Blank: only the write enable (and its status read) and the reads.
        ASSERT_EQ(spi_sect_erase(rig.hba, 0x1234), 0);
        EXPECT_EQ(f.count_op(0x06), 1u);
        EXPECT_EQ(f.count_op(0x20), 0u);
        EXPECT_EQ(f.count_op(0x03), 0x1000u / 4);
        EXPECT_EQ(f.tx.back().word, s ? 0x09130347u : 0x00033430u);

        // Not blank: the blank check stops at the first piece holding a
        // programmed byte, then the sector at 0x1000 is erased.
        f.tx.clear();
        f.mem[0x1001] = 0x00;
        f.mem[0x1FFF] = 0x12;
        f.mem[0x2000] = 0x34;
        ASSERT_EQ(spi_sect_erase(rig.hba, 0x1234), 0);
        auto ops = f.ops();
        EXPECT_EQ(std::count(ops.begin(), std::find(ops.begin(), ops.end(), 0x20), 0x03), 64 / 4);
        auto erases = with_op(f, 0x20);
        ASSERT_EQ(erases.size(), 1u);
        EXPECT_EQ(erases[0].addr, 0x1000u);
        EXPECT_EQ(erases[0].word, s ? 0x09132003u : 0x00201030u);
        EXPECT_EQ(f.mem[0x1001], 0xFF);
        EXPECT_EQ(f.mem[0x1FFF], 0xFF);
        EXPECT_EQ(f.mem[0x2000], 0x34);
        EXPECT_EQ(f.count_op(0x03), 64u / 4 + 0x1000u / 4);   // and reads it back blank
    }
}

TEST(SpiDriver, RefusedEraseIsAFailure)
{
    // A protected sector: the chip takes the command, stays ready and erases
    // nothing; the erase must not look done.
    Rig rig(MAJOR_TYPE_KORVU, MINOR_TYPE_KORVU_PLUS);
    w25q40(rig);
    FakeSpi& f = rig.fake;
    f.mem[0x40010] = 0x12;
    f.protected_sectors = {0x40000};
    int r = 0;
    std::string out = console([&] { r = spi_sect_erase(rig.hba, 0x40000); });
    EXPECT_EQ(r, -1);
    EXPECT_EQ(f.count_op(0x20), 1u);
    EXPECT_CONSOLE(out, "\nErase failed at address 00040000.\n");

    out = console([&] { r = spi_erase_buf(rig.hba, 0x3F000, 0x2000); });
    EXPECT_EQ(r, -1);
    // progress as a log shows it (the output is no console here)
    EXPECT_CONSOLE(out, "Erase block 0003f000 (0%)\nErase block 00040000 (50%)\n\nErase failed at address 00040000.\n");

    // The chip refuses a chip erase while any sector is protected.
    f.mem[0x10] = 0;
    out = console([&] { r = spi_chip_erase(rig.hba); });
    EXPECT_EQ(r, -1);
    EXPECT_CONSOLE(out, "\nPlease wait command completion...\nErase failed at address 00000000.\n");
}

TEST(SpiDriver, BlockAndChipErase)
{
    Rig rig(MAJOR_TYPE_LUSKA);
    spi_flash_info_t& e = w25q40(rig);
    FakeSpi& f = rig.fake;
    f.mem[0x25000] = 0;
    ASSERT_EQ(spi_block_erase(rig.hba, 0x2F123), 0);
    auto be = with_op(f, 0xD8);
    ASSERT_EQ(be.size(), 1u);
    EXPECT_EQ(be[0].addr, 0x20000u);
    EXPECT_EQ(be[0].word, 0x0913D803u);
    EXPECT_EQ(f.mem[0x25000], 0xFF);

    // Chip erase: no protection handling for a chip whose first ID byte is not 1F.
    f.tx.clear();
    f.mem[0x7FFFF] = 0;
    f.wip_after_op = 5;
    std::string out;
    int r = -1;
    out = console([&] { r = spi_chip_erase(rig.hba); });
    EXPECT_EQ(r, 0);
    EXPECT_EQ(f.ops()[0], 0x06);
    EXPECT_EQ(with_op(f, 0xC7).at(0).word, 0x0913C701u);
    EXPECT_EQ(f.mem[0x7FFFF], 0xFF);
    EXPECT_CONSOLE(out, "\nPlease wait command completion...");

    // Engine busy after the command: -1 without a message.
    f.stuck = [](const Transaction& t) { return t.op == 0xC7; };
    out = console([&] { r = spi_chip_erase(rig.hba); });
    EXPECT_EQ(r, -1);
    EXPECT_CONSOLE(out, "");

    // No ID-keyed protection handling: a chip whose list entry names no
    // unprotect method gets none, whatever its manufacturer byte.
    f.stuck = nullptr;
    f.tx.clear();
    e.id[0] = 0x1F;
    f.protected_sectors = {0x00000, 0x70000, 0x7C000};
    console([&] { r = spi_chip_erase(rig.hba); });
    EXPECT_EQ(f.count_op(0x39), 0u);
    EXPECT_EQ(f.count_op(0x3C), 0u);
    EXPECT_EQ(f.count_op(0x01), 0u);
}

TEST(SpiDriver, EraseBufTouchesEverySectorOfTheRange)
{
    Rig rig(MAJOR_TYPE_KORVU, MINOR_TYPE_KORVU_ORGN);
    w25q40(rig);
    FakeSpi& f = rig.fake;
    std::fill(f.mem.begin(), f.mem.end(), 0x00);

    struct Case {
        uint32_t addr, count;
        std::vector<uint32_t> sectors;
        const char* progress;                   // as a log shows it
    } cases[] = {
        {0x1800, 0x1000, {0x1000, 0x2000}, "Erase block 00001000 (0%)\nErase block 00002000 (66%)\n"},
        {0x7F800, 0x10000, {0x7F000}, "Erase block 0007f000 (0%)\n"},   // stops at the chip end
        {0x3000, 0, {}, ""},
        {0xFFFFF000, 0x2000, {}, ""},           // far beyond the chip, no wrap to 0
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.addr);
        f.tx.clear();
        int r = -1;
        std::string out = console([&] { r = spi_erase_buf(rig.hba, c.addr, c.count); });
        EXPECT_EQ(r, 0);
        std::vector<uint32_t> got;
        for (auto& t : with_op(f, 0x20))
            got.push_back(t.addr);
        EXPECT_EQ(got, c.sectors);
        EXPECT_CONSOLE(out, c.progress);
    }

    // A failing sector erase stops the range at once.
    f.tx.clear();
    f.stuck = [](const Transaction& t) { return t.op == 0x20; };
    int r = 0;
    std::string out = console([&] { r = spi_erase_buf(rig.hba, 0x4000, 0x3000); });
    EXPECT_EQ(r, -1);
    EXPECT_EQ(with_op(f, 0x20).size(), 1u);
    EXPECT_CONSOLE(out, "Erase block 00004000 (0%)\n1344 timeout\n");
}

TEST(SpiDriver, ReadBufReturnsExactlyTheBytesAsked)
{
    for (uint8_t major : {MAJOR_TYPE_HALMI, MAJOR_TYPE_SOVRA}) {
        Rig rig(major);
        w25q40(rig);
        FakeSpi& f = rig.fake;
        for (size_t i = 0; i < f.mem.size(); i++)
            f.mem[i] = (uint8_t)(i * 7 + (i >> 8));

        struct Case {
            uint32_t addr, count;
            size_t commands;
        } cases[] = {
            {0x100, 8, 2}, {0x101, 3, 1}, {0x101, 7, 2}, {0x102, 1, 1}, {0x103, 10, 4},
            {0x100, 6, 2}, {0x7FFFE, 2, 1}, {0x200, 0, 0}, {0x3, 1, 1},
        };
        for (auto& c : cases) {
            SCOPED_TRACE(std::to_string(c.addr) + "+" + std::to_string(c.count));
            f.tx.clear();
            std::vector<uint8_t> buf(c.count + 8, 0xEE);
            // An unaligned destination too.
            ASSERT_EQ(spi_read_buf(rig.hba, c.addr, buf.data() + 1, c.count), 0);
            EXPECT_EQ(buf[0], 0xEE);
            for (uint32_t i = 0; i < c.count; i++)
                ASSERT_EQ(buf[1 + i], f.mem[c.addr + i]) << i;
            EXPECT_EQ(buf[1 + c.count], 0xEE);
            EXPECT_EQ(f.tx.size(), c.commands);
            for (auto& t : f.tx) {
                EXPECT_TRUE(t.has_addr);
                // No command crosses an aligned word.
                EXPECT_LE((t.addr & 3) + t.n, 4u);
            }
        }
    }
}

TEST(SpiDriver, ReadBufFailsOnTimeout)
{
    Rig rig(MAJOR_TYPE_KORVU, MINOR_TYPE_KORVU_PLUS);
    w25q40(rig);
    FakeSpi& f = rig.fake;
    int n = 0;
    f.stuck = [&](const Transaction& t) { return t.op == 0x03 && ++n == 2; };   // the second word
    std::vector<uint8_t> buf(16, 0xEE);
    int r = 0;
    std::string out = console([&] { r = spi_read_buf(rig.hba, 0, buf.data(), 16); });
    EXPECT_EQ(r, -1);
    EXPECT_EQ(f.count_op(0x03), 2u);   // stops at the failed transfer
    EXPECT_EQ(buf[4], 0xEE);
    EXPECT_CONSOLE(out, "1524 timeout\n");
}

TEST(SpiDriver, WriteBufUnitsAndSkippedErasedValues)
{
    Rig rig(MAJOR_TYPE_SOVRA);
    w25q40(rig);
    FakeSpi& f = rig.fake;
    alignas(4) uint8_t data[12] = {0x12, 0x34, 0xFF, 0xFF, 0x56};

    ASSERT_EQ(spi_write_buf(rig.hba, 0x100, data, 5), 0);
    auto progs = with_op(f, 0x02);
    ASSERT_EQ(progs.size(), 2u);
    EXPECT_EQ(progs[0].word, 0x09130243u);
    EXPECT_EQ(progs[0].out, 0xFFFF3412u);
    EXPECT_EQ(progs[0].addr, 0x100u);
    EXPECT_EQ(progs[1].word, 0x09130213u);
    EXPECT_EQ(progs[1].out & 0xFF, 0x56u);
    EXPECT_EQ(progs[1].addr, 0x104u);
    EXPECT_EQ(f.mem[0x100], 0x12);
    EXPECT_EQ(f.mem[0x104], 0x56);

    // All 0xFF: nothing programmed.
    f.tx.clear();
    uint8_t ff[8];
    std::memset(ff, 0xFF, sizeof(ff));
    ASSERT_EQ(spi_write_buf(rig.hba, 0x200, ff, 8), 0);
    EXPECT_TRUE(f.tx.empty());

    // Unaligned flash address from an aligned buffer: one byte per command.
    f.tx.clear();
    ASSERT_EQ(spi_write_buf(rig.hba, 0x301, data, 5), 0);
    progs = with_op(f, 0x02);
    ASSERT_EQ(progs.size(), 3u);
    for (auto& t : progs)
        EXPECT_EQ(t.n, 1u);
    EXPECT_EQ(progs[2].addr, 0x305u);

    // Aligned address from an unaligned buffer: one byte per command as well.
    f.tx.clear();
    ASSERT_EQ(spi_write_buf(rig.hba, 0x400, data + 1, 4), 0);
    EXPECT_EQ(with_op(f, 0x02).size(), 2u);   // 34, then FF FF skipped, 56
}

TEST(SpiDriver, WriteFunFailures)
{
    Rig rig(MAJOR_TYPE_HALMI);
    w25q40(rig);
    FakeSpi& f = rig.fake;
    alignas(4) uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};

    f.stuck = [](const Transaction& t) { return t.op == 0x02; };
    int r = 0;
    std::string out = console([&] { r = spi_write_buf(rig.hba, 0, data, 8); });
    EXPECT_EQ(r, -1);
    EXPECT_EQ(f.count_op(0x02), 1u);   // the first failing unit ends the buffer
    EXPECT_CONSOLE(out, "1615 timeout...\n");

    // The flash stays busy after the program: the status is shown once its
    // 250 ms are spent (too short for a progress dot).
    f.stuck = nullptr;
    f.tx.clear();
    f.wip_after_op = 0xFFFFFFFFu;
    out = console([&] { r = spi_write_fun(rig.hba, 0x10, 0x04030201, 4); });
    EXPECT_EQ(r, -1);
    EXPECT_CONSOLE(out, "write failed,flash status 1.\n");
}

TEST(SpiDriver, ProtectionMapAddresses)
{
    struct { uint32_t in, out; } cases[] = {
        {0, 0}, {0xFFFF, 0}, {0x10000, 0x10000}, {0x6FFFF, 0x60000}, {0x70000, 0x70000},
        {0x77FFF, 0x70000}, {0x78000, 0x78000}, {0x79FFF, 0x78000}, {0x7A000, 0x7A000},
        {0x7BFFF, 0x7A000}, {0x7C000, 0x7C000}, {0x7FFFF, 0x7C000}, {0x80000, 0x7C000},
        {0xFFFFFFFF, 0x7C000},
    };
    for (auto& c : cases)
        EXPECT_EQ(get_inter_sect_addr(c.in), c.out) << std::hex << c.in;
}

TEST(SpiDriver, UnprotectSector)
{
    for (uint8_t major : {MAJOR_TYPE_PIRTA, MAJOR_TYPE_LUSKA}) {
        Rig rig(major);
        w25q40(rig);
        FakeSpi& f = rig.fake;
        bool s = f.s_format;

        // Not protected: the protection read only.
        ASSERT_EQ(spi_unproc(rig.hba, 0x7B123), 0);
        ASSERT_EQ(f.tx.size(), 1u);
        EXPECT_EQ(f.tx[0].word, s ? 0x09133C13u : 0x003C3130u);
        EXPECT_EQ(f.tx[0].addr, 0x7A000u);

        f.tx.clear();
        f.protected_sectors = {0x7A000};
        ASSERT_EQ(spi_unproc(rig.hba, 0x7B123), 0);
        auto u = with_op(f, 0x39);
        ASSERT_EQ(u.size(), 1u);
        EXPECT_EQ(u[0].word, s ? 0x09133903u : 0x00391030u);
        EXPECT_EQ(u[0].addr, 0x7A000u);
        EXPECT_TRUE(f.protected_sectors.empty());
        EXPECT_EQ(f.tx.back().addr, 0x7A000u);   // read back until 0
    }
}

// The bring-up identifies and writes nothing to the chip, whatever its ID:
// protection is lifted at the first erase or program of a command.
TEST(SpiDriver, BringUpIdentifiesAndWritesNothing)
{
    const uint32_t answers[] = {0x0001441F, 0x001440EF, 0x008D25BF, 0x008E25BF, 0x001520C2};
    for (uint32_t answer : answers) {
        SCOPED_TRACE(std::to_string(answer));
        Rig rig(MAJOR_TYPE_SOVRA);
        spi_flash_info_t& e = rig.list.add({(uint8_t)answer, (uint8_t)(answer >> 8), (uint8_t)(answer >> 16)}, 0x80000);
        rig.load_list();
        FakeSpi& f = rig.fake;
        f.id = answer;
        f.sr = 0x1C;
        f.protected_sectors = {0x00000, 0x7C000};
        ASSERT_EQ(spi_init(rig.hba, nullptr), 0);
        EXPECT_EQ(rig.t().dev_identify_ptr, &e);
        EXPECT_EQ(rig.t().dev_type, DEVICE_ITEM_SPIFLASH);
        EXPECT_EQ(f.ops(), std::vector<uint8_t>{0x9F});
        EXPECT_EQ(f.sr, 0x1C);
    }

    // No chip: the table is not touched.
    Rig rig(MAJOR_TYPE_KORVU, MINOR_TYPE_KORVU_LITE);
    rig.list.add({0xEF, 0x40, 0x14}, 0x100000);
    rig.load_list();
    rig.fake.id = 0x00171717;
    ASSERT_EQ(spi_init(rig.hba, nullptr), 0);
    EXPECT_EQ(rig.t().dev_identify_ptr, nullptr);
    EXPECT_EQ(rig.fake.count_op(0x01), 0u);
}

TEST(SpiDriver, BringUpAndShutdownRegistersPerFamily)
{
    ASSERT_TRUE(mmio_ok()) << "register primitives of the platform layer broken";
    auto reg = [](Rig& r, uint32_t off) -> uint32_t& { return r.regs[off / 4]; };

    {   // HALMI: both controls saved, set, restored once.
        Rig rig(MAJOR_TYPE_HALMI);
        reg(rig, 0x14C) = 0x11112222;
        reg(rig, 0x214C) = 0;
        rig.load_list();
        spi_init(rig.hba, nullptr);
        EXPECT_EQ(reg(rig, 0x14C), 0xE0A08000u);
        EXPECT_EQ(reg(rig, 0x214C), 0xE0A08000u);
        EXPECT_EQ(rig.hba->restore_data[0], 0x11112222u);
        spi_shutdown(rig.hba, nullptr);
        EXPECT_EQ(reg(rig, 0x14C), 0x11112222u);
        EXPECT_EQ(reg(rig, 0x214C), 0xE0A08000u);   // a saved 0 is not written back
        EXPECT_EQ(rig.hba->restore_data[0], 0u);
        reg(rig, 0x14C) = 0x5;
        spi_shutdown(rig.hba, nullptr);
        EXPECT_EQ(reg(rig, 0x14C), 0x5u);
    }
    {   // KORVU: CPU access turned off through the window; KORVU_LITE: nothing.
        // (The chip is on the list: an unknown one would be reported.)
        Rig rig(MAJOR_TYPE_KORVU, MINOR_TYPE_KORVU_ORGN);
        rig.list.add({0xEF, 0x40, 0x14}, 0x100000);
        rig.load_list();
        std::string out = console([&] { spi_init(rig.hba, nullptr); });
        EXPECT_EQ(reg(rig, 0xA8), 0x04000800u);
        EXPECT_EQ(reg(rig, 0xAC), 0x3FFF1188u);
        EXPECT_CONSOLE(out, "Turn off CPU access!!!\n");
        Rig lite(MAJOR_TYPE_KORVU, MINOR_TYPE_KORVU_LITE);
        lite.list.add({0xEF, 0x40, 0x14}, 0x100000);
        lite.load_list();
        out = console([&] { spi_init(lite.hba, nullptr); });
        EXPECT_EQ(reg(lite, 0xA8), 0u);
        EXPECT_EQ(reg(lite, 0xAC), 0u);
        EXPECT_CONSOLE(out, "");
    }
    {   // PIRTA: bit 1 of the AHB control set at bring-up, cleared at shutdown.
        Rig rig(MAJOR_TYPE_PIRTA);
        rig.load_list();
        reg(rig, 0xAC) = 0x10;
        spi_init(rig.hba, nullptr);
        EXPECT_EQ(reg(rig, 0xA8), 0x02000104u);
        EXPECT_EQ(reg(rig, 0xAC), 0x12u);
        spi_shutdown(rig.hba, nullptr);
        EXPECT_EQ(reg(rig, 0xAC), 0x10u);
    }
}

TEST(SpiDriver, DescriptionLine)
{
    Rig rig(MAJOR_TYPE_KORVU);
    auto info = [&] { return console([&] { spi_dev_info(rig.hba); }); };
    EXPECT_CONSOLE(info(), "No detected any SPI Flash chip...1730\n");
    spi_flash_info_t& e = w25q40(rig);
    EXPECT_CONSOLE(info(), "SPI FLASH Chip Whole Size=80000, ID[EF 40 13].\n");
    e.id_count = 0;
    EXPECT_CONSOLE(info(), "SPI FLASH Chip Whole Size=80000, ID[].\n");
    rig.hba->tar_cs_ptr = nullptr;
    EXPECT_CONSOLE(info(), "No target interface ...1723.\n");
}
