// The console control events of a terminal program: SIGINT (Ctrl+C), SIGHUP
// (the terminal went away) and SIGTERM (shutdown) are taken by a thread of
// their own with sigwait and handed to the engine's handler as the console's
// control event codes, on that thread.
#pragma once

#include <functional>

namespace platform
{

// The console's control event codes.
constexpr int kCtrlCEvent = 0;
constexpr int kCtrlBreakEvent = 1;
constexpr int kCtrlCloseEvent = 2;
constexpr int kCtrlLogoffEvent = 5;
constexpr int kCtrlShutdownEvent = 6;

// The event code of a signal: SIGINT 0, SIGHUP 2, SIGTERM 6; -1 for others.
int ControlEventOfSignal(int signalNumber);

// Blocks SIGINT, SIGTERM and SIGHUP in the calling thread (and so in every
// thread it starts later: call it before any other thread starts) and starts
// the thread that waits for them and calls handler(eventCode) for each. The
// signals stay blocked for the rest of the process. 0 on success; a thread
// already running is kept (its handler replaced). Signals sent to the whole
// process (kill, the terminal's Ctrl+C) reach the thread; one raised at a
// single other thread stays pending there.
int StartControlEventThread(std::function<void(int)> handler);

// Ends the thread (for tests); the signals stay blocked.
void StopControlEventThread();

}  // namespace platform
