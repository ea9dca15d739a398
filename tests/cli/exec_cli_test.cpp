// The flash commands end to end on tavit-sim: image write with verify,
// roll-back and retries, read into a file with skip regions, sector and
// whole-chip erase, raw SPI commands, the parameter script, the confirmation
// and the HALMI image checksum.  The boards are the machine files
// tests/cli/data/exec-*.toml; each test runs in a folder of its own with
// copies of them, the chip list and flash images filled with random bytes,
// so that every byte the tool must not touch can be checked afterwards.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "run_tool.h"

#if defined(TAVIT_SIM_BIN) && defined(TAVIT_SPILIST_BIN)

namespace {

using tavit_test::RunOptions;
using tavit_test::RunResult;
using tavit_test::TempDir;

// Drives the flash commands of tavit-sim and compares the chips' image files before and after each
// run. Board sets up the folder: its constructor copies the machine file and chip list, fill and
// put write images and input files, run starts the tool, and read fetches a file afterwards. A
// test keeps the old image, looks for messages in the output, then hands old and new image to
// expect_image. Image files outlive a run, so later runs on one Board start from what earlier ones
// wrote.
const char kWriteOk[] = "\nWrite file is successful!!\n";
const char kReadOk[] = "\nRead file is successful!!\n";

// The same seed gives the same bytes on every platform, because the C++ standard fixes the output
// of mt19937; a failure can therefore be repeated. Each byte is the low 8 bits of one generator
// value.
std::string random_bytes(size_t n, unsigned seed)
{
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto& c : s)
        c = char(gen());
    return s;
}

// The search goes on one character after each hit, so overlapping hits count too: "aa" occurs
// twice in "aaa".
size_t count_of(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1))
        n++;
    return n;
}

// A folder with a machine file of tests/cli/data, the built chip list and
// the chips' backing images.
class Board {
public:
    explicit Board(const std::string& machine)
    {
        // Whatever the source file is called, the copy is named machine.toml, the name options()
        // passes to the tool.
        std::string text =
            tavit_test::read_file(std::string(TAVIT_SOURCE_DIR) + "/tests/cli/data/" + machine);
        tavit_test::write_file(dir_.file("machine.toml"), text);
        // EXPECT rather than ASSERT, because a fatal assertion returns from the function and
        // GoogleTest does not allow that in a constructor.
        EXPECT_TRUE(tavit_test::copy_file(std::string(TAVIT_BINARY_DIR) + "/spilist.bin", dir_.file("spilist.bin")));
    }

    std::string path(const std::string& name) const { return dir_.file(name); }

    // A chip image of `size` random bytes; returns them.
    std::string fill(const std::string& image, size_t size, unsigned seed) const
    {
        std::string data = random_bytes(size, seed);
        tavit_test::write_file(path(image), data);
        return data;
    }

    std::string read(const std::string& name) const { return tavit_test::read_file(path(name)); }

    // Returns the data so that a test can write an input file and keep its content for
    // expect_image in one statement.
    std::string put(const std::string& name, const std::string& data) const
    {
        tavit_test::write_file(path(name), data);
        return data;
    }

    // Builds a new object on each call, so a test can add variables or switch to a terminal
    // without changing its later runs. With stdin closed nobody can answer a prompt, so write and
    // erase tests pass -y.
    RunOptions options() const
    {
        RunOptions o;
        o.cwd = dir_.path();
        o.env["TAVIT_SIM_MACHINE"] = path("machine.toml");
        o.stdin_closed = true;
        return o;
    }

    RunResult run(const std::vector<std::string>& args) const { return run(args, options()); }

    RunResult run(const std::vector<std::string>& args, const RunOptions& o) const
    {
        return tavit_test::run_tool(TAVIT_SIM_BIN, args, o);
    }

private:
    TempDir dir_;
};

// Gives lower-case digits without padding, as in the tool's address messages: 0xFFFFF000 becomes
// "0xfffff000". The longest result has 10 characters and fits the buffer.
std::string hex(uint32_t v)
{
    char buf[16];
    snprintf(buf, sizeof buf, "0x%x", v);
    return buf;
}

// `after` equals `before` except for [addr, addr + data.size()), which holds data.
void expect_image(const std::string& after, const std::string& before, uint32_t addr, const std::string& data)
{
    // Equal sizes are a condition for the loop below, which indexes both strings with one counter.
    // A failure here leaves only this helper; the calling test goes on.
    ASSERT_EQ(after.size(), before.size());
    // The range must begin inside the image, as compare throws when addr is beyond the end.
    // Testing the result of compare keeps whole images out of the failure message.
    EXPECT_TRUE(after.compare(addr, data.size(), data) == 0) << "written range differs at " << hex(addr);
    size_t first_diff = std::string::npos;
    // Stops at the first changed byte outside the range, so the message names one address; npos
    // afterwards means that nothing else changed.
    for (size_t a = 0; a < after.size(); a++)
        if ((a < addr || a >= addr + data.size()) && after[a] != before[a]) {
            first_diff = a;
            break;
        }
    EXPECT_EQ(first_diff, std::string::npos) << "byte outside the range changed at " << hex(uint32_t(first_diff));
}

struct Family {
    const char* name;
    const char* device;   // -cdid
    const char* image;
    uint32_t size;
};

// AllAdaptersAreWrittenInTurn pairs its saved images with these rows by index, and expects one
// success message per row.
const Family kFamilies[] = {
    {"korvu-orgn", "7a1e", "korvu-orgn.bin", 0x80000}, {"korvu-lite", "7a15", "korvu-lite.bin", 0x80000},
    {"korvu-plus", "7a13", "korvu-plus.bin", 0x100000}, {"sovra", "7a0a", "sovra.bin", 0x80000},
    {"luska", "7a06", "luska.bin", 0x80000},           {"halmi", "7a01", "halmi.bin", 0x80000},
};

// ---- image write and read back ---------------------------------------------------------

TEST(ExecCli, WriteAndReadBackOnEveryFamily)
{
    Board b("exec-families.toml");
    unsigned seed = 1;
    for (const Family& f : kFamilies)
        b.fill(f.image, f.size, seed++);
    for (const Family& f : kFamilies) {
        SCOPED_TRACE(f.name);
        struct Step {
            // The first range starts on a 4 KiB boundary. The second runs from 0x1F0F3 up to
            // 0x220F3, so it begins and ends inside a 4 KiB unit and crosses 0x20000.
            uint32_t addr, size;
        } steps[] = {{0x0, 0x6000}, {0x1F0F3, 0x3000}};
        for (const Step& s : steps) {
            SCOPED_TRACE(hex(s.addr));
            // Read again for each step, because the step before has already changed this image.
            std::string before = b.read(f.image);
            std::string data = b.put("data.bin", random_bytes(s.size, seed++));
            // -nochk is needed for the halmi row: random data has no valid image checksum, and the
            // write would be refused.
            auto r = b.run({"-cdid", f.device, "-wbf", "data.bin", "-addr", hex(s.addr), "-y", "-nochk"});
            EXPECT_EQ(r.status, 0);
            EXPECT_NE(r.out.find(kWriteOk), std::string::npos) << r.out << r.err;
            expect_image(b.read(f.image), before, s.addr, data);
        }
        // The dump covers 0x1F000 to 0x22FFF, so it holds the second written range together with
        // untouched bytes on both sides of it.
        auto r = b.run({"-cdid", f.device, "-rfb", "dump.bin", "-addr", "0x1F000", "-sz", "0x4000"});
        EXPECT_NE(r.out.find(kReadOk), std::string::npos) << r.out << r.err;
        EXPECT_TRUE(b.read("dump.bin") == b.read(f.image).substr(0x1F000, 0x4000));
    }
}

// Parallel NOR chips erase 8 KiB boot sectors and 64 KiB sectors: a write
// that covers parts of them leaves their other bytes as they were.
TEST(ExecCli, NorWritesKeepTheBytesAroundThem)
{
    Board b("exec-nor.toml");
    struct Case {
        const char* device;
        const char* image;
        // In the third case 0xF0F2 + 0x2346 = 0x11438, so the write begins below 0x10000 and ends
        // above it. The last case begins at an odd address.
        uint32_t chip_size, addr, size;
    } cases[] = {
        {"7a04", "luska-nor.bin", 0x800000, 0x30010, 100},    // inside a 64 KiB sector
        {"7a04", "luska-nor.bin", 0x800000, 0x2, 8},          // inside a boot sector
        {"7a04", "luska-nor.bin", 0x800000, 0xF0F2, 0x2346},  // from a boot sector into a 64 KiB one
        {"7a01", "halmi-nor.bin", 0x80000, 0x7F011, 0x65},
    };
    unsigned seed = 70;
    // Both images are filled once, before the loop. The luska cases build on each other, which is
    // why the old image is read anew in each case.
    b.fill("luska-nor.bin", 0x800000, seed++);
    b.fill("halmi-nor.bin", 0x80000, seed++);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.device) + " " + hex(c.addr));
        std::string before = b.read(c.image);
        std::string data = b.put("data.bin", random_bytes(c.size, seed++));
        auto r = b.run({"-cdid", c.device, "-wbf", "data.bin", "-addr", hex(c.addr), "-y", "-nochk"});
        EXPECT_NE(r.out.find(kWriteOk), std::string::npos) << r.out << r.err;
        expect_image(b.read(c.image), before, c.addr, data);
    }
}

TEST(ExecCli, FailedBlockRollsBackAndIsRewritten)
{
    Board b("exec-program-fail.toml");
    b.fill("korvu-plus.bin", 0x80000, 11);
    std::string before = b.read("korvu-plus.bin");
    std::string data = random_bytes(0x40000, 12);
    // The run is expected to fail at this address. A byte of 0x00 needs all eight bits programmed,
    // so it can't match an erased byte, as a random value might.
    data[0x23000] = 0x00;
    b.put("data.bin", data);
    auto r = b.run({"-wbf", "data.bin", "-addr", "0", "-y"});
    EXPECT_EQ(r.status, 0);
    size_t fail = r.out.find("\nWrite file is fail!!(00023000, 00001000)\n");
    ASSERT_NE(fail, std::string::npos) << r.out;
    // Each search begins at the previous hit, so the failure, the roll-back and the next progress
    // line must appear in this order.
    size_t roll = r.out.find("\nRoll Back Size(00003000)\n", fail);
    ASSERT_NE(roll, std::string::npos) << r.out;
    // the log's first progress line after the roll-back shows where it goes on
    size_t next = r.out.find("Write address ", roll);
    ASSERT_NE(next, std::string::npos);
    // The 22 characters are the 14 of "Write address " and 8 hex digits. The address follows from
    // the two messages above: 0x23000 - 0x3000 = 0x20000, so three blocks that had already been
    // written are written again.
    EXPECT_EQ(r.out.substr(next, 22), "Write address 00020000");
    EXPECT_NE(r.out.find(kWriteOk), std::string::npos);
    // In spite of the failed block, the finished image must hold all the data and nothing else may
    // have changed.
    expect_image(b.read("korvu-plus.bin"), before, 0, data);
}

TEST(ExecCli, StuckBitEndsAfterFourFailuresAndKeepsTheRest)
{
    Board b("exec-stuck-bit.toml");
    b.fill("korvu-plus.bin", 0x80000, 13);
    std::string before = b.read("korvu-plus.bin");
    const uint32_t addr = 0x1F010;
    std::string data = random_bytes(0x30000, 14);
    // The write starts at 0x1F010, so the byte for flash address 0x23000 sits at file offset
    // 0x3FF0.
    data[0x23000 - addr] = 0x00;
    b.put("data.bin", data);
    auto r = b.run({"-wbf", "data.bin", "-addr", hex(addr), "-y"});
    EXPECT_EQ(r.status, 5);
    // Four failures are the first attempt and three retries, which fits the "retry=3" looked for
    // below.
    EXPECT_EQ(count_of(r.out, "\nWrite file is fail!!("), 4u) << r.out;
    // the verdict: written up to the block rolled back to, erased from there
    EXPECT_NE(r.out.find("\nAdapter 0 cs1 write 0001f010-0004f00f: FAILED (the read-back differs on every retry) at "
                         "00023000; the flash holds 0001f010-0001ffff written and verified, 00020000-0004f00f not written (erased as far as the erase took); erase units: 0 unchanged, 0 programmed only, 49 erased.\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("retry=3\n"), std::string::npos);
    EXPECT_EQ(r.out.find("successful"), std::string::npos);
    std::string after = b.read("korvu-plus.bin");
    ASSERT_EQ(after.size(), before.size());
    // Only the bytes outside the range are compared, since the failed write leaves part of the
    // range erased. The units at 0x1F000 and 0x4F000 are only partly covered, so their other bytes
    // must survive the erase even in a failed run.
    EXPECT_TRUE(after.compare(0, addr, before, 0, addr) == 0) << "bytes before the write changed";
    EXPECT_TRUE(after.compare(addr + data.size(), std::string::npos, before, addr + data.size()) == 0)
        << "bytes after the write changed";
}

TEST(ExecCli, WrapAroundAndOversizedWritesAreRefused)
{
    Board b("exec-families.toml");
    std::string before = b.fill("korvu-plus.bin", 0x100000, 15);
    b.put("data.bin", random_bytes(0x2000, 16));
    // In 32 bits 0xFFFFF000 + 0x2000 wraps to 0x1000, which would seem to fit the 0x100000 byte
    // chip. The refusal shows that the sum is not compared in its wrapped form.
    auto r = b.run({"-cdid", "7a13", "-wbf", "data.bin", "-addr", "0xFFFFF000", "-y"});
    EXPECT_NE(r.out.find("Address(0xfffff000) + File Size(0x2000) > Flash Size(0x100000)\n"), std::string::npos)
        << r.out;
    r = b.run({"-cdid", "7a13", "-rfb", "dump.bin", "-addr", "0xFFFFF000", "-sz", "0x2000"});
    EXPECT_NE(r.out.find("Address(0xfffff000) + Input Size(0x2000) > Flash Size(0x100000)\n"), std::string::npos)
        << r.out;
    EXPECT_EQ(b.read("dump.bin"), "");
    EXPECT_TRUE(b.read("korvu-plus.bin") == before);
}

// ---- read into a file ------------------------------------------------------------------------

TEST(ExecCli, ReadBlanksItsSkipRegionAndRefusesOneOutside)
{
    Board b("exec-families.toml");
    std::string image = b.fill("korvu-plus.bin", 0x100000, 17);
    auto r = b.run({"-cdid", "7a13", "-rfb", "dump.bin", "-addr", "0x1000", "-sz", "0x3000", "-skaddr0", "0x1800",
                    "-sksz0", "0x800"});
    EXPECT_NE(r.out.find(kReadOk), std::string::npos) << r.out << r.err;
    std::string expect = image.substr(0x1000, 0x3000);
    // Skip addresses are flash addresses, while the dump starts at 0x1000: the region 0x1800 to
    // 0x1FFF lands at dump offsets 0x800 to 0xFFF. The tool fills it with 0xFF, the value of
    // erased flash.
    std::fill(expect.begin() + 0x800, expect.begin() + 0x1000, '\xFF');
    EXPECT_TRUE(b.read("dump.bin") == expect);

    // This region, 0x800 to 0x8FF, lies before the start of the read at 0x1000, so the command
    // must fail.
    r = b.run({"-cdid", "7a13", "-rfb", "dump.bin", "-addr", "0x1000", "-sz", "0x3000", "-skaddr0", "0x800",
               "-sksz0", "0x100"});
    EXPECT_EQ(r.out.find("successful"), std::string::npos) << r.out;
    EXPECT_TRUE(b.read("dump.bin") == expect);   // the read failed: the earlier dump stays
}

TEST(ExecCli, ReadThatTimesOutFailsWithoutSuccess)
{
    Board b("exec-engine-stuck.toml");
    std::string image = b.fill("korvu-plus.bin", 0x80000, 18);
    auto r = b.run({"-rfb", "dump.bin", "-addr", "0x1000", "-sz", "0x3000"});
    // The failing address is one 0x1000 block after the start at 0x1000, so the command had got
    // past its first block. That makes the check for a partial file below meaningful.
    EXPECT_NE(r.out.find("\nRead file is fail!!(00002000, 00001000)\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("successful"), std::string::npos);
    // a read that fails puts no half dump in place of the file
    EXPECT_NE(access(b.path("dump.bin").c_str(), F_OK), 0);
}

// -vfb compares and -plan shows what a write would do: both only read, so
// the flash keeps every byte and the chip runs no erase or program; the
// option lines they need are refused before anything runs.
TEST(ExecCli, VerifyAndPlanOnlyRead)
{
    Board b("exec-families.toml");
    const std::string flash = b.fill("korvu-plus.bin", 0x100000, 31);
    std::string other = flash.substr(0x10000, 0x3000);
    // Flipping a bit makes the byte differ whatever its random value was. It belongs to flash
    // address 0x10000 + 0x1234 = 0x11234, in the second of three 4 KiB units, hence "1 of 3" in
    // the expected text.
    other[0x1234] ^= 0x40;
    b.put("same.bin", flash.substr(0x10000, 0x3000));
    b.put("other.bin", other);
    struct Case {
        std::vector<std::string> args;
        // Here 0 stands for a finished command, 5 for a comparison that found a difference and 2
        // for refused options.
        int status;
        const char* text;   // in the output
        // Null for the refused option lines, whose last output line is not checked.
        const char* last;   // the verdict, the last line
    } cases[] = {
        {{"-vfb", "same.bin", "-addr", "0x10000"}, 0, "\nVerify: the flash 00010000-00012fff equals the image.\n",
         "Adapter 0 cs1 verify 00010000-00012fff: done, the flash equals the image; erase units: 3 unchanged, 0 "
         "programmed only, 0 erased.\n"},
        {{"-vfb", "other.bin", "-addr", "0x10000"}, 5,
         "\nVerify: the flash differs from the image, first at address 00011234; 1 of 3 erase units differ.\n",
         "Adapter 0 cs1 verify 00010000-00012fff: FAILED (the flash differs from the image) at 00011234; the flash is "
         "not changed; erase units: 2 unchanged, 0 programmed only, 1 erased.\n"},
        {{"-wbf", "other.bin", "-addr", "0x10000", "-plan"}, 0, "\nNothing was written.\n",
         "Adapter 0 cs1 plan 00010000-00012fff: done, nothing was written; erase units: 2 unchanged, 0 programmed "
         "only, 1 erased.\n"},
        {{"-vfb", "same.bin"}, 2, "The -vfb option needs -addr: nothing is done.\n", nullptr},
        {{"-vfb", "same.bin", "-wbf", "other.bin", "-addr", "0x10000"}, 2,
         "-vfb compares the flash with a file and -wbf writes one: give one of them.\n", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1] + (c.args.size() > 4 ? " " + c.args[4] : ""));
        RunOptions o = b.options();
        o.env["TAVIT_SIM_STATS"] = b.path("stats.json");
        std::vector<std::string> args = {"-cdid", "7a13"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        RunResult r = b.run(args, o);
        EXPECT_EQ(r.status, c.status) << r.out;
        EXPECT_NE(r.out.find(c.text), std::string::npos) << r.out;
        // The verdict must be the very end of the output. The size is tested first because the
        // unsigned subtraction would wrap on a shorter output and compare would then throw.
        if (c.last)
            EXPECT_TRUE(r.out.size() >= strlen(c.last) && r.out.compare(r.out.size() - strlen(c.last), std::string::npos, c.last) == 0)
                << r.out;
        EXPECT_TRUE(b.read("korvu-plus.bin") == flash);
        std::string json = b.read("stats.json");
        // A busy time of 0 shows that the chip ran no erase or program, which equal bytes alone
        // would not prove: a rewrite of the same data leaves them equal too.
        if (c.status != 2)
            EXPECT_NE(json.find("\"chip_busy_ns\": 0,"), std::string::npos) << json;
    }
}

// The write reads first: a hung engine stops it there, before anything is
// erased.  The full rewrite goes through its erase and four attempts.
TEST(ExecCli, WriteOnAHungEngineFailsWithoutSuccess)
{
    Board b("exec-engine-stuck.toml");
    b.put("data.bin", random_bytes(0x3000, 21));
    auto r = b.run({"-wbf", "data.bin", "-addr", "0", "-y"});
    EXPECT_EQ(r.status, 5);
    EXPECT_NE(r.out.find("1524 timeout"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\nRead flash data is fail!!("), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("The flash can't be read: it is not changed.\n"), std::string::npos) << r.out;
    // No erase message may appear, as the write has to stop at its first read.
    EXPECT_EQ(r.out.find("Erase block"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("successful"), std::string::npos);

    r = b.run({"-wbf", "data.bin", "-addr", "0", "-y", "-full"});
    EXPECT_EQ(r.status, 5);
    EXPECT_NE(r.out.find("1344 timeout\n"), std::string::npos) << r.out;
    // With -full the run gets as far as programming. Each of the four attempts fails at the first
    // block, address 0.
    EXPECT_EQ(count_of(r.out, "\nWrite file is fail!!(00000000, 00001000)\n"), 4u) << r.out;
    EXPECT_NE(r.out.find("retry=3\n"), std::string::npos);
    EXPECT_EQ(r.out.find("successful"), std::string::npos);
}

// ---- erase ------------------------------------------------------------------------------------

TEST(ExecCli, SectorEraseErasesWholeSectors)
{
    Board b("exec-families.toml");
    std::string before = b.fill("korvu-plus.bin", 0x100000, 19);
    auto r = b.run({"-cdid", "7a13", "-se", "-addr", "0x1800", "-sz", "0x1000", "-y"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // The request covers 0x1800 to 0x27FF. It is widened to whole 4 KiB sectors, so 0x1000 to
    // 0x2FFF, or 0x2000 bytes, must read 0xFF and everything else must stay.
    expect_image(b.read("korvu-plus.bin"), before, 0x1000, std::string(0x2000, '\xFF'));
}

TEST(ExecCli, WholeChipErasePrintsPollDots)
{
    Board b("exec-big-chip.toml");
    // A 16 MiB chip with random bytes only in its first 64 KiB. The rest is 0xFF from the start,
    // so the final check shows the effect of the erase in that first part.
    std::string image(0x1000000, '\xFF');
    image.replace(0, 0x10000, random_bytes(0x10000, 20));
    b.put("big.bin", image);
    auto r = b.run({"-wpa", "-y"});
    size_t start = r.out.find("Wipe whole Flash Chip...");
    ASSERT_NE(start, std::string::npos) << r.out << r.err;
    size_t wait = r.out.find("\nPlease wait command completion...", start);
    ASSERT_NE(wait, std::string::npos) << r.out;
    size_t ok = r.out.find("Ok!\n", wait);
    ASSERT_NE(ok, std::string::npos) << r.out;
    // The message at `wait` is 34 characters long with its newline and its own three dots.
    // Searching from offset 34 skips them, so a dot found before "Ok!" was printed while the tool
    // polled the chip.
    EXPECT_NE(r.out.substr(wait, ok - wait).find('.', 34), std::string::npos) << "no poll dots: " << r.out;
    EXPECT_EQ(b.read("big.bin").find_first_not_of('\xFF'), std::string::npos);
}

// ---- raw SPI command, script, several adapters -------------------------------------------------

TEST(ExecCli, RawSpiCommandReadsTheStatusRegister)
{
    Board b("exec-families.toml");
    auto r = b.run({"-cdid", "7a13", "-spicmd", "0x05", "-sz", "1", "-r"});
    EXPECT_NE(r.out.find("Get SPI CMD(5) = 0x0\n"), std::string::npos) << r.out << r.err;
    // Cut to 8 bits, 0x105 would become 0x05, the command just used. The checks below make sure
    // that it is refused and that no result is printed.
    r = b.run({"-cdid", "7a13", "-spicmd", "0x105", "-sz", "1", "-r"});
    EXPECT_NE(r.out.find("No supported this SPI command(0x105) at -spicmd item, it must be 0x00-0xFF.\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("Get SPI CMD"), std::string::npos);
}

TEST(ExecCli, ParameterScriptIsTheLinuxShellScript)
{
    Board b("exec-two.toml");
    // adapter 1 is the KORVU_PLUS controller (the SOVRA rows come first)
    auto r = b.run({"-getparm", "parm.sh", "-adid", "1"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // The whole file is compared, so the order of the lines, the upper-case device ID and the
    // plain newline endings are all fixed by this check.
    EXPECT_EQ(b.read("parm.sh"), "#!/bin/bash\nADCount=2\nDevId=7A13\nRevId=11\nFlashSize=0x80000\n");
    // without -adid the script stays empty
    r = b.run({"-getparm", "parm2.sh"});
    EXPECT_EQ(b.read("parm2.sh"), "");
}

TEST(ExecCli, AllAdaptersAreWrittenInTurn)
{
    Board b("exec-families.toml");
    std::vector<std::string> before;
    unsigned seed = 30;
    for (const Family& f : kFamilies)
        before.push_back(b.fill(f.image, f.size, seed++));
    std::string data = b.put("data.bin", random_bytes(0x1800, 40));
    // One file goes to all six chips at 0x2345 to 0x3B44. -nochk is needed because the halmi
    // adapter is among them and would refuse random data.
    auto r = b.run({"-adid", "ALL", "-wbf", "data.bin", "-addr", "0x2345", "-y", "-nochk"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(count_of(r.out, kWriteOk), 6u) << r.out << r.err;
    for (size_t i = 0; i < std::size(kFamilies); i++) {
        SCOPED_TRACE(kFamilies[i].name);
        expect_image(b.read(kFamilies[i].image), before[i], 0x2345, data);
    }
}

// ---- confirmation ------------------------------------------------------------------------------

TEST(ExecCli, ConfirmationThroughAPipeAndATerminal)
{
    Board b("exec-families.toml");
    for (bool pty : {false, true}) {
        for (const char* answer : {"n", "y"}) {
            SCOPED_TRACE(std::string(pty ? "pty " : "pipe ") + answer);
            // The image is filled again for each answer, so the write of one round can't hide a
            // fault in the next.
            std::string before = b.fill("korvu-plus.bin", 0x100000, pty ? 50 : 51);
            std::string data = b.put("data.bin", random_bytes(0x1000, 52));
            RunOptions o = b.options();
            // options() closes stdin, so it has to be opened again for the answer to reach the
            // tool.
            o.stdin_closed = false;
            o.use_pty = pty;
            // The answer is a single character without a newline, so the prompt has to act on the
            // key alone.
            o.stdin_data = answer;
            auto r = b.run({"-cdid", "7a13", "-wbf", "data.bin", "-addr", "0x4000"}, o);
            EXPECT_NE(r.out.find("Press \"Y\" to start, other key will skip..."), std::string::npos) << r.out;
            if (answer[0] == 'y') {
                // Searches for the bare text instead of kWriteOk: a terminal normally turns "\n"
                // into "\r\n", and the newlines in kWriteOk would then not match.
                EXPECT_NE(r.out.find("Write file is successful!!"), std::string::npos) << r.out;
                expect_image(b.read("korvu-plus.bin"), before, 0x4000, data);
            } else {
                EXPECT_EQ(r.out.find("Write"), std::string::npos) << r.out;
                EXPECT_TRUE(b.read("korvu-plus.bin") == before);
            }
        }
    }
}

// ---- HALMI image checksum ------------------------------------------------------------------------

TEST(ExecCli, HalmiRefusesAnImageWithABadChecksum)
{
    Board b("exec-families.toml");
    std::string before = b.fill("halmi.bin", 0x80000, 60);
    std::string bad = random_bytes(0x1000, 61);
    bad[0] = char(bad[0] + 1);
    // a word sum of 0: the last word balances the others
    std::string good = random_bytes(0x1000, 62);
    uint32_t sum = 0;
    // Adds the file up as little-endian 32-bit words, modulo 2^32. The condition i + 4 < size
    // leaves out the last word, at 0xFFC here, which is computed next.
    for (size_t i = 0; i + 4 < good.size(); i += 4)
        sum += uint32_t(uint8_t(good[i])) | uint32_t(uint8_t(good[i + 1])) << 8 |
               uint32_t(uint8_t(good[i + 2])) << 16 | uint32_t(uint8_t(good[i + 3])) << 24;
    // The value that brings the total to 0 modulo 2^32: for a sum of 0xFFFFFFF0 it is 0x10. It is
    // stored low byte first, the same order in which the words are read.
    uint32_t last = 0u - sum;
    for (int k = 0; k < 4; k++)
        good[good.size() - 4 + k] = char(last >> (8 * k));
    uint32_t bad_sum = 0;
    // Unlike the loop for the good image, this one includes the last word, as the refusal message
    // prints the sum of the whole file.
    for (size_t i = 0; i < bad.size(); i += 4)
        bad_sum += uint32_t(uint8_t(bad[i])) | uint32_t(uint8_t(bad[i + 1])) << 8 |
                   uint32_t(uint8_t(bad[i + 2])) << 16 | uint32_t(uint8_t(bad[i + 3])) << 24;
    char message[64];
    snprintf(message, sizeof message, "The checksum of file is wrong(0x%08x).\n", bad_sum);

    b.put("bad.bin", bad);
    auto r = b.run({"-cdid", "7a01", "-wbf", "bad.bin", "-addr", "0", "-y"});
    EXPECT_NE(r.out.find(std::string(message) +
                         "An image read back from the flash (-rfb) has no checksum: write it with -nochk.\n"),
              std::string::npos)
        << r.out << r.err;
    // The search is case-sensitive: the hint above contains "write it" in lower case, so only
    // messages of an actual write would match.
    EXPECT_EQ(r.out.find("Write"), std::string::npos);
    EXPECT_TRUE(b.read("halmi.bin") == before);

    r = b.run({"-cdid", "7a01", "-wbf", "bad.bin", "-addr", "0", "-y", "-nochk"});
    EXPECT_NE(r.out.find(kWriteOk), std::string::npos) << r.out;
    expect_image(b.read("halmi.bin"), before, 0, bad);

    b.put("good.bin", good);
    r = b.run({"-cdid", "7a01", "-wbf", "good.bin", "-addr", "0", "-y"});
    EXPECT_NE(r.out.find("The checksum of file is good.\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(kWriteOk), std::string::npos);
    // The old image still serves for this comparison, because the write before it covered the same
    // 0x1000 bytes and left the rest alone.
    expect_image(b.read("halmi.bin"), before, 0, good);
}

}  // namespace

#endif
