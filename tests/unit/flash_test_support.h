// Helpers shared by the unit tests that drive the flash code over a fake
// driver table: seeded test data and the capture of what the code prints.
#pragma once

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "run_tool.h"
#include "lib/support.h"

namespace tavit_test {

inline std::vector<uint8_t> random_bytes(size_t n, unsigned seed)
{
    std::mt19937 gen(seed);
    std::vector<uint8_t> v(n);
    for (auto& b : v)
        b = uint8_t(gen());
    return v;
}

// Runs fn with standard output going to a file; returns what was printed
// (the tool's console buffer flushed).
inline std::string capture(const std::function<void()>& fn)
{
    char path[] = "/tmp/flash_out_XXXXXX";
    int fd = mkstemp(path);
    fflush(stdout);
    int saved = dup(1);
    dup2(fd, 1);
    fn();
    zv_flush();
    fflush(stdout);
    dup2(saved, 1);
    close(saved);
    close(fd);
    std::string out = read_file(path);
    unlink(path);
    return out;
}

}  // namespace tavit_test
