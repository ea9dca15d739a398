// Small drivers for the chip model tests: an SPI rig that sends whole
// transactions and a NOR rig that plays JEDEC command cycles.
#pragma once
#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "clock.h"
#include "fault.h"
#include "flash_chip.h"

namespace chips_test {

// Two rigs each build a chip model over a simulated clock and a plain byte array that tests may
// preset or inspect directly. Nothing finishes by itself: a program or erase leaves the chip busy
// until the clock is advanced, which the helpers do in wait_ready() after sending a command. Tests
// that need to see the busy state send the cycles themselves and step the clock by hand.
struct SpiRig {
    emu::Clock clock;
    std::vector<uint8_t> mem;
    // Declared last, so it is destroyed first, before the array and clock it was built on.
    std::unique_ptr<emu::SpiChip> chip;

    explicit SpiRig(const std::string& name, std::vector<emu::Fault> faults = {}, uint8_t fill = 0xFF) {
        uint32_t size = emu::spi_chip_size(name, "");
        EXPECT_NE(size, 0u) << name;
        mem.assign(size, fill);
        std::string err;
        chip = emu::make_spi_chip(name, "", clock, mem.data(), std::move(faults), &err);
        EXPECT_TRUE(chip) << err;
    }
    // One transaction without address phase: data bytes out, answer in.
    std::vector<uint8_t> xfer(uint8_t op, std::vector<uint8_t> out = {}, unsigned in_bytes = 0) {
        // Both buffers get the longer of the two lengths, with zeros sent as padding: reading 4
        // bytes with nothing to send clocks out four zeros. The result is therefore longer than
        // in_bytes when more bytes were sent.
        unsigned n = unsigned(std::max<size_t>(out.size(), in_bytes));
        out.resize(n, 0);
        std::vector<uint8_t> in(n, 0);
        chip->transfer(op, false, 0, out.data(), in.data(), n);
        return in;
    }
    std::vector<uint8_t> xfer_addr(uint8_t op, uint32_t addr, std::vector<uint8_t> out = {}, unsigned in_bytes = 0) {
        unsigned n = unsigned(std::max<size_t>(out.size(), in_bytes));
        out.resize(n, 0);
        std::vector<uint8_t> in(n, 0);
        chip->transfer(op, true, addr, out.data(), in.data(), n);
        return in;
    }
    uint8_t rdsr() { return xfer(0x05, {}, 1)[0]; }
    void wren() { xfer(0x06); }
    void wait_ready() {
        // At most 1,000,000 steps of 100 us, or 100 simulated seconds, so a chip that never
        // becomes ready fails the assertion instead of hanging the test.
        for (int i = 0; i < 1000000 && chip->busy(); ++i) clock.advance(100 * 1000);
        ASSERT_FALSE(chip->busy());
    }
    std::vector<uint8_t> read(uint32_t addr, unsigned n) { return xfer_addr(0x03, addr, {}, n); }
    void program(uint32_t addr, std::vector<uint8_t> data) {
        // The write enable has to come before each program, erase or status write, so each helper
        // sends its own.
        wren();
        xfer_addr(0x02, addr, data);
        wait_ready();
    }
    void erase(uint8_t op, uint32_t addr) {
        wren();
        if (op == 0x60 || op == 0xC7)
            xfer(op);   // chip erase: chip select rises right after the opcode
        else
            xfer_addr(op, addr);
        wait_ready();
    }
    void write_status(uint8_t v) {
        wren();
        xfer(0x01, {v});
        wait_ready();
    }
};

struct NorRig {
    emu::Clock clock;
    std::vector<uint8_t> mem;
    std::unique_ptr<emu::NorChip> chip;
    uint32_t u1, u2;   // unlock addresses on the bus

    static NorRig jedec(const std::string& name, std::vector<emu::Fault> faults = {}) {
        NorRig r;
        r.mem.assign(emu::jedec_nor_chip_size(name, 0), 0xFF);
        std::string err;
        r.chip = emu::make_jedec_nor_chip(name, 0, r.clock, r.mem.data(), std::move(faults), &err);
        EXPECT_TRUE(r.chip) << err;
        r.u1 = 0x555;
        r.u2 = 0x2AA;
        return r;
    }
    static NorRig cfi(const std::string& name, emu::CfiGeometry g, std::vector<emu::Fault> faults = {}) {
        NorRig r;
        r.mem.assign(emu::cfi_nor_chip_size(name, g), 0xFF);
        std::string err;
        r.chip = emu::make_cfi_nor_chip(name, g, r.clock, r.mem.data(), std::move(faults), &err);
        EXPECT_TRUE(r.chip) << err;
        // Byte mode doubles the first unlock address: 2 * 0x555 = 0xAAA.
        r.u1 = 0xAAA;
        r.u2 = 0x555;
        return r;
    }
    void cmd(uint8_t c) {
        chip->write(u1, 0xAA);
        chip->write(u2, 0x55);
        chip->write(u1, c);
    }
    void reset() { chip->write(0, 0xF0); }
    void wait_ready() {
        // The limit here is 10 simulated seconds, so a 45 s chip erase on a 16-bit part needs the
        // clock advanced directly.
        for (int i = 0; i < 1000000 && chip->busy(); ++i) clock.advance(10 * 1000);
        ASSERT_FALSE(chip->busy());
    }
    void program(uint32_t bus_addr, uint16_t v) {
        cmd(0xA0);
        chip->write(bus_addr, v);
        wait_ready();
    }
    void erase_sector(uint32_t bus_addr) {
        // A sector erase is six cycles: cmd() sends three, then come a second unlock and 0x30 at
        // the sector, not at the unlock address.
        cmd(0x80);
        chip->write(u1, 0xAA);
        chip->write(u2, 0x55);
        chip->write(bus_addr, 0x30);
        wait_ready();
    }
    void erase_chip() {
        cmd(0x80);
        cmd(0x10);
        wait_ready();
    }
};

}  // namespace chips_test
