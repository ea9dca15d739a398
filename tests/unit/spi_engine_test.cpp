// SPI command engine: command words of both formats, register map per
// family, busy budgets and the timeout messages.
#include "spi_fake.h"

using namespace spi_test;

namespace {

struct Family {
    const char* name;
    uint8_t major;
    uint8_t minor;
};

const Family kFamilies[] = {
    {"KORVU", MAJOR_TYPE_KORVU, MINOR_TYPE_KORVU_ORGN},
    {"KORVU_LITE", MAJOR_TYPE_KORVU, MINOR_TYPE_KORVU_LITE},
    {"PIRTA", MAJOR_TYPE_PIRTA, MINOR_TYPE_PIRTA_ORGN},
    {"HALMI", MAJOR_TYPE_HALMI, MINOR_TYPE_HALMI_ORGN},
    {"SOVRA", MAJOR_TYPE_SOVRA, MINOR_TYPE_SOVRA_ORGN},
    {"LUSKA", MAJOR_TYPE_LUSKA, MINOR_TYPE_LUSKA_ORGN},
};

// A W25Q80-like entry; WRSR is 0x31 so that the status write is told apart
// from the write enable and status read.
spi_flash_info_t& chip(Rig& rig)
{
    spi_flash_info_t& e = rig.list.add({0xEF, 0x40, 0x14}, 0x100000);
    e.cmds_set[SPI_INS_WRSR] = 0x31;
    rig.use(e);
    return e;
}

}  // namespace

TEST(SpiEngine, CommandWordsAndRegistersPerFamily)
{
    for (const Family& fam : kFamilies) {
        SCOPED_TRACE(fam.name);
        Rig rig(fam.major, fam.minor);
        chip(rig);
        FakeSpi& f = rig.fake;
        bool s = f.s_format;
        uint32_t b = f.base;
        f.cr = 0x5C;
        f.sr = 0x1C;

        // Read status: one word, value from the read-data register.
        uint32_t v = 0;
        ASSERT_EQ(spi_rdsr(rig.hba, &v), 0);
        EXPECT_EQ(f.words(), std::vector<uint32_t>{s ? 0x09130515u : 0x00052130u});
        EXPECT_EQ(v & 0xFF, 0x1Cu);
        EXPECT_EQ(f.log.back().off, s ? 0x0Cu : b + 0x08);

        // Configuration register: fixed opcode 0x15.
        f.tx.clear();
        ASSERT_EQ(spi_rdcr(rig.hba, &v), 0);
        EXPECT_EQ(f.words(), std::vector<uint32_t>{s ? 0x09131515u : 0x00152130u});
        EXPECT_EQ(v & 0xFF, 0x5Cu);

        // Raw read: 0 and 1 give one byte, 7 gives four.
        struct { uint32_t sz, k, s; } reads[] = {
            {0, 0x00052130u, 0x09130515u}, {1, 0x00052130u, 0x09130515u},
            {3, 0x00052330u, 0x09130535u}, {7, 0x00052430u, 0x09130545u}};
        for (auto& r : reads) {
            f.tx.clear();
            ASSERT_EQ(spi_r_cmd(rig.hba, 0x05, &v, r.sz), 0);
            EXPECT_EQ(f.words(), std::vector<uint32_t>{s ? r.s : r.k}) << r.sz;
        }

        // Write enable: the word, then status reads until WEL without WIP.
        f.tx.clear();
        ASSERT_EQ(spi_wren(rig.hba), 0);
        ASSERT_EQ(f.words().size(), 2u);
        EXPECT_EQ(f.words()[0], s ? 0x09130601u : 0x00060030u);
        EXPECT_EQ(f.words()[1], s ? 0x09130515u : 0x00052130u);

        // Write commands: write enable, data register, then the word.
        struct {
            std::function<int()> run;
            uint32_t k, s, data;
        } writes[] = {
            {[&] { return spi_wrsr(rig.hba, 0x5A); }, 0x00310130u, 0x09133115u, 0x5A},
            {[&] { return spi_wrsr_fun2(rig.hba, 0x3412, 2); }, 0x00310230u, 0x09133125u, 0x3412},
            {[&] { return spi_wrsr_fun2(rig.hba, 0x12, 0); }, 0x00310130u, 0x09133115u, 0x12},
            {[&] { return spi_w_cmd(rig.hba, 0xB1, 0x00332211, 3); }, 0x00B10330u, 0x0913B135u, 0x00332211},
            {[&] { return spi_w_cmd(rig.hba, 0xB1, 0x44332211, 9); }, 0x00B10430u, 0x0913B145u, 0x44332211},
        };
        for (auto& w : writes) {
            f.tx.clear();
            f.log.clear();
            ASSERT_EQ(w.run(), 0);
            std::vector<uint32_t> words = f.words();
            ASSERT_EQ(words.size(), 3u);   // WREN, one status read, the command
            EXPECT_EQ(words[0], s ? 0x09130601u : 0x00060030u);
            EXPECT_EQ(words[2], s ? w.s : w.k);
            EXPECT_EQ(f.tx[2].out, w.data);
            // The data register is loaded before the command word.
            auto cmd_at = std::find_if(f.log.rbegin(), f.log.rend(),
                                       [&](const RegAccess& a) { return a.write && a.off == b; });
            auto data_at = std::find_if(f.log.rbegin(), f.log.rend(),
                                        [&](const RegAccess& a) { return a.write && a.off == b + 8; });
            ASSERT_NE(data_at, f.log.rend());
            EXPECT_GT(data_at - f.log.rbegin(), cmd_at - f.log.rbegin());
        }

        // Every access used the family's registers.
        for (const RegAccess& a : f.log) {
            if (s)
                EXPECT_TRUE(a.off == 0 || a.off == 4 || a.off == 8 || a.off == 0x0C) << a.off;
            else
                EXPECT_TRUE(a.off == b || a.off == b + 4 || a.off == b + 8) << a.off;
        }
    }
}

// On the tests' clock only the delays take time: one microsecond per poll.
// A wait reads no clock for its first ZV_WAIT_QUIET_POLLS polls, then polls
// for its budget.
TEST(SpiEngine, WaitDataReadyBudgetInTime)
{
    for (uint8_t major : {MAJOR_TYPE_KORVU, MAJOR_TYPE_LUSKA}) {
        Rig rig(major);
        FakeSpi& f = rig.fake;
        spi_issue_cmd(rig.hba, major == MAJOR_TYPE_LUSKA ? 0x09130001u : 0x30u);

        EXPECT_EQ(spi_wait_data_ready(rig.hba, 0), -1);
        EXPECT_EQ(f.cmd_polls, 0u);

        f.busy_left = 4;    // busy for four polls
        EXPECT_EQ(spi_wait_data_ready(rig.hba, 1), 0);
        EXPECT_EQ(f.cmd_polls, 5u);

        f.busy_left = 100000;   // busy far beyond 1 ms
        uint64_t t0 = zv_clock_us();
        EXPECT_EQ(spi_wait_data_ready(rig.hba, 1), -1);
        EXPECT_EQ(f.cmd_polls, 5u + ZV_WAIT_QUIET_POLLS + 1000u);
        EXPECT_EQ(zv_clock_us() - t0, ZV_WAIT_QUIET_POLLS + 1000u);
    }
    // The busy bit is 0x10 on the K engines and 0x01 on the S engines: other
    // bits of the command register do not count.
    Rig k(MAJOR_TYPE_HALMI);
    k.t().tar_read_mm_fun = [](void*, uint32_t) -> uint32_t { return 0xFFFFFFEFu; };
    EXPECT_EQ(spi_wait_data_ready(k.hba, 3), 0);
    Rig s(MAJOR_TYPE_SOVRA);
    s.t().tar_read_mm_fun = [](void*, uint32_t) -> uint32_t { return 0xFFFFFFFEu; };
    EXPECT_EQ(spi_wait_data_ready(s.hba, 3), 0);
}

TEST(SpiEngine, WriteEnableWaitsForLatchWithoutWriteInProgress)
{
    Rig rig(MAJOR_TYPE_KORVU, MINOR_TYPE_KORVU_PLUS);
    chip(rig);
    FakeSpi& f = rig.fake;
    f.status_script = {0x03, 0x01, 0x03, 0x02};
    EXPECT_EQ(spi_wren(rig.hba), 0);
    EXPECT_EQ(f.status_reads, 4u);
}

TEST(SpiEngine, WriteEnableEngineBusyReportsStatus)
{
    Rig rig(MAJOR_TYPE_SOVRA);
    chip(rig);
    FakeSpi& f = rig.fake;
    f.sr = 0x1C;
    f.stuck = [](const Transaction& t) { return t.op == 0x06; };
    int r = 0;
    std::string out = console([&] { r = spi_wren(rig.hba); });
    EXPECT_EQ(r, -1);
    // WEL is set by then.
    EXPECT_CONSOLE(out, "write enable failed,flash status 1e.\n");
}

TEST(SpiEngine, LatchNeverSetPrintsDotsAnd668)
{
    Rig rig(MAJOR_TYPE_KORVU, MINOR_TYPE_KORVU_ORGN);
    chip(rig);
    FakeSpi& f = rig.fake;
    f.wip_forever = true;   // the status reads 0x03 for ever
    int r = 0;
    std::string out = console([&] { r = spi_wren(rig.hba); });
    EXPECT_EQ(r, -1);
    EXPECT_EQ(f.status_reads, 3000000u + ZV_WAIT_QUIET_POLLS);   // 3 s, a dot a second
    EXPECT_CONSOLE(out, "\n...\n668...\n");
}

TEST(SpiEngine, StatusReadTimeoutLeavesResult)
{
    Rig rig(MAJOR_TYPE_HALMI);
    chip(rig);
    rig.fake.stuck = [](const Transaction&) { return true; };
    uint32_t v = 0xCAFE;
    int r = 0;
    std::string out = console([&] { r = spi_rdsr(rig.hba, &v); });
    EXPECT_EQ(r, -1);
    EXPECT_EQ(v, 0xCAFEu);
    EXPECT_EQ(rig.fake.cmd_polls, 3000000u + ZV_WAIT_QUIET_POLLS);   // 3 s
    EXPECT_CONSOLE(out, "528 timeout\n");
}

TEST(SpiEngine, WriteCommandFallsBackToStatusPolling)
{
    Rig rig(MAJOR_TYPE_LUSKA);
    chip(rig);
    FakeSpi& f = rig.fake;
    // The engine stays busy after the raw write; the flash is ready after
    // five status reads: success without a message.
    f.stuck = [](const Transaction& t) { return t.op == 0xB1; };
    f.status_script = {0x01, 0x01, 0x01, 0x01, 0x01, 0x00};
    int r = -1;
    // The status script is consumed by the write enable first: give it WEL.
    f.status_script.insert(f.status_script.begin(), 0x02);
    std::string out = console([&] { r = spi_w_cmd(rig.hba, 0xB1, 0x11, 1); });
    EXPECT_EQ(r, 0);
    EXPECT_CONSOLE(out, "");
    EXPECT_EQ(f.status_reads, 7u);
}

TEST(SpiEngine, WriteCommandTimeoutMessage)
{
    Rig rig(MAJOR_TYPE_KORVU, MINOR_TYPE_KORVU_LITE);
    chip(rig);
    FakeSpi& f = rig.fake;
    f.stuck = [](const Transaction& t) { return t.op == 0xB1; };
    f.status_script = {0x02};
    f.wip_forever = true;
    int r = 0;
    std::string out = console([&] { r = spi_w_cmd(rig.hba, 0xB1, 0x11, 1); });
    EXPECT_EQ(r, -1);
    EXPECT_CONSOLE(out, "\n.\n940 timeout\n");   // a status write is given 1 s
}

TEST(SpiEngine, CmdsReadsIdentifiedChip)
{
    Rig rig(MAJOR_TYPE_KORVU);
    EXPECT_EQ(spi_cmds(rig.hba, SPI_INS_WREN), 0u);   // no chip yet
    spi_flash_info_t& e = chip(rig);
    e.cmds_set[SPI_INS_BERASE] = 0x52;
    EXPECT_EQ(spi_cmds(rig.hba, SPI_INS_BERASE), 0x52u);
    EXPECT_EQ(spi_cmds(rig.hba, SPI_INS_WRSR), 0x31u);
}
