// The engine's printf dialect, type-checked at run time.
//
// Catalogue texts are formats that come from a file, so they never reach the
// C library's printf family with raw arguments. FormatText parses the format
// itself and takes each argument from a list of typed values:
//
//   %d %i %u %x %X %o %c   a 32-bit value (h and l change nothing: long is
//                           32 bits in the catalogue's dialect)
//   %I64d %I64u %I64x ...  a 64-bit value (also written %lld, %llu, %llx)
//   %s                     text (a %ls or %S is treated as %s)
//   %e %f %g %E %G         a floating-point value
//   %%                     a percent sign
//   flags - + blank # 0, a width and a precision (digits or '*', which takes
//   a 32-bit value) as in printf.
//
// A conversion whose argument is missing or of the wrong kind prints "<?>"
// in its place and counts as an error; %n and unknown conversions print
// themselves and count too. Nothing is read beyond the arguments given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

class CFormatArg
{
public:
    enum class Kind : uint8_t { Int32, Int64, Double, Text };

    // Integers: up to 32 bits wide they are 32-bit values, wider ones 64-bit.
    template <typename T, typename std::enable_if<std::is_integral<T>::value, int>::type = 0>
    CFormatArg(T value)  // NOLINT: implicit on purpose, arguments convert as they are passed
        : m_kind(sizeof(T) <= 4 ? Kind::Int32 : Kind::Int64),
          m_signed(std::is_signed<T>::value),
          m_bits(sizeof(T) <= 4 ? (std::is_signed<T>::value ? uint64_t(uint32_t(int32_t(value)))
                                                            : uint64_t(uint32_t(value)))
                                : uint64_t(value))
    {
    }
    CFormatArg(double value) : m_kind(Kind::Double), m_double(value) {}  // NOLINT
    CFormatArg(const char* text) : m_kind(Kind::Text), m_text(text ? text : "(null)") {}  // NOLINT
    CFormatArg(const std::string& text) : m_kind(Kind::Text), m_text(text) {}  // NOLINT
    CFormatArg(std::string_view text) : m_kind(Kind::Text), m_text(text) {}  // NOLINT

    Kind GetKind() const { return m_kind; }
    bool IsSigned() const { return m_signed; }
    uint64_t Bits() const { return m_bits; }
    double Double() const { return m_double; }
    std::string_view Text() const { return m_text; }

private:
    Kind m_kind;
    bool m_signed = false;
    uint64_t m_bits = 0;
    double m_double = 0;
    std::string_view m_text;
};

struct FormatResult
{
    std::string text;
    unsigned errors = 0;  // conversions that had no fitting argument, and unknown ones
};

// Formats `format` with `args`, at most maxLength - 1 characters (output that
// does not fit is cut). maxLength 0 gives an empty text.
FormatResult FormatText(size_t maxLength, std::string_view format, const CFormatArg* args, size_t count);

template <typename... Args>
FormatResult FormatTextWith(size_t maxLength, std::string_view format, const Args&... args)
{
    const CFormatArg list[] = {CFormatArg(args)..., CFormatArg(0)};
    return FormatText(maxLength, format, list, sizeof...(Args));
}
