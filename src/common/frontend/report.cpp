/*
 * What a run tells its caller (report.h).
 */
#include "frontend/report.h"
#include "flash/planner.h"
#include "lib/support.h"
#include "nor/nor.h"
#include "spi/spi.h"

// Turns an adapter's command outcome into an exit status and console text. Results pass through a
// fixed set of statuses, and a rank decides which of two wins when outcomes are combined. For the
// closing line, a caller initialises a verdict, fills in result, progress and reason, then prints
// it. Printing builds the line from several calls, and only a failed or stopped command goes on to
// describe what each part of the range holds.
unsigned int zv_exit_status_of(unsigned int result)
{
    switch (result) {
    case ZV_OK:
    case ZV_ERR_REFUSED:
    case ZV_ERR_INFO:
    case ZV_ERR_BUSY:
    case ZV_ERR_FAILED:
    case ZV_ERR_NOT_DONE:
    case ZV_ERR_NOMEM:
        return result;
    default:
        /* the write failed after its retries, no chip, a wrong image
         * checksum, a stop after the flash was changed */
        return ZV_ERR_FAILED;
    }
}

// Ranks a status, because the numeric codes don't follow severity: refused (2) ranks 3 while not
// carried out (6) ranks 2. A code without a case of its own ranks with failure, the highest.
static int severity(unsigned int status)
{
    switch (status) {
    case ZV_OK:
        return 0;
    case ZV_ERR_INFO:
        return 1;
    case ZV_ERR_NOT_DONE:
        return 2;
    case ZV_ERR_REFUSED:
        return 3;
    case ZV_ERR_BUSY:
        return 4;
    case ZV_ERR_NOMEM:
        return 5;
    default:
        return 6;
    }
}

unsigned int zv_status_worse(unsigned int a, unsigned int b)
{
    // On equal rank a is kept, so folding adapters one by one, starting from ZV_OK, gives the most
    // severe status whatever their order.
    return severity(b) > severity(a) ? b : a;
}

/* ---- the chip ----------------------------------------------------------------------- */

const char* zv_chip_part_name(const target_interface_structure_t* t)
{
    /* the chip list's entries carry no part name yet */
    (void)t;
    return nullptr;
}

static void print_size(uint32_t size)
{
    // Only whole MiB use that unit: 0x80000 prints as 512 KiB and 0x180000 as 1536 KiB. Zero is
    // excluded here and comes out as "0 KiB".
    if (size != 0 && size % 0x100000u == 0)
        zv_printf("%lu MiB", (unsigned long)(size / 0x100000u));
    else if (size % 0x400u == 0)
        zv_printf("%lu KiB", (unsigned long)(size / 0x400u));
    else
        zv_printf("%lu bytes", (unsigned long)size);
}

void zv_print_chip(const pci_dev_table_t* adapter, const target_interface_structure_t* t)
{
    // The chip select is found by address, so t must point into this adapter's own tar array;
    // anything but the first entry shows as cs1.
    int cs = t == &adapter->tar[0] ? 0 : 1;
    const char* name = zv_chip_part_name(t);

    zv_printf("cs%d ", cs);
    if (t->dev_identify_ptr == nullptr) {
        zv_printf("no flash chip identified");
        return;
    }
    // dev_identify_ptr has no type of its own; dev_type alone decides the cast, so the two must be
    // set together.
    if (t->dev_type == DEVICE_ITEM_SPIFLASH) {
        const spi_flash_info_t* chip = static_cast<const spi_flash_info_t*>(t->dev_identify_ptr);
        zv_printf("SPI flash %s%sID", name ? name : "", name ? " (" : "");
        // Keeps the loop inside the id array when id_count is larger. The sizeof is an element
        // count only while the elements are single bytes.
        unsigned n = chip->id_count < sizeof(chip->id) ? chip->id_count : sizeof(chip->id);
        for (unsigned i = 0; i < n; i++)
            zv_printf(" %02X", (unsigned int)chip->id[i]);
        zv_printf("%s, ", name ? ")" : "");
        print_size(chip->size);
    } else {
        const nor_flash_info_t* chip = static_cast<const nor_flash_info_t*>(t->dev_identify_ptr);
        zv_printf("NOR flash %s%sID %08lX%s, ", name ? name : "", name ? " (" : "", (unsigned long)chip->id,
                  name ? ")" : "");
        print_size(chip->size);
    }
}

/* ---- the verdict ---------------------------------------------------------------------- */

void zv_verdict_init(zv_verdict_t* v, const char* command, uint32_t start, uint64_t end)
{
    // Clears the optional fields too, so a verdict starts with no reason, position, break or unit
    // counts. The command text is kept by pointer and must outlive the verdict.
    zv_memset(v, 0, sizeof(*v));
    v->command = command;
    v->start = start;
    v->end = end;
    // An empty good part: until the command moves good_end forward, nothing counts as written or
    // erased.
    v->good_end = start;
    v->rest = ZV_REST_UNCHANGED;
}

// Takes an exclusive end and prints the last address inside: 0 and 0x40000 give 00000000-0003ffff.
// The 64-bit end lets a range reach 0x100000000, shown as ffffffff. Needs to > from.
static void print_span(uint64_t from, uint64_t to)
{
    zv_printf("%08lx-%08lx", (unsigned long)from, (unsigned long)(to - 1u));
}

static int is_command(const zv_verdict_t* v, const char* name)
{
    return zv_strcmp(v->command, name) == 0;
}

/* What the flash holds after a command that did not finish. */
static void print_holds(const zv_verdict_t* v)
{
    // A whole-chip command has no end address to split at, so only rest can describe its contents.
    const int whole = v->end <= v->start;
    uint64_t good_end = v->good_end < v->start ? v->start : v->good_end;

    if (is_command(v, "read")) {
        zv_printf("the flash is not changed, the dump file is not put in place");
        return;
    }
    if (is_command(v, "verify") || is_command(v, "plan")) {
        zv_printf("the flash is not changed");
        return;
    }
    if (whole) {
        zv_printf(v->rest == ZV_REST_UNCHANGED ? "the flash is not changed" : "the chip's contents are unknown");
        return;
    }
    // Without this cap a good_end past the range would claim more than the command covered.
    if (good_end > v->end)
        good_end = v->end;
    if (good_end == v->start && v->rest == ZV_REST_UNCHANGED) {
        zv_printf("the flash is not changed");
        return;
    }
    zv_printf("the flash holds ");
    // Example: a sector erase of [0x10000, 0x40000) with good_end 0x20000 and rest unknown prints
    // "00010000-0001ffff erased, 00020000-0003ffff unknown (erased in part)". An empty part is
    // left out, which also keeps print_span from an empty range.
    if (good_end > v->start) {
        print_span(v->start, good_end);
        zv_printf(is_command(v, "write") ? " written and verified" : " erased");
        if (good_end < v->end)
            zv_printf(", ");
    }
    if (good_end < v->end) {
        print_span(good_end, v->end);
        /* the write's erases are judged by the write that follows, not
         * read back: what was not written is erased only as far as they
         * took */
        zv_printf(v->rest == ZV_REST_ERASED      ? (is_command(v, "write") ? " not written (erased as far as the erase took)"
                                                                          : " erased")
                  : v->rest == ZV_REST_UNCHANGED ? " as it was"
                                                 : " unknown (erased in part)");
    }
}

void zv_print_verdict(const pci_dev_table_t* adapter, const zv_verdict_t* v)
{
    // Must come first, since is_command compares the text without a null check.
    if (v->command == nullptr)
        return;
    // The chip select is read at print time, so tar_cs_ptr must still point to the one the command
    // ran on.
    const target_interface_structure_t* t = adapter->tar_cs_ptr;
    zv_printf("Adapter %d cs%d %s", (int)adapter->adapter_id, t == &adapter->tar[0] ? 0 : 1, v->command);
    if (v->end > v->start) {
        zv_printf(" ");
        print_span(v->start, v->end);
    }
    zv_printf(": ");
    // Switches on the raw result, not the exit status, which would merge a stop with a failure.
    switch (v->result) {
    case ZV_OK:
        zv_printf("done, %s", is_command(v, "write")    ? "written and verified"
                              : is_command(v, "verify") ? "the flash equals the image"
                              : is_command(v, "plan")   ? "nothing was written"
                              : is_command(v, "read")   ? "the flash is not changed"
                                                        : "erased");
        break;
    case ZV_ERR_REFUSED:
        zv_printf("refused%s%s%s, the flash is not changed", v->reason ? " (" : "", v->reason ? v->reason : "",
                  v->reason ? ")" : "");
        break;
    case ZV_ERR_NOT_DONE:
    case ZV_ERR_NOMEM:
        zv_printf("not carried out (");
        if (v->by_break)
            zv_printf("stopped by %s ", zv_break_name());
        zv_printf("%s), the flash is not changed",
                  v->reason ? v->reason : v->result == ZV_ERR_NOMEM ? "out of memory" : "declined");
        break;
    default:
        if (v->result == ZV_STOPPED)
            zv_printf("stopped by %s", zv_break_name());
        else
            zv_printf("FAILED");
        if (v->reason)
            zv_printf(" (%s)", v->reason);
        if (v->at_known)
            zv_printf(" at %08lx", (unsigned long)v->at);
        zv_printf("; ");
        print_holds(v);
        break;
    }
    // Printed for any outcome; the flag tells real zero counts from units that were never counted.
    if (v->counted)
        zv_printf("; erase units: %lu unchanged, %lu programmed only, %lu erased", (unsigned long)v->units_unchanged,
                  (unsigned long)v->units_programmed, (unsigned long)v->units_erased);
    zv_printf(".\n");
}
