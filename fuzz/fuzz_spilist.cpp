// spilist.bin as the parser loads it, then identification of a chip whose
// read-ID answer also comes from the input, over a fake SPI engine.
#include <stdlib.h>
#include <string.h>

#include "fuzz_common.h"
#include "tavit.h"
#include "uefi_spi.h"

namespace {

uint32_t g_id_answer;

uint32_t fake_read(void*, uint32_t off)
{
    // engine never busy; data register answers the fuzzed ID
    return (off & 0xF) == 0 || off == 0x8000 ? 0 : g_id_answer;
}
void fake_write(void*, uint32_t, uint32_t) {}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::quiet_stdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 5) return 0;
    g_id_answer = (uint32_t)data[0] | (uint32_t)data[1] << 8 | (uint32_t)data[2] << 16 | (uint32_t)data[3] << 24;
    uint8_t family = data[4];
    data += 5;
    size -= 5;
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
        static const uint8_t fams[] = {MAJOR_TYPE_KORVU, MAJOR_TYPE_SOVRA, MAJOR_TYPE_LUSKA, MAJOR_TYPE_HALMI};
        a->major_type = fams[family % 4];
        a->tar[1].tar_read_mm_fun = fake_read;
        a->tar[1].tar_write_mm_fun = fake_write;
        a->tar_cs_ptr = &a->tar[1];
        spi_identify_korvu_family(a);
    }
    free(buf);
    free(ctx);
    return 0;
}
