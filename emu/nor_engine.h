// AMD/JEDEC-style parallel NOR command state machine, shared by the 16-bit
// JEDEC parts (word bus, unlock at word 0x555 / 0x2AA) and the byte-mode CFI
// parts (byte bus, unlock at byte 0xAAA / 0x555).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "chip_catalogue.h"
#include "flash_chip.h"

namespace emu {
namespace chips {

struct NorConfig {
    std::string name;
    unsigned width = 2;                 // 2: word bus and word addresses; 1: byte bus
    uint32_t size = 0;
    std::vector<NorRegion> regions;     // sector layout in address order
    uint16_t manufacturer = 0;
    uint16_t device = 0;
    uint16_t ext_id[2] = {0, 0};        // autoselect words 0x0E / 0x0F
    std::vector<uint8_t> cfi;           // query table by offset (empty: no CFI)
    NorTiming t{};
};

class AmdNorChip : public NorChip {
public:
    AmdNorChip(NorConfig cfg, Clock& clock, uint8_t* mem, std::vector<Fault> faults);

    unsigned bus_width() const override { return cfg_.width; }
    uint16_t read(uint32_t bus_addr) override;
    void write(uint32_t bus_addr, uint16_t value) override;
    bool busy() const override;
    bool in_read_mode() const override;
    void power_lost(uint64_t seed) override;
    uint32_t size() const override { return cfg_.size; }
    const std::string& name() const override { return cfg_.name; }
    const ChipStats& stats() const override { return stats_; }
    std::string model_json() const override;

private:
    enum class State {
        Read, Unlock1, Unlock2, Autoselect, Query, ProgramSetup,
        Erase80, EraseUnlock1, EraseUnlock2,
        Bypass, BypassProgram, BypassReset, BypassErase,
        Error,   // an embedded operation failed: DQ5 set until reset
    };
    enum class Op { None, Program, Erase };

    void settle();                              // finish an operation whose time has passed
    bool op_running() const;
    uint32_t key(uint32_t bus_addr) const;      // command-decoding address bits
    bool is_unlock1(uint32_t bus_addr) const;
    bool is_unlock2(uint32_t bus_addr) const;
    bool is_query_entry(uint32_t bus_addr) const;
    void program(uint32_t bus_addr, uint16_t value, State after);
    void erase_sector(uint32_t bus_addr, State after);
    void erase_chip(State after);
    void start(Op op, uint64_t ns, bool failed, State after);
    bool sector_of(uint32_t byte_addr, uint32_t* lo, uint32_t* len) const;
    uint16_t status_read(uint32_t bus_addr);
    uint16_t autoselect_read(uint32_t bus_addr) const;
    uint16_t query_read(uint32_t bus_addr) const;
    uint16_t array_read(uint32_t bus_addr) const;

    NorConfig cfg_;
    Clock& clock_;
    uint8_t* mem_;
    FaultSet faults_;
    ChipStats stats_;
    State state_ = State::Read;
    State after_ = State::Read;    // state to return to when the operation ends
    Op op_ = Op::None;
    Op last_op_ = Op::None;
    bool op_failed_ = false;
    bool stuck_busy_ = false;
    uint64_t op_until_ = 0;
    uint8_t op_dq7_ = 0;           // data bit 7 of the byte being programmed
    uint32_t erase_lo_ = 0, erase_len_ = 0;
    uint32_t program_at_ = 0;      // the bytes of the word being programmed, as they were
    uint8_t program_old_[2] = {0xFF, 0xFF};
    bool program_changes_ = false;  // the program changes cells (it has not failed)
    bool toggle_ = false;
};

}  // namespace chips
}  // namespace emu
