// Virtual clock of the emulated machine, in nanoseconds.  Register accesses
// and platform delays advance it; every busy time is measured on it.
#pragma once
#include <cstdint>

namespace emu {

class Clock {
public:
    uint64_t now_ns() const { return now_; }
    void advance(uint64_t ns) { now_ += ns; }
    // Register accesses and platform delays so far (the one in progress
    // included): where in a run something happened, as a power cut counts.
    uint64_t events() const { return events_; }
    uint64_t count_event() { return ++events_; }
private:
    uint64_t now_ = 0;
    uint64_t events_ = 0;
};

}  // namespace emu
