/*
 * Linux side of the platform contract: console output to standard output,
 * buffered files over stdio and the heap.
 */
#ifndef _FILE_OFFSET_BITS
#define _FILE_OFFSET_BITS 64   /* 64-bit file positions on i386 too */
#endif

#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/types.h>

#include "platform/linux/linux_platform.h"
#include "platform/platform.h"

/* ---- console ----------------------------------------------------------------- */

extern "C" int zv_vprintf(const char* fmt, va_list ap)
{
    return vfprintf(stdout, fmt, ap);
}

extern "C" int zv_printf(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = vfprintf(stdout, fmt, ap);
    va_end(ap);
    return n;
}

extern "C" int zv_puts(const char* line)
{
    if (fputs(line, stdout) == EOF)
        return EOF;
    return putchar('\n');
}

extern "C" int zv_putchar(int c)
{
    return putchar(c);
}

extern "C" void zv_flush(void)
{
    fflush(stdout);
}

/* ---- buffered files -------------------------------------------------------------- */

struct zv_file {
    FILE* fp;
};

static tavit_output_check_t g_output_check = nullptr;

void tavit_set_output_check(tavit_output_check_t check)
{
    g_output_check = check;
}

extern "C" zv_file_t* zv_fopen(const char* path, const char* mode)
{
    if (!path || !mode)
        return nullptr;
    if (g_output_check && mode[0] != 'r' && g_output_check(path) != 0)
        return nullptr;
    zv_file_t* f = static_cast<zv_file_t*>(malloc(sizeof(zv_file_t)));
    if (!f)
        return nullptr;
    f->fp = fopen(path, mode);
    if (!f->fp) {
        free(f);
        return nullptr;
    }
    /* a directory opens for reading but holds no bytes: it is no file here */
    struct stat st;
    if (fstat(fileno(f->fp), &st) == 0 && S_ISDIR(st.st_mode)) {
        fclose(f->fp);
        free(f);
        return nullptr;
    }
    return f;
}

extern "C" int zv_fclose(zv_file_t* f)
{
    if (!f)
        return EOF;
    int rc = fclose(f->fp);
    free(f);
    return rc;
}

extern "C" size_t zv_fread(void* buf, size_t size, size_t count, zv_file_t* f)
{
    if (!f)
        return 0;
    return fread(buf, size, count, f->fp);
}

extern "C" size_t zv_fwrite(const void* buf, size_t size, size_t count, zv_file_t* f)
{
    if (!f)
        return 0;
    return fwrite(buf, size, count, f->fp);
}

extern "C" int zv_fseek(zv_file_t* f, long offset, int whence)
{
    if (!f)
        return -1;
    int w = whence == ZV_SEEK_END ? SEEK_END : whence == ZV_SEEK_CUR ? SEEK_CUR : SEEK_SET;
    return fseeko(f->fp, (off_t)offset, w);
}

extern "C" int64_t zv_ftell(zv_file_t* f)
{
    if (!f)
        return -1;
    return (int64_t)ftello(f->fp);
}

extern "C" int zv_fprintf(zv_file_t* f, const char* fmt, ...)
{
    if (!f)
        return -1;
    va_list ap;
    va_start(ap, fmt);
    int n = vfprintf(f->fp, fmt, ap);
    va_end(ap);
    return n;
}

extern "C" int zv_fflush(zv_file_t* f)
{
    if (!f)
        return -1;
    return fflush(f->fp) == 0 ? 0 : -1;
}

/* ---- heap ---------------------------------------------------------------------- */

extern "C" void* zv_malloc(size_t size)
{
    return malloc(size);
}

extern "C" void zv_free(void* ptr)
{
    free(ptr);
}
