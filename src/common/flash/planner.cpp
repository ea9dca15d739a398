/*
 * The erase planner of an image write (planner.h).
 *
 * An image write changes nothing outside the bytes it was asked to write:
 * the erase units that the range covers only partly are read before they are
 * erased and their outside bytes are programmed back, verified and retried
 * like every other write step.  Bytes that cannot be put back are saved to a
 * rescue file in the working directory.  The erase units come from the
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
        /* the board by its location: its number depends on the run's ID
         * filters, and a run without them would count another board */
        char where[ZV_LOCATION_SIZE];
        zv_adapter_location(adapter, where, sizeof(where));
        zv_printf("Its former contents (%lu bytes) are saved in the rescue file %s.\n", (unsigned long)size, name);
        zv_printf("Write them back with: -wbf %s -addr 0x%lx -bdf %s -csid %d%s\n", name, (unsigned long)address,
                  where, cs, (zv_family(adapter)->flags & ZV_FAMILY_IMAGE_CHECKSUM) ? " -nochk" : "");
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
 * files and the erase reports failure.  one_unit: the spans lie in one erase
 * unit, which one erase then clears for all of them.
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
        zv_break_hold(1);
        if (zv_wipe_out_dev(adapter, start, static_cast<uint32_t>(first_end - start)) == 0)
            result = restore_spans(adapter, head, 1, start, end, one_unit);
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
        held = last_lo > rest ? last_lo : rest;
    if (result == ZV_OK && held > rest) {
        zv_wipe_out_dev(adapter, static_cast<uint32_t>(rest), static_cast<uint32_t>(held - rest));
        if (zv_break_seen())
            result = ZV_STOPPED;
    }
    if (result == ZV_OK && held < end) {
        zv_break_hold(1);
        if (zv_wipe_out_dev(adapter, static_cast<uint32_t>(held), static_cast<uint32_t>(end - held)) == 0)
            result = restore_spans(adapter, head, static_cast<int>(&kept[2] - head), start, end, one_unit);
        zv_break_hold(0);
    }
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
