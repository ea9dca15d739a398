// Deterministic fault injection, as configured in a machine file.
#pragma once
#include <cstdint>
#include <string>

namespace emu {

struct Fault {
    enum Kind {
        Stuck,         // cells in mask at address stay 1 (will not program)
        ProgramFail,   // the first `times` programs touching address fail (no change, error)
        EraseFail,     // the first `times` erases touching address fail (no change)
        BusyForever,   // the chip's busy bit never clears after the first program/erase
        EngineStuck,   // controller: the engine's busy bit never clears (from address on)
        NoAnswer,      // the chip does not drive the bus (reads 0xFF / all ones)
        WrongId        // the chip answers a different ID
    };
    Kind kind = Stuck;
    bool has_address = false;
    uint32_t address = 0;
    uint8_t mask = 0;          // Stuck
    uint32_t times = 1;        // ProgramFail, EraseFail
    uint32_t after = 0;        // ProgramFail, EraseFail: matching attempts that succeed before the first failure
    uint32_t id = 0;           // WrongId: the ID answered instead (SPI: bytes of 0x9F, first byte in bits 23-16
                               // for a 3-byte ID; NOR: device << 16 | manufacturer)
};

// "stuck", "program-fail", ... -> Kind; false when unknown
bool fault_kind_from_name(const std::string& name, Fault::Kind* kind);

}  // namespace emu
