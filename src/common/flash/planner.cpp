/*
 * The erase planner of an image write (planner.h).
 *
 * An image write changes nothing outside the bytes it was asked to write:
 * the erase units that the range covers only partly are read before they are
 * erased and their outside bytes are programmed back, verified and retried
 * like every other write step.  Before an erase takes them they are saved
 * to a rescue file in the working directory and pushed to the disk, so that
 * a run that dies at any moment leaves them in the flash or in that file;
 * the file is removed once they are back, and kept when they cannot be put
 * back.  The erase units come from the
 * driver (zv_erase_unit_at) and may differ in size across the range: boot
 * sectors next to larger sectors.
 */
#include "flash/planner.h"
#include "family/family.h"
#include "flash/device_ops.h"
#include "lib/support.h"

#define ZV_ROLL_BACK_BLOCK 0x10000u
/* Kept bytes put back are a write step: tried at most this many times in a
 * row. */
#define ZV_STEP_ATTEMPTS 4u
/* Rescue files: TAVRS000.BIN to TAVRS999.BIN (DOS 8.3 names). */
#define ZV_RESCUE_NAMES 1000u
#define ZV_RESCUE_NAME_SIZE 16u

static uint64_t align_down64(uint64_t v, uint32_t unit)
{
    return v - v % unit;
}

static uint64_t align_up64(uint64_t v, uint32_t unit)
{
    uint64_t r = v % unit;
    return r ? v + (unit - r) : v;
}

/* The erase unit that holds address: [*lo, *hi). */
static void unit_at(pci_dev_table_t* adapter, uint32_t address, uint64_t* lo, uint64_t* hi)
{
    uint32_t unit_start = address, unit_size = 1;

    zv_erase_unit_at(adapter, address, &unit_start, &unit_size);
    *lo = unit_start;
    *hi = static_cast<uint64_t>(unit_start) + unit_size;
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
        zv_printf("The memory is out of resource!!\n");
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

/* ---- rescue files ------------------------------------------------------------------------ */

/* One rescue file: the former bytes of flash [address, address + size), raw
 * as -wbf writes them, in TAVRSnnn.BIN, and beside it TAVRSnnn.TXT, which
 * says what they are and how they go back. */
struct rescue_file_t {
    char name[ZV_RESCUE_NAME_SIZE];   /* TAVRSnnn.BIN */
    char text[ZV_RESCUE_NAME_SIZE];   /* TAVRSnnn.TXT */
    uint32_t address;
    uint32_t size;
    const unsigned char* data;
    int span;   /* the kept span it comes from */
};

/* The options that name the adapter in a command line printed for the user
 * to run again.  Every such line takes them from here: the board by its
 * location, since its number depends on the run's ID filters and a run
 * without them would count another board. */
static void adapter_option(const pci_dev_table_t* adapter, char* buf)
{
    char where[ZV_LOCATION_SIZE];
    zv_adapter_location(adapter, where, sizeof(where));
    zv_sprintf(buf, "-bdf %s", where);
}

/* The PCI location of the adapter as the system names it. */
static void adapter_location(const pci_dev_table_t* adapter, char* buf)
{
    zv_adapter_location(adapter, buf, ZV_LOCATION_SIZE);
}

static int chip_select_of(const pci_dev_table_t* adapter)
{
    return adapter->tar_cs_ptr == &adapter->tar[DEVICE_ITEM_NORFLASH] ? DEVICE_ITEM_NORFLASH : DEVICE_ITEM_SPIFLASH;
}

/* The options that write the rescue file back where its bytes came from. */
static void rescue_command(const pci_dev_table_t* adapter, const rescue_file_t* r, char* buf)
{
    char who[32];
    adapter_option(adapter, who);
    zv_sprintf(buf, "-wbf %s -addr 0x%lx %s -csid %d%s", r->name, (unsigned long)r->address, who,
               chip_select_of(adapter),
               (zv_family(adapter)->flags & ZV_FAMILY_IMAGE_CHECKSUM) ? " -nochk" : "");
}

static int write_rescue_text(const pci_dev_table_t* adapter, const rescue_file_t* r, zv_file_t* fp)
{
    char where[32], command[96];
    adapter_location(adapter, where);
    rescue_command(adapter, r, command);
    int bad = zv_fprintf(fp, "%s holds flash bytes that tavit saved before an erase took them.\n", r->name) < 0;
    bad |= zv_fprintf(fp, "Adapter: PCI %s, device %04x:%04x\n", where, (unsigned int)adapter->vendor_id,
                      (unsigned int)adapter->device_id) < 0;
    bad |= zv_fprintf(fp, "Chip select: %d\n", chip_select_of(adapter)) < 0;
    bad |= zv_fprintf(fp, "Chip address: 0x%08lx\n", (unsigned long)r->address) < 0;
    bad |= zv_fprintf(fp, "Length: 0x%lx (%lu bytes)\n", (unsigned long)r->size, (unsigned long)r->size) < 0;
    bad |= zv_fprintf(fp, "Unless the run said that its write ended, write them back with: %s\n", command) < 0;
    return bad ? -1 : 0;
}

static void rescue_drop(rescue_file_t* r)
{
    zv_remove(r->name);
    zv_remove(r->text);
    r->name[0] = 0;
}

/*
 * Saves the bytes of r to a rescue file under the first number whose .BIN
 * and .TXT names are both free (taken by exclusive creation, so that no
 * earlier rescue file is ever overwritten), and pushes both files to the
 * disk.  0, or -1 with the reason printed and no file left behind.
 */
static int rescue_save(const pci_dev_table_t* adapter, rescue_file_t* r)
{
    for (unsigned int n = 0; n < ZV_RESCUE_NAMES; n++) {
        zv_sprintf(r->name, "TAVRS%03u.BIN", n);
        zv_sprintf(r->text, "TAVRS%03u.TXT", n);
        zv_file_t* bin = zv_fopen(r->name, "wbx");
        if (bin == nullptr)
            continue;
        zv_file_t* txt = zv_fopen(r->text, "wx");
        if (txt == nullptr) {
            zv_fclose(bin);
            zv_remove(r->name);
            continue;
        }
        int saved = zv_fwrite(r->data, 1, r->size, bin) == r->size;
        if (zv_fcommit(bin) != 0)
            saved = 0;
        if (zv_fclose(bin) != 0)
            saved = 0;
        int described = saved && write_rescue_text(adapter, r, txt) == 0 && zv_fcommit(txt) == 0;
        if (zv_fclose(txt) != 0)
            described = 0;
        if (saved && described)
            return 0;
        zv_printf("\nWrite rescue file %s is fail!!\n", saved ? r->text : r->name);
        rescue_drop(r);
        return -1;
    }
    zv_printf("\nNo rescue file can be created: TAVRS000.BIN to TAVRS999.BIN all exist, or the working "
              "directory can't be written!!\n");
    r->name[0] = 0;
    return -1;
}

/*
 * Before an erase takes the kept spans: their bytes outside [start, end) go
 * to rescue files (one per side of the range), so that they survive a run
 * that dies before they are programmed back.  0, or -1 with nothing left
 * saved and the reason printed: the erase must not start then.
 */
static int rescue_ahead(const pci_dev_table_t* adapter, const kept_span_t* spans, int count, uint32_t start,
                        uint64_t end, rescue_file_t* files, int* saved)
{
    *saved = 0;
    for (int i = 0; i < count; i++) {
        const kept_span_t* span = &spans[i];
        uint64_t span_end = static_cast<uint64_t>(span->start) + span->size;
        for (int side = 0; side < 2 && span->size != 0; side++) {
            uint64_t lo = side ? (span->start > end ? span->start : end) : span->start;
            uint64_t hi = side ? span_end : (span_end < start ? span_end : start);
            if (lo >= hi)
                continue;
            rescue_file_t* r = &files[*saved];
            r->address = static_cast<uint32_t>(lo);
            r->size = static_cast<uint32_t>(hi - lo);
            r->data = span->data + (lo - span->start);
            r->span = i;
            if (rescue_save(adapter, r) != 0) {
                zv_printf("Nothing is erased: the flash bytes %08lx-%08lx around the write range can't be saved "
                          "first.\n",
                          (unsigned long)r->address, (unsigned long)(r->address + (r->size - 1u)));
                while (*saved > 0)
                    rescue_drop(&files[--*saved]);
                return -1;
            }
            ++*saved;
        }
    }
    return 0;
}

/* Bytes of a rescue file that could not be programmed back: the file stays,
 * and the message says which range is lost and how the file puts it back. */
static void report_rescued(const pci_dev_table_t* adapter, const rescue_file_t* r)
{
    char command[96];
    rescue_command(adapter, r, command);
    zv_printf("\nThe flash range %08lx-%08lx was erased and could not be programmed back!!\n",
              (unsigned long)r->address, (unsigned long)(r->address + (r->size - 1u)));
    zv_printf("Its former contents (%lu bytes) are saved in the rescue file %s.\n", (unsigned long)r->size, r->name);
    zv_printf("Write them back with: %s\n", command);
}

/* Whether the kept bytes outside [start, end) still read as kept: an erase
 * that reported failure may have left them as they were. */
static int kept_in_place(pci_dev_table_t* adapter, const kept_span_t* spans, int count, uint32_t start,
                         uint64_t end)
{
    unsigned char* now = nullptr;
    int same = 1;
    for (int i = 0; i < count && same; i++) {
        const kept_span_t* span = &spans[i];
        if (span->size == 0)
            continue;
        now = static_cast<unsigned char*>(zv_malloc(span->size));
        if (now == nullptr || zv_read_image_from_dev(adapter, span->start, now, span->size) != 0) {
            same = 0;
        } else {
            for (uint32_t k = 0; k < span->size && same; k++) {
                uint64_t at = static_cast<uint64_t>(span->start) + k;
                if ((at < start || at >= end) && now[k] != span->data[k])
                    same = 0;
            }
        }
        zv_free(now);
    }
    return same;
}

/*
 * Programs the kept spans back after the erase.  Putting kept bytes back is a
 * write step like any other: when a span does not read back as kept, the
 * erase units of the spans are erased again and every span is programmed
 * again, at most ZV_STEP_ATTEMPTS times in a row.  Nothing of the image has
 * been written into those units yet (the erase comes first; image bytes that
 * an erase unit shares with the kept ones are kept bytes themselves), so the
 * kept bytes are all there is to put back.  When the last attempt fails,
 * the spans still wrong are marked lost and the erase reports failure (their
 * bytes are in the rescue files saved before it).  one_unit: the spans lie in
 * one erase unit, which one erase then clears for all of them.
 */
static unsigned int restore_spans(pci_dev_table_t* adapter, kept_span_t* spans, int count, uint32_t start,
                                  uint64_t end, int one_unit)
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
        if (one_unit) {
            zv_wipe_out_dev(adapter, static_cast<uint32_t>(all_lo), static_cast<uint32_t>(all_hi - all_lo));
        } else {
            for (int i = 0; i < count; i++)
                if (spans[i].size != 0)
                    zv_wipe_out_dev(adapter, spans[i].start, spans[i].size);
        }
    }
    zv_printf("retry=%d\n", (int)attempt);
    return ZV_ERR_WRITE;
}

/*
 * Erases [erase_lo, erase_lo + erase_size), whose units take the kept spans
 * with them.  Write-ahead: the spans' bytes outside [start, end) are saved
 * to rescue files and pushed to the disk before the erase starts (if they
 * cannot be, nothing is erased and the write fails); once they are
 * programmed back and verified, the files are removed.  A run that dies in
 * between leaves them in the flash or in a rescue file, whatever the moment.
 * An erase that reports failure may have left the kept bytes as they were:
 * they are programmed back only when they no longer read as kept.  A break
 * waits until the kept bytes are back.
 */
static unsigned int erase_keeping(pci_dev_table_t* adapter, kept_span_t* spans, int count, uint32_t start,
                                  uint64_t end, int one_unit, uint32_t erase_lo, uint32_t erase_size)
{
    rescue_file_t files[4];
    int saved = 0;
    unsigned int result = ZV_OK;

    if (rescue_ahead(adapter, spans, count, start, end, files, &saved) != 0)
        return ZV_ERR_WRITE;
    zv_break_hold(1);
    if (zv_wipe_out_dev(adapter, erase_lo, erase_size) == 0 || !kept_in_place(adapter, spans, count, start, end))
        result = restore_spans(adapter, spans, count, start, end, one_unit);
    zv_break_hold(0);
    for (int i = 0; i < saved; i++) {
        if (result != ZV_OK && spans[files[i].span].lost)
            report_rescued(adapter, &files[i]);
        else
            rescue_drop(&files[i]);
    }
    return result;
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
 * stop the erase there too, with their rescue file kept (erase_keeping).
 *
 * A break (Esc) is acted on only where no kept byte is lost: the erase of
 * the first unit and its programming back, and the erase of the last units
 * with the programming back of everything kept, are not cut.  The units in
 * between may be left at a break: the walk stops, the last units are not
 * erased (their kept bytes were never touched) and ZV_STOPPED is returned.
 */
unsigned int zv_erase_keeping_outside(pci_dev_table_t* adapter, uint32_t start, uint32_t count)
{
    uint64_t end = static_cast<uint64_t>(start) + count;
    uint64_t lo, hi, first_end, last_lo;
    kept_span_t kept[2] = {{0, 0, nullptr, 0}, {0, 0, nullptr, 0}};   /* before and after the range */
    kept_span_t* head = &kept[0];
    unsigned int result = ZV_OK;

    if (count == 0)
        return ZV_OK;
    /* The units holding the first and the last byte: what the erase may take
     * with it is [lo, hi). */
    unit_at(adapter, start, &lo, &first_end);
    unit_at(adapter, static_cast<uint32_t>(end - 1u), &last_lo, &hi);
    if (hi < end)
        hi = end;
    int one_unit = lo == last_lo;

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

    uint64_t rest = start;
    if (result == ZV_OK && zv_break_requested())
        result = ZV_STOPPED;   /* nothing erased yet */
    if (result == ZV_OK && head->size != 0 && !one_span && first_end < end) {
        result = erase_keeping(adapter, head, 1, start, end, one_unit, start, static_cast<uint32_t>(first_end - start));
        head = &kept[1];   /* done with: the rest holds the tail only */
        rest = first_end;
    }
    /* [rest, held) may be cut by a break; [held, end) is erased and the
     * spans still kept are programmed back in one go */
    uint64_t held = end;
    if (head == &kept[0] && kept[0].size != 0)
        held = rest;
    else if (kept[1].size != 0)
        held = last_lo > rest ? last_lo : rest;
    if (result == ZV_OK && held > rest) {
        zv_wipe_out_dev(adapter, static_cast<uint32_t>(rest), static_cast<uint32_t>(held - rest));
        if (zv_break_seen())
            result = ZV_STOPPED;
    }
    if (result == ZV_OK && held < end)
        result = erase_keeping(adapter, head, static_cast<int>(&kept[2] - head), start, end, one_unit,
                               static_cast<uint32_t>(held), static_cast<uint32_t>(end - held));
    for (int i = 0; i < 2; i++)
        if (kept[i].data != nullptr)
            zv_free(kept[i].data);
    return result;
}

void zv_roll_back_range(uint32_t addr, uint32_t write_start, uint64_t write_end, uint32_t* from,
                        uint32_t* size)
{
    /* Back to the start of the 64 KiB block, but never before the start of
     * the write. */
    uint32_t block = addr & ~(ZV_ROLL_BACK_BLOCK - 1u);
    uint64_t block_end = static_cast<uint64_t>(block) + ZV_ROLL_BACK_BLOCK;

    *from = block > write_start ? block : write_start;
    if (block_end > write_end)
        block_end = write_end;
    *size = static_cast<uint32_t>(block_end - *from);
}
