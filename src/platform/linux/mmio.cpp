/*
 * Linux BAR mapping through the physical-memory device, and the register
 * primitives of the platform contract.
 *
 * TAVIT_MEM_DEVICE (a test setting, see pci_sysfs.cpp) names a file used in
 * place of /dev/mem; a regular file maps like memory, so the register
 * services can be exercised on one.  A BAR that reaches past the end of such
 * a file is refused.
 */
#ifndef _FILE_OFFSET_BITS
#define _FILE_OFFSET_BITS 64
#endif

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/linux/linux_platform.h"
#include "platform/platform.h"

static_assert(sizeof(off_t) == 8, "physical addresses above 2 GiB need a 64-bit file offset");

void* ioremap(unsigned long long iomem_base, unsigned long long iomem_size)
{
    /* A base without any of bits 31-16 is an I/O-port BAR or no BAR. */
    if ((iomem_base & 0xFFFF0000ull) == 0 || iomem_size == 0) return nullptr;

    int fd = open(tavit_mem_device(), O_RDWR | O_SYNC);
    if (fd < 0) {
        zv_printf("Cannot map to any memory BAR. Wrong (0)!\n");
        return nullptr;
    }
    unsigned long long page = (unsigned long long)sysconf(_SC_PAGESIZE);
    unsigned long long aligned = iomem_base & ~(page - 1);
    unsigned long long dist = iomem_base - aligned;
    unsigned long long span = iomem_size + dist;
    /* A regular file in place of the device ends somewhere: a window past
     * its end maps, but the first access there kills the program (SIGBUS). */
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
        (span < iomem_size || aligned > (unsigned long long)st.st_size ||
         span > (unsigned long long)st.st_size - aligned)) {
        close(fd);
        zv_printf("BAR mapping refused: 0x%llx bytes at 0x%llx reach beyond what %s holds.\n", iomem_size,
                  iomem_base, tavit_mem_device());
        zv_printf("Cannot map to any memory BAR. Wrong (1)!\n");
        return nullptr;
    }
    void* map = MAP_FAILED;
    if (span >= iomem_size && span <= (unsigned long long)SIZE_MAX)
        map = mmap(nullptr, (size_t)span, PROT_READ | PROT_WRITE, MAP_SHARED, fd, (off_t)aligned);
    close(fd);
    if (map == MAP_FAILED) {
        zv_printf("Cannot map to any memory BAR. Wrong (1)!\n");
        return nullptr;
    }
    return static_cast<uint8_t*>(map) + dist;
}

int tavit_bar_device_error(const char** device)
{
    *device = tavit_mem_device();
    int fd = open(*device, O_RDWR | O_SYNC);
    if (fd < 0)
        return errno;
    close(fd);
    return 0;
}

void io_unmap(void* bar, unsigned long long iomem_base, unsigned long long iomem_size)
{
    if (!bar) return;
    unsigned long long page = (unsigned long long)sysconf(_SC_PAGESIZE);
    unsigned long long dist = iomem_base - (iomem_base & ~(page - 1));
    uint8_t* start = static_cast<uint8_t*>(bar) - dist;
    if (munmap(start, (size_t)(iomem_size + dist)) != 0)
        zv_printf("cannot unmap address:%lx\n", (unsigned long)(uintptr_t)start);
}

/* ---- register primitives: one access of the named width at bar + off ---------- */

extern "C" uint8_t zv_mmio_read8(void* bar, uint32_t off)
{
    return *reinterpret_cast<volatile uint8_t*>(static_cast<uint8_t*>(bar) + off);
}

extern "C" uint16_t zv_mmio_read16(void* bar, uint32_t off)
{
    return *reinterpret_cast<volatile uint16_t*>(static_cast<uint8_t*>(bar) + off);
}

extern "C" uint32_t zv_mmio_read32(void* bar, uint32_t off)
{
    return *reinterpret_cast<volatile uint32_t*>(static_cast<uint8_t*>(bar) + off);
}

extern "C" void zv_mmio_write8(void* bar, uint32_t off, uint8_t val)
{
    *reinterpret_cast<volatile uint8_t*>(static_cast<uint8_t*>(bar) + off) = val;
}

extern "C" void zv_mmio_write16(void* bar, uint32_t off, uint16_t val)
{
    *reinterpret_cast<volatile uint16_t*>(static_cast<uint8_t*>(bar) + off) = val;
}

extern "C" void zv_mmio_write32(void* bar, uint32_t off, uint32_t val)
{
    *reinterpret_cast<volatile uint32_t*>(static_cast<uint8_t*>(bar) + off) = val;
}
