// Whole-machine runs: flash contents persisting across machine loads, and
// the cost of the register path.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "emu_fakes.h"
#include "machine_file.h"
#include "run_tool.h"

namespace {

// The KORVU engine through the window, as the SPI driver drives it.
struct KorvuDriver {
    emu::Machine& m;
    uint64_t bar;
    void eng_w(uint32_t off, uint32_t v)
    {
        m.write(bar + 0xA8, 4, 0x06000000 | off);
        m.write(bar + 0xAC, 4, v);
    }
    uint32_t eng_r(uint32_t off)
    {
        m.write(bar + 0xA8, 4, 0x06000000 | off);
        return m.read(bar + 0xAC, 4);
    }
    bool wait_engine()
    {
        for (int i = 0; i < 1000000; ++i) {
            if (!(eng_r(0) & 0x10))
                return true;
            m.delay_ns(1000);
        }
        return false;
    }
    uint32_t rdsr()
    {
        eng_w(0, 0x00052130);
        wait_engine();
        return eng_r(8) & 0xFF;
    }
    bool wait_ready()
    {
        for (int i = 0; i < 3000000; ++i) {
            if (!(rdsr() & 1))
                return true;
            m.delay_ns(1000);
        }
        return false;
    }
    void program4(uint32_t addr, uint32_t data)
    {
        eng_w(0, 0x00060030);   // write enable
        wait_engine();
        eng_w(8, data);
        eng_w(4, addr);
        eng_w(0, 0x00021430);
        wait_engine();
        wait_ready();
    }
    uint32_t read4(uint32_t addr)
    {
        eng_w(4, addr);
        eng_w(0, 0x00033430);
        wait_engine();
        return eng_r(8);
    }
};

TEST(MachineRun, FlashContentsPersistAcrossLoads)
{
    ASSERT_FALSE(emu::spi_chip_names().empty()) << "chip models missing";
    tavit_test::TempDir dir;
    tavit_test::write_file(dir.file("m.toml"),
                           "[[controller]]\nlocation = \"0000:03:00.0\"\nid = \"1e7a:7a13\"\nfamily = \"korvu-plus\"\n"
                           "[controller.spi]\nchip = \"W25Q80\"\nimage = \"img/spi.bin\"\n");
    ::mkdir(dir.file("img").c_str(), 0755);
    std::string err;
    {
        auto m = emu::load_machine_file(dir.file("m.toml"), &err);
        ASSERT_TRUE(m) << err;
        KorvuDriver d{*m, m->functions()[0]->bars[5].base};
        EXPECT_EQ(d.read4(0x1000), 0xFFFFFFFFu);
        d.program4(0x1000, 0x12345678);
        EXPECT_EQ(d.read4(0x1000), 0x12345678u);
        EXPECT_GT(m->stats().chip_busy_ns, 0u);
        EXPECT_GE(m->stats().limit_ns, m->stats().chip_busy_ns);
    }
    auto m = emu::load_machine_file(dir.file("m.toml"), &err);
    ASSERT_TRUE(m) << err;
    KorvuDriver d{*m, m->functions()[0]->bars[5].base};
    EXPECT_EQ(d.read4(0x1000), 0x12345678u);
    EXPECT_EQ(tavit_test::read_file(dir.file("img/spi.bin")).substr(0x1000, 4), "\x78\x56\x34\x12");
}

// A write and verify of 1 MiB in 4-byte commands, as the SPI driver moves
// data: every register access and delay is counted and costs its virtual
// time, the same for the last command as for the first.  (The processor time
// of the register path is a figure of scripts/bench.)
TEST(MachineRun, MebibyteOfFourByteCommands)
{
    emu::Machine m;
    auto& f = m.add_function(0, 3, 0, 0, emu::Family::KorvuPlus, 0x1e7a, 0x7a13, 0x1e7a, 0x7a13, 1, 0);
    f.controller->attach_spi(std::make_unique<emu_test::FakeSpiChip>());
    auto* chip = static_cast<emu_test::FakeSpiChip*>(f.controller->spi_chip());
    chip->answer[0] = 0x00;   // status: ready
    KorvuDriver d{m, f.bars[5].base};
    const emu::MachineCounters& c = m.counters();
    uint64_t first_reads = 0, first_writes = 0, first_ns = 0;
    for (uint32_t a = 0; a < 0x100000; a += 4) {
        d.program4(a, a);
        d.read4(a);
        if (a == 0) {
            first_reads = c.mmio_reads;
            first_writes = c.mmio_writes;
            first_ns = m.clock().now_ns();
        }
        if (chip->calls.size() > 64)
            chip->calls.clear();
    }
    const uint64_t commands = 0x100000 / 4;
    EXPECT_EQ(c.spi_transactions, commands * 4);
    EXPECT_EQ(c.mmio_reads, commands * first_reads);
    EXPECT_EQ(c.mmio_writes, commands * first_writes);
    EXPECT_EQ(m.clock().now_ns(), commands * first_ns);
    EXPECT_EQ(m.clock().now_ns(), c.mmio_reads * m.timing().mmio_read_ns + c.mmio_writes * m.timing().mmio_write_ns +
                                       c.delay_ns);
}

}  // namespace
