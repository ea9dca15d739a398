/*
 * SPI command engine: register map and command words of each family.
 * Private to the SPI side (engine, chip list, driver); everything here
 * reaches the controller only through the register accessors of the table
 * at tar_cs_ptr.
 */
#ifndef SPI_REGS_H
#define SPI_REGS_H

#include "tavit.h"
#include "uefi_spi.h"

/* Engine register offsets as passed to the accessors. */
#define SPI_K_REG_CMD 0x00u
#define SPI_K_REG_ADDR 0x04u
#define SPI_K_REG_WDATA 0x08u
#define SPI_K_REG_RDATA 0x08u
#define SPI_H_REG_CMD 0x8000u
#define SPI_H_REG_ADDR 0x8004u
#define SPI_H_REG_WDATA 0x8008u
#define SPI_H_REG_RDATA 0x8008u
#define SPI_S_REG_RDATA 0x0Cu

#define SPI_K_BUSY 0x10u
#define SPI_S_BUSY 0x01u

/* Flash status register bits. */
#define SPI_SR_WIP 0x01u
#define SPI_SR_WEL 0x02u

/* Poll budgets (counts of polls, 1 us apart). */
#define SPI_BUDGET_READ 3000000u
#define SPI_BUDGET_ENGINE 1000000u
#define SPI_BUDGET_STATUS 3000000u
#define SPI_BUDGET_CHIP_ERASE 30000000u

static inline pci_dev_table_t* spi_hba(void* hba_ptr)
{
    return static_cast<pci_dev_table_t*>(hba_ptr);
}

/* SOVRA and LUSKA engines take the S-format command word; KORVU, PIRTA and
 * HALMI the K format. */
static inline bool spi_s_format(void* hba_ptr)
{
    uint8_t t = spi_hba(hba_ptr)->major_type;
    return t == MAJOR_TYPE_SOVRA || t == MAJOR_TYPE_LUSKA;
}

static inline bool spi_halmi(void* hba_ptr)
{
    return spi_hba(hba_ptr)->major_type == MAJOR_TYPE_HALMI;
}

static inline uint32_t spi_reg_cmd(void* hba_ptr)
{
    return spi_halmi(hba_ptr) ? SPI_H_REG_CMD : SPI_K_REG_CMD;
}

static inline uint32_t spi_reg_addr(void* hba_ptr)
{
    return spi_halmi(hba_ptr) ? SPI_H_REG_ADDR : SPI_K_REG_ADDR;
}

static inline uint32_t spi_reg_wdata(void* hba_ptr)
{
    return spi_halmi(hba_ptr) ? SPI_H_REG_WDATA : SPI_K_REG_WDATA;
}

static inline uint32_t spi_reg_rdata(void* hba_ptr)
{
    if (spi_halmi(hba_ptr))
        return SPI_H_REG_RDATA;
    return spi_s_format(hba_ptr) ? SPI_S_REG_RDATA : SPI_K_REG_RDATA;
}

static inline uint32_t spi_busy_mask(void* hba_ptr)
{
    return spi_s_format(hba_ptr) ? SPI_S_BUSY : SPI_K_BUSY;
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
