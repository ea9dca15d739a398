// Regression cases of what the fuzz targets found; the crashing inputs are in
// the targets' seed corpora (fuzz/corpus/<target>/).
#include "spi_fake.h"

using namespace spi_test;

// fuzz_spilist: a read-ID entry with bits above its low byte went into the
// command word unmasked and reached the engine as some other command.  Such
// an entry is passed over; the next one is still tried.
TEST(FuzzRegress, ReadIdEntryWithUpperBitsIsPassedOver)
{
    for (uint8_t major : {MAJOR_TYPE_KORVU, MAJOR_TYPE_SOVRA, MAJOR_TYPE_HALMI, MAJOR_TYPE_LUSKA}) {
        SCOPED_TRACE(major);
        Rig rig(major);
        rig.list.p.rd_id_cmd[0] = 0x0000019Fu;
        rig.list.p.rd_id_cmd[1] = 0x9F00u;
        rig.list.p.rd_id_cmd[2] = 0x9F;
        spi_flash_info_t& w = rig.list.add({0xEF, 0x40, 0x14}, 0x100000);
        rig.load_list();
        rig.fake.id = 0x001440EF;
        EXPECT_EQ(spi_identify_korvu_family(rig.hba), &w);
        bool s = rig.fake.s_format;
        EXPECT_EQ(rig.fake.words(), std::vector<uint32_t>{s ? 0x09139F45u : 0x009F2430u});
    }
}
