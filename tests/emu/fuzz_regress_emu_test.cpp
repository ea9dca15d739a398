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

// A float far outside 64 bits where an integer belongs (mmio_read_ns = 1e115)
// reached a float-to-integer conversion inside the TOML reader, whose result
// is undefined.  Integer keys are read from integer nodes only; anything else
// is refused with the key's name.
TEST(FuzzRegressMachine, FloatWhereAnIntegerBelongsIsRefusedByKey)
{
    const std::string ctrl = "[[controller]]\nlocation = \"0000:03:00.0\"\nid = \"1e7a:7a13\"\nfamily = \"korvu-plus\"\n";
    struct Case {
        std::string text;
        const char* error;
    };
    const Case cases[] = {
        {"[timing]\nmmio_read_ns = " + std::string(116, '1') + ".300\n",
         "m.toml: timing.mmio_read_ns: must be an integer"},
        {"[timing]\nspi_clock_hz = -1e300\n", "m.toml: timing.spi_clock_hz: must be an integer"},
        {"[timing]\nnor_cycle_ns = inf\n", "m.toml: timing.nor_cycle_ns: must be an integer"},
        {"[timing]\nmmio_write_ns = nan\n", "m.toml: timing.mmio_write_ns: must be an integer"},
        {"[timing]\nmmio_write_ns = 100.0\n", "m.toml: timing.mmio_write_ns: must be an integer"},
        {ctrl + "revision = true\n", "m.toml: controller[0].revision: must be an integer"},
        {ctrl + "link_status = 1e19\n", "m.toml: controller[0].link_status: must be an integer"},
        {ctrl + "[controller.spi]\nchip = \"W25Q80\"\n[[controller.spi.faults]]\nkind = \"wrong-id\"\nid = 9.9e99\n",
         "m.toml: controller[0].spi.faults[0].id: must be an integer"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::string err;
        EXPECT_FALSE(emu::load_machine_text(c.text, "m.toml", "", &err));
        EXPECT_EQ(err, c.error);
    }
    std::string err;
    EXPECT_TRUE(emu::load_machine_text("[timing]\nmmio_read_ns = 0x10\nspi_clock_hz = 1_000_000\n", "m.toml", "", &err))
        << err;
}

// "[" and a line break (or any table header whose name does not start with
// a key character) broke an assertion of the TOML reader's key parser, and
// "a = [}" and a date with a lone digit after it ("_=3816-09-on 3 ", and
// "_=3=16-09-on 3 ", where the "=" is part of the value) two of
// its value parser: an abort with assertions, undefined behaviour without.  Such text is refused with its place before the reader
// sees it; a "[" inside an array or a string, where the reader parses no
// header, and a "}" that closes an inline table are left to it.
TEST(FuzzRegressMachine, HeaderWithoutANameAndBraceForArrayValueAreRefused)
{
    struct Case {
        const char* text;
        const char* error;
    };
    const Case refused[] = {
        {"[\n", "m.toml:1:1: table header without a name"},
        {"[[\n", "m.toml:1:1: table header without a name"},
        {"[timing]\n  [\t=\n", "m.toml:2:3: table header without a name"},
        {"[timing] # [\n[#\n", "m.toml:2:1: table header without a name"},
        {"a = [\n 1,\n]\n[[ .x]]\n", "m.toml:4:1: table header without a name"},
        {"s = \"\"\"\n\"\"\"\"\"\n[\r\n", "m.toml:3:1: table header without a name"},
        {"a = [}\n", "m.toml:1:6: \"}\" where an array value belongs"},
        {"a = [1,\n# }\n }\n", "m.toml:3:2: \"}\" where an array value belongs"},
        {"a = [[], {b = [ }]\n", "m.toml:1:17: \"}\" where an array value belongs"},
        {"a = 2020-01-01 1\n", "m.toml:1:16: a date followed by a lone digit"},
        {"a = [2_020-01-01 1]\n", "m.toml:1:18: a date followed by a lone digit"},
        {"_=3=16-09-on 3 \n", "m.toml:1:14: a date followed by a lone digit"},   // "=" inside the value
        {"k=2020-01-01 1\n", "m.toml:1:14: a date followed by a lone digit"},
        {"_=1=06-{9-on 3 \n", "m.toml:1:14: a date followed by a lone digit"},   // and a "{"
        {"_=381\"-..-on 3 \n", "m.toml:1:14: a date followed by a lone digit"},  // a quote inside the value
        {"a = [\"s\",2020-01-01 1]\n", "m.toml:1:21: a date followed by a lone digit"},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.text);
        std::string err;
        EXPECT_FALSE(emu::load_machine_text(c.text, "m.toml", "", &err));
        EXPECT_EQ(err, c.error);
    }
    // Where no header starts, the reader and the loader give their own answer.
    const Case passed[] = {
        {"[]\n", "m.toml:1:2: Error while parsing table header: tables with blank bare keys are explicitly prohibited"},
        {"x = [\n[\n1]]\n", "m.toml: x: unknown key"},
        {"x = \"\"\"\n[\n\"\"\"\n", "m.toml: x: unknown key"},
        {"x = '''\n[\n'''\n", "m.toml: x: unknown key"},
        {"x = \"\\\"\"\n[\"timing\"]\n", "m.toml: x: unknown key"},
        {"x = 1 # \"\n[timing]\n", "m.toml: x: unknown key"},
        {"x = [{}, [ ], {a = [1, {}]}, ]\n", "m.toml: x: unknown key"},
        {"x = 1979-05-27 07:32:00\n", "m.toml: x: unknown key"},
        {"x = 1979-05-27 1",
         "m.toml:1:16: Error while parsing key-value pair: expected a comment or whitespace, saw '1'"},
        {"x = 1979-05-27 # 1 \n", "m.toml: x: unknown key"},
    };
    for (const Case& c : passed) {
        SCOPED_TRACE(c.text);
        std::string err;
        EXPECT_FALSE(emu::load_machine_text(c.text, "m.toml", "", &err));
        EXPECT_EQ(err, c.error);
    }
    // The inputs as the fuzz targets found them.
    const std::string corpus = std::string(TAVIT_SOURCE_DIR) + "/fuzz/corpus/machine/";
    std::string err;
    EXPECT_FALSE(emu::load_machine_file(corpus + "crash-header-without-name.toml", &err));
    EXPECT_EQ(err, corpus + "crash-header-without-name.toml:1:1: table header without a name");
    EXPECT_FALSE(emu::load_machine_file(corpus + "crash-array-value-brace.toml", &err));
    EXPECT_EQ(err, corpus + "crash-array-value-brace.toml:1:6: \"}\" where an array value belongs");
    EXPECT_FALSE(emu::load_machine_file(corpus + "crash-date-then-digit.toml", &err));
    EXPECT_EQ(err, corpus + "crash-date-then-digit.toml:1:14: a date followed by a lone digit");
}
