// What the disk tests read back of the console: every line printed into the
// protocol sink with the attribute it was printed in, the sleeps the fake
// clock was asked for, and catalogue texts formatted as the engine formats
// them.
#pragma once

#include <cstdint>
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

// A catalogue text formatted as the engine formats it.
template <typename... Args>
std::string Formatted(unsigned message, const Args&... args)
{
    CMsgString text;
    text.Format(MsgToken(message), args...);
    return text.Str();
}

}  // namespace disk_test
