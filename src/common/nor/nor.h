/*
 * Flash access, parallel NOR side: NOR window and indirect register access,
 * the JEDEC (16-bit, NOR command engine) driver with the NOR chip
 * description, and the LUSKA NOR interface.
 */
#ifndef TAVIT_NOR_NOR_H
#define TAVIT_NOR_NOR_H

#include "tavit.h"

/* The identified NOR chip. */
struct nor_flash_info_t {
    uint32_t id;              /* 0 = none identified */
    uint32_t size;
    uint32_t sec_size;
    uint32_t blk_size;
    uint32_t flags;
    uint8_t chip_sel;
    uint8_t write_buf_size;
    uint8_t type;
    uint8_t bus_width;
    uint8_t flash_cs;
    uint8_t reserved0[3];
    uint32_t reserved1;
};

extern nor_flash_info_t tavit_norflash_info_ptr[1];

/* ---- NOR window and indirect access ----------------------------------------- */

void zv_mm_w32(void* hba_ptr, uint32_t addr, uint32_t data);
uint32_t zv_mm_r32(void* hba_ptr, uint32_t addr);
uint32_t zv_nor_r32(void* hba_ptr, uint32_t addr);
void indirect_write_nor_reg32(void* hba_ptr, uint32_t addr, uint32_t data);
uint32_t indirect_read_nor_reg32(void* hba_ptr, uint32_t addr);
uint32_t indirect_read_nor_mem32(void* hba_ptr, uint32_t addr);
void zv_win_remap_setup(void* hba_ptr);
void ZV_SetPCIWinBase(void* hba_ptr, uint32_t addr);
void zv_set_pci_win_dev_cs(void* hba_ptr, uint32_t dev_cs);
int zv_win_remapper(void* hba_ptr, uint32_t addr);

/* ---- JEDEC NOR driver (NOR command engine) ---------------------------------- */

/* budget_ms: time the operation is given (0: one status read). */
int tavit_samsung_poll_sr(void* hba_ptr, uint32_t addr, uint32_t mask, uint32_t bit, uint32_t budget_ms);
void tavit_samsung_reset(void* hba_ptr);
int tavit_norflash_identify(void* hba_ptr);
int tavit_samsung_read_buf(void* hba_ptr, uint32_t Addr, void* Data, uint32_t count);
int tavit_samsung_sect_erase(void* hba_ptr, uint32_t blkaddr);
int tavit_samsung_chip_erase(void* hba_ptr);
int tavit_samsung_write_buf(void* hba_ptr, uint32_t addr, void* ptr_data, uint32_t count);
int tavit_norflash_sector_base(void* hba_ptr, uint32_t addr);

/* ---- LUSKA NOR interface --------------------------------------------------------- */

/* Fill chip select 0's driver table with the LUSKA (JEDEC engine) or the
 * HALMI (byte window) NOR driver: the family rows' NOR table fillers. */
void tavit_luska_fill_table(target_interface_structure_t* t);
void tavit_halmi_fill_table(target_interface_structure_t* t);
int tavit_luska_init(void* hba_ptr, void* ctl_ptr);
int tavit_luska_shutdown(void* hba_ptr, void* ctl_ptr);
int tavit_luska_read_buf(void* hba_ptr, uint32_t addr, void* data, uint32_t count);
int tavit_luska_sect_erase(void* hba_ptr, uint32_t blkaddr);
int tavit_luska_chip_erase(void* hba_ptr);
int tavit_luska_write_buf(void* hba_ptr, uint32_t addr, void* data, uint32_t count);
int tavit_luska_erase_buf(void* hba_ptr, uint32_t blkaddr, uint32_t count);
int tavit_luska_get_sector_base(void* hba_ptr, uint32_t addr);
int tavit_luska_erase_unit(void* hba_ptr, uint32_t addr, uint32_t* unit_start, uint32_t* unit_size);
void tavit_luska_dev_info(void* hba_ptr);

#endif
