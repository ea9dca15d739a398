// SPI NOR flash chip model.
//
// One transfer() is one transaction with chip select held low.  The chip
// sees the wire: the opcode, then the payload (the three address bytes when
// the controller sends an address phase, then the data bytes), and it drives
// its answer byte by byte; where it does not drive the bus the controller
// reads 0xFF.  A command decodes its address from the payload whether the
// controller sent it as an address phase or as data bytes.  Commands take
// effect when chip select rises, that is at the moment of the call on the
// virtual clock; internal operations (program, erase, status write) keep the
// chip busy from then on, and while busy it answers only RDSR.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "chip_catalogue.h"
#include "flash_chip.h"

namespace emu {
namespace {

using chips::SpiPart;

constexpr uint8_t OP_WRSR = 0x01;
constexpr uint8_t OP_PROGRAM = 0x02;
constexpr uint8_t OP_READ = 0x03;
constexpr uint8_t OP_WRDI = 0x04;
constexpr uint8_t OP_RDSR = 0x05;
constexpr uint8_t OP_WREN = 0x06;
constexpr uint8_t OP_FAST_READ = 0x0B;
constexpr uint8_t OP_PROTECT = 0x36;
constexpr uint8_t OP_UNPROTECT = 0x39;
constexpr uint8_t OP_WRSR2 = 0x31;
constexpr uint8_t OP_RDSR2 = 0x35;
constexpr uint8_t OP_READ_PROTECT = 0x3C;
constexpr uint8_t OP_EWSR = 0x50;
constexpr uint8_t OP_REMS = 0x90;
constexpr uint8_t OP_RDID = 0x9F;
constexpr uint8_t OP_RES = 0xAB;
constexpr uint8_t OP_AAI = 0xAD;
constexpr uint8_t OP_RDSR3 = 0x15;
constexpr uint8_t OP_WRSR3 = 0x11;
constexpr uint8_t OP_GLOBAL_UNLOCK = 0x98;
constexpr uint8_t OP_GLOBAL_LOCK = 0x7E;
constexpr uint8_t OP_RBPR = 0x72;
constexpr uint8_t OP_BLOCK_ERASE = 0xD8;

class SpiNorChip : public SpiChip {
public:
    SpiNorChip(const SpiPart& part, Clock& clock, uint8_t* mem, std::vector<Fault> faults,
               const std::vector<uint8_t>& status, uint8_t* record, const SpiTimes& times)
        : p_(part), t_(timing_of(part, times)), sr2_(chips::spi_part_sr2(part)), clock_(clock), mem_(mem),
          faults_(std::move(faults)), name_(part.name), record_(record) {
        // Power-up state: the part's own, or the one given (checked against
        // the part's bits by check_spi_powerup_status).
        uint8_t sr1 = status.size() > 0 ? status[0] : part.powerup_status;
        if (status.size() > 1) status2_ = status[1];
        if (status.size() > 2) status3_ = status[2];
        chips::spi_nonvolatile_masks(p_, nv_);
        if (record_ && record_holds_part()) {
            // Not the first power-up: the bits the part keeps are the kept ones.
            sr1 = uint8_t((sr1 & ~nv_[0]) | (record_[kRecSr] & nv_[0]));
            status2_ = uint8_t((status2_ & ~nv_[1]) | (record_[kRecSr + 1] & nv_[1]));
            status3_ = uint8_t((status3_ & ~nv_[2]) | (record_[kRecSr + 2] & nv_[2]));
        }
        status_ = sr1 & 0xFC;
        keep_status();
        if (p_.protect == chips::SpiProtect::AtmelSector) {
            sector_protected_.assign(p_.sectors.size(), (sr1 & 0x0C) == 0x0C);
            sprl_ = (sr1 & 0x80) != 0;
        }
        // Block locks power up set when WPS is set (the part protects every
        // block until it is unlocked).
        block_lock_.assign((p_.size + 0xFFFF) >> 16, wps());
        if (p_.protect == chips::SpiProtect::Sst26) sst26_blocks();
    }

    void transfer(uint8_t opcode, bool has_addr, uint32_t addr, const uint8_t* data_out, uint8_t* data_in,
                  unsigned n) override {
        ++stats_.transactions;
        const size_t head = has_addr ? 3 : 0;
        // The controllers send at most three address and four data bytes:
        // those transactions use the fixed buffers and allocate nothing.
        len_ = head + n;
        if (len_ <= kInlineBytes) {
            payload_ = inline_payload_;
            answer_ = inline_answer_;
        } else {
            big_payload_.resize(len_);
            big_answer_.resize(len_);
            payload_ = big_payload_.data();
            answer_ = big_answer_.data();
        }
        if (has_addr) {
            payload_[0] = uint8_t(addr >> 16);
            payload_[1] = uint8_t(addr >> 8);
            payload_[2] = uint8_t(addr);
        }
        for (unsigned i = 0; i < n; ++i) payload_[head + i] = data_out ? data_out[i] : 0x00;
        std::memset(answer_, 0xFF, len_);
        if (!faults_.no_answer()) execute(opcode);
        if (data_in)
            for (unsigned i = 0; i < n; ++i) data_in[i] = answer_[head + i];
    }

    bool busy() const override {
        return stuck_busy_ || clock_.now_ns() < busy_until_;
    }
    void power_lost(uint64_t seed) override {
        if (stuck_busy_ || clock_.now_ns() >= busy_until_) return;
        if (cut_kind_ == Cut::Erase) {
            for (uint32_t k = 0; k < cut_len_; ++k) mem_[cut_lo_ + k] = power_cut_noise(seed, cut_lo_ + k);
        } else if (cut_kind_ == Cut::Program) {
            for (uint32_t k = 0; k < cut_len_; ++k) {
                uint32_t x = cut_lo_ + k;
                mem_[x] = uint8_t(cut_old_[k] & (mem_[x] | power_cut_noise(seed, x)));
            }
        }
    }
    uint32_t size() const override { return p_.size; }
    const std::string& name() const override { return name_; }
    const ChipStats& stats() const override { return stats_; }
    std::string model_json() const override {
        char buf[160];
        std::snprintf(buf, sizeof buf,
                      "{\"kind\": \"spi\", \"size\": %lu, \"page\": %lu, \"program_4_ns\": %llu, \"erases\": [",
                      (unsigned long)p_.size, (unsigned long)p_.page,
                      (unsigned long long)(p_.page >= 4 ? program_ns(4) : 4 * t_.byte_first_ns));
        std::string json = std::string("{\"name\": \"") + name_ + "\", " + (buf + 1);
        bool first = true;
        for (const chips::SpiErase& e : p_.erases) {
            std::snprintf(buf, sizeof buf, "%s{\"opcode\": %u, \"size\": %lu, \"ns\": %llu}", first ? "" : ", ",
                          unsigned(e.opcode), (unsigned long)e.size, (unsigned long long)erase_ns(e.size));
            json += buf;
            first = false;
        }
        return json + "]}";
    }

private:
    // The part's timings with the non-zero times of `o` in their place.
    static chips::SpiTiming timing_of(const SpiPart& p, const SpiTimes& o) {
        chips::SpiTiming t = p.t;
        if (o.page_program_ns) {
            if (p.page <= 1) {
                t.byte_first_ns = t.byte_next_ns = o.page_program_ns;
            } else {
                // the first byte keeps its share, the others fill the page time
                t.byte_first_ns = std::min(t.byte_first_ns, o.page_program_ns);
                t.byte_next_ns = 0;
            }
            t.page_program_ns = o.page_program_ns;
        }
        if (o.sector_erase_ns) t.erase_4k_ns = o.sector_erase_ns;
        if (o.block_erase_ns) t.erase_32k_ns = t.erase_64k_ns = o.block_erase_ns;
        if (o.chip_erase_ns) t.chip_erase_ns = o.chip_erase_ns;
        return t;
    }

    // ------------------------------------------------------- kept status
    // Record: magic "tvSR", the three status registers' kept bits, the
    // part's name (NUL-padded).
    static constexpr size_t kRecSr = 4;
    static constexpr size_t kRecName = 8;

    bool record_holds_part() const {
        if (std::memcmp(record_, "tvSR", 4) != 0) return false;
        char name[kSpiStatusRecordSize - kRecName] = {};
        std::strncpy(name, p_.name, sizeof name - 1);
        return std::memcmp(record_ + kRecName, name, sizeof name) == 0;
    }

    // The bits the part keeps without power go to its record.
    void keep_status() {
        if (!record_) return;
        char name[kSpiStatusRecordSize - kRecName] = {};
        std::strncpy(name, p_.name, sizeof name - 1);
        std::memcpy(record_, "tvSR", 4);
        record_[kRecSr] = uint8_t(status_ & nv_[0]);
        record_[kRecSr + 1] = uint8_t(status2_ & nv_[1]);
        record_[kRecSr + 2] = uint8_t(status3_ & nv_[2]);
        record_[kRecSr + 3] = 0;
        std::memcpy(record_ + kRecName, name, sizeof name);
    }

    // ------------------------------------------------------------ helpers
    size_t len() const { return len_; }
    uint32_t payload_addr() const {
        return ((uint32_t(payload_[0]) << 16) | (uint32_t(payload_[1]) << 8) | payload_[2]) % p_.size;
    }

    uint8_t status() const {
        uint8_t wip = busy() ? 0x01 : 0x00;
        uint8_t wel = wel_ ? 0x02 : 0x00;
        if (p_.protect == chips::SpiProtect::AtmelSector) {
            size_t prot = size_t(std::count(sector_protected_.begin(), sector_protected_.end(), true));
            uint8_t swp = prot == 0 ? 0 : (prot == sector_protected_.size() ? 3 : 1);
            return uint8_t((sprl_ ? 0x80 : 0) | (epe_ ? 0x20 : 0) | 0x10 /* WP# not asserted */ | (swp << 2) |
                           wel | wip);
        }
        if (p_.seq == chips::SeqProgram::SstAai) return uint8_t((status_ & 0xBC) | (aai_ ? 0x40 : 0) | wel | wip);
        if (p_.protect == chips::SpiProtect::NoLatch) return wip;
        if (p_.protect == chips::SpiProtect::Sst26) return uint8_t(wel | wip);
        return uint8_t((status_ & 0xFC) | wel | wip);
    }

    // [lo, hi) protected by the block-protect bits.
    void bp_area(uint64_t* lo, uint64_t* hi) const {
        if (p_.protect == chips::SpiProtect::NoLatch || p_.protect == chips::SpiProtect::Sst26) {
            *lo = *hi = 0;
            return;
        }
        chips::spi_protected_range(p_, status_, status2_, lo, hi);
    }

    size_t sector_index(uint32_t a) const {
        size_t i = 0;
        while (i + 1 < p_.sectors.size() && p_.sectors[i + 1] <= a) ++i;
        return i;
    }

    // Winbond WPS: with status register 3 bit 2 set, every 64 KiB block has
    // its own volatile lock and the BP bits are not used.
    bool wps() const { return sr2_.sr3 && (status3_ & 0x04) != 0; }

    // Whether any byte of [lo, lo + len) is protected.  For Atmel parts also
    // tells whether the range spans several protection sectors.
    bool range_protected(uint32_t lo, uint64_t len, bool* several_sectors = nullptr) const {
        if (several_sectors) *several_sectors = false;
        if (wps()) {
            uint64_t end = std::min<uint64_t>(uint64_t(lo) + len, p_.size);
            for (uint64_t a = lo & ~uint64_t(0xFFFF); a < end; a += 0x10000)
                if (block_lock_[size_t(a >> 16)]) return true;
            return false;
        }
        if (p_.protect == chips::SpiProtect::Sst26) {
            const uint64_t end = uint64_t(lo) + len;
            for (const Sst26Block& b : sst26_)
                if (b.write_lock && b.base < end && uint64_t(b.base) + b.size > lo) return true;
            return false;
        }
        if (p_.protect == chips::SpiProtect::AtmelSector) {
            size_t first = sector_index(lo);
            size_t last = sector_index(uint32_t(std::min<uint64_t>(lo + len, p_.size) - 1));
            if (several_sectors) *several_sectors = last != first;
            for (size_t i = first; i <= last; ++i)
                if (sector_protected_[i]) return true;
            return false;
        }
        uint64_t plo, phi;
        bp_area(&plo, &phi);
        return plo < phi && uint64_t(lo) < phi && lo + len > plo;
    }

    // The operation a power cut would catch running: what it works on, and
    // for a program the bytes as they were.
    enum class Cut { None, Program, Erase };
    void keep_for_cut(Cut kind, uint32_t lo, uint32_t len) {
        cut_kind_ = kind;
        cut_lo_ = lo;
        cut_len_ = len;
        if (kind == Cut::Program) cut_old_.assign(mem_ + lo, mem_ + lo + len);
        cut_pending_ = true;   // start_busy ties it to the busy time that follows
    }

    void start_busy(uint64_t ns, bool program_or_erase) {
        if (!cut_pending_) cut_kind_ = Cut::None;
        cut_pending_ = false;
        busy_until_ = clock_.now_ns() + ns;
        stats_.busy_ns += ns;
        if (program_or_erase && faults_.busy_forever()) stuck_busy_ = true;
    }

    uint64_t program_ns(uint32_t bytes) const {
        if (bytes == 0) return 0;
        uint64_t first = t_.byte_first_ns;
        uint64_t next = t_.byte_next_ns;
        if (next == 0 && p_.page > 1) next = (t_.page_program_ns - first) / (p_.page - 1);
        return first + uint64_t(bytes - 1) * next;
    }

    uint64_t erase_ns(uint32_t size) const {
        if (size == 0) return t_.chip_erase_ns;
        if (size <= 4 * 1024) return t_.erase_4k_ns;
        if (size <= 32 * 1024) return t_.erase_32k_ns;
        return t_.erase_64k_ns;
    }

    void id_bytes(uint8_t* id, unsigned* n) const {
        uint32_t wrong;
        if (faults_.wrong_id(&wrong)) {
            if (wrong > 0xFFFFFF) {
                *n = 4;
                for (unsigned i = 0; i < 4; ++i) id[i] = uint8_t(wrong >> (24 - 8 * i));
            } else {
                *n = 3;
                for (unsigned i = 0; i < 3; ++i) id[i] = uint8_t(wrong >> (16 - 8 * i));
            }
            return;
        }
        *n = p_.id_len;
        std::memcpy(id, p_.id, 4);
    }

    void old_id(const chips::OldIdAnswer& a) {
        if (a.kind == chips::OldId::None || len() < 4) return;
        uint8_t mfr = a.manufacturer, dev = a.device;
        uint8_t id[4];
        unsigned n;
        uint32_t wrong;
        if (faults_.wrong_id(&wrong)) {   // answer with the wrong ID's first and last byte
            id_bytes(id, &n);
            mfr = id[0];
            dev = id[n - 1];
        }
        if (a.kind == chips::OldId::Device) {
            for (size_t i = 3; i < len(); ++i) answer_[i] = dev;
        } else {
            unsigned a0 = payload_[2] & 1;
            for (size_t i = 3; i < len(); ++i) answer_[i] = ((a0 + (i - 3)) & 1) ? dev : mfr;
        }
    }

    // ------------------------------------------------------------ commands
    void execute(uint8_t op) {
        if (busy()) {
            if (op == OP_RDSR) std::memset(answer_, status(), len_);
            return;   // everything else is ignored while busy
        }
        const bool ewsr = ewsr_armed_;
        ewsr_armed_ = false;
        if (aai_ && op != OP_AAI && op != OP_RDSR && op != OP_WRDI) return;
        switch (op) {
        case OP_RDSR: std::memset(answer_, status(), len_); return;
        case OP_WREN:
            if (len() == 0 && p_.protect != chips::SpiProtect::NoLatch) wel_ = true;
            return;
        case OP_WRDI:
            if (len() == 0) {
                wel_ = false;
                aai_ = false;
            }
            return;
        case OP_EWSR:
            if (p_.wrsr_enable != chips::WrsrEnable::WrenOrEwsr) break;   // 0x50 may be an erase opcode
            if (len() == 0) ewsr_armed_ = true;
            return;
        case OP_WRSR:
            if (p_.protect != chips::SpiProtect::NoLatch) write_status(ewsr);
            return;
        case OP_READ:
        case OP_FAST_READ: {
            size_t first = op == OP_READ ? 3 : 4;
            if (len() <= first) return;
            uint32_t a = payload_addr();
            for (size_t i = first; i < len(); ++i) answer_[i] = mem_[(a + uint32_t(i - first)) % p_.size];
            return;
        }
        case OP_RDID: {
            uint8_t id[4];
            unsigned n;
            id_bytes(id, &n);
            for (size_t i = 0; i < len() && i < n; ++i) answer_[i] = id[i];
            return;
        }
        case OP_REMS: old_id(p_.rems); return;
        case OP_RES: old_id(p_.res); return;
        case OP_PROGRAM: page_program(); return;
        case OP_RDSR2:
            if (sr2_.read35) std::memset(answer_, status2_, len_);
            return;
        case OP_WRSR2:
            if (sr2_.write31 && wel_ && len() >= 1) {
                status2_ = uint8_t((status2_ & ~sr2_.mask) | (payload_[0] & sr2_.mask));
                keep_status();
                wel_ = false;
                start_busy(t_.status_write_ns, false);
            }
            return;
        case OP_RDSR3:
            if (sr2_.sr3) std::memset(answer_, status3_, len_);
            return;
        case OP_WRSR3:
            if (sr2_.sr3 && wel_ && len() >= 1) {
                status3_ = uint8_t((status3_ & ~sr2_.sr3_mask) | (payload_[0] & sr2_.sr3_mask));
                keep_status();
                wel_ = false;
                start_busy(t_.status_write_ns, false);
            }
            return;
        case OP_GLOBAL_UNLOCK:
            if (p_.protect == chips::SpiProtect::Sst26) {   // ULBPR
                if (wel_ && len() == 0) {
                    for (Sst26Block& b : sst26_) b.write_lock = false;
                    wel_ = false;
                }
                return;
            }
            // fall through
        case OP_GLOBAL_LOCK:
            if (sr2_.sr3 && wel_ && len() == 0) {
                std::fill(block_lock_.begin(), block_lock_.end(), op == OP_GLOBAL_LOCK);
                wel_ = false;
            }
            return;
        case OP_RBPR:
            if (p_.protect == chips::SpiProtect::Sst26) {
                for (size_t i = 0; i < len(); ++i) answer_[i] = sst26_bpr_byte(i);
                return;
            }
            break;
        default: break;
        }
        if (p_.protect == chips::SpiProtect::Sst26 && op == OP_BLOCK_ERASE) {
            sst26_block_erase();
            return;
        }
        if (op == OP_AAI && p_.seq == chips::SeqProgram::SstAai) {
            aai_program();
            return;
        }
        if (p_.protect == chips::SpiProtect::AtmelSector &&
            (op == OP_PROTECT || op == OP_UNPROTECT || op == OP_READ_PROTECT)) {
            atmel_sector_command(op);
            return;
        }
        if (p_.protect == chips::SpiProtect::NoLatch && op == OP_READ_PROTECT) {
            for (size_t i = 3; i < len(); ++i) answer_[i] = 0x00;
            return;
        }
        for (const chips::SpiErase& e : p_.erases) {
            if (e.opcode == op) {
                erase(e.size);
                return;
            }
        }
        // Unknown opcode: not driven, nothing happens.
    }

    void write_status(bool ewsr) {
        if (len() < 1) return;
        if (!wel_ && !ewsr) return;
        uint8_t v = payload_[0];
        if (p_.protect == chips::SpiProtect::AtmelSector) {
            if (sprl_) {
                // Locked: only SPRL can change, and only to 0 (WP# is not asserted).
                if (!(v & 0x80)) sprl_ = false;
            } else {
                unsigned swp = (v >> 2) & 0xF;
                if (swp == 0xF) std::fill(sector_protected_.begin(), sector_protected_.end(), true);
                if (swp == 0x0) std::fill(sector_protected_.begin(), sector_protected_.end(), false);
                sprl_ = (v & 0x80) != 0;
            }
        } else {
            status_ = uint8_t((status_ & ~p_.wrsr_mask) | (v & p_.wrsr_mask));
            if (sr2_.wrsr_second_byte && len() >= 2)
                status2_ = uint8_t((status2_ & ~sr2_.mask) | (payload_[1] & sr2_.mask));
            else
                status2_ = uint8_t(status2_ & ~sr2_.wrsr1_clears);
            keep_status();
        }
        wel_ = false;
        start_busy(t_.status_write_ns, false);
    }

    void program_bytes(uint32_t a, const uint8_t* data, uint32_t n) {
        for (uint32_t i = 0; i < n; ++i) {
            uint32_t x = (a + i) % p_.size;
            mem_[x] = chips::program_byte(mem_[x], data[i], faults_.stuck_mask(x));
        }
    }

    // Whether a program or erase may start: WEL set, or a part without the latch.
    bool enabled() const { return wel_ || p_.protect == chips::SpiProtect::NoLatch; }

    void page_program() {
        if (!enabled() || len() < 3) return;
        const uint32_t a = payload_addr();
        const uint32_t m = uint32_t(len() - 3);
        if (m == 0) return;   // nothing clocked in: not executed
        wel_ = false;
        const uint32_t page = p_.page;
        const uint32_t base = a - a % page;
        const uint32_t off = a % page;
        // Bytes that reach the array: a byte-program part takes only the first
        // data byte; a page part keeps the last `page` bytes, wrapping inside the page.
        uint32_t from = 0, count = m;
        if (page == 1) {
            count = 1;
        } else if (m > page) {
            from = m - page;
            count = page;
        }
        const uint32_t start = (off + from) % page;
        const bool wraps = start + count > page;
        const uint32_t lo = wraps ? base : base + start;
        const uint64_t span = wraps ? page : count;
        if (range_protected(lo, span)) return;   // refused; WEL already cleared
        stats_.program_accepted(clock_.events());
        const uint64_t t = page == 1 ? t_.byte_first_ns : program_ns(count);
        if (faults_.busy_forever() && !stuck_busy_) {
            start_busy(t, true);
            return;
        }
        if (faults_.program_fails(lo, span)) {
            if (p_.protect == chips::SpiProtect::AtmelSector) epe_ = true;
            start_busy(t, true);
            return;
        }
        keep_for_cut(Cut::Program, lo, uint32_t(span));
        for (uint32_t k = 0; k < count; ++k) {
            uint32_t i = from + k;
            uint32_t x = base + (off + i) % page;
            mem_[x] = chips::program_byte(mem_[x], payload_[3 + i], faults_.stuck_mask(x));
        }
        epe_ = false;
        start_busy(t, true);
    }

    // SST auto address increment word program.
    void aai_program() {
        if (!aai_) {
            if (!wel_ || len() < 5) return;
            uint32_t a = payload_addr() & ~1u;
            if (range_protected(a, 2)) {
                wel_ = false;
                return;
            }
            aai_ = true;
            aai_addr_ = a;
            aai_word(payload_[3], payload_[4]);
            return;
        }
        if (len() < 2) return;
        aai_word(payload_[0], payload_[1]);
    }

    void aai_word(uint8_t d0, uint8_t d1) {
        const uint32_t a = aai_addr_;
        if (a >= p_.size) {   // past the top: nothing to program, still in AAI
            start_busy(t_.byte_first_ns, false);
            return;
        }
        if (range_protected(a, 2)) {   // the sequence ends at a protected area
            aai_ = false;
            wel_ = false;
            return;
        }
        aai_addr_ += 2;
        stats_.program_accepted(clock_.events());
        const uint64_t t = t_.byte_first_ns;
        if (faults_.busy_forever() && !stuck_busy_) {
            start_busy(t, true);
            return;
        }
        if (!faults_.program_fails(a, 2)) {
            uint8_t d[2] = {d0, d1};
            keep_for_cut(Cut::Program, a, a + 2 <= p_.size ? 2 : 1);
            program_bytes(a, d, 2);
        }
        start_busy(t, true);
        // The top of the array does not end the sequence: only WRDI does
        // (further words there program nothing).
    }

    void erase(uint32_t size) {
        if (!enabled()) return;
        uint32_t lo = 0;
        uint64_t span = p_.size;
        if (size != 0) {
            if (len() < 3) return;
            lo = payload_addr() & ~(size - 1);
            span = size;
        } else if (len() != 0) {
            return;   // chip erase must end right after the opcode
        }
        erase_range(lo, span, size);
    }

    // An accepted erase of [lo, lo + span), timed as an erase of `unit` bytes (0: chip).
    void erase_range(uint32_t lo, uint64_t span, uint32_t unit) {
        wel_ = false;
        stats_.erase_accepted(clock_.events());
        bool several = false;
        if (range_protected(lo, span, &several)) {
            if (p_.protect == chips::SpiProtect::AtmelSector && several) epe_ = true;
            return;
        }
        const uint64_t t = erase_ns(unit);
        if (faults_.busy_forever() && !stuck_busy_) {
            start_busy(t, true);
            return;
        }
        if (faults_.erase_fails(lo, span)) {
            if (p_.protect == chips::SpiProtect::AtmelSector) epe_ = true;
            start_busy(t, true);
            return;
        }
        keep_for_cut(Cut::Erase, lo, uint32_t(span));
        std::memset(mem_ + lo, 0xFF, size_t(span));
        epe_ = false;
        start_busy(t, true);
    }

    // ------------------------------------------------------------- SST26
    // Protection blocks in the order of the block-protection register, most
    // significant bit first: the 8 KiB blocks (top four, then bottom four;
    // a read-lock and a write-lock bit each), the top and the bottom 32 KiB
    // block, then the 64 KiB blocks from the top down.
    struct Sst26Block {
        uint32_t base, size;
        bool pair;         // 8 KiB block: read-lock bit before its write-lock bit
        bool write_lock;
    };

    void sst26_blocks() {
        const uint32_t top = p_.size;
        for (int i = 1; i <= 4; ++i) sst26_.push_back({top - 0x2000u * uint32_t(i), 0x2000, true, true});
        for (int i = 3; i >= 0; --i) sst26_.push_back({0x2000u * uint32_t(i), 0x2000, true, true});
        sst26_.push_back({top - 0x10000, 0x8000, false, true});
        sst26_.push_back({0x8000, 0x8000, false, true});
        for (uint32_t a = top - 0x20000; a >= 0x10000; a -= 0x10000) sst26_.push_back({a, 0x10000, false, true});
    }

    uint8_t sst26_bpr_byte(size_t k) const {
        // Bits in order; read-lock bits read 0 (read locks are not modelled).
        uint8_t v = 0;
        size_t bit = 0;
        for (const Sst26Block& b : sst26_) {
            for (int j = b.pair ? 0 : 1; j < 2; ++j, ++bit) {
                if (bit / 8 == k && j == 1 && b.write_lock) v |= uint8_t(0x80 >> (bit % 8));
            }
        }
        return bit / 8 > k ? v : 0xFF;   // past the register: not driven
    }

    // D8 erases the protection block that holds the address.
    void sst26_block_erase() {
        if (!enabled() || len() < 3) return;
        const uint32_t a = payload_addr();
        for (const Sst26Block& b : sst26_) {
            if (a >= b.base && a < b.base + b.size) {
                erase_range(b.base, b.size, b.size);
                return;
            }
        }
    }

    void atmel_sector_command(uint8_t op) {
        if (len() < 3) return;
        size_t s = sector_index(payload_addr());
        if (op == OP_READ_PROTECT) {
            for (size_t i = 3; i < len(); ++i) answer_[i] = sector_protected_[s] ? 0xFF : 0x00;
            return;
        }
        if (!wel_) return;
        wel_ = false;
        if (sprl_) return;   // protection registers locked
        sector_protected_[s] = op == OP_PROTECT;
        start_busy(t_.protect_ns, false);
    }

    const SpiPart& p_;
    const chips::SpiTiming t_;    // the part's timings, or the machine file's
    const chips::SpiSr2 sr2_;
    Clock& clock_;
    uint8_t* mem_;
    chips::FaultSet faults_;
    std::string name_;
    uint8_t* record_;             // kept status bits (null: none kept)
    uint8_t nv_[3] = {};          // status bits the part keeps without power
    ChipStats stats_;

    static constexpr size_t kInlineBytes = 16;
    uint8_t inline_payload_[kInlineBytes] = {};
    uint8_t inline_answer_[kInlineBytes] = {};
    std::vector<uint8_t> big_payload_, big_answer_;   // longer transactions (tests)
    uint8_t* payload_ = inline_payload_;   // this transaction's bytes after the opcode
    uint8_t* answer_ = inline_answer_;     // what the chip drives, byte for byte
    size_t len_ = 0;
    uint8_t status_ = 0;          // stored status bits (block protect etc.)
    uint8_t status2_ = 0;         // second status register
    uint8_t status3_ = 0;         // third status register
    bool wel_ = false;
    bool ewsr_armed_ = false;
    uint64_t busy_until_ = 0;
    bool stuck_busy_ = false;
    Cut cut_kind_ = Cut::None;
    bool cut_pending_ = false;
    uint32_t cut_lo_ = 0, cut_len_ = 0;
    std::vector<uint8_t> cut_old_;
    bool aai_ = false;
    uint32_t aai_addr_ = 0;
    std::vector<bool> sector_protected_;
    std::vector<bool> block_lock_;   // WPS block locks, one per 64 KiB
    std::vector<Sst26Block> sst26_;  // SST26 protection blocks
    bool sprl_ = false;
    bool epe_ = false;
};

}  // namespace

bool spi_chip_keeps_status(const std::string& name_or_empty, const std::string& id_hex_or_empty) {
    const chips::SpiPart* p = chips::find_spi_part(name_or_empty, id_hex_or_empty, nullptr);
    if (!p) return false;
    uint8_t nv[3];
    chips::spi_nonvolatile_masks(*p, nv);
    return (nv[0] | nv[1] | nv[2]) != 0;
}

std::unique_ptr<SpiChip> make_spi_chip(const std::string& name_or_empty, const std::string& id_hex_or_empty,
                                       Clock& clock, uint8_t* mem, std::vector<Fault> faults,
                                       std::string* error, const std::vector<uint8_t>& status,
                                       uint8_t* status_record, const SpiTimes& times) {
    const chips::SpiPart* p = chips::find_spi_part(name_or_empty, id_hex_or_empty, error);
    if (!p) return nullptr;
    if (!mem) {
        if (error) *error = "no memory for SPI chip " + std::string(p->name);
        return nullptr;
    }
    if (!status.empty() && !check_spi_powerup_status(p->name, "", status, error)) return nullptr;
    return std::unique_ptr<SpiChip>(new SpiNorChip(*p, clock, mem, std::move(faults), status, status_record, times));
}

bool check_spi_powerup_status(const std::string& name_or_empty, const std::string& id_hex_or_empty,
                              const std::vector<uint8_t>& status, std::string* error) {
    const chips::SpiPart* p = chips::find_spi_part(name_or_empty, id_hex_or_empty, error);
    if (!p) return false;
    if (status.empty() || status.size() > 3) {
        if (error) *error = "give 1 to 3 status registers";
        return false;
    }
    uint8_t masks[3];
    chips::spi_powerup_masks(*p, masks);
    for (size_t i = 0; i < status.size(); ++i) {
        uint8_t extra = uint8_t(status[i] & ~masks[i]);
        if (!extra) continue;
        char buf[200];
        if (masks[i] == 0)
            snprintf(buf, sizeof buf, "status register %u of %s is 0x%02X, but the part has no status register %u "
                     "bit that a power-up state can set", unsigned(i + 1), p->name, status[i], unsigned(i + 1));
        else
            snprintf(buf, sizeof buf, "status register %u of %s is 0x%02X: bits 0x%02X are not bits of the part "
                     "(its bits: 0x%02X)", unsigned(i + 1), p->name, status[i], extra, masks[i]);
        if (error) *error = buf;
        return false;
    }
    if (p->protect == chips::SpiProtect::AtmelSector) {
        unsigned swp = (status[0] >> 2) & 3;
        if (swp == 1 || swp == 2) {
            char buf[200];
            snprintf(buf, sizeof buf, "status register 1 of %s is 0x%02X: SWP (bits 3:2) must be 00 (no sector "
                     "protected) or 11 (every sector protected)", p->name, status[0]);
            if (error) *error = buf;
            return false;
        }
    }
    return true;
}

}  // namespace emu
