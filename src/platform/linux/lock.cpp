/*
 * One run per adapter on Linux: an exclusive flock on the device's sysfs
 * configuration file, held from the bring-up to the end of the program (the
 * kernel drops it when the program ends, however it ends), or given back
 * earlier for an adapter the command does not work on.  Two runs on the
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
/* the descriptor holding the lock of each adapter record, -1 for none */
int g_lock_fds[ZV_MAX_ADAPTERS + 1];
bool g_lock_init = false;

void lock_table_init()
{
    if (g_lock_init)
        return;
    for (int& fd : g_lock_fds)
        fd = -1;
    g_lock_init = true;
}
}  // namespace

int tavit_adapter_lock(const char* config_path, const char* entry, unsigned index)
{
    (void)entry;
    lock_table_init();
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
    if (index >= sizeof(g_lock_fds) / sizeof(g_lock_fds[0])) {
        close(fd);   /* no such record: nothing is added under it */
        return 0;
    }
    tavit_adapter_unlock(index);
    g_lock_fds[index] = fd;
    return 0;
}

void tavit_adapter_unlock(unsigned index)
{
    lock_table_init();
    if (index < sizeof(g_lock_fds) / sizeof(g_lock_fds[0]) && g_lock_fds[index] >= 0) {
        close(g_lock_fds[index]);
        g_lock_fds[index] = -1;
    }
}

void tavit_adapter_unlock_all(void)
{
    for (unsigned i = 0; i < sizeof(g_lock_fds) / sizeof(g_lock_fds[0]); i++)
        tavit_adapter_unlock(i);
}

int tavit_platform_break_event(void)
{
    return 0;
}
