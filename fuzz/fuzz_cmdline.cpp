// Command lines from bytes: words separated by NUL or newline, at most 40.
// Runs the parser exactly as the program does, in a private directory that
// holds a valid spilist.bin; file names with '/' are replaced so the parser
// can only create or empty files inside that directory.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "fuzz_common.h"
#include "tavit.h"
#include "zv_funs.h"
#include "zv_main.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::enter_private_dir();
    fuzz::quiet_stdout();
    std::vector<uint8_t> list = fuzz::minimal_spilist();
    FILE* f = fopen("spilist.bin", "wb");
    if (!f) abort();
    fwrite(list.data(), 1, list.size(), f);
    fclose(f);
    FILE* img = fopen("image.bin", "wb");
    if (!img) abort();
    fwrite(list.data(), 1, 1000, img);
    fclose(img);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::vector<std::string> words{"tavit"};
    std::string cur;
    for (size_t i = 0; i < size && words.size() < 40; i++) {
        char c = (char)data[i];
        if (c == '\0' || c == '\n') {
            words.push_back(cur);
            cur.clear();
        } else {
            cur.push_back(c == '/' ? '_' : c);
        }
    }
    if (!cur.empty() && words.size() < 40) words.push_back(cur);
    // keep the fixture files intact
    for (auto& w : words)
        if (w == "spilist.bin" || w == "." || w == "..") w = "out.bin";

    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(&w[0]);
    argv.push_back(nullptr);

    pci_dev_header_t* ctx = static_cast<pci_dev_header_t*>(calloc(1, ZV_CONTEXT_SIZE));
    if (!ctx) return 0;
    g_screen_by_page_dumping_set = 0;   // paging would wait for keys
    process_file_fun(ctx, (int)words.size(), argv.data());
    g_screen_by_page_dumping_set = 0;
    if (ctx->archive.file) zv_fclose(ctx->archive.file);
    if (ctx->spi_fla_list) zv_free(ctx->spi_fla_list);
    free(ctx);
    return 0;
}
