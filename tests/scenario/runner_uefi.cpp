// tavit.efi in the scenario table: the UEFI program run by efi-run on the
// same emulated machine.  Its console's line ends ("\r\n") are read as "\n";
// its status is the EFI status efi-run reports (the error bit plus n).
#include <cstdio>

#include "run_tool.h"
#include "scenario.h"

#if defined(TAVIT_EFI_RUN_BIN) && defined(TAVIT_EFI_BIN)
namespace {

std::string efi_status(int n)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "0x%016llx", n ? 0x8000000000000000ull | unsigned(n) : 0ull);
    return buf;
}

scenario::Outcome run_uefi(const scenario::Board& b, const std::vector<std::string>& args, const std::string& keys)
{
    tavit_test::RunOptions o;
    o.cwd = b.dir();
    o.env["TAVIT_SIM_MACHINE"] = b.machine();
    o.env["TAVIT_SIM_STATS"] = b.path("stats.json");   // virtual time, for the rows that check it
    if (keys.empty())
        o.stdin_closed = true;
    else
        o.stdin_data = keys;
    std::vector<std::string> a{TAVIT_EFI_BIN};
    a.insert(a.end(), args.begin(), args.end());
    tavit_test::RunResult r = tavit_test::run_tool(TAVIT_EFI_RUN_BIN, a, o);
    scenario::Outcome out;
    out.diagnostics = r.err;
    size_t p = r.err.find("efi-run: status ");
    if (r.timed_out || p == std::string::npos)
        return out;
    out.ran = true;
    out.status = r.err.substr(p + 16, 18);
    unsigned long long s = std::strtoull(out.status.c_str(), nullptr, 16);
    out.result = s == 0 ? 0 : (s >> 63) ? int(s & 0xFFFF) : -1;
    for (size_t i = 0; i < r.out.size(); ++i)
        if (!(r.out[i] == '\r' && i + 1 < r.out.size() && r.out[i + 1] == '\n'))
            out.out += r.out[i];
    return out;
}

scenario::RegisterProgram g_uefi({"uefi", run_uefi, efi_status, "\r\n"});

}  // namespace
#endif
