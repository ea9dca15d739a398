/*
 * Flash access: the HALMI byte-window NOR driver (CFI identification, fixed
 * delays) and its driver table.
 */
#ifndef TAVIT_NOR_HALMI_NOR_H
#define TAVIT_NOR_HALMI_NOR_H

#include "nor/nor.h"

int tavit_halmi_norflash_identify(void* hba_ptr);
int tavit_halmi_norflash_read_buf(void* hba_ptr, uint32_t Addr, void* Data, uint32_t count);
int tavit_halmi_norflash_sect_erase(void* hba_ptr, uint32_t blkaddr);
int tavit_halmi_norflash_chip_erase(void* hba_ptr);
/* The fixed wait of a sector erase (whole_chip 0) or of a chip erase. */
uint32_t tavit_halmi_erase_wait_ms(int whole_chip);
int tavit_halmi_norflash_write_buf(void* hba_ptr, uint32_t addr, void* ptr_data, uint32_t count);
int tavit_halmi_norflash_sector_base(void* hba_ptr, uint32_t addr);
uint32_t zv_pow(uint32_t x, uint32_t y);

int tavit_halmi_init(void* hba_ptr, void* ctl_ptr);
int tavit_halmi_shutdown(void* hba_ptr, void* ctl_ptr);
int tavit_halmi_read_buf(void* hba_ptr, uint32_t addr, void* data, uint32_t count);
int tavit_halmi_sect_erase(void* hba_ptr, uint32_t blkaddr);
int tavit_halmi_chip_erase(void* hba_ptr);
int tavit_halmi_write_buf(void* hba_ptr, uint32_t addr, void* data, uint32_t count);
int tavit_halmi_erase_buf(void* hba_ptr, uint32_t blkaddr, uint32_t count);
int tavit_halmi_get_sector_base(void* hba_ptr, uint32_t addr);
int tavit_halmi_erase_unit(void* hba_ptr, uint32_t addr, uint32_t* unit_start, uint32_t* unit_size);
void tavit_halmi_dev_info(void* hba_ptr);

#endif
