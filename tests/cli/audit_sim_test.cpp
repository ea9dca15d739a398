// Acceptance checks on tavit-sim that cut across the modules: chips that
// power up protected on every SPI engine, the transcript of an image write,
// the whole-chip erase refused at the prompt, the chip that stays busy on
// every erasing command, and the speed of the emulator for a 1 MiB write
// with its verify.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "run_tool.h"

#if defined(TAVIT_SIM_BIN) && defined(TAVIT_SPILIST_BIN)

namespace {

using tavit_test::RunOptions;
using tavit_test::RunResult;
using tavit_test::TempDir;

std::string random_bytes(size_t n, unsigned seed)
{
    std::mt19937 g(seed);
    std::string s(n, '\0');
    for (auto& c : s)
        c = char(g());
    return s;
}

std::string hex(unsigned long v, const char* fmt = "0x%lx")
{
    char b[32];
    std::snprintf(b, sizeof b, fmt, v);
    return b;
}

size_t count_of(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1))
        n++;
    return n;
}

bool has(const std::string& s, const std::string& what) { return s.find(what) != std::string::npos; }

struct Family {
    const char* name;
    const char* id;
};

// Every family with an SPI engine: K-format (KORVU, HALMI) and S-format
// (SOVRA, LUSKA) command words.  LUSKA without a NOR chip, so that commands
// go to chip select 1.
const Family kSpiFamilies[] = {
    {"korvu-orgn", "1e7a:7a1e"}, {"korvu-lite", "1e7a:7a15"}, {"korvu-plus", "1e7a:7a13"},
    {"sovra", "1e7a:7a0a"},      {"luska", "1e7a:7a06"},      {"halmi", "1e7a:7a01"},
};

// A folder with a machine of one controller, the built chip list and the
// chip's backing image.
class Board {
public:
    Board(const Family& fam, const std::string& chip, const std::string& faults = "")
    {
        tavit_test::copy_file(std::string(TAVIT_BINARY_DIR) + "/spilist.bin", dir.file("spilist.bin"));
        tavit_test::write_file(dir.file("m.toml"), "[[controller]]\nlocation = \"0000:03:00.0\"\nid = \"" +
                                                       std::string(fam.id) + "\"\nfamily = \"" + fam.name +
                                                       "\"\n[controller.spi]\nchip = \"" + chip +
                                                       "\"\nimage = \"flash.bin\"\n" + faults);
    }
    RunOptions options() const
    {
        RunOptions o;
        o.cwd = dir.path();
        o.env["TAVIT_SIM_MACHINE"] = dir.file("m.toml");
        o.stdin_closed = true;
        return o;
    }
    RunResult run(const std::vector<std::string>& args) const
    {
        return tavit_test::run_tool(TAVIT_SIM_BIN, args, options());
    }
    std::string fill(size_t size, unsigned seed) const
    {
        std::string s = random_bytes(size, seed);
        tavit_test::write_file(dir.file("flash.bin"), s);
        return s;
    }
    std::string flash() const { return tavit_test::read_file(dir.file("flash.bin")); }
    std::string put(const std::string& name, const std::string& data) const
    {
        tavit_test::write_file(dir.file(name), data);
        return data;
    }
    TempDir dir;
};

// AT25DF041A powers up with every sector protected (global protection by
// status write 0, per-sector unprotect 0x39, protection read 0x3C).  The
// bring-up must unprotect it on every engine, so that an image write at an
// unaligned address that crosses a 64 KiB block lands, with nothing around
// it changed.
TEST(AuditSim, ProtectedAt25df041aIsWrittenOnEverySpiFamily)
{
    unsigned seed = 100;
    for (const Family& f : kSpiFamilies) {
        SCOPED_TRACE(f.name);
        Board b(f, "AT25DF041A");
        std::string before = b.fill(0x80000, seed++);
        RunResult r = b.run({"-l"});
        EXPECT_TRUE(has(r.out, "cs1:SPI FLASH Chip Whole Size=80000, ID[1F 44].")) << r.out;
        const uint32_t at = 0x1F0FF;
        std::string data = b.put("a.bin", random_bytes(0x2345, seed++));
        r = b.run({"-wbf", "a.bin", "-addr", hex(at), "-y", "-nochk"});
        EXPECT_EQ(r.status, 0);
        EXPECT_TRUE(has(r.out, "\nWrite file is successful!!\n")) << r.out << r.err;
        std::string expect = before;
        expect.replace(at, data.size(), data);
        EXPECT_TRUE(b.flash() == expect) << "flash differs from the expected contents";
    }
}

// The bring-up of an AT25DF041A reads each sector's protection (0x3C) and
// unprotects it (0x39): a handful of transactions on every engine.  An
// engine that sends another opcode for the protection read never sees a
// sector reported unprotected and polls it a million times per sector (about
// a minute of bus time for a listing), and sends the chip its protect-sector
// opcode on the way.
TEST(AuditSim, At25df041aBringUpIsQuickOnEverySpiFamily)
{
    for (const Family& f : kSpiFamilies) {
        SCOPED_TRACE(f.name);
        Board b(f, "AT25DF041A");
        RunOptions o = b.options();
        o.env["TAVIT_SIM_STATS"] = b.dir.file("stats.json");
        RunResult r = tavit_test::run_tool(TAVIT_SIM_BIN, {"-l"}, o);
        EXPECT_TRUE(has(r.out, "cs1:SPI FLASH Chip Whole Size=80000, ID[1F 44].")) << r.out;
        std::string json = tavit_test::read_file(b.dir.file("stats.json"));
        size_t k = json.find("\"spi_transactions\":");
        ASSERT_NE(k, std::string::npos) << json;
        unsigned long n = std::stoul(json.substr(k + 19));
        EXPECT_LT(n, 1000u) << json;
    }
}

// SST25VF040B powers up with its block-protect bits set and programs one
// byte per 02: on every engine the write lifts the protection (EWSR and the
// status write), programs by AAI (the address only in the first AD) with the
// odd edges by 02, and leaves every byte around the image as it was.
TEST(AuditSim, Sst25vf040bAaiWriteOnEverySpiFamily)
{
    unsigned seed = 300;
    for (const Family& f : kSpiFamilies) {
        SCOPED_TRACE(f.name);
        Board b(f, "SST25VF040B");
        std::string expect = b.fill(0x80000, seed++);
        std::string data = b.put("a.bin", random_bytes(0x1235, seed++));
        RunResult r = b.run({"-wbf", "a.bin", "-addr", "0x2fff", "-y", "-nochk"});
        EXPECT_EQ(r.status, 0);
        EXPECT_TRUE(has(r.out, "\nWrite file is successful!!\n")) << r.out << r.err;
        expect.replace(0x2fff, data.size(), data);
        EXPECT_TRUE(b.flash() == expect);
    }
}

// The transcript of an image write.  On a console a 0x40000-byte image at 0
// on a 512 KiB chip gives 64 progress steps of 4096 bytes in order, each
// rewriting the line with its percentage, then the success line; with -y no
// prompt.  Into a log (a pipe) the same run writes a line per tenth and no
// carriage return, and ends with the verdict.
TEST(AuditSim, WriteTranscriptOnEverySpiFamily)
{
    unsigned seed = 200;
    for (const Family& f : kSpiFamilies) {
        SCOPED_TRACE(f.name);
        Board b(f, "W25Q40");
        b.fill(0x80000, seed++);
        std::string data = b.put("img.bin", random_bytes(0x40000, seed++));
        RunOptions console = b.options();
        console.stdin_closed = false;
        console.use_pty = true;
        RunResult r = tavit_test::run_tool(TAVIT_SIM_BIN, {"-wbf", "img.bin", "-addr", "0", "-y", "-nochk", "-full"}, console);
        EXPECT_EQ(r.status, 0);
        EXPECT_FALSE(has(r.out, "Press \"Y\" to start")) << r.out;
        EXPECT_EQ(count_of(r.out, "\rWrite address "), 64u) << r.out;
        size_t pos = 0;
        for (uint32_t a = 0; a < 0x40000; a += 0x1000) {
            char step[40];
            std::snprintf(step, sizeof step, "\rWrite address %08x %3u%%", a, (a + 0x1000) * 100 / 0x40000);
            size_t next = r.out.find(step, pos);
            ASSERT_NE(next, std::string::npos) << "step " << hex(a) << " missing or out of order:\n" << r.out;
            pos = next + 1;
        }
        size_t last = r.out.rfind("\rWrite address 0003f000 100%");
        ASSERT_NE(last, std::string::npos) << r.out;
        EXPECT_NE(r.out.find("\r\n\r\nWrite file is successful!!\r\n", last), std::string::npos) << r.out;
        EXPECT_TRUE(b.flash().compare(0, data.size(), data) == 0);

        // The whole transcript into a log after the adapter line, for a
        // write across a 64 KiB block and a read back, byte for byte.
        std::string small = b.put("small.bin", random_bytes(0x2001, seed++));
        // what a run printed after the adapter line ("" and a failure without one)
        auto after_adapter = [](const RunResult& run) {
            const std::string line_end = "=> Bus=3, Dev=0, Fun=0, cs1 SPI flash ID EF 40 13, 512 KiB\n";
            size_t at = run.out.find(line_end);
            EXPECT_NE(at, std::string::npos) << run.out;
            return at == std::string::npos ? std::string() : run.out.substr(at + line_end.size());
        };
        r = b.run({"-wbf", "small.bin", "-addr", "0x1f000", "-y", "-nochk", "-full"});
        EXPECT_EQ(after_adapter(r),
                  "Erase block 0001f000 (0%)\nErase block 00020000 (49%)\nErase block 00021000 (99%)\n"
                  "Write address 0001f000 (49%)\nWrite address 00020000 (99%)\nWrite address 00021000 (100%)\n"
                  "\nWrite file is successful!!\n"
                  "Adapter 0 cs1 write 0001f000-00021000: done, written and verified.\n");
        // the same write read first: the three units hold other bytes
        small = b.put("small.bin", random_bytes(0x2001, seed++));
        r = b.run({"-wbf", "small.bin", "-addr", "0x1f000", "-y", "-nochk"});
        EXPECT_EQ(after_adapter(r),
                  "Read and compare 0001f000-00021000 (0%)\n"
                  "Erase block 0001f000 (0%)\nErase block 00020000 (49%)\nErase block 00021000 (99%)\n"
                  "Write address 0001f000 (49%)\nWrite address 00020000 (99%)\nWrite address 00021000 (100%)\n"
                  "Units: 0 unchanged, 0 programmed only, 3 erased (3 x 4 KiB sector).\n"
                  "\nWrite file is successful!!\n"
                  "Adapter 0 cs1 write 0001f000-00021000: done, written and verified; erase units: 0 unchanged, "
                  "0 programmed only, 3 erased.\n");
        r = b.run({"-rfb", "back.bin", "-addr", "0x1f000", "-sz", "0x2001"});
        EXPECT_EQ(after_adapter(r),
                  "Read address 0001f000 (49%)\nRead address 00020000 (99%)\nRead address 00021000 (100%)\n"
                  "\nRead file is successful!!\n"
                  "Adapter 0 cs1 read 0001f000-00021000: done, the flash is not changed.\n");
        EXPECT_TRUE(tavit_test::read_file(b.dir.file("back.bin")) == small);
    }
}

// Roll-back and retries on every engine: a program that fails once 0x3000
// into the 64 KiB block at 0x20000 rolls back 0x3000, rewrites from 0x20000
// and succeeds; a bit that never programs gives four failures, "retry=3",
// no success line, status 5, and nothing outside the range changes.
TEST(AuditSim, RollBackAndRetriesOnEverySpiFamily)
{
    unsigned seed = 600;
    for (const Family& f : kSpiFamilies) {
        SCOPED_TRACE(f.name);
        {
            Board b(f, "W25Q40",
                    "[[controller.spi.faults]]\nkind = \"program-fail\"\naddress = 0x23000\ntimes = 1\n");
            std::string before = b.fill(0x80000, seed++);
            std::string data = b.put("a.bin", random_bytes(0x30000, seed++));
            RunResult r = b.run({"-wbf", "a.bin", "-addr", "0", "-y", "-nochk"});
            EXPECT_EQ(r.status, 0);
            size_t fail = r.out.find("\nWrite file is fail!!(00023000, 00001000)\n\nRoll Back Size(00003000)\n");
            ASSERT_NE(fail, std::string::npos) << r.out;
            size_t next = r.out.find("Write address ", fail);
            ASSERT_NE(next, std::string::npos) << r.out;
            EXPECT_EQ(r.out.substr(next, 22), "Write address 00020000");
            EXPECT_TRUE(has(r.out, "\nWrite file is successful!!\n")) << r.out;
            std::string expect = before;
            expect.replace(0, data.size(), data);
            EXPECT_TRUE(b.flash() == expect);
        }
        {
            Board b(f, "W25Q40", "[[controller.spi.faults]]\nkind = \"stuck\"\naddress = 0x23000\nmask = 0x01\n");
            std::string before = b.fill(0x80000, seed++);
            const uint32_t at = 0x1F010;
            std::string data = random_bytes(0x30000, seed++);
            data[0x23000 - at] = 0;
            b.put("a.bin", data);
            RunResult r = b.run({"-wbf", "a.bin", "-addr", hex(at), "-y", "-nochk"});
            EXPECT_EQ(r.status, 5);
            EXPECT_EQ(count_of(r.out, "\nWrite file is fail!!("), 4u) << r.out;
            EXPECT_EQ(count_of(r.out, "retry="), 1u) << r.out;
            EXPECT_TRUE(has(r.out, "retry=3\n")) << r.out;
            EXPECT_FALSE(has(r.out, "successful")) << r.out;
            std::string after = b.flash();
            ASSERT_EQ(after.size(), before.size());
            EXPECT_TRUE(after.compare(0, at, before, 0, at) == 0) << "bytes before the write changed";
            EXPECT_TRUE(after.compare(at + data.size(), std::string::npos, before, at + data.size()) == 0)
                << "bytes after the write changed";
        }
    }
}

// A whole-chip erase refused at the prompt through a pipe prints only the
// verdict after the prompt, erases nothing and ends with status 6.
TEST(AuditSim, WholeChipEraseAnsweredNoDoesNothing)
{
    Board b(kSpiFamilies[2], "W25Q80");
    std::string before = b.fill(0x100000, 300);
    RunOptions o = b.options();
    o.stdin_closed = false;
    o.stdin_data = "n";
    RunResult r = tavit_test::run_tool(TAVIT_SIM_BIN, {"-wpa"}, o);
    EXPECT_EQ(r.status, 6);
    const std::string prompt = "Adapter 0 (Bus=3, Dev=0, Fun=0) cs1 SPI flash ID EF 40 14, 1 MiB: erase the whole chip.\n"
                               "Press \"Y\" to start, other key will skip...\n";
    size_t p = r.out.find(prompt);
    ASSERT_NE(p, std::string::npos) << r.out;
    EXPECT_EQ(r.out.substr(p + prompt.size()),
              "Adapter 0 cs1 chip erase: not carried out (declined), the flash is not changed.\n")
        << r.out;
    EXPECT_TRUE(b.flash() == before);
}

// A chip whose busy bit never clears after its first program or erase: the
// image write, the sector erase and the whole-chip erase all end without a
// success line (on a K and an S engine).
TEST(AuditSim, ChipThatStaysBusyNeverReportsSuccess)
{
    for (const Family& f : {kSpiFamilies[0], kSpiFamilies[3]}) {
        SCOPED_TRACE(f.name);
        Board b(f, "W25Q40", "[[controller.spi.faults]]\nkind = \"busy-forever\"\n");
        b.fill(0x80000, 400);
        b.put("a.bin", random_bytes(0x2000, 401));
        RunResult r = b.run({"-wbf", "a.bin", "-addr", "0x10000", "-y"});
        EXPECT_FALSE(has(r.out, "successful")) << r.out;
        EXPECT_TRUE(has(r.out, "\n...\n")) << r.out;
        r = b.run({"-wpa", "-y"});
        EXPECT_TRUE(has(r.out, "Wipe whole Flash Chip...")) << r.out;
        EXPECT_TRUE(has(r.out, "Fail!\n")) << r.out;
        EXPECT_FALSE(has(r.out, "Ok!")) << r.out;
    }
}

// A full write and verify of a 1 MiB image on the built-in machine
// (KORVU_PLUS, W25Q80) stays within twice the emulator's physical limit of the
// flash work (1.59 times it today), its statistics are written and the image
// reads back whole in the next run (contents persist across runs).  Its
// processor time is a figure of scripts/bench.
TEST(AuditSim, OneMebibyteWriteAndVerifyOnTheBuiltInMachine)
{
    TempDir dir;
    tavit_test::copy_file(std::string(TAVIT_BINARY_DIR) + "/spilist.bin", dir.file("spilist.bin"));
    std::string data = random_bytes(0x100000, 500);
    tavit_test::write_file(dir.file("img.bin"), data);
    RunOptions o;
    o.cwd = dir.path();
    o.env["TAVIT_SIM_MACHINE"] = "";
    o.env["TAVIT_SIM_STATS"] = dir.file("stats.json");
    o.stdin_closed = true;
    RunResult r = tavit_test::run_tool(TAVIT_SIM_BIN, {"-wbf", "img.bin", "-addr", "0", "-y"}, o);
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(has(r.out, "\nWrite file is successful!!\n")) << r.out << r.err;

    std::string json = tavit_test::read_file(dir.file("stats.json"));
    for (const char* key : {"\"virtual_ns\":", "\"limit_ns\":", "\"mmio_reads\":", "\"mmio_writes\":",
                            "\"spi_transactions\":"})
        EXPECT_TRUE(has(json, key)) << key << " in " << json;
    const unsigned long long limit = tavit_test::stat_value(json, "limit_ns");
    EXPECT_GT(limit, 0u) << json;
    EXPECT_LE(tavit_test::stat_value(json, "virtual_ns"), 2 * limit) << json;

    r = tavit_test::run_tool(TAVIT_SIM_BIN, {"-rfb", "back.bin", "-addr", "0", "-sz", "0x100000"}, o);
    EXPECT_TRUE(has(r.out, "\nRead file is successful!!\n")) << r.out;
    EXPECT_TRUE(tavit_test::read_file(dir.file("back.bin")) == data);
    EXPECT_TRUE(tavit_test::read_file(dir.file(".tavit-sim/korvu-spi.bin")) == data);
}

}  // namespace

#endif

#if defined(TAVIT_SIM_BIN) && defined(TAVIT_SPILIST_BIN)
namespace {

// A LUSKA and a HALMI adapter, each with an SPI chip and a NOR chip, all
// four holding different random bytes.
class TwoSided : public testing::Test {
protected:
    TempDir dir;
    std::string spi_l, nor_l, spi_h, nor_h;

    void machine(bool with_nor)
    {
        tavit_test::copy_file(std::string(TAVIT_BINARY_DIR) + "/spilist.bin", dir.file("spilist.bin"));
        std::string m =
            "[[controller]]\nlocation = \"0000:03:00.0\"\nid = \"1e7a:7a04\"\nfamily = \"luska\"\n"
            "[controller.spi]\nchip = \"W25Q80\"\nimage = \"spi-l.bin\"\n";
        if (with_nor)
            m += "[controller.nor]\nchip = \"MX29LV640EB\"\nimage = \"nor-l.bin\"\n";
        m += "[[controller]]\nlocation = \"0000:04:00.0\"\nid = \"1e7a:7a01\"\nfamily = \"halmi\"\n"
             "[controller.spi]\nchip = \"GD25Q80\"\nimage = \"spi-h.bin\"\n";
        if (with_nor)
            m += "[controller.nor]\ncfi = { size = 0x80000, sector = 0x10000 }\nimage = \"nor-h.bin\"\n";
        tavit_test::write_file(dir.file("m.toml"), m);
        spi_l = random_bytes(0x100000, 1);
        spi_h = random_bytes(0x100000, 2);
        nor_l = random_bytes(0x800000, 3);
        nor_h = random_bytes(0x80000, 4);
        tavit_test::write_file(dir.file("spi-l.bin"), spi_l);
        tavit_test::write_file(dir.file("spi-h.bin"), spi_h);
        if (with_nor) {
            tavit_test::write_file(dir.file("nor-l.bin"), nor_l);
            tavit_test::write_file(dir.file("nor-h.bin"), nor_h);
        }
    }
    RunResult run(const std::vector<std::string>& args)
    {
        RunOptions o;
        o.cwd = dir.path();
        o.env["TAVIT_SIM_MACHINE"] = dir.file("m.toml");
        o.stdin_closed = true;
        return tavit_test::run_tool(TAVIT_SIM_BIN, args, o);
    }
};

// -csid 0 brings up only the NOR side, -csid 1 only the SPI side: the
// listing shows that side alone, and a read reaches that side's chip.
TEST_F(TwoSided, ChipSelectOptionBringsUpOnlyTheChosenSide)
{
    machine(true);
    RunResult r = run({"-l"});
    EXPECT_EQ(count_of(r.out, " cs0:NOR FLASH Chip Whole Size="), 2u) << r.out;
    EXPECT_EQ(count_of(r.out, " cs1:SPI FLASH Chip Whole Size="), 2u) << r.out;

    r = run({"-l", "-csid", "0"});
    EXPECT_EQ(count_of(r.out, " cs0:NOR FLASH Chip Whole Size="), 2u) << r.out;
    EXPECT_EQ(count_of(r.out, "SPI FLASH"), 0u) << r.out;
    r = run({"-l", "-csid", "1"});
    EXPECT_EQ(count_of(r.out, " cs1:SPI FLASH Chip Whole Size="), 2u) << r.out;
    EXPECT_FALSE(has(r.out, "NOR")) << r.out;
    EXPECT_FALSE(has(r.out, "dwTmp")) << r.out;

    struct Case {
        const char* cdid;
        const char* csid;
        const std::string* chip;
    } cases[] = {
        {"7a04", "0", &nor_l}, {"7a04", "1", &spi_l}, {"7a01", "0", &nor_h}, {"7a01", "1", &spi_h},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.cdid) + " cs" + c.csid);
        r = run({"-cdid", c.cdid, "-csid", c.csid, "-rfb", "out.bin", "-addr", "0x12345", "-sz", "0x2001"});
        EXPECT_TRUE(has(r.out, "\nRead file is successful!!\n")) << r.out;
        EXPECT_TRUE(tavit_test::read_file(dir.file("out.bin")) == c.chip->substr(0x12345, 0x2001));
    }
}

// Without NOR chips: the LUSKA bring-up reports the missing chip with 1282
// before its adapter line; the HALMI bring-up and a command on its SPI chip
// say nothing about NOR flash.
TEST_F(TwoSided, MissingNorChipIsReportedOnLuskaOnly)
{
    machine(false);
    RunResult r = run({"-cdid", "7a01", "-rfb", "out.bin", "-addr", "0", "-sz", "0x1000"});
    EXPECT_TRUE(has(r.out, "\nRead file is successful!!\n")) << r.out;
    EXPECT_FALSE(has(r.out, "NOR")) << r.out;
    EXPECT_FALSE(has(r.out, "dwTmp")) << r.out;
    EXPECT_TRUE(tavit_test::read_file(dir.file("out.bin")) == spi_h.substr(0, 0x1000));

    r = run({"-cdid", "7a04", "-l"});
    size_t line = r.out.find("00. Ven:DevID=1e7a:7a04");
    ASSERT_NE(line, std::string::npos) << r.out;
    size_t msg = r.out.find("\nNo found any NOR Flash dev...1282\n");
    EXPECT_LT(msg, line) << r.out;
    EXPECT_EQ(count_of(r.out, "No found any NOR Flash dev"), 1u) << r.out;
    EXPECT_TRUE(has(r.out, " cs1:SPI FLASH Chip Whole Size=100000, ID[EF 40 14].\n")) << r.out;

    // -csid 1 leaves the NOR side alone: no NOR message, the SPI chip is read.
    r = run({"-cdid", "7a04", "-csid", "1", "-rfb", "out.bin", "-addr", "0", "-sz", "0x1000"});
    EXPECT_FALSE(has(r.out, "NOR")) << r.out;
    EXPECT_TRUE(has(r.out, "\nRead file is successful!!\n")) << r.out;
    EXPECT_TRUE(tavit_test::read_file(dir.file("out.bin")) == spi_l.substr(0, 0x1000));
}

}  // namespace
#endif

#if defined(TAVIT_SIM_BIN) && defined(TAVIT_SPILIST_BIN)
namespace {

// HALMI's byte-mode NOR chip: a byte program that fails once 0x3000 into the
// 64 KiB block at 0x20000 is caught by the verify, rolled back and rewritten;
// the whole-chip erase leaves the chip blank.
TEST(AuditSim, HalmiNorRollBackAndWholeChipErase)
{
    TempDir dir;
    tavit_test::copy_file(std::string(TAVIT_BINARY_DIR) + "/spilist.bin", dir.file("spilist.bin"));
    tavit_test::write_file(dir.file("m.toml"),
                           "[[controller]]\nlocation = \"0000:04:00.0\"\nid = \"1e7a:7a01\"\nfamily = \"halmi\"\n"
                           "[controller.nor]\nchip = \"MX29LV400CT\"\nimage = \"nor.bin\"\n"
                           "[[controller.nor.faults]]\nkind = \"program-fail\"\naddress = 0x23000\ntimes = 1\n");
    std::string before = random_bytes(0x80000, 700);
    tavit_test::write_file(dir.file("nor.bin"), before);
    std::string data = random_bytes(0x30000, 701);
    tavit_test::write_file(dir.file("a.bin"), data);
    RunOptions o;
    o.cwd = dir.path();
    o.env["TAVIT_SIM_MACHINE"] = dir.file("m.toml");
    o.stdin_closed = true;
    RunResult r = tavit_test::run_tool(TAVIT_SIM_BIN, {"-wbf", "a.bin", "-addr", "0", "-y", "-nochk"}, o);
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(has(r.out, "\nWrite file is fail!!(00023000, 00001000)\n\nRoll Back Size(00003000)\n")) << r.out;
    EXPECT_TRUE(has(r.out, "\nWrite file is successful!!\n")) << r.out;
    std::string expect = before;
    expect.replace(0, data.size(), data);
    EXPECT_TRUE(tavit_test::read_file(dir.file("nor.bin")) == expect);

    r = tavit_test::run_tool(TAVIT_SIM_BIN, {"-wpa", "-y"}, o);
    EXPECT_TRUE(has(r.out, "Wipe whole Flash Chip...Ok!\n")) << r.out;
    EXPECT_EQ(tavit_test::read_file(dir.file("nor.bin")), std::string(0x80000, '\xFF'));
}

}  // namespace
#endif
