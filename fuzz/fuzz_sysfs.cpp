// The sysfs files the discovery code parses: a `resource` file into the BAR
// ranges, a `config` file read and written at any offset and width.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "fuzz_common.h"
#include "platform/linux/linux_platform.h"
#include "tavit.h"

static std::string g_res, g_cfg;

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    std::string dir = fuzz::enter_private_dir();
    fuzz::quiet_stdout();
    g_res = dir + "/resource";
    g_cfg = dir + "/config";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 4) return 0;
    uint32_t off = (uint32_t)data[0] << 8 | data[1];
    uint8_t width = data[2];
    bool as_resource = data[3] & 1;
    FILE* f = fopen(as_resource ? g_res.c_str() : g_cfg.c_str(), "wb");
    if (!f) return 0;
    fwrite(data + 4, 1, size - 4, f);
    fclose(f);
    if (as_resource) {
        static pci_dev_table_t rec;
        memset(&rec, 0, sizeof rec);
        rs_quota(&g_res[0], &rec);
    } else {
        readConfig32(&g_cfg[0], off % 0x220);
        writeConfig32(&g_cfg[0], off % 0x220, 0xA5A5A5A5u, width % 6);
    }
    return 0;
}
