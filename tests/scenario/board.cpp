/*
 * Prepares the folder that one scenario runs in and gives the checks access to it afterwards. The
 * constructor writes machine.toml and copies the chip list, a row's setup then adds images through
 * fill() and put(), and read() and files() show what the program left. Random contents depend on
 * the seed alone, so they repeat from run to run.
 */
#include <algorithm>
#include <filesystem>
#include <random>

#include "run_tool.h"
#include "scenario.h"

namespace scenario {

Board::Board(const std::string& dir, const std::string& machine_text) : dir_(dir)
{
    std::string text = machine_text;
    // Text without a newline is taken as a file name under tests/cli/data, so an inline machine
    // needs at least one newline, even if it is a single line.
    if (text.find('\n') == std::string::npos)
        text = tavit_test::read_file(std::string(TAVIT_SOURCE_DIR) + "/tests/cli/data/" + machine_text);
    tavit_test::write_file(path("machine.toml"), text);
    tavit_test::copy_file(std::string(TAVIT_BINARY_DIR) + "/spilist.bin", path("spilist.bin"));
}

std::string Board::read(const std::string& name) const { return tavit_test::read_file(path(name)); }
void Board::put(const std::string& name, const std::string& data) const { tavit_test::write_file(path(name), data); }

std::string Board::fill(const std::string& name, size_t size, unsigned seed) const
{
    std::string data = random_bytes(size, seed);
    put(name, data);
    return data;
}

std::vector<std::string> Board::files(const std::string& sub) const
{
    std::vector<std::string> names;
    const std::filesystem::path folder = sub.empty() ? dir_ : path(sub);
    for (const auto& e : std::filesystem::directory_iterator(folder)) {
        const std::string name = e.path().filename().string();
        if (name == ".tavit-sim" || name == "stats.json")   // tavit-sim's adapter locks, the runners' statistics
            continue;
        // a chip's status bits kept beside its image are the board's, as the image is
        const std::string kept = ".status";
        if (name.size() > kept.size() && name.compare(name.size() - kept.size(), kept.size(), kept) == 0 &&
            std::filesystem::exists(folder / name.substr(0, name.size() - kept.size())))
            continue;
        names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::string random_bytes(size_t n, unsigned seed)
{
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto& c : s)
        c = char(gen());
    return s;
}

std::vector<Program>& programs()
{
    // Built on the first call, so the runners' global RegisterProgram objects can add themselves
    // whatever order the source files are initialised in.
    static std::vector<Program> p;
    return p;
}

}  // namespace scenario
