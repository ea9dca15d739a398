// Command execution and the device-level operations over a fake driver table:
// a RAM "flash" with sector erase semantics (erase sets 0xFF over whole
// sectors, programming ANDs), with injectable program and read faults.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "platform/linux/keys_internal.h"
#include "flash_test_support.h"
#include "run_tool.h"
#include "tavit.h"
#include "nor/nor.h"
#include "spi/spi.h"
#include "flash/device_ops.h"
#include "lib/support.h"
#include "frontend/entry.h"

namespace {

using tavit_test::capture;
using tavit_test::random_bytes;

// The chip is 512 KiB, so valid addresses run from 0 to 0x7FFFF. The expected messages and
// verdicts below spell this size out and must change with it.
constexpr uint32_t kFlashSize = 0x80000;
constexpr uint32_t kSector = 0x1000;

// State of the simulated chip, its armed faults and a log of what the driver calls did. The fault
// addresses are signed 64-bit so that -1, meaning no fault, cannot equal a 32-bit flash address.
struct FakeFlash {
    std::vector<uint8_t> mem = std::vector<uint8_t>(kFlashSize, 0xFF);
    int64_t fail_program_once_at = -1;   // that byte is left unprogrammed once
    int64_t stuck_bit0_at = -1;          // bit 0 of that byte never programs to 0
    int64_t fail_read_at = -1;           // reads covering that byte fail
    int chip_erase_result = 0;
    bool nor_layout = false;
    // Repeats are kept: a unit erased again after a roll-back appears twice.
    std::vector<uint32_t> erased;        // sector bases, in order
    int programs = 0;
    int shutdowns = 0;
    int chip_erases = 0;
};

// The driver callbacks are plain functions and cannot capture the fixture, so they reach the
// current test's chip through this pointer. SetUp aims it and TearDown clears it.
FakeFlash* g_flash = nullptr;

// The erase unit holding an address: 4 KiB sectors, or for the parallel NOR
// layout 64 KiB sectors with eight 8 KiB boot sectors at the top.
uint32_t erase_unit(uint32_t address)
{
    if (!g_flash->nor_layout)
        return kSector;
    // The boot sectors begin at 0x70000: address 0x7A011 lies in an 8 KiB unit, 0x6FFF2 in a 64
    // KiB one.
    return address >= kFlashSize - 0x10000 ? 0x2000 : 0x10000;
}

int fake_sect_erase(void*, uint32_t address)
{
    uint32_t unit = erase_unit(address);
    // The mask works because each unit size is a power of two: with 4 KiB units, 0x1F0F3 goes down
    // to 0x1F000. The whole unit is blanked, including bytes before the address that was passed.
    uint32_t base = address & ~(unit - 1);
    std::fill(g_flash->mem.begin() + base, g_flash->mem.begin() + base + unit, 0xFF);
    g_flash->erased.push_back(base);
    return 0;
}

int fake_erase_buf(void* hba, uint32_t address, uint32_t count)
{
    // The sum is made in 64 bits so that a range near the top of the 32-bit space is clipped to
    // the chip end instead of wrapping to a small address.
    uint64_t end = uint64_t(address) + count;
    if (end > kFlashSize)
        end = kFlashSize;
    for (uint64_t a = address; a < end;) {
        // The unit size is looked up anew at each step, since a range in the parallel NOR layout
        // can run from 64 KiB units into the 8 KiB ones.
        uint32_t unit = erase_unit(uint32_t(a));
        fake_sect_erase(hba, uint32_t(a));
        // Goes on at the next unit boundary, not one unit further from the start. A start of
        // 0x1800 with count 0x3000 ends at 0x4800 and erases 0x1000, 0x2000, 0x3000 and 0x4000.
        a = (a & ~uint64_t(unit - 1)) + unit;
    }
    return 0;
}

int fake_chip_erase(void*)
{
    // The attempt is counted even when it is set to fail; a failing erase leaves the memory as it
    // was.
    g_flash->chip_erases++;
    if (g_flash->chip_erase_result == 0)
        std::fill(g_flash->mem.begin(), g_flash->mem.end(), 0xFF);
    return g_flash->chip_erase_result;
}

int fake_read_buf(void*, uint32_t address, void* data, uint32_t count)
{
    if (uint64_t(address) + count > kFlashSize)
        return -1;
    // Compared as signed 64-bit values, so the disarmed -1 is below every address and never
    // matches. One bad byte fails the whole read and nothing is copied.
    if (g_flash->fail_read_at >= address && g_flash->fail_read_at < int64_t(address) + count)
        return -1;
    memcpy(data, &g_flash->mem[address], count);
    return 0;
}

// Returns 0 even when an injected fault spoiled a byte, so the code under test can notice it only
// by reading back and comparing. Bytes past the chip end are dropped.
int fake_write_buf(void*, uint32_t address, void* data, uint32_t count)
{
    const uint8_t* src = static_cast<const uint8_t*>(data);
    // Counts calls, not bytes. The limit turns an endless retry loop into an abort with a message
    // instead of a hung test.
    if (++g_flash->programs > 100000) {   // a write that never ends
        fprintf(stderr, "runaway write loop\n");
        abort();
    }
    for (uint32_t i = 0; i < count && address + i < kFlashSize; i++) {
        uint32_t a = address + i;
        if (g_flash->fail_program_once_at == a) {
            // The fault disarms itself as it fires: this pass leaves the byte as it was, and the
            // next attempt programs it normally.
            g_flash->fail_program_once_at = -1;
            continue;
        }
        // Programming can clear bits but not set them: 0x0F written over 0xF0 gives 0x00. A unit
        // that needed an erase and did not get one therefore fails the comparison.
        g_flash->mem[a] &= src[i];
        // Applied after the AND and only when a write covers the byte, so a test can place a value
        // with bit 0 clear directly in mem and it stays until the byte is next written.
        if (g_flash->stuck_bit0_at == a)
            g_flash->mem[a] |= 1;
    }
    return 0;
}

int fake_shutdown(void*, void*)
{
    g_flash->shutdowns++;
    return 0;
}


size_t count_of(const std::string& text, const std::string& what)
{
    size_t n = 0;
    // The search resumes one character after the last match, so overlapping matches count too.
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1))
        n++;
    return n;
}

// Sets up a context with one adapter whose chip select 1 is served by the fake driver table. A
// test sets feature bits and parameters in ctx->cmd, opens a file if the command needs one, and
// calls run(), then checks the transcript, the result code and the fake chip's contents and logs.
class ExecTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_flash = &flash;
        // Allocated zeroed, so the feature bits, parameters and pointers not set below start as 0
        // or null. The adapter lies inside this block and goes away with it.
        ctx = static_cast<pci_dev_header_t*>(calloc(1, ZV_CONTEXT_SIZE));
        ctx->num = 1;
        adapter = &ctx->adapter[0];
        adapter->upper_ptr = ctx;
        adapter->major_type = MAJOR_TYPE_KORVU;
        adapter->minor_type = MINOR_TYPE_KORVU_ORGN;
        adapter->device_id = 0x7A13;
        adapter->classcode_revid = 0x01060111;
        // Only the number of ID bytes is set; the bytes themselves stay zero, which is why the
        // confirmation prompt is expected to show ID 00 00 00.
        chip.id_count = 3;
        chip.size = kFlashSize;
        chip.sect_size = kSector;
        chip.block_size = 0x10000;
        target_interface_structure_t* t = &adapter->tar[1];
        t->dev_type = DEVICE_ITEM_SPIFLASH;
        t->dev_identify_ptr = &chip;
        t->dev_shutdown = fake_shutdown;
        t->dev_sect_erase = fake_sect_erase;
        t->dev_chip_erase = fake_chip_erase;
        t->dev_read_buf = fake_read_buf;
        t->dev_erase_buf = fake_erase_buf;
        t->dev_write_buf = fake_write_buf;
        // Selected here directly, so the tests do not depend on a default being chosen, and the
        // transcripts name cs1.
        adapter->tar_cs_ptr = t;
    }

    void TearDown() override
    {
        if (ctx == nullptr)
            return;
        // Closes the image that most write tests leave open. A test that closes the file itself
        // must also null the pointer, or it would be closed twice.
        if (ctx->archive.file)
            zv_fclose(ctx->archive.file);
        free(ctx);
        g_flash = nullptr;
    }

    // Reaches the low settings word only, so the bit must be below 32. Bits add up until a test
    // replaces ctx->cmd.
    void set(uint16_t bit) { ctx->cmd.settings_low |= 1u << bit; }

    void fill_flash_random(unsigned seed) { flash.mem = random_bytes(kFlashSize, seed); }

    void open_image(const std::vector<uint8_t>& image)
    {
        // The same name is used for each image, so a test that opens several must close the
        // earlier one before its contents are replaced.
        std::string path = dir.file("image.bin");
        tavit_test::write_file(path, std::string(image.begin(), image.end()));
        ctx->archive.file = zv_fopen(path.c_str(), "rb");
        // A failed assertion leaves this helper only; the calling test goes on and must not count
        // on having stopped.
        ASSERT_NE(ctx->archive.file, nullptr);
        ctx->archive.file_sz = uint32_t(image.size());
        ctx->archive.file_settings = ZV_FILE_IMAGE_READ;
    }

    // The setting tells the command what the open file is for: the tests pass the dump setting for
    // flash reads and the script setting for the parameter script.
    void open_output(const char* name, const char* mode, uint32_t setting)
    {
        ctx->archive.file = zv_fopen(dir.file(name).c_str(), mode);
        ASSERT_NE(ctx->archive.file, nullptr);
        ctx->archive.file_settings = setting;
    }

    std::string close_output(const char* name)
    {
        // Closing flushes what stdio still holds, so it has to come before the file is read back.
        // The pointer is then cleared so that TearDown does not close it again.
        zv_fclose(ctx->archive.file);
        ctx->archive.file = nullptr;
        return tavit_test::read_file(dir.file(name));
    }

    // A write of the image at addr with -y; returns the transcript.
    std::string write_image(const std::vector<uint8_t>& image, uint32_t addr)
    {
        // Options set by the test before this call stay in force, since ctx->cmd is only added to.
        // A test that writes repeatedly in a loop resets it itself.
        open_image(image);
        set(ZV_CMD_PARAMETERS_ADDRESS);
        set(ZV_CMD_PARAMETERS_PASS);
        ctx->cmd.para_addr = addr;
        return run();
    }

    std::string run()
    {
        // The lambda works by reference, so one call gives both the captured text and the status
        // in result.
        return capture([&] { result = execute_cmd_fun(adapter); });
    }

    // Every byte outside [addr, addr + size) equals the same byte of before.
    void expect_outside_unchanged(const std::vector<uint8_t>& before, uint64_t addr, uint64_t size)
    {
        size_t diffs = 0;
        // The counter is raised for every changed byte, but only the first four are reported one
        // by one, so a wholesale erase does not flood the log.
        for (uint64_t a = 0; a < kFlashSize; a++)
            if ((a < addr || a >= addr + size) && flash.mem[a] != before[a] && diffs++ < 4)
                ADD_FAILURE() << "byte at 0x" << std::hex << a << " changed";
        EXPECT_EQ(diffs, 0u);
    }

    // addr is where image[from] is expected, not where the image as a whole starts. With from
    // 0x1000, n 0x800 and addr 0x5000, image bytes 0x1000 to 0x17FF are compared with flash from
    // 0x5000. Leaving n out means up to the end of the image.
    void expect_written(const std::vector<uint8_t>& image, uint32_t addr, size_t from = 0, size_t n = SIZE_MAX)
    {
        if (n == SIZE_MAX)
            n = image.size() - from;
        EXPECT_TRUE(std::equal(image.begin() + from, image.begin() + from + n, flash.mem.begin() + addr))
            << "image not in flash at 0x" << std::hex << addr;
    }

    // Members are destroyed after TearDown has run, so the image file is closed before its
    // directory is removed.
    tavit_test::TempDir dir;
    FakeFlash flash;
    spi_flash_info_t chip = {};
    pci_dev_header_t* ctx = nullptr;
    pci_dev_table_t* adapter = nullptr;
    // 99 is a value no test here expects, so a command that never ran does not pass for a success.
    unsigned int result = 99;
};

const char kSuccess[] = "\nWrite file is successful!!\n";

// ---- image write -------------------------------------------------------------------

TEST_F(ExecTest, WriteAtZeroInFullSteps)
{
    // 0x40000 bytes are 64 sectors of 4 KiB, and the fake chip starts blank. That is why the
    // verdict must count 64 units programmed only, with none unchanged and none erased.
    auto image = random_bytes(0x40000, 1);
    std::string out = write_image(image, 0);
    EXPECT_EQ(result, 0u);
    EXPECT_NE(out.find(kSuccess), std::string::npos) << out;
    // the output is no console: a progress line at the first step and at
    // every tenth, no carriage return; the verdict ends the command
    EXPECT_EQ(count_of(out, "Write address "), 11u) << out;
    // The last step starts one sector before the end: 0x40000 - 0x1000 = 0x3F000.
    EXPECT_NE(out.find("Write address 0003f000 (100%)\n"), std::string::npos) << out;
    EXPECT_EQ(out.find('\r'), std::string::npos);
    // Searching from the back and comparing to the end of the text proves that nothing is printed
    // after the verdict.
    EXPECT_EQ(out.substr(out.rfind("\nAdapter 0 cs1 write")),
              "\nAdapter 0 cs1 write 00000000-0003ffff: done, written and verified; erase units: 0 unchanged, 64 programmed only, 0 erased.\n");
    expect_written(image, 0);
    // whole sectors only: nothing beyond the image was erased
    for (uint32_t base : flash.erased)
        EXPECT_LT(base, 0x40000u);
    EXPECT_EQ(flash.shutdowns, 1);
}

// Writes that start or end inside an erase unit keep the unit's other bytes.
TEST_F(ExecTest, WriteKeepsEveryByteOutsideTheRange)
{
    struct Case {
        uint32_t addr, size;
    } cases[] = {
        {0x7F010, 100},      // a patch inside one 4 KiB sector
        {0x1F0F3, 0x2345},   // odd start, crosses a 64 KiB boundary
        {0x0FFE, 4},         // two bytes in each of two sectors
        {0x3, 5},            // inside one word and one sector
        {0x7FFFF, 1},        // the last byte of the chip
        {0x10000, 0x1000},   // exactly one sector
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << "addr 0x" << c.addr << " size 0x" << c.size);
        // Random old contents make a lost neighbour byte visible; on a blank chip an erased
        // neighbour would look untouched.
        fill_flash_random(c.addr);
        auto before = flash.mem;
        auto image = random_bytes(c.size, c.size);
        // The fixture lives through the whole loop, so the options and the open file of the
        // previous case are cleared before the next write.
        ctx->cmd = command_parameters_t();
        if (ctx->archive.file) {
            zv_fclose(ctx->archive.file);
            ctx->archive.file = nullptr;
        }
        std::string out = write_image(image, c.addr);
        EXPECT_EQ(result, 0u);
        EXPECT_NE(out.find(kSuccess), std::string::npos) << out;
        expect_written(image, c.addr);
        expect_outside_unchanged(before, c.addr, c.size);
    }
}

// A parallel NOR chip reports 8 KiB sectors but erases 64 KiB outside its
// boot sectors: what the erase takes is kept all the same.
TEST_F(ExecTest, NorChipKeepsBytesAroundItsMixedSectors)
{
    nor_flash_info_t nor = {};
    nor.id = 0x22ED0020;
    nor.size = kFlashSize;
    // The reported size is smaller than the 64 KiB the fake erases below 0x70000. Code that
    // trusted it for the bytes to keep would lose up to 56 KiB around a patch.
    nor.sec_size = 0x2000;
    flash.nor_layout = true;
    adapter->tar_cs_ptr->dev_type = DEVICE_ITEM_NORFLASH;
    adapter->tar_cs_ptr->dev_identify_ptr = &nor;
    // In turn: a patch inside one 64 KiB unit, one inside the boot sector at 0x7A000, a range from
    // 0x6FFF2 to 0x70031 that crosses from a large unit to a small one, and a range over three
    // large units that is partial at both ends.
    struct Case {
        uint32_t addr, size;
    } cases[] = {{0x30010, 100}, {0x7A011, 0x101}, {0x6FFF2, 0x40}, {0x8, 0x20000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << "addr 0x" << c.addr);
        fill_flash_random(c.addr);
        auto before = flash.mem;
        auto image = random_bytes(c.size, 20);
        ctx->cmd = command_parameters_t();
        if (ctx->archive.file) {
            zv_fclose(ctx->archive.file);
            ctx->archive.file = nullptr;
        }
        std::string out = write_image(image, c.addr);
        EXPECT_NE(out.find(kSuccess), std::string::npos) << out;
        expect_written(image, c.addr);
        expect_outside_unchanged(before, c.addr, c.size);
    }
}

TEST_F(ExecTest, NoEraseOptionErasesNothing)
{
    // Zeros can be programmed over any contents, so the write can verify without an erase.
    auto image = std::vector<uint8_t>(0x2000, 0x00);
    set(ZV_CMD_PARAMETERS_NO_SECTOR_ERASE);
    std::string out = write_image(image, 0x4000);
    EXPECT_TRUE(flash.erased.empty());
    EXPECT_NE(out.find(kSuccess), std::string::npos);
    expect_written(image, 0x4000);
}

TEST_F(ExecTest, FailedStepRollsBackToItsBlockAndSucceeds)
{
    auto image = random_bytes(0x40000, 7);
    // The skipped byte stays 0xFF after the erase or on a blank chip. Fixing the image byte at
    // 0x00 makes sure the two differ, which a random value would not.
    image[0x23000] = 0x00;
    flash.fail_program_once_at = 0x23000;
    std::string out = write_image(image, 0);
    EXPECT_EQ(result, 0u);
    // The figures are the address and length of the failed step. The roll-back of 0x3000 below is
    // the distance from 0x23000 to its 64 KiB block start at 0x20000.
    size_t fail = out.find("\nWrite file is fail!!(00023000, 00001000)\n");
    ASSERT_NE(fail, std::string::npos) << out;
    size_t roll = out.find("\nRoll Back Size(00003000)\n", fail);
    ASSERT_NE(roll, std::string::npos);
    // the next step written is the block start (progress lines of a log:
    // the first after the roll-back shows the step)
    size_t next = out.find("Write address ", roll);
    ASSERT_NE(next, std::string::npos);
    // 22 characters cover the 14 of the fixed text and the eight hex digits of the address.
    EXPECT_EQ(out.substr(next, 22), "Write address 00020000");
    EXPECT_NE(out.find(kSuccess), std::string::npos);
    expect_written(image, 0);
}

// The write reads first: a unit that already holds the image is skipped.
// When a failure further on rolls the block back, that unit is erased with
// it and must then be programmed; a byte of it that never programs ends the
// write failed (four attempts, no success line), not as a success on the
// strength of the first comparison.
TEST_F(ExecTest, UnitSkippedAsEqualThatFailsAfterARollBackEndsFailed)
{
    fill_flash_random(21);
    auto image = random_bytes(0x10000, 22);
    // unit 0x21000 holds the image already, its byte 0x21010 with bit 0 at 0
    image[0x1010] &= 0xFE;
    // The write starts at 0x20000, so image offset 0x1000 belongs at 0x21000. Copying straight
    // into mem goes around the fake programming, so the stuck bit armed below does not spoil this
    // first state.
    std::copy(image.begin() + 0x1000, image.begin() + 0x2000, flash.mem.begin() + 0x21000);
    image[0x3000] = 0x00;
    flash.fail_program_once_at = 0x23000;   // the step at 0x23000 fails once: back to 0x20000
    // The image needs bit 0 clear here. That holds until the roll-back erases the unit; from then
    // on each programming leaves the bit at 1 and the comparison fails.
    flash.stuck_bit0_at = 0x21010;          // once erased, that byte never programs back
    auto before = flash.mem;
    std::string out = write_image(image, 0x20000);
    EXPECT_EQ(result, 7u) << out;
    // Splits the transcript at the first failure, so that the skip is checked only in the part
    // before the roll-back, where the unit still held the image.
    size_t first_fail = out.find("\nWrite file is fail!!(00023000, 00001000)\n");
    ASSERT_NE(first_fail, std::string::npos) << out;
    // the first time through, the equal unit is skipped
    EXPECT_EQ(out.substr(0, first_fail).find("Write address 00021000"), std::string::npos) << out;
    EXPECT_NE(out.substr(0, first_fail).find("Write address 00022000"), std::string::npos) << out;
    EXPECT_NE(out.find("\nRoll Back Size(00003000)\n"), std::string::npos) << out;
    EXPECT_NE(out.find("\nWrite file is fail!!(00021000, 00001000)\n"), std::string::npos) << out;
    EXPECT_NE(out.find("retry=3\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("successful"), std::string::npos) << out;
    EXPECT_NE(out.find("erased again by a roll-back"), std::string::npos) << out;
    expect_outside_unchanged(before, 0x20000, 0x10000);
}

// The stuck bit makes each attempt fail at the same step. The first try counts among the four, and
// the last one is reported as retry=3.
TEST_F(ExecTest, PermanentFailureEndsAfterFourAttempts)
{
    fill_flash_random(3);
    auto before = flash.mem;
    const uint32_t addr = 0x1F010, size = 0x30000;
    auto image = random_bytes(size, 4);
    // The image is indexed from the start of the write: 0x23000 - 0x1F010 = 0x3FF0. The byte must
    // have bit 0 clear for the stuck bit to matter.
    image[0x23000 - addr] = 0x00;
    flash.stuck_bit0_at = 0x23000;
    std::string out = write_image(image, addr);
    EXPECT_EQ(result, 7u);
    EXPECT_EQ(count_of(out, "\nWrite file is fail!!("), 4u) << out;
    EXPECT_EQ(count_of(out, "\nRoll Back Size("), 4u);
    EXPECT_NE(out.find("retry=3\n"), std::string::npos);
    EXPECT_EQ(out.find("successful"), std::string::npos);
    expect_outside_unchanged(before, addr, size);
    // the bytes before the failing block stay written
    expect_written(image, addr, 0, 0x20000 - addr);
}

// A failure before the first block boundary goes back to the start of the
// write, not to the block start, and leaves the bytes before it alone.  (The
// write steps inside erase units: the first step ends at 0x22000.)
TEST_F(ExecTest, RollBackNeverGoesBeforeTheWriteStart)
{
    fill_flash_random(5);
    auto before = flash.mem;
    // The write starts inside the 64 KiB block at 0x20000. The step at 0x22000 fails, and going
    // back to the write start is 0x22000 - 0x21010 = 0xFF0 bytes; going to the block start would
    // be 0x2000 and would reach bytes outside the range.
    const uint32_t addr = 0x21010, size = 0x4000;
    auto image = random_bytes(size, 6);
    image[0x22010 - addr] = 0x00;
    flash.fail_program_once_at = 0x22010;
    std::string out = write_image(image, addr);
    EXPECT_NE(out.find("\nRoll Back Size(00000ff0)\n"), std::string::npos) << out;
    EXPECT_NE(out.find(kSuccess), std::string::npos);
    expect_written(image, addr);
    expect_outside_unchanged(before, addr, size);
}

// A write of a few bytes inside one word keeps one span around them; when it
// cannot be programmed back, the bytes on each side of the range go to a
// rescue file of their own (the range itself is no one's to keep).
TEST_F(ExecTest, KeptBytesThatCannotGoBackAreRescuedSideBySide)
{
    fill_flash_random(11);
    // Bit 0 has to be clear in the old contents, or the stuck bit would give the right value back
    // by chance.
    flash.mem[0x1] &= 0xFE;
    flash.stuck_bit0_at = 0x1;   // the kept byte 0x1 can never be programmed back
    auto before = flash.mem;
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    // Rescue files are created in the working directory, so the test moves into its temporary
    // directory for the run and goes back afterwards.
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    // Two bytes at 0x5 occupy 0x5 and 0x6. In the 4 KiB sector this leaves 0x0 to 0x4 and 0x7 to
    // 0xFFF to be kept, the two ranges the rescue files must hold.
    std::string out = write_image(random_bytes(2, 12), 0x5);
    ASSERT_EQ(chdir(cwd), 0);
    EXPECT_EQ(result, 7u);
    EXPECT_EQ(count_of(out, "\nRestore flash data around the write range is fail!!(00000000, 00001000)\n"), 4u)
        << out;
    EXPECT_NE(out.find("retry=3\n"), std::string::npos);
    EXPECT_EQ(out.find("successful"), std::string::npos);
    EXPECT_NE(out.find("The flash range 00000000-00000004 was erased"), std::string::npos) << out;
    EXPECT_NE(out.find("Write them back with: -wbf TAVRS000.BIN -addr 0x0 -bdf 00:00.0 -csid 1\n"), std::string::npos);
    EXPECT_NE(out.find("The flash range 00000007-00000fff was erased"), std::string::npos);
    EXPECT_NE(out.find("Write them back with: -wbf TAVRS001.BIN -addr 0x7 -bdf 00:00.0 -csid 1\n"), std::string::npos);
    // The files are compared with the contents from before the write, since the flash itself no
    // longer holds the kept byte 0x1 correctly.
    EXPECT_TRUE(tavit_test::read_file(dir.file("TAVRS000.BIN")) == std::string(before.begin(), before.begin() + 5));
    EXPECT_TRUE(tavit_test::read_file(dir.file("TAVRS001.BIN")) ==
                std::string(before.begin() + 7, before.begin() + 0x1000));
    // Each of the four attempts programs the kept bytes once and stops there.
    EXPECT_EQ(flash.programs, 4) << "no image step after the kept bytes failed";
}

TEST_F(ExecTest, SizeAndFileOffsetWriteThatPartOfTheFile)
{
    fill_flash_random(8);
    auto before = flash.mem;
    auto image = random_bytes(0x3000, 9);
    set(ZV_CMD_PARAMETERS_SIZE);
    set(ZV_CMD_PARAMETERS_FILE_OFFSET_INPUT);
    // The size counts bytes of the file from the offset: 0x1000 to 0x17FF go to flash 0x5000 to
    // 0x57FF. The message gives the same 0x800 in decimal.
    ctx->cmd.para_sz = 0x800;
    ctx->cmd.para_file_offset = 0x1000;
    std::string out = write_image(image, 0x5000);
    EXPECT_NE(out.find("Limit file size to 2048\n"), std::string::npos) << out;
    EXPECT_NE(out.find(kSuccess), std::string::npos);
    expect_written(image, 0x5000, 0x1000, 0x800);
    expect_outside_unchanged(before, 0x5000, 0x800);
}

TEST_F(ExecTest, SizeAndFileOffsetOutsideTheFileAreRefused)
{
    fill_flash_random(10);
    auto before = flash.mem;
    set(ZV_CMD_PARAMETERS_SIZE);
    set(ZV_CMD_PARAMETERS_FILE_OFFSET_INPUT);
    ctx->cmd.para_sz = 0x800;
    // 0x2C00 + 0x800 = 0x3400, past the 0x3000 bytes of the file, although each value alone would
    // fit.
    ctx->cmd.para_file_offset = 0x2C00;
    std::string out = write_image(random_bytes(0x3000, 11), 0x5000);
    EXPECT_NE(out.find("Input file offset(0x2c00) + Input file Size(0x800) > File Size(0x3000)\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("successful"), std::string::npos);
    EXPECT_EQ(flash.mem, before);
    EXPECT_TRUE(flash.erased.empty());
}

// ---- range checks that cannot wrap ----------------------------------------------------

TEST_F(ExecTest, RangesPastFourGibAreRefused)
{
    // 0xFFFFF000 + 0x2000 is 0x100001000, which in 32 bits wraps to 0x1000 and would pass as
    // inside the chip. Each command must refuse it before touching the flash; the message that
    // prints the sum shows it held at 0xffffffff.
    struct Case {
        const char* name;
        uint32_t bits;   // extra feature bits
        uint32_t file_setting;
        const char* message;
    } cases[] = {
        {"write", 0, ZV_FILE_IMAGE_READ, "Address(0xfffff000) + File Size(0x2000) > Flash Size(0x80000)\n"},
        {"write -sz", 1u << ZV_CMD_PARAMETERS_SIZE, ZV_FILE_IMAGE_READ,
         "Address(0xfffff000) + Input Size(0x2000) > Flash Size(0x80000)\n"},
        {"write -ifos", 1u << ZV_CMD_PARAMETERS_FILE_OFFSET_INPUT, ZV_FILE_IMAGE_READ,
         "Address(0xfffff000) + (File Size(0x2000) - File Skiping Size(0x0)) = 0xffffffff > Flash Size(0x80000)\n"},
        {"read", 1u << ZV_CMD_PARAMETERS_SIZE, ZV_FILE_DUMP_WRITE,
         "Address(0xfffff000) + Input Size(0x2000) > Flash Size(0x80000)\n"},
        {"erase", (1u << ZV_CMD_PARAMETERS_SIZE) | (1u << ZV_CMD_SECTORS_ERASE), 0,
         "Address(0xfffff000) + Input Size(0x2000) > Flash Size(0x80000)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fill_flash_random(12);
        auto before = flash.mem;
        // The logs carry over from case to case, so they are emptied to make the checks below
        // speak for this command alone.
        flash.erased.clear();
        flash.programs = 0;
        ctx->cmd = command_parameters_t();
        ctx->cmd.settings_low = c.bits | (1u << ZV_CMD_PARAMETERS_ADDRESS) | (1u << ZV_CMD_PARAMETERS_PASS);
        ctx->cmd.para_addr = 0xFFFFF000;
        ctx->cmd.para_sz = 0x2000;
        // The erase case has setting 0 and gets no file; its range comes from the size option
        // alone.
        if (c.file_setting == ZV_FILE_IMAGE_READ)
            open_image(random_bytes(0x2000, 13));
        else if (c.file_setting == ZV_FILE_DUMP_WRITE)
            open_output("dump.bin", "wb", ZV_FILE_DUMP_WRITE);
        std::string out = run();
        EXPECT_EQ(result, 2u);
        EXPECT_NE(out.find(c.message), std::string::npos) << out;
        EXPECT_TRUE(flash.erased.empty());
        EXPECT_EQ(flash.programs, 0);
        EXPECT_EQ(flash.mem, before);
        if (ctx->archive.file) {
            zv_fclose(ctx->archive.file);
            ctx->archive.file = nullptr;
        }
    }
}

TEST_F(ExecTest, WritePastTheChipEndIsRefused)
{
    // One sector too long: 0x7F000 + 0x2000 = 0x81000. Here the sum does not wrap, so this is the
    // plain bounds check.
    std::string out = write_image(random_bytes(0x2000, 14), 0x7F000);
    EXPECT_EQ(result, 2u);
    EXPECT_NE(out.find("Address(0x7f000) + File Size(0x2000) > Flash Size(0x80000)\n"), std::string::npos);
    EXPECT_TRUE(flash.erased.empty());
}

// ---- verify dumps ---------------------------------------------------------------------------

TEST_F(ExecTest, VerifyDumpsTheFirstDifferingPiece)
{
    std::vector<uint8_t> data(100, 0x00);
    // Offset 70 is flash address 0x146, inside the piece that begins at 0x140. The dumps are
    // expected to start at that piece and not at the write address 0x100.
    flash.stuck_bit0_at = 0x100 + 70;
    // result is unsigned, so the -1 of a failed write is stored converted and turned back with
    // int() for the comparison.
    std::string out = capture([&] { result = unsigned(zv_write_image_to_dev(adapter, 0x100, data.data(), 100)); });
    EXPECT_EQ(int(result), -1);
    // both dumps name the flash address of the piece, never a host pointer
    EXPECT_NE(out.find("\nSource(for 0x140) Data=> \n"), std::string::npos) << out;
    EXPECT_NE(out.find("\nTarget(0x140) Data=> \n"), std::string::npos);
    EXPECT_EQ(count_of(out, "\n0x00000140    "), 2u) << out;

    // Without chip data the write must be refused with a message and not reach the driver table.
    adapter->tar_cs_ptr->dev_identify_ptr = nullptr;
    out = capture([&] { result = unsigned(zv_write_image_to_dev(adapter, 0, data.data(), 4)); });
    EXPECT_EQ(out, "\nNo found any SPI Flash dev...2075\n");
    EXPECT_EQ(int(result), -1);
}

TEST_F(ExecTest, NoChipRefusesEveryFlashCommand)
{
    // The adapter and its driver callbacks remain; the null chip data alone marks the chip select
    // as empty. The exact comparison of the text also shows that no progress or success line
    // appears.
    adapter->tar_cs_ptr->dev_identify_ptr = nullptr;
    std::string out = write_image(random_bytes(0x100, 15), 0);
    EXPECT_EQ(result, 12u);
    EXPECT_EQ(out, "No supported dev inteface...\n"
                   "Adapter 0 cs1 write 00000000-000000ff: FAILED (no flash chip); the flash is not changed.\n");
    EXPECT_EQ(flash.programs, 0);
}

// ---- read into a file ------------------------------------------------------------------------

TEST_F(ExecTest, ReadBlanksTheSkipRegion)
{
    fill_flash_random(16);
    open_output("dump.bin", "wb", ZV_FILE_DUMP_WRITE);
    for (int b : {ZV_CMD_PARAMETERS_ADDRESS, ZV_CMD_PARAMETERS_SIZE, ZV_CMD_PARAMETERS_SKIP_ADDRESS_0,
                  ZV_CMD_PARAMETERS_SKIP_SIZE_0})
        set(uint16_t(b));
    ctx->cmd.para_addr = 0x1000;
    ctx->cmd.para_sz = 0x3000;
    // The skip region 0x1800 to 0x1FFF lies inside the dumped range from 0x1000, so in the file it
    // falls at offsets 0x800 to 0xFFF.
    ctx->cmd.para_skip_addr[0] = 0x1800;
    ctx->cmd.para_skip_sz[0] = 0x800;
    std::string out = run();
    EXPECT_EQ(result, 0u);
    EXPECT_NE(out.find("\nRead file is successful!!\n"), std::string::npos) << out;
    std::string dump = close_output("dump.bin");
    std::string expect(flash.mem.begin() + 0x1000, flash.mem.begin() + 0x4000);
    std::fill(expect.begin() + 0x800, expect.begin() + 0x1000, '\xFF');
    EXPECT_TRUE(dump == expect);
    EXPECT_EQ(flash.shutdowns, 1);
}

TEST_F(ExecTest, ReadWithASkipRegionOutsideStopsBeforeTheFirstBlock)
{
    open_output("dump.bin", "wb", ZV_FILE_DUMP_WRITE);
    for (int b : {ZV_CMD_PARAMETERS_ADDRESS, ZV_CMD_PARAMETERS_SIZE, ZV_CMD_PARAMETERS_SKIP_ADDRESS_0,
                  ZV_CMD_PARAMETERS_SKIP_SIZE_0})
        set(uint16_t(b));
    ctx->cmd.para_addr = 0x1000;
    ctx->cmd.para_sz = 0x3000;
    // The region starts below the requested address. The dump file is already open and so exists,
    // but it must stay empty: the check has to come before the first block is written.
    ctx->cmd.para_skip_addr[0] = 0x800;
    ctx->cmd.para_skip_sz[0] = 0x100;
    std::string out = run();
    EXPECT_EQ(out.find("successful"), std::string::npos) << out;
    EXPECT_NE(out.find("\nInput Skip Address(0x800) < input Address 0x1000...(0)\n"), std::string::npos);
    EXPECT_EQ(close_output("dump.bin"), "");
}

TEST_F(ExecTest, FailedReadStopsWithoutSuccess)
{
    fill_flash_random(17);
    // The bad byte lies in the second 4 KiB step, 0x2000 to 0x2FFF. The first step has already
    // gone to the file, so the dump holds exactly 0x1000 bytes.
    flash.fail_read_at = 0x2100;
    open_output("dump.bin", "wb", ZV_FILE_DUMP_WRITE);
    set(ZV_CMD_PARAMETERS_ADDRESS);
    set(ZV_CMD_PARAMETERS_SIZE);
    ctx->cmd.para_addr = 0x1000;
    ctx->cmd.para_sz = 0x3000;
    std::string out = run();
    EXPECT_NE(out.find("\nRead file is fail!!(00002000, 00001000)\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("successful"), std::string::npos);
    std::string dump = close_output("dump.bin");
    EXPECT_TRUE(dump == std::string(flash.mem.begin() + 0x1000, flash.mem.begin() + 0x2000));

    // a failed read of a kept span stops an image write before anything is erased
    flash.fail_read_at = 0x7F000;
    // Drops the size option of the read. The dump file was closed and its pointer cleared by
    // close_output, so an image can be opened in its place.
    ctx->cmd = command_parameters_t();
    out = write_image(random_bytes(100, 18), 0x7F010);
    EXPECT_EQ(out.find("successful"), std::string::npos) << out;
    EXPECT_TRUE(flash.erased.empty());
    EXPECT_EQ(flash.programs, 0);
}

// ---- erase commands ---------------------------------------------------------------------------

TEST_F(ExecTest, SectorEraseCoversTheLargerOfSizeAndImage)
{
    set(ZV_CMD_SECTORS_ERASE);
    set(ZV_CMD_PARAMETERS_SIZE);
    // The image is the larger, so 0x3000 bytes from 0x1800 count, up to 0x4800. That touches four
    // sectors, the first and the last only in part.
    ctx->cmd.para_sz = 0x1000;
    write_image(random_bytes(0x3000, 19), 0x1800);
    EXPECT_EQ(flash.erased, (std::vector<uint32_t>{0x1000, 0x2000, 0x3000, 0x4000}));
    EXPECT_EQ(result, 0u);

    ctx->cmd = command_parameters_t();
    zv_fclose(ctx->archive.file);
    // A fresh header also clears the size and the settings, so the second run sees neither a file
    // nor a size and has no length to erase.
    ctx->archive = file_header_t();
    set(ZV_CMD_SECTORS_ERASE);
    set(ZV_CMD_PARAMETERS_ADDRESS);
    EXPECT_EQ(run(), "please input -sz or a file -wbf!!\nAdapter 0 cs1 sector erase: refused, the flash is not changed.\n");
    EXPECT_EQ(result, 2u);
}

TEST_F(ExecTest, WholeChipEraseReportsItsResult)
{
    set(ZV_CMD_WIPE_WHOLE_CHIP);
    set(ZV_CMD_PARAMETERS_PASS);
    EXPECT_EQ(run(), "Wipe whole Flash Chip...Ok!\nAdapter 0 cs1 chip erase: done, erased.\n");
    EXPECT_EQ(result, 0u);
    // The bits stay set, so the same command runs again with only the driver's answer changed. The
    // failed erase must give a status of its own, 5.
    flash.chip_erase_result = -1;
    EXPECT_EQ(run(), "Wipe whole Flash Chip...Fail!\nAdapter 0 cs1 chip erase: FAILED; the chip's contents are unknown.\n");
    EXPECT_EQ(result, 5u);
}

// The answer to the prompt comes from standard input (a pipe here), read as
// a line; the prompt names what it will do; nothing at all is a decline.
TEST_F(ExecTest, ConfirmationAnsweredThroughStandardInput)
{
    set(ZV_CMD_WIPE_WHOLE_CHIP);
    // Covers both letter cases, a leading blank, carriage return endings, escape, a longer word,
    // an empty line and no input at all.
    for (const char* answer : {"n\n", "y", "Y\n", " y\r\n", "\x1b", "yes\n", "", "\n", "ny\n"}) {
        SCOPED_TRACE(answer);
        int in[2], out[2];
        ASSERT_EQ(pipe(in), 0);
        ASSERT_EQ(pipe(out), 0);
        // The child works on its own copy of the fake chip, so each answer starts from zero erases
        // in the parent and the outcome has to travel back as the exit status.
        pid_t pid = fork();
        if (pid == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            zv_keys_reset();
            // The child must drop its copy of the write end, or it would hold its own input open
            // and never see the end of it.
            close(in[1]);
            close(out[0]);
            execute_cmd_fun(adapter);
            // _exit does not flush stdio, so the transcript has to be pushed into the pipe first.
            zv_flush();
            fflush(stdout);
            _exit(g_flash->chip_erases);
        }
        // The parent gives up its copies of the child's ends. Otherwise the read loop below would
        // not see the end of the output after the child exits.
        close(in[0]);
        close(out[1]);
        ASSERT_EQ(write(in[1], answer, strlen(answer)), ssize_t(strlen(answer)));
        close(in[1]);
        std::string text;
        char buf[256];
        ssize_t n;
        while ((n = read(out[0], buf, sizeof buf)) > 0)
            text.append(buf, size_t(n));
        close(out[0]);
        int status = 0;
        waitpid(pid, &status, 0);
        // Leading blanks are passed over and the first other character decides: " y" is a yes,
        // "ny" a no, and "yes" counts by its first letter.
        const char* first = answer + strspn(answer, " ");
        bool yes = *first == 'y' || *first == 'Y';
        EXPECT_EQ(WEXITSTATUS(status), yes ? 1 : 0);
        // Only the empty answer reaches the end of input without a line and gets the extra
        // message; a bare newline is an ordinary decline.
        EXPECT_EQ(text, std::string("Adapter 0 (Bus=0, Dev=0, Fun=0) cs1 SPI flash ID 00 00 00, 512 KiB: erase the "
                                    "whole chip.\nPress \"Y\" to start, other key will skip...\n") +
                            (*answer == 0 ? "\nEnd of input at the prompt: taken as no.\n" : "") +
                            (yes ? "Wipe whole Flash Chip...Ok!\nAdapter 0 cs1 chip erase: done, erased.\n"
                                 : "Adapter 0 cs1 chip erase: not carried out (declined), the flash is not changed.\n"));
    }
}

// ---- raw SPI command, checksum, script, register services --------------------------------------------

TEST_F(ExecTest, SpiCommandAboveOneByteIsRefused)
{
    set(ZV_CMD_PARAMETERS_EXT_SPI_ACCESS_SPI_CMD);
    set(ZV_CMD_PARAMETERS_SIZE);
    set(ZV_CMD_PARAMETERS_READ_FLAG);
    // Cut to one byte, 0x105 would become the different command 0x05, so it must be refused rather
    // than shortened.
    ctx->cmd.para_spi_cmd = 0x105;
    ctx->cmd.para_sz = 1;
    EXPECT_EQ(run(), "No supported this SPI command(0x105) at -spicmd item, it must be 0x00-0xFF.\n");
    EXPECT_EQ(result, 2u);
}

TEST_F(ExecTest, HalmiImageChecksum)
{
    adapter->major_type = MAJOR_TYPE_HALMI;
    // words 0x04030201 + 0xFBFCFDFF + 0x00000000 (two bytes padded) sum to 0x00000000 + 0x0605
    std::vector<uint8_t> bad = {0x01, 0x02, 0x03, 0x04, 0xFF, 0xFD, 0xFC, 0xFB, 0x05, 0x06};
    std::string out = write_image(bad, 0);
    EXPECT_EQ(result, 27u);
    // The first two words cancel: 0x04030201 + 0xFBFCFDFF is 0 in 32 bits. The last two bytes, 05
    // 06, read as the little-endian word 0x0605, which is the sum reported.
    EXPECT_EQ(out, "The checksum of file is wrong(0x00000605).\n"
                   "An image read back from the flash (-rfb) has no checksum: write it with -nochk.\n"
                   "Adapter 0 cs1 write 00000000-00000009: FAILED (the image checksum is wrong); the flash is not changed.\n");
    EXPECT_TRUE(flash.erased.empty());
    EXPECT_EQ(flash.programs, 0);
    // The refused write still shuts the driver down once.
    EXPECT_EQ(flash.shutdowns, 1);

    set(ZV_CMD_PARAMETERS_IGNORE_FILE_CHECKSUM);
    // The image is still open from the first run and the earlier options still hold, so only the
    // checksum option differs.
    out = run();
    EXPECT_EQ(result, 0u);
    EXPECT_NE(out.find(kSuccess), std::string::npos);
    expect_written(bad, 0);

    // The same words with a zero tail, so the sum is 0 and the image is accepted without the
    // option.
    std::vector<uint8_t> good = {0x01, 0x02, 0x03, 0x04, 0xFF, 0xFD, 0xFC, 0xFB, 0x00, 0x00};
    zv_fclose(ctx->archive.file);
    ctx->archive.file = nullptr;
    ctx->cmd = command_parameters_t();
    out = write_image(good, 0x1000);
    // rfind with position 0 can match only at the start, so this checks that the verdict on the
    // checksum comes first.
    EXPECT_EQ(out.rfind("The checksum of file is good.\n", 0), 0u) << out;
    expect_written(good, 0x1000);
}

TEST_F(ExecTest, ParameterScriptForTheChosenAdapter)
{
    ctx->num = 2;
    // The id matches the one asked for with para_adid below; ADCount is the number of adapters in
    // the context, here 2.
    adapter->adapter_id = 1;
    open_output("parm.sh", "w", ZV_FILE_SCRIPT_WRITE);
    set(ZV_CMD_PARAMETERS_ADAPTER_ID);
    ctx->cmd.para_adid = 1;
    EXPECT_EQ(run(), "");
    // The device id and flash size are those from SetUp, and the revision 11 is the low byte of
    // classcode_revid 0x01060111.
    EXPECT_EQ(close_output("parm.sh"), "#!/bin/bash\nADCount=2\nDevId=7A13\nRevId=11\nFlashSize=0x80000\n");

    // without -adid the script stays empty
    open_output("parm2.sh", "w", ZV_FILE_SCRIPT_WRITE);
    ctx->cmd = command_parameters_t();
    run();
    EXPECT_EQ(close_output("parm2.sh"), "");
}

TEST_F(ExecTest, RegisterServiceChecksAlignmentAndLeavesTheDriverUp)
{
    set(ZV_CMD_PARAMETERS_MEMORY_READ);
    set(ZV_CMD_PARAMETERS_SIZE);
    set(ZV_CMD_PARAMETERS_ADDRESS);
    ctx->cmd.para_offset_type = 4;
    // 0x102 leaves 2 when divided by the access width of 4. The second run has a good address and
    // the size 6, which leaves 2 as well, so each check is met alone.
    ctx->cmd.para_addr = 0x102;
    ctx->cmd.para_sz = 0x10;
    EXPECT_EQ(run(), "The address(102) doesn't align 4...\n");
    EXPECT_EQ(result, 2u);
    ctx->cmd.para_addr = 0x100;
    ctx->cmd.para_sz = 0x6;
    EXPECT_EQ(run(), "The size(6) doesn't align 4...\n");
    // Covers both refused runs: neither may have called the driver's shutdown.
    EXPECT_EQ(flash.shutdowns, 0);
}

}  // namespace
