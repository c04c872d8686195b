// The engine's printf dialect: printf's output for well-typed arguments, and
// a reported error (never a stray read) for missing or mistyped ones.
#include "engine/shell/msg_format.h"

#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <string>

namespace {

// Gives the reference text by running the C library's snprintf, so rows built with it compare the
// engine against the platform and not against a hand-written guess. The buffer holds 511
// characters plus the terminator; a longer reference would be cut and the row would fail.
template <typename... A>
std::string C(const char* format, A... args)
{
    char buf[512];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    // The format is a parameter here, so the compiler cannot match it against the arguments. A
    // caller has to pass types that fit standard printf, otherwise the behaviour is undefined.
    std::snprintf(buf, sizeof buf, format, args...);
#pragma GCC diagnostic pop
    return buf;
}

TEST(MsgFormat, WellTypedArgumentsPrintAsPrintfDoes)
{
    // The two sides use different formats where the dialects part: ours takes a uint32_t for %lu,
    // but C's long may have 64 bits, so the reference says %u. Likewise %I64u is matched by
    // PRIu64.
    struct Case
    {
        std::string ours;
        std::string reference;
    } cases[] = {
        {FormatTextWith(1020, "%lu sectors", uint32_t(4000000000u)).text, C("%u sectors", 4000000000u)},
        {FormatTextWith(1020, "%lx|%08lX", uint32_t(0xBEEF), uint32_t(0xBEEF)).text, C("%x|%08X", 0xBEEFu, 0xBEEFu)},
        {FormatTextWith(1020, "%ld", int32_t(-5)).text, C("%d", -5)},
        {FormatTextWith(1020, "%d %i", -7, 42).text, C("%d %i", -7, 42)},
        {FormatTextWith(1020, "%I64u", uint64_t(18446744073709551615ull)).text, C("%" PRIu64, UINT64_MAX)},
        {FormatTextWith(1020, "%I64x", uint64_t(0x123456789ABull)).text, C("%" PRIx64, uint64_t(0x123456789ABull))},
        {FormatTextWith(1020, "%I64d", int64_t(-9000000000ll)).text, C("%" PRId64, int64_t(-9000000000ll))},
        {FormatTextWith(1020, "%llu", uint64_t(5)).text, "5"},
        {FormatTextWith(1020, "[%-6s][%6s][%.2s]", "ab", "cd", "efgh").text, C("[%-6s][%6s][%.2s]", "ab", "cd", "efgh")},
        {FormatTextWith(1020, "[%+5d][% d][%-5d][%05d]", 3, 4, 5, -6).text, C("[%+5d][% d][%-5d][%05d]", 3, 4, 5, -6)},
        {FormatTextWith(1020, "[%#x][%#o][%.3d]", 255u, 8u, 7).text, C("[%#x][%#o][%.3d]", 255u, 8u, 7)},
        {FormatTextWith(1020, "[%*d][%-*d][%.*s]", 5, 1, 4, 2, 2, "xyz").text, C("[%*d][%-*d][%.*s]", 5, 1, 4, 2, 2, "xyz")},
        {FormatTextWith(1020, "[%*d]", -4, 9).text, C("[%*d]", -4, 9)},
        {FormatTextWith(1020, "%c%c%3c", 'Z', 0x81, 'x').text, std::string("Z\x81  x")},
        {FormatTextWith(1020, "%.1f MB/s %g", 12.25, 0.5).text, C("%.1f MB/s %g", 12.25, 0.5)},
        {FormatTextWith(1020, "100%% done").text, "100% done"},
        {FormatTextWith(1020, "%s", std::string("caf\x82")).text, "caf\x82"},
        {FormatTextWith(1020, "%hu %lu", 7u, 8u).text, "7 8"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.ours, c.reference);
}

TEST(MsgFormat, MistypedOrMissingArgumentsAreReported)
{
    // A missing or mistyped argument prints "<?>" and the text behind it goes on. An unknown or
    // cut conversion is copied as written and takes no argument: "%q %d" with 3 gives "%q 3" and
    // one error. "%*d" without arguments lacks both width and value, yet counts once.
    struct Case
    {
        const char* name;
        FormatResult result;
        std::string text;
        unsigned errors;
    } cases[] = {
        // A 64-bit value for a 32-bit conversion, and the other way round.
        {"64_for_lu", FormatTextWith(100, "%lu!", uint64_t(1)), "<?>!", 1},
        {"32_for_I64u", FormatTextWith(100, "%I64u!", uint32_t(1)), "<?>!", 1},
        {"text_for_d", FormatTextWith(100, "%d", "x"), "<?>", 1},
        {"number_for_s", FormatTextWith(100, "%s", 5), "<?>", 1},
        {"double_for_x", FormatTextWith(100, "%x", 1.5), "<?>", 1},
        {"missing", FormatTextWith(100, "%s and %s", "one"), "one and <?>", 1},
        {"missing_star", FormatTextWith(100, "%*d"), "<?>", 1},
        {"n_is_never_run", FormatTextWith(100, "a%nb", 3), "a%nb", 1},
        {"unknown", FormatTextWith(100, "%q %d", 3), "%q 3", 1},
        {"cut_at_end", FormatTextWith(100, "50%"), "50%", 1},
        {"cut_with_flags", FormatTextWith(100, "x%-08"), "x%-08", 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.result.text, c.text) << c.name;
        EXPECT_EQ(c.result.errors, c.errors) << c.name;
    }
    EXPECT_EQ(FormatTextWith(100, "%d %s", 1, "a").errors, 0u);
}

TEST(MsgFormat, OutputIsCutToOneLessThanTheLimit)
{
    std::string long1200(1200, 'q');
    FormatResult r = FormatTextWith(1020, "%s", long1200);
    EXPECT_EQ(r.text, std::string(1019, 'q'));
    // Cutting is not an error; the count covers conversions only.
    EXPECT_EQ(r.errors, 0u);
    // The whole text "123-456" has seven characters; limit 5 keeps four of them.
    EXPECT_EQ(FormatTextWith(5, "%d-%d", 123, 456).text, "123-");
    EXPECT_EQ(FormatTextWith(1, "abc").text, "");
    // Limit 0 leaves no smaller length to cut to, so it gives the empty text just as limit 1 does.
    EXPECT_EQ(FormatTextWith(0, "abc").text, "");
    // Huge widths and precisions are bounded instead of allocating or overrunning.
    FormatResult wide = FormatTextWith(100000, "%999999999d|%.999999999f", 1, 1.0);
    // The limit of 100000 lies far above this bound, so passing shows that width and precision are
    // bounded themselves and not merely cut by the limit.
    EXPECT_LT(wide.text.size(), 10000u);
    EXPECT_EQ(wide.errors, 0u);
}

TEST(MsgFormat, FormatTextIsNeverTakenFromArguments)
{
    // A text argument holding conversions is printed as it is.
    EXPECT_EQ(FormatTextWith(100, "[%s]", "%s%n%d").text, "[%s%n%d]");
}

}  // namespace
