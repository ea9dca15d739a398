// The emulator's machine files: the input is the TOML text, read by the
// machine-file loader with the private directory as the folder of the file.
//
// Image files are created there, never elsewhere: before the loader sees an
// input, the harness reads it with the same TOML library and passes over
// any input whose `image` strings could name something outside the
// directory (a '/' anywhere, ".", ".."), and any whose generic CFI chip
// would be larger than 16 MiB (a chip of up to 2 GiB is valid, but an
// erased image of that size per input would only measure the disk).
// The directory holds fixtures the inputs may name: small.bin (100 bytes,
// the size of no chip), w25q80.bin (an erased 1 MiB image) and a folder
// dir; everything else an input creates is removed after it.  Text that
// the TOML text check refuses goes to the loader only, which refuses it
// first.
#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <string>
#include <string_view>
#include <vector>

#include <toml++/toml.h>

#include "fuzz_common.h"
#include "machine_file.h"
#include "toml_guard.h"

namespace {

std::string g_dir;

bool safe_name(const std::string& s)
{
    return s.find('/') == std::string::npos && s != "." && s != "..";
}

// false when the input must be passed over
bool acceptable(const toml::node& n, int depth)
{
    if (depth > 64) return false;
    if (const toml::table* t = n.as_table()) {
        for (const auto& kv : *t) {
            std::string k(kv.first.str());
            if (k == "image" && kv.second.is_string() && !safe_name(*kv.second.value<std::string>()))
                return false;
            if (k == "size" && kv.second.is_integer() && *kv.second.value<int64_t>() > 0x1000000)
                return false;
            if (!acceptable(kv.second, depth + 1)) return false;
        }
    } else if (const toml::array* a = n.as_array()) {
        for (const auto& e : *a)
            if (!acceptable(e, depth + 1)) return false;
    }
    return true;
}

void put(const char* name, size_t n, uint8_t fill)
{
    std::vector<uint8_t> b(n, fill);
    FILE* f = fopen(name, "wb");
    if (!f) abort();
    fwrite(b.data(), 1, b.size(), f);
    fclose(f);
}

bool intact(const char* name, size_t size)
{
    struct stat st;
    return stat(name, &st) == 0 && S_ISREG(st.st_mode) && (size_t)st.st_size == size;
}

void restore_fixtures()
{
    if (!intact("small.bin", 100)) put("small.bin", 100, 0x00);
    if (!intact("w25q80.bin", 0x100000)) put("w25q80.bin", 0x100000, 0xFF);
    mkdir("dir", 0755);
}

bool is_fixture(const char* n)
{
    return !strcmp(n, ".") || !strcmp(n, "..") || !strcmp(n, "small.bin") || !strcmp(n, "w25q80.bin") ||
           !strcmp(n, "dir");
}

void remove_outputs()
{
    DIR* d = opendir(".");
    if (!d) abort();
    while (struct dirent* e = readdir(d))
        if (!is_fixture(e->d_name)) remove(e->d_name);
    closedir(d);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    g_dir = fuzz::enter_private_dir();
    fuzz::quiet_stdout();
    restore_fixtures();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string text(reinterpret_cast<const char*>(data), size);
    // The loader refuses text that would lead the TOML reader into one of
    // its faults before it reads any TOML (toml_guard.h): only text that
    // passes that check is read here first.
    if (emu::toml_text_check(text).fault == emu::TomlTextFault::None) try {
        toml::table root = toml::parse(std::string_view(text), std::string_view("fuzz.toml"));
        if (!acceptable(root, 0)) return 0;
    } catch (const toml::parse_error&) {
        // the loader reports the syntax error itself
    }
    std::string error;
    std::unique_ptr<emu::Machine> m = emu::load_machine_text(text, "fuzz.toml", g_dir, &error);
    // exactly one of a machine and a message
    if ((m == nullptr) == error.empty()) abort();
    static const bool verbose = getenv("TAVIT_FUZZ_VERBOSE") != nullptr;
    if (verbose) fprintf(stderr, "machine: %s\n", m ? "loaded" : error.c_str());
    m.reset();
    remove_outputs();
    restore_fixtures();
    return 0;
}
