// Controller register models.  Hot paths (engine registers, windows) are
// decoded by switch; everything else is a plain register file per BAR.
#include "controller.h"

#include <cstring>

namespace emu {

namespace {

// Turns host accesses to a storage controller's BARs into flash operations on an SPI chip or a
// parallel NOR chip; what no decoder claims lands in a plain byte array per BAR. Controller::read
// and write check the bounds, serve the NOR windows directly and pass the rest as aligned dwords
// to reg_read32 and reg_write32, which route by family to an engine, an address/data window or a
// latch. An engine acts on its chip the moment its command or trigger register is written, then
// reports busy until the shared virtual clock passes the computed end time. Writes to the
// registers that gate chip access must be followed by update_access_gates.
struct FamilyInfo {
    Family family;
    const char* name;
};
// Both name lookups and the list in family_names walk this table, so a family without a row cannot
// be selected by name and prints as "?".
const FamilyInfo kFamilies[] = {
    {Family::KorvuOrgn, "korvu-orgn"}, {Family::KorvuLite, "korvu-lite"}, {Family::KorvuPlus, "korvu-plus"},
    {Family::Sovra, "sovra"},          {Family::Luska, "luska"},          {Family::Halmi, "halmi"},
    {Family::Pirta, "pirta"},
};

// All-ones value of an access of width bytes, which is what a read that nothing answers returns: 2
// gives 0xFFFF. Width 4 is handled apart because shifting a 32-bit value by 32 is undefined.
inline uint32_t ones(unsigned width) { return width >= 4 ? 0xFFFFFFFFu : ((1u << (8 * width)) - 1); }

// A register that was never written reads as 0.
uint32_t sparse_get(const std::vector<std::pair<uint32_t, uint32_t>>& v, uint32_t key)
{
    for (const auto& p : v)
        if (p.first == key)
            return p.second;
    return 0;
}

// Overwrites an existing entry instead of appending a second one; sparse_get returns the first
// match, so a duplicate key would leave the old value visible.
void sparse_set(std::vector<std::pair<uint32_t, uint32_t>>& v, uint32_t key, uint32_t value)
{
    for (auto& p : v)
        if (p.first == key) {
            p.second = value;
            return;
        }
    v.emplace_back(key, value);
}

}  // namespace

// The match is exact and case-sensitive. A null family just tests the name, and on failure *family
// is left as it was.
bool family_from_name(const std::string& name, Family* family)
{
    for (const auto& f : kFamilies)
        if (name == f.name) {
            if (family)
                *family = f.family;
            return true;
        }
    return false;
}

const char* family_name(Family family)
{
    for (const auto& f : kFamilies)
        if (f.family == family)
            return f.name;
    return "?";
}

// Joins the names in table order, as in "korvu-orgn | korvu-lite | ...".
std::string family_names()
{
    std::string s;
    for (const auto& f : kFamilies) {
        if (!s.empty())
            s += " | ";
        s += f.name;
    }
    return s;
}

bool family_has_nor(Family family)
{
    return family == Family::Luska || family == Family::Halmi || family == Family::Pirta;
}

// Splits the NOR families by chip type: of those in family_has_nor, Halmi is the one that is not
// JEDEC.
bool family_nor_is_jedec(Family family) { return family == Family::Luska || family == Family::Pirta; }

// Size 0 means the family has no such BAR. The constructor allocates ram_ from these sizes and
// Controller::read and write reject offsets beyond them, so a register decoded in reg_read32 must
// lie below the size given here.
uint32_t family_bar_size(Family family, unsigned bar)
{
    switch (family) {
    case Family::KorvuOrgn:
    case Family::KorvuLite:
    case Family::KorvuPlus:
        return bar == 5 ? 0x1000 : 0;              // AHCI register BAR
    case Family::Pirta:
        return bar == 5 ? 0x10000 : bar == 0 ? 0x10000 : 0;
    case Family::Sovra:
        return bar == 0 ? 0x20000 : 0;
    case Family::Luska:
        return bar == 2 ? 0x20000 : bar == 0 ? 0x10000 : 0;   // registers, NOR window
    case Family::Halmi:
        return bar == 0 ? 0x4000 : bar == 2 ? 0x10000 : 0;    // NVMe registers, flash BAR
    }
    return 0;
}

// PCI class code as base class, subclass and programming interface, one byte each: 0x010601 is 01
// mass storage, 06 SATA, 01 AHCI.
uint32_t family_class_code(Family family)
{
    switch (family) {
    case Family::KorvuOrgn:
    case Family::KorvuLite:
    case Family::KorvuPlus:
        return 0x010601;   // SATA AHCI
    case Family::Halmi:
        return 0x010802;   // NVMe
    default:
        return 0x010400;   // RAID
    }
}

// ---- SPI engine -------------------------------------------------------------

SpiEngine::SpiEngine(Format format, Clock& clock, const MachineTiming& timing, MachineCounters& counters)
    : format_(format), clock_(clock), timing_(timing), counters_(counters)
{
}

// Keeps the EngineStuck faults and replaces the earlier list. An engine that is already stuck
// stays stuck.
void SpiEngine::set_faults(const std::vector<Fault>& faults)
{
    stuck_faults_.clear();
    for (const auto& f : faults)
        if (f.kind == Fault::EngineStuck)
            stuck_faults_.push_back(f);
}

// Nothing is scheduled: the engine becomes idle simply because the clock has moved past
// busy_until_. A stuck engine is busy whatever the time.
bool SpiEngine::busy() const { return stuck_ || clock_.now_ns() < busy_until_; }

uint32_t SpiEngine::read(uint32_t off)
{
    switch (off) {
    case 0x00: {
        // The start bit of the last command word doubles as the busy flag, 0x10 in format K and
        // 0x01 in format S. It is masked out of the stored word first, so it reads 0 once the
        // transaction ends.
        uint32_t mask = format_ == K ? 0x10u : 0x01u;
        return (command_ & ~mask) | (busy() ? mask : 0u);
    }
    case 0x04:
        return address_;
    case 0x08:
        return wdata_;
    case 0x0C:
        // In format K this offset is an ordinary register, because read data comes back in the
        // write-data register.
        if (format_ == S)
            return rdata_;
        break;
    default:
        break;
    }
    return sparse_get(other_, off);
}

void SpiEngine::write(uint32_t off, uint32_t value)
{
    switch (off) {
    case 0x00:
        // A command word written while a transaction runs is dropped.
        if (!busy())
            start(value);
        return;
    // Address and data are accepted even while busy; the running transaction took its values in
    // start and is not affected.
    case 0x04:
        address_ = value;
        return;
    case 0x08:
        wdata_ = value;
        return;
    case 0x0C:
        if (format_ == S)
            return;   // read-data register: read only
        break;
    default:
        break;
    }
    sparse_set(other_, off, value);
}

// Runs a whole transaction at once: decode the word, check for a stuck fault, exchange the bytes
// with the chip, then set the end of the busy time. The results are therefore in the data register
// before the busy bit clears.
void SpiEngine::start(uint32_t word)
{
    // Stored before the word is checked, so a word that starts nothing still reads back.
    command_ = word;
    uint8_t opcode;
    unsigned n;
    bool has_addr;
    bool data_in = true;
    // Format K has the opcode in bits 23-16, the byte count in bits 10-8, the address flag in bit
    // 12 and the read direction in bit 13. For example, 0x033430 is opcode 0x03 with an address,
    // reading 4 bytes.
    if (format_ == K) {
        if ((word & 0x30) != 0x30)
            return;   // no start bits: nothing happens
        opcode = static_cast<uint8_t>(word >> 16);
        n = (word >> 8) & 7;
        has_addr = (word & 0x1000) != 0;
        data_in = (word & 0x2000) != 0;
    } else {
        // Format S needs 0x0913 in the upper half and bit 0 set; the opcode is in bits 15-8, the
        // count in bits 6-4 and the address flag in bit 1. For example, 0x09130343 is opcode 0x03
        // with an address and 4 bytes. There is no direction bit, so data_in stays true.
        if ((word >> 16) != 0x0913 || !(word & 1))
            return;   // not a command word of this engine
        opcode = static_cast<uint8_t>(word >> 8);
        n = (word >> 4) & 7;
        has_addr = (word & 2) != 0;
    }
    // The count field can say up to 7, but the data register and the out and in buffers hold 4
    // bytes.
    if (n > 4)
        n = 4;
    uint32_t addr = address_ & 0xFFFFFF;
    // A fault without an address stops the first command started; one with an address needs an
    // addressed command whose bytes cover it. A command without data, such as an erase, counts as
    // covering one byte. The engine hangs before the chip sees anything, and neither the data
    // register nor the counters change.
    for (const auto& f : stuck_faults_) {
        if (!f.has_address ||
            (has_addr && f.address >= addr && f.address < addr + (n ? n : 1))) {
            stuck_ = true;
            return;
        }
    }
    // With no chip, or with the chip gated off, the input keeps these 0xFF bytes, like a bus
    // nobody drives.
    uint8_t out[4], in[4] = {0xFF, 0xFF, 0xFF, 0xFF};
    for (unsigned i = 0; i < 4; ++i)
        out[i] = static_cast<uint8_t>(wdata_ >> (8 * i));
    if (chip_ && chip_enabled_)
        chip_->transfer(opcode, has_addr, addr, out, in, n);
    // Format K uses one register for both directions, so a read overwrites the write data; format
    // S keeps them apart.
    uint32_t& dest = format_ == K ? wdata_ : rdata_;
    if (data_in) {
        // The first byte from the chip goes to bits 7-0. Bytes beyond n keep their earlier
        // contents.
        for (unsigned i = 0; i < n; ++i)
            dest = (dest & ~(0xFFu << (8 * i))) | (static_cast<uint32_t>(in[i]) << (8 * i));
    }
    // Bus time is the opcode, three address bytes if present and the data, at one bit per clock,
    // rounded up to a whole nanosecond. An addressed 4-byte transfer is 64 bits, or 1280 ns at 50
    // MHz. A clock of 0 is taken as 1 Hz to avoid dividing by zero.
    uint64_t bits = 8ull * (1 + (has_addr ? 3 : 0) + n);
    uint64_t hz = timing_.spi_clock_hz ? timing_.spi_clock_hz : 1;
    uint64_t ns = (bits * 1000000000ull + hz - 1) / hz;
    busy_until_ = clock_.now_ns() + ns;
    counters_.spi_transactions++;
    // Counts bus time for addressed commands and for the chip erase opcodes 0x60 and 0xC7, which
    // carry no address. Other commands without an address, such as status polls, are left out.
    if (has_addr || opcode == 0x60 || opcode == 0xC7)
        counters_.spi_data_bus_ns += ns;
}

// ---- NOR command engine -----------------------------------------------------

NorEngine::NorEngine(Clock& clock, const MachineTiming& timing, MachineCounters& counters)
    : clock_(clock), timing_(timing), counters_(counters)
{
}

// Filters as SpiEngine::set_faults does, and likewise leaves an engine that is already stuck as it
// is.
void NorEngine::set_faults(const std::vector<Fault>& faults)
{
    stuck_faults_.clear();
    for (const auto& f : faults)
        if (f.kind == Fault::EngineStuck)
            stuck_faults_.push_back(f);
}

// Turns a pending operation into a finished one once its time has passed. No timer does this, so
// code that tests or clears pending_ or done_ must call it first.
void NorEngine::update()
{
    if (pending_ && !stuck_ && clock_.now_ns() >= busy_until_) {
        pending_ = false;
        done_ = true;
    }
}

// Maps a register offset to one of six bus cycles and tells its address register from its data
// register. The layout is in two groups of three: addresses 0-2, data 0-2, then addresses 3-5,
// data 3-5. For other offsets it returns -1 and leaves *is_addr alone.
static int nor_cycle_index(uint32_t off, bool* is_addr)
{
    switch (off) {
    case 0xC910: *is_addr = true; return 0;
    case 0xC914: *is_addr = true; return 1;
    case 0xC918: *is_addr = true; return 2;
    case 0xC91C: *is_addr = false; return 0;
    case 0xC920: *is_addr = false; return 1;
    case 0xC924: *is_addr = false; return 2;
    case 0xC928: *is_addr = true; return 3;
    case 0xC92C: *is_addr = true; return 4;
    case 0xC930: *is_addr = true; return 5;
    case 0xC934: *is_addr = false; return 3;
    case 0xC938: *is_addr = false; return 4;
    case 0xC93C: *is_addr = false; return 5;
    default: return -1;
    }
}

uint32_t NorEngine::read(uint32_t off)
{
    bool is_addr = false;
    int i = nor_cycle_index(off, &is_addr);
    if (i >= 0)
        return is_addr ? cycle_addr_[i] : cycle_data_[i];
    switch (off) {
    case 0xC940:
        return trigger_;
    case 0xC944:
        update();
        // Done bit of the engine, meaning that the bus cycles are over. The chip may still be
        // programming or erasing, which 0xC954 shows.
        return done_ ? 1u : 0u;
    case 0xC950:
        return control_;
    case 0xC954:
        // RY/BY# of the chip; pulled up (ready) when no chip is fitted.
        return (chip_ && chip_->busy()) ? 0u : 0x20000u;
    default:
        return 0;
    }
}

void NorEngine::write(uint32_t off, uint32_t value)
{
    bool is_addr = false;
    int i = nor_cycle_index(off, &is_addr);
    if (i >= 0) {
        (is_addr ? cycle_addr_ : cycle_data_)[i] = value;
        return;
    }
    switch (off) {
    case 0xC940: {
        trigger_ = value;
        // Brought up to date first, so that an earlier operation whose time has run out does not
        // block this trigger through pending_, even if nobody polled 0xC944.
        update();
        // Bits 27-24 give the number of cycles, 1 to 6, and bit 16 starts them: 0x04010000 issues
        // cycles 0 to 3. A trigger that fails the test below is stored but has no other effect.
        unsigned n = (value >> 24) & 0xF;
        if (!(value & 0x10000) || n == 0 || n > 6 || stuck_ || pending_ || !enabled())
            return;
        for (const auto& f : stuck_faults_) {
            // Cycle addresses count 16-bit words while fault addresses count bytes, and the last
            // cycle is the one compared. A last cycle at word 0x8000 thus matches a fault at byte
            // 0x10000 or 0x10001.
            if (!f.has_address || ((cycle_addr_[n - 1] << 1) & ~1u) == (f.address & ~1u)) {
                stuck_ = true;
                done_ = false;
                return;
            }
        }
        if (chip_) {
            uint32_t words = chip_->size() / 2;
            for (unsigned c = 0; c < n; ++c) {
                uint32_t a = cycle_addr_[c];
                // Addresses wrap at the chip size when the word count is a power of two: a 2 MiB
                // chip has 0x100000 words and the mask 0xFFFFF. For another size a mask would fold
                // addresses wrongly, so the address goes through unchanged.
                if (words && (words & (words - 1)) == 0)
                    a &= words - 1;
                chip_->write(a, static_cast<uint16_t>(cycle_data_[c]));
            }
        }
        // The chip has already received every cycle; what remains pending is the engine's own
        // time, n times the cycle time. Clearing done_ keeps the result of an earlier operation
        // from passing for this one.
        pending_ = true;
        done_ = false;
        busy_until_ = clock_.now_ns() + n * timing_.nor_cycle_ns;
        counters_.nor_operations++;
        return;
    }
    case 0xC944:
        // An operation that has ended must be latched before the clear. Otherwise the next update
        // would set done_ again right after the host cleared it.
        update();
        if (value & 1)
            done_ = false;   // write 1 to clear
        return;
    case 0xC950:
        control_ = value;
        // Forgets the pending operation and its result, but cycles already sent to the chip are
        // not undone and a stuck engine stays stuck.
        if (value & 0x10) {   // engine reset pulse
            pending_ = false;
            done_ = false;
        }
        return;
    default:
        return;
    }
}

// ---- controller ---------------------------------------------------------------

static SpiEngine::Format engine_format(Family f)
{
    return (f == Family::Sovra || f == Family::Luska) ? SpiEngine::S : SpiEngine::K;
}

Controller::Controller(Family family, uint16_t vendor, uint16_t device, Clock& clock, const MachineTiming& timing,
                       MachineCounters& counters)
    : family_(family),
      vendor_(vendor),
      device_(device),
      clock_(clock),
      timing_(timing),
      counters_(counters),
      spi_(engine_format(family), clock, timing, counters),
      nor_engine_(clock, timing, counters)
{
    // A BAR of size 0 gets an empty array, which makes the bounds checks in read and write reject
    // every access to it.
    for (unsigned b = 0; b < 6; ++b)
        ram_[b].assign(family_bar_size(family, b), 0);
    // Applies the initial register values. On Pirta nothing is stored at 0x104 yet, so both
    // engines start without access to their chips until the host sets bit 1.
    update_access_gates();
}

Controller::~Controller() = default;

// These IDs are the ones that decode the address/data pair 0xB8/0xBC in BAR 2 of the Luska family.
bool Controller::indirect_access() const
{
    return vendor_ == 0x1E7A && (device_ == 0x7A27 || device_ == 0x7A28 || device_ == 0x7A29);
}

// The controller owns the chip and the engine holds a plain pointer to it, so the pointer must be
// renewed whenever the chip is replaced.
void Controller::attach_spi(std::unique_ptr<SpiChip> chip, const std::vector<Fault>& engine_faults)
{
    spi_chip_ = std::move(chip);
    spi_.set_chip(spi_chip_.get());
    spi_.set_faults(engine_faults);
}

void Controller::attach_nor(std::unique_ptr<NorChip> chip, const std::vector<Fault>& engine_faults)
{
    nor_chip_ = std::move(chip);
    nor_engine_.set_chip(nor_chip_.get());
    nor_engine_.set_faults(engine_faults);
}

// Derives the engines' access flags from the latched registers. Pirta opens both engines when bit
// 1 of 0x104 is set; Luska closes the NOR engine when bit 7 of its enable register is set. Other
// families keep the engines' defaults. nor_mem_read tests the same bits itself, so a change here
// belongs there too.
void Controller::update_access_gates()
{
    if (family_ == Family::Pirta) {
        bool en = (sparse_get(ahb_, 0x104) & 2) != 0;
        spi_.set_chip_enabled(en);
        nor_engine_.set_host_access(en);
    } else if (family_ == Family::Luska) {
        nor_engine_.set_host_access((luska_enable_ & 0x80) == 0);
    }
}

// Copies with memcpy because off may be unaligned for a 32-bit load. The value has the host's byte
// order, and an offset outside the BAR gives all ones.
uint32_t Controller::ram_read32(unsigned bar, uint32_t off) const
{
    const auto& r = ram_[bar];
    if (off + 4 > r.size())
        return 0xFFFFFFFF;
    uint32_t v;
    std::memcpy(&v, &r[off], 4);
    return v;
}

void Controller::ram_write32(unsigned bar, uint32_t off, uint32_t value)
{
    auto& r = ram_[bar];
    if (off + 4 <= r.size())
        std::memcpy(&r[off], &value, 4);
}

// Resolves the address latched through 0xA8. KorvuLite reaches the SPI engine at addresses whose
// top byte is 0; the others choose a space by the top byte, so 0x06000008 is engine offset 8 and
// 0x02000104 is register 0x104 of ahb_.
uint32_t Controller::window_read(uint32_t addr)
{
    if (family_ == Family::KorvuLite) {
        if ((addr >> 24) == 0)
            return spi_.read(addr);
        return 0xFFFFFFFF;
    }
    switch (addr >> 24) {
    case 0x06:
        return spi_.read(addr & 0xFFFFFF);
    case 0x02:
        return sparse_get(ahb_, addr & 0xFFFFFF);
    case 0x04:
        return sparse_get(space4_, addr & 0xFFFFFF);
    default:
        return 0xFFFFFFFF;
    }
}

void Controller::window_write(uint32_t addr, uint32_t value)
{
    if (family_ == Family::KorvuLite) {
        if ((addr >> 24) == 0)
            spi_.write(addr, value);
        return;
    }
    switch (addr >> 24) {
    case 0x06:
        spi_.write(addr & 0xFFFFFF, value);
        return;
    case 0x02:
        sparse_set(ahb_, addr & 0xFFFFFF, value);
        // Register 0x104 of this space gates chip access on Pirta, so the flags are refreshed
        // after every store here.
        update_access_gates();
        return;
    case 0x04:
        sparse_set(space4_, addr & 0xFFFFFF, value);
        return;
    default:
        return;
    }
}

// Zero is a legal register value, so *handled tells the caller whether the offset belongs to this
// block or should be decoded further.
uint32_t Controller::nor_block_read(uint32_t off, bool* handled)
{
    *handled = true;
    switch (off) {
    case 0x8420:
        return win_control_;
    case 0x8424:
        return win_high_;
    case 0x8428:
        return win_remap_;
    default:
        break;
    }
    if (NorEngine::decodes(off))
        return nor_engine_.read(off);
    *handled = false;
    return 0;
}

bool Controller::nor_block_write(uint32_t off, uint32_t value)
{
    switch (off) {
    case 0x8420:
        win_control_ = value;
        return true;
    case 0x8424:
        win_high_ = value;
        return true;
    case 0x8428:
        // The top six bits read back as ones. The window itself uses bits 25-12 as its base and
        // bit 0 as its enable.
        win_remap_ = value | 0xFC000000;
        return true;
    default:
        break;
    }
    if (NorEngine::decodes(off)) {
        nor_engine_.write(off, value);
        return true;
    }
    return false;
}

// Reads width bytes at byte address fa from a chip addressed in 16-bit words, touching each word
// once. For fa 0x1003 and width 4 it reads words 0x801 to 0x803 and keeps the high byte of the
// first, both bytes of the second and the low byte of the third.
uint32_t Controller::nor_mem_read(uint32_t fa, unsigned width)
{
    bool host = family_ == Family::Pirta ? (sparse_get(ahb_, 0x104) & 2) != 0 : (luska_enable_ & 0x80) == 0;
    if (!nor_chip_ || !host)
        return ones(width);
    uint32_t words = nor_chip_->size() / 2;
    uint32_t mask = (words && (words & (words - 1)) == 0) ? words - 1 : 0xFFFFFFFFu;
    uint32_t v = 0;
    uint32_t first = fa >> 1, last = (fa + width - 1) >> 1;
    unsigned shift = 0;
    for (uint32_t w = first; w <= last; ++w) {
        uint16_t word = nor_chip_->read(w & mask);
        for (unsigned b = 0; b < 2; ++b) {
            uint32_t byte_addr = (w << 1) + b;
            // Skips the bytes of the first and last word that lie outside the request; shift
            // advances for kept bytes only, so the first one lands in bits 7-0.
            if (byte_addr < fa || byte_addr >= fa + width)
                continue;
            v |= static_cast<uint32_t>((word >> (8 * b)) & 0xFF) << shift;
            shift += 8;
        }
    }
    return v;
}

// Adds the offset to a 4 KiB aligned base: with 0xFC012001 in the remap register, offset 0x34
// reads flash byte 0x12034. With bit 0 clear the window reads all ones.
uint32_t Controller::nor_window_read(uint32_t off, unsigned width)
{
    if (!(win_remap_ & 1))
        return ones(width);
    return nor_mem_read((win_remap_ & 0x03FFF000) + off, width);
}

// One chip read per byte, wrapping at the chip size. The modulo also works for sizes that are not
// a power of two, and size 0 skips it to avoid dividing by zero.
uint32_t Controller::halmi_byte_read(uint32_t fa, unsigned width)
{
    if (!nor_chip_)
        return ones(width);
    uint32_t size = nor_chip_->size();
    uint32_t v = 0;
    for (unsigned i = 0; i < width; ++i) {
        uint32_t a = size ? (fa + i) % size : fa + i;
        v |= static_cast<uint32_t>(nor_chip_->read(a) & 0xFF) << (8 * i);
    }
    return v;
}

// Each byte is a separate chip write cycle, lowest address first, so a store wider than one byte
// sends several cycles to the chip.
void Controller::halmi_byte_write(uint32_t fa, unsigned width, uint32_t value)
{
    if (!nor_chip_)
        return;
    uint32_t size = nor_chip_->size();
    for (unsigned i = 0; i < width; ++i) {
        uint32_t a = size ? (fa + i) % size : fa + i;
        nor_chip_->write(a, static_cast<uint16_t>((value >> (8 * i)) & 0xFF));
    }
}

// The low 14 bits are ignored, as they are offsets within the 16 KiB window at 0x8000.
static bool halmi_spi_selected(uint32_t sel) { return (sel & 0xFFFFC000) == 0xE0A08000; }
static bool halmi_nor_selected(uint32_t sel) { return (sel & 0xF0000000) == 0xF0000000; }

// Decodes one aligned dword. A break falls through to the plain array of the BAR, while decoded
// registers return early and never read their shadow bytes there.
uint32_t Controller::reg_read32(unsigned bar, uint32_t off)
{
    switch (family_) {
    case Family::KorvuOrgn:
    case Family::KorvuLite:
    case Family::KorvuPlus:
    case Family::Pirta:
        if (bar == 5) {
            if (off == 0xA8)
                return window_addr_;
            if (off == 0xAC)
                return window_read(window_addr_);
            if (family_ == Family::Pirta) {
                bool handled;
                uint32_t v = nor_block_read(off, &handled);
                if (handled)
                    return v;
            }
        }
        break;
    case Family::Sovra:
        if (bar == 0 && off >= 0x1C800 && off < 0x1C810)
            return spi_.read(off - 0x1C800);
        break;
    case Family::Luska:
        if (bar == 2) {
            if (off >= 0xC800 && off < 0xC810)
                return spi_.read(off - 0xC800);
            bool handled;
            uint32_t v = nor_block_read(off, &handled);
            if (handled)
                return v;
            if (off == 0x10100)
                return luska_enable_;
            if (indirect_access() && off == 0xB8)
                return indirect_addr_;
            if (indirect_access() && off == 0xBC) {
                // Bit 31 chooses flash memory, with the other bits as a byte address; otherwise
                // the value names a register in BAR 2.
                if (indirect_addr_ & 0x80000000u)
                    return nor_mem_read(indirect_addr_ & 0x7FFFFFFF, 4);
                uint32_t target = indirect_addr_ & ~3u;
                // Aiming the pair at itself would make this function call itself without end, so
                // both of its registers answer all ones, as do targets past the end of the BAR.
                if (target == 0xB8 || target == 0xBC || target + 4 > ram_[2].size())
                    return 0xFFFFFFFF;
                return reg_read32(2, target);
            }
        }
        break;
    case Family::Halmi:
        if (bar == 2) {
            if (off == 0x14C)
                return halmi_select_;
            if (off >= 0x8000 && off < 0xC000) {
                // With the SPI engine selected, the first 16 bytes of the window are its registers
                // and the rest is plain storage. NOR selection does not get this far, as
                // Controller::read handles it first.
                if (halmi_spi_selected(halmi_select_))
                    return off < 0x8010 ? spi_.read(off - 0x8000) : ram_read32(2, off);
                return 0xFFFFFFFF;
            }
        }
        break;
    }
    return ram_read32(bar, off);
}

// Mirrors reg_read32; an offset decoded in one should be decoded in the other, or the host would
// write a latch and read back the plain array.
void Controller::reg_write32(unsigned bar, uint32_t off, uint32_t value)
{
    switch (family_) {
    case Family::KorvuOrgn:
    case Family::KorvuLite:
    case Family::KorvuPlus:
    case Family::Pirta:
        if (bar == 5) {
            if (off == 0xA8) {
                window_addr_ = value;
                return;
            }
            if (off == 0xAC) {
                window_write(window_addr_, value);
                return;
            }
            if (family_ == Family::Pirta && nor_block_write(off, value))
                return;
        }
        break;
    case Family::Sovra:
        if (bar == 0 && off >= 0x1C800 && off < 0x1C810) {
            spi_.write(off - 0x1C800, value);
            return;
        }
        break;
    case Family::Luska:
        if (bar == 2) {
            if (off >= 0xC800 && off < 0xC810) {
                spi_.write(off - 0xC800, value);
                return;
            }
            if (nor_block_write(off, value))
                return;
            if (off == 0x10100) {
                luska_enable_ = value;
                update_access_gates();
                return;
            }
            if (indirect_access() && off == 0xB8) {
                indirect_addr_ = value;
                return;
            }
            if (indirect_access() && off == 0xBC) {
                if (indirect_addr_ & 0x80000000u)
                    return;   // no indirect memory write: programming goes through the engine
                uint32_t target = indirect_addr_ & ~3u;
                // The same self-reference guard as on the read side, here dropping the write.
                if (target == 0xB8 || target == 0xBC || target + 4 > ram_[2].size())
                    return;
                reg_write32(2, target, value);
                return;
            }
        }
        break;
    case Family::Halmi:
        if (bar == 2) {
            if (off == 0x14C) {
                halmi_select_ = value;
                return;
            }
            if (off >= 0x8000 && off < 0xC000) {
                // With neither chip selected the write is dropped and does not reach the array.
                if (halmi_spi_selected(halmi_select_)) {
                    if (off < 0x8010)
                        spi_.write(off - 0x8000, value);
                    else
                        ram_write32(2, off, value);
                }
                return;
            }
        }
        break;
    }
    ram_write32(bar, off, value);
}

uint32_t Controller::read(unsigned bar, uint32_t off, unsigned width)
{
    if (bar > 5 || off + width > ram_[bar].size())
        return ones(width);
    // The NOR windows are served before the dword path because that path would widen a narrow
    // access and cause extra chip reads.
    if (bar == 0 && has_nor_block())
        return nor_window_read(off, width);
    if (family_ == Family::Halmi && bar == 2) {
        if (off >= 0x4000 && off < 0x8000)
            return halmi_byte_read(off - 0x4000, width);
        // The select register supplies a 16 KiB aligned flash base: 0xF0014000 with offset 0x8010
        // reads flash byte 0x14010.
        if (off >= 0x8000 && off < 0xC000 && halmi_nor_selected(halmi_select_))
            return halmi_byte_read(((halmi_select_ - 0xF0000000u) & 0x0FFFC000u) + (off - 0x8000), width);
    }
    if (width == 4 && !(off & 3))
        return reg_read32(bar, off);
    // Narrow or unaligned reads fetch the containing dword again for each byte. A 2-byte read at
    // 0x102 reads the register at 0x100 twice and returns its bits 31-16.
    uint32_t v = 0;
    for (unsigned i = 0; i < width; ++i) {
        uint32_t a = off + i;
        uint32_t dw = reg_read32(bar, a & ~3u);
        v |= ((dw >> (8 * (a & 3))) & 0xFF) << (8 * i);
    }
    return v;
}

void Controller::write(unsigned bar, uint32_t off, unsigned width, uint32_t value)
{
    if (bar > 5 || off + width > ram_[bar].size())
        return;
    if (bar == 0 && has_nor_block())
        return;   // the NOR window is read only
    if (family_ == Family::Halmi && bar == 2) {
        if (off >= 0x4000 && off < 0x8000) {
            halmi_byte_write(off - 0x4000, width, value);
            return;
        }
        if (off >= 0x8000 && off < 0xC000 && halmi_nor_selected(halmi_select_)) {
            halmi_byte_write(((halmi_select_ - 0xF0000000u) & 0x0FFFC000u) + (off - 0x8000), width, value);
            return;
        }
    }
    if (width == 4 && !(off & 3)) {
        reg_write32(bar, off, value);
        return;
    }
    // Narrow or unaligned store: merge into each dword it touches.
    unsigned i = 0;
    // The register sees a full dword write, with the untouched bytes as they just read. Storing
    // 0xBBAA as 2 bytes at 0x103 puts 0xAA in bits 31-24 of 0x100, then 0xBB in bits 7-0 of 0x104,
    // as two read and write pairs.
    while (i < width) {
        uint32_t a = off + i;
        uint32_t base = a & ~3u;
        uint32_t dw = reg_read32(bar, base);
        while (i < width && ((off + i) & ~3u) == base) {
            unsigned sh = 8 * ((off + i) & 3);
            dw = (dw & ~(0xFFu << sh)) | (((value >> (8 * i)) & 0xFF) << sh);
            ++i;
        }
        reg_write32(bar, base, dw);
    }
}

}  // namespace emu
