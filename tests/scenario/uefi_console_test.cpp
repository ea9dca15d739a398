// The UEFI program's console and break: the paged writer (-bp) pauses for a
// key after every screenful, and an execution break asked for during a long
// operation ends it without a success line and without harm to the flash.
// efi-run marks every key read in the console text (EFI_RUN_KEY_MARK) and
// signals the shell's break at a moment of the virtual clock
// (EFI_RUN_BREAK_AT_MS).
#include <gtest/gtest.h>

#include "run_tool.h"
#include "scenario.h"

#if defined(TAVIT_EFI_RUN_BIN) && defined(TAVIT_EFI_BIN)
namespace {

const char kMark[] = "<KEY>";

struct EfiRun {
    std::string status;
    std::string out;   // line ends as "\n"
    unsigned long long virtual_ns = 0;
};

EfiRun run_efi(const scenario::Board& b, const std::vector<std::string>& args,
            const std::map<std::string, std::string>& env, const std::string& keys = "")
{
    tavit_test::RunOptions o;
    o.cwd = b.dir();
    o.env = env;
    o.env["TAVIT_SIM_MACHINE"] = b.machine();
    o.env["TAVIT_SIM_STATS"] = b.path("stats.json");
    if (keys.empty())
        o.stdin_closed = true;
    else
        o.stdin_data = keys;
    std::vector<std::string> a{TAVIT_EFI_BIN};
    a.insert(a.end(), args.begin(), args.end());
    tavit_test::RunResult r = tavit_test::run_tool(TAVIT_EFI_RUN_BIN, a, o);
    EfiRun out;
    size_t p = r.err.find("efi-run: status ");
    EXPECT_NE(p, std::string::npos) << r.err;
    if (p != std::string::npos)
        out.status = r.err.substr(p + 16, 18);
    for (size_t i = 0; i < r.out.size(); ++i)
        if (!(r.out[i] == '\r' && i + 1 < r.out.size() && r.out[i + 1] == '\n'))
            out.out += r.out[i];
    std::string stats = b.read("stats.json");
    size_t v = stats.find("\"virtual_ns\":");
    if (v != std::string::npos)
        out.virtual_ns = std::strtoull(stats.c_str() + v + 13, nullptr, 10);
    return out;
}

std::string without(std::string s, const std::string& what)
{
    for (size_t p; (p = s.find(what)) != std::string::npos;)
        s.erase(p, what.size());
    return s;
}

size_t lines_in(const std::string& s, size_t from, size_t to)
{
    size_t n = 0;
    for (size_t i = from; i < to; ++i)
        n += s[i] == '\n';
    return n;
}

// A 1 KiB register dump is 64 lines of 16 bytes: with -bp the program reads a
// key after every 24 lines it writes and shows the same text as without.
TEST(UefiConsole, PagedOutputWaitsForAKeyEveryScreen)
{
    tavit_test::TempDir dir;
    scenario::Board b(dir.path(), "exec-families.toml");
    const std::vector<std::string> dump{"-cdid", "7a0a", "-mmr", "4", "-addr", "0", "-sz", "0x400"};
    EfiRun plain = run_efi(b, dump, {{"EFI_RUN_KEY_MARK", kMark}});
    EXPECT_EQ(plain.status, "0x0000000000000000");
    EXPECT_EQ(plain.out.find(kMark), std::string::npos) << plain.out;

    std::vector<std::string> paged = dump;
    paged.push_back("-bp");
    // the keys typed at the pauses are taken and do nothing else
    EfiRun r = run_efi(b, paged, {{"EFI_RUN_KEY_MARK", kMark}}, "abc");
    EXPECT_EQ(r.status, "0x0000000000000000");
    EXPECT_EQ(without(r.out, kMark), plain.out);
    std::vector<size_t> marks;
    for (size_t p = r.out.find(kMark); p != std::string::npos; p = r.out.find(kMark, p + 1))
        marks.push_back(p);
    ASSERT_GE(marks.size(), 2u) << r.out;
    // the paging count starts when -bp is seen: every later screenful is 24 lines
    for (size_t k = 1; k < marks.size(); ++k)
        EXPECT_EQ(lines_in(r.out, marks[k - 1], marks[k]), 24u) << r.out;
    EXPECT_LE(lines_in(r.out, 0, marks[0]), 24u);
    EXPECT_LE(lines_in(r.out, marks.back(), r.out.size()), 24u);
}

// The break asked for 50 ms into a read of the whole 512 KiB chip (about
// 0.6 s of virtual time): the read stops at its next 4 KiB step, says no
// success, and the dump holds the chip's first bytes only.
TEST(UefiConsole, BreakEndsALongRead)
{
    tavit_test::TempDir dir;
    scenario::Board b(dir.path(), "exec-families.toml");
    const std::string chip = b.fill("korvu-orgn.bin", 0x80000, 31);
    const std::vector<std::string> read{"-cdid", "7a1e", "-rfb", "d.bin", "-addr", "0", "-sz", "0x80000", "-y"};
    // an earlier dump of that name: the stopped read keeps it, whole
    const std::string earlier(0x1800, 'e');
    b.put("d.bin", earlier);
    EfiRun r = run_efi(b, read, {{"EFI_RUN_BREAK_AT_MS", "50"}});
    EXPECT_EQ(r.status, "0x8000000000000005");   // a read that stopped did not do its job
    EXPECT_NE(r.out.find("Adapter 0 cs1 read 00000000-0007ffff: stopped by Ctrl-C at "), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Read file is successful!!"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Stopped by Ctrl-C at read address "), std::string::npos) << r.out;
    EXPECT_TRUE(b.read("d.bin") == earlier);
    for (const std::string& n : b.files())   // and the unfinished one is not left behind
        EXPECT_EQ(n.find(".tavit-"), std::string::npos) << n;
    EXPECT_TRUE(b.read("korvu-orgn.bin") == chip);
    EXPECT_LT(r.virtual_ns, 100000000ull) << r.out;

    EfiRun whole = run_efi(b, read, {});
    EXPECT_NE(whole.out.find("Read file is successful!!"), std::string::npos) << whole.out;
    EXPECT_TRUE(b.read("d.bin") == chip);
    EXPECT_GT(whole.virtual_ns, 300000000ull);
}

// The break during a write is one event, taken by whichever poll sees it
// first: the write loop's own (the write stops), or a read-back inside an
// erase check or a verify (that step counts as failed: roll-back and retry).
// At every moment the run ends truthfully: a success line only over the exact
// image, and no byte outside the range changed.
TEST(UefiConsole, BreakDuringAWrite)
{
    tavit_test::TempDir dir;
    scenario::Board b(dir.path(), "exec-families.toml");
    const std::string image = b.fill("img.bin", 0x20000, 33);
    int stopped = 0;
    for (const char* at : {"20", "200", "1000", "2000"}) {
        SCOPED_TRACE(std::string("break at ") + at + " ms");
        const std::string chip = b.fill("korvu-orgn.bin", 0x80000, 32);
        EfiRun r = run_efi(b, {"-cdid", "7a1e", "-wbf", "img.bin", "-addr", "0x10100", "-y"},
                           {{"EFI_RUN_BREAK_AT_MS", at}});
        // done: 0; stopped before the erase: 6 (nothing changed); after: 5
        const bool done = r.out.find("Write file is successful!!") != std::string::npos;
        const bool before = r.out.find("Stopped by Ctrl-C before") != std::string::npos;
        EXPECT_EQ(r.status, done ? "0x0000000000000000" : before ? "0x8000000000000006" : "0x8000000000000005") << r.out;
        const std::string after = b.read("korvu-orgn.bin");
        ASSERT_EQ(after.size(), chip.size());
        EXPECT_TRUE(after.substr(0, 0x10100) == chip.substr(0, 0x10100));
        EXPECT_TRUE(after.substr(0x30100) == chip.substr(0x30100));
        if (r.out.find("Write file is successful!!") != std::string::npos)
            EXPECT_TRUE(after.substr(0x10100, 0x20000) == image) << r.out;
        else
            stopped++;
    }
    EXPECT_GT(stopped, 0);
}

// The break early in a run, on a machine of three controllers (HALMI,
// LUSKA, KORVU, numbered so): the search for adapters is never cut short,
// so adapter 1 stays the LUSKA; the run stops after the search, or the
// command before its first change.  No flash changes, and the listing says
// it stopped instead of leaving an adapter out.
TEST(UefiConsole, BreakEarlyChangesNoFlashAndDropsNoAdapter)
{
    tavit_test::TempDir dir;
    const std::string machine =
        "[[controller]]\nlocation = \"0000:03:00.0\"\nid = \"1e79:7a01\"\nfamily = \"halmi\"\n"
        "[controller.spi]\nchip = \"W25X40\"\nimage = \"halmi.bin\"\n\n"
        "[[controller]]\nlocation = \"0000:04:00.0\"\nid = \"1e7a:7a04\"\nfamily = \"luska\"\n"
        "[controller.nor]\nchip = \"MX29LV640EB\"\nimage = \"luska.bin\"\n\n"
        "[[controller]]\nlocation = \"0000:05:00.0\"\nid = \"1e7a:7a1e\"\nfamily = \"korvu-orgn\"\n"
        "[controller.spi]\nchip = \"W25X40\"\nimage = \"korvu.bin\"\n";
    scenario::Board b(dir.path(), machine);
    const std::string halmi = b.fill("halmi.bin", 0x80000, 41);
    const std::string luska = b.fill("luska.bin", 0x800000, 42);
    const std::string korvu = b.fill("korvu.bin", 0x80000, 43);
    b.fill("img.bin", 0x8000, 44);

    EfiRun whole = run_efi(b, {"-l"}, {});
    for (const char* id : {"00. Ven:DevID=1e79:7a01", "01. Ven:DevID=1e7a:7a04", "02. Ven:DevID=1e7a:7a1e"})
        EXPECT_NE(whole.out.find(id), std::string::npos) << whole.out;

    const std::vector<std::vector<std::string>> commands = {
        {"-adid", "1", "-csid", "0", "-wbf", "img.bin", "-addr", "0x10000", "-y"},
        {"-adid", "ALL", "-wpa", "-y"},
        {"-l"},
    };
    for (const auto& args : commands) {
        for (const char* at : {"0", "1", "10"}) {
            SCOPED_TRACE(args[args.size() > 2 ? 2 : 0] + ", break at " + at + " ms");
            EfiRun r = run_efi(b, args, {{"EFI_RUN_BREAK_AT_MS", at}});
            EXPECT_EQ(r.status, "0x8000000000000006") << r.out;   // not carried out
            EXPECT_NE(r.out.find("Stopped by Ctrl-C before"), std::string::npos) << r.out;
            EXPECT_EQ(r.out.find("Write file is successful!!"), std::string::npos) << r.out;
            EXPECT_EQ(r.out.find("Ok!"), std::string::npos) << r.out;
            // the write names the LUSKA (adapter 1) if it gets as far as its confirmation line
            EXPECT_EQ(r.out.find("Adapter 1 (Bus=5"), std::string::npos) << r.out;
            EXPECT_TRUE(b.read("halmi.bin") == halmi);
            EXPECT_TRUE(b.read("luska.bin") == luska);
            EXPECT_TRUE(b.read("korvu.bin") == korvu);
        }
    }
}

// Each of the detection table's rows searches every bus, but the empty slots
// are read by the first search only: a start costs one pass over the buses
// (8,192 slots, two reads each, at efi-run's microsecond per configuration
// access), not one per row (about 0.64 s), and every row still finds its
// adapters, in the order of the rows.
TEST(UefiConsole, DetectionReadsTheEmptySlotsOnce)
{
    tavit_test::TempDir dir;
    const std::string machine =
        "[[controller]]\nlocation = \"0000:05:00.0\"\nid = \"1e79:7a01\"\nfamily = \"halmi\"\n"
        "[controller.spi]\nchip = \"W25X40\"\nimage = \"halmi.bin\"\n\n"
        "[[controller]]\nlocation = \"0000:04:00.0\"\nid = \"1e7a:7a1e\"\nfamily = \"korvu-orgn\"\n"
        "[controller.spi]\nchip = \"W25X40\"\nimage = \"korvu.bin\"\n";
    scenario::Board b(dir.path(), machine);
    b.fill("halmi.bin", 0x80000, 41);
    b.fill("korvu.bin", 0x80000, 43);
    EfiRun r = run_efi(b, {"-l"}, {});
    EXPECT_EQ(r.status, "0x0000000000000000") << r.out;
    size_t halmi = r.out.find("00. Ven:DevID=1e79:7a01"), korvu = r.out.find("01. Ven:DevID=1e7a:7a1e");
    EXPECT_NE(halmi, std::string::npos) << r.out;
    EXPECT_NE(korvu, std::string::npos) << r.out;
    EXPECT_GE(r.virtual_ns, 16384000ull) << "every slot is read at least once";
    EXPECT_LT(r.virtual_ns, 100000000ull) << r.out;
}

}  // namespace
#endif
