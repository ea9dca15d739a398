// The fault matrix: every fault kind of the emulator on every family and
// flash kind, for image write, read into a file, sector erase and chip erase,
// run as a user would through tavit-sim and, where they are built, through the
// UEFI program (tavit.efi run by efi-run on the same emulated machine) and the
// DOS program (TAVIT.EXE run by dos-run, whose polling waits run ahead of the
// timer).  Each case checks what a user must be able to trust whatever the
// hardware does:
//   - a success line only when the flash (or the dump) holds exactly what was
//     asked;
//   - no byte outside the requested range changed;
//   - a failure is reported (never silent) and ends with exit status 5, a
//     success with 0; the last line of the command is its verdict;
//   - the run ends: every wait has a budget.
// Setting FAULTMATRIX_REPORT to a file appends one line per case (program,
// target, fault, operation, outcome, virtual time, real time, what held) for
// the documentation.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "run_tool.h"

#ifdef TAVIT_SIM_BIN

namespace {

using tavit_test::RunOptions;
using tavit_test::RunResult;
using tavit_test::TempDir;

// A program of the tool as the matrix runs it.
struct Program {
    const char* name;          // "sim", "uefi", "dos"
    const char* binary;
    const char* lead;          // first argument (the application efi-run loads), or null
    int refused_machine;       // exit status when the machine file is refused
    bool fast_waits;           // dos-run: waits that only poll run ahead
};

const Program kSim{"sim", TAVIT_SIM_BIN, nullptr, 1, false};
// The UEFI program runs the matrix in the optimised builds.  In the sanitizer
// build only its host harness would be instrumented (tavit.efi itself is the
// same image), at the cost of a quarter of the test command's time on two
// cores; the tool's own code is checked there through tavit-sim.
#if defined(TAVIT_EFI_RUN_BIN) && defined(TAVIT_EFI_BIN) && !defined(__SANITIZE_ADDRESS__)
#define FAULTMATRIX_UEFI 1
#endif
#ifdef FAULTMATRIX_UEFI
const Program kUefi{"uefi", TAVIT_EFI_RUN_BIN, TAVIT_EFI_BIN, 125, false};
#endif
#if defined(TAVIT_DOS_RUN_BIN) && defined(TAVIT_DOS_EXE)
const Program kDos{"dos", TAVIT_DOS_RUN_BIN, TAVIT_DOS_EXE, 1, true};
#endif

// Runs the program; its console's line ends ("\r\n" on UEFI and DOS) are read as "\n".
RunResult run_program(const Program& p, const std::vector<std::string>& args, const RunOptions& o)
{
    std::vector<std::string> a;
    if (p.lead)
        a.push_back(p.lead);
    a.insert(a.end(), args.begin(), args.end());
    RunOptions opts = o;
    if (p.fast_waits && std::getenv("DOS_RUN_FAST_WAITS") == nullptr)
        opts.env["DOS_RUN_FAST_WAITS"] = "1";
    RunResult r = tavit_test::run_tool(p.binary, a, opts);
    std::string out;
    for (size_t i = 0; i < r.out.size(); ++i)
        if (!(r.out[i] == '\r' && i + 1 < r.out.size() && r.out[i + 1] == '\n'))
            out += r.out[i];
    r.out = out;
    return r;
}

// The verdict: the last line of the command's work on the adapter (the
// tear-down after it may still print, as the second shutdown of a HALMI
// chip select that found no chip does).
std::string last_line(const std::string& out)
{
    size_t start = out.rfind("\nAdapter 0 cs");
    if (start == std::string::npos)
        return "";
    start++;
    size_t end = out.find('\n', start);
    return out.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// One flash on one controller.  SPI chips are all 512 KiB parts, a different
// make on each family; the LUSKA NOR part is the smallest 16-bit JEDEC part of
// the catalogue (4 MiB), the HALMI one a 512 KiB byte-mode CFI part.
struct Target {
    const char* name;
    const char* family;
    const char* pci_id;
    bool nor;
    const char* chip;   // TOML of the chip key(s)
    uint32_t size;
};

const Target kTargets[] = {
    {"korvu-orgn/spi", "korvu-orgn", "1e7a:7a1e", false, "chip = \"W25X40\"", 0x80000},
    {"korvu-lite/spi", "korvu-lite", "1e7a:7a15", false, "chip = \"MX25L4005\"", 0x80000},
    {"korvu-plus/spi", "korvu-plus", "1e7a:7a13", false, "chip = \"W25Q40\"", 0x80000},
    {"sovra/spi", "sovra", "1e7a:7a0a", false, "chip = \"GD25Q40\"", 0x80000},
    {"luska/spi", "luska", "1e7a:7a06", false, "chip = \"EN25F40\"", 0x80000},
    {"halmi/spi", "halmi", "1e7a:7a01", false, "chip = \"AT25DF041A\"", 0x80000},
    {"luska/nor-x16", "luska", "1e7a:7a04", true, "chip = \"K8P2815UQB\"", 0x400000},
    {"halmi/nor-cfi", "halmi", "1e7a:7a01", true, "chip = \"MX29LV400CB\"", 0x80000},
};

// Every fault kind; program-fail and erase-fail also as a failure that
// never goes away (`times` far above the write's retries).
struct Fault {
    const char* label;
    const char* kind;
    unsigned times;   // 0: the kind's default
};

const Fault kFaults[] = {
    {"stuck", "stuck", 0},
    {"program-fail", "program-fail", 0},
    {"program-fail-always", "program-fail", 100000},
    {"erase-fail", "erase-fail", 0},
    {"erase-fail-always", "erase-fail", 100000},
    {"busy-forever", "busy-forever", 0},
    {"engine-stuck", "engine-stuck", 0},
    {"no-answer", "no-answer", 0},
    {"wrong-id", "wrong-id", 0},
};

enum Op { kWrite, kRead, kSectorErase, kChipErase };
const char* const kOpNames[] = {"write", "read", "sector-erase", "chip-erase"};

// The operated ranges.  The write and the read start and end inside erase
// units, so that the erase before a write must keep the bytes around it; the
// sector erase covers whole sectors of every part (4 KiB SPI sectors, 64 KiB
// NOR sectors from 0x10000 up).
const uint32_t kWriteAddr = 0x10100, kWriteSize = 0x2EC0;
const uint32_t kEraseAddr = 0x10000, kEraseSize = 0x10000;

// Where the fault sits: inside the operated range.  For the sector erase it is
// the range start, the address every driver's erase command carries; elsewhere
// an even byte (a 16-bit NOR word starts there) well inside the range.
uint32_t fault_address(Op op) { return op == kSectorErase ? kEraseAddr : kWriteAddr + 0x1234; }

// Every wait of the tool has a budget, so a run ends within a bounded stretch
// of hardware time whatever the chip does: a chip busy for ever costs at most
// a few hundred seconds of emulated time (the slowest case, a whole-chip erase
// of the HALMI NOR part, about 310 s).  This is what "the run ends" means and
// it is asserted on the emulator's virtual clock, which does not depend on the
// build or the machine.  Real time is only guarded against a hang
// (run_tool's limit).
const unsigned long long kVirtualLimitNs = 1200ULL * 1000000000ULL;

// What a correct tool must do, as far as the fault decides it.
enum Expect { kMustSucceed, kMustFail, kEither };

Expect expectation(const Target& t, const std::string& fault, Op op)
{
    if (fault == "no-answer" || fault == "wrong-id")
        return kMustFail;   // no chip identified: nothing may be done
    if (fault == "stuck")   // bit 0 of one byte never programs; erases still work
        return op == kWrite ? kMustFail : kMustSucceed;
    if (fault == "program-fail")   // one program fails once: the write retries it
        return kMustSucceed;
    if (fault == "program-fail-always")
        return op == kWrite ? kMustFail : kMustSucceed;
    if (fault == "erase-fail")     // one erase fails once: the write's roll-back erases again
        return op == kRead || op == kWrite ? kMustSucceed : kMustFail;
    if (fault == "erase-fail-always")
        return op == kRead ? kMustSucceed : kMustFail;
    if (fault == "busy-forever")   // the first program or erase never ends
        return op == kRead ? kMustSucceed : kMustFail;
    // engine-stuck: the first engine command at the fault address never ends.
    if (!t.nor)
        return kMustFail;          // every SPI access of the range goes through the engine
    if (op == kRead)
        return kMustSucceed;       // NOR reads go through the window, not the engine
    if (op == kChipErase)
        return kMustSucceed;       // no chip-erase cycle addresses the fault byte
    return kMustFail;
}

struct Case {
    const Program* program;
    const Target* target;
    const Fault* fault;
    Op op;
};

void PrintTo(const Case& c, std::ostream* os)
{
    *os << c.program->name << " " << c.target->name << " " << c.fault->label << " " << kOpNames[c.op];
}

std::string case_name(const testing::TestParamInfo<Case>& info)
{
    std::string s = std::string(info.param.target->name) + "_" + info.param.fault->label + "_" + kOpNames[info.param.op];
    for (char& c : s)
        if (!isalnum(static_cast<unsigned char>(c)))
            c = '_';
    return s;
}

std::vector<Case> all_cases(const Program* p)
{
    std::vector<Case> v;
    for (const Target& t : kTargets)
        for (const Fault& f : kFaults)
            for (int op = kWrite; op <= kChipErase; op++)
                v.push_back(Case{p, &t, &f, static_cast<Op>(op)});
    return v;
}

std::string hex(uint32_t v)
{
    char b[16];
    std::snprintf(b, sizeof b, "0x%x", v);
    return b;
}

std::string random_bytes(size_t n, uint32_t seed)
{
    std::mt19937 g(seed);
    std::string s(n, '\0');
    for (auto& c : s)
        c = static_cast<char>(g() & 0xFF);
    return s;
}

// The image to write: random, byte at the fault address with bit 0 clear (a
// stuck bit 0 there must show), and its little-endian 32-bit word sum 0 (the
// HALMI check).
std::string make_image()
{
    std::string img = random_bytes(kWriteSize, 0xF17E);
    img[fault_address(kWrite) - kWriteAddr] = 0x5A;
    uint32_t sum = 0;
    for (size_t i = 0; i + 4 < img.size(); i += 4)
        sum += static_cast<uint32_t>(static_cast<uint8_t>(img[i])) |
               static_cast<uint32_t>(static_cast<uint8_t>(img[i + 1])) << 8 |
               static_cast<uint32_t>(static_cast<uint8_t>(img[i + 2])) << 16 |
               static_cast<uint32_t>(static_cast<uint8_t>(img[i + 3])) << 24;
    uint32_t last = 0u - sum;
    for (int k = 0; k < 4; k++)
        img[img.size() - 4 + k] = static_cast<char>(last >> (8 * k));
    return img;
}

std::string fault_toml(const Target& t, const Fault& f, uint32_t at)
{
    const std::string fault = f.kind;
    std::string s = std::string("[[controller.") + (t.nor ? "nor" : "spi") + ".faults]]\nkind = \"" + fault + "\"\n";
    if (f.times != 0)
        s += "times = " + std::to_string(f.times) + "\n";
    if (fault == "stuck")
        s += "address = " + hex(at) + "\nmask = 0x01\n";
    else if (fault == "program-fail" || fault == "erase-fail" || fault == "engine-stuck")
        s += "address = " + hex(at) + "\n";
    else if (fault == "wrong-id")
        s += t.nor ? "id = 0x12345678\n" : "id = 0x123456\n";
    return s;
}

bool has(const std::string& s, const char* what) { return s.find(what) != std::string::npos; }

// The first offset where a and b differ outside [lo, hi), or -1.
long first_change_outside(const std::string& a, const std::string& b, uint64_t lo, uint64_t hi)
{
    if (a.size() != b.size())
        return 0;
    for (size_t i = 0; i < a.size(); i++)
        if ((i < lo || i >= hi) && a[i] != b[i])
            return static_cast<long>(i);
    return -1;
}

void report_line(const Program& p, const Target& t, const Fault& f, const char* op, const std::string& outcome,
                 unsigned long long vns, double real_s, const std::string& held)
{
    const char* path = std::getenv("FAULTMATRIX_REPORT");
    if (path == nullptr || *path == '\0')
        return;
    char line[600];
    int n = std::snprintf(line, sizeof line, "%s|%s|%s|%s|%s|%.4g|%.2f|%s\n", p.name, t.name, f.label, op,
                          outcome.c_str(), vns / 1e9, real_s, held.c_str());
    if (n < 0 || n >= static_cast<int>(sizeof line))
        return;
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT, 0644);
    if (fd >= 0) {
        if (write(fd, line, static_cast<size_t>(n)) != n) {
        }
        close(fd);
    }
}

void report(const Case& c, const std::string& outcome, unsigned long long vns, double real_s,
            const std::string& held)
{
    report_line(*c.program, *c.target, *c.fault, kOpNames[c.op], outcome, vns, real_s, held);
}

class FaultMatrix : public testing::TestWithParam<Case> {};

TEST_P(FaultMatrix, HoldsItsPromises)
{
    const Case& c = GetParam();
    const Target& t = *c.target;
    const std::string fault = c.fault->label;
    const uint32_t at = fault_address(c.op);
    TempDir dir;

    tavit_test::copy_file(std::string(TAVIT_BINARY_DIR) + "/spilist.bin", dir.file("spilist.bin"));
    std::string m = "[[controller]]\nlocation = \"0000:03:00.0\"\nid = \"" + std::string(t.pci_id) +
                    "\"\nfamily = \"" + t.family + "\"\n[controller." + (t.nor ? "nor" : "spi") + "]\n" + t.chip +
                    "\nimage = \"flash.bin\"\n" + fault_toml(t, *c.fault, at);
    tavit_test::write_file(dir.file("m.toml"), m);
    const std::string before = random_bytes(t.size, t.size ^ 0x5A5A);
    tavit_test::write_file(dir.file("flash.bin"), before);
    const std::string image = make_image();
    tavit_test::write_file(dir.file("img.bin"), image);

    std::vector<std::string> args;
    switch (c.op) {
    case kWrite: args = {"-wbf", "img.bin", "-addr", hex(kWriteAddr), "-y"}; break;
    case kRead: args = {"-rfb", "out.bin", "-addr", hex(kWriteAddr), "-sz", hex(kWriteSize), "-y"}; break;
    case kSectorErase: args = {"-se", "-addr", hex(kEraseAddr), "-sz", hex(kEraseSize), "-y"}; break;
    case kChipErase: args = {"-wpa", "-y"}; break;
    }
    if (t.nor) {   // the NOR chip is on chip select 0
        args.push_back("-csid");
        args.push_back("0");
    }

    RunOptions o;
    o.cwd = dir.path();
    o.env["TAVIT_SIM_MACHINE"] = dir.file("m.toml");
    o.env["TAVIT_SIM_STATS"] = dir.file("stats.json");
    o.stdin_closed = true;
    auto t0 = std::chrono::steady_clock::now();
    RunResult r = run_program(*c.program, args, o);
    double real_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const std::string log = "output:\n" + r.out + "\nerrors:\n" + r.err;

    // HALMI has no NOR command engine: the emulator refuses the fault.
    if (t.nor && fault == "engine-stuck" && std::string(t.family) == "halmi") {
        EXPECT_EQ(r.status, c.program->refused_machine) << log;
        EXPECT_TRUE(has(r.err, "engine-stuck: family halmi has no NOR command engine")) << log;
        EXPECT_TRUE(tavit_test::read_file(dir.file("flash.bin")) == before);
        report(c, "not applicable (no NOR engine)", 0, real_s, "machine file refused");
        return;
    }

    if (r.timed_out)
        report(c, "HANG", 0, real_s, "NO END WITHIN THE REAL-TIME LIMIT");
    ASSERT_FALSE(r.timed_out) << "no end within " << tavit_test::kHangLimitMs / 1000 << " s of real time\n" << log;
    const unsigned long long vns = tavit_test::stat_value(tavit_test::read_file(dir.file("stats.json")), "virtual_ns");
    EXPECT_LE(vns, kVirtualLimitNs) << "the run took " << vns / 1000000000ULL << " s of emulated time\n" << log;
    const std::string after = tavit_test::read_file(dir.file("flash.bin"));
    ASSERT_EQ(after.size(), before.size());
    const bool no_chip = has(r.out, "No supported dev inteface...");

    // What was asked, and whether the flash or the dump holds it.
    uint64_t lo = 0, hi = 0;   // the range the command may change
    bool exact = false;
    bool claims = false;       // the command says it succeeded
    switch (c.op) {
    case kWrite: {
        lo = kWriteAddr;
        hi = kWriteAddr + kWriteSize;
        exact = after.compare(lo, kWriteSize, image) == 0;
        claims = has(r.out, "\nWrite file is successful!!\n");
        break;
    }
    case kRead: {
        exact = tavit_test::read_file(dir.file("out.bin")) == before.substr(kWriteAddr, kWriteSize);
        claims = has(r.out, "\nRead file is successful!!\n");
        break;
    }
    case kSectorErase: {
        lo = kEraseAddr;
        hi = kEraseAddr + kEraseSize;
        exact = after.substr(lo, kEraseSize).find_first_not_of('\xFF') == std::string::npos;
        // The sector erase has no success line: silence after the progress
        // lines is how it reports success.
        claims = !no_chip && !has(r.out, "fail") && !has(r.out, "Fail") && !has(r.out, "timeout");
        break;
    }
    case kChipErase: {
        lo = 0;
        hi = t.size;
        exact = after.find_first_not_of('\xFF') == std::string::npos;
        claims = has(r.out, "Ok!\n");
        if (!no_chip) {
            EXPECT_TRUE(has(r.out, "Wipe whole Flash Chip...")) << log;
            EXPECT_NE(claims, has(r.out, "Fail!\n")) << "exactly one of Ok! and Fail!\n" << log;
        }
        break;
    }
    }

    std::string held;
    if (claims)
        EXPECT_TRUE(exact) << "success reported over wrong contents\n" << log;
    held += claims ? (exact ? "success, contents exact" : "SUCCESS OVER WRONG CONTENTS") : "no success line";
    // the status and the verdict (the last line) say the same as the messages
    EXPECT_EQ(r.status, claims ? 0 : 5) << log;
    EXPECT_TRUE(has(last_line(r.out), claims ? ": done, " : ": FAILED")) << log;
    if (c.op == kRead) {
        EXPECT_TRUE(after == before) << "a read changed the flash";
        held += after == before ? "; flash unchanged" : "; FLASH CHANGED";
    } else if (c.op != kChipErase) {
        long where = first_change_outside(before, after, lo, hi);
        EXPECT_EQ(where, -1) << "byte changed outside the range at " << hex(static_cast<uint32_t>(where)) << "\n"
                             << log;
        held += where == -1 ? "; outside unchanged" : "; BYTES CHANGED OUTSIDE at " + hex(static_cast<uint32_t>(where));
    }
    if (no_chip) {
        EXPECT_TRUE(after == before) << "flash changed without an identified chip";
        held += "; \"No supported dev inteface...\"";
    } else if (!claims) {
        // a failure is never silent
        bool said = has(r.out, "fail") || has(r.out, "Fail") || has(r.out, "timeout");
        EXPECT_TRUE(said) << "failure without a message\n" << log;
        if (c.op == kSectorErase) {
            EXPECT_TRUE(has(r.out, "\nErase sectors is fail!!(00010000, 00010000)\n")) << log;
            held += "; \"Erase sectors is fail!!\"";
        }
        if (c.op == kWrite && has(r.out, "retry=")) {
            EXPECT_TRUE(has(r.out, "retry=3\n")) << log;
            held += "; \"retry=3\"";
        }
        held += said ? "; failure reported" : "; SILENT FAILURE";
    }

    const Expect e = expectation(t, fault, c.op);
    if (e == kMustSucceed)
        EXPECT_TRUE(claims && exact) << "the fault does not prevent this operation\n" << log;
    else if (e == kMustFail)
        EXPECT_FALSE(claims) << "the fault prevents this operation\n" << log;

    std::string outcome = no_chip ? "no chip identified" : claims ? "success" : "failure reported";
    report(c, outcome, vns, real_s, held);
}

INSTANTIATE_TEST_SUITE_P(All, FaultMatrix, testing::ValuesIn(all_cases(&kSim)), case_name);
#ifdef FAULTMATRIX_UEFI
INSTANTIATE_TEST_SUITE_P(Uefi, FaultMatrix, testing::ValuesIn(all_cases(&kUefi)), case_name);
#endif
#if defined(TAVIT_DOS_RUN_BIN) && defined(TAVIT_DOS_EXE)
INSTANTIATE_TEST_SUITE_P(Dos, FaultMatrix, testing::ValuesIn(all_cases(&kDos)), case_name);
#endif

// ---- faults in the bytes a write keeps around its range ----------------------------------
//
// The write of kWriteAddr/kWriteSize erases whole units and programs the bytes
// it kept before and after the range back.  Those programs and erases fail
// here: in the kept bytes before the range (0x10000-0x100FF), after it (from
// 0x12FC0 to the end of the unit), and in the roll-back's restore (a program
// that fails once inside the range forces a roll-back to the write start;
// the fault in the kept bytes before the range lets the first erase and
// restore pass and strikes the roll-back's).  The rule stays: exact contents
// or a truthful failure, and no byte outside the range lost unless a rescue
// file named in the messages holds it; writing each rescue file back as the
// message says, on the same chip without faults, gives the original back.

enum Place { kKeptBefore, kKeptAfter, kRollBack };
const char* const kPlaceNames[] = {"write, fault in kept bytes before", "write, fault in kept bytes after",
                                   "write, fault in roll-back restore"};
const uint32_t kKeptBeforeAt = 0x10080, kKeptAfterAt = 0x12FE0;

struct KeptCase {
    const Program* program;
    const Target* target;
    const Fault* fault;
    Place place;
};

void PrintTo(const KeptCase& c, std::ostream* os)
{
    *os << c.program->name << " " << c.target->name << " " << c.fault->label << " " << kPlaceNames[c.place];
}

std::string kept_case_name(const testing::TestParamInfo<KeptCase>& info)
{
    static const char* const short_names[] = {"kept_before", "kept_after", "roll_back"};
    std::string s = std::string(info.param.target->name) + "_" + info.param.fault->label + "_" +
                    short_names[info.param.place];
    for (char& c : s)
        if (!isalnum(static_cast<unsigned char>(c)))
            c = '_';
    return s;
}

// Program and erase failures, once and for good.
const Fault* const kKeptFaults[] = {&kFaults[1], &kFaults[2], &kFaults[3], &kFaults[4]};

std::vector<KeptCase> kept_cases(const Program* prog)
{
    std::vector<KeptCase> v;
    for (const Target& t : kTargets)
        for (const Fault* f : kKeptFaults)
            for (int p = kKeptBefore; p <= kRollBack; p++)
                v.push_back(KeptCase{prog, &t, f, static_cast<Place>(p)});
    return v;
}

std::string kept_fault_toml(const Target& t, const Fault& f, Place place)
{
    const std::string table = std::string("[[controller.") + (t.nor ? "nor" : "spi") + ".faults]]\n";
    std::string s = table + "kind = \"" + f.kind + "\"\naddress = " +
                    hex(place == kKeptAfter ? kKeptAfterAt : kKeptBeforeAt) + "\n";
    if (f.times != 0)
        s += "times = " + std::to_string(f.times) + "\n";
    if (place == kRollBack)   // the first erase and restore pass; the roll-back's fail
        s += "after = 1\n" + table + "kind = \"program-fail\"\naddress = " + hex(fault_address(kWrite)) + "\n";
    return s;
}

// Once: the write retries and succeeds.  For good: a program failure in the
// kept bytes leaves them unrestorable (rescue files, no success); an erase
// that never works leaves the range part of the unit unerased, so the image
// cannot be written, except in the roll-back, where the bytes already there
// may be the image's.
Expect kept_expectation(const std::string& fault, Place place)
{
    if (fault == "program-fail" || fault == "erase-fail")
        return kMustSucceed;
    if (fault == "erase-fail-always" && place == kRollBack)
        return kEither;
    return kMustFail;
}

struct Rescue {
    std::string name;
    std::vector<std::string> args;   // the command the message gives
    uint32_t address = 0;
};

// The rescue files a run's messages name, with the command that writes each back.
std::vector<Rescue> rescues_named(const std::string& out)
{
    std::vector<Rescue> v;
    const std::string key = "Write them back with: ";
    for (size_t p = out.find(key); p != std::string::npos; p = out.find(key, p + 1)) {
        size_t e = out.find('\n', p);
        std::string line = out.substr(p + key.size(), e - p - key.size());
        Rescue r;
        size_t a = 0;
        while (a < line.size()) {
            size_t b = line.find(' ', a);
            if (b == std::string::npos)
                b = line.size();
            if (b > a)
                r.args.push_back(line.substr(a, b - a));
            a = b + 1;
        }
        for (size_t i = 0; i + 1 < r.args.size(); i++) {
            if (r.args[i] == "-wbf")
                r.name = r.args[i + 1];
            if (r.args[i] == "-addr")
                r.address = static_cast<uint32_t>(std::strtoul(r.args[i + 1].c_str(), nullptr, 0));
        }
        v.push_back(r);
    }
    return v;
}

class FaultMatrixKeptBytes : public testing::TestWithParam<KeptCase> {};

TEST_P(FaultMatrixKeptBytes, HoldsItsPromises)
{
    const KeptCase& c = GetParam();
    const Target& t = *c.target;
    const std::string fault = c.fault->label;
    TempDir dir;

    tavit_test::copy_file(std::string(TAVIT_BINARY_DIR) + "/spilist.bin", dir.file("spilist.bin"));
    const std::string machine_head = "[[controller]]\nlocation = \"0000:03:00.0\"\nid = \"" + std::string(t.pci_id) +
                                     "\"\nfamily = \"" + t.family + "\"\n[controller." + (t.nor ? "nor" : "spi") +
                                     "]\n" + t.chip + "\nimage = \"flash.bin\"\n";
    tavit_test::write_file(dir.file("m.toml"), machine_head + kept_fault_toml(t, *c.fault, c.place));
    tavit_test::write_file(dir.file("healthy.toml"), machine_head);
    const std::string before = random_bytes(t.size, t.size ^ 0x3C3C);
    tavit_test::write_file(dir.file("flash.bin"), before);
    const std::string image = make_image();
    tavit_test::write_file(dir.file("img.bin"), image);

    std::vector<std::string> args = {"-wbf", "img.bin", "-addr", hex(kWriteAddr), "-y"};
    if (t.nor) {
        args.push_back("-csid");
        args.push_back("0");
    }
    RunOptions o;
    o.cwd = dir.path();
    o.env["TAVIT_SIM_MACHINE"] = dir.file("m.toml");
    o.env["TAVIT_SIM_STATS"] = dir.file("stats.json");
    o.stdin_closed = true;
    auto t0 = std::chrono::steady_clock::now();
    RunResult r = run_program(*c.program, args, o);
    double real_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const std::string log = "output:\n" + r.out + "\nerrors:\n" + r.err;
    ASSERT_FALSE(r.timed_out) << "no end within " << tavit_test::kHangLimitMs / 1000 << " s of real time\n" << log;
    const unsigned long long vns = tavit_test::stat_value(tavit_test::read_file(dir.file("stats.json")), "virtual_ns");
    EXPECT_LE(vns, kVirtualLimitNs) << "the run took " << vns / 1000000000ULL << " s of emulated time\n" << log;
    const std::string after = tavit_test::read_file(dir.file("flash.bin"));
    ASSERT_EQ(after.size(), before.size());

    const bool claims = has(r.out, "\nWrite file is successful!!\n");
    const bool exact = after.compare(kWriteAddr, kWriteSize, image) == 0;
    EXPECT_EQ(r.status, claims ? 0 : 5) << log;
    EXPECT_TRUE(has(last_line(r.out), claims ? ": done, written and verified" : ": FAILED")) << log;
    std::string held;
    if (claims)
        EXPECT_TRUE(exact) << "success reported over wrong contents\n" << log;
    held += claims ? (exact ? "success, contents exact" : "SUCCESS OVER WRONG CONTENTS") : "no success line";

    // Every byte changed outside the range lies in a rescue file that holds
    // its former value.
    const std::vector<Rescue> rescues = rescues_named(r.out);
    std::string lost;
    for (size_t i = 0; i < after.size(); i++) {
        if ((i >= kWriteAddr && i < kWriteAddr + kWriteSize) || after[i] == before[i])
            continue;
        bool held_by_rescue = false;
        for (const Rescue& q : rescues) {
            std::string data = tavit_test::read_file(dir.file(q.name));
            if (i >= q.address && i < q.address + data.size() && data[i - q.address] == before[i])
                held_by_rescue = true;
        }
        if (!held_by_rescue) {
            lost = hex(static_cast<uint32_t>(i));
            break;
        }
    }
    EXPECT_EQ(lost, "") << "byte outside the range lost at " << lost << "\n" << log;
    held += !lost.empty() ? "; BYTE LOST OUTSIDE at " + lost
                          : rescues.empty() ? "; outside unchanged" : "; outside unchanged or in rescue files";

    if (!claims) {
        bool said = has(r.out, "fail") || has(r.out, "Fail") || has(r.out, "timeout");
        EXPECT_TRUE(said) << "failure without a message\n" << log;
        if (has(r.out, "retry=")) {
            EXPECT_TRUE(has(r.out, "retry=3\n")) << log;
            held += "; \"retry=3\"";
        }
        held += said ? "; failure reported" : "; SILENT FAILURE";
    }
    if (claims)
        EXPECT_TRUE(rescues.empty()) << "a rescue file beside a success\n" << log;

    // Each rescue file, written back as its message says on the chip without
    // its faults, gives every byte outside the range back.
    if (!rescues.empty()) {
        for (const Rescue& q : rescues) {
            EXPECT_EQ(q.name.size(), 12u) << "an 8.3 name: " << q.name;
            std::vector<std::string> back = q.args;
            back.push_back("-y");
            RunOptions ob = o;
            ob.env["TAVIT_SIM_MACHINE"] = dir.file("healthy.toml");
            ob.env.erase("TAVIT_SIM_STATS");
            RunResult rb = run_program(*c.program, back, ob);
            EXPECT_TRUE(has(rb.out, "\nWrite file is successful!!\n")) << rb.out;
        }
        const std::string restored = tavit_test::read_file(dir.file("flash.bin"));
        long where = first_change_outside(before, restored, kWriteAddr, kWriteAddr + kWriteSize);
        EXPECT_EQ(where, -1) << "after the rescue files were written back, byte at "
                             << hex(static_cast<uint32_t>(where)) << " still differs\n" << log;
        held += where == -1 ? "; " + std::to_string(rescues.size()) + " rescue file(s) give every byte back"
                            : "; RESCUE FILES DO NOT GIVE THE BYTES BACK";
    }

    const Expect e = kept_expectation(fault, c.place);
    if (e == kMustSucceed)
        EXPECT_TRUE(claims && exact) << "the fault does not prevent this write\n" << log;
    else if (e == kMustFail)
        EXPECT_FALSE(claims) << "the fault prevents this write\n" << log;

    report_line(*c.program, t, *c.fault, kPlaceNames[c.place], claims ? "success" : "failure reported", vns, real_s,
                held);
}

INSTANTIATE_TEST_SUITE_P(All, FaultMatrixKeptBytes, testing::ValuesIn(kept_cases(&kSim)), kept_case_name);
#ifdef FAULTMATRIX_UEFI
INSTANTIATE_TEST_SUITE_P(Uefi, FaultMatrixKeptBytes, testing::ValuesIn(kept_cases(&kUefi)), kept_case_name);
#endif
#if defined(TAVIT_DOS_RUN_BIN) && defined(TAVIT_DOS_EXE)
INSTANTIATE_TEST_SUITE_P(Dos, FaultMatrixKeptBytes, testing::ValuesIn(kept_cases(&kDos)), kept_case_name);
#endif

}  // namespace

#endif
