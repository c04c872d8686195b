// Every message of the delivered catalogue, looked up through the engine's
// own lookup in both languages and formatted with arguments of the kinds its
// entry in messages.def names: no message may be missing, and none may ask
// for an argument of another kind than the code will pass.
#include "engine/shell/message_catalogue.h"
#include "engine/shell/messages.h"
#include "engine/shell/msg_format.h"
#include "engine/shell/msg_string.h"

#include <gtest/gtest.h>

#include "tests/shell/listed_messages.h"

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

// Arguments of the kinds a signature names ("%s%lu%I64u" ...), each a
// harmless value of that kind.
std::vector<CFormatArg> ArgumentsFor(const std::string& signature)
{
    // The scan cuts the signature at each '%'. For "%s%lu%I64u" the pieces are "s", "lu" and
    // "I64u", giving three arguments in that order. A piece runs up to the next '%', so a
    // signature must hold conversions only: in "%s %u" the first piece would be "s " and its last
    // character, a blank, is no known letter.
    std::vector<CFormatArg> args;
    for (size_t i = 0; i < signature.size(); ++i) {
        if (signature[i] != '%')
            continue;
        size_t end = i + 1;
        while (end < signature.size() && signature[end] != '%')
            ++end;
        const std::string conversion = signature.substr(i + 1, end - i - 1);
        const char letter = conversion.empty() ? '?' : conversion.back();
        // Only "I64" and "ll" select a 64-bit argument; a single 'l' stays at 32 bits, so "lu"
        // passes uint32_t.
        const bool wide = conversion.find("I64") != std::string::npos || conversion.find("ll") != std::string::npos;
        switch (letter) {
        case 's':
        case 'S':
            args.emplace_back("text");
            break;
        case 'd':
        case 'i':
            args.emplace_back(wide ? CFormatArg(int64_t(-12)) : CFormatArg(int32_t(-12)));
            break;
        case 'u':
        case 'x':
        case 'X':
        case 'o':
        case 'c':
            args.emplace_back(wide ? CFormatArg(uint64_t(65)) : CFormatArg(uint32_t(65)));
            break;
        case 'e':
        case 'E':
        case 'f':
        case 'g':
        case 'G':
            args.emplace_back(1.5);
            break;
        default:
            // The failure is not fatal: the scan goes on without adding an argument, so the result
            // is then shorter than the signature.
            ADD_FAILURE() << "signature \"" << signature << "\" holds an unknown conversion %" << conversion;
        }
        // The loop's own ++i moves from the last character of this piece to the next '%'.
        i = end - 1;
    }
    return args;
}

class CatalogueMessagesTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Saved before the first ASSERT, because TearDown also runs after a fatal failure in SetUp
        // and writes this value back.
        m_language = g_languageLetter;
        const char* root = std::getenv("ZT_TEST_SOURCE_DIR");
        ASSERT_NE(root, nullptr) << "ZT_TEST_SOURCE_DIR names the source tree";
        std::ifstream in(std::string(root) + "/resources/ZT32.msp", std::ios::binary);
        // The extra parentheses around the first iterator keep this from being parsed as a
        // function declaration.
        std::string source((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // A file that cannot be opened reads as an empty string, so this size check is what
        // catches it.
        ASSERT_GT(source.size(), 10000u);
        SetMessageSource(source);
    }
    void TearDown() override
    {
        g_languageLetter = m_language;
        SetMessageSource(std::string());
    }

private:
    char m_language = 'G';
};

TEST_F(CatalogueMessagesTest, EveryListedMessageFormatsWithItsSignatureInBothLanguages)
{
    for (char language : {'E', 'G'}) {
        g_languageLetter = language;
        for (const ListedMessage& message : kListed) {
            SCOPED_TRACE(std::string(1, language) + " message " + std::to_string(message.number) + " " +
                         message.name);
            GetMessageText(nullptr);
            const std::string signature = message.signature;
            if (signature == "script") {
                unsigned lines = 0;
                // A script is read by asking for the same number repeatedly, one line per call,
                // until an empty string ends it. The cap lets 999 lines pass and stops at the
                // 1000th, so an endless script fails instead of hanging.
                for (std::string line = GetMessageTextByNumber(message.number); !line.empty();
                     line = GetMessageTextByNumber(message.number)) {
                    ASSERT_NE(line, "NotFound");
                    ASSERT_LT(++lines, 1000u) << "the script does not end";
                }
                EXPECT_GT(lines, 0u) << "the script gives no line";
                continue;
            }
            const std::string text = GetMessageTextByNumber(message.number);
            ASSERT_NE(text, "NotFound");
            const std::vector<CFormatArg> args = ArgumentsFor(signature);
            CMsgString formatted;
            EXPECT_EQ(formatted.FormatArgs(kFormatLimit, text, args.data(), args.size()), 0u)
                << "text: " << text;
        }
    }
}

TEST_F(CatalogueMessagesTest, ListIsAscendingAndNamesAreUnique)
{
    // Strictly ascending numbers also rule out duplicates. Names follow no order, so each is
    // compared with all earlier ones.
    for (size_t i = 1; i < sizeof kListed / sizeof kListed[0]; ++i) {
        EXPECT_LT(kListed[i - 1].number, kListed[i].number) << kListed[i].name;
        for (size_t j = 0; j < i; ++j)
            EXPECT_STRNE(kListed[i].name, kListed[j].name);
    }
}

}  // namespace
