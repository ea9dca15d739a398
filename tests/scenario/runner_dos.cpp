// TAVIT.EXE in the scenario table: the real DOS program run by dos-run (a
// 16-bit x86 emulator acting as DOS, BIOS and PC) on the emulated machine.
#include "run_tool.h"
#include "scenario.h"

#if defined(TAVIT_DOS_EXE) && defined(TAVIT_DOS_RUN_BIN)
namespace {

std::string without_cr(const std::string& s)
{
    std::string o;
    o.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i)
        if (!(s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n'))
            o += s[i];
    return o;
}

scenario::Outcome run_dos(const scenario::Board& b, const std::vector<std::string>& args, const std::string& keys)
{
    tavit_test::RunOptions o;
    o.cwd = b.dir();
    o.env["TAVIT_SIM_MACHINE"] = b.machine();
    o.env["TAVIT_SIM_STATS"] = b.path("stats.json");   // virtual time, for the rows that check it
    // The rows' keys answer prompts, typed ahead: the program's break checks
    // take an Esc only and leave other keys for the prompts.
    if (keys.empty())
        o.stdin_closed = true;
    else
        o.stdin_data = keys;
    std::vector<std::string> a = {TAVIT_DOS_EXE};
    a.insert(a.end(), args.begin(), args.end());
    tavit_test::RunResult r = tavit_test::run_tool(TAVIT_DOS_RUN_BIN, a, o);
    scenario::Outcome out;
    // 255: the program faulted inside the emulator; 1: dos-run could not start it
    out.ran = !r.timed_out && r.status >= 0 && r.status < 128 && r.status != 1;
    out.result = r.status;
    out.status = std::to_string(r.status);
    out.out = without_cr(r.out);
    out.diagnostics = r.err;
    return out;
}

scenario::RegisterProgram g_dos({"dos", run_dos, [](int n) { return std::to_string(n & 0xFF); }, "\r\n"});

}  // namespace
#endif
