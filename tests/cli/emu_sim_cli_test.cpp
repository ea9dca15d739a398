// tavit-sim as a user runs it: machine files, listing, statistics.
#include <gtest/gtest.h>

#include <filesystem>

#include "run_tool.h"

#ifdef TAVIT_SIM_BIN

namespace {

using tavit_test::RunOptions;
using tavit_test::TempDir;

// Runs the tavit-sim binary with -l in temporary folders and checks its exit status, both output
// streams and the files it leaves. in_dir prepares a run: the folder becomes the working
// directory, TAVIT_SIM_MACHINE names the machine file and stdin is closed. Tests that need a
// machine or a chip list write those files into the TempDir first, since run_tool starts the tool
// at once and hands back status, out and err. Relative image names are then looked up under that
// same folder.
RunOptions in_dir(const TempDir& dir, const std::string& machine)
{
    RunOptions o;
    o.cwd = dir.path();
    o.env["TAVIT_SIM_MACHINE"] = machine;
    o.stdin_closed = true;
    return o;
}

// A chip list that fails its checks: the tool goes on without SPI chips.
void write_dummy_list(const TempDir& dir) { tavit_test::write_file(dir.file("spilist.bin"), std::string(64, 'x')); }

TEST(TavitSim, MalformedMachineFileNamesTheKey)
{
    TempDir dir;
    // The first two texts are well-formed TOML with a bad value, so the message must give the
    // key's path. The third lacks a closing bracket, so the message must give the line number
    // instead.
    struct Case {
        std::string text;
        std::string expect;
    } cases[] = {
        {"[[controller]]\nlocation = \"0000:03:00.0\"\nid = \"1e7a:7a13\"\nfamily = \"korvu-max\"\n",
         "bad.toml: controller[0].family: unknown family \"korvu-max\""},
        {"[timing]\nspi_clock_hz = \"fast\"\n", "bad.toml: timing.spi_clock_hz: must be an integer"},
        {"[[controller]\n", "bad.toml:1:"},
    };
    for (const auto& c : cases) {
        tavit_test::write_file(dir.file("bad.toml"), c.text);
        auto r = tavit_test::run_tool(TAVIT_SIM_BIN, {"-l"}, in_dir(dir, dir.file("bad.toml")));
        EXPECT_NE(r.status, 0);
        // c.expect begins with the file name, so dir.file() puts the folder in front of the whole
        // message. With the folder /tmp/t, the third case looks for "tavit-sim:
        // /tmp/t/bad.toml:1:".
        EXPECT_NE(r.err.find("tavit-sim: " + dir.file(c.expect)), std::string::npos) << r.err;
    }
    auto r = tavit_test::run_tool(TAVIT_SIM_BIN, {"-l"}, in_dir(dir, dir.file("missing.toml")));
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("missing.toml: cannot open machine file"), std::string::npos) << r.err;
}

TEST(TavitSim, WritesStatisticsAndLeavesNoTree)
{
    TempDir dir;
    tavit_test::write_file(dir.file("m.toml"),
                           "[[controller]]\nlocation = \"0000:03:00.0\"\nid = \"1e7a:7a0a\"\nfamily = \"sovra\"\n");
    write_dummy_list(dir);
    // A second folder serves as TMPDIR, apart from the one with the machine file, chip list and
    // statistics, so anything found in it after the run was left there by the tool.
    TempDir tmp;
    RunOptions o = in_dir(dir, dir.file("m.toml"));
    o.env["TAVIT_SIM_STATS"] = dir.file("stats.json");
    o.env["TMPDIR"] = tmp.path();
    tavit_test::run_tool(TAVIT_SIM_BIN, {"-l"}, o);
    std::string json = tavit_test::read_file(dir.file("stats.json"));
    // Only the keys are looked for, with their colon; the values are not checked.
    for (const char* key : {"\"virtual_ns\":", "\"limit_ns\":", "\"mmio_reads\":", "\"mmio_writes\":",
                            "\"spi_transactions\":"})
        EXPECT_NE(json.find(key), std::string::npos) << key << " in " << json;
    // the generated device tree is gone (looked at from here: a shell run
    // through run_tool would go through the i386 emulator and show nothing)
    std::error_code ec;
    // This overload of is_empty returns false on an error, so a missing folder fails here too, and
    // ec then says why.
    EXPECT_TRUE(std::filesystem::is_empty(tmp.path(), ec)) << ec.message();
    EXPECT_FALSE(ec);
}

// Needs the shared discovery code and the front end (merged separately).
TEST(TavitSim, ListsEveryAdapterOfSeveralFamilies)
{
    TempDir dir;
    tavit_test::write_file(dir.file("m.toml"),
                           "[[controller]]\nlocation = \"0000:03:00.0\"\nid = \"1e7a:7a13\"\nfamily = \"korvu-plus\"\n"
                           "[[controller]]\nlocation = \"0000:04:00.0\"\nid = \"1e7a:7a15\"\nfamily = \"korvu-lite\"\n"
                           "[[controller]]\nlocation = \"0000:05:00.0\"\nid = \"1e7a:7a1e\"\nfamily = \"korvu-orgn\"\n"
                           "[[controller]]\nlocation = \"0000:06:00.0\"\nid = \"1e7a:7a0a\"\nfamily = \"sovra\"\n"
                           "[[controller]]\nlocation = \"0000:07:00.0\"\nid = \"1e7a:7a04\"\nfamily = \"luska\"\n"
                           "[[controller]]\nlocation = \"0000:08:00.0\"\nid = \"1e7a:7a01\"\nfamily = \"halmi\"\n"
                           "subsystem = \"1e7a:0042\"\n");
    write_dummy_list(dir);
    auto r = tavit_test::run_tool(TAVIT_SIM_BIN, {"-l"}, in_dir(dir, dir.file("m.toml")));
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // Only the last controller sets a subsystem, so only its entry is expected with a SubVen part.
    // Each search starts at the beginning of the output, so the order of the adapters is not
    // checked.
    for (const char* id : {"Ven:DevID=1e7a:7a13", "Ven:DevID=1e7a:7a15", "Ven:DevID=1e7a:7a1e", "Ven:DevID=1e7a:7a0a",
                           "Ven:DevID=1e7a:7a04", "Ven:DevID=1e7a:7a01 SubVen:DevID=1e7a:0042"})
        EXPECT_NE(r.out.find(id), std::string::npos) << id << " in\n" << r.out;
    for (const char* bus : {"[Bus=3,", "[Bus=4,", "[Bus=5,", "[Bus=6,", "[Bus=7,", "[Bus=8,"})
        EXPECT_NE(r.out.find(bus), std::string::npos) << bus << " in\n" << r.out;
}

// Needs the chip models, the discovery code, the front end and the NOR drivers.
TEST(TavitSim, ListsNorChipsAndCreatesErasedImages)
{
    TempDir dir;
    // The first chip is given by name and the second by its geometry: 0x80000 bytes in sectors of
    // 0x10000, that is 8 sectors. Neither image file exists yet; the run has to create both.
    tavit_test::write_file(dir.file("m.toml"),
                           "[[controller]]\nlocation = \"0000:07:00.0\"\nid = \"1e7a:7a04\"\nfamily = \"luska\"\n"
                           "[controller.nor]\nchip = \"MX29LV640EB\"\nimage = \"luska-nor.bin\"\n"
                           "[[controller]]\nlocation = \"0000:08:00.0\"\nid = \"1e7a:7a01\"\nfamily = \"halmi\"\n"
                           "[controller.nor]\ncfi = { size = 0x80000, sector = 0x10000 }\nimage = \"halmi-nor.bin\"\n");
    write_dummy_list(dir);
    auto r = tavit_test::run_tool(TAVIT_SIM_BIN, {"-l"}, in_dir(dir, dir.file("m.toml")));
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("NOR FLASH Chip Whole Size=800000, ID[22CB00C2]."), std::string::npos) << r.out << r.err;
    EXPECT_NE(r.out.find("NOR FLASH Chip Whole Size=80000, ID[40595251]."), std::string::npos) << r.out << r.err;
    std::string luska = tavit_test::read_file(dir.file("luska-nor.bin"));
    // The size must be checked as well: find_first_not_of also returns npos for an empty string,
    // so the next check alone would pass without an image.
    EXPECT_EQ(luska.size(), 0x800000u);
    EXPECT_EQ(luska.find_first_not_of('\xFF'), std::string::npos);
    EXPECT_EQ(tavit_test::read_file(dir.file("halmi-nor.bin")).size(), 0x80000u);
}

// Needs the chip models, the discovery code and the front end.
TEST(TavitSim, BuiltInMachineKeepsItsImageInTheWorkingDirectory)
{
    TempDir dir;
    write_dummy_list(dir);
    RunOptions o = in_dir(dir, "");
    o.env["TAVIT_SIM_MACHINE"] = "";   // empty: the built-in machine
    auto r = tavit_test::run_tool(TAVIT_SIM_BIN, {"-l"}, o);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Ven:DevID=1e7a:7a13"), std::string::npos) << r.out << r.err;
    EXPECT_EQ(tavit_test::read_file(dir.file(".tavit-sim/korvu-spi.bin")).size(), 0x100000u);
}

}  // namespace

#endif
