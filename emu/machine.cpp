// The emulated PCI machine.
#include "machine.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace emu {

// Lower-case hex with zero padding: domain 0, bus 3, device 0, function 1 gives "0000:03:00.1".
std::string PciFunction::location() const
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04x:%02x:%02x.%x", domain, bus, device, function);
    return buf;
}

// Config space is little-endian: 0x1E7A at offset 0 stores 0x7A, then 0x1E. Both off and off + 1
// must lie inside config.
void PciFunction::set_config16(unsigned off, uint16_t v)
{
    config[off] = static_cast<uint8_t>(v);
    config[off + 1] = static_cast<uint8_t>(v >> 8);
}

void PciFunction::set_config32(unsigned off, uint32_t v)
{
    for (unsigned i = 0; i < 4; ++i)
        config[off + i] = static_cast<uint8_t>(v >> (8 * i));
}

// ---- backing images -------------------------------------------------------------

FlashImage::~FlashImage() { close(); }

// Only a mapped file is synced and unmapped; a memory image's bytes belong to memory_. Clearing
// both fields makes a second call harmless, which the destructor and both open methods rely on.
void FlashImage::close()
{
    if (mapped_ && data_) {
        msync(data_, size_, MS_SYNC);
        munmap(data_, size_);
    }
    mapped_ = false;
    data_ = nullptr;
}

void FlashImage::flush()
{
    if (mapped_ && data_)
        msync(data_, size_, MS_SYNC);
}

// Erased flash reads 0xFF. mapped_ stays false after close(), so flush() and close() never hand
// the vector's storage to msync or munmap.
void FlashImage::open_memory(uint32_t size)
{
    close();
    memory_.assign(size, 0xFF);
    data_ = memory_.data();
    size_ = size;
    path_.clear();
}

// Creates or checks the file, then maps it. error must not be null, since each failure writes it;
// after a failure data_ is still null from close().
bool FlashImage::open_file(const std::string& path, uint32_t size, std::string* error)
{
    close();
    path_ = path;
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0644);
    if (fd < 0) {
        *error = "cannot open image '" + path + "': " + std::strerror(errno);
        return false;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        *error = "cannot examine image '" + path + "': " + std::strerror(errno);
        ::close(fd);
        return false;
    }
    // The file must reach its full size before it is mapped, because touching mapped pages beyond
    // the end of a file raises SIGBUS.
    if (st.st_size == 0 && size > 0) {
        // New (or empty) image: an erased chip.
        std::vector<uint8_t> erased(64 * 1024, 0xFF);
        uint32_t left = size;
        // Writes at most 64 KiB a round, so a 1 MiB image takes 16 rounds. A short write counts as
        // a failure.
        while (left) {
            uint32_t n = left < erased.size() ? left : static_cast<uint32_t>(erased.size());
            if (::write(fd, erased.data(), n) != static_cast<ssize_t>(n)) {
                *error = "cannot write image '" + path + "': " + std::strerror(errno);
                ::close(fd);
                return false;
            }
            left -= n;
        }
    } else if (static_cast<uint64_t>(st.st_size) != size) {
        *error = "image '" + path + "' holds " + std::to_string(st.st_size) + " bytes, the chip " +
                 std::to_string(size);
        ::close(fd);
        return false;
    }
    // MAP_SHARED carries the chip's changes into the file, and the mapping outlives the descriptor
    // closed next. mmap refuses a length of zero, so an empty image keeps a null pointer and
    // counts as unmapped.
    void* p = size ? mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0) : nullptr;
    ::close(fd);
    if (size && p == MAP_FAILED) {
        *error = "cannot map image '" + path + "': " + std::strerror(errno);
        return false;
    }
    data_ = static_cast<uint8_t*>(p);
    size_ = size;
    mapped_ = size != 0;
    return true;
}

// ---- machine --------------------------------------------------------------------

Machine::~Machine()
{
    // Chips work on image memory: drop them before the images.
    regions_.clear();
    // Frees the controllers, which own the chips. regions_ holds raw pointers to those
    // controllers, so it is emptied first.
    functions_.clear();
    flush_images();
    images_.clear();
}

// Images are held by pointer, so the returned reference stays valid when the vector grows.
FlashImage& Machine::add_image()
{
    images_.push_back(std::make_unique<FlashImage>());
    return *images_.back();
}

void Machine::flush_images()
{
    for (auto& i : images_)
        i->flush();
}

PciFunction* Machine::find_function(uint16_t domain, uint8_t bus, uint8_t device, uint8_t function)
{
    for (auto& f : functions_)
        if (f->domain == domain && f->bus == bus && f->device == device && f->function == function)
            return f.get();
    return nullptr;
}

// Fills a type 0 config header, gives each implemented BAR an address range and records that range
// for the controller. Locations are not compared with existing functions: with duplicates,
// find_function() returns the one added first.
PciFunction& Machine::add_function(uint16_t domain, uint8_t bus, uint8_t device, uint8_t function, Family family,
                                   uint16_t vendor, uint16_t device_id, uint16_t subvendor, uint16_t subdevice,
                                   uint8_t revision, uint32_t link_status)
{
    auto f = std::make_unique<PciFunction>();
    f->domain = domain;
    f->bus = bus;
    f->device = device;
    f->function = function;
    f->controller = std::make_unique<Controller>(family, vendor, device_id, clock_, timing_, counters_);

    f->set_config16(0x00, vendor);
    f->set_config16(0x02, device_id);
    f->set_config16(0x04, 0x0006);                   // memory space, bus master
    f->set_config16(0x06, 0x0010);                   // capability list
    // One dword holds the revision in its low byte and the class code in the upper three: class
    // 0x020000 with revision 1 gives 0x02000001.
    f->set_config32(0x08, family_class_code(family) << 8 | revision);
    f->config[0x0E] = 0x00;                          // header type 0
    for (unsigned b = 0; b < 6; ++b) {
        uint32_t size = family_bar_size(family, b);
        if (!size)
            continue;
        // Rounds up to a multiple of the BAR size, which must be a power of two for the mask to
        // work. With next_base_ 0xF0001000 and size 0x10000, the base is 0xF0010000 and the next
        // search starts at 0xF0020000.
        uint64_t base = (next_base_ + size - 1) & ~static_cast<uint64_t>(size - 1);
        next_base_ = base + size;
        f->bars[b].base = base;
        f->bars[b].size = size;
        f->set_config32(0x10 + 4 * b, static_cast<uint32_t>(base));   // 32-bit, non-prefetchable memory
        // The second value is the first address past the BAR. The raw controller pointer survives
        // the later move of f, because only the owning pointer moves.
        regions_.push_back(Region{base, base + size, f->controller.get(), b});
    }
    f->set_config16(0x2C, subvendor);
    f->set_config16(0x2E, subdevice);
    f->config[0x34] = 0x70;                          // capability pointer
    f->config[0x3D] = 0x01;                          // INTA#
    // PCI Express capability at 0x70: Link Control / Link Status at 0x80.
    f->config[0x70] = 0x10;
    // A next pointer of zero ends the capability list.
    f->config[0x71] = 0x00;
    f->set_config16(0x72, 0x0002);                   // version 2, endpoint
    f->set_config32(0x7C, 0x00000012);               // link capabilities: 5 GT/s, x1
    // Link Control is the low half of this dword and Link Status the high half, so 0x00120000
    // reports status 0x0012: 5 GT/s, x1.
    f->set_config32(0x80, link_status);
    functions_.push_back(std::move(f));
    return *functions_.back();
}

// The digest needs a non-empty TAVIT_SIM_STATS. It is then on unless TAVIT_SIM_DIGEST is exactly
// "0"; unset or empty leaves it on.
bool access_digest_asked()
{
    const char* stats = std::getenv("TAVIT_SIM_STATS");
    const char* digest = std::getenv("TAVIT_SIM_DIGEST");
    return stats && *stats && !(digest && std::strcmp(digest, "0") == 0);
}

// Base 0 accepts decimal, hex and octal: "16", "0x10" and "020" all give 16. Unset, empty or
// trailing text such as "12k" gives 0.
uint64_t power_cut_asked()
{
    const char* at = std::getenv("TAVIT_SIM_POWER_CUT");
    if (!at || !*at)
        return 0;
    char* end = nullptr;
    unsigned long long n = std::strtoull(at, &end, 0);
    return end && *end == '\0' ? n : 0;
}

// Does not return. The chips must damage their unfinished cells before the images are flushed, so
// that the files hold what the cut left behind.
void Machine::power_cut()
{
    for (auto& f : functions_) {
        if (!f->controller)
            continue;
        // The event number doubles as the noise seed, so a cut at the same event damages the same
        // cells in the same way.
        if (SpiChip* c = f->controller->spi_chip())
            c->power_lost(power_cut_at_);
        if (NorChip* c = f->controller->nor_chip())
            c->power_lost(power_cut_at_);
    }
    flush_images();
    if (power_cut_cleanup_)
        power_cut_cleanup_();
    // _exit runs no destructors and flushes no stdio buffers, so buffered output has to be pushed
    // out here.
    std::fflush(stdout);
    std::fprintf(stderr, "emulator: power cut at event %llu (%.6f s of virtual time)\n",
                 (unsigned long long)power_cut_at_, static_cast<double>(clock_.now_ns()) / 1e9);
    _exit(kPowerCutExitStatus);
}

MachineStats Machine::stats() const
{
    MachineStats s;
    s.virtual_ns = clock_.now_ns();
    s.mmio_reads = counters_.mmio_reads;
    s.mmio_writes = counters_.mmio_writes;
    s.spi_transactions = counters_.spi_transactions;
    s.spi_data_bus_ns = counters_.spi_data_bus_ns;
    s.nor_operations = counters_.nor_operations;
    s.delay_ns = counters_.delay_ns;
    s.delays = counters_.delays;
    s.events = clock_.events();
    s.access_digest_kept = counters_.keep_digest;
    // Without a digest the counter still holds its FNV starting value, so 0 is reported instead.
    s.access_digest = counters_.keep_digest ? counters_.access_digest : 0;
    for (const auto& f : functions_) {
        if (!f->controller)
            continue;
        const ChipStats* chips[2] = {f->controller->spi_chip() ? &f->controller->spi_chip()->stats() : nullptr,
                                     f->controller->nor_chip() ? &f->controller->nor_chip()->stats() : nullptr};
        for (const ChipStats* c : chips) {
            if (!c)
                continue;
            s.chip_busy_ns += c->busy_ns;
            s.erase_events.insert(s.erase_events.end(), c->erase_events.begin(), c->erase_events.end());
            // ChipStats grows both event lists together, so entry i here belongs to
            // erase_events[i] even after several chips are joined. Events are ordered within a
            // chip, not across chips.
            s.program_after_erase_events.insert(s.program_after_erase_events.end(),
                                                c->program_after_erase_events.begin(),
                                                c->program_after_erase_events.end());
        }
    }
    // Counts only chip busy time and data-carrying SPI bus time: 3 ms and 1 ms give 4 ms, whatever
    // the register accesses and delays cost.
    s.limit_ns = s.chip_busy_ns + s.spi_data_bus_ns;
    return s;
}

std::string Machine::stats_json() const
{
    MachineStats s = stats();
    char buf[512];
    // Leaves the object open and without a trailing comma; each later member brings its own
    // leading comma, and the return adds the closing brace.
    std::snprintf(buf, sizeof buf,
                  "{\n  \"virtual_ns\": %llu,\n  \"limit_ns\": %llu,\n  \"mmio_reads\": %llu,\n"
                  "  \"mmio_writes\": %llu,\n  \"spi_transactions\": %llu,\n  \"chip_busy_ns\": %llu,\n"
                  "  \"spi_data_bus_ns\": %llu,\n  \"nor_operations\": %llu,\n  \"delay_ns\": %llu,\n"
                  "  \"delays\": %llu,\n  \"events\": %llu",
                  (unsigned long long)s.virtual_ns, (unsigned long long)s.limit_ns,
                  (unsigned long long)s.mmio_reads, (unsigned long long)s.mmio_writes,
                  (unsigned long long)s.spi_transactions, (unsigned long long)s.chip_busy_ns,
                  (unsigned long long)s.spi_data_bus_ns, (unsigned long long)s.nor_operations,
                  (unsigned long long)s.delay_ns, (unsigned long long)s.delays, (unsigned long long)s.events);
    std::string json = buf;
    // Events 5 and 9 become [5, 9]; an empty vector still writes its key, with [].
    auto list = [&json](const char* key, const std::vector<uint64_t>& v) {
        json += std::string(",\n  \"") + key + "\": [";
        for (size_t i = 0; i < v.size(); ++i)
            json += (i ? ", " : "") + std::to_string(v[i]);
        json += "]";
    };
    list("erase_events", s.erase_events);
    // Each chip's cost model and the bus clock, for the benchmark's limits.
    std::snprintf(buf, sizeof buf, ",\n  \"spi_clock_hz\": %llu,\n  \"chips\": [",
                  (unsigned long long)timing_.spi_clock_hz);
    json += buf;
    bool first_chip = true;
    for (const auto& f : functions_) {
        if (!f->controller)
            continue;
        std::string models[2] = {f->controller->spi_chip() ? f->controller->spi_chip()->model_json() : "",
                                 f->controller->nor_chip() ? f->controller->nor_chip()->model_json() : ""};
        for (const std::string& m : models) {
            // An absent chip gives an empty string and is skipped, while a chip with the default
            // model "{}" is still listed.
            if (m.empty())
                continue;
            json += (first_chip ? "" : ", ") + m;
            first_chip = false;
        }
    }
    json += "]";
    list("program_after_erase_events", s.program_after_erase_events);
    if (s.access_digest_kept) {
        // Written as a 16-digit hex string, since many JSON readers hold numbers as doubles and
        // lose exactness above 2^53. The key is absent when no digest was kept.
        std::snprintf(buf, sizeof buf, ",\n  \"access_digest\": \"%016llx\"", (unsigned long long)s.access_digest);
        json += buf;
    }
    return json + "\n}\n";
}

}  // namespace emu
