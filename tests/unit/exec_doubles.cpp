// Stand-ins for the console, file, heap, parameter and support routines that
// command execution uses, for builds where those modules are not in yet.
// They behave as the real ones are specified to (console output on standard
// output, files and heap of the C library, keys from standard input), so the
// execution tests run the same against either.
//
// In the unit-test program they are weak and give way to the real
// definitions.  A stand-alone build of the execution tests (defining
// TAVIT_EXEC_STANDALONE, linked with the placeholders) makes them strong.
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "tavit.h"
#include "uefi_nor.h"
#include "uefi_spi.h"
#include "zv_funs.h"

#ifdef TAVIT_EXEC_STANDALONE
#define WEAK
#else
// A weak definition yields to a strong one of the same name at link time without a
// duplicate-symbol error, so both may sit in one program.
#define WEAK __attribute__((weak))
#endif

extern "C" {

WEAK int zv_vprintf(const char* fmt, va_list ap)
{
    return vfprintf(stdout, fmt, ap);
}

WEAK int zv_printf(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = vfprintf(stdout, fmt, ap);
    va_end(ap);
    return n;
}

WEAK int zv_puts(const char* line)
{
    return printf("%s\n", line);
}

WEAK int zv_putchar(int c)
{
    return putchar(c);
}

WEAK void zv_flush(void)
{
    fflush(stdout);
}

// Returns 0 for end of input and for a read error alike, so a caller cannot tell either from a NUL
// byte that was really typed.
WEAK char zv_getch(void)
{
    char c = 0;
    // The read below may block, so pending output such as a prompt has to go out first. read()
    // takes one byte straight from the descriptor, past stdio's input buffer.
    fflush(stdout);
    if (read(0, &c, 1) != 1)
        return 0;
    return c;
}

// The handle is a FILE* under another type, and the other stream routines here cast it back. A
// handle must therefore be opened, used and closed through the same set of definitions. A failed
// open comes back as null.
WEAK zv_file_t* zv_fopen(const char* path, const char* mode)
{
    return reinterpret_cast<zv_file_t*>(fopen(path, mode));
}

WEAK int zv_fclose(zv_file_t* fp)
{
    return fclose(reinterpret_cast<FILE*>(fp));
}

WEAK size_t zv_fread(void* buf, size_t size, size_t count, zv_file_t* fp)
{
    return fread(buf, size, count, reinterpret_cast<FILE*>(fp));
}

WEAK size_t zv_fwrite(const void* buf, size_t size, size_t count, zv_file_t* fp)
{
    return fwrite(buf, size, count, reinterpret_cast<FILE*>(fp));
}

WEAK int zv_fseek(zv_file_t* fp, long offset, int whence)
{
    return fseek(reinterpret_cast<FILE*>(fp), offset, whence);
}

WEAK int64_t zv_ftell(zv_file_t* fp)
{
    return ftell(reinterpret_cast<FILE*>(fp));
}

WEAK int zv_fprintf(zv_file_t* fp, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = vfprintf(reinterpret_cast<FILE*>(fp), fmt, ap);
    va_end(ap);
    return n;
}

WEAK int zv_fflush(zv_file_t* fp)
{
    return fflush(reinterpret_cast<FILE*>(fp)) == 0 ? 0 : -1;
}

WEAK void* zv_malloc(size_t size)
{
    return malloc(size);
}

WEAK void zv_free(void* ptr)
{
    free(ptr);
}

}  // extern "C"

// The 64 feature bits lie in two 32-bit words: offset 5 is bit 5 of settings_low, offset 37 is bit
// 5 of settings_high. An offset of 64 or more changes nothing.
WEAK void set_feature_config(command_parameters_t* cmd_ptr, uint16_t offset, uint8_t enable)
{
    uint32_t* word = offset < 32 ? &cmd_ptr->settings_low : &cmd_ptr->settings_high;
    uint32_t bit = 1u << (offset % 32);
    if (offset >= 64)
        return;
    *word = enable ? (*word | bit) : (*word & ~bit);
}

WEAK uint8_t get_feature_configure(command_parameters_t* cmd_ptr, uint16_t offset)
{
    if (offset >= 64)
        return 0;
    uint32_t word = offset < 32 ? cmd_ptr->settings_low : cmd_ptr->settings_high;
    return (word >> (offset % 32)) & 1u;
}

WEAK void* zv_memcpy(void* dest, const void* src, unsigned long count)
{
    return memcpy(dest, src, count);
}

WEAK void* zv_memset(void* s, char c, unsigned long n)
{
    return memset(s, static_cast<unsigned char>(c), n);
}

WEAK int zv_memcmp(const void* cs, const void* ct, unsigned long count)
{
    return memcmp(cs, ct, count);
}

// Separators depend on the index: none before byte 0, a line break before bytes 16, 32 and so on,
// a space before the others. A size of 0 gives one empty line.
WEAK int zv_mem_dump(unsigned char* addr, uint32_t file_offset, uint32_t show_start_offset, uint32_t size,
                     unsigned char type_unit)
{
    for (uint32_t i = 0; i < size; i++)
        printf("%s%02X", (i % 16) ? " " : (i ? "\n" : ""), addr[i]);
    printf("\n");
    return 0;
}

// Blanks the part of one block that overlaps the skip region. A block at 0x1000 of 0x1000 bytes
// with a skip of 0x800 at 0x1800 gets buf[0x800] to buf[0xFFF] filled. The region must lie inside
// the requested range: -1 means it starts too early, -2 that it ends too late.
WEAK int skip_read_data(char* buf, uint32_t addr, uint32_t data_sz, uint32_t flash_size, uint32_t para_addr,
                        uint32_t para_sz, uint32_t skip_addr, uint32_t skip_sz, uint8_t fill_data)
{
    uint32_t s = skip_addr, e = skip_addr + skip_sz;
    if (s < para_addr)
        return -1;
    if (e > para_addr + para_sz)
        return -2;
    if (s > addr + data_sz || addr >= e)
        return 0;
    uint32_t from = s > addr ? s - addr : 0;
    uint32_t to = (addr + data_sz < e) ? data_sz : e - addr;
    // A region that begins exactly where the block ends passes the test above with from equal to
    // to, as an empty region may; this comparison keeps the length from being zero or wrapping.
    if (to > from)
        memset(buf + from, fill_data, to - from);
    return 0;
}

// The first call picks slot 0 or 1 by controller type and stores it. A chip select given by the
// user replaces the stored choice, and the replacement stays in tar_cs_ptr for later callers.
WEAK target_interface_structure_t* zv_get_default_flash_st(void* hba_ptr)
{
    pci_dev_table_t* a = static_cast<pci_dev_table_t*>(hba_ptr);
    if (a->tar_cs_ptr == nullptr)
        a->tar_cs_ptr = &a->tar[a->major_type == MAJOR_TYPE_LUSKA ? 0 : 1];
    if (get_feature_configure(&a->upper_ptr->cmd, ZV_CMD_PARAMETERS_CHIP_SELSCT_ID))
        a->tar_cs_ptr = &a->tar[a->upper_ptr->cmd.para_csid];
    return a->tar_cs_ptr;
}

// dev_identify_ptr is untyped, so dev_type decides which structure it is read as; the two must be
// set together. The result is 0 when no chip was identified or the type is neither of the two.
WEAK uint32_t zv_get_flash_sz(void* hba_ptr)
{
    target_interface_structure_t* t = zv_get_default_flash_st(hba_ptr);
    if (t->dev_identify_ptr == nullptr)
        return 0;
    if (t->dev_type == DEVICE_ITEM_NORFLASH)
        return static_cast<nor_flash_info_t*>(t->dev_identify_ptr)->size;
    if (t->dev_type == DEVICE_ITEM_SPIFLASH)
        return static_cast<spi_flash_info_t*>(t->dev_identify_ptr)->size;
    return 0;
}
