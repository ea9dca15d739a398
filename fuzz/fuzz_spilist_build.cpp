// tavit-spilist build: the input is the chip list source (TOML text), built
// by the tool's own main (compiled in under another name) into a list page
// in the private directory.  A page that the build writes must be one the
// tool's loader accepts.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "fuzz_common.h"
#include "spi/spi_list.h"

int tavit_spilist_main(int argc, char** argv);

namespace {

int g_null = -1;        // /dev/null, for the tool's standard error
int g_stderr = -1;      // libFuzzer's own standard error

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::enter_private_dir();
    fuzz::quiet_stdout();
    if (!getenv("TAVIT_FUZZ_VERBOSE")) {
        g_null = open("/dev/null", O_WRONLY);
        g_stderr = dup(2);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FILE* f = fopen("chips.toml", "wb");
    if (!f) abort();
    if (size && fwrite(data, 1, size, f) != size) abort();
    fclose(f);
    remove("out.bin");
    char a0[] = "tavit-spilist", a1[] = "build", a2[] = "chips.toml", a3[] = "out.bin";
    char* argv[] = {a0, a1, a2, a3, nullptr};
    // The tool's messages go nowhere; libFuzzer's reports still reach the
    // standard error it was given.
    if (g_null >= 0) {
        fflush(stderr);
        dup2(g_null, 2);
    }
    int rc = tavit_spilist_main(4, argv);
    if (g_null >= 0) {
        fflush(stderr);
        dup2(g_stderr, 2);
    }
    FILE* o = fopen("out.bin", "rb");
    if (rc == 0) {
        if (!o) abort();
        // whole pages: the first one, which older builds read alone, then
        // the chip and method pages that follow it
        std::vector<uint8_t> list(64 * SPI_LIST_PAGE_SIZE + 1);
        size_t n = fread(list.data(), 1, list.size(), o);
        if (n < SPI_LIST_PAGE_SIZE || n % SPI_LIST_PAGE_SIZE != 0 || spi_list_examine(list.data(), nullptr) == 0)
            abort();
    } else if (o) {
        abort();                        // a refused source leaves no list behind
    }
    if (o) fclose(o);
    return 0;
}
