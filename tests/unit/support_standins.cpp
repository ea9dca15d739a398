// Working stand-ins for routines of other modules that the support tests go
// through (console output, heap, three text routines), for a build of this
// branch alone: configure with -DCMAKE_CXX_FLAGS=-DTAVIT_SUPPORT_STANDINS.
// Without that (the normal build) this file is empty and the tests use the
// real modules; they skip themselves while only placeholders are linked.
#ifdef TAVIT_SUPPORT_STANDINS
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "zv_funs.h"

#pragma GCC diagnostic ignored "-Wformat-nonliteral"

extern "C" int zv_vprintf(const char* fmt, va_list ap)
{
    return vprintf(fmt, ap);
}

extern "C" int zv_printf(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = vprintf(fmt, ap);
    va_end(ap);
    return n;
}

extern "C" int zv_puts(const char* line)
{
    return puts(line);
}

extern "C" int zv_putchar(int c)
{
    return putchar(c);
}

extern "C" void zv_flush(void)
{
    fflush(stdout);
}

extern "C" void* zv_malloc(size_t size)
{
    return malloc(size);
}

extern "C" void zv_free(void* ptr)
{
    free(ptr);
}

int skip_atoi(const char** s)
{
    int v = 0;
    while (**s >= '0' && **s <= '9')
        v = v * 10 + *((*s)++) - '0';
    return v;
}

int zv_strnlen(const char* s, int count)
{
    int n = 0;
    while (s[n] && (count < 0 || n < count))
        n++;
    return n;
}

void* zv_memset(void* s, char c, unsigned long n)
{
    return memset(s, c, n);
}

#endif
