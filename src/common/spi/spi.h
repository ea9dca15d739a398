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

/* Pages after the first (older builds read the first page only): more chip
 * entries, numbered on from the first page's, then the chips' methods. */
#define SPI_LIST_PAGE_CHIPS 0xFFu       /* page_code of the first page */
#define SPI_LIST_PAGE_MORE_CHIPS 0xFEu  /* further entries, same layout; rd_id_cmd unused */
#define SPI_LIST_PAGE_METHODS 0xFDu     /* spi_chip_method_t records */
#define SPI_LIST_MAX_PAGES 8
#define SPI_METHODS_PER_PAGE 45         /* (2944 - 64) / 64 */

/* How a chip is written (spi_chip_method_t.write). */
enum spi_write_method_def {
    SPI_WRITE_PAGE = 0,                 /* 02 with up to 4 bytes inside a page of 2^page_log2 bytes */
    SPI_WRITE_BYTE = 1,                 /* 02 takes one data byte */
    SPI_WRITE_AAI = 2                   /* SST AD word program, WRDI at the end; odd edges by 02 */
};

/* What enables a status register write (spi_chip_method_t.sr_enable). */
enum spi_sr_enable_def {
    SPI_SR_ENABLE_WREN = 0,
    SPI_SR_ENABLE_EWSR = 1,             /* 0x50 directly before the write */
    SPI_SR_ENABLE_EITHER = 2,           /* the part takes both; EWSR is sent */
    SPI_SR_ENABLE_NONE = 3              /* no writable status: never written */
};

/* How protection is lifted before the first erase or program. */
enum spi_unprotect_def {
    SPI_UNPROTECT_NONE = 0,
    SPI_UNPROTECT_BP = 1,               /* clear prot[] bits, keep every other bit (QE...) */
    SPI_UNPROTECT_ATMEL_GLOBAL = 2,     /* clear SPRL when WP# allows, status 0, SWP must read 00 */
    SPI_UNPROTECT_ATMEL_SECTORS = 3,    /* 39 over the part's protection map (map[]) */
    SPI_UNPROTECT_SST26 = 4,            /* ULBPR 0x98 */
    SPI_UNPROTECT_WPS = 5               /* as BP; with WPS set, global block unlock 0x98 */
};

/* spi_chip_method_t.flags */
#define SPI_METHOD_NO_WEL 0x01u         /* no write-enable latch: nothing to wait for */
#define SPI_METHOD_RESTORE 0x02u        /* protection written back when the command ends */
#define SPI_METHOD_NO_CHIP_ERASE 0x04u  /* whole chip erased sector by sector */
#define SPI_METHOD_SR2_31 0x08u         /* status 2 written with 0x31 (read with 0x35) */
#define SPI_METHOD_SR2_WRSR2 0x10u      /* status 2 written as WRSR's second byte */
#define SPI_METHOD_SR3 0x20u            /* status 3: read 0x15, written 0x11 */

/* Where a single protection bit is: register (1-3) << 4 | bit; 0 none. */
#define SPI_BIT_AT(reg, bit) ((uint8_t)((reg) << 4 | (bit)))

#pragma pack(push, 1)
/* One region of a protection map: `count` sectors of 2^size_log2 bytes. */
struct spi_map_region_t {
    uint8_t count;
    uint8_t size_log2;
};

/* A chip's methods: record i describes chip entry i (counted over the chip
 * pages).  A record whose name and ID are empty is the default: page
 * program of 256 bytes, WREN, nothing unprotected. */
struct spi_chip_method_t {
    char name[16];                      /* part name, NUL-padded */
    uint8_t id_count;                   /* the entry's first ID bytes, a check that */
    uint8_t id[3];                      /* record and entry belong together */
    uint8_t write;                      /* spi_write_method_def */
    uint8_t page_log2;                  /* page program size 2^n */
    uint8_t sr_enable;                  /* spi_sr_enable_def */
    uint8_t unprotect;                  /* spi_unprotect_def */
    uint8_t flags;                      /* SPI_METHOD_* */
    uint8_t sr1_lock;                   /* status 1 lock bits (SRP0/SRWD/BPL/SPRL) */
    uint8_t prot[3];                    /* protection bits of status 1, 2, 3 */
    uint8_t bp_mask;                    /* the BP bits among prot[0] */
    uint8_t tb, sec, cmp, wps;          /* SPI_BIT_AT, 0 when the part has none */
    uint8_t reserved0[2];
    uint16_t page_typ_us, page_max_us;  /* page (or byte) program */
    uint16_t sect_typ_ms, sect_max_ms;  /* sector erase */
    uint32_t chip_typ_ms, chip_max_ms;  /* chip erase */
    spi_map_region_t map[4];            /* protection map (ATMEL_SECTORS and restore) */
    uint8_t reserved1[4];
};

struct spi_method_page_t {
    page_header header;
    uint8_t reserved0[52];
    spi_chip_method_t method[SPI_METHODS_PER_PAGE];
};
#pragma pack(pop)

static_assert(sizeof(spi_chip_method_t) == 64, "method record is 64 bytes");
static_assert(sizeof(spi_method_page_t) == SPI_LIST_PAGE_SIZE, "method page is 2944 bytes");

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

/* The pages of a loaded list file (`len` bytes at `buf`) that may be used:
 * the first page and the well-formed pages after it (1 when none). */
uint16_t spi_list_usable_pages(const void* buf, uint64_t len);

/* The chips of a list of `len` bytes whose first page holds `first_page`
 * chips: those and the entries of the further chip pages that are used. */
uint16_t spi_list_chip_total(const void* buf, uint64_t len, uint16_t first_page);

/* The methods of a list entry (the default record when the list carries
 * none for it); `hba_ptr` reaches the loaded list. */
const spi_chip_method_t* spi_chip_method(void* hba_ptr, const spi_flash_info_t* chip);

/* The part name the list gives the entry, or null. */
const char* spi_chip_name(void* hba_ptr, const spi_flash_info_t* chip);

/* Datasheet times of an operation of the entry's part, in microseconds; 0
 * when the list gives none (the caller then uses its own default). */
enum spi_time_op_def {
    SPI_TIME_PAGE_PROGRAM = 0,
    SPI_TIME_SECTOR_ERASE = 1,
    SPI_TIME_CHIP_ERASE = 2
};
uint32_t spi_chip_max_time_us(void* hba_ptr, const spi_flash_info_t* chip, unsigned op);
uint32_t spi_chip_typ_time_us(void* hba_ptr, const spi_flash_info_t* chip, unsigned op);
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
