// Text that may be handed to the TOML reader.
//
// The reader (toml++ 3.3, the version the build systems carry) has two
// faults on input it should refuse with a syntax error:
// - a non-ASCII character between tokens, or after the line-ending
//   backslash of a multi-line string, is classified by a table with holes,
//   and the reader reaches a point its code marks unreachable;
// - a table header whose name does not start with a key character ("[" and
//   a line break, "[=", "[#") breaks an assertion of its key parser: an
//   abort where assertions are compiled in, undefined behaviour elsewhere;
// - so does an array value that starts with "}" ("a = [}", "a = [1, }"),
//   and a date, a blank and a single digit at the end of a value
//   ("a = 2020-01-01 1"), where the reader scans for a date-time's time
//   from the value's end; the "date" is any ten characters of the value
//   with a digit first and "-" at the fifth and eighth, "=", "{" and quotes
//   included ("_=3=16-09-on 3").
// Both the machine files and the chip list sources are ASCII text, so
// toml_text_check refuses any non-ASCII byte, and it refuses a table header
// without a name, a "}" where an array value belongs and a date with a
// lone digit after it, at the places where the reader would parse them.  Every other text goes to
// the reader, whose own checks stand.
#pragma once

#include <cstddef>
#include <string>

namespace emu {

enum class TomlTextFault {
    None,
    NonAscii,          // a byte of 0x80 or above
    HeaderWithoutKey,  // "[" or "[[" not followed by a key, a "]" or the end
    ArrayValueIsBrace, // "}" where an array value belongs
    DateThenDigit,     // "2020-01-01 1" and the end of the value
};

struct TomlTextVerdict {
    TomlTextFault fault = TomlTextFault::None;
    size_t line = 0;     // 1-based place of the offending character
    size_t column = 0;
};

// Examines `text`; fault None when the TOML reader may be given it.
TomlTextVerdict toml_text_check(const std::string& text);

// What a fault is, for a message: "non-ASCII character", "table header
// without a name", "\"}\" where an array value belongs", "a date followed
// by a lone digit".
const char* toml_text_fault_text(TomlTextFault fault);

}  // namespace emu
