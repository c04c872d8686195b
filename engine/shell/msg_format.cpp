/*
 * Expands a printf-like format against a list of typed values and puts a marker where an argument
 * does not fit. FormatText scans the format, copies literal text and parses each conversion into a
 * Spec; Convert then checks the kind of the next argument and prints it through PrintValue or
 * PrintText. One CFormatter is handed through these steps and holds the output, its limit, the
 * argument cursor and the error count. Arguments are taken in the order width, precision, value.
 * Scanning goes on when the output is full, so errors behind the cut still count.
 */
#include "engine/shell/msg_format.h"

#include <cstdio>

namespace {

constexpr std::string_view kBadArgument = "<?>";

class CFormatter
{
public:
    // A maxLength of 0 is caught because 0 - 1 would wrap to a huge limit. The argument list is
    // only borrowed and must outlive the formatter.
    CFormatter(size_t maxLength, const CFormatArg* args, size_t count)
        : m_limit(maxLength == 0 ? 0 : maxLength - 1), m_args(args), m_count(count)
    {
    }

    void Append(std::string_view text)
    {
        if (m_out.size() >= m_limit)
            return;
        m_out.append(text.substr(0, m_limit - m_out.size()));
    }

    void Append(size_t count, char c)
    {
        if (m_out.size() >= m_limit)
            return;
        size_t room = m_limit - m_out.size();
        m_out.append(count < room ? count : room, c);
    }

    const CFormatArg* Next()
    {
        // An argument stays taken even when its kind does not fit, so the conversions after it
        // keep their places. Once the list is used up, the cursor stays and nullptr comes back.
        return m_next < m_count ? &m_args[m_next++] : nullptr;
    }

    void Error() { ++m_errors; }

    FormatResult Result() { return FormatResult{std::move(m_out), m_errors}; }

private:
    size_t m_limit;
    const CFormatArg* m_args;
    size_t m_count;
    size_t m_next = 0;
    std::string m_out;
    unsigned m_errors = 0;
};

struct Spec
{
    std::string flags;
    int width = -1;
    int precision = -1;
    bool wide64 = false;
    char conversion = 0;
};

// Reads digits or '*' (a 32-bit argument); -1 when there are none. A
// negative '*' width means left-justified, as in printf.
bool ReadNumber(std::string_view f, size_t& i, int& value, CFormatter& out, bool isWidth, Spec& spec)
{
    // When neither '*' nor a digit follows, value stays as the caller set it and the result is
    // still true; false means that the argument for '*' is missing or not a 32-bit one.
    if (i < f.size() && f[i] == '*') {
        ++i;
        const CFormatArg* a = out.Next();
        if (a == nullptr || a->GetKind() != CFormatArg::Kind::Int32)
            return false;
        int32_t v = int32_t(uint32_t(a->Bits()));
        if (v < 0) {
            if (isWidth) {
                spec.flags += '-';
                // INT32_MIN has no positive counterpart in 32 bits, so INT32_MAX is taken instead;
                // the cap below brings it down to 4096.
                v = v == INT32_MIN ? INT32_MAX : -v;
            } else {
                v = -1;  // a negative precision counts as none
            }
        }
        value = v > 4096 ? 4096 : v;
        return true;
    }
    if (i < f.size() && f[i] >= '0' && f[i] <= '9') {
        int v = 0;
        while (i < f.size() && f[i] >= '0' && f[i] <= '9') {
            // Digits past the cap are skipped without being added, so a long run cannot overflow:
            // 99999 stops at 9999 and becomes 4096.
            if (v < 4096)
                v = v * 10 + (f[i] - '0');
            ++i;
        }
        value = v > 4096 ? 4096 : v;
    }
    return true;
}

// Prints one value through snprintf with a conversion spec built here from
// the parsed parts (never from the caller's text).
template <typename T>
void PrintValue(CFormatter& out, const Spec& spec, const char* lengthModifier, char conversion, T value)
{
    std::string cspec = "%" + spec.flags;
    if (spec.width >= 0)
        cspec += std::to_string(spec.width);
    if (spec.precision >= 0)
        cspec += "." + std::to_string(spec.precision);
    cspec += lengthModifier;
    cspec += conversion;
    char buf[4200 + 64];
    // The conversion text holds only the flags, numbers and letter parsed above, and
    // the value's C type is the one its length modifier and conversion name.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    int n = std::snprintf(buf, sizeof buf, cspec.c_str(), value);
#pragma GCC diagnostic pop
    // snprintf returns the length it wanted, not what it wrote. 1e308 under %.4096f wants 309 + 1
    // + 4096 = 4406 characters, more than the buffer's 4264, so the first 4263 are passed on.
    if (n > 0)
        out.Append(std::string_view(buf, size_t(n) < sizeof buf ? size_t(n) : sizeof buf - 1));
}

void PrintText(CFormatter& out, const Spec& spec, std::string_view text)
{
    // The cut comes before the padding is worked out: width 5 and precision 2 turn "abc" into
    // three blanks and "ab".
    if (spec.precision >= 0 && size_t(spec.precision) < text.size())
        text = text.substr(0, size_t(spec.precision));
    size_t pad = spec.width > 0 && size_t(spec.width) > text.size() ? size_t(spec.width) - text.size() : 0;
    bool left = spec.flags.find('-') != std::string::npos;
    if (!left)
        out.Append(pad, ' ');
    out.Append(text);
    if (left)
        out.Append(pad, ' ');
}

void Convert(CFormatter& out, const Spec& spec)
{
    const CFormatArg* a = out.Next();
    char c = spec.conversion;
    auto bad = [&]() {
        out.Append(kBadArgument);
        out.Error();
    };
    if (a == nullptr)
        return bad();

    switch (c) {
    case 'd': case 'i': case 'u': case 'x': case 'X': case 'o': {
        bool is64 = a->GetKind() == CFormatArg::Kind::Int64;
        // Widths must match exactly, and a single 'l' leaves wide64 false: a 64-bit value under
        // %lu gives the marker, and so does a 32-bit one under %I64d. Signedness is not checked,
        // so -1 under %u prints 4294967295.
        if ((a->GetKind() != CFormatArg::Kind::Int32 && !is64) || is64 != spec.wide64)
            return bad();
        bool isSigned = c == 'd' || c == 'i';
        if (spec.wide64) {
            if (isSigned)
                PrintValue(out, spec, "ll", c, (long long)(int64_t(a->Bits())));
            else
                PrintValue(out, spec, "ll", c, (unsigned long long)(a->Bits()));
        } else {
            uint32_t v = uint32_t(a->Bits());
            if (isSigned)
                PrintValue(out, spec, "", c, int(int32_t(v)));
            else
                PrintValue(out, spec, "", c, unsigned(v));
        }
        return;
    }
    case 'c': {
        if (a->GetKind() != CFormatArg::Kind::Int32)
            return bad();
        char ch = char(uint8_t(a->Bits()));
        // The precision is dropped, so %.0c still prints its character. The view has length 1, so
        // a NUL byte is put out too.
        PrintText(out, Spec{spec.flags, spec.width, -1, false, 's'}, std::string_view(&ch, 1));
        return;
    }
    case 's':
        if (a->GetKind() != CFormatArg::Kind::Text)
            return bad();
        PrintText(out, spec, a->Text());
        return;
    case 'e': case 'E': case 'f': case 'F': case 'g': case 'G':
        if (a->GetKind() != CFormatArg::Kind::Double)
            return bad();
        PrintValue(out, spec, "", c, a->Double());
        return;
    default:
        return bad();
    }
}

}  // namespace

FormatResult FormatText(size_t maxLength, std::string_view f, const CFormatArg* args, size_t count)
{
    CFormatter out(maxLength, args, count);
    size_t i = 0;
    while (i < f.size()) {
        size_t pct = f.find('%', i);
        if (pct == std::string_view::npos) {
            out.Append(f.substr(i));
            break;
        }
        out.Append(f.substr(i, pct - i));
        size_t start = pct;
        i = pct + 1;
        // Only an adjacent pair counts as a percent sign: "%5%" is parsed on as a conversion with
        // the letter '%', which is shown as written and counted as an error.
        if (i < f.size() && f[i] == '%') {
            out.Append("%");
            ++i;
            continue;
        }
        Spec spec;
        while (i < f.size() && std::string_view("-+ #0").find(f[i]) != std::string_view::npos) {
            if (spec.flags.find(f[i]) == std::string::npos)
                spec.flags += f[i];
            ++i;
        }
        bool ok = ReadNumber(f, i, spec.width, out, true, spec);
        if (ok && i < f.size() && f[i] == '.') {
            ++i;
            // A lone point means precision 0, as in "%.f", and ReadNumber leaves this 0 alone when
            // no digit follows.
            spec.precision = 0;
            ok = ReadNumber(f, i, spec.precision, out, false, spec);
        }
        // Length modifiers: I64 and ll make the value 64-bit; h, l, L and a
        // wide-text marker change nothing here.
        if (f.compare(i, 3, "I64") == 0) {
            spec.wide64 = true;
            i += 3;
        } else if (f.compare(i, 2, "ll") == 0) {
            spec.wide64 = true;
            i += 2;
        } else {
            while (i < f.size() && (f[i] == 'h' || f[i] == 'l' || f[i] == 'L'))
                ++i;
        }
        if (i >= f.size()) {
            // A cut conversion at the end prints as it stands.
            out.Append(f.substr(start));
            out.Error();
            break;
        }
        spec.conversion = f[i] == 'S' ? 's' : f[i];
        ++i;
        if (!ok) {
            out.Append(kBadArgument);
            out.Error();
            continue;
        }
        if (std::string_view("diuxXocseEfFgG").find(spec.conversion) == std::string_view::npos) {
            // %n, %p and anything unknown: shown as written, no argument taken.
            out.Append(f.substr(start, i - start));
            out.Error();
            continue;
        }
        Convert(out, spec);
    }
    return out.Result();
}
