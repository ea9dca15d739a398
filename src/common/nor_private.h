/*
 * Parallel NOR drivers: helpers shared by the NOR window, the JEDEC driver,
 * the LUSKA interface and the HALMI driver.  Not part of the interface of
 * the NOR modules.
 */
#ifndef NOR_PRIVATE_H
#define NOR_PRIVATE_H

#include "uefi_nor.h"
#include "zv_funs.h"

/* Register offsets of the NOR window and of the indirect access pair. */
#define NOR_REG_INDIRECT_ADDR 0x00B8u
#define NOR_REG_INDIRECT_DATA 0x00BCu
#define NOR_REG_WIN_CTRL 0x8420u
#define NOR_REG_WIN_HIGH 0x8424u
#define NOR_REG_WIN_REMAP 0x8428u

/* Number of NOR chip descriptions: one per adapter record. */
#define NOR_INFO_SLOTS (ZV_MAX_ADAPTERS + 1)

/* True for the controllers whose registers and NOR memory are reached
 * through the indirect address/data pair. */
bool zv_nor_is_indirect(void* hba_ptr);

/* The adapter's slot (0 .. NOR_INFO_SLOTS - 1): its adapter_id. */
unsigned tavit_nor_slot(void* hba_ptr);

/* The NOR chip description of this adapter (each adapter has its own;
 * adapter 0's is tavit_norflash_info_ptr[0]). */
nor_flash_info_t* tavit_nor_info_of(void* hba_ptr);

/* The NOR chip description of the selected driver table, or null when no
 * table is selected or no chip is identified. */
nor_flash_info_t* tavit_nor_selected_info(void* hba_ptr);

/* Shared erase walk of the LUSKA and HALMI tables: every sector that the
 * range touches is erased once through the table's dev_sect_erase, at the
 * first address of the range inside it.  Returns 0, or -1 when an erase
 * fails. */
/* Puts the JEDEC chip back in read mode after a failed program or erase:
 * reset (leaves the error state), and with `bypass` the unlock-bypass exit. */
void tavit_samsung_back_to_read(void* hba_ptr, bool bypass);

int tavit_nor_erase_walk(void* hba_ptr, uint32_t blkaddr, uint32_t count, uint32_t size,
                         int (*sector_of)(void* hba_ptr, uint32_t addr));

#endif
