// Regression cases of the machine-file fuzz target; the crashing inputs are
// in fuzz/corpus/machine/.
#include <gtest/gtest.h>

#include <string>

#include "machine_file.h"

// A non-ASCII character between tokens (or after the line-ending backslash
// of a multi-line string) led the TOML reader into undefined behaviour.
// Machine files are ASCII: such a character is refused with its place.
TEST(FuzzRegressMachine, NonAsciiCharacterIsRefusedWithItsPlace)
{
    struct Case {
        const char* text;
        const char* error;
    };
    const Case cases[] = {
        {"a =\xcf\x84 1\n", "m.toml:1:4: non-ASCII character (machine files are ASCII text)"},
        {"s = \"\"\"\\\n\xc2\xa7\"\"\"\n", "m.toml:2:1: non-ASCII character (machine files are ASCII text)"},
        {"[timing]\n# \xc2\xb5s\nmmio_read_ns = 1\n",
         "m.toml:2:3: non-ASCII character (machine files are ASCII text)"},
        {"[[controller]]\nlocation = \"0000:03:00.0\"\nid = \"1e7a:7a13\"\nfamily = \"korvu-plus\"\n"
         "[controller.spi]\nchip = \"W25Q80\"\nimage = \"d\xc3\xa9j\xc3\xa0.bin\"\n",
         "m.toml:7:11: non-ASCII character (machine files are ASCII text)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::string err;
        EXPECT_FALSE(emu::load_machine_text(c.text, "m.toml", "", &err));
        EXPECT_EQ(err, c.error);
    }
    std::string err;
    EXPECT_TRUE(emu::load_machine_text("[timing]\nmmio_read_ns = 1 # ascii comment\n", "m.toml", "", &err)) << err;
}
