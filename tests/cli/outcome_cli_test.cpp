// What the tool reports and leaves behind is what happened: Esc stops the
// command, named files survive a command that does not run, nothing ends
// silently, one run per adapter, adapter numbers in PCI address order.  All
// on tavit-sim.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "run_tool.h"

#ifdef TAVIT_SIM_BIN
namespace {

using tavit_test::RunOptions;
using tavit_test::RunResult;
using tavit_test::TempDir;

// Looked for as part of a line. Tests also check that it is absent, since a stopped or failed
// command must not claim success as well.
const char kWriteOk[] = "Write file is successful!!";
const char kReadOk[] = "Read file is successful!!";

// Returns a string, which can go straight to the file helpers and be compared with what they read.
// The same seed gives the same bytes in every run.
std::string random_bytes(size_t n, unsigned seed)
{
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto& c : s)
        c = char(gen());
    return s;
}

bool has(const std::string& text, const std::string& what)
{
    return text.find(what) != std::string::npos;
}

// A folder with a machine file, the built chip list and the chips' images.
class Machine {
public:
    // EXPECT and not ASSERT, because a fatal gtest assertion returns from the function and cannot
    // be used in a constructor. The text may be several pieces joined together, as a later
    // [[controller]] simply adds another adapter.
    explicit Machine(const std::string& toml)
    {
        tavit_test::write_file(dir_.file("machine.toml"), toml);
        EXPECT_TRUE(tavit_test::copy_file(std::string(TAVIT_BINARY_DIR) + "/spilist.bin", dir_.file("spilist.bin")));
    }
    std::string path(const std::string& name) const { return dir_.file(name); }
    // Returns what it wrote, so that a test can keep the old contents and compare the file with
    // them afterwards. An existing file of that name is replaced.
    std::string fill(const std::string& name, size_t size, unsigned seed) const
    {
        std::string data = random_bytes(size, seed);
        tavit_test::write_file(path(name), data);
        return data;
    }
    void put(const std::string& name, const std::string& data) const { tavit_test::write_file(path(name), data); }
    std::string read(const std::string& name) const { return tavit_test::read_file(path(name)); }
    // Asks for existence alone, so an empty file counts as existing.
    bool exists(const std::string& name) const { return access(path(name).c_str(), F_OK) == 0; }
    // keys: standard input, a pipe (closed when empty); typed at a terminal
    // when `console` (where Esc is looked for)
    RunOptions options(const std::string& esc = "", const std::string& keys = "", bool console = false) const
    {
        RunOptions o;
        o.cwd = dir_.path();
        o.env["TAVIT_SIM_MACHINE"] = path("machine.toml");
        // Left unset when empty, so a run without a planned Esc does not see the variable at all.
        if (!esc.empty())
            o.env["TAVIT_SIM_ESC"] = esc;
        o.use_pty = console;
        // There are three kinds of input: closed when there are no keys, a pipe that holds the
        // keys, or a terminal. A terminal is not closed even without keys, since the tool then has
        // a place where Esc could be typed.
        if (keys.empty() && !console)
            o.stdin_closed = true;
        else
            o.stdin_data = keys;
        return o;
    }
    RunResult run(const std::vector<std::string>& args, const std::string& esc = "", const std::string& keys = "",
                  bool console = false) const
    {
        // Each call is a new process on the same folder. The flash images carry over from one run
        // to the next, which the tests with several commands rely on.
        return tavit_test::run_tool(TAVIT_SIM_BIN, args, options(esc, keys, console));
    }

private:
    TempDir dir_;
};

// spi.bin is filled with 0x100000 bytes by the tests, the 1 MiB of this chip. A fault table
// appended to this text belongs to its last controller, and so does one appended to the texts with
// two controllers.
const char kKorvu[] = R"(
[[controller]]
location = "0000:03:00.0"
id = "1e7a:7a13"
family = "korvu-plus"
[controller.spi]
chip = "W25Q80"
image = "spi.bin"
)";

// No adapter is chosen by number in the tests that use this text: -cdid 7a04 picks the first
// controller and -cdid 7a01 the second, so no prompt appears.
const char kLuskaAndHalmi[] = R"(
[[controller]]
location = "0000:07:00.0"
id = "1e7a:7a04"
family = "luska"
[controller.nor]
chip = "MX29LV640EB"
image = "luska-nor.bin"

[[controller]]
location = "0000:08:00.0"
id = "1e7a:7a01"
family = "halmi"
[controller.nor]
cfi = { size = 0x80000, sector = 0x10000 }
image = "halmi-nor.bin"
)";

// The bytes outside [addr, addr + size) are as they were.
void expect_outside_unchanged(const std::string& after, const std::string& before, uint32_t addr, uint32_t size)
{
    // The sizes must agree before the comparisons. ASSERT leaves just this function, so the
    // calling test goes on. addr + size may equal the file size, where the upper comparison covers
    // nothing, but may not exceed it, as compare would then throw.
    ASSERT_EQ(after.size(), before.size());
    EXPECT_TRUE(after.compare(0, addr, before, 0, addr) == 0) << "changed below the range";
    EXPECT_TRUE(after.compare(addr + size, std::string::npos, before, addr + size, std::string::npos) == 0)
        << "changed above the range";
}

// ---- Esc stops the command ---------------------------------------------------------------------------

TEST(OutcomeEsc, StopsTheWriteAtItsNextSafePoint)
{
    // A case stops the write either by a key typed ahead at the terminal (`keys`) or by the
    // emulator at a chosen point (`esc`). Each case sets one of the two and leaves the other
    // empty.
    struct Case {
        const char* what;
        const char* machine;
        std::string image;     // chip image file
        uint32_t chip_size;
        std::vector<std::string> select;
        uint32_t addr;
        uint32_t size;
        std::string esc;       // TAVIT_SIM_ESC
        std::string keys;      // typed ahead at the terminal
        const char* said;      // the stop line begins so
    };
    const Case cases[] = {
        // the break is seen first by the NOR status poll of the bring-up
        {"Esc waiting before the start (LUSKA NOR)", kLuskaAndHalmi, "luska-nor.bin", 0x800000,
         {"-csid", "0", "-cdid", "7a04"}, 0x100000, 0x28000, "", "\x1b",
         "Stopped by Esc before the erase of 00100000-"},
        {"Esc waiting before the start (SPI)", kKorvu, "spi.bin", 0x100000, {}, 0x1800, 0x28000, "", "\x1b",
         "Stopped by Esc before the erase of 00001800-"},
        // two sector erases, then word programs each waited for by a poll
        {"Esc during a NOR poll of the write", kLuskaAndHalmi, "luska-nor.bin", 0x800000,
         {"-csid", "0", "-cdid", "7a04"}, 0x100000, 0x20000, "nor:300", "", "Stopped by Esc at write address "},
        {"Esc during the erase phase (SPI)", kKorvu, "spi.bin", 0x100000, {}, 0x1800, 0x28000, "erase:3", "",
         "Stopped by Esc during the erase of 00001800-"},
        {"Esc during the erase phase (HALMI NOR)", kLuskaAndHalmi, "halmi-nor.bin", 0x80000,
         {"-cdid", "7a01", "-nochk"}, 0x8000, 0x28000, "erase:2", "", "Stopped by Esc during the erase of 00008000-"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Machine m(c.machine);
        std::string before = m.fill(c.image, c.chip_size, 31);
        // The machine with two controllers names two images, so the one that is not under test
        // gets contents as well. The KORVU machine has a single image and takes neither branch.
        if (c.image == "luska-nor.bin")
            m.fill("halmi-nor.bin", 0x80000, 32);
        else if (c.image == "halmi-nor.bin")
            m.fill("luska-nor.bin", 0x800000, 32);
        const uint32_t size = c.size;
        std::string data = m.fill("img.bin", size, 33);
        std::vector<std::string> args = c.select;
        // The adapter selection comes first and the write options follow. The small lambda prints
        // the address as hexadecimal digits, so 0x1800 is passed as "0x1800".
        args.insert(args.end(), {"-wbf", "img.bin", "-addr", "0x" + [&] {
                                     char b[16];
                                     snprintf(b, sizeof b, "%x", c.addr);
                                     return std::string(b);
                                 }(), "-y"});
        // The terminal is used just for the cases that type a key. The others get closed input and
        // take their Esc from the emulator.
        RunResult r = m.run(args, c.esc, c.keys, !c.keys.empty());
        // a stop before anything changed is "not carried out", one after it
        // a failure of the command
        const bool unchanged = has(r.out, "Stopped by Esc before");
        // The status follows from what the tool says it did: 6 when it stopped before the first
        // erase, 5 when the flash may already have changed.
        EXPECT_EQ(r.status, unchanged ? 6 : 5) << r.out;
        EXPECT_TRUE(has(r.out, unchanged ? ": not carried out (stopped by Esc before the erase), the flash is not changed."
                                         : ": stopped by Esc"))
            << r.out;
        EXPECT_TRUE(has(r.out, c.said)) << r.out;
        EXPECT_FALSE(has(r.out, kWriteOk)) << r.out;
        EXPECT_FALSE(has(r.out, "fail")) << r.out;
        std::string after = m.read(c.image);
        // Must hold wherever the stop came. The SPI cases start at 0x1800, inside the 4 KiB sector
        // that begins at 0x1000, so even an erase stopped halfway has to leave 0x1000-0x17FF as it
        // was.
        expect_outside_unchanged(after, before, c.addr, size);
        if (has(r.out, "Stopped by Esc before"))
            EXPECT_TRUE(after == before);
        // The phrase is 32 characters long, hence the + 32 below, which puts strtoul on the first
        // digit of the address. Cases that stop before or during the erase do not print this line
        // and skip the check.
        size_t at = r.out.find("Stopped by Esc at write address ");
        if (at != std::string::npos) {
            // everything before the address it names is written
            uint32_t stop = (uint32_t)strtoul(r.out.c_str() + at + 32, nullptr, 16);
            ASSERT_GT(stop, c.addr);
            EXPECT_TRUE(after.compare(c.addr, stop - c.addr, data, 0, stop - c.addr) == 0);
        }
    }
}

TEST(OutcomeEsc, StopsTheReadAndKeepsTheEarlierDump)
{
    Machine m(kKorvu);
    m.fill("spi.bin", 0x100000, 41);
    // The old dump has recognisable contents. The read is stopped partway through its 64 KiB, and
    // the file must still hold these bytes and not a part of the new dump.
    m.put("dump.bin", "an earlier dump");
    RunResult r = m.run({"-rfb", "dump.bin", "-addr", "0", "-sz", "0x10000"}, "spi:3000");
    EXPECT_EQ(r.status, 5);
    EXPECT_TRUE(has(r.out, "\nAdapter 0 cs1 read 00000000-0000ffff: stopped by Esc at ")) << r.out;
    EXPECT_TRUE(has(r.out, "; the flash is not changed, the dump file is not put in place.\n")) << r.out;
    EXPECT_TRUE(has(r.out, "\nStopped by Esc at read address ")) << r.out;
    EXPECT_TRUE(has(r.out, ": the read is not complete.\n")) << r.out;
    EXPECT_FALSE(has(r.out, kReadOk)) << r.out;
    EXPECT_EQ(m.read("dump.bin"), "an earlier dump");
}

TEST(OutcomeEsc, StopsTheSectorEraseAndTheOtherAdapters)
{
    Machine m(std::string(kKorvu) + R"(
[[controller]]
location = "0000:04:00.0"
id = "1e7a:7a13"
family = "korvu-plus"
[controller.spi]
chip = "W25Q80"
image = "spi2.bin"
)");
    std::string before = m.fill("spi.bin", 0x100000, 51);
    std::string before2 = m.fill("spi2.bin", 0x100000, 52);
    // The Esc comes with the fourth sector erase. Four sectors of 4 KiB take the erase from
    // 0x10000 to 0x14000, the address that both messages name as the first one left as it was.
    RunResult r = m.run({"-se", "-addr", "0x10000", "-sz", "0x10000", "-adid", "ALL", "-y"}, "erase:4");
    EXPECT_EQ(r.status, 5);
    // the erase goes up by sectors: it says how far it took
    EXPECT_TRUE(has(r.out, "Stopped by Esc during the erase of 00010000-0001ffff: the sectors below 00014000 are "
                           "erased, 00014000-0001ffff is as it was.\n"))
        << r.out;
    EXPECT_TRUE(has(r.out, "Adapter 0 cs1 sector erase 00010000-0001ffff: stopped by Esc; the flash holds "
                           "00010000-00013fff erased, 00014000-0001ffff as it was.\n"))
        << r.out;
    EXPECT_TRUE(has(r.out, "Stopped by Esc: adapters 1 to 1 are not worked on.\n")) << r.out;
    std::string after = m.read("spi.bin");
    // The changed range is just the 0x4000 bytes that were erased. The rest of the requested
    // range, from 0x14000 to 0x1FFFF, counts as outside and must be unchanged.
    expect_outside_unchanged(after, before, 0x10000, 0x4000);
    EXPECT_TRUE(after.compare(0x10000, 0x4000, std::string(0x4000, '\xFF')) == 0);
    // With -adid ALL the Esc ends the whole command, so the second adapter is not started at all.
    EXPECT_TRUE(m.read("spi2.bin") == before2);
}

// An Esc waiting when the command starts: the whole-chip and the sector
// erase look for it before their first change, as the write does.  Nothing
// changes and the line says so; the verdict is "not carried out".
TEST(OutcomeEsc, EraseCommandsCheckTheBreakBeforeTheirFirstChange)
{
    struct Case {
        std::vector<std::string> args;
        const char* said;
        const char* verdict;
    } cases[] = {
        {{"-wpa", "-y"}, "\nStopped by Esc before the erase of the whole chip: the flash is not changed.\n",
         "Adapter 0 cs1 chip erase: not carried out (stopped by Esc before the erase), the flash is not changed.\n"},
        {{"-se", "-addr", "0x10000", "-sz", "0x10000", "-y"},
         "\nStopped by Esc before the erase of 00010000-0001ffff: the flash is not changed.\n",
         "Adapter 0 cs1 sector erase 00010000-0001ffff: not carried out (stopped by Esc before the erase), the flash "
         "is not changed.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0]);
        Machine m(kKorvu);
        std::string before = m.fill("spi.bin", 0x100000, 55);
        // The emulator raises the Esc at the first time the tool looks for it. If a command erased
        // before looking, the comparison of the flash below would fail.
        RunResult r = m.run(c.args, "check:1");
        EXPECT_EQ(r.status, 6) << r.out;
        EXPECT_TRUE(has(r.out, c.said)) << r.out;
        EXPECT_TRUE(has(r.out, c.verdict)) << r.out;
        EXPECT_FALSE(has(r.out, "Ok!")) << r.out;
        EXPECT_TRUE(m.read("spi.bin") == before);
    }
}

// ---- a named file survives a command that does not run ------------------------------------------------

TEST(OutcomeFiles, NamedFileSurvivesACommandThatDoesNotRun)
{
    Machine m(kKorvu);
    std::string flash = m.fill("spi.bin", 0x100000, 61);
    // Status 2 stands for a command line or range that is refused, 3 for an adapter that does not
    // exist. The chip has 0x100000 bytes, so a read at 0x200000 is out of range.
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* file;
    } cases[] = {
        {{"-rfb", "backup.bin", "-addr", "0x200000", "-sz", "0x1000"}, 2, "backup.bin"},   // range refused
        {{"-rfb", "backup.bin", "-addr", "0", "-sz", "16", "-cdid", "7a99"}, 3, "backup.bin"},   // no adapter
        {{"-rfb", "backup.bin", "-addr", "0"}, 2, "backup.bin"},                            // no -sz
        {{"-rfb", "backup.bin", "-addr", "0", "-sz", "16", "-adid", "1"}, 3, "backup.bin"},   // no such adapter
        {{"-getparm", "param.sh"}, 2, "param.sh"},                                          // no -adid
        {{"-getparm", "param.sh", "-adid", "4"}, 3, "param.sh"},
        {{"-rfb", "backup.bin", "-addr", "0", "-sz", "16", "-wfb"}, 2, "backup.bin"},     // a typo
    };
    for (const auto& c : cases) {
        std::string line;
        for (auto& a : c.args) line += a + " ";
        SCOPED_TRACE(line);
        // Written again for each case, so that damage done by one case cannot show up as the
        // failure of the next.
        m.put(c.file, "precious");
        RunResult r = m.run(c.args);
        EXPECT_EQ(r.status, c.status) << r.out;
        EXPECT_EQ(m.read(c.file), "precious");
    }
    // a read that runs replaces it, and leaves nothing beside it
    RunResult r = m.run({"-rfb", "backup.bin", "-addr", "0x100", "-sz", "0x2000"});
    EXPECT_TRUE(has(r.out, kReadOk)) << r.out;
    // The dump must be the 0x2000 bytes from 0x100 on, with nothing left of the 8 bytes that were
    // in the file before.
    EXPECT_TRUE(m.read("backup.bin") == flash.substr(0x100, 0x2000));
    r = m.run({"-getparm", "param.sh", "-adid", "0"});
    EXPECT_EQ(m.read("param.sh"), "#!/bin/bash\nADCount=1\nDevId=7A13\nRevId=1\nFlashSize=0x100000\n");
    // ls -A also lists names that start with a dot. No temporary file with ".tavit-" behind the
    // name of the target may remain once the finished file is in place.
    std::string listing = tavit_test::run_tool("/bin/ls", {"-A", m.path("")}).out;
    EXPECT_FALSE(has(listing, "backup.bin.tavit-") || has(listing, "param.sh.tavit-")) << listing;

    // a dump file that cannot be created is the command line's fault
    r = m.run({"-rfb", "no/such/dir.bin", "-addr", "0", "-sz", "16"});
    // The folder does not exist, so the file cannot be opened. The tool names it and ends with 2,
    // the status of a refused command line, and not with 5, the status of a failed command.
    EXPECT_TRUE(has(r.out, ">>The no/such/dir.bin file can't open.\n")) << r.out;
    EXPECT_FALSE(has(r.out, kReadOk));
    EXPECT_EQ(r.status, 2);
}

TEST(OutcomeFiles, DeclinedChoiceLeavesTheFile)
{
    Machine m(std::string(kKorvu) + R"(
[[controller]]
location = "0000:04:00.0"
id = "1e7a:7a13"
family = "korvu-plus"
)");
    m.fill("spi.bin", 0x100000, 62);
    m.put("backup.bin", "precious");
    // Two adapters and no -adid lead to the prompt. "q" arrives through a pipe without a line end
    // and still counts as the answer. Leaving the prompt is "not carried out", status 6.
    RunResult r = m.run({"-rfb", "backup.bin", "-addr", "0", "-sz", "16"}, "", "q");
    EXPECT_TRUE(has(r.out, "Please choose one(0 ~ 1; Q: Exit):")) << r.out;
    EXPECT_EQ(r.status, 6);
    EXPECT_EQ(m.read("backup.bin"), "precious");
}

// ---- nothing ends silently ----------------------------------------------------------------------------

TEST(OutcomeSilence, RefusedCommandLines)
{
    Machine m(kKorvu);
    std::string flash = m.fill("spi.bin", 0x100000, 71);
    m.put("image.bin", random_bytes(0x1000, 72));
    m.put("empty.bin", "");
    // The messages are matched as parts of the output, and several are cut short on purpose. Cases
    // differ in the option that is unknown, lacks its partner, has a bad value or leaves nothing
    // to write.
    const struct {
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
        {{"-wfb", "image.bin", "-addr", "0", "-y"}, "Unknown option -wfb: nothing is done (tavit -help lists the options).\n"},
        {{"-WBF", "image.bin", "-addr", "0", "-y"}, "Unknown option -WBF: "},
        {{"--help"}, "Unknown option --help: "},
        {{"-L"}, "Unknown option -L: "},
        {{"-wbf", "image.bin", "-y"}, "The -wbf option needs -addr: nothing is done.\n"},
        {{"-getparm", "g.txt"}, "The -getparm option needs -adid or -bdf: nothing is done.\n"},
        {{"-spicmd", "0x05", "-sz", "1"}, "The -spicmd option needs -r or -w: nothing is done.\n"},
        {{"-spicmd", "0x05", "-r"}, "The -spicmd option needs -sz: nothing is done.\n"},
        {{"-spicmd", "0x05", "-sz", "5", "-r"}, "The -sz value of -spicmd must be 1 to 4 (5).\n"},
        {{"-spicmd", "0x05", "-sz", "0", "-r"}, "The -sz value of -spicmd must be 1 to 4 (0).\n"},
        {{"-wbf", "image.bin", "-addr", "0x", "-y"}, "The address value isn't a Hex(0x).\n"},
        {{"-wbf", "empty.bin", "-addr", "0", "-y"}, "The image empty.bin has nothing to write (0 bytes): nothing is done.\n"},
        {{"-wbf", "/dev/null", "-addr", "0", "-y"}, "The image /dev/null has nothing to write"},
        {{"-wbf", "image.bin", "-addr", "0", "-ifos", "4096", "-y"}, "The image image.bin has nothing to write"},
        {{"-wbf", "image.bin", "-addr", "0", "-sz", "0", "-y"}, "The image image.bin has nothing to write"},
        {{"-mmr", "4", "-addr", "0"}, "The -mmr option needs -sz: nothing is done.\n"},
    };
    for (const auto& c : cases) {
        std::string line;
        for (auto& a : c.args) line += a + " ";
        SCOPED_TRACE(line);
        RunResult r = m.run(c.args);
        EXPECT_EQ(r.status, 2) << r.out;
        EXPECT_TRUE(has(r.out, c.message)) << r.out;
        EXPECT_FALSE(has(r.out, "Ven:DevID")) << r.out;   // no adapter touched
    }
    // Compared once behind the loop, as none of the refused commands may have touched the flash.
    // The file named with -getparm must not have been created either.
    EXPECT_TRUE(m.read("spi.bin") == flash);
    EXPECT_FALSE(m.exists("g.txt"));

    // a stray word that is no option is still ignored; no command at all says so
    RunResult r = m.run({"-l", "stray"});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(has(r.out, "cs1:SPI FLASH")) << r.out;
    r = m.run({});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(has(r.out, "No command given: nothing is done (tavit -help lists the options).\n")) << r.out;
}

TEST(OutcomeSilence, CancelledOptionsAreNamed)
{
    Machine m(kKorvu);
    m.fill("spi.bin", 0x100000, 81);
    m.put("image.bin", random_bytes(0x2000, 82));
    RunResult r = m.run({"-wpa", "-wbf", "image.bin", "-addr", "0", "-y"});
    EXPECT_TRUE(has(r.out, "-wbf is ignored: -wpa takes precedence.\n")) << r.out;
    EXPECT_TRUE(has(r.out, "Ok!")) << r.out;
    // Every byte is 0xFF, which shows both that the wipe ran and that the image was not written
    // after it.
    EXPECT_TRUE(m.read("spi.bin") == std::string(0x100000, '\xFF'));

    // Here the image is still used, though not written: it is 0x2000 bytes long and takes the
    // place of a missing -sz.
    r = m.run({"-se", "-wbf", "image.bin", "-addr", "0", "-y"});
    EXPECT_TRUE(has(r.out, "-wbf is not written: -se takes precedence (the image only sizes the erase).\n")) << r.out;
    // Two options are cancelled on one command line. Each needs its own message, and the write
    // itself is still carried out.
    r = m.run({"-wbf", "image.bin", "-addr", "0", "-rfb", "d.bin", "-nochk", "-v", "-y"});
    EXPECT_TRUE(has(r.out, "-rfb is ignored: -wbf takes precedence.\n")) << r.out;
    EXPECT_TRUE(has(r.out, "-v is ignored: -nochk takes precedence.\n")) << r.out;
    EXPECT_TRUE(has(r.out, kWriteOk)) << r.out;
    r = m.run({"-l", "-rfb", "d.bin", "-addr", "0", "-sz", "16"});
    EXPECT_TRUE(has(r.out, "-rfb is ignored: -l takes precedence.\n")) << r.out;
    // Holds for both runs that named d.bin: a cancelled read must not even create its file.
    EXPECT_FALSE(m.exists("d.bin"));
}

TEST(OutcomeSilence, StatusWaitOutOfBudgetIsAFailure)
{
    Machine m(R"(
[[controller]]
location = "0000:03:00.0"
id = "1e7a:7a13"
family = "korvu-plus"
[controller.spi]
chip = "W25Q80"
image = "spi.bin"
[[controller.spi.faults]]
kind = "busy-forever"
)");
    m.fill("spi.bin", 0x100000, 91);
    // The chip never leaves its busy state. The wait for its status has to end by itself, with a
    // message that gives the address and with status 5, and must not hang the run.
    RunResult r = m.run({"-se", "-addr", "0", "-sz", "0x1000", "-y"});
    EXPECT_TRUE(has(r.out, "\nErase at address 00000000 did not complete in its time (flash status ")) << r.out;
    EXPECT_TRUE(has(r.out, "Erase sectors is fail!!")) << r.out;
    EXPECT_EQ(r.status, 5);
}

// A chip whose block protection stays (a list of the first page only, as an
// older list file: no unprotect method for the part): the write stops at
// its first failure with a message naming the chip, its state and the way
// to clear it; reads go on working.
TEST(OutcomeSilence, BlockProtectionStopsTheWriteAtOnce)
{
    Machine m(R"(
[[controller]]
location = "0000:03:00.0"
id = "1e7a:7a13"
family = "korvu-plus"
[controller.spi]
chip = "SST25VF080B"
image = "spi.bin"
)");
    // Keeps the first 2944 bytes of the list that the constructor copied into the folder. The part
    // is still identified from them, but its unprotect method is no longer there.
    m.put("spilist.bin", m.read("spilist.bin").substr(0, 2944));
    std::string before = m.fill("spi.bin", 0x100000, 101);
    m.put("image.bin", random_bytes(0x3000, 102));
    RunResult r = m.run({"-wbf", "image.bin", "-addr", "0x1000", "-y"});
    // Status 1c is binary 11100. Bits 2 to 4 are the protection bits and are all set, which gives
    // the BP 7 in the message. The location and chip select in the suggested command are those of
    // this machine.
    EXPECT_TRUE(has(r.out, "\nThe SPI Flash chip ID[BF 25 8E] refuses to erase and program: status register 1c: "
                           "block protection BP 7. Clear it with \"tavit -spicmd 0x01 -w -data 0x00 -sz 1 -bdf 03:00.0 "
                           "-csid 1\"; if that is refused, lift the board's write protect (WP#) first.\n"))
        << r.out;
    // A protected chip fails in the same way every time, so the tool must stop at once and not go
    // through its retries.
    EXPECT_FALSE(has(r.out, "retry=")) << r.out;
    EXPECT_FALSE(has(r.out, kWriteOk)) << r.out;
    EXPECT_EQ(r.status, 5);
    EXPECT_TRUE(has(r.out, "Adapter 0 cs1 write 00001000-00003fff: FAILED (the chip is protected)")) << r.out;
    EXPECT_TRUE(m.read("spi.bin") == before);
    r = m.run({"-rfb", "d.bin", "-addr", "0", "-sz", "0x1000"});
    EXPECT_TRUE(has(r.out, kReadOk)) << r.out;
    EXPECT_TRUE(m.read("d.bin") == before.substr(0, 0x1000));
}

// ---- one run per adapter --------------------------------------------------------------------------------

// Starts tavit-sim with a pipe on its standard input and waits until its
// output holds `ready`; the run then waits for the key written to `keys`.
struct Background {
    // The members stay at -1 until start() sets them. The calls go in the order start(), any
    // number of send(), then finish(), which closes both pipe ends and collects the process.
    // `seen` gathers the output of all of them for the checks and the failure messages.
    pid_t pid = -1;
    int keys = -1;
    int out = -1;
    std::string seen;

    bool start(const Machine& m, const std::vector<std::string>& args, const std::string& ready)
    {
        int in_pipe[2], out_pipe[2];
        if (pipe(in_pipe) != 0 || pipe(out_pipe) != 0)
            return false;
        pid = fork();
        if (pid == 0) {
            // The child takes the read end as its standard input and the write end as its standard
            // output. Its error output stays that of the test program.
            dup2(in_pipe[0], 0);
            dup2(out_pipe[1], 1);
            // The child must not keep the write end of its own input. It would count as a writer,
            // and the tool would never see the end of its input after finish() closes `keys`.
            close(in_pipe[1]);
            close(out_pipe[0]);
            if (chdir(m.path("").c_str()) != 0)
                _exit(127);
            setenv("TAVIT_SIM_MACHINE", m.path("machine.toml").c_str(), 1);
            // The pointers lead into `args`, of which the child has its own copy after fork. They
            // need to last just until execvp replaces the process.
            std::vector<char*> argv;
#ifdef TAVIT_TEST_EMULATOR
            // i386 programs on a kernel that cannot run them: through the emulator
            argv.push_back(const_cast<char*>(TAVIT_TEST_EMULATOR));
#endif
            argv.push_back(const_cast<char*>(TAVIT_SIM_BIN));
            for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execvp(argv[0], argv.data());
            // Reached when execvp fails, as it returns in no other case. _exit and not exit, so
            // that the output buffers inherited from the test program are not flushed a second
            // time.
            _exit(127);
        }
        close(in_pipe[0]);
        // The parent gives up its copy of the write end. Otherwise read() would wait forever once
        // the tool has ended, and no end of output would be seen.
        close(out_pipe[1]);
        keys = in_pipe[1];
        out = out_pipe[0];
        char buf[4096];
        // Searches everything gathered so far, so a prompt that arrives in two pieces is still
        // found. A read of 0 bytes means that the tool ended before it came to `ready`, and then
        // `seen` shows why.
        while (!has(seen, ready)) {
            ssize_t n = read(out, buf, sizeof buf);
            if (n <= 0)
                return false;
            seen.append(buf, (size_t)n);
        }
        return true;
    }
    // Types `key` and waits until the output holds `ready` after what was seen.
    bool send(const std::string& key, const std::string& ready)
    {
        if (write(keys, key.data(), key.size()) != (ssize_t)key.size())
            return false;
        // The search begins behind the output already seen, so an earlier copy of the same prompt
        // does not count as the answer to this key.
        size_t from = seen.size();
        char buf[4096];
        while (seen.find(ready, from) == std::string::npos) {
            ssize_t n = read(out, buf, sizeof buf);
            if (n <= 0)
                return false;
            seen.append(buf, (size_t)n);
        }
        return true;
    }
    int finish(const std::string& key)
    {
        if (write(keys, key.data(), key.size()) != (ssize_t)key.size())
            return -1;
        // Closing the pipe tells the tool that no more answers will come. A question that is still
        // open is then declined and does not block the run.
        close(keys);
        char buf[4096];
        ssize_t n;
        while ((n = read(out, buf, sizeof buf)) > 0) seen.append(buf, (size_t)n);
        close(out);
        int st = 0;
        waitpid(pid, &st, 0);
        // A run ended by a signal gives -1, which no exit status can equal.
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }
};

TEST(OutcomeLock, SecondRunOnTheSameAdapterIsRefused)
{
    Machine m(kKorvu);
    m.fill("spi.bin", 0x100000, 111);
    std::string first = random_bytes(0x4000, 112), second = random_bytes(0x4000, 113);
    m.put("first.bin", first);
    m.put("second.bin", second);

    Background one;
    // Without -y the first run stops at its question and holds the adapter until finish() answers.
    // That makes the overlap certain, with no need for timing.
    ASSERT_TRUE(one.start(m, {"-wbf", "first.bin", "-addr", "0"}, "Press \"Y\" to start")) << one.seen;
    RunResult r = m.run({"-wbf", "second.bin", "-addr", "0", "-y"});
    EXPECT_EQ(r.status, 4) << r.out;
    EXPECT_TRUE(has(r.out, "Adapter 0 (Bus=3, Dev=0, Fun=0) is busy: another tavit run is using it; nothing is "
                           "done.\n")) << r.out;
    // Listing is refused too, since it has to bring up the adapter that the other run is using.
    r = m.run({"-l"});
    EXPECT_EQ(r.status, 4) << r.out;
    EXPECT_TRUE(has(r.out, "[Bus=3, Dev=0, Fun=0] busy: another tavit run is using it\n")) << r.out;

    // The refused runs must not have disturbed the waiting one: it goes on, succeeds and leaves
    // its own image in the flash, not the second one.
    EXPECT_EQ(one.finish("y\n"), 0);
    EXPECT_TRUE(has(one.seen, kWriteOk)) << one.seen;
    EXPECT_TRUE(m.read("spi.bin").compare(0, first.size(), first) == 0);
    // the adapter is free again
    r = m.run({"-wbf", "second.bin", "-addr", "0", "-y"});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(has(r.out, kWriteOk)) << r.out;
}

// Two controllers of one host: a run keeps only the adapter its command works
// on, so that another run can flash the other one at the same time.
const char kTwoKorvus[] = R"(
[[controller]]
location = "0000:03:00.0"
id = "1e7a:7a13"
family = "korvu-plus"
[controller.spi]
chip = "W25Q80"
image = "spi0.bin"

[[controller]]
location = "0000:05:00.0"
id = "1e7a:7a13"
family = "korvu-plus"
[controller.spi]
chip = "W25Q80"
image = "spi1.bin"
)";

const char kBusy1[] = "Adapter 1 (Bus=5, Dev=0, Fun=0) is busy: another tavit run is using it; nothing is done.\n";
const char kBusy0[] = "Adapter 0 (Bus=3, Dev=0, Fun=0) is busy: another tavit run is using it; nothing is done.\n";

TEST(OutcomeLock, RunsOnTwoAdaptersOfOneHostBothFinish)
{
    // the first run names its adapter by number, then by location
    for (const std::vector<std::string>& which : {std::vector<std::string>{"-adid", "1"},
                                                  std::vector<std::string>{"-bdf", "05:00.0"}}) {
        SCOPED_TRACE(which[0]);
        Machine m(kTwoKorvus);
        std::string before0 = m.fill("spi0.bin", 0x100000, 121);
        m.fill("spi1.bin", 0x100000, 122);
        std::string first = random_bytes(0x3000, 123), second = random_bytes(0x3000, 124);
        m.put("first.bin", first);
        m.put("second.bin", second);

        // No -y, so this run waits at its question while the second runs are tried. `which` names
        // the same adapter in both passes, once by number and once by location.
        std::vector<std::string> args{"-wbf", "first.bin", "-addr", "0"};
        args.insert(args.end(), which.begin(), which.end());
        Background one;
        ASSERT_TRUE(one.start(m, args, "Press \"Y\" to start")) << one.seen;
        // the other adapter is free: a second run writes it meanwhile
        RunResult r = m.run({"-wbf", "second.bin", "-addr", "0", "-adid", "0", "-y"});
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_TRUE(has(r.out, kWriteOk)) << r.out;
        // Writes at 0x10000 and not again at 0, so that both writes to the free adapter can be
        // seen in its image at the end.
        r = m.run({"-wbf", "second.bin", "-addr", "0x10000", "-bdf", "03:00.0", "-y"});
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_TRUE(has(r.out, kWriteOk)) << r.out;
        // the one the first run works on is not, however it is named
        for (const std::vector<std::string>& same : {std::vector<std::string>{"-adid", "1"},
                                                     std::vector<std::string>{"-bdf", "05:00.0"},
                                                     std::vector<std::string>{"-adid", "ALL"}}) {
            std::vector<std::string> a{"-wbf", "second.bin", "-addr", "0", "-y"};
            a.insert(a.end(), same.begin(), same.end());
            // "-adid ALL" is refused as well, because adapter 1 is among those it would work on.
            r = m.run(a);
            EXPECT_EQ(r.status, 4) << r.out;
            EXPECT_TRUE(has(r.out, kBusy1)) << r.out;
        }
        // A single busy adapter is enough to give the listing status 4, but just that adapter is
        // marked as busy.
        r = m.run({"-l"});
        EXPECT_EQ(r.status, 4) << r.out;
        EXPECT_TRUE(has(r.out, "[Bus=5, Dev=0, Fun=0] busy: another tavit run is using it\n")) << r.out;
        EXPECT_FALSE(has(r.out, "[Bus=3, Dev=0, Fun=0] busy")) << r.out;

        EXPECT_EQ(one.finish("y\n"), 0);
        EXPECT_TRUE(has(one.seen, kWriteOk)) << one.seen;
        // The expected flash of adapter 0 has the 0x3000 bytes of the second image twice, at 0 and
        // at 0x10000, and its old contents everywhere else.
        std::string want0 = before0;
        want0.replace(0, second.size(), second);
        want0.replace(0x10000, second.size(), second);
        EXPECT_TRUE(m.read("spi0.bin") == want0);
        EXPECT_TRUE(m.read("spi1.bin").compare(0, first.size(), first) == 0);
    }
}

// Held while the user chooses at the adapter prompt (any of them may be
// chosen), and with -adid ALL (the command works on every one); given back
// for the others once the choice is made.
TEST(OutcomeLock, PromptAndAllHoldWhatTheyMayWorkOn)
{
    Machine m(kTwoKorvus);
    m.fill("spi0.bin", 0x100000, 131);
    m.fill("spi1.bin", 0x100000, 132);
    std::string first = random_bytes(0x2000, 133);
    m.put("first.bin", first);
    m.put("second.bin", random_bytes(0x2000, 134));

    Background one;
    // The first run has not chosen yet and could still take either adapter, so the next run is
    // refused even for adapter 0.
    ASSERT_TRUE(one.start(m, {"-wbf", "first.bin", "-addr", "0"}, "Please choose one(0 ~ 1; Q: Exit):")) << one.seen;
    RunResult r = m.run({"-wbf", "second.bin", "-addr", "0", "-adid", "0", "-y"});
    EXPECT_EQ(r.status, 4) << r.out;
    EXPECT_TRUE(has(r.out, kBusy0)) << r.out;
    // Waiting for the next prompt makes sure that the choice has been taken in and adapter 0 given
    // back before another run tries it.
    ASSERT_TRUE(one.send("1\n", "Press \"Y\" to start")) << one.seen;
    r = m.run({"-wbf", "second.bin", "-addr", "0", "-adid", "0", "-y"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(has(r.out, kWriteOk)) << r.out;
    r = m.run({"-wbf", "second.bin", "-addr", "0", "-adid", "1", "-y"});
    EXPECT_EQ(r.status, 4) << r.out;
    EXPECT_EQ(one.finish("y\n"), 0);
    EXPECT_TRUE(has(one.seen, kWriteOk)) << one.seen;
    EXPECT_TRUE(m.read("spi1.bin").compare(0, first.size(), first) == 0);

    Background all;
    ASSERT_TRUE(all.start(m, {"-se", "-addr", "0", "-sz", "0x1000", "-adid", "ALL"}, "Press \"Y\" to start"))
        << all.seen;
    r = m.run({"-wbf", "second.bin", "-addr", "0", "-adid", "1", "-y"});
    EXPECT_EQ(r.status, 4) << r.out;
    EXPECT_TRUE(has(r.out, kBusy1)) << r.out;
    // Two answers, because with -adid ALL each adapter asks its own question.
    EXPECT_EQ(all.finish("y\ny\n"), 0);
}

// ---- the exit status a script can trust -----------------------------------------------------------------

const char kTwoKorvu[] = R"(
[[controller]]
location = "0000:03:00.0"
id = "1e7a:7a13"
family = "korvu-plus"
[controller.spi]
chip = "W25Q80"
image = "spi.bin"

[[controller]]
location = "0000:04:00.0"
id = "1e7a:7a13"
family = "korvu-plus"
[controller.spi]
chip = "W25Q80"
image = "spi2.bin"
)";

// A program that never takes at 0x11000: every write step there fails.
const char kProgramFails[] = "[[controller.spi.faults]]\nkind = \"program-fail\"\naddress = 0x11000\ntimes = 100000\n";

// Gives the last line without its line end. "a\nb\n" has length 4, so end is 3, the line feed
// before it is found at 1 and the result is the one character from 2 on, "b". Text of a single
// line starts at 0. Empty output or a lone line feed has end 0 and gives an empty string; without
// that check the start would lie behind the end.
std::string last_line(const std::string& out)
{
    size_t end = out.size() && out.back() == '\n' ? out.size() - 1 : out.size();
    size_t start = out.rfind('\n', end ? end - 1 : 0);
    start = start == std::string::npos || end == 0 ? 0 : start + 1;
    return out.substr(start, end - start);
}

// Each outcome of a command has its status (busy, 4: OutcomeLock; Esc before
// and after a change, 6 and 5: OutcomeEsc), and the verdict is the last line.
TEST(OutcomeStatus, EachOutcomeHasItsStatus)
{
    // `machine` is a string and not a pointer because some cases join a fault to the common text.
    struct Case {
        const char* what;
        std::string machine;
        std::vector<std::string> args;
        std::string keys;      // standard input (closed when empty)
        int status;
        const char* last;      // the last line holds this
    };
    const std::string write = "-wbf";
    // The image has 0x3000 bytes, so a write at 0x10000 is reported as 00010000-00012fff. At
    // 0xFFF000 it would end at 0x1001FFF, beyond the 1 MiB chip, and is refused. Cases with two
    // adapters check that neither a later success nor an earlier one hides a worse outcome.
    const Case cases[] = {
        {"written", kKorvu, {"-wbf", "img.bin", "-addr", "0x10000", "-y"}, "", 0,
         "Adapter 0 cs1 write 00010000-00012fff: done, written and verified"},
        {"nothing to do", kKorvu, {"-y"}, "", 0, "No command given: nothing is done"},
        {"failed every retry", std::string(kKorvu) + kProgramFails, {"-wbf", "img.bin", "-addr", "0x10000", "-y"}, "",
         5, "Adapter 0 cs1 write 00010000-00012fff: FAILED (the read-back differs on every retry) at 00011000; the "
            "flash holds 00010000-00012fff not written (erased as far as the erase took)"},   // rolled back to the start of its 64 KiB block
        {"no chip", "[[controller]]\nlocation = \"0000:03:00.0\"\nid = \"1e7a:7a13\"\nfamily = \"korvu-plus\"\n",
         {"-se", "-addr", "0", "-sz", "0x1000", "-y"}, "", 5,
         "Adapter 0 cs1 sector erase 00000000-00000fff: FAILED (no flash chip); the flash is not changed."},
        {"declined", kKorvu, {"-wbf", "img.bin", "-addr", "0x10000"}, "n\n", 6,
         "Adapter 0 cs1 write 00010000-00012fff: not carried out (declined), the flash is not changed."},
        {"no answer", kKorvu, {"-wpa"}, "", 6, "chip erase: not carried out (declined), the flash is not changed."},
        {"range refused", kKorvu, {"-wbf", "img.bin", "-addr", "0xFFF000", "-y"}, "", 2,
         "write 00fff000-01001fff: refused, the flash is not changed."},
        {"command line refused", kKorvu, {"-wbf", "img.bin", "-y"}, "", 2, "process_file_fun() has warning!!(2)"},
        {"no adapter", kKorvu, {"-cdid", "7a99", "-wbf", "img.bin", "-addr", "0", "-y"}, "", 3, "No Adapter Found."},
        {"prompt left", kTwoKorvu, {"-wbf", "img.bin", "-addr", "0x10000", "-y"}, "q\n", 6,
         "Please choose one(0 ~ 1; Q: Exit):"},
        // -adid ALL: the most severe outcome wins, whatever the order (the
        // fault is the second adapter's)
        {"one written, one failed", std::string(kTwoKorvu) + kProgramFails,
         {"-wbf", "img.bin", "-addr", "0x10000", "-y", "-adid", "ALL"}, "", 5,
         "Adapter 1 cs1 write 00010000-00012fff: FAILED"},
        {"one declined, one written", kTwoKorvu, {"-wbf", "img.bin", "-addr", "0x10000", "-adid", "ALL"}, "n\ny\n", 6,
         "Adapter 1 cs1 write 00010000-00012fff: done, written and verified"},
        {"one written, one declined", kTwoKorvu, {"-wbf", "img.bin", "-addr", "0x10000", "-adid", "ALL"}, "y\nn\n", 6,
         "Adapter 1 cs1 write 00010000-00012fff: not carried out (declined), the flash is not changed."},
    };
    (void)write;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Machine m(c.machine);
        m.fill("spi.bin", 0x100000, 121);
        // Filled for the machines with one adapter too, where no controller refers to the file.
        m.fill("spi2.bin", 0x100000, 122);
        m.fill("img.bin", 0x3000, 123);
        // Empty keys mean closed input, so a command without -y that has to ask gets no answer and
        // counts as declined.
        RunResult r = m.run(c.args, "", c.keys);
        EXPECT_EQ(r.status, c.status) << r.out;
        // Checks the last line alone: a script that reads nothing else must find the verdict
        // there.
        EXPECT_TRUE(has(last_line(r.out), c.last)) << r.out;
    }
}

// What a script means by its standard input: answers piped in are taken as
// typed, whether the bytes are there before the program starts or come
// later; no input at all declines.
TEST(OutcomeScript, PipedAnswersDoWhatTheScriptMeans)
{
    // Three adapters, so that an answer that goes to the wrong one shows up in the flash of
    // another.
    const std::string three = std::string(kTwoKorvu) +
                               "\n[[controller]]\nlocation = \"0000:05:00.0\"\nid = \"1e7a:7a13\"\nfamily = \"korvu-plus\"\n"
                               "[controller.spi]\nchip = \"W25Q80\"\nimage = \"spi3.bin\"\n";
#ifdef TAVIT_TEST_EMULATOR
    const std::string sim = std::string(TAVIT_TEST_EMULATOR) + " " + TAVIT_SIM_BIN;   // an i386 build
#else
    const std::string sim = TAVIT_SIM_BIN;
#endif
    // the writer waits for the prompt before it answers
    const std::string later = "w() { until grep -q \"$1\" out.txt 2>/dev/null; do sleep 0.01; done; }; ";
    // `written` lists every adapter that must hold the image. Those not in the list must be
    // unchanged, so an empty list stands for a declined command.
    struct Case {
        const char* what;
        std::string shell;     // run by /bin/sh in the board's folder; the tool's output goes to out.txt
        int status;
        std::vector<int> written;   // adapters whose flash holds the image
    } cases[] = {
        {"echo y |", "echo y | " + sim + " -wbf img.bin -addr 0x10000 -adid 1 > out.txt", 0, {1}},
        {"yes |", "yes | " + sim + " -wbf img.bin -addr 0x10000 -adid ALL > out.txt", 0, {0, 1, 2}},
        {"printf '2\\ny\\n' |", "printf '2\\ny\\n' | " + sim + " -wbf img.bin -addr 0x10000 > out.txt", 0, {2}},
        {"</dev/null", sim + " -wbf img.bin -addr 0x10000 -adid 0 </dev/null > out.txt", 6, {}},
        {"answers written later",
         "(" + later + "w 'choose one'; echo 1; w 'Press'; echo y) | " + sim + " -wbf img.bin -addr 0x10000 > out.txt",
         0, {1}},
        {"a pipe closed later without an answer",
         "(" + later + "w 'Press') | " + sim + " -wbf img.bin -addr 0x10000 -adid 2 > out.txt", 6, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Machine m(three);
        std::string flash[3] = {m.fill("spi.bin", 0x100000, 131), m.fill("spi2.bin", 0x100000, 132),
                                m.fill("spi3.bin", 0x100000, 133)};
        std::string image = m.fill("img.bin", 0x3000, 134);
        RunOptions o = m.options();
        // The shell passes the working directory and the machine file on to the tool. The tool is
        // the last command of each pipeline, so the status of the shell is that of the tool. Its
        // output is in out.txt, not in `r`.
        RunResult r = tavit_test::run_tool("/bin/sh", {"-c", c.shell}, o);
        std::string out = m.read("out.txt");
        EXPECT_EQ(r.status, c.status) << out;
        const char* files[3] = {"spi.bin", "spi2.bin", "spi3.bin"};
        for (int i = 0; i < 3; i++) {
            bool want = std::find(c.written.begin(), c.written.end(), i) != c.written.end();
            // Starts from the old contents and gets the image laid over it at 0x10000 just for the
            // adapters in `written`. The comparison covers the whole chip either way.
            std::string expect = flash[i];
            if (want)
                expect.replace(0x10000, image.size(), image);
            EXPECT_TRUE(m.read(files[i]) == expect) << "adapter " << i << "\n" << out;
        }
        // A declined run has to say why. The reason here is the end of the input and not a typed
        // "n".
        if (c.status == 6)
            EXPECT_TRUE(has(out, "\nEnd of input at the prompt: taken as no.\n")) << out;
    }
}

// A failing -adid ALL write taken from a pipe reads as a person would read
// it: each adapter's line names its chip, each adapter's work ends with its
// verdict, and no carriage return, backspace or other control character
// redraws anything.
TEST(OutcomeLog, FailingWriteOnAllAdaptersReadsTopToBottom)
{
    // The fault text follows the second KORVU controller and so belongs to that one, which becomes
    // adapter 2. The LUSKA controller comes last in the text and is adapter 0 all the same.
    Machine m(std::string(kTwoKorvu) + kProgramFails + R"(
[[controller]]
location = "0000:07:00.0"
id = "1e7a:7a04"
family = "luska"
[controller.nor]
chip = "MX29LV640EB"
image = "luska-nor.bin"
)");
    m.fill("spi.bin", 0x100000, 141);
    m.fill("spi2.bin", 0x100000, 142);
    m.fill("luska-nor.bin", 0x800000, 143);
    // 0x30000 bytes from 0x10000 on are 3 erase units of 64 KiB on the NOR chip and 48 units of 4
    // KiB on the SPI chips, the counts in the verdict lines below.
    m.fill("img.bin", 0x30000, 144);
    RunResult r = m.run({"-wbf", "img.bin", "-addr", "0x10000", "-adid", "ALL", "-y"});
    EXPECT_EQ(r.status, 5);
    for (char ch : r.out)
        ASSERT_TRUE(ch == '\n' || (static_cast<unsigned char>(ch) >= 0x20 && ch != 0x7F))
            << "control character " << int(ch) << " in the log:\n" << r.out;
    // the adapters are numbered by detection-table row: LUSKA before KORVU
    const char* in_order[] = {
        "0. Ven:DevID=1e7a:7a04 SubVen:DevID=1e7a:7a04 => Bus=7, Dev=0, Fun=0, cs0 NOR flash ID 22CB00C2, 8 MiB\n",
        "Write address 00010000 (2%)\n",
        "\nAdapter 0 cs0 write 00010000-0003ffff: done, written and verified; erase units: 0 unchanged, 0 programmed "
        "only, 3 erased.\n",
        "1. Ven:DevID=1e7a:7a13 SubVen:DevID=1e7a:7a13 => Bus=3, Dev=0, Fun=0, cs1 SPI flash ID EF 40 14, 1 MiB\n",
        "\nAdapter 1 cs1 write 00010000-0003ffff: done, written and verified; erase units: 0 unchanged, 0 programmed "
        "only, 48 erased.\n",
        "2. Ven:DevID=1e7a:7a13 SubVen:DevID=1e7a:7a13 => Bus=4, Dev=0, Fun=0, cs1 SPI flash ID EF 40 14, 1 MiB\n",
        "retry=3\n",
        "\nAdapter 2 cs1 write 00010000-0003ffff: FAILED (the read-back differs on every retry) at 00011000; the flash "
        "holds 00010000-0003ffff not written (erased as far as the erase took); erase units: 0 unchanged, 0 programmed "
        "only, 48 erased.\n",
    };
    size_t at = 0;
    // Each search starts behind the line found before it, so the lines must appear in this order.
    // A line that comes too early is reported as missing.
    for (const char* line : in_order) {
        size_t p = r.out.find(line, at);
        ASSERT_NE(p, std::string::npos) << "missing (in order): " << line << "\n" << r.out;
        at = p + 1;
    }
    // a progress line per tenth of each stage, not one per step
    size_t count = 0;
    // p++ moves past the match, as the same place would otherwise be found again without end. One
    // line per 4 KiB would give 48 for each of the three adapters and miss the limit by far.
    for (size_t p = 0; (p = r.out.find("Write address ", p)) != std::string::npos; p++)
        count++;
    EXPECT_LT(count, 40u) << r.out;
}

// ---- adapter numbers in PCI address order ----------------------------------------------------------------

TEST(OutcomeOrder, AdaptersOfARowInPciAddressOrder)
{
    std::string toml;
    // The locations are given out of order on purpose. Sorted, they are 03:02, 03:1f, 05:00 and
    // last 0001:02:00.0, since the domain counts before the bus. Sorting by bus alone would put
    // bus 2 first.
    for (const char* loc : {"0000:05:00.0", "0001:02:00.0", "0000:03:1f.0", "0000:03:02.0"})
        toml += std::string("[[controller]]\nlocation = \"") + loc +
                "\"\nid = \"1e7a:7a13\"\nfamily = \"korvu-plus\"\n";
    Machine m(toml);
    RunResult r = m.run({"-l", "-mmr", "4"});
    EXPECT_EQ(r.status, 0);
    // The output is cut at the four adapter numbers, so each location is looked for in the part of
    // its own adapter and not just anywhere in the listing.
    size_t a = r.out.find("00. "), b = r.out.find("01. "), c = r.out.find("02. "), d = r.out.find("03. ");
    ASSERT_NE(d, std::string::npos) << r.out;
    EXPECT_TRUE(has(r.out.substr(a, b - a), "[Bus=3, Dev=2, Fun=0]")) << r.out;
    EXPECT_TRUE(has(r.out.substr(b, c - b), "[Bus=3, Dev=1F, Fun=0]")) << r.out;
    EXPECT_TRUE(has(r.out.substr(c, d - c), "[Bus=5, Dev=0, Fun=0]")) << r.out;
    EXPECT_TRUE(has(r.out.substr(d), "[Bus=2, Dev=0, Fun=0]")) << r.out;   // domain 1
}

}  // namespace
#endif
