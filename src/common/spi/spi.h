/*
 * Flash access, SPI side: the chip-select driver table and controller
 * bring-up, the SPI command engine of every family, the chip list
 * (spilist.bin) and identification, and the SPI flash driver.
 */
#ifndef TAVIT_SPI_SPI_H
#define TAVIT_SPI_SPI_H

#include "tavit.h"

/* ---- chip list page (spilist.bin) ------------------------------------------- */

#define SPI_LIST_PAGE_SIZE 2944u        /* 0xB80 */
#define SPI_LIST_DATA_LENGTH 0x0B74u
#define SPI_LIST_MAX_CHIPS 64
#define SPI_LIST_RD_ID_CMDS 16

#pragma pack(push, 1)
struct page_header {
    uint8_t signature[4];               /* "LQTZ" */
    uint8_t page_code;                  /* 0xFF */
    uint8_t check_sum;                  /* page sums to 0 mod 256 */
    uint16_t data_length;               /* 0x0B74 */
    uint16_t next_page;
    uint8_t major_ver;
    uint8_t minor_ver;
};

struct spi_flash_info_t {
    uint8_t id_count;                   /* ID bytes that identify the chip, 0..4 */
    uint8_t id[15];                     /* in the order the chip sends them */
    uint32_t size;                      /* chip size; 0 ends the list */
    uint32_t sect_size;
    uint32_t block_size;
    uint8_t cmds_set[16];               /* opcodes indexed by SPI_INS_* */
};

struct spi_flash_info_page_t {
    page_header header;
    uint8_t reserved0[52];
    uint32_t rd_id_cmd[SPI_LIST_RD_ID_CMDS];
    spi_flash_info_t flash_chip[SPI_LIST_MAX_CHIPS];
};
#pragma pack(pop)

static_assert(sizeof(page_header) == 12, "page header is 12 bytes");
static_assert(sizeof(spi_flash_info_t) == 44, "chip entry is 44 bytes");
static_assert(sizeof(spi_flash_info_page_t) == SPI_LIST_PAGE_SIZE, "list page is 2944 bytes");

enum spi_ins_def {
    SPI_INS_WREN = 0,
    SPI_INS_WRDI = 1,
    SPI_INS_RDSR = 2,
    SPI_INS_WRSR = 3,
    SPI_INS_READ = 4,
    SPI_INS_PROG = 5,
    SPI_INS_SERASE = 6,
    SPI_INS_CERASE = 7,
    SPI_INS_RDID = 8,
    SPI_INS_BERASE = 9
};

/* ---- SPI command engine ------------------------------------------------------------ */

int spi_issue_cmd(void* hba_ptr, uint32_t cmd);
/* The waits take budgets in milliseconds (time on the platform's clock, the
 * same on every program); 0 gives up at once. */
int spi_wait_data_ready(void* hba_ptr, uint32_t budget_ms);
uint32_t spi_cmds(void* hba_ptr, uint32_t cmd);
int spi_rdsr(void* hba_ptr, uint32_t* sr);
int spi_wren(void* hba_ptr);
int spi_polling_sr(void* hba_ptr, uint32_t mask, uint32_t bit, uint32_t budget_ms);
int spi_wrsr(void* hba_ptr, uint32_t sr);
int spi_wrsr_fun2(void* hba_ptr, uint32_t sr, uint32_t data_sz);
int spi_rdcr(void* hba_ptr, uint32_t* cfg);
int spi_r_cmd(void* hba_ptr, uint32_t spi_cmd, uint32_t* sr, uint32_t spi_data_sz);
int spi_w_cmd(void* hba_ptr, uint32_t spi_cmd, uint32_t sr, uint32_t spi_data_sz);

/* What the flash is waited for after a command: the budget of each is the
 * identified chip's maximum time with a margin (spi_budget.cpp). */
typedef enum {
    SPI_WAIT_PROGRAM,        /* page program (the driver's 1- and 4-byte programs) */
    SPI_WAIT_SECTOR_ERASE,
    SPI_WAIT_BLOCK_ERASE,
    SPI_WAIT_CHIP_ERASE,
    SPI_WAIT_STATUS_WRITE    /* status register write, raw write commands */
} spi_wait_kind_t;

uint32_t spi_wait_budget_ms(void* hba_ptr, spi_wait_kind_t kind);

/* ---- chip list and identification ------------------------------------------------ */

uint16_t zv_init_get_flashchip_num(void* ptr_tmp);
spi_flash_info_t* spi_identify_korvu_family(void* hba_ptr);
int compare_flash_id(spi_flash_info_t* sfi_ptr, uint32_t id);

/* ---- SPI flash driver ---------------------------------------------------------------- */

int spi_init(void* hba_ptr, void* ctl_ptr);
int spi_shutdown(void* hba_ptr, void* ctl_ptr);
int spi_sect_erase(void* hba_ptr, uint32_t address);
int spi_block_erase(void* hba_ptr, uint32_t address);
int spi_chip_erase(void* hba_ptr);
int spi_read_buf(void* hba_ptr, uint32_t address, void* data, uint32_t count);
int spi_erase_buf(void* hba_ptr, uint32_t blkaddr, uint32_t count);
int spi_write_buf(void* hba_ptr, uint32_t address, void* _data_ptr, uint32_t count);
void spi_dev_info(void* hba_ptr);

int spi_read_fun(void* hba_ptr, uint32_t address, void* _data_ptr, uint32_t count);
int spi_write_fun(void* hba_ptr, uint32_t address, uint32_t data, uint32_t count);
uint32_t get_inter_sect_addr(uint32_t addr);
int spi_rdpt(void* hba_ptr, uint32_t address, uint32_t* sr);
int spi_rdpr(void* hba_ptr, uint32_t address, uint32_t* pr);
int spi_unproc(void* hba_ptr, uint32_t address);

/* After an erase or program that did not take: 1 when the chip's status
 * register shows block protection, with a message that names the chip, the
 * status and how to clear it; 0 otherwise.  spi_protection_refused answers
 * 1 once an erase of this adapter was found refused that way. */
int spi_report_protection(void* hba_ptr);
int spi_protection_refused(void* hba_ptr);

#endif
