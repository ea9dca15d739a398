/*
 * NOR address window and indirect register access.
 *
 * Every 32-bit register access of the NOR command engine and every 32-bit
 * read of NOR memory is routed here: straight through the mapped BARs, or,
 * on the indirect-access controllers, through the address/data register
 * pair at 0xB8/0xBC of the register BAR.  The window operations program the
 * window control and remap registers; the segment remapper keeps a one-entry
 * cache of the 16 KiB segment last mapped.
 */
#include "family/family.h"
#include "nor/nor_private.h"

/* Last 16 KiB segment programmed by zv_win_remapper; no segment base has
 * its 14 low bits set, so the first call always programs the hardware. */
static uint32_t last_seg = 0xFFFFFFFFu;

#define NOR_SEG_MASK 0xFFFFC000u
#define NOR_REMAP_FIXED 0xFC000000u

/* The family row names the devices (nor_indirect_devices). */
bool zv_nor_is_indirect(void* hba_ptr)
{
    const pci_dev_table_t* hba = static_cast<const pci_dev_table_t*>(hba_ptr);
    const zv_family_t* fam = zv_family(hba);
    if (fam->nor_indirect_devices == NULL || hba->vendor_id != fam->nor_indirect_vendor)
        return false;
    for (const uint16_t* d = fam->nor_indirect_devices; *d != 0; d++) {
        if (*d == hba->device_id)
            return true;
    }
    return false;
}

static void* reg_bar(void* hba_ptr)
{
    return static_cast<pci_dev_table_t*>(hba_ptr)->registers_bar;
}

void indirect_write_nor_reg32(void* hba_ptr, uint32_t addr, uint32_t data)
{
    void* bar = reg_bar(hba_ptr);
    zv_mmio_write32(bar, NOR_REG_INDIRECT_ADDR, addr);
    zv_mmio_write32(bar, NOR_REG_INDIRECT_DATA, data);
}

uint32_t indirect_read_nor_reg32(void* hba_ptr, uint32_t addr)
{
    void* bar = reg_bar(hba_ptr);
    zv_mmio_write32(bar, NOR_REG_INDIRECT_ADDR, addr);
    return zv_mmio_read32(bar, NOR_REG_INDIRECT_DATA);
}

uint32_t indirect_read_nor_mem32(void* hba_ptr, uint32_t addr)
{
    void* bar = reg_bar(hba_ptr);
    zv_mmio_write32(bar, NOR_REG_INDIRECT_ADDR, addr | 0x80000000u);
    uefi_stall_micro_second(1);
    return zv_mmio_read32(bar, NOR_REG_INDIRECT_DATA);
}

void zv_mm_w32(void* hba_ptr, uint32_t addr, uint32_t data)
{
    if (zv_nor_is_indirect(hba_ptr)) {
        indirect_write_nor_reg32(hba_ptr, addr, data);
        return;
    }
    zv_mmio_write32(reg_bar(hba_ptr), addr, data);
}

uint32_t zv_mm_r32(void* hba_ptr, uint32_t addr)
{
    if (zv_nor_is_indirect(hba_ptr))
        return indirect_read_nor_reg32(hba_ptr, addr);
    return zv_mmio_read32(reg_bar(hba_ptr), addr);
}

uint32_t zv_nor_r32(void* hba_ptr, uint32_t addr)
{
    if (zv_nor_is_indirect(hba_ptr))
        return indirect_read_nor_mem32(hba_ptr, addr);
    void* win = static_cast<pci_dev_table_t*>(hba_ptr)->mapping_win_bar;
    if (win == NULL)
        return 0xFFFFFFFFu;   /* no window: nothing drives the bus */
    return zv_mmio_read32(win, addr);
}

void zv_win_remap_setup(void* hba_ptr)
{
    zv_mm_w32(hba_ptr, NOR_REG_WIN_REMAP, NOR_REMAP_FIXED | 1u);
    (void)zv_mm_r32(hba_ptr, NOR_REG_WIN_REMAP);
}

void ZV_SetPCIWinBase(void* hba_ptr, uint32_t addr)
{
    (void)addr;   /* the window always starts at NOR address 0 */
    zv_win_remap_setup(hba_ptr);
}

void zv_set_pci_win_dev_cs(void* hba_ptr, uint32_t dev_cs)
{
    (void)dev_cs;   /* the NOR flash is always on chip select 0 */
    zv_mm_w32(hba_ptr, NOR_REG_WIN_CTRL, 0x3001u);
}

/* Part of the NOR window interface; no driver of today calls it. */
int zv_win_remapper(void* hba_ptr, uint32_t addr)
{
    uint32_t cur_seg = addr & NOR_SEG_MASK;
    if (cur_seg == last_seg)
        return 0;
    zv_mm_w32(hba_ptr, NOR_REG_WIN_REMAP, NOR_REMAP_FIXED | (cur_seg & NOR_SEG_MASK) | 1u);
    (void)zv_mm_r32(hba_ptr, NOR_REG_WIN_REMAP);
    last_seg = cur_seg;
    return 0;
}
