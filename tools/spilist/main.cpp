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
#include <algorithm>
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

// The position of a key is its slot in an entry's cmds_set, so the order is part of the stored
// format. The null tail ends the loop in read_opcodes, and slots 10 to 15 stay zero in a built
// list.
const char* const kOpcodeKeys[16] = {"wren", "wrdi", "rdsr", "wrsr", "read", "program", "sector_erase",
                                     "chip_erase", "read_id", "block_erase", nullptr, nullptr,
                                     nullptr, nullptr, nullptr, nullptr};
// Column heads of the dump table, in the slot order of kOpcodeKeys.
const char* const kOpcodeTitles[10] = {"WREN", "WRDI", "RDSR", "WRSR", "READ", "PROG", "SERA", "CERA",
                                       "RDID", "BERA"};

// Returns 1 so that main can hand the result straight back as the exit status of a wrong command
// line.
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

// Carries one message from any depth of the source parsing up to cmd_build, which puts the source
// path in front of it and turns it into exit status 1.
struct BuildError {
    std::string text;
};

// Never returns, so callers use a pointer or optional right after a failed test of it without an
// else branch.
[[noreturn]] void fail(const std::string& text)
{
    throw BuildError{text};
}

// Gives the source line the TOML reader recorded for the node, used as the start of messages about
// a particular value.
std::string where(const toml::node& n)
{
    const toml::source_region& s = n.source();
    return "line " + std::to_string(s.begin.line);
}

// An integer value in [lo, hi].
int64_t int_in(const toml::node& n, const std::string& what, int64_t lo, int64_t hi)
{
    // value_exact takes a TOML integer as it is and does not convert, so 1.0 or true is refused
    // rather than rounded or cast.
    std::optional<int64_t> v = n.value_exact<int64_t>();
    if (!v)
        fail(where(n) + ": " + what + " must be an integer");
    // The callers cast the result to a narrower type, and this range test is what keeps that cast
    // from losing bits.
    if (*v < lo || *v > hi)
        fail(where(n) + ": " + what + " is out of range (" + std::to_string(*v) + ")");
    return *v;
}

// A power of two has a single bit set, so clearing its lowest set bit leaves zero: 4096 & 4095 is
// 0, while 6 & 5 is 4. Zero and negative values are refused first.
bool power_of_two(int64_t v)
{
    return v > 0 && (v & (v - 1)) == 0;
}

// Opcodes of a table ([default_opcodes] or one chip) into `ops`; other keys
// are left to the caller.
void read_opcodes(const toml::table& t, const std::string& what, uint8_t* ops, std::set<std::string>* used)
{
    // A key that is absent leaves its slot alone. This lets a chip start from a copy of the
    // defaults and override just the opcodes it names.
    for (int i = 0; i < 16 && kOpcodeKeys[i] != nullptr; i++) {
        if (const toml::node* n = t.get(kOpcodeKeys[i])) {
            ops[i] = (uint8_t)int_in(*n, what + " " + kOpcodeKeys[i], 0, 0xFF);
            if (used)
                used->insert(kOpcodeKeys[i]);
        }
    }
}

// Parses one "reg.bit" location ("1.5": status register 1, bit 5).
uint8_t bit_at(const toml::node& n, const std::string& what)
{
    std::optional<std::string> s = n.value<std::string>();
    unsigned reg = 0, bit = 0;
    char end = 0;
    // The trailing %c catches text after the bit number: "1.5" converts two items and passes,
    // "1.5x" converts three and is refused. Since registers count from 1, a zero location field
    // can stand for "not given", which read_method relies on for wps.
    if (!s || std::sscanf(s->c_str(), "%u.%u%c", &reg, &bit, &end) != 2 || reg < 1 || reg > 3 || bit > 7)
        fail(where(n) + ": " + what + " must be \"register.bit\" (register 1 to 3, bit 0 to 7)");
    return SPI_BIT_AT(reg, bit);
}

// Returns the position of the value in `names`, and the callers store that number in the method
// record. The order of each list must therefore match the SPI_ constants it is compared with and
// the name tables of the dump. The match is exact, including case; a value that is no string falls
// through to the failure.
uint8_t choice(const toml::node& n, const std::string& what, const std::vector<std::string>& names)
{
    std::optional<std::string> s = n.value<std::string>();
    for (size_t i = 0; s && i < names.size(); i++)
        if (*s == names[i])
            return (uint8_t)i;
    std::string all;
    for (const std::string& x : names)
        all += (all.empty() ? "" : ", ") + ("\"" + x + "\"");
    fail(where(n) + ": " + what + " must be one of " + all);
}

bool flag(const toml::node& n, const std::string& what)
{
    // Accepts a TOML boolean and nothing else, so 0, 1 or "true" in quotes is an error.
    std::optional<bool> b = n.value_exact<bool>();
    if (!b)
        fail(where(n) + ": " + what + " must be true or false");
    return *b;
}

// [typ, max] of a time, each within `hi`.
void time_pair(const toml::node& n, const std::string& what, uint32_t hi, uint32_t* typ, uint32_t* max)
{
    const toml::array* a = n.as_array();
    if (!a || a->size() != 2)
        fail(where(n) + ": " + what + " must be [typical, maximum]");
    *typ = (uint32_t)int_in(*a->get(0), what, 0, hi);
    *max = (uint32_t)int_in(*a->get(1), what, 0, hi);
    // A maximum of 0 skips the comparison, so [700, 0] passes while [700, 500] is refused.
    if (*max != 0 && *max < *typ)
        fail(where(n) + ": " + what + ": the maximum is below the typical time");
}

// The method keys of a chip into `m`; the keys used go into `used`.
void read_method(const toml::table& c, const std::string& what, const spi_flash_info_t& e, spi_chip_method_t* m,
                 std::set<std::string>* used)
{
    // The checks further down read zero as "not given" for bp_mask, wps and the first map count,
    // so the record has to start cleared.
    std::memset(m, 0, sizeof(*m));
    // The default is a 256-byte page, as 1 << 8 is 256.
    m->page_log2 = 8;
    // The record takes at most the first three ID bytes, so a chip with four in its entry keeps
    // three here. The caller must have filled e.id and e.id_count before.
    m->id_count = (uint8_t)(e.id_count < 3 ? e.id_count : 3);
    std::memcpy(m->id, e.id, m->id_count);
    if (const toml::node* n = c.get("name")) {
        std::string name = n->value_or(std::string());
        if (name.size() >= sizeof(m->name))
            fail(where(*n) + ": " + what + ": name longer than " + std::to_string(sizeof(m->name) - 1));
        // The length test above leaves at least one byte of the cleared array, so the stored name
        // ends in a zero.
        std::memcpy(m->name, name.data(), name.size());
    }
    // Looks up a key and notes it as used in one step. The caller needs this twice: a growing
    // `used` tells it that the chip has method keys, and keys left out of `used` are reported as
    // unknown.
    auto get = [&](const char* key) -> const toml::node* {
        const toml::node* n = c.get(key);
        if (n)
            used->insert(key);
        return n;
    };
    if (auto* n = get("write"))
        m->write = choice(*n, what + " write", {"page", "byte", "aai"});
    if (auto* n = get("page_size")) {
        int64_t v = int_in(*n, what + " page_size", 1, 256);
        if (!power_of_two(v))
            fail(where(*n) + ": " + what + ": page_size must be a power of two");
        // Finds the exponent by counting up: 64 stops at 6 and 1 stops at 0. The power-of-two test
        // before it makes the result exact.
        m->page_log2 = 0;
        while ((1 << m->page_log2) < v)
            m->page_log2++;
    }
    // Byte writing overrides any page_size given, so this has to come after that key is read.
    if (m->write == SPI_WRITE_BYTE)
        m->page_log2 = 0;
    if (auto* n = get("status_enable"))
        m->sr_enable = choice(*n, what + " status_enable", {"wren", "ewsr", "either", "none"});
    // The key is stated positively but stored inverted: wel = false sets the flag, while wel =
    // true or no key leaves it clear.
    if (auto* n = get("wel"))
        m->flags |= flag(*n, what + " wel") ? 0 : SPI_METHOD_NO_WEL;
    if (auto* n = get("unprotect"))
        m->unprotect = choice(*n, what + " unprotect",
                              {"none", "bp", "atmel-global", "atmel-sectors", "sst26", "wps"});
    if (auto* n = get("restore"))
        m->flags |= flag(*n, what + " restore") ? SPI_METHOD_RESTORE : 0;
    if (auto* n = get("chip_erase_by_sectors"))
        m->flags |= flag(*n, what + " chip_erase_by_sectors") ? SPI_METHOD_NO_CHIP_ERASE : 0;
    if (auto* n = get("status2_write")) {
        uint8_t k = choice(*n, what + " status2_write", {"0x31", "wrsr", "both"});
        // The choices 0, 1 and 2 set the 0x31 flag, the WRSR flag, or both flags together.
        m->flags |= k == 0 ? SPI_METHOD_SR2_31 : k == 1 ? SPI_METHOD_SR2_WRSR2 : SPI_METHOD_SR2_31 | SPI_METHOD_SR2_WRSR2;
    }
    if (auto* n = get("status3"))
        m->flags |= flag(*n, what + " status3") ? SPI_METHOD_SR3 : 0;
    if (auto* n = get("bp")) {
        const toml::array* a = n->as_array();
        if (!a || a->empty() || a->size() > 5)
            fail(where(*n) + ": " + what + ": bp lists the status 1 bits of BP0 up, 1 to 5 of them");
        // Bits 0 and 1 of the status register are outside the accepted range. As an example, bp =
        // [2, 3, 4] gives the mask 0x04 | 0x08 | 0x10 = 0x1C.
        for (size_t i = 0; i < a->size(); i++)
            m->bp_mask |= (uint8_t)(1u << int_in(*a->get(i), what + " bp", 2, 7));
        // prot gathers, per status register, the protection bits the chip has; index 0 is register
        // 1, where the BP bits lie.
        m->prot[0] |= m->bp_mask;
    }
    // The names and the field addresses run in parallel, and wps must stay last because the test
    // on i below leaves it out of prot.
    const char* singles[4] = {"tb", "sec", "cmp", "wps"};
    uint8_t* at[4] = {&m->tb, &m->sec, &m->cmp, &m->wps};
    for (int i = 0; i < 4; i++) {
        if (auto* n = get(singles[i])) {
            *at[i] = bit_at(*n, what + " " + singles[i]);
            // A location holds the register from bit 4 up and the bit number in the low three
            // bits. With cmp = "2.6" this sets bit 6, that is 0x40, in prot[1].
            if (i < 3)   // WPS selects the lock kind; the unprotect does not clear it
                m->prot[(*at[i] >> 4) - 1] |= (uint8_t)(1u << (*at[i] & 7));
        }
    }
    if (auto* n = get("lock")) {
        const toml::array* a = n->as_array();
        if (!a)
            fail(where(*n) + ": " + what + ": lock lists status 1 bits");
        for (size_t i = 0; i < a->size(); i++)
            m->sr1_lock |= (uint8_t)(1u << int_in(*a->get(i), what + " lock", 2, 7));
    }
    // Regions describe a chip with unequal sectors. They are summed and compared with the chip
    // size, so e.size must be set before this method runs. For example [1, 16384], [2, 8192], [1,
    // 32768], [7, 65536] adds up to 524288 and fits a 512 KiB chip only.
    if (auto* n = get("map")) {
        const toml::array* a = n->as_array();
        if (!a || a->empty() || a->size() > 4)
            fail(where(*n) + ": " + what + ": map lists 1 to 4 [count, size] regions");
        uint64_t total = 0;
        for (size_t i = 0; i < a->size(); i++) {
            const toml::array* r = a->get(i)->as_array();
            if (!r || r->size() != 2)
                fail(where(*n) + ": " + what + ": a map region is [count, size]");
            // The count goes into eight bits, hence the limit of 255; a longer run of equal
            // sectors has to be split over two regions.
            int64_t cnt = int_in(*r->get(0), what + " map count", 1, 255);
            int64_t sz = int_in(*r->get(1), what + " map size", 256, 0x1000000);
            if (!power_of_two(sz))
                fail(where(*n) + ": " + what + ": map sizes are powers of two");
            m->map[i].count = (uint8_t)cnt;
            // Stores the size as an exponent, starting from the cleared zero: 8192 stops at 13.
            while ((1ll << m->map[i].size_log2) < sz)
                m->map[i].size_log2++;
            total += (uint64_t)cnt * (uint64_t)sz;
        }
        if (total != e.size)
            fail(where(*n) + ": " + what + ": the map covers " + std::to_string(total) + " bytes, not the chip");
    }
    // The keys may stand in any order in the source, so the rules that join several of them are
    // tested after they have all been read.
    if ((m->unprotect == SPI_UNPROTECT_BP || m->unprotect == SPI_UNPROTECT_WPS) && m->bp_mask == 0)
        fail(what + ": unprotect \"bp\" and \"wps\" need the bp bits");
    if (m->unprotect == SPI_UNPROTECT_WPS && m->wps == 0)
        fail(what + ": unprotect \"wps\" needs the wps bit");
    // A count of 0 in the first region means that no map was given, since the parser accepts no
    // count below 1.
    if (m->unprotect == SPI_UNPROTECT_ATMEL_SECTORS && m->map[0].count == 0)
        fail(what + ": unprotect \"atmel-sectors\" needs the map");
    // The exempt kinds are "none" and "sst26"; the others listed for unprotect are refused when
    // the chip has no way to enable a status write.
    if (m->unprotect != SPI_UNPROTECT_NONE && m->unprotect != SPI_UNPROTECT_SST26 &&
        m->sr_enable == SPI_SR_ENABLE_NONE)
        fail(what + ": its unprotect writes the status register, which status_enable \"none\" forbids");
    // The pairs are read into 32-bit variables and then narrowed. The limit 0xFFFF passed for page
    // and sector times is what makes the 16-bit fields sufficient; the chip erase time has 32-bit
    // fields and a larger limit.
    uint32_t typ, max;
    if (auto* n = get("page_program_us")) {
        time_pair(*n, what + " page_program_us", 0xFFFF, &typ, &max);
        m->page_typ_us = (uint16_t)typ;
        m->page_max_us = (uint16_t)max;
    }
    if (auto* n = get("sector_erase_ms")) {
        time_pair(*n, what + " sector_erase_ms", 0xFFFF, &typ, &max);
        m->sect_typ_ms = (uint16_t)typ;
        m->sect_max_ms = (uint16_t)max;
    }
    if (auto* n = get("chip_erase_ms")) {
        time_pair(*n, what + " chip_erase_ms", 4000000, &typ, &max);
        m->chip_typ_ms = typ;
        m->chip_max_ms = max;
    }
}

// Fills in the header and closes the page with a check byte. Everything else in the page,
// next_page included, must be final before the call, since a later change would spoil the sum. `h`
// must point into `page`, or the check byte would not be part of what is summed.
void seal(page_header* h, uint8_t code, unsigned major, unsigned minor, void* page)
{
    h->signature[0] = 'L';
    h->signature[1] = 'Q';
    h->signature[2] = 'T';
    h->signature[3] = 'Z';
    h->page_code = code;
    h->data_length = SPI_LIST_DATA_LENGTH;
    h->major_ver = (uint8_t)major;
    h->minor_ver = (uint8_t)minor;
    // The sum has to be taken with the check byte at zero. A sum of 0x34 then gives 0x100 - 0x34 =
    // 0xCC, which brings the whole page to 0 modulo 256; a sum of 0 gives 0x100, stored as 0.
    h->check_sum = 0;
    h->check_sum = (uint8_t)(0x100 - zv_verify_checksum((uint8_t*)page, SPI_LIST_PAGE_SIZE));
}

// Parses and checks the source. Into `page` go just the read-ID opcodes; the chips go to `entries`
// and their methods to `methods`, where equal indexes belong together. `any_method` is set but
// never cleared, so the caller starts it at false. A fault in the source leaves by way of fail.
void build_page(const std::string& src, spi_flash_info_page_t* page, std::vector<spi_flash_info_t>* entries,
                std::vector<spi_chip_method_t>* methods, bool* any_method, unsigned* out_major, unsigned* out_minor);

// The list file: the first chip page, further chip pages, then the method
// pages (only when some chip names a method or more than 63 chips are listed).
void build_list(const std::string& src, std::vector<spi_flash_info_page_t>* out)
{
    spi_flash_info_page_t first;
    spi_flash_info_page_t* page = &first;
    std::vector<spi_flash_info_t> entries;
    std::vector<spi_chip_method_t> methods;
    bool any_method = false;
    unsigned major = 1, minor = 1;
    build_page(src, page, &entries, &methods, &any_method, &major, &minor);
    // One slot per page is left zero, so that a full page still has an entry of size 0 after its
    // last chip, which is where cmd_dump stops. The page count rounds up: 63 chips take one page,
    // 64 take two.
    const size_t per_page = SPI_LIST_MAX_CHIPS - 1;
    size_t chip_pages = (entries.size() + per_page - 1) / per_page;
    // Chip pages and method pages share the one limit, so the sum is tested, with method pages
    // counted under the same condition that writes them below.
    if (chip_pages + (any_method || chip_pages > 1 ? (methods.size() + SPI_METHODS_PER_PAGE - 1) / SPI_METHODS_PER_PAGE : 0) >
        SPI_LIST_MAX_PAGES)
        fail("too many chips: " + std::to_string(entries.size()));
    out->clear();
    for (size_t p = 0; p < chip_pages; p++) {
        spi_flash_info_page_t pg;
        // Clearing the page makes its unused slots read as size 0 and avoids writing stray memory
        // to the file.
        std::memset(&pg, 0, sizeof(pg));
        // The read-ID opcodes are stored on the first page alone; on later chip pages the field
        // stays zero.
        if (p == 0)
            std::memcpy(pg.rd_id_cmd, first.rd_id_cmd, sizeof(pg.rd_id_cmd));
        for (size_t i = 0; i < per_page && p * per_page + i < entries.size(); i++)
            pg.flash_chip[i] = entries[p * per_page + i];
        // Links are page indexes within the file, so page 0 points to 1. The last page gets a link
        // too, which is taken back once all pages are in place.
        pg.header.next_page = (uint16_t)(p + 1);
        out->push_back(pg);
    }
    if (any_method || chip_pages > 1) {
        // Methods are laid out in chip order without gaps, chips without method keys included, so
        // the chip number alone finds the record. cmd_dump depends on this.
        for (size_t k = 0; k < methods.size(); k += SPI_METHODS_PER_PAGE) {
            spi_method_page_t mp;
            std::memset(&mp, 0, sizeof(mp));
            for (size_t i = 0; i < SPI_METHODS_PER_PAGE && k + i < methods.size(); i++)
                mp.method[i] = methods[k + i];
            // The page is about to take index out->size(), so its successor is one further.
            mp.header.next_page = (uint16_t)(out->size() + 1);
            spi_flash_info_page_t raw;
            // Both kinds of page travel in one vector, so the method page is copied over as raw
            // bytes. This needs the two page structs to have the same size.
            std::memcpy(&raw, &mp, sizeof(raw));
            out->push_back(raw);
        }
    }
    // Link 0 ends the chain; it cannot be mistaken for a page, as nothing links back to the first
    // one.
    out->back().header.next_page = 0;
    // Sealing comes last because the sum covers next_page. The page code follows from the
    // position: first page, further chip pages, then methods.
    for (size_t p = 0; p < out->size(); p++) {
        uint8_t code = p == 0 ? SPI_LIST_PAGE_CHIPS : p < chip_pages ? SPI_LIST_PAGE_MORE_CHIPS : SPI_LIST_PAGE_METHODS;
        seal(&(*out)[p].header, code, major, minor, &(*out)[p]);
    }
}

void build_page(const std::string& src, spi_flash_info_page_t* page, std::vector<spi_flash_info_t>* entries,
                std::vector<spi_chip_method_t>* methods, bool* any_method, unsigned* out_major, unsigned* out_minor)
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
    // The position in the message comes from the text check itself, as there are no TOML nodes yet
    // to ask for a line.
    emu::TomlTextVerdict tv = emu::toml_text_check(text);
    if (tv.fault != emu::TomlTextFault::None)
        fail("line " + std::to_string(tv.line) + ", column " + std::to_string(tv.column) + ": " +
             emu::toml_text_fault_text(tv.fault) +
             (tv.fault == emu::TomlTextFault::NonAscii ? " (chip lists are ASCII text)" : ""));
    toml::table doc;
    try {
        doc = toml::parse(text, src);
    } catch (const toml::parse_error& e) {
        // Turned into a BuildError, so that cmd_build has a single kind of failure to catch.
        fail(std::string(e.description()) + " (line " + std::to_string(e.source().begin.line) + ")");
    }

    std::memset(page, 0, sizeof(*page));
    // Unknown keys are refused instead of skipped, so a misspelt one cannot silently drop a
    // setting.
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
    // as_array gives null both for a missing key and for a value of another type, so one message
    // serves both.
    if (!ids || ids->empty() || ids->size() > SPI_LIST_RD_ID_CMDS)
        fail("read_id_opcodes: give 1 to 16 opcodes");
    // Zero is refused as an opcode because a zero in this array marks its end, as the loop in
    // cmd_dump shows.
    for (size_t i = 0; i < ids->size(); i++)
        page->rd_id_cmd[i] = (uint32_t)int_in(*ids->get(i), "read_id_opcodes", 1, 0xFF);

    // Slots that neither the defaults nor the chip fill stay 0, which the per-chip check below
    // takes as "not given".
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
    if (chips->size() > (size_t)(SPI_LIST_MAX_CHIPS - 1) * 4)
        fail("too many chips: " + std::to_string(chips->size()) + " (a list holds at most 252)");
    *out_major = major;
    *out_minor = minor;
    // Both vectors get their full size here. The loop holds references and pointers into them,
    // which growth during the loop would invalidate.
    entries->assign(chips->size(), spi_flash_info_t());
    methods->assign(chips->size(), spi_chip_method_t());

    std::vector<std::string> names;
    for (size_t i = 0; i < chips->size(); i++) {
        const toml::table* c = chips->get(i)->as_table();
        if (!c)
            fail("chip " + std::to_string(i) + " is not a table");
        std::string name = c->get("name") ? c->get("name")->value_or(std::string()) : std::string();
        std::string what = "chip " + std::to_string(i) + (name.empty() ? "" : " (" + name + ")");
        spi_flash_info_t& e = (*entries)[i];
        std::memset(&e, 0, sizeof(e));
        std::set<std::string> used = {"name"};

        const toml::array* id = (*c)["id"].as_array();
        // The id key is required but may be empty: id = [] makes an entry that matches any ID
        // bytes.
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
            // The lower limit of 1 also keeps the remainder operations below from dividing by
            // zero.
            int64_t v = int_in(*n, what + " " + sizes[f], 1, 0xFFFFFFFFll);
            // The whole chip size is exempt from the power-of-two rule; it need only be a multiple
            // of the sector and block sizes.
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

        // The defaults go in first and the chip's own opcodes over them; the other order would
        // undo the overrides.
        std::memcpy(e.cmds_set, defaults, sizeof(e.cmds_set));
        read_opcodes(*c, what, e.cmds_set, &used);
        // Slots 1 (wrdi) and 8 (read_id) may stay zero; the other eight need a value from the
        // defaults or the chip.
        for (int op = 0; op < 10; op++)
            if (e.cmds_set[op] == 0 && op != 1 && op != 8)
                fail(what + ": opcode " + kOpcodeKeys[op] + " is not given");
        // The parts that answer the entry's ID bytes, for people and tests
        // (not stored in the page).
        if (const toml::node* n = c->get("parts")) {
            const toml::array* a = n->as_array();
            bool strings = a != nullptr;
            for (size_t k = 0; strings && k < a->size(); k++)
                strings = a->get(k)->is_string();
            if (!strings)
                fail(where(*n) + ": " + what + ": parts lists the part names the entry identifies");
            used.insert("parts");
        }
        // Size, ID, opcode and parts keys are already in `used`, so any growth across the call
        // comes from method keys. A name is in the set from the start and is therefore tested
        // separately.
        size_t before = used.size();
        read_method(*c, what, e, &(*methods)[i], &used);
        if (used.size() != before || !name.empty())
            *any_method = true;
        // Has to follow all the readers, since it goes by what they entered in `used`.
        for (auto&& [key, v] : *c)
            if (!used.count(std::string(key.str())))
                fail(where(v) + ": " + what + ": unknown key \"" + std::string(key.str()) + "\"");

        // An entry whose ID bytes begin with all the ID bytes of an earlier
        // entry can never be identified.
        for (size_t j = 0; j < i; j++) {
            const spi_flash_info_t& o = (*entries)[j];
            // An earlier C8 60 hides a later C8 60 16, while the reverse order is fine. An entry
            // with no ID bytes compares zero bytes and hides whatever follows it, so it can only
            // stand last.
            if (o.id_count <= e.id_count && std::memcmp(o.id, e.id, o.id_count) == 0)
                fail(what + ": hidden by chip " + std::to_string(j) + " (" + names[j] +
                     "), whose ID bytes it begins with");
        }
        names.push_back(name);
    }

}

// Reads a list file; false (with a message) when it cannot hold a page.
bool load(const std::string& path, std::vector<uint8_t>* data)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::printf("%s: cannot be opened.\n", path.c_str());
        return false;
    }
    data->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    // One whole page is the minimum the callers need, as they read the first page without a
    // further size check.
    if (data->size() < SPI_LIST_PAGE_SIZE) {
        std::printf("SPI Flash chips list: the file has %zu bytes, a list page needs %u.\n", data->size(),
                    SPI_LIST_PAGE_SIZE);
        return false;
    }
    return true;
}

// Views page `p` in place, without a copy. `p` must be below the number of whole pages in `data`,
// and the pointer holds until the vector is resized or destroyed.
const spi_flash_info_page_t* page_at(const std::vector<uint8_t>& data, unsigned p)
{
    return reinterpret_cast<const spi_flash_info_page_t*>(data.data() + (size_t)p * SPI_LIST_PAGE_SIZE);
}

// Builds the list in memory and passes it through the same checks that reading a list uses. The
// output file is opened after they succeed, so a refused source leaves an existing list untouched.
int cmd_build(const std::string& src, const std::string& out)
{
    std::vector<spi_flash_info_page_t> pages;
    try {
        build_list(src, &pages);
    } catch (const BuildError& e) {
        std::fprintf(stderr, "%s: %s\n", src.c_str(), e.text.c_str());
        return 1;
    }
    spi_list_verdict_t v;
    if (spi_list_examine(&pages[0], &v) == 0) {
        std::fflush(stdout);
        spi_list_print_fault(&pages[0], &v);
        return 1;
    }
    // The examination above covers the first page. This one counts how many pages a reader would
    // accept, and anything less than all of them is a failed build.
    if (spi_list_usable_pages(pages.data(), pages.size() * sizeof(pages[0])) != pages.size()) {
        std::fprintf(stderr, "%s: a page after the first does not pass its checks\n", src.c_str());
        return 1;
    }
    std::ofstream o(out, std::ios::binary | std::ios::trunc);
    o.write(reinterpret_cast<const char*>(pages.data()), (std::streamsize)(pages.size() * sizeof(pages[0])));
    // Closing flushes what is still buffered, so the stream must be tested after it to notice a
    // write that fails late, such as on a full disk.
    o.close();
    if (!o) {
        std::fprintf(stderr, "%s: cannot be written\n", out.c_str());
        return 1;
    }
    return 0;
}

// The pages after the first: how many are used, and what is not.
void print_pages(const std::vector<uint8_t>& data)
{
    unsigned whole = (unsigned)(data.size() / SPI_LIST_PAGE_SIZE);
    unsigned used = spi_list_usable_pages(data.data(), data.size());
    uint16_t first = spi_list_examine(data.data(), nullptr);
    uint16_t all = spi_list_chip_total(data.data(), data.size(), first);
    // A file of exactly one page prints nothing here, and trailing bytes that do not fill a page
    // are mentioned but not counted.
    if (whole > 1 || data.size() % SPI_LIST_PAGE_SIZE != 0)
        std::printf("pages: %u used of %u%s\n", used, whole,
                    data.size() % SPI_LIST_PAGE_SIZE ? " (and a partial page, ignored)" : "");
    if (all != first)
        std::printf("chips: %u (%u on the first page, which older builds read alone)\n", (unsigned)all,
                    (unsigned)first);
}

// The exit status follows the verdict on the first page; what the further pages hold shows in the
// counts of print_pages.
int cmd_check(const std::string& path)
{
    std::vector<uint8_t> data;
    if (!load(path, &data))
        return 1;
    spi_list_verdict_t v;
    spi_list_examine(data.data(), &v);
    spi_list_print_fault(data.data(), &v);
    if (v.fault == SPI_LIST_OK)
        print_pages(data);
    return v.fault == SPI_LIST_OK ? 0 : 1;
}

// Names for the stored numbers, in the same order as the lists given to choice in read_method. A
// new value has to be added in both places.
const char* const kWrite[3] = {"page", "byte", "aai"};
const char* const kEnable[4] = {"wren", "ewsr", "either", "none"};
const char* const kUnprotect[6] = {"none", "bp", "atmel-global", "atmel-sectors", "sst26", "wps"};

// Prints the table even when the first page is refused, so that a faulty list can be inspected;
// the verdict still decides the exit status.
int cmd_dump(const std::string& path)
{
    std::vector<uint8_t> data;
    if (!load(path, &data))
        return 1;
    spi_list_verdict_t v;
    const spi_flash_info_page_t& page = *page_at(data, 0);
    spi_list_examine(&page, &v);
    spi_list_print_fault(&page, &v);
    unsigned used = spi_list_usable_pages(data.data(), data.size());
    print_pages(data);

    const page_header& h = page.header;
    std::printf("version %u.%u, check sum 0x%02X, next page 0x%04X\n", h.major_ver, h.minor_ver, h.check_sum,
                h.next_page);
    std::printf("read-ID opcodes:");
    for (unsigned i = 0; i < SPI_LIST_RD_ID_CMDS && page.rd_id_cmd[i] != 0; i++)
        std::printf(" %02X", (unsigned)page.rd_id_cmd[i]);
    std::printf("\n\n  #  ID           size      sector    block    ");
    for (const char* t : kOpcodeTitles)
        std::printf(" %s", t);
    std::printf("  name            write     enable unprotect\n");
    std::vector<const spi_chip_method_t*> methods;
    // Ends up as the number of chip pages: page 0 plus the further chip pages that follow it
    // directly. Limiting it to the usable pages keeps page_at within the file.
    unsigned first_method = 1;
    while (first_method < used && page_at(data, first_method)->header.page_code == SPI_LIST_PAGE_MORE_CHIPS)
        first_method++;
    // Joins the method pages into one flat array, so that entry k belongs to chip k counted over
    // the whole list.
    for (unsigned p = first_method; p < used; p++) {
        auto* mp = reinterpret_cast<const spi_method_page_t*>(page_at(data, p));
        for (unsigned i = 0; i < SPI_METHODS_PER_PAGE; i++)
            methods.push_back(&mp->method[i]);
    }
    // Runs on across pages and is not reset, because it is also the index into `methods`.
    unsigned k = 0;
    for (unsigned p = 0; p < first_method; p++) {
        const spi_flash_info_page_t& pg = *page_at(data, p);
        if (p > 0)
            std::printf("  -- page %u --\n", p + 1);
        for (unsigned i = 0; i < SPI_LIST_MAX_CHIPS && pg.flash_chip[i].size != 0; i++, k++) {
            const spi_flash_info_t& e = pg.flash_chip[i];
            std::string id;
            // The count comes from the file and may exceed the array, so it is limited before it
            // is used as a loop bound.
            unsigned n = e.id_count > sizeof(e.id) ? (unsigned)sizeof(e.id) : e.id_count;
            for (unsigned b = 0; b < n; b++) {
                char buf[4];
                std::snprintf(buf, sizeof(buf), b ? " %02X" : "%02X", e.id[b]);
                id += buf;
            }
            if (id.empty())
                id = "(any)";
            std::printf("%3u  %-11s  %08X  %08X  %08X", k, id.c_str(), e.size, e.sect_size, e.block_size);
            for (int op = 0; op < 10; op++)
                std::printf("   %02X", e.cmds_set[op]);
            // Method pages are padded with zero records, and these have neither a name nor ID
            // bytes. Chips beyond the methods, or with such a record, get no method columns.
            if (k < methods.size() && (methods[k]->name[0] || methods[k]->id_count)) {
                const spi_chip_method_t& m = *methods[k];
                // The extra byte ends the string even when a stored name fills its whole field
                // without a zero.
                char name[sizeof(m.name) + 1] = {};
                std::memcpy(name, m.name, sizeof(m.name));
                char wr[16];
                // The size is rebuilt from its exponent, so a page_log2 of 8 reads "page 256".
                // This text is used for page writing; the other modes print their name alone.
                std::snprintf(wr, sizeof wr, "%s %u", m.write < 3 ? kWrite[m.write] : "?", 1u << m.page_log2);
                std::printf("  %-15s %-9s %-6s %s%s", name, m.write == SPI_WRITE_PAGE ? wr : kWrite[m.write % 3],
                            kEnable[m.sr_enable & 3], m.unprotect < 6 ? kUnprotect[m.unprotect] : "?",
                            (m.flags & SPI_METHOD_RESTORE) ? ", restored" : "");
            }
            std::printf("\n");
        }
    }
    return v.fault == SPI_LIST_OK ? 0 : 1;
}

}  // namespace

// Picks the command by its name together with the exact argument count, the program name included:
// four for build, three for check and dump. Anything else ends in the usage text and status 1.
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
