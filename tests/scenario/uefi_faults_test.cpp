// The UEFI program when firmware services fail: efi-run makes the host
// service fail (EFI_RUN_FAULTS) and the program must answer with its
// message and status, never crash, and write no file nobody named.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "run_tool.h"
#include "scenario.h"

#if defined(TAVIT_EFI_RUN_BIN) && defined(TAVIT_EFI_BIN)
namespace {

struct FaultCase {
    const char* name;
    const char* faults;
    std::vector<std::string> args;
    std::string status;
    std::vector<std::string> out;
    const char* kept = nullptr;   // an existing file the run must leave as it was
};

TEST(UefiFaults, FailingServices)
{
    const FaultCase cases[] = {
        {"configuration fails", "configuration", {"-l"}, "0x8000000000000003", {"Not Found...3\n", "No Adapter Found."}},
        {"configuration unsupported: buses 0-255", "config-unsupported", {"-l", "-cdid", "7a1e"}, "0x0000000000000000",
         {"00. Ven:DevID=1e7a:7a1e"}},
        {"buffer too small, enlarged", "locate-small", {"-l", "-cdid", "7a1e"}, "0x0000000000000000",
         {"Buffer is tool small.\n", "00. Ven:DevID=1e7a:7a1e"}},
        {"no root bridge", "locate-none", {"-l"}, "0x8000000000000003", {"Not Found...2\n", "No Adapter Found."}},
        {"three root bridges", "bridges=3", {"-l", "-cdid", "7a1e"}, "0x0000000000000000",
         {"HandleCount=3\n", "00. Ven:DevID=1e7a:7a1e"}},
        {"file read fails: no chip list", "file-read", {"-l"}, "0x0000000000000000", {}},
        {"dump write fails", "file-write", {"-cdid", "7a1e", "-rfb", "d.bin", "-addr", "0", "-sz", "0x100"}, "0x8000000000000005",
         {"Adapter 0 cs1 read 00000000-000000ff: FAILED at 00000000"}},
        {"pool exhausted at once", "pool=0", {"-l"}, "0x8000000000000009", {}},
        {"not started from the shell", "no-params", {"-l"}, "0x8000000000000015",
         {"InitShellApp: Application not started from Shell\n"}},
        {"no shell", "no-shell", {"-l"}, "0x8000000000000015", {"InitShellApp: Shell environment interfaces not found\n"}},
        {"string package refused", "hii", {"-l"}, "0x8000000000000009", {}},
        // a directory takes one 4 KiB cluster: the write erases its range, then cannot read the image
        {"image is a directory", "", {"-cdid", "7a1e", "-wbf", "adir", "-addr", "0", "-y"}, "0x8000000000000005",
         {">>The file name is adir and its size is 4096.\n", "=>Read Attribute(10)\n",
          "Read image file is fail!!(00000000, 00001000)"}},
        {"dump into a directory", "", {"-cdid", "7a1e", "-rfb", "adir", "-addr", "0", "-sz", "0x100", "-y"},
         "0x8000000000000005", {"=>Write Attribute(10)\n", "Write dump file is fail!!(00000000, 00000100)"}},
        // an existing dump file that cannot be cut to length 0 is not written into
        {"dump file cannot be truncated", "file-setinfo", {"-cdid", "7a1e", "-rfb", "old.bin", "-addr", "0", "-sz", "0x100"},
         "0x8000000000000002", {"=>fopen error(f)\n", ">>The old.bin file can't open.\n"}, "old.bin"},
    };
    for (const FaultCase& c : cases) {
        SCOPED_TRACE(c.name);
        tavit_test::TempDir dir;
        scenario::Board b(dir.path(), "exec-families.toml");
        mkdir(b.path("adir").c_str(), 0755);
        const std::string older(0x3000, 'o');
        if (c.kept)
            b.put(c.kept, older);
        tavit_test::RunOptions o;
        o.cwd = dir.path();
        o.env["TAVIT_SIM_MACHINE"] = b.machine();
        o.env["EFI_RUN_FAULTS"] = c.faults;
        o.stdin_closed = true;
        std::vector<std::string> a{TAVIT_EFI_BIN};
        a.insert(a.end(), c.args.begin(), c.args.end());
        tavit_test::RunResult r = tavit_test::run_tool(TAVIT_EFI_RUN_BIN, a, o);
        ASSERT_NE(r.err.find("efi-run: status "), std::string::npos) << r.err << r.out;
        EXPECT_EQ(r.err.substr(r.err.find("efi-run: status ") + 16, 18), c.status) << r.out;
        std::string out;
        for (size_t i = 0; i < r.out.size(); ++i)
            if (!(r.out[i] == '\r' && i + 1 < r.out.size() && r.out[i + 1] == '\n'))
                out += r.out[i];
        size_t at = 0;
        for (const std::string& s : c.out) {
            size_t p = out.find(s, at);
            EXPECT_NE(p, std::string::npos) << "missing: " << s << "\n" << out;
            if (p != std::string::npos)
                at = p + s.size();
        }
        if (c.kept)
            EXPECT_TRUE(b.read(c.kept) == older);
    }
}

}  // namespace
#endif
