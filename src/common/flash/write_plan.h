/*
 * The write planner of an image write: the range is read first, erase unit
 * by erase unit, and compared with the image.  A unit that already holds the
 * image is neither erased nor programmed; one whose bytes to change all read
 * 0xFF is programmed without an erase; the others are erased, runs of them
 * with the largest erase the chip offers that takes nothing else (a block
 * erase, the chip erase when the whole chip is rewritten), the units the
 * range covers only partly through zv_erase_keeping_outside (planner.h).
 *
 * The plan record also holds what the write found and did, for the line
 * that sums the command up.
 */
#ifndef TAVIT_FLASH_WRITE_PLAN_H
#define TAVIT_FLASH_WRITE_PLAN_H

#include "tavit.h"

/* What a unit needs (zv_write_plan_t.unit_kind, low bits). */
enum zv_unit_def {
    ZV_UNIT_SAME = 0,      /* holds the image already */
    ZV_UNIT_PROGRAM = 1,   /* every byte that must change reads 0xFF: programmed only */
    ZV_UNIT_ERASE = 2      /* erased, then programmed */
};
#define ZV_UNIT_KIND 0x03u
/* With ZV_UNIT_PROGRAM: every byte of the unit in the range reads 0xFF, so
 * the image is programmed as it is (no byte already right to leave out). */
#define ZV_UNIT_BLANK 0x04u

/* Erase commands by size: sector (or NOR block) and SPI block erases. */
#define ZV_PLAN_SIZES 6
struct zv_erase_tally_t {
    uint32_t size;
    uint32_t count;
    uint8_t block;   /* the chip's block erase (else the sector erase) */
};

struct zv_write_plan_t {
    uint32_t start;          /* the write range */
    uint32_t size;
    uint32_t units;          /* erase units the range touches */
    uint32_t* unit_start;    /* unit i is [unit_start[i], unit end) */
    uint32_t units_end;      /* where the last unit ends */
    uint8_t* unit_kind;      /* zv_unit_def | ZV_UNIT_BLANK */
    /* what the first pass found */
    uint32_t unchanged;      /* units that hold the image */
    uint32_t program_only;   /* units programmed without an erase */
    uint32_t to_erase;       /* units erased */
    uint32_t first_diff;     /* the first byte that differs, when a unit does */
    /* the erases asked for (or, for a plan only, that would be) */
    uint32_t chip_erases;
    zv_erase_tally_t erases[ZV_PLAN_SIZES];
    uint32_t rolled_back;    /* units erased again by a roll-back */
};

/* The next n bytes of the image; 0, or -1 when it cannot give them. */
typedef int (*zv_image_reader_t)(void* arg, void* buf, uint32_t n);

/*
 * The first pass: finds the erase units of [start, start + size), reads
 * them and the image side by side (the image through `reader`, into `buf`
 * of 4096 bytes) and sets each unit's kind.  Without `compare` only the
 * image is read through and every unit is to be written whole (the full
 * rewrite).  Changes nothing on the chip.
 * ZV_OK, ZV_STOPPED after a break, ZV_ERR_NOMEM, or ZV_ERR_WRITE when the
 * flash or the image cannot be read (reported).  zv_plan_free releases
 * the plan in every case.
 */
unsigned int zv_plan_read(pci_dev_table_t* adapter, zv_write_plan_t* plan, uint32_t start, uint32_t size,
                          zv_image_reader_t reader, void* arg, unsigned char* buf, int compare);
void zv_plan_free(zv_write_plan_t* plan);

/*
 * Erases the units that must be erased; with `dry` only counts the erase
 * commands it would give.  ZV_OK, ZV_STOPPED after a break, or the result of
 * zv_erase_keeping_outside for a unit the range covers only partly.
 */
unsigned int zv_plan_erase(pci_dev_table_t* adapter, zv_write_plan_t* plan, int dry);

/* The write step at addr: at most max bytes, not past the end of its unit;
 * *kind is the unit's kind. */
uint32_t zv_plan_step(const zv_write_plan_t* plan, uint32_t addr, uint32_t max, uint8_t* kind);

/* [from, from + size) was erased again (a roll-back): its units are written
 * whole from now on. */
void zv_plan_erased(zv_write_plan_t* plan, uint32_t from, uint32_t size);

/* The line that sums the plan up: units unchanged, programmed only, erased
 * and with which erases. */
void zv_plan_report(const zv_write_plan_t* plan);

/* The chip's busy time the plan asks for, in milliseconds, from the datasheet's typical times
 * of the chip; 0 when they are not known. */
uint32_t zv_plan_estimate_ms(pci_dev_table_t* adapter, const zv_write_plan_t* plan);

#endif
