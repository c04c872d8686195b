// What the disk tests read back of the console: every line printed into the
// protocol sink with the attribute it was printed in, the sleeps the fake
// clock was asked for, and catalogue texts formatted as the engine formats
// them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <numeric>
#include <string>
#include <vector>

#include "engine/shell/console_window.h"
#include "engine/shell/msg_string.h"
#include "engine/shell/msg_token.h"

namespace disk_test
{

struct PrintedText
{
    uint8_t attribute;
    std::string text;
};

inline std::vector<PrintedText> s_printed;
inline std::vector<uint32_t> s_sleeps;

// A protocol sink: keeps each printed text with the main view's attribute.
inline void CollectPrinted(const std::string& text)
{
    s_printed.push_back({g_mainView.m_messageAttribute, text});
}

// A sleep observer of the fake clock.
inline void RecordSleep(uint32_t ms)
{
    s_sleeps.push_back(ms);
}

// How many printed texts are exactly `text` (in `attribute` unless it is
// negative).
inline size_t CountPrinted(const std::string& text, int attribute = -1)
{
    size_t count = 0;
    for (const PrintedText& printed : s_printed) {
        if (printed.text == text && (attribute < 0 || printed.attribute == attribute))
            ++count;
    }
    return count;
}

// Whether any printed text holds `part`.
inline bool PrintedSomething(const std::string& part)
{
    for (const PrintedText& printed : s_printed) {
        if (printed.text.find(part) != std::string::npos)
            return true;
    }
    return false;
}

// The milliseconds the fake clock was asked to sleep.
inline uint32_t SleptMs()
{
    return std::accumulate(s_sleeps.begin(), s_sleeps.end(), uint32_t(0));
}

// A catalogue text formatted as the engine formats it.
template <typename... Args>
std::string Formatted(unsigned message, const Args&... args)
{
    CMsgString text;
    text.Format(MsgToken(message), args...);
    return text.Str();
}

}  // namespace disk_test
