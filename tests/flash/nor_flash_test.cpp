// The NOR drivers in-process against the emulator: adapter records built
// directly (the indirect-access LUSKA device IDs have no detection row),
// driven through their chip select 0 driver table, with the chip's state
// and contents checked on the model.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "flash/target.h"
#include "machine_file.h"
#include "platform/linux/linux_platform.h"
#include "platform/platform.h"
#include "sim_platform.h"
#include "tavit.h"
#include "nor/halmi_nor.h"
#include "nor/nor.h"

namespace {

std::vector<uint8_t> random_bytes(size_t n, unsigned seed)
{
    std::mt19937 g(seed);
    std::vector<uint8_t> v(n);
    for (auto& b : v)
        b = static_cast<uint8_t>(g());
    return v;
}

class NorEmu : public testing::Test {
protected:
    pci_dev_header_t* ctx = nullptr;

    void TearDown() override
    {
        tavit_sim_stop();
        std::free(ctx);
    }

    // One controller per entry of `ids` ("1e7a:7a27"), each with the NOR part
    // given as TOML (chip = ... / cfi = ...) and `faults` (TOML) after it.
    void start(const std::string& family, const std::vector<std::string>& ids, const std::string& nor,
               const std::string& faults = "")
    {
        std::string t;
        for (size_t i = 0; i < ids.size(); i++) {
            t += "[[controller]]\nlocation = \"0000:0" + std::to_string(3 + i) + ":00.0\"\nid = \"" + ids[i] +
                 "\"\nfamily = \"" + family + "\"\n[controller.nor]\n" + nor + "\n" + faults;
        }
        std::string err;
        auto m = emu::load_machine_text(t, "nor.toml", "", &err);
        ASSERT_TRUE(m) << err;
        ASSERT_TRUE(tavit_sim_start_machine(std::move(m), &err)) << err;
        ctx = static_cast<pci_dev_header_t*>(std::calloc(1, ZV_CONTEXT_SIZE));
        ctx->num = static_cast<uint16_t>(ids.size());
        // Chip select 0 only: the SPI side is not under test here.
        ctx->cmd.settings_low = 1u << ZV_CMD_PARAMETERS_CHIP_SELSCT_ID;
        ctx->cmd.para_csid = 0;
        for (size_t i = 0; i < ids.size(); i++) {
            emu::PciFunction& f = *tavit_sim_machine()->functions()[i];
            pci_dev_table_t* a = &ctx->adapter[i];
            a->upper_ptr = ctx;
            a->adapter_id = static_cast<uint8_t>(i);
            a->vendor_id = f.config16(0);
            a->device_id = f.config16(2);
            a->major_type = family == "halmi" ? MAJOR_TYPE_HALMI : MAJOR_TYPE_LUSKA;
            for (int b = 0; b < 6; b++)
                if (f.bars[b].size)
                    a->bar[b] = ioremap(f.bars[b].base, f.bars[b].size);
        }
    }
    pci_dev_table_t* adapter(int i = 0) { return &ctx->adapter[i]; }
    emu::NorChip* chip(int i = 0) { return tavit_sim_machine()->functions()[i]->controller->nor_chip(); }
    target_interface_structure_t* cs0(int i = 0) { return &adapter(i)->tar[0]; }

    std::vector<uint8_t> read(int i, uint32_t addr, uint32_t n)
    {
        std::vector<uint8_t> v(n + 8, 0xEE);
        EXPECT_EQ(cs0(i)->dev_read_buf(adapter(i), addr, v.data(), n), 0);
        EXPECT_EQ(v[n], 0xEE) << "read past the count";
        v.resize(n);
        return v;
    }
};

// ---- LUSKA, direct and indirect access ----------------------------------------------

TEST_F(NorEmu, LuskaDirectAndIndirectWriteReadAndErase)
{
    for (const char* id : {"1e7a:7a04", "1e7a:7a27", "1e7a:7a28", "1e7a:7a29"}) {
        SCOPED_TRACE(id);
        start("luska", {id}, "chip = \"K8P2815UQB\"");
        ASSERT_EQ(zv_ctl_luska_itf_initialize(adapter()), 0);
        ASSERT_EQ(adapter()->tar_cs_ptr, cs0());
        auto* info = static_cast<nor_flash_info_t*>(cs0()->dev_identify_ptr);
        ASSERT_NE(info, nullptr);
        EXPECT_EQ(info->id, 0x257E00ECu);
        EXPECT_EQ(info->size, 0x400000u);
        EXPECT_TRUE(chip()->in_read_mode());

        // Erase the boot sectors at the top and program odd-sized data at an
        // odd address across them.
        ASSERT_EQ(cs0()->dev_erase_buf(adapter(), 0x3EF000, 0x11000), 0);
        EXPECT_EQ(read(0, 0x3F0000, 0x10000), std::vector<uint8_t>(0x10000, 0xFF));
        std::vector<uint8_t> data = random_bytes(0x2345, 1);
        ASSERT_EQ(cs0()->dev_write_buf(adapter(), 0x3F1FFF, data.data(), (uint32_t)data.size()), 0);
        EXPECT_TRUE(chip()->in_read_mode());
        EXPECT_EQ(read(0, 0x3F1FFF, (uint32_t)data.size()), data);
        // The neighbours of the odd ends are left erased.
        EXPECT_EQ(read(0, 0x3F1FFE, 1)[0], 0xFF);
        EXPECT_EQ(read(0, 0x3F1FFF + (uint32_t)data.size(), 1)[0], 0xFF);
        // The indirect-access IDs reach registers and NOR memory through the
        // address/data pair: its address register names the last target.
        bool indirect = std::string(id) != "1e7a:7a04";
        read(0, 0x3F2001, 6);
        EXPECT_EQ(zv_mmio_read32(adapter()->registers_bar, 0xB8), indirect ? 0x803F2004u : 0u);
        // Unaligned reads of every length up to a few units.
        for (uint32_t start = 0; start < 5; start++)
            for (uint32_t n = 1; n < 9; n++)
                EXPECT_EQ(read(0, 0x3F2000 + start, n),
                          std::vector<uint8_t>(data.begin() + 1 + start, data.begin() + 1 + start + n));

        EXPECT_EQ(cs0()->dev_shutdown(adapter(), nullptr), 0);
        tavit_sim_stop();
        std::free(ctx);
        ctx = nullptr;
    }
}

TEST_F(NorEmu, UnknownIdentifierLeavesTheChipInReadMode)
{
    start("luska", {"1e7a:7a04"}, "chip = \"MX29LV640EB\"",
          "[[controller.nor.faults]]\nkind = \"wrong-id\"\nid = 0x22FD00C2\n");
    testing::internal::CaptureStdout();
    ASSERT_EQ(zv_ctl_luska_itf_initialize(adapter()), 0);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("\ndwTmp = (0x22fd00c2).\n"), std::string::npos) << out;
    EXPECT_NE(out.find("\n(0x0)\n"), std::string::npos) << out;
    EXPECT_NE(out.find("\nNo found any NOR Flash dev...1282\n"), std::string::npos) << out;
    EXPECT_EQ(cs0()->dev_identify_ptr, nullptr);
    EXPECT_EQ(adapter()->tar_cs_ptr, nullptr);
    EXPECT_TRUE(chip()->in_read_mode());
}

TEST_F(NorEmu, FailedWordProgramFailsTheWrite)
{
    start("luska", {"1e7a:7a04"}, "chip = \"MX29LV640EB\"",
          "[[controller.nor.faults]]\nkind = \"program-fail\"\naddress = 0x10010\ntimes = 1\n");
    ASSERT_EQ(zv_ctl_luska_itf_initialize(adapter()), 0);
    ASSERT_EQ(cs0()->dev_erase_buf(adapter(), 0x10000, 0x100), 0);
    std::vector<uint8_t> data = random_bytes(0x40, 2);
    testing::internal::CaptureStdout();
    EXPECT_EQ(cs0()->dev_write_buf(adapter(), 0x10000, data.data(), 0x40), -1);
    testing::internal::GetCapturedStdout();
    // The erase before the rewrite resets the chip; the second attempt works.
    ASSERT_EQ(cs0()->dev_erase_buf(adapter(), 0x10000, 0x100), 0);
    EXPECT_TRUE(chip()->in_read_mode());
    ASSERT_EQ(cs0()->dev_write_buf(adapter(), 0x10000, data.data(), 0x40), 0);
    EXPECT_EQ(read(0, 0x10000, 0x40), data);
}

TEST_F(NorEmu, ChipEraseAndProgramClipping)
{
    start("luska", {"1e7a:7a04"}, "chip = \"M29W640FB\"");
    ASSERT_EQ(zv_ctl_luska_itf_initialize(adapter()), 0);
    ASSERT_EQ(cs0()->dev_chip_erase(adapter()), 0);
    EXPECT_EQ(read(0, 0x7FFF00, 0x100), std::vector<uint8_t>(0x100, 0xFF));
    // A program running past the chip end stops at it (addresses do not wrap to 0).
    std::vector<uint8_t> data = random_bytes(0x200, 3);
    ASSERT_EQ(cs0()->dev_write_buf(adapter(), 0x7FFF00, data.data(), 0x200), 0);
    EXPECT_EQ(read(0, 0x7FFF00, 0x100), std::vector<uint8_t>(data.begin(), data.begin() + 0x100));
    EXPECT_EQ(read(0, 0, 0x100), std::vector<uint8_t>(0x100, 0xFF));
    // Bottom boot sectors: an erase of the first 64 KiB erases all eight.
    ASSERT_EQ(cs0()->dev_write_buf(adapter(), 0, data.data(), 0x200), 0);
    ASSERT_EQ(cs0()->dev_write_buf(adapter(), 0xE000, data.data(), 0x200), 0);
    ASSERT_EQ(cs0()->dev_erase_buf(adapter(), 0, 0x10000), 0);
    EXPECT_EQ(read(0, 0, 0x200), std::vector<uint8_t>(0x200, 0xFF));
    EXPECT_EQ(read(0, 0xE000, 0x200), std::vector<uint8_t>(0x200, 0xFF));
}

TEST_F(NorEmu, ErasedWordsAreNotProgrammed)
{
    start("luska", {"1e7a:7a04"}, "chip = \"MX29LV640ET\"");
    ASSERT_EQ(zv_ctl_luska_itf_initialize(adapter()), 0);
    std::vector<uint8_t> ff(64, 0xFF);
    emu::MachineCounters& c = tavit_sim_machine()->counters();
    uint64_t ops = c.nor_operations;
    ASSERT_EQ(tavit_samsung_write_buf(adapter(), 0x100, ff.data(), 64), 0);
    EXPECT_EQ(c.nor_operations - ops, 2u) << "unlock bypass and its reset only";
}

TEST_F(NorEmu, PollBudgetIsTimeOnTheMachinesClock)
{
    // The engine never completes a command aimed at 0x20000: the sector erase
    // spends its budget of 3 s of the machine's time, however long a poll
    // takes, and no more than one poll beyond it.
    start("luska", {"1e7a:7a04"}, "chip = \"MX29LV640EB\"",
          "[[controller.nor.faults]]\nkind = \"engine-stuck\"\naddress = 0x20000\n");
    ASSERT_EQ(zv_ctl_luska_itf_initialize(adapter()), 0);
    emu::Clock& clock = tavit_sim_machine()->clock();
    uint64_t t0 = clock.now_ns();
    EXPECT_EQ(tavit_samsung_sect_erase(adapter(), 0x20000), -1);
    uint64_t spent = clock.now_ns() - t0;
    EXPECT_GE(spent, 3000000000ull);
    EXPECT_LT(spent, 3001000000ull);
}

// ---- two adapters ---------------------------------------------------------------------

TEST_F(NorEmu, TwoHalmiAdaptersKeepTheirOwnChips)
{
    std::string t;
    start("halmi", {"1e7a:7a01", "1e79:7a01"}, "cfi = { size = 0x80000, sector = 0x10000 }");
    ASSERT_EQ(zv_ctl_luska_itf_initialize(adapter(0)), 0);
    ASSERT_EQ(zv_ctl_luska_itf_initialize(adapter(1)), 0);
    EXPECT_NE(cs0(0)->dev_identify_ptr, cs0(1)->dev_identify_ptr);
    EXPECT_NE(cs0(0)->dev_identify_ptr, nullptr);
    std::vector<uint8_t> a = random_bytes(0x103, 4), b = random_bytes(0x103, 5);
    ASSERT_EQ(cs0(0)->dev_erase_buf(adapter(0), 0x3FF1, 0x103), 0);
    ASSERT_EQ(cs0(1)->dev_erase_buf(adapter(1), 0x3FF1, 0x103), 0);
    ASSERT_EQ(cs0(0)->dev_write_buf(adapter(0), 0x3FF1, a.data(), 0x103), 0);
    ASSERT_EQ(cs0(1)->dev_write_buf(adapter(1), 0x3FF1, b.data(), 0x103), 0);
    EXPECT_EQ(read(0, 0x3FF1, 0x103), a);
    EXPECT_EQ(read(1, 0x3FF1, 0x103), b);
    EXPECT_TRUE(chip(0)->in_read_mode());
    EXPECT_TRUE(chip(1)->in_read_mode());
}

}  // namespace
