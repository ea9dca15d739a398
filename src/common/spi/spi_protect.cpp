/*
 * SPI flash protection by the chip's methods (its list entry): status
 * registers read and written the way the part takes them, protection lifted
 * before the first erase or program of a command and written back when the
 * command ends, and the message that explains a protection that stays.
 *
 * Nothing here runs at identification: a listing, or a command on another
 * adapter, writes no status register.
 */
#include "lib/support.h"
#include "spi/spi.h"
#include "spi/spi_regs.h"

const spi_chip_method_t* spi_method(void* hba_ptr)
{
    return spi_chip_method(hba_ptr, spi_chip(hba_ptr));
}

int spi_write_enable(void* hba_ptr)
{
    if (spi_method(hba_ptr)->flags & SPI_METHOD_NO_WEL)
        return 0;   /* no latch: WREN would be ignored and its wait never end */
    return spi_wren(hba_ptr);
}

/* ---- status registers --------------------------------------------------------- */

/* Status register `reg` (1 to 3) into *v.  A third register that reads
 * 0xFF is taken as absent (older parts under the same ID do not drive 15). */
static int spi_read_status(void* hba_ptr, unsigned reg, uint8_t* v)
{
    uint32_t x = 0;
    int rc;
    if (reg == 1)
        rc = spi_rdsr(hba_ptr, &x);
    else
        rc = spi_r_cmd(hba_ptr, reg == 2 ? SPI_OP_RDSR2 : SPI_OP_RDSR3, &x, 1);
    *v = (uint8_t)x;
    return rc;
}

/* One status write of n bytes with opcode `op`, enabled by the method, then
 * the wait for the chip.  The EWSR enable must come directly before the
 * write: no status read in between. */
static int spi_status_write_cmd(void* hba_ptr, const spi_chip_method_t* m, uint32_t op, uint32_t data, uint32_t n)
{
    if (m->sr_enable == SPI_SR_ENABLE_NONE)
        return -1;
    if (m->sr_enable == SPI_SR_ENABLE_WREN) {
        if (spi_wren(hba_ptr) != 0)
            return -1;
    } else {
        spi_issue_cmd(hba_ptr, spi_word_plain(hba_ptr, SPI_OP_EWSR));
        if (spi_wait_data_ready(hba_ptr, SPI_BUDGET_ENGINE_MS) != 0)
            return -1;
    }
    spi_reg_write(hba_ptr, spi_reg_wdata(hba_ptr), data);
    spi_issue_cmd(hba_ptr, spi_word_out(hba_ptr, op, n));
    if (spi_wait_data_ready(hba_ptr, SPI_BUDGET_ENGINE_MS) != 0)
        return -1;
    return spi_polling_sr(hba_ptr, SPI_SR_WIP, 0, spi_wait_budget_ms(hba_ptr, SPI_WAIT_STATUS_WRITE));
}

/* Status registers 1 and 2 as the part takes them: a part whose second
 * register is WRSR's second byte gets both bytes (one byte alone may clear
 * the second register, QE with it). */
static int spi_write_status12(void* hba_ptr, const spi_chip_method_t* m, uint8_t sr1, uint8_t sr2, bool write2)
{
    uint32_t wrsr = spi_cmds(hba_ptr, SPI_INS_WRSR);
    if (m->flags & SPI_METHOD_SR2_WRSR2)
        return spi_status_write_cmd(hba_ptr, m, wrsr, (uint32_t)sr1 | (uint32_t)sr2 << 8, 2);
    if (spi_status_write_cmd(hba_ptr, m, wrsr, sr1, 1) != 0)
        return -1;
    if (write2 && (m->flags & SPI_METHOD_SR2_31))
        return spi_status_write_cmd(hba_ptr, m, SPI_OP_WRSR2, sr2, 1);
    return 0;
}

/* ---- what protects the chip --------------------------------------------------- */

struct spi_status_t {
    uint8_t sr[3];
    uint8_t have[3];        /* the register was read */
};

static bool spi_has_reg2(const spi_chip_method_t* m)
{
    return (m->flags & (SPI_METHOD_SR2_31 | SPI_METHOD_SR2_WRSR2)) != 0 || m->prot[1] != 0;
}

static bool spi_has_reg3(const spi_chip_method_t* m)
{
    return (m->flags & SPI_METHOD_SR3) != 0 || m->wps != 0;
}

static int spi_read_all_status(void* hba_ptr, const spi_chip_method_t* m, spi_status_t* st)
{
    for (unsigned i = 0; i < 3; i++) {
        st->sr[i] = 0;
        st->have[i] = 0;
    }
    if (spi_read_status(hba_ptr, 1, &st->sr[0]) != 0)
        return -1;
    st->have[0] = 1;
    if (spi_has_reg2(m)) {
        if (spi_read_status(hba_ptr, 2, &st->sr[1]) != 0)
            return -1;
        st->have[1] = 1;
    }
    if (spi_has_reg3(m)) {
        if (spi_read_status(hba_ptr, 3, &st->sr[2]) != 0)
            return -1;
        st->have[2] = st->sr[2] != 0xFF;
        if (!st->have[2])
            st->sr[2] = 0;
    }
    return 0;
}

static bool spi_bit_set(const spi_status_t* st, uint8_t at)
{
    unsigned reg = at >> 4;
    if (at == 0 || reg < 1 || reg > 3 || !st->have[reg - 1])
        return false;
    return (st->sr[reg - 1] >> (at & 7u)) & 1u;
}

/* Whether the status shows protection of any part of the chip. */
static bool spi_status_protects(const spi_chip_method_t* m, const spi_status_t* st)
{
    switch (m->unprotect) {
    case SPI_UNPROTECT_ATMEL_GLOBAL:
    case SPI_UNPROTECT_ATMEL_SECTORS:
        return (st->sr[0] & 0x0Cu) != 0;   /* SWP: some or all sectors */
    case SPI_UNPROTECT_SST26:
        return false;                      /* in the block-protection register */
    default:
        break;
    }
    if (spi_bit_set(st, m->wps))
        return true;                       /* every block has its own lock */
    /* BP 0 protects nothing and all ones everything; CMP turns that round.
     * TB and SEC only move or shrink a range. */
    uint8_t bp = (uint8_t)(st->sr[0] & m->bp_mask);
    bool cmp = spi_bit_set(st, m->cmp);
    if (cmp)
        return bp != m->bp_mask;
    return bp != 0;
}

/* The BP value: the bp_mask bits of status 1, packed from the lowest. */
static unsigned spi_bp_value(const spi_chip_method_t* m, uint8_t sr1)
{
    unsigned v = 0, k = 0;
    for (unsigned b = 0; b < 8; b++) {
        if (m->bp_mask & (1u << b)) {
            v |= ((sr1 >> b) & 1u) << k;
            k++;
        }
    }
    return v;
}

static void spi_print_chip(void* hba_ptr, spi_flash_info_t* chip)
{
    const char* name = spi_chip_name(hba_ptr, chip);
    zv_printf("\nThe SPI Flash chip ");
    if (name != nullptr)
        zv_printf("%s ", name);
    zv_printf("ID[");
    unsigned n = chip->id_count > sizeof(chip->id) ? (unsigned)sizeof(chip->id) : chip->id_count;
    for (unsigned i = 0; i < n; i++)
        zv_printf(i == 0 ? "%02X" : " %02X", (unsigned)chip->id[i]);
    zv_printf("]");
}

/* The state: every register read and each protection bit that is set. */
static void spi_print_state(const spi_chip_method_t* m, const spi_status_t* st)
{
    zv_printf("status register %02lx", (unsigned long)st->sr[0]);
    if (st->have[1])
        zv_printf(", status register 2 %02lx", (unsigned long)st->sr[1]);
    if (st->have[2])
        zv_printf(", status register 3 %02lx", (unsigned long)st->sr[2]);
    zv_printf(": ");
    if (m->unprotect == SPI_UNPROTECT_ATMEL_GLOBAL || m->unprotect == SPI_UNPROTECT_ATMEL_SECTORS) {
        unsigned swp = (st->sr[0] >> 2) & 3u;
        zv_printf("%s sectors protected (SWP %u%u)", swp == 3 ? "all" : "some", swp >> 1, swp & 1u);
        if (st->sr[0] & 0x80u)
            zv_printf(", protection registers locked (SPRL)");
        if ((st->sr[0] & 0x10u) == 0)
            zv_printf(", write protect pin asserted (WPP 0)");
        return;
    }
    if (m->unprotect == SPI_UNPROTECT_SST26) {
        zv_printf("blocks locked in the block-protection register");
        return;
    }
    const char* sep = "";
    if (spi_bit_set(st, m->wps)) {
        zv_printf("individual block locks in use (WPS)");
        sep = ", ";
    }
    zv_printf("%sblock protection BP %u", sep, spi_bp_value(m, st->sr[0]));
    if (spi_bit_set(st, m->tb))
        zv_printf(", TB (from the bottom)");
    if (spi_bit_set(st, m->sec))
        zv_printf(", SEC (4 KiB units)");
    if (spi_bit_set(st, m->cmp))
        zv_printf(", CMP (the complement: %s)", spi_bp_value(m, st->sr[0]) == 0 ? "the whole chip" : "the rest");
    if (st->sr[0] & m->sr1_lock)
        zv_printf(", status register protected (SRP/SRWD)");
}

/* How to clear the state by hand, as commands that work on the part.  Each
 * command names the board by its location and the chip select of the SPI
 * part, so that it reaches this chip whatever else is in the machine and
 * whatever filters the run was given. */
static void spi_print_advice(void* hba_ptr, const spi_chip_method_t* m, const spi_status_t* st)
{
    char where[ZV_LOCATION_SIZE];
    zv_adapter_location(static_cast<const pci_dev_table_t*>(hba_ptr), where, sizeof(where));
    const char* tail = "; if that is refused, lift the board's write protect (WP#) first.\n";
    if (m->unprotect == SPI_UNPROTECT_ATMEL_GLOBAL || m->unprotect == SPI_UNPROTECT_ATMEL_SECTORS) {
        zv_printf("Clear it with \"tavit -spicmd 0x01 -w -data 0 -sz 1 -bdf %s -csid 1\"%s%s", where,
                  (st->sr[0] & 0x80u) ? ", twice (the first clears SPRL)" : "", tail);
        return;
    }
    if (m->unprotect == SPI_UNPROTECT_SST26) {
        zv_printf("Its block locks are lifted by ULBPR (0x98) when WP# allows: lift the board's write protect "
                  "first.\n");
        return;
    }
    if (spi_bit_set(st, m->wps)) {
        zv_printf("Clear WPS with \"tavit -spicmd 0x11 -w -data 0x%02lx -sz 1 -bdf %s -csid 1\", then run the "
                  "command again",
                  (unsigned long)(st->sr[2] & ~(1u << (m->wps & 7u)) & 0xFFu), where);
        zv_printf("%s", tail);
        return;
    }
    uint8_t sr1 = (uint8_t)(st->sr[0] & ~m->prot[0] & 0xFCu);
    uint8_t sr2 = (uint8_t)(st->sr[1] & ~m->prot[1]);
    bool need2 = st->have[1] && (st->sr[1] & m->prot[1]) != 0;
    if (m->flags & SPI_METHOD_SR2_WRSR2)
        zv_printf("Clear it with \"tavit -spicmd 0x01 -w -data 0x%04lx -sz 2 -bdf %s -csid 1\"",
                  (unsigned long)(sr1 | (uint32_t)sr2 << 8), where);
    else if (need2 && (m->flags & SPI_METHOD_SR2_31))
        zv_printf("Clear it with \"tavit -spicmd 0x01 -w -data 0x%02lx -sz 1 -bdf %s -csid 1\" and \"tavit -spicmd "
                  "0x31 -w -data 0x%02lx -sz 1 -bdf %s -csid 1\"", (unsigned long)sr1, where, (unsigned long)sr2,
                  where);
    else
        zv_printf("Clear it with \"tavit -spicmd 0x01 -w -data 0x%02lx -sz 1 -bdf %s -csid 1\"", (unsigned long)sr1,
                  where);
    zv_printf("%s", tail);
}

int spi_report_protection(void* hba_ptr)
{
    spi_flash_info_t* chip = spi_chip(hba_ptr);
    if (chip == nullptr)
        return 0;
    const spi_chip_method_t* m = spi_chip_method(hba_ptr, chip);
    spi_status_t st;
    if (spi_read_all_status(hba_ptr, m, &st) != 0)
        return 0;
    /* A list without the chip's methods: BP2-BP0 of status 1, as ever. */
    spi_chip_method_t plain;
    if (m->unprotect == SPI_UNPROTECT_NONE && m->bp_mask == 0) {
        plain = *m;
        plain.bp_mask = 0x1C;
        plain.prot[0] = 0x1C;
        m = &plain;
    }
    if (!spi_status_protects(m, &st))
        return 0;
    spi_print_chip(hba_ptr, chip);
    zv_printf(" refuses to erase and program: ");
    spi_print_state(m, &st);
    zv_printf(". ");
    spi_print_advice(hba_ptr, m, &st);
    return 1;
}

/* ---- lifting the protection and writing it back ---------------------------------- */

/* The adapter whose chip's protection a command lifted, and what it was. */
static struct {
    void* hba;                  /* null: nothing to write back */
    bool prepared;              /* the unprotect ran in this command */
    bool changed;               /* something was lifted */
    int result;                 /* of the unprotect: later operations get the same */
    spi_status_t st;            /* status as found */
    uint8_t sectors[16];        /* Atmel: map sectors found protected (bit per sector) */
    bool all_sectors;
} g_prot;

/* The sectors of the map in order: base of sector k, or 0xFFFFFFFF past the
 * end. */
static uint32_t spi_map_sector(const spi_chip_method_t* m, unsigned k, uint32_t chip_size)
{
    uint64_t base = 0;
    for (unsigned r = 0; r < 4 && m->map[r].count != 0; r++) {
        if (k < m->map[r].count) {
            base += (uint64_t)k << m->map[r].size_log2;
            return base < chip_size ? (uint32_t)base : 0xFFFFFFFFu;
        }
        k -= m->map[r].count;
        base += (uint64_t)m->map[r].count << m->map[r].size_log2;
    }
    return 0xFFFFFFFFu;
}

static void spi_refuse(void* hba_ptr, const spi_chip_method_t* m, const spi_status_t* st, const char* why)
{
    spi_print_chip(hba_ptr, spi_chip(hba_ptr));
    zv_printf(" is write protected (");
    spi_print_state(m, st);
    zv_printf(") and %s. ", why);
    spi_print_advice(hba_ptr, m, st);
    spi_note_refused(hba_ptr);
}

/* Clears SPRL when WP# allows (WPP 1). */
static int spi_atmel_unlock(void* hba_ptr, const spi_chip_method_t* m, spi_status_t* st)
{
    if ((st->sr[0] & 0x80u) == 0)
        return 0;
    if ((st->sr[0] & 0x10u) == 0) {
        spi_refuse(hba_ptr, m, st, "its protection registers are locked while WP# is asserted");
        return -1;
    }
    /* bits 5:2 as read are neither all 0 nor all 1 in a write that only
     * clears SPRL: the sectors keep their protection */
    uint8_t v = 0;
    if (spi_status_write_cmd(hba_ptr, m, spi_cmds(hba_ptr, SPI_INS_WRSR), st->sr[0] & 0x7Fu & ~0x3Cu, 1) != 0 ||
        spi_read_status(hba_ptr, 1, &v) != 0 || (v & 0x80u) != 0) {
        spi_refuse(hba_ptr, m, st, "its protection registers stay locked (SPRL)");
        return -1;
    }
    return 0;
}

static int spi_unprotect_atmel(void* hba_ptr, const spi_chip_method_t* m, spi_status_t* st)
{
    spi_flash_info_t* chip = spi_chip(hba_ptr);
    if ((st->sr[0] & 0x0Cu) == 0)
        return 0;
    g_prot.all_sectors = (st->sr[0] & 0x0Cu) == 0x0Cu;
    bool restore = (m->flags & SPI_METHOD_RESTORE) != 0;
    /* Which sectors were protected, to protect them again at the end. */
    if (restore && !g_prot.all_sectors) {
        for (unsigned k = 0; k < 8 * sizeof(g_prot.sectors); k++) {
            uint32_t base = spi_map_sector(m, k, chip->size);
            if (base == 0xFFFFFFFFu)
                break;
            uint32_t v = 0;
            if (spi_read_sector_protection(hba_ptr, base, &v) == 0 && (v & 0xFFu) != 0)
                g_prot.sectors[k / 8] |= (uint8_t)(1u << (k % 8));
        }
    }
    if (spi_atmel_unlock(hba_ptr, m, st) != 0)
        return -1;
    g_prot.changed = true;
    if (m->unprotect == SPI_UNPROTECT_ATMEL_GLOBAL) {
        if (spi_status_write_cmd(hba_ptr, m, spi_cmds(hba_ptr, SPI_INS_WRSR), 0, 1) != 0)
            return -1;
    } else {
        for (unsigned k = 0;; k++) {
            uint32_t base = spi_map_sector(m, k, chip->size);
            if (base == 0xFFFFFFFFu)
                break;
            if (spi_unprotect_at(hba_ptr, base) != 0)
                return -1;
        }
    }
    spi_status_t now;
    if (spi_read_all_status(hba_ptr, m, &now) != 0 || (now.sr[0] & 0x0Cu) != 0) {
        spi_refuse(hba_ptr, m, &now, "its sectors stay protected");
        return -1;
    }
    return 0;
}

static int spi_unprotect_bp(void* hba_ptr, const spi_chip_method_t* m, spi_status_t* st)
{
    if (spi_bit_set(st, m->wps)) {
        /* individual block locks: lifted all at once */
        g_prot.changed = true;
        if (spi_write_enable(hba_ptr) != 0)
            return -1;
        spi_issue_cmd(hba_ptr, spi_word_plain(hba_ptr, SPI_OP_GLOBAL_UNLOCK));
        if (spi_wait_data_ready(hba_ptr, SPI_BUDGET_ENGINE_MS) != 0 ||
            spi_polling_sr(hba_ptr, SPI_SR_WIP, 0, spi_wait_budget_ms(hba_ptr, SPI_WAIT_STATUS_WRITE)) != 0)
            return -1;
    }
    bool in1 = (st->sr[0] & m->prot[0]) != 0;
    bool in2 = st->have[1] && (st->sr[1] & m->prot[1]) != 0;
    if (in1 || in2) {
        g_prot.changed = true;
        uint8_t sr1 = (uint8_t)(st->sr[0] & ~m->prot[0] & 0xFCu);
        uint8_t sr2 = (uint8_t)(st->sr[1] & ~m->prot[1]);
        spi_write_status12(hba_ptr, m, sr1, sr2, in2);
    }
    spi_status_t now;
    if (spi_read_all_status(hba_ptr, m, &now) != 0)
        return -1;
    /* the block locks under WPS are not readable here as a whole: the
     * verification of the erase or program that follows tells */
    now.sr[2] &= (uint8_t)~(m->wps ? 1u << (m->wps & 7u) : 0u);
    if ((now.sr[0] & m->prot[0]) != 0 || (now.have[1] && (now.sr[1] & m->prot[1]) != 0)) {
        spi_refuse(hba_ptr, m, &now, "its protection could not be cleared");
        return -1;
    }
    return 0;
}

static int spi_unprotect_sst26(void* hba_ptr, const spi_chip_method_t* m, spi_status_t* st)
{
    g_prot.changed = true;
    if (spi_write_enable(hba_ptr) != 0)
        return -1;
    spi_issue_cmd(hba_ptr, spi_word_plain(hba_ptr, SPI_OP_GLOBAL_UNLOCK));
    if (spi_wait_data_ready(hba_ptr, SPI_BUDGET_ENGINE_MS) != 0 ||
        spi_polling_sr(hba_ptr, SPI_SR_WIP, 0, spi_wait_budget_ms(hba_ptr, SPI_WAIT_STATUS_WRITE)) != 0)
        return -1;
    /* the first 32 bits of the block-protection register must read 0 */
    uint32_t bpr = 0xFFFFFFFFu;
    if (spi_r_cmd(hba_ptr, SPI_OP_RBPR, &bpr, 4) != 0 || bpr != 0) {
        spi_refuse(hba_ptr, m, st, "its block locks stay set");
        return -1;
    }
    return 0;
}

int spi_prepare(void* hba_ptr)
{
    if (g_prot.hba == hba_ptr && g_prot.prepared)
        return g_prot.result;
    if (g_prot.hba != nullptr && g_prot.hba != hba_ptr)
        spi_restore_protection(g_prot.hba);
    const spi_chip_method_t* m = spi_method(hba_ptr);
    zv_memset(&g_prot, 0, sizeof(g_prot));
    g_prot.hba = hba_ptr;
    g_prot.prepared = true;
    if (m->unprotect == SPI_UNPROTECT_NONE)
        return 0;
    if (spi_read_all_status(hba_ptr, m, &g_prot.st) != 0) {
        g_prot.result = -1;
        return -1;
    }
    spi_status_t st = g_prot.st;
    int rc = 0;
    switch (m->unprotect) {
    case SPI_UNPROTECT_BP:
    case SPI_UNPROTECT_WPS:
        rc = spi_unprotect_bp(hba_ptr, m, &st);
        break;
    case SPI_UNPROTECT_ATMEL_GLOBAL:
    case SPI_UNPROTECT_ATMEL_SECTORS:
        rc = spi_unprotect_atmel(hba_ptr, m, &st);
        break;
    case SPI_UNPROTECT_SST26:
        rc = spi_unprotect_sst26(hba_ptr, m, &st);
        break;
    default:
        break;
    }
    g_prot.result = rc;
    return rc;
}

void spi_restore_protection(void* hba_ptr)
{
    if (g_prot.hba != hba_ptr)
        return;
    bool changed = g_prot.changed;
    g_prot.hba = nullptr;
    g_prot.prepared = false;
    target_interface_structure_t* t = spi_hba(hba_ptr)->tar_cs_ptr;
    if (!changed || t == nullptr || t->dev_identify_ptr == nullptr || t->dev_type != DEVICE_ITEM_SPIFLASH)
        return;
    const spi_chip_method_t* m = spi_method(hba_ptr);
    if ((m->flags & SPI_METHOD_RESTORE) == 0)
        return;
    const spi_status_t& st = g_prot.st;
    uint32_t wrsr = spi_cmds(hba_ptr, SPI_INS_WRSR);
    switch (m->unprotect) {
    case SPI_UNPROTECT_BP:
    case SPI_UNPROTECT_WPS: {
        bool in2 = st.have[1] && (st.sr[1] & m->prot[1]) != 0;
        if ((st.sr[0] & m->prot[0]) != 0 || in2)
            spi_write_status12(hba_ptr, m, (uint8_t)(st.sr[0] & 0xFCu), st.sr[1], in2);
        break;
    }
    case SPI_UNPROTECT_ATMEL_GLOBAL:
    case SPI_UNPROTECT_ATMEL_SECTORS: {
        spi_flash_info_t* chip = spi_chip(hba_ptr);
        if (g_prot.all_sectors) {
            spi_status_write_cmd(hba_ptr, m, wrsr, 0x7Fu, 1);   /* global protect, SPRL 0 */
        } else {
            for (unsigned k = 0; k < 8 * sizeof(g_prot.sectors); k++) {
                uint32_t base = spi_map_sector(m, k, chip->size);
                if (base == 0xFFFFFFFFu)
                    break;
                if ((g_prot.sectors[k / 8] >> (k % 8)) & 1u) {
                    if (spi_wren(hba_ptr) != 0)
                        break;
                    spi_reg_write(hba_ptr, spi_reg_addr(hba_ptr), base);
                    spi_issue_cmd(hba_ptr, spi_word_addr_out(hba_ptr, SPI_OP_PROTECT_SECTOR, 0));
                    spi_wait_data_ready(hba_ptr, SPI_BUDGET_ENGINE_MS);
                    spi_polling_sr(hba_ptr, SPI_SR_WIP, 0, spi_wait_budget_ms(hba_ptr, SPI_WAIT_STATUS_WRITE));
                }
            }
        }
        if (st.sr[0] & 0x80u)
            spi_status_write_cmd(hba_ptr, m, wrsr, 0xF0u, 1);   /* SPRL again, sectors as they are */
        break;
    }
    default:
        break;
    }
}
