/*
 * The family table and the controller preparation of each family's SPI
 * bring-up and shutdown.
 */
#include "family.h"
#include "spi_regs.h"
#include "uefi_spi.h"

/* ---- SPI engines ---------------------------------------------------------------- */

static const zv_spi_engine_t k_engine = {SPI_K_REG_CMD, SPI_K_REG_ADDR, SPI_K_REG_WDATA, SPI_K_REG_RDATA,
                                         SPI_K_BUSY, 0};
static const zv_spi_engine_t s_engine = {SPI_K_REG_CMD, SPI_K_REG_ADDR, SPI_K_REG_WDATA, SPI_S_REG_RDATA,
                                         SPI_S_BUSY, 1};
/* HALMI: a K engine seen through the window at 0x8000. */
static const zv_spi_engine_t halmi_engine = {SPI_H_REG_CMD, SPI_H_REG_ADDR, SPI_H_REG_WDATA, SPI_H_REG_RDATA,
                                             SPI_K_BUSY, 0};

/* ---- controller preparation -------------------------------------------------- */

void zv_pirta_flash_enable(void* regs, bool on)
{
    zv_mmio_write32(regs, KORVU_WINDOW_ADDR, PIRTA_FLASH_ENABLE_REG);
    uint32_t v = zv_mmio_read32(regs, KORVU_WINDOW_DATA);
    zv_mmio_write32(regs, KORVU_WINDOW_DATA, on ? (v | PIRTA_FLASH_ENABLE_BIT) : (v & ~PIRTA_FLASH_ENABLE_BIT));
}

static void pirta_spi_up(pci_dev_table_t* hba, void* regs)
{
    (void)hba;
    zv_pirta_flash_enable(regs, true);
    uefi_stall_milli_second(1);
}

static void pirta_spi_down(pci_dev_table_t* hba, void* regs)
{
    (void)hba;
    zv_pirta_flash_enable(regs, false);
}

/* LUSKA: bit 7 of the NOR switch register clear gives the flash bus to the
 * NOR chip, set gives it back. */
static void luska_nor_switch(void* regs, bool to_nor)
{
    uint32_t v = zv_mmio_read32(regs, LUSKA_REG_NOR_SWITCH);
    zv_mmio_write32(regs, LUSKA_REG_NOR_SWITCH, to_nor ? (v & ~0x80u) : (v | 0x80u));
}

static void luska_nor_up(pci_dev_table_t* hba, void* regs)
{
    (void)hba;
    luska_nor_switch(regs, true);
}

static void luska_nor_down(pci_dev_table_t* hba, void* regs)
{
    (void)hba;
    luska_nor_switch(regs, false);
}

static void korvu_spi_up(pci_dev_table_t* hba, void* regs)
{
    (void)hba;
    zv_printf("Turn off CPU access!!!\n");
    zv_mmio_write32(regs, KORVU_WINDOW_ADDR, KORVU_CPU_ACCESS_REG);
    zv_mmio_write32(regs, KORVU_WINDOW_DATA, KORVU_CPU_ACCESS_OFF);
}

static const uint32_t halmi_windows[2] = {HALMI_REG_WINDOW, HALMI_REG_WINDOW_B};

/* The old values are kept in restore_data; a saved 0 is not written back,
 * so a second shutdown changes nothing. */
static void halmi_spi_up(pci_dev_table_t* hba, void* regs)
{
    for (unsigned k = 0; k < 2; k++) {
        hba->restore_data[k] = zv_mmio_read32(regs, halmi_windows[k]);
        zv_mmio_write32(regs, halmi_windows[k], HALMI_WINDOW_SPI);
    }
}

static void halmi_spi_down(pci_dev_table_t* hba, void* regs)
{
    for (unsigned k = 0; k < 2; k++) {
        if (hba->restore_data[k] != 0) {
            zv_mmio_write32(regs, halmi_windows[k], hba->restore_data[k]);
            hba->restore_data[k] = 0;
        }
    }
}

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

void zv_family_map_bars(pci_dev_table_t* hba, const zv_family_t* fam)
{
    hba->registers_bar = fam->reg_bar == ZV_NO_BAR ? nullptr : hba->bar[fam->reg_bar];
    hba->mapping_win_bar = fam->win_bar == ZV_NO_BAR ? nullptr : hba->bar[fam->win_bar];
}
