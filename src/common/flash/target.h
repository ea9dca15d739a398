/*
 * Flash target interface: the bring-up routines that the detection rows name,
 * the chip select that commands work on, and the size of its chip.
 */
#ifndef TAVIT_FLASH_TARGET_H
#define TAVIT_FLASH_TARGET_H

#include "tavit.h"

/* Bring-up of chip select 1 (SPI): fills its driver table from the family
 * row, maps the register and window BARs and identifies the chip.  -1 when
 * the family has no SPI engine. */
int zv_ctl_itf_initialize(void* hba_ptr);

/* Bring-up of the adapters that may carry a parallel NOR flash: chip select
 * 1 as above, then chip select 0 with the family row's NOR driver (-csid
 * limits it to one of them).  -1 when the family has no NOR driver. */
int zv_ctl_luska_itf_initialize(void* hba_ptr);

/* The driver table commands work on: -csid, else the one chosen at
 * bring-up, else the family's default chip select. */
target_interface_structure_t* zv_get_default_flash_st(void* hba_ptr);

/* Size of the chip identified on that chip select; 0 when none is. */
uint32_t zv_get_flash_sz(void* hba_ptr);

#endif
