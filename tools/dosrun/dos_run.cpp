// dos-run: runs a DOS program (TAVIT.EXE) in 16-bit mode inside unicorn, on
// the emulated machine of tavit-sim.  The harness is the program's DOS and
// BIOS: INT 21h (console, keys, files, exit), INT 1Ah (tick count and the PCI
// BIOS), the configuration ports 0xCF8/0xCFC, the interval timer on the
// machine's virtual clock, the keyboard controller's A20 gate, and every BAR
// of the machine mapped into the emulator's address space.
//
//   dos-run [-v] PROGRAM.EXE [arguments...]
//
// Files: open, create, create new, read, write, seek, close, delete, rename,
// attributes, commit (3Ch-43h, 56h, 5Bh, 68h) on the working directory's
// tree; names are found whatever their case.
// Environment: TAVIT_SIM_MACHINE (machine file; unset: the built-in machine),
// TAVIT_SIM_STATS (statistics as JSON at the end), TAVIT_SIM_POWER_CUT (the
// machine loses power at that register access or delay: exit status 99), and
// for tests DOS_RUN_MEM_KB (conventional memory, default 640), DOS_RUN_TICKS (BIOS tick
// count at start), DOS_RUN_TRACE (file: configuration, PCI BIOS and key events),
// DOS_RUN_MOVE_BAR ("bus:dev.fn:bar=dword", a BAR moved and given flag bits;
// a comma list moves several, and the register above a 64-bit BAR is its
// upper half),
// DOS_RUN_DISK_FREE (bytes the disk takes before it is full),
// DOS_RUN_PIT_MODE=3 (timer channel 0 left in mode 3, the square wave, as
// DOSBox and some BIOSes leave it; default mode 2),
// DOS_RUN_FAST_WAITS=1 (a wait that only polls runs ahead of the timer: see
// "waits that only poll" below), DOS_RUN_SLOW_STORES=1 (the library's own
// slow store path: see main),
// DOS_RUN_REDIRECTED=1 (standard output is a file: "> OUT.TXT"; 0: the console;
// unset: the console when dos-run's own output is a terminal),
// DOS_RUN_CTRL_C_AT=N (the user presses Ctrl-C before the program's N-th
// key check, function 0Bh: DOS calls the program's INT 23h there and, when
// it returns, runs the function again; a program that set no INT 23h
// vector is ended by DOS's own handler, errorlevel 0), DOS_RUN_STDIN_FILE=1
// (standard input is a redirected file, TAVIT < FILE, not the console).
// Keys come from standard input, presented as typed at the console (the
// device query of handle 0 answers "console input"); standard output is the
// console when dos-run's own output is a terminal, else a file.  Exit status: the program's (function 4Ch);
// 1 when the machine cannot be started; 255 when the program faults; 99
// after a power cut.
#include <cerrno>
#include <dlfcn.h>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <memory>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <unicorn/unicorn.h>

#include "machine.h"
#include "machine_file.h"

namespace {

constexpr uint32_t kPspSeg = 0x0FF0;
constexpr uint32_t kLoadSeg = 0x1000;
constexpr uint32_t kEnvSeg = 0x0F00;      // the environment, below the PSP
constexpr uint32_t kRamSize = 0x120000;   // 1 MiB + the high memory area
constexpr uint64_t kPitHz = 1193182;
constexpr uint64_t kPortNs = 1000;        // one ISA port access
constexpr uint64_t kVirtualLimitNs = 4ull * 3600 * 1000000000ull;

struct MovedBar {
    emu::PciFunction* f = nullptr;
    unsigned bar = 0;
    uint32_t dword = 0;
};

struct State {
    std::unique_ptr<emu::Machine> machine;
    bool verbose = false;
    FILE* trace = nullptr;
    uint32_t cf8 = 0;
    uint16_t pit_latch = 0;
    bool pit_latched = false, pit_high_next = false;
    unsigned pit_mode = 2;              // 3: square wave, the count falls by two per clock
    bool pit_status_latched = false;
    uint8_t kbc_command = 0;
    bool a20 = false;
    uint32_t base_ticks = 0;
    std::map<int, int> files;   // DOS handle -> host descriptor
    long long disk_free = -1;
    int exit_code = 0;
    bool exited = false;
    bool fault = false;
    std::string fault_text;
    std::vector<MovedBar> moved;
    uint64_t ports = 0, ints = 0;
} S;

void tracef(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void tracef(const char* fmt, ...)
{
    if (!S.trace)
        return;
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(S.trace, fmt, ap);
    va_end(ap);
}

uint32_t rreg(uc_engine* uc, int r)
{
    uint32_t v = 0;
    uc_reg_read(uc, r, &v);
    return v;
}
void wreg(uc_engine* uc, int r, uint32_t v) { uc_reg_write(uc, r, &v); }
void set16(uc_engine* uc, int r, uint16_t v) { wreg(uc, r, (rreg(uc, r) & 0xFFFF0000u) | v); }
void set8h(uc_engine* uc, int r, uint8_t v) { wreg(uc, r, (rreg(uc, r) & 0xFFFF00FFu) | (uint32_t)v << 8); }
void set8l(uc_engine* uc, int r, uint8_t v) { wreg(uc, r, (rreg(uc, r) & 0xFFFFFF00u) | v); }
void set_cf(uc_engine* uc, bool on)
{
    uint32_t f = rreg(uc, UC_X86_REG_EFLAGS);
    wreg(uc, UC_X86_REG_EFLAGS, on ? (f | 1u) : (f & ~1u));
}
// A DOS call that failed: its error code in AX and the carry flag set.
void dos_fail(uc_engine* uc, uint16_t code)
{
    set16(uc, UC_X86_REG_EAX, code);
    set_cf(uc, true);
}
uint32_t linear(uc_engine* uc, int seg, int off) { return (rreg(uc, seg) << 4) + (rreg(uc, off) & 0xFFFF); }

void stop_fault(uc_engine* uc, const std::string& why)
{
    S.fault = true;
    S.fault_text = why;
    uc_emu_stop(uc);
}

uint64_t now_ns() { return S.machine->clock().now_ns(); }

// ---- configuration space ---------------------------------------------------------------------

emu::PciFunction* function_at(unsigned bus, unsigned dev, unsigned fn)
{
    return S.machine->find_function(0, (uint8_t)bus, (uint8_t)dev, (uint8_t)fn);
}

uint32_t cfg_read32(emu::PciFunction* f, unsigned reg)
{
    if (!f)
        return 0xFFFFFFFFu;
    reg &= 0xFFC;
    if (reg >= 0x100)
        return 0;
    for (const MovedBar& m : S.moved)
        if (m.f == f && reg == 0x10 + 4 * m.bar)
            return m.dword;
    return f->config32(reg);
}

uint32_t cfg_read(emu::PciFunction* f, unsigned reg, unsigned width)
{
    uint32_t v = cfg_read32(f, reg) >> ((reg & 3) * 8);
    return width == 4 ? v : v & ((1u << (width * 8)) - 1);
}

// BAR register b holds the upper half of the 64-bit memory BAR below it.
bool upper_dword(emu::PciFunction* f, unsigned b)
{
    if (b == 0)
        return false;
    uint32_t low = cfg_read32(f, 0x10 + 4 * (b - 1));
    return (low & 1u) == 0 && ((low >> 1) & 3u) == 2u && !f->bars[b].size;
}

// Writes follow a real function: a BAR keeps its size alignment and type
// bits (so all ones reads back the size mask); other registers take the value.
void cfg_write(emu::PciFunction* f, unsigned reg, unsigned width, uint32_t value)
{
    if (!f || reg >= 0x100)
        return;
    unsigned base = reg & 0xFC;
    unsigned shift = (reg & 3) * 8;
    uint32_t mask = width == 4 ? 0xFFFFFFFFu : ((1u << (width * 8)) - 1) << shift;
    uint32_t old = cfg_read32(f, base);
    uint32_t v = (old & ~mask) | ((value << shift) & mask);
    if (base >= 0x10 && base <= 0x24) {
        unsigned b = (base - 0x10) / 4;
        uint32_t size = f->bars[b].size;
        uint32_t flags = old & 0xFu;
        if (upper_dword(f, b))
            ;   // the upper half of a 64-bit BAR takes any value
        else
            v = size ? ((v & ~(size - 1) & ~0xFu) | flags) : 0;
        for (MovedBar& m : S.moved)
            if (m.f == f && m.bar == b) {
                m.dword = v;
                return;
            }
    }
    if (base == 0)
        return;   // identification is read-only
    f->set_config32(base, v);
}

// ---- waits that only poll (DOS_RUN_FAST_WAITS=1) ---------------------------------------------------
//
// TAVIT.EXE waits by reading the interval timer, and a wait for a chip that
// stays busy polls it for as long as the wait's budget: hundreds of seconds
// of virtual time are millions of polls, and inside unicorn each costs
// microseconds.  In this mode a wait that only polls runs ahead: the device
// accesses, ports other than the timer's and interrupt calls between two
// timer latches make a round; while every round that touches anything
// repeats one of the last few (the same reads with the same values, the
// same writes: a poll), each latch that ends such a round moves the virtual
// clock on by a 32nd of the stretch of polling so far, at most 10 ms (well
// under the counter's period, so that no wrap goes unseen).  A poll that
// waits for a chip thus sees it ready at most a 32nd (or 10 ms) late, and a
// budget of T seconds ends after some hundred polls plus one per 10 ms.
// Whatever differs from the last rounds (a program or erase command, the
// next address of a read) starts a new stretch; rounds that touch nothing
// (the timer reads of a stall) neither run ahead nor end a stretch, so a
// stall lasts what it lasts.  What the program decides stays what it
// decides on the real clock, with each polling wait a little longer.
constexpr uint64_t kAheadMaxNs = 10000000;
constexpr unsigned kAheadShift = 5;
constexpr unsigned kRecentRounds = 8;
constexpr uint64_t kRoundSeed = 0xcbf29ce484222325ull;

struct Ahead {
    bool on = false;
    bool touched = false;                // this round accessed something
    uint64_t round = kRoundSeed;         // hash of this round's accesses
    uint64_t recent[kRecentRounds] = {};
    unsigned rounds = 0;                 // rounds that touched something so far
    uint64_t since_ns = 0;               // start of the stretch of polling
    uint64_t total_ns = 0;               // virtual time added
} A;

void ahead_note(uint64_t kind, uint64_t a, uint64_t b)
{
    if (!A.on)
        return;
    A.touched = true;
    for (uint64_t v : {kind, a, b})
        A.round = (A.round ^ v) * 0x100000001b3ull;
}

// At a latch of channel 0, before the count is taken.
void ahead_round_end()
{
    if (!A.on || !A.touched)
        return;
    bool seen = false;
    for (unsigned i = 0; i < kRecentRounds && i < A.rounds; ++i)
        seen = seen || A.recent[i] == A.round;
    A.recent[A.rounds++ % kRecentRounds] = A.round;
    A.round = kRoundSeed;
    A.touched = false;
    uint64_t now = now_ns();
    if (!seen) {
        A.since_ns = now;
        return;
    }
    uint64_t step = (now - A.since_ns) >> kAheadShift;
    if (step > kAheadMaxNs)
        step = kAheadMaxNs;
    // A step over the counter's reload ends on it: the program counts a
    // count that went up only down to the reload (it cannot know the
    // reload value), and would lose what ran off after it.
    const uint64_t period = S.pit_mode == 3 ? 0x8000 : 0x10000;   // input clocks
    const uint64_t reload = (now * kPitHz / 1000000000ull / period + 1) * period;
    const uint64_t reload_ns = (reload * 1000000000ull + kPitHz - 1) / kPitHz;
    if (now + step > reload_ns)
        step = reload_ns - now;
    S.machine->delay_ns(step);
    A.total_ns += step;
}

// ---- ports -------------------------------------------------------------------------------------

// Channel 0 with the full period (reload 0): mode 2 counts down by one per
// input clock, mode 3 by two (each half of the square wave runs the count
// down once).
uint16_t pit_count()
{
    uint64_t clocks = now_ns() * kPitHz / 1000000000ull;
    uint64_t units = S.pit_mode == 3 ? 2 * clocks : clocks;
    return (uint16_t)(0x10000u - (units & 0xFFFFu));
}

// The status byte of the read-back command: output, low-then-high access,
// the mode, binary counting.
uint8_t pit_status() { return (uint8_t)(0x30u | S.pit_mode << 1); }

// The timer and the I/O delay port are not part of a round; every other port is.
bool timer_port(uint32_t port) { return (port >= 0x40 && port <= 0x43) || port == 0xED; }

uint32_t port_in(uc_engine* uc, uint32_t port, int size)
{
    S.ports++;
    S.machine->delay_ns(kPortNs);
    uint32_t all = size == 1 ? 0xFFu : size == 2 ? 0xFFFFu : 0xFFFFFFFFu;
    if (port == 0xCF8 && size == 4)
        return S.cf8;
    if (port >= 0xCFC && port <= 0xCFF) {
        if (!(S.cf8 & 0x80000000u))
            return all;
        emu::PciFunction* f = function_at((S.cf8 >> 16) & 0xFF, (S.cf8 >> 11) & 0x1F, (S.cf8 >> 8) & 7);
        uint32_t v = cfg_read(f, (S.cf8 & 0xFC) | (port & 3), (unsigned)size);
        if (f)
            tracef("cfg port read %08x -> %08x\n", S.cf8, v);
        return v;
    }
    if (port == 0x40) {
        if (S.pit_status_latched) {
            S.pit_status_latched = false;
            return pit_status();
        }
        uint16_t c = S.pit_latched ? S.pit_latch : pit_count();
        uint32_t v = S.pit_high_next ? (c >> 8) : (c & 0xFF);
        if (S.pit_high_next)
            S.pit_latched = false;
        S.pit_high_next = !S.pit_high_next;
        return v;
    }
    if (port == 0x64)
        return 0x1C;   // input and output buffers empty
    if (port == 0x60)
        return 0;
    (void)uc;
    return all;
}

uint32_t hook_in(uc_engine* uc, uint32_t port, int size, void*)
{
    uint32_t v = port_in(uc, port, size);
    if (!timer_port(port))
        ahead_note(1, port, v);
    return v;
}

void hook_out(uc_engine* uc, uint32_t port, int size, uint32_t value, void*)
{
    S.ports++;
    S.machine->delay_ns(kPortNs);
    if (!timer_port(port))
        ahead_note(2, port, value);
    if (port == 0xCF8 && size == 4) {
        S.cf8 = value;
    } else if (port >= 0xCFC && port <= 0xCFF) {
        if (!(S.cf8 & 0x80000000u))
            return;
        emu::PciFunction* f = function_at((S.cf8 >> 16) & 0xFF, (S.cf8 >> 11) & 0x1F, (S.cf8 >> 8) & 7);
        cfg_write(f, (S.cf8 & 0xFC) | (port & 3), (unsigned)size, value);
    } else if (port == 0x43) {
        if ((value & 0xF0) == 0x00) {   // latch channel 0
            ahead_round_end();
            S.pit_latch = pit_count();
            S.pit_latched = true;
            S.pit_high_next = false;
        } else if ((value & 0xC0) == 0xC0 && (value & 0x02)) {   // read-back of channel 0
            if (!(value & 0x10))
                S.pit_status_latched = true;
            if (!(value & 0x20)) {
                S.pit_latch = pit_count();
                S.pit_latched = true;
                S.pit_high_next = false;
            }
            tracef("pit read-back %02x\n", value);
        }
    } else if (port == 0x64) {
        S.kbc_command = (uint8_t)value;
    } else if (port == 0x60) {
        if (S.kbc_command == 0xD1) {
            S.a20 = (value & 2u) != 0;
            tracef("a20 %s\n", S.a20 ? "on" : "off");
        }
        S.kbc_command = 0;
    }
    (void)uc;
}

// ---- BARs ----------------------------------------------------------------------------------------

struct MmioWindow {
    uint64_t machine_base;   // where the machine decodes it
};
std::vector<std::unique_ptr<MmioWindow>> g_windows;

uint64_t mmio_read(uc_engine*, uint64_t off, unsigned size, void* ud)
{
    auto* w = static_cast<MmioWindow*>(ud);
    uint64_t v = S.machine->read(w->machine_base + off, size);
    ahead_note(3, w->machine_base + off, v << 8 | size);
    return v;
}

void mmio_write(uc_engine*, uint64_t off, unsigned size, uint64_t value, void* ud)
{
    auto* w = static_cast<MmioWindow*>(ud);
    ahead_note(4, w->machine_base + off, value << 8 | size);
    S.machine->write(w->machine_base + off, size, (uint32_t)value);
}

bool map_bars(uc_engine* uc, std::string* error)
{
    for (auto& fp : S.machine->functions()) {
        for (unsigned b = 0; b < 6; ++b) {
            const emu::Bar& bar = fp->bars[b];
            if (!bar.size)
                continue;
            uint64_t at = bar.base;
            for (const MovedBar& m : S.moved)
                if (m.f == fp.get() && m.bar == b)
                    at = m.dword & ~0xFu;
            if (b < 5 && upper_dword(fp.get(), b + 1))
                at |= (uint64_t)cfg_read32(fp.get(), 0x10 + 4 * (b + 1)) << 32;
            if (at >> 32)
                continue;   // above 4 GiB: out of reach of real mode
            uint64_t len = (bar.size + 0xFFFu) & ~0xFFFull;
            g_windows.push_back(std::make_unique<MmioWindow>(MmioWindow{bar.base}));
            uc_err e = uc_mmio_map(uc, at, len, mmio_read, g_windows.back().get(), mmio_write,
                                   g_windows.back().get());
            if (e != UC_ERR_OK) {
                char buf[160];
                std::snprintf(buf, sizeof buf, "cannot map BAR %u of %s at 0x%llx: %s", b, fp->location().c_str(),
                              (unsigned long long)at, uc_strerror(e));
                *error = buf;
                return false;
            }
        }
    }
    return true;
}

// ---- DOS -------------------------------------------------------------------------------------------

std::string read_name(uc_engine* uc, uint32_t at)
{
    std::string s;
    for (unsigned n = 0; n < 128; ++n) {
        char c = 0;
        uc_mem_read(uc, at + n, &c, 1);
        if (!c)
            break;
        s += c == '\\' ? '/' : c;
    }
    return s;
}

uint16_t dos_error(int err)
{
    switch (err) {
    case ENOENT: return 2;   // file not found
    case ENOTDIR: return 3;  // path not found
    case EMFILE:
    case ENFILE: return 4;
    default: return 5;       // access denied
    }
}

int new_handle()
{
    for (int h = 5; h < 64; ++h)
        if (!S.files.count(h))
            return h;
    return -1;
}

// The host descriptor of an open DOS file handle; -1 (the call failed with
// error 6, invalid handle) for any other.
int host_fd(uc_engine* uc, int h)
{
    auto it = S.files.find(h);
    if (it != S.files.end())
        return it->second;
    dos_fail(uc, 6);
    return -1;
}

// DOS names are not case-sensitive: try the name as given, then in lower
// and in upper case.
int open_existing(const std::string& name, int flags)
{
    std::string variants[3] = {name, name, name};
    for (char& c : variants[1]) c = (char)std::tolower((unsigned char)c);
    for (char& c : variants[2]) c = (char)std::toupper((unsigned char)c);
    int err = ENOENT;
    for (const std::string& v : variants) {
        struct stat st;
        if (stat(v.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            return -EACCES;
        int fd = ::open(v.c_str(), flags);
        if (fd >= 0)
            return fd;
        if (errno != ENOENT)
            err = errno;
    }
    return -err;
}

// The host name of an existing file or folder (tried as open_existing does),
// or empty; *err is then the DOS error: 2 file not found, 3 path not found.
std::string find_existing(const std::string& name, uint16_t* err)
{
    std::string variants[3] = {name, name, name};
    for (char& c : variants[1]) c = (char)std::tolower((unsigned char)c);
    for (char& c : variants[2]) c = (char)std::toupper((unsigned char)c);
    for (const std::string& v : variants) {
        struct stat st;
        if (lstat(v.c_str(), &st) == 0)
            return v;
    }
    size_t slash = name.rfind('/');
    struct stat dir;
    *err = slash != std::string::npos && stat(name.substr(0, slash).c_str(), &dir) != 0 ? 3 : 2;
    return "";
}

// A name DOS can hold: an 8.3 last part (DOS would cut a longer one; the
// harness refuses it, so that a program that makes such names is seen).
bool is_83(const std::string& path)
{
    std::string base = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
    size_t dot = base.find('.');
    if (dot != base.rfind('.'))
        return false;
    size_t stem = dot == std::string::npos ? base.size() : dot;
    size_t ext = dot == std::string::npos ? 0 : base.size() - dot - 1;
    return stem >= 1 && stem <= 8 && ext <= 3;
}

int g_redirected = -1;     // standard output goes to a file (1), the console (0), or as dos-run's own (-1)

bool output_is_console()
{
    return g_redirected < 0 ? isatty(1) != 0 : g_redirected == 0;
}
bool g_stdin_eof = false;
bool g_stdin_file = false;       // handle 0 is a file, not the console
uint64_t g_ctrl_c_at = 0;        // the key check before which Ctrl-C is pressed (from 1; 0 never)
uint64_t g_key_checks = 0;
bool g_int23_set = false;        // the program set the INT 23h vector

// DOS saw Ctrl-C during function AH: "^C", then INT 23h.  The program's
// handler is entered as an interrupt whose return address is the INT 21h
// instruction, so that an IRET runs the function again, as DOS does.
void ctrl_c(uc_engine* uc)
{
    std::fwrite("^C\r\n", 1, 4, stdout);
    tracef("ctrl-c\n");
    if (!g_int23_set) {
        S.exit_code = 0;
        S.exited = true;
        uc_emu_stop(uc);
        return;
    }
    uint8_t vec[4];
    uc_mem_read(uc, 0x23 * 4, vec, 4);
    uint32_t ss = rreg(uc, UC_X86_REG_SS), sp = rreg(uc, UC_X86_REG_ESP) & 0xFFFF;
    uint16_t frame[3] = {(uint16_t)((rreg(uc, UC_X86_REG_EIP) - 2) & 0xFFFF), (uint16_t)rreg(uc, UC_X86_REG_CS),
                         (uint16_t)rreg(uc, UC_X86_REG_EFLAGS)};
    sp = (sp - 6) & 0xFFFF;
    uc_mem_write(uc, (ss << 4) + sp, frame, 6);
    set16(uc, UC_X86_REG_ESP, (uint16_t)sp);
    wreg(uc, UC_X86_REG_EFLAGS, rreg(uc, UC_X86_REG_EFLAGS) & ~0x0300u);   // IF and TF clear
    wreg(uc, UC_X86_REG_CS, (uint32_t)(vec[2] | vec[3] << 8));
    wreg(uc, UC_X86_REG_EIP, (uint32_t)(vec[0] | vec[1] << 8));
}

int g_peeked = -1;               // a key the BIOS buffer shows (INT 16h 01h), not yet read

bool key_waiting()
{
    if (g_peeked >= 0)
        return true;
    if (g_stdin_eof)
        return false;
    struct pollfd p = {0, POLLIN, 0};
    return poll(&p, 1, 0) > 0 && (p.revents & (POLLIN | POLLHUP));
}

int read_key()
{
    unsigned char c;
    if (g_peeked >= 0) {
        int k = g_peeked;
        g_peeked = -1;
        return k;
    }
    if (g_stdin_eof)
        return -1;
    ssize_t n = ::read(0, &c, 1);
    if (n != 1) {
        g_stdin_eof = true;
        return -1;
    }
    return c;
}

void int21(uc_engine* uc)
{
    uint32_t eax = rreg(uc, UC_X86_REG_EAX);
    uint8_t ah = (eax >> 8) & 0xFF;
    set_cf(uc, false);
    switch (ah) {
    case 0x02: {
        char c = (char)rreg(uc, UC_X86_REG_EDX);
        std::fwrite(&c, 1, 1, stdout);
        break;
    }
    case 0x08: {
        std::fflush(stdout);
        int k = read_key();
        tracef("key %d\n", k);
        set8l(uc, UC_X86_REG_EAX, k < 0 ? 0 : (uint8_t)k);
        break;
    }
    case 0x0B:
        std::fflush(stdout);
        if (++g_key_checks == g_ctrl_c_at) {
            ctrl_c(uc);
            break;
        }
        set8l(uc, UC_X86_REG_EAX, key_waiting() ? 0xFF : 0x00);
        break;
    case 0x25:   // set an interrupt vector: AL to DS:DX
        if ((eax & 0xFF) != 0x23) {
            stop_fault(uc, "unsupported INT 21h function 25h for a vector other than 23h");
            break;
        }
        {
            uint16_t vec[2] = {(uint16_t)rreg(uc, UC_X86_REG_EDX), (uint16_t)rreg(uc, UC_X86_REG_DS)};
            uc_mem_write(uc, 0x23 * 4, vec, 4);
            g_int23_set = true;
        }
        break;
    case 0x44: {
        // IOCTL: device information (00h) only
        if ((eax & 0xFF) != 0x00) {
            dos_fail(uc, 1);
            break;
        }
        int h = (int)(rreg(uc, UC_X86_REG_EBX) & 0xFFFF);
        uint16_t dx;
        if (h == 0)
            dx = g_stdin_file ? 0x0002 : 0x0081;      // a file on C:, or the console's input
        else if (h == 1 || h == 2)
            dx = output_is_console() ? 0x0082 : 0x0002;   // the console's output, or a file
        else if (S.files.count(h))
            dx = 0x0002;
        else {
            dos_fail(uc, 6);
            break;
        }
        set16(uc, UC_X86_REG_EDX, dx);
        break;
    }
    case 0x3C:
    case 0x3D: {
        std::string name = read_name(uc, linear(uc, UC_X86_REG_DS, UC_X86_REG_EDX));
        int h = new_handle();
        int fd;
        if (ah == 0x3C) {
            fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
            if (fd < 0)
                fd = -errno;
        } else {
            unsigned mode = eax & 3;
            fd = open_existing(name, mode == 0 ? O_RDONLY : mode == 1 ? O_WRONLY : O_RDWR);
        }
        if (h < 0 || fd < 0) {
            if (fd >= 0)
                ::close(fd);
            dos_fail(uc, h < 0 ? 4 : dos_error(-fd));
            break;
        }
        S.files[h] = fd;
        set16(uc, UC_X86_REG_EAX, (uint16_t)h);
        break;
    }
    case 0x3E: {
        int h = (int)(rreg(uc, UC_X86_REG_EBX) & 0xFFFF);
        int fd = host_fd(uc, h);
        if (fd < 0)
            break;
        ::close(fd);
        S.files.erase(h);
        break;
    }
    case 0x3F:
    case 0x40: {
        int h = (int)(rreg(uc, UC_X86_REG_EBX) & 0xFFFF);
        uint32_t n = rreg(uc, UC_X86_REG_ECX) & 0xFFFF;
        uint32_t at = linear(uc, UC_X86_REG_DS, UC_X86_REG_EDX);
        std::vector<uint8_t> io(n);
        if (ah == 0x40 && (h == 1 || h == 2)) {
            uc_mem_read(uc, at, io.data(), n);
            std::fwrite(io.data(), 1, n, h == 1 ? stdout : stderr);
            set16(uc, UC_X86_REG_EAX, (uint16_t)n);
            break;
        }
        if (ah == 0x3F && h == 0) {
            std::fflush(stdout);
            ssize_t got = g_stdin_eof ? 0 : ::read(0, io.data(), n);
            if (got <= 0) {
                g_stdin_eof = true;
                got = 0;
            }
            uc_mem_write(uc, at, io.data(), (size_t)got);
            set16(uc, UC_X86_REG_EAX, (uint16_t)got);
            break;
        }
        int fd = host_fd(uc, h);
        if (fd < 0)
            break;
        ssize_t done;
        if (ah == 0x40) {
            uint32_t take = n;
            if (S.disk_free >= 0 && take > S.disk_free)
                take = (uint32_t)S.disk_free;   // the disk is full: a short write
            uc_mem_read(uc, at, io.data(), take);
            done = ::write(fd, io.data(), take);
            if (done > 0 && S.disk_free >= 0)
                S.disk_free -= done;
        } else {
            done = ::read(fd, io.data(), n);
            if (done > 0)
                uc_mem_write(uc, at, io.data(), (size_t)done);
        }
        if (done < 0) {
            dos_fail(uc, 5);
            break;
        }
        set16(uc, UC_X86_REG_EAX, (uint16_t)done);
        break;
    }
    case 0x42: {
        int fd = host_fd(uc, (int)(rreg(uc, UC_X86_REG_EBX) & 0xFFFF));
        if (fd < 0)
            break;
        int32_t off = (int32_t)(((rreg(uc, UC_X86_REG_ECX) & 0xFFFF) << 16) | (rreg(uc, UC_X86_REG_EDX) & 0xFFFF));
        int whence = (eax & 0xFF) == 2 ? SEEK_END : (eax & 0xFF) == 1 ? SEEK_CUR : SEEK_SET;
        off_t pos = lseek(fd, off, whence);
        if (pos < 0) {
            dos_fail(uc, 0x19);
            break;
        }
        set16(uc, UC_X86_REG_EAX, (uint16_t)pos);
        set16(uc, UC_X86_REG_EDX, (uint16_t)(pos >> 16));
        break;
    }
    case 0x41:     // delete a file
    case 0x43:     // get (AL = 0) a file's attributes
    case 0x56: {   // rename DS:DX to ES:DI; the new name must be free
        std::string name = read_name(uc, linear(uc, UC_X86_REG_DS, UC_X86_REG_EDX));
        uint16_t err = 0;
        std::string host = find_existing(name, &err);
        struct stat st;
        if (!host.empty() && stat(host.c_str(), &st) != 0)
            err = 2, host.clear();
        if (ah == 0x43 && (eax & 0xFF) != 0) {
            stop_fault(uc, "unsupported INT 21h function 43h with AL != 0");
            break;
        }
        if (!host.empty() && ah == 0x41 && (S_ISDIR(st.st_mode) || ::unlink(host.c_str()) != 0))
            err = 5;
        if (!host.empty() && ah == 0x43)
            set16(uc, UC_X86_REG_ECX, S_ISDIR(st.st_mode) ? 0x10 : (st.st_mode & S_IWUSR) ? 0x20 : 0x21);
        if (!host.empty() && ah == 0x56) {
            std::string to = read_name(uc, linear(uc, UC_X86_REG_ES, UC_X86_REG_EDI));
            uint16_t none = 0;
            if (!is_83(to))
                err = 3;
            else if (!find_existing(to, &none).empty() || none == 3 || ::rename(host.c_str(), to.c_str()) != 0)
                err = none == 3 ? 3 : 5;
        }
        if (err) {
            dos_fail(uc, err);
        }
        break;
    }
    case 0x5B: {   // create a new file: fails when the name exists
        std::string name = read_name(uc, linear(uc, UC_X86_REG_DS, UC_X86_REG_EDX));
        uint16_t err = 0;
        int h = new_handle();
        int fd = -1;
        if (!is_83(name))
            err = 3;
        else if (!find_existing(name, &err).empty())
            err = 0x50;
        else if (err == 3 || h < 0)
            err = h < 0 ? 4 : 3;
        else if ((fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0644)) < 0)
            err = dos_error(errno);
        if (fd < 0) {
            dos_fail(uc, err ? err : 5);
            break;
        }
        S.files[h] = fd;
        set16(uc, UC_X86_REG_EAX, (uint16_t)h);
        break;
    }
    case 0x68: {   // commit file: DOS's buffers of the handle to the disk
        int fd = host_fd(uc, (int)(rreg(uc, UC_X86_REG_EBX) & 0xFFFF));
        if (fd >= 0)
            ::fsync(fd);
        break;
    }
    case 0x4C:
        S.exit_code = eax & 0xFF;
        S.exited = true;
        uc_emu_stop(uc);
        break;
    default: {
        char buf[64];
        std::snprintf(buf, sizeof buf, "unsupported INT 21h function %02Xh", ah);
        stop_fault(uc, buf);
    }
    }
}

// INT 16h, the BIOS keyboard: 01h shows the waiting key without taking it
// (ZF clear, AL its character; ZF set when none waits).  The same keys as
// DOS's console input.
void int16(uc_engine* uc)
{
    uint32_t eax = rreg(uc, UC_X86_REG_EAX);
    if (((eax >> 8) & 0xFF) != 0x01) {
        stop_fault(uc, "unsupported INT 16h function");
        return;
    }
    if (g_peeked < 0 && key_waiting())
        g_peeked = read_key();
    uint32_t fl = rreg(uc, UC_X86_REG_EFLAGS);
    // the flags the handler returns with are those IRET takes: the hook's
    // own, as for the carry of INT 21h
    wreg(uc, UC_X86_REG_EFLAGS, g_peeked >= 0 ? fl & ~0x40u : fl | 0x40u);
    if (g_peeked >= 0)
        set16(uc, UC_X86_REG_EAX, (uint16_t)g_peeked);
}

void int1a(uc_engine* uc)
{
    uint32_t eax = rreg(uc, UC_X86_REG_EAX);
    uint16_t ax = eax & 0xFFFF;
    set_cf(uc, false);
    if ((ax >> 8) == 0x00) {
        uint64_t ticks = S.base_ticks + now_ns() * 182ull / 10000000000ull;
        ticks %= 1573040u;
        set16(uc, UC_X86_REG_ECX, (uint16_t)(ticks >> 16));
        set16(uc, UC_X86_REG_EDX, (uint16_t)ticks);
        set8l(uc, UC_X86_REG_EAX, 0);
        return;
    }
    if ((ax >> 8) != 0xB1) {
        set_cf(uc, true);
        return;
    }
    uint16_t bx = rreg(uc, UC_X86_REG_EBX) & 0xFFFF;
    uint16_t reg = rreg(uc, UC_X86_REG_EDI) & 0xFFFF;
    emu::PciFunction* f = function_at(bx >> 8, (bx >> 3) & 31, bx & 7);
    uint8_t fn = ax & 0xFF;
    unsigned width = (fn == 0x08 || fn == 0x0B) ? 1 : (fn == 0x09 || fn == 0x0C) ? 2 : 4;
    uint8_t status = 0;
    if (fn == 0x01) {   // installation check
        wreg(uc, UC_X86_REG_EDX, 0x20494350u);
        set16(uc, UC_X86_REG_EAX, 0x0001);
        set16(uc, UC_X86_REG_EBX, 0x0210);
        set8l(uc, UC_X86_REG_ECX, 0xFF);
        return;
    }
    if (fn < 0x08 || fn > 0x0D) {
        status = 0x81;   // function not supported
    } else if (reg >= 0x100 || (reg & (width - 1))) {
        status = 0x87;   // bad register number
    } else if (fn <= 0x0A) {
        uint32_t v = cfg_read(f, reg, width);
        if (width == 4)
            wreg(uc, UC_X86_REG_ECX, v);
        else if (width == 2)
            set16(uc, UC_X86_REG_ECX, (uint16_t)v);
        else
            set8l(uc, UC_X86_REG_ECX, (uint8_t)v);
        tracef("pcibios %02x bx=%04x di=%04x -> %x\n", fn, bx, reg, v);
    } else {
        uint32_t v = rreg(uc, UC_X86_REG_ECX);
        cfg_write(f, reg, width, v);
        tracef("pcibios %02x bx=%04x di=%04x <- %x\n", fn, bx, reg,
               width == 4 ? v : v & ((1u << (8 * width)) - 1));
    }
    set8h(uc, UC_X86_REG_EAX, status);
    set_cf(uc, status != 0);
}

void hook_intr(uc_engine* uc, uint32_t intno, void*)
{
    S.ints++;
    ahead_note(5, intno << 16 | (rreg(uc, UC_X86_REG_EAX) & 0xFFFF),
               (uint64_t)(rreg(uc, UC_X86_REG_EBX) & 0xFFFF) << 32 | (rreg(uc, UC_X86_REG_ECX) & 0xFFFF) << 16 |
                   (rreg(uc, UC_X86_REG_EDX) & 0xFFFF));
    if (now_ns() > kVirtualLimitNs) {
        stop_fault(uc, "virtual time ran past four hours");
        return;
    }
    switch (intno) {
    case 0x21: int21(uc); break;
    case 0x1A: int1a(uc); break;
    case 0x16: int16(uc); break;
    default: {
        char buf[96];
        std::snprintf(buf, sizeof buf, "CPU exception or unhandled interrupt %02Xh at %04X:%04X", intno,
                      rreg(uc, UC_X86_REG_CS), rreg(uc, UC_X86_REG_EIP) & 0xFFFF);
        stop_fault(uc, buf);
    }
    }
}

bool hook_unmapped(uc_engine* uc, uc_mem_type type, uint64_t addr, int size, int64_t, void*)
{
    // Memory nobody decodes: reads see all ones, writes vanish (a PC bus).
    if (S.verbose)
        std::fprintf(stderr, "dos-run: %s of unmapped 0x%llx/%d\n", type == UC_MEM_WRITE_UNMAPPED ? "write" : "read",
                     (unsigned long long)addr, size);
    std::vector<uint8_t> ones(0x1000, 0xFF);
    uint64_t page = addr & ~0xFFFull;
    if (uc_mem_map(uc, page, 0x1000, UC_PROT_READ | UC_PROT_WRITE) != UC_ERR_OK)
        return false;
    uc_mem_write(uc, page, ones.data(), ones.size());
    return true;
}

// One "bus:dev.fn:bar=dword" or several, comma-separated; a BAR register
// without a BAR of its own is the upper half of a 64-bit BAR below it.
bool parse_moved_bar(const char* text, std::string* error)
{
    if (const char* comma = std::strchr(text, ',')) {
        std::string first(text, comma);
        return parse_moved_bar(first.c_str(), error) && parse_moved_bar(comma + 1, error);
    }
    unsigned bus, dev, fn, bar;
    unsigned long dword;
    if (std::sscanf(text, "%x:%x.%x:%u=%lx", &bus, &dev, &fn, &bar, &dword) != 5 || bar > 5) {
        *error = std::string("DOS_RUN_MOVE_BAR: \"") + text + "\" is not bus:dev.fn:bar=dword";
        return false;
    }
    MovedBar m;
    m.f = function_at(bus, dev, fn);
    if (!m.f || (!m.f->bars[bar].size && bar == 0)) {
        *error = std::string("DOS_RUN_MOVE_BAR: no such BAR: ") + text;
        return false;
    }
    m.bar = bar;
    m.dword = (uint32_t)dword;
    S.moved.push_back(m);
    return true;
}

bool load_image(const char* path, std::vector<uint8_t>* image, std::string* error)
{
    FILE* f = std::fopen(path, "rb");
    if (!f) {
        *error = std::string(path) + ": " + std::strerror(errno);
        return false;
    }
    uint8_t buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        image->insert(image->end(), buf, buf + n);
    std::fclose(f);
    if (image->size() < 32 || (*image)[0] != 'M' || (*image)[1] != 'Z') {
        *error = std::string(path) + ": not an MZ executable";
        return false;
    }
    return true;
}

uint16_t w16(const std::vector<uint8_t>& v, size_t at) { return (uint16_t)(v[at] | v[at + 1] << 8); }

}  // namespace

// ---- guest stores at full speed on libunicorn 2.0.0/2.0.1 -------------------------------------------------
//
// These releases keep no dirty-page bits, so every guest store to memory
// takes the slow path, and there each store gathers the "pages to lock" for
// the code-invalidation check in a freshly allocated tree, freed right after
// (locks are no-ops in unicorn): about three quarters of dos-run's time went
// into those allocations.  Later releases return no collection at all.  The
// two functions are exported by the library and called through its PLT, so
// the executable's definitions below take their place (the link exports
// them); with the library's own release other than those two, or when the
// library's version of a function is not found, the call goes to the library.
// The check of translated code on the stored page itself still runs.
namespace {
bool g_skip_page_collection = false;

template <typename F>
F library_function(const char* name)
{
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}
}  // namespace

extern "C" void* page_collection_lock_x86_64(void* uc, uint64_t start, uint64_t end)
{
    using Fn = void* (*)(void*, uint64_t, uint64_t);
    static const Fn library = library_function<Fn>("page_collection_lock_x86_64");
    if (g_skip_page_collection || !library)
        return nullptr;
    return library(uc, start, end);
}

extern "C" void page_collection_unlock_x86_64(void* set)
{
    using Fn = void (*)(void*);
    static const Fn library = library_function<Fn>("page_collection_unlock_x86_64");
    if (set && library)
        library(set);
}

namespace {
// 2.0.0 and 2.0.1, whose uc_version returns major << 24 | minor << 16 |
// patch << 8 | release candidate (its header speaks of major << 8 | minor).
bool library_allocates_page_collections()
{
    unsigned major = 0, minor = 0;
    const unsigned full = uc_version(&major, &minor);
    return major == 2 && minor == 0 && full >> 16 == 0x0200u && ((full >> 8) & 0xFFu) <= 1;
}
}  // namespace

int main(int argc, char** argv)
{
    g_skip_page_collection = library_allocates_page_collections() && !std::getenv("DOS_RUN_SLOW_STORES");
    int ai = 1;
    if (ai < argc && !std::strcmp(argv[ai], "-v")) {
        S.verbose = true;
        ++ai;
    }
    if (ai >= argc) {
        std::fprintf(stderr, "usage: dos-run [-v] PROGRAM.EXE [arguments...]\n");
        return 1;
    }
    // A closed standard input means no keys; descriptor 0 is taken so that no
    // file of the program lands on it.
    if (fcntl(0, F_GETFD) == -1) {
        g_stdin_eof = true;
        int fd = ::open("/dev/null", O_RDONLY);
        if (fd > 0) {
            dup2(fd, 0);
            ::close(fd);
        }
    }
    std::string error;
    const char* machine_path = std::getenv("TAVIT_SIM_MACHINE");
    S.machine = machine_path && *machine_path ? emu::load_machine_file(machine_path, &error)
                                              : emu::builtin_machine("", &error);
    if (!S.machine) {
        std::fprintf(stderr, "dos-run: %s\n", error.c_str());
        return 1;
    }
    if (emu::access_digest_asked())
        S.machine->keep_access_digest();
    S.machine->set_power_cut(emu::power_cut_asked());
    std::vector<uint8_t> image;
    if (!load_image(argv[ai], &image, &error)) {
        std::fprintf(stderr, "dos-run: %s\n", error.c_str());
        return 1;
    }
    if (const char* t = std::getenv("DOS_RUN_TRACE"); t && *t)
        S.trace = std::fopen(t, "w");
    if (const char* t = std::getenv("DOS_RUN_REDIRECTED"); t && (*t == '0' || *t == '1'))
        g_redirected = *t == '1';
    if (const char* t = std::getenv("DOS_RUN_FAST_WAITS"); t && *t == '1')
        A.on = true;
    if (const char* t = std::getenv("DOS_RUN_PIT_MODE"); t && *t == '3')
        S.pit_mode = 3;
    if (const char* t = std::getenv("DOS_RUN_STDIN_FILE"); t && *t == '1')
        g_stdin_file = true;
    if (const char* t = std::getenv("DOS_RUN_CTRL_C_AT"); t && *t)
        g_ctrl_c_at = std::strtoull(t, nullptr, 0);
    if (const char* t = std::getenv("DOS_RUN_TICKS"); t && *t)
        S.base_ticks = (uint32_t)std::strtoul(t, nullptr, 0);
    if (const char* t = std::getenv("DOS_RUN_DISK_FREE"); t && *t)
        S.disk_free = std::strtoll(t, nullptr, 0);
    if (const char* t = std::getenv("DOS_RUN_MOVE_BAR"); t && *t && !parse_moved_bar(t, &error)) {
        std::fprintf(stderr, "dos-run: %s\n", error.c_str());
        return 1;
    }
    unsigned mem_kb = 640;
    if (const char* t = std::getenv("DOS_RUN_MEM_KB"); t && *t)
        mem_kb = (unsigned)std::strtoul(t, nullptr, 0);
    if (mem_kb > 640)
        mem_kb = 640;

    uc_engine* uc;
    if (uc_open(UC_ARCH_X86, UC_MODE_16, &uc) != UC_ERR_OK) {
        std::fprintf(stderr, "dos-run: cannot open the 16-bit emulator\n");
        return 1;
    }
    uc_mem_map(uc, 0, kRamSize, UC_PROT_ALL);
    if (!map_bars(uc, &error)) {
        std::fprintf(stderr, "dos-run: %s\n", error.c_str());
        return 1;
    }

    // The MZ image: header size, load size, entry and stack from the header.
    uint32_t header = (uint32_t)w16(image, 8) * 16;
    uint32_t pages = w16(image, 4), last = w16(image, 2);
    uint32_t file_size = last ? (pages - 1) * 512 + last : pages * 512;
    if (file_size > image.size() || header > file_size) {
        std::fprintf(stderr, "dos-run: %s: the MZ header does not match the file\n", argv[ai]);
        return 1;
    }
    uint32_t load_size = file_size - header;
    uint32_t min_alloc = w16(image, 10);
    uint32_t mem_top = mem_kb * 64;   // paragraphs
    if (kLoadSeg + (load_size + 15) / 16 + min_alloc > mem_top) {
        std::fprintf(stdout, "Program too big to fit in memory\r\n");
        return 8;
    }
    uc_mem_write(uc, kLoadSeg << 4, image.data() + header, load_size);
    // DOS does not clear the memory it gives a program: neither does this
    // harness, so that a read of memory the program never wrote (a heap
    // header, .bss the start-up missed) shows up as it would on a PC.
    {
        uint32_t from = (kLoadSeg << 4) + load_size, to = mem_top << 4;
        if (to > from) {
            std::vector<uint8_t> junk(to - from);
            for (size_t i = 0; i < junk.size(); ++i)
                junk[i] = (uint8_t)(0xF6 ^ (i * 0x9D));
            uc_mem_write(uc, from, junk.data(), junk.size());
        }
    }

    // Interrupt vectors hold something, so that the A20 probe sees a
    // pattern; with A20 closed, the high memory area shows the same bytes.
    std::vector<uint8_t> low(0x10000);
    for (size_t i = 0; i < 0x400; ++i)
        low[i] = (uint8_t)(0x53 + i * 7);
    uc_mem_write(uc, 0, low.data(), 0x400);
    uc_mem_write(uc, 0x100000, low.data(), 0x400);

    // The environment, as DOS leaves it: one string, the empty string that
    // ends them, the count 1 and the program's full path (a host path here,
    // which the file calls take as it is).
    std::string env("COMSPEC=C:\\COMMAND.COM");
    env.push_back('\0');
    env.push_back('\0');
    env.push_back('\1');
    env.push_back('\0');
    char full[PATH_MAX];
    env += realpath(argv[ai], full) ? full : argv[ai];
    env.push_back('\0');
    if (env.size() > (kPspSeg - kEnvSeg) * 16u) {
        std::fprintf(stderr, "dos-run: the program's path is too long for its environment\n");
        return 1;
    }
    uc_mem_write(uc, kEnvSeg << 4, env.data(), env.size());

    uint8_t psp[256] = {0xCD, 0x20};
    psp[2] = (uint8_t)mem_top;
    psp[3] = (uint8_t)(mem_top >> 8);
    psp[0x2C] = (uint8_t)kEnvSeg;
    psp[0x2D] = (uint8_t)(kEnvSeg >> 8);
    std::string tail;
    for (int i = ai + 1; i < argc; ++i)
        tail += std::string(" ") + argv[i];
    if (tail.size() > 126)
        tail.resize(126);   // as DOS does: the rest of the line is lost
    psp[0x80] = (uint8_t)tail.size();
    std::memcpy(psp + 0x81, tail.data(), tail.size());
    psp[0x81 + tail.size()] = 0x0D;
    uc_mem_write(uc, kPspSeg << 4, psp, sizeof psp);

    uint32_t cs = kLoadSeg + w16(image, 0x16), ip = w16(image, 0x14);
    uint32_t ss = kLoadSeg + w16(image, 0x0E), sp = w16(image, 0x10);
    wreg(uc, UC_X86_REG_CS, cs);
    wreg(uc, UC_X86_REG_DS, kPspSeg);
    wreg(uc, UC_X86_REG_ES, kPspSeg);
    wreg(uc, UC_X86_REG_SS, ss);
    wreg(uc, UC_X86_REG_ESP, sp);
    wreg(uc, UC_X86_REG_EFLAGS, 0x0202);

    uc_hook h1, h2, h3, h4;
    uc_hook_add(uc, &h1, UC_HOOK_INSN, (void*)hook_in, nullptr, 1, 0, UC_X86_INS_IN);
    uc_hook_add(uc, &h2, UC_HOOK_INSN, (void*)hook_out, nullptr, 1, 0, UC_X86_INS_OUT);
    uc_hook_add(uc, &h3, UC_HOOK_INTR, (void*)hook_intr, nullptr, 1, 0);
    uc_hook_add(uc, &h4, UC_HOOK_MEM_READ_UNMAPPED | UC_HOOK_MEM_WRITE_UNMAPPED, (void*)hook_unmapped, nullptr, 1,
                0);

    uc_err e = uc_emu_start(uc, (cs << 4) + ip, 0xFFFFFFFFull, 0, 0);
    std::fflush(stdout);
    if (e != UC_ERR_OK && !S.exited && !S.fault) {
        char buf[128];
        std::snprintf(buf, sizeof buf, "%s at %04X:%04X", uc_strerror(e), rreg(uc, UC_X86_REG_CS),
                      rreg(uc, UC_X86_REG_EIP) & 0xFFFF);
        S.fault = true;
        S.fault_text = buf;
    }
    if (!S.exited && !S.fault) {
        S.fault = true;
        S.fault_text = "the program stopped without exiting";
    }
    if (S.verbose)
        std::fprintf(stderr,
                     "dos-run: exit %d, %llu port accesses, %llu interrupts, %.3f ms virtual (%.3f ms of it run "
                     "ahead), A20 %s\n",
                     S.exit_code, (unsigned long long)S.ports, (unsigned long long)S.ints, now_ns() / 1e6,
                     A.total_ns / 1e6, S.a20 ? "opened" : "untouched");
    for (auto& f : S.files)
        ::close(f.second);
    if (const char* stats = std::getenv("TAVIT_SIM_STATS"); stats && *stats) {
        std::string json = S.machine->stats_json();
        FILE* f = std::fopen(stats, "wb");
        if (!f || std::fwrite(json.data(), 1, json.size(), f) != json.size())
            std::fprintf(stderr, "dos-run: %s: cannot write the statistics\n", stats);
        if (f)
            std::fclose(f);
    }
    S.machine->flush_images();
    if (S.trace)
        std::fclose(S.trace);
    uc_close(uc);
    if (S.fault) {
        std::fprintf(stderr, "dos-run: %s\n", S.fault_text.c_str());
        return 255;
    }
    return S.exit_code;
}
