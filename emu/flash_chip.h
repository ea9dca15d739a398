// Flash chip models as the controller models see them.  A chip works on a
// byte span owned by the machine (a mapped backing file), so contents persist
// across runs.  All timing is on the machine's virtual clock.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "clock.h"
#include "fault.h"

namespace emu {

// A power cut while a program or erase runs leaves the cells it works on
// undefined, as on a real part; the model makes them so deterministically
// from the cut's seed: a byte being erased becomes the noise byte of its
// address (any value), a byte being programmed keeps the bits the program
// leaves at 1 and loses each bit the program was clearing or not, as the
// noise says (old & (new | noise)).
inline uint8_t power_cut_noise(uint64_t seed, uint32_t addr) {
    uint64_t z = seed + 0x9E3779B97F4A7C15ull * (uint64_t(addr) + 1);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return uint8_t(z ^ (z >> 31));
}

struct ChipStats {
    uint64_t busy_ns = 0;          // total time the chip spent busy (program/erase/status write)
    uint64_t transactions = 0;     // SPI transactions (SPI chips)
    uint64_t erases = 0;           // erase commands the chip accepted (sector, block or chip)
    // Where in the run (Clock::events) each erase command was accepted, and
    // the first program command accepted after it (0 until there is one).
    std::vector<uint64_t> erase_events;
    std::vector<uint64_t> program_after_erase_events;
    void erase_accepted(uint64_t event) {
        ++erases;
        erase_events.push_back(event);
        program_after_erase_events.push_back(0);
    }
    void program_accepted(uint64_t event) {
        if (!program_after_erase_events.empty() && program_after_erase_events.back() == 0)
            program_after_erase_events.back() = event;
    }
};

// An SPI NOR chip.  One call is one transaction with chip select held:
// opcode, an optional 3-byte address, then n data bytes full duplex: the
// chip receives data_out[0..n) and drives data_in[0..n) (0xFF where it does
// not drive the bus).
class SpiChip {
public:
    virtual ~SpiChip() = default;
    virtual void transfer(uint8_t opcode, bool has_addr, uint32_t addr,
                          const uint8_t* data_out, uint8_t* data_in, unsigned n) = 0;
    virtual bool busy() const = 0;          // WIP as the chip sees it now
    virtual uint32_t size() const = 0;
    virtual const std::string& name() const = 0;
    virtual const ChipStats& stats() const = 0;
    // The power goes at this instant: a program or erase still running
    // leaves its cells undefined (power_cut_noise).
    virtual void power_lost(uint64_t seed) { (void)seed; }
    // The part's cost model as a JSON object (size, page, the time of a
    // 4-byte program, every erase command with its size and time), for a
    // benchmark that computes the best a job could take on this part.
    virtual std::string model_json() const { return "{}"; }
};

// A parallel NOR chip.  16-bit JEDEC parts are driven with word accesses
// (word addresses), byte-mode CFI parts with byte accesses (byte addresses).
class NorChip {
public:
    virtual ~NorChip() = default;
    virtual unsigned bus_width() const = 0;            // 2 (x16 JEDEC) or 1 (byte mode)
    virtual uint16_t read(uint32_t bus_addr) = 0;      // word or byte address
    virtual void write(uint32_t bus_addr, uint16_t value) = 0;
    virtual bool busy() const = 0;
    virtual bool in_read_mode() const = 0;             // not in autoselect / query / command sequence
    virtual uint32_t size() const = 0;                 // bytes
    virtual const std::string& name() const = 0;
    virtual const ChipStats& stats() const = 0;
    virtual void power_lost(uint64_t seed) { (void)seed; }   // as SpiChip::power_lost
    // The part's cost model as a JSON object (bus width, sector layout,
    // program, sector erase and chip erase times), as SpiChip::model_json.
    virtual std::string model_json() const { return "{}"; }
};

// The non-volatile status bits of an SPI chip, kept between runs as a real
// part keeps them: a record of this many bytes that the machine maps from a
// file beside the chip's image.  A record that does not hold this part's
// bits (a new file reads all 0xFF) is a first power-up.
constexpr uint32_t kSpiStatusRecordSize = 32;
// Whether the part keeps any status bit without power (a record is kept
// for it); false for an unknown part.
bool spi_chip_keeps_status(const std::string& name_or_empty, const std::string& id_hex_or_empty);

// Times of an SPI part in place of the catalogue's, in nanoseconds on the
// virtual clock; 0 keeps the part's own.  A slow part of a known kind (a
// chip at its datasheet maximum, or beyond it) is then one machine file.
struct SpiTimes {
    uint64_t page_program_ns = 0;   // a whole page; on a byte-program part, one byte
    uint64_t sector_erase_ns = 0;   // erases of 4 KiB and less
    uint64_t block_erase_ns = 0;    // erases of 32 and 64 KiB (and the SST26 8 KiB blocks)
    uint64_t chip_erase_ns = 0;
};

// Catalogue.  `mem` must hold size() bytes and outlive the chip.
// SPI: by catalogue name, or by the leading bytes of the 0x9F answer (hex text, "EF4014").
// `status`, when not empty, is the status as it is at power-up (registers 1,
// 2, 3 in order; fewer keep the part's default for the others) in place of
// the part's own; check it first with check_spi_powerup_status.
// `status_record`, when not null, is the part's kSpiStatusRecordSize-byte
// record of its non-volatile status bits: those bits come from it when it
// holds them (so `status` acts at the first power-up only) and every status
// write is kept in it.  `times` overrides the part's timings where non-zero.
std::unique_ptr<SpiChip> make_spi_chip(const std::string& name_or_empty, const std::string& id_hex_or_empty,
                                       Clock& clock, uint8_t* mem, std::vector<Fault> faults,
                                       std::string* error, const std::vector<uint8_t>& status = {},
                                       uint8_t* status_record = nullptr, const SpiTimes& times = {});
// false with *error naming the bits when `status` (1 to 3 registers) sets a
// bit that the part does not have.
bool check_spi_powerup_status(const std::string& name_or_empty, const std::string& id_hex_or_empty,
                              const std::vector<uint8_t>& status, std::string* error);
uint32_t spi_chip_size(const std::string& name_or_empty, const std::string& id_hex_or_empty);  // 0 unknown
std::vector<std::string> spi_chip_names();

// NOR, 16-bit JEDEC: by catalogue name or identifier (device << 16 | manufacturer).
std::unique_ptr<NorChip> make_jedec_nor_chip(const std::string& name_or_empty, uint32_t id_or_zero,
                                             Clock& clock, uint8_t* mem, std::vector<Fault> faults,
                                             std::string* error);
uint32_t jedec_nor_chip_size(const std::string& name_or_empty, uint32_t id_or_zero);
std::vector<std::string> jedec_nor_chip_names();

// NOR, byte mode with CFI query (HALMI): by catalogue name, or a generic part
// of `size` bytes with uniform `sector` bytes (name empty).
struct CfiGeometry {
    uint32_t size = 0;
    uint32_t sector = 0;
    // Optional timing of the part (0 = the model's default, which lies within
    // the HALMI driver's fixed waits; a catalogue part keeps its own unless set).
    uint64_t program_ns = 0;        // one byte
    uint64_t sector_erase_ns = 0;
    uint64_t chip_erase_ns = 0;
};
std::unique_ptr<NorChip> make_cfi_nor_chip(const std::string& name_or_empty, CfiGeometry geometry,
                                           Clock& clock, uint8_t* mem, std::vector<Fault> faults,
                                           std::string* error);
uint32_t cfi_nor_chip_size(const std::string& name_or_empty, CfiGeometry geometry);
std::vector<std::string> cfi_nor_chip_names();

}  // namespace emu
