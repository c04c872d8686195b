/*
 * Sends real signals to the test process and checks which event codes the control event thread
 * hands to its handler. The handler runs on another thread and writes into a Seen on the test's
 * stack; the test waits on its condition variable until the event has arrived. The handler holds
 * that Seen by reference, so the thread has to be stopped before the test returns.
 */
#include "platform/console_control.h"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace
{

// The mutex guards both vectors; threads[i], where a handler fills it, is the thread that
// delivered events[i].
struct Seen
{
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<int> events;
    std::vector<std::thread::id> threads;
};

TEST(ConsoleControl, SignalsToEventCodes)
{
    EXPECT_EQ(platform::ControlEventOfSignal(SIGINT), 0);
    EXPECT_EQ(platform::ControlEventOfSignal(SIGHUP), 2);
    EXPECT_EQ(platform::ControlEventOfSignal(SIGTERM), 6);
    // A signal without an event code gives -1, since 0 is already the code of SIGINT.
    EXPECT_EQ(platform::ControlEventOfSignal(SIGUSR1), -1);
}

TEST(ConsoleControl, SignalsReachTheHandlerOnItsOwnThread)
{
    Seen seen;
    ASSERT_EQ(platform::StartControlEventThread([&seen](int eventCode) {
                  std::lock_guard<std::mutex> lock(seen.mutex);
                  seen.events.push_back(eventCode);
                  seen.threads.push_back(std::this_thread::get_id());
                  seen.changed.notify_all();
              }),
              0);
    // The signals are blocked in this thread now.
    sigset_t mask;
    // With a null set the call changes nothing and only reads the mask.
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, nullptr, &mask), 0);
    EXPECT_TRUE(sigismember(&mask, SIGINT));
    EXPECT_TRUE(sigismember(&mask, SIGTERM));
    EXPECT_TRUE(sigismember(&mask, SIGHUP));

    const int signalsSent[] = {SIGINT, SIGHUP, SIGTERM};
    const int expected[] = {0, 2, 6};
    // Each signal waits for the one before to arrive, because signals pending together need not be
    // delivered in the order they were sent.
    for (size_t i = 0; i < 3; ++i) {
        // Sent to the process, as the terminal and kill send them.
        ASSERT_EQ(kill(getpid(), signalsSent[i]), 0);
        std::unique_lock<std::mutex> lock(seen.mutex);
        // The handler may have run before this wait begins; the predicate is tested first, so an
        // early notification is not lost.
        ASSERT_TRUE(seen.changed.wait_for(lock, std::chrono::seconds(10),
                                          [&] { return seen.events.size() > i; }));
        EXPECT_EQ(seen.events[i], expected[i]);
        EXPECT_NE(seen.threads[i], std::this_thread::get_id());
    }
    platform::StopControlEventThread();
    // Stopping calls no handler.
    std::lock_guard<std::mutex> lock(seen.mutex);
    EXPECT_EQ(seen.events.size(), 3u);
}

TEST(ConsoleControl, RestartsAfterStop)
{
    Seen seen;
    ASSERT_EQ(platform::StartControlEventThread([&seen](int eventCode) {
                  std::lock_guard<std::mutex> lock(seen.mutex);
                  seen.events.push_back(eventCode);
                  seen.changed.notify_all();
              }),
              0);
    ASSERT_EQ(kill(getpid(), SIGINT), 0);
    {
        // The lock ends with this block, so the handler's mutex is free while the thread is
        // stopped.
        std::unique_lock<std::mutex> lock(seen.mutex);
        ASSERT_TRUE(seen.changed.wait_for(lock, std::chrono::seconds(10), [&] { return !seen.events.empty(); }));
        EXPECT_EQ(seen.events[0], 0);
    }
    platform::StopControlEventThread();
    platform::StopControlEventThread();  // twice is harmless
}

}  // namespace
