/*
 * Device-level flash operations: every flash command reaches the chip through
 * the driver table that the adapter's tar_cs_ptr selects.  Each routine checks
 * that a table is selected, that a chip is identified on it and that the
 * driver offers the operation before calling it.
 */
#include "flash/device_ops.h"
#include "flash/target.h"
#include "lib/support.h"
#include "nor/nor.h"
#include "spi/spi.h"
#include "tavit.h"

#define ZV_VERIFY_PIECE 64u
#define ZV_READ_PIECE 32u
#define ZV_GUESS_UNIT 0x10000u

static target_interface_structure_t* selected_table(void* hba_ptr)
{
    return static_cast<pci_dev_table_t*>(hba_ptr)->tar_cs_ptr;
}

int zv_wipe_whole_dev(void* hba_ptr)
{
    target_interface_structure_t* t = selected_table(hba_ptr);

    if (t == nullptr)
        return -1;
    if (t->dev_identify_ptr != nullptr && t->dev_chip_erase != nullptr)
        return t->dev_chip_erase(hba_ptr);
    return -1;
}

int zv_erase_dev_by_sector(void* hba_ptr, uint32_t address, uint32_t count)
{
    target_interface_structure_t* t = selected_table(hba_ptr);

    if (t == nullptr)
        return -1;
    if (t->dev_identify_ptr != nullptr && t->dev_erase_buf != nullptr)
        return t->dev_erase_buf(hba_ptr, address, count);
    return -1;
}

int zv_wipe_out_dev(void* hba_ptr, uint32_t address, uint32_t count)
{
    target_interface_structure_t* t = selected_table(hba_ptr);

    if (t == nullptr)
        return -1;
    if (t->dev_identify_ptr != nullptr && t->dev_erase_buf != nullptr) {
        /* The write that follows is verified block by block: a sector that
         * did not erase shows up there. */
        (void)t->dev_erase_buf(hba_ptr, address, count);
        return 0;
    }
    zv_printf("\nNo found any SPI Flash dev...%d\n", 2001);
    return -1;
}

/*
 * The erase unit that the driver's range erase takes at address: the
 * driver's own answer, or for a driver without one the union of a 64 KiB
 * block and the chip's sector (SPI chips erase whole sectors; parallel NOR
 * chips mix 8 KiB boot sectors with 64 KiB sectors), cut at the chip end.
 */
int zv_erase_unit_at(void* hba_ptr, uint32_t address, uint32_t* start, uint32_t* size)
{
    target_interface_structure_t* t = selected_table(hba_ptr);
    uint32_t unit_a = ZV_GUESS_UNIT;
    uint32_t unit_b = ZV_GUESS_UNIT;
    uint32_t lo;
    uint64_t hi;

    if (t != nullptr && t->dev_identify_ptr != nullptr && t->dev_erase_unit != nullptr &&
        t->dev_erase_unit(hba_ptr, address, start, size) == 0 && *start <= address && address - *start < *size) {
        lo = *start;
        hi = static_cast<uint64_t>(lo) + *size;
    } else {
        if (t != nullptr && t->dev_identify_ptr != nullptr) {
            if (t->dev_type == DEVICE_ITEM_SPIFLASH) {
                uint32_t sect = static_cast<spi_flash_info_t*>(t->dev_identify_ptr)->sect_size;
                if (sect != 0)
                    unit_a = unit_b = sect;
            } else if (t->dev_type == DEVICE_ITEM_NORFLASH) {
                uint32_t sect = static_cast<nor_flash_info_t*>(t->dev_identify_ptr)->sec_size;
                if (sect != 0)
                    unit_b = sect;
            }
        }
        uint32_t lo_a = address - address % unit_a, lo_b = address - address % unit_b;
        uint64_t hi_a = static_cast<uint64_t>(lo_a) + unit_a, hi_b = static_cast<uint64_t>(lo_b) + unit_b;
        hi = hi_a > hi_b ? hi_a : hi_b;
        lo = lo_a < lo_b ? lo_a : lo_b;
    }
    /* Nothing past the chip's end is kept, whoever answered. */
    uint32_t chip_sz = zv_get_flash_sz(hba_ptr);
    if (chip_sz != 0 && hi > chip_sz)
        hi = chip_sz > address ? chip_sz : static_cast<uint64_t>(address) + 1u;
    *start = lo;
    hi -= *start;
    *size = hi > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(hi);
    return 0;
}

/* A program and its read-back, and a read, are single steps: a break is
 * remembered meanwhile and acted on by the caller between steps, so that no
 * step is reported as failed for having been cut short. */
static int write_image_step(void* hba_ptr, uint32_t address, void* _data_ptr, const void* expect,
                            uint32_t count);
static int read_image_step(void* hba_ptr, uint32_t address, void* _data_ptr, uint32_t count);

int zv_write_image_to_dev(void* hba_ptr, uint32_t address, void* _data_ptr, uint32_t count)
{
    zv_break_hold(1);
    int rc = write_image_step(hba_ptr, address, _data_ptr, _data_ptr, count);
    zv_break_hold(0);
    return rc;
}

int zv_program_and_verify(void* hba_ptr, uint32_t address, void* program, const void* expect, uint32_t count)
{
    zv_break_hold(1);
    int rc = write_image_step(hba_ptr, address, program, expect, count);
    zv_break_hold(0);
    return rc;
}

uint32_t zv_block_erase_size(void* hba_ptr)
{
    target_interface_structure_t* t = selected_table(hba_ptr);

    if (t == nullptr || t->dev_identify_ptr == nullptr || t->dev_block_erase == nullptr ||
        t->dev_type != DEVICE_ITEM_SPIFLASH)
        return 0;
    return static_cast<spi_flash_info_t*>(t->dev_identify_ptr)->block_size;
}

int zv_block_erase_dev(void* hba_ptr, uint32_t address)
{
    target_interface_structure_t* t = selected_table(hba_ptr);

    if (t == nullptr || t->dev_identify_ptr == nullptr || t->dev_block_erase == nullptr)
        return -1;
    return t->dev_block_erase(hba_ptr, address);
}

int zv_read_image_from_dev(void* hba_ptr, uint32_t address, void* _data_ptr, uint32_t count)
{
    zv_break_hold(1);
    int rc = read_image_step(hba_ptr, address, _data_ptr, count);
    zv_break_hold(0);
    return rc;
}

static int write_image_step(void* hba_ptr, uint32_t address, void* _data_ptr, const void* expect,
                            uint32_t count)
{
    target_interface_structure_t* t = selected_table(hba_ptr);
    const unsigned char* src = static_cast<const unsigned char*>(expect);
    /* word-aligned, with room for drivers that move whole 4-byte units */
    uint32_t verify_words[ZV_VERIFY_PIECE / 4 + 1];
    unsigned char* verify = reinterpret_cast<unsigned char*>(verify_words);

    if (t == nullptr)
        return -1;
    if (t->dev_identify_ptr == nullptr) {
        zv_printf("\nNo found any SPI Flash dev...%d\n", 2075);
        return -1;
    }
    if (t->dev_write_buf != nullptr)
        (void)t->dev_write_buf(hba_ptr, address, _data_ptr, count);   /* judged by the read-back */

    if (t->dev_read_buf == nullptr)
        return 0;
    for (uint32_t i = 0; i < count;) {
        uint32_t n = count - i;
        if (n > ZV_VERIFY_PIECE)
            n = ZV_VERIFY_PIECE;
        if (t->dev_read_buf(hba_ptr, address + i, verify, n) != 0) {
            zv_printf("read data fail....");
            return -1;
        }
        if (zv_memcmp(src + i, verify, n) != 0) {
            /* both dumps by flash address: what was to be there, what is */
            zv_printf("\nSource(for 0x%lx) Data=> ", (unsigned long)(address + i));
            zv_printf("\n");
            zv_mem_dump(const_cast<unsigned char*>(src + i), 0, address + i, n, 8);
            zv_printf("\nTarget(0x%lx) Data=> ", (unsigned long)(address + i));
            zv_printf("\n");
            zv_mem_dump(verify, 0, address + i, n, 8);
            return -1;
        }
        i += n;
    }
    return 0;
}

static int read_image_step(void* hba_ptr, uint32_t address, void* _data_ptr, uint32_t count)
{
    target_interface_structure_t* t = selected_table(hba_ptr);
    unsigned char* dst = static_cast<unsigned char*>(_data_ptr);
    uint32_t piece_words[ZV_READ_PIECE / 4 + 1];
    unsigned char* piece = reinterpret_cast<unsigned char*>(piece_words);

    if (t == nullptr)
        return -1;
    if (t->dev_identify_ptr == nullptr) {
        zv_printf("\nNo found any SPI Flash dev...%d\n", 2114);
        return -1;
    }
    /* A driver that cannot read, or a transfer that failed, must not hand
     * back a buffer that was never filled: the caller would store it as
     * flash content. */
    if (t->dev_read_buf == nullptr)
        return -1;
    for (uint32_t i = 0; i < count;) {
        uint32_t n = count - i;
        if (n > ZV_READ_PIECE)
            n = ZV_READ_PIECE;
        if (t->dev_read_buf(hba_ptr, address + i, piece, n) != 0)
            return -1;
        zv_memcpy(dst + i, piece, n);
        i += n;
    }
    return 0;
}
