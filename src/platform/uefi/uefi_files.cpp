/*
 * Files of the UEFI program over the shell's file services.  A file is
 * opened by exactly the name given: a name holding '*' or '?' is refused
 * (no file system of the firmware takes them in a name), '[' and ']' are
 * part of the name, and nothing is expanded, so that one name is one file.
 * A folder is no file here.  A file opened for writing ("w") holds exactly
 * what the run writes: it is cut to length 0, as the last step of the open
 * (a refused open leaves it as it was); "r" and "a" open it unchanged,
 * positioned at its start.  Output files (dump, script) are staged: written
 * under a name of their own in the same folder and put in place of the
 * named file only when their command finished.
 */
#include "uefi_platform.h"
#include "lib/support.h"

#define MAX_OPENS 256
#define FPRINTF_BUFFER_SIZE 1024u
#define STAGED_SUFFIX ".tavit-"
#define STAGED_NAMES 1000u
/* SetFilePosition to this moves to the end of the file */
#define POSITION_END 0xFFFFFFFFFFFFFFFFull

struct zv_file {
    SHELL_FILE_HANDLE handle;
    /* staged: the file's own name and the name it takes at the end (from
     * the pool), else null */
    char* temp;
    char* target;
};

/* opens taken in this run; closing a file does not give one back */
static unsigned g_opens;

/* "rb" and "wb" are the common code's names of "r" and "w": every file is
 * binary here.  "wx" and "wbx" (a new file only) are 'x'. */
static char mode_of(const char* mode)
{
    if (!mode[0])
        return 0;
    if (mode[1] == 0 || (mode[1] == 'b' && mode[2] == 0))
        return (mode[0] == 'r' || mode[0] == 'w' || mode[0] == 'a') ? mode[0] : 0;
    if (mode[0] == 'w' && ((mode[1] == 'x' && mode[2] == 0) || (mode[1] == 'b' && mode[2] == 'x' && mode[3] == 0)))
        return 'x';
    return 0;
}

/* A name that could stand for several files is refused with a message. */
static bool names_one_file(const char* path)
{
    for (const char* p = path; *p; ++p) {
        if (*p == '*' || *p == '?') {
            zv_printf("=>%s: a file name cannot hold '*' or '?'.\n", path);
            return false;
        }
    }
    return true;
}

static char* copy_name(const char* name, unsigned extra)
{
    unsigned n = zv_strlen(name);
    char* c = static_cast<char*>(uefi_pool_alloc(n + extra + 1));
    if (c)
        zv_strcpy(c, name);
    return c;
}

static void file_free(zv_file_t* f)
{
    uefi_pool_free(f->temp);
    uefi_pool_free(f->target);
    uefi_pool_free(f);
}

static zv_file_t* file_new(void)
{
    zv_file_t* f = static_cast<zv_file_t*>(uefi_pool_alloc(sizeof(zv_file_t)));
    if (f) {
        f->handle = nullptr;
        f->temp = nullptr;
        f->target = nullptr;
    }
    return f;
}

/* 1: a folder, 0: a file, -1: unknown (a message was printed). */
static int is_folder(SHELL_FILE_HANDLE h)
{
    EFI_FILE_INFO* info = shell_file_info(h);
    if (!info) {
        zv_printf("=>fopen error(%lx)\n", (unsigned long)EFI_DEVICE_ERROR);
        return -1;
    }
    int folder = (info->Attribute & EFI_FILE_DIRECTORY) ? 1 : 0;
    uefi_pool_free(info);
    return folder;
}

extern "C" zv_file_t* zv_fopen(const char* path, const char* mode)
{
    if (!path || !mode)
        return nullptr;
    if (g_opens >= MAX_OPENS)
        return nullptr;
    char m = mode_of(mode);
    if (!m) {
        zv_printf("Error %d=>No Supported this mode(%s)\n", 1595, mode);
        return nullptr;
    }
    if (!names_one_file(path))
        return nullptr;
    zv_file_t* f = file_new();
    if (!f)
        return nullptr;
    UINT64 open_mode = EFI_FILE_MODE_READ;
    if (m != 'r')
        open_mode |= EFI_FILE_MODE_WRITE | EFI_FILE_MODE_CREATE;
    EFI_STATUS st;
    if (m == 'x') {
        /* a new file only: the shell has no exclusive create, and no other
         * program runs while this one does */
        SHELL_FILE_HANDLE h = nullptr;
        st = shell_open_name(path, EFI_FILE_MODE_READ, &h);
        if (st != EFI_NOT_FOUND) {
            if (st == EFI_SUCCESS)
                shell_close_file(h);
            file_free(f);
            return nullptr;
        }
    }
    st = shell_open_name(path, open_mode, &f->handle);
    if (st != EFI_SUCCESS) {
        if (m != 'r' && st == EFI_NOT_FOUND)
            zv_printf("=>Parent can't create the file(%s).\n", path);
        else if (st != EFI_NOT_FOUND)
            zv_printf("=>fopen error(%lx)\n", (unsigned long)st);
        file_free(f);
        return nullptr;
    }
    if (is_folder(f->handle) != 0) {
        shell_close_file(f->handle);
        file_free(f);
        return nullptr;
    }
    if (m == 'w') {
        UINT64 zero = 0;
        EFI_FILE_INFO* cut = shell_changed_info(f->handle, &zero, nullptr);
        st = cut ? shell_set_file_info(f->handle, cut) : EFI_OUT_OF_RESOURCES;
        uefi_pool_free(cut);
        if (st != EFI_SUCCESS) {
            zv_printf("=>fopen error(%lx)\n", (unsigned long)st);
            shell_close_file(f->handle);
            file_free(f);
            return nullptr;
        }
    }
    g_opens++;
    return f;
}

extern "C" int zv_fclose(zv_file_t* f)
{
    if (!f)
        return -1;
    if (f->temp)   /* staged, and closed without being put in place */
        shell_delete_file(f->handle);
    else
        shell_close_file(f->handle);
    file_free(f);
    return 0;
}

extern "C" int zv_fseek(zv_file_t* f, int64_t offset, int whence)
{
    if (!f)
        return -1;
    EFI_SHELL_PROTOCOL* sh = g_shell_env.shell;
    UINT64 pos = 0;
    if (whence == ZV_SEEK_SET) {
        pos = 0;
    } else if (whence == ZV_SEEK_CUR) {
        if (sh->GetFilePosition(f->handle, &pos) != EFI_SUCCESS)
            return -1;
    } else if (whence == ZV_SEEK_END) {
        if (sh->SetFilePosition(f->handle, POSITION_END) != EFI_SUCCESS ||
            sh->GetFilePosition(f->handle, &pos) != EFI_SUCCESS)
            return -1;
    } else {
        return -1;
    }
    if (offset < 0) {
        UINT64 back = (UINT64)(-(offset + 1)) + 1u;
        if (back > pos)
            return -1;   /* before the start */
        pos -= back;
    } else {
        if ((UINT64)offset >= POSITION_END - pos)
            return -1;   /* the end marker or beyond */
        pos += (UINT64)offset;
    }
    return sh->SetFilePosition(f->handle, pos) == EFI_SUCCESS ? 0 : -1;
}

extern "C" int64_t zv_ftell(zv_file_t* f)
{
    if (!f)
        return -1;
    UINT64 pos = 0;
    if (g_shell_env.shell->GetFilePosition(f->handle, &pos) != EFI_SUCCESS || (int64_t)pos < 0)
        return -1;
    return (int64_t)pos;
}

extern "C" size_t zv_fread(void* buf, size_t size, size_t count, zv_file_t* f)
{
    if (!f || size == 0 || count == 0)
        return 0;
    UINTN n = size * count;
    if (g_shell_env.shell->ReadFile(f->handle, &n, buf) != EFI_SUCCESS)
        return 0;
    return n / size;
}

extern "C" size_t zv_fwrite(const void* buf, size_t size, size_t count, zv_file_t* f)
{
    if (!f || size == 0 || count == 0)
        return 0;
    UINTN n = size * count;
    if (g_shell_env.shell->WriteFile(f->handle, &n, const_cast<void*>(buf)) != EFI_SUCCESS)
        return 0;
    if (g_shell_env.shell->FlushFile(f->handle) != EFI_SUCCESS)
        return 0;
    return n / size;
}

extern "C" int zv_fflush(zv_file_t* f)
{
    /* every write is flushed as it is made */
    return f ? 0 : -1;
}

extern "C" int zv_fcommit(zv_file_t* f)
{
    if (!f)
        return -1;
    return g_shell_env.shell->FlushFile(f->handle) == EFI_SUCCESS ? 0 : -1;
}

extern "C" int zv_remove(const char* path)
{
    if (!path || !path[0] || !names_one_file(path))
        return -1;
    SHELL_FILE_HANDLE h = nullptr;
    if (shell_open_name(path, EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE, &h) != EFI_SUCCESS)
        return -1;
    if (is_folder(h) != 0) {
        shell_close_file(h);
        return -1;
    }
    /* DeleteFile closes the handle whatever it answers */
    return shell_delete_file(h) == EFI_SUCCESS ? 0 : -1;
}

/* Formats into one pool buffer, turns each "\n" into "\r\n" in a second one
 * and writes that: the shell's scripts want carriage returns. */
extern "C" int zv_fprintf(zv_file_t* f, const char* fmt, ...)
{
    if (!f)
        return -1;
    char* tmp0 = static_cast<char*>(uefi_pool_alloc(FPRINTF_BUFFER_SIZE));
    if (!tmp0) {
        zv_printf("*tmp0_buffer==> resource is not enough.\n");
        return -1;
    }
    char* tmp1 = static_cast<char*>(uefi_pool_alloc(FPRINTF_BUFFER_SIZE));
    if (!tmp1) {
        uefi_pool_free(tmp0);
        zv_printf("*tmp1_buffer==> resource is not enough.\n");
        return -1;
    }
    va_list ap;
    va_start(ap, fmt);
    int len = zv_vsprintf(tmp0, fmt, ap);
    va_end(ap);
    UINTN out = 0;
    for (int k = 0; k < len && out + 2 < FPRINTF_BUFFER_SIZE; ++k) {
        if (tmp0[k] == '\n')
            tmp1[out++] = '\r';
        tmp1[out++] = tmp0[k];
    }
    int result = len;
    if (out && zv_fwrite(tmp1, 1, out, f) != out)
        result = -1;
    uefi_pool_free(tmp1);
    uefi_pool_free(tmp0);
    return result;
}

/* Output files (dump, script): written as "<name>.tavit-<n>" beside the
 * named file, the first such name that is free.  At the end the named file
 * is deleted and the new one renamed to its name (the shell has no rename
 * that replaces a file).  A folder is refused at once. */
extern "C" zv_file_t* zv_fopen_staged(const char* path, const char* mode)
{
    if (!path || !mode || !path[0] || mode_of(mode) != 'w')
        return nullptr;
    if (g_opens >= MAX_OPENS || !names_one_file(path))
        return nullptr;
    zv_file_t* f = file_new();
    if (!f)
        return nullptr;
    f->target = copy_name(path, 0);
    f->temp = copy_name(path, sizeof(STAGED_SUFFIX) + 4);
    if (!f->target || !f->temp) {
        file_free(f);
        return nullptr;
    }
    SHELL_FILE_HANDLE h = nullptr;
    EFI_STATUS st = shell_open_name(path, EFI_FILE_MODE_READ, &h);
    if (st == EFI_SUCCESS) {
        int folder = is_folder(h);
        shell_close_file(h);
        if (folder != 0) {
            file_free(f);
            return nullptr;
        }
    }
    unsigned n = 0;
    for (; n < STAGED_NAMES; ++n) {
        zv_sprintf(f->temp, "%s%s%u", path, STAGED_SUFFIX, n);
        st = shell_open_name(f->temp, EFI_FILE_MODE_READ, &h);
        if (st == EFI_NOT_FOUND)
            break;
        if (st == EFI_SUCCESS)
            shell_close_file(h);
    }
    if (n == STAGED_NAMES) {
        file_free(f);
        return nullptr;
    }
    st = shell_open_name(f->temp, EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE | EFI_FILE_MODE_CREATE, &f->handle);
    if (st != EFI_SUCCESS) {
        if (st == EFI_NOT_FOUND)
            zv_printf("=>Parent can't create the file(%s).\n", path);
        else
            zv_printf("=>fopen error(%lx)\n", (unsigned long)st);
        file_free(f);
        return nullptr;
    }
    g_opens++;
    return f;
}

static const char* base_name(const char* path)
{
    const char* base = path;
    for (const char* p = path; *p; ++p)
        if (*p == '\\' || *p == '/' || *p == ':')
            base = p + 1;
    return base;
}

extern "C" int zv_fclose_staged(zv_file_t* f, int keep)
{
    if (!f)
        return -1;
    if (!f->temp)
        return zv_fclose(f);
    int rc = 0;
    bool kept = false;
    if (keep) {
        /* everything the rename needs is had before the older file goes */
        EFI_FILE_INFO* renamed = shell_changed_info(f->handle, nullptr, base_name(f->target));
        SHELL_FILE_HANDLE old = nullptr;
        EFI_STATUS st = renamed ? EFI_SUCCESS : EFI_OUT_OF_RESOURCES;
        if (st == EFI_SUCCESS) {
            st = shell_open_name(f->target, EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE, &old);
            if (st == EFI_SUCCESS)
                st = shell_delete_file(old);
            else if (st == EFI_NOT_FOUND)
                st = EFI_SUCCESS;
        }
        if (st != EFI_SUCCESS) {
            zv_printf("The %s file can't be replaced (%lx).\n", f->target, (unsigned long)st);
            rc = -1;
        } else if ((st = shell_set_file_info(f->handle, renamed)) != EFI_SUCCESS) {
            /* the older file is gone: what was written stays under the
             * temporary name */
            zv_printf("The %s file can't be put in place (%lx): its new contents are in %s.\n", f->target,
                      (unsigned long)st, f->temp);
            rc = -1;
            kept = true;
        } else {
            kept = true;
        }
        uefi_pool_free(renamed);
    }
    if (kept)
        shell_close_file(f->handle);
    else
        shell_delete_file(f->handle);
    file_free(f);
    return rc;
}

/* The application's own folder is not looked up yet: spilist.bin is read
 * from the shell's current directory only. */
extern "C" int zv_data_folder(unsigned int index, char* buf, size_t size)
{
    (void)index;
    (void)buf;
    (void)size;
    return -1;
}
