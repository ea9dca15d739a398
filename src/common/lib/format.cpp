/*
 * Formatting engine and paged console writer.
 *
 * zv_vsprintf is a compact printf-style formatter over 32-bit integer values
 * (conversions c s p n % o u x X d i; flags - + blank # 0; width and
 * precision as digits or '*'; qualifiers h l q).  str_printf formats one
 * message into a heap buffer and writes it to the console, stopping after
 * every 24 screen lines when paging (-bp) is on.
 *
 * The engine writes through a small output cursor so that str_printf can
 * measure a message before it formats it; zv_vsprintf and number() write
 * into a caller's buffer without a size, as their callers expect.
 */
#include "lib/support.h"

int g_screen_by_page_dumping_set = 0;
int g_count_screen_bytes_and_stop = 0;

namespace {

const char k_digits_lower[] = "0123456789abcdefghijklmnopqrstuvwxyz";
const char k_digits_upper[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";

/* Output cursor: with a null buffer it only counts (and the count stops at
 * its maximum instead of wrapping). */
struct fmt_out {
    char* buf;
    uint32_t len;
};

inline void put(fmt_out* o, char c)
{
    if (o->buf) {
        o->buf[o->len++] = c;
    } else if (o->len != 0xFFFFFFFFu) {
        o->len++;
    }
}

inline bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

/*
 * Unsigned 64-by-32 division without a 64-bit divide instruction: the
 * firmware builds have no run-time helper for it.  Values that fit in 32 bits
 * (all the engine converts, apart from pointers) take one 32-bit division.
 */
uint32_t div_u64_u32(uint64_t* n, uint32_t base)
{
    uint64_t v = *n;
    if ((v >> 32) == 0) {
        uint32_t lo = (uint32_t)v;
        *n = lo / base;
        return lo % base;
    }
    uint32_t hi = (uint32_t)(v >> 32);
    uint32_t lo = (uint32_t)v;
    uint32_t q_hi = hi / base;
    uint32_t rem = hi % base;
    uint32_t q_lo = 0;
    for (int bit = 31; bit >= 0; bit--) {
        uint64_t cur = ((uint64_t)rem << 1) | ((lo >> bit) & 1u);
        q_lo <<= 1;
        if (cur >= base) {
            cur -= base;
            q_lo |= 1u;
        }
        rem = (uint32_t)cur;
    }
    *n = ((uint64_t)q_hi << 32) | q_lo;
    return rem;
}

/* One converted integer; false (nothing written) for a base outside 2..36. */
bool put_number(fmt_out* o, int64_t num, int base, int size, int precision, int type)
{
    if (base < 2 || base > 36)
        return false;
    const char* digits = (type & ZV_FMT_LARGE) ? k_digits_upper : k_digits_lower;
    if (type & ZV_FMT_LEFT)
        type &= ~ZV_FMT_ZEROPAD;
    char pad = (type & ZV_FMT_ZEROPAD) ? '0' : ' ';

    /* Magnitude as an unsigned 64-bit value: unsigned conversions pass their
     * bits unchanged, signed ones are negated without overflow. */
    uint64_t mag = (uint64_t)num;
    char sign = 0;
    if (type & ZV_FMT_SIGN) {
        if (num < 0) {
            sign = '-';
            mag = 0 - mag;
            size--;
        } else if (type & ZV_FMT_PLUS) {
            sign = '+';
            size--;
        } else if (type & ZV_FMT_SPACE) {
            sign = ' ';
            size--;
        }
    }
    if (type & ZV_FMT_SPECIAL) {
        if (base == 16)
            size -= 2;
        else if (base == 8)
            size--;
    }

    char tmp[66];
    int i = 0;
    if (mag == 0) {
        tmp[i++] = '0';
    } else {
        while (mag != 0)
            tmp[i++] = digits[div_u64_u32(&mag, (uint32_t)base)];
    }
    if (i > precision)
        precision = i;
    size -= precision;

    if (!(type & (ZV_FMT_ZEROPAD | ZV_FMT_LEFT))) {
        while (size-- > 0)
            put(o, ' ');
    }
    if (sign)
        put(o, sign);
    if (type & ZV_FMT_SPECIAL) {
        if (base == 8) {
            put(o, '0');
        } else if (base == 16) {
            put(o, '0');
            put(o, digits[33]);
        }
    }
    if (!(type & ZV_FMT_LEFT)) {
        while (size-- > 0)
            put(o, pad);
    }
    while (i < precision--)
        put(o, '0');
    while (i-- > 0)
        put(o, tmp[i]);
    while (size-- > 0)
        put(o, ' ');
    return true;
}

/* A width or precision taken from the argument list, made non-negative
 * without overflow. */
inline int abs_int(int v)
{
    if (v >= 0)
        return v;
    return v == -2147483647 - 1 ? 2147483647 : -v;
}

void format_into(fmt_out* o, const char* fmt, va_list args)
{
    for (; *fmt; ++fmt) {
        if (*fmt != '%') {
            put(o, *fmt);
            continue;
        }

        int flags = 0;
        for (;;) {
            ++fmt;
            if (*fmt == '-')
                flags |= ZV_FMT_LEFT;
            else if (*fmt == '+')
                flags |= ZV_FMT_PLUS;
            else if (*fmt == ' ')
                flags |= ZV_FMT_SPACE;
            else if (*fmt == '#')
                flags |= ZV_FMT_SPECIAL;
            else if (*fmt == '0')
                flags |= ZV_FMT_ZEROPAD;
            else
                break;
        }

        int field_width = -1;
        if (is_digit(*fmt)) {
            field_width = skip_atoi(&fmt);
        } else if (*fmt == '*') {
            ++fmt;
            field_width = va_arg(args, int);
            if (field_width < 0) {
                field_width = abs_int(field_width);
                flags |= ZV_FMT_LEFT;
            }
        }

        int precision = -1;
        if (*fmt == '.') {
            ++fmt;
            if (is_digit(*fmt)) {
                precision = skip_atoi(&fmt);
            } else if (*fmt == '*') {
                ++fmt;
                precision = va_arg(args, int);
            }
            if (precision < 0)
                precision = 0;
        }

        int qualifier = -1;
        if (*fmt == 'h' || *fmt == 'l' || *fmt == 'q') {
            qualifier = *fmt;
            ++fmt;
        }

        int base = 10;
        switch (*fmt) {
        case 'c': {
            if (!(flags & ZV_FMT_LEFT)) {
                while (--field_width > 0)
                    put(o, ' ');
            }
            put(o, (char)(unsigned char)va_arg(args, int));
            while (--field_width > 0)
                put(o, ' ');
            continue;
        }
        case 's': {
            const char* s = va_arg(args, const char*);
            if (!s)
                s = "<NULL>";
            int len = zv_strnlen(s, precision);
            if (!(flags & ZV_FMT_LEFT)) {
                while (len < field_width--)
                    put(o, ' ');
            }
            for (int k = 0; k < len; ++k)
                put(o, s[k]);
            while (len < field_width--)
                put(o, ' ');
            continue;
        }
        case 'p': {
            if (field_width == -1) {
                field_width = 2 * (int)sizeof(void*);
                flags |= ZV_FMT_ZEROPAD;
            }
            put_number(o, (int64_t)(uintptr_t)va_arg(args, void*), 16, field_width, precision,
                       flags);
            continue;
        }
        case 'n': {
            int* ip = va_arg(args, int*);
            *ip = (int)o->len;
            continue;
        }
        case '%':
            put(o, '%');
            continue;
        case 'o':
            base = 8;
            break;
        case 'X':
            flags |= ZV_FMT_LARGE;
            base = 16;
            break;
        case 'x':
            base = 16;
            break;
        case 'd':
        case 'i':
            flags |= ZV_FMT_SIGN;
            break;
        case 'u':
            break;
        default:
            put(o, '%');
            if (*fmt)
                put(o, *fmt);
            else
                --fmt; /* the format ends right after '%' */
            continue;
        }

        /* The converted value is 32 bits wide. */
        uint32_t raw;
        if (qualifier == 'l') {
            raw = (uint32_t)va_arg(args, unsigned long);
        } else if (qualifier == 'h') {
            uint16_t h = (uint16_t)va_arg(args, int);
            raw = (flags & ZV_FMT_SIGN) ? (uint32_t)(int32_t)(int16_t)h : (uint32_t)h;
        } else {
            raw = (uint32_t)va_arg(args, int);
        }
        int64_t num = (flags & ZV_FMT_SIGN) ? (int64_t)(int32_t)raw : (int64_t)raw;
        put_number(o, num, base, field_width, precision, flags);
    }
    if (o->buf)
        o->buf[o->len] = '\0';
}

} // namespace

/* Divides *n by *base, truncating toward zero as C does, and returns the
 * remainder.  A base below 1 leaves *n as it is and returns 0. */
int do_div(int64_t* n, int* base)
{
    if (*base < 1)
        return 0;
    bool negative = *n < 0;
    uint64_t v = negative ? 0 - (uint64_t)*n : (uint64_t)*n;
    uint32_t rem = div_u64_u32(&v, (uint32_t)*base);
    *n = negative ? (int64_t)(0 - v) : (int64_t)v;
    return negative ? -(int)rem : (int)rem;
}

char* number(char* str, int64_t num, int base, int size, int precision, int type)
{
    fmt_out o = {str, 0};
    if (!put_number(&o, num, base, size, precision, type))
        return nullptr;
    return str + o.len;
}

int zv_vsprintf(char* buf, const char* fmt, va_list args)
{
    fmt_out o = {buf, 0};
    format_into(&o, fmt, args);
    return (int)o.len;
}

int zv_sprintf(char* buf, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    int n = zv_vsprintf(buf, fmt, args);
    va_end(args);
    return n;
}

/* ---- paged console --------------------------------------------------------- */

#define STR_PRINTF_BUFFER_SIZE 1024u
#define SCREEN_LINE_WIDTH 79
#define SCREEN_LINES_PER_PAGE 23 /* pause when the count exceeds this */

namespace {

/* Text goes to the console one character at a time through zv_putchar, the
 * platform's raw character output, so that a platform may build its own
 * formatted console call on top of str_printf. */
void write_text(const char* s, uint32_t n)
{
    for (uint32_t k = 0; k < n; ++k)
        zv_putchar((unsigned char)s[k]);
}

/* One screen line has ended: write it, count it, pause after a full page. */
void end_screen_line(const char* s, uint32_t n, bool by_newline)
{
    write_text(s, n);
    g_count_screen_bytes_and_stop++;
    if (g_count_screen_bytes_and_stop > SCREEN_LINES_PER_PAGE) {
        g_count_screen_bytes_and_stop = 0;
        (void)zv_getch();
        zv_putchar('\n');
    } else if (by_newline) {
        zv_putchar('\n');
    }
}

} // namespace

int str_vprintf(const char* format, va_list ap)
{
    va_list args;

    /* Measure first: a message longer than the usual buffer (a long file
     * name, say) gets a buffer that holds it instead of overrunning one. */
    va_copy(args, ap);
    fmt_out measure;
    measure.buf = nullptr;
    measure.len = 0;
    format_into(&measure, format, args);
    va_end(args);

    /* The usual message is formatted in a buffer of its own, held from the
     * start: when memory runs short, the message that says so (or any
     * other) is still shown. */
    static char reserved[STR_PRINTF_BUFFER_SIZE];
    char* str_buffer = nullptr;
    if (measure.len < STR_PRINTF_BUFFER_SIZE)
        str_buffer = reserved;
    else if (measure.len < 0x7FFFFFFFu)
        str_buffer = (char*)zv_malloc(measure.len + 1u);
    if (!str_buffer) {
        zv_puts("*str_buffer==> resource is not enough.");
        return -1;
    }

    va_copy(args, ap);
    fmt_out o = {str_buffer, 0};
    format_into(&o, format, args);
    va_end(args);

    if (!g_screen_by_page_dumping_set) {
        write_text(str_buffer, o.len);
    } else {
        uint32_t line_start = 0;
        uint32_t count = 0;
        for (uint32_t k = 0; k < o.len; ++k) {
            if (str_buffer[k] == '\n') {
                end_screen_line(str_buffer + line_start, k - line_start, true);
                line_start = k + 1;
                count = 0;
            } else if (count == SCREEN_LINE_WIDTH) {
                end_screen_line(str_buffer + line_start, k - line_start, false);
                line_start = k;
                count = 1;
            } else {
                count++;
            }
        }
        if (line_start < o.len)
            write_text(str_buffer + line_start, o.len - line_start);
    }

    if (str_buffer != reserved)
        zv_free(str_buffer);
    return 0;
}

int str_printf(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    int n = str_vprintf(format, args);
    va_end(args);
    return n;
}
