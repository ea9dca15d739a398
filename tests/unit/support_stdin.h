// Test helper: puts a pipe, a file or /dev/null on standard input for the
// life of the object and restores the original afterwards.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "platform/linux/keys_internal.h"

class StdinSwap {
public:
    // A pipe holding `data`; with keep_open the writing end stays open (no end
    // of input) and more can be sent with send().
    static StdinSwap pipe_with(const std::string& data, bool keep_open = false)
    {
        int fds[2];
        if (pipe(fds) != 0)
            return StdinSwap(-1, -1);
        if (!data.empty() && write(fds[1], data.data(), data.size()) != (ssize_t)data.size())
            return StdinSwap(-1, -1);
        if (!keep_open) {
            close(fds[1]);
            fds[1] = -1;
        }
        return StdinSwap(fds[0], fds[1]);
    }
    static StdinSwap file(const std::string& path)
    {
        return StdinSwap(open(path.c_str(), O_RDONLY), -1);
    }

    StdinSwap(StdinSwap&& o) noexcept : saved_(o.saved_), writer_(o.writer_) { o.saved_ = o.writer_ = -1; }
    ~StdinSwap()
    {
        if (writer_ >= 0)
            close(writer_);
        if (saved_ >= 0) {
            dup2(saved_, 0);
            close(saved_);
        }
        zv_keys_reset();
    }
    bool ok() const { return saved_ >= 0; }
    void send(const std::string& data)
    {
        if (writer_ >= 0 && write(writer_, data.data(), data.size()) < 0)
            return;
    }
    void close_writer()
    {
        if (writer_ >= 0)
            close(writer_);
        writer_ = -1;
    }
    // What is left unread on standard input (for closed pipes and files).
    std::string rest()
    {
        std::string out;
        char buf[256];
        ssize_t n;
        while ((n = read(0, buf, sizeof buf)) > 0)
            out.append(buf, (size_t)n);
        return out;
    }

private:
    StdinSwap(int fd, int writer) : writer_(writer)
    {
        if (fd < 0)
            return;
        saved_ = dup(0);
        dup2(fd, 0);
        close(fd);
        zv_keys_reset();
    }
    int saved_ = -1;
    int writer_ = -1;
};

// The support routines print through the console module and call a few text
// routines of their own library: tests that go through them first check
// that those peers answer as expected.
#include <stdlib.h>
#include <string.h>

#include <gtest/gtest.h>

#include "lib/support.h"

inline bool support_peers_linked()
{
    void* p = zv_malloc(16);
    if (!p)
        return false;
    zv_free(p);
    const char* digits = "42x";
    if (skip_atoi(&digits) != 42 || *digits != 'x')
        return false;
    if (zv_strnlen("abc", -1) != 3 || zv_strnlen("abc", 2) != 2)
        return false;
    char b[2] = {0, 0};
    zv_memset(b, 'm', 1);
    if (b[0] != 'm')
        return false;
    testing::internal::CaptureStdout();
    zv_putchar('x');
    zv_printf("%s", "y");
    return testing::internal::GetCapturedStdout() == "xy";
}

#define SKIP_WITHOUT_PEERS()                                                     \
    do {                                                                         \
        ASSERT_TRUE(support_peers_linked()) << "console or text routines broken"; \
    } while (0)
