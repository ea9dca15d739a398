// Shared set-up of the fuzz targets: a private working directory and a quiet
// console, so that what the tool prints or creates stays out of the way.
#pragma once
#include <fcntl.h>
#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

namespace fuzz {

inline std::string& private_dir_name()
{
    static std::string dir;
    return dir;
}

inline int remove_one(const char* path, const struct stat*, int, struct FTW*)
{
    remove(path);
    return 0;
}

// The directory goes when the run ends normally; after a crash it stays
// with what the crashing input left there.
inline void remove_private_dir()
{
    const std::string& dir = private_dir_name();
    if (dir.size() > 5 && dir.compare(0, 5, "/tmp/") == 0) {
        if (chdir("/") != 0) return;
        nftw(dir.c_str(), remove_one, 16, FTW_DEPTH | FTW_PHYS);
    }
}

// Makes a private directory under /tmp and changes into it.  The runners
// pass absolute corpus and artifact paths for this reason.
inline std::string enter_private_dir()
{
    std::string& dir = private_dir_name();
    if (dir.empty()) {
        char tmpl[] = "/tmp/tavit-fuzz-XXXXXX";
        const char* d = mkdtemp(tmpl);
        if (!d) abort();
        dir = d;
        if (chdir(dir.c_str()) != 0) abort();
        atexit(remove_private_dir);
    }
    return dir;
}

inline void quiet_stdout()
{
    if (getenv("TAVIT_FUZZ_VERBOSE")) return;
    int fd = open("/dev/null", O_WRONLY);
    if (fd >= 0) {
        dup2(fd, 1);
        close(fd);
    }
}

}  // namespace fuzz

#include <stdint.h>
#include <string.h>

#include <vector>

namespace fuzz {

// A valid one-chip list page: a 1 MiB part answering EF 40 14 to 0x9F.
inline std::vector<uint8_t> minimal_spilist()
{
    std::vector<uint8_t> p(2944, 0);
    memcpy(p.data(), "LQTZ", 4);
    p[4] = 0xFF;
    p[6] = 0x74;
    p[7] = 0x0B;
    p[10] = 1;                          // list format 1.1
    p[11] = 1;
    p[64] = 0x9F;                       // rd_id_cmd[0]
    uint8_t* e = p.data() + 128;        // flash_chip[0]
    e[0] = 3;
    e[1] = 0xEF; e[2] = 0x40; e[3] = 0x14;
    uint32_t size = 0x100000, sect = 0x1000, blk = 0x10000;
    memcpy(e + 16, &size, 4);
    memcpy(e + 20, &sect, 4);
    memcpy(e + 24, &blk, 4);
    const uint8_t cmds[10] = {0x06, 0x04, 0x05, 0x01, 0x03, 0x02, 0x20, 0xC7, 0x9F, 0xD8};
    memcpy(e + 28, cmds, sizeof cmds);
    unsigned sum = 0;
    for (uint8_t b : p) sum += b;
    p[5] = (uint8_t)(0x100 - (sum & 0xFF));
    return p;
}

}  // namespace fuzz
