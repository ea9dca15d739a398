// Runs every row of the scenario table on every registered program.
#include <gtest/gtest.h>

#include <cctype>

#include "run_tool.h"
#include "scenario.h"

namespace {

using scenario::Expect;
using scenario::Program;
using scenario::Scenario;

struct Case {
    size_t program;
    size_t row;
};

// googletest evaluates ValuesIn after main has started, when the runners' global objects have
// registered, so programs() is complete here.
std::vector<Case> cases()
{
    std::vector<Case> c;
    for (size_t p = 0; p < scenario::programs().size(); ++p)
        for (size_t r = 0; r < scenario::table().size(); ++r)
            c.push_back({p, r});
    return c;
}

class ScenarioTable : public ::testing::TestWithParam<Case> {};

TEST_P(ScenarioTable, Runs)
{
    const Program& prog = scenario::programs()[GetParam().program];
    const Scenario& row = scenario::table()[GetParam().row];
    tavit_test::TempDir dir;
    scenario::Board board(dir.path(), row.machine);
    std::map<std::string, std::string> before;
    if (row.setup)
        row.setup(board, before);

    // An `on` entry replaces row.expect whole and is not merged with it: texts that still apply to
    // that program must be repeated in the entry.
    auto diff = row.on.find(prog.name);
    const Expect& want = diff != row.on.end() ? diff->second : row.expect;

    scenario::Outcome got = prog.run(board, row.args, row.keys);
    ASSERT_TRUE(got.ran) << got.diagnostics << got.out;
    EXPECT_EQ(got.result, want.result) << got.out;
    EXPECT_EQ(got.status, prog.status_of(want.result));
    // Each search starts behind the previous match. A text that is not found leaves `at` alone, so
    // the later ones are still looked for and reported.
    size_t at = 0;
    for (const std::string& s : want.out) {
        size_t p = got.out.find(s, at);
        EXPECT_NE(p, std::string::npos) << "missing (in order): " << s << "\n--- output:\n" << got.out;
        if (p != std::string::npos)
            at = p + s.size();
    }
    for (const std::string& s : want.absent)
        EXPECT_EQ(got.out.find(s), std::string::npos) << "unexpected: " << s << "\n--- output:\n" << got.out;
    if (row.check && !want.skip_files)
        row.check({board, prog, before});
}

std::string name_of(const ::testing::TestParamInfo<Case>& info)
{
    // googletest takes letters, digits and underscores here and wants unique names, so two rows
    // must not differ in punctuation alone: "a-b" and "a_b" would collide.
    std::string n = scenario::programs()[info.param.program].name + "_" + scenario::table()[info.param.row].name;
    for (char& c : n)
        if (!isalnum((unsigned char)c))
            c = '_';
    return n;
}

INSTANTIATE_TEST_SUITE_P(AllPrograms, ScenarioTable, ::testing::ValuesIn(cases()), name_of);

}  // namespace
