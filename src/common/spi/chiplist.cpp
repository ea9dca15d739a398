/*
 * SPI flash chip list (spilist.bin): the checks that decide whether a loaded
 * page is used, and the identification of the chip behind chip select 1.
 */
#include "lib/support.h"
#include "spi/spi.h"
#include "spi/spi_list.h"
#include "spi/spi_regs.h"

static bool spi_power_of_two(uint32_t v)
{
    return v != 0 && (v & (v - 1)) == 0;
}

uint16_t spi_list_examine(const void* page, spi_list_verdict_t* verdict)
{
    const spi_flash_info_page_t* p = static_cast<const spi_flash_info_page_t*>(page);
    spi_list_verdict_t v = {0, SPI_LIST_OK, 0, 0};
    const page_header& h = p->header;

    if (h.signature[0] != 0x4C || h.signature[1] != 0x51 || h.signature[2] != 0x54 || h.signature[3] != 0x5A)
        v.fault = SPI_LIST_BAD_SIGNATURE;
    else if (h.data_length != SPI_LIST_DATA_LENGTH)
        v.fault = SPI_LIST_BAD_DATA_LENGTH;
    else if (h.page_code != 0xFF)
        v.fault = SPI_LIST_BAD_PAGE_CODE;
    else if (!(h.major_ver > 1 || (h.major_ver == 1 && h.minor_ver >= 1)))
        v.fault = SPI_LIST_OLD_VERSION;
    else if (zv_verify_checksum((uint8_t*)page, SPI_LIST_PAGE_SIZE) != 0)
        v.fault = SPI_LIST_BAD_CHECKSUM;
    else {
        uint16_t n = 0;
        while (n < SPI_LIST_MAX_CHIPS && p->flash_chip[n].size != 0) {
            const spi_flash_info_t& e = p->flash_chip[n];
            /* Erase addresses are aligned with these sizes and the erase
             * loops step by them: 0 or a non-power of two is unusable. */
            if (!spi_power_of_two(e.sect_size)) {
                v.fault = SPI_LIST_BAD_SECT_SIZE;
                v.entry = n;
                break;
            }
            if (!spi_power_of_two(e.block_size)) {
                v.fault = SPI_LIST_BAD_BLOCK_SIZE;
                v.entry = n;
                break;
            }
            /* A whole-chip operation walks the chip unit by unit up to its
             * size: a size that is no whole number of units (0xFFFFFFFF)
             * would run past the chip. */
            if (e.size % e.sect_size != 0) {
                v.fault = SPI_LIST_SIZE_NOT_SECTORS;
                v.entry = n;
                break;
            }
            if (e.size % e.block_size != 0) {
                v.fault = SPI_LIST_SIZE_NOT_BLOCKS;
                v.entry = n;
                break;
            }
            /* Addresses have three bytes; a larger size also sizes the
             * buffers and loops of a write (a 2 GiB sector made a 4 KiB
             * write allocate 2 GiB and run for minutes). */
            if (e.size > SPI_LIST_MAX_CHIP_SIZE) {
                v.fault = SPI_LIST_SIZE_ABOVE_16M;
                v.entry = n;
                break;
            }
            n++;
        }
        if (v.fault == SPI_LIST_OK) {
            if (n == SPI_LIST_MAX_CHIPS)
                v.fault = SPI_LIST_NO_END;
            else if (n == 0)
                v.fault = SPI_LIST_NO_CHIPS;
            else
                v.count = n;
        }
    }
    if (verdict != nullptr)
        *verdict = v;
    return v.count;
}

void spi_list_print_fault(const void* page, const spi_list_verdict_t* verdict)
{
    const spi_flash_info_page_t* p = static_cast<const spi_flash_info_page_t*>(page);
    const page_header& h = p->header;

    zv_printf("SPI Flash chips list: ");
    switch (verdict->fault) {
    case SPI_LIST_OK:
        zv_printf("%u chips, accepted.\n", (unsigned)verdict->count);
        return;
    case SPI_LIST_BAD_SIGNATURE:
        zv_printf("signature is not \"LQTZ\".\n");
        return;
    case SPI_LIST_BAD_DATA_LENGTH:
        zv_printf("data length is 0x%04X, not 0x0B74.\n", (unsigned)h.data_length);
        return;
    case SPI_LIST_BAD_PAGE_CODE:
        zv_printf("page code is 0x%02X, not 0xFF.\n", (unsigned)h.page_code);
        return;
    case SPI_LIST_OLD_VERSION:
        zv_printf("version %u.%u is not above 1.0.\n", (unsigned)h.major_ver, (unsigned)h.minor_ver);
        return;
    case SPI_LIST_BAD_CHECKSUM:
        zv_printf("byte sum of the page is 0x%02X, not 0.\n",
                  (unsigned)zv_verify_checksum((uint8_t*)page, SPI_LIST_PAGE_SIZE));
        return;
    case SPI_LIST_NO_CHIPS:
        zv_printf("names no chip (entry 0 has size 0).\n");
        return;
    case SPI_LIST_NO_END:
        zv_printf("all 64 entries in use, no entry of size 0 ends the list.\n");
        return;
    default:
        break;
    }

    const spi_flash_info_t& e = p->flash_chip[verdict->entry];
    unsigned n = e.id_count > sizeof(e.id) ? (unsigned)sizeof(e.id) : e.id_count;
    zv_printf("entry %u (ID", (unsigned)verdict->entry);
    for (unsigned i = 0; i < n; i++)
        zv_printf(" %02X", (unsigned)e.id[i]);
    if (verdict->fault == SPI_LIST_BAD_SECT_SIZE)
        zv_printf("): sector size 0x%lX is not a power of two.\n", (unsigned long)e.sect_size);
    else if (verdict->fault == SPI_LIST_BAD_BLOCK_SIZE)
        zv_printf("): block size 0x%lX is not a power of two.\n", (unsigned long)e.block_size);
    else if (verdict->fault == SPI_LIST_SIZE_NOT_SECTORS)
        zv_printf("): size 0x%lX is not a whole number of sectors of 0x%lX.\n", (unsigned long)e.size,
                  (unsigned long)e.sect_size);
    else if (verdict->fault == SPI_LIST_SIZE_NOT_BLOCKS)
        zv_printf("): size 0x%lX is not a whole number of blocks of 0x%lX.\n", (unsigned long)e.size,
                  (unsigned long)e.block_size);
    else
        zv_printf("): size 0x%lX is above 16 MiB (0x1000000), what 3-byte addresses reach.\n",
                  (unsigned long)e.size);
}

uint16_t zv_init_get_flashchip_num(void* ptr_tmp)
{
    spi_list_verdict_t v;
    if (ptr_tmp == nullptr)
        return 0;
    uint16_t n = spi_list_examine(ptr_tmp, &v);
    /* The header checks refuse a page silently; a broken entry is named so
     * that the list can be mended. */
    if (v.fault >= SPI_LIST_BAD_SECT_SIZE)
        spi_list_print_fault(ptr_tmp, &v);
    return n;
}

int compare_flash_id(spi_flash_info_t* sfi_ptr, uint32_t id)
{
    unsigned n = sfi_ptr->id_count;
    if (n > sizeof(sfi_ptr->id))
        n = sizeof(sfi_ptr->id);
    for (unsigned i = 0; i < n; i++) {
        uint8_t b = (uint8_t)(id >> (8 * (i % 4)));
        if (sfi_ptr->id[i] != b)
            return 1;
    }
    return 0;
}

/* ---- pages after the first and the chips' methods ------------------------------ */

static bool spi_page_header_ok(const uint8_t* page, uint8_t code)
{
    const page_header* h = reinterpret_cast<const page_header*>(page);
    return h->signature[0] == 0x4C && h->signature[1] == 0x51 && h->signature[2] == 0x54 &&
           h->signature[3] == 0x5A && h->data_length == SPI_LIST_DATA_LENGTH && h->page_code == code &&
           zv_verify_checksum((uint8_t*)page, SPI_LIST_PAGE_SIZE) == 0;
}

/* The entries of a further chip page must pass the first page's entry checks
 * and end with an entry of size 0. */
static bool spi_more_chips_ok(const uint8_t* page)
{
    const spi_flash_info_page_t* p = reinterpret_cast<const spi_flash_info_page_t*>(page);
    unsigned n = 0;
    while (n < SPI_LIST_MAX_CHIPS && p->flash_chip[n].size != 0) {
        const spi_flash_info_t& e = p->flash_chip[n];
        if (!spi_power_of_two(e.sect_size) || !spi_power_of_two(e.block_size) || e.size % e.sect_size != 0 ||
            e.size % e.block_size != 0)
            return false;
        n++;
    }
    return n < SPI_LIST_MAX_CHIPS;
}

uint16_t spi_list_usable_pages(const void* buf, uint64_t len)
{
    const uint8_t* b = static_cast<const uint8_t*>(buf);
    uint16_t pages = 1;
    bool methods = false;
    /* Chip pages first, then method pages; the first page that is not
     * well-formed ends what is used (a damaged tail loses the methods, and
     * the chips then get the default method, never another chip's). */
    while (pages < SPI_LIST_MAX_PAGES && (uint64_t)(pages + 1) * SPI_LIST_PAGE_SIZE <= len) {
        const uint8_t* page = b + (size_t)pages * SPI_LIST_PAGE_SIZE;
        if (!methods && spi_page_header_ok(page, SPI_LIST_PAGE_MORE_CHIPS) && spi_more_chips_ok(page)) {
            pages++;
            continue;
        }
        if (spi_page_header_ok(page, SPI_LIST_PAGE_METHODS)) {
            methods = true;
            pages++;
            continue;
        }
        break;
    }
    return pages;
}

uint16_t spi_list_chip_total(const void* buf, uint64_t len, uint16_t first_page)
{
    const uint8_t* b = static_cast<const uint8_t*>(buf);
    uint16_t pages = spi_list_usable_pages(buf, len);
    uint16_t total = first_page;
    for (uint16_t k = 1; k < pages; k++) {
        const spi_flash_info_page_t* p =
            reinterpret_cast<const spi_flash_info_page_t*>(b + (size_t)k * SPI_LIST_PAGE_SIZE);
        if (p->header.page_code != SPI_LIST_PAGE_MORE_CHIPS)
            break;
        for (unsigned n = 0; n < SPI_LIST_MAX_CHIPS && p->flash_chip[n].size != 0; n++)
            total++;
    }
    return total;
}

static spi_flash_info_page_t* spi_list_page(pci_dev_header_t* ctx, unsigned i)
{
    uint8_t* b = static_cast<uint8_t*>(ctx->spi_fla_list);
    return reinterpret_cast<spi_flash_info_page_t*>(b + (size_t)i * SPI_LIST_PAGE_SIZE);
}

static unsigned spi_list_pages(pci_dev_header_t* ctx)
{
    return ctx->spi_list_pages == 0 ? 1u : ctx->spi_list_pages;
}

/* The default: page program of 256 bytes, WREN, nothing unprotected. */
static const spi_chip_method_t spi_default_method = {
    {0}, 0, {0, 0, 0}, SPI_WRITE_PAGE, 8, SPI_SR_ENABLE_WREN, SPI_UNPROTECT_NONE, 0, 0, {0, 0, 0}, 0,
    0, 0, 0, 0, {0, 0}, 0, 0, 0, 0, 0, 0, {{0, 0}, {0, 0}, {0, 0}, {0, 0}}, {0, 0, 0, 0},
};

const spi_chip_method_t* spi_chip_method(void* hba_ptr, const spi_flash_info_t* chip)
{
    pci_dev_header_t* ctx = hba_ptr != nullptr ? zv_ctx(hba_ptr) : nullptr;
    if (ctx == nullptr || ctx->spi_fla_list == nullptr || chip == nullptr)
        return &spi_default_method;
    unsigned pages = spi_list_pages(ctx);
    /* The entry's number over the chip pages. */
    unsigned index = 0, p = 0;
    bool found = false;
    for (; p < pages; p++) {
        spi_flash_info_page_t* page = spi_list_page(ctx, p);
        if (p > 0 && page->header.page_code != SPI_LIST_PAGE_MORE_CHIPS)
            break;
        if (chip >= &page->flash_chip[0] && chip < &page->flash_chip[SPI_LIST_MAX_CHIPS]) {
            index += (unsigned)(chip - &page->flash_chip[0]);
            found = true;
        }
        if (!found) {
            unsigned n = 0;
            while (n < SPI_LIST_MAX_CHIPS && page->flash_chip[n].size != 0)
                n++;
            index += n;
        }
        if (found) {
            p++;
            while (p < pages && spi_list_page(ctx, p)->header.page_code == SPI_LIST_PAGE_MORE_CHIPS)
                p++;
            break;
        }
    }
    if (!found)
        return &spi_default_method;
    /* p is the first method page. */
    unsigned mp = p + index / SPI_METHODS_PER_PAGE;
    if (mp >= pages)
        return &spi_default_method;
    const spi_method_page_t* page = reinterpret_cast<const spi_method_page_t*>(spi_list_page(ctx, mp));
    const spi_chip_method_t* m = &page->method[index % SPI_METHODS_PER_PAGE];
    if (m->name[0] == 0 && m->id_count == 0)
        return &spi_default_method;
    /* A record for other ID bytes, or one the driver cannot follow, is not
     * applied to this chip. */
    unsigned n = chip->id_count < sizeof(m->id) ? chip->id_count : (unsigned)sizeof(m->id);
    if (m->id_count != n)
        return &spi_default_method;
    for (unsigned i = 0; i < n; i++)
        if (m->id[i] != chip->id[i])
            return &spi_default_method;
    if (m->write > SPI_WRITE_AAI || m->sr_enable > SPI_SR_ENABLE_NONE || m->unprotect > SPI_UNPROTECT_WPS ||
        m->page_log2 > 8)
        return &spi_default_method;
    return m;
}

const char* spi_chip_name(void* hba_ptr, const spi_flash_info_t* chip)
{
    const spi_chip_method_t* m = spi_chip_method(hba_ptr, chip);
    if (m->name[0] == 0 || m->name[sizeof(m->name) - 1] != 0)
        return nullptr;
    return m->name;
}

static uint32_t spi_chip_time_us(void* hba_ptr, const spi_flash_info_t* chip, unsigned op, bool max)
{
    const spi_chip_method_t* m = spi_chip_method(hba_ptr, chip);
    switch (op) {
    case SPI_TIME_PAGE_PROGRAM:
        return max ? m->page_max_us : m->page_typ_us;
    case SPI_TIME_SECTOR_ERASE:
        return (max ? m->sect_max_ms : m->sect_typ_ms) * 1000u;
    case SPI_TIME_CHIP_ERASE: {
        uint32_t ms = max ? m->chip_max_ms : m->chip_typ_ms;
        return ms > 0xFFFFFFFFu / 1000u ? 0xFFFFFFFFu : ms * 1000u;
    }
    default:
        return 0;
    }
}

uint32_t spi_chip_max_time_us(void* hba_ptr, const spi_flash_info_t* chip, unsigned op)
{
    return spi_chip_time_us(hba_ptr, chip, op, true);
}

uint32_t spi_chip_typ_time_us(void* hba_ptr, const spi_flash_info_t* chip, unsigned op)
{
    return spi_chip_time_us(hba_ptr, chip, op, false);
}

/* No entry matched: when some answer came from a chip (neither 0 nor all
 * ones, which no chip drives), the answers to every read-ID opcode, as the
 * ID bytes a list entry would name. */
static void spi_report_unknown_chip(const spi_flash_info_page_t* list, const uint32_t* answers,
                                    const bool* answered)
{
    bool chip = false;
    for (unsigned i = 0; i < SPI_LIST_RD_ID_CMDS && list->rd_id_cmd[i] != 0; i++)
        chip = chip || (answered[i] && answers[i] != 0 && answers[i] != 0xFFFFFFFFu);
    if (!chip)
        return;
    zv_printf("\nNo entry of the SPI Flash chips list matches this chip. ID bytes read:\n");
    for (unsigned i = 0; i < SPI_LIST_RD_ID_CMDS && list->rd_id_cmd[i] != 0; i++) {
        if (list->rd_id_cmd[i] > 0xFFu)
            continue;
        zv_printf("  opcode %02lX:", (unsigned long)list->rd_id_cmd[i]);
        if (!answered[i]) {
            zv_printf(" no answer (engine busy)\n");
            continue;
        }
        for (unsigned b = 0; b < 4; b++)
            zv_printf(" %02X", (unsigned)((answers[i] >> (8 * b)) & 0xFFu));
        zv_printf("\n");
    }
    zv_printf("A chip list entry with these ID bytes adds the part (see tavit-spilist).\n");
}

spi_flash_info_t* spi_identify_korvu_family(void* hba_ptr)
{
    pci_dev_header_t* ctx = zv_ctx(hba_ptr);
    spi_flash_info_page_t* list =
        ctx != nullptr ? static_cast<spi_flash_info_page_t*>(ctx->spi_fla_list) : nullptr;
    uint32_t answers[SPI_LIST_RD_ID_CMDS];
    bool answered[SPI_LIST_RD_ID_CMDS];

    if (list == nullptr) {
        zv_printf("No SPI Flash chips list file.\n");
        return nullptr;
    }
    for (unsigned i = 0; i < SPI_LIST_RD_ID_CMDS && list->rd_id_cmd[i] != 0; i++) {
        answers[i] = 0;
        answered[i] = false;
        /* An entry is one opcode in its low byte.  Upper bits would land in
         * the other fields of the command word and start some other
         * command: such an entry is passed over. */
        if (list->rd_id_cmd[i] > 0xFFu)
            continue;
        spi_issue_cmd(hba_ptr, spi_word_rdid(hba_ptr, list->rd_id_cmd[i]));
        if (spi_wait_data_ready(hba_ptr, SPI_BUDGET_ENGINE_MS) != 0)
            continue;
        uint32_t answer = spi_reg_read(hba_ptr, spi_reg_rdata(hba_ptr));
        answers[i] = answer;
        answered[i] = true;
        if (answer == 0)
            continue;
        unsigned pages = spi_list_pages(ctx);
        for (unsigned p = 0; p < pages; p++) {
            spi_flash_info_page_t* page = spi_list_page(ctx, p);
            if (p > 0 && page->header.page_code != SPI_LIST_PAGE_MORE_CHIPS)
                break;
            for (unsigned j = 0; j < SPI_LIST_MAX_CHIPS && page->flash_chip[j].size != 0; j++) {
                if (compare_flash_id(&page->flash_chip[j], answer) == 0)
                    return &page->flash_chip[j];
            }
        }
    }
    spi_report_unknown_chip(list, answers, answered);
    return nullptr;
}
