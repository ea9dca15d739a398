/*
 * The JEDEC command sequences of parallel NOR chips, written once: unlock,
 * reset, identification and query, unlock bypass, program and erase.  The
 * bus (unlock addresses, bus width, the form of the reset) is a parameter;
 * the back ends play the cycles: the NOR command engine through its cycle
 * registers (jedec_nor.cpp), the HALMI byte window by byte stores
 * (halmi_nor.cpp).
 */
#include "nor/nor_private.h"

/* A cycle: where (high byte: one of AT_*, with CALLER_DATA for the
 * caller's data) and what (low byte). */
enum {
    AT_ZERO,      /* bus address 0 (any address does) */
    AT_UNLOCK1,
    AT_UNLOCK2,
    AT_TARGET,
};
#define CALLER_DATA 4u
#define CYC(at, d) (uint16_t)((at) << 8 | (d))
#define UNLOCK CYC(AT_UNLOCK1, 0xAA), CYC(AT_UNLOCK2, 0x55)

static const uint16_t k_cycles[] = {
    /*  0 reset after unlock  */ UNLOCK, CYC(AT_UNLOCK1, 0xF0),
    /*  3 reset, one cycle    */ CYC(AT_ZERO, 0xF0),
    /*  4 autoselect          */ UNLOCK, CYC(AT_UNLOCK1, 0x90),
    /*  7 query (0x98 at the unlock address, whose low bits are the query address) */
    CYC(AT_UNLOCK1, 0x98),
    /*  8 unlock bypass       */ UNLOCK, CYC(AT_UNLOCK1, 0x20),
    /* 11 unlock bypass exit  */ CYC(AT_ZERO, 0x90), CYC(AT_ZERO, 0x00),
    /* 13 program             */ UNLOCK, CYC(AT_UNLOCK1, 0xA0), CYC(AT_TARGET | CALLER_DATA, 0),
    /* 17 sector erase        */ UNLOCK, CYC(AT_UNLOCK1, 0x80), UNLOCK, CYC(AT_TARGET, 0x30),
    /* 23 chip erase          */ UNLOCK, CYC(AT_UNLOCK1, 0x80), UNLOCK, CYC(AT_UNLOCK1, 0x10),
};

/* First cycle and number of cycles of each jedec_op_t, in its order. */
static const uint8_t k_ops[][2] = {{0, 3}, {4, 3}, {7, 1}, {8, 3}, {11, 2}, {13, 4}, {17, 6}, {23, 6}};
#define RESET_ONE_CYCLE 3u

unsigned jedec_cycles(const jedec_bus_t* bus, jedec_op_t op, uint32_t target, uint32_t data,
                      jedec_cycle_t* out)
{
    const uint32_t where[4] = {0, bus->unlock1, bus->unlock2, target / bus->width};
    unsigned first = k_ops[op][0];
    unsigned n = k_ops[op][1];
    if (op == JEDEC_RESET && !bus->reset_unlocked) {
        first = RESET_ONE_CYCLE;
        n = 1;
    }
    for (unsigned i = 0; i < n; i++) {
        unsigned c = k_cycles[first + i];
        unsigned at = c >> 8;
        out[i].addr = where[at & 3u];
        out[i].data = (uint16_t)((at & CALLER_DATA) ? data : c & 0xFFu);
        out[i].target = (at & 3u) == AT_TARGET;
        out[i].reserved = 0;
    }
    return n;
}
