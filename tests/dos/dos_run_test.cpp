// TAVIT.EXE, the real DOS program, on the emulated machine through dos-run:
// discovery over the configuration ports and the PCI BIOS, the flat BAR
// accesses, the heap above the data segment, DOS files and errors.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <climits>
#include <cstdlib>

#include <algorithm>
#include <filesystem>
#include <map>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "run_tool.h"

using tavit_test::RunOptions;
using tavit_test::RunResult;
using tavit_test::TempDir;

namespace {

#if defined(TAVIT_DOS_EXE) && defined(TAVIT_DOS_RUN_BIN)
const char* const kExe = TAVIT_DOS_EXE;
const char* const kRun = TAVIT_DOS_RUN_BIN;
#else
const char* const kExe = nullptr;
const char* const kRun = nullptr;
#endif

std::string crlf_to_lf(const std::string& s)
{
    std::string o;
    for (size_t i = 0; i < s.size(); ++i)
        if (!(s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n'))
            o += s[i];
    return o;
}

std::vector<uint8_t> random_bytes(size_t n, unsigned seed)
{
    std::mt19937 g(seed);
    std::vector<uint8_t> v(n);
    for (auto& b : v)
        b = static_cast<uint8_t>(g());
    return v;
}

std::string bytes(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

class DosRun : public testing::Test {
protected:
    TempDir dir;
    std::map<std::string, std::string> env;

    void SetUp() override
    {
        if (!kExe)
            GTEST_SKIP() << "TAVIT.EXE or dos-run is not built";
        ASSERT_TRUE(tavit_test::copy_file(std::string(TAVIT_BINARY_DIR) + "/spilist.bin", dir.file("spilist.bin")));
    }

    void machine(const std::string& toml)
    {
        tavit_test::write_file(dir.file("machine.toml"), toml);
        env["TAVIT_SIM_MACHINE"] = dir.file("machine.toml");
    }

    // The output with DOS line ends turned into "\n".
    RunResult run(const std::vector<std::string>& args, const std::string& keys = "")
    {
        std::vector<std::string> a = {kExe};
        a.insert(a.end(), args.begin(), args.end());
        RunOptions o;
        o.cwd = dir.path();
        o.env = env;
        o.stdin_data = keys;
        RunResult r = tavit_test::run_tool(kRun, a, o);
        r.out = crlf_to_lf(r.out);
        return r;
    }

    std::string trace_run(const std::vector<std::string>& args)
    {
        env["DOS_RUN_TRACE"] = dir.file("trace.txt");
        RunResult r = run(args);
        env.erase("DOS_RUN_TRACE");
        EXPECT_NE(r.status, 255) << r.err;
        return tavit_test::read_file(dir.file("trace.txt"));
    }
};

std::string korvu_at(const std::string& location)
{
    return "[[controller]]\nlocation = \"" + location +
           "\"\nid = \"1e7a:7a13\"\nfamily = \"korvu-plus\"\n[controller.spi]\nchip = \"W25Q80\"\nimage = \"spi-" +
           location.substr(5, 2) + ".bin\"\n";
}

// ---- discovery -------------------------------------------------------------------------------------

TEST_F(DosRun, ListsTheBuiltInMachineAsTheLinuxProgramDoes)
{
    RunResult r = run({"-l"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("00. Ven:DevID=1e7a:7a13 SubVen:DevID=1e7a:7a13 ClassCode=1060101 4 ports\n"
                         "    [Bus=3, Dev=0, Fun=0] cs1:SPI FLASH Chip Whole Size=100000, ID[EF 40 14].\n"),
              std::string::npos)
        << r.out;
}

// Without spilist.bin in the working directory the program takes the one in
// its own folder (the path DOS puts after the environment).
TEST_F(DosRun, ChipListBesideTheProgram)
{
    TempDir prog;
    char real[PATH_MAX];
    ASSERT_NE(realpath(prog.path().c_str(), real), nullptr);
    const std::string folder = std::string(real) + "/";
    ASSERT_TRUE(tavit_test::copy_file(kExe, folder + "TAVIT.EXE"));
    ASSERT_TRUE(tavit_test::copy_file(dir.file("spilist.bin"), folder + "spilist.bin"));
    ASSERT_EQ(unlink(dir.file("spilist.bin").c_str()), 0);
    RunOptions o;
    o.cwd = dir.path();
    RunResult r = tavit_test::run_tool(kRun, {folder + "TAVIT.EXE", "-l"}, o);
    r.out = crlf_to_lf(r.out);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.rfind("Chip list: " + folder + "spilist.bin (the program's folder, 76 chips).\n", 0), 0u)
        << r.out;

    ASSERT_EQ(unlink((folder + "spilist.bin").c_str()), 0);
    r = tavit_test::run_tool(kRun, {folder + "TAVIT.EXE", "-l"}, o);
    EXPECT_EQ(crlf_to_lf(r.out), "The spilist.bin file can't open.\nIt was looked for in the working directory, in " +
                                     folder + ".\nprocess_file_fun() has warning!!(2)\n");
}

TEST_F(DosRun, ScanUsesMechanismOneAndTheBiosDeviceFunctionByte)
{
    // bus 3, device 0x1F: the port value 0x8003F800; bus 0, device 2: devfn 0x10
    machine(korvu_at("0000:03:1f.0") + korvu_at("0000:00:02.0"));
    std::string t = trace_run({"-l"});
    EXPECT_NE(t.find("cfg port read 8003f800 -> 7a131e7a\n"), std::string::npos) << t;
    EXPECT_NE(t.find("pcibios 09 bx=0010 di=0012 -> "), std::string::npos) << t;   // BAR 0, high word first
    EXPECT_NE(t.find("pcibios 09 bx=03f8 di=002e -> 7a13\n"), std::string::npos) << t;
}

// Every detection row searches the buses, but only the first reads the
// empty slots: later rows read the slots that answered, and each row still
// finds its own adapters.
TEST_F(DosRun, EmptySlotsAreReadOnceAndEveryRowStillFindsItsAdapter)
{
    machine(korvu_at("0000:03:1f.0") +
            "[[controller]]\nlocation = \"0000:00:02.0\"\nid = \"1e7a:7a04\"\nfamily = \"luska\"\n"
            "[controller.nor]\nchip = \"MX29LV640EB\"\nimage = \"luska.bin\"\n");
    env["TAVIT_SIM_STATS"] = dir.file("stats.json");
    std::string t = trace_run({"-l"});
    auto count = [&t](const std::string& what) {
        size_t n = 0;
        for (size_t p = t.find(what); p != std::string::npos; p = t.find(what, p + 1))
            ++n;
        return n;
    };
    // 8,192 slots, two port accesses of a microsecond each per read: one
    // pass is 16 ms; one per row would be 0.64 s
    unsigned long long ns = tavit_test::stat_value(tavit_test::read_file(dir.file("stats.json")), "virtual_ns");
    EXPECT_GE(ns, 16384000ull);
    EXPECT_LT(ns, 100000000ull);
    size_t rows = count("cfg port read 8003f800 ");
    EXPECT_GT(rows, 10u) << "the KORVU_PLUS slot is read by every row";
    EXPECT_EQ(count("cfg port read 80001000 "), rows) << "and so is the LUSKA slot";
    RunResult r = run({"-l"});
    EXPECT_NE(r.out.find("Ven:DevID=1e7a:7a04"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Ven:DevID=1e7a:7a13"), std::string::npos) << r.out;
}

TEST_F(DosRun, BarTypeBitsAreCleared)
{
    // a 64-bit memory BAR at 0xFEB00000: dword 0xFEB00004
    machine(korvu_at("0000:03:00.0"));
    env["DOS_RUN_MOVE_BAR"] = "03:00.0:5=0xFEB00004";
    RunResult r = run({"-l"});
    EXPECT_NE(r.out.find("cs1:SPI FLASH Chip Whole Size=100000, ID[EF 40 14]."), std::string::npos) << r.out;
    RunResult m = run({"-mmr", "4", "-addr", "0", "-sz", "4"});
    EXPECT_NE(m.out.find("0x00000000    "), std::string::npos) << m.out;
}

TEST_F(DosRun, BarAboveFourGigabytesIsLeftAlone)
{
    // a 64-bit register BAR at 0x1_0000_4000: its low half alone would name
    // conventional memory
    machine(tavit_test::read_file(std::string(TAVIT_SOURCE_DIR) + "/tests/cli/data/exec-families.toml"));
    env["DOS_RUN_MOVE_BAR"] = "08:00.0:2=0x00004004,08:00.0:3=0x1";
    RunResult r = run({"-cdid", "7a01", "-mmw", "4", "-addr", "0", "-data", "0x12345678"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("BAR 2 of adapter 0 lies above 4 GiB (0x100004000), out of this program's reach: it is "
                         "not used.\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("\nNo register BAR is mapped on this adapter.\n"), std::string::npos) << r.out;
}

TEST_F(DosRun, BarLengthIsLearntWithDecodingOffAndRestored)
{
    machine(korvu_at("0000:03:00.0"));
    std::string t = trace_run({"-cdid", "7a13", "-mmr", "4", "-addr", "0x1000", "-sz", "4"});
    // command register: memory decoding off, then back on
    size_t off = t.find("pcibios 0c bx=0300 di=0004 <- 4\n");
    size_t on = t.find("pcibios 0c bx=0300 di=0004 <- 6\n", off == std::string::npos ? 0 : off);
    EXPECT_NE(off, std::string::npos) << t;
    EXPECT_NE(on, std::string::npos) << t;
    EXPECT_LT(off, on);
    RunResult r = run({"-cdid", "7a13", "-mmr", "4", "-addr", "0x1000", "-sz", "4"});
    EXPECT_NE(r.out.find("\nThe range 0x1000-0x1003 is outside the register BAR 5 (0x1000 bytes).\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(t.find("pcibios 0c bx=0300 di=0024 <- 0\npcibios 0c bx=0300 di=0026 <- e000\n"), std::string::npos)
        << t;
    RunResult l = run({"-l"});   // the BAR still answers where it was
    EXPECT_NE(l.out.find("cs1:SPI FLASH Chip Whole Size=100000, ID[EF 40 14]."), std::string::npos) << l.out;
}

TEST_F(DosRun, CommandTailThatFillsWhatDosPassesIsRefused)
{
    // DOS keeps 126 characters of the line: "-csid 10" at the end became "-csid 1"
    std::string pad(126 - 13, 'x');
    RunResult r = run({"-l", pad, "-csid", "10"});
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_EQ(r.out, "The command line is too long: DOS hands a program at most 126 characters, and what follows "
                     "them would be lost; nothing is done.\n");
    RunResult ok = run({"-l", std::string(100, 'x')});
    EXPECT_EQ(ok.status, 0) << ok.out;
}

TEST_F(DosRun, LinkSpeedWarning)
{
    std::string m = korvu_at("0000:03:00.0");
    m.insert(m.find("[controller.spi]"), "link_status = 0x10110040\n");
    machine(m);
    RunResult r = run({"-l"});
    EXPECT_NE(r.out.find("WARNING!!!\nThis adapter has supported the negotiated link speed on PCI Gen 2, but it is "
                         "running at PCI Gen 1 currently.\n"),
              std::string::npos)
        << r.out;
}

TEST_F(DosRun, EscTypedAheadNeverCutsTheScanShort)
{
    // The first detection row is 1e79:7a01.  An Esc typed ahead is not
    // looked at while the buses are scanned: the listing shows both
    // controllers, as without it.
    machine("[[controller]]\nlocation = \"0000:03:00.0\"\nid = \"1e79:7a01\"\nfamily = \"halmi\"\n"
            "[controller.spi]\nchip = \"W25Q80\"\nimage = \"halmi.bin\"\n" +
            korvu_at("0000:04:00.0"));
    RunResult both = run({"-l"});
    RunResult esc = run({"-l"}, "\x1b");
    EXPECT_EQ(esc.status, 0) << esc.out;
    EXPECT_NE(esc.out.find("00. Ven:DevID=1e79:7a01"), std::string::npos) << esc.out;
    EXPECT_NE(esc.out.find("01. Ven:DevID=1e7a:7a13"), std::string::npos) << esc.out;
    EXPECT_EQ(esc.out, both.out);
}

// ---- configuration space ------------------------------------------------------------------------------

TEST_F(DosRun, ConfigurationByteAccessUsesTheWordThatHoldsIt)
{
    std::string t = trace_run({"-pcir", "1", "-addr", "0x0B", "-sz", "1"});
    EXPECT_NE(t.find("pcibios 09 bx=0300 di=000a -> "), std::string::npos) << t;
    t = trace_run({"-pciw", "1", "-addr", "0x0B", "-data", "0x5A"});
    // class 0x010601 with revision 1: the word at 0x0A is 0x0106, its low byte stays
    EXPECT_NE(t.find("pcibios 0c bx=0300 di=000a <- 5a06\n"), std::string::npos) << t;
}

TEST_F(DosRun, ConfigurationReadIsLimitedTo1K)
{
    RunResult r = run({"-pcir", "1", "-addr", "0", "-sz", "0x401"});
    EXPECT_NE(r.out.find("\nMaximum read size is 1K.\n"), std::string::npos) << r.out;
    RunResult ok = run({"-pcir", "1", "-addr", "0", "-sz", "0x400"});
    EXPECT_EQ(ok.out.find("Maximum read size"), std::string::npos) << ok.out;
    EXPECT_NE(ok.out.find("0x000003F0"), std::string::npos) << ok.out;
}

// ---- flash through the flat accesses and the heap ------------------------------------------------------------

TEST_F(DosRun, UnalignedWriteInsideA64KSectorChipKeepsTheBytesAround)
{
    machine("[[controller]]\nlocation = \"0000:03:00.0\"\nid = \"1e7a:7a01\"\nfamily = \"halmi\"\n"
            "[controller.nor]\ncfi = { size = 0x80000, sector = 0x10000 }\nimage = \"nor.bin\"\n");
    std::vector<uint8_t> before = random_bytes(0x80000, 5);
    tavit_test::write_file(dir.file("nor.bin"), bytes(before));
    std::vector<uint8_t> img = random_bytes(0x1003, 6);
    tavit_test::write_file(dir.file("img.bin"), bytes(img));
    // 0x1F801..0x20803: the end of one 64 KiB sector and the start of the next
    RunResult w = run({"-wbf", "img.bin", "-addr", "0x1F801", "-nochk", "-y"});
    EXPECT_NE(w.out.find("\nWrite file is successful!!"), std::string::npos) << w.out << w.err;
    std::string after = tavit_test::read_file(dir.file("nor.bin"));
    std::vector<uint8_t> want = before;
    std::copy(img.begin(), img.end(), want.begin() + 0x1F801);
    EXPECT_TRUE(after == bytes(want));
}

TEST_F(DosRun, SpiWriteAndReadBack)
{
    std::vector<uint8_t> img = random_bytes(0x2345, 7);
    tavit_test::write_file(dir.file("img.bin"), bytes(img));
    RunResult w = run({"-wbf", "img.bin", "-addr", "0x10F00", "-y"});
    EXPECT_NE(w.out.find("\nWrite file is successful!!"), std::string::npos) << w.out << w.err;
    RunResult r = run({"-rfb", "back.bin", "-addr", "0x10F00", "-sz", "0x2345", "-y"});
    EXPECT_EQ(tavit_test::read_file(dir.file("back.bin")), bytes(img));
}

// The timer waits last as long with channel 0 in mode 3 (the square wave:
// the count falls by two per input clock) as in mode 2: the mode is read
// once with the read-back command.  A HALMI NOR sector erase is a fixed
// 500 ms wait and a few reads.
TEST_F(DosRun, TimerWaitsAreAsLongInModeThreeAsInModeTwo)
{
    machine("[[controller]]\nlocation = \"0000:03:00.0\"\nid = \"1e7a:7a01\"\nfamily = \"halmi\"\n"
            "[controller.nor]\ncfi = { size = 0x80000, sector = 0x10000 }\nimage = \"nor.bin\"\n");
    env["TAVIT_SIM_STATS"] = dir.file("stats.json");
    unsigned long long ns[2] = {0, 0};
    for (int mode : {2, 3}) {
        SCOPED_TRACE(mode);
        tavit_test::write_file(dir.file("nor.bin"), bytes(random_bytes(0x80000, 8)));
        env["DOS_RUN_PIT_MODE"] = std::to_string(mode);
        std::string trace = trace_run({"-csid", "0", "-se", "-addr", "0x10000", "-sz", "0x10000", "-y"});
        EXPECT_NE(trace.find("pit read-back e2\n"), std::string::npos);
        std::string after = tavit_test::read_file(dir.file("nor.bin"));
        EXPECT_EQ(after.substr(0x10000, 0x10000), std::string(0x10000, '\xFF'));
        std::string stats = tavit_test::read_file(dir.file("stats.json"));
        size_t at = stats.find("\"virtual_ns\":");
        ASSERT_NE(at, std::string::npos) << stats;
        ns[mode - 2] = std::strtoull(stats.c_str() + at + 13, nullptr, 10);
        EXPECT_GE(ns[mode - 2], 500000000ull);
    }
    // the same waits, give or take the timer reads of one wait
    EXPECT_LT(ns[1] > ns[0] ? ns[1] - ns[0] : ns[0] - ns[1], 5000000ull) << ns[0] << " " << ns[1];
}

// ---- waits on the timer ---------------------------------------------------------------------------

struct PollRun {
    RunResult r;
    unsigned long long virtual_ns, mmio_reads;
};

// dos-run's fast waits (the fault matrix runs in that mode): a wait that
// only polls runs ahead of the timer, and the program decides what it
// decides on the real clock.  A chip that never finishes its erase: the
// same messages and status, the budget ends at most a 32nd (plus one step)
// later, with a small part of the polls.
TEST_F(DosRun, WaitsThatOnlyPollRunAheadToTheSameEnd)
{
    machine("[[controller]]\nlocation = \"0000:03:00.0\"\nid = \"1e7a:7a13\"\nfamily = \"korvu-plus\"\n"
            "[controller.spi]\nchip = \"W25Q40\"\nimage = \"spi.bin\"\n"
            "[[controller.spi.faults]]\nkind = \"busy-forever\"\n");
    env["TAVIT_SIM_STATS"] = dir.file("stats.json");
    PollRun runs[2];
    for (int fast : {0, 1}) {
        SCOPED_TRACE(fast);
        tavit_test::write_file(dir.file("spi.bin"), bytes(random_bytes(0x80000, 9)));
        env["DOS_RUN_FAST_WAITS"] = fast ? "1" : "0";
        PollRun& p = runs[fast];
        p.r = run({"-se", "-addr", "0x10000", "-sz", "0x1000", "-y"});
        std::string stats = tavit_test::read_file(dir.file("stats.json"));
        p.virtual_ns = tavit_test::stat_value(stats, "virtual_ns");
        p.mmio_reads = tavit_test::stat_value(stats, "mmio_reads");
    }
    EXPECT_EQ(runs[0].r.status, 5) << runs[0].r.out;
    EXPECT_NE(runs[0].r.out.find("\nErase sectors is fail!!(00010000, 00001000)\n"), std::string::npos)
        << runs[0].r.out;
    EXPECT_EQ(runs[1].r.status, runs[0].r.status);
    EXPECT_EQ(runs[1].r.out, runs[0].r.out);
    // Not earlier, but for what the exact run's clock loses: the program
    // counts the timer only down to its reload, so at each wrap (every
    // 27.5 ms in mode 3) the microseconds between the reload and its next
    // read are lost; a step of the fast run ends on the reload and loses
    // none.  Some 220 wraps in this run, a few microseconds each.
    EXPECT_GE(runs[1].virtual_ns, runs[0].virtual_ns - runs[0].virtual_ns / 10000)
        << runs[0].virtual_ns << " " << runs[1].virtual_ns;
    EXPECT_LE(runs[1].virtual_ns, runs[0].virtual_ns + runs[0].virtual_ns / 32 + 10000000ull)
        << runs[0].virtual_ns << " " << runs[1].virtual_ns;
    EXPECT_LT(runs[1].mmio_reads * 20, runs[0].mmio_reads) << runs[0].mmio_reads << " " << runs[1].mmio_reads;
}

// A W25Q128 whose chip erase takes 195 s, near its datasheet maximum of
// 200 s: the program waits for it (the wait's budget is twice the list's
// maximum) and only then checks the chip.  The erase fails at its first
// byte, so that the check ends there, not after 16 MiB of reads.  The chip's
// erase time comes from the machine file; a build of the emulator that
// cannot set it skips the test.
TEST_F(DosRun, ChipEraseNearTheDatasheetMaximumIsWaitedFor)
{
    const unsigned long long kEraseNs = 195ull * 1000000000ull;
    machine("[[controller]]\nlocation = \"0000:03:00.0\"\nid = \"1e7a:7a13\"\nfamily = \"korvu-plus\"\n"
            "[controller.spi]\nchip = \"W25Q128\"\nimage = \"spi.bin\"\nchip_erase_us = " +
            std::to_string(kEraseNs / 1000) +
            "\n[[controller.spi.faults]]\nkind = \"erase-fail\"\naddress = 0\n");
    tavit_test::write_file(dir.file("spi.bin"), std::string(0x1000000, '\0'));
    env["TAVIT_SIM_STATS"] = dir.file("stats.json");
    env["DOS_RUN_FAST_WAITS"] = "1";
    RunResult r = run({"-wpa", "-y"});
    if (r.status == 1 && r.err.find("chip_erase_us") != std::string::npos)
        GTEST_SKIP() << "the machine file cannot set a chip's erase time: " << r.err;
    EXPECT_EQ(r.status, 5) << r.out << r.err;
    EXPECT_NE(r.out.find("Please wait command completion...\nErase failed at address 00000000.\nFail!\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("did not complete in its time"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("timeout"), std::string::npos) << r.out;
    unsigned long long ns = tavit_test::stat_value(tavit_test::read_file(dir.file("stats.json")), "virtual_ns");
    EXPECT_GE(ns, kEraseNs);
    EXPECT_LT(ns, kEraseNs + kEraseNs / 16) << ns;
}

// Output redirected to a file (dos-run's own output is a pipe here): the
// progress is a line per tenth, no carriage return but the CR LF line ends.
// Input redirected from a file (TAVIT < ANSWERS.TXT) is read as lines, its
// end declines.
TEST_F(DosRun, RedirectedInputAndOutputReadAndWriteLines)
{
    std::vector<uint8_t> img = random_bytes(0x3000, 8);
    tavit_test::write_file(dir.file("img.bin"), bytes(img));
    RunResult w = run({"-wbf", "img.bin", "-addr", "0x10000", "-y"});
    EXPECT_EQ(w.status, 0) << w.out;
    std::string crlf_removed;
    for (size_t i = 0; i < w.out.size(); i++)
        if (!(w.out[i] == '\r' && i + 1 < w.out.size() && w.out[i + 1] == '\n'))
            crlf_removed += w.out[i];
    EXPECT_EQ(crlf_removed.find('\r'), std::string::npos) << w.out;
    EXPECT_NE(crlf_removed.find("Write address 00012000 (100%)\n"), std::string::npos) << w.out;
    EXPECT_NE(crlf_removed.find("Adapter 0 cs1 write 00010000-00012fff: done, written and verified; erase units: 0 unchanged, 3 "
                                   "programmed only, 0 erased.\n"),
              std::string::npos)
        << w.out;

    env["DOS_RUN_STDIN_FILE"] = "1";
    struct { const char* answers; int status; } cases[] = {{"y\r\n", 0}, {"n\r\n", 6}, {"", 6}, {"\x1a", 6}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answers);
        RunResult r = run({"-se", "-addr", "0", "-sz", "0x1000"}, c.answers);
        EXPECT_EQ(r.status, c.status) << r.out;
        EXPECT_EQ(r.out.find("End of input at the prompt: taken as no.") != std::string::npos,
                  c.answers[0] != 'y' && c.answers[0] != 'n')
            << r.out;
    }
}

TEST_F(DosRun, TooLittleMemoryIsACleanRefusal)
{
    // room for the program and 4 KiB of heap: the context cannot be had.
    // dos-run loads at 64 KiB; the data segment (SS in the header) is 64 KiB.
    std::string exe = tavit_test::read_file(kExe);
    ASSERT_GT(exe.size(), 32u);
    unsigned ss = (unsigned char)exe[14] | (unsigned char)exe[15] << 8;
    env["DOS_RUN_MEM_KB"] = std::to_string(64 + ss * 16 / 1024 + 64 + 4);
    RunResult r = run({"-l"});
    EXPECT_NE(r.status, 255) << r.err;
    EXPECT_EQ(r.status, 9) << r.out;
    EXPECT_NE(r.out.find("Resource is not enough."), std::string::npos) << r.out;
}

TEST_F(DosRun, LowMemoryKeepsTheRealMessageAndStatus)
{
    // from too little memory for the context up to enough for the listing, a
    // kilobyte at a time: every run says what it lacked and ends with 9, or
    // runs; no message is lost to its own buffer, and no missing chip list is
    // reported for a list that did not fit
    std::string exe = tavit_test::read_file(kExe);
    ASSERT_GT(exe.size(), 32u);
    unsigned ss = (unsigned char)exe[14] | (unsigned char)exe[15] << 8;
    machine(korvu_at("0000:03:00.0"));
    bool list_refused = false;
    for (unsigned heap_kb = 4; heap_kb < 64; ++heap_kb) {
        SCOPED_TRACE(heap_kb);
        env["DOS_RUN_MEM_KB"] = std::to_string(64 + ss * 16 / 1024 + 64 + heap_kb);
        RunResult r = run({"-l"});
        EXPECT_EQ(r.out.find("*str_buffer==>"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("No SPI Flash chips list file."), std::string::npos) << r.out;
        if (r.status == 0)
            break;
        EXPECT_EQ(r.status, 9) << r.out << r.err;
        EXPECT_NE(r.out.find("esource is not enough"), std::string::npos) << r.out;
        list_refused |= r.out.find("*tmp_buffer==> resource is not enough(0xc00).\n") != std::string::npos;
    }
    EXPECT_TRUE(list_refused);
}

// ---- the break ---------------------------------------------------------------------------------------------------

// A HALMI and a KORVU (adapters 0 and 1): an Esc typed ahead, or Ctrl-C at
// counted key checks of a write into the HALMI's SPI flash (DOS calls the
// program's INT 23h there).  The search for adapters is never cut short, so
// the write goes to the HALMI or nowhere; it stops at its next safe point
// with a stop line and a not-done (6) or failed (5) status, and no byte
// outside its range changes, on either chip.
TEST_F(DosRun, EscTypedAheadAndCtrlCStopTheWrite)
{
    machine("[[controller]]\nlocation = \"0000:03:00.0\"\nid = \"1e79:7a01\"\nfamily = \"halmi\"\n"
            "[controller.spi]\nchip = \"W25X40\"\nimage = \"halmi.bin\"\n\n" + korvu_at("0000:05:00.0"));
    const std::string halmi = bytes(random_bytes(0x80000, 61));
    const std::string korvu = bytes(random_bytes(0x100000, 62));
    tavit_test::write_file(dir.file("IMG.BIN"), bytes(random_bytes(0x8000, 63)));
    const uint32_t at = 0x1100, size = 0x8000;
    struct Case {
        const char* what;
        const char* ctrl_c_at;   // DOS_RUN_CTRL_C_AT; null: none
        const char* keys;
        const char* said;
    } cases[] = {
        {"Esc typed ahead", nullptr, "\x1b", "\nStopped by Esc before the erase of 00001100-000090ff: the flash is not changed.\n"},
        {"Ctrl-C at the first key check", "1", "", "\nStopped by Ctrl-C before the erase of 00001100-000090ff: the flash is not changed.\n"},
        {"Ctrl-C in the erase", "1150", "", "\nStopped by Ctrl-C during the erase of 00001100-000090ff: "},
        {"Ctrl-C in the write", "1450", "", "\nStopped by Ctrl-C at write address "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        tavit_test::write_file(dir.file("halmi.bin"), halmi);
        tavit_test::write_file(dir.file("spi-05.bin"), korvu);
        if (c.ctrl_c_at)
            env["DOS_RUN_CTRL_C_AT"] = c.ctrl_c_at;
        else
            env.erase("DOS_RUN_CTRL_C_AT");
        RunResult r = run({"-wbf", "IMG.BIN", "-addr", "0x1100", "-adid", "0", "-nochk", "-y"}, c.keys);
        EXPECT_NE(r.out.find(c.said), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("successful"), std::string::npos) << r.out;
        EXPECT_EQ(r.status, r.out.find("Stopped by Ctrl-C before") != std::string::npos ||
                                    r.out.find("Stopped by Esc before") != std::string::npos
                                ? 6
                                : 5)
            << r.out;
        if (c.ctrl_c_at)
            EXPECT_NE(r.out.find("^C\n"), std::string::npos) << r.out;   // DOS's echo
        const std::string now = tavit_test::read_file(dir.file("halmi.bin"));
        ASSERT_EQ(now.size(), halmi.size());
        EXPECT_TRUE(now.compare(0, at, halmi, 0, at) == 0 && now.compare(at + size, std::string::npos, halmi,
                                                                           at + size, std::string::npos) == 0);
        EXPECT_TRUE(tavit_test::read_file(dir.file("spi-05.bin")) == korvu);
    }
}

// ---- console ----------------------------------------------------------------------------------------------------

TEST_F(DosRun, PagedConsoleWaitsForAKeyAfterEachScreen)
{
    env["DOS_RUN_REDIRECTED"] = "0";   // the console, whatever dos-run's own output is
    RunResult plain = run({"-help"});
    env["DOS_RUN_TRACE"] = dir.file("trace.txt");
    RunResult paged = run({"-help", "-bp"}, "xyz");
    // the same text; the help stops after each screen, each time for one key
    EXPECT_EQ(paged.out, plain.out);
    EXPECT_EQ(paged.status, 3);
    EXPECT_EQ(tavit_test::read_file(dir.file("trace.txt")), "a20 on\nkey 120\nkey 121\nkey 122\n");
    // output redirected to a file: nobody sees the pages, so none waits
    env["DOS_RUN_REDIRECTED"] = "1";
    RunResult redirected = run({"-help", "-bp"}, "xyz");
    EXPECT_EQ(redirected.out, plain.out);
    EXPECT_EQ(redirected.status, 3);
    EXPECT_EQ(tavit_test::read_file(dir.file("trace.txt")), "a20 on\n");
}

// ---- files ----------------------------------------------------------------------------------------------------

TEST_F(DosRun, ParameterScriptIsABatchFileWithCrLf)
{
    RunResult r = run({"-getparm", "PARM.BAT", "-adid", "0"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(tavit_test::read_file(dir.file("PARM.BAT")),
              "@echo off\r\nset ADCount=1\r\nset DevId=7A13\r\nset RevId=1\r\nset FlashSize=0x100000\r\n");
}

TEST_F(DosRun, DosFileErrorsAreReported)
{
    RunResult missing = run({"-wbf", "NOFILE.BIN", "-y"});
    EXPECT_EQ(missing.status, 2) << missing.out;
    RunResult nodir = run({"-rfb", "NODIR\\OUT.BIN", "-sz", "16"});
    EXPECT_EQ(nodir.status, 2) << nodir.out;
    RunResult longname = run({"-rfb", "longfilename.bin", "-sz", "16"});
    EXPECT_EQ(longname.status, 2) << longname.out;
}

TEST_F(DosRun, DumpIsStagedInItsFolderUnderAnEightDotThreeName)
{
    // dos-run refuses names that are no 8.3 names when files are created or renamed
    machine(korvu_at("0000:03:00.0"));
    std::vector<uint8_t> chip = random_bytes(0x100000, 8);
    tavit_test::write_file(dir.file("spi-03.bin"), bytes(chip));
    ASSERT_EQ(mkdir(dir.file("SUB").c_str(), 0755), 0);
    tavit_test::write_file(dir.file("SUB/DUMP.BIN"), std::string(6000, 'o'));
    tavit_test::write_file(dir.file("SUB/TAVIT000.$$$"), "someone else's");
    RunResult r = run({"-rfb", "SUB\\DUMP.BIN", "-addr", "0x100", "-sz", "0x3000"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("\nRead file is successful!!\n"), std::string::npos) << r.out;
    EXPECT_EQ(tavit_test::read_file(dir.file("SUB/DUMP.BIN")), bytes(chip).substr(0x100, 0x3000));
    EXPECT_EQ(tavit_test::read_file(dir.file("SUB/TAVIT000.$$$")), "someone else's");
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir.file("SUB")))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"DUMP.BIN", "TAVIT000.$$$"}));
}

TEST_F(DosRun, FullDiskIsNotASuccess)
{
    // the earlier dump stays, and the unfinished one is not left behind
    tavit_test::write_file(dir.file("OUT.BIN"), std::string(6000, 'o'));
    env["DOS_RUN_DISK_FREE"] = "1000";
    RunResult r = run({"-rfb", "OUT.BIN", "-addr", "0", "-sz", "0x2000", "-y"});
    EXPECT_NE(r.status, 255) << r.err;
    EXPECT_EQ(r.out.find("Read file is successful"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Write dump file is fail!!"), std::string::npos) << r.out;
    EXPECT_EQ(tavit_test::read_file(dir.file("OUT.BIN")), std::string(6000, 'o'));
    EXPECT_FALSE(std::filesystem::exists(dir.file("TAVIT000.$$$")));
}

}  // namespace
