/*
 * JEDEC parallel NOR driver over the NOR command engine (16-bit chips,
 * unlock cycles at word addresses 0x555 / 0x2AA), and the NOR chip
 * descriptions.
 *
 * The engine takes up to six bus cycles (address, data) in its cycle
 * registers, plays them to the chip when the trigger is written, and reports
 * completion in its status registers.  All register accesses go through
 * zv_mm_w32 / zv_mm_r32 and flash-content reads through zv_nor_r32 or the
 * window, so the indirect-access controllers work unchanged.
 */
#include "nor/nor_private.h"

/* ---- NOR chip descriptions --------------------------------------------- */

/* Adapter 0's description; the name is kept for code that looks at the
 * first (or only) NOR chip. */
nor_flash_info_t tavit_norflash_info_ptr[1];

/* The descriptions of adapters 1 .. 32: each adapter has its own, so that
 * identifying a second adapter's chip does not change the size and sector
 * numbering used for the first. */
static nor_flash_info_t g_nor_info_more[NOR_INFO_SLOTS - 1];

unsigned tavit_nor_slot(void* hba_ptr)
{
    unsigned id = static_cast<pci_dev_table_t*>(hba_ptr)->adapter_id;
    return id < NOR_INFO_SLOTS ? id : 0;
}

nor_flash_info_t* tavit_nor_info_of(void* hba_ptr)
{
    unsigned slot = tavit_nor_slot(hba_ptr);
    return slot == 0 ? &tavit_norflash_info_ptr[0] : &g_nor_info_more[slot - 1];
}

nor_flash_info_t* tavit_nor_selected_info(void* hba_ptr)
{
    target_interface_structure_t* t = static_cast<pci_dev_table_t*>(hba_ptr)->tar_cs_ptr;
    if (t == NULL)
        return NULL;
    return static_cast<nor_flash_info_t*>(t->dev_identify_ptr);
}

/* ---- NOR command engine ------------------------------------------------- */

#define ENG_CYC1_ADDR 0xC910u
#define ENG_CYC2_ADDR 0xC914u
#define ENG_CYC3_ADDR 0xC918u
#define ENG_CYC1_DATA 0xC91Cu
#define ENG_CYC2_DATA 0xC920u
#define ENG_CYC3_DATA 0xC924u
#define ENG_CYC4_ADDR 0xC928u
#define ENG_CYC5_ADDR 0xC92Cu
#define ENG_CYC6_ADDR 0xC930u
#define ENG_CYC4_DATA 0xC934u
#define ENG_CYC5_DATA 0xC938u
#define ENG_CYC6_DATA 0xC93Cu
#define ENG_TRIGGER 0xC940u
#define ENG_STATUS 0xC944u
#define ENG_FLASH_STATUS 0xC954u

/* Time the engine is given to end an operation, in milliseconds: commands
 * that end at once and a sector erase, everything else (a program, the
 * bypass commands), and a whole-chip erase by the chip's size (as the SPI
 * chips: 30 s and 25 s per MiB, never below the long budget). */
#define BUDGET_SHORT 3000u
#define BUDGET_LONG 50000u

static uint32_t chip_erase_budget(void)
{
    uint64_t ms = 30000u + (uint64_t)tavit_norflash_info_ptr->size * 25000u / 0x100000u;
    if (ms < BUDGET_LONG)
        ms = BUDGET_LONG;
    return ms > 0xFFFFFFFFu ? 0xFFFFFFFFu : (uint32_t)ms;
}

static const uint32_t k_cyc_addr_reg[JEDEC_MAX_CYCLES] = {ENG_CYC1_ADDR, ENG_CYC2_ADDR, ENG_CYC3_ADDR,
                                                          ENG_CYC4_ADDR, ENG_CYC5_ADDR, ENG_CYC6_ADDR};
static const uint32_t k_cyc_data_reg[JEDEC_MAX_CYCLES] = {ENG_CYC1_DATA, ENG_CYC2_DATA, ENG_CYC3_DATA,
                                                          ENG_CYC4_DATA, ENG_CYC5_DATA, ENG_CYC6_DATA};

/* The 16-bit chip on the engine: word addresses, one 0xF0 cycle resets. */
static const jedec_bus_t k_engine_bus = {0x555, 0x2AA, 2, 0};

/* Plays a JEDEC command on the engine and polls for its end.  A command of
 * one or two cycles loads just its cycle registers (address, then data of
 * each); a longer one loads all six, addresses first (cycles beyond the
 * command's with 0/0).  The trigger names the number of cycles played. */
static int engine_run(void* hba_ptr, jedec_op_t op, uint32_t target, uint32_t data, bool clear_status,
                      uint32_t budget)
{
    jedec_cycle_t c[JEDEC_MAX_CYCLES];
    unsigned n = jedec_cycles(&k_engine_bus, op, target, data, c);
    if (n <= 2) {
        for (unsigned i = 0; i < n; i++) {
            zv_mm_w32(hba_ptr, k_cyc_addr_reg[i], c[i].addr);
            zv_mm_w32(hba_ptr, k_cyc_data_reg[i], c[i].data);
        }
    } else {
        for (unsigned i = 0; i < JEDEC_MAX_CYCLES; i++)
            zv_mm_w32(hba_ptr, k_cyc_addr_reg[i], i < n ? c[i].addr : 0u);
        for (unsigned i = 0; i < JEDEC_MAX_CYCLES; i++)
            zv_mm_w32(hba_ptr, k_cyc_data_reg[i], i < n ? c[i].data : 0u);
    }
    if (clear_status)
        zv_mm_w32(hba_ptr, ENG_STATUS, 0xFFFFFFFFu);
    zv_mm_w32(hba_ptr, ENG_TRIGGER, (uint32_t)n << 24 | 0x00010000u);
    return tavit_samsung_poll_sr(hba_ptr, target, 0, 0xFF, budget);
}

int tavit_samsung_poll_sr(void* hba_ptr, uint32_t addr, uint32_t mask, uint32_t bit, uint32_t budget_ms)
{
    (void)addr;
    (void)mask;
    (void)bit;
    bool done = false;
    zv_wait_t w;
    zv_wait_begin(&w, budget_ms);
    for (;;) {
        /* A break is remembered for the command to stop at its next safe
         * point; the operation in flight is still waited for. */
        zv_break_note();
        uint32_t st = zv_mm_r32(hba_ptr, ENG_STATUS);
        if ((st & 1u) && st != 0xFFFFFFFFu) {
            uint32_t fs = zv_mm_r32(hba_ptr, ENG_FLASH_STATUS);
            if ((fs & (1u << 17)) && fs != 0xFFFFFFFFu) {
                done = true;
                break;
            }
        }
        uefi_stall_micro_second(10);
        if (zv_wait_over(&w))
            break;   /* a completion seen on the last read still counts */
    }
    uefi_stall_micro_second(10);
    zv_mm_w32(hba_ptr, ENG_STATUS, 0xFFFFFFFFu);
    return done ? 0 : -1;
}

void tavit_samsung_reset(void* hba_ptr)
{
    if (engine_run(hba_ptr, JEDEC_RESET, 0, 0, false, BUDGET_LONG) == -1)
        zv_printf("%s %d %s...\n", "uefi_nor", 407, "tavit_samsung_reset");
}

/* After a program or erase that did not complete: a chip that reported a
 * failure sits in its error state (reads return status, commands are
 * ignored until a reset), a failed program may leave it in unlock-bypass
 * mode.  Both are left here, so that the reads that follow (the verify, the
 * bytes kept around a roll-back) see the array and not status.  A reset
 * takes no time on a chip that answers: when it does not complete within the
 * short budget (a chip busy for ever, an engine that hangs), nothing more is
 * tried. */
void tavit_samsung_back_to_read(void* hba_ptr, bool bypass)
{
    if (engine_run(hba_ptr, JEDEC_RESET, 0, 0, false, BUDGET_SHORT) == 0 && bypass)
        engine_run(hba_ptr, JEDEC_BYPASS_EXIT, 0, 0, false, BUDGET_LONG);
}

/* ---- identification --------------------------------------------------------- */

/* Erase layouts, bottom to top.  The sector numbers are the ones the erase
 * walk prints ("Erase block %lx") and are kept as they have always been.
 * Around a partly written boot sector the planner keeps the whole 64 KiB
 * the tool has always kept there (`reach`); keeping just the 8 KiB sector
 * would take fewer reads and programs, a change of behaviour of its own. */

/* Eight 8 KiB boot sectors at the bottom. */
static const nor_layout_t k_bottom_boot = {2, 0x10000u, {{8, 0x2000u, 0}, {127, 0x10000u, 8}}};

/* Eight 8 KiB boot sectors at the top. */
static const nor_layout_t k_top_boot = {2, 0x10000u, {{127, 0x10000u, 0}, {8, 0x2000u, 0x7F}}};

/* 0x227E0001 is made top boot, bottom boot and uniform under the same
 * identifier: both ends are erased in 8 KiB steps (numbered 0x100.. at the
 * bottom), and any erase may take the whole 64 KiB sector of the chip at
 * hand (at worst a 64 KiB sector there is erased more than once). */
static const nor_layout_t k_any_boot = {3, 0x10000u, {{8, 0x2000u, 0x100}, {126, 0x10000u, 1}, {8, 0x2000u, 0x7F}}};

/* 4 MiB, 8 KiB sectors at both ends; the top ones numbered from 0x70. */
static const nor_layout_t k_dual_boot = {3, 0x10000u, {{8, 0x2000u, 0}, {62, 0x10000u, 8}, {8, 0x2000u, 0x70}}};

struct jedec_nor_chip_t {
    uint32_t id;
    uint32_t size;
    uint32_t sec_size;
    const nor_layout_t* layout;
};

static const jedec_nor_chip_t k_jedec_chips[] = {
    {0x22CB00C2u, 0x800000u, 0x2000u, &k_bottom_boot},
    {0x22C900C2u, 0x800000u, 0x2000u, &k_top_boot},
    {0x22FD0020u, 0x800000u, 0x2000u, &k_bottom_boot},
    {0x22ED0020u, 0x800000u, 0x2000u, &k_top_boot},
    {0x227E0001u, 0x800000u, 0x2000u, &k_any_boot},
    {0x257E00ECu, 0x400000u, 0x1000u, &k_dual_boot},
};

#define JEDEC_CHIPS (sizeof(k_jedec_chips) / sizeof(k_jedec_chips[0]))

static const jedec_nor_chip_t* jedec_chip(uint32_t id)
{
    for (unsigned i = 0; i < JEDEC_CHIPS; i++) {
        if (k_jedec_chips[i].id == id)
            return &k_jedec_chips[i];
    }
    return NULL;
}

const nor_layout_t* tavit_jedec_layout(uint32_t id)
{
    const jedec_nor_chip_t* chip = jedec_chip(id);
    return chip != NULL ? chip->layout : &k_top_boot;
}

static void no_window_message(void)
{
    zv_printf("No NOR Flash window on this adapter: direct NOR reads are not possible.\n");
}

int tavit_norflash_identify(void* hba_ptr)
{
    pci_dev_table_t* hba = static_cast<pci_dev_table_t*>(hba_ptr);
    target_interface_structure_t* t = hba->tar_cs_ptr;
    nor_flash_info_t* info = tavit_nor_info_of(hba_ptr);
    bool indirect = zv_nor_is_indirect(hba_ptr);

    if (t == NULL)
        return -1;
    if (!indirect && hba->mapping_win_bar == NULL) {
        /* The identifier is read through the window: without one the chip
         * would be left in autoselect mode for nothing. */
        no_window_message();
        info->id = 0;
        t->dev_identify_ptr = NULL;
        return -1;
    }

    tavit_samsung_reset(hba_ptr);
    if (engine_run(hba_ptr, JEDEC_AUTOSELECT, 0, 0, true, BUDGET_SHORT) == -1) {
        zv_printf("%s %d %s...\n", "uefi_nor", 476, "tavit_norflash_identify");
        return -1;
    }

    uint32_t dw = zv_nor_r32(hba_ptr, 0);
    zv_printf("\ndwTmp = (0x%lx).\n", (unsigned long)dw);

    t->dev_identify_ptr = info;
    info->id = dw;
    const jedec_nor_chip_t* chip = jedec_chip(dw);
    if (chip != NULL) {
        info->size = chip->size;
        info->sec_size = chip->sec_size;
        info->write_buf_size = 32;
        info->bus_width = 1;
    } else {
        info->id = 0;
        t->dev_identify_ptr = NULL;
        zv_printf("\n(0x%lx)\n", (unsigned long)info->id);
    }

    tavit_samsung_reset(hba_ptr);   /* leave autoselect mode */

    if (info->id != 0) {
        t->dev_type = DEVICE_ITEM_NORFLASH;
        return 0;
    }
    return -1;
}

/* ---- read ---------------------------------------------------------------------- */

/* Copies the bytes of the aligned unit at `unit_addr` (width `w`, value `v`
 * in memory order) that lie inside [addr, end) to `out` + (byte - addr). */
static void copy_unit_bytes(uint8_t* out, uint32_t addr, uint64_t end, uint32_t unit_addr,
                            uint32_t v, unsigned w)
{
    for (unsigned k = 0; k < w; k++) {
        uint64_t b = (uint64_t)unit_addr + k;
        if (b >= addr && b < end)
            out[b - addr] = (uint8_t)(v >> (8 * k));
    }
}

int tavit_samsung_read_buf(void* hba_ptr, uint32_t Addr, void* Data, uint32_t count)
{
    pci_dev_table_t* hba = static_cast<pci_dev_table_t*>(hba_ptr);
    uint8_t* out = static_cast<uint8_t*>(Data);
    uint64_t end = (uint64_t)Addr + count;

    if (count == 0)
        return 0;

    if (zv_nor_is_indirect(hba_ptr)) {
        for (uint64_t a = Addr & ~3u; a < end; a += 4) {
            uint32_t v = zv_nor_r32(hba_ptr, (uint32_t)a);
            copy_unit_bytes(out, Addr, end, (uint32_t)a, v, 4);
        }
        return 0;
    }

    if (hba->mapping_win_bar == NULL) {
        no_window_message();
        return -1;
    }

    zv_mm_w32(hba_ptr, NOR_REG_WIN_CTRL, 0x1000u);
    zv_mm_w32(hba_ptr, NOR_REG_WIN_HIGH, 0);
    zv_mm_w32(hba_ptr, NOR_REG_WIN_REMAP, 0xFC000001u);
    uint32_t win_size = 2u * zv_mm_r32(hba_ptr, NOR_REG_WIN_CTRL);
    uint32_t remap_base = zv_mm_r32(hba_ptr, NOR_REG_WIN_REMAP) & 0xFFFFF000u;
    if (win_size < 2u || (win_size & (win_size - 1u)) != 0) {
        /* A controller that does not answer reads all ones: no usable window. */
        zv_printf("NOR Flash window is not answering (0x%lx).\n", (unsigned long)win_size);
        return -1;
    }

    for (uint64_t a = Addr & ~1u; a < end; a += 2) {
        uint32_t ua = (uint32_t)a;
        zv_mm_w32(hba_ptr, NOR_REG_WIN_REMAP, (remap_base + (ua & (0u - win_size))) | 1u);
        uint16_t v = zv_mmio_read16(hba->mapping_win_bar, ua & (win_size - 1u));
        copy_unit_bytes(out, Addr, end, ua, v, 2);
    }
    return 0;
}

/* ---- erase -------------------------------------------------------------------- */

int tavit_samsung_sect_erase(void* hba_ptr, uint32_t blkaddr)
{
    return engine_run(hba_ptr, JEDEC_SECTOR_ERASE, blkaddr, 0, false, BUDGET_SHORT) == -1 ? -1 : 0;
}

int tavit_samsung_chip_erase(void* hba_ptr)
{
    return engine_run(hba_ptr, JEDEC_CHIP_ERASE, 0, 0, false, chip_erase_budget()) == -1 ? -1 : 0;
}

/* ---- program ------------------------------------------------------------------ */

int tavit_samsung_write_buf(void* hba_ptr, uint32_t addr, void* ptr_data, uint32_t count)
{
    const uint8_t* src = static_cast<const uint8_t*>(ptr_data);
    uint64_t end = (uint64_t)addr + count;

    if (engine_run(hba_ptr, JEDEC_UNLOCK_BYPASS, 0, 0, false, BUDGET_LONG) == -1)
        return -1;

    /* Whole 16-bit words only: a byte of a word that lies outside the range
     * is given as 0xFF, which leaves that flash byte as it was. */
    for (uint64_t a = addr & ~1u; a < end; a += 2) {
        uint16_t word = 0xFFFF;
        for (unsigned k = 0; k < 2; k++) {
            uint64_t b = a + k;
            if (b >= addr && b < end)
                word = (uint16_t)((word & ~(0xFFu << (8 * k))) | ((uint32_t)src[b - addr] << (8 * k)));
        }
        if (word == 0xFFFF)
            continue;
        if (engine_run(hba_ptr, JEDEC_PROGRAM, (uint32_t)a, word, false, BUDGET_LONG) == -1)
            return -1;   /* the chip stays in unlock-bypass mode */
    }

    return engine_run(hba_ptr, JEDEC_BYPASS_EXIT, 0, 0, false, BUDGET_LONG) == -1 ? -1 : 0;
}

/* ---- sector numbering ------------------------------------------------------------ */

int tavit_norflash_sector_base(void* hba_ptr, uint32_t addr)
{
    target_interface_structure_t* t = static_cast<pci_dev_table_t*>(hba_ptr)->tar_cs_ptr;
    if (t == NULL) {
        zv_printf("No supported NOR Flash interface.\n");
        return -1;
    }
    nor_flash_info_t* info = static_cast<nor_flash_info_t*>(t->dev_identify_ptr);
    if (info == NULL || info->id == 0)
        return -1;
    uint32_t start, size;
    return (int)nor_layout_block(tavit_jedec_layout(info->id), addr, &start, &size);
}
