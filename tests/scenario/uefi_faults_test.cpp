// The UEFI program when firmware services fail: efi-run makes the host
// service fail (EFI_RUN_FAULTS) and the program must answer with its
// message and status, never crash, and write no file nobody named.
#include <gtest/gtest.h>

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

void run_cases(const FaultCase* cases, size_t n)
{
    for (size_t k = 0; k < n; ++k) {
        const FaultCase& c = cases[k];
        SCOPED_TRACE(c.name);
        tavit_test::TempDir dir;
        scenario::Board b(dir.path(), "exec-families.toml");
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
        // the earlier dump stays
        {"dump write fails", "file-write", {"-cdid", "7a1e", "-rfb", "old.bin", "-addr", "0", "-sz", "0x100"},
         "0x8000000000000005", {"\nWrite dump file is fail!!(00000000, 00000100)\n",
                                "Adapter 0 cs1 read 00000000-000000ff: FAILED at 00000000"}, "old.bin"},
        {"pool exhausted at once", "pool=0", {"-l"}, "0x8000000000000009", {}},
        {"not started from the shell", "no-params", {"-l"}, "0x8000000000000015",
         {"InitShellApp: Application not started from Shell\n"}},
        {"no shell", "no-shell", {"-l"}, "0x8000000000000015", {"InitShellApp: Shell environment interfaces not found\n"}},
        {"string package refused", "hii", {"-l"}, "0x8000000000000009", {}},
        // without the PCI I/O protocol the register BAR's length is not known
        {"BAR length unknown", "no-pci-io", {"-cdid", "7a1e", "-mmw", "4", "-addr", "0x2000", "-data", "1"},
         "0x0000000000000000", {"\nThe length of the register BAR 5 is not known: nothing is done.\n"}},
    };
    run_cases(cases, sizeof cases / sizeof cases[0]);
}

// The shell's command line as the program takes it: nothing of it is
// dropped, and every refusal says why.
TEST(UefiFaults, CommandLine)
{
    // a long path leaves no room for the option after it in the 1 KiB
    // argument buffer
    const std::string path = std::string(491, 'a') + ".bin";
    const FaultCase cases[] = {
        {"option past the argument buffer", "", {"-wbf", path, "-addr", "0", "-y", "-ifos", "0x10"},
         "0x8000000000000002", {"The command line is too long: -ifos and what follows do not fit"}},
        {"22nd option", "",
         {"-se", "-wpa", "-y", "-l", "-bp", "-ne", "-nochk", "-v", "-r", "-w", "-addr", "0", "-sz", "1", "-adid",
          "0", "-cvid", "1e7a", "-cdid", "7a1e", "-csid", "1", "-data", "0", "-csvid", "1e7a", "-csdid", "7a1e",
          "-ifos", "0", "-mmr", "4", "-pcir", "4"},
         "0x8000000000000002", {"The command line is too long: -pcir and what follows do not fit"}},
        {"flag without its value", "", {"-l", "-csid"}, "0x8000000000000002", {"The -csid option needs a value.\n"}},
        // the protection advice works here too
        {"raw SPI status read", "", {"-cdid", "7a1e", "-spicmd", "0x05", "-sz", "1", "-r"}, "0x0000000000000000",
         {"Get SPI CMD(5) = 0x"}},
    };
    run_cases(cases, sizeof cases / sizeof cases[0]);
}

}  // namespace
#endif
