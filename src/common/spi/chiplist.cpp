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
    else
        zv_printf("): size 0x%lX is not a whole number of blocks of 0x%lX.\n", (unsigned long)e.size,
                  (unsigned long)e.block_size);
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

/* ---- chip quirks ------------------------------------------------------------------- */

/* One row: the chips whose ID begins with the `len` low bytes of `id` (ID
 * byte 0 is the value's low byte), or, with `len` 0, the list entries whose
 * whole ID (id_count bytes) matches `id` as compare_flash_id sees it. */
struct spi_quirk_t {
    uint32_t id;
    uint8_t len;
    uint8_t quirks;
};

static const spi_quirk_t spi_quirk_table[] = {
    /* Power up with every sector protected: status cleared and the sectors
     * of the map unprotected at bring-up. */
    {0x441F, 0, SPI_QUIRK_CLEAR_STATUS | SPI_QUIRK_UNPROTECT_AT_INIT},
    /* Power up with block protection set in the status register. */
    {0x8D25BF, 0, SPI_QUIRK_CLEAR_STATUS},
    {0x8DBF, 0, SPI_QUIRK_CLEAR_STATUS},
    {0x25BF, 0, SPI_QUIRK_CLEAR_STATUS},
    {0x1440EF, 0, SPI_QUIRK_CLEAR_STATUS},
    /* Every part of manufacturer 0x1F: per-sector protection with SWP bits. */
    {0x1F, 1, SPI_QUIRK_UNPROTECT_AT_CHIP_ERASE | SPI_QUIRK_SWP_BITS},
};

static bool spi_quirk_matches(spi_flash_info_t* chip, const spi_quirk_t& q)
{
    if (q.len == 0)
        return compare_flash_id(chip, q.id) == 0;
    for (unsigned i = 0; i < q.len; i++) {
        if (chip->id[i] != (uint8_t)(q.id >> (8 * i)))
            return false;
    }
    return true;
}

unsigned spi_chip_quirks(spi_flash_info_t* chip)
{
    unsigned quirks = 0;
    for (unsigned i = 0; i < sizeof(spi_quirk_table) / sizeof(spi_quirk_table[0]); i++) {
        if (spi_quirk_matches(chip, spi_quirk_table[i]))
            quirks |= spi_quirk_table[i].quirks;
    }
    return quirks;
}

spi_flash_info_t* spi_identify_korvu_family(void* hba_ptr)
{
    pci_dev_header_t* ctx = zv_ctx(hba_ptr);
    spi_flash_info_page_t* list =
        ctx != nullptr ? static_cast<spi_flash_info_page_t*>(ctx->spi_fla_list) : nullptr;

    if (list == nullptr) {
        zv_printf("No SPI Flash chips list file.\n");
        return nullptr;
    }
    for (unsigned i = 0; i < SPI_LIST_RD_ID_CMDS && list->rd_id_cmd[i] != 0; i++) {
        /* An entry is one opcode in its low byte.  Upper bits would land in
         * the other fields of the command word and start some other
         * command: such an entry is passed over. */
        if (list->rd_id_cmd[i] > 0xFFu)
            continue;
        spi_issue_cmd(hba_ptr, spi_word_rdid(hba_ptr, list->rd_id_cmd[i]));
        if (spi_wait_data_ready(hba_ptr, SPI_BUDGET_ENGINE_MS) != 0)
            continue;
        uint32_t answer = spi_reg_read(hba_ptr, spi_reg_rdata(hba_ptr));
        if (answer == 0)
            continue;
        for (unsigned j = 0; j < SPI_LIST_MAX_CHIPS && list->flash_chip[j].size != 0; j++) {
            if (compare_flash_id(&list->flash_chip[j], answer) == 0)
                return &list->flash_chip[j];
        }
    }
    return nullptr;
}
