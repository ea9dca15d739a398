// tavit-spilist: the SPI flash chip list (spilist.bin) as a maintained file.
//
//   tavit-spilist build <chips.toml> <out.bin>   write the list page
//   tavit-spilist check <list.bin>               accept or refuse, with the reason
//   tavit-spilist dump <list.bin>                the list as a table
//
// The usage text also says how to add a chip the tool reports as unknown.
//
// Exit status 0 on success / an accepted list, 1 otherwise.
#if __has_include(<toml++/toml.hpp>)
#include <toml++/toml.hpp>
#else
#include <toml++/toml.h>
#endif

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "toml_guard.h"
#include "spi/spi_list.h"
#include "spi/spi.h"
#include "lib/support.h"

namespace {

const char* const kOpcodeKeys[16] = {"wren", "wrdi", "rdsr", "wrsr", "read", "program", "sector_erase",
                                     "chip_erase", "read_id", "block_erase", nullptr, nullptr,
                                     nullptr, nullptr, nullptr, nullptr};
const char* const kOpcodeTitles[10] = {"WREN", "WRDI", "RDSR", "WRSR", "READ", "PROG", "SERA", "CERA",
                                       "RDID", "BERA"};

int usage()
{
    std::fprintf(stderr,
                 "usage: tavit-spilist build <chips.toml> <out.bin>\n"
                 "       tavit-spilist check <spilist.bin>\n"
                 "       tavit-spilist dump <spilist.bin>\n"
                 "\n"
                 "A chip the tool does not know: it prints the ID bytes read with each read-ID\n"
                 "opcode of the list (\"opcode 9F: C8 60 16 00\"), in the order the chip sent them.\n"
                 "Add a [[chip]] entry to the source with the bytes that identify the part\n"
                 "(id = [0xC8, 0x60, 0x16]: manufacturer, type, capacity), its size,\n"
                 "sector_size, block_size and any opcode unlike [default_opcodes], from its\n"
                 "datasheet; build the list and put it beside the tool (docs/chip-list.md).\n");
    return 1;
}

struct BuildError {
    std::string text;
};

[[noreturn]] void fail(const std::string& text)
{
    throw BuildError{text};
}

std::string where(const toml::node& n)
{
    const toml::source_region& s = n.source();
    return "line " + std::to_string(s.begin.line);
}

// An integer value in [lo, hi].
int64_t int_in(const toml::node& n, const std::string& what, int64_t lo, int64_t hi)
{
    std::optional<int64_t> v = n.value_exact<int64_t>();
    if (!v)
        fail(where(n) + ": " + what + " must be an integer");
    if (*v < lo || *v > hi)
        fail(where(n) + ": " + what + " is out of range (" + std::to_string(*v) + ")");
    return *v;
}

bool power_of_two(int64_t v)
{
    return v > 0 && (v & (v - 1)) == 0;
}

// Opcodes of a table ([default_opcodes] or one chip) into `ops`; other keys
// are left to the caller.
void read_opcodes(const toml::table& t, const std::string& what, uint8_t* ops, std::set<std::string>* used)
{
    for (int i = 0; i < 16 && kOpcodeKeys[i] != nullptr; i++) {
        if (const toml::node* n = t.get(kOpcodeKeys[i])) {
            ops[i] = (uint8_t)int_in(*n, what + " " + kOpcodeKeys[i], 0, 0xFF);
            if (used)
                used->insert(kOpcodeKeys[i]);
        }
    }
}

void build_page(const std::string& src, spi_flash_info_page_t* page)
{
    // The source is read whole and examined before the TOML reader sees it:
    // chip lists are ASCII text, and the reader has faults on some text
    // that it should refuse (toml_guard.h).
    std::ifstream in(src, std::ios::binary);
    if (!in)
        fail("cannot be opened");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad())
        fail("cannot be read");
    emu::TomlTextVerdict tv = emu::toml_text_check(text);
    if (tv.fault != emu::TomlTextFault::None)
        fail("line " + std::to_string(tv.line) + ", column " + std::to_string(tv.column) + ": " +
             emu::toml_text_fault_text(tv.fault) +
             (tv.fault == emu::TomlTextFault::NonAscii ? " (chip lists are ASCII text)" : ""));
    toml::table doc;
    try {
        doc = toml::parse(text, src);
    } catch (const toml::parse_error& e) {
        fail(std::string(e.description()) + " (line " + std::to_string(e.source().begin.line) + ")");
    }

    std::memset(page, 0, sizeof(*page));
    for (auto&& [key, node] : doc) {
        std::string k(key.str());
        if (k != "format_version" && k != "read_id_opcodes" && k != "default_opcodes" && k != "chip")
            fail(where(node) + ": unknown key \"" + k + "\"");
    }

    // Version "major.minor".
    unsigned major = 1, minor = 1;
    if (const toml::node* n = doc.get("format_version")) {
        std::optional<std::string> s = n->value<std::string>();
        if (!s || std::sscanf(s->c_str(), "%u.%u", &major, &minor) != 2 || major > 255 || minor > 255)
            fail(where(*n) + ": format_version must be \"major.minor\"");
    }

    // Read-ID opcodes.
    const toml::array* ids = doc["read_id_opcodes"].as_array();
    if (!ids || ids->empty() || ids->size() > SPI_LIST_RD_ID_CMDS)
        fail("read_id_opcodes: give 1 to 16 opcodes");
    for (size_t i = 0; i < ids->size(); i++)
        page->rd_id_cmd[i] = (uint32_t)int_in(*ids->get(i), "read_id_opcodes", 1, 0xFF);

    uint8_t defaults[16] = {};
    if (const toml::node* n = doc.get("default_opcodes")) {
        const toml::table* t = n->as_table();
        if (!t)
            fail(where(*n) + ": default_opcodes must be a table");
        std::set<std::string> used;
        read_opcodes(*t, "default_opcodes", defaults, &used);
        for (auto&& [key, v] : *t)
            if (!used.count(std::string(key.str())))
                fail(where(v) + ": unknown opcode \"" + std::string(key.str()) + "\"");
    }

    const toml::array* chips = doc["chip"].as_array();
    if (!chips || chips->empty())
        fail("no [[chip]] entries");
    if (chips->size() > SPI_LIST_MAX_CHIPS - 1)
        fail("too many chips: " + std::to_string(chips->size()) + " (a list holds at most 63)");

    std::vector<std::string> names;
    for (size_t i = 0; i < chips->size(); i++) {
        const toml::table* c = chips->get(i)->as_table();
        if (!c)
            fail("chip " + std::to_string(i) + " is not a table");
        std::string name = c->get("name") ? c->get("name")->value_or(std::string()) : std::string();
        std::string what = "chip " + std::to_string(i) + (name.empty() ? "" : " (" + name + ")");
        spi_flash_info_t& e = page->flash_chip[i];
        std::set<std::string> used = {"name"};

        const toml::array* id = (*c)["id"].as_array();
        if (!id || id->size() > 4)
            fail(what + ": id must list 0 to 4 bytes");
        used.insert("id");
        e.id_count = (uint8_t)id->size();
        for (size_t b = 0; b < id->size(); b++)
            e.id[b] = (uint8_t)int_in(*id->get(b), what + " id", 0, 0xFF);

        static const char* const sizes[3] = {"size", "sector_size", "block_size"};
        uint32_t* fields[3] = {&e.size, &e.sect_size, &e.block_size};
        for (int f = 0; f < 3; f++) {
            const toml::node* n = c->get(sizes[f]);
            if (!n)
                fail(what + ": " + sizes[f] + " is missing");
            int64_t v = int_in(*n, what + " " + sizes[f], 1, 0xFFFFFFFFll);
            if (f > 0 && !power_of_two(v))
                fail(what + ": " + sizes[f] + " must be a power of two");
            *fields[f] = (uint32_t)v;
            used.insert(sizes[f]);
        }
        if (e.sect_size > e.size || e.block_size > e.size)
            fail(what + ": sector and block must not be larger than the chip");
        if (e.size % e.sect_size != 0 || e.size % e.block_size != 0)
            fail(what + ": size must be a whole number of sectors and of blocks");
        if (e.size > SPI_LIST_MAX_CHIP_SIZE) {
            char why[96];
            std::snprintf(why, sizeof(why), "size 0x%lX is above 16 MiB (0x1000000), what 3-byte addresses reach",
                          (unsigned long)e.size);
            fail(what + ": " + why);
        }

        std::memcpy(e.cmds_set, defaults, sizeof(e.cmds_set));
        read_opcodes(*c, what, e.cmds_set, &used);
        for (int op = 0; op < 10; op++)
            if (e.cmds_set[op] == 0 && op != 1 && op != 8)
                fail(what + ": opcode " + kOpcodeKeys[op] + " is not given");
        for (auto&& [key, v] : *c)
            if (!used.count(std::string(key.str())))
                fail(where(v) + ": " + what + ": unknown key \"" + std::string(key.str()) + "\"");

        // An entry whose ID bytes begin with all the ID bytes of an earlier
        // entry can never be identified.
        for (size_t j = 0; j < i; j++) {
            const spi_flash_info_t& o = page->flash_chip[j];
            if (o.id_count <= e.id_count && std::memcmp(o.id, e.id, o.id_count) == 0)
                fail(what + ": hidden by chip " + std::to_string(j) + " (" + names[j] +
                     "), whose ID bytes it begins with");
        }
        names.push_back(name);
    }

    page->header.signature[0] = 'L';
    page->header.signature[1] = 'Q';
    page->header.signature[2] = 'T';
    page->header.signature[3] = 'Z';
    page->header.page_code = 0xFF;
    page->header.data_length = SPI_LIST_DATA_LENGTH;
    page->header.next_page = 0;
    page->header.major_ver = (uint8_t)major;
    page->header.minor_ver = (uint8_t)minor;
    page->header.check_sum = 0;
    page->header.check_sum = (uint8_t)(0x100 - zv_verify_checksum((uint8_t*)page, SPI_LIST_PAGE_SIZE));
}

// Reads a list file; false (with a message) when it cannot hold a page.
bool load(const std::string& path, spi_flash_info_page_t* page)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::printf("%s: cannot be opened.\n", path.c_str());
        return false;
    }
    std::vector<char> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (data.size() < SPI_LIST_PAGE_SIZE) {
        std::printf("SPI Flash chips list: the file has %zu bytes, a list page needs %u.\n", data.size(),
                    SPI_LIST_PAGE_SIZE);
        return false;
    }
    std::memcpy(page, data.data(), SPI_LIST_PAGE_SIZE);
    return true;
}

int cmd_build(const std::string& src, const std::string& out)
{
    spi_flash_info_page_t page;
    try {
        build_page(src, &page);
    } catch (const BuildError& e) {
        std::fprintf(stderr, "%s: %s\n", src.c_str(), e.text.c_str());
        return 1;
    }
    spi_list_verdict_t v;
    if (spi_list_examine(&page, &v) == 0) {
        std::fflush(stdout);
        spi_list_print_fault(&page, &v);
        return 1;
    }
    std::ofstream o(out, std::ios::binary | std::ios::trunc);
    o.write(reinterpret_cast<const char*>(&page), sizeof(page));
    o.close();
    if (!o) {
        std::fprintf(stderr, "%s: cannot be written\n", out.c_str());
        return 1;
    }
    return 0;
}

int cmd_check(const std::string& path)
{
    spi_flash_info_page_t page;
    if (!load(path, &page))
        return 1;
    spi_list_verdict_t v;
    spi_list_examine(&page, &v);
    spi_list_print_fault(&page, &v);
    return v.fault == SPI_LIST_OK ? 0 : 1;
}

int cmd_dump(const std::string& path)
{
    spi_flash_info_page_t page;
    if (!load(path, &page))
        return 1;
    spi_list_verdict_t v;
    spi_list_examine(&page, &v);
    spi_list_print_fault(&page, &v);

    const page_header& h = page.header;
    std::printf("version %u.%u, check sum 0x%02X, next page 0x%04X\n", h.major_ver, h.minor_ver, h.check_sum,
                h.next_page);
    std::printf("read-ID opcodes:");
    for (unsigned i = 0; i < SPI_LIST_RD_ID_CMDS && page.rd_id_cmd[i] != 0; i++)
        std::printf(" %02X", (unsigned)page.rd_id_cmd[i]);
    std::printf("\n\n  #  ID           size      sector    block    ");
    for (const char* t : kOpcodeTitles)
        std::printf(" %s", t);
    std::printf("\n");
    for (unsigned i = 0; i < SPI_LIST_MAX_CHIPS && page.flash_chip[i].size != 0; i++) {
        const spi_flash_info_t& e = page.flash_chip[i];
        std::string id;
        unsigned n = e.id_count > sizeof(e.id) ? (unsigned)sizeof(e.id) : e.id_count;
        for (unsigned b = 0; b < n; b++) {
            char buf[4];
            std::snprintf(buf, sizeof(buf), b ? " %02X" : "%02X", e.id[b]);
            id += buf;
        }
        if (id.empty())
            id = "(any)";
        std::printf("%3u  %-11s  %08X  %08X  %08X", i, id.c_str(), e.size, e.sect_size, e.block_size);
        for (int op = 0; op < 10; op++)
            std::printf("   %02X", e.cmds_set[op]);
        std::printf("\n");
    }
    return v.fault == SPI_LIST_OK ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2)
        return usage();
    std::string cmd = argv[1];
    if (cmd == "build" && argc == 4)
        return cmd_build(argv[2], argv[3]);
    if (cmd == "check" && argc == 3)
        return cmd_check(argv[2]);
    if (cmd == "dump" && argc == 3)
        return cmd_dump(argv[2]);
    return usage();
}
