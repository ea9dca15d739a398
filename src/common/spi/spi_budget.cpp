/*
 * How long the flash may take for each of its operations before the driver
 * gives it up: the chip's maximum time with a margin, so that a healthy chip
 * at the slow end of its datasheet is never given up, and a chip that will
 * never finish is given up after the same time on every program.
 *
 * The defaults below cover the slowest parts of each kind that the list
 * holds (page program 5 ms, a 64 KiB erase 3 s, a whole-chip erase 20 s per
 * MiB on the slowest small parts and 200 s for a 16 MiB part) with at least
 * a factor of two.  A chip whose list entry gives its own maxima gets twice
 * those where that is longer; nothing else in the driver names a time.
 */
#include "spi/spi.h"
#include "spi/spi_regs.h"

#define SPI_DEFAULT_PROGRAM_MS 250u
#define SPI_DEFAULT_ERASE_MS 6000u            /* sector or block, up to 64 KiB */
#define SPI_DEFAULT_STATUS_WRITE_MS 1000u
#define SPI_DEFAULT_CHIP_ERASE_BASE_MS 30000u
#define SPI_DEFAULT_CHIP_ERASE_PER_MIB_MS 25000u

static uint32_t spi_default_budget_ms(void* hba_ptr, spi_wait_kind_t kind);

/* The chip's own datasheet maximum for an operation, twice over, in ms; 0
 * when its list entry gives none. */
static uint32_t chip_max_ms(void* hba_ptr, unsigned op)
{
    spi_flash_info_t* chip = spi_chip(hba_ptr);
    if (chip == nullptr)
        return 0;
    uint64_t ms = (uint64_t)spi_chip_max_time_us(hba_ptr, chip, op) * 2u / 1000u;
    return ms > 0xFFFFFFFFu ? 0xFFFFFFFFu : (uint32_t)ms;
}

static uint32_t at_least(uint32_t a, uint32_t b)
{
    return a > b ? a : b;
}

/* The default of the operation kind, or the chip's own maximum with a margin
 * where that is longer: a chip's figures never shorten a wait. */
uint32_t spi_wait_budget_ms(void* hba_ptr, spi_wait_kind_t kind)
{
    return at_least(spi_default_budget_ms(hba_ptr, kind),
                    kind == SPI_WAIT_PROGRAM          ? chip_max_ms(hba_ptr, SPI_TIME_PAGE_PROGRAM)
                    : kind == SPI_WAIT_SECTOR_ERASE ? chip_max_ms(hba_ptr, SPI_TIME_SECTOR_ERASE)
                    : kind == SPI_WAIT_CHIP_ERASE   ? chip_max_ms(hba_ptr, SPI_TIME_CHIP_ERASE)
                                                    : 0);
}

static uint32_t spi_default_budget_ms(void* hba_ptr, spi_wait_kind_t kind)
{
    switch (kind) {
    case SPI_WAIT_PROGRAM:
        return SPI_DEFAULT_PROGRAM_MS;
    case SPI_WAIT_SECTOR_ERASE:
    case SPI_WAIT_BLOCK_ERASE:
        return SPI_DEFAULT_ERASE_MS;
    case SPI_WAIT_CHIP_ERASE: {
        spi_flash_info_t* chip = spi_chip(hba_ptr);
        uint64_t size = chip != nullptr ? chip->size : 0;
        uint64_t ms = SPI_DEFAULT_CHIP_ERASE_BASE_MS + size * SPI_DEFAULT_CHIP_ERASE_PER_MIB_MS / 0x100000u;
        return ms > 0xFFFFFFFFu ? 0xFFFFFFFFu : (uint32_t)ms;
    }
    case SPI_WAIT_STATUS_WRITE:
        return SPI_DEFAULT_STATUS_WRITE_MS;
    }
    return SPI_DEFAULT_ERASE_MS;
}
