/*
 * Flash target interface: the SPI bring-up of chip select 1 with the register
 * and window BARs of the family row, the choice of the chip select that
 * commands work on, the flash size, and the register accessors of the SPI
 * engines that the family rows name.
 */
#include "family.h"
#include "tavit.h"
#include "uefi_nor.h"
#include "uefi_spi.h"

static pci_dev_table_t* adapter(void* hba_ptr)
{
    return static_cast<pci_dev_table_t*>(hba_ptr);
}

/* ---- register accessors ------------------------------------------------------------ */

/* KORVU and PIRTA reach their engines through the indirect window of the
 * register BAR; SOVRA and LUSKA have them at a fixed base; HALMI behind its
 * window at 0x8000 (the engine offsets carry that). */

/* An unmapped register BAR reads as all ones (no device) and ignores writes. */
static uint32_t reg_read(void* hba_ptr, uint32_t off)
{
    void* bar = adapter(hba_ptr)->registers_bar;
    return bar ? zv_mmio_read32(bar, off) : 0xFFFFFFFFu;
}

static void reg_write(void* hba_ptr, uint32_t off, uint32_t data)
{
    void* bar = adapter(hba_ptr)->registers_bar;
    if (bar) zv_mmio_write32(bar, off, data);
}

static uint32_t korvu_window(void* hba_ptr, uint32_t addr)
{
    if (zv_family(hba_ptr)->flags & ZV_FAMILY_WINDOW_PLAIN) return addr;
    return addr | KORVU_SEL_SPI;
}

uint32_t korvu_read_spi_reg(void* hba_ptr, uint32_t addr)
{
    reg_write(hba_ptr, KORVU_WINDOW_ADDR, korvu_window(hba_ptr, addr));
    return reg_read(hba_ptr, KORVU_WINDOW_DATA);
}

void korvu_write_spi_reg(void* hba_ptr, uint32_t addr, uint32_t data)
{
    reg_write(hba_ptr, KORVU_WINDOW_ADDR, korvu_window(hba_ptr, addr));
    reg_write(hba_ptr, KORVU_WINDOW_DATA, data);
}

/* Offered with the window accessors for service use; no command calls it. */
void korvu_write_ahb_reg(void* hba_ptr, uint32_t addr, uint32_t data)
{
    reg_write(hba_ptr, KORVU_WINDOW_ADDR, addr | KORVU_SEL_AHB);
    reg_write(hba_ptr, KORVU_WINDOW_DATA, data);
}

uint32_t sovra_read_spi_reg(void* hba_ptr, uint32_t off)
{
    return reg_read(hba_ptr, SOVRA_SPI_BASE + off);
}

void sovra_write_spi_reg(void* hba_ptr, uint32_t off, uint32_t data)
{
    reg_write(hba_ptr, SOVRA_SPI_BASE + off, data);
}

uint32_t luska_read_spi_reg(void* hba_ptr, uint32_t off)
{
    return reg_read(hba_ptr, LUSKA_SPI_BASE + off);
}

void luska_write_spi_reg(void* hba_ptr, uint32_t off, uint32_t data)
{
    reg_write(hba_ptr, LUSKA_SPI_BASE + off, data);
}

uint32_t halmi_read_spi_reg(void* hba_ptr, uint32_t addr)
{
    return reg_read(hba_ptr, addr);
}

void halmi_write_spi_reg(void* hba_ptr, uint32_t addr, uint32_t data)
{
    reg_write(hba_ptr, addr, data);
}

/* ---- bring-up ------------------------------------------------------------------------ */

static void install_spi_driver(target_interface_structure_t* t)
{
    t->dev_init = spi_init;
    t->dev_shutdown = spi_shutdown;
    t->dev_sect_erase = spi_sect_erase;
    t->dev_block_erase = spi_block_erase;
    t->dev_chip_erase = spi_chip_erase;
    t->dev_read_buf = spi_read_buf;
    t->dev_erase_buf = spi_erase_buf;
    t->dev_write_buf = spi_write_buf;
    t->dev_dump_info = spi_dev_info;
}

static void clear_driver(target_interface_structure_t* t)
{
    t->tar_read_mm_fun = nullptr;
    t->tar_write_mm_fun = nullptr;
    t->dev_init = nullptr;
    t->dev_shutdown = nullptr;
    t->dev_sect_erase = nullptr;
    t->dev_block_erase = nullptr;
    t->dev_chip_erase = nullptr;
    t->dev_read_buf = nullptr;
    t->dev_erase_buf = nullptr;
    t->dev_write_buf = nullptr;
    t->dev_dump_info = nullptr;
    t->dev_erase_unit = nullptr;
}

int zv_ctl_itf_initialize(void* hba_ptr)
{
    pci_dev_table_t* hba = adapter(hba_ptr);
    target_interface_structure_t* t = &hba->tar[DEVICE_ITEM_SPIFLASH];
    const zv_family_t* fam = zv_family(hba);

    if (fam->spi_read == nullptr) {
        clear_driver(t);
        hba->registers_bar = nullptr;
        hba->mapping_win_bar = nullptr;
        return -1;
    }
    t->tar_read_mm_fun = fam->spi_read;
    t->tar_write_mm_fun = fam->spi_write;
    zv_family_map_bars(hba, fam);
    install_spi_driver(t);

    if (t->dev_init && !zv_feature(zv_cmd(hba_ptr), ZV_CMD_PARAMETERS_PCICFG_READ) &&
        !zv_feature(zv_cmd(hba_ptr), ZV_CMD_PARAMETERS_PCICFG_WRITE) &&
        !zv_feature(zv_cmd(hba_ptr), ZV_CMD_PARAMETERS_MEMORY_READ) &&
        !zv_feature(zv_cmd(hba_ptr), ZV_CMD_PARAMETERS_MEMORY_WRITE)) {
        hba->tar_cs_ptr = t;
        if (hba->registers_bar)
            t->dev_init(hba_ptr, nullptr);
        else
            zv_printf("The register BAR %d of this adapter is not mapped.\n", (int)fam->reg_bar);
        if (!t->dev_identify_ptr) {
            if (!(fam->flags & ZV_FAMILY_QUIET)) zv_printf("\nNo found any SPI Flash dev...%d\n", 1872);
            hba->tar_cs_ptr = nullptr;
        }
    }
    return 0;
}

/* ---- chip-select choice and flash size ----------------------------------------- */

target_interface_structure_t* zv_get_default_flash_st(void* hba_ptr)
{
    pci_dev_table_t* hba = adapter(hba_ptr);
    if (!hba->tar_cs_ptr)
        hba->tar_cs_ptr = &hba->tar[zv_family(hba)->default_cs];
    if (zv_feature(zv_cmd(hba_ptr), ZV_CMD_PARAMETERS_CHIP_SELSCT_ID)) {
        /* The parser admits only chip selects 0 and 1. */
        uint16_t cs = zv_cmd(hba_ptr)->para_csid;
        if (cs < DEVICE_ITEM_MAX) hba->tar_cs_ptr = &hba->tar[cs];
    }
    return hba->tar_cs_ptr;
}

uint32_t zv_get_flash_sz(void* hba_ptr)
{
    target_interface_structure_t* t = zv_get_default_flash_st(hba_ptr);
    if (!t->dev_identify_ptr) return 0;
    if (t->dev_type == DEVICE_ITEM_NORFLASH) return static_cast<nor_flash_info_t*>(t->dev_identify_ptr)->size;
    if (t->dev_type == DEVICE_ITEM_SPIFLASH) return static_cast<spi_flash_info_t*>(t->dev_identify_ptr)->size;
    return 0;
}
