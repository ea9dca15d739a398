// The scenario table shared by every program of the tool: each row is one
// command line on one emulated machine with what must come of it; each
// program joins through a runner that starts it on that machine.  Where a
// program must behave differently (its statuses, flags it refuses, the line
// ends of its parameter script, a message of its own), the row says so in
// its `on` map, keyed by the program's name; everything else is expected of
// every program alike.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace scenario {

// A folder with the machine file, the chip list and the chips' images.
class Board {
public:
    Board(const std::string& dir, const std::string& machine_text);
    std::string path(const std::string& name) const { return dir_ + "/" + name; }
    std::string read(const std::string& name) const;
    void put(const std::string& name, const std::string& data) const;
    // `size` random bytes (from `seed`) into `name`; returns them.
    std::string fill(const std::string& name, size_t size, unsigned seed) const;
    // the names in the folder (or in its subfolder `sub`), sorted; tavit-sim's
    // folder of adapter locks is left out
    std::vector<std::string> files(const std::string& sub = "") const;
    const std::string& dir() const { return dir_; }
    std::string machine() const { return path("machine.toml"); }

private:
    std::string dir_;
};

// What a program run gives back, in the table's terms.
struct Outcome {
    bool ran = false;        // false: the runner could not start the program
    int result = -1;         // the common code's result n (0, 2, 3, 9, ...)
    std::string status;      // the program's own form of it ("2", "0x8000000000000002")
    std::string out;         // console text, line ends as "\n"
    std::string diagnostics; // runner's own text, for failure messages
};

// One program of the tool as the table sees it.
struct Program {
    std::string name;                         // key of the rows' `on` maps: "sim", "uefi", "dos"
    // runs `args` in the board's folder on its machine; `keys` are typed
    std::function<Outcome(const Board&, const std::vector<std::string>& args, const std::string& keys)> run;
    // the program's form of result n
    std::function<std::string(int n)> status_of;
    // line end of the parameter script
    std::string script_line_end;
};

struct Expect {
    int result = 0;
    std::vector<std::string> out;     // must appear in this order
    std::vector<std::string> absent;  // must not appear
    bool skip_files = false;          // the row's file check does not apply
};

struct Context {
    const Board& board;
    const Program& program;
    const std::map<std::string, std::string>& before;  // images as set up
};

struct Scenario {
    std::string name;
    std::string machine;                                   // file of tests/cli/data, or inline text
    std::function<void(const Board&, std::map<std::string, std::string>&)> setup;
    std::vector<std::string> args;
    std::string keys;
    Expect expect;
    std::function<void(const Context&)> check;             // files afterwards (gtest assertions)
    std::map<std::string, Expect> on;                      // per-program differences
};

const std::vector<Scenario>& table();
// Registered runners; each program's runner file adds itself.
std::vector<Program>& programs();

struct RegisterProgram {
    explicit RegisterProgram(Program p) { programs().push_back(std::move(p)); }
};

std::string random_bytes(size_t n, unsigned seed);

}  // namespace scenario
