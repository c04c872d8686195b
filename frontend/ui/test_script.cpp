/*
 * Turns a script from the environment into a queue of actions and plays it into whichever window
 * asks next. The queue is shared by the whole process, and taking an action removes and logs it,
 * so windows that play one after another continue the same script. A player hands actions to its
 * window's callback until the callback reports the last one, the queue is empty or a wait begins;
 * a timer then resumes the loop.
 */
#include "frontend/ui/test_script.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

CTestScript& CTestScript::Instance()
{
    static CTestScript script;
    return script;
}

CTestScript::CTestScript()
{
    const char* script = std::getenv("VANDREL_TEST_SCRIPT");
    if (script == nullptr)
        return;
    m_active = true;
    const std::string text = script;
    size_t start = 0;
    // Empty items are skipped: "click:5;;close" has 14 characters, start goes 0, 8, 9 and then 15,
    // which ends the loop with two actions queued.
    while (start <= text.size())
    {
        size_t end = text.find(';', start);
        if (end == std::string::npos)
            end = text.size();
        const std::string item = text.substr(start, end - start);
        if (!item.empty())
        {
            // Only the first colon splits, so "wait:/tmp/a:b" keeps "/tmp/a:b" as its argument.
            // Without a colon, npos makes substr take the whole item as the verb.
            const size_t colon = item.find(':');
            TestAction action;
            action.verb = item.substr(0, colon);
            if (colon != std::string::npos)
                action.argument = item.substr(colon + 1);
            m_actions.push_back(action);
        }
        start = end + 1;
    }
    if (const char* log = std::getenv("VANDREL_TEST_LOG"))
        m_logPath = log;
    if (const char* dump = std::getenv("VANDREL_TEST_DUMP"))
        m_dumpPath = dump;
}

bool CTestScript::Next(TestAction& action)
{
    if (m_actions.empty())
        return false;
    action = m_actions.front();
    m_actions.pop_front();
    Log("action " + action.verb + (action.argument.empty() ? "" : ":" + action.argument));
    return true;
}

void CTestScript::Log(const std::string& line) const
{
    if (m_logPath.empty())
        return;
    // Appending keeps the earlier lines. O_NOFOLLOW refuses a log path that is itself a symbolic
    // link, and a failed open drops the line.
    const int fd = open(m_logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    const std::string text = line + "\n";
    const ssize_t written = write(fd, text.data(), text.size());
    (void)written;
    close(fd);
}

CScriptPlayer::CScriptPlayer(std::function<bool(const TestAction&)> perform)
    : m_perform(std::move(perform)), m_timer(this)
{
    Bind(wxEVT_TIMER, &CScriptPlayer::OnTimer, this);
}

CScriptPlayer::~CScriptPlayer()
{
    m_timer.Stop();
}

void CScriptPlayer::Play()
{
    if (!CTestScript::Instance().Active())
        return;
    CallAfter(&CScriptPlayer::Step);
}

void CScriptPlayer::Step()
{
    TestAction action;
    while (CTestScript::Instance().Next(action))
    {
        if (action.verb == "wait")
        {
            m_waitPath = action.argument;
            m_timer.Start(100);
            return;
        }
        // On true the window may be closing, so the loop stops and leaves the remaining actions
        // queued for the next player.
        if (m_perform(action))
            return;
    }
}

void CScriptPlayer::OnTimer(wxTimerEvent&)
{
    struct stat info{};
    if (stat(m_waitPath.c_str(), &info) != 0)
        return;
    // Stopped before Step, because Step starts the timer again when another wait follows.
    m_timer.Stop();
    Step();
}
