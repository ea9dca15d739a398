/*
 * Command execution: runs the command of the command line on one adapter.
 *
 * The command is chosen from the feature bits and the open file; addresses
 * and sizes are checked against the file and the chip before anything is
 * touched, erasing and writing commands ask for confirmation, and every path
 * ends by shutting the chip select's driver down.
 *
 * Flash ranges are checked with 64-bit sums so that no address plus size can
 * wrap around 4 GiB.  An image write changes nothing outside the bytes it was
 * asked to write: the erase planner (planner.h) erases the range and puts back
 * what its erase units hold outside it, and says where a failed step rolls
 * back to.
 */
#include "frontend/execute.h"
#include "frontend/report.h"
#include "family/family.h"
#include "flash/device_ops.h"
#include "flash/planner.h"
#include "flash/target.h"
#include "flash/write_plan.h"
#include "lib/support.h"
#include "nor/nor.h"
#include "spi/spi.h"
#include "tavit.h"

#define ZV_XFER_SIZE 4096u
#define ZV_SPI_CMD_MAX 0xFFu

static void out_of_memory(void)
{
    zv_printf("The memory is out of resource!!\n");
}

int zv_read_prompt(char* line, unsigned size)
{
    int n = zv_read_answer(line, size);
    /* a signal or Ctrl-C while the prompt waits answers it: no Y overrules
     * them */
    if (zv_break_signalled()) {
        zv_printf("\nStopped by %s at the prompt: taken as no.\n", zv_break_name());
        return -1;
    }
    if (n < 0) {
        zv_printf("\nEnd of input at the prompt: taken as no.\n");
        return -1;
    }
    int i = 0;
    while (line[i] == ' ' || line[i] == '\t')
        i++;
    return static_cast<unsigned char>(line[i]);
}

int execution_check(void* _pci_head_ptr)
{
    command_parameters_t* cmd = zv_cmd(_pci_head_ptr);
    char line[16];

    if (zv_feature(cmd, ZV_CMD_PARAMETERS_PASS))
        return 0;
    zv_printf("Press \"Y\" to start, other key will skip...\n");
    zv_flush();
    int key = zv_read_prompt(line, sizeof(line));
    if (key == 'y' || key == 'Y') {
        /* a break seen before the answer (while the adapter was brought up)
         * is overruled by it */
        zv_break_forget();
        return 0;
    }
    return -1;
}

/* The confirmation, after a line that names what will be done where:
 * "Adapter 0 (Bus=2, Dev=0, Fun=0) cs1 SPI flash ID EF 40 13, 512 KiB: erase
 * and write 00003000-000047ff". */
static int confirm(pci_dev_table_t* adapter, const char* what, uint32_t start, uint64_t end)
{
    if (zv_feature(zv_cmd(adapter), ZV_CMD_PARAMETERS_PASS))
        return 0;
    zv_printf("Adapter %d (Bus=%x, Dev=%x, Fun=%x) ", (int)adapter->adapter_id, adapter->bus, adapter->dev,
              adapter->func);
    zv_print_chip(adapter, adapter->tar_cs_ptr);
    zv_printf(": %s", what);
    if (end > start)
        zv_printf(" %08lx-%08lx", (unsigned long)start, (unsigned long)(end - 1u));
    zv_printf(".\n");
    return execution_check(adapter);
}

/* ---- image checksum (HALMI) ------------------------------------------------ */

/* The image as little-endian 32-bit words, the last one padded with zero
 * bytes, added with wrap-around.  The file is left at its start. */
static unsigned int check_image_sum(zv_file_t* fp)
{
    unsigned char* buf = static_cast<unsigned char*>(zv_malloc(ZV_XFER_SIZE));
    uint32_t sum = 0;
    uint32_t pos = 0;
    size_t n;

    if (buf == nullptr) {
        out_of_memory();
        return ZV_ERR_NOMEM;
    }
    zv_fseek(fp, 0, ZV_SEEK_SET);
    while ((n = zv_fread(buf, 1, ZV_XFER_SIZE, fp)) != 0) {
        for (size_t i = 0; i < n; i++, pos++)
            sum += static_cast<uint32_t>(buf[i]) << (8u * (pos & 3u));
    }
    zv_free(buf);
    zv_fseek(fp, 0, ZV_SEEK_SET);

    if (sum != 0) {
        zv_printf("The checksum of file is wrong(0x%08lx).\n", (unsigned long)sum);
        zv_printf("An image read back from the flash (-rfb) has no checksum: write it with -nochk.\n");
        return ZV_ERR_CHECKSUM;
    }
    zv_printf("The checksum of file is good.\n");
    return ZV_OK;
}

/* ---- register services ------------------------------------------------------- */

static unsigned int register_service(pci_dev_table_t* adapter, command_parameters_t* cmd, int bar)
{
    uint16_t read_bit = bar ? ZV_CMD_PARAMETERS_MEMORY_READ : ZV_CMD_PARAMETERS_PCICFG_READ;
    uint16_t w = cmd->para_offset_type;
    int reading = zv_feature(cmd, read_bit);

    if (w != 0 && cmd->para_addr % w != 0) {
        zv_printf("The address(%lx) doesn't align %d...\n", (unsigned long)cmd->para_addr, (int)w);
        return ZV_ERR_REFUSED;
    }
    if (reading && w != 0 && cmd->para_sz % w != 0) {
        zv_printf("The size(%lx) doesn't align %d...\n", (unsigned long)cmd->para_sz, (int)w);
        return ZV_ERR_REFUSED;
    }
    uint32_t value = reading ? cmd->para_sz : cmd->para_data;
    if (bar)
        zv_access_bar_mem(adapter, w, cmd->para_addr, value);
    else
        zv_access_pcicfg_mem(adapter, w, cmd->para_addr, value);
    return ZV_OK;
}

/* ---- raw SPI command ----------------------------------------------------------- */

static unsigned int raw_spi_command(pci_dev_table_t* adapter, command_parameters_t* cmd)
{
    /* The opcode is the low byte of the engine's command word: anything wider
     * would set bits of the word that are not the opcode. */
    if (cmd->para_spi_cmd > ZV_SPI_CMD_MAX) {
        zv_printf("No supported this SPI command(0x%lx) at -spicmd item, it must be 0x00-0xFF.\n",
                  (unsigned long)cmd->para_spi_cmd);
        return ZV_ERR_REFUSED;
    }
    /* The opcode goes out through the SPI engine, which drives the SPI flash
     * on chip select 1 only: a parallel NOR chip on chip select 0 has no
     * engine in front of it, and the engine's registers would be reached
     * through the NOR window. */
    if (adapter->tar_cs_ptr != &adapter->tar[DEVICE_ITEM_SPIFLASH] ||
        adapter->tar_cs_ptr->dev_type != DEVICE_ITEM_SPIFLASH) {
        zv_printf("-spicmd works on the SPI flash (chip select 1) only; this adapter's flash is a parallel NOR "
                  "chip on chip select 0: nothing is done.\n");
        return ZV_ERR_REFUSED;
    }
    if (!zv_feature(cmd, ZV_CMD_PARAMETERS_SIZE))
        return ZV_OK;
    unsigned int result = ZV_OK;
    if (zv_feature(cmd, ZV_CMD_PARAMETERS_WRITE_FLAG) && zv_feature(cmd, ZV_CMD_PARAMETERS_DATA)) {
        zv_printf("Set SPI CMD(%x) = 0x%x\n", (unsigned int)cmd->para_spi_cmd,
                  (unsigned int)cmd->para_data);
        if (spi_w_cmd(adapter, cmd->para_spi_cmd, cmd->para_data, cmd->para_sz) != 0)
            result = ZV_ERR_FAILED;
    }
    if (zv_feature(cmd, ZV_CMD_PARAMETERS_READ_FLAG)) {
        uint32_t value = 0;
        if (spi_r_cmd(adapter, cmd->para_spi_cmd, &value, cmd->para_sz) == 0) {
            /* Only the bytes the command read (1 to 4, as the engine counts
             * them): the register's other bytes are left from earlier
             * transfers. */
            uint32_t n = cmd->para_sz < 1 ? 1 : (cmd->para_sz > 4 ? 4 : cmd->para_sz);
            if (n < 4)
                value &= (1u << (8 * n)) - 1u;
            zv_printf("Get SPI CMD(%x) = 0x%x\n", (unsigned int)cmd->para_spi_cmd,
                      (unsigned int)value);
        } else {
            result = ZV_ERR_FAILED;
        }
    }
    return result;
}

/* ---- flash range checks ---------------------------------------------------------- */

/* The chip size, or 0 with "No Flash device!!" printed. */
static uint32_t flash_size_or_report(pci_dev_table_t* adapter)
{
    uint32_t flash_sz = zv_get_flash_sz(adapter);

    if (flash_sz == 0)
        zv_printf("No Flash device!!\n");
    return flash_sz;
}

/* Refuses [address, address + size) unless it lies inside the chip. */
static unsigned int check_flash_range(pci_dev_table_t* adapter, uint32_t address, uint32_t size)
{
    uint32_t flash_sz = flash_size_or_report(adapter);

    if (flash_sz == 0)
        return ZV_ERR_NODEV;
    if (static_cast<uint64_t>(address) + size > flash_sz) {
        zv_printf("Address(0x%lx) + Input Size(0x%lx) > Flash Size(0x%lx)\n", (unsigned long)address,
                  (unsigned long)size, (unsigned long)flash_sz);
        return ZV_ERR_REFUSED;
    }
    return ZV_OK;
}

/* ---- whole-chip and sector erase -------------------------------------------------- */

/* A break before the first change: one line, and the command is not
 * carried out.  end <= start: the whole chip. */
static unsigned int stopped_before_erase(zv_verdict_t* v, uint32_t start, uint64_t end)
{
    zv_printf("\nStopped by %s before the erase of ", zv_break_name());
    if (end > start)
        zv_printf("%08lx-%08lx", (unsigned long)start, (unsigned long)(end - 1u));
    else
        zv_printf("the whole chip");
    zv_printf(": the flash is not changed.\n");
    v->reason = "before the erase";
    v->by_break = 1;
    return ZV_ERR_NOT_DONE;
}

static unsigned int whole_chip_erase(pci_dev_table_t* adapter, zv_verdict_t* v)
{
    if (confirm(adapter, "erase the whole chip", 0, 0) != 0)
        return ZV_ERR_NOT_DONE;
    if (zv_break_requested())
        return stopped_before_erase(v, 0, 0);
    zv_printf("Wipe whole Flash Chip...");
    if (zv_wipe_whole_dev(adapter) == 0) {
        zv_printf("Ok!\n");
        return ZV_OK;
    }
    zv_printf("Fail!\n");
    v->rest = ZV_REST_UNKNOWN;
    return ZV_ERR_FAILED;
}

/* One line for the erase before a write that a break cut short: the kept
 * bytes around the range were programmed back before the stop. */
static void report_erase_stop(uint32_t address, uint32_t size)
{
    zv_printf("\nStopped by %s during the erase of %08lx-%08lx: part of it may be erased and is not written, "
              "nothing outside the write range was changed.\n",
              zv_break_name(), (unsigned long)address, (unsigned long)(static_cast<uint64_t>(address) + size - 1u));
}

static unsigned int sector_erase(pci_dev_table_t* adapter, pci_dev_header_t* ctx, zv_verdict_t* v)
{
    command_parameters_t* cmd = &ctx->cmd;
    uint32_t erase_sz = zv_feature(cmd, ZV_CMD_PARAMETERS_SIZE) ? cmd->para_sz : 0;

    if (ctx->archive.file_settings & ZV_FILE_IMAGE_READ) {
        if (ctx->archive.file_sz > erase_sz)
            erase_sz = ctx->archive.file_sz;
        if (zv_feature(cmd, ZV_CMD_PARAMETERS_FILE_OFFSET_INPUT)) {
            if (erase_sz < cmd->para_file_offset) {
                zv_printf("Input offset(0x%lx) > Erasing Size(0x%lx)\n",
                          (unsigned long)cmd->para_file_offset, (unsigned long)erase_sz);
                return ZV_ERR_REFUSED;
            }
            erase_sz -= cmd->para_file_offset;
        }
    }
    if (erase_sz == 0) {
        zv_printf("please input -sz or a file -wbf!!\n");
        return ZV_ERR_REFUSED;
    }
    v->end = static_cast<uint64_t>(cmd->para_addr) + erase_sz;
    unsigned int result = check_flash_range(adapter, cmd->para_addr, erase_sz);
    if (result != ZV_OK)
        return result;
    if (confirm(adapter, "erase the sectors of", cmd->para_addr,
                static_cast<uint64_t>(cmd->para_addr) + erase_sz) != 0)
        return ZV_ERR_NOT_DONE;
    if (zv_break_requested())
        return stopped_before_erase(v, cmd->para_addr, v->end);
    zv_break_stop_at(cmd->para_addr);
    zv_progress_clean_line();
    /* The sector erase has no success line: a failed one must say so, or
     * the silence would read as success. */
    if (zv_erase_dev_by_sector(adapter, cmd->para_addr, erase_sz) != 0) {
        zv_printf("\nErase sectors is fail!!(%08lx, %08lx)\n", (unsigned long)cmd->para_addr,
                  (unsigned long)erase_sz);
        result = ZV_ERR_FAILED;
        v->rest = ZV_REST_UNKNOWN;
    } else if (zv_break_seen()) {
        /* the erase goes up through whole sectors: those below the stop
         * are erased, the rest of the range is as it was */
        uint32_t at = zv_break_stopped_at();
        if (at < cmd->para_addr)
            at = cmd->para_addr;
        zv_printf("\nStopped by %s during the erase of %08lx-%08lx: ", zv_break_name(),
                  (unsigned long)cmd->para_addr, (unsigned long)(v->end - 1u));
        v->good_end = at;
        v->by_break = 1;
        if (at > cmd->para_addr) {
            zv_printf("the sectors below %08lx are erased, %08lx-%08lx is as it was.\n", (unsigned long)at,
                      (unsigned long)at, (unsigned long)(v->end - 1u));
            result = ZV_STOPPED;
        } else {
            zv_printf("nothing is erased, the flash is not changed.\n");
            result = ZV_ERR_NOT_DONE;
            v->reason = "before the erase";
        }
    }
    zv_progress_end();
    return result;
}

/* ---- read into a file -------------------------------------------------------------- */

static void report_skip_region(command_parameters_t* cmd, int region, int answer)
{
    if (answer == -1)
        zv_printf("\nInput Skip Address(0x%x) < input Address 0x%x...(%d)\n",
                  (unsigned int)cmd->para_skip_addr[region], (unsigned int)cmd->para_addr, region);
    else
        zv_printf("\nInput Skip Address(0x%x) + Skip size(0x%x) > input Address 0x%x + Size 0x%x...(%d)\n",
                  (unsigned int)cmd->para_skip_addr[region], (unsigned int)cmd->para_skip_sz[region],
                  (unsigned int)cmd->para_addr, (unsigned int)cmd->para_sz, region);
}

/* The output file of the run (dump or script), created when the first bytes
 * are written to it: a command that is refused or stopped before creates
 * nothing.  It is put in place at the end of the run unless a command marked
 * it failed. */
static zv_file_t* output_file(pci_dev_header_t* ctx, const char* mode)
{
    file_header_t* archive = &ctx->archive;
    if (archive->file == nullptr && !(archive->file_settings & ZV_FILE_OPEN_FAILED)) {
        archive->file = zv_fopen_staged(archive->name, mode);
        if (archive->file == nullptr) {
            zv_printf(">>The %s file can't open.\n", archive->name);
            archive->file_settings |= ZV_FILE_OPEN_FAILED | ZV_FILE_OUTPUT_FAILED;
        }
    }
    return archive->file;
}

static void output_failed(pci_dev_header_t* ctx)
{
    ctx->archive.file_settings |= ZV_FILE_OUTPUT_FAILED;
}

static unsigned int read_to_file(pci_dev_table_t* adapter, pci_dev_header_t* ctx, zv_verdict_t* v)
{
    command_parameters_t* cmd = &ctx->cmd;
    zv_file_t* fp = nullptr;
    unsigned int result = check_flash_range(adapter, cmd->para_addr, cmd->para_sz);
    int failed = 0;
    int stopped = 0;
    int no_file = 0;

    if (result != ZV_OK) {
        output_failed(ctx);
        return result;
    }

    unsigned char* buf = static_cast<unsigned char*>(zv_malloc(ZV_XFER_SIZE));
    if (buf == nullptr) {
        out_of_memory();
        output_failed(ctx);
        return ZV_ERR_NOMEM;
    }

    uint32_t address = cmd->para_addr;
    uint32_t remaining = cmd->para_sz;
    zv_progress_clean_line();
    zv_progress_start(address, static_cast<uint64_t>(address) + remaining);
    while (remaining != 0) {
        if (zv_break_requested()) {
            zv_printf("\nStopped by %s at read address %08lx: the read is not complete.\n", zv_break_name(),
                      (unsigned long)address);
            stopped = 1;
            break;
        }
        uint32_t n = remaining < ZV_XFER_SIZE ? remaining : ZV_XFER_SIZE;
        if (zv_read_image_from_dev(adapter, address, buf, n) != 0) {
            zv_printf("\nRead file is fail!!(%08lx, %08lx)\n", (unsigned long)address,
                      (unsigned long)n);
            failed = 1;
            break;
        }
        int skip = 0, region = 0;
        if (zv_feature(cmd, ZV_CMD_PARAMETERS_SKIP_ADDRESS_0) && zv_feature(cmd, ZV_CMD_PARAMETERS_SKIP_SIZE_0)) {
            region = 0;
            skip = skip_read_data(reinterpret_cast<char*>(buf), address, n, remaining, cmd->para_addr,
                                  cmd->para_sz, cmd->para_skip_addr[0], cmd->para_skip_sz[0], 0xFF);
        } else if (zv_feature(cmd, ZV_CMD_PARAMETERS_SKIP_ADDRESS_1) &&
                   zv_feature(cmd, ZV_CMD_PARAMETERS_SKIP_SIZE_1)) {
            region = 1;
            skip = skip_read_data(reinterpret_cast<char*>(buf), address, n, remaining, cmd->para_addr,
                                  cmd->para_sz, cmd->para_skip_addr[1], cmd->para_skip_sz[1], 0xFF);
        }
        if (skip != 0) {
            report_skip_region(cmd, region, skip);
            failed = 1;
            break;
        }
        if (fp == nullptr && (fp = output_file(ctx, "wb")) == nullptr) {
            failed = no_file = 1;
            break;
        }
        if (zv_fwrite(buf, 1, n, fp) != n) {
            zv_printf("\nWrite dump file is fail!!(%08lx, %08lx)\n", (unsigned long)address,
                      (unsigned long)n);
            failed = 1;
            break;
        }
        zv_progress_step(address + n, "Read address %5.8lx", (unsigned long)address);
        address += n;
        remaining -= n;
    }
    zv_progress_end();
    zv_free(buf);
    if (remaining == 0 && !failed && !stopped) {
        /* a read of 0 bytes still leaves an (empty) file */
        if (fp == nullptr)
            fp = output_file(ctx, "wb");
        if (fp == nullptr) {
            failed = no_file = 1;
        } else if (zv_fflush(fp) != 0) {
            zv_printf("\nWrite dump file is fail!!\n");
            failed = 1;
        } else {
            zv_printf("\nRead file is successful!!\n");
        }
    }
    if (failed || stopped)
        output_failed(ctx);
    if (failed || stopped) {
        v->at_known = 1;
        v->at = address;
    }
    if (stopped)
        return ZV_STOPPED;
    /* a dump file that cannot be created is a file that cannot be opened */
    if (no_file)
        return ZV_ERR_REFUSED;
    return failed ? ZV_ERR_WRITE : ZV_OK;
}

static int tar_is_spi(pci_dev_table_t* adapter)
{
    target_interface_structure_t* t = adapter->tar_cs_ptr;
    return t != nullptr && t->dev_identify_ptr != nullptr && t->dev_type == DEVICE_ITEM_SPIFLASH;
}

/* ---- image write ---------------------------------------------------------------------- */

static int seek_image(zv_file_t* fp, uint32_t pos)
{
    if (zv_fseek(fp, static_cast<int64_t>(pos), ZV_SEEK_SET) != 0) {
        zv_printf("\nSeek image file is fail!!(%08lx)\n", (unsigned long)pos);
        return -1;
    }
    return 0;
}

static unsigned int check_write_range(pci_dev_table_t* adapter, pci_dev_header_t* ctx)
{
    command_parameters_t* cmd = &ctx->cmd;
    uint32_t file_sz = ctx->archive.file_sz;
    uint64_t addr = cmd->para_addr;
    unsigned int result = ZV_OK;
    uint32_t flash_sz = flash_size_or_report(adapter);

    if (flash_sz == 0)
        result = ZV_ERR_NODEV;
    if (zv_feature(cmd, ZV_CMD_PARAMETERS_SIZE)) {
        if (addr + cmd->para_sz > flash_sz) {
            zv_printf("Address(0x%lx) + Input Size(0x%lx) > Flash Size(0x%lx)\n", (unsigned long)addr,
                      (unsigned long)cmd->para_sz, (unsigned long)flash_sz);
            result = ZV_ERR_REFUSED;
        }
    } else if (zv_feature(cmd, ZV_CMD_PARAMETERS_FILE_OFFSET_INPUT)) {
        /* An offset beyond the file is refused by the file checks. */
        if (cmd->para_file_offset <= file_sz) {
            uint64_t sum = addr + (file_sz - cmd->para_file_offset);
            if (sum > flash_sz) {
                /* a sum past 4 GiB is shown as 0xffffffff, not wrapped */
                uint32_t shown = sum > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(sum);
                zv_printf("Address(0x%lx) + (File Size(0x%lx) - File Skiping Size(0x%lx)) = 0x%lx > Flash Size(0x%lx)\n",
                          (unsigned long)addr, (unsigned long)file_sz,
                          (unsigned long)cmd->para_file_offset, (unsigned long)shown,
                          (unsigned long)flash_sz);
                result = ZV_ERR_REFUSED;
            }
        }
    } else if (addr + file_sz > flash_sz) {
        zv_printf("Address(0x%lx) + File Size(0x%lx) > Flash Size(0x%lx)\n", (unsigned long)addr,
                  (unsigned long)file_sz, (unsigned long)flash_sz);
        result = ZV_ERR_REFUSED;
    }
    return result;
}

/* The image part to write: -sz bytes (all the file without it) from file
 * offset -ifos (0 without it).  0 when it lies inside the file and the image
 * is positioned at its start; -1 after a message. */
static int select_image_part(pci_dev_header_t* ctx, uint32_t* size)
{
    command_parameters_t* cmd = &ctx->cmd;
    uint32_t file_sz = ctx->archive.file_sz;
    int has_sz = zv_feature(cmd, ZV_CMD_PARAMETERS_SIZE);

    *size = file_sz;
    if (has_sz) {
        if (file_sz < cmd->para_sz) {
            zv_printf("Input file Size(0x%lx) > File Size(0x%lx)\n", (unsigned long)cmd->para_sz,
                      (unsigned long)file_sz);
            return -1;
        }
        zv_printf("Limit file size to %d\n", (int)cmd->para_sz);
        *size = cmd->para_sz;
    }
    if (zv_feature(cmd, ZV_CMD_PARAMETERS_FILE_OFFSET_INPUT)) {
        uint32_t ofs = cmd->para_file_offset;
        if (file_sz < ofs) {
            zv_printf("Input file offset(0x%lx) > File Size(0x%lx)\n", (unsigned long)ofs,
                      (unsigned long)file_sz);
            return -1;
        }
        if (has_sz && static_cast<uint64_t>(ofs) + cmd->para_sz > file_sz) {
            zv_printf("Input file offset(0x%lx) + Input file Size(0x%lx) > File Size(0x%lx)\n",
                      (unsigned long)ofs, (unsigned long)cmd->para_sz, (unsigned long)file_sz);
            return -1;
        }
        if (seek_image(ctx->archive.file, ofs) != 0)
            return -1;
        if (!has_sz)
            *size = file_sz - ofs;
    }
    return 0;
}

static int check_write_skip_regions(command_parameters_t* cmd)
{
    for (int r = 0; r < 2; r++) {
        uint16_t a_bit = r ? ZV_CMD_PARAMETERS_SKIP_ADDRESS_1 : ZV_CMD_PARAMETERS_SKIP_ADDRESS_0;
        uint16_t s_bit = r ? ZV_CMD_PARAMETERS_SKIP_SIZE_1 : ZV_CMD_PARAMETERS_SKIP_SIZE_0;
        if (!zv_feature(cmd, a_bit) || !zv_feature(cmd, s_bit))
            continue;
        if (cmd->para_skip_addr[r] < cmd->para_addr) {
            report_skip_region(cmd, r, -1);
            return -1;
        }
        if (static_cast<uint64_t>(cmd->para_skip_addr[r]) + cmd->para_skip_sz[r] >
            static_cast<uint64_t>(cmd->para_addr) + cmd->para_sz) {
            report_skip_region(cmd, r, -2);
            return -1;
        }
    }
    return 0;
}

/* The image reader of the write planner's first pass: the image part in
 * order, from the open file. */
struct image_source_t {
    zv_file_t* fp;
    uint32_t base;
    uint32_t done;
    int failed;
};

static int read_image_part(void* arg, void* buf, uint32_t n)
{
    image_source_t* src = static_cast<image_source_t*>(arg);
    if (zv_fread(buf, 1, n, src->fp) != n) {
        zv_printf("\nRead image file is fail!!(%08lx, %08lx)\n", (unsigned long)(src->base + src->done),
                  (unsigned long)n);
        zv_printf("The image can't be read: the flash is not changed.\n");
        src->failed = 1;
        return -1;
    }
    src->done += n;
    return 0;
}

/* -vfb: the flash against the image, nothing changed. */
static unsigned int report_verify(const zv_write_plan_t* plan)
{
    uint32_t differ = plan->program_only + plan->to_erase;
    if (differ == 0) {
        zv_printf("\nVerify: the flash %08lx-%08lx equals the image.\n", (unsigned long)plan->start,
                  (unsigned long)(static_cast<uint64_t>(plan->start) + plan->size - 1u));
        return ZV_OK;
    }
    zv_printf("\nVerify: the flash differs from the image, first at address %08lx; %lu of %lu erase units "
              "differ.\n",
              (unsigned long)plan->first_diff, (unsigned long)differ, (unsigned long)plan->units);
    return ZV_ERR_WRITE;
}

/* -plan: what the write would do, nothing changed. */
static void report_plan(pci_dev_table_t* adapter, zv_write_plan_t* plan)
{
    (void)zv_plan_erase(adapter, plan, 1);
    zv_printf("\nPlan of the write of %08lx-%08lx (%lu erase units):\n", (unsigned long)plan->start,
              (unsigned long)(static_cast<uint64_t>(plan->start) + plan->size - 1u), (unsigned long)plan->units);
    zv_plan_report(plan);
    uint32_t ms = zv_plan_estimate_ms(adapter, plan);
    if (ms != 0)
        zv_printf("Chip time of the erases and programs (typical datasheet times): %lu.%03lu s.\n",
                  (unsigned long)(ms / 1000u), (unsigned long)(ms % 1000u));
    else
        zv_printf("Chip time: no datasheet times known for this chip.\n");
    zv_printf("Nothing was written.\n");
}

static unsigned int image_write(pci_dev_table_t* adapter, pci_dev_header_t* ctx, zv_verdict_t* v)
{
    command_parameters_t* cmd = &ctx->cmd;
    zv_file_t* fp = ctx->archive.file;
    unsigned int result = check_write_range(adapter, ctx);

    if (result != ZV_OK)
        return result;

    /* -ne writes without erasing and -full erases the whole range first:
     * neither compares first, every unit is written whole */
    int only_look = zv_feature(cmd, ZV_CMD_PARAMETERS_PLAN) || zv_feature(cmd, ZV_CMD_PARAMETERS_VERIFY);
    int no_erase = !only_look && zv_feature(cmd, ZV_CMD_PARAMETERS_NO_SECTOR_ERASE);
    int planned = only_look || (!no_erase && !zv_feature(cmd, ZV_CMD_PARAMETERS_FULL_WRITE));
    unsigned char* buf = static_cast<unsigned char*>(zv_malloc(ZV_XFER_SIZE));
    unsigned char* prog = static_cast<unsigned char*>(zv_malloc(ZV_XFER_SIZE));
    if (buf == nullptr || prog == nullptr) {
        if (buf != nullptr)
            zv_free(buf);
        out_of_memory();
        return ZV_ERR_NOMEM;
    }

    uint32_t file_base = zv_feature(cmd, ZV_CMD_PARAMETERS_FILE_OFFSET_INPUT) ? cmd->para_file_offset : 0;
    uint32_t offset_ptr = 0;
    uint32_t addr = cmd->para_addr;
    uint32_t file_size = 0;
    uint32_t retry_count = 0;
    /* The step that failed last: rewriting the steps before it after a
     * roll-back does not count as getting past it. */
    uint32_t fail_addr = 0;
    int stopped = 0;
    int plan_ready = 0;
    zv_write_plan_t plan;
    zv_memset(&plan, 0, sizeof(plan));

    /* the range the prompt names; the file checks after it refuse a part
     * that does not lie inside the file */
    uint32_t shown_sz = ctx->archive.file_sz;
    if (zv_feature(cmd, ZV_CMD_PARAMETERS_SIZE))
        shown_sz = cmd->para_sz;
    else if (zv_feature(cmd, ZV_CMD_PARAMETERS_FILE_OFFSET_INPUT) && cmd->para_file_offset <= shown_sz)
        shown_sz -= cmd->para_file_offset;
    v->end = static_cast<uint64_t>(addr) + shown_sz;
    if (!only_look && confirm(adapter, no_erase ? "write, without erasing," : "erase and write", addr, v->end) != 0) {
        zv_free(buf);
        zv_free(prog);
        return ZV_ERR_NOT_DONE;
    }
    if (select_image_part(ctx, &file_size) != 0 || check_write_skip_regions(cmd) != 0) {
        zv_free(buf);
        zv_free(prog);
        seek_image(fp, 0);
        return ZV_ERR_REFUSED;
    }

    const uint32_t write_start = addr;
    const uint64_t write_end = static_cast<uint64_t>(addr) + file_size;
    v->end = write_end;

    {
        /* the first pass reads the image through as well: a file that cannot
         * give every byte stops the write before anything is changed */
        image_source_t src = {fp, file_base, 0, 0};
        if (planned) {
            zv_progress_clean_line();
            zv_progress_start(write_start, write_end);
            zv_progress_step(write_start, "Read and compare %08lx-%08lx", (unsigned long)write_start,
                             (unsigned long)(write_end - 1u));
        }
        result = zv_plan_read(adapter, &plan, addr, file_size, read_image_part, &src, buf, planned);
        if (result == ZV_OK && seek_image(fp, file_base) != 0)
            result = ZV_ERR_REFUSED;
        if (src.failed)
            result = ZV_ERR_REFUSED;   /* as an image found unreadable before the write */
        else if (result == ZV_ERR_WRITE)
            v->reason = "reading the flash before the write";
        plan_ready = result == ZV_OK;
        if (result == ZV_STOPPED)
            result = stopped_before_erase(v, write_start, write_end);
        if (result == ZV_OK && zv_feature(cmd, ZV_CMD_PARAMETERS_VERIFY)) {
            result = report_verify(&plan);
            if (result != ZV_OK) {
                v->reason = "the flash differs from the image";
                v->at_known = 1;
                v->at = plan.first_diff;
            }
            stopped = 1;
        } else if (result == ZV_OK && zv_feature(cmd, ZV_CMD_PARAMETERS_PLAN)) {
            report_plan(adapter, &plan);
            stopped = 1;
        }
        if (result != ZV_OK)
            stopped = 1;
    }

    if (!stopped && zv_break_requested()) {
        stopped = 1;
        result = stopped_before_erase(v, write_start, write_end);
    }
    if (!stopped && !no_erase) {
        /* the planned erases, or the whole range for the full rewrite */
        zv_progress_clean_line();
        zv_progress_start(write_start, write_end);
        zv_progress_hold(1);
        result = planned ? zv_plan_erase(adapter, &plan, 0) : zv_erase_keeping_outside(adapter, addr, file_size);
        zv_progress_hold(0);
        if (result == ZV_STOPPED)
            report_erase_stop(write_start, file_size);
        if (result != ZV_OK) {
            stopped = 1;
            v->rest = ZV_REST_UNKNOWN;
            if (result != ZV_STOPPED)
                v->reason = "in the erase";
        }
    }
    if (!stopped && tar_is_spi(adapter) && spi_protection_refused(adapter)) {
        result = ZV_ERR_WRITE;   /* the driver named the protection */
        stopped = 1;
        v->rest = ZV_REST_UNKNOWN;
        v->reason = "the chip is protected";
    }
    /* what the range not yet written holds */
    const uint8_t not_written = no_erase ? ZV_REST_UNCHANGED : ZV_REST_ERASED;
    if (!stopped) {
        zv_progress_clean_line();
        zv_progress_start(write_start, write_end);
    }
    while (!stopped && file_size != 0) {
        if (zv_break_requested()) {
            zv_printf("\nStopped by %s at write address %08lx: the image is written from %08lx up to there, "
                      "%08lx-%08lx %s, nothing outside the range was changed.\n",
                      zv_break_name(), (unsigned long)addr, (unsigned long)write_start, (unsigned long)addr,
                      (unsigned long)(write_end - 1u),
                      no_erase  ? "is as it was"
                      : planned ? "is not written (erased in the erase units that needed it, as it was elsewhere)"
                                : "is erased and not written");
            result = ZV_STOPPED;
            v->rest = not_written;
            break;
        }
        /* the planned write steps inside erase units, the full rewrite in
         * 4096-byte steps from the start */
        uint8_t kind = ZV_UNIT_ERASE;
        uint32_t data_sz = file_size < ZV_XFER_SIZE ? file_size : ZV_XFER_SIZE;
        if (planned)
            data_sz = zv_plan_step(&plan, addr, data_sz, &kind);
        if (zv_fread(buf, 1, data_sz, fp) != data_sz) {
            zv_printf("\nRead image file is fail!!(%08lx, %08lx)\n",
                      (unsigned long)(file_base + offset_ptr), (unsigned long)data_sz);
            result = ZV_ERR_WRITE;
            v->rest = not_written;
            v->reason = "reading the image file";
            break;
        }
        int rc = 0;
        if ((kind & ZV_UNIT_KIND) == ZV_UNIT_PROGRAM && !(kind & ZV_UNIT_BLANK)) {
            /* bytes that already hold the image are not programmed again */
            rc = zv_read_image_from_dev(adapter, addr, prog, data_sz);
            for (uint32_t k = 0; rc == 0 && k < data_sz; k++)
                prog[k] = prog[k] == buf[k] ? 0xFF : buf[k];
            if (rc == 0)
                rc = zv_program_and_verify(adapter, addr, prog, buf, data_sz);
        } else if ((kind & ZV_UNIT_KIND) != ZV_UNIT_SAME) {
            rc = zv_write_image_to_dev(adapter, addr, buf, data_sz);
        }
        if (rc != 0) {
            zv_printf("\nWrite file is fail!!(%08lx, %08lx)\n", (unsigned long)addr, (unsigned long)data_sz);
            /* a chip that keeps its block protection refuses every retry */
            if (tar_is_spi(adapter) && spi_report_protection(adapter)) {
                result = ZV_ERR_WRITE;
                v->rest = ZV_REST_UNKNOWN;
                v->reason = "the chip is protected";
                break;
            }
            uint32_t back_to, redo_size;
            zv_roll_back_range(addr, write_start, write_end, &back_to, &redo_size);
            uint32_t roll_back_size = addr - back_to;
            zv_printf("\nRoll Back Size(%08lx)\n", (unsigned long)roll_back_size);
            fail_addr = addr;
            offset_ptr -= roll_back_size;
            if (seek_image(fp, file_base + offset_ptr) != 0) {
                result = ZV_ERR_WRITE;
                v->rest = ZV_REST_UNKNOWN;
                v->reason = "seeking the image file";
                break;
            }
            addr = back_to;
            result = zv_erase_keeping_outside(adapter, addr, redo_size);
            zv_progress_start(write_start, write_end);   /* the write goes on from addr */
            zv_plan_erased(&plan, addr, redo_size);
            file_size += roll_back_size;
            if (result == ZV_STOPPED)
                report_erase_stop(addr, redo_size);
            if (result != ZV_OK) {
                v->rest = ZV_REST_UNKNOWN;
                break;
            }
            if (retry_count > 2) {
                zv_printf("retry=%d\n", (int)retry_count);
                result = ZV_ERR_WRITE;
                v->rest = not_written;
                v->reason = "the read-back differs on every retry";
                break;
            }
            retry_count++;
            continue;
        }
        if (addr >= fail_addr)
            retry_count = 0;
        if ((kind & ZV_UNIT_KIND) != ZV_UNIT_SAME)   /* only what is written */
            zv_progress_step(addr + data_sz, "Write address %5.8lx", (unsigned long)addr);
        offset_ptr += data_sz;
        addr += data_sz;
        file_size -= data_sz;
    }
    zv_progress_end();
    zv_free(buf);
    zv_free(prog);
    if (plan_ready && planned && !only_look)
        zv_plan_report(&plan);
    if (plan_ready && planned) {
        v->counted = 1;
        v->units_unchanged = plan.unchanged;
        v->units_programmed = plan.program_only;
        v->units_erased = plan.to_erase;
    }
    zv_plan_free(&plan);
    if (file_size == 0 && result == ZV_OK && !only_look)
        zv_printf("\nWrite file is successful!!\n");
    if (result != ZV_OK && result != ZV_ERR_NOT_DONE && !only_look) {
        v->good_end = addr;
        /* where a write step failed or the write stopped (an erase that
         * fails says no address) */
        v->at_known = !stopped;
        v->at = fail_addr > addr ? fail_addr : addr;
    }
    seek_image(fp, 0);
    return result;
}

/* ---- parameter script ------------------------------------------------------------------ */

/* The script's language is the platform's: a shell script on Linux, a
 * shell script of the firmware shell on UEFI, a batch file on DOS. */
#if defined(__linux__)
#define ZV_SCRIPT_HEAD "#!/bin/bash\n"
#define ZV_SCRIPT_COUNT "ADCount=%d\n"
#define ZV_SCRIPT_DEVID "DevId=%04X\n"
#define ZV_SCRIPT_REV_SIZE "RevId=%lX\nFlashSize=0x%lX\n"
#elif defined(_WIN32) || defined(__UEFI__)
#define ZV_SCRIPT_HEAD "echo -off\n"
#define ZV_SCRIPT_COUNT "set ADCount %d\n"
#define ZV_SCRIPT_DEVID "set DevId %04X\n"
#define ZV_SCRIPT_REV_SIZE "set RevId %lX\nset FlashSize 0x%lX\n"
#else
#define ZV_SCRIPT_HEAD "@echo off\n"
#define ZV_SCRIPT_COUNT "set ADCount=%d\n"
#define ZV_SCRIPT_DEVID "set DevId=%04X\n"
#define ZV_SCRIPT_REV_SIZE "set RevId=%lX\nset FlashSize=0x%lX\n"
#endif

static unsigned int write_parameter_script(pci_dev_table_t* adapter, pci_dev_header_t* ctx)
{
    zv_file_t* fp = output_file(ctx, "w");
    uint32_t flash_sz = zv_get_flash_sz(adapter);

    if (fp == nullptr)
        return ZV_ERR_REFUSED;
    int bad = zv_fprintf(fp, ZV_SCRIPT_HEAD) < 0;
    bad |= zv_fprintf(fp, ZV_SCRIPT_COUNT, (int)ctx->num) < 0;
    bad |= zv_fprintf(fp, ZV_SCRIPT_DEVID, (unsigned int)adapter->device_id) < 0;
    bad |= zv_fprintf(fp, ZV_SCRIPT_REV_SIZE, (unsigned long)(adapter->classcode_revid & 0xFFu),
                      (unsigned long)flash_sz) < 0;
    if (bad || zv_fflush(fp) != 0) {
        zv_printf("The %s file can't be written.\n", ctx->archive.name ? ctx->archive.name : "script");
        output_failed(ctx);
        return ZV_ERR_WRITE;
    }
    return ZV_OK;
}

/* ---- the command ------------------------------------------------------------------------ */

/* The flash command of the command line, in the order the commands are
 * chosen; null for the others (register services, raw SPI command, script). */
static const char* flash_command(pci_dev_header_t* ctx, uint32_t files)
{
    command_parameters_t* cmd = &ctx->cmd;
    int has_addr = zv_feature(cmd, ZV_CMD_PARAMETERS_ADDRESS);
    int has_sz = zv_feature(cmd, ZV_CMD_PARAMETERS_SIZE);

    if (((zv_feature(cmd, ZV_CMD_PARAMETERS_MEMORY_READ) || zv_feature(cmd, ZV_CMD_PARAMETERS_PCICFG_READ)) &&
         has_sz && has_addr) ||
        ((zv_feature(cmd, ZV_CMD_PARAMETERS_MEMORY_WRITE) || zv_feature(cmd, ZV_CMD_PARAMETERS_PCICFG_WRITE)) &&
         zv_feature(cmd, ZV_CMD_PARAMETERS_DATA) && has_addr) ||
        zv_feature(cmd, ZV_CMD_PARAMETERS_EXT_SPI_ACCESS_SPI_CMD))
        return nullptr;
    if (zv_feature(cmd, ZV_CMD_WIPE_WHOLE_CHIP))
        return "chip erase";
    if (zv_feature(cmd, ZV_CMD_SECTORS_ERASE) && has_addr)
        return "sector erase";
    if ((files & ZV_FILE_DUMP_WRITE) && has_sz && has_addr)
        return "read";
    if ((files & ZV_FILE_IMAGE_READ) && has_addr)
        return zv_feature(cmd, ZV_CMD_PARAMETERS_VERIFY) ? "verify"
               : zv_feature(cmd, ZV_CMD_PARAMETERS_PLAN) ? "plan"
                                                         : "write";
    return nullptr;
}

static unsigned int run_command(pci_dev_table_t* adapter, pci_dev_header_t* ctx, zv_verdict_t* v)
{
    command_parameters_t* cmd = &ctx->cmd;
    /* the image is open from the parse on; the output files are named then
     * and created by their command */
    uint32_t files = ctx->archive.file_settings;
    if (ctx->archive.file == nullptr)
        files &= ~ZV_FILE_IMAGE_READ;
    int has_addr = zv_feature(cmd, ZV_CMD_PARAMETERS_ADDRESS);
    int has_sz = zv_feature(cmd, ZV_CMD_PARAMETERS_SIZE);

    /* the range until the command knows better */
    const char* flash_cmd = flash_command(ctx, files);
    uint32_t span = 0;
    if (flash_cmd != nullptr && zv_strcmp(flash_cmd, "chip erase") != 0)
        span = has_sz ? cmd->para_sz : ctx->archive.file_sz;
    zv_verdict_init(v, flash_cmd, cmd->para_addr, static_cast<uint64_t>(cmd->para_addr) + span);

    if ((zv_family(adapter)->flags & ZV_FAMILY_IMAGE_CHECKSUM) &&
        !zv_feature(cmd, ZV_CMD_PARAMETERS_IGNORE_FILE_CHECKSUM) &&
        (files & ZV_FILE_IMAGE_READ)) {
        unsigned int result = check_image_sum(ctx->archive.file);
        if (result != ZV_OK) {
            v->reason = result == ZV_ERR_CHECKSUM ? "the image checksum is wrong" : nullptr;
            return result;
        }
    }

    if (((zv_feature(cmd, ZV_CMD_PARAMETERS_MEMORY_READ) && has_sz) ||
         (zv_feature(cmd, ZV_CMD_PARAMETERS_MEMORY_WRITE) && zv_feature(cmd, ZV_CMD_PARAMETERS_DATA))) &&
        has_addr)
        return register_service(adapter, cmd, 1);
    if (((zv_feature(cmd, ZV_CMD_PARAMETERS_PCICFG_READ) && has_sz) ||
         (zv_feature(cmd, ZV_CMD_PARAMETERS_PCICFG_WRITE) && zv_feature(cmd, ZV_CMD_PARAMETERS_DATA))) &&
        has_addr)
        return register_service(adapter, cmd, 0);

    if (adapter->tar_cs_ptr == nullptr || adapter->tar_cs_ptr->dev_identify_ptr == nullptr) {
        zv_printf("No supported dev inteface...\n");
        if (files & ZV_FILE_DUMP_WRITE)
            output_failed(ctx);   /* a dump of all adapters would miss this one */
        v->reason = "no flash chip";
        return ZV_ERR_NODEV;
    }

    if (zv_feature(cmd, ZV_CMD_PARAMETERS_EXT_SPI_ACCESS_SPI_CMD))
        return raw_spi_command(adapter, cmd);
    if (zv_feature(cmd, ZV_CMD_WIPE_WHOLE_CHIP))
        return whole_chip_erase(adapter, v);
    if (zv_feature(cmd, ZV_CMD_SECTORS_ERASE) && has_addr)
        return sector_erase(adapter, ctx, v);
    if ((files & ZV_FILE_DUMP_WRITE) && has_sz && has_addr)
        return read_to_file(adapter, ctx, v);
    if ((files & ZV_FILE_IMAGE_READ) && has_addr)
        return image_write(adapter, ctx, v);
    /* (-bdf was turned into the number of the adapter found there) */
    if ((files & ZV_FILE_SCRIPT_WRITE) &&
        (zv_feature(cmd, ZV_CMD_PARAMETERS_ADAPTER_ID) || zv_feature(cmd, ZV_CMD_PARAMETERS_ADAPTER_LOCATION)) &&
        cmd->para_adid < ctx->num && cmd->para_adid == adapter->adapter_id)
        return write_parameter_script(adapter, ctx);
    /* a line that selects no command (the parser refused the incomplete
     * ones) */
    zv_printf("No command given: nothing is done (tavit -help lists the options).\n");
    return ZV_OK;
}

unsigned int execute_cmd_fun(void* _pci_head_ptr)
{
    pci_dev_table_t* adapter = static_cast<pci_dev_table_t*>(_pci_head_ptr);
    pci_dev_header_t* ctx = adapter->upper_ptr;
    command_parameters_t* cmd = &ctx->cmd;
    zv_verdict_t verdict;
    unsigned int result = run_command(adapter, ctx, &verdict);

    /* The register services never brought the flash driver up. */
    if (!zv_feature(cmd, ZV_CMD_PARAMETERS_MEMORY_READ) && !zv_feature(cmd, ZV_CMD_PARAMETERS_MEMORY_WRITE) &&
        !zv_feature(cmd, ZV_CMD_PARAMETERS_PCICFG_READ) && !zv_feature(cmd, ZV_CMD_PARAMETERS_PCICFG_WRITE) &&
        adapter->tar_cs_ptr != nullptr && adapter->tar_cs_ptr->dev_shutdown != nullptr)
        adapter->tar_cs_ptr->dev_shutdown(adapter, nullptr);
    verdict.result = result;
    zv_print_verdict(adapter, &verdict);
    return result;
}
