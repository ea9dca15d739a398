// Runs one of the project's programs as a user would: arguments, environment,
// working directory and standard input; collects standard output, standard
// error and the exit status.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace tavit_test {

struct RunResult {
    int status = -1;          // exit status, or 128 + signal
    std::string out;          // standard output
    std::string err;          // standard error
    bool timed_out = false;
};

constexpr int kHangLimitMs = 600000;

struct RunOptions {
    std::string cwd;                              // empty: current directory
    std::map<std::string, std::string> env;       // added to / replacing the environment
    std::string stdin_data;                       // fed to standard input (then closed)
    bool stdin_closed = false;                    // standard input closed at start
    bool use_pty = false;                         // standard input/output on a terminal
    // A guard against a hung program, not a speed check: ten minutes, far
    // beyond the slowest run of any test in the slowest build (sanitizers, or
    // i386 through an instruction-set emulator) on a loaded two-core machine.
    // Tests that mean "the tool ends" bound the emulator's virtual time.
    int timeout_ms = kHangLimitMs;
};

// TAVIT_TEST_RUN_LOG names a file to which every run appends one line: its
// real time in milliseconds, the program and its arguments (how the real-time
// margins of the tests are measured).
RunResult run_tool(const std::string& program, const std::vector<std::string>& args,
                   const RunOptions& opts = RunOptions());

// A fresh temporary directory, removed with its contents when destroyed.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }
private:
    std::string path_;
};

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& data);
bool copy_file(const std::string& from, const std::string& to);

// A number of the emulator's statistics (TAVIT_SIM_STATS JSON); 0 when the
// key is missing.
unsigned long long stat_value(const std::string& json, const char* key);

}  // namespace tavit_test
