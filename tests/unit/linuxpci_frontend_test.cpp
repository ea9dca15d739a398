// Detection table, detection and selection over a fake tree, the SPI
// bring-up family table and register accessors, the chip-select choice, and
// the register services, driven in-process.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "family/family.h"
#include "flash/target.h"
#include "linuxpci_support.h"
#include "nor/nor.h"
#include "spi/spi.h"
#include "flash/device_ops.h"
#include "frontend/entry.h"

using namespace tavit_test;
using linuxpci_test::capture_stdout;
using linuxpci_test::FakeTreeTest;

// ---- detection table -------------------------------------------------------------------

TEST(LinuxPciDetect, TableRowsInOrder)
{
    // A zero vendor ID ends the table. The count is asserted because the checks below index rows
    // directly, up to the end row at 39.
    int rows = 0;
    while (g_pci_dev_detection_table[rows].vendor_id != 0) rows++;
    ASSERT_EQ(rows, 39);
    const pci_dev_detection_t& end = g_pci_dev_detection_table[39];
    EXPECT_EQ(end.device_id, 0);
    EXPECT_EQ(end.func, nullptr);

    // Sample rows that pin the position as well as the content: detection lists adapters in table
    // order, so moving a row can change adapter numbers.
    struct { int row; uint16_t ven, dev; uint8_t cls, major, minor, ports; } spot[] = {
        {0, 0x1E79, 0x7A01, PCI_TYPE_NVME, MAJOR_TYPE_HALMI, MINOR_TYPE_HALMI_ORGN, 2},
        {1, 0x1E7A, 0x7A01, PCI_TYPE_NVME, MAJOR_TYPE_HALMI, MINOR_TYPE_HALMI_ORGN, 2},
        {3, 0x1F52, 0x7A03, PCI_TYPE_NVME, MAJOR_TYPE_HALMI, MINOR_TYPE_HALMI_ORGN, 2},
        {5, 0x1E7A, 0x7A05, PCI_TYPE_RAID, MAJOR_TYPE_LUSKA, MINOR_TYPE_LUSKA_ORGN, 4},
        {6, 0x1E7A, 0x7A06, PCI_TYPE_RAID, MAJOR_TYPE_LUSKA, MINOR_TYPE_LUSKA_ORGN, 8},
        {10, 0x1E7A, 0x7A0A, PCI_TYPE_RAID, MAJOR_TYPE_SOVRA, MINOR_TYPE_SOVRA_ORGN, 16},
        {11, 0x1E7A, 0x7A0B, PCI_TYPE_RAID, MAJOR_TYPE_SOVRA, MINOR_TYPE_SOVRA_ORGN, 8},
        {15, 0x1E7A, 0x7A0F, PCI_TYPE_AHCI, MAJOR_TYPE_KORVU, MINOR_TYPE_KORVU_PLUS, 2},
        {16, 0x1E7A, 0x7A10, PCI_TYPE_AHCI, MAJOR_TYPE_KORVU, MINOR_TYPE_KORVU_PLUS, 4},
        {21, 0x1E7A, 0x7A15, PCI_TYPE_AHCI, MAJOR_TYPE_KORVU, MINOR_TYPE_KORVU_LITE, 2},
        {26, 0x1E7A, 0x7A1A, PCI_TYPE_IDE, MAJOR_TYPE_KORVU, MINOR_TYPE_KORVU_LITE, 2},
        {28, 0x1E7A, 0x7A1C, PCI_TYPE_RAID, MAJOR_TYPE_KORVU, MINOR_TYPE_KORVU_LITE, 2},
        {30, 0x1E7A, 0x7A1E, PCI_TYPE_AHCI, MAJOR_TYPE_KORVU, MINOR_TYPE_KORVU_ORGN, 2},
        {38, 0x1E7A, 0x7A26, PCI_TYPE_AHCI, MAJOR_TYPE_KORVU, MINOR_TYPE_KORVU_ORGN, 2},
    };
    for (auto& s : spot) {
        const pci_dev_detection_t& r = g_pci_dev_detection_table[s.row];
        SCOPED_TRACE(s.row);
        EXPECT_EQ(r.vendor_id, s.ven);
        EXPECT_EQ(r.device_id, s.dev);
        EXPECT_EQ(r.class_type, s.cls);
        EXPECT_EQ(r.project_major_type, s.major);
        EXPECT_EQ(r.project_minor_type, s.minor);
        EXPECT_EQ(r.port_num, s.ports);
    }
    for (int i = 0; i < 39; i++) {
        // The bring-up function goes by row, not by family: rows 5 and 6 are both
        // MAJOR_TYPE_LUSKA, yet row 5 has the luska function and row 6 the common one.
        init_func_t want = i < 6 ? zv_ctl_luska_itf_initialize : zv_ctl_itf_initialize;
        EXPECT_EQ(g_pci_dev_detection_table[i].func, want) << i;
        // From row 2 on the device ID is 0x7A00 plus the row, so row 19 is 0x7A13 and row 30 is
        // 0x7A1E. Rows 0 and 1 share 0x7A01 and differ in the vendor.
        if (i >= 2) EXPECT_EQ(g_pci_dev_detection_table[i].device_id, 0x7A00 + i) << i;
    }
}

// ---- detection and selection ---------------------------------------------------------------

class LinuxPciSelect : public FakeTreeTest {
protected:
    // Row-19 controllers on buses 1 and 2, a row-30 controller on bus 3 (added first).
    void three_adapters()
    {
        // The highest bus goes in first, so that a result in order of insertion would differ from
        // the expected one.
        FakePciDevice c = device(pci_name(3), 0x1E7A, 0x7A1E, 0x120000);
        c.subdevice = 0x0030;
        fs.add(c);
        FakePciDevice a = device(pci_name(1), 0x1E7A, 0x7A13, 0x100000);
        a.subdevice = 0x0019;
        FakePciDevice b = device(pci_name(2), 0x1E7A, 0x7A13, 0x110000);
        b.subdevice = 0x0119;
        b.subvendor = 0x2222;
        fs.add(a);
        fs.add(b);
    }
    // The register services skip the flash bring-up; these runs need no chip.
    void service_only() { set_bit(ZV_CMD_PARAMETERS_MEMORY_READ); }
    // Bus numbers in the order detection stored the adapters; each test puts its devices on
    // different buses, so they identify the devices.
    std::vector<uint16_t> buses()
    {
        std::vector<uint16_t> v;
        for (int i = 0; i < head->num; i++) v.push_back(head->adapter[i].bus);
        return v;
    }
};

TEST_F(LinuxPciSelect, AdaptersInTableOrderThenAddressOrder)
{
    three_adapters();
    service_only();
    set_bit(ZV_CMD_PARAMETERS_LIST_PCI_DEVICES);
    std::string out = capture_stdout([&] { EXPECT_EQ(zv_detect_and_run(head), 0u); });
    // within a row by PCI address, whatever the directory's order
    EXPECT_EQ(buses(), (std::vector<uint16_t>{1, 2, 3}));
    {
        // The subsystem IDs and the bus of the expected text come from the stored adapter, so this
        // part checks the format while the bus list above checks the order.
        const pci_dev_table_t& a0 = head->adapter[0];
        char first[160];
        snprintf(first, sizeof(first),
                 "00. Ven:DevID=1e7a:7a13 SubVen:DevID=%04x:%04x ClassCode=1060101 4 ports\n    [Bus=%X, Dev=0, Fun=0]",
                 a0.subvendor_id, a0.subdevice_id, a0.bus);
        // rfind with position 0 matches at the start of the output or not at all.
        EXPECT_EQ(out.rfind(first, 0), 0u) << out;
        // The leading bracket closes the entry of adapter 1: the listing puts no line break
        // between one adapter's location and the next adapter's number.
        EXPECT_NE(out.find("]02. Ven:DevID=1e7a:7a1e SubVen:DevID=1e7a:0030 ClassCode=1060101 2 ports\n    [Bus=3, Dev=0, "
                           "Fun=0]No detected any Flash Chip,\n"),
                  std::string::npos)
            << out;
    }
}

TEST_F(LinuxPciSelect, IdFiltersRestrictTheRows)
{
    fs.add(device(pci_name(1), 0x1E79, 0x7A01, 0x100000, 2));
    fs.add(device(pci_name(2), 0x1E7A, 0x7A01, 0x110000, 2));
    fs.add(device(pci_name(3), 0x1E7A, 0x7A1E, 0x120000));
    FakePciDevice sub = device(pci_name(4), 0x1E7A, 0x7A1F, 0x130000);
    sub.subvendor = 0x3333;
    sub.subdevice = 0x4444;
    fs.add(sub);
    struct Case { unsigned bit; uint16_t value; std::vector<uint16_t> buses; };
    // Device ID 0x7A01 finds two adapters because two rows carry it under different vendors. For
    // the subsystem filters 0xFFFF matches everything: the device on bus 4 has 0x3333 and 0x4444
    // and is still listed.
    Case cases[] = {
        {ZV_CMD_PARAMETERS_CHECKING_VENDOR_ID, 0x1E79, {1}},
        {ZV_CMD_PARAMETERS_CHECKING_DEVICE_ID, 0x7A01, {1, 2}},
        {ZV_CMD_PARAMETERS_CHECKING_DEVICE_ID, 0x7A1F, {4}},
        {ZV_CMD_PARAMETERS_CHECKING_SUB_VENDOR_ID, 0xFFFF, {1, 2, 3, 4}},
        {ZV_CMD_PARAMETERS_CHECKING_SUB_VENDOR_ID, 0x3333, {4}},
        {ZV_CMD_PARAMETERS_CHECKING_SUB_DEVICE_ID, 0x0001, {1, 2, 3}},
        {ZV_CMD_PARAMETERS_CHECKING_SUB_DEVICE_ID, 0xFFFF, {1, 2, 3, 4}},
    };
    for (auto& c : cases) {
        // The mappings of the previous case must go before the context is cleared, since clearing
        // wipes the addresses needed to unmap them. On the first pass num is 0 and there is
        // nothing to release.
        if (head->num) unmap_pci_bar(head);
        // set_bit adds to the settings, so without this the filter of the previous case would stay
        // active and narrow the next result.
        memset(head, 0, ZV_CONTEXT_SIZE);
        service_only();
        set_bit(ZV_CMD_PARAMETERS_LIST_PCI_DEVICES);
        set_bit(c.bit);
        // All four ID fields get the same value; the bit set above decides which of them is
        // compared.
        head->cmd.para_cvid = head->cmd.para_cdid = head->cmd.para_csvid = head->cmd.para_csdid = c.value;
        capture_stdout([&] { zv_detect_and_run(head); });
        EXPECT_EQ(buses(), c.buses) << "bit " << c.bit << " value " << std::hex << c.value;
    }
}

TEST_F(LinuxPciSelect, NoAdapterOrAdapterIdBeyondTheLast)
{
    service_only();
    std::string none = capture_stdout([&] { EXPECT_EQ(zv_detect_and_run(head), 3u); });
    fs.add(device(pci_name(1), 0x1E7A, 0x7A1E, 0x100000));
    memset(head, 0, ZV_CONTEXT_SIZE);
    service_only();
    set_bit(ZV_CMD_PARAMETERS_ADAPTER_ID);
    // With one adapter the valid indexes run from 0 to 0, so 1 is the first beyond the end.
    head->cmd.para_adid = 1;
    std::string beyond = capture_stdout([&] { EXPECT_EQ(zv_detect_and_run(head), 3u); });
    // Detection itself succeeded and counted the adapter; it is the selection that fails, with the
    // same status 3 as an empty tree.
    EXPECT_EQ(head->num, 1);
    EXPECT_EQ(head->adapter[0].tar_cs_ptr, nullptr) << "no command ran";
    {
        EXPECT_EQ(none, "\nNo Adapter Found.\n");
        EXPECT_EQ(beyond, "\nNo Adapter Found.\nThere is no adapter 1: 1 adapter(s) found, -adid takes 0 to 0 or ALL.\n");
    }
}

TEST_F(LinuxPciSelect, AdapterIdAndAllChooseTheAdapters)
{
    three_adapters();
    // -adid 1: only adapter 1 gets its chip select chosen and runs (the
    // command then finds no chip there: status 5).
    service_only();
    set_bit(ZV_CMD_PARAMETERS_ADAPTER_ID);
    head->cmd.para_adid = 1;
    std::string one = capture_stdout([&] { EXPECT_EQ(zv_detect_and_run(head), 5u); });
    // tar_cs_ptr is set when an adapter's chip select is chosen, so a null pointer shows that the
    // adapter was skipped. The chosen tar[1] is the cs1 of the printed text.
    EXPECT_EQ(head->adapter[0].tar_cs_ptr, nullptr);
    EXPECT_EQ(head->adapter[1].tar_cs_ptr, &head->adapter[1].tar[1]);
    EXPECT_EQ(head->adapter[2].tar_cs_ptr, nullptr);
    {
        char want[160];
        const pci_dev_table_t& a = head->adapter[1];
        snprintf(want, sizeof(want),
                 "1. Ven:DevID=1e7a:7a13 SubVen:DevID=%04x:%04x => Bus=%x, Dev=0, Fun=0, cs1 no flash chip identified\n",
                 a.subvendor_id, a.subdevice_id, a.bus);
        EXPECT_EQ(one.rfind(want, 0), 0u) << one;  // then whatever the command prints
    }

    // -adid ALL: every adapter, in order.
    unmap_pci_bar(head);
    memset(head, 0, ZV_CONTEXT_SIZE);
    service_only();
    // ALL is passed as two settings: the adapter option itself and the flag that widens it to
    // every adapter.
    set_bit(ZV_CMD_PARAMETERS_ADAPTER_ID);
    set_bit(ZV_CMD_PARAMETERS_ALL_ADAPTERS);
    // The status is 5 as for a single adapter; a missing chip on one adapter does not keep the
    // later ones from being tried.
    std::string all = capture_stdout([&] { EXPECT_EQ(zv_detect_and_run(head), 5u); });
    for (int i = 0; i < 3; i++) EXPECT_EQ(head->adapter[i].tar_cs_ptr, &head->adapter[i].tar[1]) << i;
    {
        size_t p0 = all.find("0. Ven"), p1 = all.find("1. Ven"), p2 = all.find("2. Ven:DevID=1e7a:7a1e");
        EXPECT_NE(p0, std::string::npos);
        EXPECT_LT(p0, p1);
        EXPECT_LT(p1, p2);
        EXPECT_EQ(all.find("The total of Adapter"), std::string::npos);
    }
}

TEST_F(LinuxPciSelect, ThirtyTwoAdaptersAtMost)
{
    // 36 devices in two table rows: 20 of the first fill slots 0 to 19, then 12 of the 16 others
    // reach the limit of 32. The limit is thus hit in the middle of a row.
    for (unsigned i = 0; i < 20; i++) fs.add(device(pci_name(i + 1), 0x1E7A, 0x7A13, 0x100000 + 0x10000 * i));
    for (unsigned i = 20; i < 36; i++) fs.add(device(pci_name(i + 1), 0x1E7A, 0x7A1E, 0x100000 + 0x10000 * i));
    service_only();
    set_bit(ZV_CMD_PARAMETERS_LIST_PCI_DEVICES);
    capture_stdout([&] { zv_detect_and_run(head); });
    EXPECT_EQ(head->num, 32);
    EXPECT_EQ(head->adapter[19].device_id, 0x7A13);
    EXPECT_EQ(head->adapter[31].device_id, 0x7A1E);
    // The slot after the last must still read zero: the surplus devices are dropped, not stored
    // past the limit.
    EXPECT_EQ(head->adapter[32].device_id, 0);
}

// ---- bring-up family table and register accessors -----------------------------------------

namespace {

// Six zeroed buffers play the BARs of one adapter. Each has 0x20000 bytes, enough for the highest
// register used here, 0x1C804. The adapter borrows the pointers, so this object must outlive its
// use.
struct Bars {
    std::vector<std::vector<uint8_t>> mem;
    Bars() : mem(6, std::vector<uint8_t>(0x20000, 0)) {}
    // Pointer and length are set together: the register services check a range against reg[].len
    // before they touch the memory behind bar[].
    void attach(pci_dev_table_t& hba)
    {
        for (int i = 0; i < 6; i++) {
            hba.bar[i] = mem[i].data();
            hba.reg[i].len = mem[i].size();
        }
    }
    uint32_t at(int bar, uint32_t off) const
    {
        // Copying the bytes avoids an aligned-access assumption on the byte buffer. The value
        // comes out in host byte order.
        uint32_t v;
        memcpy(&v, &mem[bar][off], 4);
        return v;
    }
};

// The context is a zeroed block of ZV_CONTEXT_SIZE bytes with the header at its start. hba()
// stores the address of that block in the adapter, so a copied Ctx would hold an adapter that
// still points into the first one.
struct Ctx {
    std::vector<uint8_t> raw = std::vector<uint8_t>(ZV_CONTEXT_SIZE, 0);
    pci_dev_header_t* head() { return reinterpret_cast<pci_dev_header_t*>(raw.data()); }
    pci_dev_table_t& hba(uint8_t major, uint8_t minor = 0)
    {
        pci_dev_table_t& h = head()->adapter[0];
        // The routines under test receive just the adapter; this link leads them back to the
        // command settings in the header.
        h.upper_ptr = head();
        h.major_type = major;
        h.minor_type = minor;
        return h;
    }
};

}  // namespace

TEST(LinuxPciBringUp, FamilyTableChoosesBarsAndAccessors)
{
    // reg_bar is the BAR that holds the registers, win_bar the one for the mapped window, with -1
    // for a family that has none. MAJOR_TYPE_PIRTA shares the korvu accessors.
    struct { uint8_t major; int reg_bar; int win_bar; read_mem_func_t rd; write_mem_func_t wr; } cases[] = {
        {MAJOR_TYPE_KORVU, 5, -1, korvu_read_spi_reg, korvu_write_spi_reg},
        {MAJOR_TYPE_PIRTA, 5, -1, korvu_read_spi_reg, korvu_write_spi_reg},
        {MAJOR_TYPE_SOVRA, 0, -1, sovra_read_spi_reg, sovra_write_spi_reg},
        {MAJOR_TYPE_LUSKA, 2, 0, luska_read_spi_reg, luska_write_spi_reg},
        {MAJOR_TYPE_HALMI, 2, -1, halmi_read_spi_reg, halmi_write_spi_reg},
    };
    for (auto& c : cases) {
        SCOPED_TRACE((int)c.major);
        Ctx ctx;
        Bars bars;
        pci_dev_table_t& h = ctx.hba(c.major);
        bars.attach(h);
        // Selecting a register service makes the bring-up fill in the table without probing for a
        // chip, so this test needs no answers from a flash device.
        ctx.head()->cmd.settings_low = 1u << ZV_CMD_PARAMETERS_PCICFG_WRITE;
        std::string out = capture_stdout([&] { EXPECT_EQ(zv_ctl_itf_initialize(&h), 0); });
        EXPECT_EQ(h.registers_bar, h.bar[c.reg_bar]);
        EXPECT_EQ(h.mapping_win_bar, c.win_bar < 0 ? nullptr : h.bar[c.win_bar]);
        // The functions go into chip select 1 for each of these families; slot 0 must stay empty,
        // as checked at the end.
        const target_interface_structure_t& t = h.tar[1];
        EXPECT_EQ(t.tar_read_mm_fun, c.rd);
        EXPECT_EQ(t.tar_write_mm_fun, c.wr);
        EXPECT_EQ(t.dev_init, spi_init);
        EXPECT_EQ(t.dev_shutdown, spi_shutdown);
        EXPECT_EQ(t.dev_sect_erase, spi_sect_erase);
        EXPECT_EQ(t.dev_block_erase, spi_block_erase);
        EXPECT_EQ(t.dev_chip_erase, spi_chip_erase);
        EXPECT_EQ(t.dev_read_buf, spi_read_buf);
        EXPECT_EQ(t.dev_erase_buf, spi_erase_buf);
        EXPECT_EQ(t.dev_write_buf, spi_write_buf);
        EXPECT_EQ(t.dev_dump_info, spi_dev_info);
        EXPECT_EQ(h.tar_cs_ptr, nullptr) << "a register service leaves the flash alone";
        EXPECT_EQ(out, "");
        EXPECT_EQ(h.tar[0].dev_init, nullptr);
    }
}

TEST(LinuxPciBringUp, FamiliesWithoutSpiEngine)
{
    for (uint8_t major : {(uint8_t)MAJOR_TYPE_OTHERS, (uint8_t)MAJOR_TYPE_DREMI, (uint8_t)7}) {
        Ctx ctx;
        Bars bars;
        pci_dev_table_t& h = ctx.hba(major);
        bars.attach(h);
        // Stale pointers are planted first, so the null checks prove that a failed bring-up clears
        // them and not merely that it leaves them unset.
        h.registers_bar = h.bar[1];
        h.mapping_win_bar = h.bar[1];
        h.tar[1].dev_init = spi_init;
        h.tar[1].tar_read_mm_fun = korvu_read_spi_reg;
        EXPECT_EQ(zv_ctl_itf_initialize(&h), -1);
        EXPECT_EQ(h.registers_bar, nullptr);
        EXPECT_EQ(h.mapping_win_bar, nullptr);
        EXPECT_EQ(h.tar[1].dev_init, nullptr);
        EXPECT_EQ(h.tar[1].tar_read_mm_fun, nullptr);
    }
}

TEST(LinuxPciBringUp, NoChipClearsTheChipSelect)
{
    // The weak or real spi_init finds nothing in zeroed registers.
    for (uint8_t major : {(uint8_t)MAJOR_TYPE_KORVU, (uint8_t)MAJOR_TYPE_HALMI}) {
        // No service is selected here, so the bring-up goes on to probe and finds only zeros.
        Ctx ctx;
        Bars bars;
        pci_dev_table_t& h = ctx.hba(major);
        bars.attach(h);
        std::string out = capture_stdout([&] { zv_ctl_itf_initialize(&h); });
        EXPECT_EQ(h.tar_cs_ptr, nullptr);
        EXPECT_EQ(h.tar[1].dev_identify_ptr, nullptr);
        bool msg = out.find("\nNo found any SPI Flash dev...1872\n") != std::string::npos;
        // A missing chip is reported for MAJOR_TYPE_KORVU, while MAJOR_TYPE_HALMI stays silent
        // about it.
        EXPECT_EQ(msg, major != MAJOR_TYPE_HALMI) << out;
    }
    // An unmapped register BAR: no register access at all, and said so.
    Ctx ctx;
    // No buffers are attached this time, so every bar[] is null. The bring-up still returns 0, so
    // callers must look at tar_cs_ptr to learn whether a chip is there.
    pci_dev_table_t& h = ctx.hba(MAJOR_TYPE_KORVU);
    std::string out = capture_stdout([&] { EXPECT_EQ(zv_ctl_itf_initialize(&h), 0); });
    EXPECT_EQ(h.registers_bar, nullptr);
    EXPECT_EQ(h.tar_cs_ptr, nullptr);
    
        EXPECT_EQ(out, "The register BAR 5 of this adapter is not mapped.\n\nNo found any SPI Flash dev...1872\n");
}

TEST(LinuxPciBringUp, RegisterAccessorsReachTheEngine)
{
    // data_off is where engine register 0x04 appears in the BAR. The korvu accessors go through an
    // address register at 0xA8 and a data register at 0xAC; window is the address expected there,
    // and 0 marks direct access. For MAJOR_TYPE_SOVRA that is 0x1C800 + 4 = 0x1C804. The lite
    // minor type drops the 0x06000000 base for MAJOR_TYPE_KORVU but not for MAJOR_TYPE_PIRTA.
    struct { uint8_t major, minor; int bar; uint32_t data_off; uint32_t window; } cases[] = {
        {MAJOR_TYPE_KORVU, MINOR_TYPE_KORVU_ORGN, 5, 0xAC, 0x06000004},
        {MAJOR_TYPE_KORVU, MINOR_TYPE_KORVU_PLUS, 5, 0xAC, 0x06000004},
        {MAJOR_TYPE_KORVU, MINOR_TYPE_KORVU_LITE, 5, 0xAC, 0x00000004},
        {MAJOR_TYPE_PIRTA, MINOR_TYPE_KORVU_LITE, 5, 0xAC, 0x06000004},
        {MAJOR_TYPE_SOVRA, 0, 0, 0x1C804, 0},
        {MAJOR_TYPE_LUSKA, 0, 2, 0xC804, 0},
        {MAJOR_TYPE_HALMI, 0, 2, 0x4, 0},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.major) + "/" + std::to_string(c.minor));
        Ctx ctx;
        Bars bars;
        pci_dev_table_t& h = ctx.hba(c.major, c.minor);
        bars.attach(h);
        // A register service again, so that no probe has written to the registers before the
        // accessors are tried.
        ctx.head()->cmd.settings_low = 1u << ZV_CMD_PARAMETERS_MEMORY_WRITE;
        zv_ctl_itf_initialize(&h);
        target_interface_structure_t& t = h.tar[1];
        t.tar_write_mm_fun(&h, 0x04, 0xA1B2C3D4);
        EXPECT_EQ(bars.at(c.bar, c.data_off), 0xA1B2C3D4u);
        if (c.window) EXPECT_EQ(bars.at(c.bar, 0xA8), c.window);
        // A new pattern replaces the value just written, so the read must come from the register.
        // Four equal bytes read the same in either byte order.
        memset(&bars.mem[c.bar][c.data_off], 0x5A, 4);
        // Clearing the low byte turns 0x06000004 into 0x06000000, so the check below passes only
        // if the read sets the address again by itself.
        bars.mem[c.bar][0xA8] = 0;
        EXPECT_EQ(t.tar_read_mm_fun(&h, 0x04), 0x5A5A5A5Au);
        if (c.window) EXPECT_EQ(bars.at(c.bar, 0xA8), c.window);
    }
    Ctx ctx;
    Bars bars;
    pci_dev_table_t& h = ctx.hba(MAJOR_TYPE_KORVU, MINOR_TYPE_KORVU_LITE);
    bars.attach(h);
    // Set by hand because this part does not run the bring-up, which would otherwise choose the
    // register BAR.
    h.registers_bar = h.bar[5];
    korvu_write_ahb_reg(&h, 0x30, 0x77);
    // This accessor uses the base 0x02000000 even with the lite minor type, whose engine registers
    // have base 0.
    EXPECT_EQ(bars.at(5, 0xA8), 0x02000030u);
    EXPECT_EQ(bars.at(5, 0xAC), 0x77u);
}

TEST(LinuxPciBringUp, DefaultChipSelectAndFlashSize)
{
    Ctx ctx;
    // Without an option the family decides: MAJOR_TYPE_LUSKA defaults to chip select 0,
    // MAJOR_TYPE_KORVU to 1.
    pci_dev_table_t& h = ctx.hba(MAJOR_TYPE_LUSKA);
    EXPECT_EQ(zv_get_default_flash_st(&h), &h.tar[0]);
    // Drops the earlier choice so the second family starts with none.
    h.tar_cs_ptr = nullptr;
    h.major_type = MAJOR_TYPE_KORVU;
    EXPECT_EQ(zv_get_default_flash_st(&h), &h.tar[1]);
    // No chip has been identified on that chip select, and the size is then 0 rather than an
    // error.
    EXPECT_EQ(zv_get_flash_sz(&h), 0u);

    // An explicit chip select overrides the family default, here 0 in place of 1, and the choice
    // is also stored in the adapter.
    ctx.head()->cmd.settings_low = 1u << ZV_CMD_PARAMETERS_CHIP_SELSCT_ID;
    ctx.head()->cmd.para_csid = 0;
    EXPECT_EQ(zv_get_default_flash_st(&h), &h.tar[0]);
    EXPECT_EQ(h.tar_cs_ptr, &h.tar[0]);

    nor_flash_info_t nor;
    memset(&nor, 0, sizeof(nor));
    nor.size = 0x200000;
    // dev_type tells which structure dev_identify_ptr points to, so the two must be set as a pair.
    // The size is read from the NOR or the SPI structure accordingly.
    h.tar[0].dev_type = DEVICE_ITEM_NORFLASH;
    h.tar[0].dev_identify_ptr = &nor;
    EXPECT_EQ(zv_get_flash_sz(&h), 0x200000u);

    spi_flash_info_t spi;
    memset(&spi, 0, sizeof(spi));
    spi.size = 0x1000000;
    h.tar[1].dev_type = DEVICE_ITEM_SPIFLASH;
    h.tar[1].dev_identify_ptr = &spi;
    // The option is read anew on each call, so the size now comes from chip select 1.
    ctx.head()->cmd.para_csid = 1;
    EXPECT_EQ(zv_get_flash_sz(&h), 0x1000000u);
    // An unknown device type gives size 0 although the pointer is still set.
    h.tar[1].dev_type = DEVICE_ITEM_MAX;
    EXPECT_EQ(zv_get_flash_sz(&h), 0u);
}

// ---- register services --------------------------------------------------------------------

class LinuxPciRegsvc : public ::testing::Test {
protected:
    Ctx ctx;
    Bars bars;
    pci_dev_table_t* h = nullptr;
    void SetUp() override
    {
        h = &ctx.hba(MAJOR_TYPE_KORVU, MINOR_TYPE_KORVU_ORGN);
        bars.attach(*h);
        // The difference in size matters: a write past 0x4000 would still land in the buffer,
        // where comparing the whole buffer reveals it.
        h->reg[5].len = 0x4000;  // a 16 KiB register BAR inside a larger buffer
        h->registers_bar = h->bar[5];
        // Neighbouring bytes differ by 3, so a shifted or swapped access shows up. The bytes from
        // 0x100 are 01 04 07 0A, which read as 0x0A070401.
        for (size_t i = 0; i < bars.mem[5].size(); i++) bars.mem[5][i] = (uint8_t)(i * 3 + 1);
    }
    // Assigns the whole word, so exactly one service is selected and the previous one is dropped.
    void mode(unsigned bit) { ctx.head()->cmd.settings_low = 1u << bit; }
};

TEST_F(LinuxPciRegsvc, BarWriteStoresOneAccessOfTheWidth)
{
    mode(ZV_CMD_PARAMETERS_MEMORY_WRITE);
    // The whole BAR is compared with a patched copy, which also catches bytes written beside the
    // target.
    std::vector<uint8_t> before = bars.mem[5];
    // Width 2 stores the low half of the value, 0x5678, low byte first.
    zv_access_bar_mem(h, 2, 0x20, 0x12345678);
    std::vector<uint8_t> want = before;
    want[0x20] = 0x78;
    want[0x21] = 0x56;
    EXPECT_EQ(bars.mem[5], want);
    zv_access_bar_mem(h, 1, 0x3FFF, 0xAB);
    // 0x3FFC + 4 is exactly the BAR length, the last place where a four-byte access fits. It also
    // replaces the 0xAB written just before.
    zv_access_bar_mem(h, 4, 0x3FFC, 0xCAFEF00D);
    want[0x3FFF] = 0xAB;
    want[0x3FFC] = 0x0D;
    want[0x3FFD] = 0xF0;
    want[0x3FFE] = 0xFE;
    want[0x3FFF] = 0xCA;
    EXPECT_EQ(bars.mem[5], want);
}

TEST_F(LinuxPciRegsvc, BarAccessOutsideTheBarIsRefused)
{
    std::vector<uint8_t> before = bars.mem[5];
    std::string out = capture_stdout([&] {
        mode(ZV_CMD_PARAMETERS_MEMORY_WRITE);
        zv_access_bar_mem(h, 4, 0x4000, 0x11111111);
        // The first byte is inside the BAR and the second is not; the check must cover the whole
        // access.
        zv_access_bar_mem(h, 2, 0x3FFF, 0x1111);
        // For a read the last argument is a length in bytes, not a value: 0x3FF0 with 0x20 bytes
        // would end at 0x400F.
        mode(ZV_CMD_PARAMETERS_MEMORY_READ);
        zv_access_bar_mem(h, 4, 0x100000, 16);
        zv_access_bar_mem(h, 4, 0x3FF0, 0x20);
        // 0x2000 bytes would fit in the BAR, so this is refused by the 4K limit alone.
        zv_access_bar_mem(h, 1, 0, 0x2000);
        // A width of 3 is refused in both modes, each with its own message.
        zv_access_bar_mem(h, 3, 0, 4);
        mode(ZV_CMD_PARAMETERS_MEMORY_WRITE);
        zv_access_bar_mem(h, 3, 0, 4);
    });
    EXPECT_EQ(bars.mem[5], before);
    
        EXPECT_EQ(out,
                  "\nThe range 0x4000-0x4003 is outside the register BAR 5 (0x4000 bytes).\n"
                  "\nThe range 0x3fff-0x4000 is outside the register BAR 5 (0x4000 bytes).\n"
                  "\nThe range 0x100000-0x10000f is outside the register BAR 5 (0x4000 bytes).\n"
                  "\nThe range 0x3ff0-0x400f is outside the register BAR 5 (0x4000 bytes).\n"
                  "\nMaximum read size is 4K.\n"
                  "\nNo support this type...2230\n"
                  "\nNo support this type...2250\n");

    // Without a register BAR both modes must stop before they form an address.
    h->registers_bar = nullptr;
    out = capture_stdout([&] {
        zv_access_bar_mem(h, 4, 0, 4);
        mode(ZV_CMD_PARAMETERS_MEMORY_READ);
        zv_access_bar_mem(h, 4, 0, 4);
    });
    
        EXPECT_EQ(out, "\nNo register BAR is mapped on this adapter.\n\nNo register BAR is mapped on this adapter.\n");
}

TEST_F(LinuxPciRegsvc, BarReadDumpsTheRegisters)
{
    mode(ZV_CMD_PARAMETERS_MEMORY_READ);
    std::string out = capture_stdout([&] { zv_access_bar_mem(h, 4, 0x100, 0x10); });
    char line[64];
    // The expected values are read back from the buffer, so the test depends on the layout of the
    // dump and not on the fill pattern.
    snprintf(line, sizeof(line), "0x00000100    %08X %08X %08X %08X ", bars.at(5, 0x100), bars.at(5, 0x104),
             bars.at(5, 0x108), bars.at(5, 0x10C));
    EXPECT_NE(out.find("              03020100 07060504 0B0A0908 0F0E0D0C 0123456789ABCDEF\n"), std::string::npos)
        << out;
    EXPECT_NE(out.find(line), std::string::npos) << out;
    // With width 2 the four bytes F5 F8 FB FE at the end of the BAR print as F8F5 and FEFB, the
    // lower address first.
    out = capture_stdout([&] { zv_access_bar_mem(h, 2, 0x3FFC, 4); });
    snprintf(line, sizeof(line), "0x00003FFC    %04X %04X ", bars.at(5, 0x3FFC) & 0xFFFF, bars.at(5, 0x3FFC) >> 16);
    EXPECT_NE(out.find(line), std::string::npos) << out;
}

class LinuxPciCfgService : public FakeTreeTest {};

TEST_F(LinuxPciCfgService, ConfigWriteAndRead)
{
    FakePciDevice d = device(pci_name(6), 0x1E7A, 0x7A1E, 0x100000);
    fs.add(d);
    set_bit(ZV_CMD_PARAMETERS_PCICFG_WRITE);
    // A copy of row 30, the entry for device 0x7A1E. Searching with it directly fills in the
    // adapter without running a bring-up or a command.
    pci_dev_detection_t row = g_pci_dev_detection_table[30];
    pci_search(&row, nullptr, head);
    ASSERT_EQ(head->num, 1);
    pci_dev_table_t* h = &head->adapter[0];
    // Configuration writes end up in the device's config file, so comparing the whole file shows
    // both the intended change and any other.
    std::string before = read_file(fs.dev_file(d.name, "config"));

    zv_access_pcicfg_mem(h, 1, 0x0C, 0x10);
    std::string want = before;
    want[0x0C] = 0x10;
    EXPECT_EQ(read_file(fs.dev_file(d.name, "config")), want);
    // As with the BAR service, width 2 keeps the low 16 bits: 0x78 goes to offset 4 and 0x56 to
    // offset 5.
    zv_access_pcicfg_mem(h, 2, 0x04, 0x12345678);
    want[0x04] = 0x78;
    want[0x05] = 0x56;
    EXPECT_EQ(read_file(fs.dev_file(d.name, "config")), want);
    // An offset past 16 bits would wrap to another register: refused.
    std::string out = capture_stdout([&] { zv_access_pcicfg_mem(h, 1, 0x1000C, 0x77); });
    EXPECT_EQ(read_file(fs.dev_file(d.name, "config")), want);
    EXPECT_EQ(out, "\nThe configuration offset 0x1000c is out of range.\n");

    // Assigned rather than added, so the write service is off and the last argument of the same
    // call becomes a length.
    head->cmd.settings_low = 1u << ZV_CMD_PARAMETERS_PCICFG_READ;
    out = capture_stdout([&] { zv_access_pcicfg_mem(h, 4, 0, 0x40); });
    EXPECT_NE(out.find("              03020100 07060504 0B0A0908 0F0E0D0C 0123456789ABCDEF\n"), std::string::npos);
    char line[64];
    auto dw = [&](size_t o) {
        uint32_t v = 0;
        // The cast to uint8_t comes first because char may be signed: a byte such as 0xF0 would
        // otherwise be extended and set all the higher bits of the result.
        for (int k = 0; k < 4; k++) v |= (uint32_t)(uint8_t)want[o + k] << (8 * k);
        return v;
    };
    snprintf(line, sizeof(line), "0x00000000    %08X %08X %08X %08X ", dw(0), dw(4), dw(8), dw(12));
    EXPECT_NE(out.find(line), std::string::npos) << out;
    // 0x40 bytes make four rows of 16, and 0x30 is the last. Checking the first and last row
    // covers both ends of the dump.
    snprintf(line, sizeof(line), "0x00000030    %08X %08X %08X %08X ", dw(0x30), dw(0x34), dw(0x38), dw(0x3C));
    EXPECT_NE(out.find(line), std::string::npos) << out;
    // 0x401 is one byte above the limit of 0x400.
    out = capture_stdout([&] { zv_access_pcicfg_mem(h, 1, 0, 0x401); });
    EXPECT_EQ(out, "\nMaximum read size is 1K.\n");
}
