// The real tavit program over a fake sysfs tree and a memory file: adapter
// detection, listing, filters, selection and the register services.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstring>
#include <string>
#include <vector>

#include "linuxpci_fake_sysfs.h"
#include "run_tool.h"

using namespace tavit_test;

namespace {

// The attribute makes the compiler check the arguments against the format string. GCC does not
// accept it in this position on a definition, hence the separate declaration.
std::string fmt(const char* f, ...) __attribute__((format(printf, 1, 2)));
std::string fmt(const char* f, ...)
{
    // vsnprintf cuts the text at 511 characters without a sign, so callers must keep their lines
    // shorter than that.
    char buf[512];
    va_list ap;
    va_start(ap, f);
    vsnprintf(buf, sizeof(buf), f, ap);
    va_end(ap);
    return buf;
}

// The dump of `data` in 32-bit units with addresses from `start` (whole lines only).
std::string dump32(const std::string& data, uint32_t start)
{
    // The column heads name the byte offsets with the highest first, because each unit is printed
    // as a little-endian number.
    std::string out = "              03020100 07060504 0B0A0908 0F0E0D0C 0123456789ABCDEF\n";
    // The size of data must be a multiple of 16, as the loops below read 16 bytes for each line
    // without a check of their own.
    for (size_t i = 0; i < data.size(); i += 16) {
        out += fmt("0x%08lX    ", (unsigned long)(start + i));
        for (size_t u = 0; u < 16; u += 4) {
            uint32_t v = 0;
            // The lowest address gives the lowest byte: 78 56 34 12 becomes 0x12345678. Without
            // the uint8_t cast a byte such as 0x99 could be sign-extended and would set the bits
            // above it.
            for (int k = 0; k < 4; k++) v |= (uint32_t)(uint8_t)data[i + u + k] << (8 * k);
            out += fmt("%08X ", v);
        }
        for (size_t k = 0; k < 16; k++) {
            // Taken as unsigned, bytes from 0x80 up lie above the printable range and become dots,
            // whether or not plain char is signed.
            unsigned char c = (unsigned char)data[i + k];
            out += (c >= 0x20 && c < 0x7F) ? (char)c : '.';   // printable characters only
        }
        out += "\n";
    }
    return out;
}

class LinuxPciCli : public ::testing::Test {
protected:
    // tmp has to be declared before fs: members are built in this order and destroyed in reverse,
    // and fs is constructed from tmp.
    TempDir tmp;
    FakeSysfs fs{tmp, 0x4000000};

    void SetUp() override
    {
        // GTEST_SKIP returns from SetUp, and googletest then leaves out the test body.
        if (!front_end_linked()) GTEST_SKIP() << "the program's entry is still a placeholder";
        write_file(tmp.file("spilist.bin"), minimal_spilist());
    }

    // A program whose entry is the link-time placeholder prints nothing at all.
    static bool front_end_linked()
    {
        // -1 stands for not yet known. The trial run happens once per test process and later calls
        // use the stored answer.
        static int linked = -1;
        if (linked < 0) {
            // The directory is empty, so a working program has at least the missing chip list to
            // report. Status 0 with nothing on either stream is left as the mark of the
            // placeholder.
            TempDir d;
            RunOptions o;
            o.cwd = d.path();
            o.stdin_closed = true;
            RunResult r = run_tool(TAVIT_BIN, {"-l"}, o);
            linked = (r.status == 0 && r.out.empty() && r.err.empty()) ? 0 : 1;
        }
        return linked == 1;
    }

    // Runs the program against this fixture's tree and memory file, which the two environment
    // variables put in place of the real ones. keys is what it reads at a prompt; with the default
    // empty string a prompt meets the end of input at once.
    RunResult run(const std::vector<std::string>& args, const std::string& keys = "")
    {
        RunOptions o;
        o.cwd = tmp.path();
        o.env["TAVIT_SYSFS_ROOT"] = fs.root();
        o.env["TAVIT_MEM_DEVICE"] = fs.mem();
        o.stdin_data = keys;
        return run_tool(TAVIT_BIN, args, o);
    }

    // A controller with one 16 KiB register BAR (BAR 5) at `base`, its first
    // 0x200 bytes filled with a pattern of its own.
    FakePciDevice add(unsigned bus, uint16_t dev_id, uint64_t base, uint16_t subdevice = 1)
    {
        FakePciDevice d;
        d.name = pci_name(bus);
        d.device = dev_id;
        d.subdevice = subdevice;
        // The end address is inclusive: base + 0x3FFF makes 0x4000 bytes.
        d.bar[5] = {base, base + 0x3FFF};
        fs.add(d);
        std::string pat(0x200, '\0');
        // The remainder is 0 to 94, so the bytes run from 0x20 to 0x7E and show as themselves in
        // the text column of a dump. The bus number shifts the start, so that a dump from the
        // wrong adapter is noticed: bus 1 begins with 0x31, bus 2 with 0x42, bus 3 with 0x53.
        for (size_t i = 0; i < pat.size(); i++) pat[i] = (char)(0x20 + ((i + bus * 0x11) % 0x5F));
        fs.write_mem(base, pat);
        return d;
    }

    // The line printed for an adapter on which a command runs. Device and function are fixed at 0,
    // so it suits only controllers named by pci_name(bus); the bus is in lower-case hex here, in
    // upper case in list_lines.
    static std::string adapter_line(int i, const FakePciDevice& d, unsigned bus)
    {
        // the register services bring no flash up: the line names no chip
        return fmt("%d. Ven:DevID=%04x:%04x SubVen:DevID=%04x:%04x => Bus=%x, Dev=0, Fun=0, cs1 no flash chip identified\n",
                   i, d.vendor, d.device, d.subvendor, d.subdevice, bus);
    }
    // The expected entry for one adapter under -l. It ends at the bracket without a newline, so
    // with the flash bring-up skipped the next text follows directly on the same line.
    static std::string list_lines(int i, const FakePciDevice& d, unsigned bus, int ports)
    {
        return fmt("%02d. Ven:DevID=%04x:%04x SubVen:DevID=%04x:%04x ClassCode=%lx %d ports\n    [Bus=%X, Dev=0, Fun=0]",
                   i, d.vendor, d.device, d.subvendor, d.subdevice, (unsigned long)d.class_rev, ports, bus);
    }

    // The buses of the listing, in order.
    static std::vector<unsigned> listed_buses(const std::string& out)
    {
        std::vector<unsigned> v;
        // The search text has five characters, hence p + 5, and strtoul stops at the comma:
        // [Bus=1F, gives 31. The opening bracket keeps the lines of adapter_line, which have no
        // bracket, from being counted.
        for (size_t p = out.find("[Bus="); p != std::string::npos; p = out.find("[Bus=", p + 1))
            v.push_back((unsigned)strtoul(out.c_str() + p + 5, nullptr, 16));
        return v;
    }
};

// -mmr skips the flash bring-up, so these listings need no chip (without
// -addr and -sz it is no command that the listing would cancel).
const std::vector<std::string> kQuietList = {"-l", "-mmr", "4"};
// The listing's first line: the chip list it uses (minimal_spilist: one chip).
const std::string kChipList = "Chip list: spilist.bin (the working directory, 1 chip).\n";

}  // namespace

TEST_F(LinuxPciCli, ListInTableOrderThenAddressOrder)
{
    // The controllers are created as bus 3, 1, 2 but expected as 1, 2, 3: the 7A13 row comes
    // before the 7A1E row, and inside a row the address decides. Creation order must not show
    // through.
    FakePciDevice c = add(3, 0x7A1E, 0x120000, 0x30);
    FakePciDevice a = add(1, 0x7A13, 0x100000, 0x19);
    FakePciDevice b = add(2, 0x7A13, 0x110000, 0x29);
    FakePciDevice f1 = a;  // function 1 of the first controller: not an adapter
    f1.name = pci_name(1, 0, 1);
    fs.add(f1);
    FakePciDevice other = a;  // not a supported controller
    other.name = pci_name(9);
    other.vendor = 0x8086;
    fs.add(other);

    RunResult r = run(kQuietList);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // within a row in PCI address order, whatever order the directory gives
    std::vector<unsigned> order = {1, 2};
    std::string want;
    want += list_lines(0, order[0] == 1 ? a : b, order[0], 4);
    want += list_lines(1, order[1] == 1 ? a : b, order[1], 4);
    want += list_lines(2, c, 3, 2);
    want += "No detected any Flash Chip,\n";
    // The whole output is compared, so the function 1 device and the one with the foreign vendor
    // would show up as extra entries.
    EXPECT_EQ(r.out, kChipList + want);

    // With the flash bring-up: the same adapters; no chip answers.
    r = run({"-l"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find(list_lines(2, c, 3, 2)), std::string::npos) << r.out;
    EXPECT_EQ(listed_buses(r.out), (std::vector<unsigned>{order[0], order[1], 3}));
    EXPECT_NE(r.out.find("\nNo found any SPI Flash dev...1872\n"), std::string::npos) << r.out;
    // The expected last line is 28 characters long including its newline, so this compares the
    // very end of the output.
    EXPECT_EQ(r.out.substr(r.out.size() - 28), "No detected any Flash Chip,\n");
}

TEST_F(LinuxPciCli, IdFilters)
{
    FakePciDevice h0;
    h0.name = pci_name(1);
    h0.vendor = 0x1E79;
    h0.device = 0x7A01;
    // The register window is in BAR 2 here, while add() uses BAR 5, so the listing must accept
    // either.
    h0.bar[2] = {0x100000, 0x103FFF};
    fs.add(h0);
    FakePciDevice h1 = h0;
    h1.name = pci_name(2);
    h1.vendor = 0x1E7A;
    h1.bar[2] = {0x110000, 0x113FFF};
    fs.add(h1);
    add(3, 0x7A1E, 0x120000, 0x0001);
    FakePciDevice s = add(4, 0x7A1F, 0x130000, 0x4444);
    (void)s;
    // Filters are combined with and. In the last case -cdid 7A1E fits only bus 3 and -csdid 4444
    // only bus 4, so no adapter is left and the status is 3. The value 0xFFFF for -csvid excludes
    // nothing.
    struct { std::vector<std::string> filter; std::vector<unsigned> buses; } cases[] = {
        {{}, {1, 2, 3, 4}},
        {{"-cvid", "0x1E79"}, {1}},
        {{"-cvid", "1e7a"}, {2, 3, 4}},
        {{"-cdid", "0x7A01"}, {1, 2}},
        {{"-csdid", "4444"}, {4}},
        {{"-csvid", "0xFFFF"}, {1, 2, 3, 4}},
        {{"-csvid", "1E7A", "-csdid", "0x0001"}, {1, 2, 3}},
        {{"-cdid", "7A1E", "-csdid", "4444"}, {}},
    };
    for (auto& c : cases) {
        std::vector<std::string> args = kQuietList;
        args.insert(args.end(), c.filter.begin(), c.filter.end());
        RunResult r = run(args);
        std::string name;
        for (auto& w : c.filter) name += w + " ";
        EXPECT_EQ(listed_buses(r.out), c.buses) << name << "\n" << r.out;
        EXPECT_EQ(r.status, c.buses.empty() ? 3 : 0) << name;
    }
}

TEST_F(LinuxPciCli, AtMostThirtyTwoAdapters)
{
    // Two controllers more than the limit. The BARs are 0x10000 apart and the last starts at
    // 0x310000, well inside the 64 MiB memory file, so none drops out for lack of memory.
    for (unsigned i = 0; i < 34; i++) add(i + 1, 0x7A1E, 0x100000 + 0x10000 * i);
    RunResult r = run(kQuietList);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(listed_buses(r.out).size(), 32u);
    EXPECT_NE(r.out.find("\n    [Bus="), std::string::npos);
    EXPECT_NE(r.out.find("31. Ven:DevID=1e7a:7a1e"), std::string::npos);
    // Numbering starts at 0, so 32 adapters end with entry 31 and an entry 32 would mean that the
    // limit was passed.
    EXPECT_EQ(r.out.find("32. Ven:DevID"), std::string::npos);
}

TEST_F(LinuxPciCli, DeviceWithoutMemoryBarIsNotAdded)
{
    FakePciDevice d;
    d.name = pci_name(2);
    d.bar[0] = {0xE000, 0xE0FF};
    d.bar[5] = {0xF000, 0xF3FF};
    fs.add(d);
    RunResult r = run(kQuietList);
    // The controller is recognised but gives no usable register window. It is reported and left
    // out, and the run ends like one that found nothing.
    EXPECT_EQ(r.out, kChipList + "Cannot map to any memory BAR.\n\nNo Adapter Found.\n");
    EXPECT_EQ(r.status, 3);
}

// A BAR beyond the end of the memory file (64 MiB here) would map, and the
// first register access there would kill the program with SIGBUS.
TEST_F(LinuxPciCli, BarBeyondTheMemoryFileIsRefused)
{
    // The first range lies wholly behind the end of the file at 0x4000000. The second starts
    // 0x2000 before that end and runs 0x2000 past it, so checking the start address alone would
    // let it through.
    struct Case {
        uint64_t start, end;
        const char* refusal;
    } cases[] = {
        {0x8000000, 0x8003FFF, "BAR mapping refused: 0x4000 bytes at 0x8000000 reach beyond what %s holds.\n"},
        {0x3FFE000, 0x4001FFF, "BAR mapping refused: 0x4000 bytes at 0x3ffe000 reach beyond what %s holds.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.refusal);
        // Each case gets its own directory and tree, so that the device of one case does not
        // appear in the output of the next.
        TempDir t;
        FakeSysfs f(t, 0x4000000);
        write_file(t.file("spilist.bin"), minimal_spilist());
        FakePciDevice d;
        d.name = pci_name(2);
        d.bar[5] = {c.start, c.end};
        f.add(d);
        RunOptions o;
        o.cwd = t.path();
        o.env["TAVIT_SYSFS_ROOT"] = f.root();
        o.env["TAVIT_MEM_DEVICE"] = f.mem();
        RunResult r = run_tool(TAVIT_BIN, kQuietList, o);
        EXPECT_EQ(r.out, kChipList + fmt(c.refusal, f.mem().c_str()) +
                             "Cannot map to any memory BAR. Wrong (1)!\nCannot map to any memory BAR.\n\n"
                             "No Adapter Found.\n");
        EXPECT_EQ(r.status, 3);
    }
    // The last whole page of the file still maps.
    add(3, 0x7A1E, 0x3FFC000);
    RunResult r = run(kQuietList);
    EXPECT_EQ(r.out.find("BAR mapping refused"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("00. Ven:DevID=1e7a:7a1e"), std::string::npos) << r.out;
}

// Without the memory device the run says so in one line, whatever the
// number of controllers and BARs, and finds no adapter.
TEST_F(LinuxPciCli, UnopenableMemoryDeviceIsOneLine)
{
    FakePciDevice two = add(1, 0x7A1E, 0x100000);
    two.name = pci_name(2);
    two.bar[0] = {0x200000, 0x203FFF};
    // Together with the others this makes four controllers with five BARs, so a message per
    // controller or per BAR would break the exact comparison below.
    fs.add(two);
    add(3, 0x7A13, 0x300000);
    add(4, 0x7A0A, 0x400000);
    RunOptions o;
    o.cwd = tmp.path();
    o.env["TAVIT_SYSFS_ROOT"] = fs.root();
    // This file is not created, so opening it fails with the error text expected below.
    o.env["TAVIT_MEM_DEVICE"] = tmp.file("nomem");
    RunResult r = run_tool(TAVIT_BIN, {"-l"}, o);
    EXPECT_EQ(r.out, kChipList + "Cannot open " + tmp.file("nomem") +
                         " (No such file or directory): the adapters behind it cannot be reached.\n"
                         "\nNo Adapter Found.\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 3);
}

TEST_F(LinuxPciCli, LinkSpeedWarningForGen1Only)
{
    const std::string warning =
        "WARNING!!!\nThis adapter support negotiated link speed is PCI Gen 2, but current run at PCI Gen 1.\n";
    FakePciDevice slow;
    slow.name = pci_name(1);
    slow.link = 0x10110040;
    slow.bar[5] = {0x100000, 0x103FFF};
    fs.add(slow);
    RunResult r = run(kQuietList);
    // The warning has to stand directly after the chip list line, ahead of the adapter entries.
    EXPECT_EQ(r.out.rfind(kChipList + warning, 0), 0u) << r.out;

    FakePciDevice fast = slow;
    // The value differs from the slow one in a single digit, 0x1011 against 0x1012 in the upper
    // half, so the changed speed alone must silence the warning.
    fast.link = 0x10120040;
    fs.add(fast);  // same directory: the link status now says 5 GT/s
    r = run(kQuietList);
    EXPECT_EQ(r.out.find("WARNING"), std::string::npos) << r.out;
    EXPECT_EQ(r.status, 0);
}

// ---- selection -------------------------------------------------------------------------

class LinuxPciCliSelect : public LinuxPciCli {
protected:
    // devs is indexed by bus number minus 1, buses by the adapter number that the program prints.
    // The helpers below go from adapter number to bus and then to device.
    std::vector<FakePciDevice> devs;
    std::vector<unsigned> buses;
    void SetUp() override
    {
        LinuxPciCli::SetUp();
        // A skip in the base SetUp returns only from that function. Without this check the code
        // below would still run for a skipped test.
        if (IsSkipped()) return;
        for (unsigned b = 1; b <= 3; b++) devs.push_back(add(b, 0x7A1E, 0x100000 * b, (uint16_t)(0x10 + b)));
        buses = {1, 2, 3};   // PCI address order
    }
    std::string line(int i) { return adapter_line(i, devs[buses[i] - 1], buses[i]); }
    // Takes the expected registers straight from the memory file. The factor 0x100000 must match
    // the base addresses given out in SetUp.
    std::string regs(int i) { return dump32(fs.read_mem(0x100000 * buses[i], 16), 0); }
    std::string prompt()
    {
        // The prompt ends without a newline, so what the program prints after the answer follows
        // on the same line.
        return line(0) + line(1) + line(2) + "The total of Adapter are 3.\nPlease choose one(0 ~ 2; Q: Exit):";
    }
    const std::vector<std::string> mmr = {"-mmr", "4", "-addr", "0", "-sz", "0x10"};
};

TEST_F(LinuxPciCliSelect, PromptKeyChoosesTheAdapter)
{
    // a key, or a line from a script (blanks and CR LF around the number)
    for (const char* answer : {"1", "1\n", " 1 \r\n"}) {
        RunResult r = run(mmr, answer);
        EXPECT_EQ(r.status, 0);
        // The chosen number is echoed after the prompt, then the adapter's line is printed again,
        // followed by its registers. The three answers must give identical output.
        EXPECT_EQ(r.out, prompt() + "1\n" + line(1) + regs(1));
    }
}

TEST_F(LinuxPciCliSelect, PromptOtherKeysEndTheRun)
{
    // each is said in one line and ends with status 6: nothing was done
    struct { std::string key; std::string tail; } cases[] = {
        {"5", "\nNo adapter 5: nothing is done.\n"}, {"x", "\nNo adapter x: nothing is done.\n"},
        {"12\n", "\nNo adapter 12: nothing is done.\n"}, {"1 2\n", "\nNo adapter 1 2: nothing is done.\n"},
        {"\x1b", "\nNo adapter chosen: nothing is done.\n"}, {"\n", "\nNo adapter chosen: nothing is done.\n"},
        {"q", "\n"}, {"Q\n", "\n"}, {"", "\nEnd of input at the prompt: taken as no.\n"}};
    for (auto& c : cases) {
        RunResult r = run(mmr, c.key);
        EXPECT_EQ(r.status, 6) << "key '" << c.key << "'";
        EXPECT_EQ(r.out, prompt() + c.tail) << "key '" << c.key << "'";
    }
}

TEST_F(LinuxPciCliSelect, AdapterIdAllRunsOnEachInTurn)
{
    std::vector<std::string> args = mmr;
    // With ALL there is no prompt. The output for one adapter, its line and its registers, is
    // complete before the next begins.
    args.insert(args.end(), {"-adid", "ALL"});
    RunResult r = run(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, line(0) + regs(0) + line(1) + regs(1) + line(2) + regs(2));

    args = mmr;
    args.insert(args.end(), {"-adid", "2"});
    r = run(args);
    EXPECT_EQ(r.out, line(2) + regs(2));
    args = mmr;
    // Adapter numbers start at 0, so with three adapters 3 is the first that does not exist. The
    // run ends with the same status as when no adapter is present.
    args.insert(args.end(), {"-adid", "3"});
    r = run(args);
    EXPECT_EQ(r.out, "\nNo Adapter Found.\nThere is no adapter 3: 3 adapter(s) found, -adid takes 0 to 2 or ALL.\n");
    EXPECT_EQ(r.status, 3);
}

TEST_F(LinuxPciCli, AdapterIdBeyondTheOnlyAdapter)
{
    add(4, 0x7A1E, 0x100000);
    // With a single adapter there would be no choice to make, but an explicit -adid 1 must still
    // be refused and not fall back to adapter 0.
    RunResult r = run({"-mmr", "4", "-addr", "0", "-sz", "4", "-adid", "1"});
    EXPECT_EQ(r.out, "\nNo Adapter Found.\nThere is no adapter 1: 1 adapter(s) found, -adid takes 0 to 0 or ALL.\n");
    EXPECT_EQ(r.status, 3);
    // No adapter at all.
    TempDir empty;
    // No device is added to this tree, so the listing has a chip list to name but nothing to
    // enumerate.
    FakeSysfs none(empty, 0x1000);
    write_file(empty.file("spilist.bin"), minimal_spilist());
    RunOptions o;
    o.cwd = empty.path();
    o.env["TAVIT_SYSFS_ROOT"] = none.root();
    o.env["TAVIT_MEM_DEVICE"] = none.mem();
    r = run_tool(TAVIT_BIN, {"-l"}, o);
    EXPECT_EQ(r.out, kChipList + "\nNo Adapter Found.\n");
    EXPECT_EQ(r.status, 3);
}

TEST_F(LinuxPciCli, FlashCommandWithoutChipIsRefused)
{
    add(4, 0x7A1E, 0x100000);
    RunResult r = run({"-wpa", "-y"});
    EXPECT_NE(r.out.find("No supported dev inteface...\nAdapter 0 cs1 chip erase: FAILED (no flash chip); the flash is "
                         "not changed.\n"),
              std::string::npos)
        << r.out;
    // Status 5 sets this apart from status 3 for a missing adapter: here the adapter was found and
    // the flash command failed for want of a chip.
    EXPECT_EQ(r.status, 5);
}

// ---- register services ----------------------------------------------------------------------

TEST_F(LinuxPciCli, ConfigReadDumpsTheConfigFile)
{
    FakePciDevice d = add(6, 0x7A1E, 0x100000);
    RunResult r = run({"-pcir", "4", "-addr", "0", "-sz", "0x40"});
    EXPECT_EQ(r.status, 0);
    std::string cfg = read_file(fs.dev_file(d.name, "config"));
    // 0x40 bytes give four dump lines. The expected bytes come from the fake config file itself,
    // not from a second copy of its layout.
    EXPECT_EQ(r.out, adapter_line(0, d, 6) + dump32(cfg.substr(0, 0x40), 0));
}

TEST_F(LinuxPciCli, ConfigWriteChangesExactlyOneByte)
{
    FakePciDevice d = add(6, 0x7A1E, 0x100000);
    std::string before = read_file(fs.dev_file(d.name, "config"));
    RunResult r = run({"-pciw", "1", "-addr", "0x0C", "-data", "0x10"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, adapter_line(0, d, 6));
    // The expected file is the old content with one byte replaced. Comparing the whole of it also
    // catches a write wider than the requested single byte.
    std::string want = before;
    want[0x0C] = 0x10;
    EXPECT_EQ(read_file(fs.dev_file(d.name, "config")), want);
}

TEST_F(LinuxPciCli, BarReadDumpsTheMemoryAtTheBar)
{
    // A BAR that does not start on a page boundary.
    FakePciDevice d;
    d.name = pci_name(7);
    // The BAR starts 0x800 into a 4 KiB page. mmap takes page-aligned offsets only, so the
    // remainder has to be added to reach the first register.
    d.bar[5] = {0x180800, 0x180FFF};
    fs.add(d);
    std::string pat(0x800, '\0');
    for (size_t i = 0; i < pat.size(); i++) pat[i] = (char)(i * 5 + 0x41);
    // The half page in front of the BAR is filled with 0x99, so that a dump taken from the page
    // start and not from the BAR would show it.
    fs.write_mem(0x180000, std::string(0x800, '\x99'));
    fs.write_mem(0x180800, pat);
    // -addr counts from the start of the BAR, so this reads at 0x180900. There the pattern begins
    // with 41 46 4B 50, which is printed as 504B4641.
    RunResult r = run({"-mmr", "4", "-addr", "0x100", "-sz", "0x10"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, adapter_line(0, d, 7) + dump32(pat.substr(0x100, 0x10), 0x100));
}

TEST_F(LinuxPciCli, BarWriteStoresTheLowBytesOfTheWidth)
{
    FakePciDevice d = add(6, 0x7A1E, 0x100000);
    std::string before = fs.read_mem(0x100000, 0x40);
    RunResult r = run({"-mmw", "2", "-addr", "0x20", "-data", "0x12345678"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, adapter_line(0, d, 6));
    std::string want = before;
    // Width 2 keeps the low 16 bits of 0x12345678, which are 0x5678, stored low byte first. Bytes
    // 0x22 and 0x23 must stay as they were, which the 0x40-byte comparison covers.
    want[0x20] = 0x78;
    want[0x21] = 0x56;
    EXPECT_EQ(fs.read_mem(0x100000, 0x40), want);
}

TEST_F(LinuxPciCli, BarAccessOutsideTheBarIsRefused)
{
    FakePciDevice d = add(6, 0x7A1E, 0x100000);
    // The address is an offset into the BAR, so giving the physical base 0x100000 lands far
    // outside it. The last byte asked for is 0x100000 + 16 - 1 = 0x10000f.
    RunResult r = run({"-mmr", "4", "-addr", "0x100000", "-sz", "16"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, adapter_line(0, d, 6) +
                         "\nThe range 0x100000-0x10000f is outside the register BAR 5 (0x4000 bytes).\n");
    std::string before = fs.read_mem(0x104000, 4);
    // 0x4000 is the first offset behind a BAR of 0x4000 bytes, and width 4 makes the range
    // 0x4000-0x4003. In the memory file that is 0x104000, whose content is compared before and
    // after to show that nothing was written.
    r = run({"-mmw", "4", "-addr", "0x4000", "-data", "1"});
    EXPECT_EQ(r.out, adapter_line(0, d, 6) + "\nThe range 0x4000-0x4003 is outside the register BAR 5 (0x4000 bytes).\n");
    EXPECT_EQ(fs.read_mem(0x104000, 4), before);
}
