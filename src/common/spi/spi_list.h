/*
 * Checks of an SPI flash chip list page (spilist.bin), shared by the tool's
 * loader and the host tool tavit-spilist: one verdict per page, with the
 * first check that fails and, for an entry check, the entry concerned.
 */
#ifndef TAVIT_SPI_SPI_LIST_H
#define TAVIT_SPI_SPI_LIST_H

#include <stdint.h>

#include "spi/spi.h"

enum spi_list_fault_def {
    SPI_LIST_OK = 0,
    SPI_LIST_BAD_SIGNATURE,      /* not "LQTZ" */
    SPI_LIST_BAD_DATA_LENGTH,    /* not 0x0B74 */
    SPI_LIST_BAD_PAGE_CODE,      /* not 0xFF */
    SPI_LIST_OLD_VERSION,        /* not above 1.0 */
    SPI_LIST_BAD_CHECKSUM,       /* byte sum not 0 */
    SPI_LIST_NO_CHIPS,           /* entry 0 has size 0 */
    SPI_LIST_NO_END,             /* all 64 entries in use */
    SPI_LIST_BAD_SECT_SIZE,      /* entry's sector size 0 or not a power of two */
    SPI_LIST_BAD_BLOCK_SIZE,     /* entry's block size 0 or not a power of two */
    SPI_LIST_SIZE_NOT_SECTORS,   /* entry's size not a whole number of sectors */
    SPI_LIST_SIZE_NOT_BLOCKS,    /* entry's size not a whole number of blocks */
    SPI_LIST_SIZE_ABOVE_16M      /* entry's size beyond 3-byte addresses */
};

/* The engines send 3-byte addresses: a chip (and so each of its units) of
 * more than 16 MiB cannot be reached whole. */
#define SPI_LIST_MAX_CHIP_SIZE 0x1000000u

struct spi_list_verdict_t {
    uint16_t count;              /* chips in the list; 0 when refused */
    uint16_t fault;              /* spi_list_fault_def */
    uint16_t entry;              /* entry of an entry check */
    uint16_t reserved;
};

/* Examines the 2944-byte page at `page`; returns the chip count (0 when
 * refused) and, when `verdict` is not null, fills it.  Prints nothing. */
uint16_t spi_list_examine(const void* page, spi_list_verdict_t* verdict);

/* Prints the reason of a refusal as one line ("SPI Flash chips list: ..."). */
void spi_list_print_fault(const void* page, const spi_list_verdict_t* verdict);

#endif
