// Chip list checks, ID comparison and identification.
#include "spi_fake.h"

using namespace spi_test;

namespace {

// One way to spoil a page that is good otherwise. A fault of the page as a whole is silent at run
// time, so `message` is "" and `reason` holds the text. A fault in a single entry gives the same
// text both times, so `reason` is nullptr and the test falls back to `message`; "" there would
// demand silence instead.
struct BrokenList {
    const char* name;
    std::function<void(Page&)> damage;   // applied before sealing
    int after_seal;                       // added to the check sum after sealing
    uint16_t fault;
    const char* message;                  // runtime message, "" = silent
    const char* reason;                   // what the check says
};

// Fills entries 0, 1 and 2 of a good list. The broken-list rows reach these entries by index and
// quote their IDs and sizes, so changing the order or a value here breaks those texts. Entry 1 has
// its own sector size of 0x10000; entry 2 has two ID bytes, hence "ID 1F 44" in its messages.
void three_chips(Page& pg)
{
    pg.add({0xEF, 0x40, 0x14}, 0x100000);
    pg.add({0xC2, 0x20, 0x15}, 0x200000, 0x10000);
    pg.add({0x1F, 0x44}, 0x80000);
}

}  // namespace

TEST(SpiChipList, BrokenListsAreRefusedWithTheirReason)
{
    // Each row is meant to trip one check and pass those before it. For example, size 0x108000 is
    // a whole number of sectors but leaves 0x8000 over after 16 blocks of 0x10000, so it is the
    // block check that refuses it. Size 0xFFFFFFFF leaves 0xFFFF over after 65535 sectors of
    // 0x10000 and fails at the sector check.
    const BrokenList cases[] = {
        {"signature", [](Page& p) { p.p.header.signature[3] = 'Y'; }, 0, SPI_LIST_BAD_SIGNATURE, "",
         "SPI Flash chips list: signature is not \"LQTZ\".\n"},
        {"data length", [](Page& p) { p.p.header.data_length = 0x0B70; }, 0, SPI_LIST_BAD_DATA_LENGTH, "",
         "SPI Flash chips list: data length is 0x0B70, not 0x0B74.\n"},
        {"page code", [](Page& p) { p.p.header.page_code = 0xFE; }, 0, SPI_LIST_BAD_PAGE_CODE, "",
         "SPI Flash chips list: page code is 0xFE, not 0xFF.\n"},
        {"version 1.0", [](Page& p) { p.p.header.minor_ver = 0; }, 0, SPI_LIST_OLD_VERSION, "",
         "SPI Flash chips list: version 1.0 is not above 1.0.\n"},
        {"version 0.9", [](Page& p) { p.p.header.major_ver = 0; p.p.header.minor_ver = 9; }, 0,
         SPI_LIST_OLD_VERSION, "", "SPI Flash chips list: version 0.9 is not above 1.0.\n"},
        {"checksum", [](Page&) {}, 1, SPI_LIST_BAD_CHECKSUM, "",
         "SPI Flash chips list: byte sum of the page is 0x01, not 0.\n"},
        {"no chips", [](Page& p) { std::memset(p.p.flash_chip, 0, sizeof(p.p.flash_chip)); }, 0,
         SPI_LIST_NO_CHIPS, "", "SPI Flash chips list: names no chip (entry 0 has size 0).\n"},
        {"64 chips",
         [](Page& p) {
             // Starts at 3 because three_chips() has filled entries 0 to 2; the 61 entries added
             // here take the last free one, number 63.
             for (int i = 3; i < 64; i++) p.add({0x20, 0x20, (uint8_t)i}, 0x80000, 0x10000);
         },
         0, SPI_LIST_NO_END, "", "SPI Flash chips list: all 64 entries in use, no entry of size 0 ends the list.\n"},
        {"sector size 0", [](Page& p) { p.p.flash_chip[1].sect_size = 0; }, 0, SPI_LIST_BAD_SECT_SIZE,
         "SPI Flash chips list: entry 1 (ID C2 20 15): sector size 0x0 is not a power of two.\n", nullptr},
        {"sector size 0x1800", [](Page& p) { p.p.flash_chip[2].sect_size = 0x1800; }, 0, SPI_LIST_BAD_SECT_SIZE,
         "SPI Flash chips list: entry 2 (ID 1F 44): sector size 0x1800 is not a power of two.\n", nullptr},
        {"block size 0", [](Page& p) { p.p.flash_chip[0].block_size = 0; }, 0, SPI_LIST_BAD_BLOCK_SIZE,
         "SPI Flash chips list: entry 0 (ID EF 40 14): block size 0x0 is not a power of two.\n", nullptr},
        {"block size 0x30000", [](Page& p) { p.p.flash_chip[2].block_size = 0x30000; }, 0,
         SPI_LIST_BAD_BLOCK_SIZE,
         "SPI Flash chips list: entry 2 (ID 1F 44): block size 0x30000 is not a power of two.\n", nullptr},
        // a whole-chip erase and its blank check would walk 4 GiB
        {"size 0xFFFFFFFF", [](Page& p) { p.p.flash_chip[1].size = 0xFFFFFFFF; }, 0, SPI_LIST_SIZE_NOT_SECTORS,
         "SPI Flash chips list: entry 1 (ID C2 20 15): size 0xFFFFFFFF is not a whole number of sectors of "
         "0x10000.\n",
         nullptr},
        {"size 0x108000", [](Page& p) { p.p.flash_chip[0].size = 0x108000; }, 0, SPI_LIST_SIZE_NOT_BLOCKS,
         "SPI Flash chips list: entry 0 (ID EF 40 14): size 0x108000 is not a whole number of blocks of "
         "0x10000.\n",
         nullptr},
        {"block above size", [](Page& p) { p.p.flash_chip[2].block_size = 0x100000; }, 0, SPI_LIST_SIZE_NOT_BLOCKS,
         "SPI Flash chips list: entry 2 (ID 1F 44): size 0x80000 is not a whole number of blocks of 0x100000.\n",
         nullptr},
    };
    for (const BrokenList& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.fault == SPI_LIST_BAD_CHECKSUM && !checksum_ok())
            continue;   // the support library's byte sum is not linked yet
        // A fresh page for each row, so that the damage of one row does not reach the next.
        Page pg;
        three_chips(pg);
        c.damage(pg);
        // Sealing has to follow the damage: the changed bytes would otherwise upset the byte sum
        // too, and the page would carry a second fault.
        pg.seal();
        // The cast keeps the sum to one byte, so 0xFF plus 1 becomes 0. Rows with `after_seal` 0
        // keep the sealed value.
        pg.p.header.check_sum = (uint8_t)(pg.p.header.check_sum + c.after_seal);

        spi_list_verdict_t v;
        EXPECT_EQ(spi_list_examine(&pg.p, &v), 0);
        EXPECT_EQ(v.fault, c.fault);
        // Starts at a value no list can give, so the 0 expected below has to come from the call.
        uint16_t n = 99;
        std::string out = console([&] { n = zv_init_get_flashchip_num(&pg.p); });
        EXPECT_EQ(n, 0);
        EXPECT_CONSOLE(out, std::string(c.message));
        // Prints from the verdict filled in by spi_list_examine() above, so it needs that call
        // first and the same page, unchanged.
        std::string reason = console([&] { spi_list_print_fault(&pg.p, &v); });
        EXPECT_CONSOLE(reason, std::string(c.reason ? c.reason : c.message));
    }
}

TEST(SpiChipList, AcceptedListsAreCounted)
{
    Page pg;
    three_chips(pg);
    pg.seal();
    EXPECT_EQ(zv_init_get_flashchip_num(&pg.p), 3);

    // 1.1 and 2.0 are above 1.0; 63 chips fill the page up to its end entry.
    pg.p.header.major_ver = 2;
    // A minor version of 0 is refused with major 1 but accepted with major 2: the two numbers are
    // compared together, not each against its own limit.
    pg.p.header.minor_ver = 0;
    // Adds entries 3 to 62, which leaves entry 63 with size 0 as the end mark. One more chip would
    // turn this into the refused "64 chips" case.
    for (int i = 3; i < 63; i++)
        pg.add({0x20, 0x20, (uint8_t)i}, 0x80000, 0x10000);
    // The header and the entries have changed since the first seal, so the check sum has to be
    // made again.
    pg.seal();
    EXPECT_EQ(zv_init_get_flashchip_num(&pg.p), 63);

    // Lowering the check sum by one after a +1 error mends the page.
    if (checksum_ok()) {
        // A byte sum that is off by one costs the whole list, not a single entry: the count drops
        // from 63 to 0.
        pg.p.header.check_sum++;
        EXPECT_EQ(zv_init_get_flashchip_num(&pg.p), 0);
        pg.p.header.check_sum--;
        EXPECT_EQ(zv_init_get_flashchip_num(&pg.p), 63);
    }
    // Entries after the end entry are not examined.
    Page short_list;
    three_chips(short_list);
    // Entries 3 and 4 stay empty, so the list ends at entry 3. A sector size of 3 is no power of
    // two and would get the list refused if entry 5 were looked at. The seal comes afterwards so
    // that the check sum covers these stray bytes.
    short_list.p.flash_chip[5].size = 0x1000;
    short_list.p.flash_chip[5].sect_size = 3;
    short_list.seal();
    EXPECT_EQ(zv_init_get_flashchip_num(&short_list.p), 3);
}

TEST(SpiChipList, CompareFlashId)
{
    // `answer` carries the first ID byte in its lowest byte, so 0x001440EF stands for EF 40 14.
    // Result 0 means a match and 1 a difference.
    struct Case {
        std::vector<uint8_t> id;
        uint32_t answer;
        int result;
    } cases[] = {
        {{0xEF, 0x40, 0x14}, 0x001440EF, 0},
        {{0xEF, 0x40, 0x14}, 0x001540EF, 1},
        {{0xBF, 0x25}, 0x008D25BF, 0},          // two bytes compared only
        {{}, 0x12345678, 0},                    // no bytes: matches anything
        {{0x1F, 0x44, 0x01}, 0x441F, 1},        // the fixed ID has 00 as third byte
        {{0x1F, 0x44}, 0x441F, 0},
        {{0x1F, 0x44}, 0x0001441F, 0},
        {{0x78, 0x56, 0x34, 0x12, 0x78}, 0x12345678, 0},   // byte 4 is byte 0 again
        {{0x78, 0x56, 0x34, 0x12, 0x79}, 0x12345678, 1},
        {{0xFF, 0xFF, 0xFF}, 0xFFFFFFFF, 0},
    };
    for (auto& c : cases) {
        spi_flash_info_t e{};
        // The count alone decides how many bytes are compared. Answer 0x0001441F therefore matches
        // the two-byte ID 1F 44, whatever its third byte holds.
        e.id_count = (uint8_t)c.id.size();
        for (size_t i = 0; i < c.id.size(); i++)
            e.id[i] = c.id[i];
        EXPECT_EQ(compare_flash_id(&e, c.answer), c.result) << std::hex << c.answer;
    }
    // A count beyond the 15 ID bytes compares those 15 and no more.
    spi_flash_info_t e{};
    // The ID repeats 11 22 33 44, the bytes of the answer from the lowest up, and ends at index 14
    // with 33. The bytes of `size` fit nowhere in that pattern, so a compare running on into them
    // would return 1.
    e.id_count = 200;
    for (int i = 0; i < 15; i++)
        e.id[i] = (uint8_t)(0x11 * ((i % 4) + 1));
    e.size = 0xDEADBEEF;
    EXPECT_EQ(compare_flash_id(&e, 0x44332211), 0);
}

TEST(SpiIdentify, ReadIdWordsAndTieBreaks)
{
    for (uint8_t major : {MAJOR_TYPE_KORVU, MAJOR_TYPE_SOVRA, MAJOR_TYPE_HALMI, MAJOR_TYPE_LUSKA}) {
        SCOPED_TRACE(major);
        Rig rig(major);
        rig.list.p.rd_id_cmd[0] = 0x9F;
        rig.list.p.rd_id_cmd[1] = 0xAB;
        rig.list.p.rd_id_cmd[2] = 0x00;
        rig.list.p.rd_id_cmd[3] = 0x90;   // after the end: never sent
        rig.list.add({0xC2, 0x20, 0x15}, 0x200000);
        spi_flash_info_t& w = rig.list.add({0xEF, 0x40, 0x14}, 0x100000);
        // This shorter ID fits the answer EF 40 14 as well. It stands behind `w`, so it must lose.
        rig.list.add({0xEF, 0x40}, 0x100000);
        rig.load_list();
        rig.fake.id = 0x001440EF;
        EXPECT_EQ(spi_identify_korvu_family(rig.hba), &w);   // first match in list order
        bool s = rig.fake.s_format;
        // A single word is expected, since a match ends the search and AB is not sent. The opcode
        // sits in bits 8 to 15 of the one word format and in bits 16 to 23 of the other.
        EXPECT_EQ(rig.fake.words(), std::vector<uint32_t>{s ? 0x09139F45u : 0x009F2430u});

        // No match for the first opcode, a match for the second.
        rig.fake.tx.clear();
        // Opcode 9F now reads 56 34 12, which fits no entry, while AB reads C2 20 15, which is
        // entry 0.
        rig.fake.id = 0x00123456;
        rig.fake.id_by_op[0xAB] = 0x001520C2;
        EXPECT_EQ(spi_identify_korvu_family(rig.hba), &rig.list.p.flash_chip[0]);
        EXPECT_EQ(rig.fake.words(), (std::vector<uint32_t>{s ? 0x09139F45u : 0x009F2430u,
                                                           s ? 0x0913AB45u : 0x00AB2430u}));
    }
}

TEST(SpiIdentify, SecondOpcodeAnswerZeroAndBusyEngine)
{
    Rig rig(MAJOR_TYPE_KORVU, MINOR_TYPE_KORVU_ORGN);
    rig.list.p.rd_id_cmd[0] = 0x9F;
    rig.list.p.rd_id_cmd[1] = 0xAB;
    rig.list.p.rd_id_cmd[2] = 0x4B;
    // One ID byte is enough here: the answer 0x13 to opcode 4B has 13 as its lowest byte.
    spi_flash_info_t& e = rig.list.add({0x13}, 0x80000);
    rig.load_list();

    // 9F: engine stays busy (skipped silently after 1,000,000 polls); AB:
    // answer 0 (skipped); 4B: 0x13 matches the entry.
    FakeSpi& f = rig.fake;
    f.id_by_op[0xAB] = 0;
    f.id_by_op[0x4B] = 0x13;
    f.stuck = [](const Transaction& t) { return t.op == 0x9F; };
    uint64_t polls_before = f.cmd_polls;
    spi_flash_info_t* r = nullptr;
    std::string out = console([&] { r = spi_identify_korvu_family(rig.hba); });
    EXPECT_EQ(r, &e);
    EXPECT_EQ(f.ops(), (std::vector<uint8_t>{0x9F, 0xAB, 0x4B}));
    // the stuck engine is given 1 s: the first quiet polls, then a poll per
    // microsecond of the test's clock
    EXPECT_EQ(f.cmd_polls - polls_before, 1000000u + ZV_WAIT_QUIET_POLLS + 1 + 1);
    // A busy engine is not reported when a later opcode still finds the chip.
    EXPECT_CONSOLE(out, "");
}

TEST(SpiIdentify, NoListNoMatchAndWildcardEntry)
{
    Rig rig(MAJOR_TYPE_SOVRA);
    // Starts non-null, so that the nullptr expected below has to come from the call.
    spi_flash_info_t* r = &rig.list.p.flash_chip[0];
    std::string out = console([&] { r = spi_identify_korvu_family(rig.hba); });
    EXPECT_EQ(r, nullptr);
    // Without a list there are no opcodes to send, so the engine must not be touched.
    EXPECT_TRUE(rig.fake.tx.empty());
    EXPECT_CONSOLE(out, "No SPI Flash chips list file.\n");

    rig.list.add({0xEF, 0x40, 0x15}, 0x200000);
    rig.load_list();
    rig.fake.id = 0x001440EF;
    EXPECT_EQ(spi_identify_korvu_family(rig.hba), nullptr);

    // An entry without ID bytes placed first matches every non-zero answer.
    Rig rig2(MAJOR_TYPE_SOVRA);
    // With an ID count of 0, compare_flash_id() has nothing to compare and reports a match. Such
    // an entry hides those behind it, here the exact EF 40 14.
    spi_flash_info_t& any = rig2.list.add({}, 0x80000);
    rig2.list.add({0xEF, 0x40, 0x14}, 0x100000);
    rig2.load_list();
    EXPECT_EQ(spi_identify_korvu_family(rig2.hba), &any);
}

// A chip that answers but matches no entry is named by the ID bytes each
// read-ID opcode of the list got, in the order an entry's `id` takes them;
// nothing is added when no chip drove the line (answers 0 or all ones).
TEST(SpiIdentify, UnknownChipIsNamedByItsIdBytes)
{
    // The report appears as soon as one opcode gets an answer other than 0 or all ones, and it
    // then lists both opcodes, even one that read 00 00 00 00. Bytes print from the lowest up:
    // 0x001940C8 becomes C8 40 19 00.
    struct Case {
        const char* what;
        uint32_t answer_9f;
        uint32_t answer_ab;
        // When set, the engine never finishes opcode AB, so `answer_ab` plays no part and the
        // report says "no answer".
        bool ab_stuck;
        const char* out;
    } cases[] = {
        {"unknown chip", 0x001940C8, 0x00000018, false,
         "\nNo entry of the SPI Flash chips list matches this chip. ID bytes read:\n"
         "  opcode 9F: C8 40 19 00\n"
         "  opcode AB: 18 00 00 00\n"
         "A chip list entry with these ID bytes adds the part (see tavit-spilist).\n"},
        {"second opcode's engine busy", 0x001940C8, 0, true,
         "\nNo entry of the SPI Flash chips list matches this chip. ID bytes read:\n"
         "  opcode 9F: C8 40 19 00\n"
         "  opcode AB: no answer (engine busy)\n"
         "A chip list entry with these ID bytes adds the part (see tavit-spilist).\n"},
        {"only the second opcode answered", 0, 0x7F9D7E00, false,
         "\nNo entry of the SPI Flash chips list matches this chip. ID bytes read:\n"
         "  opcode 9F: 00 00 00 00\n"
         "  opcode AB: 00 7E 9D 7F\n"
         "A chip list entry with these ID bytes adds the part (see tavit-spilist).\n"},
        {"no chip: all ones", 0xFFFFFFFF, 0xFFFFFFFF, false, ""},
        {"no chip: zero and busy", 0, 0, true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Rig rig(MAJOR_TYPE_KORVU);
        rig.list.p.rd_id_cmd[0] = 0x9F;
        rig.list.p.rd_id_cmd[1] = 0xAB;
        // The list needs a chip to be accepted, but EF 40 14 must differ from the answers in the
        // table, or the search would succeed and print no report.
        rig.list.add({0xEF, 0x40, 0x14}, 0x100000);
        rig.load_list();
        rig.fake.id = c.answer_9f;
        rig.fake.id_by_op[0xAB] = c.answer_ab;
        if (c.ab_stuck)
            rig.fake.stuck = [](const Transaction& t) { return t.op == 0xAB; };
        spi_flash_info_t* r = &rig.list.p.flash_chip[0];
        std::string out = console([&] { r = spi_identify_korvu_family(rig.hba); });
        EXPECT_EQ(r, nullptr);
        EXPECT_CONSOLE(out, std::string(c.out));
    }
}
