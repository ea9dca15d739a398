/*
 * Device-level flash operations over the chosen chip select's driver table,
 * and the register services (BAR and configuration space).
 */
#ifndef TAVIT_FLASH_DEVICE_OPS_H
#define TAVIT_FLASH_DEVICE_OPS_H

#include "tavit.h"

int zv_wipe_whole_dev(void* hba_ptr);
int zv_erase_dev_by_sector(void* hba_ptr, uint32_t address, uint32_t count);
int zv_wipe_out_dev(void* hba_ptr, uint32_t address, uint32_t count);
int zv_erase_unit_at(void* hba_ptr, uint32_t address, uint32_t* start, uint32_t* size);
int zv_write_image_to_dev(void* hba_ptr, uint32_t address, void* _data_ptr, uint32_t count);
/* Programs `program` and reads the range back against `expect` (a step of
 * the write planner whose bytes already right are left out of the program:
 * they are 0xFF in `program`).  0 when the flash holds `expect`. */
int zv_program_and_verify(void* hba_ptr, uint32_t address, void* program, const void* expect, uint32_t count);
/* The block erase the chip offers beside its sector erase: its size (0 when
 * there is none) and the erase of the block holding address. */
uint32_t zv_block_erase_size(void* hba_ptr);
int zv_block_erase_dev(void* hba_ptr, uint32_t address);
int zv_read_image_from_dev(void* hba_ptr, uint32_t address, void* _data_ptr, uint32_t count);
void zv_access_bar_mem(void* hba_ptr, uint16_t type, uint32_t address, uint32_t value);
void zv_access_pcicfg_mem(void* hba_ptr, uint16_t type, uint32_t address, uint32_t value);

#endif
