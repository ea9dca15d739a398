// A minimal valid SPI flash chip list page for tests: one chip (id EF 40 14,
// 1 MiB, 4 KiB sectors, 64 KiB blocks), read-ID opcode 0x9F, version 1.1,
// checksum making the byte sum of the 2944-byte page 0.
#pragma once

#include <cstdint>
#include <string>

namespace tavit_test {

inline void spilist_fix_checksum(std::string& page)
{
    page[5] = 0;
    unsigned sum = 0;
    for (size_t i = 0; i < 2944 && i < page.size(); i++)
        sum += static_cast<uint8_t>(page[i]);
    page[5] = static_cast<char>((256 - (sum & 0xFF)) & 0xFF);
}

inline std::string spilist_valid_page()
{
    std::string p(2944, '\0');
    auto put32 = [&p](size_t off, uint32_t v) {
        for (int i = 0; i < 4; i++)
            p[off + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
    };
    p.replace(0, 4, "LQTZ");
    p[4] = static_cast<char>(0xFF);   // page code
    p[6] = 0x74;                      // data length 0x0B74
    p[7] = 0x0B;
    p[10] = 1;                        // version 1.1
    p[11] = 1;
    put32(64, 0x9F);                  // read-ID opcodes
    const size_t e = 128;             // chip entry 0
    p[e + 0] = 3;
    p[e + 1] = static_cast<char>(0xEF);
    p[e + 2] = 0x40;
    p[e + 3] = 0x14;
    put32(e + 16, 0x100000);
    put32(e + 20, 0x1000);
    put32(e + 24, 0x10000);
    const uint8_t cmds[10] = {0x06, 0x04, 0x05, 0x01, 0x03, 0x02, 0x20, 0xC7, 0x9F, 0xD8};
    for (int i = 0; i < 10; i++)
        p[e + 28 + i] = static_cast<char>(cmds[i]);
    spilist_fix_checksum(p);
    return p;
}

}  // namespace tavit_test
