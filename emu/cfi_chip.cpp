// Byte-mode parallel NOR with the CFI query (the HALMI byte window): unlock
// at byte addresses 0xAAA / 0x555, commands at 0xAAA, query entry 0x98 at
// byte 0xAA (the low eight address bits decide, so 0xAAA enters too), query
// offset n at byte 2n.  The command state machine is the AMD one of
// nor_chip.cpp.
#include "chip_catalogue.h"
#include "flash_chip.h"
#include "nor_engine.h"

namespace emu {

std::unique_ptr<NorChip> make_cfi_nor_chip(const std::string& name_or_empty, CfiGeometry geometry,
                                           Clock& clock, uint8_t* mem, std::vector<Fault> faults,
                                           std::string* error) {
    chips::CfiPart p;
    if (!chips::make_cfi_part(name_or_empty, geometry.size, geometry.sector, geometry.program_ns,
                              geometry.sector_erase_ns, geometry.chip_erase_ns, &p, error))
        return nullptr;
    if (!mem) {
        if (error) *error = "no memory for NOR chip " + p.name;
        return nullptr;
    }
    chips::NorConfig c;
    c.name = p.name;
    c.width = 1;
    c.size = p.size;
    c.regions = p.regions;
    c.manufacturer = p.manufacturer;
    c.device = p.device;
    c.t = p.t;
    chips::CfiTableInput in{p.size, &p.regions, p.cfi_interface, p.vcc_min, p.vcc_max, p.t, p.cfi_chip_erase,
                            p.boot_flag, {p.pri_version[0], p.pri_version[1]},
                            p.cfi_time_codes.empty() ? nullptr : &p.cfi_time_codes};
    c.cfi = chips::build_cfi_table(in);
    return std::unique_ptr<NorChip>(new chips::AmdNorChip(std::move(c), clock, mem, std::move(faults)));
}

}  // namespace emu
