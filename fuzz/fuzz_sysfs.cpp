// The sysfs files the discovery code parses.
//
// Input: byte 0 picks the mode and variants, bytes 1-2 an offset, byte 3 a
// width, bytes 4-5 the length of the first part; the rest is cut into that
// first part and the second.
//  - mode 0: the first part is a `resource` file parsed into the BAR ranges,
//    the second a `config` file read and written at the offset and width;
//  - mode 1: pci_search over a fake device tree of one or two entries whose
//    `resource` and `config` files are the two parts, with no bring-up
//    routine and TAVIT_MEM_DEVICE naming a small regular file, so the BARs
//    it maps are windows of that file; then a configuration read and write
//    through pci_rw_cfg and the tear-down.
// Everything lives in a private directory; no real /dev/mem, no real sysfs.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "fuzz_common.h"
#include "platform/linux/linux_platform.h"
#include "platform/platform.h"
#include "tavit.h"

namespace {

std::string g_dir, g_res, g_cfg, g_tree;

void put(const std::string& path, const uint8_t* p, size_t n)
{
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) abort();
    if (n) fwrite(p, 1, n, f);
    fclose(f);
}

void put(const std::string& path, const char* text)
{
    put(path, reinterpret_cast<const uint8_t*>(text), strlen(text));
}

const char* const kEntries[] = {"0000:03:00.0", "0000:03:00.1", "0001:ff:1f.0", "03:00.0", "ffff:ff:ff.7"};

void make_entry(const std::string& name, const uint8_t* res, size_t res_n, const uint8_t* cfg, size_t cfg_n,
                bool vendor_ok)
{
    std::string d = g_tree + "/" + name;
    mkdir(d.c_str(), 0755);
    put(d + "/vendor", vendor_ok ? "0x1e7a\n" : "0x1e7\n");
    put(d + "/device", "0x7a13\n");
    put(d + "/resource", res, res_n);
    put(d + "/config", cfg, cfg_n);
}

void clear_tree()
{
    for (const char* e : kEntries) {
        std::string d = g_tree + "/" + e;
        for (const char* f : {"vendor", "device", "resource", "config"}) unlink((d + "/" + f).c_str());
        rmdir(d.c_str());
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    g_dir = fuzz::enter_private_dir();
    fuzz::quiet_stdout();
    g_res = g_dir + "/resource";
    g_cfg = g_dir + "/config";
    g_tree = g_dir + "/devices";
    mkdir(g_tree.c_str(), 0755);
    // the "physical memory": one page of a regular file
    std::vector<uint8_t> page(4096, 0x5A);
    put(g_dir + "/mem", page.data(), page.size());
    setenv("TAVIT_SYSFS_ROOT", g_tree.c_str(), 1);
    setenv("TAVIT_MEM_DEVICE", (g_dir + "/mem").c_str(), 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 6) return 0;
    uint8_t mode = data[0];
    uint32_t off = (uint32_t)data[1] << 8 | data[2];
    uint8_t width = data[3];
    size_t first = (size_t)(data[4] | data[5] << 8);
    data += 6;
    size -= 6;
    if (first > size) first = size;
    const uint8_t* res = data;
    const uint8_t* cfg = data + first;
    size_t cfg_n = size - first;

    if ((mode & 1) == 0) {
        put(g_res, res, first);
        put(g_cfg, cfg, cfg_n);
        static pci_dev_table_t rec;
        memset(&rec, 0, sizeof rec);
        rs_quota(&g_res[0], &rec);
        readConfig32(&g_cfg[0], off % 0x220);
        writeConfig32(&g_cfg[0], off % 0x220, 0xA5A5A5A5u, width % 6);
        return 0;
    }

    // mode 1: discovery over a fake tree
    clear_tree();
    make_entry(kEntries[(mode >> 1) % 5], res, first, cfg, cfg_n, !(mode & 0x40));
    if (mode & 0x80) make_entry(kEntries[(mode >> 4) % 5], cfg, cfg_n, res, first, true);

    pci_dev_header_t* ctx = static_cast<pci_dev_header_t*>(calloc(1, ZV_CONTEXT_SIZE));
    if (!ctx) return 0;
    pci_dev_detection_t det;
    memset(&det, 0, sizeof det);
    det.vendor_id = 0x1E7A;
    det.device_id = 0x7A13;
    det.project_major_type = MAJOR_TYPE_KORVU;
    det.func = nullptr;
    pci_dev_extra_detection_t ext;
    ext.sub_vendor_id = (width & 1) ? 0xFFFF : 0x1E7A;
    ext.sub_device_id = (width & 2) ? 0xFFFF : 0x7A13;
    pci_search(&det, (width & 4) ? &ext : nullptr, ctx);
    if (ctx->num > ZV_MAX_ADAPTERS) abort();
    for (unsigned a = 0; a < ctx->num; a++) {
        pci_dev_table_t* hba = &ctx->adapter[a];
        uint16_t len = (uint16_t)(off % 1025);
        std::vector<uint8_t> buf((len + 3u) & ~3u);
        pci_rw_cfg(hba, buf.data(), len, (uint16_t)(off & 0xFFF), 1, 4);
        uint8_t w[4] = {1, 2, 3, 4};
        pci_rw_cfg(hba, w, (uint16_t)(width % 6), (uint16_t)(off & 0xFFF), 0, (uint16_t)(width % 6));
    }
    if (ctx->num) unmap_pci_bar(ctx);
    free(ctx);
    return 0;
}
