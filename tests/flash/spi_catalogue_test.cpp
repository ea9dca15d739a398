// The delivered chip list against the emulator's SPI chip catalogue: every
// catalogued part is identified by the list as the tool does it, with its
// size, and the list's sector and block erase opcodes erase exactly the
// sector and block sizes the list gives, on every variant sharing an ID.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "clock.h"
#include "flash_chip.h"
#include "run_tool.h"
#include "spi/spi.h"

namespace {

struct List {
    std::string bytes;
    spi_flash_info_page_t* page(unsigned k = 0)
    {
        return reinterpret_cast<spi_flash_info_page_t*>(&bytes[k * SPI_LIST_PAGE_SIZE]);
    }
};

// The list entry that the identification of the tool picks for `chip`,
// over the first page and the further chip pages.
spi_flash_info_t* identify(List& list, emu::SpiChip& chip)
{
    spi_flash_info_page_t* p = list.page();
    const unsigned pages = spi_list_usable_pages(list.bytes.data(), list.bytes.size());
    for (int i = 0; i < SPI_LIST_RD_ID_CMDS && p->rd_id_cmd[i] != 0; i++) {
        uint8_t out[4] = {0, 0, 0, 0}, in[4] = {0xFF, 0xFF, 0xFF, 0xFF};
        chip.transfer((uint8_t)p->rd_id_cmd[i], false, 0, out, in, 4);
        uint32_t answer = in[0] | in[1] << 8 | in[2] << 16 | (uint32_t)in[3] << 24;
        if (answer == 0)
            continue;
        for (unsigned k = 0; k < pages && (k == 0 || list.page(k)->header.page_code == SPI_LIST_PAGE_MORE_CHIPS); k++)
            for (int j = 0; j < SPI_LIST_MAX_CHIPS && list.page(k)->flash_chip[j].size != 0; j++)
                if (compare_flash_id(&list.page(k)->flash_chip[j], answer) == 0)
                    return &list.page(k)->flash_chip[j];
    }
    return nullptr;
}

void command(emu::SpiChip& chip, emu::Clock& clock, uint8_t op, bool has_addr = false, uint32_t addr = 0,
             std::vector<uint8_t> data = {})
{
    std::vector<uint8_t> in(data.size() + 1, 0xFF);
    chip.transfer(op, has_addr, addr, data.empty() ? nullptr : data.data(), in.data(), (unsigned)data.size());
    for (int i = 0; i < 1000 && chip.busy(); i++)
        clock.advance(100000000);   // 100 ms steps
}

}  // namespace

TEST(SpiCatalogue, EveryCataloguedPartIsIdentifiedWithItsGeometry)
{
    List list;
    list.bytes = tavit_test::read_file(std::string(TAVIT_BINARY_DIR) + "/spilist.bin");
    ASSERT_GE(list.bytes.size(), SPI_LIST_PAGE_SIZE);   // the chips of the first page are looked at
    ASSERT_GT(zv_init_get_flashchip_num(list.page()), 0);

    std::vector<std::string> names = emu::spi_chip_names();
    ASSERT_GE(names.size(), 30u);
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        uint32_t size = emu::spi_chip_size(name, "");
        std::vector<uint8_t> mem(size, 0x00);
        emu::Clock clock;
        std::string err;
        std::unique_ptr<emu::SpiChip> chip = emu::make_spi_chip(name, "", clock, mem.data(), {}, &err);
        ASSERT_TRUE(chip) << err;

        spi_flash_info_t* e = identify(list, *chip);
        ASSERT_NE(e, nullptr) << "not identified";
        EXPECT_EQ(e->size, size);

        // Clear power-up protection (status 0: BP bits, Atmel global unprotect).
        command(*chip, clock, e->cmds_set[SPI_INS_WREN]);
        command(*chip, clock, e->cmds_set[SPI_INS_WRSR], false, 0, {0x00});
        if (e->id[0] == 0xBF && e->id[1] == 0x26) {   // SST26: the block locks, by ULBPR
            command(*chip, clock, e->cmds_set[SPI_INS_WREN]);
            command(*chip, clock, 0x98);
        }

        struct {
            int ins;
            uint32_t unit;
        } erases[] = {{SPI_INS_SERASE, e->sect_size}, {SPI_INS_BERASE, e->block_size}};
        for (auto& er : erases) {
            std::fill(mem.begin(), mem.end(), 0x00);
            uint32_t base = 2 * er.unit;
            command(*chip, clock, e->cmds_set[SPI_INS_WREN]);
            command(*chip, clock, e->cmds_set[er.ins], true, base + er.unit / 2 + 3);
            size_t first = std::find(mem.begin(), mem.end(), 0xFF) - mem.begin();
            size_t last = mem.rend() - std::find(mem.rbegin(), mem.rend(), 0xFF);
            EXPECT_EQ(first, base) << "opcode " << std::hex << (int)e->cmds_set[er.ins];
            EXPECT_EQ(last, (size_t)base + er.unit) << "opcode " << std::hex << (int)e->cmds_set[er.ins];
        }
    }
}
