// The parsed parameters, feature bits, run file and chip list that the
// command-line parser leaves in the tool context, and the command table.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "frontend_spilist.h"
#include "run_tool.h"
#include "tavit.h"
#include "lib/support.h"
#include "frontend/entry.h"
#include "spi/spi.h"

namespace {

using tavit_test::TempDir;
using tavit_test::read_file;
using tavit_test::write_file;

// Builds a settings word from bit numbers, so bits({0, 5, 31}) is 0x80000021. The numbers must
// stay below 32, since a wider shift of a 32-bit value is undefined; a repeated number changes
// nothing.
uint32_t bits(std::initializer_list<int> list)
{
    uint32_t v = 0;
    for (int b : list)
        v |= 1u << b;
    return v;
}

// Runs the parser on a fresh context inside a temporary working directory.
class FrontendParser : public ::testing::Test {
protected:
    // The parser looks for spilist.bin in the working directory, so each test runs in a folder of
    // its own and starts without a chip list.
    TempDir dir;
    pci_dev_header_t* ctx = nullptr;
    std::string out;
    char saved_cwd[4096] = {};

    void SetUp() override
    {
        ASSERT_NE(getcwd(saved_cwd, sizeof saved_cwd), nullptr);
        ASSERT_EQ(chdir(dir.path().c_str()), 0);
    }
    void TearDown() override
    {
        // The context goes first, then the working directory is put back, before dir is destroyed
        // as a member of the fixture.
        release();
        EXPECT_EQ(chdir(saved_cwd), 0);
    }
    // Gives back what the parser left in the context (the open run file and the chip list) before
    // the context that holds the pointers. Clearing ctx makes a second call harmless, which
    // matters because both parse() and TearDown() call it.
    void release()
    {
        if (!ctx)
            return;
        if (ctx->archive.file)
            zv_fclose(ctx->archive.file);
        if (ctx->spi_fla_list)
            zv_free(ctx->spi_fla_list);
        zv_free(ctx);
        ctx = nullptr;
    }
    // fill: the byte the parameters hold before the parse (the context is
    // otherwise zero)
    unsigned parse(std::vector<std::string> args, int fill = 0)
    {
        // A test may parse many times; the results of the previous parse, ctx->cmd.argv among
        // them, end here.
        release();
        ctx = static_cast<pci_dev_header_t*>(zv_malloc(ZV_CONTEXT_SIZE));
        std::memset(static_cast<void*>(ctx), 0, ZV_CONTEXT_SIZE);
        // Only the parameters take the pattern. The file and list pointers outside them must stay
        // null, or release() would close and free garbage if the parser never set them.
        std::memset(static_cast<void*>(&ctx->cmd), fill, sizeof ctx->cmd);
        // The words and the pointers to them are kept in members because ctx->cmd refers to argv
        // after this method has returned.
        args_ = std::move(args);
        // The program name takes slot 0, as in main, so argc is one more than the number of words
        // a test passes.
        args_.insert(args_.begin(), "tavit");
        argv_.clear();
        // The pointers are collected only after the insert, which moves the strings and would
        // leave earlier pointers dangling.
        for (auto& a : args_)
            argv_.push_back(&a[0]);
        // The closing null follows the convention of main and is not counted in argc.
        argv_.push_back(nullptr);
        testing::internal::CaptureStdout();
        unsigned st = process_file_fun(ctx, (int)args_.size(), argv_.data());
        out = testing::internal::GetCapturedStdout();
        return st;
    }
    // Puts a five-byte spilist.bin in place. It is no valid list, but the parser carries on with
    // it, while a missing file ends the parse with 2, the same status as a refused option.
    void not_a_list() { write_file(dir.file("spilist.bin"), "short"); }

private:
    std::vector<std::string> args_;
    std::vector<char*> argv_;
};

// Bits 0 to 31 live in settings_low and 32 to 63 in settings_high, so bit 40 is bit 8 of the high
// word. Setting and clearing must leave the other bits alone.
TEST(FrontendFeatureBits, SetGetAndRange)
{
    command_parameters_t cmd{};
    // The list holds both ends of each word: 0 and 31, 32 and 63.
    for (uint16_t b : {0, 5, 31, 32, 40, 63}) {
        set_feature_config(&cmd, b, 1);
        EXPECT_EQ(get_feature_configure(&cmd, b), 1) << b;
    }
    EXPECT_EQ(cmd.settings_low, bits({0, 5, 31}));
    EXPECT_EQ(cmd.settings_high, (1u << 0) | (1u << 8) | (1u << 31));
    set_feature_config(&cmd, 5, 0);
    set_feature_config(&cmd, 40, 0);
    EXPECT_EQ(get_feature_configure(&cmd, 5), 0);
    EXPECT_EQ(get_feature_configure(&cmd, 40), 0);
    set_feature_config(&cmd, 7, 0x80);   // any non-zero enable sets
    EXPECT_EQ(get_feature_configure(&cmd, 7), 1);

    // The copy shows that a bit number past 63 is only reported: 64 must not wrap round to bit 0
    // of either word.
    command_parameters_t before = cmd;
    testing::internal::CaptureStdout();
    set_feature_config(&cmd, 64, 1);
    uint8_t r = get_feature_configure(&cmd, 70);
    std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(printed, "no this setting(64, 1).\nno this setting(70).\n");
    EXPECT_EQ(r, 0);
    EXPECT_EQ(std::memcmp(&before, &cmd, sizeof cmd), 0);
}

// A null context is answered with a status of its own, 21, and must not be dereferenced on the way
// there.
TEST_F(FrontendParser, NoContext)
{
    char* argv[] = {const_cast<char*>("tavit"), nullptr};
    EXPECT_EQ(process_file_fun(nullptr, 1, argv), 21u);
}

// One command line the parser must take. settings is the complete expected low word, so a bit set
// by mistake fails as well as a missing one; check may be null where the bits say it all.
struct Accepted {
    std::vector<std::string> args;
    uint32_t settings;
    void (*check)(const command_parameters_t&);
};

TEST_F(FrontendParser, AcceptedValuesAndBits)
{
    // Several rows give two options that exclude each other, and the first on the line wins: "-se
    // -ne" leaves bit 2, "-ne -nochk" bit 17, and "-wpa -se" drops -se. The same holds for a
    // repeated option, so "-addr 1 -addr 2" keeps 1.
    const Accepted cases[] = {
        {{"-cvid", "1E7A"}, bits({7}), [](const command_parameters_t& c) { EXPECT_EQ(c.para_cvid, 0x1E7A); }},
        {{"-cvid", "0x1e7a"}, bits({7}), [](const command_parameters_t& c) { EXPECT_EQ(c.para_cvid, 0x1E7A); }},
        {{"-cdid", "0X7A13", "-csvid", "ffff", "-csdid", "0"}, bits({8, 9, 10}),
         [](const command_parameters_t& c) {
             EXPECT_EQ(c.para_cdid, 0x7A13);
             EXPECT_EQ(c.para_csvid, 0xFFFF);
             EXPECT_EQ(c.para_csdid, 0);
         }},
        {{"-addr", "4096"}, bits({0}), [](const command_parameters_t& c) { EXPECT_EQ(c.para_addr, 4096u); }},
        {{"-addr", "0x1000"}, bits({0}), [](const command_parameters_t& c) { EXPECT_EQ(c.para_addr, 0x1000u); }},
        {{"-addr", "1", "-addr", "2"}, bits({0}), [](const command_parameters_t& c) { EXPECT_EQ(c.para_addr, 1u); }},
        {{"-sz", "4294967295", "-data", "0xFFFFFFFF", "-ifos", "0x00000000000000000010"}, bits({1, 16, 18}),
         [](const command_parameters_t& c) {
             EXPECT_EQ(c.para_sz, 0xFFFFFFFFu);
             EXPECT_EQ(c.para_data, 0xFFFFFFFFu);
             // Twenty hex digits are fine here: the limit is on the value, not on the length of
             // the text.
             EXPECT_EQ(c.para_file_offset, 0x10u);
         }},
        {{"-se", "-ne"}, bits({2}), nullptr},
        {{"-ne", "-nochk"}, bits({17}), nullptr},
        {{"-wpa", "-se", "-y", "-l"}, bits({3, 4, 11}), nullptr},
        {{"-nochk", "-r", "-w"}, bits({19, 25, 26}), nullptr},
        {{"-help", "-l"}, bits({11, 12}), nullptr},
        {{"-adid", "ALL"}, bits({5, 6}), [](const command_parameters_t& c) { EXPECT_EQ(c.para_adid, 0); }},
        {{"-adid", "65535", "-csid", "1"}, bits({6, 13}),
         [](const command_parameters_t& c) {
             // 65535 is an ordinary adapter number; ALL is told apart by bit 5 and not by a
             // special number.
             EXPECT_EQ(c.para_adid, 65535);
             EXPECT_EQ(c.para_csid, 1);
         }},
        {{"-mmr", "4", "-mmw", "2"}, bits({14}), [](const command_parameters_t& c) { EXPECT_EQ(c.para_offset_type, 4); }},
        {{"-mmw", "0x2"}, bits({15}), [](const command_parameters_t& c) { EXPECT_EQ(c.para_offset_type, 2); }},
        {{"-pciw", "1", "-addr", "0x80"}, bits({0, 21}),
         [](const command_parameters_t& c) { EXPECT_EQ(c.para_offset_type, 1); }},
        {{"-pcir", "4", "-pciw", "9"}, bits({20}), [](const command_parameters_t& c) { EXPECT_EQ(c.para_offset_type, 4); }},
        {{"-skaddr0", "0x1000", "-skaddr1", "0x2000", "-sksz1", "16"}, bits({27, 30}),
         [](const command_parameters_t& c) {
             EXPECT_EQ(c.para_skip_addr[0], 0x1000u);
             // -skaddr1 came after -skaddr0 and was passed over, so its field keeps the zero from
             // parse(). The size of region 1 is still taken, because addresses and sizes are
             // chosen separately.
             EXPECT_EQ(c.para_skip_addr[1], 0u);
             EXPECT_EQ(c.para_skip_sz[1], 16u);
         }},
        {{"-skaddr1", "0x2000", "-sksz0", "0x10", "-sksz1", "zz"}, bits({29, 28}),
         [](const command_parameters_t& c) {
             EXPECT_EQ(c.para_skip_addr[1], 0x2000u);
             // "zz" after -sksz1 causes no refusal: once -sksz0 is taken, the value of -sksz1 is
             // not looked at.
             EXPECT_EQ(c.para_skip_sz[0], 0x10u);
         }},
        {{"-ckdata", "0xFF", "-filldata", "7"}, bits({22, 23}),
         [](const command_parameters_t& c) {
             EXPECT_EQ(c.para_check_data, 0xFF);
             EXPECT_EQ(c.para_fill_data, 7);
         }},
        {{"-spicmd", "0x05", "-sz", "1", "-r"}, bits({1, 24, 25}),
         [](const command_parameters_t& c) { EXPECT_EQ(c.para_spi_cmd, 5u); }},
    };
    not_a_list();
    for (const auto& c : cases) {
        std::string line;
        for (auto& a : c.args)
            line += a + " ";
        SCOPED_TRACE(line);
        // The captured output is shown on failure, since it holds the parser's reason for
        // refusing.
        EXPECT_EQ(parse(c.args), 0u) << out;
        EXPECT_EQ(ctx->cmd.settings_low, c.settings);
        EXPECT_EQ(ctx->cmd.settings_high, 0u);
        // One more than the words given, for the program name.
        EXPECT_EQ(ctx->cmd.argc, c.args.size() + 1);
        // the listing names the chip list it uses
        EXPECT_EQ(out, c.settings & (1u << ZV_CMD_PARAMETERS_LIST_PCI_DEVICES)
                           ? "Chip list: spilist.bin (the working directory, not a valid list).\n"
                           : "");
        if (c.check)
            c.check(ctx->cmd);
    }
}

// Each value option at the largest value it takes and at the first value
// above: the largest lands in its own field at the field's width with its
// own bit, and no other byte of the parameters changes (they are filled with
// a pattern first; the parser clears the bits, -addr, -sz and -ifos itself);
// the next value is refused.
struct Bound {
    const char* opt;
    const char* largest;
    // The same number as largest, held in 32 bits whatever the width of the field; the narrowing
    // is done in field.
    uint32_t value;
    int bit;
    // Stores the value in the expected parameters, at the one place this option may write, so a
    // single comparison of the whole structure can follow.
    void (*field)(command_parameters_t&, uint32_t);
    const char* above;
    const char* message;
};

TEST_F(FrontendParser, EachValueOptionAtItsBounds)
{
    // The ID options read hex with or without a prefix, so "10000" is 0x10000 and already too
    // large for -cvid, while -adid reads "65536" as decimal. The options with a list of allowed
    // widths have 4 as their largest value and 5 as the next.
    const Bound cases[] = {
        {"-adid", "65535", 0xFFFF, 6, [](command_parameters_t& c, uint32_t v) { c.para_adid = (uint16_t)v; },
         "65536", "The -adid value is out of range(65536).\n"},
        {"-cvid", "FFFF", 0xFFFF, 7, [](command_parameters_t& c, uint32_t v) { c.para_cvid = (uint16_t)v; },
         "10000", "The -cvid value is out of range(10000).\n"},
        {"-cdid", "0xffff", 0xFFFF, 8, [](command_parameters_t& c, uint32_t v) { c.para_cdid = (uint16_t)v; },
         "0x10000", "The -cdid value is out of range(0x10000).\n"},
        {"-csvid", "0XFFFF", 0xFFFF, 9, [](command_parameters_t& c, uint32_t v) { c.para_csvid = (uint16_t)v; },
         "1FFFF", "The -csvid value is out of range(1FFFF).\n"},
        {"-csdid", "ffff", 0xFFFF, 10, [](command_parameters_t& c, uint32_t v) { c.para_csdid = (uint16_t)v; },
         "0x10000", "The -csdid value is out of range(0x10000).\n"},
        {"-csid", "1", 1, 13, [](command_parameters_t& c, uint32_t v) { c.para_csid = (uint16_t)v; },
         "2", "No supported this ID(2) at -csid item.\n"},
        {"-addr", "4294967295", 0xFFFFFFFF, 0, [](command_parameters_t& c, uint32_t v) { c.para_addr = v; },
         "4294967296", "The -addr value is out of range(4294967296).\n"},
        {"-sz", "0xFFFFFFFF", 0xFFFFFFFF, 1, [](command_parameters_t& c, uint32_t v) { c.para_sz = v; },
         "0x100000000", "The -sz value is out of range(0x100000000).\n"},
        {"-ifos", "0xffffffff", 0xFFFFFFFF, 18, [](command_parameters_t& c, uint32_t v) { c.para_file_offset = v; },
         "4294967296", "The -ifos value is out of range(4294967296).\n"},
        {"-skaddr0", "4294967295", 0xFFFFFFFF, 27,
         [](command_parameters_t& c, uint32_t v) { c.para_skip_addr[0] = v; }, "0x100000000",
         "The -skaddr0 value is out of range(0x100000000).\n"},
        {"-skaddr1", "0xFFFFFFFF", 0xFFFFFFFF, 29,
         [](command_parameters_t& c, uint32_t v) { c.para_skip_addr[1] = v; }, "4294967296",
         "The -skaddr1 value is out of range(4294967296).\n"},
        {"-sksz0", "0xFFFFFFFF", 0xFFFFFFFF, 28, [](command_parameters_t& c, uint32_t v) { c.para_skip_sz[0] = v; },
         "0x100000000", "The -sksz0 value is out of range(0x100000000).\n"},
        {"-sksz1", "4294967295", 0xFFFFFFFF, 30, [](command_parameters_t& c, uint32_t v) { c.para_skip_sz[1] = v; },
         "4294967296", "The -sksz1 value is out of range(4294967296).\n"},
        {"-data", "0xFFFFFFFF", 0xFFFFFFFF, 16, [](command_parameters_t& c, uint32_t v) { c.para_data = v; },
         "0x100000000", "The -data value is out of range(0x100000000).\n"},
        {"-mmr", "4", 4, 14, [](command_parameters_t& c, uint32_t v) { c.para_offset_type = (uint16_t)v; },
         "5", "The -mmr parameter only supports 1(Byte),2(Word),4(Dword).\n"},
        {"-mmw", "0x4", 4, 15, [](command_parameters_t& c, uint32_t v) { c.para_offset_type = (uint16_t)v; },
         "0x5", "The -mmw parameter only supports 1(Byte),2(Word),4(Dword).\n"},
        {"-pcir", "4", 4, 20, [](command_parameters_t& c, uint32_t v) { c.para_offset_type = (uint16_t)v; },
         "5", "The -pcir parameter only supports 1(Byte),2(Word),4(Dword).\n"},
        {"-pciw", "4", 4, 21, [](command_parameters_t& c, uint32_t v) { c.para_offset_type = (uint16_t)v; },
         "5", "The -pciw parameter only supports 1(Byte),2(Word),4(Dword).\n"},
        {"-ckdata", "255", 0xFF, 23, [](command_parameters_t& c, uint32_t v) { c.para_check_data = (uint8_t)v; },
         "256", "The -ckdata parameter only supports 1(Byte).\n"},
        {"-filldata", "0xFF", 0xFF, 22, [](command_parameters_t& c, uint32_t v) { c.para_fill_data = (uint8_t)v; },
         "0x100", "The -filldata parameter only supports 1(Byte).\n"},
        {"-spicmd", "0xFFFFFFFF", 0xFFFFFFFF, 24, [](command_parameters_t& c, uint32_t v) { c.para_spi_cmd = v; },
         "4294967296", "The -spicmd value is out of range(4294967296).\n"},
    };
    not_a_list();
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.opt) + " " + c.largest);
        // With each byte at 0xA5, a 16-bit option that wrote 32 bits would also overwrite its
        // neighbour, which a zero fill could hide when the upper half is 0.
        ASSERT_EQ(parse({c.opt, c.largest}, 0xA5), 0u) << out;
        EXPECT_EQ(out, "");
        command_parameters_t want;
        // The expected copy starts from the same pattern, padding included, so memcmp can compare
        // the structures byte for byte.
        std::memset(static_cast<void*>(&want), 0xA5, sizeof want);
        want.settings_low = bits({c.bit});
        want.settings_high = 0;
        // These are cleared before the call to field, because for -addr, -sz and -ifos it then
        // writes the expected value into one of the three.
        want.para_addr = want.para_sz = want.para_file_offset = 0;
        c.field(want, c.value);
        // Both depend on the run and are copied from the result, so the comparison says nothing
        // about them.
        want.argc = ctx->cmd.argc;
        want.argv = ctx->cmd.argv;
        EXPECT_EQ(std::memcmp(&want, &ctx->cmd, sizeof want), 0);

        SCOPED_TRACE(std::string(c.opt) + " " + c.above);
        // Status 2 alone could also come from a missing chip list; the message ties the refusal to
        // this option.
        EXPECT_EQ(parse({c.opt, c.above}), 2u);
        EXPECT_EQ(out, c.message);
    }
}

// The parser examines options in an order of its own and not in that of the command line: -l is
// recorded although it stands after the bad address, while -sz, the first word, has not been
// reached when the parse stops.
TEST_F(FrontendParser, RefusalKeepsEarlierOptionsOnly)
{
    not_a_list();
    EXPECT_EQ(parse({"-sz", "5", "-adid", "3", "-addr", "zz", "-l"}), 2u);
    EXPECT_EQ(out, "The address value isn't a Dec(zz).\n");
    EXPECT_EQ(ctx->cmd.settings_low, bits({6, 11}));   // -adid and -l recorded, -sz not examined
    EXPECT_EQ(ctx->cmd.para_adid, 3);
    EXPECT_EQ(ctx->cmd.para_sz, 0u);
}

// A value without digits ("0x" alone, an empty word) is no number: taken as
// 0 it would send a typo to address 0.
TEST_F(FrontendParser, ValueWithoutDigitsIsRefused)
{
    not_a_list();
    const struct {
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
        {{"-addr", "0x"}, "The address value isn't a Hex(0x).\n"},
        {{"-addr", ""}, "The address value isn't a Dec().\n"},
        {{"-sz", "0X"}, "The size value isn't a Hex(0X).\n"},
        {{"-cvid", "0x"}, "The Vendor ID isn't a Hex(0x).\n"},
        {{"-adid", ""}, "The Adapter ID isn't a Dec().\n"},
    };
    for (const auto& c : cases) {
        // Quotes are put round the value so that an empty one can be seen in the trace.
        SCOPED_TRACE(c.args[0] + " '" + c.args[1] + "'");
        EXPECT_EQ(parse(c.args), 2u);
        // The prefix picks the wording for -addr: "0x" is reported as a bad Hex and the empty word
        // as a bad Dec. The vendor ID is reported as Hex.
        EXPECT_EQ(out, c.message);
    }
}

// -bdf names the adapter by its PCI location, written as lspci writes it.
TEST_F(FrontendParser, AdapterLocation)
{
    not_a_list();
    // The domain may be left out and then reads as 0. The digits are hex in either case and need
    // no padding, so "3:2.1" is bus 3, device 2, function 1; a domain may have up to eight digits,
    // as in "10000:00:02.0".
    const struct {
        const char* text;
        uint32_t domain;
        unsigned bus, dev, func;
    } accepted[] = {
        {"03:00.0", 0, 3, 0, 0},         {"0000:03:00.0", 0, 3, 0, 0}, {"0001:03:1f.7", 1, 3, 0x1F, 7},
        {"ff:1F.7", 0, 0xFF, 0x1F, 7},   {"3:2.1", 0, 3, 2, 1},         {"10000:00:02.0", 0x10000, 0, 2, 0},
        {"FFFFFFFF:00:00.0", 0xFFFFFFFF, 0, 0, 0},
    };
    for (const auto& c : accepted) {
        SCOPED_TRACE(c.text);
        ASSERT_EQ(parse({"-bdf", c.text}), 0u) << out;
        EXPECT_EQ(out, "");
        EXPECT_EQ(ctx->cmd.settings_low, bits({31}));
        EXPECT_EQ(ctx->cmd.para_bdf_domain, c.domain);
        EXPECT_EQ(ctx->cmd.para_bdf_bus, c.bus);
        EXPECT_EQ(ctx->cmd.para_bdf_dev, c.dev);
        EXPECT_EQ(ctx->cmd.para_bdf_func, c.func);
    }
    // a device above 1f, a function above 7, a bus of three digits, a
    // domain of nine, missing or extra parts, other separators, a sign
    for (const char* text : {"03:20.0", "03:00.8", "103:00.0", "100000000:03:00.0", "03:00", "03.00.0", "03:00.0.0",
                             "0:0:03:00.0", ":03:00.0", "03:00.", "03:00.0 ", "0x03:00.0", "-03:00.0", "", "g3:00.0"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(parse({"-bdf", text}), 2u);
        EXPECT_EQ(out, std::string("The -bdf value isn't a PCI location(") + text +
                           "): write it as lspci does, BB:DD.F or DDDD:BB:DD.F.\n");
        // Only the location bit is looked at; a refused value must not leave it set.
        EXPECT_EQ(ctx->cmd.settings_low & bits({31}), 0u);
    }
    // one way of naming the adapter, never two
    for (const char* adid : {"0", "ALL"}) {
        // Even "-adid 0" counts as naming an adapter, so the clash rests on the option being given
        // and not on its value.
        EXPECT_EQ(parse({"-bdf", "03:00.0", "-adid", adid}), 2u);
        EXPECT_EQ(out, "-bdf and -adid both name the adapter: give one of them; nothing is done.\n");
    }
    // its value is a word of its own, whatever it looks like; without one it is refused
    EXPECT_EQ(parse({"-bdf", "-l"}), 2u);
    EXPECT_EQ(out, "The -bdf value isn't a PCI location(-l): write it as lspci does, BB:DD.F or DDDD:BB:DD.F.\n");
    EXPECT_EQ(parse({"-l", "-bdf"}), 2u);
    EXPECT_EQ(out, "The -bdf option needs a value.\n");
}

// The text every command the tool prints for the user names the adapter by.
TEST(FrontendLocation, Text)
{
    // Domain 0 is left out of the text. Any other is padded to at least four digits and grows when
    // needed: 1 gives "0001", 0x10000 gives "10000". Letters come out in lower case.
    const struct {
        uint32_t domain, bus, dev, func;
        const char* text;
    } cases[] = {
        {0, 3, 0, 0, "03:00.0"},       {0, 0xAB, 0x1F, 7, "ab:1f.7"},         {1, 3, 0, 0, "0001:03:00.0"},
        {0xBEEF, 0, 2, 1, "beef:00:02.1"}, {0x10000, 0, 2, 0, "10000:00:02.0"}, {0xFFFFFFFF, 0xFF, 0x1F, 7, "ffffffff:ff:1f.7"},
    };
    for (const auto& c : cases) {
        char buf[ZV_LOCATION_SIZE];
        // The length returned does not count the terminator. The longest text, "ffffffff:ff:1f.7",
        // is 16 characters and so needs a buffer of 17.
        EXPECT_EQ(zv_location_text(c.domain, c.bus, c.dev, c.func, buf, sizeof buf), std::strlen(c.text));
        EXPECT_STREQ(buf, c.text);
        // and it reads back as the same location
        uint32_t d = 0;
        uint8_t b = 0, s = 0, f = 0;
        // The parts read below mean something only after a successful parse, so a failure ends the
        // test.
        ASSERT_EQ(zv_location_parse(buf, &d, &b, &s, &f), 0) << buf;
        EXPECT_EQ(d, c.domain);
        EXPECT_EQ(b, c.bus);
        EXPECT_EQ(s, c.dev);
        EXPECT_EQ(f, c.func);
    }
    pci_dev_table_t hba{};
    hba.domain = 2;
    hba.bus = 0x41;
    hba.dev = 3;
    hba.func = 0;
    char buf[ZV_LOCATION_SIZE];
    // Four digits of domain, two each of bus and device, one of function and three separators make
    // 12.
    EXPECT_EQ(zv_adapter_location(&hba, buf, sizeof buf), 12u);
    EXPECT_STREQ(buf, "0002:41:03.0");
    // a buffer too small gets nothing rather than a cut location
    char small[ZV_LOCATION_SIZE - 1];
    // The fill leaves no terminator in the buffer, so the empty string found afterwards must have
    // been written by the call.
    std::memset(small, 'x', sizeof small);
    // One byte less than ZV_LOCATION_SIZE would still hold these 12 characters, yet it is refused:
    // the size asked for is that of the longest location, not of the one at hand.
    EXPECT_EQ(zv_adapter_location(&hba, small, sizeof small), 0u);
    EXPECT_STREQ(small, "");
}

TEST_F(FrontendParser, InformationalRequests)
{
    // No spilist.bin exists in this test, yet the status is 3 and not the 2 of a missing list:
    // these requests are answered before the list is needed. -cmds also comes ahead of the -help
    // on the same line.
    EXPECT_EQ(parse({"-l", "-cmds", "-help"}), 3u);
    EXPECT_EQ(ctx->cmd.settings_low, 0u);   // nothing else examined, no help bit
    // Finding the text at position 0 means that the output starts with it; the rest of the page is
    // not compared.
    EXPECT_EQ(out.rfind("COMMAND     BRIEF DESCRIPTION\n", 0), 0u);
    EXPECT_EQ(parse({"-bp", "-?"}), 3u);
    EXPECT_EQ(ctx->cmd.settings_low, bits({12}));
    EXPECT_EQ(out.rfind("tavit: help information,\n", 0), 0u);
}

TEST_F(FrontendParser, RunFileChoiceAndModes)
{
    not_a_list();
    write_file(dir.file("image.bin"), std::string(1000, 'i'));
    write_file(dir.file("dump.bin"), "keep me");
    // Three options name a file, but a run has only one. -wbf is preferred to -rfb and -rfb to
    // -getparm, whatever their order on the line, and file_settings tells which was taken: 1, 2 or
    // 4.
    EXPECT_EQ(parse({"-rfb", "dump.bin", "-wbf", "image.bin", "-getparm", "s.txt"}), 0u);
    EXPECT_EQ(out, ">>The file name is image.bin and its size is 1000.\n");
    EXPECT_EQ(ctx->archive.file_settings, 1u);
    EXPECT_EQ(ctx->archive.file_sz, 1000u);
    // The input of -wbf is opened by the parser itself, which is how its size of 1000 is known
    // already.
    ASSERT_NE(ctx->archive.file, nullptr);
    EXPECT_EQ(read_file(dir.file("dump.bin")), "keep me");   // neither opened nor emptied
    EXPECT_NE(access(dir.file("s.txt").c_str(), F_OK), 0);

    EXPECT_EQ(parse({"-getparm", "s.txt", "-rfb", "dump.bin"}), 0u);
    EXPECT_EQ(ctx->archive.file_settings, 2u);
    // An output file has no size yet, and the 8 bytes now in dump.bin are not reported as one.
    EXPECT_EQ(ctx->archive.file_sz, 0u);
    // output files are only named: their command creates them when it runs
    EXPECT_EQ(ctx->archive.file, nullptr);
    EXPECT_STREQ(ctx->archive.name, "dump.bin");
    EXPECT_EQ(read_file(dir.file("dump.bin")), "keep me");
    EXPECT_NE(access(dir.file("s.txt").c_str(), F_OK), 0);

    EXPECT_EQ(parse({"-getparm", "s.txt"}), 0u);
    EXPECT_EQ(ctx->archive.file_settings, 4u);
    EXPECT_NE(access(dir.file("s.txt").c_str(), F_OK), 0);

    // the file stays with the context when spilist.bin is missing
    ASSERT_EQ(unlink(dir.file("spilist.bin").c_str()), 0);
    EXPECT_EQ(parse({"-wbf", "image.bin"}), 2u);
    // The parse failed after the run file had been opened. Whoever owns the context must therefore
    // close the file after a failure too, as release() does.
    EXPECT_NE(ctx->archive.file, nullptr);
    EXPECT_EQ(ctx->archive.file_settings, 1u);
}

TEST_F(FrontendParser, ChipListThatIsNoList)
{
    const std::string page = tavit_test::spilist_valid_page();
    std::string bad_sig = page;
    bad_sig[0] = 'X';
    // The checksum is made right again so that the signature is the only thing wrong with this
    // page.
    tavit_test::spilist_fix_checksum(bad_sig);
    std::string bad_sum = page;
    // Here the checksum is left as it was, so the changed byte no longer agrees with it.
    bad_sum[5] = static_cast<char>(bad_sum[5] + 1);
    const std::string cases[] = {"", "LQTZ", page.substr(0, 2943), bad_sig, bad_sum};
    for (const auto& content : cases) {
        write_file(dir.file("spilist.bin"), content);
        // A bad list does not stop the listing: the status is 0, the context gets no list, and the
        // output says why.
        EXPECT_EQ(parse({"-l"}), 0u) << content.size();
        EXPECT_EQ(ctx->spi_fla_list, nullptr) << content.size();
        EXPECT_EQ(out, "Chip list: spilist.bin (the working directory, not a valid list).\n");
    }
    write_file(dir.file("spilist.bin"), page);
    EXPECT_EQ(parse({"-l"}), 0u);
    EXPECT_NE(ctx->spi_fla_list, nullptr);
    // The expected count comes from the same function and page, so the test does not depend on how
    // many chips the helper puts there; a count of 1 takes the singular.
    unsigned chips = zv_init_get_flashchip_num(ctx->spi_fla_list);
    EXPECT_EQ(out, "Chip list: spilist.bin (the working directory, " + std::to_string(chips) +
                       (chips == 1 ? " chip).\n" : " chips).\n"));
    EXPECT_EQ(parse({"-rfb", "d.bin"}), 0u);
    EXPECT_EQ(out, "") << "only the listing names it";
}

// Needs the chip-list check (zv_init_get_flashchip_num) of the SPI flash
// module: with it the page is kept, whole, in the context.
TEST_F(FrontendParser, ValidChipListIsKept)
{
    std::string page = tavit_test::spilist_valid_page();
    // The second content has 5000 more bytes after the page. The comparison runs over the full
    // length, so the parser must keep the whole file and not just the first page.
    for (const std::string& content : {page, page + std::string(5000, '\x5A')}) {
        write_file(dir.file("spilist.bin"), content);
        EXPECT_EQ(parse({"-l"}), 0u);
        // The comparison reads through this pointer, so a null one must end the test.
        ASSERT_NE(ctx->spi_fla_list, nullptr) << content.size();
        EXPECT_EQ(std::memcmp(ctx->spi_fla_list, content.data(), content.size()), 0);
    }
}

TEST(FrontendHelp, CommandTable)
{
    EXPECT_EQ(CmdTableSize(), 1);
    Command_Info* row = find_cmd_in_table(const_cast<char*>("-help"));
    // Stops the test on a wrong row before its fields are read.
    ASSERT_EQ(row, &CmdTable[0]);
    EXPECT_STREQ(row->cmd, "-help");
    // The six characters of "-help", dash included, would be five, and the sixth is not part of
    // the visible text.
    EXPECT_EQ(row->cmdLen, 6u);
    EXPECT_EQ(row->cmdHandler, &doHelp);
    EXPECT_STREQ(row->cmdShortHelp, "   :Get brief help for all commands.\n");
    // The match is exact: a shorter word, a longer one, another letter case and an empty word find
    // nothing.
    for (const char* miss : {"-hel", "-helpx", "-HELP", ""})
        EXPECT_EQ(find_cmd_in_table(const_cast<char*>(miss)), nullptr) << miss;
}

TEST(FrontendHelp, DoHelp)
{
    // Static storage starts out zeroed, so only the fields set below differ from zero.
    static pci_dev_header_t ctx;
    // doHelp is handed an adapter and not the context; it finds the argument count through this
    // pointer back to the owner.
    ctx.adapter[0].upper_ptr = &ctx;
    // With the program name alone, doHelp prints the brief table of commands.
    ctx.cmd.argc = 1;
    testing::internal::CaptureStdout();
    EXPECT_EQ(doHelp(&ctx.adapter[0]), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "COMMAND     BRIEF DESCRIPTION\n" + std::string(65, '-') +
                  "\n-help\t   :Get brief help for all commands.\n\n\n");
    // With a second argument counted, it prints the description of the help command instead. argv
    // is still null here, so the choice rests on the count.
    ctx.cmd.argc = 2;
    testing::internal::CaptureStdout();
    EXPECT_EQ(doHelp(&ctx.adapter[0]), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Description   :Get brief help for all commands.\n"
              "\nhelp [<command list>]\n\nOptions:\n    <command list>display specified commands' help page \n"
              "    If no option specified, brief description on each command is displayed.\n\n");
}

}  // namespace
