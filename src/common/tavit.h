/*
 * tavit shared records: the tool context, the adapter record, the parsed
 * parameters and their feature bits, the file record, the enumerations, the
 * detection-table row and the flash driver table of a chip select.
 */
#ifndef TAVIT_H
#define TAVIT_H

#include <stddef.h>
#include <stdint.h>

#include "platform/platform.h"

#define ZV_MAX_ADAPTERS 32

/* ---- results -------------------------------------------------------------- */
enum {
    ZV_OK = 0,
    ZV_ERR_REFUSED = 2,      /* command line / check refused */
    ZV_ERR_INFO = 3,         /* help, command list, no adapter, bus unreadable */
    ZV_ERR_BUSY = 4,         /* the chosen adapter is in use by another run */
    ZV_ERR_FAILED = 5,       /* the command ran and failed (the flash may be changed) */
    ZV_ERR_NOT_DONE = 6,     /* not carried out: declined, prompt left, stopped before any change */
    ZV_ERR_WRITE = 7,        /* write failed after retries; no mappable BAR */
    ZV_ERR_NOMEM = 9,        /* out of memory, table full */
    ZV_ERR_NODEV = 12,       /* no flash driver or chip */
    ZV_ERR_NOUNMAP = 14,     /* nothing to unmap */
    ZV_ERR_NOCTX = 21,       /* no tool context */
    ZV_ERR_CHECKSUM = 27     /* bad image checksum */
};

/* ---- enumerations ------------------------------------------------------------ */
enum project_major_type_def {
    MAJOR_TYPE_OTHERS = 0,
    MAJOR_TYPE_KORVU = 1,
    MAJOR_TYPE_LUSKA = 2,
    MAJOR_TYPE_DREMI = 3,
    MAJOR_TYPE_SOVRA = 4,
    MAJOR_TYPE_PIRTA = 5,
    MAJOR_TYPE_HALMI = 6
};

enum project_minor_type_def {
    MINOR_TYPE_OTHERS_NONE = 0,
    MINOR_TYPE_KORVU_ORGN = 1,
    MINOR_TYPE_KORVU_LITE = 2,
    MINOR_TYPE_KORVU_PLUS = 3,
    MINOR_TYPE_LUSKA_ORGN = 4,
    MINOR_TYPE_SOVRA_ORGN = 5,
    MINOR_TYPE_PIRTA_ORGN = 6,
    MINOR_TYPE_HALMI_ORGN = 7
};

enum pci_class_type_def {
    PCI_TYPE_NVME = 1,
    PCI_TYPE_AHCI = 2,
    PCI_TYPE_IDE = 3,
    PCI_TYPE_RAID = 4
};

enum device_item_def {
    DEVICE_ITEM_NORFLASH = 0,
    DEVICE_ITEM_SPIFLASH = 1,
    DEVICE_ITEM_MAX = 2
};

/* Feature bits: the bit number of each option that is present. */
enum zv_feature_bit_def {
    ZV_CMD_PARAMETERS_ADDRESS = 0,
    ZV_CMD_PARAMETERS_SIZE = 1,
    ZV_CMD_SECTORS_ERASE = 2,
    ZV_CMD_WIPE_WHOLE_CHIP = 3,
    ZV_CMD_PARAMETERS_PASS = 4,
    ZV_CMD_PARAMETERS_ALL_ADAPTERS = 5,
    ZV_CMD_PARAMETERS_ADAPTER_ID = 6,
    ZV_CMD_PARAMETERS_CHECKING_VENDOR_ID = 7,
    ZV_CMD_PARAMETERS_CHECKING_DEVICE_ID = 8,
    ZV_CMD_PARAMETERS_CHECKING_SUB_VENDOR_ID = 9,
    ZV_CMD_PARAMETERS_CHECKING_SUB_DEVICE_ID = 10,
    ZV_CMD_PARAMETERS_LIST_PCI_DEVICES = 11,
    ZV_CMD_PARAMETERS_HELP_FLAG = 12,
    ZV_CMD_PARAMETERS_CHIP_SELSCT_ID = 13,
    ZV_CMD_PARAMETERS_MEMORY_READ = 14,
    ZV_CMD_PARAMETERS_MEMORY_WRITE = 15,
    ZV_CMD_PARAMETERS_DATA = 16,
    ZV_CMD_PARAMETERS_NO_SECTOR_ERASE = 17,
    ZV_CMD_PARAMETERS_FILE_OFFSET_INPUT = 18,
    ZV_CMD_PARAMETERS_IGNORE_FILE_CHECKSUM = 19,
    ZV_CMD_PARAMETERS_PCICFG_READ = 20,
    ZV_CMD_PARAMETERS_PCICFG_WRITE = 21,
    ZV_CMD_PARAMETERS_FILL_DATA = 22,
    ZV_CMD_PARAMETERS_CHECK_DATA = 23,
    ZV_CMD_PARAMETERS_EXT_SPI_ACCESS_SPI_CMD = 24,
    ZV_CMD_PARAMETERS_READ_FLAG = 25,
    ZV_CMD_PARAMETERS_WRITE_FLAG = 26,
    ZV_CMD_PARAMETERS_SKIP_ADDRESS_0 = 27,
    ZV_CMD_PARAMETERS_SKIP_SIZE_0 = 28,
    ZV_CMD_PARAMETERS_SKIP_ADDRESS_1 = 29,
    ZV_CMD_PARAMETERS_SKIP_SIZE_1 = 30,
    ZV_CMD_PARAMETERS_ADAPTER_LOCATION = 31,   /* -bdf: the adapter named by its PCI location */
    /* the image write's own options (settings_high) */
    ZV_CMD_PARAMETERS_FULL_WRITE = 32,   /* -full: erase and program the whole range */
    ZV_CMD_PARAMETERS_PLAN = 33,         /* -plan: say what the write would do */
    ZV_CMD_PARAMETERS_VERIFY = 34        /* -vfb: compare the flash with the image */
};

/* file_settings bits of file_header_t */
#define ZV_FILE_IMAGE_READ 0x1u
#define ZV_FILE_DUMP_WRITE 0x2u
#define ZV_FILE_SCRIPT_WRITE 0x4u
/* The output file (dump, script) is opened by the command that writes it,
 * not by the parser, and put in place at the end of the run only when every
 * command that wrote it finished. */
#define ZV_FILE_OUTPUT_FAILED 0x8u    /* a command did not finish it: it is not put in place */
#define ZV_FILE_OPEN_FAILED 0x10u     /* it could not be created: the run ends with status 2 */

/* The DOS program (16-bit real mode: neither Linux nor the firmware shell)
 * prints a few progress and diagnostic lines in its own way. */
#if !defined(__linux__) && !defined(_WIN32) && !defined(__UEFI__)
#define ZV_DOS_MESSAGES 1
#endif

/* ---- records --------------------------------------------------------------- */

typedef int (*init_func_t)(void* hba_ptr);
typedef uint32_t (*read_mem_func_t)(void* hba_ptr, uint32_t addr);
typedef void (*write_mem_func_t)(void* hba_ptr, uint32_t addr, uint32_t data);

/* The flash driver table of one chip select. */
struct target_interface_structure_t {
    uint8_t dev_type;                 /* DEVICE_ITEM_* of the identified chip */
    /* Set by the write planner while it erases: it has read every unit it
     * erases (none is blank) and reads every byte of them back after they
     * are programmed, so the driver skips its own blank check before a
     * sector erase and its read-back after an erase. */
    uint8_t erase_checked_by_caller;
    uint8_t reserved1[6];
    void* dev_identify_ptr;           /* spi_flash_info_t / nor_flash_info_t, not owned */
    read_mem_func_t tar_read_mm_fun;
    write_mem_func_t tar_write_mm_fun;
    int (*dev_init)(void* hba_ptr, void* ctl_ptr);
    int (*dev_shutdown)(void* hba_ptr, void* ctl_ptr);
    int (*dev_sect_erase)(void* hba_ptr, uint32_t address);
    int (*dev_block_erase)(void* hba_ptr, uint32_t address);
    int (*dev_chip_erase)(void* hba_ptr);
    int (*dev_read_buf)(void* hba_ptr, uint32_t address, void* data, uint32_t count);
    int (*dev_erase_buf)(void* hba_ptr, uint32_t address, uint32_t count);
    int (*dev_write_buf)(void* hba_ptr, uint32_t address, void* data, uint32_t count);
    void (*dev_dump_info)(void* hba_ptr);
    /* The erase unit that dev_erase_buf erases at address, [*unit_start,
     * *unit_start + *unit_size): the whole of what it may erase there.  0 on
     * success; without it a guess from the sector size is used. */
    int (*dev_erase_unit)(void* hba_ptr, uint32_t address, uint32_t* unit_start, uint32_t* unit_size);
};

struct pci_bar_mapping_reg_t {
    uint64_t start;   /* first bus address */
    uint64_t end;     /* last bus address */
    uint64_t len;     /* end - start + 1 */
};

struct pci_dev_header_t;

/* One detected controller. */
struct pci_dev_table_t {
    pci_dev_header_t* upper_ptr;      /* the tool context holding this record */
    void* pci_io_ptr;                 /* platform handle; null on Linux */
    uint16_t vendor_id;
    uint16_t device_id;
    uint16_t subvendor_id;
    uint16_t subdevice_id;
    uint16_t bus, dev, func;
    uint32_t domain;                  /* PCI segment (domain); 0 where the platform has one only */
    uint8_t major_type;               /* project_major_type_def */
    uint8_t minor_type;               /* project_minor_type_def */
    uint8_t port_num;
    uint8_t adapter_id;
    uint8_t busy;                     /* another run holds it: not brought up, no command */
    uint8_t released;                 /* not chosen: given back to other runs, touched no more */
    uint32_t restore_data[2];
    uint32_t classcode_revid;
    uint64_t seg_num;
    uint32_t physical_bar[6];
    pci_bar_mapping_reg_t reg[6];
    void* bar[6];
    void* registers_bar;
    void* mapping_win_bar;
    init_func_t init_adapter_func;
    target_interface_structure_t* tar_cs_ptr;
    target_interface_structure_t tar[2];
};

/* The parsed command line. */
struct command_parameters_t {
    uint32_t settings_low;
    uint32_t settings_high;
    uint32_t para_spi_cmd;
    uint8_t para_check_data;
    uint8_t para_fill_data;
    uint16_t rsvd0_u16;
    uint32_t para_addr;
    uint32_t para_sz;
    uint16_t para_cvid;
    uint16_t para_cdid;
    uint16_t para_csvid;
    uint16_t para_csdid;
    uint16_t para_adid;
    uint16_t para_csid;
    uint16_t para_offset_type;
    uint16_t reserved_u16;
    uint32_t argc;
    uint32_t para_file_offset;
    uint32_t para_data;
    uint32_t para_skip_addr[2];
    uint32_t para_skip_sz[2];
    uint32_t para_bdf_domain;         /* -bdf: the location of the adapter */
    uint8_t para_bdf_bus;
    uint8_t para_bdf_dev;
    uint8_t para_bdf_func;
    uint8_t reserved_u8;
    char** argv;
};

struct file_header_t {
    uint32_t file_settings;   /* ZV_FILE_* */
    uint32_t file_sz;         /* image size; 0 for the output files */
    zv_file_t* file;          /* the image from the parse on; an output file once written */
    const char* name;         /* the file's name as given */
};

/* The tool context: one per run, room for 33 adapter records. */
struct pci_dev_header_t {
    uint16_t num;
    uint16_t spi_list_pages;          /* usable pages of spi_fla_list (0: the first only) */
    uint16_t reserved0[2];
    command_parameters_t cmd;
    file_header_t archive;
    void* spi_fla_list;               /* loaded spilist.bin page, owned */
    pci_dev_table_t adapter[1];       /* followed by 32 more */
};

#define ZV_CONTEXT_SIZE (sizeof(pci_dev_header_t) + ZV_MAX_ADAPTERS * sizeof(pci_dev_table_t))

/* One row of the detection table. */
struct pci_dev_detection_t {
    uint16_t vendor_id;
    uint16_t device_id;
    uint8_t class_type;
    uint8_t project_major_type;
    uint8_t project_minor_type;
    uint8_t port_num;
    init_func_t func;
};

/* Sub-ID filter handed to the search; 0xFFFF matches any. */
struct pci_dev_extra_detection_t {
    uint16_t sub_vendor_id;
    uint16_t sub_device_id;
};

/* ---- feature bits (feature.cpp) -------------------------------------------- */
/* The checked pair: an offset of 64 or more is reported and changes nothing. */
void set_feature_config(command_parameters_t* cmd_ptr, uint16_t offset, uint8_t enable);
uint8_t get_feature_configure(command_parameters_t* cmd_ptr, uint16_t offset);

/* The test every unit uses for a feature bit it names (ZV_CMD_*). */
static inline bool zv_feature(const command_parameters_t* cmd, unsigned bit)
{
    if (bit < 32)
        return ((cmd->settings_low >> bit) & 1u) != 0;
    return bit < 64 && ((cmd->settings_high >> (bit - 32)) & 1u) != 0;
}

/* The adapter's tool context and parameters. */
static inline pci_dev_header_t* zv_ctx(void* hba_ptr)
{
    return static_cast<pci_dev_table_t*>(hba_ptr)->upper_ptr;
}
static inline command_parameters_t* zv_cmd(void* hba_ptr)
{
    return &static_cast<pci_dev_table_t*>(hba_ptr)->upper_ptr->cmd;
}

#endif
