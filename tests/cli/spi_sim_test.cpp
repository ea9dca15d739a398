// The SPI flash path end to end on tavit-sim: bring-up, identification with
// the delivered chip list, image writes, reads into a file, status writes of
// the chips that power up protected, and injected time-outs.
#include <gtest/gtest.h>

#include <algorithm>

#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "run_tool.h"

#ifdef TAVIT_SIM_BIN

namespace {

using tavit_test::RunOptions;
using tavit_test::RunResult;
using tavit_test::TempDir;

struct Family {
    const char* name;
    const char* id;
};

// One controller of each family with an SPI engine (LUSKA without a NOR
// interface, so that commands go to chip select 1 by default).
const Family kKorvuOrgn{"korvu-orgn", "1e7a:7a1e"};
const Family kKorvuLite{"korvu-lite", "1e7a:7a15"};
const Family kKorvuPlus{"korvu-plus", "1e7a:7a13"};
const Family kSovra{"sovra", "1e7a:7a0a"};
const Family kLuska{"luska", "1e7a:7a06"};
const Family kHalmi{"halmi", "1e7a:7a01"};

std::string random_bytes(size_t n, uint32_t seed)
{
    std::mt19937 g(seed);
    std::string s(n, '\0');
    for (auto& c : s)
        c = (char)(g() & 0xFF);
    return s;
}

class Sim {
public:
    // One controller of `fam` with `chip`; its flash starts with random
    // contents unless `background` is false (then erased).
    Sim(const Family& fam, const std::string& chip, uint32_t chip_size, bool background = true,
        const std::string& faults = "")
    {
        tavit_test::copy_file(std::string(TAVIT_BINARY_DIR) + "/spilist.bin", dir.file("spilist.bin"));
        std::string m = "[[controller]]\nlocation = \"0000:03:00.0\"\nid = \"" + std::string(fam.id) +
                        "\"\nfamily = \"" + fam.name + "\"\n[controller.spi]\nchip = \"" + chip +
                        "\"\nimage = \"flash.bin\"\n" + faults;
        tavit_test::write_file(dir.file("m.toml"), m);
        if (background)
            tavit_test::write_file(dir.file("flash.bin"), random_bytes(chip_size, chip_size ^ 0x5A5A));
    }
    RunResult run(const std::vector<std::string>& args)
    {
        RunOptions o;
        o.cwd = dir.path();
        o.env["TAVIT_SIM_MACHINE"] = dir.file("m.toml");
        if (!stats.empty())
            o.env["TAVIT_SIM_STATS"] = stats;
        o.stdin_closed = true;
        return tavit_test::run_tool(TAVIT_SIM_BIN, args, o);
    }
    std::string flash() { return tavit_test::read_file(dir.file("flash.bin")); }
    std::string hex(uint32_t v)
    {
        char b[16];
        std::snprintf(b, sizeof b, "0x%x", v);
        return b;
    }
    TempDir dir;
    std::string stats;   // when set: the statistics file of the runs
};

const char kWriteOk[] = "\nWrite file is successful!!";
const char kReadOk[] = "\nRead file is successful!!";

bool has(const std::string& s, const std::string& what) { return s.find(what) != std::string::npos; }

struct Case {
    const Family* fam;
    const char* chip;
    uint32_t size;
    const char* line;   // the chip's line in the listing
};

// Writes at 0 and at an unaligned address that crosses a 64 KiB block,
// reads back into a file; nothing outside the written ranges changes.
void write_read_compare(const Case& c)
{
    SCOPED_TRACE(std::string(c.fam->name) + " " + c.chip);
    Sim sim(*c.fam, c.chip, c.size);
    RunResult r = sim.run({"-l"});
    ASSERT_TRUE(has(r.out, c.line)) << r.out << r.err;

    std::string before = sim.flash();
    ASSERT_EQ(before.size(), c.size);
    const std::string a = random_bytes(0x5000 + 123, 1);
    tavit_test::write_file(sim.dir.file("a.bin"), a);
    r = sim.run({"-wbf", "a.bin", "-addr", "0", "-y"});
    ASSERT_TRUE(has(r.out, kWriteOk)) << r.out << r.err;
    std::string expect = before;
    expect.replace(0, a.size(), a);
    ASSERT_TRUE(sim.flash() == expect) << "flash differs after the write at 0";

    const uint32_t at = 0x1F0FF;
    const std::string b = random_bytes(0x3456, 2);
    tavit_test::write_file(sim.dir.file("b.bin"), b);
    r = sim.run({"-wbf", "b.bin", "-addr", sim.hex(at), "-y"});
    ASSERT_TRUE(has(r.out, kWriteOk)) << r.out << r.err;
    expect.replace(at, b.size(), b);
    ASSERT_TRUE(sim.flash() == expect) << "flash differs after the unaligned write";

    // Read back an unaligned range that covers the second image.
    r = sim.run({"-rfb", "out.bin", "-addr", sim.hex(at - 1), "-sz", sim.hex((uint32_t)b.size() + 2)});
    ASSERT_TRUE(has(r.out, kReadOk)) << r.out << r.err;
    EXPECT_TRUE(tavit_test::read_file(sim.dir.file("out.bin")) == expect.substr(at - 1, b.size() + 2));
}

}  // namespace

TEST(SpiSim, KorvuOrgnWritesChipsOfThreeVendors)
{
    for (const Case& c : {Case{&kKorvuOrgn, "W25Q80", 0x100000, "cs1:SPI FLASH Chip Whole Size=100000, ID[EF 40 14]."},
                          Case{&kKorvuOrgn, "MX25L8005", 0x100000, "ID[C2 20 14]."},
                          Case{&kKorvuOrgn, "GD25Q16", 0x200000, "Size=200000, ID[C8 40 15]."}})
        write_read_compare(c);
}

TEST(SpiSim, KorvuLiteWritesChipsOfThreeVendors)
{
    for (const Case& c : {Case{&kKorvuLite, "EN25Q80", 0x100000, "ID[1C 30 14]."},
                          Case{&kKorvuLite, "M25P80", 0x100000, "ID[20 20 14]."},
                          Case{&kKorvuLite, "W25X40", 0x80000, "Size=80000, ID[EF 30 13]."}})
        write_read_compare(c);
}

TEST(SpiSim, KorvuPlusWritesChipsOfThreeVendors)
{
    // AT25DF041A powers up with every sector protected: the bring-up
    // unprotects it.
    for (const Case& c : {Case{&kKorvuPlus, "AT25DF041A", 0x80000, "Size=80000, ID[1F 44]."},
                          Case{&kKorvuPlus, "S25FL016A", 0x200000, "ID[01 02 14]."},
                          Case{&kKorvuPlus, "Pm25LV040", 0x80000, "ID[7F 9D 7E]."}})
        write_read_compare(c);
}

TEST(SpiSim, ProtectedAtmelPartIsUnprotectedOnTheSEngines)
{
    // The protection read must be opcode 0x3C on SOVRA and LUSKA too: 0x36
    // (Protect Sector) would protect the sectors instead and the write would
    // fail after millions of futile transactions.
    for (const Case& c : {Case{&kSovra, "AT25DF041A", 0x80000, "Size=80000, ID[1F 44]."},
                          Case{&kLuska, "AT25DF041A", 0x80000, "Size=80000, ID[1F 44]."}}) {
        write_read_compare(c);
        // The bring-up reads and clears the protection of eleven map sectors:
        // a few hundred transactions, not millions.
        Sim sim(*c.fam, c.chip, c.size);
        sim.stats = sim.dir.file("stats.json");
        RunResult r = sim.run({"-l"});
        ASSERT_TRUE(has(r.out, c.line)) << r.out << r.err;
        std::string json = tavit_test::read_file(sim.stats);
        size_t at = json.find("\"spi_transactions\"");
        ASSERT_NE(at, std::string::npos) << json;
        unsigned long n = std::strtoul(json.c_str() + json.find(':', at) + 1, nullptr, 10);
        EXPECT_LT(n, 10000u) << json;
    }
}

TEST(SpiSim, SovraWritesChipsOfThreeVendors)
{
    for (const Case& c : {Case{&kSovra, "MX25L1605D", 0x200000, "ID[C2 20 15]."},
                          Case{&kSovra, "W25Q16", 0x200000, "ID[EF 40 15]."},
                          Case{&kSovra, "GD25Q40", 0x80000, "ID[C8 40 13]."}})
        write_read_compare(c);
}

TEST(SpiSim, LuskaWritesChipsOfThreeVendors)
{
    for (const Case& c : {Case{&kLuska, "M25P16", 0x200000, "ID[20 20 15]."},
                          Case{&kLuska, "EN25F40", 0x80000, "ID[1C 31 13]."},
                          Case{&kLuska, "W25Q40", 0x80000, "ID[EF 40 13]."}})
        write_read_compare(c);
}

TEST(SpiSim, HalmiWritesChipsOfThreeVendors)
{
    // The HALMI checksum rule applies to images: these are written with -nochk.
    for (const Case& c : {Case{&kHalmi, "GD25Q80", 0x100000, "ID[C8 40 14]."},
                          Case{&kHalmi, "MX25L4005", 0x80000, "ID[C2 20 13]."},
                          Case{&kHalmi, "S25FL004A", 0x80000, "ID[01 02 12]."}}) {
        SCOPED_TRACE(c.chip);
        Sim sim(*c.fam, c.chip, c.size);
        RunResult r = sim.run({"-l"});
        ASSERT_TRUE(has(r.out, c.line)) << r.out << r.err;
        std::string expect = sim.flash();
        const std::string a = random_bytes(0x2345, 3);
        tavit_test::write_file(sim.dir.file("a.bin"), a);
        for (uint32_t at : {0u, 0x1F0FFu}) {
            r = sim.run({"-wbf", "a.bin", "-addr", sim.hex(at), "-y", "-nochk"});
            ASSERT_TRUE(has(r.out, kWriteOk)) << r.out << r.err;
            expect.replace(at, a.size(), a);
            ASSERT_TRUE(sim.flash() == expect) << at;
        }
        r = sim.run({"-rfb", "out.bin", "-addr", "0x1F0FD", "-sz", "0x2349"});
        ASSERT_TRUE(has(r.out, kReadOk)) << r.out << r.err;
        EXPECT_TRUE(tavit_test::read_file(sim.dir.file("out.bin")) == expect.substr(0x1F0FD, 0x2349));
    }
}

TEST(SpiSim, Sst25vf040bIsLeftAloneUntilItsFirstWrite)
{
    // Powers up with BP bits set (every sector protected).  Identification
    // writes no status; the write lifts the protection (EWSR, status write),
    // programs by AAI with the odd edges by 02, and the protection as found
    // is written back when the command ends.
    Sim sim(kKorvuPlus, "SST25VF040B", 0x80000);
    RunResult r = sim.run({"-spicmd", "0x05", "-sz", "1", "-r"});
    EXPECT_TRUE(has(r.out, "Get SPI CMD(5) = 0x1c\n")) << r.out;
    std::string expect = sim.flash();
    const std::string a = random_bytes(0x1800, 4);
    tavit_test::write_file(sim.dir.file("a.bin"), a);
    r = sim.run({"-wbf", "a.bin", "-addr", "0x30001", "-y"});
    ASSERT_TRUE(has(r.out, kWriteOk)) << r.out << r.err;
    expect.replace(0x30001, a.size(), a);
    EXPECT_TRUE(sim.flash() == expect);
}

TEST(SpiSim, InjectedTimeoutsNeverReportSuccess)
{
    const std::string a = random_bytes(0x3000, 5);
    {   // The engine stays busy from flash address 0x11000 on: the read stops there.
        Sim sim(kSovra, "W25Q80", 0x100000, true,
                "faults = [{ kind = \"engine-stuck\", address = 0x11000 }]\n");
        RunResult r = sim.run({"-rfb", "out.bin", "-addr", "0x10000", "-sz", "0x4000"});
        EXPECT_TRUE(has(r.out, "1524 timeout\n")) << r.out;
        EXPECT_FALSE(has(r.out, "successful")) << r.out;
    }
    {   // The same during an image write.
        Sim sim(kKorvuOrgn, "W25Q80", 0x100000, true,
                "faults = [{ kind = \"engine-stuck\", address = 0x11000 }]\n");
        tavit_test::write_file(sim.dir.file("a.bin"), a);
        RunResult r = sim.run({"-wbf", "a.bin", "-addr", "0x10000", "-y"});
        EXPECT_TRUE(has(r.out, " timeout")) << r.out;
        EXPECT_FALSE(has(r.out, "successful")) << r.out;
    }
    {   // The chip stays busy after its first program or erase.
        Sim sim(kLuska, "MX25L8005", 0x100000, true, "faults = [{ kind = \"busy-forever\" }]\n");
        tavit_test::write_file(sim.dir.file("a.bin"), a);
        RunResult r = sim.run({"-wbf", "a.bin", "-addr", "0x10000", "-y"});
        EXPECT_TRUE(has(r.out, "\n...\n")) << r.out;
        EXPECT_FALSE(has(r.out, "successful")) << r.out;
    }
}

#endif

#ifdef TAVIT_SIM_BIN
// A chip protected in each way the list's methods know is unprotected before
// the first erase or program of the command, by its own method, and the
// write lands with nothing around it changed; the chip erase too.
TEST(SpiSim, EveryProtectionKindIsLiftedBeforeTheFirstChange)
{
    struct Case {
        const char* chip;
        uint32_t size;
        const char* status;   // machine-file power-up status, "" for the part's own
        uint32_t at;          // inside the protected range
    } cases[] = {
        {"W25Q128", 0x1000000, "status = 0x04\n", 0xFC0000},             // BP: top 256 KiB
        {"W25Q64", 0x800000, "status = [0x00, 0x40]\n", 0x10000},         // CMP with BP 0: all
        {"W25Q40", 0x80000, "status = 0x64\n", 0x0},                      // TB + SEC: bottom 4 KiB
        {"W25Q128", 0x1000000, "status = [0x00, 0x00, 0x04]\n", 0x20000}, // WPS: every block locked
        {"SST25VF080B", 0x100000, "", 0x20000},                            // BP at power-up, EWSR
        {"AT26DF081A", 0x100000, "", 0xF8000},                              // Atmel SWP, global unprotect
        {"AT25DF041A", 0x80000, "", 0x7C000},                               // Atmel per-sector map
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.chip) + " " + c.status);
        Sim sim(kKorvuPlus, c.chip, c.size, true, c.status);
        std::string expect = sim.flash();
        const std::string a = random_bytes(0x1000, 6);
        tavit_test::write_file(sim.dir.file("a.bin"), a);
        RunResult r = sim.run({"-wbf", "a.bin", "-addr", sim.hex(c.at + 0x10), "-y"});
        ASSERT_TRUE(has(r.out, kWriteOk)) << r.out << r.err;
        EXPECT_FALSE(has(r.out, "refuses")) << r.out;
        expect.replace(c.at + 0x10, a.size(), a);
        EXPECT_TRUE(sim.flash() == expect);
    }
    // Chip erase of a part that powers up protected.
    Sim sim(kKorvuPlus, "AT26DF081A", 0x100000);
    RunResult r = sim.run({"-wpa", "-y"});
    EXPECT_TRUE(has(r.out, "Ok!")) << r.out;
    EXPECT_EQ(sim.flash(), std::string(0x100000, '\xFF'));

    // A chip that takes the erase (in 2 s: one progress dot, a second in).
    Sim ok(kKorvuPlus, "W25Q80", 0x100000);
    r = ok.run({"-wpa", "-y"});
    EXPECT_TRUE(has(r.out, "Please wait command completion...\n.\nOk!\n")) << r.out;
    EXPECT_EQ(ok.flash(), std::string(0x100000, '\xFF'));
}
#endif

#ifdef TAVIT_SIM_BIN
namespace {
uint64_t virtual_ns(const std::string& stats_file)
{
    std::string json = tavit_test::read_file(stats_file);
    size_t at = json.find("\"virtual_ns\"");
    if (at == std::string::npos)
        return 0;
    return std::strtoull(json.c_str() + json.find(':', at) + 1, nullptr, 10);
}
}  // namespace

// A chip slower than its catalogue model, set in the machine file: a W25Q128
// whose chip erase takes 180 s (within its datasheet maximum of 200 s) and
// whose sector erases and page programs run at their maxima is erased and
// written within the driver's budgets, on the emulator's clock.
TEST(SpiSim, SlowChipFromTheMachineFileIsErasedAndWritten)
{
    Sim sim(kKorvuPlus, "W25Q128", 0x1000000, true,
            "chip_erase_us = 180000000\nsector_erase_us = 400000\nblock_erase_us = 2000000\n"
            "page_program_us = 3000\n");
    sim.stats = sim.dir.file("stats.json");
    RunResult r = sim.run({"-wpa", "-y"});
    EXPECT_TRUE(has(r.out, "Ok!")) << r.out;
    EXPECT_FALSE(has(r.out, "timeout")) << r.out;
    EXPECT_TRUE(sim.flash() == std::string(0x1000000, '\xFF'));
    const uint64_t erase_ns = virtual_ns(sim.stats);
    EXPECT_GE(erase_ns, 180000000000ull);
    EXPECT_LT(erase_ns, 400000000000ull) << "twice the datasheet maximum is the most the driver waits";

    // A write over three 4 KiB sectors of other contents: each erased at 400 ms.
    Sim slow(kKorvuPlus, "W25Q128", 0x1000000, true,
             "chip_erase_us = 180000000\nsector_erase_us = 400000\nblock_erase_us = 2000000\n"
             "page_program_us = 3000\n");
    slow.stats = slow.dir.file("stats.json");
    std::string expect = slow.flash();
    const std::string a = random_bytes(0x2345, 8);
    tavit_test::write_file(slow.dir.file("a.bin"), a);
    r = slow.run({"-wbf", "a.bin", "-addr", "0x7FF010", "-y"});
    ASSERT_TRUE(has(r.out, kWriteOk)) << r.out << r.err;
    expect.replace(0x7FF010, a.size(), a);
    EXPECT_TRUE(slow.flash() == expect);
    EXPECT_GE(virtual_ns(slow.stats), 3 * 400000000ull);
}
#endif

#ifdef TAVIT_SIM_BIN
// The protection advice, run as printed, clears the protection for good: the
// chip keeps its status bits beside its image, as a real part keeps them
// through a power cycle, and the machine file's power-up status does not
// come back.
TEST(SpiSim, ProtectionAdviceRunAsPrintedWorks)
{
    Sim sim(kKorvuPlus, "W25Q128", 0x1000000, true, "status = 0x04\n");
    // A list of the first page only, as an older list file: no unprotect
    // method for the part, so the protection stays until the user clears it.
    const std::string list = tavit_test::read_file(sim.dir.file("spilist.bin"));
    tavit_test::write_file(sim.dir.file("spilist.bin"), list.substr(0, 2944));
    std::string expect = sim.flash();
    const std::string a = random_bytes(0x1000, 7);
    tavit_test::write_file(sim.dir.file("a.bin"), a);
    RunResult r = sim.run({"-wbf", "a.bin", "-addr", "0xFC0000", "-y"});
    EXPECT_FALSE(has(r.out, "successful")) << r.out;
    const std::string lead = "Clear it with \"tavit ";
    size_t at = r.out.find(lead);
    ASSERT_NE(at, std::string::npos) << r.out;
    size_t end = r.out.find('"', at + lead.size());
    ASSERT_NE(end, std::string::npos) << r.out;
    std::vector<std::string> advice;
    std::string words = r.out.substr(at + lead.size(), end - at - lead.size());
    for (size_t p = 0; p < words.size();) {
        size_t q = words.find(' ', p);
        if (q == std::string::npos)
            q = words.size();
        if (q > p)
            advice.push_back(words.substr(p, q - p));
        p = q + 1;
    }
    ASSERT_GE(advice.size(), 2u) << r.out;
    EXPECT_EQ(advice[0], "-spicmd") << r.out;
    EXPECT_NE(std::find(advice.begin(), advice.end(), "-w"), advice.end()) << r.out;
    r = sim.run(advice);
    EXPECT_EQ(r.status, 0) << r.out << r.err;

    r = sim.run({"-wbf", "a.bin", "-addr", "0xFC0000", "-y"});
    ASSERT_TRUE(has(r.out, kWriteOk)) << r.out << r.err;
    expect.replace(0xFC0000, a.size(), a);
    EXPECT_TRUE(sim.flash() == expect);
    r = sim.run({"-spicmd", "0x05", "-r", "-sz", "1"});
    EXPECT_TRUE(has(r.out, "Get SPI CMD(5) = 0x0\n")) << r.out;
}
#endif
