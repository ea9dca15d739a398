// A recording fake of one family's SPI command engine with a small SPI NOR
// chip behind it, installed as the register accessors of an adapter's chip
// select 1 table.  No emulator: the fake decodes the command words itself
// (K format for KORVU/PIRTA/HALMI, S format for SOVRA/LUSKA).
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "spi/spi_list.h"
#include "tavit.h"
#include "spi/spi.h"
#include "lib/support.h"
#include "platform/linux/linux_platform.h"

namespace spi_test {

struct RegAccess {
    bool write;
    uint32_t off;
    uint32_t value;
};

struct Transaction {
    uint32_t word;
    uint8_t op;
    unsigned n;
    bool has_addr;
    uint32_t addr;
    uint32_t out;    // data register at the start (bytes sent)
};

class FakeSpi {
public:
    // Engine
    bool s_format = false;
    uint32_t base = 0;                     // 0x8000 on HALMI
    std::vector<RegAccess> log;
    std::vector<Transaction> tx;
    uint32_t addr_reg = 0, wdata = 0, rdata = 0;
    uint32_t busy_polls = 0;               // polls that read busy after each command
    std::function<bool(const Transaction&)> stuck;   // engine never finishes this command
    bool busy_now = false;
    uint32_t busy_left = 0;
    uint64_t cmd_polls = 0;

    // Chip
    std::vector<uint8_t> mem = std::vector<uint8_t>(0x80000, 0xFF);
    uint32_t id = 0x001440EF;              // answer to 9F
    std::map<uint8_t, uint32_t> id_by_op;  // answers to other read-ID opcodes
    uint8_t sr = 0;                        // stored status bits (BP...)
    bool wel = false;
    uint32_t wip_reads = 0;                // status reads showing WIP after program/erase
    uint32_t wip_after_op = 0;
    bool wip_forever = false;
    uint32_t cr = 0xA5;
    std::map<uint8_t, uint32_t> erase_size = {{0x20, 0x1000}, {0xD8, 0x10000}, {0xD7, 0x1000}};
    std::set<uint32_t> protected_sectors;  // bases of the protection map
    uint32_t status_reads = 0;
    std::vector<uint8_t> status_script;    // next status reads (then the model)

    uint32_t reg_cmd() const { return base + 0x00; }
    uint32_t reg_addr() const { return base + 0x04; }
    uint32_t reg_wdata() const { return base + 0x08; }
    uint32_t reg_rdata() const { return s_format ? 0x0C : base + 0x08; }
    uint32_t busy_bit() const { return s_format ? 0x01 : 0x10; }

    std::vector<uint32_t> words() const
    {
        std::vector<uint32_t> w;
        for (auto& t : tx)
            w.push_back(t.word);
        return w;
    }
    std::vector<uint8_t> ops() const
    {
        std::vector<uint8_t> o;
        for (auto& t : tx)
            o.push_back(t.op);
        return o;
    }
    size_t count_op(uint8_t op) const
    {
        size_t c = 0;
        for (auto& t : tx)
            c += t.op == op;
        return c;
    }

    uint32_t read(uint32_t off)
    {
        log.push_back({false, off, 0});
        if (off == reg_cmd()) {
            cmd_polls++;
            if (busy_now)
                return busy_bit();
            if (busy_left) {
                busy_left--;
                return busy_bit();
            }
            return 0;
        }
        if (off == reg_rdata())
            return rdata;
        if (off == reg_addr())
            return addr_reg;
        return 0;
    }

    void write(uint32_t off, uint32_t v)
    {
        log.push_back({true, off, v});
        if (off == reg_cmd())
            execute(v);
        else if (off == reg_addr())
            addr_reg = v;
        else if (off == reg_wdata())
            wdata = v;
    }

    static uint32_t sector_of(uint32_t a)
    {
        if (a >= 0x7C000) return 0x7C000;
        if (a >= 0x7A000) return 0x7A000;
        if (a >= 0x78000) return 0x78000;
        if (a >= 0x70000) return 0x70000;
        return a & 0xFFFF0000u;
    }

    void execute(uint32_t w)
    {
        Transaction t{w, 0, 0, false, addr_reg, wdata};
        if (s_format) {
            EXPECT_EQ(w >> 16, 0x0913u) << std::hex << w;
            t.op = (w >> 8) & 0xFF;
            t.n = (w >> 4) & 7;
            t.has_addr = (w & 2) != 0;
            EXPECT_TRUE(w & 1) << std::hex << w;
        } else {
            EXPECT_EQ(w & 0xFF00C0CFu, 0u) << std::hex << w;
            EXPECT_EQ(w & 0x30u, 0x30u) << std::hex << w;
            t.op = (w >> 16) & 0xFF;
            t.n = (w >> 8) & 7;
            t.has_addr = (w & 0x1000) != 0;
        }
        tx.push_back(t);
        busy_now = stuck && stuck(t);
        busy_left = busy_polls;
        uint8_t in[4] = {0xFF, 0xFF, 0xFF, 0xFF};
        uint8_t out[4];
        for (int i = 0; i < 4; i++)
            out[i] = (uint8_t)(wdata >> (8 * i));
        chip(t, out, in);
        // The engine shifts the n bytes received into a cleared register.
        uint32_t v = 0;
        for (unsigned i = 0; i < t.n && i < 4; i++)
            v |= (uint32_t)in[i] << (8 * i);
        rdata = v;
    }

    bool wip()
    {
        if (wip_forever)
            return true;
        if (wip_reads) {
            wip_reads--;
            return true;
        }
        return false;
    }

    void start_busy() { wip_reads = wip_after_op; }

    void chip(const Transaction& t, const uint8_t* out, uint8_t* in)
    {
        uint32_t a = t.addr;
        switch (t.op) {
        case 0x06: wel = true; break;
        case 0x04: wel = false; break;
        case 0x05:
            status_reads++;
            if (!status_script.empty()) {
                in[0] = status_script.front();
                status_script.erase(status_script.begin());
            } else {
                in[0] = (uint8_t)(sr | (wel ? 2 : 0) | (wip() ? 1 : 0));
            }
            break;
        case 0x01:
            if (wel) { sr = out[0] & 0xFC; wel = false; }
            break;
        case 0x15: in[0] = (uint8_t)cr; break;
        case 0x9F:
            for (int i = 0; i < 4; i++) in[i] = (uint8_t)(id >> (8 * i));
            break;
        case 0x03:
            for (unsigned i = 0; i < t.n; i++) in[i] = mem[(a + i) % mem.size()];
            break;
        case 0x02:
            if (wel && !protected_sectors.count(sector_of(a))) {
                for (unsigned i = 0; i < t.n; i++) mem[(a + i) % mem.size()] &= out[i];
                start_busy();
            }
            wel = false;
            break;
        case 0xC7: case 0x60:   // refused while any sector is protected
            if (wel && protected_sectors.empty()) { std::fill(mem.begin(), mem.end(), 0xFF); start_busy(); }
            wel = false;
            break;
        case 0x3C:
            in[0] = protected_sectors.count(sector_of(a)) ? 0xFF : 0x00;
            break;
        case 0x39:
            if (wel) protected_sectors.erase(sector_of(a));
            wel = false;
            break;
        default:
            if (id_by_op.count(t.op)) {
                for (int i = 0; i < 4; i++) in[i] = (uint8_t)(id_by_op[t.op] >> (8 * i));
            } else if (erase_size.count(t.op)) {
                uint32_t sz = erase_size[t.op];
                if (wel && !protected_sectors.count(sector_of(a))) {
                    uint32_t b = a & ~(sz - 1);
                    for (uint32_t i = 0; i < sz; i++) mem[(b + i) % mem.size()] = 0xFF;
                    start_busy();
                }
                wel = false;
            }
            break;
        }
    }
};

inline FakeSpi* g_fake = nullptr;

inline uint32_t fake_read(void*, uint32_t off) { return g_fake->read(off); }
inline void fake_write(void*, uint32_t off, uint32_t v) { g_fake->write(off, v); }

// A chip list page built in memory.
struct Page {
    spi_flash_info_page_t p;
    Page()
    {
        std::memset(&p, 0, sizeof(p));
        std::memcpy(p.header.signature, "LQTZ", 4);
        p.header.page_code = 0xFF;
        p.header.data_length = 0x0B74;
        p.header.major_ver = 1;
        p.header.minor_ver = 1;
        p.rd_id_cmd[0] = 0x9F;
    }
    spi_flash_info_t& add(std::vector<uint8_t> id, uint32_t size, uint32_t sect = 0x1000, uint32_t block = 0x10000)
    {
        int i = 0;
        while (p.flash_chip[i].size)
            i++;
        spi_flash_info_t& e = p.flash_chip[i];
        e.id_count = (uint8_t)id.size();
        for (size_t k = 0; k < id.size(); k++)
            e.id[k] = id[k];
        e.size = size;
        e.sect_size = sect;
        e.block_size = block;
        const uint8_t ops[10] = {0x06, 0x04, 0x05, 0x01, 0x03, 0x02, 0x20, 0xC7, 0x9F, 0xD8};
        std::memcpy(e.cmds_set, ops, sizeof(ops));
        return e;
    }
    void seal()
    {
        p.header.check_sum = 0;
        uint32_t s = 0;
        const uint8_t* b = reinterpret_cast<const uint8_t*>(&p);
        for (size_t i = 0; i < sizeof(p); i++)
            s += b[i];
        p.header.check_sum = (uint8_t)(0x100 - (s & 0xFF));
    }
};

// A tool context with one adapter of the given family whose chip select 1
// table has the fake's accessors and the SPI driver's operations.
class Rig {
public:
    FakeSpi fake;
    Page list;
    pci_dev_header_t* ctx;
    pci_dev_table_t* hba;
    std::vector<uint32_t> regs = std::vector<uint32_t>(0x3000 / 4, 0);   // register BAR

    explicit Rig(uint8_t major, uint8_t minor = 0)
    {
        ctx = static_cast<pci_dev_header_t*>(std::calloc(1, ZV_CONTEXT_SIZE));
        hba = &ctx->adapter[0];
        hba->upper_ptr = ctx;
        hba->major_type = major;
        hba->minor_type = minor;
        hba->registers_bar = regs.data();
        fake.s_format = major == MAJOR_TYPE_SOVRA || major == MAJOR_TYPE_LUSKA;
        fake.base = major == MAJOR_TYPE_HALMI ? 0x8000 : 0;
        target_interface_structure_t& t = hba->tar[DEVICE_ITEM_SPIFLASH];
        t.tar_read_mm_fun = fake_read;
        t.tar_write_mm_fun = fake_write;
        t.dev_init = spi_init;
        t.dev_shutdown = spi_shutdown;
        t.dev_sect_erase = spi_sect_erase;
        t.dev_block_erase = spi_block_erase;
        t.dev_chip_erase = spi_chip_erase;
        t.dev_read_buf = spi_read_buf;
        t.dev_erase_buf = spi_erase_buf;
        t.dev_write_buf = spi_write_buf;
        t.dev_dump_info = spi_dev_info;
        hba->tar_cs_ptr = &t;
        g_fake = &fake;
        // the waits' budgets run on the delays the code makes, not on the
        // time the test takes
        tavit_set_virtual_clock(1);
    }
    ~Rig()
    {
        spi_shutdown(hba, nullptr);   // ends the command: the driver forgets this adapter
        tavit_set_virtual_clock(0);
        g_fake = nullptr;
        std::free(ctx);
    }
    target_interface_structure_t& t() { return hba->tar[DEVICE_ITEM_SPIFLASH]; }
    // Identify `entry` directly (as the bring-up would).
    void use(spi_flash_info_t& entry)
    {
        t().dev_type = DEVICE_ITEM_SPIFLASH;
        t().dev_identify_ptr = &entry;
    }
    void load_list()
    {
        list.seal();
        ctx->spi_fla_list = &list.p;
    }
};

// Console output of the common code during `fn`.  The console comes from the
// platform layer; before it is linked, messages cannot be seen and the
// message checks are skipped.
inline bool console_linked()
{
    testing::internal::CaptureStdout();
    zv_printf("%s", "probe");
    zv_flush();
    std::fflush(stdout);
    return testing::internal::GetCapturedStdout() == "probe";
}

template <class F>
std::string console(F&& fn)
{
    testing::internal::CaptureStdout();
    fn();
    zv_flush();
    std::fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

inline bool console_ok()
{
    static const bool ok = console_linked();
    return ok;
}

// The byte sum comes from the support library; before it is linked the
// checksum checks cannot be seen.
inline bool checksum_ok()
{
    uint8_t b[2] = {1, 2};
    return zv_verify_checksum(b, 2) == 3;
}

// Register primitives of the platform layer over a plain buffer.
inline bool mmio_ok()
{
    uint32_t cell = 0;
    zv_mmio_write32(&cell, 0, 0x12345678u);
    return cell == 0x12345678u && zv_mmio_read32(&cell, 0) == 0x12345678u;
}

// Message checks run once the platform console is linked.
#define EXPECT_CONSOLE(out, expected)            \
    do {                                         \
        if (spi_test::console_ok())              \
            EXPECT_EQ(out, expected);            \
    } while (0)

}  // namespace spi_test
