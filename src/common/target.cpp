/*
 * Flash target interface: the SPI bring-up of chip select 1 with the family
 * choice of register and window BARs, the choice of the chip select that
 * commands work on, the flash size, and the per-family register accessors of
 * the SPI engines.
 */
#include "tavit.h"
#include "uefi_nor.h"
#include "uefi_spi.h"

// Binds the SPI flash slot of an adapter to its controller family and later picks the slot that
// commands use. Bring-up stores the family's accessors and the register BAR, then runs the chip
// driver, whose engine accesses come back through those accessors to the mapped BAR. The state
// shared by all steps is in the adapter record: registers_bar, tar_cs_ptr and the tar slots.
// Bring-up has to come first, because the accessors read registers_bar and the size lookup needs
// an identified chip.
static pci_dev_table_t* adapter(void* hba_ptr)
{
    return static_cast<pci_dev_table_t*>(hba_ptr);
}

/* ---- register accessors ------------------------------------------------------------ */

/* KORVU and PIRTA reach their engines through an indirect window in the
 * register BAR: the window address goes to 0xA8, the data is at 0xAC. */
#define KORVU_WINDOW_ADDR 0xA8u
#define KORVU_WINDOW_DATA 0xACu
#define KORVU_SEL_AHB 0x02000000u
#define KORVU_SEL_SPI 0x06000000u

#define SOVRA_SPI_BASE 0x1C800u
#define LUSKA_SPI_BASE 0xC800u

/* An unmapped register BAR reads as all ones (no device) and ignores writes. */
static uint32_t reg_read(void* hba_ptr, uint32_t off)
{
    void* bar = adapter(hba_ptr)->registers_bar;
    // All ones has the busy bit of both command formats set (0x10 and 0x01), so a poll on an
    // unmapped BAR sees a busy engine, not a finished one.
    return bar ? zv_mmio_read32(bar, off) : 0xFFFFFFFFu;
}

static void reg_write(void* hba_ptr, uint32_t off, uint32_t data)
{
    void* bar = adapter(hba_ptr)->registers_bar;
    if (bar) zv_mmio_write32(bar, off, data);
}

// The LITE minor type takes the engine address unchanged. On the others the select bits are ORed
// in, so address 0x04 becomes 0x06000004.
static uint32_t korvu_window(void* hba_ptr, uint32_t addr)
{
    pci_dev_table_t* hba = adapter(hba_ptr);
    if (hba->major_type == MAJOR_TYPE_KORVU && hba->minor_type == MINOR_TYPE_KORVU_LITE) return addr;
    return addr | KORVU_SEL_SPI;
}

uint32_t korvu_read_spi_reg(void* hba_ptr, uint32_t addr)
{
    // The address must be written before the data register is touched, since 0xAC acts on whatever
    // address 0xA8 holds. The pair is not locked: another window access in between would redirect
    // it.
    reg_write(hba_ptr, KORVU_WINDOW_ADDR, korvu_window(hba_ptr, addr));
    return reg_read(hba_ptr, KORVU_WINDOW_DATA);
}

void korvu_write_spi_reg(void* hba_ptr, uint32_t addr, uint32_t data)
{
    reg_write(hba_ptr, KORVU_WINDOW_ADDR, korvu_window(hba_ptr, addr));
    reg_write(hba_ptr, KORVU_WINDOW_DATA, data);
}

// Uses the same window with a different select value and no LITE exception. It leaves the window
// pointing at the AHB address, which is harmless to the SPI accessors because they set the address
// on each call.
void korvu_write_ahb_reg(void* hba_ptr, uint32_t addr, uint32_t data)
{
    reg_write(hba_ptr, KORVU_WINDOW_ADDR, addr | KORVU_SEL_AHB);
    reg_write(hba_ptr, KORVU_WINDOW_DATA, data);
}

uint32_t sovra_read_spi_reg(void* hba_ptr, uint32_t off)
{
    // The engine offset is relative to the family base: 0x0C reads BAR offset 0x1C80C here and
    // 0xC80C on LUSKA.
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
    // No base is added, because the HALMI offsets in spi_regs.h (0x8000 and up) are already BAR
    // offsets.
    return reg_read(hba_ptr, addr);
}

void halmi_write_spi_reg(void* hba_ptr, uint32_t addr, uint32_t data)
{
    reg_write(hba_ptr, addr, data);
}

/* ---- bring-up ------------------------------------------------------------------------ */

static void install_spi_driver(target_interface_structure_t* t)
{
    t->dev_init = spi_init;
    t->dev_shutdown = spi_shutdown;
    t->dev_sect_erase = spi_sect_erase;
    t->dev_block_erase = spi_block_erase;
    t->dev_chip_erase = spi_chip_erase;
    t->dev_read_buf = spi_read_buf;
    t->dev_erase_buf = spi_erase_buf;
    t->dev_write_buf = spi_write_buf;
    t->dev_dump_info = spi_dev_info;
}

static void clear_driver(target_interface_structure_t* t)
{
    t->tar_read_mm_fun = nullptr;
    t->tar_write_mm_fun = nullptr;
    t->dev_init = nullptr;
    t->dev_shutdown = nullptr;
    t->dev_sect_erase = nullptr;
    t->dev_block_erase = nullptr;
    t->dev_chip_erase = nullptr;
    t->dev_read_buf = nullptr;
    t->dev_erase_buf = nullptr;
    t->dev_write_buf = nullptr;
    t->dev_dump_info = nullptr;
}

// Returns -1 only for a family without an SPI engine here. A missing chip or an unmapped BAR still
// returns 0, so callers must look at tar_cs_ptr or dev_identify_ptr to learn whether a flash was
// found.
int zv_ctl_itf_initialize(void* hba_ptr)
{
    pci_dev_table_t* hba = adapter(hba_ptr);
    target_interface_structure_t* t = &hba->tar[DEVICE_ITEM_SPIFLASH];
    int reg_bar;

    switch (hba->major_type) {
    case MAJOR_TYPE_KORVU:
    case MAJOR_TYPE_PIRTA:
        t->tar_read_mm_fun = korvu_read_spi_reg;
        t->tar_write_mm_fun = korvu_write_spi_reg;
        reg_bar = 5;
        hba->mapping_win_bar = nullptr;
        break;
    case MAJOR_TYPE_SOVRA:
        t->tar_read_mm_fun = sovra_read_spi_reg;
        t->tar_write_mm_fun = sovra_write_spi_reg;
        reg_bar = 0;
        hba->mapping_win_bar = nullptr;
        break;
    case MAJOR_TYPE_LUSKA:
        t->tar_read_mm_fun = luska_read_spi_reg;
        t->tar_write_mm_fun = luska_write_spi_reg;
        reg_bar = 2;
        // LUSKA is the one family with a separate window BAR; the others set the pointer to null.
        hba->mapping_win_bar = hba->bar[0];
        break;
    case MAJOR_TYPE_HALMI:
        t->tar_read_mm_fun = halmi_read_spi_reg;
        t->tar_write_mm_fun = halmi_write_spi_reg;
        reg_bar = 2;
        hba->mapping_win_bar = nullptr;
        break;
    default:
        clear_driver(t);
        hba->registers_bar = nullptr;
        hba->mapping_win_bar = nullptr;
        return -1;
    }
    hba->registers_bar = hba->bar[reg_bar];
    install_spi_driver(t);

    // Raw PCI configuration and memory commands skip the chip probe, so tar_cs_ptr is left as it
    // was.
    if (t->dev_init && !zv_feature(zv_cmd(hba_ptr), ZV_CMD_PARAMETERS_PCICFG_READ) &&
        !zv_feature(zv_cmd(hba_ptr), ZV_CMD_PARAMETERS_PCICFG_WRITE) &&
        !zv_feature(zv_cmd(hba_ptr), ZV_CMD_PARAMETERS_MEMORY_READ) &&
        !zv_feature(zv_cmd(hba_ptr), ZV_CMD_PARAMETERS_MEMORY_WRITE)) {
        // Must be set before dev_init, since the SPI register helpers find their accessors through
        // tar_cs_ptr.
        hba->tar_cs_ptr = t;
        if (hba->registers_bar)
            t->dev_init(hba_ptr, nullptr);
        else
            zv_printf("The register BAR %d of this adapter is not mapped.\n", reg_bar);
        // Success is judged by the identified chip, not by the return value of dev_init. HALMI
        // stays silent when none is found.
        if (!t->dev_identify_ptr) {
            if (hba->major_type != MAJOR_TYPE_HALMI) zv_printf("\nNo found any SPI Flash dev...%d\n", 1872);
            // Back to null, so that zv_get_default_flash_st chooses the family default afresh.
            hba->tar_cs_ptr = nullptr;
        }
    }
    return 0;
}

/* ---- chip-select choice and flash size ----------------------------------------- */

target_interface_structure_t* zv_get_default_flash_st(void* hba_ptr)
{
    pci_dev_table_t* hba = adapter(hba_ptr);
    // The default applies only while nothing is selected. After a successful SPI bring-up even
    // LUSKA stays on the SPI slot unless a chip select is given.
    if (!hba->tar_cs_ptr)
        hba->tar_cs_ptr = &hba->tar[hba->major_type == MAJOR_TYPE_LUSKA ? DEVICE_ITEM_NORFLASH : DEVICE_ITEM_SPIFLASH];
    if (zv_feature(zv_cmd(hba_ptr), ZV_CMD_PARAMETERS_CHIP_SELSCT_ID)) {
        /* The parser admits only chip selects 0 and 1. */
        uint16_t cs = zv_cmd(hba_ptr)->para_csid;
        // The choice is stored, not just returned, so it also redirects later register accesses. A
        // value of 2 or more keeps the earlier selection.
        if (cs < DEVICE_ITEM_MAX) hba->tar_cs_ptr = &hba->tar[cs];
    }
    return hba->tar_cs_ptr;
}

// Size in the unit of the chip record, or 0 when no chip is identified. The call may change
// tar_cs_ptr through the slot choice.
uint32_t zv_get_flash_sz(void* hba_ptr)
{
    target_interface_structure_t* t = zv_get_default_flash_st(hba_ptr);
    if (!t->dev_identify_ptr) return 0;
    // dev_type decides which record layout the untyped pointer has, so it must match the chip
    // stored there.
    if (t->dev_type == DEVICE_ITEM_NORFLASH) return static_cast<nor_flash_info_t*>(t->dev_identify_ptr)->size;
    if (t->dev_type == DEVICE_ITEM_SPIFLASH) return static_cast<spi_flash_info_t*>(t->dev_identify_ptr)->size;
    return 0;
}
