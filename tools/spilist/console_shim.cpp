// The few platform and support routines that the chip-list code needs,
// for a host program: console to standard output, no hardware.
#include <cstdarg>
#include <cstdio>

#include "platform/platform.h"
#include "zv_funs.h"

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

// The byte sum of the list page, modulo 256.
uint8_t zv_verify_checksum(uint8_t* address, uint32_t size)
{
    uint32_t sum = 0;
    for (uint32_t i = 0; i < size; i++)
        sum += address[i];
    return (uint8_t)sum;
}
