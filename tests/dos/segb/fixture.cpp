// A small program in two code segments for link_test.sh: built once as
// the first segment (LLVM bitcode, SEG_A) and once as the second (native,
// SEG_B).  The calls across carry what a thunk has to keep: variadic
// arguments, a structure returned through a hidden pointer (the callee pops
// it), a 64-bit result in EDX:EAX, and calls back into the first segment
// from inside a call from it.  The exit status is 42 when every answer is
// right.  BAD_INDIRECT and BAD_ADDRESS give the second segment what the link
// has to refuse.
#include <stdarg.h>
#include <stdint.h>

struct pair {
    uint32_t lo, hi;
};

#ifdef SEG_B
int a_twice(int v);
pair a_pair(uint32_t v);

int b_sum(int n, ...)
{
    va_list ap;
    va_start(ap, n);
    int s = 0;
    for (int i = 0; i < n; ++i)
        s += a_twice(va_arg(ap, int));
    va_end(ap);
    return s;
}
pair b_pair(uint32_t v)
{
    pair p = a_pair(v);
    p.hi += 1;
    return p;
}
uint64_t b_wide(uint64_t v) { return v + 0x100000001ull; }
#if defined(BAD_INDIRECT)
int (*volatile g_hook)(int);
int b_hook(int v) { return g_hook(v) + 1; }
#elif defined(BAD_ADDRESS)
int (*b_address(void))(int) { return a_twice; }
#endif
#else
extern "C" {
uint16_t g_psp_seg, g_mem_top_seg;
char g_cmd_tail[128];
}
volatile int g_hundred = 100;  // the link lays the file out up to the end of .data
int b_sum(int n, ...);
pair b_pair(uint32_t v);
uint64_t b_wide(uint64_t v);

__attribute__((noinline)) int a_twice(int v) { return v * 2; }
__attribute__((noinline)) pair a_pair(uint32_t v) { return pair{v, v + 1}; }

extern "C" uint8_t dos_start(void)
{
    if (b_sum(4, 1, 2, 3, g_hundred) != 212)
        return 1;
    pair p = b_pair(5);
    if (p.lo != 5 || p.hi != 7)
        return 2;
    if (b_wide(0x1FFFFFFFFull) != 0x300000000ull)
        return 3;
    return 42;
}
#endif
