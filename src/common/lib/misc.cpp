/*
 * Byte checksum, the skip-region fill applied to data read from flash, and
 * the remembered user break.
 */
#include "lib/support.h"

uint8_t zv_verify_checksum(uint8_t* address, uint32_t size)
{
    uint32_t sum = 0;
    for (uint32_t i = 0; i < size; ++i)
        sum += address[i];
    return (uint8_t)sum;
}

/*
 * The buffer holds the data_sz bytes read from flash addresses addr ..
 * addr + data_sz - 1 of an operation covering para_addr .. para_addr +
 * para_sz - 1.  Bytes whose address lies in the skip region
 * para_skip_addr_0 .. + para_skip_sz_0 - 1 are set to fill_data.
 * -1: the region begins before the operation; -2: it ends after it.
 *
 * Ends are computed in 64 bits, so a range that reaches the top of the 32-bit
 * address space is compared as it is instead of wrapping to a small address;
 * the fill never leaves the block.
 */
int skip_read_data(char* file_data_buffer_ptr, uint32_t addr, uint32_t data_sz, uint32_t flash_size,
                   uint32_t para_addr, uint32_t para_sz, uint32_t para_skip_addr_0,
                   uint32_t para_skip_sz_0, uint8_t fill_data)
{
    (void)flash_size;
    uint64_t skip_start = para_skip_addr_0;
    uint64_t skip_end = skip_start + para_skip_sz_0;
    uint64_t op_end = (uint64_t)para_addr + para_sz;
    uint64_t block_start = addr;
    uint64_t block_end = block_start + data_sz;

    if (skip_start < para_addr)
        return -1;
    if (skip_end > op_end)
        return -2;
    if (skip_start > block_end || block_start >= skip_end)
        return 0;

    uint64_t from = skip_start > block_start ? skip_start : block_start;
    uint64_t to = skip_end < block_end ? skip_end : block_end;
    if (from < to)
        zv_memset(file_data_buffer_ptr + (uint32_t)(from - block_start), (char)fill_data,
                  (unsigned long)(to - from));
    return 0;
}

/* ---- the user's break ------------------------------------------------------------ */

static int g_break_seen = 0;   /* the source (ZV_BREAK_*), 0: none */
static int g_break_holds = 0;
static uint32_t g_break_stop_at = 0;

void zv_break_note(void)
{
    if (!g_break_seen)
        g_break_seen = zv_get_execution_break();
}

int zv_break_requested(void)
{
    zv_break_note();
    return g_break_seen && g_break_holds == 0;
}

int zv_break_seen(void)
{
    return g_break_seen != 0;
}

void zv_break_hold(int on)
{
    if (on)
        g_break_holds++;
    else if (g_break_holds > 0)
        g_break_holds--;
}

void zv_break_forget(void)
{
    /* a signal or Ctrl-C stays: the platform answers it again at the next
     * look */
    if (g_break_seen == ZV_BREAK_ESC)
        g_break_seen = 0;
}

int zv_break_signalled(void)
{
    int latched = zv_get_latched_break();
    if (latched)
        g_break_seen = latched;   /* named rather than an Esc before it */
    return g_break_seen > ZV_BREAK_ESC;
}

void zv_break_reset(void)
{
    g_break_seen = 0;
    g_break_holds = 0;
}

const char* zv_break_name(void)
{
    static const char* const names[] = {"the user", "Esc", "Ctrl-C", "SIGINT", "SIGTERM", "SIGHUP"};
    unsigned i = (unsigned)g_break_seen;
    return names[i < sizeof(names) / sizeof(names[0]) ? i : 0];
}

void zv_break_stop_at(uint32_t address)
{
    g_break_stop_at = address;
}

uint32_t zv_break_stopped_at(void)
{
    return g_break_stop_at;
}
