/*
 * What a run tells its caller and its log: the exit status that the
 * outcomes of the adapters add up to, the chip an adapter's lines name, and
 * the verdict line that ends every flash command on an adapter.
 */
#ifndef TAVIT_FRONTEND_REPORT_H
#define TAVIT_FRONTEND_REPORT_H

#include "tavit.h"

/*
 * The exit status of one adapter's command from its result: 0 done or
 * nothing to do, 2 refused (its range or file checks), 4 busy, 5 failed
 * (also stopped after the flash was changed), 6 not carried out, 9 out of
 * memory.
 */
unsigned int zv_exit_status_of(unsigned int result);

/*
 * The exit status of two outcomes together (-adid ALL): the more severe one.
 * From the most severe down: 5 (a flash may hold other than was asked), 9,
 * 4, 2, 6, 3, 0.
 */
unsigned int zv_status_worse(unsigned int a, unsigned int b);

/* The part name of an identified chip, or null when its entry has none. */
const char* zv_chip_part_name(const target_interface_structure_t* t);

/* Prints, without a line end, the chip select t of the adapter with its
 * chip: "cs1 SPI flash ID EF 40 13, 512 KiB" (the part name before the ID
 * when the entry has one), or "cs1 no flash chip identified". */
void zv_print_chip(const pci_dev_table_t* adapter, const target_interface_structure_t* t);

/* ---- the verdict of a flash command on one adapter ---------------------------------- */

/* What a part of the range holds after a command that did not finish. */
enum zv_rest_def {
    ZV_REST_UNCHANGED = 0,   /* as it was before the command */
    ZV_REST_ERASED = 1,      /* erased, not written */
    ZV_REST_UNKNOWN = 2      /* erased in part, or what failed cannot say */
};

struct zv_verdict_t {
    const char* command;     /* "write", "read", "sector erase", "chip erase"; null: no flash command */
    uint32_t start;          /* the range [start, end); end <= start: the whole chip */
    uint64_t end;
    unsigned int result;     /* the command's result (execute.h) */
    const char* reason;      /* why it failed or was not carried out; null: none given */
    int at_known;            /* a failure or stop happened at `at` */
    uint32_t at;
    uint64_t good_end;       /* [start, good_end) holds what was asked (written and verified, erased) */
    uint8_t rest;            /* what [good_end, end) holds: zv_rest_def */
    uint8_t by_break;        /* a not carried out command: the user's break stopped it (reason: where) */
    /* Erase units of the range left unchanged, programmed and erased, when
     * the command counted them (counted != 0). */
    uint8_t counted;
    uint32_t units_unchanged;
    uint32_t units_programmed;
    uint32_t units_erased;
};

/* A verdict with nothing known yet: command and range, result 0. */
void zv_verdict_init(zv_verdict_t* v, const char* command, uint32_t start, uint64_t end);

/* The one last line of a flash command on an adapter: what was done and
 * what the flash holds now, for instance
 *   "Adapter 0 cs1 write 00000000-0003ffff: FAILED at 00023000; the flash
 *    holds 00000000-0001ffff written and verified, 00020000-0003ffff not
 *    written (erased as far as the erase took)."
 * Nothing for a verdict without a command. */
void zv_print_verdict(const pci_dev_table_t* adapter, const zv_verdict_t* v);

#endif
