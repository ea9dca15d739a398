// The formatting engine over the conversions and flags the tool's messages use:
// each input is cut into pieces of literal text and one conversion with flags,
// width and precision (digits or '*'), qualifier and an argument of the type
// the conversion takes.  Also number() with arbitrary bases.
#include <stdint.h>
#include <string.h>

#include <string>

#include "fuzz_common.h"
#include "lib/support.h"

namespace {

struct Reader {
    const uint8_t* p;
    size_t n;
    uint8_t byte() { if (!n) return 0; n--; return *p++; }
    uint32_t u32() { uint32_t v = 0; for (int i = 0; i < 4; i++) v = v << 8 | byte(); return v; }
};

char out[1 << 16];

void one_piece(Reader& r)
{
    static const char flags[] = "-+ #0";
    static const char convs[] = "cdiouxXsp%y";
    static const char quals[] = "\0hlq";
    std::string f = "ab";
    f += '%';
    uint8_t fl = r.byte();
    for (int i = 0; i < 5; i++)
        if (fl & (1 << i)) f += flags[i];
    uint8_t w = r.byte();
    bool star_w = (w & 0xC0) == 0xC0, star_p = (w & 0x30) == 0x30;
    int width = w % 40, prec = r.byte() % 40;
    if (star_w) f += '*';
    else if (w & 0x80) f += std::to_string(width);
    if (star_p) f += ".*";
    else if (w & 0x20) f += "." + std::to_string(prec);
    else if (w & 0x10) f += ".";
    char q = quals[r.byte() % 4];
    if (q) f += q;
    char c = convs[r.byte() % (sizeof convs - 1)];
    f += c;
    f += "z";
    int sw = (int)(int8_t)r.byte() % 40, sp = (int)(int8_t)r.byte() % 40;
    uint32_t v = r.u32();
    const char* s = (v & 1) ? "text" : nullptr;
    const char* fmt = f.c_str();
    // every conversion takes exactly one argument of its own type
    bool is_str = c == 's', is_ptr = c == 'p', is_long = q == 'l', none = c == '%' || c == 'y';
#define CALL(...) zv_sprintf(out, fmt, __VA_ARGS__)
#define ARGS3(V)                                                            \
    if (star_w && star_p) CALL(sw, sp, V);                                  \
    else if (star_w) CALL(sw, V);                                           \
    else if (star_p) CALL(sp, V);                                           \
    else CALL(V)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat"
#pragma GCC diagnostic ignored "-Wformat-security"
#pragma GCC diagnostic ignored "-Wformat-extra-args"
    if (none) {
        ARGS3(0);
    } else if (is_str) {
        ARGS3(s);
    } else if (is_ptr) {
        ARGS3((void*)(uintptr_t)v);
    } else if (is_long) {
        ARGS3((long)(int32_t)v * 3);
    } else {
        ARGS3((int)v);
    }
#pragma GCC diagnostic pop
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Reader r{data, size};
    if (size && (data[0] & 1)) {
        r.byte();
        char buf[80];
        int base = (int)(int8_t)r.byte();
        int64_t v = (int64_t)((uint64_t)r.u32() << 32 | r.u32());
        int fsize = (int)(int8_t)r.byte() % 30, prec = (int)(int8_t)r.byte() % 30;
        number(buf, v & 0xFFFFFFFF, base, fsize, prec, r.byte() & 0x7F);
    }
    for (int i = 0; i < 8 && r.n; i++) one_piece(r);
    return 0;
}
