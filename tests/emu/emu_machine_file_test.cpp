// Machine files: the keys of the format, and errors that name the file and
// the key.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "flash_chip.h"
#include "machine_file.h"
#include "run_tool.h"

namespace {

// Feeds machine descriptions to the loader, as text, as a file or as the built-in machine, and
// checks either the machine that comes back or the error string. kHead is a complete controller
// without a chip. It ends inside its [[controller]] table, so whatever a test appends becomes
// another key of controller[0] or a chip table beneath it. The status tests then talk to the
// loaded chip directly through transfer() and move the machine's virtual clock by hand, because a
// chip finishes its writes and erases in that time.
const char kHead[] =
    "[[controller]]\n"
    "location = \"0000:03:00.0\"\n"
    "id = \"1e7a:7a13\"\n"
    "family = \"korvu-plus\"\n";

TEST(MachineFile, ControllersTimingAndDefaults)
{
    // The first controller sets the optional keys and the second gives only location, id and
    // family, so the checks on the second show the defaults.
    std::string text =
        "[timing]\n"
        "mmio_read_ns = 700\n"
        "mmio_write_ns = 50\n"
        "spi_clock_hz = 50000000\n"
        "nor_cycle_ns = 70\n"
        "[[controller]]\n"
        "location = \"0001:0a:1f.0\"\n"
        "id = \"1E7A:7A04\"\n"
        "family = \"luska\"\n"
        "subsystem = \"1f52:0001\"\n"
        "revision = 0x22\n"
        "link_status = 0x10110040\n"
        "class = 0x010700\n"
        "[[controller]]\n"
        "location = \"0000:03:00.0\"\n"
        "id = \"1e7a:7a0a\"\n"
        "family = \"sovra\"\n";
    std::string err;
    auto m = emu::load_machine_text(text, "m.toml", "", &err);
    ASSERT_TRUE(m) << err;
    EXPECT_EQ(m->timing().mmio_read_ns, 700u);
    EXPECT_EQ(m->timing().mmio_write_ns, 50u);
    EXPECT_EQ(m->timing().spi_clock_hz, 50000000u);
    EXPECT_EQ(m->timing().nor_cycle_ns, 70u);
    ASSERT_EQ(m->functions().size(), 2u);
    const auto& l = *m->functions()[0];
    EXPECT_EQ(l.location(), "0001:0a:1f.0");
    EXPECT_EQ(l.controller->family(), emu::Family::Luska);
    // Configuration dword 0 holds the device in its upper half and the vendor in its lower half,
    // so "1E7A:7A04" becomes 0x7a041e7a. The upper-case digits in the text show that hex is read
    // in either case.
    EXPECT_EQ(l.config32(0x00), 0x7a041e7au);
    EXPECT_EQ(l.config32(0x2C), 0x00011f52u);
    // The class code fills bits 31-8 and the revision bits 7-0: 0x010700 and 0x22 combine to
    // 0x01070022.
    EXPECT_EQ(l.config32(0x08), 0x01070022u);
    EXPECT_EQ(l.config32(0x80), 0x10110040u);
    // Without a [controller.spi] table the controller has no SPI chip, and callers get a null
    // pointer.
    EXPECT_EQ(l.controller->spi_chip(), nullptr);
    const auto& s = *m->functions()[1];
    EXPECT_EQ(s.config32(0x2C), 0x7a0a1e7au);   // subsystem defaults to the ID
    EXPECT_EQ(s.config32(0x80), 0x10120040u);   // Gen 2 link
    // By the same layout, the defaults are class 0x010400 and revision 1.
    EXPECT_EQ(s.config32(0x08), 0x01040001u);

    // Empty text is a valid machine with no controllers, not an error; the timing values then are
    // the built-in ones.
    auto empty = emu::load_machine_text("", "e.toml", "", &err);
    ASSERT_TRUE(empty) << err;
    EXPECT_TRUE(empty->functions().empty());
    EXPECT_EQ(empty->timing().mmio_read_ns, 1000u);
    EXPECT_EQ(empty->timing().mmio_write_ns, 100u);
    EXPECT_EQ(empty->timing().spi_clock_hz, 33000000u);
}

TEST(MachineFile, ErrorsNameTheFileAndTheKey)
{
    // Indexes in the expected key paths count from 0, so a second [[controller]] is controller[1].
    // Rejected numbers are reported in decimal: a mask of 0x100 appears as 256. Some entries give
    // only the key path and leave the wording after it open.
    struct Case {
        std::string text;
        std::string expect;   // part of the message after "m.toml: "
    } cases[] = {
        {"[timing]\nmmio_read_ns = -1\n", "timing.mmio_read_ns: value -1 out of range"},
        {"[timing]\nmmio_read_ns = \"fast\"\n", "timing.mmio_read_ns: must be an integer"},
        {"[timing]\nspi_clock_hz = 0\n", "timing.spi_clock_hz: must not be 0"},
        {"[timing]\nspi_clok_hz = 1\n", "timing.spi_clok_hz: unknown key"},
        {"machine = 1\n", "machine: unknown key"},
        {"[controller]\nid = 1\n", "controller: must be an array of tables"},
        {"[[controller]]\nid = \"1e7a:7a13\"\nfamily = \"sovra\"\n", "controller[0].location: missing"},
        {"[[controller]]\nlocation = \"03:00.0\"\nid = \"1e7a:7a13\"\nfamily = \"sovra\"\n",
         "controller[0].location: \"03:00.0\" is not domain:bus:device.function"},
        {"[[controller]]\nlocation = \"0000:03:20.0\"\nid = \"1e7a:7a13\"\nfamily = \"sovra\"\n",
         "controller[0].location"},
        {"[[controller]]\nlocation = \"0000:03:00.0\"\nid = \"1e7a7a13\"\nfamily = \"sovra\"\n",
         "controller[0].id: \"1e7a7a13\" is not vendor:device"},
        {"[[controller]]\nlocation = \"0000:03:00.0\"\nid = \"1e7a:7a13\"\nfamily = \"korvu\"\n",
         "controller[0].family: unknown family \"korvu\" (korvu-orgn | korvu-lite | korvu-plus | sovra | luska | "
         "halmi | pirta)"},
        {std::string(kHead) + "subsystem = \"x\"\n", "controller[0].subsystem"},
        {std::string(kHead) + "revision = 256\n", "controller[0].revision: value 256 out of range"},
        {std::string(kHead) + "link_status = 0x100000000\n", "controller[0].link_status"},
        {std::string(kHead) + "colour = 1\n", "controller[0].colour: unknown key"},
        {std::string(kHead) + kHead, "controller[1].location: \"0000:03:00.0\" is already taken"},
        {std::string(kHead) + "[controller.spi]\nimage = \"a.bin\"\n", "controller[0].spi: give exactly one of chip or id"},
        {std::string(kHead) + "[controller.spi]\nchip = \"X\"\nid = \"EF4014\"\n",
         "controller[0].spi: give exactly one of chip or id"},
        {std::string(kHead) + "[controller.spi]\nchip = \"NO-SUCH-CHIP\"\n",
         "controller[0].spi.chip: no SPI chip \"NO-SUCH-CHIP\" in the catalogue"},
        {std::string(kHead) + "[controller.spi]\nid = \"000000\"\n", "controller[0].spi.id: no SPI chip \"000000\""},
        {std::string(kHead) + "[controller.spi]\nchip = \"W25Q80\"\nimage = 7\n", "controller[0].spi"},
        {std::string(kHead) + "[controller.spi]\nchip = \"W25Q80\"\n[[controller.spi.faults]]\nkind = \"melt\"\n",
         "controller[0].spi.faults[0].kind: unknown fault \"melt\""},
        {std::string(kHead) + "[controller.spi]\nchip = \"W25Q80\"\n[[controller.spi.faults]]\nkind = \"stuck\"\n",
         "controller[0].spi.faults[0].address: missing"},
        {std::string(kHead) + "[controller.spi]\nchip = \"W25Q80\"\n[[controller.spi.faults]]\nkind = \"stuck\"\n"
                              "address = 1\nmask = 0x100\n",
         "controller[0].spi.faults[0].mask: value 256 out of range"},
        {std::string(kHead) + "[controller.spi]\nchip = \"W25Q80\"\n[[controller.spi.faults]]\nkind = \"wrong-id\"\n",
         "controller[0].spi.faults[0].id: missing"},
        {std::string(kHead) + "[controller.spi]\nchip = \"W25Q80\"\n[[controller.spi.faults]]\nkind = \"stuck\"\n"
                              "address = 1\nid = 5\n",
         "controller[0].spi.faults[0].id: only a wrong-id fault takes an id"},
        {std::string(kHead) + "[controller.nor]\nchip = \"MX29LV640EB\"\n",
         "controller[0].nor: family korvu-plus has no NOR chip select"},
        {"[[controller]]\nlocation = \"0000:05:00.0\"\nid = \"1e7a:7a04\"\nfamily = \"luska\"\n"
         "[controller.nor]\ncfi = { size = 0x80000, sector = 0x10000 }\n",
         "controller[0].nor.cfi: family luska drives a 16-bit JEDEC chip"},
        {"[[controller]]\nlocation = \"0000:05:00.0\"\nid = \"1e7a:7a04\"\nfamily = \"luska\"\n"
         "[controller.nor]\nid = \"0xZZ\"\n",
         "controller[0].nor.id: \"0xZZ\" is not a hexadecimal number"},
        {"[[controller]]\nlocation = \"0000:05:00.0\"\nid = \"1e7a:7a04\"\nfamily = \"luska\"\n"
         "[controller.nor]\nid = 0x12345678\n",
         "controller[0].nor.id: no 16-bit JEDEC NOR chip \"0x12345678\""},
        {"[[controller]]\nlocation = \"0000:06:00.0\"\nid = \"1e7a:7a01\"\nfamily = \"halmi\"\n"
         "[controller.nor]\ncfi = { size = 0x80001, sector = 0x10000 }\n",
         "controller[0].nor.cfi.size: must be a power of two"},
        {"[[controller]]\nlocation = \"0000:06:00.0\"\nid = \"1e7a:7a01\"\nfamily = \"halmi\"\n"
         "[controller.nor]\ncfi = { size = 0x80000, sector = 0x300 }\n",
         "controller[0].nor.cfi.sector: must be a multiple of 256 that divides the size"},
        {"[[controller]]\nlocation = \"0000:06:00.0\"\nid = \"1e7a:7a01\"\nfamily = \"halmi\"\n"
         "[controller.nor]\ncfi = { size = 0x80000 }\n",
         "controller[0].nor.cfi.sector: missing"},
        {"[[controller]]\nlocation = \"0000:06:00.0\"\nid = \"1e7a:7a01\"\nfamily = \"halmi\"\n"
         "[controller.nor]\nid = 1\n",
         "controller[0].nor.id: family halmi identifies its NOR chip by CFI query"},
        {"[[controller]]\nlocation = \"0000:06:00.0\"\nid = \"1e7a:7a01\"\nfamily = \"halmi\"\n"
         "[controller.nor]\ncfi = { size = 0x80000, sector = 0x10000 }\n[[controller.nor.faults]]\n"
         "kind = \"engine-stuck\"\n",
         "controller[0].nor.faults: engine-stuck: family halmi has no NOR command engine"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Declared inside the loop so that a message left by an earlier case cannot satisfy the
        // checks of this one.
        std::string err;
        auto m = emu::load_machine_text(c.text, "m.toml", "", &err);
        EXPECT_FALSE(m);
        // rfind with position 0 can match only at the start of the string, which makes it a prefix
        // test: the file name has to come first.
        EXPECT_EQ(err.rfind("m.toml: ", 0), 0u) << err;
        EXPECT_NE(err.find(c.expect), std::string::npos) << err;
    }
}

TEST(MachineFile, SyntaxErrorsGiveLineAndColumn)
{
    std::string err;
    EXPECT_FALSE(emu::load_machine_text("[timing]\nmmio_read_ns = = 3\n", "bad.toml", "", &err));
    EXPECT_EQ(err.rfind("bad.toml:2:", 0), 0u) << err;
    tavit_test::TempDir dir;
    EXPECT_FALSE(emu::load_machine_file(dir.file("absent.toml"), &err));
    // A file that cannot be opened is reported under its full path. The check is a prefix test, so
    // further text may follow.
    EXPECT_EQ(err.rfind(dir.file("absent.toml") + ": cannot open machine file", 0), 0u) << err;
}

// A folder opened for reading and read as an empty file made an empty
// machine ("No Adapter Found."); /dev/zero was read until memory ran out.
TEST(MachineFile, FoldersAndEndlessFilesAreRefused)
{
    tavit_test::TempDir dir;
    std::string err;
    EXPECT_FALSE(emu::load_machine_file(dir.path(), &err));
    EXPECT_EQ(err, dir.path() + ": cannot read machine file: Is a directory");
    // /dev/zero never reaches an end of file and has no meaningful size to ask for, so the limit
    // has to act on the bytes actually read.
    EXPECT_FALSE(emu::load_machine_file("/dev/zero", &err));
    EXPECT_EQ(err, "/dev/zero: machine file is larger than 1048576 bytes (1 MiB)");

    // Up to the cap a file is read; one byte more is refused.
    std::string text = std::string(kHead) + "#";
    // The filler extends a TOML comment, so the file stays valid at any length. After kHead and
    // "#", the x's fill all but one byte of the cap and the newline takes the last one.
    text += std::string(emu::kMachineFileMaxBytes - text.size() - 1, 'x') + "\n";
    ASSERT_EQ(text.size(), emu::kMachineFileMaxBytes);
    tavit_test::write_file(dir.file("big.toml"), text);
    auto m = emu::load_machine_file(dir.file("big.toml"), &err);
    ASSERT_TRUE(m) << err;
    EXPECT_EQ(m->functions().size(), 1u);
    // The extra newline is harmless as TOML, so the size alone can cause the refusal.
    tavit_test::write_file(dir.file("big.toml"), text + "\n");
    EXPECT_FALSE(emu::load_machine_file(dir.file("big.toml"), &err));
    EXPECT_EQ(err, dir.file("big.toml") + ": machine file is larger than 1048576 bytes (1 MiB)");
}

// Two names of one file gave two chips one flash: every write to one chip
// showed in the other.
TEST(MachineFile, OneImageFileServesOneChipOnly)
{
    // An empty catalogue means that no chip can be built, and every text below names a W25Q80.
    if (emu::spi_chip_names().empty())
        GTEST_SKIP() << "chip models not part of this build";
    tavit_test::TempDir dir;
    // The folder must exist for "sub/../same.bin" to resolve through the file system.
    mkdir(dir.file("sub").c_str(), 0755);
    // The two controllers sit at different locations, 03:00.0 and 04:00.0, so the
    // duplicate-location error cannot come up in place of the image error.
    auto two = [](const std::string& a, const std::string& b) {
        return std::string(kHead) + "[controller.spi]\nchip = \"W25Q80\"\nimage = \"" + a +
               "\"\n[[controller]]\nlocation = \"0000:04:00.0\"\nid = \"1e7a:7a13\"\nfamily = \"korvu-plus\"\n"
               "[controller.spi]\nchip = \"W25Q80\"\nimage = \"" + b + "\"\n";
    };
    // The target of a symbolic link is taken relative to the link's own folder, and it need not
    // exist yet. This test never writes same.bin itself, yet the hard link further down needs it,
    // so that step relies on the loads before it having created the file.
    ASSERT_EQ(symlink("same.bin", dir.file("link.bin").c_str()), 0);
    struct Case {
        std::string first, second;
    } cases[] = {
        {"same.bin", "same.bin"},
        {"same.bin", "./same.bin"},
        {"same.bin", "sub/../same.bin"},
        {"same.bin", dir.file("same.bin")},
        {"same.bin", "link.bin"},
        {"link.bin", "same.bin"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.first + " / " + c.second);
        std::string err;
        EXPECT_FALSE(emu::load_machine_text(two(c.first, c.second), "m.toml", dir.path(), &err));
        // The message quotes the second path as the machine file spells it, not in resolved form,
        // and names the key that claimed the file first.
        EXPECT_EQ(err, "m.toml: controller[1].spi.image: \"" + c.second +
                           "\" is already the image of another chip (controller[0].spi.image)");
    }
    // A hard link is the same file too.
    ASSERT_EQ(link(dir.file("same.bin").c_str(), dir.file("hard.bin").c_str()), 0);
    std::string err;
    // Neither name of a hard link resolves to the other, so comparing resolved paths would find
    // two files here. Only the identity of the file itself shows that they are one.
    EXPECT_FALSE(emu::load_machine_text(two("same.bin", "hard.bin"), "m.toml", dir.path(), &err));
    EXPECT_NE(err.find("is already the image of another chip"), std::string::npos) << err;
    // Two files are two chips.
    auto m = emu::load_machine_text(two("same.bin", "other.bin"), "m.toml", dir.path(), &err);
    ASSERT_TRUE(m) << err;
    EXPECT_EQ(m->functions().size(), 2u);
}

TEST(MachineFile, BuiltInMachine)
{
    tavit_test::TempDir dir;
    std::string err;
    auto m = emu::builtin_machine(dir.path(), &err);
    // With no chip models the built-in machine has to fail with an error that names the key and
    // the reason, rather than come back without its chip.
    if (emu::spi_chip_names().empty()) {
        // chip models not part of this build: the machine cannot be made
        EXPECT_FALSE(m);
        EXPECT_NE(err.find("controller[0].spi.chip"), std::string::npos) << err;
        EXPECT_NE(err.find("chip models not built"), std::string::npos) << err;
        return;
    }
    ASSERT_TRUE(m) << err;
    ASSERT_EQ(m->functions().size(), 1u);
    const auto& f = *m->functions()[0];
    EXPECT_EQ(f.location(), "0000:03:00.0");
    EXPECT_EQ(f.config32(0x00), 0x7a131e7au);
    EXPECT_EQ(f.controller->family(), emu::Family::KorvuPlus);
    // ASSERT rather than EXPECT, because the next line dereferences the pointer.
    ASSERT_NE(f.controller->spi_chip(), nullptr);
    EXPECT_EQ(f.controller->spi_chip()->size(), 0x100000u);
    // Making the machine also creates its flash image under the given folder, at the full size of
    // the chip: 0x100000 bytes, 1 MiB.
    EXPECT_EQ(tavit_test::read_file(dir.file(".tavit-sim/korvu-spi.bin")).size(), 0x100000u);
}

}  // namespace

namespace {

// Sends a status-read opcode, with no address and one data byte, straight to the SPI chip of the
// first controller. The controller's registers and bus timing are bypassed. The machine must have
// at least one controller, with an SPI chip attached.
uint8_t read_status(emu::Machine& m, uint8_t opcode)
{
    uint8_t v = 0;
    m.functions()[0]->controller->spi_chip()->transfer(opcode, false, 0, nullptr, &v, 1);
    return v;
}

}  // namespace

TEST(MachineFile, SpiPowerUpStatus)
{
    // A single integer sets status register 1; an array gives registers 1 to 3 in order. An sr2 of
    // 0xFF is what opcode 0x35 returns on the parts here that have no second status register.
    struct Case {
        const char* chip;
        const char* status;   // the value of the key
        uint8_t sr1, sr2;     // read back with 0x05 / 0x35
    } ok[] = {
        {"W25Q80", "0x1C", 0x1C, 0x00},
        {"W25Q80", "[0x04, 0x40]", 0x04, 0x40},
        {"W25Q128", "[0, 0x02, 0x04]", 0x00, 0x02},
        {"SST25VF040B", "0", 0x00, 0xFF},
        {"AT25DF041A", "[0x00]", 0x10, 0xFF},   // WPP reads 1: WP# is not asserted
    };
    for (const auto& c : ok) {
        SCOPED_TRACE(c.status);
        std::string err;
        // The status value goes in without quotes, so the same construction serves integers,
        // arrays and, in the bad cases below, a string that brings its own quotes.
        auto m = emu::load_machine_text(std::string(kHead) + "[controller.spi]\nchip = \"" + c.chip +
                                            "\"\nstatus = " + c.status + "\n",
                                        "m.toml", "", &err);
        ASSERT_TRUE(m) << err;
        EXPECT_EQ(read_status(*m, 0x05), c.sr1);
        EXPECT_EQ(read_status(*m, 0x35), c.sr2);
    }

    // A value is refused for its form (not a byte, or not one to three of them) or for the part it
    // is meant for. W25X40 has the bits 0xBC, and 0x40 & ~0xBC leaves 0x40, a bit the part lacks.
    // The 1.5e300 entry is a number that no integer type can hold, so it must not reach a plain
    // conversion.
    struct Bad {
        const char* chip;
        const char* status;
        const char* expect;
    } bad[] = {
        {"W25X40", "0x40",
         "controller[0].spi.status: status register 1 of W25X40 is 0x40: bits 0x40 are not bits of the part (its "
         "bits: 0xBC)"},
        {"MX25L8005", "[0, 1]",
         "controller[0].spi.status: status register 2 of MX25L8005 is 0x01, but the part has no status register 2 "
         "bit that a power-up state can set"},
        {"W25Q80", "0x100", "controller[0].spi.status: value 256 out of range"},
        {"W25Q80", "[1, 2, 3, 4]", "controller[0].spi.status: must be a byte (status register 1) or an array of 1 to 3"},
        {"W25Q80", "[]", "controller[0].spi.status: must be a byte"},
        {"W25Q80", "\"0x1C\"", "controller[0].spi.status: must be a byte"},
        {"W25Q80", "[0, \"x\"]", "controller[0].spi.status[1]: must be an integer from 0 to 0xFF"},
        {"W25Q80", "[0, 1.5e300]", "controller[0].spi.status[1]: must be an integer from 0 to 0xFF"},
    };
    for (const auto& c : bad) {
        SCOPED_TRACE(c.status);
        std::string err;
        auto m = emu::load_machine_text(std::string(kHead) + "[controller.spi]\nchip = \"" + c.chip +
                                            "\"\nstatus = " + c.status + "\n",
                                        "m.toml", "", &err);
        EXPECT_FALSE(m);
        EXPECT_EQ(err.rfind(std::string("m.toml: ") + c.expect, 0), 0u) << err;
    }
}

namespace {

// One status write as the tool sends it: WREN (or EWSR), then the opcode
// with its data bytes; then a virtual second, in which the write completes.
void write_status(emu::Machine& m, uint8_t enable, uint8_t opcode, std::vector<uint8_t> data)
{
    emu::SpiChip* c = m.functions()[0]->controller->spi_chip();
    // A status write is ignored unless the enable command comes directly before it. The opcode is
    // a parameter because one part below takes 0x50 where the others take 0x06.
    c->transfer(enable, false, 0, nullptr, nullptr, 0);
    c->transfer(opcode, false, 0, data.data(), nullptr, (unsigned)data.size());
    // A chip works through its write in virtual time, so without this step the next command would
    // meet a busy chip.
    m.clock().advance(1000000000ull);
}

}  // namespace

// A part's non-volatile status bits stay with its image from run to run (a
// machine made again from the same file), so a protection cleared in one
// run is clear in the next; the machine file's `status` acts at the first
// power-up only.  Parts whose protection is volatile come back with their
// power-up state, and keep nothing beside their image.
TEST(MachineFile, SpiStatusIsKeptBesideTheImage)
{
    if (emu::spi_chip_names().empty())
        GTEST_SKIP() << "chip models not part of this build";
    tavit_test::TempDir dir;
    // An empty image or status leaves the whole key out instead of writing an empty value, which
    // is how the runs below ask for no image or no power-up status.
    auto text = [](const std::string& chip, const std::string& image, const std::string& status) {
        return std::string(kHead) + "[controller.spi]\nchip = \"" + chip + "\"\n" +
               (image.empty() ? "" : "image = \"" + image + "\"\n") + (status.empty() ? "" : "status = " + status + "\n");
    };
    // ASSERT_TRUE returns without a value and so cannot be used in a lambda that returns the
    // machine; EXPECT_TRUE reports the loader's message instead.
    auto load = [&](const std::string& t) {
        std::string err;
        auto m = emu::load_machine_text(t, "m.toml", dir.path(), &err);
        EXPECT_TRUE(m) << err;
        return m;
    };
    const uint8_t kRdsr = 0x05, kRdsr2 = 0x35, kRdsr3 = 0x15;

    // W25Q128: status registers 1 to 3 kept, the write-in-progress and
    // write-enable bits not.
    {
        // Each braced block is one run: m is destroyed at its end, before the next block loads the
        // same image again.
        auto m = load(text("W25Q128", "q.bin", "[0x1C, 0x40, 0x04]"));
        EXPECT_EQ(read_status(*m, kRdsr), 0x1C);
        write_status(*m, 0x06, 0x01, {0x00});
        // Each register has its own write opcode: 0x01 for register 1, 0x31 for register 2 and
        // 0x11 for register 3.
        write_status(*m, 0x06, 0x31, {0x02});
        write_status(*m, 0x06, 0x06, {});   // WEL set when the run ends
    }
    {
        auto m = load(text("W25Q128", "q.bin", "[0x1C, 0x40, 0x04]"));
        // The machine file still asks for 0x1C, so 0x00 shows that the kept value wins. It also
        // shows that the write-enable bit, 0x02, was not carried over from the end of the first
        // run.
        EXPECT_EQ(read_status(*m, kRdsr), 0x00);
        EXPECT_EQ(read_status(*m, kRdsr2), 0x02);
        // No run has written register 3 yet: 0x04 came from the key at the first power-up and was
        // kept along with the others.
        EXPECT_EQ(read_status(*m, kRdsr3), 0x04);
        write_status(*m, 0x06, 0x11, {0x00});
    }
    {
        auto m = load(text("W25Q128", "q.bin", ""));
        // Had the second run's write been lost, the kept 0x04 would show here.
        EXPECT_EQ(read_status(*m, kRdsr3), 0x00);
    }
    // The kept registers live in a file named after the image with ".status" added, and that file
    // has a fixed size.
    EXPECT_EQ(tavit_test::read_file(dir.file("q.bin.status")).size(), (size_t)emu::kSpiStatusRecordSize);

    // Another part on the same image is a first power-up of that part.
    {
        auto m = load(text("W25Q80", "p.bin", "0x08"));
        write_status(*m, 0x06, 0x01, {0x1C});
    }
    {
        auto m = load(text("W25Q80", "p.bin", "0x08"));
        // 0x1C is what the previous run wrote; the 0x08 in the text no longer counts for this part
        // on this image.
        EXPECT_EQ(read_status(*m, kRdsr), 0x1C);
    }
    {
        // Same image and same key, but a different part: the 0x1C kept for the W25Q80 must not be
        // applied, so the key acts again and gives 0x08.
        auto m = load(text("GD25Q80", "p.bin", "0x08"));
        EXPECT_EQ(read_status(*m, kRdsr), 0x08);
    }

    // Without an image nothing is kept.
    for (int run = 0; run < 2; run++) {
        // The first pass clears the register to 0x00, yet the second pass starts from 0x0C again,
        // since there is no image to keep a record beside.
        auto m = load(text("W25Q80", "", "0x0C"));
        EXPECT_EQ(read_status(*m, kRdsr), 0x0C);
        write_status(*m, 0x06, 0x01, {0x00});
        EXPECT_EQ(read_status(*m, kRdsr), 0x00);
    }

    // Volatile protection: the SST25VF parts power up protected, the Atmel
    // sector parts with every sector protected, whatever a run wrote.
    struct Volatile {
        const char* chip;
        uint8_t enable;
        uint8_t powerup;   // status register 1 at every power-up
        uint8_t cleared;   // and after the write of 0
    } vol[] = {
        {"SST25VF016B", 0x50, 0x1C, 0x00},
        {"SST25VF040B", 0x06, 0x1C, 0x00},
        {"AT26DF081A", 0x06, 0x1C, 0x10},   // WPP reads 1: WP# is not asserted
    };
    for (const Volatile& v : vol) {
        SCOPED_TRACE(v.chip);
        // The second pass is the real check: it must find the power-up value again although the
        // first pass cleared the protection on the same image.
        for (int run = 0; run < 2; run++) {
            auto m = load(text(v.chip, "v.bin", ""));
            EXPECT_EQ(read_status(*m, kRdsr), v.powerup);
            write_status(*m, v.enable, 0x01, {0x00});
            EXPECT_EQ(read_status(*m, kRdsr), v.cleared);
        }
        // A stream that fails to open is not good(), so this asserts that no status file was
        // created.
        EXPECT_FALSE(std::ifstream(dir.file("v.bin.status")).good());
        // The parts differ in capacity, so each one starts without the image of the part before
        // it.
        std::remove(dir.file("v.bin").c_str());
    }
}

TEST(MachineFile, SpiTimesInPlaceOfThePartsOwn)
{
    // Each key sets one time of the chip in microseconds; the others keep
    // the part's own (W25Q80: 4 KiB erase 30 ms).
    std::string err;
    // status = 0 powers the chip up with no protection bits set, so that none of the erases below
    // is refused.
    auto m = emu::load_machine_text(std::string(kHead) +
                                        "[controller.spi]\nchip = \"W25Q80\"\nchip_erase_us = 180000000\n"
                                        "block_erase_us = 2000000\nstatus = 0\n",
                                    "m.toml", "", &err);
    ASSERT_TRUE(m) << err;
    emu::SpiChip* chip = m->functions()[0]->controller->spi_chip();
    // Keys are in microseconds and the chip counts in nanoseconds: 180000000 us is 180000000000
    // ns. Opcode 0x20, the 4 KiB erase, has no key here and so keeps the part's 30 ms.
    struct {
        uint8_t op;
        uint64_t ns;
    } ops[] = {{0xC7, 180000000000ull}, {0xD8, 2000000000ull}, {0x20, 30000000ull}};
    for (const auto& o : ops) {
        // busy_ns is a running total over the life of the chip, so the time of one erase is the
        // difference across it.
        const uint64_t before = chip->stats().busy_ns;
        // Every erase needs its own write enable, because the chip drops the enable once an erase
        // is done.
        chip->transfer(0x06, false, 0, nullptr, nullptr, 0);
        // A chip erase (0xC7) carries no address; the block and sector erases do.
        chip->transfer(o.op, o.op != 0xC7, 0x1000, nullptr, nullptr, 0);
        // The whole erase time is counted as soon as the command is accepted, before the clock
        // moves.
        EXPECT_EQ(chip->stats().busy_ns - before, o.ns) << int(o.op);
        // Advancing by exactly the erase time leaves the chip idle for the next round; a chip
        // still busy would not take the commands.
        m->clock().advance(o.ns);
    }

    // Zero has a message of its own, apart from the range error. 3600000001 us is one microsecond
    // more than an hour. The last entry has the wrong unit in its name and has to fail as an
    // unknown key rather than be ignored.
    struct Bad {
        const char* line;
        const char* expect;
    } bad[] = {
        {"chip_erase_us = 0", "controller[0].spi.chip_erase_us: must not be 0"},
        {"page_program_us = -1", "controller[0].spi.page_program_us: value -1 out of range"},
        {"sector_erase_us = 3600000001", "controller[0].spi.sector_erase_us: value 3600000001 out of range"},
        {"block_erase_us = 1.5", "controller[0].spi.block_erase_us: must be an integer"},
        {"chip_erase_ms = 1", "controller[0].spi.chip_erase_ms: unknown key"},
    };
    for (const auto& c : bad) {
        SCOPED_TRACE(c.line);
        auto bm = emu::load_machine_text(std::string(kHead) + "[controller.spi]\nchip = \"W25Q80\"\n" + c.line + "\n",
                                         "m.toml", "", &err);
        EXPECT_FALSE(bm);
        // err is shared by all rounds, so the prefix test also requires each failed load to
        // replace the earlier message instead of adding to it.
        EXPECT_EQ(err.rfind(std::string("m.toml: ") + c.expect, 0), 0u) << err;
    }
}
