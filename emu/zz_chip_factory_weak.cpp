// Fallback chip catalogue used while the flash chip models are not part of
// the build: every factory refuses.  The real catalogue's definitions take
// precedence over these weak ones (and this file goes once it is in).
#include "flash_chip.h"

namespace emu {

static const char kNotBuilt[] = "chip models not built";

__attribute__((weak)) std::unique_ptr<SpiChip> make_spi_chip(const std::string&, const std::string&, Clock&,
                                                             uint8_t*, std::vector<Fault>, std::string* error)
{
    if (error)
        *error = kNotBuilt;
    return nullptr;
}
__attribute__((weak)) uint32_t spi_chip_size(const std::string&, const std::string&) { return 0; }
__attribute__((weak)) std::vector<std::string> spi_chip_names() { return {}; }

__attribute__((weak)) std::unique_ptr<NorChip> make_jedec_nor_chip(const std::string&, uint32_t, Clock&, uint8_t*,
                                                                   std::vector<Fault>, std::string* error)
{
    if (error)
        *error = kNotBuilt;
    return nullptr;
}
__attribute__((weak)) uint32_t jedec_nor_chip_size(const std::string&, uint32_t) { return 0; }
__attribute__((weak)) std::vector<std::string> jedec_nor_chip_names() { return {}; }

__attribute__((weak)) std::unique_ptr<NorChip> make_cfi_nor_chip(const std::string&, CfiGeometry, Clock&, uint8_t*,
                                                                 std::vector<Fault>, std::string* error)
{
    if (error)
        *error = kNotBuilt;
    return nullptr;
}
__attribute__((weak)) uint32_t cfi_nor_chip_size(const std::string&, CfiGeometry) { return 0; }
__attribute__((weak)) std::vector<std::string> cfi_nor_chip_names() { return {}; }

}  // namespace emu
