// TrimAndCase: both ends lose the bytes up to the limit, never a line feed
// and never a byte from 0x80 up; then the case mode applies.
#include "engine/shell/text_helpers.h"

#include <gtest/gtest.h>

TEST(TextHelpers, TrimAndCaseTable)
{
    struct Case
    {
        std::string in;
        int caseMode;
        unsigned char limit;
        std::string out;
    } cases[] = {
        {"  Copy = 0x2 \r\r", 0, 0x20, "Copy = 0x2"},
        {"\t value\n", 0, 0x20, "value\n"},            // a trailing line feed stays
        {"\n x \n", 0, 0x20, "\n x \n"},
        {" \x81\x84 ", 1, 0x20, "\x9A\x8E"},            // CP850 u-/a-umlaut upper-cased
        {"ABC\x8E", -1, 0x20, "abc\x84"},
        {"\xFF abc \xFF", 0, 0x20, "\xFF abc \xFF"},   // bytes from 0x80 up are never removed
        {" \x01\x02 ", 0, 0x20, ""},
        {"--x--", 0, '-', "x"},
        {"", 1, 0x20, ""},
    };
    for (const Case& c : cases) {
        std::string t = c.in;
        TrimAndCase(t, c.caseMode, c.limit);
        EXPECT_EQ(t, c.out) << '"' << c.in << '"';
        EXPECT_EQ(TrimmedAndCased(c.in, c.caseMode, c.limit), c.out);
    }
}
