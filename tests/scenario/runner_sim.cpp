// tavit-sim in the scenario table: the Linux program on the emulated machine.
#include "run_tool.h"
#include "scenario.h"

#ifdef TAVIT_SIM_BIN
namespace {

scenario::Outcome run_sim(const scenario::Board& b, const std::vector<std::string>& args, const std::string& keys)
{
    tavit_test::RunOptions o;
    o.cwd = b.dir();
    o.env["TAVIT_SIM_MACHINE"] = b.machine();
    o.env["TAVIT_SIM_STATS"] = b.path("stats.json");   // virtual time, for the rows that check it
    if (keys.empty())
        o.stdin_closed = true;
    else
        o.stdin_data = keys;
    tavit_test::RunResult r = tavit_test::run_tool(TAVIT_SIM_BIN, args, o);
    scenario::Outcome out;
    out.ran = !r.timed_out && r.status >= 0 && r.status < 128;
    out.result = r.status;
    out.status = std::to_string(r.status);
    out.out = r.out;
    out.diagnostics = r.err;
    return out;
}

scenario::RegisterProgram g_sim({"sim", run_sim, [](int n) { return std::to_string(n & 0xFF); }, "\n"});

}  // namespace
#endif
