/*
 * Linux side of the platform contract: console output to standard output,
 * buffered files over stdio and the heap.
 */
#ifndef _FILE_OFFSET_BITS
#define _FILE_OFFSET_BITS 64   /* 64-bit file positions on i386 too */
#endif

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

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
    char* staged;   /* the temporary file of zv_fopen_staged, or null */
    char* target;   /* the name it takes at the end */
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
    zv_file_t* f = static_cast<zv_file_t*>(calloc(1, sizeof(zv_file_t)));
    if (!f)
        return nullptr;
    /* "wbx", "wx": a new file only (O_EXCL); fopen takes the 'x' as it is */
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
    if (f->staged) {
        unlink(f->staged);   /* closed without being put in place */
        free(f->staged);
        free(f->target);
    }
    free(f);
    return rc;
}

/* Staging is used for a name that is a regular file or no file yet; a
 * device, a pipe or a symbolic link is written directly (renaming over it
 * would replace the link or the device node itself). */
static bool stage_for(const char* path)
{
    struct stat st;
    if (lstat(path, &st) != 0)
        return errno == ENOENT;
    return S_ISREG(st.st_mode);
}

extern "C" zv_file_t* zv_fopen_staged(const char* path, const char* mode)
{
    if (!path || !mode || !*path)
        return nullptr;
    if (g_output_check && g_output_check(path) != 0)
        return nullptr;
    if (!stage_for(path))
        return zv_fopen(path, mode);

    size_t n = strlen(path);
    char* tmp = static_cast<char*>(malloc(n + sizeof(".tavit-XXXXXX")));
    char* target = strdup(path);
    zv_file_t* f = static_cast<zv_file_t*>(calloc(1, sizeof(zv_file_t)));
    int fd = -1;
    if (tmp && target && f) {
        memcpy(tmp, path, n);
        memcpy(tmp + n, ".tavit-XXXXXX", sizeof(".tavit-XXXXXX"));
        fd = mkstemp(tmp);
    }
    if (fd < 0) {
        /* no file can be made beside it (a directory without write access,
         * for instance): the name is written directly, as before */
        free(tmp);
        free(target);
        free(f);
        return zv_fopen(path, mode);
    }
    /* the permissions a new file gets, or those of the file it replaces */
    struct stat st;
    mode_t perm;
    if (stat(path, &st) == 0) {
        perm = st.st_mode & 07777;
    } else {
        mode_t mask = umask(0);
        umask(mask);
        perm = 0666 & ~mask;
    }
    fchmod(fd, perm);
    f->fp = fdopen(fd, mode[0] == 'w' && mode[1] == 'b' ? "wb" : "w");
    if (!f->fp) {
        close(fd);
        unlink(tmp);
        free(tmp);
        free(target);
        free(f);
        return nullptr;
    }
    f->staged = tmp;
    f->target = target;
    return f;
}

extern "C" int zv_fclose_staged(zv_file_t* f, int keep)
{
    if (!f)
        return -1;
    if (!f->staged)
        return fclose(f->fp) == 0 ? 0 : -1;
    int rc = 0;
    bool flushed = fflush(f->fp) == 0 && fsync(fileno(f->fp)) == 0;
    if (fclose(f->fp) != 0)
        flushed = false;
    if (keep) {
        if (!flushed) {
            zv_printf("The %s file can't be written.\n", f->target);
            rc = -1;
        } else if (rename(f->staged, f->target) != 0) {
            zv_printf("The %s file can't be put in place (%s).\n", f->target, strerror(errno));
            rc = -1;
        }
    }
    if (!keep || rc != 0)
        unlink(f->staged);
    free(f->staged);
    free(f->target);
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

extern "C" int zv_fseek(zv_file_t* f, int64_t offset, int whence)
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

extern "C" int zv_fcommit(zv_file_t* f)
{
    if (!f)
        return -1;
    if (fflush(f->fp) != 0)
        return -1;
    return fsync(fileno(f->fp)) == 0 ? 0 : -1;
}

extern "C" int zv_remove(const char* path)
{
    if (!path || !*path)
        return -1;
    return unlink(path) == 0 ? 0 : -1;
}

/* ---- the program's folders ------------------------------------------------------- */

/* TAVIT_DATA_FROM_BIN (set by the build) is the installed data folder as
 * seen from the installed program's folder, "../share/tavit" for the usual
 * layout: /usr/bin/tavit reads /usr/share/tavit/, /usr/local/bin/tavit
 * /usr/local/share/tavit/, whatever prefix the build was configured with. */
extern "C" int zv_data_folder(unsigned int index, char* buf, size_t size)
{
    if (!buf || size == 0 || index > 1)
        return -1;
    char dir[4096];
    ssize_t n = readlink("/proc/self/exe", dir, sizeof(dir) - 1);
    if (n <= 0)
        return -1;
    dir[n] = '\0';
    char* slash = strrchr(dir, '/');
    if (!slash)
        return -1;
    slash[1] = '\0';
    if (index == 1) {
#ifdef TAVIT_DATA_FROM_BIN
        const char* rel = TAVIT_DATA_FROM_BIN;
        for (; strncmp(rel, "../", 3) == 0; rel += 3) {
            size_t len = strlen(dir);
            if (len < 2)
                return -1;   /* above the root */
            dir[len - 1] = '\0';
            strrchr(dir, '/')[1] = '\0';
        }
        size_t len = strlen(dir);
        if (len + strlen(rel) + 2 > sizeof(dir))
            return -1;
        snprintf(dir + len, sizeof(dir) - len, "%s/", rel);
#else
        return -1;
#endif
    }
    if (strlen(dir) + 1 > size)
        return -1;
    memcpy(buf, dir, strlen(dir) + 1);
    return 0;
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
