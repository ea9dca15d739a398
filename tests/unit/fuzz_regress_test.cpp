// Regression cases of what the fuzz targets found; the crashing inputs are in
// the targets' seed corpora (fuzz/corpus/<target>/).
#include <fstream>

#include "run_tool.h"
#include "spi_fake.h"

using namespace spi_test;

// fuzz_spilist: a read-ID entry with bits above its low byte went into the
// command word unmasked and reached the engine as some other command.  Such
// an entry is passed over; the next one is still tried.
TEST(FuzzRegress, ReadIdEntryWithUpperBitsIsPassedOver)
{
    for (uint8_t major : {MAJOR_TYPE_KORVU, MAJOR_TYPE_SOVRA, MAJOR_TYPE_HALMI, MAJOR_TYPE_LUSKA}) {
        SCOPED_TRACE(major);
        Rig rig(major);
        rig.list.p.rd_id_cmd[0] = 0x0000019Fu;
        rig.list.p.rd_id_cmd[1] = 0x9F00u;
        rig.list.p.rd_id_cmd[2] = 0x9F;
        spi_flash_info_t& w = rig.list.add({0xEF, 0x40, 0x14}, 0x100000);
        rig.load_list();
        rig.fake.id = 0x001440EF;
        EXPECT_EQ(spi_identify_korvu_family(rig.hba), &w);
        bool s = rig.fake.s_format;
        EXPECT_EQ(rig.fake.words(), std::vector<uint32_t>{s ? 0x09139F45u : 0x009F2430u});
    }
}

// fuzz_spilist: an entry of 2 GiB with 2 GiB sectors passed every check; a
// 4 KiB write then allocated a sector-sized buffer of 2 GiB and ran for
// minutes without a word.  Sizes above 16 MiB, which 3-byte addresses do not
// reach, are refused, after the other entry checks.
TEST(FuzzRegress, ListEntryBeyond16MiBIsRefused)
{
    struct Case {
        uint32_t size, sect, block;
        const char* message;   // "" = accepted
    } cases[] = {
        {0x80000000u, 0x80000000u, 0x80000000u,
         "SPI Flash chips list: entry 0 (ID EF 40 14): size 0x80000000 is above 16 MiB (0x1000000), what 3-byte "
         "addresses reach.\n"},
        {0x2000000u, 0x1000, 0x10000,
         "SPI Flash chips list: entry 0 (ID EF 40 14): size 0x2000000 is above 16 MiB (0x1000000), what 3-byte "
         "addresses reach.\n"},
        // the earlier checks come first
        {0x2000000u, 0x1800, 0x10000,
         "SPI Flash chips list: entry 0 (ID EF 40 14): sector size 0x1800 is not a power of two.\n"},
        {0x1000000u, 0x1000000u, 0x1000000u, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        Page pg;
        pg.add({0xEF, 0x40, 0x14}, c.size, c.sect, c.block);
        pg.seal();
        uint16_t n = 99;
        std::string out = console([&] { n = zv_init_get_flashchip_num(&pg.p); });
        EXPECT_EQ(n, c.message[0] ? 0 : 1);
        EXPECT_CONSOLE(out, std::string(c.message));
    }
    // The page as the fuzz target found it (after its 17 bytes of answers).
    std::string in = tavit_test::read_file(std::string(TAVIT_SOURCE_DIR) + "/fuzz/corpus/spilist/size-2gib");
    ASSERT_EQ(in.size(), 17u + SPI_LIST_PAGE_SIZE);
    std::vector<uint8_t> page(in.begin() + 17, in.end());
    spi_list_verdict_t v;
    EXPECT_EQ(spi_list_examine(page.data(), &v), 0);
    EXPECT_EQ(v.fault, SPI_LIST_SIZE_ABOVE_16M);
}

#ifdef TAVIT_SPILIST_BIN
// fuzz_spilist_build: the chip list builder handed its source to the TOML
// reader as it was.  The two bytes CF 84 reached a point the reader marks
// unreachable, "[" and a line break an assertion of its key parser (abort,
// or undefined behaviour without assertions), as did "a = [}" and a date
// with a lone digit after it (also with an "=" inside the date's value) two
// of its value parser; and a 2 GiB entry was
// built into a list.  Each is refused with its reason and no list is written.
TEST(FuzzRegress, ListBuilderRefusesTheFoundSources)
{
    struct Case {
        const char* file;
        const char* says;
    } cases[] = {
        {"crash-non-ascii-cf84.toml", ": line 1, column 1: non-ASCII character (chip lists are ASCII text)\n"},
        {"crash-header-without-name.toml", ": line 1, column 1: table header without a name\n"},
        {"crash-array-value-brace.toml", ": line 1, column 6: \"}\" where an array value belongs\n"},
        {"crash-date-then-digit.toml", ": line 1, column 14: a date followed by a lone digit\n"},
        {"crash-date-then-digit-equals.toml", ": line 1, column 14: a date followed by a lone digit\n"},
        {"crash-date-then-digit-brace.toml", ": line 1, column 14: a date followed by a lone digit\n"},
        {"crash-date-then-digit-quote.toml", ": line 1, column 14: a date followed by a lone digit\n"},
        {"size-2gib.toml",
         ": chip 0 (huge): size 0x80000000 is above 16 MiB (0x1000000), what 3-byte addresses reach\n"},
    };
    tavit_test::TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string src = std::string(TAVIT_SOURCE_DIR) + "/fuzz/corpus/spilist_build/" + c.file;
        tavit_test::RunResult r = tavit_test::run_tool(TAVIT_SPILIST_BIN, {"build", src, dir.file("out.bin")});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, src + c.says);
        EXPECT_FALSE(std::ifstream(dir.file("out.bin")).good());
    }
    // The seed beside them builds.
    const std::string ok = std::string(TAVIT_SOURCE_DIR) + "/fuzz/corpus/spilist_build/two-chips.toml";
    EXPECT_EQ(tavit_test::run_tool(TAVIT_SPILIST_BIN, {"build", ok, dir.file("out.bin")}).status, 0);
}
#endif
