// The bytes an image write keeps around its range, end to end on tavit-sim:
// a program that fails while they are put back is retried like any write
// step, and bytes that cannot be put back at all go to a rescue file that
// gives them back when written with the tool.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "run_tool.h"

#ifdef TAVIT_SIM_BIN

namespace {

using tavit_test::RunOptions;
using tavit_test::RunResult;
using tavit_test::TempDir;

std::string random_bytes(size_t n, uint32_t seed)
{
    std::mt19937 g(seed);
    std::string s(n, '\0');
    for (auto& c : s)
        c = static_cast<char>(g() & 0xFF);
    return s;
}

bool has(const std::string& s, const std::string& what) { return s.find(what) != std::string::npos; }

// A KORVU_PLUS adapter with a 2 MiB MX25L1605D (64 KiB erase units), or a
// LUSKA adapter with its 4 MiB 16-bit NOR part on chip select 0.
struct Board {
    bool nor;
    uint32_t size;
};
const Board kSpiBoard{false, 0x200000};
const Board kNorBoard{true, 0x400000};

class RescueTest : public ::testing::Test {
protected:
    void make(const Board& b, const std::string& faults)
    {
        board = b;
        tavit_test::copy_file(std::string(TAVIT_BINARY_DIR) + "/spilist.bin", dir->file("spilist.bin"));
        const std::string head =
            b.nor ? "[[controller]]\nlocation = \"0000:03:00.0\"\nid = \"1e7a:7a04\"\nfamily = \"luska\"\n"
                    "[controller.nor]\nchip = \"K8P2815UQB\"\nimage = \"flash.bin\"\n"
                  : "[[controller]]\nlocation = \"0000:03:00.0\"\nid = \"1e7a:7a13\"\nfamily = \"korvu-plus\"\n"
                    "[controller.spi]\nchip = \"MX25L1605D\"\nimage = \"flash.bin\"\n";
        const std::string table = b.nor ? "[[controller.nor.faults]]\n" : "[[controller.spi.faults]]\n";
        tavit_test::write_file(dir->file("m.toml"), head + (faults.empty() ? "" : table + faults));
        tavit_test::write_file(dir->file("healthy.toml"), head);
        before = random_bytes(b.size, 0xB0A7D);
        tavit_test::write_file(dir->file("flash.bin"), before);
    }

    RunResult run(std::vector<std::string> args, const char* machine = "m.toml")
    {
        if (board.nor) {
            args.push_back("-csid");
            args.push_back("0");
        }
        RunOptions o;
        o.cwd = dir->path();
        o.env["TAVIT_SIM_MACHINE"] = dir->file(machine);
        o.stdin_closed = true;
        return tavit_test::run_tool(TAVIT_SIM_BIN, args, o);
    }

    // Writes `size` zero bytes at `addr`, as the user of the report did.
    RunResult write_zeros(uint32_t addr, uint32_t size)
    {
        image = std::string(size, '\0');
        tavit_test::write_file(dir->file("z.bin"), image);
        char a[16];
        snprintf(a, sizeof a, "0x%x", addr);
        return run({"-wbf", "z.bin", "-addr", a, "-y"});
    }

    std::string flash() { return tavit_test::read_file(dir->file("flash.bin")); }

    // The first address outside [lo, hi) whose byte differs from before, or -1.
    long changed_outside(uint32_t lo, uint32_t hi)
    {
        std::string now = flash();
        for (size_t i = 0; i < now.size(); i++)
            if ((i < lo || i >= hi) && now[i] != before[i])
                return static_cast<long>(i);
        return -1;
    }

    bool exists(const char* name)
    {
        struct stat st;
        return stat(dir->file(name).c_str(), &st) == 0;
    }

    std::unique_ptr<TempDir> dir{new TempDir};
    Board board{};
    std::string before, image;
};

const char kSuccess[] = "\nWrite file is successful!!\n";

// One program failure while the kept bytes go back: retried, the image
// written, every byte outside the range as it was.
TEST_F(RescueTest, TransientFailureInTheKeptBytesIsRetried)
{
    struct Case {
        const char* what;
        Board board;
        const char* faults;
        uint32_t addr, size;
        const char* restore_failed;
    } cases[] = {
        // the report: the first program of the run is the one before the range
        {"spi, first program", kSpiBoard, "kind = \"program-fail\"\ntimes = 1\n", 0x21000, 12288,
         "Restore flash data around the write range is fail!!(00020000, 00001000)"},
        {"spi, after the range", kSpiBoard, "kind = \"program-fail\"\naddress = 0x2F000\ntimes = 1\n", 0x21000,
         12288, "Restore flash data around the write range is fail!!(00024000, 0000c000)"},
        {"nor, first program", kNorBoard, "kind = \"program-fail\"\ntimes = 1\n", 0x20000, 12288,
         "Restore flash data around the write range is fail!!(00023000, 0000d000)"},
        {"nor, before the range", kNorBoard, "kind = \"program-fail\"\naddress = 0x20010\ntimes = 1\n", 0x21000,
         12288, "Restore flash data around the write range is fail!!(00020000, 00001000)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        make(c.board, c.faults);
        RunResult r = write_zeros(c.addr, c.size);
        EXPECT_EQ(r.status, 0);
        EXPECT_TRUE(has(r.out, c.restore_failed)) << r.out;
        EXPECT_TRUE(has(r.out, kSuccess)) << r.out;
        EXPECT_FALSE(has(r.out, "retry=")) << r.out;
        EXPECT_EQ(flash().compare(c.addr, c.size, image), 0);
        EXPECT_EQ(changed_outside(c.addr, c.addr + c.size), -1);
        EXPECT_FALSE(exists("TAVRS000.BIN"));
    }
}

// A program that never works: the kept bytes go to rescue files, the message
// names each file and range, no success is claimed, and writing the files
// back with the command the message gives (on a healthy chip) gives every
// byte outside the range back.
TEST_F(RescueTest, PermanentFailureSavesTheLostBytesAndTheyGoBack)
{
    struct Lost {
        const char* file;
        uint32_t addr, size;
        const char* range_line;
        const char* command_line;
    };
    struct Case {
        const char* what;
        Board board;
        uint32_t addr;
        std::vector<Lost> lost;
    } cases[] = {
        {"spi", kSpiBoard, 0x21000,
         {{"TAVRS000.BIN", 0x20000, 0x1000, "The flash range 00020000-00020fff was erased",
           "Write them back with: -wbf TAVRS000.BIN -addr 0x20000 -bdf 03:00.0 -csid 1\n"},
          {"TAVRS001.BIN", 0x24000, 0xC000, "The flash range 00024000-0002ffff was erased",
           "Write them back with: -wbf TAVRS001.BIN -addr 0x24000 -bdf 03:00.0 -csid 1\n"}}},
        {"nor", kNorBoard, 0x20000,
         {{"TAVRS000.BIN", 0x23000, 0xD000, "The flash range 00023000-0002ffff was erased",
           "Write them back with: -wbf TAVRS000.BIN -addr 0x23000 -bdf 03:00.0 -csid 0\n"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        dir.reset(new TempDir);   // a working directory without the last case's files
        make(c.board, "kind = \"program-fail\"\ntimes = 100000\n");
        RunResult r = write_zeros(c.addr, 12288);
        EXPECT_EQ(r.status, 5);
        EXPECT_FALSE(has(r.out, kSuccess)) << r.out;
        EXPECT_TRUE(has(r.out, "retry=3\n")) << r.out;
        for (const Lost& l : c.lost) {
            EXPECT_TRUE(has(r.out, l.range_line)) << r.out;
            EXPECT_TRUE(has(r.out, std::string("saved in the rescue file ") + l.file)) << r.out;
            EXPECT_TRUE(has(r.out, l.command_line)) << r.out;
            EXPECT_TRUE(tavit_test::read_file(dir->file(l.file)) == before.substr(l.addr, l.size))
                << l.file << " does not hold the lost bytes";
            std::string text = std::string(l.file).replace(9, 3, "TXT");
            EXPECT_TRUE(has(tavit_test::read_file(dir->file(text)), std::string(l.command_line).substr(22))) << text;
        }
        EXPECT_FALSE(exists(c.lost.size() == 1 ? "TAVRS001.BIN" : "TAVRS002.BIN")) << "a rescue file too many";
        // Only the bytes the files hold (and the range itself) changed.
        std::string now = flash();
        for (size_t i = 0; i < now.size(); i++) {
            bool in_file = i >= c.addr && i < c.addr + 12288u;
            for (const Lost& l : c.lost)
                in_file = in_file || (i >= l.addr && i < l.addr + l.size);
            if (!in_file && now[i] != before[i]) {
                ADD_FAILURE() << "byte at 0x" << std::hex << i << " lost without a rescue file";
                break;
            }
        }
        for (const Lost& l : c.lost) {
            char a[16];
            snprintf(a, sizeof a, "0x%x", l.addr);
            RunResult b = run({"-wbf", l.file, "-addr", a, "-adid", "0", "-y"}, "healthy.toml");
            EXPECT_TRUE(has(b.out, kSuccess)) << b.out;
        }
        EXPECT_EQ(changed_outside(c.addr, c.addr + 12288u), -1) << "the rescue files did not give the bytes back";
    }
}

// The command the message gives names the board by its location: on a host
// with two controllers, a run whose ID filter leaves only the second one
// (its adapter 0) must not send the rescued bytes to the host's adapter 0
// when the command is run without that filter.
TEST(RescueTwoControllers, TheCommandGivenPutsTheBytesBackIntoTheRightBoard)
{
    TempDir dir;
    tavit_test::copy_file(std::string(TAVIT_BINARY_DIR) + "/spilist.bin", dir.file("spilist.bin"));
    // the SOVRA comes first in detection order; the failing KORVU_PLUS sits in domain 1
    const std::string machine =
        "[[controller]]\nlocation = \"0000:03:00.0\"\nid = \"1e7a:7a0a\"\nfamily = \"sovra\"\n"
        "[controller.spi]\nchip = \"MX25L1605D\"\nimage = \"other.bin\"\n"
        "[[controller]]\nlocation = \"0001:05:00.0\"\nid = \"1e7a:7a13\"\nfamily = \"korvu-plus\"\n"
        "[controller.spi]\nchip = \"MX25L1605D\"\nimage = \"flash.bin\"\n";
    tavit_test::write_file(dir.file("m.toml"),
                           machine + "[[controller.spi.faults]]\nkind = \"program-fail\"\ntimes = 100000\n");
    tavit_test::write_file(dir.file("healthy.toml"), machine);
    const std::string other = random_bytes(0x200000, 0x0D1), before = random_bytes(0x200000, 0x0D2);
    tavit_test::write_file(dir.file("other.bin"), other);
    tavit_test::write_file(dir.file("flash.bin"), before);
    tavit_test::write_file(dir.file("z.bin"), std::string(0x3000, '\0'));
    auto run = [&](const std::vector<std::string>& args, const char* m) {
        RunOptions o;
        o.cwd = dir.path();
        o.env["TAVIT_SIM_MACHINE"] = dir.file(m);
        o.stdin_closed = true;
        return tavit_test::run_tool(TAVIT_SIM_BIN, args, o);
    };

    RunResult r = run({"-cdid", "7a13", "-wbf", "z.bin", "-addr", "0x21000", "-y"}, "m.toml");
    EXPECT_FALSE(has(r.out, kSuccess)) << r.out;
    const char* const lines[] = {"Write them back with: -wbf TAVRS000.BIN -addr 0x20000 -bdf 0001:05:00.0 -csid 1\n",
                                 "Write them back with: -wbf TAVRS001.BIN -addr 0x24000 -bdf 0001:05:00.0 -csid 1\n"};
    for (const char* line : lines) {
        ASSERT_TRUE(has(r.out, line)) << r.out;
        // run as printed, on the host without the filter
        std::string text = std::string(line).substr(std::strlen("Write them back with: "));
        text.pop_back();
        std::vector<std::string> args;
        for (size_t p = 0; p < text.size();) {
            size_t q = text.find(' ', p);
            if (q == std::string::npos)
                q = text.size();
            args.push_back(text.substr(p, q - p));
            p = q + 1;
        }
        args.push_back("-y");
        RunResult b = run(args, "healthy.toml");
        EXPECT_TRUE(has(b.out, kSuccess)) << b.out;
    }
    EXPECT_TRUE(tavit_test::read_file(dir.file("other.bin")) == other) << "the other board was written";
    std::string now = tavit_test::read_file(dir.file("flash.bin"));
    ASSERT_EQ(now.size(), before.size());
    EXPECT_TRUE(now.compare(0, 0x21000, before, 0, 0x21000) == 0) << "the bytes below the range are not back";
    EXPECT_TRUE(now.compare(0x24000, std::string::npos, before, 0x24000, std::string::npos) == 0)
        << "the bytes above the range are not back";
}

// Rescue files are numbered: a name already taken (a file, a folder, or only
// the description beside it) is never overwritten.  Beside the raw bytes, the
// .TXT file says what they are and how they go back.  When no rescue file can
// be written, the write does not start: nothing is erased.
TEST_F(RescueTest, RescueFileNeverOverwritesAndNoEraseWithoutIt)
{
    make(kNorBoard, "kind = \"program-fail\"\ntimes = 100000\n");
    tavit_test::write_file(dir->file("TAVRS000.BIN"), "an earlier rescue");
    ASSERT_EQ(mkdir(dir->file("TAVRS001.BIN").c_str(), 0755), 0);
    tavit_test::write_file(dir->file("TAVRS002.TXT"), "an earlier description");
    RunResult r = write_zeros(0x20000, 12288);
    EXPECT_TRUE(has(r.out, "saved in the rescue file TAVRS003.BIN")) << r.out;
    EXPECT_TRUE(has(r.out, "Write them back with: -wbf TAVRS003.BIN -addr 0x23000 -bdf 03:00.0 -csid 0\n")) << r.out;
    EXPECT_EQ(tavit_test::read_file(dir->file("TAVRS000.BIN")), "an earlier rescue");
    EXPECT_EQ(tavit_test::read_file(dir->file("TAVRS002.TXT")), "an earlier description");
    EXPECT_FALSE(exists("TAVRS002.BIN"));
    EXPECT_TRUE(tavit_test::read_file(dir->file("TAVRS003.BIN")) == before.substr(0x23000, 0xD000));
    EXPECT_EQ(tavit_test::read_file(dir->file("TAVRS003.TXT")),
              "TAVRS003.BIN holds flash bytes that tavit saved before an erase took them.\n"
              "Adapter: PCI 03:00.0, device 1e7a:7a04\n"
              "Chip select: 0\n"
              "Chip address: 0x00023000\n"
              "Length: 0xd000 (53248 bytes)\n"
              "Unless the run said that its write ended, write them back with: -wbf TAVRS003.BIN -addr 0x23000 "
              "-bdf 03:00.0 -csid 0\n");

    // Every name taken: the write stops before its erase.
    dir.reset(new TempDir);
    make(kNorBoard, "");
    for (int n = 0; n < 1000; n++) {
        char name[16];
        snprintf(name, sizeof name, "TAVRS%03d.BIN", n);
        tavit_test::write_file(dir->file(name), "");
    }
    r = write_zeros(0x21000, 12288);
    EXPECT_TRUE(has(r.out, "No rescue file can be created: TAVRS000.BIN to TAVRS999.BIN all exist")) << r.out;
    EXPECT_TRUE(has(r.out, "Nothing is erased: the flash bytes 00020000-00020fff around the write range can't be "
                           "saved first.\n"))
        << r.out;
    EXPECT_FALSE(has(r.out, kSuccess)) << r.out;
    EXPECT_TRUE(flash() == before) << "the flash changed";
    EXPECT_FALSE(exists("TAVRS000.TXT"));
}

// A write whose kept bytes all go back leaves no rescue file behind.
TEST_F(RescueTest, NoRescueFileLeftAfterASuccess)
{
    for (const Board& b : {kSpiBoard, kNorBoard}) {
        dir.reset(new TempDir);
        make(b, "");
        RunResult r = write_zeros(0x21000, 0x14000);   // kept bytes on both sides, in two units
        EXPECT_TRUE(has(r.out, kSuccess)) << r.out;
        EXPECT_EQ(changed_outside(0x21000, 0x35000), -1);
        EXPECT_FALSE(exists("TAVRS000.BIN"));
        EXPECT_FALSE(exists("TAVRS000.TXT"));
    }
}

}  // namespace

#endif
