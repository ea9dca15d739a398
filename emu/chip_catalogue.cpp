// The built-in chip catalogue.  Facts come from public datasheets and the
// chip tables of public flash tools; "est." marks a value that was not read
// for that part and follows its family instead.
#include "chip_catalogue.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>

#include "flash_chip.h"

namespace emu {
namespace chips {

std::string lower(const std::string& s) {
    std::string r(s);
    for (char& c : r) c = char(std::tolower(static_cast<unsigned char>(c)));
    return r;
}

namespace {

constexpr uint32_t KiB = 1024;
constexpr uint32_t MiB = 1024 * 1024;

constexpr OldIdAnswer kNoOld{OldId::None, 0, 0};
OldIdAnswer rems(uint8_t m, uint8_t d) { return {OldId::MfrDevice, m, d}; }
OldIdAnswer res(uint8_t d) { return {OldId::Device, 0, d}; }

// Timings.  Winbond W25X40 (datasheet typ): page 0.7 ms, byte 30 us first /
// 2.5 us next, 4K 30 ms, 32K 120 ms, 64K 150 ms, chip 1 s, WRSR 10 ms.
SpiTiming winbond(uint64_t first_ns, uint64_t chip_ns) {
    return {700 * US, first_ns, 2500, 30 * MS, 120 * MS, 150 * MS, chip_ns, 10 * MS, 0};
}
// est.: parts with no timing read use the W25X40 values, chip erase 2 s per MiB.
SpiTiming estimated(uint32_t size) {
    return winbond(30 * US, uint64_t(2) * SEC * size / MiB);
}
// Macronix (KH25L8005, MX25L8005 class): page 1.4 ms, 4K 60 ms, 64K 1 s; byte and chip est.
SpiTiming macronix(uint32_t size) {
    return {1400 * US, 30 * US, 0, 60 * MS, 1 * SEC, 1 * SEC, uint64_t(2) * SEC * size / MiB, 10 * MS, 0};
}
// SST25VF040B/080B/016B front pages: byte 7 us, sector/block 18 ms, chip 35 ms; WRSR est.
SpiTiming sst() {
    return {7 * US, 7 * US, 7 * US, 18 * MS, 18 * MS, 18 * MS, 35 * MS, 10 * MS, 0};
}
// Atmel AT25DF/AT26DF, typical: the block erases of the AT25DF041A and
// AT25DF161 front pages (4K 50 ms, 32K 250 ms, 64K 400 ms; est. for the
// AT26DF parts, whose front pages give no times), the page time given, byte
// 7 us, WRSR 200 ns, protect 20 ns (bus-functional model).  The model's page
// 5 ms and erases 200 / 600 / 950 ms are the maxima (the list's max fields).
// Chip erase est.: the model's maximum scaled as the 64 KiB erase (400/950).
SpiTiming atmel(uint64_t page_ns, uint64_t chip_ns) {
    return {page_ns, 7 * US, 0, 50 * MS, 250 * MS, 400 * MS, chip_ns, 200, 20};
}
// ST/Numonyx/Micron M25P40/80/16 front pages (typ): page program, 64 KiB
// sector erase 0.6 s, bulk erase; byte est. (W25X40).  The parts have no
// 4 or 32 KiB erase.
SpiTiming m25p(uint64_t page_ns, uint64_t chip_ns) {
    return {page_ns, 30 * US, 0, 600 * MS, 600 * MS, 600 * MS, chip_ns, 10 * MS, 0};
}

std::vector<uint32_t> uniform_sectors(uint32_t size, uint32_t sector) {
    std::vector<uint32_t> v;
    for (uint32_t a = 0; a < size; a += sector) v.push_back(a);
    return v;
}

// The tables are built on first use, from locals only: the machine may be
// built by a static constructor of another file, before this file's
// namespace-scope objects exist.
std::vector<SpiPart> build_spi_parts() {
    // Erase opcode sets.
    const std::vector<SpiErase> kErase4k32k64k = {{0x20, 4 * KiB}, {0x52, 32 * KiB}, {0xD8, 64 * KiB}, {0x60, 0},
                                                  {0xC7, 0}};
    const std::vector<SpiErase> kErase4k64k = {{0x20, 4 * KiB}, {0xD8, 64 * KiB}, {0x60, 0}, {0xC7, 0}};
    const std::vector<SpiErase> kErase4k64kC7 = {{0x20, 4 * KiB}, {0xD8, 64 * KiB}, {0xC7, 0}};
    const std::vector<SpiErase> kErase4k52is64k = {{0x20, 4 * KiB}, {0x52, 64 * KiB}, {0xD8, 64 * KiB}, {0x60, 0},
                                                   {0xC7, 0}};
    const std::vector<SpiErase> kErase20is64k = {{0x20, 64 * KiB}, {0xD8, 64 * KiB}, {0x60, 0}, {0xC7, 0}};
    const std::vector<SpiErase> kErase64kOnly = {{0xD8, 64 * KiB}, {0xC7, 0}};
    const std::vector<SpiErase> kErasePmc = {{0xD7, 4 * KiB}, {0xD8, 64 * KiB}, {0xC7, 0}};
    const uint8_t kWinbondMask = 0xFC;   // SRP0, SEC, TB, BP2..0
    const uint8_t kW25XMask = 0xBC;      // SRP, TB, BP2..0
    const uint8_t kBpMask = 0x9C;        // SRWD, BP2..0
    const uint8_t kBp4Mask = 0xBC;       // SRWD, BP3..0
    const uint8_t kGdMask = 0xFC;        // SRWD, BP4..0
    std::vector<SpiPart> v;
    auto add = [&](SpiPart p) { v.push_back(std::move(p)); };
    // Winbond
    add({"W25X40", {0xEF, 0x30, 0x13}, 3, kNoOld, kNoOld, 512 * KiB, 256, kErase4k64kC7, kW25XMask, 0,
         SpiProtect::BlockTopTb, WrsrEnable::Wren, SeqProgram::None, {}, winbond(30 * US, 1 * SEC)});
    add({"W25X80", {0xEF, 0x30, 0x14}, 3, kNoOld, kNoOld, 1 * MiB, 256, kErase4k64kC7, kW25XMask, 0,
         SpiProtect::BlockTopTb, WrsrEnable::Wren, SeqProgram::None, {}, winbond(30 * US, 2 * SEC)});
    add({"W25Q40", {0xEF, 0x40, 0x13}, 3, rems(0xEF, 0x12), kNoOld, 512 * KiB, 256, kErase4k32k64k, kWinbondMask, 0,
         SpiProtect::BlockTopTb, WrsrEnable::Wren, SeqProgram::None, {}, winbond(20 * US, 1 * SEC)});
    add({"W25Q80", {0xEF, 0x40, 0x14}, 3, rems(0xEF, 0x13), kNoOld, 1 * MiB, 256, kErase4k32k64k, kWinbondMask, 0,
         SpiProtect::BlockTopTb, WrsrEnable::Wren, SeqProgram::None, {}, winbond(20 * US, 2 * SEC)});
    add({"W25Q16", {0xEF, 0x40, 0x15}, 3, rems(0xEF, 0x14), kNoOld, 2 * MiB, 256, kErase4k32k64k, kWinbondMask, 0,
         SpiProtect::BlockTopTb, WrsrEnable::Wren, SeqProgram::None, {}, winbond(20 * US, 3 * SEC)});
    add({"W25Q32", {0xEF, 0x40, 0x16}, 3, rems(0xEF, 0x15), kNoOld, 4 * MiB, 256, kErase4k32k64k, kWinbondMask, 0,
         SpiProtect::BlockTopTb, WrsrEnable::Wren, SeqProgram::None, {}, winbond(20 * US, 10 * SEC)});
    add({"W25Q64", {0xEF, 0x40, 0x17}, 3, rems(0xEF, 0x16), res(0x16), 8 * MiB, 256, kErase4k32k64k, kWinbondMask, 0,
         SpiProtect::BlockTopTb, WrsrEnable::Wren, SeqProgram::None, {}, winbond(20 * US, 20 * SEC)});
    add({"W25Q128", {0xEF, 0x40, 0x18}, 3, rems(0xEF, 0x17), kNoOld, 16 * MiB, 256, kErase4k32k64k, kWinbondMask, 0,
         SpiProtect::BlockTopTb, WrsrEnable::Wren, SeqProgram::None, {}, winbond(20 * US, 40 * SEC)});
    // Macronix.  Parts that share an ID: the first in this list answers an ID lookup.
    add({"MX25L4005", {0xC2, 0x20, 0x13}, 3, kNoOld, kNoOld, 512 * KiB, 256, kErase4k52is64k, kBpMask, 0,
         SpiProtect::BlockTop, WrsrEnable::Wren, SeqProgram::None, {}, macronix(512 * KiB)});
    add({"MX25L8005", {0xC2, 0x20, 0x14}, 3, kNoOld, kNoOld, 1 * MiB, 256, kErase4k52is64k, kBpMask, 0,
         SpiProtect::BlockTop, WrsrEnable::Wren, SeqProgram::None, {}, macronix(1 * MiB)});
    add({"MX25L1605D", {0xC2, 0x20, 0x15}, 3, rems(0xC2, 0x14), res(0x14), 2 * MiB, 256, kErase4k64k, kBp4Mask, 0,
         SpiProtect::BlockTop, WrsrEnable::Wren, SeqProgram::None, {}, macronix(2 * MiB)});
    // MX25L1605A: BP2..0 only (flashrom: "MX25L1605A bp2 only"); bit 5 is not stored.
    add({"MX25L1605A", {0xC2, 0x20, 0x15}, 3, kNoOld, kNoOld, 2 * MiB, 256, kErase4k52is64k, kBpMask, 0,
         SpiProtect::BlockTop, WrsrEnable::Wren, SeqProgram::None, {}, macronix(2 * MiB)});
    add({"MX25L1605", {0xC2, 0x20, 0x15}, 3, kNoOld, kNoOld, 2 * MiB, 256, kErase20is64k, kBpMask, 0,
         SpiProtect::BlockTop, WrsrEnable::Wren, SeqProgram::None, {}, macronix(2 * MiB)});
    add({"MX25L3205D", {0xC2, 0x20, 0x16}, 3, rems(0xC2, 0x15), res(0x15), 4 * MiB, 256, kErase4k64k, kBp4Mask, 0,
         SpiProtect::BlockTop, WrsrEnable::Wren, SeqProgram::None, {}, macronix(4 * MiB)});
    add({"MX25L3205", {0xC2, 0x20, 0x16}, 3, kNoOld, kNoOld, 4 * MiB, 256, kErase20is64k, kBpMask, 0,
         SpiProtect::BlockTop, WrsrEnable::Wren, SeqProgram::None, {}, macronix(4 * MiB)});
    add({"MX25L6405D", {0xC2, 0x20, 0x17}, 3, rems(0xC2, 0x16), res(0x16), 8 * MiB, 256, kErase4k64k, kBp4Mask, 0,
         SpiProtect::BlockTop, WrsrEnable::Wren, SeqProgram::None, {}, macronix(8 * MiB)});
    add({"MX25L6405", {0xC2, 0x20, 0x17}, 3, kNoOld, kNoOld, 8 * MiB, 256, kErase20is64k, kBp4Mask, 0,
         SpiProtect::BlockTop, WrsrEnable::Wren, SeqProgram::None, {}, macronix(8 * MiB)});
    // SST: byte program only (0x02 takes one byte), AAI word program, block
    // protection set at power-up (est. 0x1C), WRSR enabled by EWSR or WREN.
    const uint8_t kSstMask = 0xBC;   // BPL, BP3..0
    add({"SST25VF040B", {0xBF, 0x25, 0x8D}, 3, rems(0xBF, 0x8D), rems(0xBF, 0x8D), 512 * KiB, 1, kErase4k32k64k,
         kSstMask, 0x1C, SpiProtect::BlockTop, WrsrEnable::WrenOrEwsr, SeqProgram::SstAai, {}, sst()});
    add({"SST25VF080B", {0xBF, 0x25, 0x8E}, 3, rems(0xBF, 0x8E), rems(0xBF, 0x8E), 1 * MiB, 1, kErase4k32k64k,
         kSstMask, 0x1C, SpiProtect::BlockTop, WrsrEnable::WrenOrEwsr, SeqProgram::SstAai, {}, sst()});
    add({"SST25VF016B", {0xBF, 0x25, 0x41}, 3, rems(0xBF, 0x41), rems(0xBF, 0x41), 2 * MiB, 1, kErase4k32k64k,
         kSstMask, 0x1C, SpiProtect::BlockTop, WrsrEnable::WrenOrEwsr, SeqProgram::SstAai, {}, sst()});
    // Atmel: every protection sector protected at power-up.
    {
        std::vector<uint32_t> s041 = {0x00000, 0x10000, 0x20000, 0x30000, 0x40000, 0x50000, 0x60000,
                                      0x70000, 0x78000, 0x7A000, 0x7C000};
        SpiTiming t041 = atmel(1200 * US, 1300 * MS);   // typ from its front page; chip est. (model max 3 s)
        add({"AT25DF041A", {0x1F, 0x44, 0x01, 0x00}, 4, kNoOld, kNoOld, 512 * KiB, 256, kErase4k32k64k, 0, 0x1C,
             SpiProtect::AtmelSector, WrsrEnable::Wren, SeqProgram::None, s041, t041});
        std::vector<uint32_t> s081 = uniform_sectors(0xF0000, 64 * KiB);
        for (uint32_t a : {0xF0000u, 0xF4000u, 0xF6000u, 0xF8000u}) s081.push_back(a);
        add({"AT26DF081A", {0x1F, 0x45, 0x01, 0x00}, 4, kNoOld, kNoOld, 1 * MiB, 256, kErase4k32k64k, 0, 0x1C,
             SpiProtect::AtmelSector, WrsrEnable::Wren, SeqProgram::None, s081, atmel(1200 * US, 2500 * MS)});
        add({"AT26DF161A", {0x1F, 0x46, 0x01}, 3, kNoOld, kNoOld, 2 * MiB, 256, kErase4k32k64k, 0, 0x1C,
             SpiProtect::AtmelSector, WrsrEnable::Wren, SeqProgram::None, uniform_sectors(2 * MiB, 64 * KiB),
             atmel(1200 * US, 5 * SEC)});
        add({"AT26DF161", {0x1F, 0x46, 0x00}, 3, kNoOld, kNoOld, 2 * MiB, 256, kErase4k32k64k, 0, 0x1C,
             SpiProtect::AtmelSector, WrsrEnable::Wren, SeqProgram::None, uniform_sectors(2 * MiB, 128 * KiB),
             atmel(1200 * US, 5 * SEC)});
    }
    // AT26DF041: shares 1F 44 with AT25DF041A; byte program without write
    // enable, erases of 256 B (0x81), 2 KiB (0x50) and 4 KiB (0x20), no block
    // or chip erase.  Timings est.
    add({"AT26DF041", {0x1F, 0x44, 0x00}, 3, kNoOld, kNoOld, 512 * KiB, 1,
         {{0x81, 256}, {0x50, 2 * KiB}, {0x20, 4 * KiB}}, 0, 0, SpiProtect::NoLatch, WrsrEnable::Wren,
         SeqProgram::None, {}, estimated(512 * KiB)});
    // GigaDevice, EON, Spansion, PMC: timings est.; ST M25P: typ from the datasheets.
    add({"GD25Q40", {0xC8, 0x40, 0x13}, 3, kNoOld, kNoOld, 512 * KiB, 256, kErase4k32k64k, kGdMask, 0,
         SpiProtect::BlockTopTb, WrsrEnable::Wren, SeqProgram::None, {}, estimated(512 * KiB)});
    add({"GD25Q80", {0xC8, 0x40, 0x14}, 3, kNoOld, kNoOld, 1 * MiB, 256, kErase4k32k64k, kGdMask, 0,
         SpiProtect::BlockTopTb, WrsrEnable::Wren, SeqProgram::None, {}, estimated(1 * MiB)});
    add({"GD25Q16", {0xC8, 0x40, 0x15}, 3, kNoOld, kNoOld, 2 * MiB, 256, kErase4k32k64k, kGdMask, 0,
         SpiProtect::BlockTopTb, WrsrEnable::Wren, SeqProgram::None, {}, estimated(2 * MiB)});
    add({"EN25F40", {0x1C, 0x31, 0x13}, 3, kNoOld, kNoOld, 512 * KiB, 256, kErase4k64k, kBpMask, 0,
         SpiProtect::BlockTop, WrsrEnable::Wren, SeqProgram::None, {}, estimated(512 * KiB)});
    add({"EN25Q80", {0x1C, 0x30, 0x14}, 3, kNoOld, kNoOld, 1 * MiB, 256, kErase4k64k, kBpMask, 0,
         SpiProtect::BlockTop, WrsrEnable::Wren, SeqProgram::None, {}, estimated(1 * MiB)});
    add({"S25FL004A", {0x01, 0x02, 0x12}, 3, kNoOld, kNoOld, 512 * KiB, 256, kErase64kOnly, kBpMask, 0,
         SpiProtect::BlockTop, WrsrEnable::Wren, SeqProgram::None, {}, estimated(512 * KiB)});
    add({"S25FL016A", {0x01, 0x02, 0x14}, 3, kNoOld, kNoOld, 2 * MiB, 256, kErase64kOnly, kBpMask, 0,
         SpiProtect::BlockTop, WrsrEnable::Wren, SeqProgram::None, {}, estimated(2 * MiB)});
    add({"Pm25LV040", {0x7F, 0x9D, 0x7E}, 3, kNoOld, kNoOld, 512 * KiB, 256, kErasePmc, kBpMask, 0,
         SpiProtect::BlockTop, WrsrEnable::Wren, SeqProgram::None, {}, estimated(512 * KiB)});
    add({"M25P40", {0x20, 0x20, 0x13}, 3, kNoOld, res(0x12), 512 * KiB, 256, kErase64kOnly, kBpMask, 0,
         SpiProtect::BlockTop, WrsrEnable::Wren, SeqProgram::None, {}, m25p(800 * US, 4500 * MS)});
    add({"M25P80", {0x20, 0x20, 0x14}, 3, kNoOld, kNoOld, 1 * MiB, 256, kErase64kOnly, kBpMask, 0,
         SpiProtect::BlockTop, WrsrEnable::Wren, SeqProgram::None, {}, m25p(640 * US, 8 * SEC)});
    add({"M25P16", {0x20, 0x20, 0x15}, 3, kNoOld, kNoOld, 2 * MiB, 256, kErase64kOnly, kBpMask, 0,
         SpiProtect::BlockTop, WrsrEnable::Wren, SeqProgram::None, {}, m25p(640 * US, 13 * SEC)});
    // ---- parts of today's boards -------------------------------------------------
    const std::vector<SpiErase> kErase4kD7 = {{0x20, 4 * KiB}, {0xD7, 4 * KiB}, {0x52, 32 * KiB}, {0xD8, 64 * KiB},
                                              {0x60, 0}, {0xC7, 0}};
    const std::vector<SpiErase> kErasePuya = {{0x81, 256}, {0x20, 4 * KiB}, {0x52, 32 * KiB}, {0xD8, 64 * KiB},
                                              {0x60, 0}, {0xC7, 0}};
    const uint8_t kSr1All = 0xFC;   // SRP/SRWD, then QE/SEC/BP3/BP4, TB/BP3, BP2..0
    auto plain = [&](const char* name, uint8_t m, uint8_t t, uint8_t c, uint32_t size,
                     const std::vector<SpiErase>& erases, uint8_t mask, SpiProtect prot, SpiTiming timing) {
        add({name, {m, t, c}, 3, kNoOld, kNoOld, size, 256, erases, mask, 0, prot, WrsrEnable::Wren, SeqProgram::None,
             {}, timing});
    };
    // Winbond JV (same IDs as the older W25Q parts) and JV-IM/JM (EF 70 xx).
    plain("W25Q16JV", 0xEF, 0x40, 0x15, 2 * MiB, kErase4k32k64k, kWinbondMask, SpiProtect::BlockTopTb,
          winbond(20 * US, 3 * SEC));
    plain("W25Q32JV", 0xEF, 0x40, 0x16, 4 * MiB, kErase4k32k64k, kWinbondMask, SpiProtect::BlockTopTb,
          winbond(20 * US, 10 * SEC));
    plain("W25Q64JV", 0xEF, 0x40, 0x17, 8 * MiB, kErase4k32k64k, kWinbondMask, SpiProtect::BlockTopTb,
          winbond(20 * US, 20 * SEC));
    plain("W25Q128JV", 0xEF, 0x40, 0x18, 16 * MiB, kErase4k32k64k, kWinbondMask, SpiProtect::BlockTopTb,
          winbond(20 * US, 40 * SEC));
    plain("W25Q16JV-IM", 0xEF, 0x70, 0x15, 2 * MiB, kErase4k32k64k, kWinbondMask, SpiProtect::BlockTopTb,
          winbond(20 * US, 3 * SEC));
    plain("W25Q32JV-IM", 0xEF, 0x70, 0x16, 4 * MiB, kErase4k32k64k, kWinbondMask, SpiProtect::BlockTopTb,
          winbond(20 * US, 10 * SEC));
    plain("W25Q64JV-IM", 0xEF, 0x70, 0x17, 8 * MiB, kErase4k32k64k, kWinbondMask, SpiProtect::BlockTopTb,
          winbond(20 * US, 20 * SEC));
    plain("W25Q128JV-IM", 0xEF, 0x70, 0x18, 16 * MiB, kErase4k32k64k, kWinbondMask, SpiProtect::BlockTopTb,
          winbond(20 * US, 40 * SEC));
    // Macronix: QE in status bit 6 (stored, kept by a status write that
    // leaves it as read).
    plain("MX25L12835F", 0xC2, 0x20, 0x18, 16 * MiB, kErase4k32k64k, kSr1All, SpiProtect::BlockTop,
          macronix(16 * MiB));
    plain("MX25L1606E", 0xC2, 0x20, 0x15, 2 * MiB, kErase4k64k, kSr1All, SpiProtect::BlockTop, macronix(2 * MiB));
    plain("MX25L3206E", 0xC2, 0x20, 0x16, 4 * MiB, kErase4k64k, kSr1All, SpiProtect::BlockTop, macronix(4 * MiB));
    plain("MX25L6406E", 0xC2, 0x20, 0x17, 8 * MiB, kErase4k64k, kSr1All, SpiProtect::BlockTop, macronix(8 * MiB));
    // GigaDevice C/E (timings est.).
    plain("GD25Q32C", 0xC8, 0x40, 0x16, 4 * MiB, kErase4k32k64k, kGdMask, SpiProtect::BlockTopTb, estimated(4 * MiB));
    plain("GD25Q64C", 0xC8, 0x40, 0x17, 8 * MiB, kErase4k32k64k, kGdMask, SpiProtect::BlockTopTb, estimated(8 * MiB));
    plain("GD25Q128C", 0xC8, 0x40, 0x18, 16 * MiB, kErase4k32k64k, kGdMask, SpiProtect::BlockTopTb,
          estimated(16 * MiB));
    // ISSI: four BP bits, QE in status bit 6, an extra 4 KiB erase D7.
    plain("IS25LP016", 0x9D, 0x60, 0x15, 2 * MiB, kErase4kD7, kSr1All, SpiProtect::BlockTop, estimated(2 * MiB));
    plain("IS25LP032", 0x9D, 0x60, 0x16, 4 * MiB, kErase4kD7, kSr1All, SpiProtect::BlockTop, estimated(4 * MiB));
    plain("IS25LP064", 0x9D, 0x60, 0x17, 8 * MiB, kErase4kD7, kSr1All, SpiProtect::BlockTop, estimated(8 * MiB));
    plain("IS25LP128", 0x9D, 0x60, 0x18, 16 * MiB, kErase4kD7, kSr1All, SpiProtect::BlockTop, estimated(16 * MiB));
    // Micron: BP3 in bit 6, TB in bit 5.
    plain("N25Q032A", 0x20, 0xBA, 0x16, 4 * MiB, kErase4k64kC7, kSr1All, SpiProtect::BlockTopTb, estimated(4 * MiB));
    plain("N25Q064A", 0x20, 0xBA, 0x17, 8 * MiB, kErase4k64kC7, kSr1All, SpiProtect::BlockTopTb, estimated(8 * MiB));
    plain("N25Q128A", 0x20, 0xBA, 0x18, 16 * MiB, kErase4k64kC7, kSr1All, SpiProtect::BlockTopTb,
          estimated(16 * MiB));
    plain("MT25QL128", 0x20, 0xBA, 0x18, 16 * MiB, kErase4k64k, kSr1All, SpiProtect::BlockTopTb,
          estimated(16 * MiB));
    // ST M25PX: 4 KiB subsector erase 20, TB in bit 5.
    plain("M25PX16", 0x20, 0x71, 0x15, 2 * MiB, kErase4k64kC7, kW25XMask, SpiProtect::BlockTopTb, estimated(2 * MiB));
    plain("M25PX32", 0x20, 0x71, 0x16, 4 * MiB, kErase4k64kC7, kW25XMask, SpiProtect::BlockTopTb, estimated(4 * MiB));
    plain("M25PX64", 0x20, 0x71, 0x17, 8 * MiB, kErase4k64kC7, kW25XMask, SpiProtect::BlockTopTb, estimated(8 * MiB));
    // Adesto AT25SF: plain BP bits (no Atmel SWP) under manufacturer 1F.
    plain("AT25SF041", 0x1F, 0x84, 0x01, 512 * KiB, kErase4k32k64k, kSr1All, SpiProtect::BlockTopTb,
          estimated(512 * KiB));
    plain("AT25SF081", 0x1F, 0x85, 0x01, 1 * MiB, kErase4k32k64k, kSr1All, SpiProtect::BlockTopTb, estimated(1 * MiB));
    // AT25SF161 front page (typ): page 0.7 ms, 4K 70 ms, 32K 300 ms, 64K 600 ms; byte and chip est.
    plain("AT25SF161", 0x1F, 0x86, 0x01, 2 * MiB, kErase4k32k64k, kSr1All, SpiProtect::BlockTopTb,
          {700 * US, 30 * US, 0, 70 * MS, 300 * MS, 600 * MS, 4 * SEC, 10 * MS, 0});
    plain("AT25SF321", 0x1F, 0x87, 0x01, 4 * MiB, kErase4k32k64k, kSr1All, SpiProtect::BlockTopTb, estimated(4 * MiB));
    // Atmel/Adesto AT25DF: per-sector protection registers, 64 KiB sectors,
    // every sector protected at power-up.
    add({"AT25DF081", {0x1F, 0x45, 0x02}, 3, kNoOld, kNoOld, 1 * MiB, 256, kErase4k32k64k, 0, 0x1C,
         SpiProtect::AtmelSector, WrsrEnable::Wren, SeqProgram::None, uniform_sectors(1 * MiB, 64 * KiB),
         atmel(1 * MS, 2500 * MS)});
    add({"AT25DF161", {0x1F, 0x46, 0x02}, 3, kNoOld, kNoOld, 2 * MiB, 256, kErase4k32k64k, 0, 0x1C,
         SpiProtect::AtmelSector, WrsrEnable::Wren, SeqProgram::None, uniform_sectors(2 * MiB, 64 * KiB),
         atmel(1 * MS, 5 * SEC)});
    add({"AT25DF321", {0x1F, 0x47, 0x00}, 3, kNoOld, kNoOld, 4 * MiB, 256, kErase4k32k64k, 0, 0x1C,
         SpiProtect::AtmelSector, WrsrEnable::Wren, SeqProgram::None, uniform_sectors(4 * MiB, 64 * KiB),
         atmel(1 * MS, 10 * SEC)});
    add({"AT25DF321A", {0x1F, 0x47, 0x01}, 3, kNoOld, kNoOld, 4 * MiB, 256, kErase4k32k64k, 0, 0x1C,
         SpiProtect::AtmelSector, WrsrEnable::Wren, SeqProgram::None, uniform_sectors(4 * MiB, 64 * KiB),
         atmel(1 * MS, 10 * SEC)});
    add({"AT25DF641", {0x1F, 0x48, 0x00}, 3, kNoOld, kNoOld, 8 * MiB, 256, kErase4k32k64k, 0, 0x1C,
         SpiProtect::AtmelSector, WrsrEnable::Wren, SeqProgram::None, uniform_sectors(8 * MiB, 64 * KiB),
         atmel(1 * MS, 20 * SEC)});
    // XMC (manufacturer 20, as ST/Micron): W25Q-like.
    plain("XM25QH16C", 0x20, 0x40, 0x15, 2 * MiB, kErase4k32k64k, kSr1All, SpiProtect::BlockTopTb, estimated(2 * MiB));
    plain("XM25QH32C", 0x20, 0x40, 0x16, 4 * MiB, kErase4k32k64k, kSr1All, SpiProtect::BlockTopTb, estimated(4 * MiB));
    plain("XM25QH64C", 0x20, 0x40, 0x17, 8 * MiB, kErase4k32k64k, kSr1All, SpiProtect::BlockTopTb, estimated(8 * MiB));
    plain("XM25QH128C", 0x20, 0x40, 0x18, 16 * MiB, kErase4k32k64k, kSr1All, SpiProtect::BlockTopTb,
          estimated(16 * MiB));
    // EON EN25QH: BP2..0 and TB (bit 5).
    plain("EN25QH16", 0x1C, 0x70, 0x15, 2 * MiB, kErase4k32k64k, kW25XMask, SpiProtect::BlockTopTb, estimated(2 * MiB));
    plain("EN25QH32", 0x1C, 0x70, 0x16, 4 * MiB, kErase4k32k64k, kW25XMask, SpiProtect::BlockTopTb, estimated(4 * MiB));
    plain("EN25QH64", 0x1C, 0x70, 0x17, 8 * MiB, kErase4k32k64k, kW25XMask, SpiProtect::BlockTopTb, estimated(8 * MiB));
    plain("EN25QH128", 0x1C, 0x70, 0x18, 16 * MiB, kErase4k32k64k, kW25XMask, SpiProtect::BlockTopTb,
          estimated(16 * MiB));
    // Spansion S25FL1-K: W25Q-like, status register 2 as WRSR's second byte.
    plain("S25FL116K", 0x01, 0x40, 0x15, 2 * MiB, kErase4k32k64k, kSr1All, SpiProtect::BlockTopTb, estimated(2 * MiB));
    plain("S25FL132K", 0x01, 0x40, 0x16, 4 * MiB, kErase4k32k64k, kSr1All, SpiProtect::BlockTopTb, estimated(4 * MiB));
    plain("S25FL164K", 0x01, 0x40, 0x17, 8 * MiB, kErase4k32k64k, kSr1All, SpiProtect::BlockTopTb, estimated(8 * MiB));
    // Puya P25Q32SH (timings est.).
    plain("P25Q32SH", 0x85, 0x60, 0x16, 4 * MiB, kErasePuya, kSr1All, SpiProtect::BlockTopTb, estimated(4 * MiB));
    // SST: 032B as the other B parts (AAI); 064C page program; both power
    // up protected (est., as the B parts).
    add({"SST25VF032B", {0xBF, 0x25, 0x4A}, 3, kNoOld, kNoOld, 4 * MiB, 1, kErase4k32k64k, kSstMask, 0x1C,
         SpiProtect::BlockTop, WrsrEnable::WrenOrEwsr, SeqProgram::SstAai, {}, sst()});
    add({"SST25VF064C", {0xBF, 0x25, 0x4B}, 3, kNoOld, kNoOld, 8 * MiB, 256, kErase4k32k64k, kSstMask, 0x1C,
         SpiProtect::BlockTop, WrsrEnable::WrenOrEwsr, SeqProgram::None, {}, estimated(8 * MiB)});
    // SST26: block-protection register; 20 = 4 KiB, D8 = the block at the
    // address (8, 32 or 64 KiB), C7 = chip.
    for (auto& x : {std::make_pair("SST26VF016B", uint8_t(0x41)), std::make_pair("SST26VF032B", uint8_t(0x42)),
                    std::make_pair("SST26VF064B", uint8_t(0x43))}) {
        uint32_t size = (2 * MiB) << (x.second - 0x41);
        add({x.first, {0xBF, 0x26, x.second}, 3, kNoOld, kNoOld, size, 256, {{0x20, 4 * KiB}, {0xD8, 64 * KiB}, {0xC7, 0}},
             0, 0, SpiProtect::Sst26, WrsrEnable::Wren, SeqProgram::None, {}, estimated(size)});
    }
    // ESMT F25L008A: one data byte per 02, EWSR or WREN.
    add({"F25L008A", {0x8C, 0x20, 0x14}, 3, kNoOld, kNoOld, 1 * MiB, 1, kErase4k64k, kSstMask, 0x1C,
         SpiProtect::BlockTop, WrsrEnable::WrenOrEwsr, SeqProgram::None, {}, estimated(1 * MiB)});
    return v;
}

bool parse_hex_bytes(const std::string& text, std::vector<uint8_t>* out) {
    std::string s = text;
    if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) s = s.substr(2);
    if (s.empty() || s.size() % 2 != 0 || s.size() > 8) return false;
    out->clear();
    for (size_t i = 0; i < s.size(); i += 2) {
        if (!std::isxdigit(static_cast<unsigned char>(s[i])) || !std::isxdigit(static_cast<unsigned char>(s[i + 1])))
            return false;
        out->push_back(uint8_t(std::stoul(s.substr(i, 2), nullptr, 16)));
    }
    return true;
}

bool id_starts_with(const SpiPart& p, const std::vector<uint8_t>& bytes) {
    for (size_t i = 0; i < bytes.size(); ++i) {
        uint8_t b = i < p.id_len ? p.id[i] : 0xFF;   // bytes after the ID are not driven
        if (b != bytes[i]) return false;
    }
    return true;
}

std::vector<JedecPart> build_jedec_parts() {
    // MX29LV640E typ (11 us word, 0.7 s sector, 45 s chip).
    const NorTiming kMx640 = {11 * US, 700 * MS, 45 * SEC};
    const std::vector<NorRegion> bottom = {{8, 8 * KiB}, {127, 64 * KiB}};
    const std::vector<NorRegion> top = {{127, 64 * KiB}, {8, 8 * KiB}};
    std::vector<JedecPart> v;
    v.push_back({"MX29LV640EB", 0xC2, 0x22CB, {0, 0}, 8 * MiB, bottom, 2, {'1', '3'}, 2, kMx640});
    v.push_back({"MX29LV640ET", 0xC2, 0x22C9, {0, 0}, 8 * MiB, top, 3, {'1', '3'}, 2, kMx640});
    // M29W640F: word program 10 us typ; erase times est. (MX29LV640E values)
    v.push_back({"M29W640FB", 0x20, 0x22FD, {0, 0}, 8 * MiB, bottom, 2, {'1', '3'}, 2,
                 {10 * US, 700 * MS, 45 * SEC}});
    v.push_back({"M29W640FT", 0x20, 0x22ED, {0, 0}, 8 * MiB, top, 3, {'1', '3'}, 2, {10 * US, 700 * MS, 45 * SEC}});
    // S29GL064N top boot (model 03: extended ID 2210 / 2201); timings est.
    v.push_back({"S29GL064N", 0x01, 0x227E, {0x2210, 0x2201}, 8 * MiB, top, 3, {'1', '3'}, 2, kMx640});
    // Samsung K8P2815UQB as the tool knows it: 4 MiB, 8 KiB sectors at both
    // ends (est.; the extended ID words were not read), PRI version 0.0.
    v.push_back({"K8P2815UQB", 0xEC, 0x257E, {0, 0}, 4 * MiB, {{8, 8 * KiB}, {62, 64 * KiB}, {8, 8 * KiB}}, 1,
                 {'0', '0'}, 1, kMx640});
    return v;
}

std::vector<CfiPart> build_cfi_parts() {
    std::vector<CfiPart> v;
    // MX29LV400C (x8/x16, used in byte mode): CFI 1.0.  Its query table gives
    // program typ 2^4 us and sector erase typ 2^10 ms (max 2^4 x typ), no chip
    // erase time; those bytes are answered as read.  The model runs the
    // program at 16 us but by default erases within the HALMI driver's fixed
    // waits (sector 100 ms, chip 2 s); the datasheet's ~1 s sector erase is a
    // configuration (CfiGeometry::sector_erase_ns), with which that driver fails.
    const NorTiming t = {16 * US, 100 * MS, 2 * SEC};
    const std::vector<uint8_t> codes = {0x04, 0x00, 0x0A, 0x00, 0x05, 0x00, 0x04, 0x00};
    v.push_back({"MX29LV400CB", 0xC2, 0xBA, 512 * KiB, {{1, 16 * KiB}, {2, 8 * KiB}, {1, 32 * KiB}, {7, 64 * KiB}},
                 2, {'1', '0'}, 2, 0x27, 0x36, false, t, codes});
    // top boot: device code est. 0xB9
    v.push_back({"MX29LV400CT", 0xC2, 0xB9, 512 * KiB, {{7, 64 * KiB}, {1, 32 * KiB}, {2, 8 * KiB}, {1, 16 * KiB}},
                 3, {'1', '0'}, 2, 0x27, 0x36, false, t, codes});
    return v;
}

}  // namespace

const std::vector<SpiPart>& spi_parts() {
    static const std::vector<SpiPart> parts = build_spi_parts();
    return parts;
}

// Second and third status registers.  Winbond W25Q: SRL(0), QE(1), CMP(6),
// written with 0x31 (W25Q16, W25Q64), as WRSR's second byte (W25Q32,
// W25Q80; W25Q40 est.) or both (W25Q128, which also has status register 3
// with WPS(2)).  GigaDevice: readable with 0x35 (its writes were not read).
SpiSr2 spi_part_sr2(const SpiPart& p) {
    const std::string n = p.name;
    // The older W25Q parts (BV/CV; not JV): a WRSR of one byte, as the W25X
    // parts take it, clears QE and SRP1 (the Linux SPI NOR core: writing
    // status register 1 alone "has the side-effect of clearing Status
    // Register 2 and implicitly the Quad Enable bit").  CMP est. kept.
    if (n == "W25Q128") return {true, true, true, 0x43, true, 0x04, 0x03};
    // W25Q*JV-IQ: 0x31, the 2-byte WRSR and status register 3 (WPS).
    // W25Q*JV-IM: 0x31 and status register 3; the 2-byte WRSR is not
    // modelled (flashrom gives those parts WRSR2 only).
    if (n.rfind("W25Q", 0) == 0 && n.find("JV-IM") != std::string::npos) return {true, true, false, 0x43, true, 0x04};
    if (n.rfind("W25Q", 0) == 0 && n.find("JV") != std::string::npos) return {true, true, true, 0x43, true, 0x04};
    // W25Q16 and W25Q64: 0x31 (flashrom) and the 2-byte WRSR (their BV/CV
    // datasheets); W25Q32, W25Q80, W25Q40: the 2-byte WRSR only.
    if (n.rfind("W25Q", 0) == 0) {
        bool w31 = n == "W25Q16" || n == "W25Q64";
        return {true, w31, true, 0x43, false, 0, 0x03};
    }
    // GD25Q*C, XM25QH*C: SRP1, QE and CMP written by 0x31 (flashrom WRSR2).
    if ((n.rfind("GD25Q", 0) == 0 || n.rfind("XM25QH", 0) == 0) && n.back() == 'C')
        return {true, true, false, 0x43, false, 0};
    if (n.rfind("GD25Q", 0) == 0) return {true, false, false, 0, false, 0};
    // S25FL1-K: status register 2 as WRSR's second byte (no 0x31).
    if (n.rfind("S25FL1", 0) == 0) return {true, false, true, 0x43, false, 0};
    // P25Q32SH: 0x31 and the 2-byte WRSR.
    if (n == "P25Q32SH") return {true, true, true, 0x43, false, 0};
    return {false, false, false, 0, false, 0};
}

SpiBlockProtect spi_part_block_protect(const SpiPart& p) {
    const std::string n = p.name;
    if (n.rfind("W25X", 0) == 0) return {3, 5, -1, SpiCmp::None};
    if (n.rfind("W25Q", 0) == 0) return {3, 5, 6, SpiCmp::Sr2Bit6};
    // The W25Q-like parts of other makers: TB bit 5, SEC bit 6, CMP in
    // status register 2 bit 6 (AT25SF: no status register 2 write is used).
    if ((n.rfind("GD25Q", 0) == 0 || n.rfind("XM25QH", 0) == 0) && n.back() == 'C')
        return {3, 5, 6, SpiCmp::Sr2Bit6};
    if (n.rfind("S25FL1", 0) == 0 || n == "P25Q32SH") return {3, 5, 6, SpiCmp::Sr2Bit6};
    if (n.rfind("AT25SF", 0) == 0) return {3, 5, 6, SpiCmp::None};
    // M25PX, EN25QH: BP2..0 and TB (bit 5).
    if (n.rfind("M25PX", 0) == 0 || n.rfind("EN25QH", 0) == 0) return {3, 5, -1, SpiCmp::None};
    // Micron N25Q / MT25QL: BP2..0, TB bit 5, BP3 bit 6.
    if (n.rfind("N25Q", 0) == 0 || n.rfind("MT25QL", 0) == 0) return {4, 5, -1, SpiCmp::None, 6};
    // Four BP bits at 5:2, QE at bit 6 (MX25L12835F, IS25LP; TB in an OTP
    // register, taken as 0: top).
    if (n == "MX25L12835F" || n.rfind("IS25LP", 0) == 0) return {4, -1, -1, SpiCmp::None};
    // MX25L*06E: bit 5 inverts BP as on the D parts, QE at bit 6.
    if (n == "MX25L1606E" || n == "MX25L3206E" || n == "MX25L6406E") return {3, -1, -1, SpiCmp::Sr1Bit5InvertsBp};
    // GigaDevice: the bits called BP3 and BP4 act as TB and SEC (est.; the
    // decode of the larger GD25Q parts).
    if (n.rfind("GD25Q", 0) == 0) return {3, 5, 6, SpiCmp::None};
    // Macronix D parts (MX25L6405D read; 1605D and 3205D est.).  MX25L1605A
    // has BP2..0 only: the plain decode below.
    if (n == "MX25L1605D" || n == "MX25L3205D" || n == "MX25L6405D")
        return {3, -1, -1, SpiCmp::Sr1Bit5InvertsBp};
    if (n == "MX25L6405") return {4, -1, -1, SpiCmp::None};
    return {3, -1, -1, SpiCmp::None};
}

void spi_protected_range(const SpiPart& p, uint8_t sr1, uint8_t sr2, uint64_t* lo, uint64_t* hi) {
    const SpiBlockProtect d = spi_part_block_protect(p);
    const uint64_t size = p.size;
    const unsigned all = (1u << d.bits) - 1;
    unsigned bp = (sr1 >> 2) & all;
    if (d.bp3 >= 0) bp = ((sr1 >> 2) & 7) | (((sr1 >> d.bp3) & 1u) << 3);
    bool cmp = false;
    if (d.cmp == SpiCmp::Sr2Bit6) cmp = (sr2 & 0x40) != 0;
    if (d.cmp == SpiCmp::Sr1Bit5InvertsBp) {
        cmp = (sr1 & 0x20) != 0;
        if (cmp) bp ^= all;
    }
    uint64_t len = 0;
    if (bp == all) {
        len = size;
    } else if (bp != 0) {
        if (d.sec >= 0 && ((sr1 >> d.sec) & 1)) {
            len = std::min<uint64_t>(uint64_t(4 * KiB) << (bp - 1), 32 * KiB);
        } else {
            // The largest value short of all ones must reach half the chip.
            uint64_t unit = 64 * KiB;
            const unsigned top_shift = all - 2;
            if (top_shift < 40) unit = std::max<uint64_t>(unit, (size / 2) >> top_shift);
            len = std::min<uint64_t>(unit << (bp - 1), size);
        }
    }
    bool top = !(d.tb >= 0 && ((sr1 >> d.tb) & 1));
    if (cmp) {
        len = size - len;
        top = !top;
    }
    *lo = top ? size - len : 0;
    *hi = *lo + len;
    if (len == 0) *lo = *hi = 0;
}

void spi_powerup_masks(const SpiPart& p, uint8_t masks[3]) {
    const SpiSr2 sr = spi_part_sr2(p);
    switch (p.protect) {
    case SpiProtect::AtmelSector: masks[0] = 0x9C; break;   // SPRL, WPP, SWP
    case SpiProtect::NoLatch: masks[0] = 0; break;
    default: masks[0] = p.wrsr_mask; break;
    }
    masks[1] = (sr.write31 || sr.wrsr_second_byte) ? sr.mask : 0;
    masks[2] = sr.sr3 ? sr.sr3_mask : 0;
}

void spi_nonvolatile_masks(const SpiPart& p, uint8_t masks[3]) {
    if (p.protect == SpiProtect::AtmelSector || p.protect == SpiProtect::NoLatch || p.powerup_status != 0) {
        masks[0] = masks[1] = masks[2] = 0;
        return;
    }
    spi_powerup_masks(p, masks);
}

const SpiPart* find_spi_part(const std::string& name, const std::string& id_hex, std::string* error) {
    std::vector<uint8_t> bytes;
    if (!id_hex.empty() && !parse_hex_bytes(id_hex, &bytes)) {
        if (error) *error = "SPI chip id \"" + id_hex + "\" is not 1 to 4 hex bytes";
        return nullptr;
    }
    if (!name.empty()) {
        for (const SpiPart& p : spi_parts()) {
            if (lower(p.name) != lower(name)) continue;
            if (!bytes.empty() && !id_starts_with(p, bytes)) {
                if (error) *error = "SPI chip \"" + name + "\" does not answer the id \"" + id_hex + "\"";
                return nullptr;
            }
            return &p;
        }
        if (error) *error = "unknown SPI chip \"" + name + "\"";
        return nullptr;
    }
    if (bytes.empty()) {
        if (error) *error = "no SPI chip name or id given";
        return nullptr;
    }
    for (const SpiPart& p : spi_parts())
        if (id_starts_with(p, bytes)) return &p;
    if (error) *error = "no SPI chip answers the id \"" + id_hex + "\"";
    return nullptr;
}

const std::vector<JedecPart>& jedec_parts() {
    static const std::vector<JedecPart> parts = build_jedec_parts();
    return parts;
}

const JedecPart* find_jedec_part(const std::string& name, uint32_t id, std::string* error) {
    if (!name.empty()) {
        for (const JedecPart& p : jedec_parts()) {
            if (lower(p.name) != lower(name)) continue;
            if (id != 0 && p.id() != id) {
                if (error) {
                    char buf[16];
                    snprintf(buf, sizeof buf, "0x%08X", id);
                    *error = "NOR chip \"" + name + "\" does not have the identifier " + buf;
                }
                return nullptr;
            }
            return &p;
        }
        if (error) *error = "unknown 16-bit NOR chip \"" + name + "\"";
        return nullptr;
    }
    for (const JedecPart& p : jedec_parts())
        if (id != 0 && p.id() == id) return &p;
    if (error) {
        char buf[16];
        snprintf(buf, sizeof buf, "0x%08X", id);
        *error = id ? std::string("no 16-bit NOR chip has the identifier ") + buf
                    : std::string("no NOR chip name or identifier given");
    }
    return nullptr;
}

const std::vector<CfiPart>& cfi_parts() {
    static const std::vector<CfiPart> parts = build_cfi_parts();
    return parts;
}

bool make_cfi_part(const std::string& name, uint32_t size, uint32_t sector, uint64_t program_ns,
                   uint64_t sector_erase_ns, uint64_t chip_erase_ns, CfiPart* out, std::string* error) {
    if (!name.empty()) {
        for (const CfiPart& p : cfi_parts()) {
            if (lower(p.name) != lower(name)) continue;
            *out = p;
            if (program_ns) out->t.program_ns = program_ns;
            if (sector_erase_ns) out->t.sector_erase_ns = sector_erase_ns;
            if (chip_erase_ns) out->t.chip_erase_ns = chip_erase_ns;
            return true;
        }
        if (error) *error = "unknown CFI NOR chip \"" + name + "\"";
        return false;
    }
    char buf[96];
    if (size == 0 || (size & (size - 1)) != 0 || size > 0x80000000u) {
        snprintf(buf, sizeof buf, "CFI chip size 0x%X is not a power of two", size);
        if (error) *error = buf;
        return false;
    }
    if (sector < 256 || sector % 256 != 0 || sector > size || size % sector != 0 || sector / 256 > 0xFFFF ||
        size / sector > 0x10000) {
        snprintf(buf, sizeof buf, "CFI sector size 0x%X does not divide the chip size 0x%X in 256-byte units",
                 sector, size);
        if (error) *error = buf;
        return false;
    }
    CfiPart p;
    p.name = "CFI-generic";
    p.manufacturer = 0x00;
    p.device = 0x00;
    p.size = size;
    p.regions = {{size / sector, sector}};
    p.boot_flag = 0;
    p.pri_version[0] = '1';
    p.pri_version[1] = '1';
    p.cfi_interface = 2;
    p.vcc_min = 0x27;
    p.vcc_max = 0x36;
    p.cfi_chip_erase = true;
    // Within the HALMI driver's fixed waits (50 us / 500 ms / 8 s).
    p.t = {program_ns ? program_ns : 10 * US, sector_erase_ns ? sector_erase_ns : 100 * MS,
           chip_erase_ns ? chip_erase_ns : 2 * SEC};
    *out = p;
    return true;
}

namespace {
uint8_t log2_round(double v) {
    if (v <= 1.0) return 0;
    double l = std::log2(v);
    long n = std::lround(l);
    return uint8_t(n < 0 ? 0 : (n > 255 ? 255 : n));
}
}  // namespace

std::vector<uint8_t> build_cfi_table(const CfiTableInput& in) {
    std::vector<uint8_t> q(0x80, 0x00);
    q[0x10] = 'Q';
    q[0x11] = 'R';
    q[0x12] = 'Y';
    q[0x13] = 0x02;   // AMD/Fujitsu standard command set
    q[0x14] = 0x00;
    q[0x15] = 0x40;   // primary extended table at 0x40
    q[0x16] = 0x00;
    q[0x1B] = in.vcc_min;
    q[0x1C] = in.vcc_max;
    if (in.time_codes && in.time_codes->size() == 8) {
        for (size_t i = 0; i < 8; ++i) q[0x1F + i] = (*in.time_codes)[i];
    } else {
        q[0x1F] = log2_round(double(in.t.program_ns) / 1000.0);
        q[0x20] = 0x00;   // no write buffer
        q[0x21] = log2_round(double(in.t.sector_erase_ns) / 1e6);
        q[0x22] = in.cfi_chip_erase ? log2_round(double(in.t.chip_erase_ns) / 1e6) : 0;
        q[0x23] = 0x05;
        q[0x24] = 0x00;
        q[0x25] = 0x04;
        q[0x26] = in.cfi_chip_erase ? 0x04 : 0x00;
    }
    uint8_t n = 0;
    while ((uint64_t(1) << n) < in.size) ++n;
    q[0x27] = n;
    q[0x28] = uint8_t(in.interface_code);
    q[0x29] = uint8_t(in.interface_code >> 8);
    q[0x2A] = 0x00;
    q[0x2B] = 0x00;
    const std::vector<NorRegion>& r = *in.regions;
    q[0x2C] = uint8_t(r.size());
    for (size_t i = 0; i < r.size() && i < 4; ++i) {
        uint32_t cnt = r[i].count - 1;
        uint32_t units = r[i].size / 256;
        q[0x2D + 4 * i] = uint8_t(cnt);
        q[0x2E + 4 * i] = uint8_t(cnt >> 8);
        q[0x2F + 4 * i] = uint8_t(units);
        q[0x30 + 4 * i] = uint8_t(units >> 8);
    }
    q[0x40] = 'P';
    q[0x41] = 'R';
    q[0x42] = 'I';
    q[0x43] = uint8_t(in.pri_version[0]);
    q[0x44] = uint8_t(in.pri_version[1]);
    q[0x45] = 0x00;   // address-sensitive unlock required
    q[0x46] = 0x02;   // erase suspend: read and write
    q[0x47] = 0x01;   // sector protect: one sector per group
    q[0x48] = 0x01;   // temporary sector unprotect
    q[0x49] = 0x04;   // protection scheme
    q[0x4A] = 0x00;
    q[0x4B] = 0x00;
    q[0x4C] = 0x00;
    bool v11 = in.pri_version[0] > '1' || (in.pri_version[0] == '1' && in.pri_version[1] >= '1');
    if (v11) q[0x4F] = in.boot_flag;
    return q;
}

// ------------------------------------------------------------------ faults

FaultSet::FaultSet(std::vector<Fault> faults) {
    for (const Fault& f : faults) {
        switch (f.kind) {
        case Fault::Stuck: stuck_.push_back(f); break;
        case Fault::ProgramFail: program_fail_.push_back({f.has_address, f.address, f.times, f.after, 0}); break;
        case Fault::EraseFail: erase_fail_.push_back({f.has_address, f.address, f.times, f.after, 0}); break;
        case Fault::BusyForever: busy_forever_ = true; break;
        case Fault::NoAnswer: no_answer_ = true; break;
        case Fault::WrongId:
            has_wrong_id_ = true;
            wrong_id_ = f.id;
            break;
        case Fault::EngineStuck: break;   // a controller fault
        }
    }
}

bool FaultSet::wrong_id(uint32_t* id) const {
    if (has_wrong_id_) *id = wrong_id_;
    return has_wrong_id_;
}

uint8_t FaultSet::stuck_mask(uint32_t a) const {
    uint8_t m = 0;
    for (const Fault& f : stuck_)
        if (f.address == a) m |= f.mask;
    return m;
}

bool FaultSet::hit(std::vector<Counted>& list, uint32_t lo, uint64_t len) {
    bool fail = false;
    for (Counted& c : list) {
        if (c.has_address && !(c.address >= lo && uint64_t(c.address) < uint64_t(lo) + len)) continue;
        // the first `after` matching attempts succeed, the next `times` fail
        if (c.seen < uint64_t(c.after) + c.times) {
            if (c.seen >= c.after) fail = true;
            ++c.seen;
        }
    }
    return fail;
}

bool FaultSet::program_fails(uint32_t lo, uint64_t len) { return hit(program_fail_, lo, len); }
bool FaultSet::erase_fails(uint32_t lo, uint64_t len) { return hit(erase_fail_, lo, len); }

}  // namespace chips

// ------------------------------------------------------- catalogue listings

std::vector<std::string> spi_chip_names() {
    std::vector<std::string> v;
    for (const chips::SpiPart& p : chips::spi_parts()) v.push_back(p.name);
    return v;
}

uint32_t spi_chip_size(const std::string& name_or_empty, const std::string& id_hex_or_empty) {
    const chips::SpiPart* p = chips::find_spi_part(name_or_empty, id_hex_or_empty, nullptr);
    return p ? p->size : 0;
}

std::vector<std::string> jedec_nor_chip_names() {
    std::vector<std::string> v;
    for (const chips::JedecPart& p : chips::jedec_parts()) v.push_back(p.name);
    return v;
}

uint32_t jedec_nor_chip_size(const std::string& name_or_empty, uint32_t id_or_zero) {
    const chips::JedecPart* p = chips::find_jedec_part(name_or_empty, id_or_zero, nullptr);
    return p ? p->size : 0;
}

std::vector<std::string> cfi_nor_chip_names() {
    std::vector<std::string> v;
    for (const chips::CfiPart& p : chips::cfi_parts()) v.push_back(p.name);
    return v;
}

uint32_t cfi_nor_chip_size(const std::string& name_or_empty, CfiGeometry geometry) {
    chips::CfiPart p;
    if (!chips::make_cfi_part(name_or_empty, geometry.size, geometry.sector, 0, 0, 0, &p, nullptr)) return 0;
    return p.size;
}

}  // namespace emu
