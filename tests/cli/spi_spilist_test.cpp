// tavit-spilist build / check / dump, run as a user would.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "run_tool.h"

using tavit_test::read_file;
using tavit_test::run_tool;
using tavit_test::TempDir;
using tavit_test::write_file;

namespace {

// The paths come from macros that the build must define. Tests read the delivered source and list
// in place and write only into their own temporary folders.
const std::string kTool = TAVIT_SPILIST_BIN;
const std::string kToml = std::string(TAVIT_SOURCE_DIR) + "/data/spi-chips.toml";
const std::string kBuilt = std::string(TAVIT_BINARY_DIR) + "/spilist.bin";

// Entry i of the page begins at 128 + 44 i; fields: id_count 0, id 1..15,
// size 16, sect_size 20, block_size 24, cmds 28.
size_t entry(int i) { return 128 + 44 * (size_t)i; }

// Stores v low byte first, as the page's fields are laid out: 0x1800 becomes 00 18 00 00. There is
// no bounds check, so off + 3 must lie inside p.
void put32(std::string& p, size_t off, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        p[off + i] = (char)(v >> (8 * i));
}

// Makes the first 2944 bytes sum to 0 modulo 256 again, so that a damaged page can be refused for
// its damage and not for its checksum. The page must be at least 2944 bytes long.
void reseal(std::string& p)
{
    // The old checksum must not count towards the sum from which the new one is derived.
    p[5] = 0;
    unsigned s = 0;
    for (size_t i = 0; i < 2944; i++)
        s += (uint8_t)p[i];
    // A sum ending in 0x30 gives 0xD0, and 0x30 + 0xD0 = 0x100. A sum ending in 0x00 gives 0x100,
    // which the cast cuts to 0.
    p[5] = (char)(0x100 - (s & 0xFF));
}

}  // namespace

// Compares a fresh build with the list of the build tree byte for byte, then checks that one.
TEST(SpiListTool, BuildsTheDeliveredListAndAcceptsIt)
{
    TempDir dir;
    auto r = run_tool(kTool, {"build", kToml, dir.file("out.bin")});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    std::string page = read_file(dir.file("out.bin"));
    ASSERT_EQ(page.size() % 2944u, 0u);   // the chip page, then the methods' pages
    EXPECT_EQ(page, read_file(kBuilt));   // the build's spilist.bin is this list

    r = run_tool(kTool, {"check", kBuilt});
    EXPECT_EQ(r.status, 0);
    // The whole output is compared, so adding a chip to the source changes the counts expected
    // here. The first page is full at 63 chips: it has room for 64 entries, and one of size 0 must
    // end the list.
    EXPECT_EQ(r.out, "SPI Flash chips list: 63 chips, accepted.\npages: 4 used of 4\n"
                     "chips: 76 (63 on the first page, which older builds read alone)\n");

    // Trailing bytes after the page are ignored, as the loader does.
    write_file(dir.file("long.bin"), page + std::string(1000, '\x5A'));
    EXPECT_EQ(run_tool(kTool, {"check", dir.file("long.bin")}).status, 0);
}

// Each case puts one kind of damage into a copy of the good list and expects status 1 and exactly
// one reason on standard output.
TEST(SpiListTool, CheckRefusesBrokenListsWithTheReason)
{
    const std::string good = read_file(kBuilt);
    ASSERT_GE(good.size(), 2944u);
    struct Case {
        const char* name;
        std::function<void(std::string&)> damage;
        // False where resealing would spoil the case: it would undo the wrong checksum, and it
        // would read past the end of the 2943-byte file. The checksum case raises a byte sum of 0
        // by one, hence the 0x01 in its message.
        bool reseal;
        const char* out;
    } cases[] = {
        {"signature", [](std::string& p) { p[0] = 'X'; }, true,
         "SPI Flash chips list: signature is not \"LQTZ\".\n"},
        {"data length", [](std::string& p) { p[6] = 0x70; }, true,
         "SPI Flash chips list: data length is 0x0B70, not 0x0B74.\n"},
        {"page code", [](std::string& p) { p[4] = (char)0xFE; }, true,
         "SPI Flash chips list: page code is 0xFE, not 0xFF.\n"},
        {"version", [](std::string& p) { p[10] = 1; p[11] = 0; }, true,
         "SPI Flash chips list: version 1.0 is not above 1.0.\n"},
        {"checksum", [](std::string& p) { p[5] = (char)(p[5] + 1); }, false,
         "SPI Flash chips list: byte sum of the page is 0x01, not 0.\n"},
        {"no chips", [](std::string& p) { put32(p, entry(0) + 16, 0); }, true,
         "SPI Flash chips list: names no chip (entry 0 has size 0).\n"},
        {"64 chips",
         [](std::string& p) {
             // Gives every slot a size, including the one that ended the list. The last slot ends
             // at 128 + 44 * 64 = 2944, exactly the end of the page. Sector and block sizes are
             // set to valid values too, so that only the absent end marker is wrong.
             for (int i = 0; i < 64; i++) {
                 put32(p, entry(i) + 16, 0x80000);
                 put32(p, entry(i) + 20, 0x1000);
                 put32(p, entry(i) + 24, 0x10000);
             }
         },
         true, "SPI Flash chips list: all 64 entries in use, no entry of size 0 ends the list.\n"},
        {"sector size 0", [](std::string& p) { put32(p, entry(3) + 20, 0); }, true,
         "SPI Flash chips list: entry 3 (ID EF 40 14): sector size 0x0 is not a power of two.\n"},
        {"sector size 0x1800", [](std::string& p) { put32(p, entry(16) + 20, 0x1800); }, true,
         "SPI Flash chips list: entry 16 (ID 1F 44 00): sector size 0x1800 is not a power of two.\n"},
        {"block size 0x30000", [](std::string& p) { put32(p, entry(0) + 24, 0x30000); }, true,
         "SPI Flash chips list: entry 0 (ID EF 30 13): block size 0x30000 is not a power of two.\n"},
        // a whole-chip erase over this entry would walk and blank-check 4 GiB
        {"size 0xFFFFFFFF",
         [](std::string& p) {
             // Three ID bytes, EF 30 13, which the expected message prints back.
             p[entry(0)] = 3;
             p[entry(0) + 1] = (char)0xEF;
             p[entry(0) + 2] = 0x30;
             p[entry(0) + 3] = 0x13;
             // The remainder by the sector size 0x1000 is 0xFFF, so the size is refused although
             // sector and block size are both powers of two.
             put32(p, entry(0) + 16, 0xFFFFFFFF);
             put32(p, entry(0) + 20, 0x1000);
             put32(p, entry(0) + 24, 0x10000);
         },
         true, "SPI Flash chips list: entry 0 (ID EF 30 13): size 0xFFFFFFFF is not a whole number of sectors of 0x1000.\n"},
        {"short file", [](std::string& p) { p.resize(2943); }, false,
         "SPI Flash chips list: the file has 2943 bytes, a list page needs 2944.\n"},
    };
    TempDir dir;
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new copy for each case keeps the damage of one from reaching the next.
        std::string p = good;
        c.damage(p);
        if (c.reseal)
            reseal(p);
        write_file(dir.file("l.bin"), p);
        auto r = run_tool(kTool, {"check", dir.file("l.bin")});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, c.out);
    }
    auto r = run_tool(kTool, {"check", dir.file("missing.bin")});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("cannot be opened"), std::string::npos);
}

// Rows are searched for with their exact spacing, so a change of column widths or opcodes in the
// dump shows up here.
TEST(SpiListTool, DumpPrintsTheTable)
{
    auto r = run_tool(kTool, {"dump", kBuilt});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("read-ID opcodes: 9F\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("  3  EF 40 14     00100000  00001000  00010000   06   04   05   01   03   02   20   C7   9F   D8  W25Q80          page 256  wren   bp, restored\n"),
              std::string::npos)
        << r.out;
    // The three-byte ID 1F 44 00 has to stand before the two-byte 1F 44 of entry 17. In the other
    // order the shorter ID would match first and hide it, which the build refuses.
    EXPECT_NE(r.out.find(" 16  1F 44 00     00080000  00001000  00001000   06   04   05   01   03   02   20   C7   9F   20"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find(" 17  1F 44        00080000  00001000  00010000"), std::string::npos) << r.out;
    // This part's sector erase is D7, where the W25Q80 row above has 20.
    EXPECT_NE(r.out.find(" 28  7F 9D 7E     00080000  00001000  00010000   06   04   05   01   03   02   D7"),
              std::string::npos)
        << r.out;
    // 76 chip rows and the second chip page's mark.
    size_t rows = 0;
    // Counts the lines that begin with a space, provided a newline comes before them.
    for (size_t at = r.out.find("\n "); at != std::string::npos; at = r.out.find("\n ", at + 1))
        rows++;
    EXPECT_EQ(rows, 78u);   // title, 76 chips, "-- page 2 --"
}

// Every faulty source must give status 1, its reason on standard error and no output file.
TEST(SpiListTool, BuildRefusesBadSources)
{
    // A complete valid header, so that the chip text added by a case is what gets refused. The
    // read-ID case leaves it out on purpose.
    const std::string head = "format_version = \"1.1\"\nread_id_opcodes = [0x9F]\n"
                             "[default_opcodes]\nwren = 6\nrdsr = 5\nwrsr = 1\nread = 3\nprogram = 2\n"
                             "sector_erase = 0x20\nchip_erase = 0xC7\nblock_erase = 0xD8\n";
    // The id argument is the inside of the brackets. The extra text lands in the same chip table,
    // so it can add a key or replace a default opcode for this chip. The fixed size 0x80000 is 128
    // sectors or 8 blocks; the 0x88000 of a case below is 136 whole sectors but 8.5 blocks.
    auto chip = [](const std::string& name, const std::string& id, const std::string& extra) {
        return "[[chip]]\nname = \"" + name + "\"\nid = [" + id +
               "]\nsize = 0x80000\nsector_size = 0x1000\nblock_size = 0x10000\n" + extra;
    };
    struct Case {
        const char* name;
        std::string source;
        const char* says;
    } cases[] = {
        {"sector not power of two", head + "[[chip]]\nname = \"B\"\nid = [1]\nsize = 0x80000\nsector_size = 0x1800\n"
                                            "block_size = 0x10000\n",
         "chip 0 (B): sector_size must be a power of two"},
        {"size not whole sectors", head + "[[chip]]\nname = \"S\"\nid = [1]\nsize = 0xFFFFFFFF\nsector_size = 0x1000\n"
                                           "block_size = 0x10000\n",
         "chip 0 (S): size must be a whole number of sectors and of blocks"},
        {"size not whole blocks", head + "[[chip]]\nname = \"T\"\nid = [1]\nsize = 0x88000\nsector_size = 0x1000\n"
                                          "block_size = 0x10000\n",
         "chip 0 (T): size must be a whole number of sectors and of blocks"},
        {"hidden entry", head + chip("C", "0xEF, 0x40", "") + chip("D", "0xEF, 0x40, 0x14", ""),
         "chip 1 (D): hidden by chip 0 (C)"},
        {"unknown key", head + chip("E", "1", "erase_sektor = 0x20\n"), "unknown key \"erase_sektor\""},
        {"opcode range", head + chip("F", "1", "program = 0x102\n"), "program is out of range"},
        {"five ID bytes", head + chip("G", "1, 2, 3, 4, 5", ""), "id must list 0 to 4 bytes"},
        {"no read-ID", "[[chip]]\n", "read_id_opcodes: give 1 to 16 opcodes"},
        {"syntax", head + "[[chip]\n", "line"},
    };
    TempDir dir;
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(dir.file("c.toml"), c.source);
        auto r = run_tool(kTool, {"build", dir.file("c.toml"), dir.file("c.bin")});
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        // The cases share this output path, so a file left by one refusal would also fail the
        // cases after it.
        EXPECT_FALSE(std::ifstream(dir.file("c.bin")).good());
    }
    // A good source builds a list that the check accepts.
    write_file(dir.file("ok.toml"), head + chip("H", "0xEF, 0x40, 0x14", ""));
    // Shows that the header and the chip helper are valid by themselves, so the refusals above
    // come from what each case changed.
    ASSERT_EQ(run_tool(kTool, {"build", dir.file("ok.toml"), dir.file("ok.bin")}).status, 0);
    auto r = run_tool(kTool, {"check", dir.file("ok.bin")});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "SPI Flash chips list: 1 chips, accepted.\npages: 2 used of 2\n");

    // A call without arguments and one with an unknown command must both fail.
    EXPECT_EQ(run_tool(kTool, {}).status, 1);
    EXPECT_EQ(run_tool(kTool, {"frobnicate", "x"}).status, 1);
}

// The tool takes spilist.bin from the working directory, else from its own
// folder, else from the installed data folder (<prefix>/share/tavit beside
// <prefix>/bin), and the listing names the file it took.
TEST(SpiListLookup, WorkingDirectoryThenProgramFolderThenDataFolder)
{
    // Builds a small installation under a temporary root and runs a copy of the program from it,
    // so that the program's folder and the data folder are found relative to that copy.
    TempDir t;
    char real[PATH_MAX];
    // The expected messages contain full paths, so they are built from a root with symbolic links
    // already resolved.
    ASSERT_NE(realpath(t.path().c_str(), real), nullptr);
    const std::string root = real;
    const std::string bin = root + "/usr/bin/", data = root + "/usr/share/tavit/", run = root + "/run/";
    // Parents come before children, because mkdir creates one level at a time.
    for (const std::string& d : {root + "/usr", bin, root + "/usr/share", data, run})
        ASSERT_EQ(mkdir(d.c_str(), 0755), 0) << d;
    const std::string sim = bin + "tavit-sim";
    ASSERT_TRUE(tavit_test::copy_file(TAVIT_SIM_BIN, sim));
    // Sets the execute permission explicitly, so the run does not depend on the copy keeping the
    // file mode.
    ASSERT_EQ(chmod(sim.c_str(), 0755), 0);
    const std::string list = read_file(kBuilt);

    struct Case {
        const char* name;
        std::vector<std::string> folders;   // where a spilist.bin lies
        int status;
        std::string first_line;
    } cases[] = {
        {"all three", {run, bin, data}, 0, "Chip list: spilist.bin (the working directory, 76 chips)."},
        {"program folder and data folder", {bin, data}, 0,
         "Chip list: " + bin + "spilist.bin (the program's folder, 76 chips)."},
        {"data folder", {data}, 0, "Chip list: " + data + "spilist.bin (the installed data folder, 76 chips)."},
        {"none", {}, 2, "The spilist.bin file can't open."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the lists of the case before, since one left in a folder searched earlier would
        // be taken first. A failed unlink is ignored, as the file need not exist.
        for (const std::string& d : {run, bin, data})
            unlink((d + "spilist.bin").c_str());
        for (const std::string& d : c.folders)
            write_file(d + "spilist.bin", list);
        tavit_test::RunOptions o;
        // The run folder is the working directory here and differs from the program's folder, so
        // the two lookups can be told apart.
        o.cwd = run;
        auto r = run_tool(sim, {"-l"}, o);
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        EXPECT_EQ(r.out.substr(0, r.out.find('\n')), c.first_line) << r.out;
        // With no list anywhere, the output must also name the places searched, in search order.
        if (c.status == 2)
            EXPECT_NE(r.out.find("It was looked for in the working directory, in " + bin + ", in " + data + ".\n"),
                      std::string::npos)
                << r.out;
    }
}
