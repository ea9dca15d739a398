/*
 * One run per adapter on Linux: an exclusive flock on the device's sysfs
 * configuration file, held from the bring-up to the end of the program (the
 * kernel drops it when the program ends, however it ends).  Two runs on the
 * same controller would otherwise both program and erase its flash, and it
 * would end up holding neither image.
 */
#ifndef _FILE_OFFSET_BITS
#define _FILE_OFFSET_BITS 64
#endif
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "platform/linux/linux_platform.h"

namespace {
int g_lock_fds[ZV_MAX_ADAPTERS + 1];
int g_lock_count = 0;
}  // namespace

int tavit_adapter_lock(const char* config_path, const char* entry)
{
    (void)entry;
    int fd = open(config_path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;   /* nothing to lock: the bring-up reports what it cannot read */
    int rc;
    do {
        rc = flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        int busy = errno == EWOULDBLOCK;
        close(fd);
        return busy ? 1 : 0;   /* a file system without locks cannot tell */
    }
    if (g_lock_count < (int)(sizeof(g_lock_fds) / sizeof(g_lock_fds[0])))
        g_lock_fds[g_lock_count++] = fd;
    return 0;
}

void tavit_adapter_unlock_all(void)
{
    while (g_lock_count > 0)
        close(g_lock_fds[--g_lock_count]);
}

int tavit_platform_break_event(void)
{
    return 0;
}
