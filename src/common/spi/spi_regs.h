/*
 * SPI command engine: register map and command words of each family.
 * Private to the SPI side (engine, chip list, driver); everything here
 * reaches the controller only through the register accessors of the table
 * at tar_cs_ptr.
 */
#ifndef TAVIT_SPI_SPI_REGS_H
#define TAVIT_SPI_SPI_REGS_H

#include "family/family.h"
#include "tavit.h"
#include "spi/spi.h"

/* Engine register offsets as passed to the accessors (K engines, HALMI's K
 * engine behind its window, S engines' data-in register). */
#define SPI_K_REG_CMD 0x00u
#define SPI_K_REG_ADDR 0x04u
#define SPI_K_REG_WDATA 0x08u
#define SPI_K_REG_RDATA 0x08u
#define SPI_H_REG_CMD (HALMI_WIN_BASE + SPI_K_REG_CMD)
#define SPI_H_REG_ADDR (HALMI_WIN_BASE + SPI_K_REG_ADDR)
#define SPI_H_REG_WDATA (HALMI_WIN_BASE + SPI_K_REG_WDATA)
#define SPI_H_REG_RDATA (HALMI_WIN_BASE + SPI_K_REG_RDATA)
#define SPI_S_REG_RDATA 0x0Cu

#define SPI_K_BUSY 0x10u
#define SPI_S_BUSY 0x01u

/* Flash status register bits. */
#define SPI_SR_WIP 0x01u
#define SPI_SR_WEL 0x02u

/* Budgets of the waits that do not depend on the chip, in milliseconds: the
 * engine's end of one transaction (a few microseconds; read commands get
 * more), the write-enable latch, and the protection reads of the chips with
 * per-sector protection.  The flash's own operations: spi_wait_budget_ms. */
#define SPI_BUDGET_READ_MS 3000u
#define SPI_BUDGET_ENGINE_MS 1000u
#define SPI_BUDGET_LATCH_MS 3000u
#define SPI_BUDGET_PROTECT_READ_MS 10u
#define SPI_BUDGET_UNPROTECT_MS 1000u

static inline pci_dev_table_t* spi_hba(void* hba_ptr)
{
    return static_cast<pci_dev_table_t*>(hba_ptr);
}

/* The SPI engine of the adapter's family (the family table). */
static inline const zv_spi_engine_t* spi_engine(void* hba_ptr)
{
    return zv_family(hba_ptr)->engine;
}

/* S-format command words (SOVRA, LUSKA) or K format (the others). */
static inline bool spi_s_format(void* hba_ptr)
{
    return spi_engine(hba_ptr)->s_format != 0;
}

static inline uint32_t spi_reg_cmd(void* hba_ptr)
{
    return spi_engine(hba_ptr)->reg_cmd;
}

static inline uint32_t spi_reg_addr(void* hba_ptr)
{
    return spi_engine(hba_ptr)->reg_addr;
}

static inline uint32_t spi_reg_wdata(void* hba_ptr)
{
    return spi_engine(hba_ptr)->reg_wdata;
}

static inline uint32_t spi_reg_rdata(void* hba_ptr)
{
    return spi_engine(hba_ptr)->reg_rdata;
}

static inline uint32_t spi_busy_mask(void* hba_ptr)
{
    return spi_engine(hba_ptr)->busy;
}

/* One engine register access through the table's accessors.  A table
 * without accessors reads as a busy engine, so every wait times out. */
static inline uint32_t spi_reg_read(void* hba_ptr, uint32_t off)
{
    target_interface_structure_t* t = spi_hba(hba_ptr)->tar_cs_ptr;
    if (t == nullptr || t->tar_read_mm_fun == nullptr)
        return 0xFFFFFFFFu;
    return t->tar_read_mm_fun(hba_ptr, off);
}

static inline void spi_reg_write(void* hba_ptr, uint32_t off, uint32_t data)
{
    target_interface_structure_t* t = spi_hba(hba_ptr)->tar_cs_ptr;
    if (t != nullptr && t->tar_write_mm_fun != nullptr)
        t->tar_write_mm_fun(hba_ptr, off, data);
}

/* The identified chip of the table at tar_cs_ptr, or null. */
static inline spi_flash_info_t* spi_chip(void* hba_ptr)
{
    target_interface_structure_t* t = spi_hba(hba_ptr)->tar_cs_ptr;
    if (t == nullptr)
        return nullptr;
    return static_cast<spi_flash_info_t*>(t->dev_identify_ptr);
}

/* ---- methods and protection (spi_protect.cpp) ------------------------------ */

/* Fixed opcodes of the methods. */
#define SPI_OP_EWSR 0x50u
#define SPI_OP_AAI 0xADu
#define SPI_OP_RDSR2 0x35u
#define SPI_OP_WRSR2 0x31u
#define SPI_OP_RDSR3 0x15u
#define SPI_OP_WRSR3 0x11u
#define SPI_OP_GLOBAL_UNLOCK 0x98u   /* Winbond global block unlock, SST26 ULBPR */
#define SPI_OP_PROTECT_SECTOR 0x36u
#define SPI_OP_RBPR 0x72u            /* SST26 read block-protection register */

/* The methods of the identified chip of the table at tar_cs_ptr. */
const spi_chip_method_t* spi_method(void* hba_ptr);

/* Write enable before a program or erase: WREN and its latch, or nothing on
 * a part without the latch. */
int spi_write_enable(void* hba_ptr);

/* Before the first erase or program of a command: lift the chip's
 * protection by its method, once.  -1 (with a message naming the state and
 * how to clear it) when the protection stays. */
int spi_prepare(void* hba_ptr);

/* When the command ends (shutdown): the protection that spi_prepare lifted
 * is written back where the method says so. */
void spi_restore_protection(void* hba_ptr);

/* Unprotect the protection sector at `base` (39), checked with 3C. */
int spi_unprotect_at(void* hba_ptr, uint32_t base);

/* Read protection of the sector at `address` (3C). */
int spi_read_sector_protection(void* hba_ptr, uint32_t address, uint32_t* out);

/* Remembers that protection refused an operation of this adapter. */
void spi_note_refused(void* hba_ptr);

/* ---- command words ------------------------------------------------------- */

/* No address, no data: write enable, chip erase. */
static inline uint32_t spi_word_plain(void* hba_ptr, uint32_t op)
{
    return spi_s_format(hba_ptr) ? (0x09130001u | op << 8) : (op << 16 | 0x30u);
}

/* Status register read (one byte in). */
static inline uint32_t spi_word_rdsr(void* hba_ptr, uint32_t op)
{
    return spi_s_format(hba_ptr) ? (0x09130015u | op << 8) : (op << 16 | 0x2130u);
}

/* Status register write, one byte out. */
static inline uint32_t spi_word_wrsr(void* hba_ptr, uint32_t op)
{
    return spi_s_format(hba_ptr) ? (0x09130015u | op << 8) : (op << 16 | 0x130u);
}

/* n data bytes out, no address (status write of n bytes, raw write). */
static inline uint32_t spi_word_out(void* hba_ptr, uint32_t op, uint32_t n)
{
    return spi_s_format(hba_ptr) ? (0x09130005u | op << 8 | n << 4) : (op << 16 | n << 8 | 0x30u);
}

/* n data bytes in, no address (raw read). */
static inline uint32_t spi_word_in(void* hba_ptr, uint32_t op, uint32_t n)
{
    return spi_s_format(hba_ptr) ? (0x09130005u | op << 8 | n << 4) : (op << 16 | n << 8 | 0x2030u);
}

/* Read ID: four bytes in. */
static inline uint32_t spi_word_rdid(void* hba_ptr, uint32_t op)
{
    return spi_s_format(hba_ptr) ? (0x09130045u | op << 8) : (op << 16 | 0x2430u);
}

/* Read data: address, n bytes in. */
static inline uint32_t spi_word_read(void* hba_ptr, uint32_t op, uint32_t n)
{
    return spi_s_format(hba_ptr) ? (0x09130007u | op << 8 | n << 4) : (op << 16 | n << 8 | 0x3030u);
}

/* Page program: address, n bytes out (n 0: sector and block erase). */
static inline uint32_t spi_word_addr_out(void* hba_ptr, uint32_t op, uint32_t n)
{
    return spi_s_format(hba_ptr) ? (0x09130003u | op << 8 | n << 4) : (op << 16 | n << 8 | 0x1030u);
}

/* Configuration register read (opcode 0x15). */
static inline uint32_t spi_word_rdcr(void* hba_ptr)
{
    return spi_s_format(hba_ptr) ? 0x09131515u : 0x00152130u;
}

/* Sector protection read (opcode 0x3C). */
static inline uint32_t spi_word_rdpt(void* hba_ptr)
{
    /* Opcode 0x3C on both engines.  0x36 is Protect Sector: sent with the
     * write-enable latch set it would protect the very sector whose
     * protection is being read, and the chip drives no answer to it. */
    return spi_s_format(hba_ptr) ? 0x09133C13u : 0x003C3130u;
}

/* Unprotect sector (opcode 0x39). */
static inline uint32_t spi_word_unprotect(void* hba_ptr)
{
    return spi_s_format(hba_ptr) ? 0x09133903u : 0x00391030u;
}

/* Byte count of a raw command: 0 and 1 give 1, above 4 gives 4. */
static inline uint32_t spi_data_bytes(uint32_t sz)
{
    if (sz <= 1)
        return 1;
    return sz > 4 ? 4 : sz;
}

#endif
