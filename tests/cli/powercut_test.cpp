// Power cuts during an image write that keeps bytes on both sides of its
// range, on SPI, LUSKA NOR and HALMI NOR: the emulated machine loses power
// at chosen points of the run (TAVIT_SIM_POWER_CUT), and after every cut
// each byte outside the range must be in the flash or in a rescue file whose
// description (TAVRSnnn.TXT) is right.  A cut right after the erase of a
// partly covered unit leaves exactly the erased kept bytes in the rescue
// file, and the command its description gives puts them back.
//
// The cut points: every phase boundary of the write (the events of the
// erase commands and of the first program after each, found in the uncut
// run's statistics), one event either side of each, and a stride of eight
// over the whole run.
#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "run_tool.h"

#ifdef TAVIT_SIM_BIN

namespace {

using tavit_test::RunOptions;
using tavit_test::RunResult;
using tavit_test::TempDir;

constexpr int kPowerCutStatus = 99;   // the emulator's, docs/emulator.md
constexpr uint32_t kAddr = 0x21000;   // inside the unit 0x20000-0x2FFFF
constexpr uint32_t kSize = 0x14000;   // ends inside the unit 0x30000-0x3FFFF
const char kSuccess[] = "\nWrite file is successful!!\n";

struct Target {
    const char* name;
    const char* family;
    const char* id;
    bool nor;
    const char* chip;
    uint32_t size;
};

const Target kTargets[] = {
    {"spi", "korvu-plus", "1e7a:7a13", false, "MX25L1605D", 0x200000},
    {"luska-nor", "luska", "1e7a:7a04", true, "K8P2815UQB", 0x400000},
    {"halmi-nor", "halmi", "1e7a:7a01", true, "MX29LV400CB", 0x80000},
};

void PrintTo(const Target& t, std::ostream* os) { *os << t.name; }

bool has(const std::string& s, const std::string& what) { return s.find(what) != std::string::npos; }

std::string random_bytes(size_t n, uint32_t seed)
{
    std::mt19937 g(seed);
    std::string s(n, '\0');
    for (auto& c : s)
        c = static_cast<char>(g() & 0xFF);
    return s;
}

// The number after "key": in the statistics, or the list after it.
uint64_t stat_number(const std::string& json, const std::string& key)
{
    size_t at = json.find("\"" + key + "\": ");
    return at == std::string::npos ? 0 : std::strtoull(json.c_str() + at + key.size() + 4, nullptr, 10);
}

std::vector<uint64_t> stat_list(const std::string& json, const std::string& key)
{
    std::vector<uint64_t> v;
    size_t at = json.find("\"" + key + "\": [");
    if (at == std::string::npos)
        return v;
    const char* p = json.c_str() + at + key.size() + 5;
    while (*p && *p != ']') {
        char* end;
        v.push_back(std::strtoull(p, &end, 10));
        p = end;
        while (*p == ',' || *p == ' ')
            ++p;
    }
    return v;
}

// A rescue file with what its description says.
struct Rescue {
    std::string name, bytes, adapter, command;
    int chip_select = -1;
    uint32_t address = 0, length = 0;
};

class PowerCut : public ::testing::TestWithParam<Target> {
protected:
    void SetUp() override
    {
        const Target& t = GetParam();
        tavit_test::copy_file(std::string(TAVIT_BINARY_DIR) + "/spilist.bin", dir.file("spilist.bin"));
        tavit_test::write_file(dir.file("m.toml"), std::string("[[controller]]\nlocation = \"0000:03:00.0\"\nid = \"") +
                                                       t.id + "\"\nfamily = \"" + t.family + "\"\n" +
                                                       (t.nor ? "[controller.nor]\n" : "[controller.spi]\n") +
                                                       "chip = \"" + t.chip + "\"\nimage = \"flash.bin\"\n");
        before = random_bytes(t.size, 0x5EED);
        // random, with a 32-bit word sum of 0 (the HALMI image check)
        image = random_bytes(kSize, 0x1A6E);
        uint32_t sum = 0;
        for (uint32_t i = 0; i + 4 < kSize; i += 4)
            sum += static_cast<uint8_t>(image[i]) | static_cast<uint8_t>(image[i + 1]) << 8 |
                   static_cast<uint8_t>(image[i + 2]) << 16 | static_cast<uint32_t>(static_cast<uint8_t>(image[i + 3])) << 24;
        uint32_t last = 0u - sum;
        for (int k = 0; k < 4; k++)
            image[kSize - 4 + k] = static_cast<char>(last >> (8 * k));
        tavit_test::write_file(dir.file("img.bin"), image);
    }

    RunResult run(std::vector<std::string> args, uint64_t cut = 0, const char* stats = nullptr,
                  const char* program = TAVIT_SIM_BIN, const char* lead = nullptr)
    {
        if (GetParam().nor && std::find(args.begin(), args.end(), "-csid") == args.end()) {
            args.push_back("-csid");
            args.push_back("0");
        }
        if (lead)
            args.insert(args.begin(), lead);
        RunOptions o;
        o.cwd = dir.path();
        o.env["TAVIT_SIM_MACHINE"] = dir.file("m.toml");
        if (cut)
            o.env["TAVIT_SIM_POWER_CUT"] = std::to_string(cut);
        if (stats)
            o.env["TAVIT_SIM_STATS"] = dir.file(stats);
        for (const auto& e : extra_env)
            o.env[e.first] = e.second;
        o.stdin_closed = true;
        RunResult r = tavit_test::run_tool(program, args, o);
        r.out.erase(std::remove(r.out.begin(), r.out.end(), '\r'), r.out.end());   // the UEFI console's CR LF
        return r;
    }

    RunResult write(uint64_t cut = 0, const char* stats = nullptr, const char* program = TAVIT_SIM_BIN,
                    const char* lead = nullptr)
    {
        char a[16];
        snprintf(a, sizeof a, "0x%x", kAddr);
        return run({"-wbf", "img.bin", "-addr", a, "-y"}, cut, stats, program, lead);
    }

    // The flash as before, no rescue file.
    void reset()
    {
        tavit_test::write_file(dir.file("flash.bin"), before);
        for (const std::string& n : names())
            if (n.compare(0, 5, "TAVRS") == 0)
                std::remove(dir.file(n).c_str());
    }

    std::vector<std::string> names()
    {
        std::vector<std::string> v;
        if (DIR* d = opendir(dir.path().c_str())) {
            while (struct dirent* e = readdir(d))
                v.push_back(e->d_name);
            closedir(d);
        }
        return v;
    }

    // Every rescue file with its description; a .BIN without its .TXT or the
    // other way round fails the test.
    std::vector<Rescue> rescues()
    {
        std::vector<Rescue> v;
        for (const std::string& n : names()) {
            if (n.size() != 12 || n.compare(0, 5, "TAVRS") != 0)
                continue;
            std::string stem = n.substr(0, 9);
            std::string other = stem + (n.compare(9, 3, "BIN") == 0 ? "TXT" : "BIN");
            std::ifstream probe(dir.file(other));
            EXPECT_TRUE(probe.good()) << n << " without " << other;
            if (n.compare(9, 3, "BIN") != 0)
                continue;
            Rescue r;
            r.name = n;
            r.bytes = tavit_test::read_file(dir.file(n));
            std::istringstream text(tavit_test::read_file(dir.file(stem + "TXT")));
            std::string line;
            while (std::getline(text, line)) {
                if (!line.empty() && line.back() == '\r')
                    line.pop_back();
                if (line.compare(0, 13, "Adapter: PCI ") == 0)
                    r.adapter = line.substr(13, line.find(',') - 13);
                else if (line.compare(0, 13, "Chip select: ") == 0)
                    r.chip_select = std::atoi(line.c_str() + 13);
                else if (line.compare(0, 14, "Chip address: ") == 0)
                    r.address = static_cast<uint32_t>(std::strtoul(line.c_str() + 14, nullptr, 0));
                else if (line.compare(0, 8, "Length: ") == 0)
                    r.length = static_cast<uint32_t>(std::strtoul(line.c_str() + 8, nullptr, 0));
                else if (has(line, "write them back with: "))
                    r.command = line.substr(line.find("with: ") + 6);
            }
            v.push_back(r);
        }
        return v;
    }

    // What every cut must leave: each rescue file described rightly and
    // holding the bytes as they were, and each byte outside the range in the
    // flash or in a rescue file.
    std::vector<Rescue> check_after_cut(const std::string& what)
    {
        SCOPED_TRACE(what);
        const Target& t = GetParam();
        std::vector<Rescue> rs = rescues();
        std::vector<bool> covered(before.size(), false);
        for (const Rescue& r : rs) {
            SCOPED_TRACE(r.name);
            // the UEFI and DOS programs name no PCI domain
            EXPECT_TRUE(r.adapter == "0000:03:00.0" || r.adapter == "03:00.0") << r.adapter;
            EXPECT_EQ(r.chip_select, t.nor ? 0 : 1);
            EXPECT_EQ(r.bytes.size(), r.length);
            EXPECT_TRUE(r.address + uint64_t(r.length) <= kAddr || r.address >= kAddr + kSize)
                << "a rescue file of bytes inside the range";
            if (r.address + uint64_t(r.length) > before.size()) {
                ADD_FAILURE() << "a rescue file past the end of the chip";
                continue;
            }
            EXPECT_TRUE(r.bytes == before.substr(r.address, r.length)) << "the rescue file holds other bytes";
            char cmd[96];
            snprintf(cmd, sizeof cmd, "-wbf %s -addr 0x%x -bdf 03:00.0 -csid %d%s", r.name.c_str(), r.address,
                     t.nor ? 0 : 1, std::string(t.family) == "halmi" ? " -nochk" : "");
            EXPECT_EQ(r.command, cmd);
            for (uint32_t k = 0; k < r.length; k++)
                covered[r.address + k] = true;
        }
        std::string now = tavit_test::read_file(dir.file("flash.bin"));
        EXPECT_EQ(now.size(), before.size());
        for (size_t i = 0; i < now.size() && i < before.size(); i++) {
            if ((i < kAddr || i >= kAddr + kSize) && now[i] != before[i] && !covered[i]) {
                ADD_FAILURE() << "byte 0x" << std::hex << i << " outside the range lost, in no rescue file";
                break;
            }
        }
        return rs;
    }

    // The write run whole from the flash as before: its events, and those of
    // its erases and of the first program after each.  The unit of the start,
    // then the unit of the end: two erases, each followed by the programming
    // back of its kept bytes.
    struct Timeline {
        uint64_t total = 0;
        std::vector<uint64_t> erases, programs;
    };
    void uncut_write(Timeline* tl)
    {
        reset();
        RunResult full = write(0, "stats.json");
        ASSERT_EQ(full.status, 0) << full.out << full.err;
        ASSERT_TRUE(has(full.out, kSuccess)) << full.out;
        std::string stats = tavit_test::read_file(dir.file("stats.json"));
        tl->total = stat_number(stats, "events");
        tl->erases = stat_list(stats, "erase_events");
        tl->programs = stat_list(stats, "program_after_erase_events");
        ASSERT_EQ(tl->erases.size(), 2u) << stats;
        ASSERT_EQ(tl->programs.size(), 2u) << stats;
    }

    TempDir dir;
    std::string before, image;
    std::map<std::string, std::string> extra_env;   // for every run
};

TEST_P(PowerCut, NothingOutsideTheRangeIsLost)
{
    const Target& t = GetParam();
    Timeline tl;
    ASSERT_NO_FATAL_FAILURE(uncut_write(&tl));
    EXPECT_TRUE(rescues().empty()) << "a rescue file left after a write that ended";
    const uint64_t total = tl.total;
    const std::vector<uint64_t>& erases = tl.erases;
    const std::vector<uint64_t>& programs = tl.programs;
    ASSERT_GT(total, programs[1]);

    std::set<uint64_t> cuts = {1, total};
    for (uint64_t k = 1; k < 8; k++)
        cuts.insert(total * k / 8);
    for (uint64_t e : erases)
        cuts.insert({e - 1, e, e + 1});
    for (uint64_t p : programs)
        cuts.insert({p - 1, p, p + 1});

    for (uint64_t cut : cuts) {
        reset();
        RunResult r = write(cut);
        std::string what = std::string(t.name) + ", power cut at event " + std::to_string(cut);
        ASSERT_EQ(r.status, kPowerCutStatus) << what << "\n" << r.out << r.err;
        EXPECT_TRUE(has(r.err, "power cut at event " + std::to_string(cut))) << r.err;
        if (has(r.out, kSuccess))   // the power went after the write ended
            EXPECT_EQ(tavit_test::read_file(dir.file("flash.bin")).compare(kAddr, kSize, image), 0) << what;
        std::vector<Rescue> rs = check_after_cut(what);
        // Write-ahead: when an erase command is about to reach the chip, the
        // bytes it takes are on the disk already.
        for (size_t u = 0; u < erases.size(); u++) {
            if (cut != erases[u])
                continue;
            uint32_t lo = u == 0 ? 0x20000 : kAddr + kSize;
            bool saved = false;
            for (const Rescue& x : rs)
                saved = saved || x.address == lo;
            EXPECT_TRUE(saved) << what << ": no rescue file before the erase of the unit of 0x" << std::hex << lo;
        }
    }
}

// Right after the erase of the unit that holds the start, before anything is
// programmed back: the rescue file holds exactly the bytes that the erase
// took, and its command puts them back.  The UEFI program on efi-run takes
// the same power cut and writes the same rescue file.
TEST_P(PowerCut, RescueFileRightAfterTheEraseGivesTheBytesBack)
{
    struct Program {
        const char* name;
        const char* path;
        const char* lead;
    };
    std::vector<Program> programs = {{"tavit-sim", TAVIT_SIM_BIN, nullptr}};
#if defined(TAVIT_EFI_RUN_BIN) && defined(TAVIT_EFI_BIN) && !defined(__SANITIZE_ADDRESS__)
    programs.push_back({"efi-run tavit.efi", TAVIT_EFI_RUN_BIN, TAVIT_EFI_BIN});
#endif
    for (const Program& p : programs) {
        std::string what = std::string(GetParam().name) + ", " + p.name + ", right after the first erase";
        SCOPED_TRACE(what);
        reset();
        RunResult full = write(0, "stats.json", p.path, p.lead);
        ASSERT_EQ(full.status, 0) << full.out << full.err;
        std::vector<uint64_t> after_erase =
            stat_list(tavit_test::read_file(dir.file("stats.json")), "program_after_erase_events");
        ASSERT_FALSE(after_erase.empty());

        reset();
        RunResult r = write(after_erase[0], nullptr, p.path, p.lead);
        ASSERT_EQ(r.status, kPowerCutStatus) << r.out << r.err;
        std::vector<Rescue> rs = check_after_cut(what);
        ASSERT_EQ(rs.size(), 1u);
        const Rescue& lost = rs[0];
        EXPECT_EQ(lost.address, 0x20000u);
        EXPECT_EQ(lost.length, kAddr - 0x20000u);
        std::string now = tavit_test::read_file(dir.file("flash.bin"));
        EXPECT_EQ(now.substr(lost.address, lost.length), std::string(lost.length, '\xFF'))
            << "the unit is not erased";

        // The command of the description, as the user runs it when the
        // power is back.
        std::vector<std::string> args;
        std::istringstream words(lost.command);
        for (std::string w; words >> w;)
            args.push_back(w);
        args.push_back("-y");
        RunResult back = run(args, 0, nullptr, p.path, p.lead);
        EXPECT_TRUE(has(back.out, kSuccess)) << back.out;
        now = tavit_test::read_file(dir.file("flash.bin"));
        for (size_t i = 0; i < now.size(); i++) {
            if ((i < kAddr || i >= kAddr + kSize) && now[i] != before[i]) {
                ADD_FAILURE() << "byte 0x" << std::hex << i << " outside the range not given back";
                break;
            }
        }
    }
}

// SIGINT, SIGTERM and SIGHUP are the user's break: sent at counted points of
// the same write (TAVIT_SIM_SIGNAL, the events of the power cut), and by
// timeout(1) after a few real delays, the run stops at its next safe point,
// never between an erase and the programming back of the kept bytes: no byte
// outside the range changes, no rescue file stays, one stop line names the
// signal, and no success line.  A second SIGINT while the kept bytes are
// being programmed back is deferred as well.  A read stopped by a signal
// removes its staged file and keeps the earlier dump.
TEST_P(PowerCut, SignalsStopTheRunWithNothingLost)
{
    const Target& t = GetParam();
    Timeline tl;
    ASSERT_NO_FATAL_FAILURE(uncut_write(&tl));
    const uint64_t total = tl.total;
    const std::vector<uint64_t>& erases = tl.erases;
    const std::vector<uint64_t>& programs = tl.programs;

    auto check = [&](const RunResult& r, const std::string& what, const char* name) {
        SCOPED_TRACE(what);
        EXPECT_FALSE(has(r.out, kSuccess)) << r.out;
        EXPECT_TRUE(has(r.out, std::string("\nStopped by ") + name)) << r.out;
        // before any change: not carried out; after it: failed
        EXPECT_EQ(r.status, has(r.out, std::string("Stopped by ") + name + " before") ? 6 : 5) << r.out;
        EXPECT_TRUE(rescues().empty()) << "a rescue file left: the kept bytes were programmed back";
        std::string now = tavit_test::read_file(dir.file("flash.bin"));
        ASSERT_EQ(now.size(), before.size());
        EXPECT_TRUE(now.compare(0, kAddr, before, 0, kAddr) == 0) << "changed below the range";
        EXPECT_TRUE(now.compare(kAddr + kSize, std::string::npos, before, kAddr + kSize, std::string::npos) == 0)
            << "changed above the range";
        for (const std::string& n : names())   // no staged file (the emulator's .tavit-sim folder aside)
            EXPECT_TRUE(n[0] == '.' || n.find(".tavit-") == std::string::npos) << n;
    };

    const struct {
        const char* signal;   // TAVIT_SIM_SIGNAL, without its event
        const char* name;     // as the stop line names it
    } kinds[] = {{"INT", "SIGINT"}, {"TERM", "SIGTERM"}, {"HUP", "SIGHUP"}};
    // at the first event (the search for adapters), right at each erase of a
    // unit with kept bytes, just after it (its kept bytes not yet back), at
    // the programming back, and in the middle of the write
    std::vector<uint64_t> points = {1, erases[0], erases[0] + 1, programs[0], erases[1] + 1, programs[1],
                                    total / 2};
    for (size_t i = 0; i < points.size(); i++) {
        const auto& k = kinds[i % 3];
        std::string what = std::string(t.name) + ", " + k.signal + " at event " + std::to_string(points[i]);
        reset();
        extra_env["TAVIT_SIM_SIGNAL"] = std::string(k.signal) + "@" + std::to_string(points[i]);
        check(write(), what, k.name);
    }
    // a second SIGINT while the kept bytes are being programmed back
    reset();
    extra_env["TAVIT_SIM_SIGNAL"] = "INT@" + std::to_string(erases[0] + 1) + ",INT@" + std::to_string(programs[0] + 2);
    check(write(), std::string(t.name) + ", SIGINT twice in the hold", "SIGINT");
    extra_env.clear();

    // real signals from outside, after a few delays: the run either ended
    // before (a whole write) or stopped with nothing lost
    const char* delays[] = {"0.01", "0.05", "0.2"};
    for (size_t i = 0; i < 3; i++) {
        reset();
        char a[16];
        snprintf(a, sizeof a, "0x%x", kAddr);
        RunResult r = run({"--preserve-status", "-s", kinds[i].signal, delays[i], TAVIT_SIM_BIN, "-wbf", "img.bin",
                           "-addr", a, "-y"},
                          0, nullptr, "/usr/bin/timeout");
        std::string what = std::string(t.name) + ", timeout -s " + kinds[i].signal + " " + delays[i];
        if (r.status == 0 && has(r.out, kSuccess))
            EXPECT_EQ(tavit_test::read_file(dir.file("flash.bin")).compare(kAddr, kSize, image), 0) << what;
        else if (r.status > 128)   // the signal came before the program had started: nothing was done
            EXPECT_TRUE(r.out.empty() && tavit_test::read_file(dir.file("flash.bin")) == before) << what << r.out;
        else
            check(r, what, kinds[i].name);
    }

    // a read: the staged dump goes, the earlier one stays
    reset();
    RunResult whole = run({"-rfb", "dump.bin", "-addr", "0", "-sz", "0x40000"}, 0, "read.json");
    ASSERT_EQ(whole.status, 0) << whole.out;
    const uint64_t read_events = stat_number(tavit_test::read_file(dir.file("read.json")), "events");
    tavit_test::write_file(dir.file("dump.bin"), "an earlier dump");
    extra_env["TAVIT_SIM_SIGNAL"] = "TERM@" + std::to_string(read_events / 2);
    RunResult r = run({"-rfb", "dump.bin", "-addr", "0", "-sz", "0x40000"});
    extra_env.clear();
    EXPECT_EQ(r.status, 5) << r.out;
    EXPECT_TRUE(has(r.out, "\nStopped by SIGTERM at read address ")) << r.out;
    EXPECT_TRUE(has(r.out, ": stopped by SIGTERM at ")) << r.out;
    EXPECT_EQ(tavit_test::read_file(dir.file("dump.bin")), "an earlier dump");
    for (const std::string& n : names())
        EXPECT_TRUE(n[0] == '.' || n.find(".tavit-") == std::string::npos) << n;
}

INSTANTIATE_TEST_SUITE_P(All, PowerCut, ::testing::ValuesIn(kTargets),
                         [](const ::testing::TestParamInfo<Target>& i) {
                             std::string n = i.param.name;
                             for (char& c : n)
                                 if (c == '-')
                                     c = '_';
                             return n;
                         });

}  // namespace

#endif
