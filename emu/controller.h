// Register models of the storage controllers: the SPI command engines (K and
// S command word formats), the KORVU/PIRTA register window with its
// selectors, the LUSKA NOR command engine and NOR window, the indirect
// register pair and HALMI's switched window and byte NOR region.
//
// A controller decodes accesses by (BAR index, byte offset, width); the
// machine routes physical addresses to it.  Everything is timed on the
// machine's virtual clock.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "clock.h"
#include "fault.h"
#include "flash_chip.h"

namespace emu {

struct MachineTiming {
    uint64_t mmio_read_ns = 1000;   // a non-posted PCIe read round trip
    uint64_t mmio_write_ns = 100;
    uint64_t spi_clock_hz = 33000000;
    uint64_t nor_cycle_ns = 100;    // one bus cycle played by the NOR command engine
};

// MachineCounters shared by every controller of a machine.
struct MachineCounters {
    uint64_t mmio_reads = 0;
    uint64_t mmio_writes = 0;
    uint64_t spi_transactions = 0;   // transactions started by an SPI engine
    uint64_t spi_data_bus_ns = 0;    // bus time of data-carrying SPI transactions
    uint64_t nor_operations = 0;     // operations played by a NOR command engine
    uint64_t delay_ns = 0;           // time spent in platform delays
    uint64_t delays = 0;             // platform delays made
    // FNV-1a over every register access (kind, address, width, value) and
    // every delay in order: two runs with equal digests made the same
    // accesses in the same order.  Kept only when asked for (keep_digest):
    // its 24 byte steps cost more than the access they record.
    bool keep_digest = false;
    uint64_t access_digest = 0xcbf29ce484222325ull;

    void digest(uint64_t kind, uint64_t a, uint64_t b)
    {
        if (!keep_digest)
            return;
        uint64_t words[3] = {kind, a, b};
        for (uint64_t w : words)
            for (int i = 0; i < 8; i++) {
                access_digest ^= (w >> (8 * i)) & 0xFF;
                access_digest *= 0x100000001b3ull;
            }
    }
};

enum class Family { KorvuOrgn, KorvuLite, KorvuPlus, Sovra, Luska, Halmi, Pirta };

bool family_from_name(const std::string& name, Family* family);
const char* family_name(Family family);
// "korvu-orgn | korvu-lite | ..." for messages
std::string family_names();
// Family has a NOR chip select (chip select 0)?
bool family_has_nor(Family family);
// NOR chip of the family is a 16-bit JEDEC part behind the NOR command engine
// (LUSKA, PIRTA) rather than a byte-mode CFI part (HALMI).
bool family_nor_is_jedec(Family family);
// Size of memory BAR n of the family, 0 when the BAR is not implemented.
uint32_t family_bar_size(Family family, unsigned bar);
// PCI class code (base class << 16 | subclass << 8 | programming interface).
uint32_t family_class_code(Family family);

// One SPI command engine.
class SpiEngine {
public:
    enum Format { K, S };
    SpiEngine(Format format, Clock& clock, const MachineTiming& timing, MachineCounters& counters);

    void set_chip(SpiChip* chip) { chip_ = chip; }
    void set_faults(const std::vector<Fault>& faults);   // EngineStuck entries are used
    // When false, transactions run on the bus but no chip is selected.
    void set_chip_enabled(bool enabled) { chip_enabled_ = enabled; }

    // Engine register offsets: 0x00 command/status, 0x04 address, 0x08 data
    // (K: read and write data; S: write data), 0x0C read data (S).
    uint32_t read(uint32_t off);
    void write(uint32_t off, uint32_t value);

    bool busy() const;
    bool stuck() const { return stuck_; }

private:
    void start(uint32_t word);

    Format format_;
    Clock& clock_;
    const MachineTiming& timing_;
    MachineCounters& counters_;
    SpiChip* chip_ = nullptr;
    bool chip_enabled_ = true;
    std::vector<Fault> stuck_faults_;
    bool stuck_ = false;
    uint32_t command_ = 0;
    uint32_t address_ = 0;
    uint32_t wdata_ = 0;
    uint32_t rdata_ = 0;
    uint64_t busy_until_ = 0;
    std::vector<std::pair<uint32_t, uint32_t>> other_;   // other offsets of the engine space
};

// The NOR command engine of LUSKA (and PIRTA): six programmable bus cycles,
// a trigger, engine status, engine control and flash (ready/busy) status.
class NorEngine {
public:
    NorEngine(Clock& clock, const MachineTiming& timing, MachineCounters& counters);
    void set_chip(NorChip* chip) { chip_ = chip; }
    void set_faults(const std::vector<Fault>& faults);
    void set_host_access(bool enabled) { host_access_ = enabled; }

    // True when `off` is one of the engine registers (0xC910-0xC954).
    static bool decodes(uint32_t off) { return off >= 0xC910 && off <= 0xC957; }
    uint32_t read(uint32_t off);
    void write(uint32_t off, uint32_t value);
    bool stuck() const { return stuck_; }

private:
    bool enabled() const { return host_access_ && (control_ & 3) == 3; }
    void update();

    Clock& clock_;
    const MachineTiming& timing_;
    MachineCounters& counters_;
    NorChip* chip_ = nullptr;
    bool host_access_ = true;
    std::vector<Fault> stuck_faults_;
    bool stuck_ = false;
    uint32_t cycle_addr_[6] = {};
    uint32_t cycle_data_[6] = {};
    uint32_t trigger_ = 0;
    uint32_t control_ = 0;
    bool pending_ = false;
    bool done_ = false;
    uint64_t busy_until_ = 0;
};

class Controller {
public:
    Controller(Family family, uint16_t vendor, uint16_t device, Clock& clock, const MachineTiming& timing,
               MachineCounters& counters);
    ~Controller();
    Controller(const Controller&) = delete;
    Controller& operator=(const Controller&) = delete;

    Family family() const { return family_; }
    uint16_t vendor() const { return vendor_; }
    uint16_t device() const { return device_; }
    // 0x1E7A:0x7A27..0x7A29 reach their registers through the pair 0xB8/0xBC.
    bool indirect_access() const;

    // The controller owns its chips.  Faults of kind EngineStuck act on the
    // controller's engine; the others belong to the chip.
    void attach_spi(std::unique_ptr<SpiChip> chip, const std::vector<Fault>& engine_faults = {});
    void attach_nor(std::unique_ptr<NorChip> chip, const std::vector<Fault>& engine_faults = {});
    SpiChip* spi_chip() const { return spi_chip_.get(); }
    NorChip* nor_chip() const { return nor_chip_.get(); }
    const SpiEngine& spi_engine() const { return spi_; }

    // width 1, 2 or 4; offsets inside the BAR.
    uint32_t read(unsigned bar, uint32_t off, unsigned width);
    void write(unsigned bar, uint32_t off, unsigned width, uint32_t value);

private:
    uint32_t reg_read32(unsigned bar, uint32_t off);
    void reg_write32(unsigned bar, uint32_t off, uint32_t value);
    uint32_t window_read(uint32_t addr);            // KORVU/PIRTA window at 0xA8/0xAC
    void window_write(uint32_t addr, uint32_t value);
    uint32_t nor_block_read(uint32_t off, bool* handled);
    bool nor_block_write(uint32_t off, uint32_t value);
    uint32_t nor_window_read(uint32_t off, unsigned width);   // LUSKA/PIRTA BAR 0
    uint32_t nor_mem_read(uint32_t flash_addr, unsigned width);
    uint32_t halmi_byte_read(uint32_t flash_addr, unsigned width);
    void halmi_byte_write(uint32_t flash_addr, unsigned width, uint32_t value);
    void update_access_gates();
    bool has_nor_block() const { return family_ == Family::Luska || family_ == Family::Pirta; }
    uint32_t ram_read32(unsigned bar, uint32_t off) const;
    void ram_write32(unsigned bar, uint32_t off, uint32_t value);

    Family family_;
    uint16_t vendor_;
    uint16_t device_;
    Clock& clock_;
    const MachineTiming& timing_;
    MachineCounters& counters_;
    SpiEngine spi_;
    NorEngine nor_engine_;
    std::unique_ptr<SpiChip> spi_chip_;
    std::unique_ptr<NorChip> nor_chip_;
    std::vector<uint8_t> ram_[6];                            // plain registers of each BAR
    std::vector<std::pair<uint32_t, uint32_t>> ahb_;          // window space 0x02000000
    std::vector<std::pair<uint32_t, uint32_t>> space4_;       // window space 0x04000000
    uint32_t window_addr_ = 0;      // 0xA8
    uint32_t indirect_addr_ = 0;    // 0xB8
    uint32_t win_control_ = 0;      // 0x8420
    uint32_t win_high_ = 0;         // 0x8424
    uint32_t win_remap_ = 0xFC000000;   // 0x8428
    uint32_t luska_enable_ = 0x80;  // 0x10100: bit 7 set = the controller's CPU owns the NOR bus
    uint32_t halmi_select_ = 0;     // 0x14C
};

}  // namespace emu
