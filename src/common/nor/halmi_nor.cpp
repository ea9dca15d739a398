/*
 * HALMI NOR flash driver: a byte-wide parallel NOR chip (JEDEC commands,
 * CFI query) in the register BAR of the HALMI NVMe controllers, driven by
 * byte stores and loads, a movable 16 KiB window and fixed delays; and the
 * HALMI driver table.
 *
 * BAR layout: 0x4000 + a reaches flash byte a below 0x4000 (command cycles,
 * query data); 0x8000 + (a & 0x3FFF) reaches flash byte a through the
 * window; 0x014C selects the window's 16 KiB segment.
 */
#include "nor/halmi_nor.h"
#include "family/family.h"
#include "nor/nor_private.h"

#define HALMI_CMD_BASE 0x4000u
#define HALMI_WIN_MASK 0x3FFFu
#define HALMI_SEG_MASK 0xFFFFC000u

static const char k_no_interface[] = "No supported NOR Flash interface.\n";

/* Erase-block layout of each adapter's chip, as its query lists it
 * (regions 0: no chip identified). */
static nor_layout_t g_halmi_geometry[NOR_INFO_SLOTS];

static void* halmi_bar(void* hba_ptr)
{
    return static_cast<pci_dev_table_t*>(hba_ptr)->registers_bar;
}

/* ---- command cycles and window --------------------------------------------------- */

/* The chip in byte mode: unlock cycles at byte addresses 0xAAA / 0x555, the
 * reset after the unlock cycles. */
static const jedec_bus_t k_halmi_bus = {0xAAA, 0x555, 1, 1};

static void halmi_select_window(void* bar, uint32_t a)
{
    uint32_t w = 0xF0000000u + (a & HALMI_SEG_MASK);
    if (zv_mmio_read32(bar, HALMI_REG_WINDOW) != w) {
        zv_mmio_write32(bar, HALMI_REG_WINDOW, w);
        uefi_stall_micro_second(200);
    }
}

/* Plays a JEDEC command by byte stores: command cycles at 0x4000 + their
 * address, the cycle at the target through the window. */
static void halmi_run(void* bar, jedec_op_t op, uint32_t target, uint8_t data)
{
    jedec_cycle_t c[JEDEC_MAX_CYCLES];
    unsigned n = jedec_cycles(&k_halmi_bus, op, target, data, c);
    for (unsigned i = 0; i < n; i++) {
        if (c[i].target) {
            halmi_select_window(bar, c[i].addr);
            zv_mmio_write8(bar, HALMI_WIN_BASE + (c[i].addr & HALMI_WIN_MASK), (uint8_t)c[i].data);
        } else {
            zv_mmio_write8(bar, HALMI_CMD_BASE + c[i].addr, (uint8_t)c[i].data);
        }
    }
}

static void halmi_reset(void* bar)
{
    halmi_run(bar, JEDEC_RESET, 0, 0);
}

/*
 * After the fixed wait of a program or erase, makes sure the chip has
 * finished: while an embedded operation runs, reads return status with DQ6
 * toggling from read to read, and the chip ignores every command (the next
 * erase or program would be lost).  Polls every `step_us` for up to
 * `budget_ms` (a break is remembered, the wait goes on: the operation in
 * flight ends before the command stops).  0 = done, -1 = the chip reported a
 * failed operation (DQ5) or is still busy.  A chip within the fixed waits is
 * seen ready at the first check.
 */
static int halmi_wait_ready(void* bar, uint32_t a, unsigned long step_us, uint32_t budget_ms)
{
    uint32_t off = HALMI_WIN_BASE + (a & HALMI_WIN_MASK);
    zv_wait_t w;
    zv_wait_begin(&w, budget_ms);
    for (;;) {
        uint8_t s1 = zv_mmio_read8(bar, off);
        uint8_t s2 = zv_mmio_read8(bar, off);
        if (((s1 ^ s2) & 0x40) == 0)
            return 0;
        if (s2 & 0x20) {
            s1 = zv_mmio_read8(bar, off);
            s2 = zv_mmio_read8(bar, off);
            return ((s1 ^ s2) & 0x40) == 0 ? 0 : -1;
        }
        zv_break_note();
        uefi_stall_micro_second(step_us);
        if (zv_wait_over(&w))
            return -1;
    }
}

/* Extra time allowed beyond the fixed waits, in milliseconds. */
#define HALMI_PROGRAM_MS 1u
#define HALMI_SECTOR_MS 30000u
#define HALMI_CHIP_MS 300000u
/* The fixed waits after an erase command, before the chip is looked at. */
#define HALMI_SECTOR_WAIT_MS 500u
#define HALMI_CHIP_WAIT_MS 8000u

static uint8_t halmi_query(void* bar, uint32_t n)
{
    return zv_mmio_read8(bar, HALMI_CMD_BASE + 2u * n);
}

/* ---- chip level ---------------------------------------------------------------------- */

uint32_t zv_pow(uint32_t x, uint32_t y)
{
    uint32_t r = 1;
    while (y-- > 0)
        r *= x;
    return r;
}

int tavit_halmi_norflash_identify(void* hba_ptr)
{
    pci_dev_table_t* hba = static_cast<pci_dev_table_t*>(hba_ptr);
    target_interface_structure_t* t = hba->tar_cs_ptr;
    void* bar = halmi_bar(hba_ptr);
    nor_flash_info_t* info = tavit_nor_info_of(hba_ptr);
    nor_layout_t* l = &g_halmi_geometry[tavit_nor_slot(hba_ptr)];

    if (t == NULL || bar == NULL)
        return -1;

    halmi_reset(bar);
    halmi_run(bar, JEDEC_CFI_QUERY, 0, 0);
    t->dev_identify_ptr = info;

    uint8_t q10 = halmi_query(bar, 0x10), q11 = halmi_query(bar, 0x11), q12 = halmi_query(bar, 0x12);
    uint32_t ident = (uint32_t)q10 | (uint32_t)q11 << 8 | (uint32_t)q12 << 16 |
                     (uint32_t)halmi_query(bar, 0x15) << 24;
    uint32_t sec_size = ((uint32_t)halmi_query(bar, 0x2F) | (uint32_t)halmi_query(bar, 0x30) << 8) * 256u;

    /* A query without an erase-block size cannot number sectors: such a
     * chip is not identified. */
    if (q10 == 'Q' && q11 == 'R' && q12 == 'Y' && sec_size != 0) {
        info->id = ident;
        info->size = zv_pow(2, halmi_query(bar, 0x27));
        info->sec_size = sec_size;
        info->write_buf_size = 32;
        info->bus_width = 1;

        /* All erase-block regions, so that boot blocks smaller than the
         * first region's blocks are numbered (and erased) one by one. */
        uint32_t n = halmi_query(bar, 0x2C);
        /* Without a usable list: numbered by the first region's blocks.
         * Either way the 64 KiB around a block is kept with it (which also
         * covers blocks a list that could not be used leaves unknown). */
        l->regions = 1;
        l->reach = 0x10000u;
        l->region[0].size = sec_size;
        l->region[0].first = 0;
        if (n >= 2 && n <= NOR_MAX_REGIONS) {
            bool ok = true;
            uint32_t first = 0;
            for (uint32_t i = 0; i < n; i++) {
                uint32_t o = 0x2D + 4 * i;   /* region 0's block size is sec_size */
                nor_region_t* r = &l->region[i];
                r->blocks = ((uint32_t)halmi_query(bar, o) | (uint32_t)halmi_query(bar, o + 1) << 8) + 1u;
                r->size = ((uint32_t)halmi_query(bar, o + 2) | (uint32_t)halmi_query(bar, o + 3) << 8) * 256u;
                r->first = first;
                first += r->blocks;
                if (r->size == 0)
                    ok = false;
            }
            if (ok)
                l->regions = n;   /* the 64 KiB window is kept around a boot block */
        }
    } else {
        info->id = 0;
        t->dev_identify_ptr = NULL;
        l->regions = 0;
    }

    halmi_reset(bar);   /* leave query mode */

    if (info->id != 0) {
        t->dev_type = DEVICE_ITEM_NORFLASH;
        return 0;
    }
    return -1;
}

int tavit_halmi_norflash_read_buf(void* hba_ptr, uint32_t Addr, void* Data, uint32_t count)
{
    void* bar = halmi_bar(hba_ptr);
    uint8_t* out = static_cast<uint8_t*>(Data);
    uint64_t end = (uint64_t)Addr + count;

    /* Aligned 32-bit loads only (an aligned unit never straddles the end of
     * a window segment); exactly the bytes asked are stored. */
    for (uint64_t a = Addr & ~3u; a < end; a += 4) {
        uint32_t ua = (uint32_t)a;
        halmi_select_window(bar, ua);
        uint32_t v = zv_mmio_read32(bar, HALMI_WIN_BASE + (ua & HALMI_WIN_MASK));
        for (unsigned k = 0; k < 4; k++) {
            uint64_t b = a + k;
            if (b >= Addr && b < end)
                out[b - Addr] = (uint8_t)(v >> (8 * k));
        }
    }
    return 0;
}

int tavit_halmi_norflash_sect_erase(void* hba_ptr, uint32_t blkaddr)
{
    void* bar = halmi_bar(hba_ptr);
    halmi_reset(bar);
    halmi_run(bar, JEDEC_SECTOR_ERASE, blkaddr, 0);
    uefi_stall_milli_second(HALMI_SECTOR_WAIT_MS);
    int rc = halmi_wait_ready(bar, blkaddr, 1000, HALMI_SECTOR_MS);
    halmi_reset(bar);
    if (rc != 0)
        zv_printf("\nNOR Flash erase at %08lx failed or did not complete in its time.\n", (unsigned long)blkaddr);
    return rc;
}

int tavit_halmi_norflash_chip_erase(void* hba_ptr)
{
    void* bar = halmi_bar(hba_ptr);
    halmi_reset(bar);
    halmi_run(bar, JEDEC_CHIP_ERASE, 0, 0);
    uefi_stall_milli_second(HALMI_CHIP_WAIT_MS);
    halmi_select_window(bar, 0);
    int rc = halmi_wait_ready(bar, 0, 1000, HALMI_CHIP_MS);
    halmi_reset(bar);
    if (rc != 0)
        zv_printf("\nNOR Flash chip erase failed or did not complete in its time.\n");
    return rc;
}

int tavit_halmi_norflash_write_buf(void* hba_ptr, uint32_t addr, void* ptr_data, uint32_t count)
{
    void* bar = halmi_bar(hba_ptr);
    const uint8_t* src = static_cast<const uint8_t*>(ptr_data);
    int rc = 0;
    halmi_reset(bar);
    for (uint32_t i = 0; i < count; i++) {
        if (src[i] == 0xFF)
            continue;
        uint32_t a = addr + i;
        halmi_run(bar, JEDEC_PROGRAM, a, src[i]);
        uefi_stall_micro_second(50);
        if (halmi_wait_ready(bar, a, 10, HALMI_PROGRAM_MS) != 0) {
            rc = -1;   /* the read-back comparison reports it */
            break;
        }
    }
    halmi_reset(bar);
    return rc;
}

int tavit_halmi_norflash_sector_base(void* hba_ptr, uint32_t addr)
{
    pci_dev_table_t* hba = static_cast<pci_dev_table_t*>(hba_ptr);
    if (hba->tar_cs_ptr == NULL) {
        zv_printf("%s", k_no_interface);
        return -1;
    }
    nor_flash_info_t* info = tavit_nor_selected_info(hba_ptr);
    if (info == NULL || info->id == 0 || info->sec_size == 0)
        return -1;

    const nor_layout_t* l = &g_halmi_geometry[tavit_nor_slot(hba_ptr)];
    if (l->regions == 0)
        return (int)(addr / info->sec_size);   /* no query read on this adapter */
    uint32_t start, size;
    return (int)nor_layout_block(l, addr, &start, &size);
}

/* The reach of an erase at `addr` (the table's dev_erase_unit): the block
 * the query lists there.  Prints nothing. */
int tavit_halmi_erase_unit(void* hba_ptr, uint32_t addr, uint32_t* unit_start, uint32_t* unit_size)
{
    nor_flash_info_t* info = tavit_nor_selected_info(hba_ptr);
    const nor_layout_t* l = &g_halmi_geometry[tavit_nor_slot(hba_ptr)];
    if (info == NULL || info->id == 0 || l->regions == 0)
        return -1;
    (void)nor_layout_block(l, addr, unit_start, unit_size);
    return 0;
}

/* ---- driver table ---------------------------------------------------------------------- */

/* The checks that open the table operations: null when no table is
 * selected (after the message) or no chip is identified. */
static nor_flash_info_t* halmi_checked_info(void* hba_ptr)
{
    if (static_cast<pci_dev_table_t*>(hba_ptr)->tar_cs_ptr == NULL) {
        zv_printf("%s", k_no_interface);
        return NULL;
    }
    return tavit_nor_selected_info(hba_ptr);
}

int tavit_halmi_init(void* hba_ptr, void* ctl_ptr)
{
    (void)ctl_ptr;
    return tavit_halmi_norflash_identify(hba_ptr) == 0 ? 0 : -1;
}

int tavit_halmi_shutdown(void* hba_ptr, void* ctl_ptr)
{
    (void)ctl_ptr;
    if (static_cast<pci_dev_table_t*>(hba_ptr)->tar_cs_ptr == NULL) {
        zv_printf("%s", k_no_interface);
        return -1;
    }
    if (tavit_nor_selected_info(hba_ptr) == NULL)
        zv_printf("No detected NOR Flash dev.\n");
    return 0;
}

int tavit_halmi_read_buf(void* hba_ptr, uint32_t addr, void* data, uint32_t count)
{
    if (halmi_checked_info(hba_ptr) == NULL)
        return -1;
    return tavit_halmi_norflash_read_buf(hba_ptr, addr, data, count);
}

int tavit_halmi_sect_erase(void* hba_ptr, uint32_t blkaddr)
{
    if (halmi_checked_info(hba_ptr) == NULL)
        return -1;
    return tavit_halmi_norflash_sect_erase(hba_ptr, blkaddr);
}

int tavit_halmi_chip_erase(void* hba_ptr)
{
    if (halmi_checked_info(hba_ptr) == NULL)
        return -1;
    return tavit_halmi_norflash_chip_erase(hba_ptr);
}

int tavit_halmi_write_buf(void* hba_ptr, uint32_t addr, void* data, uint32_t count)
{
    nor_flash_info_t* info = halmi_checked_info(hba_ptr);
    if (info == NULL)
        return -1;
    if (addr >= info->size)
        return count == 0 ? 0 : -1;   /* nothing of the range lies on the chip */
    if ((uint64_t)addr + count >= info->size)
        count = info->size - addr;
    return tavit_halmi_norflash_write_buf(hba_ptr, addr, data, count);
}

int tavit_halmi_get_sector_base(void* hba_ptr, uint32_t addr)
{
    if (halmi_checked_info(hba_ptr) == NULL)
        return -1;
    return tavit_halmi_norflash_sector_base(hba_ptr, addr);
}

int tavit_halmi_erase_buf(void* hba_ptr, uint32_t blkaddr, uint32_t count)
{
    nor_flash_info_t* info = halmi_checked_info(hba_ptr);
    if (info == NULL || static_cast<pci_dev_table_t*>(hba_ptr)->tar_cs_ptr->dev_sect_erase == NULL)
        return -1;
    return tavit_nor_erase_walk(hba_ptr, blkaddr, count, info->size, tavit_halmi_get_sector_base);
}

void tavit_halmi_dev_info(void* hba_ptr)
{
    if (static_cast<pci_dev_table_t*>(hba_ptr)->tar_cs_ptr == NULL) {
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

uint32_t tavit_halmi_erase_wait_ms(int whole_chip)
{
    return whole_chip ? HALMI_CHIP_WAIT_MS : HALMI_SECTOR_WAIT_MS;
}
