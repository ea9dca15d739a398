// The rows.  Machines come from tests/cli/data (or are written inline); the
// images of their chips are filled with random bytes by the row's setup, so
// that the checks can tell every byte the tool must not touch.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "scenario.h"

namespace scenario {
namespace {

// The success texts start and end with a newline, so a match is a complete console line. Rows also
// put them under `absent`, to show that a refused or failed command does not claim success.
const char kWriteOk[] = "\nWrite file is successful!!\n";
const char kReadOk[] = "\nRead file is successful!!\n";
const char kNoAdapter[] = "No Adapter Found.";

// The flags the UEFI program's flag list does not hold: refused before the
// common code runs.
Expect uefi_unknown_flag(const std::string& flag)
{
    // For a row's `on` map: the program refuses the flag with result 2, so skip_files keeps the
    // row's check, which describes a run that was carried out, from being applied.
    Expect e;
    e.result = 2;
    e.out = {"tavit: Unknown flag - '" + flag + "'\n"};
    e.skip_files = true;
    return e;
}

// `name` goes into the row names, `device` is the value given to -cdid, and `size` is the number
// of bytes written to `image` before the run, which the comparisons then take as the chip's
// length.
struct Fam {
    const char* name;
    const char* device;
    const char* image;
    size_t size;
};
// The order differs from the tool's adapter numbers: the listing row has 7a01 as 00 and 7a1e as
// 05. Rows built from this table therefore choose by device ID, and the order here decides the
// fill seeds.
const Fam kFams[] = {
    {"korvu-orgn", "7a1e", "korvu-orgn.bin", 0x80000}, {"korvu-lite", "7a15", "korvu-lite.bin", 0x80000},
    {"korvu-plus", "7a13", "korvu-plus.bin", 0x100000}, {"sovra", "7a0a", "sovra.bin", 0x80000},
    {"luska", "7a06", "luska.bin", 0x80000},           {"halmi", "7a01", "halmi.bin", 0x80000},
};

// Usable directly as a row's setup. The contents are also kept in `before` under the image's file
// name, which is the key the checks look them up by.
void fill_families(const Board& b, std::map<std::string, std::string>& before)
{
    // Seeds run from 100 for korvu-orgn.bin to 105 for halmi.bin, so the images differ from one
    // another and an access that reaches the wrong chip shows up in a comparison.
    unsigned seed = 100;
    for (const Fam& f : kFams)
        before[f.image] = b.fill(f.image, f.size, seed++);
}

// `after` is `before` with [addr, addr + data.size()) replaced by data.
void expect_image(const std::string& after, const std::string& before, size_t addr, const std::string& data)
{
    // A failed ASSERT leaves this function but not the check that called it. The equal lengths are
    // what lets the loop below index `want` by positions of `after`. The caller must keep addr +
    // data.size() within the image, because replace() would otherwise lengthen `want`.
    ASSERT_EQ(after.size(), before.size());
    std::string want = before;
    want.replace(addr, data.size(), data);
    // Finds the first mismatch by hand so that a failure prints one offset and not two images of
    // half a megabyte or more. Reaching after.size() means that they are equal; a write at 0x3000
    // that never happened would normally report 0x3000.
    size_t diff = 0;
    while (diff < after.size() && after[diff] == want[diff])
        diff++;
    EXPECT_EQ(diff, after.size()) << "first differing byte at 0x" << std::hex << diff;
}

// The folder holds these files and nothing else (no temporary file of an
// output is left behind).
void expect_files(const Board& b, std::vector<std::string> names)
{
    // files() returns its names sorted, so the expected ones are sorted too and callers may list
    // them in any order. stats.json, the adapter locks and the status files beside images are left
    // out by files() and must not be listed.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(b.files(), names);
}

// The image names of kFams again, for board_files(). A family added there needs its image here as
// well, or the rows that compare the folder's contents fail.
const char* const kFamImages[] = {"korvu-orgn.bin", "korvu-lite.bin", "korvu-plus.bin", "sovra.bin", "luska.bin",
                                  "halmi.bin"};

// What a folder holds once fill_families has run, plus the files in `more` that the row itself
// expects. The result is not sorted; expect_files does that.
std::vector<std::string> board_files(std::initializer_list<std::string> more)
{
    std::vector<std::string> names{"machine.toml", "spilist.bin"};
    names.insert(names.end(), std::begin(kFamImages), std::end(kFamImages));
    names.insert(names.end(), more);
    return names;
}

std::vector<Scenario> build()
{
    // The rows are filled by position: name, machine, setup, arguments, keys, expectation (result,
    // texts in order, absent texts, skip_files), check, per-program map. A nullptr setup or check
    // is skipped by the test. Empty keys make the runners close standard input, so a prompt then
    // gets no answer. Names must be unique, since they become test names.
    std::vector<Scenario> t;

    // ---- front end ------------------------------------------------------------------------------
    t.push_back({"version_goes_on", "exec-families.toml", nullptr, {"-v", "-cdid", "7a1e", "-l"}, "",
                 {0, {"Tavit Tool Version: 0.0.0.0022", "00. Ven:DevID=1e7a:7a1e"}, {}}, nullptr, {}});
    // Printing help ends with result 3, here and in the next row, and not with 0. The leading
    // spaces in the second text are part of what is checked.
    t.push_back({"command_list", "exec-families.toml", nullptr, {"-cmds"}, "",
                 {3, {"COMMAND     BRIEF DESCRIPTION", "     -help   :Get brief help for all commands."}, {}},
                 nullptr, {}});
    t.push_back({"help", "exec-families.toml", nullptr, {"-help"}, "",
                 {3, {"-wbf:", "-getparm:output parameters to a file(ex:-getparm 1.txt)."}, {}}, nullptr, {}});
    // The setup can delete the chip list because it runs after the Board constructor has copied it
    // into the folder.
    t.push_back({"missing_chip_list", "exec-families.toml",
                 [](const Board& b, std::map<std::string, std::string>&) { std::remove(b.path("spilist.bin").c_str()); },
                 {"-l"}, "", {2, {"The spilist.bin file can't open.", "process_file_fun() has warning!!(2)"}, {}},
                 nullptr, {}});
    // The newline at the end of the comment is what makes this inline machine text; without it
    // Board would look for a data file of that name.
    t.push_back({"no_adapter", "# no controller\n", nullptr, {"-l"}, "", {3, {kNoAdapter}, {}}, nullptr, {}});
    // 6 is the first number past the end, as the six adapters are numbered 0 to 5. The result is
    // 3, the same as on a machine without an adapter.
    t.push_back({"adapter_id_beyond", "exec-families.toml", nullptr,
                 {"-adid", "6", "-rfb", "d.bin", "-addr", "0", "-sz", "0x10"}, "",
                 {3, {"\nNo Adapter Found.\nThere is no adapter 6: 6 adapter(s) found, -adid takes 0 to 5 or ALL.\n"}, {}},
                 nullptr, {}});
    // -addr is the last argument, so nothing is left to be its value.
    t.push_back({"value_missing", "exec-families.toml", nullptr, {"-l", "-addr"}, "",
                 {2, {"The -addr option needs a value.\n", "process_file_fun() has warning!!(2)"}, {}}, nullptr,
                 // the shell's flag check refuses it first, naming the flag as the parser does
                 {{"uefi", {2, {"The -addr option needs a value.\n"}, {"process_file_fun"}}}}});
    // The texts are matched in order, which also ties each chip ID to the adapter line before it.
    // Sizes are printed in hexadecimal without a prefix: 80000 is 512 KiB. The numbers 00, 03 and
    // 05 hold for the unfiltered list and change as soon as -cdid narrows it.
    t.push_back({"listing", "exec-families.toml", nullptr, {"-l"}, "",
                 {0,
                  {"00. Ven:DevID=1e7a:7a01", "cs1:SPI FLASH Chip Whole Size=80000, ID[EF 30 13].",
                   "03. Ven:DevID=1e7a:7a13", "ID[C8 40 14].", "05. Ven:DevID=1e7a:7a1e", "ID[EF 40 13]."},
                  {}},
                 nullptr, {}});

    // A chip the list does not know is named by what it answered (here the
    // ID of a 32 MiB part, which no list can hold; its fourth byte is not
    // driven).
    t.push_back({"unknown_spi_chip",
                 "[[controller]]\nlocation = \"0000:03:00.0\"\nid = \"1e7a:7a13\"\nfamily = \"korvu-plus\"\n"
                 "[controller.spi]\nchip = \"W25Q80\"\nimage = \"korvu-plus.bin\"\n"
                 "faults = [{ kind = \"wrong-id\", id = 0xC84019 }]\n",
                 nullptr, {"-l"}, "",
                 {0,
                  {"\nNo entry of the SPI Flash chips list matches this chip. ID bytes read:\n"
                   "  opcode 9F: C8 40 19 FF\n"
                   "A chip list entry with these ID bytes adds the part (see tavit-spilist).\n",
                   "\nNo found any SPI Flash dev...1872\n"},
                  {}},
                 nullptr, {}});

    // ---- write, read and erase on every SPI family -------------------------------------------
    for (const Fam& f : kFams) {
        // Copied into strings because the lambdas below run long after build() has returned. They
        // capture by value for the same reason; capturing these locals by reference would leave
        // them dangling.
        std::string fam = f.name;
        size_t size = f.size;
        std::string image = f.image;
        // 0x1800 bytes at 0x3000 end at 0x47FF, so with 4 KiB erase units the second one is
        // covered only by half, and 0x4800-0x4FFF must survive the erase. The data is random and
        // carries no deliberate checksum; compare halmi_checksum_wrong, which writes without
        // -nochk.
        t.push_back({std::string("write_") + f.name, "exec-families.toml",
                     [=](const Board& b, std::map<std::string, std::string>& before) {
                         // The data file is stored in `before` too, so that the check has the
                         // bytes to expect in the flash without reading the file again after the
                         // run.
                         fill_families(b, before);
                         before["data.bin"] = b.fill("data.bin", 0x1800, 7);
                     },
                     {"-cdid", f.device, "-wbf", "data.bin", "-addr", "0x3000", "-y", "-nochk"}, "",
                     {0, {"Write address", kWriteOk}, {}},
                     [=](const Context& c) {
                         expect_image(c.board.read(image), c.before.at(image), 0x3000, c.before.at("data.bin"));
                     },
                     {}});
        // The start is not aligned: 0x2000 bytes from 0x10 end at 0x200F, so a read that rounds
        // its address or length gives a different dump.
        t.push_back({std::string("read_") + f.name, "exec-families.toml", fill_families,
                     {"-cdid", f.device, "-rfb", "dump.bin", "-addr", "0x10", "-sz", "0x2000"}, "",
                     {0, {kReadOk}, {}},
                     [=](const Context& c) {
                         // EXPECT_TRUE on the comparison keeps a failure from printing both 8 KiB
                         // strings, as EXPECT_EQ would. The string comparison covers the length as
                         // well, so a short or long dump fails.
                         EXPECT_TRUE(c.board.read("dump.bin") == c.before.at(image).substr(0x10, 0x2000));
                     },
                     {}});
        // Erased flash reads as FF. The range is 0x10000-0x1FFFF, and expect_image also compares
        // everything around it. No console text is expected, so the result and the image decide.
        t.push_back({std::string("sector_erase_") + f.name, "exec-families.toml", fill_families,
                     {"-cdid", f.device, "-se", "-addr", "0x10000", "-sz", "0x10000", "-y"}, "", {0, {}, {}},
                     [=](const Context& c) {
                         expect_image(c.board.read(image), c.before.at(image), 0x10000, std::string(0x10000, '\xFF'));
                     },
                     {}});
        (void)size;
        (void)fam;
    }
    // The image must be exactly 0x80000 bytes of FF; one that was cut short or had grown would
    // fail as well.
    t.push_back({"whole_chip_erase", "exec-families.toml", fill_families, {"-cdid", "7a0a", "-wpa", "-y"}, "",
                 {0, {}, {}},
                 [](const Context& c) { EXPECT_TRUE(c.board.read("sovra.bin") == std::string(0x80000, '\xFF')); },
                 {}});

    // ---- time budgets ----------------------------------------------------------------------------
    // A chip busy for ever after its first erase is given up after the
    // sector erase's budget (6 s) of the machine's time, on every program
    // alike however long one poll takes there; nothing is changed.
    t.push_back({"busy_forever_erase_gives_up_in_its_time",
                 "[[controller]]\nlocation = \"0000:03:00.0\"\nid = \"1e7a:7a13\"\nfamily = \"korvu-plus\"\n"
                 "[controller.spi]\nchip = \"W25Q80\"\nimage = \"spi.bin\"\n"
                 "[[controller.spi.faults]]\nkind = \"busy-forever\"\n",
                 [](const Board& b, std::map<std::string, std::string>& before) {
                     // 0x100000 bytes is the full 1 MiB of a W25Q80. The random contents show
                     // whether the erase that never completes has changed anything.
                     before["spi.bin"] = b.fill("spi.bin", 0x100000, 91);
                 },
                 {"-se", "-addr", "0", "-sz", "0x1000", "-y"}, "",
                 {5, {"\nErase at address 00000000 did not complete in its time"}, {}},
                 [](const Context& c) {
                     EXPECT_TRUE(c.board.read("spi.bin") == c.before.at("spi.bin"));
                     std::string stats = c.board.read("stats.json");
                     // The budget is measured in the machine's virtual time, which the runner has
                     // written to stats.json, so a slow or busy host does not affect the limits.
                     size_t at = stats.find("\"virtual_ns\":");
                     // This has to stop the check: with `at` equal to npos, the sum at + 13 below
                     // would wrap round and point to an unrelated place in the text.
                     ASSERT_NE(at, std::string::npos) << stats;
                     // 13 is the length of "virtual_ns": with its two quotes and the colon, so the
                     // number is parsed from just behind the colon. strtoull skips a space there.
                     unsigned long long ns = std::strtoull(stats.c_str() + at + 13, nullptr, 10);
                     // At least 6 s shows that the whole budget was waited out, and below 7 s
                     // leaves less than a second for the rest of the run.
                     EXPECT_GE(ns, 6000000000ull);
                     EXPECT_LT(ns, 7000000000ull);
                 },
                 {}});

    // ---- the confirmation prompt --------------------------------------------------------------
    t.push_back({"prompt_yes", "exec-families.toml", fill_families, {"-cdid", "7a0a", "-se", "-addr", "0", "-sz", "0x1000"},
                 "y", {0, {"Press \"Y\" to start, other key will skip..."}, {}},
                 [](const Context& c) {
                     // A lower-case y is accepted although the prompt shows "Y". One 4 KiB sector
                     // is erased, and the rest of the image must be as before.
                     expect_image(c.board.read("sovra.bin"), c.before.at("sovra.bin"), 0, std::string(0x1000, '\xFF'));
                 },
                 {}});
    // With standard input closed the prompt counts as declined, which is result 6 and not an
    // error. The range in the message includes its last byte: 0x1000 bytes from 0 are
    // 00000000-00000fff.
    t.push_back({"prompt_no_key", "exec-families.toml", fill_families,
                 {"-cdid", "7a0a", "-se", "-addr", "0", "-sz", "0x1000"}, "",
                 {6, {"Press \"Y\" to start, other key will skip...",
                      "Adapter 0 cs1 sector erase 00000000-00000fff: not carried out (declined), the flash is not changed.\n"},
                  {}},
                 [](const Context& c) { EXPECT_TRUE(c.board.read("sovra.bin") == c.before.at("sovra.bin")); }, {}});

    // ---- register services --------------------------------------------------------------------
    t.push_back({"config_read_words", "exec-families.toml", nullptr, {"-cdid", "7a0a", "-pcir", "2", "-addr", "0", "-sz", "8"},
                 "", {0, {"0100 0302 0504 0706", "0x00000000    1E7A 7A0A 0006 0010"}, {}}, nullptr, {}});
    // The heading numbers the bytes of each dword from the highest down, so the first is 03020100.
    // 16 bytes make four dwords in one line. The register values are not part of the expectation,
    // just the address that starts the line.
    t.push_back({"bar_read_dwords", "exec-families.toml", nullptr, {"-cdid", "7a0a", "-mmr", "4", "-addr", "0", "-sz", "16"},
                 "", {0, {"03020100 07060504 0B0A0908 0F0E0D0C", "0x00000000    "}, {}}, nullptr, {}});
    // The text looked for is the bus of the adapter that -cdid selected, so the row shows which
    // device the write went to.
    t.push_back({"config_write_then_read", "exec-families.toml", nullptr,
                 {"-cdid", "7a0a", "-pciw", "1", "-addr", "0x0C", "-data", "0x10"}, "", {0, {"Bus=6"}, {}}, nullptr, {}});

    // ---- parameter script ---------------------------------------------------------------------
    // over an older, longer script: the file holds the new script alone; the
    // adapter named by number or by location
    auto script_of_adapter_1 = [](const Context& c) {
        const std::string& e = c.program.script_line_end;
        // sim gets a shell script with plain newlines whatever script_line_end says, dos a batch
        // file with "set NAME=value", and any other program the UEFI shell's "set NAME value".
        // With "\r\n" the dos file starts "@echo off\r\nset ADCount=2\r\n". A new program with
        // another script form needs its own branch here.
        std::string want =
            c.program.name == "sim"
                ? "#!/bin/bash\nADCount=2\nDevId=7A13\nRevId=11\nFlashSize=0x80000\n"
            : c.program.name == "dos"   // a batch file, in text mode
                ? "@echo off" + e + "set ADCount=2" + e + "set DevId=7A13" + e + "set RevId=11" + e +
                      "set FlashSize=0x80000" + e
                : "echo -off" + e + "set ADCount 2" + e + "set DevId 7A13" + e + "set RevId 11" + e +
                      "set FlashSize 0x80000" + e;
        // The setup left 300 bytes of x in this file, more than any of the scripts holds, so
        // comparing the whole contents catches a tail of the old text.
        EXPECT_EQ(c.board.read("parm.txt"), want);
        for (const std::string& n : c.board.files())   // no temporary file is left
            EXPECT_TRUE(n.find(".tavit-") == std::string::npos && n.find(".$$$") == std::string::npos) << n;
    };
    // The second character tells the two flags apart: 'a' for -adid, 'b' for -bdf. Adapter 1 and
    // location 03:00.0 are the same device, so both rows share one check and expect the same
    // script.
    for (const char* name : {"-adid", "-bdf"})
        t.push_back({std::string("parameter_script") + (name[1] == 'a' ? "" : "_by_location"), "exec-two.toml",
                     [](const Board& b, std::map<std::string, std::string>&) { b.put("parm.txt", std::string(300, 'x')); },
                     {"-getparm", "parm.txt", name, name[1] == 'a' ? "1" : "03:00.0"}, "", {0, {}, {}},
                     script_of_adapter_1, {}});

    // ---- the adapter named by its PCI location ---------------------------------------------------
    // the ID filters still apply; a location where none of the adapters they
    // leave sits ends as no adapter does
    t.push_back({"location_chooses", "exec-families.toml", fill_families,
                 {"-bdf", "05:00.0", "-rfb", "dump.bin", "-addr", "0x10", "-sz", "0x2000"}, "",
                 {0, {"3. Ven:DevID=1e7a:7a13", kReadOk}, {}},
                 [](const Context& c) {
                     // Without an ID filter the adapter at 05:00.0 is number 3 of the full list,
                     // the 7a13, and so the dump must come from korvu-plus.bin.
                     EXPECT_TRUE(c.board.read("dump.bin") == c.before.at("korvu-plus.bin").substr(0x10, 0x2000));
                 },
                 {}});
    // The same device as in the row before, but -cdid leaves it as the sole adapter, so it is now
    // number 0 and not 3. The location is given in its long form, with the domain in front.
    t.push_back({"location_with_id_filter", "exec-families.toml",
                 [](const Board& b, std::map<std::string, std::string>& before) {
                     fill_families(b, before);
                     before["data.bin"] = b.fill("data.bin", 0x1800, 8);
                 },
                 {"-cdid", "7a13", "-bdf", "0000:05:00.0", "-wbf", "data.bin", "-addr", "0x3000", "-y"}, "",
                 {0, {"0. Ven:DevID=1e7a:7a13", kWriteOk}, {}},
                 [](const Context& c) {
                     expect_image(c.board.read("korvu-plus.bin"), c.before.at("korvu-plus.bin"), 0x3000,
                                  c.before.at("data.bin"));
                     // The other five images are compared as well, because a write that went to
                     // the wrong adapter would not be noticed in korvu-plus.bin alone.
                     for (const char* other : {"korvu-orgn.bin", "korvu-lite.bin", "sovra.bin", "luska.bin", "halmi.bin"})
                         EXPECT_TRUE(c.board.read(other) == c.before.at(other)) << other;
                 },
                 {}});
    // 05:00.0 does hold an adapter, but the filter for 7a1e has removed it. The message counts
    // what the filter left, 1 and not 6. The check shows that no d.bin was created for a read that
    // never started.
    t.push_back({"location_filtered_out", "exec-families.toml", fill_families,
                 {"-cdid", "7a1e", "-bdf", "05:00.0", "-rfb", "d.bin", "-addr", "0", "-sz", "0x10"}, "",
                 {3, {"\nNo Adapter Found.\nThere is no adapter at 05:00.0: 1 adapter(s) found, tavit -l lists them.\n"},
                  {kReadOk}},
                 [](const Context& c) { expect_files(c.board, board_files({})); }, {}});
    // Without a filter the count is all 6. -l must not fall back to listing them, hence the absent
    // first line.
    t.push_back({"location_nothing_there", "exec-families.toml", nullptr, {"-bdf", "09:00.0", "-l"}, "",
                 {3, {"\nNo Adapter Found.\nThere is no adapter at 09:00.0: 6 adapter(s) found, tavit -l lists them.\n"},
                  {"00. Ven:DevID"}},
                 nullptr, {}});
    // Both options name the same device here, as number 3 sits at 05:00.0. The pair is refused all
    // the same, so agreement between them does not matter.
    t.push_back({"location_and_adapter_id", "exec-families.toml", nullptr,
                 {"-bdf", "05:00.0", "-adid", "3", "-rfb", "d.bin", "-addr", "0", "-sz", "0x10"}, "",
                 {2,
                  {"-bdf and -adid both name the adapter: give one of them; nothing is done.\n",
                   "process_file_fun() has warning!!(2)"},
                  {kReadOk}},
                 nullptr, {}});
    // 5:0 has no function number. A malformed location is a usage error with result 2, while a
    // well-formed one where no adapter sits gives 3.
    t.push_back({"location_malformed", "exec-families.toml", nullptr, {"-bdf", "5:0", "-l"}, "",
                 {2,
                  {"The -bdf value isn't a PCI location(5:0): write it as lspci does, BB:DD.F or DDDD:BB:DD.F.\n"},
                  {"00. Ven:DevID"}},
                 nullptr, {}});
    // a domain other than 0 (the DOS program reaches domain 0 only)
    t.push_back({"location_in_another_domain",
                 "[[controller]]\nlocation = \"0000:03:00.0\"\nid = \"1e7a:7a1e\"\nfamily = \"korvu-orgn\"\n"
                 "[controller.spi]\nchip = \"W25Q40\"\nimage = \"korvu-orgn.bin\"\n"
                 "[[controller]]\nlocation = \"0001:03:00.0\"\nid = \"1e7a:7a1e\"\nfamily = \"korvu-orgn\"\n"
                 "[controller.spi]\nchip = \"W25Q40\"\nimage = \"other.bin\"\n",
                 [](const Board& b, std::map<std::string, std::string>& before) {
                     // The two controllers have the same ID, bus, device and function and differ
                     // in the domain alone. Different seeds therefore show it if the domain is
                     // ignored, because the dump would then match korvu-orgn.bin.
                     before["korvu-orgn.bin"] = b.fill("korvu-orgn.bin", 0x80000, 40);
                     before["other.bin"] = b.fill("other.bin", 0x80000, 41);
                 },
                 {"-bdf", "0001:03:00.0", "-rfb", "dump.bin", "-addr", "0x100", "-sz", "0x1000"}, "",
                 {0, {"1. Ven:DevID=1e7a:7a1e", kReadOk}, {}},
                 [](const Context& c) {
                     EXPECT_TRUE(c.board.read("dump.bin") == c.before.at("other.bin").substr(0x100, 0x1000));
                 },
                 {{"dos",
                   {3,
                    {"\nNo Adapter Found.\nThere is no adapter at 0001:03:00.0: 1 adapter(s) found, tavit -l lists "
                     "them.\n"},
                    {kReadOk},
                    true}}}});

    // ---- raw SPI command ---------------------------------------------------------------------------
    t.push_back({"raw_spi_read_id", "exec-families.toml", nullptr, {"-cdid", "7a1e", "-spicmd", "0x9f", "-r", "-sz", "3"},
                 "", {0, {"Get SPI CMD(9f) = 0x1340ef"}, {}}, nullptr, {}});
    // the protection advice as printed: a status write
    t.push_back({"raw_spi_status_write", "exec-families.toml", fill_families,
                 {"-cdid", "7a1e", "-spicmd", "0x01", "-w", "-data", "0", "-sz", "1"}, "",
                 {0, {"Set SPI CMD(1) = 0x0\n"}, {"timeout"}},
                 [](const Context& c) { EXPECT_TRUE(c.board.read("korvu-orgn.bin") == c.before.at("korvu-orgn.bin")); },
                 {}});
    // a parallel NOR chip on chip select 0 has no SPI engine in front of it
    for (const char* id : {"7a04", "7a01"})
        t.push_back({std::string("raw_spi_on_nor_refused_") + id, "exec-nor.toml",
                     [](const Board& b, std::map<std::string, std::string>& before) {
                         // The machine carries both NOR adapters, so both images are filled
                         // whichever ID the row selects. 0x800000 is 8 MiB, sixteen times the size
                         // of the other.
                         before["luska-nor.bin"] = b.fill("luska-nor.bin", 0x800000, 75);
                         before["halmi-nor.bin"] = b.fill("halmi-nor.bin", 0x80000, 76);
                     },
                     {"-cdid", id, "-spicmd", "0x01", "-w", "-data", "0", "-sz", "1"}, "",
                     {2, {"-spicmd works on the SPI flash (chip select 1) only"}, {"Set SPI CMD", "timeout"}},
                     [](const Context& c) {
                         // Both chips are compared, so that a command sent to the adapter that was
                         // not selected would be noticed too.
                         EXPECT_TRUE(c.board.read("luska-nor.bin") == c.before.at("luska-nor.bin"));
                         EXPECT_TRUE(c.board.read("halmi-nor.bin") == c.before.at("halmi-nor.bin"));
                     },
                     {}});

    // ---- register BAR: its length is known on every program --------------------------------------
    t.push_back({"bar_read_past_the_end", "exec-families.toml", nullptr,
                 {"-cdid", "7a1e", "-mmr", "4", "-addr", "0xffc", "-sz", "8"}, "",
                 {0, {"\nThe range 0xffc-0x1003 is outside the register BAR 5 (0x1000 bytes).\n"}, {}},
                 nullptr, {}});
    // The region to skip is 0x10-0x1F inside the 0x100 bytes read. The check is empty, so the row
    // covers the options being accepted and the read succeeding, not the contents of the dump. The
    // UEFI entry names -skaddr0, the first of the two flags on the command line.
    t.push_back({"skip_region_read", "exec-families.toml", fill_families,
                 {"-cdid", "7a1e", "-rfb", "d.bin", "-addr", "0", "-sz", "0x100", "-skaddr0", "0x10", "-sksz0", "0x10"},
                 "", {0, {kReadOk}, {}}, nullptr, {{"uefi", uefi_unknown_flag("-skaddr0")}}});

    // ---- faults -----------------------------------------------------------------------------------
    t.push_back({"halmi_checksum_wrong", "exec-families.toml",
                 [](const Board& b, std::map<std::string, std::string>& before) {
                     fill_families(b, before);
                     // 4 KiB of zeros except for the first byte, an image the tool must reject for
                     // its checksum. Unlike write_halmi the command has no -nochk. Result 5
                     // reports the failure although the flash was never touched.
                     std::string d(0x1000, '\0');
                     d[0] = 1;
                     b.put("data.bin", d);
                 },
                 {"-cdid", "7a01", "-wbf", "data.bin", "-addr", "0", "-y"}, "",
                 {5, {"Adapter 0 cs1 write 00000000-00000fff: FAILED (the image checksum is wrong); the flash is not changed.\n"},
                  {kWriteOk}},
                 [](const Context& c) { EXPECT_TRUE(c.board.read("halmi.bin") == c.before.at("halmi.bin")); }, {}});
    // The write fails once at 0x23000. The tool goes back 0x3000 bytes to the start of the 64 KiB
    // block, 0x20000, and writes on from there to the end. The order of the texts shows this
    // sequence, and the recovered write ends with result 0.
    t.push_back({"program_failure_rolls_back", "exec-program-fail.toml",
                 [](const Board& b, std::map<std::string, std::string>& before) {
                     b.fill("korvu-plus.bin", 0x80000, 11);
                     std::string data = random_bytes(0x40000, 12);
                     // The byte at the faulty address is set to 0x00 so that it needs programming;
                     // with a random FF an erased cell would already be right.
                     data[0x23000] = 0x00;
                     b.put("data.bin", data);
                 },
                 {"-wbf", "data.bin", "-addr", "0", "-y"}, "",
                 // the progress goes on from the block start (drawn in place on
                 // the UEFI console, a line of its own in the others' logs)
                 {0, {"\nWrite file is fail!!(00023000, 00001000)\n", "\nRoll Back Size(00003000)\n",
                      "Write address 00020000", kWriteOk, "Adapter 0 cs1 write 00000000-0003ffff: done, written and verified"},
                  {}},
                 nullptr, {}});
    // -vfb and -plan read only, on every program: the flash keeps every byte
    t.push_back({"verify_finds_the_difference", "exec-families.toml",
                 [](const Board& b, std::map<std::string, std::string>& before) {
                     // The images must be filled first, since the data is cut out of
                     // korvu-plus.bin. One bit is flipped at 0x800, so the first difference is at
                     // 0x10000 + 0x800 = 0x10800. The second 4 KiB is identical, which gives 1 of
                     // 2 units.
                     fill_families(b, before);
                     std::string data = before["korvu-plus.bin"].substr(0x10000, 0x2000);
                     data[0x800] ^= 0x01;
                     b.put("data.bin", data);
                 },
                 {"-cdid", "7a13", "-vfb", "data.bin", "-addr", "0x10000"}, "",
                 {5, {"\nVerify: the flash differs from the image, first at address 00010800; 1 of 2 erase units differ.\n",
                      "Adapter 0 cs1 verify 00010000-00011fff: FAILED (the flash differs from the image) at 00010800; the "
                      "flash is not changed"},
                  {kWriteOk}},
                 [](const Context& c) { EXPECT_TRUE(c.board.read("korvu-plus.bin") == c.before.at("korvu-plus.bin")); }, {}});
    // Random data differs from the flash, so there would be something to write; 0x2000 bytes are
    // two units of 4 KiB. There is no -y and no key either, so a plan must finish without asking.
    t.push_back({"plan_writes_nothing", "exec-families.toml",
                 [](const Board& b, std::map<std::string, std::string>& before) {
                     fill_families(b, before);
                     b.put("data.bin", random_bytes(0x2000, 15));
                 },
                 {"-cdid", "7a13", "-wbf", "data.bin", "-addr", "0x10000", "-plan"}, "",
                 {0, {"\nPlan of the write of 00010000-00011fff (2 erase units):\n", "\nNothing was written.\n",
                      "Adapter 0 cs1 plan 00010000-00011fff: done, nothing was written"},
                  {kWriteOk}},
                 [](const Context& c) { EXPECT_TRUE(c.board.read("korvu-plus.bin") == c.before.at("korvu-plus.bin")); }, {}});
    // ---- the exit status of each outcome, the same on every program ------------------------------
    t.push_back({"status_failed_every_retry", "exec-program-fail.toml",
                 [](const Board& b, std::map<std::string, std::string>& before) {
                     before["korvu-plus.bin"] = b.fill("korvu-plus.bin", 0x80000, 13);
                     // The Board constructor has already written the machine file, so the setup
                     // can patch that copy. Raising the fault's count from 1 to 100000 makes it
                     // outlast the retries. If the text "times = 1", 9 characters, were no longer
                     // there, replace() would throw on npos and the row would fail at once.
                     std::string m = b.read("machine.toml");
                     m.replace(m.find("times = 1"), 9, "times = 100000");
                     b.put("machine.toml", m);
                     std::string data = random_bytes(0x2000, 14);
                     // The data goes to 0x22000, so offset 0x1000 is again address 0x23000. The
                     // flash may be left partly erased, so the row has no image check and relies
                     // on the message that says so.
                     data[0x1000] = 0x00;
                     b.put("data.bin", data);
                 },
                 {"-wbf", "data.bin", "-addr", "0x22000", "-y"}, "",
                 {5, {"retry=3\n", "Adapter 0 cs1 write 00022000-00023fff: FAILED (the read-back differs on every retry) "
                                    "at 00023000; the flash holds 00022000-00023fff not written (erased as far as the erase took)"},
                  {kWriteOk}},
                 nullptr, {}});
    // No -y is given, so the n reaches the prompt. It ends with result 6, as no answer does in
    // prompt_no_key. The texts also require the description of chip and operation that a user
    // needs before deciding.
    t.push_back({"status_declined", "exec-families.toml", fill_families,
                 {"-cdid", "7a1e", "-wpa"}, "n",
                 {6, {"Adapter 0 (Bus=3, Dev=0, Fun=0) cs1 SPI flash ID EF 40 13, 512 KiB: erase the whole chip.\n",
                      "Adapter 0 cs1 chip erase: not carried out (declined), the flash is not changed.\n"},
                  {"Wipe whole"}},
                 [](const Context& c) { EXPECT_TRUE(c.board.read("korvu-orgn.bin") == c.before.at("korvu-orgn.bin")); },
                 {}});
    // 0x7f000 + 0x2000 is 0x81000, past the end at 0x80000. The first 0x1000 bytes would still
    // fit, but the request is refused whole and not shortened, so the last sector must be
    // unchanged.
    t.push_back({"status_range_refused", "exec-families.toml", fill_families,
                 {"-cdid", "7a1e", "-se", "-addr", "0x7f000", "-sz", "0x2000", "-y"}, "",
                 {2, {"Address(0x7f000) + Input Size(0x2000) > Flash Size(0x80000)\n",
                      "Adapter 0 cs1 sector erase 0007f000-00080fff: refused, the flash is not changed.\n"},
                  {}},
                 [](const Context& c) { EXPECT_TRUE(c.board.read("korvu-orgn.bin") == c.before.at("korvu-orgn.bin")); },
                 {}});
    // -y answers a prompt and is not a command by itself, so this ends with result 0 and a
    // message.
    t.push_back({"status_nothing_to_do", "exec-families.toml", nullptr, {"-cdid", "7a1e", "-y"}, "",
                 {0, {"No command given: nothing is done"}, {}}, nullptr, {}});
    // Two adapters and no selection lead to the menu. -y does not answer it, so the q is read
    // there and leaves with result 6 before any adapter is worked on.
    t.push_back({"status_prompt_left", "exec-two.toml", nullptr, {"-se", "-addr", "0", "-sz", "0x1000", "-y"}, "q",
                 {6, {"Please choose one(0 ~ 1; Q: Exit):"}, {"Adapter 0 cs1"}}, nullptr, {}});
    // No adapter is named although the machine has six. The expected result is that of the file
    // that can't be opened, 2, and not the 6 of a menu left without a choice.
    t.push_back({"image_missing", "exec-families.toml", nullptr, {"-wbf", "nothere.bin", "-y"}, "",
                 {2, {"process_file_fun() has warning!!(2)"}, {}}, nullptr, {}});

    // ---- parallel NOR -------------------------------------------------------------------------------
    t.push_back({"nor_write_luska", "exec-nor.toml",
                 [](const Board& b, std::map<std::string, std::string>& before) {
                     // The write covers 0x20000-0x22FFF of an 8 MiB chip. The check compares the
                     // full image, so bytes lost around that range by an erase are found.
                     before["luska-nor.bin"] = b.fill("luska-nor.bin", 0x800000, 70);
                     before["halmi-nor.bin"] = b.fill("halmi-nor.bin", 0x80000, 71);
                     before["data.bin"] = b.fill("data.bin", 0x3000, 72);
                 },
                 {"-cdid", "7a04", "-wbf", "data.bin", "-addr", "0x20000", "-y"}, "", {0, {kWriteOk}, {}},
                 [](const Context& c) {
                     expect_image(c.board.read("luska-nor.bin"), c.before.at("luska-nor.bin"), 0x20000,
                                  c.before.at("data.bin"));
                 },
                 {}});
    // Here 7a01 has a parallel NOR chip, while in exec-families.toml the same ID is used with SPI
    // flash, so the read takes the other path.
    t.push_back({"nor_read_halmi", "exec-nor.toml",
                 [](const Board& b, std::map<std::string, std::string>& before) {
                     before["luska-nor.bin"] = b.fill("luska-nor.bin", 0x800000, 73);
                     before["halmi-nor.bin"] = b.fill("halmi-nor.bin", 0x80000, 74);
                 },
                 {"-cdid", "7a01", "-rfb", "dump.bin", "-addr", "0x100", "-sz", "0x1000"}, "", {0, {kReadOk}, {}},
                 [](const Context& c) {
                     EXPECT_TRUE(c.board.read("dump.bin") == c.before.at("halmi-nor.bin").substr(0x100, 0x1000));
                 },
                 {}});

    // ---- a dump into an existing longer file -----------------------------------------------------------
    t.push_back({"dump_into_longer_file", "exec-families.toml",
                 [](const Board& b, std::map<std::string, std::string>& before) {
                     // dump.bin starts with 0x4000 bytes, four times what the read delivers, so
                     // writing over it without cutting it off would leave 0x3000 old bytes behind.
                     fill_families(b, before);
                     before["dump.bin"] = b.fill("dump.bin", 0x4000, 9);
                 },
                 {"-cdid", "7a1e", "-rfb", "dump.bin", "-addr", "0", "-sz", "0x1000"}, "", {0, {kReadOk}, {}},
                 // the file holds exactly the dump: no tail of the older, longer file
                 [](const Context& c) {
                     EXPECT_TRUE(c.board.read("dump.bin") == c.before.at("korvu-orgn.bin").substr(0, 0x1000));
                     // Also shows that no temporary file stayed next to the finished dump.
                     expect_files(c.board, board_files({"dump.bin"}));
                 },
                 {}});

    // ---- the user's files: a folder is no file, an output file is replaced only when its command finished
    auto with_folder = [](const Board& b, std::map<std::string, std::string>& before) {
        // Shared by the next two rows, which use the folder once as the input and once as the
        // output.
        fill_families(b, before);
        mkdir(b.path("adir").c_str(), 0755);
    };
    // On Linux fopen can open a folder for reading, and the error comes with the first read, so a
    // successful open does not prove that there is an image. The refusal must come before any
    // write begins.
    t.push_back({"image_is_a_folder", "exec-families.toml", with_folder,
                 {"-cdid", "7a1e", "-wbf", "adir", "-addr", "0x1000", "-y"}, "",
                 {2, {"-if:The adir file can't open.\n", "process_file_fun() has warning!!(2)"}, {"Write address"}},
                 [](const Context& c) {
                     EXPECT_TRUE(c.board.read("korvu-orgn.bin") == c.before.at("korvu-orgn.bin"));
                 },
                 {}});
    // An output that can't be opened is result 2, as for an input, and not the 5 of a read that
    // failed on the chip.
    t.push_back({"dump_into_a_folder", "exec-families.toml", with_folder,
                 {"-cdid", "7a1e", "-rfb", "adir", "-addr", "0", "-sz", "0x100"}, "",
                 {2, {">>The adir file can't open.\n"}, {kReadOk}},
                 [](const Context& c) {
                     // Looks inside the folder first, where a temporary file could have been left,
                     // and then at the board's folder, in which adir itself counts as one of the
                     // names.
                     EXPECT_TRUE(c.board.files("adir").empty());
                     expect_files(c.board, board_files({"adir"}));
                 },
                 {}});
    // the engine hangs at 0x2100: the read of 0x1000-0x3FFF fails in its second step
    t.push_back({"failed_read_keeps_the_earlier_dump", "exec-engine-stuck.toml",
                 [](const Board& b, std::map<std::string, std::string>& before) {
                     // The earlier dump is 6000 bytes. The first step, 0x1000-0x1FFF, succeeds
                     // before the one at 0x2000 fails, so a tool that wrote straight into dump.bin
                     // would already have overwritten its start.
                     before["korvu-plus.bin"] = b.fill("korvu-plus.bin", 0x80000, 13);
                     before["dump.bin"] = b.fill("dump.bin", 6000, 14);
                 },
                 {"-rfb", "dump.bin", "-addr", "0x1000", "-sz", "0x3000"}, "",
                 {5, {"\nRead file is fail!!(00002000, 00001000)\n"}, {kReadOk}},
                 [](const Context& c) {
                     EXPECT_TRUE(c.board.read("dump.bin") == c.before.at("dump.bin"));
                     expect_files(c.board, {"machine.toml", "spilist.bin", "korvu-plus.bin", "dump.bin"});
                 },
                 {}});
    return t;
}

}  // namespace

const std::vector<Scenario>& table()
{
    // Built once, on the first call. The tests refer to rows by index and call table() again for
    // each of them, so the vector must keep its order and contents for the whole run.
    static const std::vector<Scenario> t = build();
    return t;
}

}  // namespace scenario
