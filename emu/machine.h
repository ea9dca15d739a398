// The emulated PCI machine: functions with their configuration space and
// memory BARs, the physical address map from BAR ranges to controller
// models, the virtual clock, backing images of the flash chips and the
// statistics of a run.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "clock.h"
#include "controller.h"

namespace emu {

struct Bar {
    uint64_t base = 0;   // 0 = not implemented
    uint32_t size = 0;
};

struct PciFunction {
    uint16_t domain = 0;
    uint8_t bus = 0, device = 0, function = 0;
    std::array<uint8_t, 4096> config{};
    Bar bars[6];
    std::unique_ptr<Controller> controller;

    std::string location() const;   // "0000:03:00.0"
    uint16_t config16(unsigned off) const { return static_cast<uint16_t>(config[off] | config[off + 1] << 8); }
    uint32_t config32(unsigned off) const
    {
        return static_cast<uint32_t>(config[off] | config[off + 1] << 8 | config[off + 2] << 16) |
               static_cast<uint32_t>(config[off + 3]) << 24;
    }
    void set_config16(unsigned off, uint16_t v);
    void set_config32(unsigned off, uint32_t v);
};

// A flash chip's contents: a shared mapping of a backing file, or memory
// (no file: contents last for the run only).
class FlashImage {
public:
    FlashImage() = default;
    ~FlashImage();
    FlashImage(const FlashImage&) = delete;
    FlashImage& operator=(const FlashImage&) = delete;
    // Maps `path` (created erased, 0xFF, when missing).  An existing file must
    // hold exactly `size` bytes.  false with *error set on failure.
    bool open_file(const std::string& path, uint32_t size, std::string* error);
    void open_memory(uint32_t size);
    void flush();
    uint8_t* data() { return data_; }
    uint32_t size() const { return size_; }
    const std::string& path() const { return path_; }

private:
    void close();
    std::string path_;
    uint8_t* data_ = nullptr;
    uint32_t size_ = 0;
    bool mapped_ = false;
    std::vector<uint8_t> memory_;
};

struct MachineStats {
    uint64_t virtual_ns = 0;
    uint64_t limit_ns = 0;          // chip busy time + bus time of data-carrying transactions
    uint64_t mmio_reads = 0;
    uint64_t mmio_writes = 0;
    uint64_t spi_transactions = 0;
    uint64_t chip_busy_ns = 0;
    uint64_t spi_data_bus_ns = 0;
    uint64_t nor_operations = 0;
    uint64_t delay_ns = 0;
    uint64_t delays = 0;
    uint64_t events = 0;            // register accesses and delays
    // Of every chip in function order: the event of each erase command the
    // chip accepted, and of the first program command after it (0: none).
    std::vector<uint64_t> erase_events;
    std::vector<uint64_t> program_after_erase_events;
    bool access_digest_kept = false;
    uint64_t access_digest = 0;     // of every register access and delay, in order (when kept)
};

// Whether a run's statistics carry the access digest: a statistics file is
// asked for (TAVIT_SIM_STATS) and TAVIT_SIM_DIGEST is not "0".
bool access_digest_asked();

// The exit status of a program whose machine lost its power.
constexpr int kPowerCutExitStatus = 99;
// TAVIT_SIM_POWER_CUT=N: the event (register access or delay, counted from
// 1) at which the machine loses power; 0 when not set or not a number.
uint64_t power_cut_asked();

class Machine {
public:
    Machine() = default;
    explicit Machine(const MachineTiming& timing) : timing_(timing) {}
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;
    ~Machine();

    Clock& clock() { return clock_; }
    const MachineTiming& timing() const { return timing_; }
    MachineTiming& timing() { return timing_; }
    MachineCounters& counters() { return counters_; }
    // Keeps the access digest of the statistics.  It covers the accesses and
    // delays from this call on: call it before the first.
    void keep_access_digest() { counters_.keep_digest = true; }

    // Adds a function with its controller model; its memory BARs get bases
    // from 0xE0000000 up (naturally aligned, in order of addition).  Config space: IDs, class,
    // revision, BARs, subsystem, the PCI Express capability whose Link
    // Control / Link Status dword sits at 0x80.
    PciFunction& add_function(uint16_t domain, uint8_t bus, uint8_t device, uint8_t function, Family family,
                              uint16_t vendor, uint16_t device_id, uint16_t subvendor, uint16_t subdevice,
                              uint8_t revision, uint32_t link_status);
    FlashImage& add_image();   // owned by the machine, lives as long as it
    const std::vector<std::unique_ptr<FlashImage>>& images() const { return images_; }

    std::vector<std::unique_ptr<PciFunction>>& functions() { return functions_; }
    PciFunction* find_function(uint16_t domain, uint8_t bus, uint8_t device, uint8_t function);

    // Physical accesses (width 1, 2, 4).  Unmapped reads return all ones,
    // unmapped writes are dropped.  Each access costs its time on the clock.
    // Power cut: at its n-th event (register access or delay, from 1; 0 =
    // never) the machine loses power before the event happens: a program or
    // erase in flight leaves its cells undefined (SpiChip::power_lost), the
    // images are written to their files as the chips hold them, `host_cleanup`
    // (if set) runs, and the process ends at once with kPowerCutExitStatus;
    // no exit handler runs.  host_cleanup must write no file.
    void set_power_cut(uint64_t at_event, std::function<void()> host_cleanup = {})
    {
        power_cut_at_ = at_event;
        power_cut_cleanup_ = std::move(host_cleanup);
    }

    // Runs `action` just before the at_event-th event (counted as for the
    // power cut; 0 = never), once: a test's interruption (a signal) at a
    // point named without real time.
    void set_event_action(uint64_t at_event, std::function<void()> action)
    {
        action_at_ = at_event;
        action_ = std::move(action);
    }

    uint32_t read(uint64_t phys, unsigned width)
    {
        event();
        counters_.mmio_reads++;
        uint32_t v = decode_read(phys, width);
        counters_.digest(0x100u | width, phys, v);
        clock_.advance(timing_.mmio_read_ns);
        return v;
    }
    void write(uint64_t phys, unsigned width, uint32_t value)
    {
        event();
        counters_.mmio_writes++;
        counters_.digest(0x200u | width, phys, value);
        decode_write(phys, width, value);
        clock_.advance(timing_.mmio_write_ns);
    }
    void delay_ns(uint64_t ns)
    {
        event();
        counters_.delays++;
        counters_.delay_ns += ns;
        counters_.digest(0x300u, ns, 0);
        clock_.advance(ns);
    }

    MachineStats stats() const;
    std::string stats_json() const;
    void flush_images();

private:
    void event()
    {
        uint64_t n = clock_.count_event();
        if (n == power_cut_at_)
            power_cut();
        if (n == action_at_ && action_) {
            std::function<void()> action = std::move(action_);   // it may set the next one
            action_ = nullptr;
            action();
        }
    }
    [[noreturn]] void power_cut();

    struct Region {
        uint64_t base;
        uint64_t end;   // exclusive
        Controller* controller;
        unsigned bar;
    };
    const Region* find(uint64_t phys, unsigned width)
    {
        if (last_ < regions_.size()) {
            const Region& r = regions_[last_];
            if (phys >= r.base && phys + width <= r.end)
                return &r;
        }
        for (size_t i = 0; i < regions_.size(); ++i) {
            const Region& r = regions_[i];
            if (phys >= r.base && phys + width <= r.end) {
                last_ = i;
                return &r;
            }
        }
        return nullptr;
    }
    uint32_t decode_read(uint64_t phys, unsigned width)
    {
        const Region* r = find(phys, width);
        if (!r)
            return width >= 4 ? 0xFFFFFFFFu : ((1u << (8 * width)) - 1);
        return r->controller->read(r->bar, static_cast<uint32_t>(phys - r->base), width);
    }
    void decode_write(uint64_t phys, unsigned width, uint32_t value)
    {
        const Region* r = find(phys, width);
        if (r)
            r->controller->write(r->bar, static_cast<uint32_t>(phys - r->base), width, value);
    }

    MachineTiming timing_;
    Clock clock_;
    MachineCounters counters_;
    std::vector<std::unique_ptr<PciFunction>> functions_;
    std::vector<std::unique_ptr<FlashImage>> images_;
    std::vector<Region> regions_;
    size_t last_ = 0;
    uint64_t next_base_ = 0xE0000000ull;
    uint64_t power_cut_at_ = 0;
    std::function<void()> power_cut_cleanup_;
    uint64_t action_at_ = 0;
    std::function<void()> action_;
};

}  // namespace emu
