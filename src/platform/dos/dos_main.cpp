/*
 * TAVIT.EXE entry: the flat set-up before anything else, the heap in the DOS
 * memory above the data segment, the command line from the PSP, the common
 * program, and interrupts unmasked again at the end.
 */
#include "dos_platform.h"
#include "platform/platform.h"
#include "frontend/entry.h"

extern "C" void dos_run_constructors(void);

static char g_arg_store[130];
static char* g_argv[66];

static const char kV86Message[] = "Machine in virtual 8086 mode, remove QEMM and other such drivers.\r\n";
static const char kTailFull[] =
    "The command line is too long: DOS hands a program at most 126 characters, and what follows them would "
    "be lost; nothing is done.\r\n";

/* DOS keeps 126 characters of the command line in the PSP and drops the
 * rest without a word; a full tail may have lost options (or the end of a
 * value), so it is not run. */
#define DOS_TAIL_MAX 126u

/* Called by the start-up with DS = ES = SS = the data segment; the result
 * is the exit status (DOS function 4Ch). */
extern "C" uint8_t dos_start(void)
{
    uint16_t ds;
    __asm__ volatile("movw %%ds, %0" : "=r"(ds));
    g_data_seg = ds;

    /* The flat set-up cannot run under a virtual-8086 monitor: it needs real
     * mode.  Say so and stop before touching anything. */
    if (cpu_in_v86_mode()) {
        dos_write_raw(kV86Message, sizeof(kV86Message) - 1);
        return 3;
    }
    if (g_cmd_tail[0] >= DOS_TAIL_MAX) {
        dos_write_raw(kTailFull, sizeof(kTailFull) - 1);
        return 2;
    }
    a20_gate_enable();
    flat_mode_enter();
    __asm__ volatile("cli");
    flat_word_gdt_init();

    /* The heap: from the end of the 64 KiB data segment to the end of our
     * DOS memory block, reached through the 4 GiB limit of DS. */
    uint32_t lo = 0x10000u;
    uint32_t top = (uint32_t)g_mem_top_seg << 4;
    uint32_t base = (uint32_t)g_data_seg << 4;
    dos_heap_init(lo, top > base + lo ? top - base : lo);

    dos_run_constructors();
    int argc = dos_build_argv(g_cmd_tail, g_arg_store, sizeof(g_arg_store), g_argv, 66);
    int status = tavit_main(argc, g_argv);
    zv_flush();
    __asm__ volatile("sti");
    return (uint8_t)status;
}
