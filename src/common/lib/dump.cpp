/*
 * Memory dump formatter: an address column, sixteen byte positions per line
 * grouped into 8-, 16- or 32-bit units (most significant byte first, read
 * little-endian from the buffer) and a character column.
 */
#include "lib/support.h"

namespace {

const char k_header_8[] =
    "              00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 0123456789ABCDEF";
const char k_header_16[] =
    "              0100 0302 0504 0706 0908 0B0A 0D0C 0F0E 0123456789ABCDEF";
const char k_header_32[] =
    "              03020100 07060504 0B0A0908 0F0E0D0C 0123456789ABCDEF";

/* Printable characters only: a control character (0x14 to 0x1F, among them
 * Esc, and 0x7F) written to a terminal or a log would act instead of show. */
inline char dump_char(unsigned char b)
{
    return (b >= 0x20 && b < 0x7F) ? (char)b : '.';
}

/*
 * One line of the dump.  Byte position p (0..15) of the line holds
 * data[p - lead] when lead <= p < end; other positions are shown blank.
 * `unit_bytes` is 1, 2 or 4.  The character column shows a blank for each
 * position before `lead`, then the data bytes.
 */
void dump_line(uint32_t address, const unsigned char* data, uint32_t lead, uint32_t end,
               uint32_t unit_bytes)
{
    char line[96];
    char* p = line;
    p += zv_sprintf(p, "0x%08lX    ", (unsigned long)address);
    for (uint32_t unit = 0; unit < 16; unit += unit_bytes) {
        for (uint32_t k = unit_bytes; k-- > 0;) {
            uint32_t pos = unit + k;
            if (pos >= lead && pos < end) {
                p += zv_sprintf(p, "%02X", (unsigned int)data[pos - lead]);
            } else {
                *p++ = ' ';
                *p++ = ' ';
            }
        }
        *p++ = ' ';
    }
    for (uint32_t pos = 0; pos < lead; ++pos)
        *p++ = ' ';
    for (uint32_t pos = lead; pos < end; ++pos)
        *p++ = dump_char(data[pos - lead]);
    *p = '\0';
    zv_printf("%s\n", line);
}

} // namespace

int zv_mem_dump(unsigned char* addr, uint32_t file_offset, uint32_t show_start_offset, uint32_t size,
                unsigned char type_unit)
{
    uint32_t unit_bytes = 1;
    const char* header = nullptr;
    if (type_unit == 8) {
        header = k_header_8;
    } else if (type_unit == 16) {
        unit_bytes = 2;
        header = k_header_16;
    } else if (type_unit == 32) {
        unit_bytes = 4;
        header = k_header_32;
    }
    if (header && file_offset == 0)
        zv_printf("%s\n", header);
    if (size == 0)
        return 0;

    uint32_t base_address = show_start_offset + file_offset;
    uint32_t i = 0;
    uint32_t m = file_offset & 0xFu;
    if (unit_bytes > 1 && m != 0) {
        /* The first line is the aligned row that holds the first byte. */
        uint32_t end = (size < 16u - m) ? m + size : 16u;
        dump_line(base_address & ~0xFu, addr, m, end, unit_bytes);
        i = 16u - m;
    }
    while (i < size) {
        uint32_t n = (size - i < 16u) ? size - i : 16u;
        dump_line(base_address + i, addr + i, 0, n, unit_bytes);
        if (size - i <= 16u)
            break;
        i += 16u;
    }
    return 0;
}
