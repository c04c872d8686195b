// Paged output and the usage screen.
//
// Long engine texts (help scripts, option lists) are printed into g_mainView
// through PagedPrint. It expands the markup of the catalogue's markup table
// (message 4): "~~" followed by a key becomes that key's value, and "~"
// followed by a colour letter becomes a colour escape. It stops after every
// screenful and at pause lines ("*PAU..."), and Esc at a stop skips the rest
// of the printing job.
//
// ShowUsage is the command-line help screen: a topic box, then the help
// scripts of the chosen topic.
//
// Without a person to answer (the console is not interactive) nothing waits:
// a stop writes a line on the standard error and printing goes on, and the
// topic box takes its default answer at once.
//
// Main thread only (the catalogue's script state is global).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "engine/shell/msg_format.h"

// The lines one PagedPrint call prints at most.
constexpr unsigned kPagedPrintMaxLines = 149;
// The longest line PagedPrint formats.
constexpr size_t kPagedLineLimit = 899;

// The prompt of a stop while a script is being read. It is a fixed text, not
// message 3, because looking up another message would end the script.
extern const char* const kPagerScriptPrompt;  // "----Press (Space ' ') key to continue----"

// The state of one printing job.
struct PagerState
{
    uint8_t m_lineCount;  // lines printed since the last stop
    uint8_t m_column;     // column given to PrintAt
    uint8_t m_enabled;    // 1 while printing; Esc at a stop sets it to 0
    uint8_t m_mask;       // printing happens only while all these bits are set in m_enabled
    uint8_t m_attribute;  // text attribute

    // Line count, column and attribute as given; enabled 1, mask 1.
    void Init(uint8_t lineCount, uint8_t column, uint8_t attribute);

    // Whether every mask bit is set in m_enabled.
    bool IsPrinting() const { return (m_enabled & m_mask) == m_mask; }
};
static_assert(sizeof(PagerState) == 5, "PagerState is five bytes");

// Prints one formatted text into g_mainView, or, when the format holds the
// token of a script message, the script's lines one after the other (at
// most kPagedPrintMaxLines per call). Nothing happens while the state is not
// printing (IsPrinting). Each line is formatted (at most kPagedLineLimit
// characters; the format is token-expanded, the arguments are not), its
// markup is expanded, it is counted and printed at the state's column in its
// attribute. A line that begins with "*PAU" prints as two empty lines, sets
// the count to 1 and stops; its seventh character '!' ("*PAUSE!") keeps the
// screen at that stop. After as many lines as g_mainView has rows it stops
// as well. A stop prints the prompt at column 0 (message 3, or
// kPagerScriptPrompt while a script is read), waits for a key (Esc: enabled
// becomes 0 and the job prints nothing more) and clears g_mainView unless
// the line was "*PAUSE!". Returns the number of argument errors of the
// formatting, summed over the lines.
unsigned PagedPrintArgs(PagerState& state, std::string_view format, const CFormatArg* args, size_t count);

template <typename... Args>
unsigned PagedPrint(PagerState& state, std::string_view format, const Args&... args)
{
    const CFormatArg list[] = {CFormatArg(args)..., CFormatArg(0)};
    return PagedPrintArgs(state, format, list, sizeof...(Args));
}

// Set once the user chose the command-line options topic (H) of the usage
// screen; from then on ShowUsage asks no more and prints no notes. Lives for
// the run (tests reset it).
extern bool g_helpShown;

// The command-line help screen. A pager at column 1 in attribute 0xE0. Unless
// g_helpShown is set, a topic box (message 140, the topic list message 139,
// key set message 138, a countdown of 250 s) asks what to show; the chosen
// button becomes the pager's enabled value (no button and 0 count as 0xFF,
// and a choice made by the countdown counts as the button it chose, so an
// expired countdown gives B, button 5), so that each section below prints
// only when its mask bits are all set in it. Button 3 (H) sets g_helpShown
// and goes straight to the options. The sections: from the top of
// g_mainView, with mask 1, messages 6 and 170 (button 5 ends here), 7 in
// 0xAF, 8 in 0xF0; with mask 2, 38 in 0x2F; message 9 (the options); then,
// unless g_helpShown is set, the notes: 13 in 0xD0, 16 and 17 (formatted
// with the attribute byte), 18, 52 in 0x3F, 56 in 0xE0, 86 in 0xA0, 88, 101,
// 103, 125, in German 165 and 166, and the product line.
void ShowUsage();
