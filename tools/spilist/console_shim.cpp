// The few platform and support routines that the chip-list code needs,
// for a host program: console to standard output, no hardware.
#include <cstdarg>
#include <cstdio>

#include "family/family.h"
#include "platform/platform.h"
#include "lib/support.h"

extern "C" int zv_printf(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = std::vprintf(fmt, ap);
    va_end(ap);
    return n;
}

extern "C" void uefi_stall_micro_second(unsigned long) {}
extern "C" void uefi_stall_milli_second(unsigned long) {}
// No hardware to wait for: a clock that moves a microsecond per read ends
// any wait.
extern "C" uint64_t zv_clock_us(void)
{
    static uint64_t reads = 0;
    return ++reads;
}

// The byte sum of the list page, modulo 256.
uint8_t zv_verify_checksum(uint8_t* address, uint32_t size)
{
    uint32_t sum = 0;
    for (uint32_t i = 0; i < size; i++)
        sum += address[i];
    return (uint8_t)sum;
}

// No controller here: every adapter is of no family.  The engine code is
// linked in with the identification but never runs.
const zv_family_t* zv_family(const void*)
{
    static const zv_spi_engine_t engine = {};
    static const zv_family_t none = {MAJOR_TYPE_OTHERS, MINOR_TYPE_OTHERS_NONE, ZV_NO_BAR, ZV_NO_BAR,
                                     DEVICE_ITEM_SPIFLASH, 0, nullptr, nullptr, &engine, nullptr, nullptr,
                                     nullptr, nullptr, nullptr, 0, nullptr};
    return &none;
}
