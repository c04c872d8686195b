// The list box: the engine's one selection box. A framed list of entries
// (drives, partitions, functions, folders, files) from which the user picks
// one with the keyboard or the mouse. Besides moving and choosing it answers
// a set of global keys: help, language switch, type-ahead search, and a few
// expert switches (list_box_switches.h) and set-up actions reachable from
// every list.
//
// Main thread only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/shell/marked_string_array.h"

// Results of ListBox besides "entry index + 1".
constexpr uint32_t kListBoxCancel = 0;                // Esc, Alt+F4, time-out, F3 in copy range, Ctrl+F10
constexpr uint32_t kListBoxOpenBit = 0x80000000u;     // chosen with Space, line feed, Ctrl+Enter, double click
constexpr uint32_t kListBoxNoEntry = 0xFFFF;          // nothing selectable
constexpr uint32_t kListBoxChangeDrive = 0x800000E6u; // F2 in the folder browser
constexpr uint32_t kListBoxLanguage = 0xFF;           // F5 with the extra-functions flag
constexpr uint32_t kListBoxAutoClone = 0x40;          // Alt+F5, Alt+F7

// List mode 0 is the folder browser (F1 shows the folder help, F2 asks for
// another drive); any other value is an ordinary list.
constexpr uint16_t kListModeFolderBrowser = 0;

// The usual time-out (hundredths of a second, about 11 minutes).
constexpr uint16_t kListBoxUsualTimeout = 0xFFFE;

// How a list box ended. The special results share their codes with entry
// numbers (entry 64 gives 0x40, entry 255 gives 0xFF, entry 230 opened gives
// 0x800000E6), so a caller that must tell them apart asks for this.
enum class ListBoxEnd : uint8_t
{
    Chosen,        // an entry was chosen: result = index + 1
    Opened,        // chosen with bit 31: result = (index + 1) | kListBoxOpenBit
    Cancelled,     // Esc or Alt+F4: 0
    TimedOut,      // the time-out passed (unattended runs only), or nobody can answer: 0
    CopyRange,     // F3 while the copy-range state was 2: 0
    Fat32Format,   // Ctrl+F10 confirmed: 0
    NoEntry,       // nothing selectable: 0xFFFF
    ChangeDrive,   // F2 in the folder browser: 0x800000E6
    Language,      // F5 with the extra-functions flag: 0xFF
    AutoClone,     // Alt+F5, Alt+F7: 0x40
};

// True when the box ended without choosing an entry.
inline bool IsSpecialListBoxEnd(ListBoxEnd end)
{
    return end != ListBoxEnd::Chosen && end != ListBoxEnd::Opened;
}

// Text a caller adds to the F1 help of its lists (empty: the key help only).
extern std::string g_listBoxHelpText;

// Shows the list and returns the choice (see above).
//   left, top, width, height: the box; top 0 = computed (row 8 for short
//     lists), height 0 = information lines + entry rows + 5.
//   entries: the entries; an entry is selectable when EntryState gives 0 and
//     its trimmed text does not begin with '-'.
//   infoLines: lines shown above the entries (an element may hold several
//     lines; an element that is a bare message token is one line).
//   listMode: kListModeFolderBrowser or any other value.
//   frameAttribute: the attribute of the box.
//   timeout: hundredths of a second; counted only while IsBatchOutputMode.
//   initialSelection: entry index to start on (the next selectable one).
//   entriesPerRow: entries shown side by side (the step of Up and Down).
//   extraFunctions: enables the Ctrl+F10 question and makes F5 end the box.
//   end: when not null, how the box ended.
// The screen under the box is restored on return.
uint32_t ListBox(uint8_t left, uint8_t top, uint8_t width, uint8_t height, const CMarkedStringArray& entries,
                 const std::vector<std::string>& infoLines, uint16_t listMode, uint8_t frameAttribute,
                 uint16_t timeout, uint16_t initialSelection, uint8_t entriesPerRow, uint8_t extraFunctions,
                 ListBoxEnd* end = nullptr);

// Starts the desktop's disk manager (gnome-disks, else gparted, searched on
// PATH) with standard input and output on /dev/null. With `wait` it waits for
// it to end; without, it returns at once (the child is reaped later). Returns
// 0 when started; 2 when neither program is installed, 3 when there is no
// display (neither DISPLAY nor WAYLAND_DISPLAY is set), 4 when it cannot be
// started. Shows a message box that says why when it returns non-zero.
int LaunchDiskManagement(bool wait);

// Quick-access set-up letters.
constexpr uint8_t kQuickAccessDesktop = 0x01;  // 'D': a desktop link
constexpr uint8_t kQuickAccessMenu = 0x02;     // 'S': the application-menu entry
constexpr uint8_t kQuickAccessHelper = 0x04;   // 'C': the helper script in ~/.local/bin
constexpr uint8_t kQuickAccessRemove = 0x80;   // 'R': remove instead of create

// The set of an answer: its letters upper-cased; 'A' stands for D, S and C.
uint8_t ParseQuickAccessAnswer(const std::string& answer);

// Where the quick-access files go for the current user ($HOME and the XDG
// variables): the desktop link, the menu entry and the helper script.
std::string QuickAccessDesktopLinkPath();
std::string QuickAccessMenuEntryPath();
std::string QuickAccessHelperPath();

// Makes (or, with kQuickAccessRemove, removes) the quick-access files of
// `set` for the program file `programFile` (an absolute path). The menu
// entry is made only when the program file is executable. Files are written
// to a temporary name and renamed; folders are made as needed (mode 0700 for
// new ones). Returns 0 when every step worked, else the number of steps that
// failed.
int QuickAccessSetup(uint8_t set, const std::string& programFile);

// The helper script's text for `programFile` (sh; the path single-quoted).
std::string HelperScriptText(const std::string& programFile);

// A desktop entry's text for `programFile` with the name and comment given.
// Empty when the path cannot be written into an entry (a line break in it).
std::string DesktopEntryText(const std::string& programFile, const std::string& name,
                             const std::string& comment);
