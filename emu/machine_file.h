// Machine files (TOML): timing, controllers and their flash chips.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "machine.h"

namespace emu {

// The largest machine file read: far above any real machine (a controller
// with both chips and a few faults takes well under 1 KiB), and a bound on
// what a wrong path such as /dev/zero can make the reader take in.
constexpr size_t kMachineFileMaxBytes = 1024 * 1024;

// Reads a machine file; image paths are relative to the file's folder.
// A folder, or a file of more than kMachineFileMaxBytes, is refused.
// null with *error = "<file>: <key>: <what>" (or "<file>:<line>:<col>: ..."
// for a syntax error).
std::unique_ptr<Machine> load_machine_file(const std::string& path, std::string* error);

// The same from text; `source` names it in messages, `base_dir` resolves
// relative image paths ("" = current directory).
std::unique_ptr<Machine> load_machine_text(const std::string& text, const std::string& source,
                                           const std::string& base_dir, std::string* error);

// The built-in machine: one KORVU_PLUS 1e7a:7a13 at 0000:03:00.0 with a
// 1 MiB W25Q80 whose image is .tavit-sim/korvu-spi.bin under `dir`
// ("" = current directory; the folder is created when missing).
std::unique_ptr<Machine> builtin_machine(const std::string& dir, std::string* error);
extern const char kBuiltinMachineText[];

}  // namespace emu
