// Formatting engine (zv_sprintf, number, do_div) and the paged console writer
// (str_printf).
#include <gtest/gtest.h>

#include <stdarg.h>
#include <string.h>

#include <string>
#include <vector>

#include "support_stdin.h"
#include "lib/support.h"

namespace {

// Unchecked on purpose: several cases are formats a compiler would refuse.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
struct Formatted {
    // Text up to the terminator that the formatter wrote.
    std::string text;
    int result;
};
// Returns the text together with the formatter's own count, so that the table can check one
// against the other.
Formatted fmt(const char* f, ...)
{
    char buf[512];
    // A non-zero fill means the end of the string has to come from the formatter and not from a
    // buffer that was zero beforehand.
    memset(buf, 'Z', sizeof buf);
    va_list ap;
    va_start(ap, f);
    int n = zv_vsprintf(buf, f, ap);
    va_end(ap);
    return {std::string(buf), n};
}
#pragma GCC diagnostic pop

// The got member is filled while the table is built, so all conversions have run before the first
// comparison.
struct FmtCase {
    const char* format;
    Formatted got;
    const char* want;
};

TEST(SupportFormat, ConversionTable)
{
    SKIP_WITHOUT_PEERS();
    // Start value that %n has to replace; a count can't be negative, so a skipped store would
    // show.
    int stored = -7;
    // Some results differ from standard C: %.d of 0 prints 0 instead of nothing, and an unknown
    // conversion such as %y is copied through. In %#010x the prefix counts towards the width,
    // leaving 8 digits, while %5.8lx gives 8 digits because the precision exceeds the width.
    const std::vector<FmtCase> cases = {
        {"%5d", fmt("%5d", 42), "   42"},
        {"%-5d|", fmt("%-5d|", 42), "42   |"},
        {"%05d", fmt("%05d", -42), "-0042"},
        {"%+d", fmt("%+d", 7), "+7"},
        {"% d", fmt("% d", 7), " 7"},
        {"%+5d", fmt("%+5d", -3), "   -3"},
        {"%-+5d|", fmt("%-+5d|", 3), "+3   |"},
        {"%+u", fmt("%+u", 5u), "5"},
        {"%#x", fmt("%#x", 255), "0xff"},
        {"%#X", fmt("%#X", 255), "0XFF"},
        {"%#o", fmt("%#o", 8), "010"},
        {"%#10x", fmt("%#10x", 255), "      0xff"},
        {"%#010x", fmt("%#010x", 255), "0x000000ff"},
        {"%08lX", fmt("%08lX", (unsigned long)0x2F3), "000002F3"},
        {"%X", fmt("%X", 0xABCDEF), "ABCDEF"},
        {"%o", fmt("%o", 8), "10"},
        {"%.3d", fmt("%.3d", 5), "005"},
        {"%5.3d", fmt("%5.3d", 7), "  007"},
        {"%-6.3x|", fmt("%-6.3x|", 7), "007   |"},
        {"%.d", fmt("%.d", 0), "0"},
        {"%x 0", fmt("%x", 0), "0"},
        {"%d -1", fmt("%d", -1), "-1"},
        {"%i min", fmt("%i", (int)0x80000000u), "-2147483648"},
        {"%u -1", fmt("%u", -1), "4294967295"},
        {"%hd", fmt("%hd", 0x1FFFF), "-1"},
        {"%hu", fmt("%hu", 0x1FFFF), "65535"},
        {"%hx", fmt("%hx", 0x12345), "2345"},
        {"%qd", fmt("%qd", 5), "5"},
        {"%*d", fmt("%*d", 5, 42), "   42"},
        {"%*d| negative", fmt("%*d|", -5, 42), "42   |"},
        {"%.*d", fmt("%.*d", 4, 7), "0007"},
        {"%.*d negative", fmt("%.*d", -1, 7), "7"},
        {"%s null", fmt("%s", (const char*)nullptr), "<NULL>"},
        {"%.2s", fmt("%.2s", "abc"), "ab"},
        {"%-4s|", fmt("%-4s|", "ab"), "ab  |"},
        {"%4s", fmt("%4s", "ab"), "  ab"},
        {"%05s", fmt("%05s", "ab"), "   ab"},
        {"%3c", fmt("%3c", 'z'), "  z"},
        {"%-3c|", fmt("%-3c|", 'z'), "z  |"},
        {"%c", fmt("%c", 0x141), "A"},
        {"%%", fmt("%%"), "%"},
        {"%y", fmt("%y"), "%y"},
        {"ends in %", fmt("abc%"), "abc%"},
        {"%n", fmt("ab%ncd", &stored), "abcd"},
        {"mixed", fmt("\rWrite address %5.8lx", (unsigned long)0x1000), "\rWrite address 00001000"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.got.text, c.want) << "format " << c.format;
        // The result is the number of characters without the terminator.
        EXPECT_EQ(c.got.result, (int)strlen(c.want)) << "format " << c.format;
    }
    // The %n case stands after two characters, "ab"; the table's construction has already stored
    // the count here.
    EXPECT_EQ(stored, 2);
}

TEST(SupportFormat, LongAndPointerWidths)
{
    SKIP_WITHOUT_PEERS();
    if (sizeof(long) == 8) {
        // Even with an 8-byte long, %lx is expected to print just the low 32 bits.
        EXPECT_EQ(fmt("%lx", (unsigned long)0x123456789ABCDEF0ull).text, "9abcdef0");
        EXPECT_EQ(fmt("%ld", (long)-1).text, "-1");
        // Without a width, a pointer is zero-filled to two digits per byte, 16 here and 8 in the
        // other branch.
        EXPECT_EQ(fmt("%p", (void*)0x1234).text, "0000000000001234");
        EXPECT_EQ(fmt("%p", (void*)0xFEDCBA9876543210ull).text, "fedcba9876543210");
    } else {
        EXPECT_EQ(fmt("%p", (void*)0x1234).text, "00001234");
    }
    // An explicit width replaces that default and pads with blanks.
    EXPECT_EQ(fmt("%6p|", (void*)0x12).text, "    12|");
}

TEST(SupportFormat, NumberAndDoDiv)
{
    char buf[128];
    memset(buf, 'Z', sizeof buf);
    // Bases outside 2 to 36 return null and must leave the buffer untouched, which the remaining Z
    // proves.
    EXPECT_EQ(number(buf, 35, 1, -1, -1, 0), nullptr);
    EXPECT_EQ(number(buf, 35, 37, -1, -1, 0), nullptr);
    EXPECT_EQ(buf[0], 'Z');

    struct NumCase {
        int64_t num;
        int base, size, precision, type;
        const char* want;
    };
    // A size or precision of -1 means none was given. ZV_FMT_LEFT wins over ZV_FMT_ZEROPAD, so 101
    // is padded with blanks on the right. INT64_MIN is the edge case because its magnitude, 2^63,
    // does not fit in int64_t.
    const NumCase cases[] = {
        {35, 36, -1, -1, 0, "z"},
        {35, 36, -1, -1, ZV_FMT_LARGE, "Z"},
        {5, 2, 8, -1, ZV_FMT_ZEROPAD, "00000101"},
        {5, 2, 8, -1, ZV_FMT_ZEROPAD | ZV_FMT_LEFT, "101     "},
        {-5, 10, -1, -1, ZV_FMT_SIGN, "-5"},
        {-5, 10, -1, -1, 0, "18446744073709551611"},  // unsigned: all 64 bits
        {0x123456789ABCDEF0ll, 16, -1, -1, 0, "123456789abcdef0"},
        {1000000000000000000ll, 10, -1, -1, 0, "1000000000000000000"},
        {INT64_MIN, 10, -1, -1, ZV_FMT_SIGN, "-9223372036854775808"},
    };
    for (const auto& c : cases) {
        memset(buf, 'Z', sizeof buf);
        char* end = number(buf, c.num, c.base, c.size, c.precision, c.type);
        ASSERT_NE(end, nullptr);
        // The length comes from the returned end pointer, so the check does not rely on a
        // terminator.
        EXPECT_EQ(std::string(buf, (size_t)(end - buf)), c.want);
    }

    // do_div leaves the quotient in n and returns the remainder: 100 = 14 * 7 + 2.
    int64_t n = 100;
    int base = 7;
    EXPECT_EQ(do_div(&n, &base), 2);
    EXPECT_EQ(n, 14);
    // A dividend above 32 bits shows that the division uses the full width.
    n = (1ll << 40) + 5;  // 1099511627781
    base = 10;
    EXPECT_EQ(do_div(&n, &base), 1);
    EXPECT_EQ(n, 109951162778ll);
    // Division truncates towards zero, so the remainder takes the dividend's sign: -7 = -3 * 2 -
    // 1.
    n = -7;
    base = 2;
    EXPECT_EQ(do_div(&n, &base), -1);
    EXPECT_EQ(n, -3);
    // A zero base returns 0 and leaves n as it was.
    base = 0;
    n = 9;
    EXPECT_EQ(do_div(&n, &base), 0);
    EXPECT_EQ(n, 9);
}

// ---- paged writer ---------------------------------------------------------

class SupportPaging : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure in SetUp keeps the test body from running.
        ASSERT_TRUE(support_peers_linked()) << "console or text routines broken";
        // Both values are globals, and the line count carries over from one str_printf call to the
        // next, so a test must start from a known state.
        g_screen_by_page_dumping_set = 0;
        g_count_screen_bytes_and_stop = 0;
    }
    void TearDown() override
    {
        // Paging is switched off again so that later tests in the same process do not stop for
        // keys.
        g_screen_by_page_dumping_set = 0;
        g_count_screen_bytes_and_stop = 0;
    }
    // Runs str_printf("%s", text) with keys "abcdefgh" waiting; returns the
    // console text and sets keys_used to the number of keys taken.
    std::string print(const std::string& text, int* keys_used)
    {
        // A fresh pipe per call; the eight keys are more than a single call here takes, so the
        // unread rest tells how many pauses occurred.
        auto in = StdinSwap::pipe_with("abcdefgh");
        EXPECT_TRUE(in.ok());
        testing::internal::CaptureStdout();
        // Passing the text as an argument keeps a percent sign in it from being read as a
        // conversion.
        EXPECT_EQ(str_printf("%s", text.c_str()), 0);
        std::string out = testing::internal::GetCapturedStdout();
        *keys_used = 8 - (int)in.rest().size();
        return out;
    }
    // Both ends are included, so lines(1, 23) holds 23 newlines.
    static std::string lines(int from, int to)
    {
        std::string s;
        for (int i = from; i <= to; ++i)
            s += "line " + std::to_string(i) + "\n";
        return s;
    }
};

TEST_F(SupportPaging, OffWritesTextUnchanged)
{
    int keys;
    // Long enough in both directions, over 24 lines and over 79 characters, to page if the switch
    // were ignored.
    std::string text = lines(1, 40) + std::string(200, 'x');
    EXPECT_EQ(print(text, &keys), text);
    EXPECT_EQ(keys, 0);
    EXPECT_EQ(g_count_screen_bytes_and_stop, 0);
}

TEST_F(SupportPaging, PausesAfterTwentyFourLines)
{
    g_screen_by_page_dumping_set = 1;
    int keys;
    // 23 lines fill the page without a pause...
    EXPECT_EQ(print(lines(1, 23), &keys), lines(1, 23));
    EXPECT_EQ(keys, 0);
    // The count survives the call, which is why the single line printed next is the 24th.
    EXPECT_EQ(g_count_screen_bytes_and_stop, 23);
    // ...the 24th line pauses for one key; its newline is the pause's newline.
    EXPECT_EQ(print("abc\n", &keys), "abc\n");
    EXPECT_EQ(keys, 1);
    EXPECT_EQ(g_count_screen_bytes_and_stop, 0);

    // 30 lines from an empty count: one pause, then 6 lines counted.
    EXPECT_EQ(print(lines(1, 30), &keys), lines(1, 30));
    EXPECT_EQ(keys, 1);
    EXPECT_EQ(g_count_screen_bytes_and_stop, 6);
    // The next message continues the page: pause after 18 more lines.
    EXPECT_EQ(print(lines(1, 17), &keys), lines(1, 17));
    EXPECT_EQ(keys, 0);
    // 6 + 17 = 23 lines are counted by now, so this one completes the page.
    EXPECT_EQ(print(lines(18, 18), &keys), lines(18, 18));
    EXPECT_EQ(keys, 1);
}

TEST_F(SupportPaging, LongLinesAreCutAt79Characters)
{
    g_screen_by_page_dumping_set = 1;
    int keys;
    // Splits into pieces of 79 and 21 characters; the varying letters would reveal a lost or moved
    // character.
    std::string hundred;
    for (int i = 0; i < 100; ++i)
        hundred += (char)('A' + i % 26);
    // Written as it is (the terminal wraps), one screen line counted, the
    // second piece stays open.
    EXPECT_EQ(print(hundred, &keys), hundred);
    EXPECT_EQ(g_count_screen_bytes_and_stop, 1);
    EXPECT_EQ(keys, 0);

    // When the 79-character piece completes a page, the pause newline
    // follows it.
    g_count_screen_bytes_and_stop = 23;
    EXPECT_EQ(print(hundred + "\n", &keys), hundred.substr(0, 79) + "\n" + hundred.substr(79) + "\n");
    EXPECT_EQ(keys, 1);
    EXPECT_EQ(g_count_screen_bytes_and_stop, 1);

    // Exactly 79 characters and a newline: one screen line.
    g_count_screen_bytes_and_stop = 0;
    // The newline right after a full piece must not count as a second, empty line.
    EXPECT_EQ(print(std::string(79, 'q') + "\n", &keys), std::string(79, 'q') + "\n");
    EXPECT_EQ(g_count_screen_bytes_and_stop, 1);

    // The count of characters starts afresh at every call.
    g_count_screen_bytes_and_stop = 0;
    // The two calls put 100 characters on one terminal line, yet neither reaches 79 by itself, so
    // nothing is counted.
    EXPECT_EQ(print(std::string(50, 'a'), &keys), std::string(50, 'a'));
    EXPECT_EQ(print(std::string(50, 'b'), &keys), std::string(50, 'b'));
    EXPECT_EQ(g_count_screen_bytes_and_stop, 0);
}

TEST_F(SupportPaging, EmptyLinesCount)
{
    g_screen_by_page_dumping_set = 1;
    int keys;
    EXPECT_EQ(print("x\n\n\n", &keys), "x\n\n\n");
    // One for the line with the x and one for each of the two empty lines.
    EXPECT_EQ(g_count_screen_bytes_and_stop, 3);
}

TEST_F(SupportPaging, PauseAtEndOfInputDoesNotHang)
{
    g_screen_by_page_dumping_set = 1;
    auto in = StdinSwap::pipe_with("");
    testing::internal::CaptureStdout();
    // Sixty lines reach two pauses, at 24 and 48, with no key to read; both must return for the
    // remaining 12 lines to be written.
    EXPECT_EQ(str_printf("%s", lines(1, 60).c_str()), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), lines(1, 60));
    EXPECT_EQ(g_count_screen_bytes_and_stop, 12);
}

TEST_F(SupportPaging, MessageLongerThanTheBufferIsWrittenWhole)
{
    // Paging is off after SetUp, so no keys are supplied. The number after the long name shows
    // that formatting goes on past it.
    std::string name(3000, 'n');
    testing::internal::CaptureStdout();
    EXPECT_EQ(str_printf("file %s (%d)\n", name.c_str(), 7), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "file " + name + " (7)\n");
}

}  // namespace
