// The link passes: the port is opened, and the link loop runs the transfer
// the options ask for until the partner quits, an error is marked or the
// loop is told to end; the pass then ends with "* * O K * *" or an error.
//
// This build serves the partner's sector requests while it receives. The
// file sender and the file receiver are not part of it: a send or command
// pass, and a file packet from the partner, end the pass with the link's
// not-available result (220), never with success.
//
// Main thread only.
#pragma once

#include <cstdint>
#include <string>

#include "engine/link/link_packet.h"
#include "engine/link/link_state.h"

// State of the link loop, reset at the start of every link pass.
extern uint8_t g_linkQuitProgram;    // a QuitProgram packet arrived
extern uint8_t g_linkListEnd;        // an end of list arrived
extern uint8_t g_linkTransmitError;  // 0 none
extern uint8_t g_linkReceiveError;   // 0 none
extern uint8_t g_linkDone;           // the link code finished a transfer

// Results of the receive loop besides those of SetLinkDirection (3 and
// more: the partner did not answer).
constexpr int kLinkReceiveDone = 0;           // quit or end of list
constexpr int kLinkReceiveStopped = 0xFF;     // ended through LinkExit (a test handler returned)
constexpr int kLinkReceiveNotAvailable = 220;  // a packet of the file transfer

// The time-out of a header, and of the whole wait for one.
constexpr uint32_t kLinkHeaderTimeoutMs = 30008;

// The receiving side: turns the link to receiving and synchronises with the
// partner, then ServeLinkRequests. When the link is aborted or out of step
// afterwards: "#241" with message 448 and LinkExit(241).
int ReceiveLinkRequests(CLptLinkState& link);

// Receives packet after packet and carries them out: sector requests are
// served, type 0x1 is accepted, QuitProgram and the end of a list end the
// loop (after the answer 0x69); anything else is answered 0xC3 and gives
// kLinkReceiveNotAvailable.
// A header that does not come within 30008 ms of the start, one without the
// start marker and a rejected one end through LinkExit(241) (keys "#241"
// with messages 363, 364 and "Illegal Header").
int ServeLinkRequests(CLptLinkState& link);

// How a link pass ends.
struct LinkLoopEnd
{
    enum class Kind
    {
        kNoPort,    // the port cannot be opened: the pass returns 220
        kNewPass,   // start the pass again from the beginning
        kExit,      // ExitProgram (code, text), after the protocol line when logKey is set
    };
    Kind kind = Kind::kExit;
    uint32_t code = 0;
    std::string text;
    std::string logKey;
};

// Opens the link and runs the loop (without ending the process).
LinkLoopEnd RunLinkLoop();

// RunLinkLoop and its end: 220 for no port, 11 for a new pass; otherwise
// the process ends through ExitProgram (or 11 when the link's shutdown
// asks for a new pass).
int RunLinkPass();

// The run pass's link hooks: the link's start values of a pass (port
// fields, link flags 0, mode code 3) and RunLinkPass.
void InstallLinkLoop();
