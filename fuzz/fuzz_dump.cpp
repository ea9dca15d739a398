// The dump formatter over arbitrary bytes, offsets, sizes and unit widths.
#include <string.h>

#include <vector>

#include "fuzz_common.h"
#include "lib/support.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::quiet_stdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 10) return 0;
    uint32_t file_offset, show;
    memcpy(&file_offset, data, 4);
    memcpy(&show, data + 4, 4);
    uint8_t unit = data[8];
    uint8_t sel = data[9];
    // the callers' units plus odd ones; the dumped range is what the buffer holds
    static const uint8_t units[] = {8, 16, 32, 0, 7, 64};
    if (sel & 0x80) unit = units[sel % sizeof units];
    std::vector<uint8_t> buf(data + 10, data + size);
    if (sel & 0x40) file_offset &= 0xF;   // the callers' range of offsets, mostly
    zv_mem_dump(buf.data(), file_offset, show, (uint32_t)buf.size(), unit);
    return 0;
}
