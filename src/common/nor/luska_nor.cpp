/*
 * LUSKA NOR interface: the NOR driver tables of the controllers that may
 * carry a parallel NOR flash on chip select 0 (LUSKA RAID and HALMI NVMe, and
 * the PIRTA family code), and the LUSKA NOR driver over the JEDEC driver.
 * Their bring-up routine, zv_ctl_luska_itf_initialize, is the target
 * interface's (flash/target.cpp).
 */
#include "family/family.h"
#include "nor/halmi_nor.h"
#include "nor/nor_private.h"

#define ENG_CONTROL 0xC950u

static const char k_no_interface[] = "No supported NOR Flash interface.\n";

/* ---- bring-up ----------------------------------------------------------------- */

static void clear_cs0_table(target_interface_structure_t* t)
{
    // Both fill functions start from an all-null table, so nothing of a previously installed
    // driver survives. Entries that neither fills, such as dev_block_erase and the two
    // tar_*_mm_fun pointers, stay null, and a caller has to test them before use. The identified
    // chip in dev_identify_ptr is not touched here.
    t->dev_init = NULL;
    t->dev_shutdown = NULL;
    t->dev_sect_erase = NULL;
    t->dev_block_erase = NULL;
    t->dev_chip_erase = NULL;
    t->dev_read_buf = NULL;
    t->dev_erase_buf = NULL;
    t->dev_erase_unit = NULL;
    t->dev_write_buf = NULL;
    t->dev_dump_info = NULL;
    t->tar_read_mm_fun = NULL;
    t->tar_write_mm_fun = NULL;
}

// Installing the table sends nothing to the chip. Until dev_init has identified one, the
// operations that need a chip return -1.
void tavit_luska_fill_table(target_interface_structure_t* t)
{
    clear_cs0_table(t);
    t->dev_init = tavit_luska_init;
    t->dev_shutdown = tavit_luska_shutdown;
    t->dev_sect_erase = tavit_luska_sect_erase;
    t->dev_chip_erase = tavit_luska_chip_erase;
    t->dev_read_buf = tavit_luska_read_buf;
    t->dev_erase_buf = tavit_luska_erase_buf;
    t->dev_erase_unit = tavit_luska_erase_unit;
    t->dev_write_buf = tavit_luska_write_buf;
    t->dev_dump_info = tavit_luska_dev_info;
}

void tavit_halmi_fill_table(target_interface_structure_t* t)
{
    clear_cs0_table(t);
    t->dev_init = tavit_halmi_init;
    t->dev_shutdown = tavit_halmi_shutdown;
    t->dev_sect_erase = tavit_halmi_sect_erase;
    t->dev_chip_erase = tavit_halmi_chip_erase;
    t->dev_read_buf = tavit_halmi_read_buf;
    t->dev_erase_buf = tavit_halmi_erase_buf;
    t->dev_erase_unit = tavit_halmi_erase_unit;
    t->dev_write_buf = tavit_halmi_write_buf;
    t->dev_dump_info = tavit_halmi_dev_info;
}

/* ---- bring-up and shutdown (the controller's preparation is the family row's) ---- */

int tavit_luska_init(void* hba_ptr, void* ctl_ptr)
{
    (void)ctl_ptr;
    pci_dev_table_t* hba = static_cast<pci_dev_table_t*>(hba_ptr);
    void* bar = hba->registers_bar;
    if (bar == NULL)
        return -1;   /* register BAR not mapped: no NOR access */

    const zv_family_t* fam = zv_family(hba);
    // The family hook runs before the first engine or window register is touched; a family without
    // one goes straight on.
    if (fam->nor_up != NULL)
        fam->nor_up(hba, bar);

    // Only direct controllers have a window to set up. Identification reads the chip's identifier
    // before any tavit_samsung_read_buf call, so the window has to be programmed here as well,
    // with the same three values that function writes.
    if (!zv_nor_is_indirect(hba_ptr)) {
        ZV_SetPCIWinBase(hba_ptr, 0);
        zv_set_pci_win_dev_cs(hba_ptr, 0);
        zv_mm_w32(hba_ptr, NOR_REG_WIN_CTRL, 0x1000u);
        zv_mm_w32(hba_ptr, NOR_REG_WIN_HIGH, 0);
        zv_mm_w32(hba_ptr, NOR_REG_WIN_REMAP, 0xFC000001u);
    }

    // Bits 0 and 1 are set and stay set, while bit 4 is raised for 10 microseconds and then
    // dropped. A register that reads 0 is written 0x13, then 0x03.
    uint32_t v = zv_mm_r32(hba_ptr, ENG_CONTROL) | 3u;
    zv_mm_w32(hba_ptr, ENG_CONTROL, v | 0x10u);
    uefi_stall_micro_second(10);
    zv_mm_w32(hba_ptr, ENG_CONTROL, v);

    // Comes last because identification already plays its reset and autoselect commands on the
    // engine prepared above. On success it has set dev_identify_ptr, which the other operations
    // check.
    return tavit_norflash_identify(hba_ptr) == 0 ? 0 : -1;
}

int tavit_luska_shutdown(void* hba_ptr, void* ctl_ptr)
{
    (void)ctl_ptr;
    pci_dev_table_t* hba = static_cast<pci_dev_table_t*>(hba_ptr);
    if (hba->tar_cs_ptr == NULL) {
        zv_printf("%s", k_no_interface);
        return -1;
    }
    // Without an identified chip the shutdown counts as done: no reset is sent and nor_down is not
    // called.
    if (hba->tar_cs_ptr->dev_identify_ptr == NULL)
        return 0;
    if (!zv_nor_is_indirect(hba_ptr))
        zv_set_pci_win_dev_cs(hba_ptr, 0);
    // The reset is played by the engine, so it goes out before the family hook takes the
    // controller down.
    tavit_samsung_reset(hba_ptr);
    const zv_family_t* fam = zv_family(hba);
    if (fam->nor_down != NULL)
        fam->nor_down(hba, hba->registers_bar);
    return 0;
}

/* ---- table operations ------------------------------------------------------------ */

/* The two checks that open every operation: the identified chip of the
 * selected table, or null (after the message when no table is selected). */
static nor_flash_info_t* luska_checked_info(void* hba_ptr)
{
    pci_dev_table_t* hba = static_cast<pci_dev_table_t*>(hba_ptr);
    if (hba->tar_cs_ptr == NULL) {
        zv_printf("%s", k_no_interface);
        return NULL;
    }
    // Null here means that no chip is identified, and nothing is printed for it.
    return tavit_nor_selected_info(hba_ptr);
}

int tavit_luska_read_buf(void* hba_ptr, uint32_t addr, void* data, uint32_t count)
{
    if (luska_checked_info(hba_ptr) == NULL)
        return -1;
    return tavit_samsung_read_buf(hba_ptr, addr, data, count);
}

int tavit_luska_sect_erase(void* hba_ptr, uint32_t blkaddr)
{
    if (luska_checked_info(hba_ptr) == NULL)
        return -1;
    if (!zv_nor_is_indirect(hba_ptr))
        zv_set_pci_win_dev_cs(hba_ptr, 0);
    // The sector address is a byte address; jedec_cycles halves it for the 16-bit bus, so 0x10000
    // goes out as 0x8000.
    if (tavit_samsung_sect_erase(hba_ptr, blkaddr) != 0) {
        zv_printf("\nNOR Flash erase at %08lx did not complete in its time.\n", (unsigned long)blkaddr);
        // False because an erase never enters unlock-bypass mode, so a reset is enough.
        tavit_samsung_back_to_read(hba_ptr, false);
        return -1;
    }
    return 0;
}

int tavit_luska_chip_erase(void* hba_ptr)
{
    if (luska_checked_info(hba_ptr) == NULL)
        return -1;
    if (!zv_nor_is_indirect(hba_ptr))
        zv_set_pci_win_dev_cs(hba_ptr, 0);
    tavit_samsung_reset(hba_ptr);
    if (tavit_samsung_chip_erase(hba_ptr) != 0) {
        zv_printf("\nNOR Flash chip erase did not complete in its time.\n");
        tavit_samsung_back_to_read(hba_ptr, false);
        return -1;
    }
    return 0;
}

int tavit_luska_write_buf(void* hba_ptr, uint32_t addr, void* data, uint32_t count)
{
    nor_flash_info_t* info = luska_checked_info(hba_ptr);
    if (info == NULL)
        return -1;
    // This test has to precede the clipping below, where info->size - addr would wrap for an
    // address past the end.
    if (addr >= info->size)
        return count == 0 ? 0 : -1;   /* nothing of the range lies on the chip */
    // The sum is taken in 64 bits so that a large count cannot wrap past the check. On a chip of
    // 0x800000 bytes, a write of 0x20 bytes at 0x7FFFF0 is cut to 0x10; the rest is dropped and
    // the call can still return 0.
    if ((uint64_t)addr + count >= info->size)
        count = info->size - addr;
    if (!zv_nor_is_indirect(hba_ptr))
        zv_set_pci_win_dev_cs(hba_ptr, 0);
    if (tavit_samsung_write_buf(hba_ptr, addr, data, count) != 0) {
        // A failed program returns with the chip still in unlock-bypass mode, hence true: the
        // bypass exit follows if the reset completes.
        tavit_samsung_back_to_read(hba_ptr, true);
        return -1;
    }
    return 0;
}

int tavit_luska_get_sector_base(void* hba_ptr, uint32_t addr)
{
    nor_flash_info_t* info = luska_checked_info(hba_ptr);
    if (info == NULL)
        return -1;
    // The result is a block number, not an address: in the bottom boot layout, address 0x10000 is
    // block 8.
    return tavit_norflash_sector_base(hba_ptr, addr);
}

/* The reach of an erase at `addr` on the identified chip (the table's
 * dev_erase_unit); asks nothing of the chip and prints nothing. */
int tavit_luska_erase_unit(void* hba_ptr, uint32_t addr, uint32_t* unit_start, uint32_t* unit_size)
{
    nor_flash_info_t* info = tavit_nor_selected_info(hba_ptr);
    // The id test matters because tavit_jedec_layout answers an unknown identifier with the top
    // boot layout. On -1 the two outputs are left unwritten.
    if (info == NULL || info->id == 0)
        return -1;
    (void)nor_layout_block(tavit_jedec_layout(info->id), addr, unit_start, unit_size);
    return 0;
}

/* ---- erase ---------------------------------------------------------------------------- */

int tavit_luska_erase_buf(void* hba_ptr, uint32_t blkaddr, uint32_t count)
{
    nor_flash_info_t* info = luska_checked_info(hba_ptr);
    pci_dev_table_t* hba = static_cast<pci_dev_table_t*>(hba_ptr);
    // A non-null info implies that tar_cs_ptr is set, so the order of the two tests keeps the
    // dereference valid.
    if (info == NULL || hba->tar_cs_ptr->dev_sect_erase == NULL)
        return -1;
    tavit_samsung_reset(hba_ptr);
    // The walk gets the chip size and the function that numbers its blocks.
    return tavit_nor_erase_walk(hba_ptr, blkaddr, count, info->size, tavit_luska_get_sector_base);
}

void tavit_luska_dev_info(void* hba_ptr)
{
    pci_dev_table_t* hba = static_cast<pci_dev_table_t*>(hba_ptr);
    // Checked separately because tavit_nor_selected_info returns null both for a missing table and
    // for a missing chip, and the two get different messages.
    if (hba->tar_cs_ptr == NULL) {
        zv_printf("%s", k_no_interface);
        return;
    }
    nor_flash_info_t* info = tavit_nor_selected_info(hba_ptr);
    if (info == NULL) {
        zv_printf("No detected any SPI Flash chip.\n");
        return;
    }
    zv_printf("NOR FLASH Chip Whole Size=%lX, ", (unsigned long)info->size);
    zv_printf("ID[%08lX].", (unsigned long)info->id);
    zv_printf("\n");
}
