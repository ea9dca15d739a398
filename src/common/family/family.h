/*
 * The controller families: one row per family (or minor type) holding what
 * the flash code needs to know about the controller, and the one name of
 * each controller register that the family code touches.
 *
 * The row type lives here, below the SPI and NOR drivers that read it; the
 * table (flash/family_table.cpp) lives above them, since its rows name the
 * drivers' hooks.
 *
 * Adding a family is adding a row to g_zv_families (flash/family_table.cpp),
 * its accessors and preparation if it needs its own (family.cpp), and the
 * detection rows of its devices (frontend/detect.cpp); nothing else asks
 * which family an adapter is.
 */
#ifndef TAVIT_FAMILY_FAMILY_H
#define TAVIT_FAMILY_FAMILY_H

#include "tavit.h"

/* ---- controller registers (byte offsets in the register BAR) ----------------- */

/* KORVU and PIRTA: an indirect window into the controller's register spaces.
 * The window address (a space selector ORed with the offset in that space)
 * goes to 0xA8, the data is moved at 0xAC. */
#define KORVU_WINDOW_ADDR 0xA8u
#define KORVU_WINDOW_DATA 0xACu
#define KORVU_SEL_AHB 0x02000000u           /* AHB register space */
#define KORVU_SEL_SPI 0x06000000u           /* SPI engine registers */
#define KORVU_CPU_ACCESS_REG 0x04000800u    /* window address: the CPU's flash access */
#define KORVU_CPU_ACCESS_OFF 0x3FFF1188u    /* ... turned off */

/* PIRTA: the AHB register (through the window) whose bit 1 opens the flash
 * bus, SPI and NOR alike. */
#define PIRTA_FLASH_ENABLE_REG 0x02000104u
#define PIRTA_FLASH_ENABLE_BIT 0x2u

/* HALMI: the window register chooses what the register BAR shows from
 * 0x8000 on: a 16 KiB segment of the NOR flash (0xF0000000 + segment base)
 * or, with HALMI_WINDOW_SPI, the SPI engine.  The SPI bring-up stores that
 * value to it and to 0x214C, and the shutdown puts the old values back. */
#define HALMI_WIN_BASE 0x8000u
#define HALMI_REG_WINDOW 0x014Cu
#define HALMI_REG_WINDOW_B 0x214Cu
#define HALMI_WINDOW_SPI 0xE0A08000u

/* SOVRA and LUSKA: the SPI engine registers straight in the register BAR. */
#define SOVRA_SPI_BASE 0x1C800u
#define LUSKA_SPI_BASE 0xC800u

/* LUSKA: bit 7 set gives the NOR bus to the controller's CPU. */
#define LUSKA_REG_NOR_SWITCH 0x10100u

/* ---- the family table ------------------------------------------------------------ */

/* One SPI command engine: its register offsets as passed to the accessors,
 * the busy bit of its command register and its command-word format. */
struct zv_spi_engine_t {
    uint16_t reg_cmd;
    uint16_t reg_addr;
    uint16_t reg_wdata;
    uint16_t reg_rdata;
    uint8_t busy;       /* bit of the command register set while a command runs */
    uint8_t s_format;   /* 1: S-format command words, 0: K format */
};

#define ZV_NO_BAR 0xFFu

/* zv_family_t.flags */
#define ZV_FAMILY_WINDOW_PLAIN 0x01u    /* engine window addresses carry no SPI selector */
#define ZV_FAMILY_QUIET 0x02u           /* no "No found any ... dev" line when no chip answers */
#define ZV_FAMILY_SHUTDOWN_AT_END 0x04u /* bring-up changed registers: the drivers shut down
                                           after the listing and when the run ends */
#define ZV_FAMILY_IMAGE_CHECKSUM 0x08u  /* an image is written only when its 32-bit words sum
                                           to 0, unless -nochk */

struct zv_family_t {
    uint8_t major_type;     /* MAJOR_TYPE_*; MAJOR_TYPE_OTHERS ends the table */
    uint8_t minor_type;     /* MINOR_TYPE_*, or MINOR_TYPE_OTHERS_NONE for any */
    uint8_t reg_bar;        /* BAR of the controller registers (SPI engine and NOR) */
    uint8_t win_bar;        /* BAR of the NOR memory window, or ZV_NO_BAR */
    uint8_t default_cs;     /* chip select worked on without -cs (DEVICE_ITEM_*) */
    uint8_t flags;          /* ZV_FAMILY_* */
    read_mem_func_t spi_read;       /* SPI engine register accessors; null: no SPI */
    write_mem_func_t spi_write;
    const zv_spi_engine_t* engine;
    /* Preparation of the controller for the SPI side and its undoing; `regs`
     * is the mapped register BAR.  Null: nothing to do. */
    void (*spi_up)(pci_dev_table_t* hba, void* regs);
    void (*spi_down)(pci_dev_table_t* hba, void* regs);
    /* Fills chip select 0's table with the NOR driver; null: no NOR. */
    void (*nor_table)(target_interface_structure_t* t);
    /* Preparation of the controller for the LUSKA NOR driver and its undoing
     * (the flash bus switched to NOR and back).  Null: nothing to do. */
    void (*nor_up)(pci_dev_table_t* hba, void* regs);
    void (*nor_down)(pci_dev_table_t* hba, void* regs);
    /* Device IDs (of nor_indirect_vendor; 0 ends the list) whose NOR
     * registers and memory are reached through the 0xB8/0xBC pair. */
    uint16_t nor_indirect_vendor;
    const uint16_t* nor_indirect_devices;
};

/* The rows; the last one (MAJOR_TYPE_OTHERS) stands for every adapter of
 * no supported family: no accessors, no hooks, a K-format engine. */
extern const zv_family_t g_zv_families[];

/* The row of the adapter's family and minor type; never null. */
const zv_family_t* zv_family(const void* hba_ptr);

/* Sets registers_bar and mapping_win_bar from the row. */
void zv_family_map_bars(pci_dev_table_t* hba, const zv_family_t* fam);

/* PIRTA: sets (on) or clears the flash bus enable bit through the window. */
void zv_pirta_flash_enable(void* regs, bool on);

/* ---- the families' own code (family.cpp), named by the rows ---------------------- */

/* SPI engine register accessors: KORVU and PIRTA through the indirect window,
 * SOVRA and LUSKA at their fixed engine base, HALMI behind its window. */
uint32_t korvu_read_spi_reg(void* hba_ptr, uint32_t addr);
void korvu_write_spi_reg(void* hba_ptr, uint32_t addr, uint32_t data);
void korvu_write_ahb_reg(void* hba_ptr, uint32_t addr, uint32_t data);
uint32_t sovra_read_spi_reg(void* hba_ptr, uint32_t off);
void sovra_write_spi_reg(void* hba_ptr, uint32_t off, uint32_t data);
uint32_t luska_read_spi_reg(void* hba_ptr, uint32_t off);
void luska_write_spi_reg(void* hba_ptr, uint32_t off, uint32_t data);
uint32_t halmi_read_spi_reg(void* hba_ptr, uint32_t addr);
void halmi_write_spi_reg(void* hba_ptr, uint32_t addr, uint32_t data);

/* Controller preparation for the SPI and NOR sides, and its undoing. */
void korvu_spi_up(pci_dev_table_t* hba, void* regs);
void pirta_spi_up(pci_dev_table_t* hba, void* regs);
void pirta_spi_down(pci_dev_table_t* hba, void* regs);
void luska_nor_up(pci_dev_table_t* hba, void* regs);
void luska_nor_down(pci_dev_table_t* hba, void* regs);
void halmi_spi_up(pci_dev_table_t* hba, void* regs);
void halmi_spi_down(pci_dev_table_t* hba, void* regs);

#endif
