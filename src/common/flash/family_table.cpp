/*
 * The family table: one row per family with its SPI engine, its register
 * accessors, its controller preparation and its NOR driver table, and the
 * lookup of an adapter's row.  The rows name hooks of the layers below (the
 * family's accessors and preparation, the NOR drivers' table fillers), which
 * is why the table lives above the drivers while its row type (family.h)
 * lives below them.
 */
#include "family/family.h"
#include "nor/nor.h"
#include "spi/spi_regs.h"

/* ---- SPI engines ---------------------------------------------------------------- */

static const zv_spi_engine_t k_engine = {SPI_K_REG_CMD, SPI_K_REG_ADDR, SPI_K_REG_WDATA, SPI_K_REG_RDATA,
                                         SPI_K_BUSY, 0};
static const zv_spi_engine_t s_engine = {SPI_K_REG_CMD, SPI_K_REG_ADDR, SPI_K_REG_WDATA, SPI_S_REG_RDATA,
                                         SPI_S_BUSY, 1};
/* HALMI: a K engine seen through the window at 0x8000. */
static const zv_spi_engine_t halmi_engine = {SPI_H_REG_CMD, SPI_H_REG_ADDR, SPI_H_REG_WDATA, SPI_H_REG_RDATA,
                                             SPI_K_BUSY, 0};

/* ---- the table ------------------------------------------------------------------ */

/* LUSKA variants whose NOR side sits behind the indirect pair. */
static const uint16_t luska_indirect_devices[] = {0x7A27, 0x7A28, 0x7A29, 0};

const zv_family_t g_zv_families[] = {
    /* KORVU_LITE before the other KORVU types: the first matching row counts. */
    {MAJOR_TYPE_KORVU, MINOR_TYPE_KORVU_LITE, 5, ZV_NO_BAR, DEVICE_ITEM_SPIFLASH, ZV_FAMILY_WINDOW_PLAIN,
     korvu_read_spi_reg, korvu_write_spi_reg, &k_engine, nullptr, nullptr, nullptr, nullptr, nullptr, 0, nullptr},
    {MAJOR_TYPE_KORVU, MINOR_TYPE_OTHERS_NONE, 5, ZV_NO_BAR, DEVICE_ITEM_SPIFLASH, 0,
     korvu_read_spi_reg, korvu_write_spi_reg, &k_engine, korvu_spi_up, nullptr, nullptr, nullptr, nullptr, 0,
     nullptr},
    {MAJOR_TYPE_PIRTA, MINOR_TYPE_OTHERS_NONE, 5, ZV_NO_BAR, DEVICE_ITEM_SPIFLASH, 0,
     korvu_read_spi_reg, korvu_write_spi_reg, &k_engine, pirta_spi_up, pirta_spi_down, tavit_luska_fill_table,
     pirta_spi_up, pirta_spi_down, 0, nullptr},
    {MAJOR_TYPE_SOVRA, MINOR_TYPE_OTHERS_NONE, 0, ZV_NO_BAR, DEVICE_ITEM_SPIFLASH, 0,
     sovra_read_spi_reg, sovra_write_spi_reg, &s_engine, nullptr, nullptr, nullptr, nullptr, nullptr, 0, nullptr},
    {MAJOR_TYPE_LUSKA, MINOR_TYPE_OTHERS_NONE, 2, 0, DEVICE_ITEM_NORFLASH, 0,
     luska_read_spi_reg, luska_write_spi_reg, &s_engine, nullptr, nullptr, tavit_luska_fill_table,
     luska_nor_up, luska_nor_down, 0x1E7A, luska_indirect_devices},
    {MAJOR_TYPE_HALMI, MINOR_TYPE_OTHERS_NONE, 2, ZV_NO_BAR, DEVICE_ITEM_SPIFLASH,
     ZV_FAMILY_QUIET | ZV_FAMILY_SHUTDOWN_AT_END | ZV_FAMILY_IMAGE_CHECKSUM,
     halmi_read_spi_reg, halmi_write_spi_reg, &halmi_engine, halmi_spi_up, halmi_spi_down, tavit_halmi_fill_table,
     nullptr, nullptr, 0, nullptr},
    {MAJOR_TYPE_OTHERS, MINOR_TYPE_OTHERS_NONE, ZV_NO_BAR, ZV_NO_BAR, DEVICE_ITEM_SPIFLASH, 0,
     nullptr, nullptr, &k_engine, nullptr, nullptr, nullptr, nullptr, nullptr, 0, nullptr},
};

const zv_family_t* zv_family(const void* hba_ptr)
{
    const pci_dev_table_t* hba = static_cast<const pci_dev_table_t*>(hba_ptr);
    const zv_family_t* f = g_zv_families;
    for (; f->major_type != MAJOR_TYPE_OTHERS; f++) {
        if (f->major_type == hba->major_type &&
            (f->minor_type == MINOR_TYPE_OTHERS_NONE || f->minor_type == hba->minor_type))
            break;
    }
    return f;
}
