/*
 * SPI flash driver: the nine operations of chip select 1's table (bring-up
 * with identification, shutdown, erases, read, program, range erase and the
 * description line) and the per-sector protection handling of the chips
 * that power up protected.  Sizes and opcodes come from the identified list
 * entry; every engine access goes through the table's accessors.
 */
#include "lib/support.h"
#include "spi/spi.h"
#include "spi/spi_regs.h"

uint32_t get_inter_sect_addr(uint32_t addr)
{
    if (addr >= 0x7C000)
        return 0x7C000;
    if (addr >= 0x7A000)
        return 0x7A000;
    if (addr >= 0x78000)
        return 0x78000;
    if (addr >= 0x70000)
        return 0x70000;
    return addr & 0xFFFF0000u;   /* 64 KiB sectors below 0x70000 */
}

/* ---- bring-up and shutdown ------------------------------------------------------- */

int spi_init(void* hba_ptr, void* ctl_ptr)
{
    pci_dev_table_t* hba = spi_hba(hba_ptr);
    void* regs = hba->registers_bar;
    const zv_family_t* fam = zv_family(hba);

    if (regs != nullptr && fam->spi_up != nullptr)
        fam->spi_up(hba, regs);

    /* Identification only: nothing is written to the chip here, so that a
     * listing or a command on another adapter leaves every chip as found.
     * Protection is lifted at the first erase or program (spi_prepare). */
    spi_flash_info_t* chip = spi_identify_korvu_family(hba_ptr);
    target_interface_structure_t* t = hba->tar_cs_ptr;
    if (t != nullptr && chip != nullptr) {
        t->dev_type = DEVICE_ITEM_SPIFLASH;
        t->dev_identify_ptr = chip;
    }
    return 0;
}

int spi_shutdown(void* hba_ptr, void* ctl_ptr)
{
    pci_dev_table_t* hba = spi_hba(hba_ptr);
    void* regs = hba->registers_bar;
    const zv_family_t* fam = zv_family(hba);

    spi_restore_protection(hba_ptr);
    if (regs != nullptr && fam->spi_down != nullptr)
        fam->spi_down(hba, regs);
    return 0;
}

/* ---- sector protection --------------------------------------------------------- */

static int spi_read_protection(void* hba_ptr, uint32_t address, uint32_t* out, uint32_t budget, int where)
{
    spi_reg_write(hba_ptr, spi_reg_addr(hba_ptr), address);
    spi_issue_cmd(hba_ptr, spi_word_rdpt(hba_ptr));
    if (spi_wait_data_ready(hba_ptr, budget) != 0) {
        zv_printf("%d timeout\n", where);
        return -1;
    }
    *out = spi_reg_read(hba_ptr, spi_reg_rdata(hba_ptr));
    return 0;
}

int spi_rdpt(void* hba_ptr, uint32_t address, uint32_t* sr)
{
    return spi_read_protection(hba_ptr, get_inter_sect_addr(address), sr, SPI_BUDGET_ENGINE_MS, 756);
}

int spi_rdpr(void* hba_ptr, uint32_t address, uint32_t* pr)
{
    return spi_read_protection(hba_ptr, address, pr, SPI_BUDGET_PROTECT_READ_MS, 810);
}

int spi_read_sector_protection(void* hba_ptr, uint32_t address, uint32_t* out)
{
    return spi_read_protection(hba_ptr, address, out, SPI_BUDGET_ENGINE_MS, 756);
}

int spi_unproc(void* hba_ptr, uint32_t address)
{
    return spi_unprotect_at(hba_ptr, get_inter_sect_addr(address));
}

int spi_unprotect_at(void* hba_ptr, uint32_t a)
{
    uint32_t v = 0xFF;

    spi_read_protection(hba_ptr, a, &v, SPI_BUDGET_ENGINE_MS, 756);
    if ((v & 0xFF) == 0)
        return 0;
    if (spi_wren(hba_ptr) != 0)
        return -1;
    spi_reg_write(hba_ptr, spi_reg_addr(hba_ptr), a);
    spi_issue_cmd(hba_ptr, spi_word_unprotect(hba_ptr));
    if (spi_wait_data_ready(hba_ptr, SPI_BUDGET_ENGINE_MS) != 0)
        return -1;
    uint32_t pr = 0xFF;
    zv_wait_t w;
    zv_wait_begin(&w, SPI_BUDGET_UNPROTECT_MS);
    do {
        pr = 0xFF;
        /* the protection is one repeated byte: the register's other bytes
         * hold whatever an earlier transfer left there */
        int rc = spi_rdpr(hba_ptr, a, &pr);
        if (rc == 0 && (pr & 0xFFu) == 0)
            return 0;
        if (rc != 0)
            zv_wait_clock_now(&w);   /* a read that timed out took its time */
        uefi_stall_micro_second(1);
    } while (!zv_wait_over(&w));
    /* a sector that stays protected refuses every erase and program that
     * follows: say so here rather than through failing verifications */
    zv_printf("Unprotect of the sector at %05lx did not complete (protection reads %lx).\n", (unsigned long)a,
              (unsigned long)pr);
    return -1;
}

/* ---- erase ----------------------------------------------------------------------- */

/* The adapter whose erase its chip refused for block protection. */
static void* g_refused_hba = nullptr;

/* True when the `length` bytes at `address` read all 0xFF; otherwise
 * *where is the 64-byte piece holding the first other byte.  A read that
 * fails counts as not blank. */
static bool spi_range_blank(void* hba_ptr, target_interface_structure_t* t, uint32_t address,
                            uint32_t length, uint32_t* where)
{
    uint8_t piece[64];
    for (uint64_t off = 0; off < length; off += sizeof(piece)) {
        uint32_t a = (uint32_t)(address + off);
        *where = a;
        for (unsigned i = 0; i < sizeof(piece); i++)
            piece[i] = 0;
        if (t->dev_read_buf(hba_ptr, a, piece, sizeof(piece)) != 0)
            return false;
        for (unsigned i = 0; i < sizeof(piece); i++) {
            if (piece[i] != 0xFF)
                return false;
        }
    }
    return true;
}

/* After an erase that the chip reported done: the range must read blank.  A
 * chip refuses an erase of a protected area without an error bit that every
 * part has, and finishing it would look like success. */
static int spi_erase_verified(void* hba_ptr, uint32_t address, uint32_t length)
{
    target_interface_structure_t* t = spi_hba(hba_ptr)->tar_cs_ptr;
    uint32_t where = address;
    if (t->erase_checked_by_caller)
        return 0;   /* every byte is read back when it is programmed */
    if (t->dev_read_buf == nullptr || spi_range_blank(hba_ptr, t, address, length, &where))
        return 0;
    zv_printf("\nErase failed at address %08lx.\n", (unsigned long)where);
    if (spi_report_protection(hba_ptr))
        spi_note_refused(hba_ptr);
    return -1;
}

void spi_note_refused(void* hba_ptr)
{
    g_refused_hba = hba_ptr;
}

int spi_protection_refused(void* hba_ptr)
{
    return hba_ptr != nullptr && g_refused_hba == hba_ptr;
}

/* An erase whose status wait ran out of its budget: the chip still reports
 * busy (or could not be read). */
static void spi_report_busy(void* hba_ptr, uint32_t address)
{
    uint32_t sr = 0;
    if (spi_rdsr(hba_ptr, &sr) != 0)
        sr = 0xFF;
    zv_printf("\nErase at address %08lx did not complete in its time (flash status %02lx).\n",
              (unsigned long)address, (unsigned long)(sr & 0xFFu));
}

static int spi_sect_erase_step(void* hba_ptr, uint32_t address)
{
    spi_flash_info_t* chip = spi_chip(hba_ptr);
    target_interface_structure_t* t = spi_hba(hba_ptr)->tar_cs_ptr;
    if (chip == nullptr || chip->sect_size == 0)
        return -1;

    if (spi_prepare(hba_ptr) != 0 || spi_write_enable(hba_ptr) != 0)
        return -1;
    address &= ~(chip->sect_size - 1);
    uint32_t where;
    if (!t->erase_checked_by_caller && t->dev_read_buf != nullptr &&
        spi_range_blank(hba_ptr, t, address, chip->sect_size, &where))
        return 0;
    spi_reg_write(hba_ptr, spi_reg_addr(hba_ptr), address);
    spi_issue_cmd(hba_ptr, spi_word_addr_out(hba_ptr, spi_cmds(hba_ptr, SPI_INS_SERASE), 0));
    if (spi_wait_data_ready(hba_ptr, SPI_BUDGET_ENGINE_MS) != 0) {
        zv_printf("%d timeout\n", 1344);
        return -1;
    }
    if (spi_polling_sr(hba_ptr, SPI_SR_WIP, 0, spi_wait_budget_ms(hba_ptr, SPI_WAIT_SECTOR_ERASE)) != 0) {
        spi_report_busy(hba_ptr, address);
        return -1;
    }
    return spi_erase_verified(hba_ptr, address, chip->sect_size);
}

/* One sector erase with its blank checks is not cut by a break: its reads
 * would fail half way and report a sound erase as failed. */
int spi_sect_erase(void* hba_ptr, uint32_t address)
{
    zv_break_hold(1);
    int rc = spi_sect_erase_step(hba_ptr, address);
    zv_break_hold(0);
    return rc;
}

int spi_block_erase(void* hba_ptr, uint32_t address)
{
    spi_flash_info_t* chip = spi_chip(hba_ptr);
    if (chip == nullptr || chip->block_size == 0)
        return -1;

    if (spi_prepare(hba_ptr) != 0 || spi_write_enable(hba_ptr) != 0)
        return -1;
    address &= ~(chip->block_size - 1);
    spi_reg_write(hba_ptr, spi_reg_addr(hba_ptr), address);
    spi_issue_cmd(hba_ptr, spi_word_addr_out(hba_ptr, spi_cmds(hba_ptr, SPI_INS_BERASE), 0));
    if (spi_wait_data_ready(hba_ptr, SPI_BUDGET_ENGINE_MS) != 0) {
        zv_printf("%d timeout\n", 1395);
        return -1;
    }
    uefi_stall_milli_second(100);
    if (spi_polling_sr(hba_ptr, SPI_SR_WIP, 0, spi_wait_budget_ms(hba_ptr, SPI_WAIT_BLOCK_ERASE)) != 0) {
        spi_report_busy(hba_ptr, address);
        return -1;
    }
    return 0;
}

/* A part without a chip erase command: every sector in turn, each with its
 * own enable and wait, then the one verification of the whole chip. */
static int spi_chip_erase_by_sectors(void* hba_ptr, spi_flash_info_t* chip)
{
    zv_printf("\nPlease wait command completion...");
    for (uint64_t a = 0; a < chip->size; a += chip->sect_size) {
        if (spi_write_enable(hba_ptr) != 0)
            return -1;
        spi_reg_write(hba_ptr, spi_reg_addr(hba_ptr), (uint32_t)a);
        spi_issue_cmd(hba_ptr, spi_word_addr_out(hba_ptr, spi_cmds(hba_ptr, SPI_INS_SERASE), 0));
        if (spi_wait_data_ready(hba_ptr, SPI_BUDGET_ENGINE_MS) != 0)
            return -1;
        if (spi_polling_sr(hba_ptr, SPI_SR_WIP, 0, spi_wait_budget_ms(hba_ptr, SPI_WAIT_SECTOR_ERASE)) != 0) {
            spi_report_busy(hba_ptr, (uint32_t)a);
            return -1;
        }
    }
    return spi_erase_verified(hba_ptr, 0, chip->size);
}

static int spi_chip_erase_step(void* hba_ptr)
{
    spi_flash_info_t* chip = spi_chip(hba_ptr);
    if (chip == nullptr || chip->sect_size == 0)
        return -1;

    if (spi_prepare(hba_ptr) != 0)
        return -1;
    if (spi_method(hba_ptr)->flags & SPI_METHOD_NO_CHIP_ERASE)
        return spi_chip_erase_by_sectors(hba_ptr, chip);
    if (spi_write_enable(hba_ptr) != 0)
        return -1;
    spi_issue_cmd(hba_ptr, spi_word_plain(hba_ptr, spi_cmds(hba_ptr, SPI_INS_CERASE)));
    if (spi_wait_data_ready(hba_ptr, SPI_BUDGET_ENGINE_MS) != 0)
        return -1;
    zv_printf("\nPlease wait command completion...");
    if (spi_polling_sr(hba_ptr, SPI_SR_WIP, 0, spi_wait_budget_ms(hba_ptr, SPI_WAIT_CHIP_ERASE)) != 0) {
        spi_report_busy(hba_ptr, 0);
        return -1;
    }
    return spi_erase_verified(hba_ptr, 0, chip->size);
}

int spi_chip_erase(void* hba_ptr)
{
    zv_break_hold(1);
    int rc = spi_chip_erase_step(hba_ptr);
    zv_break_hold(0);
    return rc;
}

int spi_erase_buf(void* hba_ptr, uint32_t blkaddr, uint32_t count)
{
    spi_flash_info_t* chip = spi_chip(hba_ptr);
    target_interface_structure_t* t = spi_hba(hba_ptr)->tar_cs_ptr;
    if (chip == nullptr || chip->sect_size == 0 || t->dev_sect_erase == nullptr)
        return -1;

    /* 64-bit so that a range near the top of the address space cannot wrap. */
    uint64_t end = (uint64_t)blkaddr + count;
    if (end > chip->size)
        end = chip->size;
    uint64_t a = blkaddr & ~(chip->sect_size - 1);
    zv_progress_start(static_cast<uint32_t>(a), end);
    while (a < end) {
        if (zv_break_requested()) {
            zv_break_stop_at((uint32_t)a);
            return 0;   /* the caller sees the break remembered */
        }
        zv_progress_step(static_cast<uint32_t>(a), "Erase block %5.8lx", (unsigned long)a);
        if (t->dev_sect_erase(hba_ptr, (uint32_t)a) != 0)
            return -1;
        a += chip->sect_size;
    }
    return 0;
}

/* ---- read -------------------------------------------------------------------------- */

int spi_read_fun(void* hba_ptr, uint32_t address, void* _data_ptr, uint32_t count)
{
    uint8_t* data = static_cast<uint8_t*>(_data_ptr);
    if (count == 0 || count > 4)
        return -1;

    spi_reg_write(hba_ptr, spi_reg_addr(hba_ptr), address);
    spi_issue_cmd(hba_ptr, spi_word_read(hba_ptr, spi_cmds(hba_ptr, SPI_INS_READ), count));
    if (spi_wait_data_ready(hba_ptr, SPI_BUDGET_ENGINE_MS) != 0) {
        zv_printf("%d timeout\n", 1524);
        return -1;
    }
    uint32_t v = spi_reg_read(hba_ptr, spi_reg_rdata(hba_ptr));
    for (uint32_t i = 0; i < count; i++)
        data[i] = (uint8_t)(v >> (8 * i));
    return 0;
}

/* Reads exactly `count` bytes from `address`: an unaligned head up to the
 * next multiple of 4, whole words, and a short tail.  A transfer that fails
 * ends the read with -1, and so does Esc before the first transfer: the
 * buffer then does not hold the flash contents. */
int spi_read_buf(void* hba_ptr, uint32_t address, void* data, uint32_t count)
{
    uint8_t* p = static_cast<uint8_t*>(data);

    if (zv_break_requested())
        return -1;
    while (count != 0) {
        uint32_t n = 4 - (address & 3u);
        if (n > count)
            n = count;
        if (spi_read_fun(hba_ptr, address, p, n) != 0)
            return -1;
        address += n;
        p += n;
        count -= n;
    }
    return 0;
}

/* ---- program ----------------------------------------------------------------------- */

/* The end of a program command: the engine, then the chip. */
static int spi_program_wait(void* hba_ptr)
{
    if (spi_wait_data_ready(hba_ptr, SPI_BUDGET_ENGINE_MS) != 0) {
        zv_printf("%d timeout...\n", 1615);
        return -1;
    }
    if (spi_polling_sr(hba_ptr, SPI_SR_WIP, 0, spi_wait_budget_ms(hba_ptr, SPI_WAIT_PROGRAM)) == 0)
        return 0;
    uint32_t sr = 0;
    spi_rdsr(hba_ptr, &sr);
    zv_printf("write failed,flash status %lx.\n", (unsigned long)sr);
    return -1;
}

int spi_write_fun(void* hba_ptr, uint32_t address, uint32_t data, uint32_t count)
{
    if (spi_write_enable(hba_ptr) != 0)
        return -1;
    spi_reg_write(hba_ptr, spi_reg_wdata(hba_ptr), data);
    spi_reg_write(hba_ptr, spi_reg_addr(hba_ptr), address);
    spi_issue_cmd(hba_ptr, spi_word_addr_out(hba_ptr, spi_cmds(hba_ptr, SPI_INS_PROG), count));
    return spi_program_wait(hba_ptr);
}

/* SST auto address increment: WREN, AD with the address and two bytes, AD
 * with two bytes for each further word, WRDI; the AAI bit (status bit 6)
 * must then read 0.  `address` is even and `words` at least 1. */
static int spi_write_aai(void* hba_ptr, uint32_t address, const uint8_t* src, uint32_t words)
{
    if (spi_write_enable(hba_ptr) != 0)
        return -1;
    int rc = 0;
    for (uint32_t w = 0; w < words && rc == 0; w++) {
        spi_reg_write(hba_ptr, spi_reg_wdata(hba_ptr), (uint32_t)src[2 * w] | (uint32_t)src[2 * w + 1] << 8);
        if (w == 0) {
            spi_reg_write(hba_ptr, spi_reg_addr(hba_ptr), address);
            spi_issue_cmd(hba_ptr, spi_word_addr_out(hba_ptr, SPI_OP_AAI, 2));
        } else {
            spi_issue_cmd(hba_ptr, spi_word_out(hba_ptr, SPI_OP_AAI, 2));
        }
        rc = spi_program_wait(hba_ptr);
    }
    /* the sequence ends only by WRDI, also after a failure */
    spi_issue_cmd(hba_ptr, spi_word_plain(hba_ptr, spi_cmds(hba_ptr, SPI_INS_WRDI)));
    if (spi_wait_data_ready(hba_ptr, SPI_BUDGET_ENGINE_MS) != 0)
        return -1;
    uint32_t sr = 0;
    if (spi_polling_sr(hba_ptr, SPI_SR_WIP, 0, spi_wait_budget_ms(hba_ptr, SPI_WAIT_PROGRAM)) != 0 ||
        spi_rdsr(hba_ptr, &sr) != 0)
        return -1;
    if (sr & 0x40u) {
        zv_printf("write failed, the chip stays in its word-program mode (flash status %lx).\n",
                  (unsigned long)(sr & 0xFFu));
        return -1;
    }
    return rc;
}

/* AAI over a buffer: runs of words that are not all 0xFF, an odd first or
 * last byte through 02. */
static int spi_write_buf_aai(void* hba_ptr, uint32_t address, const uint8_t* src, uint32_t count)
{
    if ((address & 1u) != 0 && count != 0) {
        if (src[0] != 0xFF && spi_write_fun(hba_ptr, address, src[0], 1) != 0)
            return -1;
        address++;
        src++;
        count--;
    }
    while (count >= 2) {
        if (src[0] == 0xFF && src[1] == 0xFF) {
            address += 2;
            src += 2;
            count -= 2;
            continue;
        }
        uint32_t words = 1;
        while (2 * (words + 1) <= count && !(src[2 * words] == 0xFF && src[2 * words + 1] == 0xFF))
            words++;
        if (spi_write_aai(hba_ptr, address, src, words) != 0)
            return -1;
        address += 2 * words;
        src += 2 * words;
        count -= 2 * words;
    }
    if (count == 1 && src[0] != 0xFF && spi_write_fun(hba_ptr, address, src[0], 1) != 0)
        return -1;
    return 0;
}

int spi_write_buf(void* hba_ptr, uint32_t address, void* _data_ptr, uint32_t count)
{
    const uint8_t* src = static_cast<const uint8_t*>(_data_ptr);

    if (count == 0)
        return 0;
    if (spi_prepare(hba_ptr) != 0)
        return -1;
    const spi_chip_method_t* m = spi_method(hba_ptr);
    if (m->write == SPI_WRITE_AAI)
        return spi_write_buf_aai(hba_ptr, address, src, count);
    /* A page program takes up to 4 bytes of one aligned word (never across
     * a page of 4 bytes or more); a byte-program part one byte per 02. */
    bool words = m->write == SPI_WRITE_PAGE && m->page_log2 >= 2;
    while (count != 0) {
        uint32_t unit = (words && (address & 3u) == 0 && ((uintptr_t)src & 3u) == 0) ? 4 : 1;
        if (unit > count)
            unit = 1;
        uint32_t value = 0;
        for (uint32_t i = 0; i < unit; i++)
            value |= (uint32_t)src[i] << (8 * i);
        bool erased = unit == 4 ? value == 0xFFFFFFFFu : value == 0xFFu;
        if (!erased && spi_write_fun(hba_ptr, address, value, unit) != 0)
            return -1;
        address += unit;
        src += unit;
        count -= unit;
    }
    return 0;
}

/* ---- description ------------------------------------------------------------------ */

void spi_dev_info(void* hba_ptr)
{
    target_interface_structure_t* t = spi_hba(hba_ptr)->tar_cs_ptr;
    if (t == nullptr) {
        zv_printf("No target interface ...%d.\n", 1723);
        return;
    }
    spi_flash_info_t* chip = static_cast<spi_flash_info_t*>(t->dev_identify_ptr);
    if (chip == nullptr) {
        zv_printf("No detected any SPI Flash chip...%d\n", 1730);
        return;
    }
    zv_printf("SPI FLASH Chip Whole Size=%lX, ", (unsigned long)chip->size);
    zv_printf("ID[");
    unsigned n = chip->id_count > sizeof(chip->id) ? (unsigned)sizeof(chip->id) : chip->id_count;
    for (unsigned i = 0; i < n; i++)
        zv_printf(i == 0 ? "%02X" : " %02X", (unsigned)chip->id[i]);
    zv_printf("].\n");
}
