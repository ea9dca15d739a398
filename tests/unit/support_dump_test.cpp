// Memory dump formatter.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support_stdin.h"
#include "lib/support.h"

namespace {

// The fourteen leading blanks cover the ten-character address and the four spaces after it, so the
// column numbers stand over the data.
const std::string kHeader8 =
    "              00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 0123456789ABCDEF\n";
// Byte numbers run high to low inside a unit because values print as little-endian: bytes 0A 0B
// appear as 0B0A under 0100.
const std::string kHeader16 =
    "              0100 0302 0504 0706 0908 0B0A 0D0C 0F0E 0123456789ABCDEF\n";
const std::string kHeader32 =
    "              03020100 07060504 0B0A0908 0F0E0D0C 0123456789ABCDEF\n";

// Fills the columns of absent data up to the character column. A missing unit costs 3 columns in
// unit 8, 5 in unit 16 and 9 in unit 32, so 4 bytes in unit 8 leave 12 * 3 = 36.
std::string blanks(size_t n)
{
    return std::string(n, ' ');
}

std::string dump(std::vector<unsigned char> bytes, uint32_t file_offset, uint32_t start, unsigned char unit,
                 uint32_t size = 0xFFFFFFFFu)
{
    // The default size means all the bytes given; it is resolved before the guard byte is
    // appended, which keeps the guard outside the dumped range.
    if (size == 0xFFFFFFFFu)
        size = (uint32_t)bytes.size();
    // Reading one byte too far would put EE in the text. The extra element also gives the size 0
    // cases a real buffer.
    bytes.push_back(0xEE);  // never shown
    testing::internal::CaptureStdout();
    // EXPECT rather than ASSERT, because ASSERT macros need a function returning void.
    EXPECT_EQ(zv_mem_dump(bytes.data(), file_offset, start, size, unit), 0);
    return testing::internal::GetCapturedStdout();
}

struct DumpCase {
    const char* name;
    std::string got;
    std::string want;
};

TEST(SupportDump, Layouts)
{
    // Must precede the table, since building the table already runs the dumps.
    SKIP_WITHOUT_PEERS();
    std::vector<unsigned char> twenty;
    for (int i = 0; i < 20; ++i)
        twenty.push_back((unsigned char)('a' + i));

    // Twenty bytes at offset 3 split into 16 - 3 = 13 and 7. The first byte, 61, is the top byte
    // of its word, so it prints leftmost with six blanks for the three bytes below it.
    const std::vector<DumpCase> cases = {
        {"4 bytes, unit 8", dump({0x41, 0x42, 0x43, 0x44}, 0, 0x100, 8),
         kHeader8 + "0x00000100    41 42 43 44 " + blanks(36) + "ABCD\n"},
        {"4 bytes, unit 32", dump({0x41, 0x42, 0x43, 0x44}, 0, 0x100, 32),
         kHeader32 + "0x00000100    44434241 " + blanks(27) + "ABCD\n"},
        {"6 bytes, unit 32", dump({1, 2, 3, 4, 5, 6}, 0, 0, 32),
         kHeader32 + "0x00000000    04030201     0605 " + blanks(18) + "......\n"},
        {"3 bytes, unit 16", dump({0x0A, 0x0B, 0x0C}, 0, 0, 16),
         kHeader16 + "0x00000000    0B0A   0C " + blanks(30) + "...\n"},
        {"20 bytes, unit 8", dump(twenty, 0, 0x2000, 8),
         kHeader8 + "0x00002000    61 62 63 64 65 66 67 68 69 6A 6B 6C 6D 6E 6F 70 abcdefghijklmnop\n" +
             "0x00002010    71 72 73 74 " + blanks(36) + "qrst\n"},
        {"20 bytes, unit 16", dump(twenty, 0, 0, 16),
         kHeader16 + "0x00000000    6261 6463 6665 6867 6A69 6C6B 6E6D 706F abcdefghijklmnop\n" +
             "0x00000010    7271 7473 " + blanks(30) + "qrst\n"},
        // printable characters only: no control character reaches the console
        {"character column", dump({0x7F, 0x13, 0x14, 0x1B, 0x1F, 0x80, 0x00, 0xFF, 0x20, 0x7E}, 0, 0, 8),
         kHeader8 + "0x00000000    7F 13 14 1B 1F 80 00 FF 20 7E " + blanks(18) + "........ ~\n"},
        {"size 0", dump({}, 0, 0, 8), kHeader8},
        {"size 0, unit 32", dump({}, 0, 0, 32), kHeader32},
        {"unit 24: bytes, no header", dump({0x41, 0x42}, 0, 0x10, 24),
         "0x00000010    41 42 " + blanks(42) + "AB\n"},
        {"top address", dump({0x30}, 0, 0xFFFFFFF0u, 8),
         kHeader8 + "0xFFFFFFF0    30 " + blanks(45) + "0\n"},
        // A start inside a line: no header; units 16 and 32 show the aligned
        // row with blank positions before the data.
        {"offset 3, unit 16", dump({0x11, 0x22, 0x33, 0x44}, 3, 0x100, 16),
         "0x00000100    " + blanks(5) + "11   3322   44 " + blanks(20) + "   .\"3D\n"},
        {"offset 3, unit 32, 20 bytes", dump(twenty, 3, 0x100, 32),
         "0x00000100    61" + blanks(6) + " 65646362 69686766 6D6C6B6A    abcdefghijklm\n" +
             "0x00000110    71706F6E   747372 " + blanks(18) + "nopqrst\n"},
        {"offset 3, unit 8: no partial row", dump({0x41}, 3, 0x100, 8),
         "0x00000103    41 " + blanks(45) + "A\n"},
        {"offset 2, unit 32, 1 byte", dump({0x5A}, 2, 0, 32),
         "0x00000000      5A" + blanks(5) + blanks(27) + "  Z\n"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.got, c.want) << c.name;
}

}  // namespace
