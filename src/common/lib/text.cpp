/*
 * Text and number parsing: digit-run readers, number-to-text, validity tests,
 * the simple number parsers, command-line switch matching and the tool's own
 * string and memory routines.  Nothing here allocates, prints or touches a
 * controller.  Character classes are plain ASCII.
 */
#include "lib/support.h"

static int zv_is_dec(unsigned char c)
{
    return c >= '0' && c <= '9';
}

static int zv_is_hex(unsigned char c)
{
    return zv_is_dec(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

/* Value of a hexadecimal digit (the caller has checked that it is one). */
static unsigned int zv_hex_val(unsigned char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return c - 'A' + 10;
}

/* ---- digit-run readers ------------------------------------------------------
 * The run of digits at the start of Strbuf gives *pSUM (modulo the width);
 * the result is base^n modulo the width, n the number of digits.  Callers
 * validate the whole text first and ignore the result. */

uint32_t STR_TO_HEX_U32(unsigned char* Strbuf, uint32_t* pSUM)
{
    uint32_t sum = 0;
    uint32_t weight = 1;
    for (const unsigned char* p = Strbuf; p && zv_is_hex(*p); p++) {
        sum = sum * 16u + zv_hex_val(*p);
        weight *= 16u;
    }
    if (pSUM)
        *pSUM = sum;
    return weight;
}

uint32_t STR_TO_DEC_U32(unsigned char* Strbuf, uint32_t* pSUM)
{
    uint32_t sum = 0;
    uint32_t weight = 1;
    for (const unsigned char* p = Strbuf; p && zv_is_dec(*p); p++) {
        sum = sum * 10u + (uint32_t)(*p & 0x0F);
        weight *= 10u;
    }
    if (pSUM)
        *pSUM = sum;
    return weight;
}

uint64_t STR_TO_HEX_U64(unsigned char* Strbuf, uint64_t* pSUM)
{
    uint64_t sum = 0;
    uint64_t weight = 1;
    for (const unsigned char* p = Strbuf; p && zv_is_hex(*p); p++) {
        sum = sum * 16u + zv_hex_val(*p);
        weight *= 16u;
    }
    if (pSUM)
        *pSUM = sum;
    return weight;
}

uint64_t STR_TO_DEC_U64(unsigned char* Strbuf, uint64_t* pSUM)
{
    uint64_t sum = 0;
    uint64_t weight = 1;
    for (const unsigned char* p = Strbuf; p && zv_is_dec(*p); p++) {
        sum = sum * 10u + (uint64_t)(*p & 0x0F);
        weight *= 10u;
    }
    if (pSUM)
        *pSUM = sum;
    return weight;
}

/* ---- number to text ---------------------------------------------------------
 * Digits of the value, most significant first, upper-case letters, no
 * terminator.  Result: StrLength + (digits - 1). */

static const char zv_digit_chars[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";

/* Divides *n by a small base (2-36) in place and returns the remainder,
 * using 32-bit divisions only (no 64-bit division helper on 16-bit targets). */
static unsigned int zv_div_u64_small(uint64_t* n, unsigned int base)
{
    uint64_t q = 0;
    uint32_t r = 0;
    for (int shift = 48; shift >= 0; shift -= 16) {
        uint32_t cur = (r << 16) | (uint32_t)((*n >> shift) & 0xFFFFu);
        q |= (uint64_t)(cur / base) << shift;
        r = cur % base;
    }
    *n = q;
    return r;
}

uint16_t U64_TRANSLATE_STR(char* Strbuf, uint64_t U64Temp, uint16_t StrLength, uint8_t TranslateType)
{
    if (TranslateType < 2 || TranslateType > 36 || !Strbuf)
        return StrLength;
    /* count the digits first, then fill from the right */
    unsigned int n = 1;
    uint64_t v = U64Temp;
    zv_div_u64_small(&v, TranslateType);
    for (; v != 0; zv_div_u64_small(&v, TranslateType))
        n++;
    v = U64Temp;
    for (unsigned int i = n; i > 0; i--)
        Strbuf[i - 1] = zv_digit_chars[zv_div_u64_small(&v, TranslateType)];
    return (uint16_t)(StrLength + (n - 1));
}

uint16_t U32_TRANSLATE_STR(char* Strbuf, uint32_t U32Temp, uint16_t StrLength, uint8_t TranslateType)
{
    if (TranslateType < 2 || TranslateType > 36 || !Strbuf)
        return StrLength;
    unsigned int n = 1;
    for (uint32_t v = U32Temp / TranslateType; v != 0; v /= TranslateType)
        n++;
    uint32_t v = U32Temp;
    for (unsigned int i = n; i > 0; i--) {
        Strbuf[i - 1] = zv_digit_chars[v % TranslateType];
        v /= TranslateType;
    }
    return (uint16_t)(StrLength + (n - 1));
}

/* ---- validity tests ------------------------------------------------------- */

/* 0 when every character is a decimal digit (also for ""), else 1. */
unsigned char str_isdigit(unsigned char* str_buf)
{
    for (const unsigned char* p = str_buf; p && *p; p++) {
        if (!zv_is_dec(*p))
            return 1;
    }
    return 0;
}

/* 0 when every character is a hexadecimal digit (also for ""), else 1. */
unsigned char str_isxdigit(unsigned char* str_buf)
{
    for (const unsigned char* p = str_buf; p && *p; p++) {
        if (!zv_is_hex(*p))
            return 1;
    }
    return 0;
}

uint8_t isNumber(char* digitStr)
{
    for (const char* p = digitStr; p && *p; p++) {
        if (!zv_is_dec((unsigned char)*p))
            return 0;
    }
    return 1;
}

uint8_t isHex(char* digitStr)
{
    if (!digitStr || digitStr[0] != '0' || (digitStr[1] != 'x' && digitStr[1] != 'X') || digitStr[2] == 0)
        return 0;
    for (const char* p = digitStr + 2; *p; p++) {
        if (!zv_is_hex((unsigned char)*p))
            return 0;
    }
    return 1;
}

/* ---- simple parsers -------------------------------------------------------- */

unsigned long zv_strtoul(const char* cp, char** endp, unsigned int base)
{
    unsigned long result = 0;
    if (base == 0) {
        base = 10;
        if (*cp == '0') {
            base = 8;
            cp++;
            if ((*cp == 'x' || *cp == 'X') && zv_is_hex((unsigned char)cp[1])) {
                cp++;
                base = 16;
            }
        }
    } else if (base == 16) {
        if (cp[0] == '0' && (cp[1] == 'x' || cp[1] == 'X'))
            cp += 2;
    }
    while (zv_is_hex((unsigned char)*cp)) {
        unsigned int value = zv_hex_val((unsigned char)*cp);
        if (value >= base)
            break;
        result = result * base + value;
        cp++;
    }
    if (endp)
        *endp = (char*)cp;
    return result;
}

long zv_strtol(const char* cp, char** endp, unsigned int base)
{
    if (*cp == '-')
        return -(long)zv_strtoul(cp + 1, endp, base);
    return (long)zv_strtoul(cp, endp, base);
}

int zv_atoi(const char* s)
{
    unsigned int i = 0;
    while (zv_is_dec((unsigned char)*s))
        i = i * 10u + (unsigned int)(*s++ - '0');
    return (int)i;
}

int skip_atoi(const char** s)
{
    unsigned int i = 0;
    while (zv_is_dec((unsigned char)**s))
        i = i * 10u + (unsigned int)(*((*s)++) - '0');
    return (int)i;
}

/* ---- switch matching -------------------------------------------------------- */

/* -1: first characters differ or a string is empty; 0: equal; else the
 * number of leading characters that agree. */
int str_count_cmp(char* s1, char* s2)
{
    if (!s1 || !s2 || s1[0] == 0 || s2[0] == 0 || s1[0] != s2[0])
        return -1;
    int n = 0;
    while (s1[n] && s1[n] == s2[n])
        n++;
    if (s1[n] == 0 && s2[n] == 0)
        return 0;
    return n;
}

int find_switch_enhance(int argc, void* key, char* pattern, int off_to_next_key, int critiria)
{
    int match_rate = 0;
    int implicit_item = 0;
    int implicit_count = 0;
    int bound = (argc == 0) ? 255 : argc;
    char* entry = (char*)key;

    if (!key || !pattern)
        return -1;
    for (int i = 0; i < bound; i++, entry += off_to_next_key) {
        char* str = *(char**)entry;
        if (!str)
            break;
        int j = str_count_cmp(str, pattern);
        if (j == 0)
            return i;
        if (critiria != 0 && j >= critiria) {
            if (j > match_rate) {
                match_rate = j;
                implicit_item = i;
                implicit_count = 0;
            } else if (j == match_rate) {
                implicit_count++;
            }
        }
    }
    if (match_rate > 0 && implicit_count == 0)
        return implicit_item;
    return -1;
}

/* Index (1 or more) of the first argument after the program name that
 * equals pattern, or 0. */
int FindSwitch(int argc, char** argv, char* pattern)
{
    if (argc <= 1 || !argv)
        return 0;
    return find_switch_enhance(argc - 1, &argv[1], pattern, (int)sizeof(char*), 0) + 1;
}

/* ---- string and memory routines ------------------------------------------- */

char* zv_strncpy(char* dest, const char* src, unsigned long count)
{
    char* tmp = dest;
    while (count) {
        if ((*tmp = *src) != 0)
            src++;
        tmp++;
        count--;
    }
    return dest;
}

char* zv_strchr(const char* s, int c)
{
    for (; *s != (char)c; s++) {
        if (*s == 0)
            return 0;
    }
    return (char*)s;
}

int zv_strncmp(const char* cs, const char* ct, unsigned long count)
{
    while (count) {
        unsigned char a = (unsigned char)*cs++;
        unsigned char b = (unsigned char)*ct++;
        int8_t res = (int8_t)(uint8_t)(a - b);
        if (res != 0 || a == 0)
            return res;
        count--;
    }
    return 0;
}

int zv_strcmp(const char* cs, const char* ct)
{
    for (;;) {
        unsigned char a = (unsigned char)*cs++;
        unsigned char b = (unsigned char)*ct++;
        int8_t res = (int8_t)(uint8_t)(a - b);
        if (res != 0 || a == 0)
            return res;
    }
}

unsigned int zv_strlen(const char* s)
{
    const char* sc = s;
    while (*sc)
        sc++;
    return (unsigned int)(sc - s);
}

int zv_strnlen(const char* s, int count)
{
    int n = 0;
    while ((count < 0 || n < count) && s[n])
        n++;
    return n;
}

char* zv_strstr(const char* s1, const char* s2)
{
    unsigned int l2 = zv_strlen(s2);
    if (l2 == 0)
        return (char*)s1;
    unsigned int l1 = zv_strlen(s1);
    while (l1 >= l2) {
        if (zv_memcmp(s1, s2, l2) == 0)
            return (char*)s1;
        s1++;
        l1--;
    }
    return 0;
}

int zv_strcspn(const char* s, const char* reject)
{
    int n = 0;
    for (const char* p = s; *p; p++, n++) {
        for (const char* r = reject; *r; r++) {
            if (*p == *r)
                return n;
        }
    }
    return n;
}

char* zv_strpbrk(const char* cs, const char* ct)
{
    for (const char* p = cs; *p; p++) {
        for (const char* q = ct; *q; q++) {
            if (*p == *q)
                return (char*)p;
        }
    }
    return 0;
}

/* Keeps no state and does not split: the first character of cs found in ct. */
char* zv_strtok(const char* cs, const char* ct)
{
    return zv_strpbrk(cs, ct);
}

char* zv_strlwr(char* s)
{
    for (char* p = s; *p; p++) {
        if (*p >= 'A' && *p <= 'Z')
            *p = (char)(*p - 'A' + 'a');
    }
    return s;
}

void* zv_memset(void* s, char c, unsigned long n)
{
    volatile char* p = (volatile char*)s;   /* keeps the loop from becoming a memset call */
    while (n--)
        *p++ = c;
    return s;
}

void* zv_memcpy(void* dest, const void* src, unsigned long count)
{
    volatile char* d = (volatile char*)dest;
    const char* s = (const char*)src;
    while (count--)
        *d++ = *s++;
    return dest;
}

int zv_memcmp(const void* cs, const void* ct, unsigned long count)
{
    const unsigned char* a = (const unsigned char*)cs;
    const unsigned char* b = (const unsigned char*)ct;
    for (; count > 0; a++, b++, count--) {
        if (*a != *b)
            return (int)*a - (int)*b;
    }
    return 0;
}

unsigned int zv_strlcat(char* dest, const char* src, unsigned long count)
{
    unsigned int dsize = zv_strlen(dest);
    unsigned int len = zv_strlen(src);
    unsigned int res = dsize + len;
    if (count <= dsize)     /* no room even for the terminator: leave dest alone */
        return res;
    unsigned long room = count - dsize - 1;
    unsigned long n = len < room ? len : room;
    zv_memcpy(dest + dsize, src, n);
    dest[dsize + n] = 0;
    return res;
}

char* zv_strcpy(char* dest, const char* src)
{
    char* tmp = dest;
    while ((*tmp++ = *src++) != 0) {
    }
    return dest;
}

char* zv_strcat(char* dest, const char* src)
{
    zv_strcpy(dest + zv_strlen(dest), src);
    return dest;
}
