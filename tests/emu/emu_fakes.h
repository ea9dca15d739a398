// Test doubles for the controller tests: chips that record what the
// controller drives and answer from small tables.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "flash_chip.h"

namespace emu_test {

// Chips that stand in for real ones on a controller: each transfer, read or write is appended to a
// public vector in arrival order, and answers come from public fields that a test may change at
// any point. Nothing sent to them takes effect. A NOR write is logged but leaves mem as it was,
// and neither chip turns busy by itself.
struct SpiCall {
    uint8_t opcode;
    bool has_addr;
    uint32_t addr;
    std::vector<uint8_t> out;
};

class FakeSpiChip : public emu::SpiChip {
public:
    // Answers every data phase with answer[0..n) and records the call.
    void transfer(uint8_t opcode, bool has_addr, uint32_t addr, const uint8_t* data_out, uint8_t* data_in,
                  unsigned n) override
    {
        // Copies n bytes of data_out even when the opcode is a read, so both buffers must hold n
        // bytes, and n may not exceed the 4 bytes of answer.
        calls.push_back(SpiCall{opcode, has_addr, addr, std::vector<uint8_t>(data_out, data_out + n)});
        for (unsigned i = 0; i < n; ++i)
            data_in[i] = answer[i];
    }
    bool busy() const override { return false; }
    uint32_t size() const override { return 0x100000; }
    const std::string& name() const override { return name_; }
    const emu::ChipStats& stats() const override { return stats_; }

    std::vector<SpiCall> calls;
    uint8_t answer[4] = {0x11, 0x22, 0x33, 0x44};
    emu::ChipStats stats_;
    std::string name_ = "FAKE-SPI";
};

struct NorWrite {
    uint32_t addr;
    uint16_t value;
    bool operator==(const NorWrite& o) const { return addr == o.addr && value == o.value; }
};

// A NOR chip whose cells read back as mem[] and which records every bus write.
class FakeNorChip : public emu::NorChip {
public:
    FakeNorChip(unsigned width, uint32_t size_bytes) : width_(width), size_(size_bytes)
    {
        // The size is in bytes but mem is indexed by bus address: 0x800000 bytes at width 2 give
        // 0x400000 words, with word 2 reading 0x1002.
        mem.resize(size_bytes / width);
        for (size_t i = 0; i < mem.size(); ++i)
            mem[i] = static_cast<uint16_t>(width == 2 ? (0x1000 + i) : (i & 0xFF));
    }
    unsigned bus_width() const override { return width_; }
    uint16_t read(uint32_t bus_addr) override
    {
        reads.push_back(bus_addr);
        // An address past the end is still logged and reads as all ones.
        return bus_addr < mem.size() ? mem[bus_addr] : 0xFFFF;
    }
    void write(uint32_t bus_addr, uint16_t value) override { writes.push_back(NorWrite{bus_addr, value}); }
    bool busy() const override { return is_busy; }
    bool in_read_mode() const override { return true; }
    uint32_t size() const override { return size_; }
    const std::string& name() const override { return name_; }
    const emu::ChipStats& stats() const override { return stats_; }

    std::vector<uint16_t> mem;
    std::vector<uint32_t> reads;
    std::vector<NorWrite> writes;
    bool is_busy = false;
    emu::ChipStats stats_;
    std::string name_ = "FAKE-NOR";

private:
    unsigned width_;
    uint32_t size_;
};

}  // namespace emu_test
