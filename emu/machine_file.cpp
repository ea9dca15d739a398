// Machine file reader.  Every error names the file and the key.
#include "machine_file.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include <toml++/toml.h>

#include "toml_guard.h"

namespace emu {

// Builds an emulated machine from TOML text: timing first, then for each controller a PCI function
// with its optional SPI and NOR chips, each chip working on an image held in a file or in memory.
// builtin_machine and load_machine_file both hand their text to load_machine_text, which screens
// it, parses it and runs a Loader over the root table. The Loader's readers check one key at a
// time and throw LoadError through fail at the first fault. load_machine_text turns that into
// *error and a null result, so a caller gets a complete machine or none.
const char kBuiltinMachineText[] =
    "[[controller]]\n"
    "location = \"0000:03:00.0\"\n"
    "id = \"1e7a:7a13\"\n"
    "family = \"korvu-plus\"\n"
    "[controller.spi]\n"
    "chip = \"W25Q80\"\n"
    "image = \".tavit-sim/korvu-spi.bin\"\n";

namespace {

// Thrown by Loader::fail and caught in load_machine_text, so the nested readers need no error
// return of their own. Unwinding also destroys the partly built machine.
struct LoadError {
    // Complete text for the user, with source and key already in front, such as "m.toml:
    // controller[0].id: missing".
    std::string message;
};

// Serves one load: images_ gathers the image files opened so far, so reusing a Loader for a second
// machine would refuse files that only the first one uses.
class Loader {
public:
    Loader(const std::string& source, const std::string& base_dir) : source_(source), base_dir_(base_dir) {}

    std::unique_ptr<Machine> load(const toml::table& root);

private:
    // Does not return, and the readers rely on that: they use a node pointer right after the check
    // that calls fail on null, with no else branch.
    [[noreturn]] void fail(const std::string& key, const std::string& what)
    {
        throw LoadError{source_ + ": " + key + ": " + what};
    }
    void check_keys(const toml::table& t, const std::string& path, std::initializer_list<const char*> allowed);
    uint64_t get_uint(const toml::table& t, const std::string& path, const char* key, uint64_t def,
                      uint64_t max, bool required = false);
    std::string get_string(const toml::table& t, const std::string& path, const char* key, bool required);
    uint64_t get_uint_or_hex(const toml::table& t, const std::string& path, const char* key, uint64_t max);
    std::vector<Fault> get_faults(const toml::table& t, const std::string& path);
    std::vector<uint8_t> get_status(const toml::table& t, const std::string& path);
    uint64_t get_time_us(const toml::table& t, const std::string& path, const char* key, uint64_t max_us);
    // Places a relative image path beside the machine file: base "cfg" and "a.bin" give
    // "cfg/a.bin". An absolute path is returned as it is, and with an empty base the path stays
    // relative to the working directory.
    std::string resolve(const std::string& p) const
    {
        if (p.empty() || p[0] == '/' || base_dir_.empty())
            return p;
        return base_dir_ + "/" + p;
    }
    void open_image(Machine& m, FlashImage& img, const toml::table& t, const std::string& path,
                    uint32_t size);

    std::string source_;
    std::string base_dir_;
    // Identity of an image file already in use. The key is that of the chip which claimed it, so
    // that the error for a second claim can name the first.
    struct ImageFile {
        dev_t dev;
        ino_t ino;
        std::string key;
    };
    // Filled by open_image after a file has been opened. Images held in memory are not entered,
    // since no two chips can share one.
    std::vector<ImageFile> images_;
};

std::string join(const std::vector<std::string>& v)
{
    std::string s;
    for (const auto& x : v) {
        if (!s.empty())
            s += ", ";
        s += x;
    }
    return s;
}

// Takes exactly `digits` hexadecimal digits: a sign, a space or a "0x" prefix fails. *out is
// written only on success. The result has 32 bits, so callers must ask for 8 digits at most; with
// more, the leading ones would be shifted out.
bool parse_hex(const std::string& s, size_t digits, uint32_t* out)
{
    if (s.size() != digits)
        return false;
    uint32_t v = 0;
    for (char c : s) {
        int d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else
            return false;
        // Each digit moves the earlier ones up four bits: "7a13" goes through 0x7, 0x7a, 0x7a1 and
        // 0x7a13.
        v = v << 4 | static_cast<uint32_t>(d);
    }
    *out = v;
    return true;
}

// Splits "1e7a:7a13" into 0x1e7a and 0x7a13. Both halves must be four digits long, and neither
// output is touched unless both parse.
bool parse_id_pair(const std::string& s, uint16_t* a, uint16_t* b)
{
    uint32_t x, y;
    // The length test comes first: it keeps s[4] and both substr calls inside the string.
    if (s.size() != 9 || s[4] != ':' || !parse_hex(s.substr(0, 4), 4, &x) || !parse_hex(s.substr(5), 4, &y))
        return false;
    *a = static_cast<uint16_t>(x);
    *b = static_cast<uint16_t>(y);
    return true;
}

// Refuses a key that is not in the list. Without this a misspelt optional key would go unnoticed
// and its default would apply, so a key newly read by the loader must also be added to the list of
// its table.
void Loader::check_keys(const toml::table& t, const std::string& path, std::initializer_list<const char*> allowed)
{
    for (const auto& kv : t) {
        std::string k(kv.first.str());
        bool ok = false;
        for (const char* a : allowed)
            if (k == a)
                ok = true;
        if (!ok)
            fail(path.empty() ? k : path + "." + k, "unknown key");
    }
}

// Reads an integer from 0 to max. A missing key gives def, which is not checked against max, or an
// error when required. TOML integers are signed 64-bit, so no value above 2^63 - 1 can arrive
// here.
uint64_t Loader::get_uint(const toml::table& t, const std::string& path, const char* key, uint64_t def,
                          uint64_t max, bool required)
{
    std::string full = path.empty() ? key : path + "." + key;
    const toml::node* n = t.get(key);
    if (!n) {
        if (required)
            fail(full, "missing");
        return def;
    }
    // Only an integer node is read: the TOML reader's conversions of other
    // kinds (a float far outside 64 bits, a boolean) are not ours to trust.
    const toml::value<int64_t>* iv = n->as_integer();
    if (!iv)
        fail(full, "must be an integer");
    int64_t v = iv->get();
    // The sign is tested before the cast, which would turn -1 into 2^64 - 1.
    if (v < 0 || static_cast<uint64_t>(v) > max) {
        std::ostringstream os;
        // The value is printed in decimal and the limit in hexadecimal, because std::hex enters
        // the stream after v: "value 300 out of range (0 to 0xff)".
        os << "value " << v << " out of range (0 to 0x" << std::hex << max << ")";
        fail(full, os.str());
    }
    return static_cast<uint64_t>(v);
}

// A missing optional key comes back as an empty string, so callers cannot tell it from a key given
// as "". They treat both as not given.
std::string Loader::get_string(const toml::table& t, const std::string& path, const char* key, bool required)
{
    std::string full = path.empty() ? key : path + "." + key;
    const toml::node* n = t.get(key);
    if (!n) {
        if (required)
            fail(full, "missing");
        return std::string();
    }
    if (!n->is_string())
        fail(full, "must be a string");
    return *n->value<std::string>();
}

// Accepts an integer or a string of hexadecimal digits with or without "0x". The quotes matter:
// the string "10" is 16, the integer 10 is ten. The key is required, so callers test for its
// presence first where it is optional.
uint64_t Loader::get_uint_or_hex(const toml::table& t, const std::string& path, const char* key, uint64_t max)
{
    std::string full = path + "." + key;
    const toml::node* n = t.get(key);
    if (n && n->is_string()) {
        std::string s = *n->value<std::string>();
        std::string digits = s;
        // The prefix is dropped only if something follows it; a bare "0x" keeps its x and is then
        // refused by parse_hex.
        if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X'))
            digits = digits.substr(2);
        uint32_t v = 0;
        // parse_hex gets the string's own length, so its length test cannot fail here; the limit
        // of 8 digits is what keeps the value within 32 bits.
        if (digits.empty() || digits.size() > 8 || !parse_hex(digits, digits.size(), &v) || v > max)
            fail(full, "\"" + s + "\" is not a hexadecimal number up to 0x" + [&] {
                std::ostringstream os;
                os << std::hex << max;
                return os.str();
            }());
        return v;
    }
    return get_uint(t, path, key, 0, max, true);
}

// Reads the optional faults array of a chip table into one list, in file order; no array gives an
// empty list. Faults of the chip and of the controller's engine are still mixed here, and
// split_faults parts them.
std::vector<Fault> Loader::get_faults(const toml::table& t, const std::string& path)
{
    std::vector<Fault> faults;
    const toml::node* n = t.get("faults");
    if (!n)
        return faults;
    const toml::array* arr = n->as_array();
    if (!arr)
        fail(path + ".faults", "must be an array of tables ([[" + path + ".faults]])");
    size_t i = 0;
    for (const auto& e : *arr) {
        // The index counts from 0, so the second [[...faults]] table is reported as faults[1].
        std::string fp = path + ".faults[" + std::to_string(i++) + "]";
        const toml::table* ft = e.as_table();
        if (!ft)
            fail(fp, "must be a table");
        check_keys(*ft, fp, {"kind", "address", "mask", "times", "after", "id"});
        Fault f;
        std::string kind = get_string(*ft, fp, "kind", true);
        if (!fault_kind_from_name(kind, &f.kind))
            fail(fp + ".kind", "unknown fault \"" + kind +
                                   "\" (stuck | program-fail | erase-fail | busy-forever | engine-stuck | "
                                   "no-answer | wrong-id)");
        // Presence is kept in has_address, because 0 is a valid address and cannot stand for "not
        // given".
        if (ft->get("address")) {
            f.has_address = true;
            f.address = static_cast<uint32_t>(get_uint(*ft, fp, "address", 0, 0xFFFFFFFF));
        }
        f.mask = static_cast<uint8_t>(get_uint(*ft, fp, "mask", 0xFF, 0xFF));
        f.times = static_cast<uint32_t>(get_uint(*ft, fp, "times", 1, 0xFFFFFFFF));
        f.after = static_cast<uint32_t>(get_uint(*ft, fp, "after", 0, 0xFFFFFFFF));
        // Checked here and not through a required key, since the address is optional for the other
        // kinds.
        if (f.kind == Fault::Stuck && !f.has_address)
            fail(fp + ".address", "missing (a stuck fault needs the address of its cells)");
        // An id is required for wrong-id, as get_uint_or_hex fails when it is missing, and refused
        // for every other kind, where it would have no effect.
        if (f.kind == Fault::WrongId)
            f.id = static_cast<uint32_t>(get_uint_or_hex(*ft, fp, "id", 0xFFFFFFFF));
        else if (ft->get("id"))
            fail(fp + ".id", "only a wrong-id fault takes an id");
        faults.push_back(f);
    }
    return faults;
}

// An optional time in microseconds, 1 to max_us, returned in nanoseconds (0: not given).
uint64_t Loader::get_time_us(const toml::table& t, const std::string& path, const char* key, uint64_t max_us)
{
    if (!t.get(key))
        return 0;
    uint64_t us = get_uint(t, path, key, 0, max_us);
    // 0 is the return value for an absent key, so an explicit 0 must be refused or it would
    // silently select the part's own time.
    if (us == 0)
        fail(path + "." + key, "must not be 0");
    return us * 1000;
}

// `status = 0xNN` (status register 1) or `status = [0xNN, 0xNN, 0xNN]`
// (registers 1 to 3): the chip's status at power-up.
std::vector<uint8_t> Loader::get_status(const toml::table& t, const std::string& path)
{
    std::vector<uint8_t> regs;
    const toml::node* n = t.get("status");
    if (!n)
        return regs;
    const std::string full = path + ".status";
    // A single integer and a one-element array give the same result, a vector with register 1
    // alone. An empty vector means that no status was given.
    if (n->is_integer()) {
        regs.push_back(static_cast<uint8_t>(get_uint(t, path, "status", 0, 0xFF)));
        return regs;
    }
    const toml::array* arr = n->as_array();
    if (!arr || arr->empty() || arr->size() > 3)
        fail(full, "must be a byte (status register 1) or an array of 1 to 3 bytes (status registers 1 to 3)");
    for (size_t i = 0; i < arr->size(); ++i) {
        const toml::node& e = *arr->get(i);
        // Only an integer node is converted: a float may not fit.
        const toml::value<int64_t>* v = e.as_integer();
        if (!v || v->get() < 0 || v->get() > 0xFF)
            fail(full + "[" + std::to_string(i) + "]", "must be an integer from 0 to 0xFF");
        regs.push_back(static_cast<uint8_t>(v->get()));
    }
    return regs;
}

// Gives img its contents: memory when the table names no image, otherwise the file, which must
// match `size` if it exists. The file is compared with those of earlier chips before it is opened
// and recorded afterwards.
void Loader::open_image(Machine& m, FlashImage& img, const toml::table& t, const std::string& path, uint32_t size)
{
    std::string image = get_string(t, path, "image", false);
    if (image.empty()) {
        img.open_memory(size);
        return;
    }
    std::string full = resolve(image);
    // One file under two names ("same.bin", "./same.bin", a link) is still
    // one file: images are told apart by device and inode, not by name.
    struct stat st;
    // A failing stat is no error at this point: a file that does not exist yet cannot belong to
    // another chip, and open_file will create it.
    if (stat(full.c_str(), &st) == 0) {
        for (const ImageFile& f : images_)
            if (f.dev == st.st_dev && f.ino == st.st_ino)
                fail(path + ".image", "\"" + image + "\" is already the image of another chip (" + f.key + ")");
    }
    std::string err;
    if (!img.open_file(full, size, &err))
        fail(path + ".image", err);
    // Examined again after opening, because a file just created had no device and inode before.
    // Without this step a second chip naming the same new file would not be noticed.
    if (stat(full.c_str(), &st) != 0)
        fail(path + ".image", "cannot examine image '" + full + "': " + std::strerror(errno));
    images_.push_back(ImageFile{st.st_dev, st.st_ino, path + ".image"});
}

// Engine-stuck faults go to the controller at attach time, all others to the chip's maker. File
// order is kept within each list.
static void split_faults(const std::vector<Fault>& all, std::vector<Fault>* chip, std::vector<Fault>* engine)
{
    for (const auto& f : all)
        (f.kind == Fault::EngineStuck ? engine : chip)->push_back(f);
}

// Works top down and stops at the first error. Each chip follows the same order: find its size in
// the catalogue, open an image of that size, make the chip on the image's bytes, attach it to the
// controller.
std::unique_ptr<Machine> Loader::load(const toml::table& root)
{
    check_keys(root, "", {"timing", "controller"});
    MachineTiming timing;
    if (const toml::node* tn = root.get("timing")) {
        const toml::table* t = tn->as_table();
        if (!t)
            fail("timing", "must be a table");
        check_keys(*t, "timing", {"mmio_read_ns", "mmio_write_ns", "spi_clock_hz", "nor_cycle_ns"});
        // 10^12 ns is 1000 seconds, the longest time accepted per access or cycle. The current
        // values in `timing` serve as defaults, so a key left out changes nothing.
        const uint64_t big = 1000000000000ull;
        timing.mmio_read_ns = get_uint(*t, "timing", "mmio_read_ns", timing.mmio_read_ns, big);
        timing.mmio_write_ns = get_uint(*t, "timing", "mmio_write_ns", timing.mmio_write_ns, big);
        timing.spi_clock_hz = get_uint(*t, "timing", "spi_clock_hz", timing.spi_clock_hz, 10000000000ull);
        timing.nor_cycle_ns = get_uint(*t, "timing", "nor_cycle_ns", timing.nor_cycle_ns, big);
        // get_uint counts 0 as in range, so a zero clock rate needs a check of its own.
        if (timing.spi_clock_hz == 0)
            fail("timing.spi_clock_hz", "must not be 0");
    }
    // Made only now because the constructor takes the finished timing. From here on the unique_ptr
    // owns all that is added, and a throw frees it.
    auto m = std::make_unique<Machine>(timing);

    const toml::node* cn = root.get("controller");
    // A file without controllers is valid and gives a machine with no functions.
    if (!cn)
        return m;
    const toml::array* ctrls = cn->as_array();
    if (!ctrls)
        fail("controller", "must be an array of tables ([[controller]])");
    size_t ci = 0;
    for (const auto& ce : *ctrls) {
        std::string cp = "controller[" + std::to_string(ci++) + "]";
        const toml::table* ct = ce.as_table();
        if (!ct)
            fail(cp, "must be a table");
        check_keys(*ct, cp, {"location", "id", "family", "subsystem", "revision", "link_status", "class", "spi",
                             "nor"});
        std::string loc = get_string(*ct, cp, "location", true);
        uint32_t dom, bus, dev, fn;
        // The fixed form "0000:03:00.0" has 12 characters with separators at 4, 7 and 10; the
        // length is tested first so that the later indexes exist. Two hexadecimal digits can reach
        // 0xFF and one can reach 0xF, but PCI has 32 devices on a bus and 8 functions in a device,
        // hence the extra limits.
        if (loc.size() != 12 || loc[4] != ':' || loc[7] != ':' || loc[10] != '.' ||
            !parse_hex(loc.substr(0, 4), 4, &dom) || !parse_hex(loc.substr(5, 2), 2, &bus) ||
            !parse_hex(loc.substr(8, 2), 2, &dev) || !parse_hex(loc.substr(11, 1), 1, &fn) || dev > 0x1F ||
            fn > 7)
            fail(cp + ".location", "\"" + loc + "\" is not domain:bus:device.function (like \"0000:03:00.0\")");
        // Must come before add_function, or this lookup would find the function that was just
        // added.
        if (m->find_function(static_cast<uint16_t>(dom), static_cast<uint8_t>(bus), static_cast<uint8_t>(dev),
                             static_cast<uint8_t>(fn)))
            fail(cp + ".location", "\"" + loc + "\" is already taken by another controller");
        uint16_t vendor, device;
        std::string id = get_string(*ct, cp, "id", true);
        if (!parse_id_pair(id, &vendor, &device))
            fail(cp + ".id", "\"" + id + "\" is not vendor:device in hexadecimal (like \"1e7a:7a13\")");
        std::string fam = get_string(*ct, cp, "family", true);
        Family family;
        if (!family_from_name(fam, &family))
            fail(cp + ".family", "unknown family \"" + fam + "\" (" + family_names() + ")");
        // Without a subsystem key the function reports its own vendor and device IDs as the
        // subsystem.
        uint16_t subvendor = vendor, subdevice = device;
        if (ct->get("subsystem")) {
            std::string sub = get_string(*ct, cp, "subsystem", true);
            if (!parse_id_pair(sub, &subvendor, &subdevice))
                fail(cp + ".subsystem", "\"" + sub + "\" is not vendor:device in hexadecimal");
        }
        uint8_t revision = static_cast<uint8_t>(get_uint(*ct, cp, "revision", 0x01, 0xFF));
        uint32_t link = static_cast<uint32_t>(get_uint(*ct, cp, "link_status", 0x10120040, 0xFFFFFFFF));
        PciFunction& f = m->add_function(static_cast<uint16_t>(dom), static_cast<uint8_t>(bus),
                                         static_cast<uint8_t>(dev), static_cast<uint8_t>(fn), family, vendor,
                                         device, subvendor, subdevice, revision, link);
        if (ct->get("class")) {
            uint32_t cls = static_cast<uint32_t>(get_uint(*ct, cp, "class", 0, 0xFFFFFF));
            // The dword at 0x08 holds the class code in its upper 24 bits and the revision in the
            // lowest byte. Writing it replaces both, so the revision is put in again: class
            // 0x020000 with revision 0x01 gives 0x02000001.
            f.set_config32(0x08, cls << 8 | revision);
        }

        if (const toml::node* sn = ct->get("spi")) {
            std::string sp = cp + ".spi";
            const toml::table* st = sn->as_table();
            if (!st)
                fail(sp, "must be a table");
            check_keys(*st, sp, {"chip", "id", "image", "faults", "status", "page_program_us", "sector_erase_us",
                                 "block_erase_us", "chip_erase_us"});
            std::string chip = get_string(*st, sp, "chip", false);
            std::string hex = get_string(*st, sp, "id", false);
            // True when both are given or neither is. The id stays text here, unlike a NOR id, and
            // goes to the catalogue functions as written.
            if (chip.empty() == hex.empty())
                fail(sp, "give exactly one of chip or id");
            // Catalogue errors are reported against whichever of the two keys the user wrote.
            std::string key = sp + (chip.empty() ? ".id" : ".chip");
            std::vector<Fault> chip_faults, engine_faults;
            split_faults(get_faults(*st, sp), &chip_faults, &engine_faults);
            // Zero means that the catalogue has no such chip. The size is needed before the image
            // can be opened.
            uint32_t size = spi_chip_size(chip, hex);
            if (!size) {
                auto names = spi_chip_names();
                fail(key, "no SPI chip \"" + (chip.empty() ? hex : chip) + "\" in the catalogue (" +
                              (names.empty() ? std::string("chip models not built") : join(names)) + ")");
            }
            std::vector<uint8_t> status = get_status(*st, sp);
            std::string err;
            // Checked ahead of open_image, so a status the part cannot take is refused before an
            // image file might be created.
            if (!status.empty() && !check_spi_powerup_status(chip, hex, status, &err))
                fail(sp + ".status", err);
            // This reference outlives the add_image call for the status record below: the machine
            // holds its images by unique_ptr, so a growing list does not move them.
            FlashImage& img = m->add_image();
            open_image(*m, img, *st, sp, size);
            // A part's non-volatile status bits live beside its image, as
            // its contents do: a status write of one run is there in the next.
            uint8_t* record = nullptr;
            std::string image = get_string(*st, sp, "image", false);
            // Only a chip with an image file gets a status record. With its contents in memory
            // there is nothing to carry into the next run, and record stays null.
            if (!image.empty() && spi_chip_keeps_status(chip, hex)) {
                FlashImage& rec = m->add_image();
                if (!rec.open_file(resolve(image) + ".status", kSpiStatusRecordSize, &err))
                    fail(sp + ".image", err);
                record = rec.data();
            }
            // Optional times in place of the part's (a slow chip of a known kind).
            SpiTimes times;
            // One hour in microseconds, 3.6 * 10^9. In nanoseconds that is 3.6 * 10^12, far within
            // 64 bits.
            const uint64_t kHour = 3600ull * 1000 * 1000;
            times.page_program_ns = get_time_us(*st, sp, "page_program_us", kHour);
            times.sector_erase_ns = get_time_us(*st, sp, "sector_erase_us", kHour);
            times.block_erase_ns = get_time_us(*st, sp, "block_erase_us", kHour);
            times.chip_erase_ns = get_time_us(*st, sp, "chip_erase_us", kHour);
            // The chip receives pointers to the bytes of its image and record, not the FlashImage
            // objects. The machine owns both images, which is why they are added to it and not
            // kept as locals.
            auto c = make_spi_chip(chip, hex, m->clock(), img.data(), chip_faults, &err, status, record, times);
            if (!c)
                fail(key, err.empty() ? std::string("chip not made") : err);
            f.controller->attach_spi(std::move(c), engine_faults);
        }

        if (const toml::node* nn = ct->get("nor")) {
            std::string np = cp + ".nor";
            const toml::table* nt = nn->as_table();
            if (!nt)
                fail(np, "must be a table");
            // The family decides whether a NOR chip can be connected at all, and below which kind:
            // a 16-bit JEDEC chip or a byte-mode CFI one.
            if (!family_has_nor(family))
                fail(np, std::string("family ") + family_name(family) + " has no NOR chip select");
            check_keys(*nt, np, {"chip", "id", "cfi", "image", "faults"});
            std::vector<Fault> chip_faults, engine_faults;
            split_faults(get_faults(*nt, np), &chip_faults, &engine_faults);
            std::string chip = get_string(*nt, np, "chip", false);
            std::unique_ptr<NorChip> c;
            std::string err;
            FlashImage& img = m->add_image();
            if (family_nor_is_jedec(family)) {
                if (nt->get("cfi"))
                    fail(np + ".cfi", std::string("family ") + family_name(family) +
                                          " drives a 16-bit JEDEC chip: give chip or id");
                uint32_t nor_id = 0;
                if (nt->get("id"))
                    nor_id = static_cast<uint32_t>(get_uint_or_hex(*nt, np, "id", 0xFFFFFFFF));
                // The id is judged by its key and not by nor_id, which is 0 both for a missing id
                // and for id = 0. Neither given compares true with true, both given false with
                // false, and each is refused.
                if (chip.empty() == (nt->get("id") == nullptr))
                    fail(np, "give exactly one of chip or id");
                std::string key = np + (chip.empty() ? ".id" : ".chip");
                uint32_t size = jedec_nor_chip_size(chip, nor_id);
                if (!size) {
                    auto names = jedec_nor_chip_names();
                    std::ostringstream os;
                    if (chip.empty())
                        os << "0x" << std::hex << std::uppercase << nor_id;
                    else
                        os << chip;
                    fail(key, "no 16-bit JEDEC NOR chip \"" + os.str() + "\" in the catalogue (" +
                                  (names.empty() ? std::string("chip models not built") : join(names)) + ")");
                }
                open_image(*m, img, *nt, np, size);
                c = make_jedec_nor_chip(chip, nor_id, m->clock(), img.data(), chip_faults, &err);
                if (!c)
                    fail(key, err.empty() ? std::string("chip not made") : err);
            } else {
                // Refused and not ignored, as a fault that never acts would make a test look as if
                // it had passed it.
                if (!engine_faults.empty())
                    fail(np + ".faults", "engine-stuck: family halmi has no NOR command engine");
                if (nt->get("id"))
                    fail(np + ".id", "family halmi identifies its NOR chip by CFI query: give chip or cfi");
                // Filled only when the cfi table is given; with a chip name it keeps its default
                // values.
                CfiGeometry g;
                const toml::node* gn = nt->get("cfi");
                if (chip.empty() == (gn == nullptr))
                    fail(np, "give exactly one of chip or cfi");
                std::string key = np + (chip.empty() ? ".cfi" : ".chip");
                if (gn) {
                    const toml::table* gt = gn->as_table();
                    if (!gt)
                        fail(key, "must be a table like { size = 0x80000, sector = 0x10000 }");
                    check_keys(*gt, key, {"size", "sector"});
                    g.size = static_cast<uint32_t>(get_uint(*gt, key, "size", 0, 0x80000000u, true));
                    g.sector = static_cast<uint32_t>(get_uint(*gt, key, "sector", 0, 0x80000000u, true));
                    // A power of two shares no bit with the number below it: 0x80000 & 0x7FFFF is
                    // 0, while 0x60000 & 0x5FFFF is 0x40000 and is refused. The lower limit also
                    // rejects 0, which would pass the bit test.
                    if (g.size < 256 || (g.size & (g.size - 1)))
                        fail(key + ".size", "must be a power of two of at least 256");
                    // Testing for less than 256 first keeps a zero sector away from the division.
                    // Size 0x80000 with sector 0x10000 makes 8 sectors; 0x30000 leaves a remainder
                    // of 0x20000 and is refused.
                    if (g.sector < 256 || g.sector % 256 || g.sector > g.size || g.size % g.sector)
                        fail(key + ".sector", "must be a multiple of 256 that divides the size");
                }
                uint32_t size = cfi_nor_chip_size(chip, g);
                if (!size) {
                    auto names = cfi_nor_chip_names();
                    fail(key, "no byte-mode CFI NOR chip \"" + (chip.empty() ? std::string("cfi") : chip) +
                                  "\" in the catalogue (" +
                                  (names.empty() ? std::string("chip models not built") : join(names)) + ")");
                }
                open_image(*m, img, *nt, np, size);
                c = make_cfi_nor_chip(chip, g, m->clock(), img.data(), chip_faults, &err);
                if (!c)
                    fail(key, err.empty() ? std::string("chip not made") : err);
            }
            f.controller->attach_nor(std::move(c), engine_faults);
        }
    }
    return m;
}

}  // namespace

// `source` only labels messages, as a path or a name such as "(built-in machine)"; base_dir is
// where relative image paths start. On failure the result is null and *error holds one message.
std::unique_ptr<Machine> load_machine_text(const std::string& text, const std::string& source,
                                           const std::string& base_dir, std::string* error)
{
    // Machine files are ASCII text; text that would lead the TOML reader
    // into one of its faults is refused before it gets there.
    TomlTextVerdict tv = toml_text_check(text);
    if (tv.fault != TomlTextFault::None) {
        std::ostringstream os;
        os << source << ":" << tv.line << ":" << tv.column << ": " << toml_text_fault_text(tv.fault)
           << (tv.fault == TomlTextFault::NonAscii ? " (machine files are ASCII text)" : "");
        *error = os.str();
        return nullptr;
    }
    toml::table root;
    try {
        root = toml::parse(text, source);
    } catch (const toml::parse_error& e) {
        // Position and description take the same source:line:column form as the check above, so
        // both kinds of syntax error read alike.
        std::ostringstream os;
        os << source << ":" << e.source().begin.line << ":" << e.source().begin.column << ": "
           << e.description();
        *error = os.str();
        return nullptr;
    }
    // The Loader lives only for this call. LoadError is the only exception caught here; others,
    // such as a failed allocation, pass to the caller.
    try {
        Loader l(source, base_dir);
        return l.load(root);
    } catch (const LoadError& e) {
        *error = e.message;
        return nullptr;
    }
}

// Reads the whole file into memory, up to kMachineFileMaxBytes, and passes it on with its folder
// as the base for image paths. The descriptor is closed on every path that returns after a
// successful open.
std::unique_ptr<Machine> load_machine_file(const std::string& path, std::string* error)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *error = path + ": cannot open machine file: " + std::strerror(errno);
        return nullptr;
    }
    // A folder opens for reading but is no machine file; a device or a pipe
    // is read like a file, up to the cap (/dev/zero never ends).
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        ::close(fd);
        *error = path + ": cannot read machine file: " + std::strerror(EISDIR);
        return nullptr;
    }
    std::string text;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        // A signal that interrupts the read before any data arrives is no error; the read is
        // simply repeated.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            // Saved first, because close may change errno before the message is made.
            int e = errno;
            ::close(fd);
            *error = path + ": cannot read machine file: " + std::strerror(e);
            return nullptr;
        }
        if (n == 0)
            break;
        // Tested before the append, so text never grows past the cap, even when the source has no
        // end.
        if (text.size() + static_cast<size_t>(n) > kMachineFileMaxBytes) {
            ::close(fd);
            *error = path + ": machine file is larger than " + std::to_string(kMachineFileMaxBytes) +
                     " bytes (1 MiB)";
            return nullptr;
        }
        text.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    std::string dir;
    size_t slash = path.rfind('/');
    // "cfg/m.toml" gives "cfg". "/m.toml" gives "/", since an empty result would make images
    // relative to the working directory. A path without a slash leaves dir empty, which means just
    // that.
    if (slash != std::string::npos)
        dir = slash == 0 ? "/" : path.substr(0, slash);
    return load_machine_text(text, path, dir, error);
}

std::unique_ptr<Machine> builtin_machine(const std::string& dir, std::string* error)
{
    // Must name the same folder that the image path in kBuiltinMachineText leads to once resolved
    // against dir. An empty dir gives "./.tavit-sim" here and ".tavit-sim/..." there, which is the
    // same place.
    std::string sim_dir = (dir.empty() ? std::string(".") : dir) + "/.tavit-sim";
    // The folder is made before loading, because the image file is created inside it. One left by
    // an earlier run is fine. mkdir makes a single level, so dir itself must exist.
    if (mkdir(sim_dir.c_str(), 0755) != 0 && errno != EEXIST) {
        *error = sim_dir + ": cannot create: " + std::strerror(errno);
        return nullptr;
    }
    return load_machine_text(kBuiltinMachineText, "(built-in machine)", dir, error);
}

}  // namespace emu
