// The command front end as a user meets it: help, command list, version,
// refused values, the run file and spilist.bin, and the exit statuses.
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "frontend_spilist.h"
#include "run_tool.h"

namespace {

using tavit_test::read_file;
using tavit_test::run_tool;
using tavit_test::RunOptions;
using tavit_test::RunResult;
using tavit_test::TempDir;
using tavit_test::write_file;

// The number in these closing lines goes with the exit status: tests that expect (2) see status 2
// wherever they check it, and the command list ends with (3) and status 3.
const std::string kWarn2 = "process_file_fun() has warning!!(2)\n";
const std::string kWarn3 = "process_file_fun() has warning!!(3)\n";
// The refusal without a chip list names the places it was looked for: the
// working directory, the program's folder, the installed data folder.
std::string no_list()
{
    char buf[PATH_MAX];
    // realpath gives the absolute path with symbolic links resolved, or null on failure, in which
    // case the configured path is taken as it stands. The path must contain a slash for the two
    // cuts below.
    std::string dir = realpath(TAVIT_BIN, buf) ? buf : TAVIT_BIN;
    dir.erase(dir.rfind('/') + 1);
    // dir ends in a slash, so the search starts before it and finds the slash of the parent
    // folder. With /b/bin/tavit, dir is /b/bin/ and prefix is /b/, which gives /b/share/tavit/.
    std::string prefix = dir.substr(0, dir.rfind('/', dir.size() - 2) + 1);
    return "The spilist.bin file can't open.\nIt was looked for in the working directory, in " + dir + ", in " +
           prefix + "share/tavit/.\n";
}
const std::string kNoList = no_list();
const std::string kBanner = "\nTavit Tool Version: 0.0.0.0022\n\n";

// Puts brackets around each word for failure messages, so that blanks inside a word stay visible:
// {"-csvid", "0x 1"} becomes [-csvid][0x 1].
std::string join(const std::vector<std::string>& args)
{
    std::string s;
    for (const auto& a : args)
        s += "[" + a + "]";
    return s;
}

// Runs tavit in dir, with an empty PCI tree so that no real adapter is seen.
RunResult run_in(const TempDir& dir, const std::vector<std::string>& args)
{
    RunOptions o;
    o.cwd = dir.path();
    o.stdin_closed = true;
    std::string sysfs = dir.file("no-pci");
    // The result is ignored on purpose: tests call run_in several times with one TempDir, and from
    // the second call on the directory already exists.
    mkdir(sysfs.c_str(), 0755);
    o.env["TAVIT_SYSFS_ROOT"] = sysfs;
    return run_tool(TAVIT_BIN, args, o);
}

TEST(FrontendCli, HelpTextByteForByte)
{
    const std::string help = read_file(std::string(TAVIT_SOURCE_DIR) + "/tests/cli/data/help.txt");
    // An empty or cut reference file would make the comparison below worthless, so the test stops
    // here instead of going on.
    ASSERT_GT(help.size(), 2000u);
    TempDir dir;   // no spilist.bin: the help needs none
    // The three spellings of help give the same text, and -bp may stand before or after them
    // without changing it.
    const std::vector<std::vector<std::string>> lines = {
        {"-help"}, {"-?"}, {"-h"}, {"-help", "-bp"}, {"-bp", "-?"}, {"-h", "-bp"},
    };
    for (const auto& args : lines) {
        RunResult r = run_in(dir, args);
        EXPECT_EQ(r.status, 3) << join(args);
        EXPECT_EQ(r.out, help) << join(args);
        EXPECT_EQ(r.err, "") << join(args);
    }
}

TEST(FrontendCli, HelpWithAnotherOptionIsNoHelp)
{
    TempDir dir;
    // the help bit only silences the warning line
    RunResult r = run_in(dir, {"-help", "-l"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, kNoList);
    // The directory still has no chip list, yet the message is about the address: values are
    // judged before spilist.bin is looked for.
    r = run_in(dir, {"-help", "-addr", "zz"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "The address value isn't a Dec(zz).\n");
}

TEST(FrontendCli, CommandList)
{
    const std::string list = "COMMAND     BRIEF DESCRIPTION\n" + std::string(65, '-') +
                             "\n     -help   :Get brief help for all commands.\n\n";
    TempDir dir;
    // In the third line -adid has a value that would be refused with status 2, and it stands
    // before -cmds. The list still comes out, so -cmds must win over the words in front of it.
    for (const auto& args : std::vector<std::vector<std::string>>{{"-cmds"}, {"-help", "-cmds"}, {"-l", "-adid", "x", "-cmds"}}) {
        RunResult r = run_in(dir, args);
        EXPECT_EQ(r.status, 3) << join(args);
        EXPECT_EQ(r.out, list + kWarn3) << join(args);
    }
}

TEST(FrontendCli, VersionBannerAndTheRunGoesOn)
{
    TempDir dir;
    RunResult r = run_in(dir, {"-v", "-l"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, kBanner + kNoList + kWarn2);   // parsing went on to the chip list

    // With a valid list in place the run gets past the point where the first half of the test
    // stopped.
    write_file(dir.file("spilist.bin"), tavit_test::spilist_valid_page());
    r = run_in(dir, {"-v", "-l"});
    // rfind with position 0 can match only at the start, so this asks whether the output begins
    // with the banner.
    EXPECT_EQ(r.out.rfind(kBanner, 0), 0u) << r.out;
    EXPECT_EQ(r.out.find("process_file_fun"), std::string::npos) << r.out;
    EXPECT_TRUE(r.status == 0 || r.status == 3) << r.status;   // 3: no adapter on the empty bus

    r = run_in(dir, {"-wpa", "-v", "-adid", "q"});   // -v is not examined after -wpa
    EXPECT_EQ(r.out, "The Adapter ID isn't a Dec(q).\n" + kWarn2);
}

// One refused command line and the message it must give. The message leaves out the closing
// warning, which the loops append as kWarn2.
struct Refusal {
    std::vector<std::string> args;
    std::string message;
};

TEST(FrontendCli, EveryValueMessage)
{
    // The prefix 0x or 0X selects the Hex wording for most number options and its absence the Dec
    // wording. The four ID filters read hex either way and mark a value without prefix by a
    // leading star; -adid and -csid take decimal only, so 0x1 is refused there. -ckdata, -filldata
    // and -spicmd put the value itself where the others name the field.
    const Refusal cases[] = {
        {{"-adid", "one"}, "The Adapter ID isn't a Dec(one).\n"},
        {{"-adid", "all"}, "The Adapter ID isn't a Dec(all).\n"},
        {{"-adid", "0x1"}, "The Adapter ID isn't a Dec(0x1).\n"},
        {{"-cvid", "0x1E7G"}, "The Vendor ID isn't a Hex(0x1E7G).\n"},
        {{"-cvid", "1E7G"}, "*The Vendor ID isn't a Hex(1E7G).\n"},
        {{"-cdid", "0Xq"}, "The Device ID isn't a Hex(0Xq).\n"},
        {{"-cdid", "7A1-"}, "*The Device ID isn't a Hex(7A1-).\n"},
        {{"-csvid", "0x 1"}, "The Sub Vendor ID isn't a Hex(0x 1).\n"},
        {{"-csvid", "g"}, "*The Sub Vendor ID isn't a Hex(g).\n"},
        {{"-csdid", "0xx"}, "The Sub Device ID isn't a Hex(0xx).\n"},
        {{"-csdid", "-1"}, "*The Sub Device ID isn't a Hex(-1).\n"},
        {{"-csid", "a"}, "*The CS ID isn't a Dec(a).\n"},
        {{"-csid", "0x1"}, "*The CS ID isn't a Dec(0x1).\n"},
        {{"-csid", "2"}, "No supported this ID(2) at -csid item.\n"},
        {{"-addr", "0x10000g"}, "The address value isn't a Hex(0x10000g).\n"},
        {{"-addr", "1000h"}, "The address value isn't a Dec(1000h).\n"},
        {{"-sz", "0xSZ"}, "The size value isn't a Hex(0xSZ).\n"},
        {{"-sz", "1k"}, "The size value isn't a Dec(1k).\n"},
        {{"-ifos", "0x-1"}, "The value of input file offset isn't a Hex(0x-1).\n"},
        {{"-ifos", "+1"}, "The value of input file offset isn't a Dec(+1).\n"},
        {{"-skaddr0", "0xg"}, "The value of input skip offset isn't a Hex(0xg).\n"},
        {{"-skaddr1", "g"}, "The value of input skip offset isn't a Dec(g).\n"},
        {{"-sksz0", "0x1.0"}, "The value of input skip size isn't a Hex(0x1.0).\n"},
        {{"-sksz1", "1.0"}, "The value of input skip size isn't a Dec(1.0).\n"},
        {{"-data", "0xDATA"}, "The data value isn't a Hex(0xDATA).\n"},
        {{"-data", "DATA"}, "The data value isn't a Dec(DATA).\n"},
        {{"-mmr", "0xw"}, "The -mmr isn't a Hex(0xw).\n"},
        {{"-mmr", "3"}, "The -mmr parameter only supports 1(Byte),2(Word),4(Dword).\n"},
        {{"-mmw", "word"}, "The -mmw isn't a Dec(word).\n"},
        {{"-mmw", "0x8"}, "The -mmw parameter only supports 1(Byte),2(Word),4(Dword).\n"},
        {{"-pcir", "0xz"}, "The -pcir isn't a Hex(0xz).\n"},
        {{"-pcir", "0"}, "The -pcir parameter only supports 1(Byte),2(Word),4(Dword).\n"},
        {{"-pciw", "b"}, "The -pciw isn't a Dec(b).\n"},
        {{"-pciw", "8"}, "The -pciw parameter only supports 1(Byte),2(Word),4(Dword).\n"},
        {{"-ckdata", "0xq"}, "The 0xq isn't a Hex(0xq).\n"},
        {{"-ckdata", "q"}, "The q isn't a Dec(q).\n"},
        {{"-ckdata", "0x100"}, "The -ckdata parameter only supports 1(Byte).\n"},
        {{"-filldata", "0xff0"}, "The -filldata parameter only supports 1(Byte).\n"},
        {{"-filldata", "z"}, "The z isn't a Dec(z).\n"},
        {{"-spicmd", "0x0g"}, "The 0x0g isn't a Hex(0x0g).\n"},
        {{"-spicmd", "RDSR"}, "The RDSR isn't a Dec(RDSR).\n"},
        {{"-wbf", "absent.bin"}, "-if:The absent.bin file can't open.\n"},
    };
    TempDir dir;
    // A valid chip list is present, so that a status of 2 can come only from the value under test
    // and not from a missing list.
    write_file(dir.file("spilist.bin"), tavit_test::spilist_valid_page());
    for (const auto& c : cases) {
        RunResult r = run_in(dir, c.args);
        EXPECT_EQ(r.status, 2) << join(c.args);
        EXPECT_EQ(r.out, c.message + kWarn2) << join(c.args);
    }
}

TEST(FrontendCli, MissingChipListWhateverTheCommand)
{
    TempDir dir;
    // The lines cover no arguments at all, listing, erase, register access, a raw command and both
    // kinds of output file. Their values are valid, so the missing list is what stops them.
    const std::vector<std::vector<std::string>> lines = {
        {}, {"-l"}, {"-wpa", "-y"}, {"-se", "-addr", "0", "-sz", "0x1000", "-adid", "ALL", "-y"},
        {"-mmr", "4", "-addr", "0x100", "-sz", "4"}, {"-pcir", "4", "-addr", "0"},
        {"-spicmd", "0x05", "-sz", "1", "-r"}, {"-getparm", "p.txt"}, {"-rfb", "dump.bin", "-sz", "16"},
    };
    for (const auto& args : lines) {
        RunResult r = run_in(dir, args);
        EXPECT_EQ(r.status, 2) << join(args);
        EXPECT_EQ(r.out, kNoList + kWarn2) << join(args);
    }
    // the dump file is created by the read, which never runs
    write_file(dir.file("dump.bin"), "old contents");
    RunResult r = run_in(dir, {"-rfb", "dump.bin"});
    EXPECT_EQ(r.status, 2);
    // Opening the dump file for writing would have emptied it, so the old text shows that the run
    // stopped before that.
    EXPECT_EQ(read_file(dir.file("dump.bin")), "old contents");

    write_file(dir.file("image.bin"), std::string(4096, 'i'));
    // The image is opened and its size reported while options are parsed, which is why that line
    // comes before the refusal for the missing list.
    r = run_in(dir, {"-wbf", "image.bin", "-addr", "0", "-y"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, ">>The file name is image.bin and its size is 4096.\n" + kNoList + kWarn2);
}

TEST(FrontendCli, OnlyTheFirstRunFileIsOpened)
{
    TempDir dir;
    write_file(dir.file("spilist.bin"), tavit_test::spilist_valid_page());
    write_file(dir.file("image.bin"), "12345");
    write_file(dir.file("other.bin"), "untouched");
    // Three options here name a file. The first one decides, and the other two names must leave no
    // trace on disk.
    RunResult r = run_in(dir, {"-wbf", "image.bin", "-rfb", "other.bin", "-getparm", "p.txt"});
    EXPECT_EQ(r.out.rfind(">>The file name is image.bin and its size is 5.\n", 0), 0u) << r.out;
    EXPECT_EQ(read_file(dir.file("other.bin")), "untouched");
    // access returns 0 for an existing file, so a nonzero result means that p.txt was not created.
    EXPECT_NE(access(dir.file("p.txt").c_str(), F_OK), 0);
}

// An option that takes a value, given as the last word.
TEST(FrontendCli, ValueMissingAtTheEnd)
{
    const char* options[] = {"-adid", "-cvid", "-cdid", "-csvid", "-csdid", "-csid", "-addr", "-sz",
                             "-ifos", "-skaddr0", "-skaddr1", "-sksz0", "-sksz1", "-data", "-mmr", "-mmw",
                             "-pcir", "-pciw", "-ckdata", "-filldata", "-spicmd", "-wbf", "-rfb", "-getparm"};
    TempDir dir;
    write_file(dir.file("spilist.bin"), tavit_test::spilist_valid_page());
    for (const char* opt : options) {
        // The option under test must be the last word, since a following word would be taken as
        // its value. The -y in front takes no value itself.
        RunResult r = run_in(dir, {"-y", opt});
        EXPECT_EQ(r.status, 2) << opt;
        EXPECT_EQ(r.out, std::string("The ") + opt + " option needs a value.\n" + kWarn2) << opt;
    }
}

// A value longer than the 23-character value buffer is refused, never cut.
TEST(FrontendCli, ValueTooLong)
{
    TempDir dir;
    write_file(dir.file("spilist.bin"), tavit_test::spilist_valid_page());
    // The number is just 1 behind its leading zeros, so it would fit the address field. The
    // refusal can therefore come only from the length: 2 + 21 + 1 = 24 characters.
    const std::string long_addr = "0x" + std::string(21, '0') + "1";   // 24 characters
    RunResult r = run_in(dir, {"-addr", long_addr});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "The -addr value is too long(more than 23 characters).\n" + kWarn2);
    // These 24 digits would not fit the 16-bit ID either. The message about the length shows that
    // it is checked before the range.
    r = run_in(dir, {"-cvid", std::string(24, 'A')});
    EXPECT_EQ(r.out, "The -cvid value is too long(more than 23 characters).\n" + kWarn2);

    // 23 characters still fit; a long file name is no option value
    r = run_in(dir, {"-addr", "0x" + std::string(20, '0') + "1", "-sz", "16", "-rfb", std::string(40, 'f') + ".bin"});
    EXPECT_EQ(r.out.find("too long"), std::string::npos) << r.out;
    EXPECT_NE(r.status, 2) << r.out;
}

// A number that does not fit its field is refused instead of wrapping.
TEST(FrontendCli, NumberOutOfRange)
{
    // The ID options, -adid and -csid are limited to 16 bits and the others here to 32. 11E7A has
    // no prefix but is read as hex, so it exceeds 0xFFFF. For -ckdata the 32-bit check comes
    // first: 4294967296 gets the range message, whereas 0x100 in EveryValueMessage fits 32 bits
    // and gets the one about a single byte.
    const Refusal cases[] = {
        {{"-adid", "65536"}, "The -adid value is out of range(65536).\n"},
        {{"-csid", "65537"}, "The -csid value is out of range(65537).\n"},
        {{"-cvid", "0x10000"}, "The -cvid value is out of range(0x10000).\n"},
        {{"-cdid", "11E7A"}, "The -cdid value is out of range(11E7A).\n"},
        {{"-csvid", "100000"}, "The -csvid value is out of range(100000).\n"},
        {{"-csdid", "0x1FFFF"}, "The -csdid value is out of range(0x1FFFF).\n"},
        {{"-addr", "4294967296"}, "The -addr value is out of range(4294967296).\n"},
        {{"-addr", "0x100000000"}, "The -addr value is out of range(0x100000000).\n"},
        {{"-sz", "99999999999"}, "The -sz value is out of range(99999999999).\n"},
        {{"-ifos", "0x1000000000"}, "The -ifos value is out of range(0x1000000000).\n"},
        {{"-skaddr1", "4294967296"}, "The -skaddr1 value is out of range(4294967296).\n"},
        {{"-sksz0", "4294967296"}, "The -sksz0 value is out of range(4294967296).\n"},
        {{"-data", "0x123456789"}, "The -data value is out of range(0x123456789).\n"},
        {{"-mmr", "4294967300"}, "The -mmr value is out of range(4294967300).\n"},   // would wrap to 4
        {{"-ckdata", "4294967296"}, "The -ckdata value is out of range(4294967296).\n"},
        {{"-spicmd", "0x100000005"}, "The -spicmd value is out of range(0x100000005).\n"},
    };
    TempDir dir;
    write_file(dir.file("spilist.bin"), tavit_test::spilist_valid_page());
    for (const auto& c : cases) {
        RunResult r = run_in(dir, c.args);
        EXPECT_EQ(r.status, 2) << join(c.args);
        EXPECT_EQ(r.out, c.message + kWarn2) << join(c.args);
    }
    // the largest values that fit pass the parser
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"-adid", "65535", "-cvid", "0xFFFF", "-csdid", "00000FFFF", "-addr", "4294967295"},
             {"-sz", "0xFFFFFFFF", "-ckdata", "255", "-filldata", "0x00FF"}}) {
        // Leading zeros do not count towards the range: 00000FFFF has nine digits but is 65535,
        // and 0x00FF still fits one byte.
        RunResult r = run_in(dir, args);
        EXPECT_EQ(r.out.find("out of range"), std::string::npos) << join(args) << r.out;
        // Parser refusals end with status 2, so another status shows that the run got beyond the
        // parser, whatever it then found on the empty bus.
        EXPECT_NE(r.status, 2) << join(args);
    }
}

// An image of 4 GiB or more cannot be described by the 32-bit size.
TEST(FrontendCli, ImageOfFourGiBIsRefused)
{
    TempDir dir;
    const std::string big = dir.file("big.bin");
    write_file(big, "");
    // Growing an empty file with truncate64 leaves a hole, so the 4 GiB take almost no disk space.
    // A file system that cannot hold such a file makes the test skip, not fail.
    if (truncate64(big.c_str(), 4294967296LL) != 0)
        GTEST_SKIP() << "no sparse 4 GiB file possible here";
    RunResult r = run_in(dir, {"-wbf", "big.bin", "-addr", "0", "-y"});
    // There is no spilist.bin here, but the message is about the size alone: the image is refused
    // before the list is looked for.
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "-wbf:The big.bin file is too big(4 GiB or more).\n" + kWarn2);

    // One byte less is 4294967295, or 0xFFFFFFFF, the highest value of an unsigned 32-bit size.
    // This run passes the size check and then ends at the missing chip list.
    ASSERT_EQ(truncate64(big.c_str(), 4294967295LL), 0);   // the largest image that fits
    r = run_in(dir, {"-wbf", "big.bin", "-addr", "0", "-y"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, ">>The file name is big.bin and its size is 4294967295.\n" + kNoList + kWarn2);
}

}  // namespace
