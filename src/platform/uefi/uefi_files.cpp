/*
 * Files of the UEFI program over the shell's file services.  An open file is
 * the shell's list of file arguments for the name (normally one file); every
 * operation works on each file of the list.  A file opened for writing ("w")
 * is cut to length 0 first, so that it holds exactly what the run writes (a
 * dump into an older, longer dump must not keep the older tail); "r" and "a"
 * open it unchanged, positioned at its start.
 */
#include "uefi_platform.h"
#include "lib/support.h"

#define MAX_OPENS 256
#define FPRINTF_BUFFER_SIZE 1024u

struct zv_file {
    EFI_SHELL_FILE_INFO* list;
};

/* list heads taken in this run; closing a file does not give one back */
static unsigned g_opens;

#define FOR_EACH_FILE(f, node)                                                            \
    for (EFI_LIST_ENTRY* node##_l = (f)->list->Link.Flink; node##_l != &(f)->list->Link;  \
         node##_l = node##_l->Flink)                                                      \
        if (EFI_SHELL_FILE_INFO* node = reinterpret_cast<EFI_SHELL_FILE_INFO*>(node##_l))

static bool is_error(EFI_STATUS st) { return (st & UEFI_ERROR_BIT) != 0; }

/* "rb" and "wb" are the common code's names of "r" and "w": every file is
 * binary here. */
static char mode_of(const char* mode)
{
    if (!mode[0])
        return 0;
    if (mode[1] == 0 || (mode[1] == 'b' && mode[2] == 0))
        return (mode[0] == 'r' || mode[0] == 'w' || mode[0] == 'a') ? mode[0] : 0;
    return 0;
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
    UINT64 open_mode = m == 'r' ? EFI_FILE_MODE_READ : (EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE);
    EFI_SHELL_FILE_INFO* list = nullptr;
    EFI_STATUS st = shell_file_args(path, open_mode, &list);
    if (st == EFI_NOT_FOUND) {
        if (m == 'r')
            return nullptr;
        if (shell_create_file(path) != EFI_SUCCESS) {
            zv_printf("=>Parent can't create the file(%s).\n", path);
            return nullptr;
        }
        st = shell_file_args(path, open_mode, &list);
        if (st != EFI_SUCCESS) {
            zv_printf("=>Can't create the file(%s).\n", path);
            return nullptr;
        }
    } else if (st != EFI_SUCCESS) {
        zv_printf("=>fopen error(%lx)\n", (unsigned long)st);
        return nullptr;
    }
    if (m == 'w') {
        /* a directory is left alone: the write reports it */
        for (EFI_LIST_ENTRY* l = list->Link.Flink; l != &list->Link; l = l->Flink) {
            EFI_SHELL_FILE_INFO* fi = reinterpret_cast<EFI_SHELL_FILE_INFO*>(l);
            if (is_error(fi->Status) || (fi->Info && (fi->Info->Attribute & EFI_FILE_DIRECTORY)))
                continue;
            st = shell_truncate_file(fi);
            if (st != EFI_SUCCESS) {
                zv_printf("=>fopen error(%lx)\n", (unsigned long)st);
                shell_free_file_args(&list);
                return nullptr;
            }
        }
    }
    zv_file_t* f = static_cast<zv_file_t*>(uefi_pool_alloc(sizeof(zv_file_t)));
    if (!f) {
        shell_free_file_args(&list);
        return nullptr;
    }
    f->list = list;
    g_opens++;
    return f;
}

extern "C" int zv_fclose(zv_file_t* f)
{
    if (!f)
        return -1;
    shell_free_file_args(&f->list);
    uefi_pool_free(f);
    return 0;
}

extern "C" int zv_fseek(zv_file_t* f, long offset, int whence)
{
    if (!f)
        return -1;
    EFI_SHELL_PROTOCOL* sh = g_shell_env.shell;
    FOR_EACH_FILE(f, fi)
    {
        if (is_error(fi->Status))
            return -1;
        UINT64 pos = 0;
        if (whence == ZV_SEEK_SET) {
            pos = (UINT64)offset;
        } else if (whence == ZV_SEEK_CUR) {
            if (sh->GetFilePosition(fi->Handle, &pos) != EFI_SUCCESS)
                return -1;
            pos += (UINT64)(int64_t)offset;
        } else if (whence == ZV_SEEK_END) {
            pos = fi->Info ? fi->Info->FileSize : 0;
        } else {
            return -1;
        }
        if (sh->SetFilePosition(fi->Handle, pos) != EFI_SUCCESS)
            return -1;
    }
    return 0;
}

/* The position of the first file of the list (after a seek to the end: its
 * size, as recorded when the name was expanded, taken to 32 bits). */
extern "C" int64_t zv_ftell(zv_file_t* f)
{
    if (!f)
        return -1;
    FOR_EACH_FILE(f, fi)
    {
        UINT64 pos = 0;
        if (is_error(fi->Status) || g_shell_env.shell->GetFilePosition(fi->Handle, &pos) != EFI_SUCCESS)
            return -1;
        return (int64_t)(uint32_t)pos;
    }
    return -1;
}

extern "C" size_t zv_fread(void* buf, size_t size, size_t count, zv_file_t* f)
{
    if (!f || size == 0 || count == 0)
        return 0;
    size_t got = 0;
    FOR_EACH_FILE(f, fi)
    {
        if (is_error(fi->Status))
            return 0;
        if (fi->Info && (fi->Info->Attribute & EFI_FILE_DIRECTORY)) {
            zv_printf("=>Read Attribute(%lx)\n", (unsigned long)fi->Info->Attribute);
            return 0;
        }
        UINTN n = size * count;
        if (g_shell_env.shell->ReadFile(fi->Handle, &n, buf) != EFI_SUCCESS)
            return 0;
        got = n / size;
    }
    return got;
}

extern "C" size_t zv_fwrite(const void* buf, size_t size, size_t count, zv_file_t* f)
{
    if (!f)
        return 0;
    if (size == 0 || count == 0)
        return 0;
    size_t put = 0;
    FOR_EACH_FILE(f, fi)
    {
        if (is_error(fi->Status))
            return 0;
        if (fi->Info && (fi->Info->Attribute & EFI_FILE_DIRECTORY)) {
            zv_printf("=>Write Attribute(%lx)\n", (unsigned long)fi->Info->Attribute);
            return 0;
        }
        UINTN n = size * count;
        if (g_shell_env.shell->WriteFile(fi->Handle, &n, const_cast<void*>(buf)) != EFI_SUCCESS)
            return 0;
        if (g_shell_env.shell->FlushFile(fi->Handle) != EFI_SUCCESS)
            return 0;
        put = n / size;
    }
    return put;
}

extern "C" int zv_fflush(zv_file_t* f)
{
    /* every write is flushed as it is made */
    return f ? 0 : -1;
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

/* Output files (dump, script): the shell offers no rename that replaces an
 * existing file in one step, so the named file itself is opened, when its
 * command starts writing it, and only closed at the end (see platform.h). */
extern "C" zv_file_t* zv_fopen_staged(const char* path, const char* mode)
{
    return zv_fopen(path, mode);
}

extern "C" int zv_fclose_staged(zv_file_t* f, int keep)
{
    (void)keep;
    return zv_fclose(f);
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
