// The link passes and the receive loop of this build.
#include "engine/link/link_loop.h"

#include "engine/link/link_sectors.h"
#include "engine/link/link_transfer.h"
#include "engine/link/port_access.h"
#include "engine/link/port_probe.h"
#include "engine/shell/console_window.h"
#include "engine/shell/exit_program.h"
#include "engine/shell/logs.h"
#include "engine/shell/messages.h"
#include "engine/shell/msg_string.h"
#include "engine/shell/msg_token.h"
#include "engine/shell/options.h"
#include "engine/shell/run_pass.h"
#include "engine/shell/text_view.h"
#include "platform/clock.h"

// Runs a link pass from opening the parallel port to the exit code. InstallLinkLoop puts the pass
// behind the shell's hooks. RunLinkPass calls RunLinkLoop, which opens the port, picks the work of
// each round from the option flags and leaves receiving to ReceiveLinkRequests, which synchronises
// and then enters ServeLinkRequests. News comes back in two ways: the int result tells how the
// round ended, and the flags below tell what the partner sent or what went wrong. RunLinkLoop
// looks at the result first, then at the flags, and returns a LinkLoopEnd that RunLinkPass carries
// out.
uint8_t g_linkQuitProgram = 0;
uint8_t g_linkListEnd = 0;
uint8_t g_linkTransmitError = 0;
uint8_t g_linkReceiveError = 0;
uint8_t g_linkDone = 0;

namespace
{

constexpr const char* kKeyNoPartner = "#241";
constexpr const char* kIllegalHeader = "Illegal Header";
constexpr const char* kResultOkText = "* * O K * *";
// The result the loop remembers after a marked error.
constexpr uint32_t kResultAfterError = 120;
// The mode code of the link's start values.
constexpr uint8_t kStartModeCode = 3;

std::string Text(unsigned message)
{
    CMsgString text;
    text.Format(MsgToken(message));
    return text.Str();
}

std::string NotAvailableText(const std::string& what)
{
    CMsgString text;
    text.Format(MsgToken(kMsgLinkFunctionNotAvailable), what);
    return text.Str();
}

// A fatal end of the receive loop: the protocol line, then LinkExit.
int FailReceive(const std::string& text)
{
    LogLine(0, kKeyNoPartner, text);
    LinkExit(kExitNoPartner, text);
    // Matters only when LinkExit returns. RunLinkLoop then ends the pass with kExitNoPartner.
    return kLinkReceiveStopped;
}

LinkLoopEnd ExitEnd(uint32_t code, const std::string& text, const std::string& logKey = std::string())
{
    LinkLoopEnd end;
    end.kind = LinkLoopEnd::Kind::kExit;
    end.code = code;
    end.text = text;
    end.logKey = logKey;
    return end;
}

}  // namespace

int ReceiveLinkRequests(CLptLinkState& link)
{
    const int switched = SetLinkDirection(link, 0, kLinkReceive, true, false);
    // Results from kDirectionNoPartner up go back unchanged, because RunLinkLoop words them itself
    // and puts the number into its message. A smaller nonzero result ends here.
    if (switched >= kDirectionNoPartner)
        return switched;
    if (switched != 0 || IsLinkAborted(link))
        return FailReceive(Text(kMsgCouldNotConnect));
    ShowF("%s\n", std::string("(Syncronize Done)"));
    ResetTransferCounters();
    return ServeLinkRequests(link);
}

int ServeLinkRequests(CLptLinkState& link)
{
    // Taken once on entry and not renewed by a packet, so the time spent on earlier packets counts
    // too.
    const int32_t start = platform::ClockMs();
    for (;;) {
        LinkPacketHeader header;
        const int received = ReceivePacketHeader(link, header, kLinkHeaderTimeoutMs);
        if (received == kHeaderTimedOut) {
            // A receive that gives up early is repeated: one that comes back after 5000 ms is
            // tried again, while at 30008 ms or on an aborted link the loop ends.
            if (platform::ClockMs() - start < int32_t(kLinkHeaderTimeoutMs) && !IsLinkAborted(link))
                continue;
            SendAnswerByte(link, kAnswerWriteError, 0);
            return FailReceive(Text(kMsgHeaderReceiveTimeout));
        }
        if (received == kHeaderNoMarker) {
            SendAnswerByte(link, kAnswerWriteError, 0);
            return FailReceive(Text(kMsgNoStartIdent));
        }
        // Unlike the two cases above, a rejected header gets no answer byte from here.
        if (received == kHeaderRejected)
            return FailReceive(kIllegalHeader);

        switch (header.type) {
        case kPacketQuitProgram:
        case kPacketEndOfList:
            // The loop ends; the pending answer still goes out, so the
            // partner's record counts as taken.
            if (header.type == kPacketQuitProgram)
                g_linkQuitProgram = 1;
            else
                g_linkListEnd = 1;
            // Both calls must come before the return: SendRecord on the partner's side waits for
            // this answer and reports the record as refused without it.
            SignalReceiverDone(link);
            SendAnswerByte(link, kAnswerAccepted, 0);
            return kLinkReceiveDone;
        case kPacketSectorRequest:
            ServeSectorRequest(link, header);
            continue;
        case kPacketNoAction:
            // A nonzero result stops the loop without FailReceive, so neither the protocol line
            // nor LinkExit happens here.
            if (SendAnswerByte(link, kAnswerAccepted, 0))
                return kLinkReceiveStopped;
            continue;
        default:
            // Files, folders, commands and the disk functions of the
            // partner belong to the file receiver, which this build lacks.
            SendAnswerByte(link, kAnswerWriteError, 0);
            PrintError(g_mainView, "%s", NotAvailableText("File transfer"));
            return kLinkReceiveNotAvailable;
        }
    }
}

LinkLoopEnd RunLinkLoop()
{
    // The flags are global and outlive a pass. A g_linkQuitProgram left at 1, for example, would
    // end the next pass after its first round.
    g_linkQuitProgram = 0;
    g_linkListEnd = 0;
    g_linkTransmitError = 0;
    g_linkReceiveError = 0;
    g_linkDone = 0;

    if (OpenParallelLink(g_lptLink, 0)) {
        LinkLoopEnd end;
        end.kind = LinkLoopEnd::Kind::kNoPort;
        end.code = kExitNoPort;
        return end;
    }

    // The header of the pass's own packets; a remote command makes them
    // commands.
    LinkPacketHeader header;
    if (g_commandWord == 1 && !g_listOrCommand.empty())
        header.type = kPacketCommand;

    uint32_t remembered = 0;
    for (;;) {
        PrintProgramFolder(true);
        int r = 0;
        // The order decides when several options are set: sending goes before a command, and a
        // command before receiving. The first two do no link work and set the result that ends the
        // pass below.
        if (g_sendFlag != 0) {
            ShowF(MsgToken(kMsgSendModeStarted));
            ShowF("\n");
            r = kLinkReceiveNotAvailable;
        } else if (g_commandWord == 1) {
            ShowF("/G -%s-\n", g_listOrCommand);
            r = kLinkReceiveNotAvailable;
        } else if (g_receiveFlag != 0) {
            ShowF(MsgToken(kMsgReceiveModeStarted));
            ShowF("\n");
            r = ReceiveLinkRequests(g_lptLink);
            // The word is not 1 in this branch. A value of -1 becomes 1, so a further round would
            // take the command branch above; 0 stays 0.
            g_commandWord = int16_t(-g_commandWord);
        } else {
            ShowF("%s", std::string("<-NC "));
            r = ReceiveLinkRequests(g_lptLink);
        }

        // The exact results must be tested before the range test further down: 11, 220 and 255 all
        // lie above kDirectionNoPartner and would otherwise be reported as an aborted
        // communication.
        if (r == int(kExitLinkNewPass)) {
            LinkLoopEnd end;
            end.kind = LinkLoopEnd::Kind::kNewPass;
            return end;
        }
        if (r == kLinkReceiveNotAvailable)
            return ExitEnd(kExitLinkMissing, NotAvailableText(g_sendFlag != 0 || g_commandWord == 1 ? "Sending"
                                                                                                   : "File transfer"));
        // No log key is set, so RunLinkPass adds no second protocol line to the one FailReceive
        // has written.
        if (r == kLinkReceiveStopped)
            return ExitEnd(kExitNoPartner, Text(kMsgCouldNotConnect));
        if (r == kDirectionNoPartner) {
            // The receiving side's key carries the code 242.
            const bool receiving = g_receiveFlag != 0;
            const std::string key = receiving ? "#242" : kKeyNoPartner;
            return ExitEnd(receiving ? kExitNoPartnerReceive : kExitNoPartner, Text(kMsgNoPartner), key);
        }
        if (r > kDirectionNoPartner) {
            CMsgString text;
            text.Format(MsgToken(kMsgCommunicationAborted), unsigned(r));
            return ExitEnd(kExitCommunicationAborted, text.Str(), kLogKeyPartnerAborted);
        }

        if (g_loopEndFlag != 0)
            break;
        // Errors end the loop only after a round that came back without a stopping result. When
        // g_loopEndFlag ends it first, the remembered result stays 0.
        if (g_linkTransmitError != 0 || g_linkReceiveError != 0) {
            ShowF(MsgToken(kMsgTransferErrors), unsigned(g_linkTransmitError), unsigned(g_linkReceiveError));
            remembered = kResultAfterError;
            break;
        }
        if (g_linkQuitProgram != 0)
            break;
        // An end of list without a quit comes here: the counters are cleared and the next round
        // synchronises with the partner anew.
        if (r == 0)
            ResetTransferCounters();
    }

    // Each direction looks only at its own error. With the receive flag set, a transmit error of 1
    // and no receive error, receivedWell is true and the remembered 120 becomes the exit code,
    // unless the quit flag is set. With a receive error and no send flag, neither is true and the
    // end is chosen further down.
    const bool receivedWell = g_receiveFlag != 0 && g_linkReceiveError == 0;
    const bool sentWell = g_sendFlag != 0 && g_linkTransmitError == 0;
    if (receivedWell || sentWell) {
        const uint32_t code = g_lptLink.errorCount != 0 ? kExitLinkErrors : kExitSuccess;
        if (g_linkQuitProgram != 0)
            return ExitEnd(code, std::string(kResultOkText) + Text(kMsgQuitProgramFlagSet));
        if (remembered == 0)
            return ExitEnd(code, kResultOkText);
        return ExitEnd(remembered, Text(kMsgResultError));
    }
    // Reached when neither direction counts as done well, which includes a pass with neither flag
    // set. Only g_linkDone at 1 makes it a success then.
    if (g_linkDone == 1)
        return ExitEnd(kExitSuccess, kResultOkText);
    return ExitEnd(kExitBadArgument, Text(kMsgResultError));
}

int RunLinkPass()
{
    const LinkLoopEnd end = RunLinkLoop();
    switch (end.kind) {
    case LinkLoopEnd::Kind::kNoPort:
        return int(kExitNoPort);
    case LinkLoopEnd::Kind::kNewPass:
        return int(kExitLinkNewPass);
    case LinkLoopEnd::Kind::kExit:
        break;
    }
    // A key is set for a partner that does not answer and for an aborted communication; the line
    // must be written before the call below, which may end the process.
    if (!end.logKey.empty())
        LogLine(1, end.logKey, end.text);
    return ExitProgramOrNewPass(end.code, end.text);
}

void InstallLinkLoop()
{
    // Installing only stores the two functions and touches no link state. Both work on the global
    // g_lptLink, so the reset acts on the same link the pass opens.
    g_resetLinkStateHook = [] {
        ResetLinkPortFields(g_lptLink);
        g_lptLink.linkFlags = 0;
        g_linkModeCode = kStartModeCode;
    };
    g_runLinkPassHook = [] { return RunLinkPass(); };
}
