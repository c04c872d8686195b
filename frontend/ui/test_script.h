// The test hook of the front-end. When VANDREL_TEST_SCRIPT is set, the
// windows take the user's part from it: a list of actions separated by ';',
// taken one at a time where the program waits for the user:
//
//   click:<button id>   the function menu: click a function button
//   hover:<button id>   the function menu: the pointer enters a button
//   cancel              the menu or a task dialog: cancel / close box
//   close               a task dialog whose work is done: close it
//   wait:<path>         wait until the file <path> exists, then go on
//   listing             the actions after it are for the disk listing while
//                       the engine runs (else they wait until it is done)
//
// VANDREL_TEST_LOG names a file that receives one line per message box (the
// boxes are answered with their first button and not shown) and per window
// event worth checking; VANDREL_TEST_DUMP names the file the disk listing
// writes the disk map into. Without VANDREL_TEST_SCRIPT nothing here acts.
#pragma once

#include <deque>
#include <functional>
#include <string>

#include "frontend/ui/wx_include.h"

struct TestAction
{
    std::string verb;
    std::string argument;
};

class CTestScript
{
public:
    static CTestScript& Instance();

    bool Active() const { return m_active; }
    // The next action; false when the script is used up.
    bool Next(TestAction& action);
    // The next action's verb without taking it; "" when the script is used up.
    std::string PeekVerb() const { return m_actions.empty() ? std::string() : m_actions.front().verb; }
    // Appends a line to the log file (when one is named).
    void Log(const std::string& line) const;
    const std::string& DumpPath() const { return m_dumpPath; }

private:
    CTestScript();

    bool m_active = false;
    std::deque<TestAction> m_actions;
    std::string m_logPath;
    std::string m_dumpPath;
};

// Plays the script for one window: takes actions and hands each to
// `perform` (which returns true when the action was the window's last, for
// example a click that closes it); "wait" actions poll for their file every
// 100 ms without blocking. Owned by the window it plays for.
class CScriptPlayer : public wxEvtHandler
{
public:
    explicit CScriptPlayer(std::function<bool(const TestAction&)> perform);
    ~CScriptPlayer() override;
    // Plays from the next action on (after the event in hand).
    void Play();

private:
    void Step();
    void OnTimer(wxTimerEvent& event);

    std::function<bool(const TestAction&)> m_perform;
    wxTimer m_timer;
    std::string m_waitPath;
};
