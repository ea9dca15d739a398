// The emulator platform: generated device tree, BAR handles decoded by the
// machine, virtual delays, statistics and tear-down.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

#include "machine_file.h"
#include "platform/linux/linux_platform.h"
#include "platform/platform.h"
#include "run_tool.h"
#include "sim_platform.h"
#include "tavit.h"

namespace {

// Runs the emulator platform on this two-controller machine and checks it from the driver's side:
// generated device files, BAR handles, stalls and shutdown. The fixture parses the text and hands
// the machine to the platform, which keeps it as global state until tavit_sim_stop; tests reach it
// through tavit_sim_machine. functions()[0] and [1] follow the order of the controllers here, and
// the cost checks rely on the 1000 and 100 ns set at the top.
const char kTwo[] =
    "[timing]\n"
    "mmio_read_ns = 1000\n"
    "mmio_write_ns = 100\n"
    "[[controller]]\n"
    "location = \"0000:03:00.0\"\n"
    "id = \"1e7a:7a13\"\n"
    "family = \"korvu-plus\"\n"
    "[[controller]]\n"
    "location = \"0000:05:00.0\"\n"
    "id = \"1e7a:7a04\"\n"
    "family = \"luska\"\n"
    "subsystem = \"1e7a:0001\"\n";

bool exists(const std::string& p)
{
    struct stat st;
    return stat(p.c_str(), &st) == 0;
}

class SimPlatform : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string err;
        auto m = emu::load_machine_text(kTwo, "two.toml", "", &err);
        ASSERT_TRUE(m) << err;
        ASSERT_TRUE(tavit_sim_start_machine(std::move(m), &err)) << err;
    }
    // gtest calls this even when an assertion in SetUp fails, so the stop may find no machine
    // running.
    void TearDown() override { tavit_sim_stop(); }
};

TEST_F(SimPlatform, GeneratesTheDeviceTree)
{
    const std::string root = tavit_sim_sysfs_root();
    ASSERT_FALSE(root.empty());
    EXPECT_STREQ(std::getenv("TAVIT_SYSFS_ROOT"), root.c_str());
    const std::string k = root + "/0000:03:00.0";
    EXPECT_EQ(tavit_test::read_file(k + "/vendor"), "0x1e7a\n");
    EXPECT_EQ(tavit_test::read_file(k + "/device"), "0x7a13\n");
    EXPECT_EQ(tavit_test::read_file(root + "/0000:05:00.0/subsystem_device"), "0x0001\n");
    emu::Machine* m = tavit_sim_machine();
    const auto& kf = *m->functions()[0];
    std::string res = tavit_test::read_file(k + "/resource");
    // six BAR lines (then ROM and bridge lines), start / end / flags at fixed columns
    ASSERT_GE(res.size(), 13u * 57u);
    // Three 18-character numbers, two spaces and a newline make 57 characters, so the line of BAR
    // n starts at n * 57. An unused BAR is all zeros.
    EXPECT_EQ(res.substr(0, 57), "0x0000000000000000 0x0000000000000000 0x0000000000000000\n");
    char line[80];
    // The end address is inclusive: 0x1000 bytes end at base + 0xFFF.
    std::snprintf(line, sizeof line, "0x%016llx 0x%016llx 0x0000000000040200\n",
                  (unsigned long long)kf.bars[5].base, (unsigned long long)(kf.bars[5].base + 0xFFF));
    EXPECT_EQ(res.substr(5 * 57, 57), line);
    std::string cfg = tavit_test::read_file(k + "/config");
    ASSERT_EQ(cfg.size(), 4096u);
    EXPECT_EQ(0, std::memcmp(cfg.data(), kf.config.data(), 4096));
}

TEST_F(SimPlatform, BarHandlesReachTheModels)
{
    emu::Machine* m = tavit_sim_machine();
    const auto& lf = *m->functions()[1];
    EXPECT_EQ(ioremap(0xE000, 0x10), nullptr);   // I/O port BAR
    EXPECT_EQ(ioremap(lf.bars[2].base, 0), nullptr);
    void* regs = ioremap(lf.bars[2].base, lf.bars[2].size);
    ASSERT_NE(regs, nullptr);
    uint64_t t0 = m->clock().now_ns();
    EXPECT_EQ(zv_mmio_read32(regs, 0x10100), 0x80u);
    zv_mmio_write32(regs, 0x10100, 0);
    zv_mmio_write8(regs, 0x200, 0x5A);
    EXPECT_EQ(zv_mmio_read16(regs, 0x200), 0x5Au);
    EXPECT_EQ(zv_mmio_read8(regs, 0x10100), 0u);
    // Three reads and two writes cost 3200 ns whatever their widths. t0 was taken after ioremap,
    // so mapping is not part of the sum.
    EXPECT_EQ(m->clock().now_ns() - t0, 3 * 1000u + 2 * 100u);
    void* nowhere = ioremap(0x70000000, 0x1000);
    EXPECT_EQ(zv_mmio_read32(nowhere, 0), 0xFFFFFFFFu);
    io_unmap(regs, lf.bars[2].base, lf.bars[2].size);

    // Taken again so that the read through nowhere stays out of the stall sums.
    t0 = m->clock().now_ns();
    uefi_stall_micro_second(0);
    uefi_stall_milli_second(0);
    EXPECT_EQ(m->clock().now_ns(), t0);
    uefi_stall_micro_second(3);
    EXPECT_EQ(m->clock().now_ns(), t0 + 3000);
    uefi_stall_milli_second(2);
    EXPECT_EQ(m->clock().now_ns(), t0 + 3000 + 2000000);
}

TEST_F(SimPlatform, UnmapReleasesEveryBar)
{
    auto* ctx = static_cast<pci_dev_header_t*>(std::calloc(1, ZV_CONTEXT_SIZE));
    ASSERT_NE(ctx, nullptr);
    // The zeroed context has num == 0, and with no adapter listed the call returns 14 instead of
    // 0.
    EXPECT_EQ(unmap_pci_bar(ctx), 14u);
    ctx->num = 1;
    ctx->adapter[0].bar[5] = ioremap(0xE0000000, 0x1000);
    // Start and length repeat the ioremap arguments, because the context is all that unmap_pci_bar
    // is given to work from.
    ctx->adapter[0].reg[5].start = 0xE0000000;
    ctx->adapter[0].reg[5].len = 0x1000;
    EXPECT_EQ(unmap_pci_bar(ctx), 0u);
    EXPECT_EQ(ctx->adapter[0].bar[5], nullptr);
    std::free(ctx);
}

// Does without the fixture because the statistics variable is set before the start, and the stop
// itself is under test.
TEST(SimPlatformLifetime, StopWritesStatisticsAndRemovesTheTree)
{
    tavit_test::TempDir dir;
    std::string stats = dir.file("stats.json");
    setenv("TAVIT_SIM_STATS", stats.c_str(), 1);
    std::string err;
    auto m = emu::load_machine_text(kTwo, "two.toml", "", &err);
    ASSERT_TRUE(m) << err;
    ASSERT_TRUE(tavit_sim_start_machine(std::move(m), &err)) << err;
    std::string root = tavit_sim_sysfs_root();
    ASSERT_TRUE(exists(root));
    uefi_stall_micro_second(7);
    tavit_sim_stop();
    unsetenv("TAVIT_SIM_STATS");
    EXPECT_FALSE(exists(root));
    EXPECT_EQ(tavit_sim_machine(), nullptr);
    std::string json = tavit_test::read_file(stats);
    // The 7 microsecond stall must be the only cost, 7000 ns. The zero counts also show that
    // starting and stopping add no counted register accesses.
    for (const char* key : {"\"virtual_ns\": 7000", "\"limit_ns\": 0", "\"mmio_reads\": 0", "\"mmio_writes\": 0",
                            "\"spi_transactions\": 0"})
        EXPECT_NE(json.find(key), std::string::npos) << key << " in " << json;
    tavit_sim_stop();   // harmless when stopped
    // With no machine left to decode the address, a read still returns, giving all ones.
    EXPECT_EQ(zv_mmio_read32(reinterpret_cast<void*>(0xE0000000u), 0), 0xFFFFFFFFu);

    EXPECT_FALSE(tavit_sim_start(dir.file("none.toml").c_str(), &err));
    EXPECT_NE(err.find("none.toml: cannot open machine file"), std::string::npos) << err;
}

}  // namespace
