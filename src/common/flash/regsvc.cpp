/*
 * Register services: reads and writes of the controller's register BAR
 * (-mmr, -mmw) and of its PCI configuration space (-pcir, -pciw), 1, 2 or 4
 * bytes wide.  They work without a flash chip.
 */
#include "flash/device_ops.h"
#include "lib/support.h"
#include "tavit.h"

// Both entry points choose between read and write from the feature flags of the command, not from
// an argument, so `value` is a byte count on a read and the data itself on a write. A read checks
// size and range, gathers the bytes in a heap buffer and prints them with zv_mem_dump; a write
// goes straight out. BAR accesses pass bar_range_ok first, while configuration accesses are held
// to the 16-bit offset limit. Neither returns a status to its caller.
#define BAR_READ_MAX 0x1000u
#define CFG_READ_MAX 0x400u
#define CFG_SPACE_LIMIT 0x10000u /* offsets are 16-bit */

/* Refuses an access of `count` bytes at `address` that does not lie inside
 * the register BAR, or any access when the BAR's length is not known: an
 * offset past the BAR may reach another device's registers. */
static bool bar_range_ok(pci_dev_table_t* hba, uint32_t address, uint32_t count)
{
    if (!hba->registers_bar) {
        zv_printf("\nNo register BAR is mapped on this adapter.\n");
        return false;
    }
    // The mapped pointer is matched against the BAR slots to find the length recorded for it.
    for (int i = 0; i < 6; i++) {
        if (hba->bar[i] != hba->registers_bar) continue;
        uint64_t len = hba->reg[i].len;
        if (len == 0) {
            zv_printf("\nThe length of the register BAR %d is not known: nothing is done.\n", i);
            return false;
        }
        // The sum is 64-bit because a 32-bit one could wrap: 0xFFFFFFFC + 8 would become 4 and
        // pass.
        if ((uint64_t)address + count > len) {
            zv_printf("\nThe range 0x%lx-0x%lx is outside the register BAR %d (0x%lx bytes).\n",
                      (unsigned long)address, (unsigned long)((uint64_t)address + count - 1), i,
                      (unsigned long)len);
            return false;
        }
        break;
    }
    return true;
}

// The read loop makes whole accesses, so its last one can run past the requested count: 5 bytes at
// width 4 touch 8. The width must not be 0.
static uint32_t round_up(uint32_t value, uint16_t width)
{
    return (uint32_t)(((uint64_t)value + width - 1) / width * width);
}

void zv_access_bar_mem(void* hba_ptr, uint16_t type, uint32_t address, uint32_t value)
{
    pci_dev_table_t* hba = static_cast<pci_dev_table_t*>(hba_ptr);

    if (zv_feature(zv_cmd(hba_ptr), ZV_CMD_PARAMETERS_MEMORY_READ)) {
        if (value > BAR_READ_MAX) {
            zv_printf("\nMaximum read size is 4K.\n");
            return;
        }
        if (type != 1 && type != 2 && type != 4) {
            zv_printf("\nNo support this type...%d\n", 2230);
            return;
        }
        if (!bar_range_ok(hba, address, round_up(value, type))) return;
        // The 4K limit is a multiple of each accepted width, so a rounded-up last access still
        // fits.
        uint8_t* buf = static_cast<uint8_t*>(zv_malloc(BAR_READ_MAX));
        if (!buf) return;
        void* bar = hba->registers_bar;
        for (uint32_t i = 0; i < value; i += type) {
            uint32_t v;
            if (type == 1)
                v = zv_mmio_read8(bar, address + i);
            else if (type == 2)
                v = zv_mmio_read16(bar, address + i);
            else
                v = zv_mmio_read32(bar, address + i);
            // Stored low byte first: a 32-bit 0x11223344 becomes 44 33 22 11.
            for (uint16_t k = 0; k < type; k++) buf[i + k] = (uint8_t)(v >> (8 * k));
        }
        zv_mem_dump(buf, 0, address, value, (unsigned char)(type * 8));
        zv_free(buf);
        return;
    }

    if (type != 1 && type != 2 && type != 4) {
        zv_printf("\nNo support this type...%d\n", 2250);
        return;
    }
    if (!bar_range_ok(hba, address, type)) return;
    if (type == 1)
        zv_mmio_write8(hba->registers_bar, address, (uint8_t)value);
    else if (type == 2)
        zv_mmio_write16(hba->registers_bar, address, (uint16_t)value);
    else
        zv_mmio_write32(hba->registers_bar, address, value);
}

void zv_access_pcicfg_mem(void* hba_ptr, uint16_t type, uint32_t address, uint32_t value)
{
    if (zv_feature(zv_cmd(hba_ptr), ZV_CMD_PARAMETERS_PCICFG_READ)) {
        if (value > CFG_READ_MAX) {
            zv_printf("\nMaximum read size is 1K.\n");
            return;
        }
        if ((uint64_t)address + value > CFG_SPACE_LIMIT) {
            zv_printf("\nThe configuration offset 0x%lx is out of range.\n", (unsigned long)address);
            return;
        }
        uint8_t* buf = static_cast<uint8_t*>(zv_malloc(CFG_READ_MAX));
        if (!buf) return;
        // Bytes the read leaves unfilled are dumped as 0.
        zv_memset(buf, 0, CFG_READ_MAX);
        pci_rw_cfg(hba_ptr, buf, (uint16_t)value, (uint16_t)address, 1, type);
        zv_mem_dump(buf, 0, address, value, (unsigned char)(type * 8));
        zv_free(buf);
        return;
    }

    // An access may end exactly at the limit: 2 bytes at 0xFFFE pass, 4 are refused.
    if ((uint64_t)address + type > CFG_SPACE_LIMIT) {
        zv_printf("\nThe configuration offset 0x%lx is out of range.\n", (unsigned long)address);
        return;
    }
    // pci_rw_cfg takes a byte buffer in both directions, so the value is split low byte first.
    uint8_t data[4] = {(uint8_t)value, (uint8_t)(value >> 8), (uint8_t)(value >> 16), (uint8_t)(value >> 24)};
    pci_rw_cfg(hba_ptr, data, type, (uint16_t)address, 0, type);
}
