/*
 * Flash target interface: the bring-up routines of the detection rows (SPI on
 * chip select 1 with the register and window BARs of the family row; SPI,
 * then parallel NOR on chip select 0), the choice of the chip select that
 * commands work on, and the flash size.  The driver tables are filled here
 * with the SPI driver and the family row's NOR driver.
 */
#include "flash/target.h"
#include "family/family.h"
#include "nor/nor.h"
#include "spi/spi.h"
#include "tavit.h"

static pci_dev_table_t* adapter(void* hba_ptr)
{
    return static_cast<pci_dev_table_t*>(hba_ptr);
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

/* The bring-up of the adapters that may carry a parallel NOR flash on chip
 * select 0: the SPI side first, then the family row's NOR driver. */
int zv_ctl_luska_itf_initialize(void* hba_ptr)
{
    pci_dev_table_t* hba = static_cast<pci_dev_table_t*>(hba_ptr);
    command_parameters_t* cmd = zv_cmd(hba_ptr);
    target_interface_structure_t* cs0 = &hba->tar[DEVICE_ITEM_NORFLASH];
    const zv_family_t* fam = zv_family(hba);

    uint16_t detect_map_bit = 3;   /* bit 0: chip select 0 (NOR), bit 1: chip select 1 (SPI) */
    if (get_feature_configure(cmd, ZV_CMD_PARAMETERS_CHIP_SELSCT_ID))
        detect_map_bit = cmd->para_csid < 16 ? (uint16_t)(1u << cmd->para_csid) : 0;

    if (fam->nor_table == NULL) {
        clear_driver(cs0);
        hba->registers_bar = NULL;
        hba->mapping_win_bar = NULL;
        return -1;
    }
    if (detect_map_bit & 2u)
        (void)zv_ctl_itf_initialize(hba_ptr);
    if (detect_map_bit & 1u) {
        fam->nor_table(cs0);
        zv_family_map_bars(hba, fam);
    } else {
        cs0->dev_init = NULL;
    }

    if (cs0->dev_init == NULL || get_feature_configure(cmd, ZV_CMD_PARAMETERS_PCICFG_READ) ||
        get_feature_configure(cmd, ZV_CMD_PARAMETERS_PCICFG_WRITE) ||
        get_feature_configure(cmd, ZV_CMD_PARAMETERS_MEMORY_READ) ||
        get_feature_configure(cmd, ZV_CMD_PARAMETERS_MEMORY_WRITE))
        return 0;

    hba->tar_cs_ptr = cs0;
    (void)cs0->dev_init(hba_ptr, NULL);
    if (cs0->dev_identify_ptr == NULL) {
        if (!(fam->flags & ZV_FAMILY_QUIET))
            zv_printf("\nNo found any NOR Flash dev...%d\n", 1282);
        hba->tar_cs_ptr = NULL;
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
