// The family table: a family is one row, so the checks here are the ones a
// new row (or a new detection row) can get wrong without any other test
// noticing.
#include <gtest/gtest.h>

#include "flash/target.h"
#include "family/family.h"
#include "nor/nor.h"
#include "frontend/entry.h"

namespace {

// Only the two type fields are filled in, so the row returned depends on them alone. Its address
// is compared with table entries, so zv_family must hand back the row itself.
const zv_family_t* family_of(uint8_t major, uint8_t minor)
{
    pci_dev_table_t hba = {};
    hba.major_type = major;
    hba.minor_type = minor;
    return zv_family(&hba);
}

// The walks over g_zv_families stop at the first row for which this holds.
bool is_fallback(const zv_family_t* f) { return f->major_type == MAJOR_TYPE_OTHERS; }

}  // namespace

TEST(FamilyTable, EveryDetectedDeviceHasItsFamilyRow)
{
    // A vendor ID of 0 marks the end of the detection table.
    for (const pci_dev_detection_t* d = g_pci_dev_detection_table; d->vendor_id != 0; d++) {
        SCOPED_TRACE(testing::Message() << std::hex << d->vendor_id << ":" << d->device_id);
        const zv_family_t* f = family_of(d->project_major_type, d->project_minor_type);
        EXPECT_FALSE(is_fallback(f)) << "no family row: the adapter would be found and not worked on";
        if (d->func == zv_ctl_luska_itf_initialize)
            EXPECT_NE(f->nor_table, nullptr) << "NOR bring-up on a family without a NOR driver";
    }
}

TEST(FamilyTable, EveryRowIsFoundForItsTypes)
{
    // A row placed after a row of the same family for any minor type would
    // never be used.
    for (const zv_family_t* f = g_zv_families; !is_fallback(f); f++)
        EXPECT_EQ(family_of(f->major_type, f->minor_type), f) << "row " << (f - g_zv_families);
    EXPECT_TRUE(is_fallback(family_of(MAJOR_TYPE_OTHERS, 0)));
    EXPECT_TRUE(is_fallback(family_of(MAJOR_TYPE_DREMI, 0)));
}

TEST(FamilyTable, RowsAreComplete)
{
    // No end condition: the fallback row has to be checked too, and the break after its checks
    // ends the walk.
    for (const zv_family_t* f = g_zv_families;; f++) {
        SCOPED_TRACE(testing::Message() << "row " << (f - g_zv_families));
        // The pointer is dereferenced next, so a null one must end the test here.
        ASSERT_NE(f->engine, nullptr);
        const zv_spi_engine_t& e = *f->engine;
        EXPECT_NE(e.busy, 0u);
        // Subtracting 1 flips the lowest set bit and those below: 0x10 & 0x0F is 0, while 0x18 &
        // 0x17 leaves 0x10.
        EXPECT_EQ(e.busy & (e.busy - 1), 0) << "one busy bit";
        EXPECT_NE(e.reg_cmd, e.reg_addr);
        EXPECT_NE(e.reg_cmd, e.reg_wdata);
        EXPECT_NE(e.reg_addr, e.reg_wdata);
        // The read data register may equal the write data register, so that pair is not compared.
        EXPECT_NE(e.reg_rdata, e.reg_cmd);
        EXPECT_NE(e.reg_rdata, e.reg_addr);
        if (is_fallback(f)) {
            EXPECT_EQ(f->spi_read, nullptr) << "the fallback row reaches no engine";
            EXPECT_EQ(f->nor_table, nullptr);
            break;
        }
        EXPECT_NE(f->spi_read, nullptr);
        EXPECT_NE(f->spi_write, nullptr);
        // A PCI device has base address registers 0 to 5; only the window may have none.
        EXPECT_LT(f->reg_bar, 6);
        EXPECT_TRUE(f->win_bar < 6 || f->win_bar == ZV_NO_BAR);
        if (f->default_cs == DEVICE_ITEM_NORFLASH)
            EXPECT_NE(f->nor_table, nullptr) << "default chip select without a driver";
        else
            EXPECT_EQ(f->default_cs, DEVICE_ITEM_SPIFLASH);
        if (f->nor_indirect_devices != nullptr) {
            EXPECT_NE(f->nor_table, nullptr);
            EXPECT_NE(f->nor_indirect_vendor, 0);
        }
    }
}
