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
    dos_flat_refresh();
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

/* Registers of one INT 21h call made with DS = ES = the data segment (so
 * DX and DI point at data below 64 KiB: locals or globals, never the heap).
 * False when DOS set the carry; ax then holds the error code. */
struct dos_regs {
    uint16_t ax, bx, cx, dx, di;
};

static bool dos_call(dos_regs* r)
{
    uint16_t ax = r->ax, bx = r->bx, cx = r->cx, dx = r->dx, di = r->di;
    bool cf;
    __asm__ volatile("int $0x21"
                     : "+a"(ax), "+b"(bx), "+c"(cx), "+d"(dx), "+D"(di), "=@ccc"(cf)
                     :
                     : "memory");
    dos_flat_refresh();
    r->ax = ax;
    r->bx = bx;
    r->cx = cx;
    r->dx = dx;
    r->di = di;
    return !cf;
}

#define DOS_NAME_MAX 128u
#define DOS_ERR_FILE_NOT_FOUND 2u
#define DOS_ERR_FILE_EXISTS 0x50u
#define DOS_ATTR_READ_ONLY 0x01u
#define DOS_ATTR_DIRECTORY 0x10u

/* The name copied where DOS can see it (a local of the caller); false when
 * it does not fit. */
static bool dos_name_copy(char (&out)[DOS_NAME_MAX], const char* path)
{
    unsigned k = 0;
    for (; path[k] && k < DOS_NAME_MAX - 1; ++k)
        out[k] = path[k];
    out[k] = 0;
    return path[k] == 0;
}

/* One call on a name (open 3Dh, create 3Ch, create new 5Bh, delete 41h,
 * attributes 4300h): AX afterwards, or -1 - the DOS error code. */
static long dos_name_call(uint16_t ax, const char* path, uint16_t cx, uint16_t* cx_out = nullptr)
{
    char name[DOS_NAME_MAX];
    if (!dos_name_copy(name, path))
        return -1 - 3;   /* path not found */
    dos_regs r = {ax, 0, cx, (uint16_t)(uintptr_t)name, 0};
    bool ok = dos_call(&r);
    if (cx_out)
        *cx_out = r.cx;
    return ok ? (long)r.ax : -1 - (long)r.ax;
}

/* Open (3Dh, read-only) or create (3Ch); the handle or -1. */
static int dos_open(const char* path, bool create)
{
    long h = dos_name_call(create ? 0x3C00 : 0x3D00, path, 0);
    return h < 0 ? -1 : (int)h;
}

static int dos_close_handle(uint16_t handle)
{
    dos_regs r = {0x3E00, handle, 0, 0, 0};
    return dos_call(&r) ? 0 : -1;
}

/* Moves the file pointer (42h) by the 32 bits of `offset` (unsigned from the
 * start, signed otherwise); false on failure, else the new position. */
static bool dos_lseek(uint16_t handle, uint32_t offset, uint8_t whence, uint32_t* pos)
{
    dos_regs r = {(uint16_t)(0x4200 | whence), handle, (uint16_t)(offset >> 16), (uint16_t)offset, 0};
    if (!dos_call(&r))
        return false;
    *pos = ((uint32_t)r.dx << 16) | r.ax;
    return true;
}

/* Renames (56h) within one drive; fails when `to` exists. */
static bool dos_rename(const char* from, const char* to)
{
    char a[DOS_NAME_MAX], b[DOS_NAME_MAX];
    if (!dos_name_copy(a, from) || !dos_name_copy(b, to))
        return false;
    dos_regs r = {0x5600, 0, 0, (uint16_t)(uintptr_t)a, (uint16_t)(uintptr_t)b};
    return dos_call(&r);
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

/* 1 when standard output is the console (a character device that is the
 * console output), 0 when it is redirected: DOS function 4400h. */
static int stdout_is_console(void)
{
    uint16_t ax = 0x4400, dx = 0;
    uint8_t cf;
    __asm__ volatile("int $0x21\n\tsetc %[cf]"
                     : "+a"(ax), "=d"(dx), [cf] "=r"(cf)
                     : "b"(1)
                     : "cc", "memory");
    dos_flat_refresh();
    if (cf)
        return 1;
    return (dx & 0x0080u) && (dx & 0x0002u) ? 1 : 0;
}

/* Every message goes through the paged writer.  The pages of -bp wait for
 * a key: only on the console, where somebody sees the page. */
extern "C" int zv_vprintf(const char* fmt, va_list ap)
{
    static int8_t console = -1;
    if (g_screen_by_page_dumping_set) {
        if (console < 0)
            console = (int8_t)stdout_is_console();
        if (!console)
            g_screen_by_page_dumping_set = 0;
    }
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
    dos_flat_refresh();
    return (char)(ax & 0xFF);
}

extern "C" int kbhit(void)
{
    zv_flush();
    uint16_t ax = 0x0B00;
    __asm__ volatile("int $0x21" : "+a"(ax) : : "cc", "memory");
    dos_flat_refresh();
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

/* Set by the start-up's INT 23h handler (Ctrl-C, Ctrl-Break); it lives in
 * the code segment.  The key check before it is where DOS looks for them. */
extern "C" char dos_ctrl_c;

extern "C" int zv_get_latched_break(void)
{
    char c;
    __asm__ volatile("movb %%cs:dos_ctrl_c, %0" : "=q"(c));
    return c ? ZV_BREAK_CTRL_C : 0;
}

/* A key waiting at the console is looked at in the BIOS buffer, where it
 * stays: only Esc is taken, another key is left for the prompt it answers
 * (a key typed ahead).  The DOS status call before it is where DOS sees
 * Ctrl-C. */
extern "C" int zv_get_execution_break(void)
{
    if (zv_is_console(0) && kbhit()) {
        uint16_t ax = 0x0100;
        __asm__ volatile("int $0x16" : "+a"(ax) : : "cc", "memory");
        if ((uint8_t)ax == 27) {
            zv_getch();
            return ZV_BREAK_ESC;
        }
    }
    return zv_get_latched_break();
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
    dos_flat_refresh();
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
    heap_block* first = reinterpret_cast<heap_block*>((uintptr_t)lo);
    /* The address must stay a run-time value: with the call inlined and lo a
     * constant, clang's 16-bit code encodes some stores to a constant address
     * above 64 KiB with a 16-bit offset, which lands them at the bottom of
     * the data segment instead. */
    __asm__("" : "+r"(first));
    first->size = hi - lo;
    first->used = 0;
    first->next = nullptr;
    g_heap = first;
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
    /* zv_fopen_staged: the file's own name and the name it takes at the
     * end (empty otherwise) */
    char temp[DOS_NAME_MAX];
    char target[DOS_NAME_MAX];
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

static zv_file_t* file_new(uint16_t handle, bool write, bool text)
{
    zv_file_t* f = static_cast<zv_file_t*>(zv_malloc(sizeof(zv_file_t)));
    if (!f)
        return nullptr;
    f->handle = handle;
    f->writing = write;
    f->text = text;
    f->failed = 0;
    f->len = 0;
    f->temp[0] = 0;
    f->target[0] = 0;
    return f;
}

/* ---- the program's folder ----------------------------------------------------------------------- */

/* DOS (3.0 and later) puts the program's full path after the environment:
 * the environment's segment is the word at PSP:2Ch; its strings end with an
 * empty one, then come a word (the count of strings that follow, 1) and the
 * path, "C:\TOOLS\TAVIT.EXE".  The folder is the path up to its last
 * separator.  There is no installed data folder on DOS. */
#define DOS_ENV_MAX 0x8000u

extern "C" int zv_data_folder(unsigned int index, char* buf, size_t size)
{
    if (index != 0 || !buf || size == 0)
        return -1;
    uint16_t env = flat_read16(((uint32_t)g_psp_seg << 4) + 0x2Cu);
    if (env == 0)
        return -1;
    uint32_t at = (uint32_t)env << 4;
    const uint32_t end = at + DOS_ENV_MAX;
    while (at < end && flat_read8(at) != 0) {
        while (at < end && flat_read8(at) != 0)
            at++;
        at++;
    }
    at++;   /* the empty string that ends the environment */
    if (at + 2u >= end || flat_read16(at) == 0)
        return -1;
    at += 2;
    size_t folder = 0;
    for (size_t k = 0; at + k < end; k++) {
        char c = (char)flat_read8(at + (uint32_t)k);
        if (c == 0)
            break;
        if (k + 1 >= size)
            return -1;
        buf[k] = c;
        if (is_sep(c))
            folder = k + 1;
    }
    if (folder == 0)
        return -1;
    buf[folder] = 0;
    return 0;
}

extern "C" zv_file_t* zv_fopen(const char* path, const char* mode)
{
    if (!path || !mode || !dos_name_is_83(path))
        return nullptr;
    bool write = mode[0] == 'w';
    if (!write && mode[0] != 'r')
        return nullptr;
    bool text = write && mode[1] != 'b';
    /* "wx", "wbx": "create new" (5Bh) fails on any name that exists */
    bool fresh = write && mode[text ? 1 : 2] == 'x';
    zv_file_t* f = file_new(0, write, text);
    if (!f)
        return nullptr;
    /* DOS opens no folder as a file, for reading or for writing */
    long got = fresh ? dos_name_call(0x5B00, path, 0) : dos_open(path, write);
    int h = got < 0 ? -1 : (int)got;
    if (h < 0) {
        zv_free(f);
        return nullptr;
    }
    f->handle = (uint16_t)h;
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

/* The buffer goes to DOS, then "commit file" (68h, DOS 3.3 and later)
 * writes DOS's own buffers of the file to the disk.  An older DOS knows no
 * 68h: closing a duplicate of the handle (45h, 3Eh) does the same there. */
extern "C" int zv_fcommit(zv_file_t* f)
{
    if (zv_fflush(f) != 0)
        return -1;
    dos_regs r = {0x6800, f->handle, 0, 0, 0};
    if (dos_call(&r))
        return 0;
    dos_regs dup = {0x4500, f->handle, 0, 0, 0};
    if (!dos_call(&dup))
        return -1;
    return dos_close_handle(dup.ax);
}

extern "C" int zv_remove(const char* path)
{
    if (!path || !dos_name_is_83(path))
        return -1;
    return dos_name_call(0x4100, path, 0) < 0 ? -1 : 0;
}

extern "C" int zv_fclose(zv_file_t* f)
{
    if (!f)
        return -1;
    int rc = zv_fflush(f);
    if (dos_close_handle(f->handle) != 0)
        rc = -1;
    if (f->temp[0])   /* staged, and closed without being put in place */
        dos_name_call(0x4100, f->temp, 0);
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

extern "C" int zv_fseek(zv_file_t* f, int64_t offset, int whence)
{
    if (!f || (f->writing && zv_fflush(f) != 0))
        return -1;
    uint8_t w = whence == ZV_SEEK_END ? 2 : whence == ZV_SEEK_CUR ? 1 : 0;
    /* DOS positions are 32-bit: unsigned from the start, signed moves */
    if (w == 0 ? (offset < 0 || offset > (int64_t)0xFFFFFFFFu)
               : (offset < -(int64_t)0x80000000 || offset > (int64_t)0x7FFFFFFF))
        return -1;
    uint32_t pos;
    return dos_lseek(f->handle, (uint32_t)offset, w, &pos) ? 0 : -1;
}

extern "C" int64_t zv_ftell(zv_file_t* f)
{
    if (!f || (f->writing && zv_fflush(f) != 0))
        return -1;
    uint32_t pos;
    return dos_lseek(f->handle, 0, 1, &pos) ? (int64_t)pos : -1;
}

/* An output file is written under a temporary 8.3 name in the same folder
 * (TAVITnnn.$$$, made with "create new", 5Bh, so that no file is taken
 * over) and takes the place of the named one only at the end: DOS renames
 * (56h) only onto a free name, so the older file is deleted (41h) just
 * before.  A folder, a read-only file or a name that is no 8.3 name is
 * refused at once. */
extern "C" zv_file_t* zv_fopen_staged(const char* path, const char* mode)
{
    if (!path || !mode || mode[0] != 'w' || !dos_name_is_83(path))
        return nullptr;
    uint16_t attr = 0;
    long got = dos_name_call(0x4300, path, 0, &attr);
    if (got >= 0 && (attr & (DOS_ATTR_DIRECTORY | DOS_ATTR_READ_ONLY)))
        return nullptr;
    if (got < 0 && got != -1 - (long)DOS_ERR_FILE_NOT_FOUND)
        return nullptr;   /* no such folder, or the name cannot be looked at */

    zv_file_t* f = file_new(0, true, mode[1] != 'b');
    if (!f)
        return nullptr;
    unsigned dir = 0;
    for (unsigned k = 0; path[k]; ++k)
        if (is_sep(path[k]))
            dir = k + 1;
    zv_strcpy(f->target, path);
    for (unsigned k = 0; k < dir; ++k)
        f->temp[k] = path[k];
    long h = -1;
    for (unsigned n = 0; n < 0x1000; ++n) {
        zv_sprintf(f->temp + dir, "TAVIT%03X.$$$", n);
        h = dos_name_call(0x5B00, f->temp, 0);
        if (h != -1 - (long)DOS_ERR_FILE_EXISTS)
            break;
    }
    if (h < 0) {
        zv_free(f);
        return nullptr;
    }
    f->handle = (uint16_t)h;
    return f;
}

extern "C" int zv_fclose_staged(zv_file_t* f, int keep)
{
    if (!f)
        return -1;
    if (!f->temp[0])
        return zv_fclose(f) == 0 ? 0 : -1;
    bool written = zv_fflush(f) == 0;
    if (dos_close_handle(f->handle) != 0)
        written = false;
    int rc = 0;
    if (keep && !written) {
        zv_printf("The %s file can't be written.\n", f->target);
        rc = -1;
    } else if (keep) {
        long del = dos_name_call(0x4100, f->target, 0);
        if (del < 0 && del != -1 - (long)DOS_ERR_FILE_NOT_FOUND) {
            zv_printf("The %s file can't be replaced (DOS error %ld).\n", f->target, -1 - del);
            rc = -1;
        } else if (!dos_rename(f->temp, f->target)) {
            /* the older file is gone: what was read stays under the
             * temporary name */
            zv_printf("The %s file can't be put in place: its new contents are in %s.\n", f->target, f->temp);
            f->temp[0] = 0;
            rc = -1;
        } else {
            f->temp[0] = 0;
        }
    }
    if (f->temp[0])
        dos_name_call(0x4100, f->temp, 0);
    zv_free(f);
    return rc;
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

/* 64-bit shifts by a variable count, which the compiler leaves to these
 * when it optimises for size: on the 32-bit halves, so that nothing here
 * is itself a 64-bit shift by a variable count. */
extern "C" uint64_t __ashldi3(uint64_t a, int b)
{
    uint32_t lo = (uint32_t)a, hi = (uint32_t)(a >> 32);
    if (b >= 32) {
        hi = lo << (b - 32);
        lo = 0;
    } else if (b > 0) {
        hi = (hi << b) | (lo >> (32 - b));
        lo <<= b;
    }
    return ((uint64_t)hi << 32) | lo;
}

extern "C" uint64_t __lshrdi3(uint64_t a, int b)
{
    uint32_t lo = (uint32_t)a, hi = (uint32_t)(a >> 32);
    if (b >= 32) {
        lo = hi >> (b - 32);
        hi = 0;
    } else if (b > 0) {
        lo = (lo >> b) | (hi << (32 - b));
        hi >>= b;
    }
    return ((uint64_t)hi << 32) | lo;
}

typedef void (*init_fn)(void);
extern "C" init_fn __init_array_start[], __init_array_end[];

extern "C" void dos_run_constructors(void)
{
    for (init_fn* f = __init_array_start; f < __init_array_end; ++f)
        (*f)();
}
