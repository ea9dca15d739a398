// The emulator platform: BAR mapping, register primitives and delays served
// by the emulated machine; discovery and configuration space through the
// shared Linux code over a generated sysfs-like tree.
/* 64-bit offsets on i386 too: readdir fails with EOVERFLOW on a directory
 * whose entries have 64-bit offsets otherwise, and the tree stays behind. */
#ifndef _FILE_OFFSET_BITS
#define _FILE_OFFSET_BITS 64
#endif
#include "sim_platform.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "machine_file.h"
#include "platform/platform.h"
#include "platform/linux/linux_platform.h"
#include "tavit.h"

namespace {

// The machine is started from a static initialiser of tavit-sim, whose order
// against this file's statics is not fixed: keep only a constant-initialised
// pointer here and the rest in a state object made on first use (and never
// destroyed, so that the tear-down at exit always finds it).
emu::Machine* g_machine = nullptr;

// Signals whose default action ends the program: the tree is removed first
// (then the signal takes its course, so the exit status still tells it).
// SIGINT, SIGTERM and SIGHUP are not among them: they are the user's break
// (the key routines' handler), and the run ends through its normal path.
const int k_cleanup_signals[] = {SIGQUIT, SIGPIPE, SIGALRM, SIGUSR1, SIGUSR2, SIGXCPU, SIGXFSZ,
                                 SIGABRT, SIGSEGV, SIGBUS,  SIGFPE,  SIGILL,  SIGTRAP, SIGSYS};
const size_t k_cleanup_count = sizeof(k_cleanup_signals) / sizeof(k_cleanup_signals[0]);

struct TreeEntry {
    std::string path;
    bool dir;
};

struct ImageId {
    dev_t dev;
    ino_t ino;
    std::string path;
};

struct SimState {
    std::unique_ptr<emu::Machine> owned;
    std::string root;      // the tree's top folder (mkdtemp)
    std::string devices;   // what TAVIT_SYSFS_ROOT names
    std::string lock_dir;  // where the adapter locks live; empty: no locking
    std::map<unsigned, int> lock_fds;   // adapter record -> descriptor holding its lock
    bool esc_fired = false;
    uint64_t esc_checks = 0;
    // Every path of the tree, parents first, listed before it is made: a
    // signal handler removes them with unlink and rmdir alone.  Changed only
    // while the cleanup signals are blocked.
    std::vector<TreeEntry> tree;
    bool handlers_installed = false;
    struct sigaction old_actions[k_cleanup_count];
    std::vector<ImageId> images;   // the machine's image files, refused as outputs
};

SimState& state()
{
    static SimState* s = new SimState;
    return *s;
}

// Blocks the cleanup signals for its lifetime.
class CleanupSignalsBlocked {
public:
    CleanupSignalsBlocked()
    {
        sigset_t set;
        sigemptyset(&set);
        for (int sig : k_cleanup_signals)
            sigaddset(&set, sig);
        sigprocmask(SIG_BLOCK, &set, &old_);
    }
    ~CleanupSignalsBlocked() { sigprocmask(SIG_SETMASK, &old_, nullptr); }
    CleanupSignalsBlocked(const CleanupSignalsBlocked&) = delete;
    CleanupSignalsBlocked& operator=(const CleanupSignalsBlocked&) = delete;

private:
    sigset_t old_;
};

// Async-signal-safe: unlink and rmdir over the list, deepest first.
void remove_listed_tree()
{
    const std::vector<TreeEntry>& t = state().tree;
    for (size_t i = t.size(); i-- > 0;) {
        if (t[i].dir)
            rmdir(t[i].path.c_str());
        else
            unlink(t[i].path.c_str());
    }
}

void on_cleanup_signal(int sig, siginfo_t*, void*)
{
    int saved_errno = errno;
    remove_listed_tree();
    for (size_t i = 0; i < k_cleanup_count; ++i)
        if (k_cleanup_signals[i] == sig)
            sigaction(sig, &state().old_actions[i], nullptr);
    errno = saved_errno;
    // Blocked while the handler runs: delivered again, with the previous
    // action (normally the default one), as soon as it returns.
    raise(sig);
}

// A stack for the handler, so that a crash by stack overflow still removes
// the tree.
alignas(16) char g_signal_stack[64 * 1024];

void install_cleanup_handlers()
{
    SimState& s = state();
    if (s.handlers_installed)
        return;
    stack_t ss;
    if (sigaltstack(nullptr, &ss) == 0 && (ss.ss_flags & SS_DISABLE)) {
        ss.ss_sp = g_signal_stack;
        ss.ss_size = sizeof g_signal_stack;
        ss.ss_flags = 0;
        sigaltstack(&ss, nullptr);
    }
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_sigaction = on_cleanup_signal;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    for (int sig : k_cleanup_signals)
        sigaddset(&sa.sa_mask, sig);
    for (size_t i = 0; i < k_cleanup_count; ++i) {
        sigaction(k_cleanup_signals[i], nullptr, &s.old_actions[i]);
        // an ignored signal stays ignored (nohup)
        if (!(s.old_actions[i].sa_flags & SA_SIGINFO) && s.old_actions[i].sa_handler == SIG_IGN)
            continue;
        sigaction(k_cleanup_signals[i], &sa, nullptr);
    }
    s.handlers_installed = true;
}

void remove_cleanup_handlers()
{
    SimState& s = state();
    if (!s.handlers_installed)
        return;
    for (size_t i = 0; i < k_cleanup_count; ++i) {
        if (!(s.old_actions[i].sa_flags & SA_SIGINFO) && s.old_actions[i].sa_handler == SIG_IGN)
            continue;
        sigaction(k_cleanup_signals[i], &s.old_actions[i], nullptr);
    }
    s.handlers_installed = false;
}

// Refuses an output file that is one of the machine's flash images: opening
// it for writing would empty the file under the chip's mapping.
int refuse_image_as_output(const char* path)
{
    struct stat st;
    if (!path || stat(path, &st) != 0)
        return 0;
    for (const ImageId& im : state().images) {
        if (im.dev == st.st_dev && im.ino == st.st_ino) {
            std::fflush(stdout);
            std::fprintf(stderr, "tavit-sim: %s: refused as an output file: it is the flash image '%s' of the "
                                 "emulated machine\n",
                         path, im.path.c_str());
            return 1;
        }
    }
    return 0;
}

bool write_text(const std::string& path, const void* data, size_t size, std::string* error)
{
    state().tree.push_back(TreeEntry{path, false});
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f || std::fwrite(data, 1, size, f) != size) {
        if (f)
            std::fclose(f);
        *error = path + ": cannot write: " + std::strerror(errno);
        return false;
    }
    if (std::fclose(f) != 0) {
        *error = path + ": cannot write: " + std::strerror(errno);
        return false;
    }
    return true;
}

bool write_line(const std::string& path, int digits, unsigned long value, std::string* error)
{
    char buf[64];
    int n = std::snprintf(buf, sizeof buf, "0x%0*lx\n", digits, value);
    return write_text(path, buf, static_cast<size_t>(n), error);
}

void remove_tree(const std::string& path)
{
    DIR* d = opendir(path.c_str());
    if (d) {
        while (struct dirent* e = readdir(d)) {
            if (!std::strcmp(e->d_name, ".") || !std::strcmp(e->d_name, ".."))
                continue;
            std::string p = path + "/" + e->d_name;
            struct stat st;
            if (lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
                remove_tree(p);
            else
                unlink(p.c_str());
        }
        closedir(d);
    }
    rmdir(path.c_str());
}

// One folder per function, as the kernel lays out /sys/bus/pci/devices.
bool build_tree(emu::Machine& m, std::string* error)
{
    const char* tmp = std::getenv("TMPDIR");
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/tavit-sim-XXXXXX";
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) {
        *error = templ + ": cannot create the device tree: " + std::strerror(errno);
        return false;
    }
    state().root = buf.data();
    state().tree.push_back(TreeEntry{state().root, true});
    state().devices = state().root + "/devices";
    state().tree.push_back(TreeEntry{state().devices, true});
    if (mkdir(state().devices.c_str(), 0755) != 0) {
        *error = state().devices + ": cannot create: " + std::strerror(errno);
        return false;
    }
    for (auto& fp : m.functions()) {
        emu::PciFunction& f = *fp;
        std::string dir = state().devices + "/" + f.location();
        state().tree.push_back(TreeEntry{dir, true});
        if (mkdir(dir.c_str(), 0755) != 0) {
            *error = dir + ": cannot create: " + std::strerror(errno);
            return false;
        }
        if (!write_line(dir + "/vendor", 4, f.config16(0x00), error) ||
            !write_line(dir + "/device", 4, f.config16(0x02), error) ||
            !write_line(dir + "/subsystem_vendor", 4, f.config16(0x2C), error) ||
            !write_line(dir + "/subsystem_device", 4, f.config16(0x2E), error) ||
            !write_line(dir + "/class", 6, f.config32(0x08) >> 8, error) ||
            !write_line(dir + "/revision", 2, f.config[0x08], error))
            return false;
        std::string res;
        for (unsigned b = 0; b < 13; ++b) {
            char line[80];
            unsigned long long start = 0, end = 0, flags = 0;
            if (b < 6 && f.bars[b].size) {
                start = f.bars[b].base;
                end = f.bars[b].base + f.bars[b].size - 1;
                flags = 0x00040200;   // memory, size-aligned
            }
            std::snprintf(line, sizeof line, "0x%016llx 0x%016llx 0x%016llx\n", start, end, flags);
            res += line;
        }
        if (!write_text(dir + "/resource", res.data(), res.size(), error) ||
            !write_text(dir + "/config", f.config.data(), f.config.size(), error))
            return false;
    }
    setenv("TAVIT_SYSFS_ROOT", state().devices.c_str(), 1);
    return true;
}

// The signals still to send, as (event, signal), in event order.
std::vector<std::pair<uint64_t, int>> g_signals_due;

void arm_next_signal()
{
    if (g_signals_due.empty() || !g_machine)
        return;
    g_machine->set_event_action(g_signals_due.front().first, [] {
        int number = g_signals_due.front().second;
        g_signals_due.erase(g_signals_due.begin());
        arm_next_signal();
        raise(number);
    });
}

void arm_signals(const char* list)
{
    g_signals_due.clear();
    for (const char* p = list; p && *p;) {
        const char* end = std::strchr(p, ',');
        std::string item = end ? std::string(p, static_cast<size_t>(end - p)) : std::string(p);
        p = end ? end + 1 : nullptr;
        size_t at = item.find('@');
        if (at == std::string::npos)
            continue;
        std::string name = item.substr(0, at);
        int number = name == "INT" ? SIGINT : name == "TERM" ? SIGTERM : name == "HUP" ? SIGHUP : 0;
        uint64_t n = std::strtoull(item.c_str() + at + 1, nullptr, 0);
        if (number && n)
            g_signals_due.emplace_back(n, number);
    }
    std::sort(g_signals_due.begin(), g_signals_due.end());
    arm_next_signal();
}

}  // namespace

bool tavit_sim_start_machine(std::unique_ptr<emu::Machine> machine, std::string* error)
{
    tavit_sim_stop();
    CleanupSignalsBlocked blocked;
    install_cleanup_handlers();
    state().owned = std::move(machine);
    g_machine = state().owned.get();
    if (emu::access_digest_asked())
        g_machine->keep_access_digest();
    // A power cut ends the program at once: only the device tree goes
    // (statistics, locks and the tool's own files stay as they are).
    g_machine->set_power_cut(emu::power_cut_asked(), [] { remove_listed_tree(); });
    // TAVIT_SIM_SIGNAL=INT|TERM|HUP@N: the process sends itself the signal
    // just before the machine's N-th event (counted as for the power cut);
    // a comma list sends several, in the order of their events.
    arm_signals(std::getenv("TAVIT_SIM_SIGNAL"));
    for (const auto& im : g_machine->images()) {
        struct stat st;
        if (!im->path().empty() && stat(im->path().c_str(), &st) == 0)
            state().images.push_back(ImageId{st.st_dev, st.st_ino, im->path()});
    }
    tavit_set_output_check(refuse_image_as_output);
    if (!build_tree(*g_machine, error)) {
        tavit_sim_stop();
        return false;
    }
    return true;
}

bool tavit_sim_start(const char* machine_path, std::string* error)
{
    std::unique_ptr<emu::Machine> m = machine_path && *machine_path ? emu::load_machine_file(machine_path, error)
                                                                    : emu::builtin_machine("", error);
    if (!m)
        return false;
    if (!tavit_sim_start_machine(std::move(m), error))
        return false;
    // The adapters of one emulated machine are its controllers backed by the
    // images beside its machine file (the built-in one: in the working
    // directory): runs on the same machine file share the locks.
    std::string dir = ".";
    if (machine_path && *machine_path) {
        const char* slash = std::strrchr(machine_path, '/');
        if (slash)
            dir = std::string(machine_path, static_cast<size_t>(slash - machine_path + 1));
    }
    state().lock_dir = dir + "/.tavit-sim";
    return true;
}

bool tavit_sim_write_stats(const std::string& path, std::string* error)
{
    if (!g_machine) {
        *error = "no machine";
        return false;
    }
    std::string json = g_machine->stats_json();
    return write_text(path, json.data(), json.size(), error);
}

void tavit_sim_stop()
{
    if (g_machine) {
        const char* stats = std::getenv("TAVIT_SIM_STATS");
        std::string error;
        if (stats && *stats && !tavit_sim_write_stats(stats, &error))
            std::fprintf(stderr, "tavit-sim: %s\n", error.c_str());
        g_machine->flush_images();
    }
    tavit_adapter_unlock_all();
    state().lock_dir.clear();
    CleanupSignalsBlocked blocked;
    if (!state().root.empty())
        remove_tree(state().root);
    state().root.clear();
    state().devices.clear();
    state().tree.clear();
    state().images.clear();
    tavit_set_output_check(nullptr);
    remove_cleanup_handlers();
    g_machine = nullptr;
    state().owned.reset();
}

emu::Machine* tavit_sim_machine() { return g_machine; }
const std::string& tavit_sim_sysfs_root() { return state().devices; }

// ---- one run per adapter ---------------------------------------------------------
//
// A lock file per PCI address in the machine's .tavit-sim folder, held with
// an exclusive flock until the run ends or gives the adapter back.

int tavit_adapter_lock(const char* config_path, const char* entry, unsigned index)
{
    (void)config_path;
    if (state().lock_dir.empty())
        return 0;
    mkdir(state().lock_dir.c_str(), 0755);   // may exist already
    std::string path = state().lock_dir + "/" + entry + ".lock";
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return 0;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int busy = errno == EWOULDBLOCK;
        close(fd);
        return busy ? 1 : 0;
    }
    tavit_adapter_unlock(index);
    state().lock_fds[index] = fd;
    return 0;
}

void tavit_adapter_unlock(unsigned index)
{
    auto it = state().lock_fds.find(index);
    if (it == state().lock_fds.end())
        return;
    close(it->second);
    state().lock_fds.erase(it);
}

void tavit_adapter_unlock_all(void)
{
    for (auto& held : state().lock_fds)
        close(held.second);
    state().lock_fds.clear();
}

// ---- a break raised by the emulator -----------------------------------------------
//
// TAVIT_SIM_ESC=<event>:<n> presses Esc once, at a point of the run that
// tests can name without real time: check:n at the n-th look at the
// keyboard, nor:n once n NOR engine operations were played, spi:n once n SPI
// transactions were made, erase:n once the chips accepted n erase commands.

static uint64_t sim_erases()
{
    uint64_t n = 0;
    for (auto& f : g_machine->functions()) {
        if (!f->controller)
            continue;
        if (f->controller->spi_chip())
            n += f->controller->spi_chip()->stats().erases;
        if (f->controller->nor_chip())
            n += f->controller->nor_chip()->stats().erases;
    }
    return n;
}

int tavit_platform_break_event(void)
{
    SimState& s = state();
    if (s.esc_fired || !g_machine)
        return 0;
    const char* when = std::getenv("TAVIT_SIM_ESC");
    if (!when || !*when)
        return 0;
    const char* colon = std::strchr(when, ':');
    if (!colon)
        return 0;
    std::string kind(when, static_cast<size_t>(colon - when));
    uint64_t n = std::strtoull(colon + 1, nullptr, 0);
    uint64_t have = 0;
    s.esc_checks++;
    if (kind == "check")
        have = s.esc_checks;
    else if (kind == "nor")
        have = g_machine->counters().nor_operations;
    else if (kind == "spi")
        have = g_machine->counters().spi_transactions;
    else if (kind == "erase")
        have = sim_erases();
    else
        return 0;
    if (have < n)
        return 0;
    s.esc_fired = true;
    return 1;
}

// ---- BAR mapping --------------------------------------------------------------
//
// A mapped BAR is a handle whose value is the BAR's bus address: the register
// primitives below turn handle + offset back into the physical address and
// hand it to the machine.  The handle must never be dereferenced.

void* ioremap(unsigned long long iomem_base, unsigned long long iomem_size)
{
    if ((iomem_base & 0xFFFF0000ull) == 0 || iomem_size == 0)
        return nullptr;
    if (iomem_base > UINTPTR_MAX - iomem_size)
        return nullptr;
    return reinterpret_cast<void*>(static_cast<uintptr_t>(iomem_base));
}

void io_unmap(void* bar, unsigned long long iomem_base, unsigned long long iomem_size) {}

// The emulated BARs need no device file.
int tavit_bar_device_error(const char** device)
{
    *device = "";
    return 0;
}

// unmap_pci_bar is the shared one of the Linux discovery code; it calls io_unmap above.

// ---- register primitives ----------------------------------------------------------

static inline uint64_t phys_of(void* bar, uint32_t off)
{
    return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(bar)) + off;
}

extern "C" uint8_t zv_mmio_read8(void* bar, uint32_t off)
{
    return g_machine ? static_cast<uint8_t>(g_machine->read(phys_of(bar, off), 1)) : 0xFF;
}

extern "C" uint16_t zv_mmio_read16(void* bar, uint32_t off)
{
    return g_machine ? static_cast<uint16_t>(g_machine->read(phys_of(bar, off), 2)) : 0xFFFF;
}

extern "C" uint32_t zv_mmio_read32(void* bar, uint32_t off)
{
    return g_machine ? g_machine->read(phys_of(bar, off), 4) : 0xFFFFFFFFu;
}

extern "C" void zv_mmio_write8(void* bar, uint32_t off, uint8_t val)
{
    if (g_machine)
        g_machine->write(phys_of(bar, off), 1, val);
}

extern "C" void zv_mmio_write16(void* bar, uint32_t off, uint16_t val)
{
    if (g_machine)
        g_machine->write(phys_of(bar, off), 2, val);
}

extern "C" void zv_mmio_write32(void* bar, uint32_t off, uint32_t val)
{
    if (g_machine)
        g_machine->write(phys_of(bar, off), 4, val);
}

// ---- delays: virtual time only ------------------------------------------------------

extern "C" void uefi_stall_micro_second(unsigned long microsecond)
{
    if (g_machine && microsecond)
        g_machine->delay_ns(static_cast<uint64_t>(microsecond) * 1000u);
}

extern "C" void uefi_stall_milli_second(unsigned long millisecond)
{
    if (g_machine && millisecond)
        g_machine->delay_ns(static_cast<uint64_t>(millisecond) * 1000000u);
}

// The virtual clock; reading it is no access.  Without a machine (nothing
// advances time) every read counts a microsecond, so that a wait still ends.
extern "C" uint64_t zv_clock_us(void)
{
    static uint64_t reads = 0;
    if (g_machine)
        return g_machine->clock().now_ns() / 1000u;
    return ++reads;
}
