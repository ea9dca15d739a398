// Linux discovery through a fake sysfs tree, configuration access, BAR
// mapping over a regular file and the register primitives.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "linuxpci_support.h"

using namespace tavit_test;
using linuxpci_test::capture_stdout;
using linuxpci_test::FakeTreeTest;

namespace {

// Builds the dword least significant byte first, the byte order the register tests expect too:
// bytes 78 56 34 12 give 0x12345678. The cast to uint8_t keeps a byte of 0x80 or more from being
// sign-extended over the higher bits. The caller must keep off + 3 inside the string.
uint32_t cfg_dword(const std::string& img, size_t off)
{
    uint32_t v = 0;
    for (int k = 0; k < 4; k++) v |= (uint32_t)(uint8_t)img[off + k] << (8 * k);
    return v;
}

// These two globals are shared by the tests that put record_init into a detection row. Such a test
// sets the counter back to 0 before it reads it, since the count carries over from earlier tests
// in the same process.
int g_init_calls = 0;
pci_dev_table_t* g_init_last = nullptr;
int record_init(void* hba)
{
    g_init_calls++;
    g_init_last = static_cast<pci_dev_table_t*>(hba);
    return 0;
}

}  // namespace

// ---- sysfs fields ---------------------------------------------------------------

TEST(LinuxPciSysfs, CheckFieldComparesAfterPrefixIgnoringCase)
{
    TempDir t;
    write_file(t.file("id"), "0x1e7a\n");
    write_file(t.file("empty"), "");
    std::string id = t.file("id"), empty = t.file("empty"), none = t.file("none");
    // A return of 0 means equal, 1 different and -1 that the file cannot be opened. An empty file
    // opens, so it counts as different rather than as an error. The value "7A01" checks that the
    // comparison starts right after "0x" and covers all four characters.
    struct { std::string path; const char* value; int expect; } cases[] = {
        {id, "1E7A", 0}, {id, "1e7a", 0}, {id, "1E7B", 1}, {id, "7A01", 1}, {empty, "1E7A", 1}, {none, "1E7A", -1},
    };
    for (auto& c : cases)
        EXPECT_EQ(sysfs_check_field(&c.path[0], c.value, 4), c.expect) << c.path << " " << c.value;
}

TEST(LinuxPciSysfs, ResourceLinesFillBarRanges)
{
    TempDir t;
    std::string res =
        "0x00000000fe800000 0x00000000fe803fff 0x0000000000040200\n"
        "0x000000000000e000 0x000000000000e0ff 0x0000000000040101\n"
        "0x0000000000000000 0x0000000000000000 0x0000000000000000\n"
        "0000000000fe900000 0x00000000fe90ffff 0x0000000000040200\n"   // no prefix: no BAR
        "0X00000000fea00000 0X00000000fea00fff 0x0000000000040200\n";  // upper-case prefix; line 6 missing
    write_file(t.file("resource"), res);
    pci_dev_table_t hba;
    // The record starts out as garbage, so the zeros expected below for the missing sixth line
    // must have been stored by rs_quota and cannot be left over from a cleared record.
    memset(&hba, 0xA5, sizeof(hba));
    std::string path = t.file("resource");
    ASSERT_EQ(rs_quota(&path[0], &hba), 0);
    EXPECT_EQ(hba.reg[0].start, 0xfe800000ull);
    EXPECT_EQ(hba.reg[0].end, 0xfe803fffull);
    // The length is end - start + 1, because the end address is inclusive: 0xfe803fff - 0xfe800000
    // + 1 = 0x4000.
    EXPECT_EQ(hba.reg[0].len, 0x4000ull);
    EXPECT_EQ(hba.reg[1].start, 0xe000ull);
    EXPECT_EQ(hba.reg[1].len, 0x100ull);
    EXPECT_EQ(hba.reg[2].start, 0ull);
    // The same formula gives 1 for an all-zero line (0 - 0 + 1), so a length other than 0 does not
    // show that a BAR exists.
    EXPECT_EQ(hba.reg[2].len, 1ull);
    EXPECT_EQ(hba.reg[3].start, 0ull) << "a field without 0x reads as 0";
    // Each field is parsed by itself: the start without a prefix becomes 0, while the end on the
    // same line keeps its value.
    EXPECT_EQ(hba.reg[3].end, 0xfe90ffffull);
    EXPECT_EQ(hba.reg[4].start, 0xfea00000ull);
    EXPECT_EQ(hba.reg[4].len, 0x1000ull);
    EXPECT_EQ(hba.reg[5].start, 0ull);
    EXPECT_EQ(hba.reg[5].end, 0ull);

    std::string missing = t.file("nothere");
    // rs_quota reports a file it cannot open on stderr, whereas readConfig32 and pci_search print
    // on stdout, so this check needs the other capture.
    testing::internal::CaptureStderr();
    EXPECT_EQ(rs_quota(&missing[0], &hba), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "cannot open " + missing + "\n");
}

// ---- configuration space ----------------------------------------------------------

TEST(LinuxPciConfig, ReadsDwordsOfTheImageAndBeyond)
{
    TempDir t;
    std::string img4k(4096, '\0'), img512(512, '\0'), img64(64, '\x11');
    // As 13 is odd, any 256 consecutive bytes of this pattern are all different, so a read that is
    // off by a few bytes gives another dword.
    for (size_t i = 0; i < img4k.size(); i++) img4k[i] = (char)(i * 13 + 1);
    img512.assign(img4k.begin(), img4k.begin() + 512);
    write_file(t.file("c4k"), img4k);
    write_file(t.file("c512"), img512);
    write_file(t.file("c64"), img64);
    std::string c4k = t.file("c4k"), c512 = t.file("c512"), c64 = t.file("c64");

    EXPECT_EQ(readConfig32(&c512[0], 0), cfg_dword(img512, 0));
    EXPECT_EQ(readConfig32(&c512[0], 0x1FC), cfg_dword(img512, 0x1FC));
    EXPECT_EQ(readConfig32(&c64[0], 0x3C), 0x11111111u);
    EXPECT_EQ(readConfig32(&c64[0], 0x40), 0u) << "bytes of the image the file did not give read as 0";
    // Past the 512-byte image: what the file holds, 0xFF where it holds nothing.
    EXPECT_EQ(readConfig32(&c4k[0], 0x200), cfg_dword(img4k, 0x200));
    EXPECT_EQ(readConfig32(&c4k[0], 0xFFC), cfg_dword(img4k, 0xFFC));
    EXPECT_EQ(readConfig32(&c4k[0], 0x1000), 0xFFFFFFFFu);
    EXPECT_EQ(readConfig32(&c512[0], 0x200), 0xFFFFFFFFu);
    // This read straddles the end of the 512-byte file. Bytes 0x1FE and 0x1FF come from the file
    // and form the low half, which is the dword at 0x1FC shifted right by 16; the two bytes past
    // the end read as 0xFF and form the high half.
    EXPECT_EQ(readConfig32(&c512[0], 0x1FE), 0xFFFF0000u | (cfg_dword(img512, 0x1FC) >> 16));
    EXPECT_EQ(readConfig32(&c4k[0], 0x1FE), cfg_dword(img4k, 0x1FE));
    EXPECT_EQ(readConfig32(&c512[0], 0xFFFF), 0xFFFFFFFFu);
    // Offset 0xFFFFFFFE plus 4 does not fit in 32 bits. The result must still be all ones; a sum
    // that wrapped to 2 would look like an offset inside the image.
    EXPECT_EQ(readConfig32(&c4k[0], 0xFFFFFFFEu), 0xFFFFFFFFu);
}

TEST(LinuxPciConfig, ReadFailures)
{
    TempDir t;
    write_file(t.file("empty"), "");
    std::string empty = t.file("empty"), none = t.file("none");
    std::string out = capture_stdout([&] {
        // The two failures differ in their result: a file that cannot be opened reads as all ones,
        // while one that opens but holds nothing gives 0. Both print a line, and the expected text
        // below also fixes their order.
        EXPECT_EQ(readConfig32(&none[0], 0), 0xFFFFFFFFu);
        EXPECT_EQ(readConfig32(&empty[0], 0), 0u);
    });
    EXPECT_EQ(out, "cannot open " + none + "\nNo reading any data.\n");
}

TEST(LinuxPciConfig, WriteChangesOnlyTheAddressedBytes)
{
    TempDir t;
    std::string img(512, '\0');
    for (size_t i = 0; i < img.size(); i++) img[i] = (char)(i ^ 0x5A);
    // The type is the width in bytes. The cases cover the three widths and the end of the image:
    // 0x1FF is its last byte and 0x1FC its last whole dword.
    struct { uint32_t off; uint32_t value; uint8_t type; } cases[] = {
        {0x0C, 0x10, 1}, {0x04, 0x12345678, 2}, {0x10, 0xFEDCBA98, 4}, {0x1FF, 0xAB, 1}, {0x1FC, 0x01020304, 4},
    };
    for (auto& c : cases) {
        // The file is written afresh for each case, so the expected image differs from img by this
        // one write and not by those before it.
        write_file(t.file("config"), img);
        std::string path = t.file("config");
        EXPECT_EQ(writeConfig32(&path[0], c.off, c.value, c.type), 0u);
        std::string want = img;
        // The low bytes of the value are stored, least significant first. With width 2, 0x12345678
        // puts 78 at offset 4 and 56 at offset 5; the upper half is dropped and offsets 6 and 7
        // keep their old bytes.
        for (int k = 0; k < c.type; k++) want[c.off + k] = (char)(c.value >> (8 * k));
        EXPECT_EQ(read_file(path), want) << "offset " << c.off << " width " << (int)c.type;
    }
}

TEST(LinuxPciConfig, WriteOnShortConfigFileWritesOrRefuses)
{
    TempDir t;
    std::string img(256, '\x33');
    write_file(t.file("config"), img);
    std::string path = t.file("config");
    // Inside what the file holds: written (not silently skipped).
    EXPECT_EQ(writeConfig32(&path[0], 0x3C, 0x0B, 1), 0u);
    std::string want = img;
    want[0x3C] = 0x0B;
    EXPECT_EQ(read_file(path), want);
    // Beyond it: refused, file unchanged.
    std::string out = capture_stdout([&] {
        // The write would cover 0xFE to 0x101, but the file ends after 0xFF. It must be refused as
        // a whole: storing the two bytes that fit would change the file and fail the comparison
        // below.
        EXPECT_EQ(writeConfig32(&path[0], 0xFE, 0x12345678, 4), 0xFFFFFFFFu);
        EXPECT_EQ(writeConfig32(&path[0], 0x100, 1, 1), 0xFFFFFFFFu);
    });
    EXPECT_EQ(read_file(path), want);
    {
        EXPECT_NE(out.find("Configuration write refused: offset 0xfe (4 byte(s)) is beyond what " + path + " holds.\n"),
                  std::string::npos) << out;
        EXPECT_NE(out.find("offset 0x100 (1 byte(s))"), std::string::npos) << out;
    }
}

TEST(LinuxPciConfig, WriteFailuresAreReported)
{
    TempDir t;
    write_file(t.file("config"), std::string(512, '\0'));
    std::string path = t.file("config"), none = t.file("none"), full = "/dev/full";
    std::string out = capture_stdout([&] {
        // Widths other than 1, 2 and 4 are rejected, and the file must stay as it was, which is
        // checked after the capture.
        EXPECT_EQ(writeConfig32(&path[0], 0, 1, 3), 0xFFFFFFFFu);
        EXPECT_EQ(writeConfig32(&none[0], 0, 1, 1), 0xFFFFFFFFu);
        // A device that reads but refuses every write.
        EXPECT_EQ(writeConfig32(&full[0], 0x10, 1, 4), 0xFFFFFFFFu);
    });
    EXPECT_EQ(read_file(path), std::string(512, '\0'));
    {
        EXPECT_NE(out.find("No this type(3)\n"), std::string::npos) << out;
        EXPECT_NE(out.find("cannot open " + none + "\n"), std::string::npos) << out;
        // The match stops at the opening parenthesis, so the wording of the reason that follows is
        // left open.
        EXPECT_NE(out.find("Configuration write of 4 byte(s) at offset 0x10 of /dev/full failed ("), std::string::npos)
            << out;
    }
}

// ---- BAR mapping and register primitives ------------------------------------------------

TEST(LinuxPciMmio, IoremapMapsThePageThatHoldsTheBase)
{
    TempDir t;
    FakeSysfs fs(t, 0x40000);
    fs.write_mem(0x10000, std::string("\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10"
                                      "\x11\x12\x13\x14\x15\x16\x17\x18", 24));
    setenv("TAVIT_MEM_DEVICE", fs.mem().c_str(), 1);

    // A base below 0x10000 is taken for an I/O port range and is not mapped. The pci_search test
    // uses the same limit to work out which BARs must have a pointer.
    EXPECT_EQ(ioremap(0xE000, 0x100), nullptr);
    EXPECT_EQ(ioremap(0x10000, 0), nullptr);

    // A mapping has to start on a page boundary, so ioremap maps from 0x10000 and returns a
    // pointer 0x10 bytes into the page. Offset 0 from p is therefore the byte 0x11, the
    // seventeenth one written above.
    uint8_t* p = static_cast<uint8_t*>(ioremap(0x10010, 0x10));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ((uintptr_t)(p - 0x10) % (uintptr_t)sysconf(_SC_PAGESIZE), 0u);
    EXPECT_EQ(zv_mmio_read8(p, 0), 0x11);
    EXPECT_EQ(zv_mmio_read16(p, 2), 0x1413);
    EXPECT_EQ(zv_mmio_read32(p, 4), 0x18171615u);
    EXPECT_EQ(zv_mmio_read32(p - 0x10, 0), 0x04030201u) << "the mapping starts at the page";
    zv_mmio_write8(p, 0, 0xAA);
    zv_mmio_write16(p, 2, 0xBBCC);
    zv_mmio_write32(p, 8, 0x11223344);
    io_unmap(p, 0x10010, 0x10);
    // Reading the file back shows that the writes went through the mapping to the file. Offset 0
    // holds AA, offset 1 keeps 12, 0xBBCC lies as CC BB, offsets 4 to 7 keep 15 to 18, and
    // 0x11223344 lies as 44 33 22 11.
    EXPECT_EQ(fs.read_mem(0x10010, 12), std::string("\xaa\x12\xcc\xbb\x15\x16\x17\x18\x44\x33\x22\x11", 12));
    // The whole page range is released again.
    void* again = mmap(p - 0x10, (size_t)sysconf(_SC_PAGESIZE), PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE,
                       -1, 0);
    EXPECT_EQ(again, (void*)(p - 0x10));
    if (again != MAP_FAILED) munmap(again, (size_t)sysconf(_SC_PAGESIZE));

    setenv("TAVIT_MEM_DEVICE", t.file("nothere").c_str(), 1);
    std::string out = capture_stdout([] { EXPECT_EQ(ioremap(0xFE800010, 0x10), nullptr); });
    EXPECT_EQ(out, "Cannot map to any memory BAR. Wrong (0)!\n");
    unsetenv("TAVIT_MEM_DEVICE");
}

TEST(LinuxPciMmio, PrimitivesAccessExactlyTheirWidth)
{
    std::vector<uint8_t> mem(64, 0xEE);
    // The cast leaves 0x5678, stored as 78 56. The 0xEE bytes on both sides show that the write
    // touched two bytes and no more.
    zv_mmio_write16(mem.data(), 0x20, (uint16_t)0x12345678);
    EXPECT_EQ(mem[0x1F], 0xEE);
    EXPECT_EQ(mem[0x20], 0x78);
    EXPECT_EQ(mem[0x21], 0x56);
    EXPECT_EQ(mem[0x22], 0xEE);
    zv_mmio_write8(mem.data(), 1, 0x42);
    EXPECT_EQ(mem[0], 0xEE);
    EXPECT_EQ(mem[1], 0x42);
    EXPECT_EQ(mem[2], 0xEE);
    zv_mmio_write32(mem.data(), 4, 0xCAFEF00D);
    EXPECT_EQ(zv_mmio_read32(mem.data(), 4), 0xCAFEF00Du);
    // Narrow reads pick parts of the dword at offset 4: 0xCAFEF00D lies as 0D F0 FE CA, so offset
    // 6 gives 0xCAFE and offset 7 gives 0xCA.
    EXPECT_EQ(zv_mmio_read16(mem.data(), 6), 0xCAFE);
    EXPECT_EQ(zv_mmio_read8(mem.data(), 7), 0xCA);
    EXPECT_EQ(mem[8], 0xEE);
}

// ---- pci_search -----------------------------------------------------------------------------

TEST_F(FakeTreeTest, SearchAddsFunctionZeroMatchesInAddressOrder)
{
    FakePciDevice a = device(pci_name(3), 0x1E7A, 0x7A13, 0x100000);
    a.subdevice = 0x0003;
    a.bar[0] = {0xE000, 0xE0FF};      // I/O BAR: not mapped
    a.bar[2] = {0x110000, 0x110FFF};
    FakePciDevice b = device(pci_name(5), 0x1E7A, 0x7A13, 0x120000);
    b.subvendor = 0x1234;
    b.subdevice = 0x0005;
    b.class_rev = 0x01040002;
    // The new name moves this device to domain 1. It has to be set before fs.add, because the
    // entry is created from the structure as it is then.
    b.name = "0001:05:00.0";
    // Function 1 carries matching IDs and a memory BAR, so its absence from the result can come
    // only from its function number. The device after it differs by its device ID.
    FakePciDevice f1 = device(pci_name(3, 0, 1), 0x1E7A, 0x7A13, 0x130000);
    FakePciDevice other = device(pci_name(7), 0x1E7A, 0x7A14, 0x140000);
    for (auto* d : {&a, &b, &f1, &other}) fs.add(*d);

    pci_dev_detection_t row = {0x1E7A, 0x7A13, PCI_TYPE_AHCI, MAJOR_TYPE_KORVU, MINOR_TYPE_KORVU_PLUS, 4, record_init};
    g_init_calls = 0;
    EXPECT_EQ(pci_search(&row, nullptr, head), 0u);
    ASSERT_EQ(head->num, 2);
    EXPECT_EQ(g_init_calls, 2);
    // The init function receives the adapter's record inside the context, not a temporary copy, so
    // pointers to it stay usable while the context lives.
    EXPECT_EQ(g_init_last, &head->adapter[1]);

    // PCI address order: domain 0 bus 3 before domain 1 bus 5
    std::vector<std::string> order = {a.name, b.name};
    for (int i = 0; i < 2; i++) {
        const FakePciDevice& d = order[i] == a.name ? a : b;
        pci_dev_table_t& r = head->adapter[i];
        SCOPED_TRACE(d.name);
        EXPECT_EQ(r.upper_ptr, head);
        EXPECT_EQ(r.adapter_id, i);
        EXPECT_EQ(r.vendor_id, 0x1E7A);
        EXPECT_EQ(r.device_id, 0x7A13);
        EXPECT_EQ(r.subvendor_id, d.subvendor);
        EXPECT_EQ(r.subdevice_id, d.subdevice);
        EXPECT_EQ(r.classcode_revid, d.class_rev);
        EXPECT_EQ(r.bus, d.name == b.name ? 5 : 3);
        EXPECT_EQ(r.seg_num, d.name == b.name ? 1u : 0u);
        EXPECT_EQ(r.dev, 0);
        EXPECT_EQ(r.func, 0);
        EXPECT_EQ(r.major_type, MAJOR_TYPE_KORVU);
        EXPECT_EQ(r.minor_type, MINOR_TYPE_KORVU_PLUS);
        EXPECT_EQ(r.port_num, 4);
        EXPECT_EQ(r.init_adapter_func, record_init);
        EXPECT_EQ(r.pci_io_ptr, nullptr);
        for (int k = 0; k < 6; k++) {
            // The stored base is 32 bits wide with its low four bits cleared.
            EXPECT_EQ(r.physical_bar[k], (uint32_t)d.bar[k].start & ~0xFu) << k;
            EXPECT_EQ(r.reg[k].start, d.bar[k].start) << k;
            // A BAR is mapped when it has a range and starts at 0x10000 or above. For the first
            // device that leaves slots 2 and 5: slot 0 at 0xE000 is recorded in reg but gets no
            // pointer.
            bool mapped = d.bar[k].end != 0 && d.bar[k].start >= 0x10000;
            EXPECT_EQ(r.bar[k] != nullptr, mapped) << k;
        }
        EXPECT_EQ(r.reg[5].len, 0x4000u);
    }
    // The mapping reaches the memory file at the BAR's address.
    fs.write_mem(0x100000 + 0x40, std::string("\x78\x56\x34\x12", 4));
    pci_dev_table_t& ra = head->adapter[order[0] == a.name ? 0 : 1];
    EXPECT_EQ(zv_mmio_read32(ra.bar[5], 0x40), 0x12345678u);

    EXPECT_EQ(unmap_pci_bar(head), 0u);
    for (int i = 0; i < 2; i++)
        for (int k = 0; k < 6; k++) EXPECT_EQ(head->adapter[i].bar[k], nullptr);
    // With a count of 0, unmap_pci_bar returns 14 as there is nothing to release. It also keeps
    // TearDown from unmapping a second time.
    head->num = 0;
    EXPECT_EQ(unmap_pci_bar(head), 14u);
}

TEST_F(FakeTreeTest, SearchAppliesTheSubIdFilter)
{
    FakePciDevice d1 = device(pci_name(1), 0x1E7A, 0x7A1E, 0x100000);
    d1.subvendor = 0x1E7A;
    d1.subdevice = 0x0001;
    FakePciDevice d2 = device(pci_name(2), 0x1E7A, 0x7A1E, 0x110000);
    d2.subvendor = 0x1111;
    d2.subdevice = 0x0002;
    fs.add(d1);
    fs.add(d2);
    pci_dev_detection_t row = {0x1E7A, 0x7A1E, PCI_TYPE_AHCI, MAJOR_TYPE_KORVU, MINOR_TYPE_KORVU_ORGN, 2, nullptr};
    // 0xFFFF matches any value, and both halves of the filter must match the same device. 0x1111
    // with 0x0001 finds nothing, although each value occurs, because they belong to different
    // devices. The expected sub ID is compared only where exactly one adapter is found.
    struct { uint16_t sv, sd; int count; uint16_t first_sub; } cases[] = {
        {0xFFFF, 0xFFFF, 2, 0}, {0x1E7A, 0xFFFF, 1, 0x0001}, {0xFFFF, 0x0002, 1, 0x0002},
        {0x1111, 0x0001, 0, 0}, {0x1111, 0x0002, 1, 0x0002},
    };
    for (auto& c : cases) {
        // The mappings must go before the memset, which wipes the pointers needed to release them.
        // In the first round the count is 0 and the call has nothing to do, so its result is
        // ignored.
        unmap_pci_bar(head);
        memset(head, 0, ZV_CONTEXT_SIZE);
        pci_dev_extra_detection_t f = {c.sv, c.sd};
        EXPECT_EQ(pci_search(&row, &f, head), 0u);
        EXPECT_EQ(head->num, c.count) << std::hex << c.sv << " " << c.sd;
        if (c.count == 1) EXPECT_EQ(head->adapter[0].subdevice_id, c.first_sub);
    }
}

TEST_F(FakeTreeTest, SearchRefusesADeviceWithoutMemoryBar)
{
    FakePciDevice io = device(pci_name(2), 0x1E7A, 0x7A1E, 0x100000);
    // The device's one BAR is moved below 0x10000, which leaves no memory BAR to map. The search
    // then returns 7, keeps the count at 0 and does not call the init function.
    io.bar[5] = {0xE000, 0xE0FF};
    fs.add(io);
    pci_dev_detection_t row = {0x1E7A, 0x7A1E, PCI_TYPE_AHCI, MAJOR_TYPE_KORVU, MINOR_TYPE_KORVU_ORGN, 2, record_init};
    g_init_calls = 0;
    std::string out = capture_stdout([&] { EXPECT_EQ(pci_search(&row, nullptr, head), 7u); });
    EXPECT_EQ(head->num, 0);
    EXPECT_EQ(g_init_calls, 0);
    EXPECT_EQ(out, "Cannot map to any memory BAR.\n");

    // A resource field without the 0x prefix is no BAR either.
    FakePciDevice noprefix = device(pci_name(4), 0x1E7A, 0x7A1F, 0x100000);
    noprefix.resource_text = "0x0000000000000000 0x0000000000000000 0x0000000000000000\n"
                             "0000000000100000 0000000000103fff 0x0000000000040200\n";
    fs.add(noprefix);
    // The new device ID keeps the first device out of this search, so the result of 7 comes from
    // the device without prefixes alone.
    row.device_id = 0x7A1F;
    capture_stdout([&] { EXPECT_EQ(pci_search(&row, nullptr, head), 7u); });
    EXPECT_EQ(head->num, 0);
}

// A device file that cannot be opened is told in one line for the whole
// detection (not once per BAR or per read), and the adapters behind it are
// not added.
TEST_F(FakeTreeTest, UnopenableDeviceFilesAreToldOnce)
{
    // Four controllers over three rows; the memory device is missing.
    fs.add(device(pci_name(1), 0x1E7A, 0x7A1E, 0x100000));
    fs.add(device(pci_name(2), 0x1E7A, 0x7A1E, 0x110000));
    fs.add(device(pci_name(3), 0x1E7A, 0x7A1F, 0x120000));
    fs.add(device(pci_name(4), 0x1E7A, 0x7A20, 0x130000));
    std::string mem = tmp.file("nomem");
    setenv("TAVIT_MEM_DEVICE", mem.c_str(), 1);
    pci_dev_detection_t row = {0x1E7A, 0x7A1E, PCI_TYPE_AHCI, MAJOR_TYPE_KORVU, MINOR_TYPE_KORVU_ORGN, 2, record_init};
    g_init_calls = 0;
    std::string out = capture_stdout([&] {
        // Three searches stand for one detection over three rows. Each returns 7, yet the expected
        // output is a single line, so the record of what was already told must outlast a
        // pci_search call.
        for (uint16_t id : {0x7A1E, 0x7A1F, 0x7A20}) {
            row.device_id = id;
            EXPECT_EQ(pci_search(&row, nullptr, head), 7u);
        }
    });
    EXPECT_EQ(head->num, 0);
    EXPECT_EQ(g_init_calls, 0);
    EXPECT_EQ(out, "Cannot open " + mem + " (No such file or directory): the adapters behind it cannot be reached.\n");

    // A controller whose configuration or resource file is missing: told once,
    // skipped; the one beside it with both files is added.
    setenv("TAVIT_MEM_DEVICE", fs.mem().c_str(), 1);
    // Forgets that a file was already reported. Without it the message expected next would be held
    // back by the one about the memory device.
    tavit_access_hints_reset();
    unlink(fs.dev_file(pci_name(1), "config").c_str());
    unlink(fs.dev_file(pci_name(2), "resource").c_str());
    row.device_id = 0x7A1E;
    // A device skipped for a missing file does not make the search fail: it returns 0 with no
    // adapter added, unlike the 7 for a device whose BARs cannot be mapped. Two files are missing
    // here, but only the first is named.
    out = capture_stdout([&] { EXPECT_EQ(pci_search(&row, nullptr, head), 0u); });
    EXPECT_EQ(head->num, 0);
    EXPECT_EQ(out, "Cannot open " + fs.dev_file(pci_name(1), "config") +
                       " (No such file or directory): the adapters behind it cannot be reached.\n");
    row.device_id = 0x7A1F;
    out = capture_stdout([&] { EXPECT_EQ(pci_search(&row, nullptr, head), 0u); });
    EXPECT_EQ(out, "");
    EXPECT_EQ(head->num, 1);
    EXPECT_EQ(head->adapter[0].bus, 3);
}

// Only a refusal of a user other than root asks for root.
TEST(LinuxPciAccess, HintNamesRootOnlyForARefusedUser)
{
    const std::string root_line = "Cannot open /dev/mem (%s): tavit needs root rights to reach the adapters; run it as root.\n";
    const std::string plain_line = "Cannot open /dev/mem (%s): the adapters behind it cannot be reached.\n";
    struct Case {
        int err;
        unsigned euid;
        bool asks_root;
    } cases[] = {{EACCES, 1000, true}, {EPERM, 1000, true}, {EACCES, 0, false}, {EPERM, 0, false}, {ENOENT, 1000, false}};
    for (const Case& c : cases) {
        // A line is expected from every call, although the path repeats and no reset comes
        // between.
        std::string out = capture_stdout([&] { tavit_access_hint("/dev/mem", c.err, c.euid); });
        std::string want = c.asks_root ? root_line : plain_line;
        // The reason is filled in from strerror, so the test does not depend on how the C library
        // words it.
        want.replace(want.find("%s"), 2, strerror(c.err));
        EXPECT_EQ(out, want) << "errno " << c.err << ", uid " << c.euid;
    }
}

TEST_F(FakeTreeTest, SearchWarnsAboutGen1LinkOnly)
{
    FakePciDevice slow = device(pci_name(1), 0x1E7A, 0x7A1E, 0x100000);
    // The two link values differ only in bits 16 to 19, which hold 1 here and 2 in the fast
    // device. The 1 is what brings the warning.
    slow.link = 0x10110040;
    FakePciDevice fast = device(pci_name(2), 0x1E7A, 0x7A1F, 0x110000);
    fast.link = 0x10120040;
    fs.add(slow);
    fs.add(fast);
    pci_dev_detection_t row = {0x1E7A, 0x7A1E, PCI_TYPE_AHCI, MAJOR_TYPE_KORVU, MINOR_TYPE_KORVU_ORGN, 2, nullptr};
    std::string warn = capture_stdout([&] { pci_search(&row, nullptr, head); });
    // The context is not cleared between the searches, so the second adapter is appended and the
    // count reaches 2.
    row.device_id = 0x7A1F;
    std::string quiet = capture_stdout([&] { pci_search(&row, nullptr, head); });
    EXPECT_EQ(head->num, 2);
    {
        EXPECT_EQ(warn, "WARNING!!!\nThis adapter support negotiated link speed is PCI Gen 2, but current run at PCI "
                        "Gen 1.\n");
        EXPECT_EQ(quiet, "");
    }
}

TEST_F(FakeTreeTest, SearchStopsAtThirtyTwoAdapters)
{
    // Bases are 0x10000 apart and each BAR is 0x4000 long, so they do not overlap. The last one
    // starts at 0x310000, well inside the fake memory of 0x4000000 bytes.
    for (unsigned i = 0; i < 34; i++) fs.add(device(pci_name(i + 1), 0x1E7A, 0x7A1E, 0x100000 + 0x10000 * i));
    pci_dev_detection_t row = {0x1E7A, 0x7A1E, PCI_TYPE_AHCI, MAJOR_TYPE_KORVU, MINOR_TYPE_KORVU_ORGN, 2, nullptr};
    EXPECT_EQ(pci_search(&row, nullptr, head), 9u);
    EXPECT_EQ(head->num, 32);
    // A search that starts with a full table returns 9 again and must leave the 32 records in
    // place.
    EXPECT_EQ(pci_search(&row, nullptr, head), 9u);
    EXPECT_EQ(head->num, 32);
    EXPECT_EQ(head->adapter[32].vendor_id, 0) << "the spare record stays untouched";
}

TEST_F(FakeTreeTest, SearchAndConfigAccessNeedTheDirectory)
{
    std::string missing = tmp.file("nothere");
    setenv("TAVIT_SYSFS_ROOT", missing.c_str(), 1);
    pci_dev_detection_t row = {0x1E7A, 0x7A1E, PCI_TYPE_AHCI, MAJOR_TYPE_KORVU, MINOR_TYPE_KORVU_ORGN, 2, nullptr};
    uint8_t buf[8];
    std::string out = capture_stdout([&] {
        EXPECT_EQ(pci_search(&row, nullptr, head), 3u);
        EXPECT_EQ(pci_rw_cfg(&head->adapter[0], buf, 4, 0, 1, 4), 3u);
    });
    EXPECT_EQ(head->num, 0);
    EXPECT_EQ(out, "cannot open " + missing + "\ncannot open " + missing + "\n");
}

TEST_F(FakeTreeTest, ConfigAccessFindsTheAdapterEntry)
{
    FakePciDevice a = device(pci_name(3), 0x1E7A, 0x7A1E, 0x100000);
    FakePciDevice b = device(pci_name(4), 0x1E7A, 0x7A1E, 0x110000);
    // A class value of its own makes the dword at offset 8 differ from the other device's, so the
    // read below shows which entry was opened.
    b.class_rev = 0x0101018F;
    fs.add(a);
    fs.add(b);
    pci_dev_table_t hba;
    memset(&hba, 0, sizeof(hba));
    hba.vendor_id = 0x1E7A;
    hba.device_id = 0x7A1E;
    // Bus 4 selects the second device; segment, device and function stay 0 from the memset. The
    // IDs alone would not do, since both devices share them.
    hba.bus = 4;

    uint8_t buf[16];
    memset(buf, 0xEE, sizeof(buf));
    // The fifth argument is 1 for a read and 0 for a write. A read length is rounded up to whole
    // dwords, so 6 bytes fill 8, and the caller's buffer must have room for that.
    EXPECT_EQ(pci_rw_cfg(&hba, buf, 6, 8, 1, 2), 0u);
    std::string img = read_file(fs.dev_file(b.name, "config"));
    EXPECT_EQ(std::string((char*)buf, 8), img.substr(8, 8)) << "6 bytes are read as two dwords";
    EXPECT_EQ(buf[8], 0xEE);

    uint32_t v = 0x12345610;
    // Of 0x12345610 only the low byte 0x10 is written, and the rest of the image must stay the
    // same.
    EXPECT_EQ(pci_rw_cfg(&hba, &v, 1, 0x0C, 0, 1), 0u);
    std::string want = img;
    want[0x0C] = 0x10;
    EXPECT_EQ(read_file(fs.dev_file(b.name, "config")), want);
    std::vector<uint8_t> a_img = FakeSysfs::config_image(a);
    EXPECT_EQ(read_file(fs.dev_file(a.name, "config")), std::string(a_img.begin(), a_img.end()))
        << "the other adapter is untouched";

    hba.bus = 9;  // no such entry: nothing read or written
    memset(buf, 0xEE, sizeof(buf));
    // The result is 0 here too, so it does not tell a caller that no entry matched; the untouched
    // buffer does.
    EXPECT_EQ(pci_rw_cfg(&hba, buf, 4, 0, 1, 4), 0u);
    EXPECT_EQ(buf[0], 0xEE);
}

// ---- one run per adapter ------------------------------------------------------------------

// The lock is an exclusive flock on the device's configuration file: a
// second program asking for it is told the adapter is busy until the first
// gives it back (or ends).  Each adapter is given back on its own.
TEST(LinuxPciLock, SecondProgramFindsTheAdapterBusy)
{
    TempDir dir;
    std::string config0 = dir.file("config0"), config1 = dir.file("config1");
    write_file(config0, std::string(256, '\0'));
    write_file(config1, std::string(256, '\0'));
    // Runs the lock call in a child process and passes its result back as the exit status, or -1
    // if the child did not exit normally. The child opens the file anew, and flock treats that as
    // a separate holder, so it conflicts with the parent's lock. A lock the child obtains ends
    // with the child.
    auto other_program_says = [&](const std::string& config) {
        pid_t pid = fork();
        // The child leaves through _exit, which skips the exit handlers and the flushing of stdio
        // buffers copied from the parent, so test output is not printed twice.
        if (pid == 0)
            _exit(tavit_adapter_lock(config.c_str(), "0000:03:00.0", 0));
        int st = 0;
        waitpid(pid, &st, 0);
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    };
    // Shows that the file is free at first and that the child's lock is gone once it has ended;
    // otherwise the parent's own attempt on the next line would fail.
    EXPECT_EQ(other_program_says(config0), 0);
    ASSERT_EQ(tavit_adapter_lock(config0.c_str(), "0000:03:00.0", 0), 0);
    ASSERT_EQ(tavit_adapter_lock(config1.c_str(), "0000:04:00.0", 1), 0);
    EXPECT_EQ(other_program_says(config0), 1);
    EXPECT_EQ(other_program_says(config1), 1);
    tavit_adapter_unlock(0);   // the first is given back, the second kept
    EXPECT_EQ(other_program_says(config0), 0);
    EXPECT_EQ(other_program_says(config1), 1);
    tavit_adapter_unlock(0);   // nothing held there any more: nothing happens
    // Index 7 was not locked in this test. Releasing it must do nothing, and above all must not
    // drop the lock held at index 1.
    tavit_adapter_unlock(7);
    EXPECT_EQ(other_program_says(config1), 1);
    tavit_adapter_unlock_all();
    EXPECT_EQ(other_program_says(config1), 0);
    // a file that cannot be opened is nothing to lock
    EXPECT_EQ(tavit_adapter_lock(dir.file("missing").c_str(), "0000:04:00.0", 2), 0);
    tavit_adapter_unlock_all();
}
