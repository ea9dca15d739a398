/*
 * The JEDEC command sequences of parallel NOR chips, written once: unlock,
 * reset, identification and query, unlock bypass, program and erase.  The
 * bus (unlock addresses, bus width, the form of the reset) is a parameter;
 * the back ends play the cycles: the NOR command engine through its cycle
 * registers (jedec_nor.cpp), the HALMI byte window by byte stores
 * (halmi_nor.cpp).
 */
#include "nor_private.h"

/* A cycle: where (high byte) and what (low byte). */
enum {
    AT_ZERO,          /* bus address 0 (any address does) */
    AT_UNLOCK1,
    AT_UNLOCK2,
    AT_TARGET,        /* the target, fixed data */
    AT_TARGET_DATA,   /* the target, the caller's data */
};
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
    /* 13 program             */ UNLOCK, CYC(AT_UNLOCK1, 0xA0), CYC(AT_TARGET_DATA, 0),
    /* 17 sector erase        */ UNLOCK, CYC(AT_UNLOCK1, 0x80), UNLOCK, CYC(AT_TARGET, 0x30),
    /* 23 chip erase          */ UNLOCK, CYC(AT_UNLOCK1, 0x80), UNLOCK, CYC(AT_UNLOCK1, 0x10),
};

/* First cycle and number of cycles of each jedec_op_t, in its order. */
static const uint8_t k_ops[][2] = {{0, 3}, {4, 3}, {7, 1}, {8, 3}, {11, 2}, {13, 4}, {17, 6}, {23, 6}};
#define RESET_ONE_CYCLE 3u

unsigned jedec_cycles(const jedec_bus_t* bus, jedec_op_t op, uint32_t target, uint32_t data,
                      jedec_cycle_t* out)
{
    unsigned first = k_ops[op][0];
    unsigned n = k_ops[op][1];
    if (op == JEDEC_RESET && !bus->reset_unlocked) {
        first = RESET_ONE_CYCLE;
        n = 1;
    }
    for (unsigned i = 0; i < n; i++) {
        uint16_t c = k_cycles[first + i];
        unsigned at = c >> 8;
        jedec_cycle_t* o = &out[i];
        o->target = at >= AT_TARGET;
        o->reserved = 0;
        o->data = at == AT_TARGET_DATA ? (uint16_t)data : (uint16_t)(c & 0xFFu);
        if (at == AT_UNLOCK1)
            o->addr = bus->unlock1;
        else if (at == AT_UNLOCK2)
            o->addr = bus->unlock2;
        else if (o->target)
            o->addr = target / bus->width;
        else
            o->addr = 0;
    }
    return n;
}
