// Text that may be handed to the TOML reader (see toml_guard.h).
//
// The scan follows TOML's lexical structure as far as it decides where a
// table header or an array value starts: a header outside strings and
// comments, at the first non-blank character of a line that is not inside
// an array or an inline table; an array value after the array's "[" or a
// comma, past blanks, line breaks and comments.  For text the reader accepts this is exact; text it would refuse
// earlier may be judged differently here, which refuses nothing the reader
// would have taken.
#include "toml_guard.h"

namespace emu {
namespace {

bool is_key_start(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
           c == '"' || c == '\'';
}

class Scanner {
public:
    explicit Scanner(const std::string& text) : s_(text) {}

    TomlTextVerdict run()
    {
        TomlTextVerdict v;
        // Any non-ASCII byte first: its place is the first one in the text.
        size_t line = 1, column = 1;
        for (char ch : s_) {
            if (static_cast<unsigned char>(ch) >= 0x80) {
                v.fault = TomlTextFault::NonAscii;
                v.line = line;
                v.column = column;
                return v;
            }
            if (ch == '\n') {
                line++;
                column = 1;
            } else {
                column++;
            }
        }
        bool line_start = true;
        while (i_ < s_.size()) {
            char c = s_[i_];
            if (line_start && depth_ == 0) {
                if (c == ' ' || c == '\t') {
                    step();
                    continue;
                }
                line_start = false;
                if (c == '[' && !header_named()) {
                    v.fault = TomlTextFault::HeaderWithoutKey;
                    v.line = line_;
                    v.column = column_;
                    return v;
                }
                if (c == '[') {
                    // The header's brackets are not an array.
                    array_value_ = false;
                    step();
                    if (i_ < s_.size() && s_[i_] == '[')
                        step();
                    continue;
                }
            }
            if (c != ' ' && c != '\t' && c != '\r' && c != '\n' && c != '#') {
                // The reader's value parser must not start at a "}".
                if (array_value_ && c == '}') {
                    v.fault = TomlTextFault::ArrayValueIsBrace;
                    v.line = line_;
                    v.column = column_;
                    return v;
                }
                array_value_ = false;
            }
            if (c == ' ' && date_then_digit()) {
                v.fault = TomlTextFault::DateThenDigit;
                v.line = line_;
                v.column = column_ + 1;
                return v;
            }
            switch (c) {
            case '\n':
                step();
                line_start = true;
                break;
            case '#':
                while (i_ < s_.size() && s_[i_] != '\n')
                    step();
                break;
            case '"':
            case '\'':
                // A quote opens a string only where a key or a value starts;
                // inside a bare token the reader takes it as one more
                // character of the token ("_=381\"-..-on 3 ").
                if (starts_string())
                    skip_string(c);
                else
                    step();
                break;
            case '[':
            case '{':
                open_.push_back(c);
                depth_++;
                array_value_ = c == '[';
                step();
                break;
            case ']':
            case '}':
                if (depth_ > 0) {
                    depth_--;
                    open_.pop_back();
                }
                step();
                break;
            case ',':
                array_value_ = !open_.empty() && open_.back() == '[';
                step();
                break;
            default:
                step();
                break;
            }
        }
        return v;
    }

private:
    void step()
    {
        if (s_[i_] == '\n') {
            line_++;
            column_ = 1;
        } else {
            column_++;
        }
        i_++;
    }

    bool at(size_t k, char c) const { return k < s_.size() && s_[k] == c; }

    // At a header's "[": whether a key, a "]" or the end follows "[" or
    // "[[" and blanks.  "[ [" is refused by the reader itself.
    bool header_named() const
    {
        size_t k = i_ + 1;
        bool blank = false;
        while (k < s_.size() && (s_[k] == ' ' || s_[k] == '\t')) {
            k++;
            blank = true;
        }
        if (at(k, '[')) {
            if (blank)
                return true;
            k++;
            while (k < s_.size() && (s_[k] == ' ' || s_[k] == '\t'))
                k++;
        }
        return k >= s_.size() || s_[k] == ']' || is_key_start(s_[k]);
    }


    // What ends a value as the reader scans it: a blank, a line end, "]",
    // "}", ",", "#".  Nothing else: "=", "{", quotes and the like are part of
    // the value it scans ("1=06-{9-on").
    static bool ends_value(char c)
    {
        return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == ']' || c == '}' || c == ',' || c == '#';
    }

    // What ends a token: what ends a value, and "=" or an opening bracket or
    // quote.
    static bool ends_token(char c)
    {
        return ends_value(c) || c == '=' || c == '[' || c == '{' || c == '"' || c == '\'';
    }

    // At a blank: whether the value before it looks like a date (ten
    // characters not counting "_", a digit first, "-" at the fifth and the
    // eighth) and one digit and the end of a value follow.  The reader then
    // takes the blank for a date-time's separator and scans on from the end
    // of the value.  The value is the end of the run of characters before
    // the blank: it starts after the key's "=", an array's "[" or an inline
    // table's "{", none of which ends the run, so every start in the run is
    // looked at ("a=2020-01-01", "[2020-01-01", "_=3=16-09-on").  No valid
    // TOML has a run, a blank, a lone digit and the end of a value.
    bool date_then_digit() const
    {
        if (!(at_digit(i_ + 1) && i_ + 2 < s_.size() && ends_token(s_[i_ + 2])))
            return false;
        size_t from = i_;
        while (from > 0 && !ends_value(s_[from - 1]))
            from--;
        for (size_t start = from; start < i_; start++) {
            std::string token;
            for (size_t k = start; k < i_ && token.size() <= 10; k++)
                if (s_[k] != '_')
                    token += s_[k];
            if (token.size() == 10 && token[0] >= '0' && token[0] <= '9' && token[4] == '-' && token[7] == '-')
                return true;
        }
        return false;
    }

    // At a quote: whether the character before it lets a string start there
    // (the start of the text or a line, a blank, "=", "[", "{", ",", or the
    // "." of a dotted key).
    bool starts_string() const
    {
        if (i_ == 0)
            return true;
        char p = s_[i_ - 1];
        return p == ' ' || p == '\t' || p == '\r' || p == '\n' || p == '=' || p == '[' || p == '{' || p == ',' ||
               p == '.';
    }

    bool at_digit(size_t k) const { return k < s_.size() && s_[k] >= '0' && s_[k] <= '9'; }

    // A basic ("...", """...""") or literal ('...', '''...''') string; a
    // one-line string also ends at the line break the reader refuses.
    void skip_string(char q)
    {
        const bool basic = q == '"';
        const bool multi = at(i_ + 1, q) && at(i_ + 2, q);
        step();
        if (multi) {
            step();
            step();
        }
        while (i_ < s_.size()) {
            char c = s_[i_];
            if (basic && c == '\\') {
                step();
                if (i_ < s_.size())
                    step();
                continue;
            }
            if (!multi && c == '\n')
                return;
            if (c == q && (!multi || (at(i_ + 1, q) && at(i_ + 2, q)))) {
                step();
                if (multi) {
                    step();
                    step();
                    // up to two quotes more belong to the string
                    for (int n = 0; n < 2 && at(i_, q); n++)
                        step();
                }
                return;
            }
            step();
        }
    }

    const std::string& s_;
    size_t i_ = 0;
    size_t line_ = 1;
    size_t column_ = 1;
    unsigned depth_ = 0;
    std::string open_;           // the open arrays ("[") and inline tables ("{")
    bool array_value_ = false;   // an array value may start here
};

}  // namespace

TomlTextVerdict toml_text_check(const std::string& text)
{
    return Scanner(text).run();
}

const char* toml_text_fault_text(TomlTextFault fault)
{
    switch (fault) {
    case TomlTextFault::None: return "";
    case TomlTextFault::NonAscii: return "non-ASCII character";
    case TomlTextFault::HeaderWithoutKey: return "table header without a name";
    case TomlTextFault::ArrayValueIsBrace: return "\"}\" where an array value belongs";
    case TomlTextFault::DateThenDigit: return "a date followed by a lone digit";
    }
    return "";
}

}  // namespace emu
