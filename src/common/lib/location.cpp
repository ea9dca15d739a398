/*
 * An adapter's PCI location as text, both ways.  Every command line the tool
 * prints for the user to run again names the adapter this way (-bdf), so
 * that it reaches the same board on a run with other ID filters, or with
 * another controller added or taken out: an adapter number would not.
 */
#include "lib/support.h"
#include "tavit.h"

unsigned zv_location_text(uint32_t domain, uint32_t bus, uint32_t dev, uint32_t func, char* buf, size_t size)
{
    if (size < ZV_LOCATION_SIZE) {
        if (size > 0)
            buf[0] = '\0';
        return 0;
    }
    bus &= 0xFFu;
    dev &= 0x1Fu;
    func &= 0x7u;
    int n = domain != 0 ? zv_sprintf(buf, "%04lx:%02lx:%02lx.%lx", (unsigned long)domain, (unsigned long)bus,
                                     (unsigned long)dev, (unsigned long)func)
                        : zv_sprintf(buf, "%02lx:%02lx.%lx", (unsigned long)bus, (unsigned long)dev,
                                     (unsigned long)func);
    return n > 0 ? (unsigned)n : 0;
}

unsigned zv_adapter_location(const pci_dev_table_t* hba, char* buf, size_t size)
{
    return zv_location_text(hba->domain, hba->bus, hba->dev, hba->func, buf, size);
}

/* Reads 1 to max_digits hexadecimal digits at *p, up to `max`, followed by
 * `sep`; advances *p past the separator. */
static bool read_field(const char** p, unsigned max_digits, uint32_t max, char sep, uint32_t* out)
{
    const char* s = *p;
    uint32_t v = 0;
    unsigned digits = 0;
    for (;; s++, digits++) {
        char c = *s;
        char l = (char)(c | 0x20);
        if (c >= '0' && c <= '9')
            c = (char)(c - '0');
        else if (l >= 'a' && l <= 'f')
            c = (char)(l - 'a' + 10);
        else
            break;
        if (digits == max_digits)
            return false;
        v = v << 4 | (uint32_t)c;
    }
    if (digits == 0 || v > max || *s != sep)
        return false;
    *out = v;
    *p = s + 1;
    return true;
}

int zv_location_parse(const char* text, uint32_t* domain, uint8_t* bus, uint8_t* dev, uint8_t* func)
{
    if (text == nullptr)
        return -1;
    /* two colons: the domain comes first */
    unsigned colons = 0;
    for (const char* q = text; *q; q++)
        colons += *q == ':';
    const char* p = text;
    uint32_t d = 0, b = 0, s = 0, f = 0;
    if (colons < 1 || colons > 2 || (colons == 2 && !read_field(&p, 8, 0xFFFFFFFFu, ':', &d)) ||
        !read_field(&p, 2, 0xFFu, ':', &b) || !read_field(&p, 2, 0x1Fu, '.', &s) || !read_field(&p, 1, 7u, '\0', &f))
        return -1;
    *domain = d;
    *bus = (uint8_t)b;
    *dev = (uint8_t)s;
    *func = (uint8_t)f;
    return 0;
}
