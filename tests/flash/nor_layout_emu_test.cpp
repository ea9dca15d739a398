// The NOR drivers' erase layouts against the emulator's catalogue, an
// independent description of each part's sectors: every physical sector
// starts a new sector number (the erase walk would skip it otherwise), and
// the erase unit the driver answers there holds the whole physical sector
// (the planner keeps exactly the bytes of that unit).
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "flash/target.h"
#include "chip_catalogue.h"
#include "machine_file.h"
#include "platform/linux/linux_platform.h"
#include "platform/platform.h"
#include "sim_platform.h"
#include "tavit.h"
#include "nor/halmi_nor.h"
#include "nor/nor.h"

namespace {

// Starts a simulated controller for one catalogued NOR part at a time, lets the driver identify
// it, then compares the driver's sector numbering and erase units with the regions the catalogue
// lists. Each test loops over a catalogue: bring_up builds the machine and the adapter record in
// ctx, expect_layout probes through that record, and stop releases both before the next part.
// TearDown calls stop again, which covers an early return.
class NorLayoutEmu : public testing::Test {
protected:
    pci_dev_header_t* ctx = nullptr;

    void TearDown() override { stop(); }
    void stop()
    {
        tavit_sim_stop();
        std::free(ctx);
        ctx = nullptr;
    }

    // One controller of `family` with the NOR part given as TOML, brought up.
    void bring_up(const std::string& family, const std::string& id, const std::string& nor)
    {
        std::string t = "[[controller]]\nlocation = \"0000:03:00.0\"\nid = \"" + id + "\"\nfamily = \"" +
                        family + "\"\n[controller.nor]\n" + nor + "\n";
        std::string err;
        auto m = emu::load_machine_text(t, "nor.toml", "", &err);
        ASSERT_TRUE(m) << err;
        ASSERT_TRUE(tavit_sim_start_machine(std::move(m), &err)) << err;
        // Zeroed memory matters: BARs of size 0 keep a null mapping, and the driver table pointers
        // start out null for the checks below.
        ctx = static_cast<pci_dev_header_t*>(std::calloc(1, ZV_CONTEXT_SIZE));
        ctx->num = 1;
        ctx->cmd.settings_low = 1u << ZV_CMD_PARAMETERS_CHIP_SELSCT_ID;
        ctx->cmd.para_csid = 0;
        emu::PciFunction& f = *tavit_sim_machine()->functions()[0];
        pci_dev_table_t* a = hba();
        a->upper_ptr = ctx;
        a->vendor_id = f.config16(0);
        a->device_id = f.config16(2);
        a->major_type = family == "halmi" ? MAJOR_TYPE_HALMI : MAJOR_TYPE_LUSKA;
        for (int b = 0; b < 6; b++)
            if (f.bars[b].size)
                a->bar[b] = ioremap(f.bars[b].base, f.bars[b].size);
        testing::internal::CaptureStdout();
        ASSERT_EQ(zv_ctl_luska_itf_initialize(a), 0);
        testing::internal::GetCapturedStdout();
        // Initialization also returns 0 when no chip is recognized, so only this pointer shows
        // that the part was identified.
        ASSERT_NE(a->tar[0].dev_identify_ptr, nullptr) << "not identified";
        ASSERT_NE(a->tar[0].dev_erase_unit, nullptr);
    }
    pci_dev_table_t* hba() { return &ctx->adapter[0]; }

    void expect_layout(const std::vector<emu::chips::NorRegion>& regions, int (*sector_of)(void*, uint32_t))
    {
        target_interface_structure_t* t = &hba()->tar[0];
        // Runs on across regions: after eight sectors of 0x2000 from address 0, the next region
        // starts at 0x10000.
        uint32_t s = 0;
        for (const auto& r : regions) {
            for (uint32_t k = 0; k < r.count; k++, s += r.size) {
                SCOPED_TRACE(testing::Message() << std::hex << "sector at 0x" << s << " size 0x" << r.size);
                if (s != 0)
                    EXPECT_NE(sector_of(hba(), s), sector_of(hba(), s - 1)) << "shares the number below";
                // Both the first and the last byte must answer with a unit covering the sector; a
                // unit larger than the sector passes.
                for (uint32_t a : {s, s + r.size - 1}) {
                    uint32_t us = 0, usz = 0;
                    ASSERT_EQ(t->dev_erase_unit(hba(), a, &us, &usz), 0);
                    EXPECT_LE(us, s);
                    // Summed in 64 bits so that an end at 4 GiB could not wrap to 0.
                    EXPECT_GE((uint64_t)us + usz, (uint64_t)s + r.size);
                }
            }
        }
    }
};

TEST_F(NorLayoutEmu, JedecPartsOfTheCatalogue)
{
    for (const auto& p : emu::chips::jedec_parts()) {
        SCOPED_TRACE(p.name);
        bring_up("luska", "1e7a:7a04", std::string("chip = \"") + p.name + "\"");
        // A failed ASSERT in bring_up returns only from bring_up, so the loop must stop here
        // before it uses a half-built adapter.
        if (HasFatalFailure())
            return;
        expect_layout(p.regions, tavit_luska_get_sector_base);
        stop();
    }
}

TEST_F(NorLayoutEmu, CfiPartsOfTheCatalogue)
{
    for (const auto& p : emu::chips::cfi_parts()) {
        SCOPED_TRACE(p.name);
        bring_up("halmi", "1e7a:7a01", "chip = \"" + p.name + "\"");
        if (HasFatalFailure())
            return;
        expect_layout(p.regions, tavit_halmi_get_sector_base);
        // Frees this part's context before the next bring_up overwrites ctx.
        stop();
    }
}

}  // namespace
