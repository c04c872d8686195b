/*
 * Moves bytes between two computers over a parallel port cable, either one at a time with a
 * handshake on the control and status lines or through the ECP FIFO. LinkSendBytes and
 * LinkReceiveBytes choose the way from linkMode; the block routines then turn the port round
 * through SetLinkDirection, unless the caller has prepared the lines, and poll until the partner
 * reacts. The direction set last is kept in g_linkDirection. Once the abort flag is set in the
 * link state, block calls return at once with no bytes moved, and other waits are shortened.
 */
#include "engine/link/link_state.h"

#include <algorithm>
#include <string>

#include "engine/link/port_access.h"
#include "engine/shell/console_input.h"
#include "engine/shell/exit_program.h"
#include "engine/shell/logs.h"
#include "engine/shell/messages.h"
#include "engine/shell/msg_string.h"
#include "engine/shell/msg_token.h"
#include "engine/shell/options.h"
#include "engine/shell/text_view.h"
#include "engine/shell/timing.h"
#include "platform/clock.h"

CLptLinkState g_lptLink;
// The direction SetLinkDirection set last; a call for the same direction returns early unless it
// is forced.
uint8_t g_linkDirection = kLinkReceive;

namespace
{

// Polls between two looks at the clock and the console.
constexpr uint32_t kBlockPollPeriod = 65536;
constexpr uint32_t kWaitPollPeriod = 256;
// The cap of every time-out while any link flag is set.
constexpr uint32_t kFlaggedTimeoutCap = 2000;
constexpr uint32_t kAbortedTimeoutCap = 300;

constexpr uint8_t kStatusBusy = 0x80;  // partner control bit 1: ready / took the byte
constexpr uint8_t kStatusAck = 0x40;   // partner control bit 0 inverted: strobe
constexpr uint8_t kStatusSenderLine = 0x08;  // partner control bit 3 inverted: set by a sender
constexpr uint8_t kStatusLines = 0x28;
// In the ECP control register bit 0 reports an empty FIFO and bit 1 a full one, so a low pair of
// 01 means empty.
constexpr uint8_t kEcrEmpty = 0x01;
constexpr uint8_t kEcrFull = 0x02;
// The top three bits select the port mode: 001 is the bidirectional PS/2 mode, 011 is ECP.
constexpr uint8_t kEcrModeMask = 0xE0;
constexpr uint8_t kEcrModePs2 = 0x20;
constexpr uint8_t kEcrModeEcp = 0x60;

const char* const kUserAbortText = " Benutzerabbruch!";

// While this is null, a forced direction switch reports that the partner is not in step.
LinkPartnerSync g_partnerSync = nullptr;

// What the countdown showed last: the start it belongs to and the second.
int32_t g_countdownStart = 0;
// No elapsed second is negative, so the first countdown is drawn in any case.
int32_t g_countdownSecond = -1;

// Together with QueryLinkFlags this is handed out as a hook in ResetLinkPortFields, so code
// without a link object can reach the flags.
void MarkLinkAborted()
{
    g_lptLink.linkFlags = uint8_t(g_lptLink.linkFlags | kLinkFlagAborted);
}

uint8_t QueryLinkFlags()
{
    return g_lptLink.linkFlags;
}

std::string CatalogueText(unsigned number)
{
    std::string text;
    FormatWithLimit(text, 1024, MsgToken(number));
    return text;
}

uint8_t ReadStatus(const CLptLinkState& link)
{
    return PortReadByte(link.statusPort);
}

uint8_t ReadEcr(const CLptLinkState& link)
{
    return PortReadByte(link.ecrPort);
}

bool FifoEmpty(const CLptLinkState& link)
{
    return (ReadEcr(link) & kEcrEmpty) != 0;
}

// Control := (control & andMask) | orMask, written twice in a row.
void WriteControlTwice(const CLptLinkState& link, uint8_t andMask, uint8_t orMask)
{
    // Bits outside both masks keep their state, the direction bit 0x20 among them: with masks
    // ~0x0C and 0x02, a control value of 0x2C becomes 0x22.
    const uint8_t value = uint8_t((PortReadByte(link.controlPort) & andMask) | orMask);
    PortWriteByte(link.controlPort, value);
    PortWriteByte(link.controlPort, value);
}

uint32_t BlockTimeout(const CLptLinkState& link, uint32_t ms)
{
    // With a flag set, a block that may take 95001 ms gets 2000 ms at most.
    return link.linkFlags != 0 ? std::min(ms, kFlaggedTimeoutCap) : ms;
}

// The periodic look of a block routine's waits: every period polls the
// console and the clock.
class CBlockPoll
{
public:
    // The clock starts here and goes on through all waits of the block, so ms limits the block as
    // a whole and not the single byte.
    CBlockPoll(CLptLinkState& link, uint32_t ms) : m_link(link), m_ms(ms), m_start(platform::ClockMs()) {}

    // A new wait begins: the poll count starts again.
    void NewWait(uint32_t restartAfterCheck = 0)
    {
        // Only the poll count starts again; waits that end within 65536 polls never look at the
        // clock or the console.
        m_count = 0;
        m_restart = restartAfterCheck;
    }

    // 0 go on, kLinkStatusTimeout or kLinkStatusAbort.
    uint8_t Tick()
    {
        if (++m_count < kBlockPollPeriod)
            return 0;
        // A start value of 10000 brings the next look after 55536 polls instead of 65536.
        m_count = m_restart;
        // The console comes first, so a user abort wins over a time-out found at the same look.
        if (PollLinkConsole(2))
            return kLinkStatusAbort;
        if (LinkTimedOut(m_link, m_start, m_ms, 2) != 0)
            return kLinkStatusTimeout;
        return 0;
    }

    void RestartTimer() { m_start = platform::ClockMs(); }
    int32_t Start() const { return m_start; }

private:
    CLptLinkState& m_link;
    uint32_t m_ms;
    int32_t m_start;
    uint32_t m_count = 0;
    uint32_t m_restart = 0;
};

void LogUserAbort(const char* key)
{
    LogLine(0, key, kUserAbortText);
}

}  // namespace

CLptLinkState::CLptLinkState()
{
    irq = 0;
    dmaChannel = 0;
    basePort = 0;
    ecpFifoPort = 0;
    statusPort = 0;
    controlPort = 0;
    ecrPort = 0;
    capabilities = 0;
    wantedModes = 0;
    linkMode = 0;
}

void ResetLinkPortFields(CLptLinkState& link)
{
    link.irq = kLptUnset;
    link.dmaChannel = kLptUnset;
    link.basePort = 0;
    link.capabilities = 0;
    link.wantedModes = kLptWantedStart;
    // Both hooks work on g_lptLink, whichever link object is passed in here.
    SetLinkFlagsQuery(&QueryLinkFlags);
    SetLinkAbortHook(&MarkLinkAborted);
}

// Zero clears the abort flag alone and leaves the other flags; any other value adds its bits and
// clears none.
void SetLinkFlags(CLptLinkState& link, uint8_t bits)
{
    if (bits == 0)
        link.linkFlags = uint8_t(link.linkFlags & ~kLinkFlagAborted);
    else
        link.linkFlags = uint8_t(link.linkFlags | bits);
}

uint8_t GetLinkFlags(const CLptLinkState& link)
{
    return link.linkFlags;
}

bool IsLinkAborted(const CLptLinkState& link)
{
    return (link.linkFlags & kLinkFlagAborted) != 0;
}

bool IsValidAnswerByte(uint8_t answer)
{
    // The two halves of a valid answer add up to 15, as in 0x69 (6 + 9) or 0xC3 (12 + 3). 0x00 and
    // 0xFF, which lines stuck at one level would give, do not pass, and so 0 is free to mean "no
    // answer".
    return (answer >> 4) + (answer & 0x0F) == 15;
}

void ClampLinkTimeout(const CLptLinkState& link, uint32_t& ms)
{
    if (IsLinkAborted(link))
        ms = std::min(ms, kAbortedTimeoutCap);
}

// Mode 1 returns the elapsed seconds; the other modes return 1 when the time is up and 0 before,
// and mode 2 also shows the countdown.
int32_t LinkTimedOut(const CLptLinkState& link, int32_t start, uint32_t ms, int mode)
{
    if (IsLinkAborted(link) && ms >= 5000)
        ms = 1000;
    const int32_t seconds = ElapsedSeconds(start, nullptr);
    // From the third second on every call sleeps, which takes load off the processor but makes
    // each further look at the lines slower.
    if (seconds > 2)
        platform::SleepMs(250);
    if (mode == 1)
        return seconds;
    // Drawn once per second and per wait, although the function may be called far more often.
    if (mode == 2 && seconds >= 2 && (start != g_countdownStart || seconds != g_countdownSecond)) {
        g_countdownStart = start;
        g_countdownSecond = seconds;
        // With ms = 30300 and 5 seconds gone this shows 25; the lower bound keeps the display from
        // going negative.
        const int64_t left = std::max<int64_t>(0, int64_t(ms / 1000) - seconds);
        const std::string text = " " + std::to_string(left) + "s";
        g_mainView.WriteViewText(uint8_t(80 - text.size()), 14, 14, text);
    }
    // A second counts as 1024 ms here: a limit of 5000 is not reached after 4 s (4096) but after 5
    // s (5120).
    return int64_t(seconds) * 1024 > int64_t(ms) ? 1 : 0;
}

bool PollLinkConsole(uint8_t context)
{
    if (g_consoleInput.Poll() == 0)
        return false;
    // Other keys are handled inside the call and let the wait go on; only the abort key ends it.
    return g_consoleInput.HandleHotKey(context) == kKeyAbort;
}

// ---- Lines -------------------------------------------------------------------

void SignalReceiverReady(const CLptLinkState& link)
{
    // Raises control bit 1, which the partner reads as kStatusBusy and takes as leave to send the
    // next byte.
    WriteControlTwice(link, uint8_t(~0x0C), 0x02);
}

void SignalFifoReceiverReady(const CLptLinkState& link)
{
    WriteControlTwice(link, uint8_t(~0x0E), 0x00);
}

void SignalPortSenderStart(const CLptLinkState& link)
{
    // Leaves the strobe bit 0 down, so that the first byte begins with a clean change of that
    // line.
    WriteControlTwice(link, uint8_t(~0x01), 0x0C);
}

void SignalFifoSenderStart(const CLptLinkState& link)
{
    WriteControlTwice(link, uint8_t(~0x03), 0x0C);
}

void SignalReceiverDone(const CLptLinkState& link)
{
    // The mirror image of SignalSenderDone: bit 3 goes down and bit 2 up here, the other way round
    // there.
    WriteControlTwice(link, uint8_t(~0x08), 0x04);
}

void SignalSenderDone(const CLptLinkState& link)
{
    WriteControlTwice(link, uint8_t(~0x04), 0x08);
}

uint8_t IsLinkLinesSet(const CLptLinkState& link)
{
    // Returns the masked status bits themselves and not 0 or 1.
    return uint8_t(ReadStatus(link) & kStatusLines);
}

bool IsForwardDirection(const CLptLinkState& link)
{
    // Control bit 5 clear means that this computer drives the data lines.
    return (PortReadByte(link.controlPort) & 0x20) == 0;
}

void LinkIoDelay(const CLptLinkState& link)
{
    // The values read do not matter; the port accesses themselves take the time that the hardware
    // is given to settle.
    for (int i = 0; i < 4; ++i)
        ReadStatus(link);
}

// ---- ECP -----------------------------------------------------------------------

bool HasEcpRegisters(const CLptLinkState& link)
{
    return (link.capabilities & kLptCapEcp) != 0;
}

bool IsEcpCapable(const CLptLinkState& link)
{
    // The port must have the registers and the mode must also be wanted; either alone is not
    // enough.
    return HasEcpRegisters(link) && (link.wantedModes & kLptCapEcp) != 0;
}

bool HasEcpDma(const CLptLinkState& link)
{
    return (link.linkMode & kLinkModeEcpDma) == kLinkModeEcpDma;
}

bool IsEcpModeActive(const CLptLinkState& link)
{
    return HasEcpRegisters(link) && (ReadEcr(link) & kEcrModeMask) == kEcrModeEcp;
}

// True only when this call changed the mode; false means either that ECP cannot be used or that it
// was already on. The low five bits are kept, so 0x35 becomes 0x75.
bool SetEcpMode(const CLptLinkState& link)
{
    if (!IsEcpCapable(link) || IsEcpModeActive(link))
        return false;
    PortWriteByte(link.ecrPort, uint8_t((ReadEcr(link) & 0x1F) | kEcrModeEcp));
    return true;
}

// ---- Waits and the direction -------------------------------------------------

int WaitForLinkStatus(CLptLinkState& link, uint8_t code, uint8_t expected, uint32_t ms)
{
    // A first look before any clock is started, for the frequent case that the partner is already
    // there.
    uint8_t status = ReadStatus(link);
    if ((status & kStatusLines) == expected)
        return kWaitMatched;
    if (link.linkFlags != 0)
        ms = std::min(ms, kFlaggedTimeoutCap);
    const bool fifoMode = (link.linkMode & kLinkModeEcp) != 0;
    int32_t start = platform::ClockMs();
    const int32_t waitStart = start;
    uint8_t shown = status;
    bool watchIdle = false;
    uint32_t polls = 0;
    for (;;) {
        status = ReadStatus(link);
        // Two equal reads in a row are asked for, so that a line caught while changing does not
        // count as a match.
        const uint8_t again = ReadStatus(link);
        if (status == again && (status & kStatusLines) == expected)
            return kWaitMatched;
        // Data in the FIFO proves that the partner is sending, even if its lines have already
        // moved on.
        if (fifoMode && expected == 0x20 && (ReadEcr(link) & kEcrEmpty) == 0)
            return kWaitMatched;
        if (watchIdle && status == 0xD0)
            return kWaitMatched;
        if (++polls < kWaitPollPeriod)
            continue;
        polls = 0;
        if (LinkTimedOut(link, start, ms, 2) != 0) {
            // With g_doNotExit set the wait starts over instead of failing, until the link is
            // aborted.
            if (g_doNotExit == 0 || IsLinkAborted(link))
                return kWaitTimedOut;
            start = platform::ClockMs();
        }
        // Measured from the very start of the wait, which the restart above does not move.
        const int32_t waited = ElapsedMs(waitStart, nullptr);
        if (waited >= 1000 && status != shown) {
            PrintInfo(g_mainView, MsgToken(kMsgLinkStatusDisturbed), unsigned(shown), unsigned(status));
            // Remembered so that each change of the status is reported once and not at every look.
            shown = status;
            if (expected == 0x08 || expected == 0x28)
                watchIdle = true;
        }
        // While this port still drives the data lines nothing can arrive, so there is no point in
        // waiting out the full limit.
        if (expected == 0x20 && waited >= 5003 && IsForwardDirection(link))
            return kWaitTimedOut;
        if (PollLinkConsole(uint8_t(code | 0x80))) {
            LogLine(0, "#Warning", CatalogueText(kMsgTransferPartnerNotReady));
            return kWaitAborted;
        }
    }
}

// Returns 1 as soon as the FIFO is empty and 0 after a time-out, which is also reported. The
// console is not polled here, so only the clock ends a stuck wait.
int WaitLinkDrained(CLptLinkState& link, uint8_t tag, uint32_t ms)
{
    ClampLinkTimeout(link, ms);
    if (FifoEmpty(link))
        return 1;
    if (IsForwardDirection(link)) {
        // A short spin for the usual case, before the slower wait that prints a sign and watches
        // the clock.
        for (int i = 0; i < 1000; ++i) {
            if (FifoEmpty(link))
                return 1;
        }
    }
    FormatAndWrite(g_mainView, "p");
    if (link.linkFlags != 0)
        ms = std::min(ms, kFlaggedTimeoutCap);
    const int32_t start = platform::ClockMs();
    uint32_t polls = 0;
    for (;;) {
        if (FifoEmpty(link))
            return 1;
        // When receiving, nobody else takes the bytes out, so with a tag given they are read and
        // thrown away to empty the FIFO.
        if (tag != 0 && !IsForwardDirection(link))
            PortReadByte(link.ecpFifoPort);
        if (++polls < kWaitPollPeriod)
            continue;
        polls = 0;
        if (LinkTimedOut(link, start, ms, 0) != 0)
            break;
    }
    PrintError(g_mainView, MsgToken(kMsgLinkFifoNotDrained));
    PrintError(g_mainView, MsgToken(kMsgLinkInternalStatus), unsigned(tag), unsigned(ReadEcr(link)),
               unsigned(PortReadByte(link.controlPort)), unsigned(ReadStatus(link)), int32_t(ms), unsigned(tag));
    return 0;
}

void SetLinkPartnerSync(LinkPartnerSync sync)
{
    g_partnerSync = sync;
}

int SetLinkDirection(CLptLinkState& link, uint8_t tag, uint8_t direction, bool force, bool keepFifo)
{
    (void)tag;
    // Toggle flips the present direction; any other nonzero value counts as send.
    const uint8_t wanted = direction == kLinkToggle ? uint8_t(g_linkDirection ^ 1) : uint8_t(direction != 0);
    if (!force && wanted == g_linkDirection)
        return kDirectionAlready;
    // Gives the partner up to 5 s to let go of both lines; the result is not used and the switch
    // goes on in either case.
    if (wanted == kLinkReceive)
        WaitForLinkStatus(link, 0, 0x00, 5000);

    const bool ecpRegisters = HasEcpRegisters(link);
    uint8_t savedEcr = 0;
    bool wasEcp = false;
    if (ecpRegisters) {
        savedEcr = ReadEcr(link);
        wasEcp = (savedEcr & kEcrModeMask) == kEcrModeEcp;
        // Leaving ECP mode would lose what is still in the FIFO, so it is emptied first unless the
        // caller asks to keep it.
        if (wasEcp && !keepFifo)
            WaitLinkDrained(link, 0, 3997);
        // The direction of an ECP port may only be changed in PS/2 mode, so the port passes
        // through that mode and gets its old one back below.
        PortWriteByte(link.ecrPort, uint8_t((ReadEcr(link) & 0x1F) | kEcrModePs2));
        LinkIoDelay(link);
    }

    const uint8_t control = PortReadByte(link.controlPort);
    if (wanted == kLinkSend) {
        // The mask 0xD0 clears bits 0 to 3 and the direction bit 5, so the port drives the data
        // lines, and 0x08 announces a sender.
        PortWriteByte(link.controlPort, uint8_t((control & 0xD0) | 0x08));
        g_linkDirection = kLinkSend;
        if (ecpRegisters && WaitForLinkStatus(link, 0, 0x08, 100000) != kWaitMatched)
            return kDirectionNoPartner;
    } else {
        // 0x24 is the direction bit 0x20, which frees the data lines for the partner, plus control
        // bit 2.
        PortWriteByte(link.controlPort, uint8_t((control & 0xD0) | 0x24));
        g_linkDirection = kLinkReceive;
        SignalReceiverReady(link);
        if (WaitForLinkStatus(link, 0, 0x20, 650000) != kWaitMatched)
            return kDirectionNoPartner;
    }

    if (wasEcp) {
        ReadStatus(link);
        ReadStatus(link);
        // Brings back the saved mode, with the two FIFO bits written as for an empty FIFO.
        PortWriteByte(link.ecrPort, uint8_t((savedEcr & ~kEcrFull) | kEcrEmpty));
        LinkIoDelay(link);
        if (wanted == kLinkSend && !keepFifo)
            WaitLinkDrained(link, 0, 3998);
    }

    if (force) {
        // A forced switch counts as done only when the partner confirms it; the result is then 0
        // for in step and 1 for not.
        const bool inStep = g_partnerSync != nullptr && g_partnerSync(link, 0, wanted, 60001);
        if (wanted == kLinkSend)
            platform::SleepMs(300);
        return inStep ? 0 : 1;
    }
    return kDirectionSwitched;
}

// ---- Block routines --------------------------------------------------------

uint16_t SendPortBlock(CLptLinkState& link, uint8_t code, const uint8_t* buffer, uint16_t length,
                       uint32_t ms, uint8_t* status)
{
    *status = 0;
    // Returns 0 bytes with status 0, so callers have to compare the count with the length and
    // cannot rely on the status alone.
    if (IsLinkAborted(link))
        return 0;
    ms = BlockTimeout(link, ms);
    link.transferActive = 1;
    if ((code & kLinkContextLinesPrepared) == 0) {
        SetLinkDirection(link, 0, kLinkSend, false, false);
        SignalSenderDone(link);
        if (WaitForLinkStatus(link, code, 0x08, 100000) != kWaitMatched) {
            *status = kLinkStatusAbort;
            link.transferActive = 0;
            return 0;
        }
    }
    SignalPortSenderStart(link);
    // Both control values are worked out once: idle has the strobe down and the port driving the
    // data lines, strobe differs only in bit 0.
    const uint8_t idle = uint8_t(PortReadByte(link.controlPort) & 0xDE);
    const uint8_t strobe = uint8_t(idle | 0x01);

    CBlockPoll poll(link, ms);
    uint16_t sent = 0;
    // The partner's sender line (status bit 3) as it stood while it took
    // the last byte: a receiver holds it there until it has raised its ready
    // line for that byte.
    uint8_t receiverLine = 0;
    // Runs once more than there are bytes: the last turn sends nothing and only waits for the
    // receiver to confirm the final byte.
    for (;;) {
        poll.NewWait();
        for (;;) {
            const uint8_t lines = ReadStatus(link);
            if ((lines & kStatusBusy) != 0)
                break;
            // After the last byte the receiver raises its ready line once
            // more, and a receiver that turns round to send drops it again
            // at once: its sender line changing says just as surely that it
            // saw the strobe go down and has left the block.
            if (sent == length && sent != 0 && (lines & kStatusSenderLine) != receiverLine)
                break;
            if ((*status = poll.Tick()) != 0)
                break;
        }
        if (*status != 0)
            break;
        if (sent == length) {
            platform::SleepMs(100);
            if ((code & kLinkContextKeepLines) == 0)
                SignalSenderDone(link);
            break;
        }
        // The byte is on the data lines before the strobe goes up, because the receiver reads as
        // soon as it sees the strobe.
        PortWriteByte(link.basePort, buffer[sent]);
        PortWriteByte(link.controlPort, strobe);
        poll.NewWait(10000);
        for (;;) {
            const uint8_t lines = ReadStatus(link);
            if ((lines & kStatusBusy) == 0) {
                receiverLine = uint8_t(lines & kStatusSenderLine);
                break;
            }
            if ((*status = poll.Tick()) != 0)
                break;
        }
        // The strobe is taken down after a failed wait too, so that the partner does not see it
        // hanging; the byte is then not counted.
        PortWriteByte(link.controlPort, idle);
        if (*status != 0)
            break;
        ++sent;
    }
    link.transferActive = 0;
    return sent;
}

uint16_t ReceivePortBlock(CLptLinkState& link, uint8_t code, uint8_t* buffer, uint16_t length, uint32_t ms,
                          uint8_t* status, bool keepLines)
{
    *status = 0;
    if (IsLinkAborted(link))
        return 0;
    if (length == 0)
        return 0;
    ms = BlockTimeout(link, ms);
    link.transferActive = 1;
    if ((code & kLinkContextLinesPrepared) == 0) {
        SetLinkDirection(link, 0, kLinkReceive, false, false);
        SignalReceiverReady(link);
    }
    // The two values differ in bit 1 only, the ready line that tells the sender whether its byte
    // was taken.
    const uint8_t taken = uint8_t(PortReadByte(link.controlPort) & 0xFD);
    const uint8_t ready = uint8_t(taken | 0x02);

    CBlockPoll poll(link, ms);
    uint16_t received = 0;
    while (received < length) {
        poll.NewWait();
        // The line is inverted: a set bit means no strobe, so this waits for the bit to drop.
        while ((ReadStatus(link) & kStatusAck) != 0) {
            if ((*status = poll.Tick()) != 0)
                break;
        }
        if (*status != 0)
            break;
        // Must come before the ready line drops, because after that the sender is free to change
        // the data lines.
        buffer[received] = PortReadByte(link.basePort);
        PortWriteByte(link.controlPort, taken);
        bool released = false;
        // Three quick looks usually catch the end of the strobe, without the counted wait that
        // follows.
        for (int i = 0; i < 3 && !released; ++i)
            released = (ReadStatus(link) & kStatusAck) != 0;
        poll.NewWait();
        while (!released && (ReadStatus(link) & kStatusAck) == 0) {
            if ((*status = poll.Tick()) != 0)
                break;
        }
        if (*status != 0)
            break;
        // Raised after the last byte as well; that is the confirmation SendPortBlock waits for
        // before it leaves the block.
        PortWriteByte(link.controlPort, ready);
        ++received;
    }
    if (!keepLines && (code & kLinkContextKeepLines) != 0)
        SignalReceiverDone(link);
    link.transferActive = 0;
    return received;
}

uint16_t SendFifoBlock(CLptLinkState& link, uint8_t code, const uint8_t* buffer, uint16_t length,
                       uint32_t ms, uint8_t* status)
{
    *status = 0;
    if (IsLinkAborted(link))
        return 0;
    ms = BlockTimeout(link, ms);
    link.transferActive = 1;
    if ((code & kLinkContextLinesPrepared) == 0) {
        SetLinkDirection(link, 0, kLinkSend, false, (code & kLinkContextKeepFifo) != 0);
        SignalSenderDone(link);
        if (WaitForLinkStatus(link, code, 0x08, 100000) != kWaitMatched) {
            *status = kLinkStatusAbort;
            link.transferActive = 0;
            return 0;
        }
        SignalFifoSenderStart(link);
    }

    CBlockPoll poll(link, ms);
    uint16_t sent = 0;
    uint32_t singles = 0;
    poll.NewWait();
    while (sent < length) {
        const uint8_t ecr = ReadEcr(link);
        const uint16_t remaining = uint16_t(length - sent);
        // A burst needs an empty FIFO and more than one burst of data left, so the final bytes
        // always go singly. A burst that moved nothing falls through to the single write.
        if (remaining > platform::kLptBurstSize && (ecr & 0x03) == kEcrEmpty) {
            const size_t moved = PortFifoSendBurst(link.ecpFifoPort, buffer + sent);
            if (moved != 0) {
                sent = uint16_t(sent + moved);
                poll.NewWait();
                continue;
            }
        }
        // The FIFO counts as full only when three reads in a row say so; a flag that has just
        // cleared lets the byte go out at once.
        if ((ecr & kEcrFull) != 0 && (ReadEcr(link) & kEcrFull) != 0 && (ReadEcr(link) & kEcrFull) != 0) {
            if ((*status = poll.Tick()) != 0) {
                if (*status == kLinkStatusAbort)
                    LogUserAbort("#240a");
                link.transferActive = 0;
                return sent;
            }
            continue;
        }
        PortWriteByte(link.ecpFifoPort, buffer[sent]);
        ++sent;
        poll.NewWait();
        if (++singles % 131072 == 0)
            poll.RestartTimer();
    }

    poll.NewWait();
    // Bytes written to the FIFO are not yet on the cable, so the lines may change only after it
    // has run empty. On a failure here the count is still the full one and only the status tells.
    while ((ReadEcr(link) & 0x03) != kEcrEmpty) {
        if ((*status = poll.Tick()) != 0) {
            if (*status == kLinkStatusAbort)
                LogUserAbort("#240b");
            link.transferActive = 0;
            return sent;
        }
    }
    if ((code & kLinkContextKeepLines) == 0)
        SignalSenderDone(link);
    link.transferActive = 0;
    return sent;
}

uint16_t ReceFifoBlock(CLptLinkState& link, uint8_t code, uint8_t* buffer, uint16_t length, uint32_t ms,
                       uint8_t* status, bool keepLines)
{
    *status = 0;
    if (IsLinkAborted(link))
        return 0;
    if (length == 0)
        return 0;
    ms = BlockTimeout(link, ms);
    link.transferActive = 1;
    if ((code & kLinkContextLinesPrepared) == 0)
        SetLinkDirection(link, 0, kLinkReceive, false, false);
    SignalFifoReceiverReady(link);
    // Data that is already in the FIFO makes the wait for the sender's line unnecessary.
    if (FifoEmpty(link) && WaitForLinkStatus(link, code, 0x20, 100000) != kWaitMatched) {
        *status = kLinkStatusAbort;
        link.transferActive = 0;
        return 0;
    }

    CBlockPoll poll(link, ms);
    uint16_t received = 0;
    poll.NewWait();
    while (received < length) {
        const uint8_t ecr = ReadEcr(link);
        const uint16_t remaining = uint16_t(length - received);
        if ((ecr & kEcrEmpty) != 0) {
            uint8_t result = poll.Tick();
            // A partner that left the port forward for 5 s will send nothing.
            if (result == 0 && IsForwardDirection(link) && ElapsedMs(poll.Start(), nullptr) > 5004)
                result = kLinkStatusTimeout;
            if (result == 0)
                continue;
            *status = result;
            if (result == kLinkStatusAbort) {
                LogUserAbort("#240c");
            } else {
                std::string text;
                FormatWithLimit(text, 512, "\n ReceFifoBlock Timeout (%lums)occured! Received=%lu of %lu\n",
                                uint32_t(ms), uint32_t(received), uint32_t(remaining));
                LogLine(0, "#241", text);
            }
            // Leaves only the loop, so the lines are still handled below and the bytes received so
            // far are counted.
            break;
        }
        // A full FIFO is sure to hold enough for a burst; in any other state bytes are taken one
        // by one until it is empty.
        if (remaining > platform::kLptBurstSize && (ecr & kEcrFull) != 0) {
            const size_t moved = PortFifoReceiveBurst(link.ecpFifoPort, buffer + received);
            if (moved != 0) {
                received = uint16_t(received + moved);
                poll.NewWait();
                continue;
            }
        }
        buffer[received] = PortReadByte(link.ecpFifoPort);
        ++received;
        poll.NewWait();
    }
    if (!keepLines || (code & kLinkContextKeepLines) != 0)
        SignalReceiverDone(link);
    link.transferActive = 0;
    return received;
}

uint16_t LinkSendBytes(CLptLinkState& link, uint8_t code, const uint8_t* buffer, uint16_t length, uint32_t ms,
                       uint8_t* status)
{
    // The one place that picks the way for sending; LinkReceiveBytes tests the same bit, so both
    // directions of a link use the same method.
    if ((link.linkMode & kLinkModeEcp) != 0)
        return SendFifoBlock(link, code, buffer, length, ms, status);
    return SendPortBlock(link, code, buffer, length, ms, status);
}

uint16_t LinkReceiveBytes(CLptLinkState& link, uint8_t code, uint8_t* buffer, uint16_t length, uint32_t ms,
                          uint8_t* status, bool keepLines)
{
    if ((link.linkMode & kLinkModeEcp) != 0)
        return ReceFifoBlock(link, code, buffer, length, ms, status, keepLines);
    return ReceivePortBlock(link, code, buffer, length, ms, status, keepLines);
}

// ---- Answers ---------------------------------------------------------------

uint8_t ReceiveAnswerByte(CLptLinkState& link, uint8_t extra, uint8_t code)
{
    uint8_t answer = 0;
    uint8_t status = 0;
    const uint16_t got = LinkReceiveBytes(link, code, &answer, 1, 30300u + extra, &status, false);
    // A missing byte and a garbled one both give 0, which is itself no valid answer and so cannot
    // be taken for one.
    return got == 1 && IsValidAnswerByte(answer) ? answer : 0;
}

bool SendAnswerByte(CLptLinkState& link, uint8_t answer, uint8_t code)
{
    uint8_t status = 0;
    uint16_t sent = 0;
    // In this case the answer goes by the line handshake although the link runs in ECP mode: the
    // port is put into PS/2 mode for the one byte and back into ECP mode afterwards, with pauses
    // around it.
    if ((link.linkMode & kLinkModeEcp) != 0 && g_eppHandshake != 0) {
        platform::SleepMs(1);
        PortWriteByte(link.ecrPort, uint8_t((ReadEcr(link) & 0x1F) | kEcrModePs2));
        LinkIoDelay(link);
        sent = SendPortBlock(link, code, &answer, 1, 15000, &status);
        PortWriteByte(link.ecrPort, uint8_t((ReadEcr(link) & 0x1F) | kEcrModeEcp));
        platform::SleepMs(1);
        LinkIoDelay(link);
    } else {
        sent = LinkSendBytes(link, code, &answer, 1, 15000, &status);
    }
    // Note the sense of the result: false is success. True comes only after the failure was logged
    // and LinkExit was called.
    if (sent == 1)
        return false;
    const std::string text = CatalogueText(kMsgAcknowledgeError);
    LogLine(0, "#239", text);
    LinkExit(kExitLinkAcknowledge, text);
    return true;
}
