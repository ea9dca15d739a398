// Parallel NOR flash: the AMD/JEDEC command state machine, and the 16-bit
// JEDEC parts the LUSKA NOR command engine drives.
//
// Behaviour chosen where datasheets leave room:
// - While an embedded program or erase runs, every read returns the status
//   byte (DQ7 data polling, DQ6 toggling on every read, DQ3 set during erase,
//   DQ2 toggling in the sector being erased), high byte 0 on the word bus,
//   and every write is ignored (reset included).
// - A program or erase that fails (fault injection) runs for its normal time,
//   changes nothing, and then leaves the chip in the error state: reads give
//   the status with DQ5 set and DQ6 still toggling, busy() stays true, and
//   only a reset (0xF0) returns to read mode.
// - An invalid command sequence returns to read mode.
// - Erase suspend, the sector-erase time-out window (further SA/30 cycles)
//   and the 0->1 program error are not modelled: a program ANDs its data in.
#include "nor_engine.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace emu {
namespace chips {

// Plays the chip side of the bus: write() decodes command cycles into states and starts a program
// or erase, and read() answers with array data, ID words, query bytes or status according to that
// state. An operation changes the memory the moment it is accepted, and start() then hides the
// result behind status reads until the virtual clock passes its end time. No callback marks that
// end, so read() and write() first call settle(), while the const queries work out the same answer
// without storing it. The factory at the end fills the configuration for a catalogue part and
// builds the chip.
AmdNorChip::AmdNorChip(NorConfig cfg, Clock& clock, uint8_t* mem, std::vector<Fault> faults)
    : cfg_(std::move(cfg)), clock_(clock), mem_(mem), faults_(std::move(faults)) {
    uint32_t wrong;
    // The fault's value replaces the ID once, here, so the read paths need no check of their own.
    // On a word bus the low half is the manufacturer and the high half the device: 0x22C40020
    // gives 0x0020 and 0x22C4.
    if (faults_.wrong_id(&wrong)) {
        if (cfg_.width == 2) {
            cfg_.manufacturer = uint16_t(wrong);
            cfg_.device = uint16_t(wrong >> 16);
        } else {
            cfg_.manufacturer = uint8_t(wrong);
            cfg_.device = uint8_t(wrong >> 16);
            // The byte-mode driver identifies by the query bytes 0x10-0x12 and 0x15.
            if (cfg_.cfi.size() > 0x15) {
                cfg_.cfi[0x10] = uint8_t(wrong);
                cfg_.cfi[0x11] = uint8_t(wrong >> 8);
                cfg_.cfi[0x12] = uint8_t(wrong >> 16);
                cfg_.cfi[0x15] = uint8_t(wrong >> 24);
            }
        }
    }
}

std::string AmdNorChip::model_json() const
{
    char buf[200];
    // The text starts with the quote that closes the name, because the name is joined in front of
    // it as a std::string and so cannot be cut short by the fixed buffer.
    std::snprintf(buf, sizeof buf,
                  "\", \"kind\": \"nor\", \"width\": %u, \"size\": %lu, \"program_ns\": %llu, "
                  "\"sector_erase_ns\": %llu, \"chip_erase_ns\": %llu, \"regions\": [",
                  cfg_.width, (unsigned long)cfg_.size, (unsigned long long)cfg_.t.program_ns,
                  (unsigned long long)cfg_.t.sector_erase_ns, (unsigned long long)cfg_.t.chip_erase_ns);
    std::string json = "{\"name\": \"" + cfg_.name + buf;
    for (size_t i = 0; i < cfg_.regions.size(); ++i) {
        std::snprintf(buf, sizeof buf, "%s[%lu, %lu]", i ? ", " : "", (unsigned long)cfg_.regions[i].count,
                      (unsigned long)cfg_.regions[i].size);
        json += buf;
    }
    return json + "]}";
}

bool AmdNorChip::op_running() const {
    return op_ != Op::None && (stuck_busy_ || clock_.now_ns() < op_until_);
}

// Moves a finished operation to its final state; until then op_ stays set even though the time has
// passed. A failed one ends in Error, any other in the state chosen when it started.
void AmdNorChip::settle() {
    if (op_ == Op::None || op_running()) return;
    op_ = Op::None;
    state_ = op_failed_ ? State::Error : after_;
}

// An operation may be over without having been settled, so a failed one must already count as busy
// here, just as the Error state does afterwards.
bool AmdNorChip::busy() const {
    if (op_ != Op::None) return op_running() || op_failed_;
    return state_ == State::Error;
}

// With a finished but unsettled operation, state_ may still be ProgramSetup, so the state to come,
// after_, decides. Unlock bypass does not count as read mode, although reads return array data
// there.
bool AmdNorChip::in_read_mode() const {
    if (busy()) return false;
    return (op_ != Op::None ? after_ : state_) == State::Read;
}

// Higher address bits are ignored in command cycles, so the longer unlock addresses work too: on a
// word bus 0x5555 & 0x7FF is 0x555 and 0x2AAA & 0x7FF is 0x2AA.
uint32_t AmdNorChip::key(uint32_t bus_addr) const {
    return cfg_.width == 2 ? (bus_addr & 0x7FF) : (bus_addr & 0xFFF);
}
bool AmdNorChip::is_unlock1(uint32_t a) const { return key(a) == (cfg_.width == 2 ? 0x555u : 0xAAAu); }
bool AmdNorChip::is_unlock2(uint32_t a) const { return key(a) == (cfg_.width == 2 ? 0x2AAu : 0x555u); }
bool AmdNorChip::is_query_entry(uint32_t a) const {
    return !cfg_.cfi.empty() && (a & 0xFF) == (cfg_.width == 2 ? 0x55u : 0xAAu);
}

void AmdNorChip::write(uint32_t bus_addr, uint16_t value) {
    if (faults_.no_answer()) return;
    // Must come before the test of op_: otherwise the first write after an operation has ended
    // would be dropped as if it were still running.
    settle();
    if (op_ != Op::None) return;   // embedded operation running: ignored
    const uint8_t cmd = uint8_t(value);
    switch (state_) {
    case State::Error:
        // The reset leads to Read even when the failed operation was started from unlock bypass,
        // so the bypass has to be entered again.
        if (cmd == 0xF0) state_ = State::Read;
        return;
    case State::Read:
    case State::Autoselect:
    case State::Query:
        if (cmd == 0xF0) {
            state_ = State::Read;
        } else if (cmd == 0xAA && is_unlock1(bus_addr)) {
            state_ = State::Unlock1;
        } else if (cmd == 0x98 && is_query_entry(bus_addr) && state_ != State::Query) {
            state_ = State::Query;
        }
        return;
    case State::Unlock1:
        state_ = (cmd == 0x55 && is_unlock2(bus_addr)) ? State::Unlock2 : State::Read;
        return;
    case State::Unlock2:
        // Set first, so that a wrong address or an unknown command falls back to Read; only a
        // recognised command overrides it.
        state_ = State::Read;
        if (!is_unlock1(bus_addr)) return;
        switch (cmd) {
        case 0x90: state_ = State::Autoselect; break;
        case 0xA0: state_ = State::ProgramSetup; break;
        case 0x80: state_ = State::Erase80; break;
        case 0x20: state_ = State::Bypass; break;
        case 0x98: state_ = cfg_.cfi.empty() ? State::Read : State::Query; break;
        default: break;
        }
        return;
    case State::ProgramSetup:
        program(bus_addr, value, State::Read);
        return;
    case State::Erase80:
        state_ = (cmd == 0xAA && is_unlock1(bus_addr)) ? State::EraseUnlock1 : State::Read;
        return;
    case State::EraseUnlock1:
        state_ = (cmd == 0x55 && is_unlock2(bus_addr)) ? State::EraseUnlock2 : State::Read;
        return;
    case State::EraseUnlock2:
        // The fallback for an unknown command, and also for an erase_sector() that finds no sector
        // and starts nothing.
        state_ = State::Read;
        if (cmd == 0x10 && is_unlock1(bus_addr)) erase_chip(State::Read);
        else if (cmd == 0x30) erase_sector(bus_addr, State::Read);
        return;
    // No unlock cycles are needed here, and other commands, 0xF0 included, are ignored. The way
    // out is 0x90 followed by 0x00.
    case State::Bypass:
        if (cmd == 0xA0) state_ = State::BypassProgram;
        else if (cmd == 0x90) state_ = State::BypassReset;
        else if (cmd == 0x80) state_ = State::BypassErase;
        return;
    case State::BypassProgram:
        program(bus_addr, value, State::Bypass);
        return;
    case State::BypassReset:
        state_ = cmd == 0x00 ? State::Read : State::Bypass;
        return;
    case State::BypassErase:
        state_ = State::Bypass;
        if (cmd == 0x10) erase_chip(State::Bypass);
        else if (cmd == 0x30) erase_sector(bus_addr, State::Bypass);
        return;
    }
}

void AmdNorChip::start(Op op, uint64_t ns, bool failed, State after) {
    op_ = op;
    last_op_ = op;
    op_failed_ = failed;
    after_ = after;
    op_until_ = clock_.now_ns() + ns;
    stats_.busy_ns += ns;
    // Once set this is not cleared, so op_running() stays true whatever the clock says, settle()
    // never ends the operation and even a reset is ignored.
    if (faults_.busy_forever()) stuck_busy_ = true;
    // Makes the first status read of each operation show DQ6 set, and the second show it clear.
    toggle_ = false;
}

void AmdNorChip::program(uint32_t bus_addr, uint16_t value, State after) {
    // Bus address to byte offset, wrapping at the chip size, which must not be zero. On a word bus
    // the offset is even, so with an even size the second byte is in range too.
    const uint32_t a = (bus_addr * cfg_.width) % cfg_.size;
    op_dq7_ = uint8_t(value) & 0x80;
    stats_.program_accepted(clock_.events());
    if (faults_.busy_forever()) {   // never completes, changes nothing
        program_changes_ = false;
        start(Op::Program, cfg_.t.program_ns, false, after);
        return;
    }
    const bool failed = faults_.program_fails(a, cfg_.width);
    program_at_ = a;
    program_changes_ = !failed;
    // The old bytes have to be saved before the cells change below; power_lost() needs them to
    // build a half-finished program.
    for (unsigned i = 0; i < cfg_.width; ++i) program_old_[i] = mem_[a + i];
    if (!failed) {
        for (unsigned i = 0; i < cfg_.width; ++i) {
            uint8_t d = uint8_t(value >> (8 * i));
            mem_[a + i] = program_byte(mem_[a + i], d, faults_.stuck_mask(a + i));
        }
    }
    start(Op::Program, cfg_.t.program_ns, failed, after);
}

// Walks the regions in address order and rounds down inside the one that holds the address. With 8
// sectors of 0x2000 first, 0x5000 gives lo = 0x4000 and len = 0x2000. Past the last region it
// returns false and leaves the outputs unset.
bool AmdNorChip::sector_of(uint32_t byte_addr, uint32_t* lo, uint32_t* len) const {
    uint32_t base = 0;
    for (const NorRegion& r : cfg_.regions) {
        // 64 bits wide, so that a layout reaching 4 GiB does not wrap to 0.
        uint64_t end = uint64_t(base) + uint64_t(r.count) * r.size;
        if (byte_addr < end) {
            *lo = base + (byte_addr - base) / r.size * r.size;
            *len = r.size;
            return true;
        }
        base = uint32_t(end);
    }
    return false;
}

void AmdNorChip::erase_sector(uint32_t bus_addr, State after) {
    uint32_t lo, len;
    if (!sector_of((bus_addr * cfg_.width) % cfg_.size, &lo, &len)) return;
    stats_.erase_accepted(clock_.events());
    erase_lo_ = lo;
    erase_len_ = len;
    if (faults_.busy_forever()) {
        start(Op::Erase, cfg_.t.sector_erase_ns, false, after);
        return;
    }
    const bool failed = faults_.erase_fails(lo, len);
    if (!failed) std::memset(mem_ + lo, 0xFF, len);
    start(Op::Erase, cfg_.t.sector_erase_ns, failed, after);
}

void AmdNorChip::erase_chip(State after) {
    stats_.erase_accepted(clock_.events());
    erase_lo_ = 0;
    erase_len_ = cfg_.size;
    if (faults_.busy_forever()) {
        start(Op::Erase, cfg_.t.chip_erase_ns, false, after);
        return;
    }
    const bool failed = faults_.erase_fails(0, cfg_.size);
    if (!failed) std::memset(mem_, 0xFF, cfg_.size);
    start(Op::Erase, cfg_.t.chip_erase_ns, failed, after);
}

void AmdNorChip::power_lost(uint64_t seed) {
    // A finished operation keeps its result, and a failed one changed nothing, so neither has
    // anything to disturb.
    if (!op_running() || op_failed_) return;
    if (op_ == Op::Program && program_changes_) {
        for (unsigned i = 0; i < cfg_.width; ++i) {
            uint32_t x = program_at_ + i;
            // Only bits the program was clearing can come out either way: old 0xFF, new 0x0F and
            // noise 0x30 give 0x3F. A bit that was 0 before stays 0, and one the program leaves at
            // 1 stays 1.
            mem_[x] = uint8_t(program_old_[i] & (mem_[x] | power_cut_noise(seed, x)));
        }
    } else if (op_ == Op::Erase && !faults_.busy_forever()) {
        // The erase already filled the range with 0xFF; noise replaces all of it, since a cut
        // erase leaves neither the old data nor a blank sector.
        for (uint32_t k = 0; k < erase_len_; ++k) mem_[erase_lo_ + k] = power_cut_noise(seed, erase_lo_ + k);
    }
}

uint16_t AmdNorChip::status_read(uint32_t bus_addr) {
    toggle_ = !toggle_;
    uint8_t s = 0;
    if (toggle_) s |= 0x40;                                   // DQ6 toggle bit
    if (state_ == State::Error || (op_ != Op::None && op_failed_ && !op_running())) s |= 0x20;   // DQ5
    // Tests last_op_ because op_ is already None in the Error state, where the status must still
    // have the form of the operation that failed. Successive reads inside a sector being erased
    // give 0x4C, then 0x08.
    if (last_op_ == Op::Erase) {
        s |= 0x08;                                            // DQ3: erase started
        uint32_t a = (bus_addr * cfg_.width) % cfg_.size;
        if (a >= erase_lo_ && a - erase_lo_ < erase_len_ && toggle_) s |= 0x04;   // DQ2
    } else {
        // Programming a byte with bit 7 set reads 0 here until the array data returns, which is
        // how a polling driver sees the end. On a word bus the low byte's bit 7 counts.
        s |= uint8_t(~op_dq7_ & 0x80);                        // DQ7: complement of the data
    }
    return s;
}

uint16_t AmdNorChip::autoselect_read(uint32_t bus_addr) const {
    uint32_t off;
    if (cfg_.width == 2) {
        off = bus_addr & 0xFF;
    } else {
        if (bus_addr & 1) return 0x00;   // upper byte of the word in byte mode
        // Word offset n sits at byte 2n, so the device ID, word 0x01, is read at byte address
        // 0x02.
        off = (bus_addr >> 1) & 0xFF;
    }
    uint16_t w = 0;
    switch (off) {
    case 0x00: w = cfg_.manufacturer; break;
    case 0x01: w = cfg_.device; break;
    case 0x0E: w = cfg_.ext_id[0]; break;
    case 0x0F: w = cfg_.ext_id[1]; break;
    default: w = 0; break;   // 0x02 sector protection: unprotected; 0x03 indicator: 0
    }
    return cfg_.width == 2 ? w : uint16_t(w & 0xFF);
}

uint16_t AmdNorChip::query_read(uint32_t bus_addr) const {
    uint32_t n;
    if (cfg_.width == 2) {
        n = bus_addr & 0xFF;
    } else {
        if (bus_addr & 1) return 0x00;   // query offset n is at byte 2n; 2n + 1 is the upper byte
        n = (bus_addr >> 1) & 0xFF;
    }
    // Offsets past the end of the table read as 0, which also covers a part with an empty table.
    return n < cfg_.cfi.size() ? cfg_.cfi[n] : 0x00;
}

uint16_t AmdNorChip::array_read(uint32_t bus_addr) const {
    uint32_t a = (bus_addr * cfg_.width) % cfg_.size;
    if (cfg_.width == 1) return mem_[a];
    // The lower address holds the low byte, the same order program() writes: bytes 0x34, 0x12 read
    // as 0x1234.
    return uint16_t(mem_[a] | (mem_[a + 1] << 8));
}

uint16_t AmdNorChip::read(uint32_t bus_addr) {
    if (faults_.no_answer()) return cfg_.width == 2 ? 0xFFFF : 0xFF;
    // Settling first lets the read after the end time return data instead of one more status
    // value.
    settle();
    if (op_ != Op::None || state_ == State::Error) return status_read(bus_addr);
    switch (state_) {
    case State::Autoselect: return autoselect_read(bus_addr);
    case State::Query: return query_read(bus_addr);
    default: return array_read(bus_addr);
    }
}

}  // namespace chips

// ------------------------------------------------------------ JEDEC x16

std::unique_ptr<NorChip> make_jedec_nor_chip(const std::string& name_or_empty, uint32_t id_or_zero,
                                             Clock& clock, uint8_t* mem, std::vector<Fault> faults,
                                             std::string* error) {
    const chips::JedecPart* p = chips::find_jedec_part(name_or_empty, id_or_zero, error);
    if (!p) return nullptr;
    if (!mem) {
        if (error) *error = "no memory for NOR chip " + std::string(p->name);
        return nullptr;
    }
    chips::NorConfig c;
    c.name = p->name;
    c.width = 2;
    c.size = p->size;
    c.regions = p->regions;
    c.manufacturer = p->manufacturer;
    c.device = p->device;
    c.ext_id[0] = p->ext_id[0];
    c.ext_id[1] = p->ext_id[1];
    c.t = p->t;
    chips::CfiTableInput in{p->size, &p->regions, p->cfi_interface, 0x27, 0x36, p->t, true, p->boot_flag,
                            {p->pri_version[0], p->pri_version[1]}, nullptr};
    c.cfi = chips::build_cfi_table(in);
    // The chip keeps the clock by reference and the memory as a plain pointer it does not free, so
    // both must outlive it.
    return std::unique_ptr<NorChip>(new chips::AmdNorChip(std::move(c), clock, mem, std::move(faults)));
}

}  // namespace emu
