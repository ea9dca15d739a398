// Command lines from bytes: words separated by NUL or newline, at most 40.
// Runs the parser exactly as the program does, in a private directory that
// holds a valid spilist.bin and a small image.  A '/' in a word becomes '_',
// so every file the parser opens, creates or empties (-wbf, -rfb, -getparm,
// spilist.bin) is an entry of that directory: nothing outside it can be
// named.  After each input the fixtures are put back and every other entry
// the input created is removed.  Standard input is /dev/null, so a paged
// help (-bp) never waits for a key.
#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "fuzz_common.h"
#include "tavit.h"
#include "lib/support.h"
#include "frontend/entry.h"

namespace {

std::vector<uint8_t> g_list;

void put(const char* name, const uint8_t* p, size_t n)
{
    FILE* f = fopen(name, "wb");
    if (!f) abort();
    fwrite(p, 1, n, f);
    fclose(f);
}

bool intact(const char* name, size_t size)
{
    struct stat st;
    return stat(name, &st) == 0 && S_ISREG(st.st_mode) && (size_t)st.st_size == size;
}

// spilist.bin, image.bin: put back when an input emptied them.  The parser
// only reads the list and only empties outputs, so a file of the right size
// holds the right bytes.
void restore_fixtures()
{
    if (!intact("spilist.bin", g_list.size())) put("spilist.bin", g_list.data(), g_list.size());
    if (!intact("image.bin", 1000)) put("image.bin", g_list.data(), 1000);
}

void remove_outputs()
{
    DIR* d = opendir(".");
    if (!d) abort();
    while (struct dirent* e = readdir(d)) {
        const char* n = e->d_name;
        if (!strcmp(n, ".") || !strcmp(n, "..") || !strcmp(n, "spilist.bin") || !strcmp(n, "image.bin")) continue;
        remove(n);
    }
    closedir(d);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::enter_private_dir();
    fuzz::quiet_stdout();
    int fd = open("/dev/null", O_RDONLY);
    if (fd < 0 || dup2(fd, 0) < 0) abort();
    close(fd);
    g_list = fuzz::minimal_spilist();
    restore_fixtures();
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

    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(&w[0]);
    argv.push_back(nullptr);

    pci_dev_header_t* ctx = static_cast<pci_dev_header_t*>(calloc(1, ZV_CONTEXT_SIZE));
    if (!ctx) return 0;
    g_screen_by_page_dumping_set = 0;
    if (process_file_fun(ctx, (int)words.size(), argv.data()) == 0)
        zv_check_command_line(ctx);
    g_screen_by_page_dumping_set = 0;
    if (ctx->archive.file) zv_fclose(ctx->archive.file);
    if (ctx->spi_fla_list) zv_free(ctx->spi_fla_list);
    free(ctx);
    remove_outputs();
    restore_fixtures();
    return 0;
}
