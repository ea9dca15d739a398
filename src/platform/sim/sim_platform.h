// The emulator platform of tavit-sim (and of in-process tests): starts an
// emulated machine, publishes it as a sysfs-like tree for the shared Linux
// discovery code (TAVIT_SYSFS_ROOT), and serves BAR mapping, register
// accesses and delays from it.
#pragma once

#include <memory>
#include <string>

#include "machine.h"

// Starts the machine of `machine_path` (null or empty: the built-in machine,
// images under .tavit-sim/ in the working directory).  A running machine is
// stopped first.  false with *error naming the file and the key.
bool tavit_sim_start(const char* machine_path, std::string* error);
// Starts a machine the caller built.
bool tavit_sim_start_machine(std::unique_ptr<emu::Machine> machine, std::string* error);
// Writes the statistics to TAVIT_SIM_STATS (when set), removes the generated
// tree and flushes and releases the flash images.  Harmless when stopped.
void tavit_sim_stop();

emu::Machine* tavit_sim_machine();
// The generated device directory (what TAVIT_SYSFS_ROOT names); "" when stopped.
const std::string& tavit_sim_sysfs_root();
// Writes the statistics of the running machine as JSON to `path`.
bool tavit_sim_write_stats(const std::string& path, std::string* error);
