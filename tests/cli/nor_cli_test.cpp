// Parallel NOR end to end on tavit-sim: LUSKA (JEDEC chips behind the NOR
// command engine) and HALMI (byte-mode CFI chips), driven through the command
// line as a user would, with the flash contents checked in the machine's
// backing images.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "run_tool.h"

using tavit_test::RunOptions;
using tavit_test::RunResult;
using tavit_test::TempDir;

namespace {

#ifdef TAVIT_SIM_BIN
const char* const kSim = TAVIT_SIM_BIN;
#else
// A null path makes SetUp skip the tests, so the program still builds and runs where the emulator
// was not built.
const char* const kSim = nullptr;
#endif

// Built from the iterator range and not from a C string, so zero bytes inside the data do not cut
// it short.
std::string bytes(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

// The seed fixes the whole sequence, as the C++ standard prescribes the output of mt19937. A
// failing test therefore fails again with the same bytes. Different seeds keep the old chip
// contents and the new image apart.
std::vector<uint8_t> random_bytes(size_t n, unsigned seed)
{
    std::mt19937 g(seed);
    std::vector<uint8_t> v(n);
    for (auto& b : v)
        b = static_cast<uint8_t>(g());
    return v;
}

std::vector<uint8_t> file_bytes(const std::string& path)
{
    std::string s = tavit_test::read_file(path);
    return std::vector<uint8_t>(s.begin(), s.end());
}

// `fmt` must hold exactly one conversion for an unsigned long. The default gives lower-case digits
// without prefix or padding, so 0x45 becomes "45" and callers put "0x" in front themselves. The
// listing test passes "%08lX" to get eight upper-case digits. The buffer has room for the 16
// digits of a 64-bit value.
std::string hex(unsigned long v, const char* fmt = "%lx")
{
    char buf[32];
    std::snprintf(buf, sizeof buf, fmt, v);
    return buf;
}

// One controller of a machine file.
struct Ctl {
    // The defaults describe a LUSKA controller on bus 3 with neither chip attached. A test that
    // needs a second controller must move one of them to another location.
    std::string location = "0000:03:00.0";
    std::string id = "1e7a:7a04";
    std::string family = "luska";
    std::string spi_chip;           // empty: no SPI chip
    std::string nor;                // TOML of [controller.nor] without image; empty: none
    std::string nor_image;          // backing file name
    std::string nor_faults;         // TOML of [[controller.nor.faults]] entries
};

class NorSim : public testing::Test {
protected:
    TempDir dir;

    // GTEST_SKIP returns from SetUp and gtest then leaves out the test body, so the tests need no
    // check of their own. Without TAVIT_SPILIST_BIN the second skip is unconditional and the copy
    // below is not reached.
    void SetUp() override
    {
        if (kSim == nullptr)
            GTEST_SKIP() << "tavit-sim is not built";
#ifndef TAVIT_SPILIST_BIN
        GTEST_SKIP() << "the chip list (spilist.bin) is not built";
#endif
        // The copy goes into the folder that run() uses as the working directory of the tool.
        ASSERT_TRUE(tavit_test::copy_file(std::string(TAVIT_BINARY_DIR) + "/spilist.bin", dir.file("spilist.bin")));
    }

    // Each call replaces machine.toml, which lets one test loop over several chips in the same
    // folder. Backing images of earlier calls stay there until a test overwrites them.
    void machine(const std::vector<Ctl>& ctls)
    {
        std::string t;
        for (const Ctl& c : ctls) {
            t += "[[controller]]\nlocation = \"" + c.location + "\"\nid = \"" + c.id + "\"\nfamily = \"" +
                 c.family + "\"\n";
            // The image is named after the two bus digits of the location: "0000:03:00.0" gives
            // substr(5, 2) = "03" and so spi-03.bin. Controllers on different buses thus get
            // different files.
            if (!c.spi_chip.empty())
                t += "[controller.spi]\nchip = \"" + c.spi_chip + "\"\nimage = \"spi-" + c.location.substr(5, 2) +
                     ".bin\"\n";
            if (!c.nor.empty()) {
                // `image` has to come before the faults. A [[controller.nor.faults]] header opens
                // a new TOML table, and a key written after it would belong to the fault and not
                // to the NOR chip.
                t += "[controller.nor]\n" + c.nor + "\nimage = \"" + c.nor_image + "\"\n";
                t += c.nor_faults;
            }
        }
        tavit_test::write_file(dir.file("machine.toml"), t);
    }

    // console: on a terminal, where every erased sector is shown; with
    // `stats`, the emulator's statistics go to that file
    RunResult run(const std::vector<std::string>& args, bool console = false, const std::string& stats = "")
    {
        RunOptions o;
        o.cwd = dir.path();
        o.env["TAVIT_SIM_MACHINE"] = dir.file("machine.toml");
        if (!stats.empty())
            o.env["TAVIT_SIM_STATS"] = stats;
        // Standard input is either closed or a terminal, never an ordinary pipe. Commands that ask
        // before they change the flash are therefore given -y.
        o.stdin_closed = !console;
        o.use_pty = console;
        return tavit_test::run_tool(kSim, args, o);
    }

    // The progress of an erase on a console shows these sectors in this
    // order, each on a clean line.
    static std::string sectors_shown(const std::string& out, const std::vector<int>& sectors)
    {
        // A clean line is a carriage return, 56 blanks over the previous text and, in the pattern
        // below, a second carriage return before the new text.
        const std::string blank = "\r" + std::string(56, ' ');
        size_t at = 0;
        for (int s : sectors) {
            // The blank after the number ends it, so sector 7 does not match "Erase block 70".
            // Each search starts just behind the previous match, which is what enforces the order.
            // Sectors shown in between but not listed go unnoticed, so a test that must exclude
            // one looks for it separately.
            size_t p = out.find(blank + "\rErase block " + hex(s) + " ", at);
            if (p == std::string::npos)
                return "sector " + hex(s) + " not shown in order";
            at = p + 1;
        }
        // Success is the empty string, so that a caller's EXPECT_EQ with "" prints the reason when
        // it fails.
        return "";
    }

    // Creates a backing image of `size` random bytes (the chip holds old data).
    std::vector<uint8_t> old_contents(const std::string& name, size_t size, unsigned seed)
    {
        std::vector<uint8_t> v = random_bytes(size, seed);
        tavit_test::write_file(dir.file(name), bytes(v));
        return v;
    }
};

struct JedecChip {
    const char* name;
    uint32_t id;
    // In bytes. The write tests create the backing image with this size, and it has to agree with
    // the size the tool lists.
    uint32_t size;
};
const JedecChip kJedec[] = {
    {"MX29LV640EB", 0x22CB00C2, 0x800000}, {"MX29LV640ET", 0x22C900C2, 0x800000},
    {"M29W640FB", 0x22FD0020, 0x800000},   {"M29W640FT", 0x22ED0020, 0x800000},
    {"S29GL064N", 0x227E0001, 0x800000},   {"K8P2815UQB", 0x257E00EC, 0x400000},
};

// Location, identifier and family stay at the defaults of Ctl. With two controllers the caller
// must pass different image names, or both chips would share one backing file.
Ctl luska(const std::string& chip, const std::string& image = "nor.bin")
{
    Ctl c;
    c.nor = "chip = \"" + chip + "\"";
    c.nor_image = image;
    return c;
}

// Takes raw TOML because a chip is given in one of two ways: by its geometry, as in cfi = { size =
// ..., sector = ... }, or by name, as in chip = "...".
Ctl halmi_cfi(const std::string& nor_toml, const std::string& image = "nor.bin")
{
    Ctl c;
    c.id = "1e7a:7a01";
    c.family = "halmi";
    c.nor = nor_toml;
    c.nor_image = image;
    return c;
}

// ---- identification and listing --------------------------------------------------

TEST_F(NorSim, EachKnownJedecChipIsIdentifiedAndListed)
{
    for (const JedecChip& chip : kJedec) {
        // An image name per chip keeps the backing files apart, since the chips do not all have
        // the same size.
        machine({luska(chip.name, std::string(chip.name) + ".bin")});
        RunResult r = run({"-l"});
        EXPECT_EQ(r.status, 0) << chip.name << r.err;
        EXPECT_NE(r.out.find("\ndwTmp = (0x" + hex(chip.id) + ").\n"), std::string::npos) << chip.name << r.out;
        // The same identifier appears in two forms. The dwTmp line has lower-case digits with 0x
        // (0x22cb00c2), the listing has eight upper-case digits without it (22CB00C2).
        EXPECT_NE(r.out.find(" cs0:NOR FLASH Chip Whole Size=" + hex(chip.size, "%lX") + ", ID[" +
                             hex(chip.id, "%08lX") + "].\n"),
                  std::string::npos)
            << chip.name << r.out;
        EXPECT_EQ(r.out.find("No found any NOR Flash dev"), std::string::npos) << chip.name;
    }
}

TEST_F(NorSim, HalmiCfiChipIsIdentifiedAndListed)
{
    machine({halmi_cfi("cfi = { size = 0x80000, sector = 0x10000 }")});
    RunResult r = run({"-l"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(" cs0:NOR FLASH Chip Whole Size=80000, ID[40595251].\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("dwTmp"), std::string::npos);
}

TEST_F(NorSim, MissingNorChip)
{
    Ctl h = halmi_cfi("");
    h.nor.clear();
    Ctl l;
    l.location = "0000:04:00.0";
    // Both `nor` and `spi_chip` are empty here, so machine() writes two controllers without any
    // flash table.
    machine({h, l});
    RunResult r = run({"-l"});
    // Only the LUSKA adapter reports its missing NOR chip.
    size_t first = r.out.find("\nNo found any NOR Flash dev...1282\n");
    EXPECT_NE(first, std::string::npos) << r.out;
    // The second search starts one character behind the first match and must find nothing, which
    // proves that the message comes once. Had the first search failed, npos + 1 would wrap to 0
    // and this one would simply scan from the start again.
    EXPECT_EQ(r.out.find("\nNo found any NOR Flash dev...1282\n", first + 1), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("No detected any Flash Chip,"), std::string::npos) << r.out;
}

TEST_F(NorSim, UnknownIdentifierIsNotIdentified)
{
    Ctl c = luska("MX29LV640EB");
    // The chip is present and answers, but with an identifier that is not in the chip list. The
    // raw value must be printed and the adapter still be reported as having no NOR chip.
    c.nor_faults = "[[controller.nor.faults]]\nkind = \"wrong-id\"\nid = 0x12345678\n";
    machine({c});
    RunResult r = run({"-l"});
    EXPECT_NE(r.out.find("\ndwTmp = (0x12345678).\n\n(0x0)\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\nNo found any NOR Flash dev...1282\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("NOR FLASH Chip Whole Size"), std::string::npos);
}

TEST_F(NorSim, ChipSelectOptionBringsUpOnlyThatSide)
{
    Ctl c = luska("MX29LV640EB");   // no SPI chip: its bring-up says so
    machine({c});
    // Chip select 0 is the NOR side and 1 the SPI side. Each side leaves its own trace in the
    // output, dwTmp or the missing SPI chip, so the absence of the other trace shows that the
    // other side was not brought up.
    RunResult r0 = run({"-l", "-csid", "0"});
    EXPECT_NE(r0.out.find("dwTmp"), std::string::npos) << r0.out;
    EXPECT_EQ(r0.out.find("No found any SPI Flash dev"), std::string::npos) << r0.out;
    RunResult r1 = run({"-l", "-csid", "1"});
    EXPECT_EQ(r1.out.find("dwTmp"), std::string::npos) << r1.out;
    EXPECT_NE(r1.out.find("\nNo found any SPI Flash dev...1872\n"), std::string::npos) << r1.out;
    EXPECT_EQ(r1.out.find("No found any NOR Flash dev"), std::string::npos) << r1.out;
}

// ---- write and read back ------------------------------------------------------------

struct WriteCase {
    const char* chip;
    uint32_t addr;
    uint32_t size;
};


TEST_F(NorSim, LuskaWritesRandomImagesAtAnyAddress)
{
    // The ranges are picked for their ends. 0x7EF00F + 0x10FF0 = 0x7FFFFF and 0x3EF001 + 0x10FFE =
    // 0x3FFFFF stop one byte short of the chip's end, while 0x7FFF01 + 0xFF = 0x800000 reaches it
    // exactly. Odd starts and lengths force the tool to merge the new bytes with the old ones at
    // both edges.
    const WriteCase cases[] = {
        {"MX29LV640EB", 0, 0x20000},        {"MX29LV640EB", 0x7E3, 0x2345},   // bottom boot sectors
        {"M29W640FB", 0x1001, 0x10001},     {"M29W640FT", 0x7EF00F, 0x10FF0},  // boot sectors, odd ends
        {"K8P2815UQB", 0x3EF001, 0x10FFE},  {"S29GL064N", 0x7FFF01, 0xFF},
    };
    unsigned seed = 1;
    for (const WriteCase& c : cases) {
        // `chip` of a case must be spelled as in kJedec. A name that is not found leaves the size
        // at 0, and the backing image would be created empty.
        uint32_t chip_size = 0;
        for (const JedecChip& j : kJedec)
            if (std::string(j.name) == c.chip)
                chip_size = j.size;
        machine({luska(c.chip)});
        std::vector<uint8_t> before = old_contents("nor.bin", chip_size, seed++);
        std::vector<uint8_t> img = random_bytes(c.size, seed++);
        tavit_test::write_file(dir.file("img.bin"), bytes(img));
        RunResult w = run({"-wbf", "img.bin", "-addr", "0x" + hex(c.addr), "-y"});
        EXPECT_NE(w.out.find("\nWrite file is successful!!"), std::string::npos) << c.chip << w.out;

        std::vector<uint8_t> after = file_bytes(dir.file("nor.bin"));
        ASSERT_EQ(after.size(), chip_size);
        // The expected chip is the old contents with the image laid over them. This also checks
        // the bytes that share a sector with the range but lie outside it: the erase destroys them
        // and the tool has to put them back.
        std::vector<uint8_t> want = before;
        std::copy(img.begin(), img.end(), want.begin() + c.addr);
        size_t diff = 0;
        // Finds the first differing offset, so that a failure names one address and does not dump
        // megabytes. Equal contents run to want.size(). The size check above keeps the index
        // inside `after`.
        while (diff < want.size() && want[diff] == after[diff])
            diff++;
        EXPECT_EQ(diff, want.size()) << c.chip << " first difference at 0x" << hex(diff);

        // Reading back through the tool tests its read path on its own, as the backing image has
        // already shown what the chip holds.
        RunResult rd = run({"-rfb", "back.bin", "-addr", "0x" + hex(c.addr), "-sz", "0x" + hex(c.size)});
        EXPECT_NE(rd.out.find("Read file is successful!!"), std::string::npos) << rd.out;
        EXPECT_TRUE(file_bytes(dir.file("back.bin")) == img) << c.chip;
    }
}

TEST_F(NorSim, HalmiWritesRandomImagesAtAnyAddress)
{
    // The second case runs from 0x3FFD to 0x8004 and so crosses both 0x4000 and 0x8000. The last
    // one ends exactly at the chip's end: 0x6F0FF + 0x10F01 = 0x80000.
    struct {
        const char* nor;
        uint32_t size, addr, len;
    } cases[] = {
        {"cfi = { size = 0x80000, sector = 0x10000 }", 0x80000, 0, 0x8000},
        {"cfi = { size = 0x80000, sector = 0x10000 }", 0x80000, 0x3FFD, 0x4007},   // across a window segment
        {"chip = \"MX29LV400CB\"", 0x80000, 0x3001, 0x5FFF},              // boot regions
        {"chip = \"MX29LV400CT\"", 0x80000, 0x6F0FF, 0x10F01},
    };
    unsigned seed = 100;
    for (auto& c : cases) {
        machine({halmi_cfi(c.nor)});
        std::vector<uint8_t> before = old_contents("nor.bin", c.size, seed++);
        std::vector<uint8_t> img = random_bytes(c.len, seed++);
        tavit_test::write_file(dir.file("img.bin"), bytes(img));
        RunResult w = run({"-wbf", "img.bin", "-addr", "0x" + hex(c.addr), "-nochk", "-y"});
        EXPECT_NE(w.out.find("\nWrite file is successful!!"), std::string::npos) << c.nor << w.out << w.err;
        std::vector<uint8_t> after = file_bytes(dir.file("nor.bin"));
        std::vector<uint8_t> want = before;
        std::copy(img.begin(), img.end(), want.begin() + c.addr);
        EXPECT_TRUE(after == want) << c.nor;
        RunResult rd = run({"-rfb", "back.bin", "-addr", "0x" + hex(c.addr), "-sz", "0x" + hex(c.len)});
        EXPECT_TRUE(file_bytes(dir.file("back.bin")) == img) << c.nor;
    }
}

TEST_F(NorSim, FailedWordProgramRollsBack)
{
    Ctl c = luska("MX29LV640EB");
    // With times = 1 the program at 0x23000 fails once and then works, so the tool's second
    // attempt can succeed.
    c.nor_faults = "[[controller.nor.faults]]\nkind = \"program-fail\"\naddress = 0x23000\ntimes = 1\n";
    machine({c});
    std::vector<uint8_t> before = old_contents("nor.bin", 0x800000, 7);
    std::vector<uint8_t> img = random_bytes(0x20000, 8);
    tavit_test::write_file(dir.file("img.bin"), bytes(img));
    RunResult w = run({"-wbf", "img.bin", "-addr", "0x20000", "-y"});
    EXPECT_NE(w.out.find("\nWrite file is fail!!(00023000, 00001000)\n"), std::string::npos) << w.out;
    // The roll back size is the distance from the start of the write to the failure: 0x23000 -
    // 0x20000 = 0x3000. The message has to be followed by a complete write, which the comparison
    // of the whole chip confirms.
    EXPECT_NE(w.out.find("\nRoll Back Size(00003000)\n"), std::string::npos) << w.out;
    EXPECT_NE(w.out.find("\nWrite file is successful!!"), std::string::npos) << w.out;
    std::vector<uint8_t> want = before;
    std::copy(img.begin(), img.end(), want.begin() + 0x20000);
    EXPECT_TRUE(file_bytes(dir.file("nor.bin")) == want);
}

// ---- erase -----------------------------------------------------------------------------

TEST_F(NorSim, SectorEraseOverBootSectorsShowsEachSector)
{
    machine({luska("K8P2815UQB")});
    std::vector<uint8_t> before = old_contents("nor.bin", 0x400000, 9);
    // Run on a terminal because the tool shows every erased sector only there. The range 0x3EF000
    // to 0x3FF000 starts inside sector 0x45 and ends inside the last boot sector, 0x77. Sectors
    // are erased whole, so everything from 0x3E0000 to the chip's end must read 0xFF.
    RunResult r = run({"-se", "-addr", "0x3EF000", "-sz", "0x10000", "-y"}, true);
    EXPECT_EQ(sectors_shown(r.out, {0x45, 0x70, 0x71, 0x72, 0x73, 0x74, 0x75, 0x76, 0x77}), "") << r.out;
    std::vector<uint8_t> after = file_bytes(dir.file("nor.bin"));
    for (uint32_t a = 0; a < 0x400000; a++) {
        uint8_t expect = a >= 0x3E0000 ? 0xFF : before[a];   // sector 0x45 starts at 0x3E0000
        if (after[a] != expect) {
            ADD_FAILURE() << "byte 0x" << hex(a);
            break;
        }
    }
}

TEST_F(NorSim, SectorEraseCoversEveryBootBlockOfACfiChip)
{
    for (const char* chip : {"MX29LV400CB", "MX29LV400CT"}) {
        machine({halmi_cfi(std::string("chip = \"") + chip + "\"")});
        std::vector<uint8_t> before = old_contents("nor.bin", 0x80000, 10);
        bool top = std::string(chip) == "MX29LV400CT";
        // `lo` is the 64 KiB region that holds the boot blocks, at the bottom or at the top of the
        // chip. The erase asks for lo + 0x100 up to lo + 0xFF00, so the first and the last block
        // are touched only in part and must still be erased completely.
        uint32_t lo = top ? 0x70000 : 0, hi = lo + 0x10000;
        RunResult r = run({"-se", "-addr", "0x" + hex(lo + 0x100), "-sz", "0xFE00", "-y"});
        std::vector<uint8_t> after = file_bytes(dir.file("nor.bin"));
        uint32_t bad = 0;
        for (uint32_t a = lo; a < hi; a++)
            bad += after[a] != 0xFF;
        EXPECT_EQ(bad, 0u) << chip << r.out;
        // For the bottom-boot chip `lo` is 0 and this compares nothing. For the top-boot chip the
        // same is true of the next line, where `hi` is the chip's end.
        EXPECT_TRUE(std::equal(after.begin(), after.begin() + lo, before.begin())) << chip;
        EXPECT_TRUE(std::equal(after.begin() + hi, after.end(), before.begin() + hi)) << chip;
    }
}

TEST_F(NorSim, WipeWholeChip)
{
    machine({luska("MX29LV640ET")});
    // Random old data makes sure that the 0xFF bytes counted below come from the wipe and not from
    // a fresh image.
    old_contents("nor.bin", 0x800000, 11);
    RunResult r = run({"-wpa", "-y"});
    EXPECT_NE(r.out.find("Wipe whole Flash Chip...Ok!\n"), std::string::npos) << r.out;
    std::vector<uint8_t> after = file_bytes(dir.file("nor.bin"));
    EXPECT_EQ(std::count(after.begin(), after.end(), 0xFF), (long)after.size());
}

// The walk over a whole 8 MiB chip erases each of its 135 sectors once and
// adds next to nothing to the chip's own erase time: no operation, register
// access or wait beyond what the sector erases need.  (Its processor time is
// a figure of scripts/bench: luska-nor, sector erase.)
TEST_F(NorSim, EightMegabyteEraseWalkIsCheap)
{
    machine({luska("MX29LV640EB")});
    old_contents("nor.bin", 0x800000, 12);
    RunResult r = run({"-se", "-addr", "0", "-sz", "0x800000", "-y"}, true, dir.file("stats.json"));
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("\rErase block 86 "), std::string::npos);
    std::vector<uint8_t> img = file_bytes(dir.file("nor.bin"));
    EXPECT_EQ(std::count(img.begin(), img.end(), 0xFF), (long)img.size());
    std::string json = tavit_test::read_file(dir.file("stats.json"));
    auto stat = [&](const char* key) { return tavit_test::stat_value(json, key); };
    // 8 boot sectors of 8 KiB and 127 sectors of 64 KiB make up the 8 MiB. The numbering starts at
    // 0, so the last of the 135 sectors is 134 = 0x86, the one looked for above.
    const unsigned long long sectors = 8 + 127;
    // one engine operation per sector erase, and a few for identification and resets
    EXPECT_GE(stat("nor_operations"), sectors) << json;
    EXPECT_LE(stat("nor_operations"), sectors + 10) << json;
    // At most 32 register writes per sector, 4320 in total. Polling or programming per word would
    // go far beyond that.
    EXPECT_LE(stat("mmio_writes"), sectors * 32) << json;
    // the chip's busy time (0.7 s per sector) plus well under 1 %: a walk that
    // touched the chip per byte or per word would add seconds
    EXPECT_EQ(stat("chip_busy_ns"), sectors * 700000000ull) << json;
    // 135 sectors of 0.7 s are 94.5 s of emulated time, so the walk itself may add at most 0.945
    // s.
    EXPECT_LE(stat("virtual_ns"), stat("chip_busy_ns") + stat("chip_busy_ns") / 100) << json;
}

// ---- two adapters -------------------------------------------------------------------

TEST_F(NorSim, TwoAdaptersOfDifferentChipsEachUseTheirOwn)
{
    Ctl a = luska("K8P2815UQB", "nor-a.bin");
    Ctl b = luska("MX29LV640EB", "nor-b.bin");
    b.location = "0000:04:00.0";
    machine({a, b});
    std::vector<uint8_t> old_a = old_contents("nor-a.bin", 0x400000, 13);
    std::vector<uint8_t> old_b = old_contents("nor-b.bin", 0x800000, 14);

    // A write that fits only the larger chip.
    std::vector<uint8_t> img = random_bytes(0x1000, 15);
    tavit_test::write_file(dir.file("img.bin"), bytes(img));
    // 0x500000 lies beyond the 4 MiB chip and inside the 8 MiB one. The refusal on one adapter
    // must neither change its flash nor keep the other from being written.
    RunResult w = run({"-wbf", "img.bin", "-addr", "0x500000", "-adid", "ALL", "-y"});
    EXPECT_NE(w.out.find("Address(0x500000) + File Size(0x1000) > Flash Size(0x400000)\n"), std::string::npos)
        << w.out;
    EXPECT_NE(w.out.find("\nWrite file is successful!!"), std::string::npos) << w.out;
    EXPECT_TRUE(file_bytes(dir.file("nor-a.bin")) == old_a);
    std::vector<uint8_t> want_b = old_b;
    std::copy(img.begin(), img.end(), want_b.begin() + 0x500000);
    EXPECT_TRUE(file_bytes(dir.file("nor-b.bin")) == want_b);

    // Each numbers its own sectors: boot sectors on the first, 64 KiB on the second
    // (the adapters may be listed in either order).
    RunResult e = run({"-se", "-addr", "0x3EF000", "-sz", "0x10000", "-adid", "ALL", "-y"}, true);
    // The lines end in "\r\n" because this run is on a terminal.
    size_t at_a = e.out.find("Bus=3, Dev=0, Fun=0, cs0 NOR flash ID 257E00EC, 4 MiB\r\n");
    size_t at_b = e.out.find("Bus=4, Dev=0, Fun=0, cs0 NOR flash ID 22CB00C2, 8 MiB\r\n");
    ASSERT_NE(at_a, std::string::npos) << e.out;
    ASSERT_NE(at_b, std::string::npos) << e.out;
    // Cuts the output at the two adapter headings. The part of the adapter listed first ends where
    // the other begins, and the later one runs to the end of the output.
    std::string out_a = at_a < at_b ? e.out.substr(at_a, at_b - at_a) : e.out.substr(at_a);
    std::string out_b = at_b < at_a ? e.out.substr(at_b, at_a - at_b) : e.out.substr(at_b);
    EXPECT_EQ(sectors_shown(out_a, {0x45, 0x70, 0x71, 0x72, 0x73, 0x74, 0x75, 0x76, 0x77}), "") << out_a;
    // With 8 boot sectors in the first 64 KiB, the sector at 0x3E0000 has the number 8 + 0x3E - 1
    // = 0x45, and the next one is 0x46. Sector 0x70 would mean that the first chip's sector table
    // was used for this chip.
    EXPECT_EQ(sectors_shown(out_b, {0x45, 0x46}), "") << out_b;
    EXPECT_EQ(out_b.find("Erase block 70"), std::string::npos) << out_b;
    std::vector<uint8_t> b_after = file_bytes(dir.file("nor-b.bin"));
    for (uint32_t x = 0x3E0000; x < 0x400000; x++)
        ASSERT_EQ(b_after[x], 0xFF) << hex(x);
}

}  // namespace
