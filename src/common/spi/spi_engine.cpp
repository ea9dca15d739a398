/*
 * SPI command engine: start one command, wait for the engine, read and write
 * the flash status register, write enable, and raw read/write commands.
 * Every register access goes through the accessors of the table at
 * tar_cs_ptr; the engine (offsets, busy bit, command-word format) is taken
 * from the adapter's family row at every call.
 */
#include "lib/support.h"
#include "spi/spi.h"
#include "spi/spi_regs.h"

int spi_issue_cmd(void* hba_ptr, uint32_t cmd)
{
    spi_reg_write(hba_ptr, spi_reg_cmd(hba_ptr), cmd);
    return 0;
}

int spi_wait_data_ready(void* hba_ptr, uint32_t budget_ms)
{
    uint32_t mask = spi_busy_mask(hba_ptr);
    uint32_t reg = spi_reg_cmd(hba_ptr);
    zv_wait_t w;

    if (budget_ms == 0)
        return -1;
    zv_wait_begin(&w, budget_ms);
    for (;;) {
        if ((spi_reg_read(hba_ptr, reg) & mask) == 0)
            return 0;
        uefi_stall_micro_second(1);
        if (zv_wait_over(&w))
            return -1;
    }
}

uint32_t spi_cmds(void* hba_ptr, uint32_t cmd)
{
    spi_flash_info_t* chip = spi_chip(hba_ptr);
    if (chip == nullptr || cmd >= sizeof(chip->cmds_set))
        return 0;
    return chip->cmds_set[cmd];
}

/* The shared sequence of the read commands: issue, wait, fetch the data
 * register.  `where` names the caller in the timeout message. */
static int spi_read_cmd(void* hba_ptr, uint32_t word, uint32_t* out, int where)
{
    spi_issue_cmd(hba_ptr, word);
    if (spi_wait_data_ready(hba_ptr, SPI_BUDGET_READ_MS) != 0) {
        zv_printf("%d timeout\n", where);
        return -1;
    }
    *out = spi_reg_read(hba_ptr, spi_reg_rdata(hba_ptr));
    return 0;
}

int spi_rdsr(void* hba_ptr, uint32_t* sr)
{
    return spi_read_cmd(hba_ptr, spi_word_rdsr(hba_ptr, spi_cmds(hba_ptr, SPI_INS_RDSR)), sr, 528);
}

/* Offered for service use like spi_wrsr_fun2; no command calls it. */
int spi_rdcr(void* hba_ptr, uint32_t* cfg)
{
    return spi_read_cmd(hba_ptr, spi_word_rdcr(hba_ptr), cfg, 578);
}

int spi_r_cmd(void* hba_ptr, uint32_t spi_cmd, uint32_t* sr, uint32_t spi_data_sz)
{
    uint32_t n = spi_data_bytes(spi_data_sz);
    return spi_read_cmd(hba_ptr, spi_word_in(hba_ptr, spi_cmd, n), sr, 480);
}

/* Progress of a long wait: a dot for every second waited, on a line of
 * its own. */
int spi_polling_sr(void* hba_ptr, uint32_t mask, uint32_t bit, uint32_t budget_ms)
{
    int status = -1;
    uint32_t dots = 0;
    zv_wait_t w;

    zv_wait_begin(&w, budget_ms);
    while (budget_ms != 0) {
        uint32_t sr = 0;
        if (spi_rdsr(hba_ptr, &sr) != 0) {
            /* a status read that timed out took its own budget: this
             * wait's time runs from here at the latest */
            zv_wait_clock_now(&w);
#ifndef ZV_DOS_MESSAGES   /* the DOS program waits silently */
            zv_printf("%d...\n", 612);
#endif
        } else if ((sr & mask) == bit) {
            status = 0;
            break;
        }
        uefi_stall_micro_second(1);
#ifndef ZV_DOS_MESSAGES
        if (zv_wait_elapsed_us(&w) >= (uint64_t)(dots + 1) * 1000000u) {
            if (dots == 0)
                zv_printf("\n");
            zv_printf(".");
            dots++;
        }
#endif
        if (zv_wait_over(&w))
            break;
    }
    if (dots != 0)
        zv_printf("\n");
    return status;
}

int spi_wren(void* hba_ptr)
{
    spi_issue_cmd(hba_ptr, spi_word_plain(hba_ptr, spi_cmds(hba_ptr, SPI_INS_WREN)));
    if (spi_wait_data_ready(hba_ptr, SPI_BUDGET_ENGINE_MS) != 0) {
        uint32_t sr = 0;
        if (spi_rdsr(hba_ptr, &sr) != 0)
            sr = 0;
        zv_printf("write enable failed,flash status %lx.\n", (unsigned long)sr);
        return -1;
    }
    if (spi_polling_sr(hba_ptr, SPI_SR_WIP | SPI_SR_WEL, SPI_SR_WEL, SPI_BUDGET_LATCH_MS) == 0)
        return 0;
    zv_printf("%d...\n", 668);
    return -1;
}

/* The shared sequence of the write commands: write enable (its result does
 * not stop the command), data, command word, 20 ms, then wait for the engine
 * and, when it stays busy, for the flash. */
static int spi_write_cmd(void* hba_ptr, uint32_t word, uint32_t data, int where)
{
    spi_wren(hba_ptr);
    spi_reg_write(hba_ptr, spi_reg_wdata(hba_ptr), data);
    spi_issue_cmd(hba_ptr, word);
    uefi_stall_milli_second(20);
    if (spi_wait_data_ready(hba_ptr, SPI_BUDGET_ENGINE_MS) == 0)
        return 0;
    if (spi_polling_sr(hba_ptr, SPI_SR_WIP, 0, spi_wait_budget_ms(hba_ptr, SPI_WAIT_STATUS_WRITE)) == 0)
        return 0;
    zv_printf("%d timeout\n", where);
    return -1;
}

int spi_wrsr(void* hba_ptr, uint32_t sr)
{
    return spi_write_cmd(hba_ptr, spi_word_wrsr(hba_ptr, spi_cmds(hba_ptr, SPI_INS_WRSR)), sr, 995);
}

/* Offered for service use (1 to 4 status bytes); no command calls it. */
int spi_wrsr_fun2(void* hba_ptr, uint32_t sr, uint32_t data_sz)
{
    uint32_t n = spi_data_bytes(data_sz);
    return spi_write_cmd(hba_ptr, spi_word_out(hba_ptr, spi_cmds(hba_ptr, SPI_INS_WRSR), n), sr, 1056);
}

int spi_w_cmd(void* hba_ptr, uint32_t spi_cmd, uint32_t sr, uint32_t spi_data_sz)
{
    uint32_t n = spi_data_bytes(spi_data_sz);
    return spi_write_cmd(hba_ptr, spi_word_out(hba_ptr, spi_cmd, n), sr, 940);
}
