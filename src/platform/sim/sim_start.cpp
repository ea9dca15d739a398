// Starts the emulated machine before the tool's main() runs (so that its
// first discovery already sees the generated tree) and stops it at exit.
#include <cstdio>
#include <cstdlib>

#include "sim_platform.h"

namespace {

struct SimMachineLifetime {
    SimMachineLifetime()
    {
        std::string error;
        if (!tavit_sim_start(std::getenv("TAVIT_SIM_MACHINE"), &error)) {
            std::fprintf(stderr, "tavit-sim: %s\n", error.c_str());
            std::exit(1);
        }
    }
    ~SimMachineLifetime() { tavit_sim_stop(); }
};

SimMachineLifetime g_sim_machine;

}  // namespace
