// Built-in catalogue of flash chip models: the datasheet facts each model
// needs (identification, geometry, command set variant, protection scheme,
// typical timings), plus the fault bookkeeping shared by the chip models.
//
// Values marked "est." in chip_catalogue.cpp were not read from a datasheet
// for that part; they follow its family.  docs/emulator-chips.md lists them.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "fault.h"

namespace emu {
namespace chips {

constexpr uint64_t US = 1000;
constexpr uint64_t MS = 1000 * 1000;
constexpr uint64_t SEC = 1000 * 1000 * 1000;

// ---------------------------------------------------------------- SPI NOR

// How the part answers the old identification opcodes.
enum class OldId {
    None,         // the opcode is not answered (bus not driven: 0xFF)
    Device,       // RES 0xAB: three dummy bytes, then the device byte repeated
    MfrDevice,    // 0x90 / 0xAB (SST): two dummy bytes, address byte A0, then
                  // manufacturer and device alternating, device first when A0 = 1
};
struct OldIdAnswer {
    OldId kind;
    uint8_t manufacturer;
    uint8_t device;
};

// Which status register layout and protection scheme the part has.
enum class SpiProtect {
    BlockTop,     // BP bits protect a range at the top (spi_part_block_protect)
    BlockTopTb,   // as BlockTop, with a TB bit that moves the range to the bottom
    AtmelSector,  // per-sector protection registers (0x36 / 0x39 / 0x3C), SPRL/EPE/WPP/SWP status
    NoLatch,      // no write enable latch and no writable status bit: WREN is ignored, programs and
                  // erases need none; 0x3C answers 0x00 (AT26DF041)
    Sst26,        // block-protection register (RBPR 0x72, ULBPR 0x98), every block write-locked at
                  // power-up; D8 erases the 8, 32 or 64 KiB block holding the address
};

// How a status register write is enabled.
enum class WrsrEnable { Wren, WrenOrEwsr };

// Multi-byte sequential programming.
enum class SeqProgram {
    None,
    SstAai,       // 0xAD A23..A0 D0 D1, then 0xAD D D; WRDI leaves; status bit 6 = AAI
};

struct SpiErase {
    uint8_t opcode;
    uint32_t size;     // bytes; 0 = whole chip
};

struct SpiTiming {
    uint64_t page_program_ns;    // a whole page
    uint64_t byte_first_ns;      // first byte of a program command
    uint64_t byte_next_ns;       // each further byte (0: derived from the page time)
    uint64_t erase_4k_ns;
    uint64_t erase_32k_ns;
    uint64_t erase_64k_ns;
    uint64_t chip_erase_ns;
    uint64_t status_write_ns;
    uint64_t protect_ns;         // Atmel protect / unprotect sector
};

struct SpiPart {
    const char* name;
    uint8_t id[4];               // 0x9F answer
    unsigned id_len;
    OldIdAnswer rems;            // opcode 0x90
    OldIdAnswer res;             // opcode 0xAB
    uint32_t size;
    uint32_t page;               // bytes one 0x02 command can program (1: byte program only)
    std::vector<SpiErase> erases;     // opcode -> erase size (0 = chip)
    uint8_t wrsr_mask;           // status bits a WRSR stores (BlockTop / BlockTopTb)
    uint8_t powerup_status;      // status register at power-up (WIP/WEL clear)
    SpiProtect protect;
    WrsrEnable wrsr_enable;
    SeqProgram seq;
    std::vector<uint32_t> sectors;   // AtmelSector: protection sector bases, ascending
    SpiTiming t;
};

// Second and third status registers of a part: status register 2 is read
// with 0x35 and written with 0x31 and/or as the second byte of a WRSR;
// status register 3 is read with 0x15 and written with 0x11.  The masks are
// the bits a write stores.
struct SpiSr2 {
    bool read35;
    bool write31;
    bool wrsr_second_byte;
    uint8_t mask;
    bool sr3;
    uint8_t sr3_mask;
    uint8_t wrsr1_clears = 0;   // status register 2 bits a WRSR of one byte clears
};
SpiSr2 spi_part_sr2(const SpiPart& p);

// How the block-protect bits of a BlockTop / BlockTopTb part map to the
// protected range.  BP is the integer in status bits 2 .. 2 + bits - 1:
// 0 protects nothing, all ones the whole chip, and v in between the top
// unit << (v - 1), clipped to the chip, where the unit is 64 KiB or, on a
// part so large that the biggest v would not reach half the chip, size / 2
// >> (2^bits - 3).  With SEC set the unit is 4 KiB and the range at most
// 32 KiB; TB set moves the range to the bottom; CMP protects the complement
// (the range and its side flip).  On Macronix D parts the status bit called
// BP3 inverts the BP value and the range.
enum class SpiCmp { None, Sr2Bit6, Sr1Bit5InvertsBp };
struct SpiBlockProtect {
    unsigned bits;   // BP bits
    int tb;          // status register 1 bit of TB, or -1
    int sec;         // status register 1 bit of SEC, or -1
    SpiCmp cmp;
    int bp3 = -1;    // status register 1 bit of BP3 when it is not next to BP2 (Micron: bit 6)
};
SpiBlockProtect spi_part_block_protect(const SpiPart& p);

// The range [*lo, *hi) that status registers 1 and 2 protect on a BlockTop /
// BlockTopTb part.
void spi_protected_range(const SpiPart& p, uint8_t sr1, uint8_t sr2, uint64_t* lo, uint64_t* hi);

// The status register bits a machine file may set at power-up (index 0 to 2
// for registers 1 to 3); 0 where the part has no such register or no bit
// that a power-up state can hold.
void spi_powerup_masks(const SpiPart& p, uint8_t masks[3]);

// The status register bits the part keeps without power (index 0 to 2 for
// registers 1 to 3): the bits a power-up state can set, on a part whose
// status is otherwise its own; none on a part with a fixed power-up state
// (a non-zero powerup_status: the SST25VF parts' block protection is
// volatile and comes back set), on the Atmel sector parts (their sector
// protection registers power up protected, SPRL clear) and on a part
// without a writable status.
void spi_nonvolatile_masks(const SpiPart& p, uint8_t masks[3]);

const std::vector<SpiPart>& spi_parts();
// By name (case-insensitive) or by the leading bytes of the 0x9F answer (hex
// text, optional 0x prefix).  Name wins when both are given; an ID that the
// named part does not answer is an error.  Null and *error set when unknown.
const SpiPart* find_spi_part(const std::string& name, const std::string& id_hex, std::string* error);

// ------------------------------------------------------------ parallel NOR

struct NorRegion {
    uint32_t count;
    uint32_t size;     // bytes
};

// Timing of a parallel NOR part.
struct NorTiming {
    uint64_t program_ns;         // one word (x16) or byte (x8)
    uint64_t sector_erase_ns;
    uint64_t chip_erase_ns;
};

// 16-bit JEDEC parts (LUSKA NOR command engine).
struct JedecPart {
    const char* name;
    uint16_t manufacturer;
    uint16_t device;
    uint16_t ext_id[2];          // autoselect words 0x0E / 0x0F (0 when none)
    uint32_t size;
    std::vector<NorRegion> regions;   // in address order
    uint8_t boot_flag;           // CFI primary table byte 0x4F: 2 bottom, 3 top, 1 both ends
    char pri_version[2];         // CFI primary table version
    uint16_t cfi_interface;      // CFI 0x28: 1 x16, 2 x8/x16
    NorTiming t;
    uint32_t id() const { return (uint32_t(device) << 16) | manufacturer; }
};

const std::vector<JedecPart>& jedec_parts();
const JedecPart* find_jedec_part(const std::string& name, uint32_t id, std::string* error);

// Byte-mode CFI parts (HALMI byte window).
struct CfiPart {
    std::string name;
    uint8_t manufacturer;
    uint8_t device;
    uint32_t size;
    std::vector<NorRegion> regions;
    uint8_t boot_flag;           // 0 uniform, 2 bottom, 3 top
    char pri_version[2];
    uint16_t cfi_interface;      // 0 x8, 2 x8/x16 in byte mode
    uint8_t vcc_min, vcc_max;    // BCD volts
    bool cfi_chip_erase;         // the query gives a chip erase time
    NorTiming t;
    std::vector<uint8_t> cfi_time_codes;   // query bytes 0x1F-0x26 as the datasheet gives them (empty: derived)
};

const std::vector<CfiPart>& cfi_parts();
// A catalogue part by name, or (name empty) a generic part of the geometry.
bool make_cfi_part(const std::string& name, uint32_t size, uint32_t sector, uint64_t program_ns,
                   uint64_t sector_erase_ns, uint64_t chip_erase_ns, CfiPart* out, std::string* error);

// The CFI query table of a part, indexed by query offset (0x00 .. 0x7F).
struct CfiTableInput {
    uint32_t size;
    const std::vector<NorRegion>* regions;
    uint16_t interface_code;
    uint8_t vcc_min, vcc_max;
    NorTiming t;
    bool cfi_chip_erase;
    uint8_t boot_flag;
    char pri_version[2];
    const std::vector<uint8_t>* time_codes = nullptr;   // 8 bytes for 0x1F-0x26, or null: derived from t
};
std::vector<uint8_t> build_cfi_table(const CfiTableInput& in);

// ------------------------------------------------------------------ faults

// The chip-level faults of one chip and their counters.
class FaultSet {
public:
    explicit FaultSet(std::vector<Fault> faults);
    bool no_answer() const { return no_answer_; }
    bool wrong_id(uint32_t* id) const;
    bool busy_forever() const { return busy_forever_; }
    // OR of the stuck masks of the faults at byte address a.
    uint8_t stuck_mask(uint32_t a) const;
    bool any_stuck() const { return !stuck_.empty(); }
    // Count one program / erase attempt over [lo, lo + len); true when it fails.
    bool program_fails(uint32_t lo, uint64_t len);
    bool erase_fails(uint32_t lo, uint64_t len);
private:
    struct Counted { bool has_address; uint32_t address; uint32_t times; uint32_t after; uint64_t seen; };
    static bool hit(std::vector<Counted>& list, uint32_t lo, uint64_t len);
    bool no_answer_ = false;
    bool has_wrong_id_ = false;
    uint32_t wrong_id_ = 0;
    bool busy_forever_ = false;
    std::vector<Fault> stuck_;
    std::vector<Counted> program_fail_, erase_fail_;
};

// Program semantics with stuck cells: a program can only clear bits, and
// stuck bits never clear.
inline uint8_t program_byte(uint8_t old, uint8_t data, uint8_t stuck) {
    return uint8_t(old & (data | stuck));
}

std::string lower(const std::string& s);

}  // namespace chips
}  // namespace emu
