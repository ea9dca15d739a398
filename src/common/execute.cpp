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
 * asked to write: the erase units that the range covers only partly are read
 * before they are erased and their outside bytes are programmed back, verified
 * and retried like every other write step.  Bytes that cannot be put back are
 * saved to a rescue file in the working directory.
 */
#include "tavit.h"
#include "uefi_nor.h"
#include "uefi_spi.h"
#include "zv_devops.h"
#include "zv_exec.h"
#include "zv_funs.h"

#define ZV_XFER_SIZE 4096u
#define ZV_ROLL_BACK_BLOCK 0x10000u
#define ZV_SPI_CMD_MAX 0xFFu
/* A write step (a block of the image, or kept bytes put back) is tried at
 * most this many times in a row. */
#define ZV_STEP_ATTEMPTS 4u
/* Rescue files: TAVRS000.BIN to TAVRS999.BIN (DOS 8.3 names). */
#define ZV_RESCUE_NAMES 1000u
#define ZV_RESCUE_NAME_SIZE 16u

/* Inside this file only: the user's break stopped the command.  The command's
 * result is then 0, as for every command that ran and reported itself. */
#define ZV_STOPPED 0xFFFFu

/* Starts a clean progress line before a long operation. */
static const char k_clean_line[] =
    "\n\r                                                        ";

static void out_of_memory(void)
{
    zv_printf("The memory is out of resource!!\n");
}

int execution_check(void* _pci_head_ptr)
{
    command_parameters_t* cmd = zv_cmd(_pci_head_ptr);
    char key;

    if (zv_feature(cmd, ZV_CMD_PARAMETERS_PASS))
        return 0;
    zv_printf("Press \"Y\" to start, other key will skip...\n");
    zv_flush();
    key = zv_getch();
    if (key == 'y' || key == 'Y') {
        /* a break seen before the answer (while the adapter was brought up)
         * is overruled by it */
        zv_break_forget();
        return 0;
    }
    return -1;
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
    if (!zv_feature(cmd, ZV_CMD_PARAMETERS_SIZE))
        return ZV_OK;
    if (zv_feature(cmd, ZV_CMD_PARAMETERS_WRITE_FLAG) && zv_feature(cmd, ZV_CMD_PARAMETERS_DATA)) {
        zv_printf("Set SPI CMD(%x) = 0x%x\n", (unsigned int)cmd->para_spi_cmd,
                  (unsigned int)cmd->para_data);
        spi_w_cmd(adapter, cmd->para_spi_cmd, cmd->para_data, cmd->para_sz);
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
        }
    }
    return ZV_OK;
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

static unsigned int whole_chip_erase(pci_dev_table_t* adapter)
{
    if (execution_check(adapter) != 0)
        return ZV_OK;
    zv_printf("Wipe whole Flash Chip...");
    if (zv_wipe_whole_dev(adapter) == 0)
        zv_printf("Ok!\n");
    else
        zv_printf("Fail!\n");
    return ZV_OK;
}

/* One line for a range erase that a break cut short. */
static void report_erase_stop(uint32_t address, uint32_t size, int writing)
{
    zv_printf("\nStopped by Esc during the erase of %08lx-%08lx: part of it may be erased%s.\n",
              (unsigned long)address, (unsigned long)(static_cast<uint64_t>(address) + size - 1u),
              writing ? " and is not written, nothing outside the write range was changed" : "");
}

static unsigned int sector_erase(pci_dev_table_t* adapter, pci_dev_header_t* ctx)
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
                return ZV_OK;
            }
            erase_sz -= cmd->para_file_offset;
        }
    }
    if (erase_sz == 0) {
        zv_printf("please input -sz or a file -wbf!!\n");
        return ZV_ERR_REFUSED;
    }
    unsigned int result = check_flash_range(adapter, cmd->para_addr, erase_sz);
    if (result != ZV_OK)
        return result;
    if (execution_check(adapter) != 0)
        return ZV_OK;
    zv_printf("%s", k_clean_line);
    /* The sector erase has no success line: a failed one must say so, or
     * the silence would read as success. */
    if (zv_erase_dev_by_sector(adapter, cmd->para_addr, erase_sz) != 0)
        zv_printf("\nErase sectors is fail!!(%08lx, %08lx)\n", (unsigned long)cmd->para_addr,
                  (unsigned long)erase_sz);
    else if (zv_break_seen())
        report_erase_stop(cmd->para_addr, erase_sz, 0);
    zv_printf("\n");
    return ZV_OK;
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

static unsigned int read_to_file(pci_dev_table_t* adapter, pci_dev_header_t* ctx)
{
    command_parameters_t* cmd = &ctx->cmd;
    zv_file_t* fp = nullptr;
    unsigned int result = check_flash_range(adapter, cmd->para_addr, cmd->para_sz);
    int failed = 0;
    int stopped = 0;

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
    zv_printf("%s", k_clean_line);
    while (remaining != 0) {
        if (zv_break_requested()) {
            zv_printf("\nStopped by Esc at read address %08lx: the read is not complete.\n",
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
            failed = 1;
            break;
        }
        if (zv_fwrite(buf, 1, n, fp) != n) {
            zv_printf("\nWrite dump file is fail!!(%08lx, %08lx)\n", (unsigned long)address,
                      (unsigned long)n);
            failed = 1;
            break;
        }
        zv_printf("\rRead address %5.8lx", (unsigned long)address);
        address += n;
        remaining -= n;
    }
    zv_printf("\n");
    zv_free(buf);
    if (remaining == 0 && !failed && !stopped) {
        /* a read of 0 bytes still leaves an (empty) file */
        if (fp == nullptr)
            fp = output_file(ctx, "wb");
        if (fp == nullptr) {
            failed = 1;
        } else if (zv_fflush(fp) != 0) {
            zv_printf("\nWrite dump file is fail!!\n");
            failed = 1;
        } else {
            zv_printf("\nRead file is successful!!\n");
        }
    }
    if (failed || stopped)
        output_failed(ctx);
    if (stopped)
        return ZV_STOPPED;
    return failed ? ZV_ERR_WRITE : ZV_OK;
}

/* ---- erase that keeps the bytes outside the range ------------------------------------ */

static uint64_t align_down64(uint64_t v, uint32_t unit)
{
    return v - v % unit;
}

static uint64_t align_up64(uint64_t v, uint32_t unit)
{
    uint64_t r = v % unit;
    return r ? v + (unit - r) : v;
}

/*
 * The bytes that erasing [start, end) may take with it: [*lo, *hi).  SPI chips
 * erase whole sectors of sect_size.  Parallel NOR chips mix boot sectors of
 * 8 KiB with sectors of 64 KiB, or use the erase block size of their query:
 * the union of both alignments covers whichever the driver erases.
 */
static void erase_reach(pci_dev_table_t* adapter, uint64_t start, uint64_t end, uint64_t* lo, uint64_t* hi,
                        uint32_t* unit_max)
{
    target_interface_structure_t* t = adapter->tar_cs_ptr;
    uint32_t chip_sz = zv_get_flash_sz(adapter);
    uint32_t unit_a = ZV_ROLL_BACK_BLOCK;
    uint32_t unit_b = ZV_ROLL_BACK_BLOCK;

    if (t != nullptr && t->dev_identify_ptr != nullptr) {
        if (t->dev_type == DEVICE_ITEM_SPIFLASH) {
            uint32_t sect = static_cast<spi_flash_info_t*>(t->dev_identify_ptr)->sect_size;
            if (sect != 0)
                unit_a = unit_b = sect;
        } else if (t->dev_type == DEVICE_ITEM_NORFLASH) {
            uint32_t sect = static_cast<nor_flash_info_t*>(t->dev_identify_ptr)->sec_size;
            if (sect != 0)
                unit_b = sect;
        }
    }
    uint64_t lo_a = align_down64(start, unit_a), lo_b = align_down64(start, unit_b);
    uint64_t hi_a = align_up64(end, unit_a), hi_b = align_up64(end, unit_b);
    *unit_max = unit_a > unit_b ? unit_a : unit_b;
    *lo = lo_a < lo_b ? lo_a : lo_b;
    *hi = hi_a > hi_b ? hi_a : hi_b;
    if (chip_sz != 0 && *hi > chip_sz)
        *hi = chip_sz;
    if (*hi < end)
        *hi = end;
}

/* One piece of flash kept across an erase: its bytes outside the write range
 * as they were, inside it 0xFF (what the erase leaves). */
struct kept_span_t {
    uint32_t start;
    uint32_t size;
    unsigned char* data;
    int lost;   /* the last attempt to program it back failed */
};

static int keep_span(pci_dev_table_t* adapter, kept_span_t* span, uint64_t lo, uint64_t hi,
                     uint64_t start, uint64_t end)
{
    span->start = static_cast<uint32_t>(lo);
    span->size = static_cast<uint32_t>(hi - lo);
    span->data = nullptr;
    span->lost = 0;
    if (span->size == 0)
        return 0;
    /* 4 spare bytes of 0xFF: a driver that programs whole words past the
     * end of the span programs nothing there. */
    span->data = static_cast<unsigned char*>(zv_malloc(span->size + 4));
    if (span->data == nullptr) {
        out_of_memory();
        return ZV_ERR_NOMEM;
    }
    zv_memset(span->data, static_cast<char>(0xFF), span->size + 4);
    if (zv_read_image_from_dev(adapter, span->start, span->data, span->size) != 0) {
        zv_printf("\nRead flash data around the write range is fail!!(%08lx, %08lx)\n",
                  (unsigned long)span->start, (unsigned long)span->size);
        return ZV_ERR_WRITE;
    }
    uint64_t in_lo = start > lo ? start : lo;
    uint64_t in_hi = end < hi ? end : hi;
    if (in_lo < in_hi)
        zv_memset(span->data + (in_lo - lo), static_cast<char>(0xFF),
                  static_cast<unsigned long>(in_hi - in_lo));
    return 0;
}

static int restore_span(pci_dev_table_t* adapter, kept_span_t* span)
{
    if (span->size == 0)
        return 0;
    if (zv_write_image_to_dev(adapter, span->start, span->data, span->size) != 0) {
        zv_printf("\nRestore flash data around the write range is fail!!(%08lx, %08lx)\n",
                  (unsigned long)span->start, (unsigned long)span->size);
        return ZV_ERR_WRITE;
    }
    return 0;
}

/* The first of the rescue names that no file has yet, so that no earlier
 * rescue file is ever overwritten; -1 when every name is taken. */
static int free_rescue_name(char* name)
{
    for (unsigned int n = 0; n < ZV_RESCUE_NAMES; n++) {
        zv_sprintf(name, "TAVRS%03u.BIN", n);
        zv_file_t* fp = zv_fopen(name, "rb");
        if (fp == nullptr)
            return 0;
        zv_fclose(fp);
    }
    return -1;
}

/*
 * [address, address + size) was erased and its former contents, still in
 * memory, could not be programmed back: they go to a rescue file in the
 * working directory, and the message says which range is lost and how the
 * file puts it back.
 */
static void rescue_bytes(pci_dev_table_t* adapter, const unsigned char* data, uint32_t address, uint32_t size)
{
    char name[ZV_RESCUE_NAME_SIZE];
    int saved = 0;

    zv_printf("\nThe flash range %08lx-%08lx was erased and could not be programmed back!!\n",
              (unsigned long)address, (unsigned long)(address + (size - 1u)));
    if (free_rescue_name(name) != 0) {
        zv_printf("No free rescue file name: TAVRS000.BIN to TAVRS999.BIN all exist!!\n");
        zv_printf("The former contents of flash address 0x%08lx, length 0x%lx are lost.\n", (unsigned long)address,
                  (unsigned long)size);
        return;
    }
    zv_file_t* fp = zv_fopen(name, "wb");
    if (fp != nullptr) {
        saved = zv_fwrite(data, 1, size, fp) == size;
        if (zv_fflush(fp) != 0)
            saved = 0;
        if (zv_fclose(fp) != 0)
            saved = 0;
    }
    if (saved) {
        target_interface_structure_t* t = adapter->tar_cs_ptr;
        int cs = t == &adapter->tar[DEVICE_ITEM_NORFLASH] ? DEVICE_ITEM_NORFLASH : DEVICE_ITEM_SPIFLASH;
        zv_printf("Its former contents (%lu bytes) are saved in the rescue file %s.\n", (unsigned long)size, name);
        zv_printf("Write them back with: -wbf %s -addr 0x%lx -adid %d -csid %d%s\n", name, (unsigned long)address,
                  (int)adapter->adapter_id, cs, adapter->major_type == MAJOR_TYPE_HALMI ? " -nochk" : "");
    } else {
        zv_printf("Write rescue file %s is fail!!\n", name);
        zv_printf("The former contents of flash address 0x%08lx, length 0x%lx are lost.\n", (unsigned long)address,
                  (unsigned long)size);
    }
}

/*
 * Programs the kept spans back after the erase.  Putting kept bytes back is a
 * write step like any other: when a span does not read back as kept, the
 * erase units of the spans are erased again and every span is programmed
 * again, at most ZV_STEP_ATTEMPTS times in a row.  Nothing of the image has
 * been written into those units yet (the erase comes first; image bytes that
 * an erase unit shares with the kept ones are kept bytes themselves), so the
 * kept bytes are all there is to put back.  When the last attempt fails, the
 * bytes of the spans still wrong that lie outside [start, end) go to rescue
 * files and the erase reports failure.
 */
static unsigned int restore_spans(pci_dev_table_t* adapter, kept_span_t* spans, int count, uint32_t start,
                                  uint64_t end, uint32_t unit_max)
{
    uint32_t attempt = 0;
    uint64_t all_lo = 0xFFFFFFFFFFFFFFFFull, all_hi = 0;

    for (int i = 0; i < count; i++) {
        if (spans[i].size == 0)
            continue;
        if (spans[i].start < all_lo)
            all_lo = spans[i].start;
        if (spans[i].start + static_cast<uint64_t>(spans[i].size) > all_hi)
            all_hi = spans[i].start + static_cast<uint64_t>(spans[i].size);
    }

    for (;;) {
        int failed = 0;
        for (int i = 0; i < count; i++) {
            spans[i].lost = restore_span(adapter, &spans[i]) != 0;
            failed |= spans[i].lost;
        }
        if (!failed)
            return ZV_OK;
        if (attempt + 1u >= ZV_STEP_ATTEMPTS)
            break;
        attempt++;
        /* Spans on both sides of a short range share their erase unit:
         * one erase then serves both. */
        if (all_hi - all_lo <= unit_max) {
            zv_wipe_out_dev(adapter, static_cast<uint32_t>(all_lo), static_cast<uint32_t>(all_hi - all_lo));
        } else {
            for (int i = 0; i < count; i++)
                if (spans[i].size != 0)
                    zv_wipe_out_dev(adapter, spans[i].start, spans[i].size);
        }
    }
    zv_printf("retry=%d\n", (int)attempt);
    for (int i = 0; i < count; i++) {
        kept_span_t* span = &spans[i];
        if (!span->lost)
            continue;
        uint64_t span_end = static_cast<uint64_t>(span->start) + span->size;
        if (span->start < start) {
            uint64_t stop = span_end < start ? span_end : start;
            rescue_bytes(adapter, span->data, span->start, static_cast<uint32_t>(stop - span->start));
        }
        if (span_end > end) {
            uint64_t from = span->start > end ? span->start : end;
            rescue_bytes(adapter, span->data + (from - span->start), static_cast<uint32_t>(from),
                         static_cast<uint32_t>(span_end - from));
        }
    }
    return ZV_ERR_WRITE;
}

/*
 * Erases [start, start + count) for an image write.  The erase units that the
 * range covers only partly lose their other bytes too: those are read first
 * and programmed back after the erase.  The spans kept are widened to whole
 * 4-byte words (their in-range bytes are 0xFF) so that drivers programming
 * words never start or end inside one.  Nothing is erased when a kept span
 * cannot be read.  The unit that holds the start is erased and its outside
 * bytes programmed back before the rest of the range is erased, so that an
 * erase that fails further on (the walk stops there) leaves no outside byte
 * erased and not restored; kept bytes that cannot be programmed back at all
 * stop the erase there too, with their rescue file written.
 *
 * A break (Esc) is acted on only where no kept byte is lost: the erase of
 * the first unit and its programming back, and the erase of the last units
 * with the programming back of everything kept, are not cut.  The units in
 * between may be left at a break: the walk stops, the last units are not
 * erased (their kept bytes were never touched) and ZV_STOPPED is returned.
 */
static unsigned int erase_keeping_outside(pci_dev_table_t* adapter, uint32_t start, uint32_t count)
{
    uint64_t end = static_cast<uint64_t>(start) + count;
    uint64_t lo, hi;
    uint32_t unit_max;
    kept_span_t kept[2] = {{0, 0, nullptr, 0}, {0, 0, nullptr, 0}};   /* before and after the range */
    kept_span_t* head = &kept[0];
    unsigned int result = ZV_OK;

    if (count == 0)
        return ZV_OK;
    erase_reach(adapter, start, end, &lo, &hi, &unit_max);

    uint64_t head_hi = lo, tail_lo = hi;
    if (lo < start) {
        head_hi = align_up64(start, 4);
        if (head_hi > hi)
            head_hi = hi;
    }
    if (end < hi) {
        tail_lo = align_down64(end, 4);
        if (tail_lo < lo)
            tail_lo = lo;
    }
    int one_span = 0;
    if (head_hi > lo && tail_lo < hi && head_hi >= tail_lo) {
        head_hi = hi;   /* a short range: one span covers both sides */
        tail_lo = hi;
        one_span = 1;
    }

    result = keep_span(adapter, &kept[0], lo, head_hi, start, end);
    if (result == ZV_OK)
        result = keep_span(adapter, &kept[1], tail_lo, hi, start, end);

    /* Erase units are aligned to their size and no larger than unit_max, so
     * a multiple of unit_max is where one unit ends and the next begins. */
    uint64_t first_end = align_up64(static_cast<uint64_t>(start) + 1, unit_max);
    uint64_t rest = start;
    if (result == ZV_OK && zv_break_requested())
        result = ZV_STOPPED;   /* nothing erased yet */
    if (result == ZV_OK && head->size != 0 && !one_span && first_end < end) {
        zv_break_hold(1);
        if (zv_wipe_out_dev(adapter, start, static_cast<uint32_t>(first_end - start)) == 0)
            result = restore_spans(adapter, head, 1, start, end, unit_max);
        zv_break_hold(0);
        head = &kept[1];   /* done with: the rest holds the tail only */
        rest = first_end;
    }
    /* [rest, held) may be cut by a break; [held, end) is erased and the
     * spans still kept are programmed back in one go */
    uint64_t held = end;
    if (head == &kept[0] && kept[0].size != 0)
        held = rest;
    else if (kept[1].size != 0)
        held = align_down64(end - 1, unit_max) > rest ? align_down64(end - 1, unit_max) : rest;
    if (result == ZV_OK && held > rest) {
        zv_wipe_out_dev(adapter, static_cast<uint32_t>(rest), static_cast<uint32_t>(held - rest));
        if (zv_break_seen())
            result = ZV_STOPPED;
    }
    if (result == ZV_OK && held < end) {
        zv_break_hold(1);
        if (zv_wipe_out_dev(adapter, static_cast<uint32_t>(held), static_cast<uint32_t>(end - held)) == 0)
            result = restore_spans(adapter, head, static_cast<int>(&kept[2] - head), start, end, unit_max);
        zv_break_hold(0);
    }
    for (int i = 0; i < 2; i++)
        if (kept[i].data != nullptr)
            zv_free(kept[i].data);
    return result;
}

static int tar_is_spi(pci_dev_table_t* adapter)
{
    target_interface_structure_t* t = adapter->tar_cs_ptr;
    return t != nullptr && t->dev_identify_ptr != nullptr && t->dev_type == DEVICE_ITEM_SPIFLASH;
}

/* ---- image write ---------------------------------------------------------------------- */

static int seek_image(zv_file_t* fp, uint32_t pos)
{
    if (zv_fseek(fp, static_cast<long>(pos), ZV_SEEK_SET) != 0) {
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

static unsigned int image_write(pci_dev_table_t* adapter, pci_dev_header_t* ctx)
{
    command_parameters_t* cmd = &ctx->cmd;
    zv_file_t* fp = ctx->archive.file;
    unsigned int result = check_write_range(adapter, ctx);

    if (result != ZV_OK)
        return result;

    unsigned char* buf = static_cast<unsigned char*>(zv_malloc(ZV_XFER_SIZE));
    if (buf == nullptr) {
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

    if (execution_check(adapter) != 0) {
        zv_free(buf);
        return ZV_OK;
    }
    if (select_image_part(ctx, &file_size) != 0 || check_write_skip_regions(cmd) != 0) {
        zv_free(buf);
        seek_image(fp, 0);
        return ZV_OK;
    }

    const uint32_t write_start = addr;
    const uint64_t write_end = static_cast<uint64_t>(addr) + file_size;

    if (zv_break_requested()) {
        zv_printf("\nStopped by Esc before the erase of %08lx-%08lx: the flash is not changed.\n",
                  (unsigned long)write_start, (unsigned long)(write_end - 1u));
        stopped = 1;
        result = ZV_STOPPED;
    }
    if (!stopped && !zv_feature(cmd, ZV_CMD_PARAMETERS_NO_SECTOR_ERASE)) {
        zv_printf("%s", k_clean_line);
        result = erase_keeping_outside(adapter, addr, file_size);
        if (result == ZV_STOPPED)
            report_erase_stop(write_start, file_size, 1);
        if (result != ZV_OK)
            stopped = 1;
    }
    if (!stopped && tar_is_spi(adapter) && spi_protection_refused(adapter)) {
        result = ZV_ERR_WRITE;   /* the driver named the protection */
        stopped = 1;
    }
    if (!stopped)
        zv_printf("%s", k_clean_line);
    while (!stopped && file_size != 0) {
        if (zv_break_requested()) {
            zv_printf("\nStopped by Esc at write address %08lx: the image is written from %08lx up to there, "
                      "nothing outside the range was changed.\n",
                      (unsigned long)addr, (unsigned long)write_start);
            result = ZV_STOPPED;
            break;
        }
        uint32_t data_sz = file_size < ZV_XFER_SIZE ? file_size : ZV_XFER_SIZE;
        if (zv_fread(buf, 1, data_sz, fp) != data_sz) {
            zv_printf("\nRead image file is fail!!(%08lx, %08lx)\n",
                      (unsigned long)(file_base + offset_ptr), (unsigned long)data_sz);
            result = ZV_ERR_WRITE;
            break;
        }
        if (zv_write_image_to_dev(adapter, addr, buf, data_sz) != 0) {
            zv_printf("\nWrite file is fail!!(%08lx, %08lx)\n", (unsigned long)addr, (unsigned long)data_sz);
            /* a chip that keeps its block protection refuses every retry */
            if (tar_is_spi(adapter) && spi_report_protection(adapter)) {
                result = ZV_ERR_WRITE;
                break;
            }
            /* Back to the start of the 64 KiB block, but never before the
             * start of the write. */
            uint32_t block = addr & ~(ZV_ROLL_BACK_BLOCK - 1u);
            uint32_t back_to = block > write_start ? block : write_start;
            uint32_t roll_back_size = addr - back_to;
            zv_printf("\nRoll Back Size(%08lx)\n", (unsigned long)roll_back_size);
            fail_addr = addr;
            offset_ptr -= roll_back_size;
            if (seek_image(fp, file_base + offset_ptr) != 0) {
                result = ZV_ERR_WRITE;
                break;
            }
            addr = back_to;
            uint64_t block_end = static_cast<uint64_t>(block) + ZV_ROLL_BACK_BLOCK;
            if (block_end > write_end)
                block_end = write_end;
            result = erase_keeping_outside(adapter, addr, static_cast<uint32_t>(block_end - addr));
            file_size += roll_back_size;
            if (result == ZV_STOPPED)
                report_erase_stop(addr, static_cast<uint32_t>(block_end - addr), 1);
            if (result != ZV_OK)
                break;
            if (retry_count > 2) {
                zv_printf("retry=%d\n", (int)retry_count);
                result = ZV_ERR_WRITE;
                break;
            }
            retry_count++;
            continue;
        }
        if (addr >= fail_addr)
            retry_count = 0;
        zv_printf("\rWrite address %5.8lx", (unsigned long)addr);
        offset_ptr += data_sz;
        addr += data_sz;
        file_size -= data_sz;
    }
    zv_printf("\n");
    zv_free(buf);
    if (file_size == 0 && result == ZV_OK)
        zv_printf("\nWrite file is successful!!\n");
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

static unsigned int run_command(pci_dev_table_t* adapter, pci_dev_header_t* ctx)
{
    command_parameters_t* cmd = &ctx->cmd;
    /* the image is open from the parse on; the output files are named then
     * and created by their command */
    uint32_t files = ctx->archive.file_settings;
    if (ctx->archive.file == nullptr)
        files &= ~ZV_FILE_IMAGE_READ;
    int has_addr = zv_feature(cmd, ZV_CMD_PARAMETERS_ADDRESS);
    int has_sz = zv_feature(cmd, ZV_CMD_PARAMETERS_SIZE);

    if (adapter->major_type == MAJOR_TYPE_HALMI && !zv_feature(cmd, ZV_CMD_PARAMETERS_IGNORE_FILE_CHECKSUM) &&
        (files & ZV_FILE_IMAGE_READ)) {
        unsigned int result = check_image_sum(ctx->archive.file);
        if (result != ZV_OK)
            return result;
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
        return ZV_ERR_NODEV;
    }

    if (zv_feature(cmd, ZV_CMD_PARAMETERS_EXT_SPI_ACCESS_SPI_CMD))
        return raw_spi_command(adapter, cmd);
    if (zv_feature(cmd, ZV_CMD_WIPE_WHOLE_CHIP))
        return whole_chip_erase(adapter);
    if (zv_feature(cmd, ZV_CMD_SECTORS_ERASE) && has_addr)
        return sector_erase(adapter, ctx);
    if ((files & ZV_FILE_DUMP_WRITE) && has_sz && has_addr)
        return read_to_file(adapter, ctx);
    if ((files & ZV_FILE_IMAGE_READ) && has_addr)
        return image_write(adapter, ctx);
    if ((files & ZV_FILE_SCRIPT_WRITE) && zv_feature(cmd, ZV_CMD_PARAMETERS_ADAPTER_ID) &&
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
    unsigned int result = run_command(adapter, ctx);
    if (result == ZV_STOPPED)
        result = ZV_OK;

    /* The register services never brought the flash driver up. */
    if (!zv_feature(cmd, ZV_CMD_PARAMETERS_MEMORY_READ) && !zv_feature(cmd, ZV_CMD_PARAMETERS_MEMORY_WRITE) &&
        !zv_feature(cmd, ZV_CMD_PARAMETERS_PCICFG_READ) && !zv_feature(cmd, ZV_CMD_PARAMETERS_PCICFG_WRITE) &&
        adapter->tar_cs_ptr != nullptr && adapter->tar_cs_ptr->dev_shutdown != nullptr)
        adapter->tar_cs_ptr->dev_shutdown(adapter, nullptr);
    return result;
}
