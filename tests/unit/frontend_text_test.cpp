// The text and number routines of the support library, as tables of cases.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "lib/support.h"

namespace {

// Drops const for routines that take a mutable unsigned char pointer. A string literal passed this
// way may be read but not written, so the tests of routines that modify text use char arrays
// instead.
unsigned char* U(const char* s)
{
    return reinterpret_cast<unsigned char*>(const_cast<char*>(s));
}
char* C(const char* s)
{
    return const_cast<char*>(s);
}

// value is the number read; result is what the reader returns, the base raised to the count of
// digits, mod 2^32. "1234" in hex gives 16^4 = 0x10000, and "12ab" in decimal stops after two
// digits and gives 10^2 = 100.
struct Run32 {
    const char* text;
    bool hex;
    uint32_t value;
    uint32_t result;
};

TEST(FrontendText, DigitRunReaders32)
{
    const Run32 cases[] = {
        {"1234", true, 0x1234, 0x10000},
        {"FFFFFFFF", true, 0xFFFFFFFF, 0},
        {"ffffffff", true, 0xFFFFFFFF, 0},
        {"100000001", true, 1, 0},         // nine digits: wraps
        {"0x10", true, 0, 16},             // stops at the 'x'
        {"aB", true, 0xAB, 0x100},
        {"", true, 0, 1},
        {"12ab", false, 12, 100},
        {"", false, 0, 1},
        {"4294967295", false, 0xFFFFFFFF, 1410065408u},   // 10^10 mod 2^32
        {"4294967296", false, 0, 1410065408u},
        {"7 8", false, 7, 10},
        {"\xb5", false, 0, 1},             // bytes above 0x7F are no digits
    };
    for (const auto& c : cases) {
        // The junk start value shows that the reader stores 0 even when the text holds no digit.
        uint32_t v = 0xDEADBEEF;
        uint32_t r = c.hex ? STR_TO_HEX_U32(U(c.text), &v) : STR_TO_DEC_U32(U(c.text), &v);
        EXPECT_EQ(v, c.value) << c.text;
        EXPECT_EQ(r, c.result) << c.text;
    }
}

TEST(FrontendText, DigitRunReaders64)
{
    uint64_t v = 1;
    // Sixteen hex digits give 16^16 = 2^64, which wraps to 0 while the value itself still fits.
    EXPECT_EQ(STR_TO_HEX_U64(U("123456789abcdef0"), &v), 0u);
    EXPECT_EQ(v, 0x123456789abcdef0ull);
    EXPECT_EQ(STR_TO_HEX_U64(U("1ffffffffffffffff"), &v), 0u);  // 17 digits wrap
    EXPECT_EQ(v, 0xffffffffffffffffull);
    EXPECT_EQ(STR_TO_DEC_U64(U("18446744073709551616"), &v), 0x6bc75e2d63100000ull);   // 10^20 mod 2^64
    EXPECT_EQ(v, 0u);  // 2^64 wraps to 0
    // Ten digits give 10^10, which fits in 64 bits; the 32-bit reader wraps the same power to
    // 1410065408.
    EXPECT_EQ(STR_TO_DEC_U64(U("4294967296x"), &v), 10000000000ull);
    EXPECT_EQ(v, 4294967296ull);
    EXPECT_EQ(STR_TO_DEC_U64(U("z"), &v), 1u);
    EXPECT_EQ(v, 0u);
}

TEST(FrontendText, NumberToText)
{
    // result is the index of the last digit counted from start, that is start + digits - 1. 0x2F3
    // has three digits, so start 0 gives 2; 0x1E7A with start 5 gives 5 + 4 - 1 = 8.
    struct Case {
        uint64_t value;
        uint8_t base;
        uint16_t start;
        const char* digits;
        uint16_t result;
    } cases[] = {
        {0x2F3, 16, 0, "2F3", 2},
        {0, 16, 0, "0", 0},
        {0x0A, 16, 0, "A", 0},
        {0x2F, 16, 0, "2F", 1},
        {0x1E7A, 16, 5, "1E7A", 8},        // StrLength moves the result, not the digits
        {0xFFFFFFFF, 16, 0, "FFFFFFFF", 7},
        {5, 2, 0, "101", 2},
        {35, 36, 0, "Z", 0},
        {1234567890, 10, 0, "1234567890", 9},
    };
    for (const auto& c : cases) {
        char buf[70];
        // The filler makes a stray terminator visible, and refilling before the 64-bit call keeps
        // digits of the 32-bit call from passing as its output.
        std::memset(buf, '#', sizeof buf);
        uint16_t r = U32_TRANSLATE_STR(buf, (uint32_t)c.value, c.start, c.base);
        size_t n = std::strlen(c.digits);
        EXPECT_EQ(std::string(buf, n), c.digits);
        EXPECT_EQ(buf[n], '#') << "no terminator is written";
        EXPECT_EQ(r, c.result);
        std::memset(buf, '#', sizeof buf);
        EXPECT_EQ(U64_TRANSLATE_STR(buf, c.value, c.start, c.base), c.result);
        EXPECT_EQ(std::string(buf, n), c.digits);
    }
    // Twenty bytes hold the longest decimal 64-bit number exactly, which works because no
    // terminator is written. The strings below are therefore built with explicit lengths.
    char buf[20] = {};
    EXPECT_EQ(U64_TRANSLATE_STR(buf, 0xFEDCBA9876543210ull, 0, 16), 15);
    EXPECT_EQ(std::string(buf, 16), "FEDCBA9876543210");
    EXPECT_EQ(U64_TRANSLATE_STR(buf, 0xFFFFFFFFFFFFFFFFull, 0, 10), 19);
    EXPECT_EQ(std::string(buf, 20), "18446744073709551615");
    EXPECT_EQ(U64_TRANSLATE_STR(buf, 0x8000000000000000ull, 0, 36), 12);
    EXPECT_EQ(std::string(buf, 13), "1Y2P0IJ32E8E8");
}

TEST(FrontendText, ValidityTests)
{
    // The first two results are 0 when every character fits, the last two are 1 for yes. Empty
    // text passes the digit tests, having no character that fails, but isHex wants the 0x prefix
    // and at least one hex digit after it.
    struct Case {
        const char* text;
        unsigned char isdigit_r, isxdigit_r;
        uint8_t isnumber_r, ishex_r;
    } cases[] = {
        {"", 0, 0, 1, 0},
        {"123", 0, 0, 1, 0},
        {"12a", 1, 0, 0, 0},
        {"0x10", 1, 1, 0, 1},
        {"0x", 1, 1, 0, 0},
        {"0X1f", 1, 1, 0, 1},
        {"0x1g", 1, 1, 0, 0},
        {"-1", 1, 1, 0, 0},
        {" 1", 1, 1, 0, 0},
        {"\xc3\xa9", 1, 1, 0, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(str_isdigit(U(c.text)), c.isdigit_r) << c.text;
        EXPECT_EQ(str_isxdigit(U(c.text)), c.isxdigit_r) << c.text;
        EXPECT_EQ(isNumber(C(c.text)), c.isnumber_r) << c.text;
        EXPECT_EQ(isHex(C(c.text)), c.ishex_r) << c.text;
    }
}

TEST(FrontendText, SimpleParsers)
{
    // With base 0 the prefix picks the base: "017" is octal 15, and "019" stops at the 9. A bare
    // "0x" ends after the zero with base 0 but after the x with base 16. Signs and blanks are not
    // skipped, so nothing is consumed.
    struct Case {
        const char* text;
        unsigned int base;
        unsigned long value;
        int end;   // offset of the first unused character
    } cases[] = {
        {"0x1f", 0, 31, 4},
        {"0x", 0, 0, 1},
        {"017", 0, 15, 3},
        {"019", 0, 1, 2},
        {"42z", 0, 42, 2},
        {"1f", 16, 31, 2},
        {"0X1F", 16, 31, 4},
        {"0x", 16, 0, 2},
        {"777", 8, 511, 3},
        {"12", 10, 12, 2},
        {"-5", 10, 0, 0},
        {"+5", 10, 0, 0},
        {" 5", 10, 0, 0},
    };
    for (const auto& c : cases) {
        char* end = nullptr;
        EXPECT_EQ(zv_strtoul(c.text, &end, c.base), c.value) << c.text;
        EXPECT_EQ(end - c.text, c.end) << c.text;
    }
    // A null end pointer is accepted when the caller does not need the stop position.
    EXPECT_EQ(zv_strtoul("10", nullptr, 0), 10u);
    // The signed parser takes a leading minus before it looks at the prefix, so "-0x10" with base
    // 0 is -16.
    EXPECT_EQ(zv_strtol("-12", nullptr, 10), -12);
    EXPECT_EQ(zv_strtol("-0x10", nullptr, 0), -16);
    EXPECT_EQ(zv_strtol("12", nullptr, 10), 12);

    EXPECT_EQ(zv_atoi("123abc"), 123);
    EXPECT_EQ(zv_atoi(""), 0);
    EXPECT_EQ(zv_atoi("-3"), 0);
    EXPECT_EQ(zv_atoi(" 3"), 0);
    // skip_atoi moves the caller's pointer past the digits it reads. It is decimal throughout, so
    // "08" is 8, and with no digit at the pointer it returns 0 and leaves the pointer where it
    // was.
    const char* s = "08.3d";
    EXPECT_EQ(skip_atoi(&s), 8);
    EXPECT_STREQ(s, ".3d");
    EXPECT_EQ(skip_atoi(&s), 0);
    EXPECT_STREQ(s, ".3d");
}

TEST(FrontendText, CountCompare)
{
    // r is 0 for equal texts, otherwise the number of leading characters shared, whichever
    // argument is longer. With nothing shared it is -1, and that includes two empty strings, so 0
    // still means a real match.
    struct Case {
        const char *a, *b;
        int r;
    } cases[] = {
        {"-y", "-y", 0}, {"-wbf", "-wb", 3}, {"-wb", "-wbf", 3}, {"-se", "-sz", 2},
        {"-y", "y", -1}, {"", "", -1}, {"-y", "", -1}, {"", "-y", -1}, {"-rfb", "-r", 2},
    };
    for (const auto& c : cases)
        EXPECT_EQ(str_count_cmp(C(c.a), C(c.b)), c.r) << c.a << " / " << c.b;
}

TEST(FrontendText, FindSwitch)
{
    char* argv[] = {C("tool"), C("-wbf"), C("image.bin"), C("-y"), nullptr};
    // The result is an index into argv, and 0 means not found. That works because the search
    // starts after the program name. "-wb" does not match "-wbf": the comparison is of whole
    // words.
    EXPECT_EQ(FindSwitch(4, argv, C("-y")), 3);
    EXPECT_EQ(FindSwitch(4, argv, C("-wbf")), 1);
    EXPECT_EQ(FindSwitch(4, argv, C("-wb")), 0);
    EXPECT_EQ(FindSwitch(4, argv, C("image.bin")), 2);
    EXPECT_EQ(FindSwitch(4, argv, C("tool")), 0);     // the program name is not an argument
    EXPECT_EQ(FindSwitch(1, argv, C("-y")), 0);
    EXPECT_EQ(FindSwitch(3, argv, C("-y")), 0);       // argc bounds the search
    char* twice[] = {C("tool"), C("-y"), C("-y"), nullptr};
    EXPECT_EQ(FindSwitch(3, twice, C("-y")), 1);      // the first occurrence counts
}

TEST(FrontendText, FindSwitchEnhance)
{
    // With a first argument of 0 the null entry ends the search. step is the distance in bytes
    // from one string pointer to the next. With 2 as the last argument a partial match can win,
    // with 0 an exact one is needed.
    const char* list[] = {"-se", "-sz", "-spicmd", nullptr};
    void* key = list;
    const int step = (int)sizeof(char*);
    EXPECT_EQ(find_switch_enhance(0, key, C("-s"), step, 2), -1);    // three-way tie
    // "-sp" shares two characters with "-se" and "-sz" but three with "-spicmd", so entry 2 wins.
    EXPECT_EQ(find_switch_enhance(0, key, C("-sp"), step, 2), 2);    // the better match clears the tie
    EXPECT_EQ(find_switch_enhance(0, key, C("-sz"), step, 2), 1);
    EXPECT_EQ(find_switch_enhance(0, key, C("-y"), step, 2), -1);
    EXPECT_EQ(find_switch_enhance(0, key, C("-sp"), step, 0), -1);
    EXPECT_EQ(find_switch_enhance(0, key, C("-sz"), step, 0), 1);
    EXPECT_EQ(find_switch_enhance(2, key, C("-spicmd"), step, 0), -1);  // bounded by argc

    // rows of a table whose first field is the string pointer
    struct Row {
        // The name must stay the first field: the search reads a string pointer at the start of
        // each row and steps by sizeof(Row).
        const char* name;
        int payload[3];
    } rows[] = {{"-rfb", {}}, {"-wbf", {}}, {"-rdx", {}}, {nullptr, {}}};
    EXPECT_EQ(find_switch_enhance(0, rows, C("-rf"), (int)sizeof(Row), 2), 0);
    EXPECT_EQ(find_switch_enhance(0, rows, C("-wbf"), (int)sizeof(Row), 0), 1);
    // "-r" shares two characters with both "-rfb" and "-rdx", so the tie gives no row.
    EXPECT_EQ(find_switch_enhance(0, rows, C("-r"), (int)sizeof(Row), 2), -1);
}

TEST(FrontendText, StringRoutines)
{
    char buf[16];
    std::memset(buf, 'x', sizeof buf);
    EXPECT_EQ(zv_strncpy(buf, "ab", 5), buf);
    EXPECT_EQ(std::memcmp(buf, "ab\0\0\0x", 6), 0);   // NUL padded, exactly count bytes
    std::memset(buf, 'x', sizeof buf);
    zv_strncpy(buf, "abcdef", 3);
    EXPECT_EQ(std::memcmp(buf, "abcx", 4), 0);       // no terminator added

    const char* s = "hello";
    EXPECT_EQ(zv_strchr(s, 'l'), s + 2);
    EXPECT_EQ(zv_strchr(s, 0), s + 5);
    EXPECT_EQ(zv_strchr(s, 'z'), nullptr);

    EXPECT_EQ(zv_strcmp("abc", "abc"), 0);
    EXPECT_LT(zv_strcmp("abc", "abd"), 0);
    EXPECT_GT(zv_strcmp("abcd", "abc"), 0);
    // 1 - 255 is -254, whose low byte is 0x02, hence the positive result.
    EXPECT_EQ(zv_strcmp("\x01", "\xff"), 2);         // difference as a signed byte
    EXPECT_EQ(zv_strncmp("abcX", "abcY", 3), 0);
    EXPECT_EQ(zv_strncmp("ab", "ab", 10), 0);
    EXPECT_EQ(zv_strncmp("a", "b", 0), 0);

    EXPECT_EQ(zv_strlen(""), 0u);
    EXPECT_EQ(zv_strlen("abc"), 3u);
    EXPECT_EQ(zv_strnlen("abcdef", 3), 3);
    EXPECT_EQ(zv_strnlen("ab", 5), 2);
    // A count of -1 acts as no limit.
    EXPECT_EQ(zv_strnlen("abcdef", -1), 6);

    const char* hay = "abcabd";
    // The match at offset 0 fails on its third character, and the search must resume to find the
    // one at offset 3.
    EXPECT_EQ(zv_strstr(hay, "abd"), hay + 3);
    EXPECT_EQ(zv_strstr(hay, ""), hay);
    EXPECT_EQ(zv_strstr(hay, "abdx"), nullptr);
    EXPECT_EQ(zv_strstr("ab", "abc"), nullptr);

    EXPECT_EQ(zv_strcspn("hello", "lo"), 2);
    EXPECT_EQ(zv_strcspn("hello", "xyz"), 5);
    EXPECT_EQ(zv_strpbrk(hay, "dc"), hay + 2);
    EXPECT_EQ(zv_strpbrk(hay, "xyz"), nullptr);
    char tok[] = "a,b;c";
    // The result points at the first delimiter found, not at a token.
    EXPECT_EQ(zv_strtok(tok, ";,"), tok + 1);
    EXPECT_STREQ(tok, "a,b;c");                       // no splitting, no state
    EXPECT_EQ(zv_strtok(tok, ";,"), tok + 1);

    // An array, since the text is lowered in place. The byte above 0x7F must come out unchanged.
    char low[] = "AbC-Z\xc4";
    EXPECT_EQ(zv_strlwr(low), low);
    EXPECT_STREQ(low, "abc-z\xc4");
    char empty[] = "";
    EXPECT_STREQ(zv_strlwr(empty), "");

    char d[16] = "ab";
    EXPECT_EQ(zv_strcat(d, "cd"), d);
    EXPECT_STREQ(d, "abcd");
    EXPECT_EQ(zv_strcpy(d, "xyz"), d);
    EXPECT_STREQ(d, "xyz");

    char l[8] = "abc";
    // The return value is the length the full result would have had, 3 + 7 = 10. A value not below
    // the buffer size tells the caller that the text was cut.
    EXPECT_EQ(zv_strlcat(l, "defghij", sizeof l), 10u);
    EXPECT_STREQ(l, "abcdefg");                       // 7 characters and the terminator
    char l2[8] = "ab";
    EXPECT_EQ(zv_strlcat(l2, "cd", sizeof l2), 4u);
    EXPECT_STREQ(l2, "abcd");
}

TEST(FrontendText, MemoryRoutines)
{
    unsigned char b[8];
    EXPECT_EQ(zv_memset(b, (char)0xA5, sizeof b), b);
    for (unsigned char x : b)
        EXPECT_EQ(x, 0xA5);
    unsigned char src[4] = {1, 2, 3, 4};
    EXPECT_EQ(zv_memcpy(b, src, 4), b);
    EXPECT_EQ(std::memcmp(b, src, 4), 0);
    EXPECT_EQ(b[4], 0xA5);
    // first to last, one byte at a time: an overlapping forward copy smears
    unsigned char o[6] = {9, 8, 7, 6, 5, 4};
    // Each step reads the byte just written, so the leading 9 spreads. A copy that handled overlap
    // would give 9 9 8 7 6 5.
    zv_memcpy(o + 1, o, 5);
    for (unsigned char x : o)
        EXPECT_EQ(x, 9);
    // 0x80 - 0x7F is 1; as signed bytes the first operand would be the smaller.
    EXPECT_EQ(zv_memcmp("\x01\x80", "\x01\x7f", 2), 1);   // unsigned bytes
    EXPECT_EQ(zv_memcmp("\x10", "\xf0", 1), 0x10 - 0xf0);
    EXPECT_EQ(zv_memcmp("ab", "ac", 1), 0);
    EXPECT_EQ(zv_memset(b, 0, 0), b);
}

}  // namespace
