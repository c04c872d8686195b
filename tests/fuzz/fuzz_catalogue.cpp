// Fuzz target of the catalogue lookup: any source text (tokens, kind
// letters, '$' chains, scripts, over-long lines, tokens that name each other)
// and a series of lookups read from the input. Every lookup must end, stay
// inside the text and give a text of bounded length.
#include "engine/shell/message_catalogue.h"
#include "engine/shell/msg_string.h"
#include "engine/shell/msg_token.h"

#include <algorithm>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    // The first byte: how many lookups (the numbers are the next byte pairs),
    // and the language.
    const size_t lookups = std::min<size_t>(data[0] & 0x1F, (size - 1) / 2);
    g_languageLetter = (data[0] & 0x80) ? 'E' : 'G';
    const size_t textStart = 1 + 2 * lookups;
    SetMessageSource(std::string(reinterpret_cast<const char*>(data + textStart), size - textStart));
    for (size_t i = 0; i < lookups; ++i) {
        const unsigned number = (unsigned(data[1 + 2 * i]) << 8 | data[2 + 2 * i]) % 64;
        const std::string text = GetMessageTextByNumber(number);
        // Each line taken is expanded to at most kMaxExpandedLength bytes,
        // and a text joins at most one line per two bytes of source.
        if (text.size() > (size / 2 + 1) * (kMaxExpandedLength + 518))
            std::abort();
    }
    GetMessageText(nullptr);
    return 0;
}
