/*
 * Turns SIGINT, SIGTERM and SIGHUP into control events on one waiting thread, so the callback runs
 * as ordinary code and not inside a signal handler. Starting blocks the signals in the caller
 * first, because the new thread inherits that mask and sigwait needs them blocked. The thread then
 * loops: wait, translate the signal, call the handler. Starter, stopper and thread share one
 * static state, in which an atomic flag tells a woken thread to end.
 */
#include "platform/console_control.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <mutex>
#include <system_error>
#include <thread>

namespace platform
{
namespace
{

struct ControlThreadState
{
    // At the end of the process the thread is woken and joined (or let go,
    // when the process ends from the thread itself).
    ~ControlThreadState();

    std::mutex mutex;  // guards handler and thread
    std::function<void(int)> handler;
    std::thread thread;
    std::atomic<bool> stopping{false};
};

ControlThreadState::~ControlThreadState()
{
    if (!thread.joinable())
        return;
    // A thread cannot join itself; this case arises when the handler calls exit and static
    // destruction runs on this thread.
    if (thread.get_id() == std::this_thread::get_id()) {
        thread.detach();
        return;
    }
    // Set before the signal is sent, so the woken thread returns instead of reporting a shutdown
    // event.
    stopping.store(true, std::memory_order_release);
    pthread_kill(thread.native_handle(), SIGTERM);
    thread.join();
}

ControlThreadState& State()
{
    static ControlThreadState state;
    return state;
}

sigset_t ControlSignals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    return set;
}

void ControlThreadMain()
{
    ControlThreadState& state = State();
    const sigset_t set = ControlSignals();
    for (;;) {
        int signalNumber = 0;
        if (sigwait(&set, &signalNumber) != 0)
            continue;
        if (state.stopping.load(std::memory_order_acquire))
            return;
        const int event = ControlEventOfSignal(signalNumber);
        if (event < 0)
            continue;
        std::function<void(int)> handler;
        {
            std::lock_guard<std::mutex> lock(state.mutex);
            // Copied under the lock but called outside it, so a handler may itself call
            // StartControlEventThread without deadlock.
            handler = state.handler;
        }
        if (handler)
            handler(event);
    }
}

}  // namespace

int ControlEventOfSignal(int signalNumber)
{
    switch (signalNumber) {
    case SIGINT:
        return kCtrlCEvent;
    case SIGHUP:
        return kCtrlCloseEvent;
    case SIGTERM:
        return kCtrlShutdownEvent;
    default:
        return -1;
    }
}

int StartControlEventThread(std::function<void(int)> handler)
{
    ControlThreadState& state = State();
    const sigset_t set = ControlSignals();
    const int blocked = pthread_sigmask(SIG_BLOCK, &set, nullptr);
    if (blocked != 0)
        return blocked;
    std::lock_guard<std::mutex> lock(state.mutex);
    state.handler = std::move(handler);
    if (state.thread.joinable())
        return 0;
    state.stopping.store(false, std::memory_order_release);
    try {
        state.thread = std::thread(ControlThreadMain);
    } catch (const std::system_error& error) {
        return error.code().value() != 0 ? error.code().value() : 1;
    }
    return 0;
}

void StopControlEventThread()
{
    ControlThreadState& state = State();
    std::thread thread;
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        if (!state.thread.joinable())
            return;
        // Moved out so the join runs without the mutex, which the thread takes to copy the
        // handler.
        thread = std::move(state.thread);
        state.stopping.store(true, std::memory_order_release);
    }
    // A signal aimed at the thread itself wakes its sigwait.
    pthread_kill(thread.native_handle(), SIGTERM);
    thread.join();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.handler = nullptr;
}

}  // namespace platform
