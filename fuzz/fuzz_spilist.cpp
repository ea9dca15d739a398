// spilist.bin as the parser loads it, then identification of a chip over a
// fake SPI command engine of the chosen family.
//
// Input: byte 0 picks the family; bytes 1-16 are the answers of the data
// register to the first, second, third and every later read-ID command; the
// rest is the list file.  The fake engine answers as the engine routines
// expect for the family's register map (spi_regs.h): the command register
// reads with the busy bit clear, the data register gives the answer of the
// last command issued.  It checks every command word it is given: a read-ID
// word whose fixed fields are not those of the family's format would reach
// the real engine as some other command, and stops the run.
#include <stdlib.h>
#include <string.h>

#include "fuzz_common.h"
#include "spi/spi_list.h"
#include "spi/spi_regs.h"
#include "tavit.h"
#include "spi/spi.h"

namespace {

uint32_t g_answers[4];
unsigned g_issued;
uint32_t g_current;

uint32_t fake_read(void* hba, uint32_t off)
{
    if (off == spi_reg_cmd(hba))
        return ~spi_busy_mask(hba);     // idle; other bits are noise the routines must ignore
    if (off == spi_reg_rdata(hba))
        return g_current;
    return 0xDEADBEEFu;
}

void fake_write(void* hba, uint32_t off, uint32_t val)
{
    if (off != spi_reg_cmd(hba))
        abort();                        // identification writes the command register only
    uint32_t fixed = spi_s_format(hba) ? (val & 0xFFFF00FFu) : (val & 0xFF00FFFFu);
    uint32_t want = spi_word_rdid(hba, 0);
    if (fixed != want)
        abort();                        // not a read-ID word of this engine
    g_current = g_answers[g_issued < 3 ? g_issued : 3];
    g_issued++;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::quiet_stdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 17) return 0;
    uint8_t family = data[0];
    memcpy(g_answers, data + 1, sizeof g_answers);
    data += 17;
    size -= 17;
    // as the parser: a buffer of the smallest multiple of 2048 that holds the file
    size_t cap = (size + 2047) / 2048 * 2048;
    if (cap == 0) cap = 2048;
    uint8_t* buf = static_cast<uint8_t*>(malloc(cap));
    if (!buf) return 0;
    memset(buf, 0, cap);
    memcpy(buf, data, size);
    pci_dev_header_t* ctx = static_cast<pci_dev_header_t*>(calloc(1, ZV_CONTEXT_SIZE));
    if (!ctx) {
        free(buf);
        return 0;
    }
    if (size >= SPI_LIST_PAGE_SIZE && zv_init_get_flashchip_num(buf)) {
        ctx->spi_fla_list = buf;
        pci_dev_table_t* a = &ctx->adapter[0];
        a->upper_ptr = ctx;
        static const uint8_t fams[] = {MAJOR_TYPE_KORVU, MAJOR_TYPE_SOVRA, MAJOR_TYPE_LUSKA, MAJOR_TYPE_HALMI,
                                       MAJOR_TYPE_PIRTA};
        a->major_type = fams[family % sizeof fams];
        a->tar[1].tar_read_mm_fun = fake_read;
        a->tar[1].tar_write_mm_fun = fake_write;
        a->tar_cs_ptr = &a->tar[1];
        g_issued = 0;
        g_current = 0;
        spi_flash_info_t* chip = spi_identify_korvu_family(a);
        // the chip found is an entry of the loaded list
        if (chip) {
            const spi_flash_info_page_t* page = static_cast<const spi_flash_info_page_t*>(ctx->spi_fla_list);
            size_t idx = (size_t)(chip - page->flash_chip);
            if (idx >= SPI_LIST_MAX_CHIPS || page->flash_chip[idx].size == 0) abort();
        }
    } else if (size >= SPI_LIST_PAGE_SIZE) {
        // a refused page: the explanation must not read past the page either
        spi_list_verdict_t v;
        spi_list_examine(buf, &v);
        spi_list_print_fault(buf, &v);
    }
    free(buf);
    free(ctx);
    return 0;
}
