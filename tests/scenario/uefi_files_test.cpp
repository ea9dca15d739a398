// The UEFI program's files through efi-run, whose shell works as the
// firmware's does (OpenFileList expands '*', '?' and '[...]'): a name is one
// file, an output file replaces the named one only when its command
// finished, sizes and offsets are 64-bit, and the image is read through
// before anything is erased.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "run_tool.h"
#include "scenario.h"

#if defined(TAVIT_EFI_RUN_BIN) && defined(TAVIT_EFI_BIN)
namespace {

struct EfiRun {
    std::string status;
    std::string out;
};

EfiRun run_efi(const scenario::Board& b, const std::vector<std::string>& args, const std::string& faults = "")
{
    tavit_test::RunOptions o;
    o.cwd = b.dir();
    o.env["TAVIT_SIM_MACHINE"] = b.machine();
    o.env["EFI_RUN_FAULTS"] = faults;
    o.stdin_closed = true;
    std::vector<std::string> a{TAVIT_EFI_BIN};
    a.insert(a.end(), args.begin(), args.end());
    tavit_test::RunResult r = tavit_test::run_tool(TAVIT_EFI_RUN_BIN, a, o);
    EfiRun got;
    size_t p = r.err.find("efi-run: status ");
    EXPECT_NE(p, std::string::npos) << r.err << r.out;
    if (p != std::string::npos)
        got.status = r.err.substr(p + 16, 18);
    for (size_t i = 0; i < r.out.size(); ++i)
        if (!(r.out[i] == '\r' && i + 1 < r.out.size() && r.out[i + 1] == '\n'))
            got.out += r.out[i];
    return got;
}

const char kOk[] = "0x0000000000000000";
const char kRefused[] = "0x8000000000000002";
const std::vector<std::string> kBoard{"halmi.bin",    "korvu-lite.bin", "korvu-orgn.bin", "korvu-plus.bin",
                                      "luska.bin",    "machine.toml",   "sovra.bin",      "spilist.bin"};

std::vector<std::string> with(std::vector<std::string> names)
{
    names.insert(names.end(), kBoard.begin(), kBoard.end());
    std::sort(names.begin(), names.end());
    return names;
}

// exec-families.toml; the KORVU-ORGN chip (7a1e, 512 KiB) is the one written
struct Files {
    tavit_test::TempDir dir;
    scenario::Board b{dir.path(), "exec-families.toml"};
    std::string chip = b.fill("korvu-orgn.bin", 0x80000, 31);
    Files()
    {
        unsigned seed = 40;
        for (const char* other : {"korvu-lite.bin", "sovra.bin", "luska.bin", "halmi.bin"})
            b.fill(other, 0x80000, seed++);
        b.fill("korvu-plus.bin", 0x100000, seed);
    }
};

TEST(UefiFiles, ANameIsOneFileNeverAPattern)
{
    struct Case {
        const char* name;
        std::vector<std::string> present;   // files made before, each holding its own name
        std::vector<std::string> args;
        std::string status;
        std::vector<std::string> out;
        std::vector<std::string> after;     // the folder afterwards, besides the board
        const char* dump = nullptr;         // the file that holds the dump of 0x0-0xFF
    };
    const Case cases[] = {
        {"an image named by a pattern is refused", {"a.bin", "b.bin"},
         {"-cdid", "7a1e", "-wbf", "*.bin", "-addr", "0", "-y"}, kRefused,
         {"=>*.bin: a file name cannot hold '*' or '?'.\n", "-if:The *.bin file can't open.\n"}, {"a.bin", "b.bin"}},
        {"a dump named by a pattern is refused and cuts nothing", {"a.dat", "b.dat", "c.dat"},
         {"-cdid", "7a1e", "-rfb", "*.dat", "-addr", "0", "-sz", "0x100"}, kRefused,
         {"=>*.dat: a file name cannot hold '*' or '?'.\n", ">>The *.dat file can't open.\n"},
         {"a.dat", "b.dat", "c.dat"}},
        {"brackets are part of the name: new1.bin is not touched", {"new1.bin"},
         {"-cdid", "7a1e", "-rfb", "new[1].bin", "-addr", "0", "-sz", "0x100"}, kOk,
         {"\nRead file is successful!!\n"}, {"new1.bin", "new[1].bin"}, "new[1].bin"},
        {"an image new[1].bin is not new1.bin", {"new1.bin"},
         {"-cdid", "7a1e", "-wbf", "new[1].bin", "-addr", "0", "-y"}, kRefused,
         {"-if:The new[1].bin file can't open.\n"}, {"new1.bin"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Files f;
        for (const std::string& p : c.present)
            f.b.put(p, p + std::string(0x1000, '.'));
        EfiRun r = run_efi(f.b, c.args);
        EXPECT_EQ(r.status, c.status) << r.out;
        size_t at = 0;
        for (const std::string& s : c.out) {
            size_t p = r.out.find(s, at);
            EXPECT_NE(p, std::string::npos) << "missing: " << s << "\n" << r.out;
            at = p == std::string::npos ? at : p + s.size();
        }
        EXPECT_EQ(f.b.files(), with(c.after));
        for (const std::string& p : c.present)
            EXPECT_TRUE(f.b.read(p) == p + std::string(0x1000, '.')) << p;
        if (c.dump)
            EXPECT_TRUE(f.b.read(c.dump) == f.chip.substr(0, 0x100));
        EXPECT_TRUE(f.b.read("korvu-orgn.bin") == f.chip);
    }
}

// A dump replaces the earlier one only as a whole: when the firmware cannot
// delete the older file it stays, and when the new one cannot take its name
// the new contents are kept under their own name and the message says where.
TEST(UefiFiles, StagedDumpWhenTheShellRefuses)
{
    const std::string older(0x3000, 'o');
    {
        Files f;
        f.b.put("old.bin", older);
        EfiRun r = run_efi(f.b, {"-cdid", "7a1e", "-rfb", "old.bin", "-addr", "0", "-sz", "0x100"}, "delete-fail=old.bin");
        EXPECT_EQ(r.status, kRefused) << r.out;
        EXPECT_NE(r.out.find("The old.bin file can't be replaced (2).\n"), std::string::npos) << r.out;
        EXPECT_TRUE(f.b.read("old.bin") == older);
        EXPECT_EQ(f.b.files(), with({"old.bin"}));
    }
    {
        Files f;
        f.b.put("old.bin", older);
        EfiRun r = run_efi(f.b, {"-cdid", "7a1e", "-rfb", "old.bin", "-addr", "0", "-sz", "0x100"}, "file-rename");
        EXPECT_EQ(r.status, kRefused) << r.out;
        EXPECT_NE(r.out.find("The old.bin file can't be put in place (f): its new contents are in "
                             "old.bin.tavit-0.\n"),
                  std::string::npos)
            << r.out;
        EXPECT_TRUE(f.b.read("old.bin.tavit-0") == f.chip.substr(0, 0x100));
        EXPECT_EQ(f.b.files(), with({"old.bin.tavit-0"}));
    }
}

// Whichever pool allocation fails, the earlier dump is either left as it was
// or replaced by the whole new one, and no temporary file stays behind.
TEST(UefiFiles, OutOfPoolNeverLosesTheEarlierDump)
{
    const std::string older(0x3000, 'o');
    unsigned done = 0;
    for (unsigned n = 0; n < 400 && done == 0; ++n) {
        SCOPED_TRACE("pool=" + std::to_string(n));
        tavit_test::TempDir dir;
        scenario::Board b(dir.path(), "[[controller]]\nlocation = \"0000:03:00.0\"\nid = \"1e7a:7a1e\"\n"
                                      "family = \"korvu-orgn\"\n[controller.spi]\nchip = \"W25Q40\"\n"
                                      "image = \"chip.bin\"\n");
        std::string chip = b.fill("chip.bin", 0x80000, 36);
        b.put("old.bin", older);
        EfiRun r = run_efi(b, {"-rfb", "old.bin", "-addr", "0", "-sz", "0x2000"}, "pool=" + std::to_string(n));
        std::string after = b.read("old.bin");
        EXPECT_TRUE(after == older || after == chip.substr(0, 0x2000)) << r.out;
        EXPECT_EQ(b.files(), (std::vector<std::string>{"chip.bin", "machine.toml", "old.bin", "spilist.bin"}))
            << r.out;
        if (r.status == kOk && after != older)
            done = n;
    }
    EXPECT_GT(done, 0u) << "no allocation limit let the dump through";
}

// Sizes and file offsets beyond 32 bits: the files are sparse.
TEST(UefiFiles, ImagesOfTwoAndFourGiB)
{
    {
        Files f;
        f.b.put("big.bin", "");
        ASSERT_EQ(truncate(f.b.path("big.bin").c_str(), 0x100001000ll), 0);
        EfiRun r = run_efi(f.b, {"-cdid", "7a1e", "-wbf", "big.bin", "-addr", "0", "-y"});
        EXPECT_EQ(r.status, kRefused) << r.out;
        EXPECT_NE(r.out.find("-wbf:The big.bin file is too big(4 GiB or more).\n"), std::string::npos) << r.out;
        EXPECT_TRUE(f.b.read("korvu-orgn.bin") == f.chip);
    }
    {
        Files f;
        std::string part = scenario::random_bytes(0x1000, 34);
        f.b.put("big.bin", "");
        ASSERT_EQ(truncate(f.b.path("big.bin").c_str(), 0x80000000ll), 0);
        FILE* fp = std::fopen(f.b.path("big.bin").c_str(), "ab");
        ASSERT_NE(fp, nullptr);
        std::fwrite(part.data(), 1, part.size(), fp);
        std::fwrite("tail", 1, 4, fp);
        std::fclose(fp);
        EfiRun r = run_efi(f.b, {"-cdid", "7a1e", "-wbf", "big.bin", "-addr", "0x3000", "-ifos", "0x80000000", "-sz",
                              "0x1000", "-y"});
        EXPECT_EQ(r.status, kOk) << r.out;
        EXPECT_NE(r.out.find(">>The file name is big.bin and its size is 2147487748.\n"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("\nWrite file is successful!!\n"), std::string::npos) << r.out;
        std::string want = f.chip;
        want.replace(0x3000, 0x1000, part);
        EXPECT_TRUE(f.b.read("korvu-orgn.bin") == want);
    }
}

// An image that cannot be read through stops the write before the erase.
TEST(UefiFiles, UnreadableImageErasesNothing)
{
    Files f;
    f.b.fill("data.bin", 0x2800, 35);
    EfiRun r = run_efi(f.b, {"-cdid", "7a1e", "-wbf", "data.bin", "-addr", "0x1000", "-y"}, "read-fail=data.bin");
    EXPECT_NE(r.out.find(">>The file name is data.bin and its size is 10240.\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\nRead image file is fail!!(00000000, 00001000)\nThe image can't be read: the flash is "
                         "not changed.\n"),
              std::string::npos)
        << r.out;
    EXPECT_TRUE(f.b.read("korvu-orgn.bin") == f.chip);
}

}  // namespace
#endif
