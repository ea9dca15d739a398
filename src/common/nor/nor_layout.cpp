/*
 * Parallel NOR erase regions: the one walk over a chip's erase-block layout
 * (the JEDEC chip table's layouts and the regions of a CFI query), and the
 * erase walk of the NOR driver tables.
 */
#include "nor/nor_private.h"

uint32_t nor_layout_block(const nor_layout_t* layout, uint32_t addr, uint32_t* unit_start, uint32_t* unit_size)
{
    uint32_t base = 0;
    const nor_region_t* r;
    for (uint32_t i = 0;;) {
        r = &layout->region[i];
        if ((addr - base) / r->size < r->blocks || ++i == layout->regions)
            break;   /* in this region, or past the last one: its blocks continue */
        base += r->blocks * r->size;
    }
    uint32_t off = addr - base;
    uint32_t lo = addr - off % r->size;
    uint64_t hi = (uint64_t)lo + r->size;
    if (layout->reach != 0) {
        /* the block together with the aligned window of `reach` around it */
        uint32_t w = addr - addr % layout->reach;
        if (w < lo)
            lo = w;
        if ((uint64_t)w + layout->reach > hi)
            hi = (uint64_t)w + layout->reach;
    }
    *unit_start = lo;
    *unit_size = (uint32_t)(hi - lo);
    return r->first + off / r->size;
}

/* Every numbering in use is constant over aligned 256-byte pieces (sector
 * boundaries are multiples of 256), so the walk asks once per piece: the
 * same sectors are erased at the same addresses as with a byte-by-byte walk
 * at a small fraction of the cost. */
#define NOR_WALK_STEP 0x100u

int tavit_nor_erase_walk(void* hba_ptr, uint32_t blkaddr, uint32_t count, uint32_t size,
                         int (*sector_of)(void* hba_ptr, uint32_t addr))
{
    target_interface_structure_t* t = static_cast<pci_dev_table_t*>(hba_ptr)->tar_cs_ptr;
    uint64_t end = (uint64_t)blkaddr + count;
    if (end > size)
        end = size;
    int last = -1;
    zv_progress_start(blkaddr, end);
    for (uint64_t a = blkaddr; a < end; a = (a | (NOR_WALK_STEP - 1u)) + 1u) {
        int s = sector_of(hba_ptr, (uint32_t)a);
        if (s == -1 || s == last)
            continue;
        /* looked at before each sector: everything below a is erased */
        if (zv_break_requested()) {
            zv_break_stop_at((uint32_t)a);
            return 0;   /* the caller sees the break remembered */
        }
        if (t->dev_sect_erase(hba_ptr, (uint32_t)a) != 0)
            return -1;
#ifdef ZV_DOS_MESSAGES
        if (zv_is_console(1))
            zv_printf("\rErase block %lx\n", (unsigned long)(unsigned)s);   /* a line per sector */
        else
            zv_progress_step(static_cast<uint32_t>(a), "Erase block %lx", (unsigned long)(unsigned)s);
#else
        if (zv_is_console(1))
            zv_printf("\r                                                        ");
        zv_progress_step(static_cast<uint32_t>(a), "Erase block %lx", (unsigned long)(unsigned)s);
#endif
        last = s;
    }
    return 0;
}
