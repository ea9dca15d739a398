// Every entry of the delivered chip list, end to end on tavit-sim: for each
// emulated part that the entry identifies (the list's own identification),
// list the adapter, write an image at an unaligned address, read the whole
// chip back (nothing outside the image changed), erase a sector range and
// the whole chip.  Parts the driver cannot write give the outcome that
// docs/chip-list.md names for them.  One test per part, so that ctest runs
// them side by side.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <toml++/toml.h>

#include "clock.h"
#include "flash_chip.h"
#include "run_tool.h"
#include "spi/spi.h"

#if defined(TAVIT_SIM_BIN) && defined(TAVIT_SOURCE_DIR)

namespace {

struct Entry {
    std::string name;
    std::vector<uint8_t> id;
    uint32_t size = 0;
    uint32_t sector = 0;
    std::vector<std::string> parts;   // parts sharing the ID bytes, when the name does not say
};

struct ChipCase {
    Entry entry;          // empty name: no entry identifies the part
    std::string part;     // empty: no emulated part answers the entry
    uint32_t size = 0;    // of the part
};

std::vector<Entry> list_entries()
{
    std::vector<Entry> v;
    toml::table t = toml::parse_file(std::string(TAVIT_SOURCE_DIR) + "/data/spi-chips.toml");
    const toml::array* chips = t["chip"].as_array();
    for (const toml::node& n : *chips) {
        const toml::table& c = *n.as_table();
        Entry e;
        e.name = c["name"].value_or(std::string());
        for (const toml::node& b : *c["id"].as_array())
            e.id.push_back(static_cast<uint8_t>(b.value_or(int64_t(0))));
        e.size = static_cast<uint32_t>(c["size"].value_or(int64_t(0)));
        e.sector = static_cast<uint32_t>(c["sector_size"].value_or(int64_t(0)));
        if (const toml::array* parts = c["parts"].as_array())
            for (const toml::node& p : *parts)
                e.parts.push_back(p.value_or(std::string()));
        v.push_back(e);
    }
    return v;
}

// The list entry (counted over the chip pages) that the tool's
// identification picks for the part: -1 none.
int identify(const std::string& file, const std::string& part)
{
    std::string bytes = file;
    const unsigned pages = spi_list_usable_pages(bytes.data(), bytes.size());
    auto page = [&](unsigned k) { return reinterpret_cast<spi_flash_info_page_t*>(&bytes[k * SPI_LIST_PAGE_SIZE]); };
    std::vector<uint8_t> mem(emu::spi_chip_size(part, ""), 0xFF);
    emu::Clock clock;
    std::string err;
    auto chip = emu::make_spi_chip(part, "", clock, mem.data(), {}, &err);
    if (!chip)
        return -1;
    spi_flash_info_page_t* p = page(0);
    for (int i = 0; i < SPI_LIST_RD_ID_CMDS && p->rd_id_cmd[i] != 0; i++) {
        uint8_t out[4] = {0, 0, 0, 0}, in[4] = {0xFF, 0xFF, 0xFF, 0xFF};
        chip->transfer((uint8_t)p->rd_id_cmd[i], false, 0, out, in, 4);
        uint32_t answer = in[0] | in[1] << 8 | in[2] << 16 | (uint32_t)in[3] << 24;
        if (answer == 0)
            continue;
        int index = 0;
        for (unsigned k = 0; k < pages && (k == 0 || page(k)->header.page_code == SPI_LIST_PAGE_MORE_CHIPS); k++)
            for (int j = 0; j < SPI_LIST_MAX_CHIPS && page(k)->flash_chip[j].size != 0; j++, index++)
                if (compare_flash_id(&page(k)->flash_chip[j], answer) == 0)
                    return index;
    }
    return -1;
}

std::vector<ChipCase> every_chip_cases()
{
    std::vector<ChipCase> cases;
    std::vector<Entry> entries = list_entries();
    std::string page = tavit_test::read_file(std::string(TAVIT_BINARY_DIR) + "/spilist.bin");
    if (page.size() < SPI_LIST_PAGE_SIZE)
        return cases;
    std::vector<bool> used(entries.size(), false);
    for (const std::string& part : emu::spi_chip_names()) {
        int j = identify(page, part);
        ChipCase c;
        c.part = part;
        c.size = emu::spi_chip_size(part, "");
        if (j >= 0 && (size_t)j < entries.size()) {
            c.entry = entries[j];
            used[j] = true;
        }
        cases.push_back(c);
    }
    for (size_t j = 0; j < entries.size(); j++)
        if (!used[j])
            cases.push_back(ChipCase{entries[j], std::string(), 0});
    return cases;
}

std::string random_bytes(size_t n, uint32_t seed)
{
    std::mt19937 g(seed);
    std::string s(n, '\0');
    for (auto& c : s)
        c = (char)(g() & 0xFF);
    return s;
}

std::string hex(uint32_t v)
{
    char b[16];
    std::snprintf(b, sizeof b, "0x%x", v);
    return b;
}

bool has(const std::string& s, const std::string& what) { return s.find(what) != std::string::npos; }

// Every piece of `texts` ('|' between pieces) appears, in that order.
bool has_all(const std::string& s, const std::string& texts)
{
    size_t at = 0, from = 0;
    while (from <= texts.size()) {
        size_t bar = texts.find('|', from);
        std::string piece = texts.substr(from, bar == std::string::npos ? std::string::npos : bar - from);
        at = s.find(piece, at);
        if (at == std::string::npos)
            return false;
        at += piece.size();
        if (bar == std::string::npos)
            break;
        from = bar + 1;
    }
    return true;
}

// Parts whose writes and erases the driver cannot carry out, with what the
// user sees (docs/chip-list.md).  Each text must appear in the output; the
// flash must then hold what `flash_*` says.
struct Refusal {
    const char* write;   // output of -wbf
    const char* sector;  // output of -se
    const char* chip;    // output of -wpa
    bool write_changes;  // -wbf changes the flash (partly written)
    bool sector_erases;  // -se erases its sectors
    bool chip_erases;    // -wpa erases the chip
};
const std::map<std::string, Refusal>& refusals()
{
    // Every part of the list is written by its entry's method today; a part
    // that cannot be gets its row here with the messages the user sees.
    static const std::map<std::string, Refusal> m = {};
    return m;
}

void PrintTo(const ChipCase& c, std::ostream* os) { *os << c.entry.name << " on " << c.part; }

class EveryChip : public ::testing::TestWithParam<ChipCase> {};

TEST_P(EveryChip, IdentifyWriteReadEraseOnTheSimulator)
{
    const ChipCase& c = GetParam();
    ASSERT_FALSE(c.part.empty()) << "no emulated part answers list entry " << c.entry.name;
    ASSERT_FALSE(c.entry.name.empty()) << "the list does not identify " << c.part;
    // An entry identifies only the parts it was written for (its name, the
    // variants of that name sharing its ID, or the parts it lists).
    ASSERT_TRUE(c.part.rfind(c.entry.name, 0) == 0 ||
                std::find(c.entry.parts.begin(), c.entry.parts.end(), c.part) != c.entry.parts.end())
        << "entry " << c.entry.name << " identifies " << c.part;
    ASSERT_EQ(c.entry.size, c.size);

    tavit_test::TempDir dir;
    tavit_test::copy_file(std::string(TAVIT_BINARY_DIR) + "/spilist.bin", dir.file("spilist.bin"));
    tavit_test::write_file(dir.file("m.toml"), "[[controller]]\nlocation = \"0000:03:00.0\"\nid = \"1e7a:7a13\"\n"
                                               "family = \"korvu-plus\"\n[controller.spi]\nchip = \"" +
                                                   c.part + "\"\nimage = \"flash.bin\"\n");
    std::string expect = random_bytes(c.size, c.size ^ 0x5A5A);
    tavit_test::write_file(dir.file("flash.bin"), expect);
    auto run = [&](const std::vector<std::string>& args) {
        tavit_test::RunOptions o;
        o.cwd = dir.path();
        o.env["TAVIT_SIM_MACHINE"] = dir.file("m.toml");
        o.stdin_closed = true;
        return tavit_test::run_tool(TAVIT_SIM_BIN, args, o);
    };
    auto flash = [&] { return tavit_test::read_file(dir.file("flash.bin")); };
    auto refusal = refusals().find(c.part);
    const Refusal* no = refusal == refusals().end() ? nullptr : &refusal->second;

    // Identify.
    char line[64];
    std::snprintf(line, sizeof line, "cs1:SPI FLASH Chip Whole Size=%lX, ID[", (unsigned long)c.size);
    std::string ids;
    for (size_t i = 0; i < c.entry.id.size(); i++) {
        char b[4];
        std::snprintf(b, sizeof b, i ? " %02X" : "%02X", c.entry.id[i]);
        ids += b;
    }
    tavit_test::RunResult r = run({"-l"});
    ASSERT_TRUE(has(r.out, std::string(line) + ids + "].")) << r.out << r.err;

    // Write at an unaligned address inside the fourth sector.
    const uint32_t at = 3 * c.entry.sector + 0x35;
    const std::string image = random_bytes(0x1234, c.size);
    tavit_test::write_file(dir.file("a.bin"), image);
    r = run({"-wbf", "a.bin", "-addr", hex(at), "-y"});
    if (!no) {
        ASSERT_TRUE(has(r.out, "\nWrite file is successful!!\n")) << r.out << r.err;
        expect.replace(at, image.size(), image);
    } else {
        EXPECT_TRUE(has_all(r.out, no->write)) << r.out;
        EXPECT_FALSE(has(r.out, "successful")) << r.out;
        if (no->write_changes)
            expect = flash();   // partly written: the rest is checked below
    }
    // Read back: the whole chip up to 4 MiB; on larger parts (the same
    // read path, only longer) the image with a sector either side and the
    // chip's last block.  The image file itself shows that nothing outside
    // the image's range changed.
    EXPECT_TRUE(flash() == expect) << "the chip differs from the expected contents";
    std::vector<std::pair<uint32_t, uint32_t>> reads = {{0, c.size}};
    if (c.size > 0x400000)
        reads = {{at - 0x35 - c.entry.sector, (uint32_t)image.size() + 0x35 + 2 * c.entry.sector},
                 {c.size - 0x10000, 0x10000}};
    for (const auto& rd : reads) {
        r = run({"-rfb", "part.bin", "-addr", hex(rd.first), "-sz", hex(rd.second)});
        ASSERT_TRUE(has(r.out, "\nRead file is successful!!\n")) << r.out << r.err;
        EXPECT_TRUE(tavit_test::read_file(dir.file("part.bin")) == expect.substr(rd.first, rd.second))
            << "the read of " << hex(rd.second) << " bytes at " << hex(rd.first) << " differs from the chip";
    }

    // Sector erase of a range that starts inside sector 5 and ends inside sector 6.
    const uint32_t se_at = 5 * c.entry.sector + 0x10;
    r = run({"-se", "-addr", hex(se_at), "-sz", hex(c.entry.sector), "-y"});
    if (!no || no->sector_erases) {
        EXPECT_FALSE(has(r.out, "fail")) << r.out;
        std::fill(expect.begin() + 5 * c.entry.sector, expect.begin() + 7 * c.entry.sector, '\xFF');
    } else {
        EXPECT_TRUE(has_all(r.out, no->sector)) << r.out;
    }
    EXPECT_TRUE(flash() == expect) << "after the sector erase";

    // Chip erase.
    r = run({"-wpa", "-y"});
    if (!no || no->chip_erases) {
        // A long erase prints a dot a second before the Ok.
        EXPECT_TRUE(has(r.out, "Please wait command completion...") && has(r.out, "Ok!\n") &&
                    !has(r.out, "Fail"))
            << r.out;
        expect.assign(c.size, '\xFF');
    } else {
        EXPECT_TRUE(has_all(r.out, no->chip)) << r.out;
    }
    EXPECT_TRUE(flash() == expect) << "after the chip erase";
}

INSTANTIATE_TEST_SUITE_P(SpiList, EveryChip, ::testing::ValuesIn(every_chip_cases()),
                         [](const ::testing::TestParamInfo<ChipCase>& info) {
                             std::string n = info.param.part.empty() ? "entry_" + info.param.entry.name
                                                                     : info.param.part;
                             for (char& ch : n)
                                 if (!isalnum((unsigned char)ch))
                                     ch = '_';
                             return n;
                         });

}  // namespace

#endif
