// Message boxes, prompts and countdowns.
//
// The engine asks its questions in console boxes of its own
// (ConsoleMessageBox: letter buttons described by a key set, an optional edit
// field, an optional countdown after which the box answers by itself in
// unattended runs, optional help on F1) and in message boxes with Windows
// style buttons and result codes (ShowMessageBox, drawn on the console as
// well). PromptString asks for one line of text. CCountdown is the timer
// behind countdowns and waits.
//
// Key sets: character 0 is the Esc letter (chosen by Esc, Alt+F4 and the
// countdown), character 1 the Enter letter, the characters from position 2
// on are the buttons. A button's number is its position in the key set
// minus 1 (position 2 is button 1). Colour escapes (0xDA and an attribute
// byte) may stand between the buttons; they count as two positions and are
// never matched. A key set of exactly five characters ending in 'e' adds an
// edit field (the 'e' is no button).
//
// Without a person to answer (the console is not interactive) nothing waits:
// a box answers at once as an expired countdown does, a prompt gives 2 with
// the value unchanged, ShowMessageBox gives its default button, and a line
// on the standard error says so.
//
// Main thread only.
#pragma once

#include <cstdint>
#include <string>

#include "engine/shell/msg_string.h"

// The box header texts. Every console box text begins with them in this
// order (empty ones add nothing), then the highlight line built from the
// title line, then the box's own text. Their owners set and clear them.
extern CMsgString g_boxModeTitle;   // the mode title of the disk functions
extern CMsgString g_boxTitleLine;   // the title line of the menu bar
extern CMsgString g_boxStatusText;  // the status text of the menu bar

// Milliseconds the run spent in boxes and waits (the end-of-run statistics
// subtract it from elapsed times).
extern uint32_t g_pausedMs;

// Results of ConsoleMessageBox.
constexpr uint8_t kBoxNoButton = 0xFF;      // the letter chosen is no button
constexpr uint8_t kBoxByCountdown = 0x80;   // bit 7: the countdown chose

// Default attributes of a console box.
constexpr uint8_t kBoxFrameAttribute = 0x5F;
constexpr uint8_t kBoxFillAttribute = 0xDF;

// The prompt key sets (OK / Cancel and "F"orward / Cancel styles, English
// and German).
extern const char* const kPromptKeysOk;          // "COOCe"
extern const char* const kPromptKeysOkGerman;    // "AOOAe"
extern const char* const kPromptKeysForward;     // "CFFCe"
extern const char* const kPromptKeysForwardGerman;  // "AFFAe"

// The timer behind countdowns and waits, on the engine's millisecond clock
// (platform::ClockMs). All times are 32-bit milliseconds; a time-out of 0
// never expires.
class CCountdown
{
public:
    // Empty text, started now with the time-out, lap start = start.
    explicit CCountdown(uint32_t timeoutMs = 0);

    // Start = now, elapsed 0, the new time-out.
    void Start(uint32_t timeoutMs);
    // Start with seconds * 1000.
    void StartSeconds(uint32_t seconds);
    // Sets the start and the lap start to `startMs` (a clock value).
    void SetStartTime(int32_t startMs);
    // The lap start becomes now.
    void StartLap();

    // Update the elapsed time from the clock and return it.
    uint32_t ElapsedMs();
    uint32_t ElapsedSeconds();
    // Time-out minus elapsed (updated), 0 once it has run out.
    uint32_t RemainingMs();
    uint32_t RemainingSeconds();
    // Now minus the lap start.
    uint32_t LapMs() const;

    // Updates the elapsed time; true when it exceeds a non-zero time-out.
    // Once more than 5,000 ms have passed every call also runs
    // CheckUserAbort, and before expiry its result is returned, so that the
    // user's abort (Alt+F4) ends a wait early.
    bool IsExpired();

    // The spinner: with phase = elapsed seconds mod 4, the first `phase`
    // dashes of "----", message 703 ("< after %2.2us >") with the remaining
    // seconds, then the remaining 4 - phase dashes. Also kept as Text().
    const CMsgString& FormatDisplay();

    // One step of a wait loop. In link-abort state a time-out of 5,000 ms
    // or more is cut to 1,000 ms; once more than 2 s have passed it sleeps
    // 250 ms per call. Mode 1 returns the elapsed seconds. Mode 2 or more:
    // at most once per second from the second second on it builds the
    // display, returns 1 when expired, else prints the display at the right
    // end of g_mainView's cursor row (attribute 0x0E) and returns 0. Other
    // modes return whether elapsed seconds * 1024 exceed the time-out.
    uint32_t Tick(uint8_t mode);

    uint32_t TimeoutMs() const { return m_timeoutMs; }
    void SetTimeoutMs(uint32_t timeoutMs) { m_timeoutMs = timeoutMs; }
    int32_t StartTime() const { return m_startMs; }
    int32_t LapStartTime() const { return m_lapStartMs; }
    // The elapsed time as last updated.
    uint32_t LastElapsedMs() const { return m_elapsedMs; }
    const CMsgString& Text() const { return m_text; }

private:
    CMsgString m_text;
    int32_t m_startMs = 0;
    int32_t m_lapStartMs = 0;
    uint32_t m_elapsedMs = 0;
    uint32_t m_timeoutMs = 0;
    uint32_t m_lastTickSecond = 0;
};

// The link installs the query that tells whether its abort state is set
// (a countdown's Tick then cuts long time-outs). Null (the default): never.
using LinkAbortStateQuery = bool (*)();
void SetLinkAbortStateQuery(LinkAbortStateQuery query);

// The button number of a key set for a letter: the first position from 2 on
// (colour escapes skipped) that holds it, minus 1; kBoxNoButton when it
// stands nowhere. The edit-field 'e' of a five-character set is no button.
uint8_t FindKeySetButton(const std::string& keySet, uint8_t letter);

// The button a key chooses in a key set: the first position from 2 on
// (escapes skipped) that holds the key's character (its low byte) or, for a
// lower-case a to z, its upper-case form, minus 1; kBoxNoButton when none. Esc, Alt+F4 and Enter are not
// special here.
uint8_t MatchKeySetKey(const std::string& keySet, uint16_t key);

// Whether the key set adds an edit field (five characters, the last 'e').
bool KeySetHasEditField(const std::string& keySet);

// Shows a console box and returns the chosen button (see the key set), with
// bit 7 set when the countdown chose it; kBoxNoButton when Esc, Alt+F4, Enter
// or the countdown choose a letter that is no button. With an edit field the
// answer is the field's text and the result is 1 (Enter, answer trimmed of
// blanks and control characters) or 2 (Esc). Without one the answer's lines
// are shown under the text (a first line of a colour escape, its attribute
// and a line feed sets the frame attribute and is not shown). Countdown
// seconds of 0 or 255 mean none; the countdown runs only while
// IsBatchOutputMode. The milliseconds the box was open are added to
// *pauseCounter (callers pass &g_pausedMs; null adds nothing).
uint8_t ConsoleMessageBox(CMsgString& answer, CMsgString text, const std::string& keySet,
                          uint8_t countdownSeconds, uint32_t* pauseCounter);

// The key set of a prompt: style 1 the forward set, every other style the
// OK set; the German form for language 'G'.
const char* PromptKeySet(int style, char language);

// Asks for a line of text in a box with an edit field. Style 1 uses the
// forward key set ("CFFCe", German "AFFAe"), every other style the OK set
// ("COOCe", German "AOOAe"); German when g_languageLetter is 'G'. Returns 1
// after OK (value trimmed of blanks and control characters) and 2 after
// Cancel (value as it was before).
int PromptString(int style, std::string& value, const CMsgString& prompt);

// Windows message box flags and results.
constexpr uint32_t kMbOk = 0x0;
constexpr uint32_t kMbOkCancel = 0x1;
constexpr uint32_t kMbAbortRetryIgnore = 0x2;
constexpr uint32_t kMbYesNoCancel = 0x3;
constexpr uint32_t kMbYesNo = 0x4;
constexpr uint32_t kMbRetryCancel = 0x5;
constexpr uint32_t kMbTypeMask = 0xF;
constexpr uint32_t kMbIconMask = 0xF0;
constexpr uint32_t kMbDefaultButtonMask = 0xF00;  // 0x000 first, 0x100 second, 0x200 third
constexpr int kIdOk = 1;
constexpr int kIdCancel = 2;
constexpr int kIdAbort = 3;
constexpr int kIdRetry = 4;
constexpr int kIdIgnore = 5;
constexpr int kIdYes = 6;
constexpr int kIdNo = 7;

// The title of a message box: "Zantorium - " + caption, or the caption alone
// when it is longer than 50 characters; colour escapes and list marks removed.
std::string MessageBoxTitle(const std::string& caption);

// Shows a message box with the buttons of the flags' type bits (OK, OK /
// Cancel, Abort / Retry / Ignore, Yes / No / Cancel, Yes / No, Retry /
// Cancel) on the console, title per MessageBoxTitle, text with its markup
// removed, and returns the chosen button's ID (kIdOk ...). Enter takes the
// default button (flags 0x100 / 0x200 pick the second / third); Esc and
// Alt+F4 take Cancel where the box has it (OK for MB_OK). Without a person
// to answer: the default button's ID at once. Adds the time to g_pausedMs.
int ShowMessageBox(const std::string& text, const std::string& caption, uint32_t flags);

// The title and text the last ShowMessageBox showed (tests).
const std::string& LastMessageBoxTitle();
const std::string& LastMessageBoxText();

// Waits up to ms + 2 milliseconds for a key (ms = -1: without end) and
// returns it; 0 when none came.
uint16_t ShowConsoleAndWaitKey(int32_t ms);

// 39 at once when noWait is set, else waits for a key and returns its code.
uint16_t WaitKeyAfterError(bool noWait);

// Installs the announcer that shows message 551 with the name of a screen
// dump (Alt+F3) in a console box. Called by console set-up; harmless twice.
void InstallMessageBoxDumpAnnouncer();
