/*
 * The DOS run-time of TAVIT.EXE: console, keys, clock, buffered files over
 * INT 21h, the heap in the DOS memory above the data segment, the command
 * line, and the few routines the compiler calls on its own.
 *
 * Heap blocks lie above the first 64 KiB of DS; they are reached through the
 * 4 GiB limit the flat set-up gives DS and ES.  DOS itself only sees 16-bit
 * offsets, so every buffer handed to DOS is passed as the segment:offset of
 * its linear address (all of our memory lies below 1 MiB).
 */
#include "dos_platform.h"
#include "platform/platform.h"
#include "lib/support.h"

extern "C" {
uint16_t g_psp_seg;
uint16_t g_mem_top_seg;
uint8_t g_cmd_tail[128];
uint16_t g_data_seg;
}

/* ---- DOS calls --------------------------------------------------------------------------------- */

/* Read (3Fh) or write (40h) of n bytes at a linear address below 1 MiB.
 * Returns the count moved, or -1 (DOS error). */
static long dos_xfer(uint8_t fn, uint16_t handle, uint32_t lin, uint16_t n)
{
    uint16_t seg = (uint16_t)(lin >> 4);
    uint16_t off = (uint16_t)(lin & 15u);
    uint16_t ax = (uint16_t)(fn << 8);
    uint8_t cf;
    __asm__ volatile("pushw %%ds\n\t"
                     "movw %[seg], %%ds\n\t"
                     "int $0x21\n\t"
                     "popw %%ds\n\t"
                     "setc %[cf]"
                     : "+a"(ax), [cf] "=r"(cf)
                     : "b"(handle), "c"(n), "d"(off), [seg] "S"(seg)
                     : "cc", "memory");
    return cf ? -1 : (long)ax;
}

void dos_write_raw(const char* s, unsigned n)
{
    while (n > 0) {
        uint16_t part = n > 0x8000u ? 0x8000u : (uint16_t)n;
        long w = dos_xfer(0x40, 1, dos_linear(s), part);
        if (w <= 0)
            return;
        s += w;
        n -= (unsigned)w;
    }
}

/* Open (3Dh, read-only) or create (3Ch); the handle or -1. */
static int dos_open(const char* path, bool create)
{
    char name[128];
    unsigned k = 0;
    for (; path[k] && k < sizeof(name) - 1; ++k)
        name[k] = path[k];
    if (path[k])
        return -1;
    name[k] = 0;
    uint16_t ax = create ? 0x3C00 : 0x3D00;
    uint8_t cf;
    __asm__ volatile("int $0x21\n\tsetc %[cf]"
                     : "+a"(ax), [cf] "=r"(cf)
                     : "c"(0), "d"(name)
                     : "cc", "memory");
    return cf ? -1 : (int)ax;
}

static int dos_close_handle(uint16_t handle)
{
    uint16_t ax = 0x3E00;
    uint8_t cf;
    __asm__ volatile("int $0x21\n\tsetc %[cf]" : "+a"(ax), [cf] "=r"(cf) : "b"(handle) : "cc", "memory");
    return cf ? -1 : 0;
}

/* Moves the file pointer (42h); the new position or -1. */
static long dos_lseek(uint16_t handle, long offset, uint8_t whence)
{
    uint16_t ax = (uint16_t)(0x4200 | whence);
    uint16_t dx = (uint16_t)offset;
    uint16_t cx = (uint16_t)((unsigned long)offset >> 16);
    uint8_t cf;
    __asm__ volatile("int $0x21\n\tsetc %[cf]"
                     : "+a"(ax), "+d"(dx), [cf] "=r"(cf)
                     : "b"(handle), "c"(cx)
                     : "cc", "memory");
    if (cf)
        return -1;
    return (long)(((unsigned long)dx << 16) | ax);
}

/* ---- console ------------------------------------------------------------------------------------ */

/* Standard output is a text stream: "\n" goes out as CR LF. */
static char g_con_buf[256];
static unsigned g_con_len;

extern "C" void zv_flush(void)
{
    if (g_con_len) {
        dos_write_raw(g_con_buf, g_con_len);
        g_con_len = 0;
    }
}

static void con_put(char c)
{
    if (g_con_len + 2 > sizeof(g_con_buf))
        zv_flush();
    if (c == '\n')
        g_con_buf[g_con_len++] = '\r';
    g_con_buf[g_con_len++] = c;
    if (c == '\n')
        zv_flush();
}

extern "C" int zv_putchar(int c)
{
    con_put((char)c);
    return (unsigned char)c;
}

/* Every message goes through the paged writer. */
extern "C" int zv_vprintf(const char* fmt, va_list ap)
{
    return str_vprintf(fmt, ap);
}

extern "C" int zv_printf(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = zv_vprintf(fmt, ap);
    va_end(ap);
    return n;
}

extern "C" int zv_puts(const char* line)
{
    for (; *line; ++line)
        con_put(*line);
    con_put('\n');
    return 0;
}

/* ---- keys and clock ---------------------------------------------------------------------------- */

extern "C" char zv_getch(void)
{
    zv_flush();
    uint16_t ax = 0x0800;
    __asm__ volatile("int $0x21" : "+a"(ax) : : "cc", "memory");
    return (char)(ax & 0xFF);
}

extern "C" int kbhit(void)
{
    zv_flush();
    uint16_t ax = 0x0B00;
    __asm__ volatile("int $0x21" : "+a"(ax) : : "cc", "memory");
    return (ax & 0xFF) != 0 ? 1 : 0;
}

/* IOCTL device information (4400h) of a handle: a device (bit 7) that is
 * the console's input (bit 0) or output (bit 1).  Asked once per handle. */
static int g_console[2] = {-1, -1};

extern "C" int zv_is_console(int which)
{
    int h = which == 0 ? 0 : 1;
    if (g_console[h] < 0) {
        uint16_t ax = 0x4400;
        uint16_t dx = 0;
        uint8_t cf;
        __asm__ volatile("int $0x21\n\tsetc %[cf]"
                         : "+a"(ax), "=d"(dx), [cf] "=r"(cf)
                         : "b"((uint16_t)h)
                         : "cc", "memory");
        g_console[h] = !cf && (dx & 0x80u) && (dx & (h == 0 ? 0x01u : 0x02u)) ? 1 : 0;
    }
    return g_console[h];
}

/* Input that is not the console (TAVIT < ANSWERS.TXT) is read as lines
 * through the handle; a Ctrl-Z ends it as DOS text files end. */
extern "C" int zv_read_answer(char* buf, unsigned size)
{
    if (zv_is_console(0)) {
        buf[0] = zv_getch();
        buf[1] = 0;
        return 1;
    }
    zv_flush();
    static bool ended = false;
    unsigned n = 0;
    bool any = false;
    while (!ended) {
        char c = 0;
        long got = dos_xfer(0x3F, 0, dos_linear(&c), 1);
        if (got != 1 || c == 0x1A) {
            ended = true;
            break;
        }
        any = true;
        if (c == '\n')
            break;
        if (c != '\r' && n + 1 < size)
            buf[n++] = c;
    }
    buf[n] = 0;
    return any ? (int)n : -1;
}

extern "C" int zv_get_execution_break(void)
{
    if (!zv_is_console(0) || !kbhit())
        return 0;
    return zv_getch() == 27 ? 1 : 0;
}

extern "C" int zv_no_waiting_get(void)
{
    if (!kbhit())
        return -1;
    return (unsigned char)zv_getch();
}

extern "C" uint32_t zv_get_current_time_per_seconds(void)
{
    uint16_t ax = 0, cx, dx;
    __asm__ volatile("int $0x1a" : "+a"(ax), "=c"(cx), "=d"(dx) : : "cc", "memory");
    return dos_ticks_to_seconds(((uint32_t)cx << 16) | dx);
}

/* ---- heap ------------------------------------------------------------------------------------------- */

/* First fit over one list of blocks in address order; each block starts
 * with its header, sizes are multiples of 16. */
struct heap_block {
    uint32_t size;   /* bytes, header included */
    uint32_t used;
    heap_block* next;
    uint32_t pad;
};
static_assert(sizeof(heap_block) == 16, "heap header is one paragraph");

static heap_block* g_heap;

extern "C" void dos_heap_init(uint32_t lo, uint32_t hi)
{
    g_heap = nullptr;
    lo = (lo + 15u) & ~15u;
    hi &= ~15u;
    if (hi <= lo || hi - lo < 2 * sizeof(heap_block))
        return;
    g_heap = reinterpret_cast<heap_block*>((uintptr_t)lo);
    g_heap->size = hi - lo;
    g_heap->used = 0;
    g_heap->next = nullptr;
}

extern "C" void* zv_malloc(size_t size)
{
    if (size == 0)
        size = 1;
    if (size > 0xFFFFF)   /* more than all of conventional memory */
        return nullptr;
    uint32_t need = ((uint32_t)size + sizeof(heap_block) + 15u) & ~15u;
    for (heap_block* b = g_heap; b; b = b->next) {
        if (b->used || b->size < need)
            continue;
        if (b->size - need >= 2 * sizeof(heap_block)) {
            heap_block* rest = reinterpret_cast<heap_block*>(reinterpret_cast<uint8_t*>(b) + need);
            rest->size = b->size - need;
            rest->used = 0;
            rest->next = b->next;
            b->size = need;
            b->next = rest;
        }
        b->used = 1;
        return b + 1;
    }
    return nullptr;
}

extern "C" void zv_free(void* ptr)
{
    if (!ptr)
        return;
    heap_block* blk = static_cast<heap_block*>(ptr) - 1;
    blk->used = 0;
    /* merge every run of free neighbours */
    for (heap_block* b = g_heap; b; b = b->next) {
        while (!b->used && b->next && !b->next->used) {
            b->size += b->next->size;
            b->next = b->next->next;
        }
    }
}

/* ---- files ------------------------------------------------------------------------------------------- */

#define ZV_FILE_BUF 512u

struct zv_file {
    uint16_t handle;
    uint8_t text;      /* "w": "\n" written as CR LF */
    uint8_t writing;
    uint8_t failed;    /* a write did not reach the disk */
    uint16_t len;      /* bytes waiting in buf */
    char buf[ZV_FILE_BUF];
};

static bool is_sep(char c) { return c == '\\' || c == '/' || c == ':'; }

extern "C" int dos_name_is_83(const char* path)
{
    const char* base = path;
    for (const char* p = path; *p; ++p)
        if (is_sep(*p))
            base = p + 1;
    unsigned stem = 0, ext = 0;
    bool dot = false;
    for (const char* p = base; *p; ++p) {
        if (*p == '.') {
            if (dot)
                return 0;
            dot = true;
        } else if ((unsigned char)*p <= ' ' || *p == '*' || *p == '?') {
            return 0;
        } else if (dot) {
            ext++;
        } else {
            stem++;
        }
    }
    return stem >= 1 && stem <= 8 && ext <= 3;
}

static int file_push(zv_file_t* f)
{
    uint16_t done = 0;
    while (done < f->len) {
        long w = dos_xfer(0x40, f->handle, dos_linear(f->buf + done), (uint16_t)(f->len - done));
        if (w <= 0) {   /* an error, or the disk is full */
            f->failed = 1;
            f->len = 0;
            return -1;
        }
        done = (uint16_t)(done + w);
    }
    f->len = 0;
    return 0;
}

extern "C" zv_file_t* zv_fopen(const char* path, const char* mode)
{
    if (!path || !mode || !dos_name_is_83(path))
        return nullptr;
    bool write = mode[0] == 'w';
    if (!write && mode[0] != 'r')
        return nullptr;
    zv_file_t* f = static_cast<zv_file_t*>(zv_malloc(sizeof(zv_file_t)));
    if (!f)
        return nullptr;
    int h = dos_open(path, write);
    if (h < 0) {
        zv_free(f);
        return nullptr;
    }
    f->handle = (uint16_t)h;
    f->writing = write;
    f->text = write && mode[1] != 'b';
    f->failed = 0;
    f->len = 0;
    return f;
}

extern "C" int zv_fflush(zv_file_t* f)
{
    if (!f)
        return -1;
    if (f->writing && f->len && file_push(f) != 0)
        return -1;
    return f->failed ? -1 : 0;
}

extern "C" int zv_fclose(zv_file_t* f)
{
    if (!f)
        return -1;
    int rc = zv_fflush(f);
    if (dos_close_handle(f->handle) != 0)
        rc = -1;
    zv_free(f);
    return rc;
}

extern "C" size_t zv_fread(void* buf, size_t size, size_t count, zv_file_t* f)
{
    if (!f || f->writing || size == 0)
        return 0;
    uint32_t want = (uint32_t)size * (uint32_t)count;
    if (count && want / count != size)
        return 0;
    uint32_t got = 0;
    uint32_t lin = dos_linear(buf);
    while (got < want) {
        uint32_t left = want - got;
        uint16_t part = left > 0x8000u ? 0x8000u : (uint16_t)left;
        long r = dos_xfer(0x3F, f->handle, lin + got, part);
        if (r <= 0)
            break;
        got += (uint32_t)r;
        if ((uint32_t)r < part)
            break;
    }
    return got / size;
}

extern "C" size_t zv_fwrite(const void* buf, size_t size, size_t count, zv_file_t* f)
{
    if (!f || !f->writing || size == 0)
        return 0;
    const char* p = static_cast<const char*>(buf);
    uint32_t total = (uint32_t)size * (uint32_t)count;
    for (uint32_t i = 0; i < total; ++i) {
        if (f->len + 2 > ZV_FILE_BUF && file_push(f) != 0)
            return i / size;
        if (f->text && p[i] == '\n')
            f->buf[f->len++] = '\r';
        f->buf[f->len++] = p[i];
    }
    return f->failed ? 0 : count;
}

extern "C" int zv_fseek(zv_file_t* f, long offset, int whence)
{
    if (!f || (f->writing && zv_fflush(f) != 0))
        return -1;
    uint8_t w = whence == ZV_SEEK_END ? 2 : whence == ZV_SEEK_CUR ? 1 : 0;
    return dos_lseek(f->handle, offset, w) < 0 ? -1 : 0;
}

extern "C" int64_t zv_ftell(zv_file_t* f)
{
    if (!f || (f->writing && zv_fflush(f) != 0))
        return -1;
    long pos = dos_lseek(f->handle, 0, 1);
    return pos < 0 ? -1 : (int64_t)(unsigned long)pos;
}

/* DOS cannot rename over an existing name, so an output file is written in
 * place: it is still created only when its command runs, but a command that
 * fails half way leaves what it wrote. */
extern "C" zv_file_t* zv_fopen_staged(const char* path, const char* mode)
{
    return zv_fopen(path, mode);
}

extern "C" int zv_fclose_staged(zv_file_t* f, int keep)
{
    return zv_fclose(f) == 0 ? 0 : -1;
}

extern "C" int zv_fprintf(zv_file_t* f, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = zv_vsprintf(nullptr, fmt, ap);
    va_end(ap);
    char* text = static_cast<char*>(zv_malloc((size_t)n + 1));
    if (!text)
        return -1;
    va_start(ap, fmt);
    zv_vsprintf(text, fmt, ap);
    va_end(ap);
    size_t w = zv_fwrite(text, 1, (size_t)n, f);
    zv_free(text);
    return w == (size_t)n ? n : -1;
}

/* ---- command line ------------------------------------------------------------------------------------ */

extern "C" int dos_build_argv(const uint8_t* tail, char* store, unsigned store_size, char** argv, int max_args)
{
    static char prog[] = "TAVIT";
    int argc = 0;
    argv[argc++] = prog;
    unsigned len = tail[0] > 127 ? 127 : tail[0];
    const uint8_t* p = tail + 1;
    unsigned used = 0;
    unsigned i = 0;
    while (i < len && p[i] != '\r') {
        while (i < len && (p[i] == ' ' || p[i] == '\t'))
            ++i;
        if (i >= len || p[i] == '\r')
            break;
        if (argc >= max_args - 1)
            break;
        argv[argc++] = store + used;
        while (i < len && p[i] != ' ' && p[i] != '\t' && p[i] != '\r' && used + 1 < store_size)
            store[used++] = (char)p[i++];
        store[used++] = 0;
    }
    argv[argc] = nullptr;
    return argc;
}

/* ---- routines the compiler calls ------------------------------------------------------------------------- */

extern "C" void* memcpy(void* d, const void* s, size_t n)
{
    char* p = static_cast<char*>(d);
    const char* q = static_cast<const char*>(s);
    while (n--)
        *p++ = *q++;
    return d;
}

extern "C" void* memmove(void* d, const void* s, size_t n)
{
    char* p = static_cast<char*>(d);
    const char* q = static_cast<const char*>(s);
    if (p < q) {
        while (n--)
            *p++ = *q++;
    } else {
        p += n;
        q += n;
        while (n--)
            *--p = *--q;
    }
    return d;
}

extern "C" void* memset(void* d, int c, size_t n)
{
    char* p = static_cast<char*>(d);
    while (n--)
        *p++ = (char)c;
    return d;
}

extern "C" int memcmp(const void* a, const void* b, size_t n)
{
    const unsigned char* p = static_cast<const unsigned char*>(a);
    const unsigned char* q = static_cast<const unsigned char*>(b);
    for (; n; --n, ++p, ++q)
        if (*p != *q)
            return *p - *q;
    return 0;
}

/* 64-bit unsigned division by shifting and subtracting: only 32-bit
 * operations, so it runs on any 386 in 16-bit code. */
static uint64_t udivmod64(uint64_t n, uint64_t d, uint64_t* rem)
{
    if (d == 0) {   /* the callers never divide by zero; keep it harmless */
        if (rem)
            *rem = 0;
        return ~(uint64_t)0;
    }
    uint64_t q = 0, r = 0;
    for (int bit = 63; bit >= 0; --bit) {
        uint64_t carry = r >> 63;
        r = (r << 1) | ((n >> bit) & 1u);
        if (carry || r >= d) {
            r -= d;
            q |= (uint64_t)1 << bit;
        }
    }
    if (rem)
        *rem = r;
    return q;
}

extern "C" uint64_t __udivdi3(uint64_t n, uint64_t d) { return udivmod64(n, d, nullptr); }

extern "C" uint64_t __umoddi3(uint64_t n, uint64_t d)
{
    uint64_t r;
    udivmod64(n, d, &r);
    return r;
}

typedef void (*init_fn)(void);
extern "C" init_fn __init_array_start[], __init_array_end[];

extern "C" void dos_run_constructors(void)
{
    for (init_fn* f = __init_array_start; f < __init_array_end; ++f)
        (*f)();
}
