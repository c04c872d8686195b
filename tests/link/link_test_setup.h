// The link set-up the link tests share: the port registers where the
// simulated cable (and a real port at 0x378) has them, in port mode or in
// ECP FIFO mode, and the names of the two modes for tests that run in both.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/link/link_state.h"
#include "engine/link/port_probe.h"
#include "platform/lpt_port.h"

namespace link_test
{

// The simulated cable of the running test, and what the engine reported
// through the test's exit and print hooks (each fixture clears them).
inline std::string g_cablePath;
inline std::vector<uint32_t> g_exits;
inline std::vector<std::string> g_printed;

inline void RecordExit(uint32_t code, const std::string&)
{
    g_exits.push_back(code);
}

inline void CollectPrinted(const std::string& text)
{
    g_printed.push_back(text);
}

// True when a printed text holds `part`.
inline bool Printed(const std::string& part)
{
    for (const std::string& text : g_printed) {
        if (text.find(part) != std::string::npos)
            return true;
    }
    return false;
}

// The port factory of the tests: this process's end of the cable.
inline std::unique_ptr<platform::ILptPort> OpenCable(std::string* error)
{
    return platform::OpenSimLptPort(g_cablePath, error);
}

// The exit code of a forked partner; 100 + the signal when one ended it.
inline int WaitChild(pid_t child)
{
    int wstatus = 0;
    if (::waitpid(child, &wstatus, 0) != child)
        return -1;
    return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 100 + (WIFSIGNALED(wstatus) ? WTERMSIG(wstatus) : 0);
}

// The engine's clock Factor times faster than real time (a time source for
// the tests), so the waits and time-outs of the link pass in a fraction of
// the time.
template <int Factor>
int32_t ScaledClockMs()
{
    using namespace std::chrono;
    static const steady_clock::time_point start = steady_clock::now();
    return int32_t(duration_cast<milliseconds>(steady_clock::now() - start).count() * Factor + 1000);
}
template <int Factor>
void ScaledSleepMs(uint32_t ms)
{
    std::this_thread::sleep_for(std::chrono::microseconds(uint64_t(ms) * 1000 / Factor));
}

constexpr uint16_t kBase = 0x378;
constexpr uint16_t kStatus = kBase + 1;
constexpr uint16_t kControl = kBase + 2;
constexpr uint16_t kFifo = kBase + 0x400;
constexpr uint16_t kEcr = kBase + 0x402;

// The link fields of a probed port in port mode (fifo false: byte-wide with
// the handshake) or in ECP FIFO mode, flags and source status cleared. With
// ecpModeOn the ECR is also put into ECP mode, as the probe leaves it.
inline void ConfigureLink(CLptLinkState& link, bool fifo, bool ecpModeOn = true)
{
    link.basePort = kBase;
    link.statusPort = kStatus;
    link.controlPort = kControl;
    link.ecpFifoPort = kFifo;
    link.ecrPort = kEcr;
    link.capabilities = fifo ? uint16_t(kLptCapBidirect | kLptCapEcp) : kLptCapBidirect;
    link.wantedModes = kLptWantedStart;
    link.linkMode = fifo ? kLinkModeEcp : kLinkModeBidirect;
    link.linkFlags = 0;
    link.sourceStatus = 0;
    link.transferActive = 1;
    if (fifo && ecpModeOn)
        SetEcpMode(link);
}

inline const char* ModeName(bool fifo)
{
    return fifo ? "fifo" : "port";
}

// For tests parameterised by the mode (true: ECP FIFO).
inline std::string ModeParamName(const ::testing::TestParamInfo<bool>& info)
{
    return info.param ? "Fifo" : "Port";
}

// ---- Two engines on one cable ------------------------------------------------
//
// An end of the cable just taken has all its control lines low, which the
// other end reads as a receiver that is ready. So that neither engine acts
// on that, the two processes start in step: the child takes its end, sets
// its lines and says so through one pipe; the parent then takes its end,
// sets its lines and answers through the other; only then does the child
// go on.

inline int g_partnerReadyFd = -1;  // child: its end of "my lines are set"
inline int g_partnerGoFd = -1;     // child: its end of the answer; parent: its own end

// The parent's answer (also when it will set no lines); nothing when there
// is no child waiting.
inline void ReleasePartner()
{
    if (g_partnerGoFd < 0 || g_partnerReadyFd >= 0)
        return;
    const char go = 'g';
    (void)!::write(g_partnerGoFd, &go, 1);
    ::close(g_partnerGoFd);
    g_partnerGoFd = -1;
}

// Called by each side once its lines are set. The child says so and waits
// for the parent's answer (or for the parent's end of the pipe to close;
// at most 20 s); the parent answers.
inline void PartnerLinesSet()
{
    if (g_partnerReadyFd < 0) {
        ReleasePartner();
        return;
    }
    const char ready = 'r';
    (void)!::write(g_partnerReadyFd, &ready, 1);
    ::close(g_partnerReadyFd);
    g_partnerReadyFd = -1;
    pollfd wait{g_partnerGoFd, POLLIN, 0};
    char go = 0;
    if (::poll(&wait, 1, 20000) == 1)
        (void)!::read(g_partnerGoFd, &go, 1);
    ::close(g_partnerGoFd);
    g_partnerGoFd = -1;
}

// Runs body in a child process (its result is the exit code) and returns
// once the child has set its lines (or ended, or after 20 s).
inline pid_t ForkPartner(const std::function<int()>& body)
{
    ReleasePartner();
    int ready[2];
    int go[2];
    if (::pipe2(ready, O_CLOEXEC) != 0)
        return -1;
    if (::pipe2(go, O_CLOEXEC) != 0) {
        ::close(ready[0]);
        ::close(ready[1]);
        return -1;
    }
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(ready[0]);
        ::close(go[1]);
        g_partnerReadyFd = ready[1];
        g_partnerGoFd = go[0];
        ::_exit(body());
    }
    ::close(ready[1]);
    ::close(go[0]);
    if (child < 0) {
        ::close(ready[0]);
        ::close(go[1]);
        return child;
    }
    g_partnerGoFd = go[1];
    pollfd wait{ready[0], POLLIN, 0};
    if (::poll(&wait, 1, 20000) == 1) {
        char byte = 0;
        (void)!::read(ready[0], &byte, 1);
    }
    ::close(ready[0]);
    return child;
}

}  // namespace link_test
