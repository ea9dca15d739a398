/*
 * Parallel NOR drivers: helpers shared by the NOR window, the JEDEC driver,
 * the LUSKA interface and the HALMI driver.  Not part of the interface of
 * the NOR modules.
 */
#ifndef TAVIT_NOR_NOR_PRIVATE_H
#define TAVIT_NOR_NOR_PRIVATE_H

#include "nor/nor.h"
#include "lib/support.h"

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

/* Puts the JEDEC chip back in read mode after a failed program or erase:
 * reset (leaves the error state), and with `bypass` the unlock-bypass exit. */
void tavit_samsung_back_to_read(void* hba_ptr, bool bypass);

/* ---- erase regions ---------------------------------------------------------- */

/* A run of equal erase blocks, in address order. */
struct nor_region_t {
    uint32_t blocks;
    uint32_t size;    /* bytes per block: what the driver erases (and numbers) */
    uint32_t first;   /* number of the region's first block ("Erase block %lx") */
};

#define NOR_MAX_REGIONS 4

/* The erase-block layout of a chip.  Past the last region, blocks of the
 * last region's size continue its numbering.  The erase unit answered for
 * an address (what the planner keeps around a partly written block) is the
 * block together with the window of `reach` bytes, aligned to its size,
 * that holds the address; `reach` 0: the block alone.  The unit must cover
 * what an erase may take with it: for an identifier made under several
 * layouts a block of this layout may be part of a larger sector on the chip
 * at hand.  The boot-block layouts and the CFI query's layouts keep the
 * 64 KiB the tool has always kept around a boot block; answering the block
 * alone would take fewer reads and programs, a change of behaviour of its
 * own. */
struct nor_layout_t {
    uint32_t regions;   /* 1 .. NOR_MAX_REGIONS */
    uint32_t reach;
    nor_region_t region[NOR_MAX_REGIONS];
};

/* The one region walk: the number of the block that holds `addr` (the
 * sector number the erase walk prints), and what an erase of that block may
 * take with it: [*unit_start, *unit_start + *unit_size). */
uint32_t nor_layout_block(const nor_layout_t* layout, uint32_t addr, uint32_t* unit_start, uint32_t* unit_size);

/* Shared erase walk of the LUSKA and HALMI tables: every sector that the
 * range touches is erased once through the table's dev_sect_erase, at the
 * first address of the range inside it.  Returns 0, or -1 when an erase
 * fails. */
int tavit_nor_erase_walk(void* hba_ptr, uint32_t blkaddr, uint32_t count, uint32_t size,
                         int (*sector_of)(void* hba_ptr, uint32_t addr));

/* ---- JEDEC command layer -------------------------------------------------------- */

/* The command sequences of the JEDEC parallel NOR chips, written once; a
 * back end (the NOR command engine, the HALMI byte window) plays the cycles
 * on its bus. */
enum jedec_op_t {
    JEDEC_RESET,           /* back to read mode */
    JEDEC_AUTOSELECT,      /* identifier mode */
    JEDEC_CFI_QUERY,       /* query mode */
    JEDEC_UNLOCK_BYPASS,   /* enter unlock bypass */
    JEDEC_BYPASS_EXIT,     /* leave unlock bypass */
    JEDEC_PROGRAM,         /* one bus word at the target */
    JEDEC_SECTOR_ERASE,    /* the sector holding the target */
    JEDEC_CHIP_ERASE,
};

/* How a chip is wired to a back end's bus. */
struct jedec_bus_t {
    uint16_t unlock1;          /* bus address of the first and third unlock cycles */
    uint16_t unlock2;          /* bus address of the second */
    uint8_t width;             /* bytes per bus word: target bus address = byte address / width */
    uint8_t reset_unlocked;    /* reset: unlock cycles, then 0xF0 at unlock1; else 0xF0 at 0 */
};

struct jedec_cycle_t {
    uint32_t addr;     /* bus address */
    uint16_t data;
    uint8_t target;    /* 1: the cycle at the target address (always the last) */
    uint8_t reserved;
};

#define JEDEC_MAX_CYCLES 6

/* Fills `out` with the bus cycles of `op` and returns their number;
 * `target` (a byte address) and `data` are used by the program and the
 * sector erase. */
unsigned jedec_cycles(const jedec_bus_t* bus, jedec_op_t op, uint32_t target, uint32_t data,
                      jedec_cycle_t* out);

/* The erase layout of a JEDEC identifier (the top-boot one for an
 * identifier not in the chip table). */
const nor_layout_t* tavit_jedec_layout(uint32_t id);

#endif
