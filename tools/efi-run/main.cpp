// efi-run: loads a UEFI application (PE32+ sections and base relocations)
// into host memory and runs it with a system table whose services are host
// functions (Microsoft x64 calling convention): boot services, console in and
// out, timer events on the emulator's virtual clock, the Shell and Shell
// Parameters protocols over the working directory, Unicode Collation, the
// HII database, and one PCI root bridge per PCI domain of an emulated
// machine (TAVIT_SIM_MACHINE, as tavit-sim; TAVIT_SIM_STATS and
// TAVIT_SIM_POWER_CUT, which ends the run with status 99, are honoured).
//
//   efi-run APP.efi [ARG...]      console text on standard output, keys from
//                                 standard input (then keys without a
//                                 character), "efi-run: status 0x..." on
//                                 standard error; exit status 0, or the low
//                                 byte of the status.
//
// EFI_RUN_FAULTS (comma list) makes host services fail: configuration
// (Configuration answers a device error), config-unsupported, locate-small
// (LocateHandle first answers EFI_BUFFER_TOO_SMALL), locate-none, bridges=N
// (N root bridges), pool=N (the N+1st pool allocation fails), file-read,
// file-write, file-setinfo (SetFileInfo refused), file-rename (SetFileInfo
// refuses a new name), delete-fail=NAME (DeleteFile leaves the file NAME),
// read-fail=NAME (reads of the file NAME fail), no-shell, no-params, hii,
// no-pci-io (no PCI I/O protocol instance: BAR lengths cannot be learnt).
//
// The shell's file services work as the firmware's shell does: OpenFileList
// expands '*', '?' and '[...]' in the last part of the name and opens every
// match; OpenFileByName opens exactly the name; a file's record is renamed
// in its folder by SetFileInfo (refused when the new name exists).
//
// A configuration access through a root bridge takes 1 us of virtual time
// (as a port access does under dos-run): a bus scan takes its time, as on a
// PC, and an execution break can come while it runs.
//
// EFI_RUN_BREAK_AT_MS=N: the user asks the shell for an execution break when
// the virtual clock reaches N ms; the shell's ExecutionBreak event is then
// signalled (CheckEvent finds it once and clears it, as for any event).
// EFI_RUN_KEY_MARK=TEXT: every ReadKeyStroke puts TEXT into the console text,
// so that a test sees where the program read a key.
#include <sys/mman.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <glob.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "efi_defs.h"
#include "machine_file.h"

namespace {

// ---- faults --------------------------------------------------------------------------------------

struct Faults {
    bool configuration = false, config_unsupported = false, locate_small = false, locate_none = false;
    bool file_read = false, file_write = false, file_setinfo = false, no_shell = false, no_params = false, hii = false;
    bool file_rename = false;
    std::string read_fail, delete_fail;
    bool no_pci_io = false;
    int bridges = 0;
    long pool_left = -1;
} g_faults;

void parse_faults(const char* text)
{
    if (!text)
        return;
    std::stringstream ss(text);
    std::string f;
    while (std::getline(ss, f, ',')) {
        if (f == "configuration") g_faults.configuration = true;
        else if (f == "config-unsupported") g_faults.config_unsupported = true;
        else if (f == "locate-small") g_faults.locate_small = true;
        else if (f == "locate-none") g_faults.locate_none = true;
        else if (f == "file-read") g_faults.file_read = true;
        else if (f == "file-write") g_faults.file_write = true;
        else if (f == "file-setinfo") g_faults.file_setinfo = true;
        else if (f == "file-rename") g_faults.file_rename = true;
        else if (f.rfind("delete-fail=", 0) == 0) g_faults.delete_fail = f.substr(12);
        else if (f.rfind("read-fail=", 0) == 0) g_faults.read_fail = f.substr(10);
        else if (f == "no-shell") g_faults.no_shell = true;
        else if (f == "no-params") g_faults.no_params = true;
        else if (f == "hii") g_faults.hii = true;
        else if (f == "no-pci-io") g_faults.no_pci_io = true;
        else if (f.rfind("bridges=", 0) == 0) g_faults.bridges = std::atoi(f.c_str() + 8);
        else if (f.rfind("pool=", 0) == 0) g_faults.pool_left = std::atol(f.c_str() + 5);
        else if (!f.empty()) { std::fprintf(stderr, "efi-run: unknown fault %s\n", f.c_str()); std::exit(125); }
    }
}

std::unique_ptr<emu::Machine> g_machine;
std::string g_out;
std::string g_keys;
size_t g_key_pos = 0;

bool same_guid(const EFI_GUID* a, const EFI_GUID& b) { return std::memcmp(a, &b, sizeof b) == 0; }

EFI_GUID kRootBridgeGuid = EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_GUID;
EFI_GUID kPciIoGuid = EFI_PCI_IO_PROTOCOL_GUID;
EFI_GUID kShellGuid = EFI_SHELL_PROTOCOL_GUID;
EFI_GUID kParamsGuid = EFI_SHELL_PARAMETERS_PROTOCOL_GUID;
EFI_GUID kCollationGuid = EFI_UNICODE_COLLATION_PROTOCOL_GUID;
EFI_GUID kHiiGuid = TAVIT_HII_DATABASE_PROTOCOL_GUID;

// ---- pool ------------------------------------------------------------------------------------------

EFI_STATUS EFIAPI allocate_pool(EFI_MEMORY_TYPE, UINTN size, VOID** out)
{
    if (g_faults.pool_left == 0) {
        *out = nullptr;
        return EFI_OUT_OF_RESOURCES;
    }
    if (g_faults.pool_left > 0)
        g_faults.pool_left--;
    *out = std::malloc(size ? size : 1);
    return *out ? EFI_SUCCESS : EFI_OUT_OF_RESOURCES;
}

EFI_STATUS EFIAPI free_pool(VOID* p)
{
    std::free(p);
    return EFI_SUCCESS;
}

// ---- events on the virtual clock ----------------------------------------------------------------

struct Event {
    UINT32 type;
    bool armed = false;
    uint64_t due_ns = 0;
    bool is_key = false;
    uint64_t period_ns = 0;   // periodic timer
};
Event g_key_event{0, false, 0, true};
Event g_break_event{0};
long long g_break_at_ns = -1;   // when the user asks for the break; -1: never
std::string g_key_mark;

uint64_t now_ns() { return g_machine ? g_machine->clock().now_ns() : 0; }

EFI_STATUS EFIAPI create_event(UINT32 type, EFI_TPL, EFI_EVENT_NOTIFY, VOID*, EFI_EVENT* ev)
{
    *ev = new Event{type};
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI set_timer(EFI_EVENT ev, EFI_TIMER_DELAY kind, UINT64 ticks)
{
    Event* e = static_cast<Event*>(ev);
    e->armed = kind != TimerCancel;
    e->due_ns = now_ns() + ticks * 100;
    e->period_ns = kind == TimerPeriodic ? ticks * 100 : 0;
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI close_event(EFI_EVENT ev)
{
    if (ev != &g_key_event && ev != &g_break_event)
        delete static_cast<Event*>(ev);
    return EFI_SUCCESS;
}

// Keys are always at hand (typed ones, then keys without a character), so the
// key event is signalled at once; a timer alone lets virtual time pass.
EFI_STATUS EFIAPI wait_for_event(UINTN n, EFI_EVENT* evs, UINTN* index)
{
    for (UINTN i = 0; i < n; ++i)
        if (evs[i] == &g_key_event) {
            *index = i;
            return EFI_SUCCESS;
        }
    for (UINTN i = 0; i < n; ++i) {
        Event* e = static_cast<Event*>(evs[i]);
        if (e->armed) {
            if (g_machine && e->due_ns > now_ns())
                g_machine->delay_ns(e->due_ns - now_ns());
            *index = i;
            return EFI_SUCCESS;
        }
    }
    return EFI_INVALID_PARAMETER;
}

EFI_STATUS EFIAPI check_event(EFI_EVENT ev)
{
    if (ev == &g_key_event)
        return EFI_SUCCESS;
    if (ev == &g_break_event && g_break_at_ns >= 0 && now_ns() >= uint64_t(g_break_at_ns)) {
        g_break_at_ns = -1;
        return EFI_SUCCESS;
    }
    // A timer: signalled once its time came, found once.  A periodic one
    // is due again a period later (from now when periods went by unseen,
    // as firmware signals it once per period at most).
    Event* e = static_cast<Event*>(ev);
    if (e && ev != &g_key_event && e->armed && now_ns() >= e->due_ns) {
        if (e->period_ns) {
            e->due_ns += e->period_ns;
            if (e->due_ns <= now_ns())
                e->due_ns = now_ns() + e->period_ns;
        } else {
            e->armed = false;
        }
        return EFI_SUCCESS;
    }
    return EFI_NOT_READY;
}

EFI_STATUS EFIAPI stall(UINTN us)
{
    if (g_machine)
        g_machine->delay_ns(static_cast<uint64_t>(us) * 1000u);
    return EFI_SUCCESS;
}

// ---- console --------------------------------------------------------------------------------------

void put_utf8(std::string& s, uint32_t c)
{
    if (c < 0x80) s += char(c);
    else if (c < 0x800) { s += char(0xC0 | c >> 6); s += char(0x80 | (c & 0x3F)); }
    else { s += char(0xE0 | c >> 12); s += char(0x80 | ((c >> 6) & 0x3F)); s += char(0x80 | (c & 0x3F)); }
}

EFI_STATUS EFIAPI output_string(SIMPLE_TEXT_OUTPUT_INTERFACE*, CHAR16* s)
{
    for (; *s; ++s)
        put_utf8(g_out, *s);
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI read_key(SIMPLE_INPUT_INTERFACE*, EFI_INPUT_KEY* key)
{
    g_out += g_key_mark;
    key->ScanCode = 0;
    key->UnicodeChar = 0;
    if (g_key_pos < g_keys.size())
        key->UnicodeChar = static_cast<unsigned char>(g_keys[g_key_pos++]);
    else
        key->ScanCode = 0; // a null key (no scan code, no character): "no key" to the program
    return EFI_SUCCESS;
}

// ---- the root bridges ----------------------------------------------------------------------------

struct RootBridge {
    EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL io;  // first: the program's pointer is this
    uint16_t domain;
    std::vector<uint8_t> descriptors;
};
std::vector<std::unique_ptr<RootBridge>> g_bridges;

RootBridge* bridge_of(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL* io) { return reinterpret_cast<RootBridge*>(io); }

unsigned width_bytes(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH w)
{
    return w == EfiPciIoWidthUint8 ? 1 : w == EfiPciIoWidthUint16 ? 2 : w == EfiPciIoWidthUint32 ? 4 : 0;
}

// One configuration access: its width in bytes, the register (the extended
// field when set, else the low byte) and the function it names (null when no
// function answers).  False for a width, count or register out of range.
bool config_access(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL* io, EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH w, UINT64 addr,
                   UINTN count, unsigned* n, unsigned* reg, emu::PciFunction** f)
{
    *n = width_bytes(w);
    if (!*n || count != 1)
        return false;
    *reg = (addr >> 32) ? static_cast<unsigned>(addr >> 32) : static_cast<unsigned>(addr & 0xFF);
    if (*reg + *n > 4096)
        return false;
    *f = g_machine ? g_machine->find_function(bridge_of(io)->domain, (addr >> 24) & 0xFF, (addr >> 16) & 0xFF,
                                              (addr >> 8) & 0xFF)
                   : nullptr;
    return true;
}

// The time of one configuration access: no register access of the machine
// (the access digest and the power-cut events are the flash's).
void config_time()
{
    if (g_machine)
        g_machine->clock().advance(1000);
}

EFI_STATUS EFIAPI pci_read(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL* io, EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH w,
                           UINT64 addr, UINTN count, VOID* buf)
{
    unsigned n, reg;
    emu::PciFunction* f;
    if (!config_access(io, w, addr, count, &n, &reg, &f))
        return EFI_INVALID_PARAMETER;
    config_time();
    uint32_t v = 0xFFFFFFFFu;
    if (f) {
        v = 0;
        for (unsigned k = 0; k < n; ++k)
            v |= static_cast<uint32_t>(f->config[reg + k]) << (8 * k);
    }
    std::memcpy(buf, &v, n);
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI pci_write(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL* io, EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH w,
                            UINT64 addr, UINTN count, VOID* buf)
{
    unsigned n, reg;
    emu::PciFunction* f;
    if (!config_access(io, w, addr, count, &n, &reg, &f))
        return EFI_INVALID_PARAMETER;
    config_time();
    if (f)
        std::memcpy(&f->config[reg], buf, n);
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI mem_read(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL*, EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH w, UINT64 addr,
                           UINTN count, VOID* buf)
{
    unsigned n = width_bytes(w);
    if (!n || count != 1 || !g_machine)
        return EFI_INVALID_PARAMETER;
    uint32_t v = g_machine->read(addr, n);
    std::memcpy(buf, &v, n);
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI mem_write(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL*, EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH w, UINT64 addr,
                            UINTN count, VOID* buf)
{
    unsigned n = width_bytes(w);
    if (!n || count != 1 || !g_machine)
        return EFI_INVALID_PARAMETER;
    uint32_t v = 0;
    std::memcpy(&v, buf, n);
    g_machine->write(addr, n, v);
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI configuration(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL* io, VOID** out)
{
    if (g_faults.configuration)
        return EFI_DEVICE_ERROR;
    if (g_faults.config_unsupported)
        return EFI_UNSUPPORTED;
    *out = bridge_of(io)->descriptors.data();
    return EFI_SUCCESS;
}

// One QWORD descriptor per range (bus numbers), then the end tag.
std::vector<uint8_t> bus_descriptors(unsigned first, unsigned last)
{
    std::vector<uint8_t> d(46, 0);
    d[0] = 0x8A;
    d[1] = 43;
    d[3] = 2;
    d[14] = uint8_t(first);
    d[15] = uint8_t(first >> 8);
    d[22] = uint8_t(last);
    d[23] = uint8_t(last >> 8);
    d[38] = uint8_t(last - first + 1);
    d.push_back(0x79);
    d.push_back(0);
    return d;
}

// ---- handles ---------------------------------------------------------------------------------------

int g_image_tag;

// ---- PCI I/O: one instance per function of the machine ----------------------------------------------

struct PciIoDev {
    EFI_PCI_IO_PROTOCOL io;  // first: the program's pointer is this
    emu::PciFunction* f;
};
std::vector<std::unique_ptr<PciIoDev>> g_pci_io;

PciIoDev* pci_io_of(EFI_PCI_IO_PROTOCOL* io) { return reinterpret_cast<PciIoDev*>(io); }

EFI_STATUS EFIAPI pci_io_location(EFI_PCI_IO_PROTOCOL* io, UINTN* seg, UINTN* bus, UINTN* dev, UINTN* fn)
{
    emu::PciFunction* f = pci_io_of(io)->f;
    *seg = f->domain;
    *bus = f->bus;
    *dev = f->device;
    *fn = f->function;
    return EFI_SUCCESS;
}

// The BAR as one memory QWORD descriptor and the end tag, from the pool.
EFI_STATUS EFIAPI pci_io_bar_attributes(EFI_PCI_IO_PROTOCOL* io, UINT8 bar, UINT64* supports, VOID** resources)
{
    emu::PciFunction* f = pci_io_of(io)->f;
    if (bar > 5 || !f->bars[bar].size)
        return EFI_UNSUPPORTED;
    if (supports)
        *supports = 0;
    if (!resources)
        return EFI_SUCCESS;
    std::vector<uint8_t> d(46 + 2, 0);
    d[0] = 0x8A;
    d[1] = 43;
    d[3] = 0;   // memory
    uint64_t base = f->bars[bar].base, len = f->bars[bar].size, max = base + len - 1;
    for (int k = 0; k < 8; ++k) {
        d[14 + k] = uint8_t(base >> (8 * k));
        d[22 + k] = uint8_t(max >> (8 * k));
        d[38 + k] = uint8_t(len >> (8 * k));
    }
    d[46] = 0x79;
    if (allocate_pool(EfiBootServicesData, d.size(), resources) != EFI_SUCCESS)
        return EFI_OUT_OF_RESOURCES;
    std::memcpy(*resources, d.data(), d.size());
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI locate_handle(EFI_LOCATE_SEARCH_TYPE type, EFI_GUID* guid, VOID*, UINTN* size, EFI_HANDLE* buf)
{
    if (type == ByProtocol && same_guid(guid, kPciIoGuid) && !g_faults.no_pci_io && !g_pci_io.empty()) {
        UINTN need = g_pci_io.size() * sizeof(EFI_HANDLE);
        if (*size < need) {
            *size = need;
            return EFI_BUFFER_TOO_SMALL;
        }
        for (size_t i = 0; i < g_pci_io.size(); ++i)
            buf[i] = g_pci_io[i].get();
        *size = need;
        return EFI_SUCCESS;
    }
    if (type != ByProtocol || !same_guid(guid, kRootBridgeGuid) || g_faults.locate_none || g_bridges.empty())
        return EFI_NOT_FOUND;
    UINTN need = g_bridges.size() * sizeof(EFI_HANDLE);
    if (*size < need || g_faults.locate_small) {
        g_faults.locate_small = false;
        *size = need;
        return EFI_BUFFER_TOO_SMALL;
    }
    for (size_t i = 0; i < g_bridges.size(); ++i)
        buf[i] = g_bridges[i].get();
    *size = need;
    return EFI_SUCCESS;
}

EFI_SHELL_PARAMETERS_PROTOCOL g_params;
EFI_SHELL_PROTOCOL g_shell;
EFI_UNICODE_COLLATION_INTERFACE g_collation;
TAVIT_HII_DATABASE_PROTOCOL g_hii;

EFI_STATUS EFIAPI handle_protocol(EFI_HANDLE h, EFI_GUID* guid, VOID** out)
{
    if (h == &g_image_tag && same_guid(guid, kParamsGuid) && !g_faults.no_params) {
        *out = &g_params;
        return EFI_SUCCESS;
    }
    for (auto& b : g_bridges)
        if (h == b.get() && same_guid(guid, kRootBridgeGuid)) {
            *out = &b->io;
            return EFI_SUCCESS;
        }
    for (auto& d : g_pci_io)
        if (h == d.get() && same_guid(guid, kPciIoGuid)) {
            *out = &d->io;
            return EFI_SUCCESS;
        }
    return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI locate_protocol(EFI_GUID* guid, VOID*, VOID** out)
{
    if (same_guid(guid, kShellGuid) && !g_faults.no_shell) *out = &g_shell;
    else if (same_guid(guid, kCollationGuid)) *out = &g_collation;
    else if (same_guid(guid, kHiiGuid)) *out = &g_hii;
    else return EFI_NOT_FOUND;
    return EFI_SUCCESS;
}

// ---- Unicode Collation and HII -------------------------------------------------------------------

INTN EFIAPI stri_coll(EFI_UNICODE_COLLATION_INTERFACE*, CHAR16* a, CHAR16* b)
{
    auto low = [](CHAR16 c) { return (c >= 'A' && c <= 'Z') ? CHAR16(c + 32) : c; };
    for (; *a && low(*a) == low(*b); ++a, ++b) {}
    return INTN(low(*a)) - INTN(low(*b));
}

int g_hii_tag;
bool g_hii_registered = false;

// Accepts a package list whose packages add up to its length and end with
// the end package.
EFI_STATUS EFIAPI new_package_list(TAVIT_HII_DATABASE_PROTOCOL*, const EFI_HII_PACKAGE_LIST_HEADER* list, EFI_HANDLE,
                                   EFI_HII_HANDLE* handle)
{
    if (g_faults.hii)
        return EFI_OUT_OF_RESOURCES;
    const uint8_t* p = reinterpret_cast<const uint8_t*>(list);
    uint32_t total = list->PackageLength, at = sizeof(EFI_HII_PACKAGE_LIST_HEADER);
    while (at + 4 <= total) {
        uint32_t hdr;
        std::memcpy(&hdr, p + at, 4);
        uint32_t len = hdr & 0xFFFFFF, type = hdr >> 24;
        if (len < 4 || at + len > total)
            return EFI_INVALID_PARAMETER;
        at += len;
        if (type == EFI_HII_PACKAGE_END)
            break;
    }
    if (at != total)
        return EFI_INVALID_PARAMETER;
    *handle = &g_hii_tag;
    g_hii_registered = true;
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI remove_package_list(TAVIT_HII_DATABASE_PROTOCOL*, EFI_HII_HANDLE h)
{
    if (h != &g_hii_tag || !g_hii_registered)
        return EFI_NOT_FOUND;
    g_hii_registered = false;
    return EFI_SUCCESS;
}

// ---- Shell file services over the working directory ---------------------------------------------

struct HostFile {
    int fd;
    std::string path;
};

std::string narrow(const CHAR16* s)
{
    std::string r;
    for (; *s; ++s)
        r += (*s == '\\') ? '/' : char(*s & 0xFF);
    return r;
}

EFI_FILE_INFO* file_info(int fd, const std::string& name)
{
    struct stat st;
    if (fstat(fd, &st) != 0)
        return nullptr;
    size_t size = SIZE_OF_EFI_FILE_INFO + (name.size() + 1) * 2;
    EFI_FILE_INFO* info = static_cast<EFI_FILE_INFO*>(std::calloc(1, size));
    info->Size = size;
    // a directory reports the space it takes: one 4 KiB cluster here, not
    // what the host's file system says
    info->FileSize = S_ISDIR(st.st_mode) ? 4096 : st.st_size;
    info->PhysicalSize = info->FileSize;
    info->Attribute = S_ISDIR(st.st_mode) ? EFI_FILE_DIRECTORY : 0;
    for (size_t i = 0; i < name.size(); ++i)
        info->FileName[i] = CHAR16(name[i]);
    return info;
}

std::string base_of(const std::string& path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Opens one file or folder of the working directory's tree; a folder is
// opened for reading whatever the mode.  -errno on failure.
int open_host(const std::string& name, UINT64 mode)
{
    struct stat st;
    bool folder = stat(name.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    int flags = folder ? O_RDONLY : (mode & EFI_FILE_MODE_WRITE) ? O_RDWR : O_RDONLY;
    if (!folder && (mode & EFI_FILE_MODE_CREATE))
        flags |= O_CREAT;
    int fd = open(name.c_str(), flags, 0644);
    return fd < 0 ? -errno : fd;
}

EFI_STATUS EFIAPI open_file_list(CHAR16* path, UINT64 mode, EFI_SHELL_FILE_INFO** list)
{
    if (!list || !*list)
        return EFI_INVALID_PARAMETER;
    std::string pattern = narrow(path);
    std::vector<std::string> names;
    if (pattern.find_first_of("*?[") == std::string::npos) {
        struct stat st;
        if (stat(pattern.c_str(), &st) == 0)
            names.push_back(pattern);
    } else {
        glob_t g;
        if (glob(pattern.c_str(), 0, nullptr, &g) == 0)
            for (size_t i = 0; i < g.gl_pathc; ++i)
                names.push_back(g.gl_pathv[i]);
        globfree(&g);
    }
    if (names.empty())
        return EFI_NOT_FOUND;
    for (const std::string& name : names) {
        int fd = open_host(name, mode & ~EFI_FILE_MODE_CREATE);
        if (fd < 0)
            return EFI_ACCESS_DENIED;
        EFI_SHELL_FILE_INFO* e = static_cast<EFI_SHELL_FILE_INFO*>(std::calloc(1, sizeof(EFI_SHELL_FILE_INFO)));
        e->Status = EFI_SUCCESS;
        e->Handle = new HostFile{fd, name};
        e->Info = file_info(fd, base_of(name));
        EFI_LIST_ENTRY* head = &(*list)->Link;
        e->Link.Flink = head;
        e->Link.Blink = head->Blink;
        head->Blink->Flink = &e->Link;
        head->Blink = &e->Link;
    }
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI free_file_list(EFI_SHELL_FILE_INFO** list)
{
    if (!list || !*list)
        return EFI_INVALID_PARAMETER;
    EFI_LIST_ENTRY* head = &(*list)->Link;
    for (EFI_LIST_ENTRY* l = head->Flink; l != head;) {
        EFI_SHELL_FILE_INFO* e = reinterpret_cast<EFI_SHELL_FILE_INFO*>(l);
        l = l->Flink;
        HostFile* f = static_cast<HostFile*>(e->Handle);
        close(f->fd);
        delete f;
        std::free(e->Info);
        std::free(e);
    }
    std::free(*list);
    *list = nullptr;
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI open_file_by_name(const CHAR16* name, SHELL_FILE_HANDLE* h, UINT64 mode)
{
    std::string n = narrow(name);
    int fd = open_host(n, mode);
    if (fd < 0)
        return fd == -ENOENT ? EFI_NOT_FOUND : EFI_ACCESS_DENIED;
    *h = new HostFile{fd, n};
    return EFI_SUCCESS;
}

EFI_FILE_INFO* EFIAPI get_file_info(SHELL_FILE_HANDLE h)
{
    HostFile* f = static_cast<HostFile*>(h);
    return file_info(f->fd, base_of(f->path));
}

EFI_STATUS EFIAPI delete_file(SHELL_FILE_HANDLE h)
{
    HostFile* f = static_cast<HostFile*>(h);
    close(f->fd);
    int rc = base_of(f->path) == g_faults.delete_fail ? -1 : unlink(f->path.c_str());
    delete f;
    return rc == 0 ? EFI_SUCCESS : EFI_WARN_DELETE_FAILURE;
}

EFI_STATUS EFIAPI close_file(SHELL_FILE_HANDLE h)
{
    HostFile* f = static_cast<HostFile*>(h);
    close(f->fd);
    delete f;
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI read_file(SHELL_FILE_HANDLE h, UINTN* size, VOID* buf)
{
    if (g_faults.file_read || (!g_faults.read_fail.empty() && base_of(static_cast<HostFile*>(h)->path) == g_faults.read_fail))
        return EFI_DEVICE_ERROR;
    ssize_t n = read(static_cast<HostFile*>(h)->fd, buf, *size);
    if (n < 0)
        return EFI_DEVICE_ERROR;
    *size = UINTN(n);
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI write_file(SHELL_FILE_HANDLE h, UINTN* size, VOID* buf)
{
    if (g_faults.file_write)
        return EFI_DEVICE_ERROR;
    ssize_t n = write(static_cast<HostFile*>(h)->fd, buf, *size);
    if (n < 0 || UINTN(n) != *size)
        return EFI_DEVICE_ERROR;
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI get_position(SHELL_FILE_HANDLE h, UINT64* pos)
{
    off_t p = lseek(static_cast<HostFile*>(h)->fd, 0, SEEK_CUR);
    if (p < 0)
        return EFI_DEVICE_ERROR;
    *pos = UINT64(p);
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI set_position(SHELL_FILE_HANDLE h, UINT64 pos)
{
    int fd = static_cast<HostFile*>(h)->fd;
    if (pos == ~UINT64(0))   // the end of the file
        return lseek(fd, 0, SEEK_END) < 0 ? EFI_DEVICE_ERROR : EFI_SUCCESS;
    return pos > UINT64(INT64_MAX) || lseek(fd, off_t(pos), SEEK_SET) < 0 ? EFI_DEVICE_ERROR : EFI_SUCCESS;
}

// The size and the name can change here (a file system truncates or extends
// a file whose record comes back with another size, and renames it inside
// its folder when the record brings another name); a file does not become a
// folder or the other way round.
EFI_STATUS EFIAPI set_file_info(SHELL_FILE_HANDLE h, const EFI_FILE_INFO* info)
{
    if (g_faults.file_setinfo)
        return EFI_ACCESS_DENIED;
    HostFile* f = static_cast<HostFile*>(h);
    struct stat st;
    if (!info || info->Size < SIZE_OF_EFI_FILE_INFO || fstat(f->fd, &st) != 0)
        return EFI_INVALID_PARAMETER;
    if (bool(info->Attribute & EFI_FILE_DIRECTORY) != S_ISDIR(st.st_mode))
        return EFI_ACCESS_DENIED;
    std::string name = narrow(info->FileName);
    if (name != base_of(f->path)) {
        if (g_faults.file_rename || name.empty() || name.find('/') != std::string::npos)
            return EFI_ACCESS_DENIED;
        size_t slash = f->path.rfind('/');
        std::string to = slash == std::string::npos ? name : f->path.substr(0, slash + 1) + name;
        struct stat other;
        if (lstat(to.c_str(), &other) == 0)
            return EFI_ACCESS_DENIED;   // the name is taken
        if (rename(f->path.c_str(), to.c_str()) != 0)
            return EFI_DEVICE_ERROR;
        f->path = to;
    }
    if (!S_ISDIR(st.st_mode) && off_t(info->FileSize) != st.st_size && ftruncate(f->fd, off_t(info->FileSize)) != 0)
        return EFI_DEVICE_ERROR;
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI flush_file(SHELL_FILE_HANDLE h)
{
    return fsync(static_cast<HostFile*>(h)->fd) == 0 || errno == EINVAL ? EFI_SUCCESS : EFI_DEVICE_ERROR;
}

EFI_STATUS EFIAPI unsupported() { return EFI_UNSUPPORTED; }

// Every slot of a service table starts as "unsupported".
template <typename T>
void fill_unsupported(T* table, size_t from_bytes = 0)
{
    auto** slots = reinterpret_cast<void**>(reinterpret_cast<uint8_t*>(table) + from_bytes);
    for (size_t i = 0; i < (sizeof(T) - from_bytes) / sizeof(void*); ++i)
        slots[i] = reinterpret_cast<void*>(&unsupported);
}

// ---- the PE32+ loader ----------------------------------------------------------------------------------

template <typename T>
T at(const std::vector<uint8_t>& f, size_t off)
{
    T v;
    if (off + sizeof(T) > f.size())
        throw std::runtime_error("truncated image");
    std::memcpy(&v, f.data() + off, sizeof(T));
    return v;
}

void* load_pe(const std::string& path, uint32_t* size_out, uint16_t* subsystem)
{
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> f((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (f.size() < 0x40 || at<uint16_t>(f, 0) != 0x5A4D)
        throw std::runtime_error(path + ": no MZ header");
    uint32_t pe = at<uint32_t>(f, 0x3C);
    if (at<uint32_t>(f, pe) != 0x00004550)
        throw std::runtime_error(path + ": no PE signature");
    uint16_t machine = at<uint16_t>(f, pe + 4), nsec = at<uint16_t>(f, pe + 6), optsize = at<uint16_t>(f, pe + 20);
    size_t opt = pe + 24;
    if (machine != 0x8664 || at<uint16_t>(f, opt) != 0x20B)
        throw std::runtime_error(path + ": not a PE32+ x86-64 image");
    uint32_t entry = at<uint32_t>(f, opt + 16);
    uint64_t base = at<uint64_t>(f, opt + 24);
    uint32_t image_size = at<uint32_t>(f, opt + 56), headers = at<uint32_t>(f, opt + 60);
    *subsystem = at<uint16_t>(f, opt + 68);
    uint32_t reloc_rva = at<uint32_t>(f, opt + 112 + 5 * 8), reloc_size = at<uint32_t>(f, opt + 112 + 5 * 8 + 4);
    uint8_t* mem = static_cast<uint8_t*>(
        mmap(nullptr, image_size, PROT_READ | PROT_WRITE | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    if (mem == MAP_FAILED)
        throw std::runtime_error("cannot map the image");
    std::memcpy(mem, f.data(), std::min<size_t>(headers, f.size()));
    size_t sec = opt + optsize;
    for (unsigned i = 0; i < nsec; ++i, sec += 40) {
        uint32_t vsize = at<uint32_t>(f, sec + 8), rva = at<uint32_t>(f, sec + 12);
        uint32_t raw_size = at<uint32_t>(f, sec + 16), raw = at<uint32_t>(f, sec + 20);
        uint32_t n = std::min(raw_size, vsize ? vsize : raw_size);
        if (rva + std::max(vsize, n) > image_size || raw + n > f.size())
            throw std::runtime_error(path + ": section out of bounds");
        std::memcpy(mem + rva, f.data() + raw, n);
    }
    int64_t delta = int64_t(reinterpret_cast<uintptr_t>(mem)) - int64_t(base);
    for (uint32_t off = 0; off + 8 <= reloc_size;) {
        uint32_t page, block;
        std::memcpy(&page, mem + reloc_rva + off, 4);
        std::memcpy(&block, mem + reloc_rva + off + 4, 4);
        if (block < 8)
            break;
        for (uint32_t k = 8; k + 2 <= block; k += 2) {
            uint16_t e;
            std::memcpy(&e, mem + reloc_rva + off + k, 2);
            unsigned type = e >> 12, where = page + (e & 0xFFF);
            if (type == 10) {
                uint64_t v;
                std::memcpy(&v, mem + where, 8);
                v += delta;
                std::memcpy(mem + where, &v, 8);
            } else if (type != 0) {
                throw std::runtime_error(path + ": unsupported relocation type " + std::to_string(type));
            }
        }
        off += block;
    }
    *size_out = image_size;
    return mem + entry;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: efi-run APP.efi [ARG...]\n");
        return 125;
    }
    parse_faults(std::getenv("EFI_RUN_FAULTS"));
    if (const char* b = std::getenv("EFI_RUN_BREAK_AT_MS"); b && *b)
        g_break_at_ns = std::atoll(b) * 1000000LL;
    if (const char* m = std::getenv("EFI_RUN_KEY_MARK"))
        g_key_mark = m;
    std::string error;
    const char* mpath = std::getenv("TAVIT_SIM_MACHINE");
    g_machine = mpath && *mpath ? emu::load_machine_file(mpath, &error) : emu::builtin_machine("", &error);
    if (!g_machine) {
        std::fprintf(stderr, "efi-run: %s\n", error.c_str());
        return 125;
    }
    if (emu::access_digest_asked())
        g_machine->keep_access_digest();
    g_machine->set_power_cut(emu::power_cut_asked());
    if (!isatty(0)) {
        std::stringstream ss;
        ss << std::cin.rdbuf();
        g_keys = ss.str();
    }

    // one root bridge per PCI domain (at least one), more when asked
    std::set<uint16_t> domains{0};
    for (auto& fn : g_machine->functions())
        domains.insert(fn->domain);
    size_t wanted = std::max<size_t>(domains.size(), size_t(g_faults.bridges));
    std::vector<uint16_t> dl(domains.begin(), domains.end());
    for (size_t i = 0; i < wanted; ++i) {
        auto b = std::make_unique<RootBridge>();
        std::memset(&b->io, 0, sizeof b->io);
        fill_unsupported(&b->io, offsetof(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL, PollMem));
        b->io.ParentHandle = nullptr;
        b->domain = i < dl.size() ? dl[i] : uint16_t(0xFFF0 + i);
        b->io.SegmentNumber = b->domain;
        b->io.Pci.Read = pci_read;
        b->io.Pci.Write = pci_write;
        b->io.Mem.Read = mem_read;
        b->io.Mem.Write = mem_write;
        b->io.Configuration = configuration;
        b->descriptors = bus_descriptors(0, 255);
        g_bridges.push_back(std::move(b));
    }
    for (auto& fn : g_machine->functions()) {
        auto d = std::make_unique<PciIoDev>();
        std::memset(&d->io, 0, sizeof d->io);
        fill_unsupported(&d->io);
        d->io.GetLocation = pci_io_location;
        d->io.GetBarAttributes = pci_io_bar_attributes;
        d->f = fn.get();
        g_pci_io.push_back(std::move(d));
    }

    EFI_BOOT_SERVICES bs;
    std::memset(&bs, 0, sizeof bs);
    fill_unsupported(&bs, sizeof(EFI_TABLE_HEADER));
    bs.AllocatePool = allocate_pool;
    bs.FreePool = free_pool;
    bs.CreateEvent = create_event;
    bs.SetTimer = set_timer;
    bs.WaitForEvent = wait_for_event;
    bs.CloseEvent = close_event;
    bs.CheckEvent = check_event;
    bs.Stall = stall;
    bs.LocateHandle = locate_handle;
    bs.HandleProtocol = handle_protocol;
    bs.LocateProtocol = locate_protocol;

    SIMPLE_TEXT_OUTPUT_INTERFACE con_out;
    fill_unsupported(&con_out);
    con_out.OutputString = output_string;
    con_out.Mode = nullptr;
    SIMPLE_INPUT_INTERFACE con_in;
    fill_unsupported(&con_in);
    con_in.ReadKeyStroke = read_key;
    con_in.WaitForKey = &g_key_event;

    fill_unsupported(&g_shell);
    g_shell.OpenFileList = open_file_list;
    g_shell.FreeFileList = free_file_list;
    g_shell.OpenFileByName = open_file_by_name;
    g_shell.CloseFile = close_file;
    g_shell.ReadFile = read_file;
    g_shell.WriteFile = write_file;
    g_shell.GetFilePosition = get_position;
    g_shell.SetFilePosition = set_position;
    g_shell.FlushFile = flush_file;
    g_shell.SetFileInfo = set_file_info;
    g_shell.GetFileInfo = get_file_info;
    g_shell.DeleteFile = delete_file;
    g_shell.ExecutionBreak = &g_break_event;
    g_shell.MajorVersion = 2;
    g_shell.MinorVersion = 2;
    fill_unsupported(&g_collation);
    g_collation.StriColl = stri_coll;
    fill_unsupported(&g_hii);
    g_hii.NewPackageList = new_package_list;
    g_hii.RemovePackageList = remove_package_list;

    // the shell's argument vector: the command's name, then the arguments
    std::vector<std::vector<CHAR16>> wide;
    std::vector<std::string> args{"tavit"};
    for (int i = 2; i < argc; ++i)
        args.push_back(argv[i]);
    for (auto& a : args) {
        std::vector<CHAR16> w(a.begin(), a.end());
        w.push_back(0);
        wide.push_back(std::move(w));
    }
    std::vector<CHAR16*> wargv;
    for (auto& w : wide)
        wargv.push_back(w.data());
    g_params.Argv = wargv.data();
    g_params.Argc = wargv.size();

    EFI_SYSTEM_TABLE st;
    std::memset(&st, 0, sizeof st);
    st.Hdr.Signature = EFI_SYSTEM_TABLE_SIGNATURE;
    st.ConOut = &con_out;
    st.StdErr = &con_out;
    st.ConIn = &con_in;
    st.BootServices = &bs;

    uint32_t image_size = 0;
    uint16_t subsystem = 0;
    void* entry = nullptr;
    try {
        entry = load_pe(argv[1], &image_size, &subsystem);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "efi-run: %s\n", e.what());
        return 125;
    }
    if (subsystem != 10) {
        std::fprintf(stderr, "efi-run: %s: subsystem %u is no EFI application\n", argv[1], subsystem);
        return 125;
    }
    using Entry = EFI_STATUS(EFIAPI*)(EFI_HANDLE, EFI_SYSTEM_TABLE*);
    EFI_STATUS status = reinterpret_cast<Entry>(entry)(&g_image_tag, &st);

    std::fwrite(g_out.data(), 1, g_out.size(), stdout);
    std::fflush(stdout);
    std::fprintf(stderr, "efi-run: status 0x%016llx\n", static_cast<unsigned long long>(status));
    if (g_hii_registered)
        std::fprintf(stderr, "efi-run: the string package was not removed\n");
    const char* stats = std::getenv("TAVIT_SIM_STATS");
    if (stats && *stats) {
        std::ofstream o(stats);
        o << g_machine->stats_json();
    }
    g_machine->flush_images();
    return status == 0 ? 0 : int(status & 0xFF);
}
