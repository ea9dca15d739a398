/*
 * The controller families' own code: the preparation of each family's
 * controller for its SPI and NOR sides and its undoing, and the register
 * accessors of the SPI engines, which the family rows name (the table itself
 * is flash/family_table.cpp).
 */
#include "family/family.h"
#include "lib/support.h"

static pci_dev_table_t* adapter(void* hba_ptr)
{
    return static_cast<pci_dev_table_t*>(hba_ptr);
}

/* ---- register accessors ------------------------------------------------------------ */

/* KORVU and PIRTA reach their engines through the indirect window of the
 * register BAR; SOVRA and LUSKA have them at a fixed base; HALMI behind its
 * window at 0x8000 (the engine offsets carry that). */

/* An unmapped register BAR reads as all ones (no device) and ignores writes. */
static uint32_t reg_read(void* hba_ptr, uint32_t off)
{
    void* bar = adapter(hba_ptr)->registers_bar;
    return bar ? zv_mmio_read32(bar, off) : 0xFFFFFFFFu;
}

static void reg_write(void* hba_ptr, uint32_t off, uint32_t data)
{
    void* bar = adapter(hba_ptr)->registers_bar;
    if (bar) zv_mmio_write32(bar, off, data);
}

static uint32_t korvu_window(void* hba_ptr, uint32_t addr)
{
    if (zv_family(hba_ptr)->flags & ZV_FAMILY_WINDOW_PLAIN) return addr;
    return addr | KORVU_SEL_SPI;
}

uint32_t korvu_read_spi_reg(void* hba_ptr, uint32_t addr)
{
    reg_write(hba_ptr, KORVU_WINDOW_ADDR, korvu_window(hba_ptr, addr));
    return reg_read(hba_ptr, KORVU_WINDOW_DATA);
}

void korvu_write_spi_reg(void* hba_ptr, uint32_t addr, uint32_t data)
{
    reg_write(hba_ptr, KORVU_WINDOW_ADDR, korvu_window(hba_ptr, addr));
    reg_write(hba_ptr, KORVU_WINDOW_DATA, data);
}

/* Offered with the window accessors for service use; no command calls it. */
void korvu_write_ahb_reg(void* hba_ptr, uint32_t addr, uint32_t data)
{
    reg_write(hba_ptr, KORVU_WINDOW_ADDR, addr | KORVU_SEL_AHB);
    reg_write(hba_ptr, KORVU_WINDOW_DATA, data);
}

uint32_t sovra_read_spi_reg(void* hba_ptr, uint32_t off)
{
    return reg_read(hba_ptr, SOVRA_SPI_BASE + off);
}

void sovra_write_spi_reg(void* hba_ptr, uint32_t off, uint32_t data)
{
    reg_write(hba_ptr, SOVRA_SPI_BASE + off, data);
}

uint32_t luska_read_spi_reg(void* hba_ptr, uint32_t off)
{
    return reg_read(hba_ptr, LUSKA_SPI_BASE + off);
}

void luska_write_spi_reg(void* hba_ptr, uint32_t off, uint32_t data)
{
    reg_write(hba_ptr, LUSKA_SPI_BASE + off, data);
}

uint32_t halmi_read_spi_reg(void* hba_ptr, uint32_t addr)
{
    return reg_read(hba_ptr, addr);
}

void halmi_write_spi_reg(void* hba_ptr, uint32_t addr, uint32_t data)
{
    reg_write(hba_ptr, addr, data);
}

/* ---- controller preparation -------------------------------------------------- */

void zv_pirta_flash_enable(void* regs, bool on)
{
    zv_mmio_write32(regs, KORVU_WINDOW_ADDR, PIRTA_FLASH_ENABLE_REG);
    uint32_t v = zv_mmio_read32(regs, KORVU_WINDOW_DATA);
    zv_mmio_write32(regs, KORVU_WINDOW_DATA, on ? (v | PIRTA_FLASH_ENABLE_BIT) : (v & ~PIRTA_FLASH_ENABLE_BIT));
}

void pirta_spi_up(pci_dev_table_t* hba, void* regs)
{
    (void)hba;
    zv_pirta_flash_enable(regs, true);
    uefi_stall_milli_second(1);
}

void pirta_spi_down(pci_dev_table_t* hba, void* regs)
{
    (void)hba;
    zv_pirta_flash_enable(regs, false);
}

/* LUSKA: bit 7 of the NOR switch register clear gives the flash bus to the
 * NOR chip, set gives it back. */
static void luska_nor_switch(void* regs, bool to_nor)
{
    uint32_t v = zv_mmio_read32(regs, LUSKA_REG_NOR_SWITCH);
    zv_mmio_write32(regs, LUSKA_REG_NOR_SWITCH, to_nor ? (v & ~0x80u) : (v | 0x80u));
}

void luska_nor_up(pci_dev_table_t* hba, void* regs)
{
    (void)hba;
    luska_nor_switch(regs, true);
}

void luska_nor_down(pci_dev_table_t* hba, void* regs)
{
    (void)hba;
    luska_nor_switch(regs, false);
}

void korvu_spi_up(pci_dev_table_t* hba, void* regs)
{
    (void)hba;
    zv_printf("Turn off CPU access!!!\n");
    zv_mmio_write32(regs, KORVU_WINDOW_ADDR, KORVU_CPU_ACCESS_REG);
    zv_mmio_write32(regs, KORVU_WINDOW_DATA, KORVU_CPU_ACCESS_OFF);
}

static const uint32_t halmi_windows[2] = {HALMI_REG_WINDOW, HALMI_REG_WINDOW_B};

/* The old values are kept in restore_data; a saved 0 is not written back,
 * so a second shutdown changes nothing. */
void halmi_spi_up(pci_dev_table_t* hba, void* regs)
{
    for (unsigned k = 0; k < 2; k++) {
        hba->restore_data[k] = zv_mmio_read32(regs, halmi_windows[k]);
        zv_mmio_write32(regs, halmi_windows[k], HALMI_WINDOW_SPI);
    }
}

void halmi_spi_down(pci_dev_table_t* hba, void* regs)
{
    for (unsigned k = 0; k < 2; k++) {
        if (hba->restore_data[k] != 0) {
            zv_mmio_write32(regs, halmi_windows[k], hba->restore_data[k]);
            hba->restore_data[k] = 0;
        }
    }
}

void zv_family_map_bars(pci_dev_table_t* hba, const zv_family_t* fam)
{
    hba->registers_bar = fam->reg_bar == ZV_NO_BAR ? nullptr : hba->bar[fam->reg_bar];
    hba->mapping_win_bar = fam->win_bar == ZV_NO_BAR ? nullptr : hba->bar[fam->win_bar];
}
