/*
 * Linux PCI discovery through sysfs and configuration-space access.
 *
 * The controllers are found by walking the kernel's PCI device directory,
 * matching each entry's `vendor` and `device` files and the subsystem IDs of
 * its configuration space against one detection row.  Configuration space is
 * read and written through the entry's `config` file.  The memory BARs are
 * mapped with ioremap (mmio.cpp on Linux; the emulator's platform supplies its
 * own), so this file is shared by tavit and tavit-sim.
 *
 * Test settings (read with secure_getenv, so ignored for set-id programs):
 *   TAVIT_SYSFS_ROOT   directory used in place of /sys/bus/pci/devices
 *   TAVIT_MEM_DEVICE   file used in place of /dev/mem (see mmio.cpp)
 */
/* 64-bit inode numbers and offsets on i386 too (readdir fails with EOVERFLOW
 * on a large inode number otherwise). */
#ifndef _FILE_OFFSET_BITS
#define _FILE_OFFSET_BITS 64
#endif
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "platform/linux/linux_platform.h"
#include "platform/platform.h"
#include "tavit.h"

#define SYSFS_PCI_DEVICES "/sys/bus/pci/devices"
#define CONFIG_IMAGE_SIZE 512u

const char* tavit_sysfs_root(void)
{
    const char* p = secure_getenv("TAVIT_SYSFS_ROOT");
    return (p && *p) ? p : SYSFS_PCI_DEVICES;
}

const char* tavit_mem_device(void)
{
    const char* p = secure_getenv("TAVIT_MEM_DEVICE");
    return (p && *p) ? p : "/dev/mem";
}

/* ---- device files the program cannot open ----------------------------------------- */

static bool g_told_sysfs = false;
static bool g_told_mem = false;

void tavit_access_hints_reset(void)
{
    g_told_sysfs = false;
    g_told_mem = false;
}

void tavit_access_hint(const char* path, int err, unsigned euid)
{
    if ((err == EACCES || err == EPERM) && euid != 0)
        zv_printf("Cannot open %s (%s): tavit needs root rights to reach the adapters; run it as root.\n", path,
                  strerror(err));
    else
        zv_printf("Cannot open %s (%s): the adapters behind it cannot be reached.\n", path, strerror(err));
}

/* True when the entry's file opens for reading; else its hint, once a run. */
static bool entry_file_opens(const char* path)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        close(fd);
        return true;
    }
    if (!g_told_sysfs)
        tavit_access_hint(path, errno, (unsigned)geteuid());
    g_told_sysfs = true;
    return false;
}

/* ---- sysfs fields ----------------------------------------------------------- */

int sysfs_check_field(char* path, const char* value, int size)
{
    FILE* fp = fopen(path, "rb");
    if (!fp) return -1;
    char line[128];
    memset(line, 0, sizeof(line));
    if (!fgets(line, sizeof(line), fp)) line[0] = '\0';
    fclose(fp);

    /* The kernel writes "0x" and lower-case digits. */
    size_t have = strlen(line);
    for (int i = 0; i < size; i++) {
        char want = value[i];
        if (want >= 'A' && want <= 'Z') want = (char)(want - 'A' + 'a');
        size_t pos = (size_t)i + 2;
        char got = pos < have ? line[pos] : '\0';
        if (got != want) return 1;
        if (want == '\0') break;
    }
    return 0;
}

/* One 18-character field of a resource line; a field without the "0x"
 * prefix is taken as 0 (no BAR). */
static uint64_t resource_field(const char* line, size_t from)
{
    char field[19];
    memset(field, 0, sizeof(field));
    size_t have = strlen(line);
    for (size_t i = 0; i < 18 && from + i < have; i++) field[i] = line[from + i];
    if (field[0] != '0' || (field[1] != 'x' && field[1] != 'X')) return 0;
    return strtoull(field + 2, nullptr, 16);
}

int rs_quota(char* path, void* hba_ptr)
{
    pci_dev_table_t* hba = static_cast<pci_dev_table_t*>(hba_ptr);
    FILE* fp = fopen(path, "rb");
    if (!fp) {
        fprintf(stderr, "cannot open %s\n", path);
        return -1;
    }
    for (int i = 0; i < 6; i++) {
        char line[256];
        memset(line, 0, sizeof(line));
        if (!fgets(line, sizeof(line), fp)) line[0] = '\0';
        hba->reg[i].start = resource_field(line, 0);
        hba->reg[i].end = resource_field(line, 19);
        hba->reg[i].len = hba->reg[i].end - hba->reg[i].start + 1;
    }
    fclose(fp);
    return 0;
}

/* ---- configuration space ------------------------------------------------------- */

/* Reads up to `want` bytes from offset 0; returns the count read. */
static size_t read_all(int fd, uint8_t* buf, size_t want)
{
    size_t got = 0;
    while (got < want) {
        ssize_t n = pread(fd, buf + got, want - got, (off_t)got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += (size_t)n;
    }
    return got;
}

uint32_t readConfig32(char* path, uint32_t tmp_off)
{
    /* The first 512 bytes form the image (bytes the file does not give read
     * as 0).  Bytes of a dword beyond the image are read from the file
     * itself; those the file does not hold read as 0xFF, as from an absent
     * register. */
    uint8_t image[CONFIG_IMAGE_SIZE];
    memset(image, 0, sizeof(image));
    int fd = open(path, O_RDONLY);
    if (fd < 0) {
        zv_printf("cannot open %s\n", path);
        return 0xFFFFFFFFu;
    }
    size_t got = read_all(fd, image, CONFIG_IMAGE_SIZE);
    if (got == 0) {
        close(fd);
        zv_printf("No reading any data.\n");
        return 0;
    }
    const uint64_t end = (uint64_t)tmp_off + 4;
    const uint64_t tail_off = tmp_off > CONFIG_IMAGE_SIZE ? tmp_off : CONFIG_IMAGE_SIZE;
    uint8_t tail[4];
    memset(tail, 0xFF, sizeof(tail));
    if (end > CONFIG_IMAGE_SIZE && got == CONFIG_IMAGE_SIZE) {
        size_t want = (size_t)(end - tail_off), n = 0;
        while (n < want) {
            ssize_t r = pread(fd, tail + n, want - n, (off_t)(tail_off + n));
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) break;
            n += (size_t)r;
        }
    }
    close(fd);
    uint32_t v = 0;
    for (int k = 0; k < 4; k++) {
        uint64_t off = (uint64_t)tmp_off + k;
        uint8_t b = off < CONFIG_IMAGE_SIZE ? image[off] : tail[off - tail_off];
        v |= (uint32_t)b << (8 * k);
    }
    return v;
}

uint32_t writeConfig32(char* path, uint32_t tmp_off, uint32_t value, uint8_t type)
{
    if (type != 1 && type != 2 && type != 4) {
        zv_printf("No this type(%d)\n", type);
        return 0xFFFFFFFFu;
    }
    int fd = open(path, O_RDWR);
    if (fd < 0) {
        zv_printf("cannot open %s\n", path);
        return 0xFFFFFFFFu;
    }
    /* Only the addressed bytes are written: writing back the whole image
     * would rewrite every register (write-one-to-clear status bits among
     * them) with the value just read. */
    uint8_t old[4];
    ssize_t held = pread(fd, old, type, (off_t)tmp_off);
    if (held != (ssize_t)type) {
        close(fd);
        zv_printf("Configuration write refused: offset 0x%lx (%d byte(s)) is beyond what %s holds.\n",
                  (unsigned long)tmp_off, type, path);
        return 0xFFFFFFFFu;
    }
    uint8_t bytes[4] = {(uint8_t)value, (uint8_t)(value >> 8), (uint8_t)(value >> 16), (uint8_t)(value >> 24)};
    ssize_t n;
    do {
        n = pwrite(fd, bytes, type, (off_t)tmp_off);
    } while (n < 0 && errno == EINTR);
    int err = errno;
    if (close(fd) != 0 && n == (ssize_t)type) {
        n = -1;
        err = errno;
    }
    if (n != (ssize_t)type) {
        zv_printf("Configuration write of %d byte(s) at offset 0x%lx of %s failed (%s).\n", type,
                  (unsigned long)tmp_off, path, n < 0 ? strerror(err) : "short write");
        return 0xFFFFFFFFu;
    }
    return 0;
}

/* ---- device walk ---------------------------------------------------------------- */

/* The 4-digit upper-case ID text the sysfs fields are compared with. */
static void id_text(char* buf, size_t size, uint16_t id)
{
    snprintf(buf, size, "%04X", (unsigned)id);
}

static void entry_path(char* buf, size_t size, const char* root, const char* entry, const char* file)
{
    snprintf(buf, size, "%s/%s/%s", root, entry, file);
}

/* True when the entry's device and vendor files hold the IDs. */
static bool entry_matches(const char* root, const char* entry, const char* vendor_id_str,
                          const char* device_id_str)
{
    char path[1024];
    entry_path(path, sizeof(path), root, entry, "device");
    if (sysfs_check_field(path, device_id_str, 4) != 0) return false;
    entry_path(path, sizeof(path), root, entry, "vendor");
    return sysfs_check_field(path, vendor_id_str, 4) == 0;
}

unsigned int pci_search(pci_dev_detection_t* det_info, pci_dev_extra_detection_t* ext_check,
                        pci_dev_header_t* pci_head)
{
    if (pci_head->num > ZV_MAX_ADAPTERS - 1) return ZV_ERR_NOMEM;

    const char* root = tavit_sysfs_root();
    DIR* dir = opendir(root);
    if (!dir) {
        zv_printf("cannot open %s\n", root);
        return ZV_ERR_INFO;
    }

    char vendor_id_str[10], device_id_str[10];
    id_text(vendor_id_str, sizeof(vendor_id_str), det_info->vendor_id);
    id_text(device_id_str, sizeof(device_id_str), det_info->device_id);

    /* The directory's order is not the bus order: the matches are taken in
     * PCI address order, so that adapter numbers follow lspci and do not
     * move between runs. */
    struct match_t {
        unsigned domain, bus, dev, func;
        std::string name;
    };
    std::vector<match_t> matches;
    struct dirent* de;
    while ((de = readdir(dir)) != nullptr) {
        const char* name = de->d_name;
        if (name[0] == '.') continue;
        if (!entry_matches(root, name, vendor_id_str, device_id_str)) continue;
        unsigned domain = 0, bus = 0, dev = 0, func = 0;
        if (sscanf(name, "%04x:%02x:%02x.%01x", &domain, &bus, &dev, &func) != 4) continue;
        if (func > 0) continue;
        matches.push_back(match_t{domain, bus, dev, func, name});
    }
    closedir(dir);
    std::sort(matches.begin(), matches.end(), [](const match_t& a, const match_t& b) {
        if (a.domain != b.domain) return a.domain < b.domain;
        if (a.bus != b.bus) return a.bus < b.bus;
        if (a.dev != b.dev) return a.dev < b.dev;
        return a.func < b.func;
    });

    char path[1024];
    for (const match_t& m : matches) {
        const char* name = m.name.c_str();
        unsigned domain = m.domain, bus = m.bus, dev = m.dev, func = m.func;

        pci_dev_table_t* hba = &pci_head->adapter[pci_head->num];
        /* without its resource and configuration files a controller cannot
         * be told apart from the one before it: it is not added */
        entry_path(path, sizeof(path), root, name, "config");
        if (!entry_file_opens(path)) continue;
        entry_path(path, sizeof(path), root, name, "resource");
        if (!entry_file_opens(path) || rs_quota(path, hba) != 0) continue;

        hba->upper_ptr = pci_head;
        hba->vendor_id = det_info->vendor_id;
        hba->device_id = det_info->device_id;
        hba->bus = (uint16_t)bus;
        hba->dev = (uint16_t)dev;
        hba->func = (uint16_t)func;
        hba->seg_num = (uint64_t)domain;
        hba->domain = (uint32_t)domain;
        hba->port_num = det_info->port_num;
        hba->major_type = det_info->project_major_type;
        hba->minor_type = det_info->project_minor_type;
        hba->init_adapter_func = det_info->func;
        hba->adapter_id = (uint8_t)pci_head->num;

        entry_path(path, sizeof(path), root, name, "config");
        for (int i = 0; i < 6; i++) hba->physical_bar[i] = readConfig32(path, 0x10 + 4 * i) & ~0xFu;
        uint32_t sub = readConfig32(path, 0x2C);
        hba->subvendor_id = (uint16_t)(sub & 0xFFFF);
        hba->subdevice_id = (uint16_t)(sub >> 16);

        if (ext_check) {
            if (ext_check->sub_vendor_id != 0xFFFF && ext_check->sub_vendor_id != hba->subvendor_id) continue;
            if (ext_check->sub_device_id != 0xFFFF && ext_check->sub_device_id != hba->subdevice_id) continue;
        }

        hba->classcode_revid = readConfig32(path, 0x08);

        /* Dword 0x80: link control / link status of the supported controllers;
         * bits 19-16 are the current link speed, 1 = 2.5 GT/s. */
        if (((readConfig32(path, 0x80) >> 16) & 0xF) == 1)
            zv_printf("WARNING!!!\nThis adapter support negotiated link speed is PCI Gen 2, but current run at "
                      "PCI Gen 1.\n");

        /* a device that cannot be opened is told once, not once per BAR */
        bool has_bar = false;
        for (int i = 0; i < 6; i++)
            if (hba->reg[i].start != 0 && hba->reg[i].end != 0) has_bar = true;
        const char* device = nullptr;
        int err = has_bar ? tavit_bar_device_error(&device) : 0;
        if (err != 0) {
            if (!g_told_mem) tavit_access_hint(device, err, (unsigned)geteuid());
            g_told_mem = true;
            for (int i = 0; i < 6; i++) hba->bar[i] = nullptr;
            return ZV_ERR_WRITE;
        }

        int map_flag = 0;
        for (int i = 0; i < 6; i++) {
            hba->bar[i] = nullptr;
            if (hba->reg[i].start != 0 && hba->reg[i].end != 0) {
                hba->bar[i] = ioremap(hba->reg[i].start, hba->reg[i].len);
                if (hba->bar[i]) map_flag++;
            }
        }
        if (map_flag == 0) {
            zv_printf("Cannot map to any memory BAR.\n");
            return ZV_ERR_WRITE;
        }

        hba->pci_io_ptr = nullptr;
        /* one run per adapter: a busy one keeps its number but is not
         * brought up (its registers and flash belong to the other run) */
        entry_path(path, sizeof(path), root, name, "config");
        hba->busy = tavit_adapter_lock(path, name, pci_head->num) == 0 ? 0 : 1;
        hba->released = 0;
        if (det_info->func && !hba->busy) det_info->func(hba);

        pci_head->num++;
        if (pci_head->num > ZV_MAX_ADAPTERS - 1) return ZV_ERR_NOMEM;
    }
    return ZV_OK;
}

void pci_release_adapter(pci_dev_table_t* hba)
{
    if (!hba->busy)
        tavit_adapter_unlock(hba->adapter_id);
}

unsigned int unmap_pci_bar(pci_dev_header_t* pci_head)
{
    tavit_adapter_unlock_all();
    tavit_access_hints_reset();
    if (pci_head->num == 0) return ZV_ERR_NOUNMAP;
    for (unsigned a = 0; a < pci_head->num; a++) {
        pci_dev_table_t* hba = &pci_head->adapter[a];
        for (int i = 0; i < 6; i++) {
            if (!hba->bar[i]) continue;
            io_unmap(hba->bar[i], hba->reg[i].start, hba->reg[i].len);
            hba->bar[i] = nullptr;
        }
    }
    return ZV_OK;
}

unsigned int pci_rw_cfg(const void* hba_ptr, const void* buf, uint16_t len, uint16_t offset, uint16_t mode,
                        uint16_t width)
{
    /* sysfs config reads are dword reads whatever the command's width */
    (void)width;
    const pci_dev_table_t* hba = static_cast<const pci_dev_table_t*>(hba_ptr);
    const char* root = tavit_sysfs_root();
    DIR* dir = opendir(root);
    if (!dir) {
        zv_printf("cannot open %s\n", root);
        return ZV_ERR_INFO;
    }
    char vendor_id_str[10], device_id_str[10];
    id_text(vendor_id_str, sizeof(vendor_id_str), hba->vendor_id);
    id_text(device_id_str, sizeof(device_id_str), hba->device_id);

    char path[1024];
    struct dirent* de;
    while ((de = readdir(dir)) != nullptr) {
        const char* name = de->d_name;
        if (name[0] == '.') continue;
        if (!entry_matches(root, name, vendor_id_str, device_id_str)) continue;
        int domain = 0, bus = 0, dev = 0, func = 0;
        if (sscanf(name, "%04x:%02x:%02x.%01x", &domain, &bus, &dev, &func) != 4) continue;
        if (func > 0) continue;
        if ((uint64_t)(unsigned)domain != hba->seg_num || bus != hba->bus || dev != hba->dev || func != hba->func)
            continue;

        entry_path(path, sizeof(path), root, name, "config");
        if (mode == 1) {
            uint8_t* out = static_cast<uint8_t*>(const_cast<void*>(buf));
            for (uint32_t i = 0; i < len; i += 4) {
                uint32_t v = readConfig32(path, (uint32_t)offset + i);
                out[i] = (uint8_t)v;
                out[i + 1] = (uint8_t)(v >> 8);
                out[i + 2] = (uint8_t)(v >> 16);
                out[i + 3] = (uint8_t)(v >> 24);
            }
        } else {
            const uint8_t* in = static_cast<const uint8_t*>(buf);
            uint32_t v = (uint32_t)in[0];
            if (len >= 2) v |= (uint32_t)in[1] << 8;
            if (len >= 4) v |= ((uint32_t)in[2] << 16) | ((uint32_t)in[3] << 24);
            writeConfig32(path, offset, v, (uint8_t)(len <= 4 ? len : 0));
        }
        break;
    }
    closedir(dir);
    return ZV_OK;
}
