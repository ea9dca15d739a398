// Virtual clock of the emulated machine, in nanoseconds.  Register accesses
// and platform delays advance it; every busy time is measured on it.
#pragma once
#include <cstdint>

namespace emu {

class Clock {
public:
    uint64_t now_ns() const { return now_; }
    void advance(uint64_t ns) { now_ += ns; }
private:
    uint64_t now_ = 0;
};

}  // namespace emu
