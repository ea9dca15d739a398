// Fault names as machine files spell them.
#include "fault.h"

namespace emu {

// Matching is exact and case-sensitive, and the first equal entry ends the search. *kind is
// written only on a match, so a caller keeps its own value on failure and may pass null to test a
// name.
bool fault_kind_from_name(const std::string& name, Fault::Kind* kind)
{
    static const struct {
        const char* name;
        Fault::Kind kind;
    } names[] = {
        {"stuck", Fault::Stuck},
        {"program-fail", Fault::ProgramFail},
        {"erase-fail", Fault::EraseFail},
        {"busy-forever", Fault::BusyForever},
        {"engine-stuck", Fault::EngineStuck},
        {"no-answer", Fault::NoAnswer},
        {"wrong-id", Fault::WrongId},
    };
    for (const auto& n : names) {
        if (name == n.name) {
            if (kind)
                *kind = n.kind;
            return true;
        }
    }
    return false;
}

}  // namespace emu
