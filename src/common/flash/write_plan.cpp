/*
 * The write planner (write_plan.h).
 *
 * The units are the driver's erase units (zv_erase_unit_at): what an erase
 * at an address may take with it.  A unit is only ever erased when it must
 * be, so no erase reaches a byte that does not need erasing, except for the
 * bytes outside the range of a unit the range covers only partly: those go
 * through zv_erase_keeping_outside, which keeps them.
 */
#include "flash/write_plan.h"
#include "flash/device_ops.h"
#include "flash/planner.h"
#include "flash/target.h"
#include "lib/support.h"
#include "nor/halmi_nor.h"
#include "nor/nor.h"
#include "spi/spi.h"

#define ZV_PLAN_PIECE 4096u

static target_interface_structure_t* plan_table(pci_dev_table_t* adapter)
{
    return adapter->tar_cs_ptr;
}

/* Every range and unit lies inside the chip (the write range was checked
 * against its size, and the units are cut at its end), so 32 bits hold
 * every address and end. */
static uint32_t unit_end(const zv_write_plan_t* plan, uint32_t i)
{
    return i + 1u < plan->units ? plan->unit_start[i + 1u] : plan->units_end;
}

/* Walks the erase units of the range: fills the starts when `starts` is
 * given, returns their number.  A unit the driver answers as reaching back
 * into the one before is merged with it: what one erase may take is one
 * unit. */
static uint32_t walk_units(pci_dev_table_t* adapter, uint32_t start, uint32_t end, uint32_t* starts,
                           uint32_t* last_end)
{
    uint32_t n = 0;
    uint32_t a = start;
    while (a < end) {
        uint32_t lo = a, sz = 1;
        zv_erase_unit_at(adapter, a, &lo, &sz);
        uint32_t hi = lo + sz;
        if (hi <= a)
            hi = a + 1u;
        if (n == 0 || lo >= a) {
            if (starts != nullptr)
                starts[n] = n == 0 ? lo : a;
            n++;
        }
        a = hi;
    }
    *last_end = a;
    return n;
}

void zv_plan_free(zv_write_plan_t* plan)
{
    if (plan->unit_start != nullptr)
        zv_free(plan->unit_start);
    if (plan->unit_kind != nullptr)
        zv_free(plan->unit_kind);
    plan->unit_start = nullptr;
    plan->unit_kind = nullptr;
}

unsigned int zv_plan_read(pci_dev_table_t* adapter, zv_write_plan_t* plan, uint32_t start, uint32_t size,
                          zv_image_reader_t reader, void* arg, unsigned char* buf, int compare)
{
    uint32_t end = start + size;

    zv_memset(plan, 0, sizeof(*plan));
    plan->start = start;
    plan->size = size;
    plan->units = walk_units(adapter, start, end, nullptr, &plan->units_end);
    uint32_t n = plan->units ? plan->units : 1u;
    plan->unit_start = static_cast<uint32_t*>(zv_malloc(n * sizeof(uint32_t)));
    plan->unit_kind = static_cast<uint8_t*>(zv_malloc(n));
    unsigned char* flash = static_cast<unsigned char*>(zv_malloc(ZV_PLAN_PIECE));
    if (plan->unit_start == nullptr || plan->unit_kind == nullptr || flash == nullptr) {
        if (flash != nullptr)
            zv_free(flash);
        zv_printf("The memory is out of resource!!\n");
        return ZV_ERR_NOMEM;
    }
    walk_units(adapter, start, end, plan->unit_start, &plan->units_end);

    unsigned int result = ZV_OK;
    for (uint32_t i = 0; i < plan->units && result == ZV_OK; i++) {
        if (!compare) {
            /* every unit written whole; the image is still read through */
            plan->unit_kind[i] = ZV_UNIT_ERASE;
            plan->to_erase++;
        }
        uint32_t lo = plan->unit_start[i] > start ? plan->unit_start[i] : start;
        uint32_t hi = unit_end(plan, i) < end ? unit_end(plan, i) : end;
        int same = 1, blank_where_differs = 1, blank = 1;
        for (uint32_t a = lo; a < hi;) {
            if (zv_break_requested()) {
                result = ZV_STOPPED;
                break;
            }
            uint32_t len = hi - a < ZV_PLAN_PIECE ? hi - a : ZV_PLAN_PIECE;
            if (reader(arg, buf, len) != 0) {
                result = ZV_ERR_WRITE;   /* the reader said why */
                break;
            }
            if (!compare) {
                a += len;
                continue;
            }
            if (zv_read_image_from_dev(adapter, a, flash, len) != 0) {
                zv_printf("\nRead flash data is fail!!(%08lx, %08lx)\nThe flash can't be read: it is not changed.\n",
                          (unsigned long)a, (unsigned long)len);
                result = ZV_ERR_WRITE;
                break;
            }
            for (uint32_t k = 0; k < len; k++) {
                if (flash[k] != 0xFF)
                    blank = 0;
                if (flash[k] == buf[k])
                    continue;
                if (same && plan->program_only + plan->to_erase == 0)   /* the first unit that differs */
                    plan->first_diff = a + k;
                same = 0;
                if (flash[k] != 0xFF)
                    blank_where_differs = 0;
            }
            a += len;
        }
        if (result != ZV_OK || !compare)
            continue;
        if (same) {
            plan->unit_kind[i] = ZV_UNIT_SAME;
            plan->unchanged++;
        } else if (blank_where_differs) {
            plan->unit_kind[i] = static_cast<uint8_t>(ZV_UNIT_PROGRAM | (blank ? ZV_UNIT_BLANK : 0u));
            plan->program_only++;
        } else {
            plan->unit_kind[i] = ZV_UNIT_ERASE;
            plan->to_erase++;
        }
    }
    zv_free(flash);
    return result;
}

static void tally(zv_write_plan_t* plan, uint32_t size, int block)
{
    for (int i = 0; i < ZV_PLAN_SIZES; i++) {
        zv_erase_tally_t* e = &plan->erases[i];
        if (e->count != 0 && (e->size != size || e->block != block))
            continue;
        e->size = size;
        e->block = static_cast<uint8_t>(block);
        e->count++;
        return;
    }
    plan->erases[ZV_PLAN_SIZES - 1].count++;   /* more sizes than slots: counted with the last */
}

/* The chip erase serves when every unit of the chip must be erased, unless
 * the driver's fixed waits make it slower than the units one by one. */
static int chip_erase_fits(pci_dev_table_t* adapter, const zv_write_plan_t* plan)
{
    target_interface_structure_t* t = plan_table(adapter);
    uint32_t chip_sz = zv_get_flash_sz(adapter);

    if (t == nullptr || t->dev_chip_erase == nullptr || chip_sz == 0 || plan->units == 0)
        return 0;
    if (plan->start != 0 || plan->size != chip_sz || plan->unit_start[0] != 0 || plan->units_end != chip_sz ||
        plan->to_erase != plan->units)
        return 0;
    if (t->dev_chip_erase == tavit_halmi_chip_erase && tavit_halmi_erase_wait_ms(1) / tavit_halmi_erase_wait_ms(0) >= plan->units)
        return 0;
    return 1;
}

/* Erases [a, b), whole units that must be erased: aligned blocks of the
 * chip's block erase where one fits wholly inside, the units otherwise. */
static unsigned int erase_whole_units(pci_dev_table_t* adapter, zv_write_plan_t* plan, uint32_t first,
                                      uint32_t last, int dry)
{
    uint32_t block = zv_block_erase_size(adapter);
    uint32_t b = unit_end(plan, last - 1u);
    uint32_t i = first;

    for (uint32_t a = plan->unit_start[first]; a < b;) {
        if (!dry && zv_break_requested())
            return ZV_STOPPED;
        uint32_t unit_sz = unit_end(plan, i) - a;
        if (block > unit_sz && a % block == 0 && block <= b - a) {
            if (!dry) {
                zv_progress_step(a, "Erase block %5.8lx", (unsigned long)a);
                (void)zv_block_erase_dev(adapter, a);   /* judged by the verify */
            }
            tally(plan, block, 1);
            a += block;
            while (i < last && unit_end(plan, i) <= a)
                i++;
            continue;
        }
        if (!dry)
            (void)zv_wipe_out_dev(adapter, a, unit_sz);
        tally(plan, unit_sz, 0);
        a += unit_sz;
        i++;
    }
    return ZV_OK;
}

/* A unit the range covers only partly: erased with its outside bytes kept. */
static unsigned int erase_part(pci_dev_table_t* adapter, zv_write_plan_t* plan, uint32_t i, int dry)
{
    uint32_t end = plan->start + plan->size;
    uint32_t lo = plan->unit_start[i] > plan->start ? plan->unit_start[i] : plan->start;
    uint32_t hi = unit_end(plan, i) < end ? unit_end(plan, i) : end;

    tally(plan, unit_end(plan, i) - plan->unit_start[i], 0);
    if (dry)
        return ZV_OK;
    return zv_erase_keeping_outside(adapter, lo, hi - lo);
}

unsigned int zv_plan_erase(pci_dev_table_t* adapter, zv_write_plan_t* plan, int dry)
{
    target_interface_structure_t* t = plan_table(adapter);
    uint32_t end = plan->start + plan->size;
    unsigned int result = ZV_OK;

    plan->chip_erases = 0;
    zv_memset(plan->erases, 0, sizeof(plan->erases));
    if (plan->to_erase == 0 || t == nullptr)
        return ZV_OK;
    if (!dry)
        t->erase_checked_by_caller = 1;
    if (chip_erase_fits(adapter, plan)) {
        plan->chip_erases = 1;
        if (!dry) {
            zv_break_hold(1);
            (void)zv_wipe_whole_dev(adapter);   /* judged by the verify */
            zv_break_hold(0);
        }
    } else {
        for (uint32_t i = 0; i < plan->units && result == ZV_OK;) {
            uint32_t j = i;
            if ((plan->unit_kind[i] & ZV_UNIT_KIND) != ZV_UNIT_ERASE) {
                i++;
            } else if (plan->unit_start[i] < plan->start || unit_end(plan, i) > end) {
                result = erase_part(adapter, plan, i, dry);   /* reaches outside the range */
                i++;
            } else {
                while (j < plan->units && (plan->unit_kind[j] & ZV_UNIT_KIND) == ZV_UNIT_ERASE &&
                       unit_end(plan, j) <= end)
                    j++;
                result = erase_whole_units(adapter, plan, i, j, dry);
                i = j;
            }
        }
    }
    if (!dry) {
        t->erase_checked_by_caller = 0;
        if (result == ZV_OK && zv_break_seen())
            result = ZV_STOPPED;
    }
    return result;
}

static uint32_t unit_index(const zv_write_plan_t* plan, uint32_t addr)
{
    uint32_t lo = 0, hi = plan->units;
    while (hi - lo > 1u) {
        uint32_t mid = lo + (hi - lo) / 2u;
        if (plan->unit_start[mid] <= addr)
            lo = mid;
        else
            hi = mid;
    }
    return lo;
}

uint32_t zv_plan_step(const zv_write_plan_t* plan, uint32_t addr, uint32_t max, uint8_t* kind)
{
    if (plan->units == 0) {
        *kind = ZV_UNIT_ERASE;
        return max;
    }
    uint32_t i = unit_index(plan, addr);
    uint32_t room = unit_end(plan, i) - addr;
    *kind = plan->unit_kind[i];
    return room < max ? room : max;
}

void zv_plan_erased(zv_write_plan_t* plan, uint32_t from, uint32_t size)
{
    if (plan->units == 0 || size == 0)
        return;
    uint32_t to = from + size;
    for (uint32_t i = unit_index(plan, from); i < plan->units && plan->unit_start[i] < to; i++) {
        if ((plan->unit_kind[i] & ZV_UNIT_KIND) != ZV_UNIT_ERASE)
            plan->rolled_back++;
        plan->unit_kind[i] = ZV_UNIT_ERASE;
    }
}

/* A size as the summary shows it: KiB, or bytes below 1 KiB. */
static void print_size(uint32_t size)
{
    if (size % 1024u == 0)
        zv_printf("%lu KiB", (unsigned long)(size / 1024u));
    else
        zv_printf("%lu bytes", (unsigned long)size);
}

void zv_plan_report(const zv_write_plan_t* plan)
{
    zv_printf("Units: %lu unchanged, %lu programmed only, %lu erased", (unsigned long)plan->unchanged,
              (unsigned long)plan->program_only, (unsigned long)plan->to_erase);
    if (plan->chip_erases != 0) {
        zv_printf(" (chip erase)");
    } else {
        const char* sep = " (";
        for (int i = 0; i < ZV_PLAN_SIZES && plan->erases[i].count != 0; i++) {
            zv_printf("%s%lu x ", sep, (unsigned long)plan->erases[i].count);
            print_size(plan->erases[i].size);
            zv_printf(" %s", plan->erases[i].block ? "block" : "sector");
            sep = ", ";
        }
        if (sep[0] == ',')
            zv_printf(")");
    }
    if (plan->rolled_back != 0)
        zv_printf(", %lu erased again by a roll-back", (unsigned long)plan->rolled_back);
    zv_printf(".\n");
}

/* The bytes of the range in units that are programmed, in KiB. */
static uint32_t programmed_kib(const zv_write_plan_t* plan)
{
    uint32_t end = plan->start + plan->size, sum = 0;
    for (uint32_t i = 0; i < plan->units; i++) {
        if ((plan->unit_kind[i] & ZV_UNIT_KIND) == ZV_UNIT_SAME)
            continue;
        uint32_t lo = plan->unit_start[i] > plan->start ? plan->unit_start[i] : plan->start;
        uint32_t hi = unit_end(plan, i) < end ? unit_end(plan, i) : end;
        sum += (hi - lo + 1023u) / 1024u;
    }
    return sum;
}

uint32_t zv_plan_estimate_ms(pci_dev_table_t* adapter, const zv_write_plan_t* plan)
{
    target_interface_structure_t* t = plan_table(adapter);
    uint32_t ms, kib = programmed_kib(plan), sect_ms, chip_ms;

    if (t == nullptr || t->dev_identify_ptr == nullptr)
        return 0;
    if (t->dev_type == DEVICE_ITEM_SPIFLASH) {
        const spi_flash_info_t* chip = static_cast<const spi_flash_info_t*>(t->dev_identify_ptr);
        uint32_t page_us = spi_chip_typ_time_us(adapter, chip, SPI_TIME_PAGE_PROGRAM);
        uint32_t page_log2 = spi_chip_method(adapter, chip)->page_log2;
        sect_ms = spi_chip_typ_time_us(adapter, chip, SPI_TIME_SECTOR_ERASE) / 1000u;
        chip_ms = spi_chip_typ_time_us(adapter, chip, SPI_TIME_CHIP_ERASE) / 1000u;
        if (page_us == 0 || sect_ms == 0 || chip->sect_size == 0 || page_log2 > 10u)
            return 0;
        /* pages of the datasheet's page program, 2^page_log2 bytes each */
        ms = kib * (page_us << (10u - page_log2)) / 1000u;
    } else if (t->dev_chip_erase == tavit_halmi_chip_erase) {
        /* the driver's fixed waits: 50 us a byte, the erase waits */
        sect_ms = tavit_halmi_erase_wait_ms(0);
        chip_ms = tavit_halmi_erase_wait_ms(1);
        ms = kib * 1024u / 20u;
    } else {
        return 0;
    }
    ms += plan->chip_erases * chip_ms;
    for (int i = 0; i < ZV_PLAN_SIZES; i++) {
        /* SPI: the list gives no block erase time, a block is taken as a
         * quarter of its sectors one by one; NOR: a unit is erased block by
         * block (the HALMI driver waits its fixed time for each) */
        uint32_t unit = t->dev_type == DEVICE_ITEM_SPIFLASH
                            ? static_cast<const spi_flash_info_t*>(t->dev_identify_ptr)->sect_size
                            : static_cast<const nor_flash_info_t*>(t->dev_identify_ptr)->sec_size;
        uint32_t n = unit ? (plan->erases[i].size + unit - 1u) / unit : 1u;
        if (plan->erases[i].block)
            n = n / 4u ? n / 4u : 1u;
        ms += plan->erases[i].count * n * sect_ms;
    }
    return ms;
}
