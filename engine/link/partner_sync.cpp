/*
 * Sends or recognises a countdown pattern so that both ends of the parallel cable reach the same
 * line state. SynchroniseLinkPartner is the entry: it switches a port with ECP registers to ECP
 * mode, builds the pattern, starts one countdown, runs SendPattern or ReceivePattern by role and
 * then sets the final port bits. The receiving side keeps its hit count in g_trace, which is also
 * the record LastSyncReceiveTrace hands out, so it is reset before each receiving run.
 */
#include "engine/link/partner_sync.h"

#include <algorithm>
#include <string>

#include "engine/link/port_access.h"
#include "engine/shell/messages.h"
#include "engine/shell/msg_token.h"
#include "engine/shell/text_view.h"
#include "engine/shell/timing.h"
#include "platform/clock.h"

namespace
{

// The mode field is bits 5 to 7 of the ECR: mode 1 stands as 0x20 in the register and mode 3 as
// 0x60.
constexpr uint8_t kEcrModeFieldLo = 5;
constexpr uint8_t kEcrModeFieldHi = 7;
constexpr uint8_t kEcrModePs2 = 1;
constexpr uint8_t kEcrModeEcp = 3;
// The pattern bytes counted at the tenth hit when the whole pattern came.
constexpr unsigned kSyncFullCount = 33;

SyncReceiveTrace g_trace;

// The synchronisation's countdown: the milliseconds left of the 120 s.
class CSyncCountdown
{
public:
    // The clock starts at construction. One object serves a whole synchronisation, so each
    // transfer gets what is left of the 120 s and not a fresh allowance.
    CSyncCountdown() : m_start(platform::ClockMs()) {}

    uint32_t Remaining() const
    {
        const int32_t elapsed = ElapsedMs(m_start, nullptr);
        // Cut off at zero, since past 120000 ms the unsigned subtraction would wrap to a huge
        // wait. After 119000 ms it gives 1000.
        return elapsed >= int32_t(kSyncCountdownMs) ? 0u : kSyncCountdownMs - uint32_t(elapsed);
    }

private:
    int32_t m_start;
};

bool IsFifoMode(const CLptLinkState& link)
{
    return (link.linkMode & kLinkModeEcp) != 0;
}

uint16_t Receive(CLptLinkState& link, uint8_t code, uint8_t* into, uint16_t length, uint32_t ms,
                 uint8_t* status)
{
    // Recorded before the call, so a receive that times out or comes back short is in the trace
    // too.
    g_trace.receiveLengths.push_back(length);
    return LinkReceiveBytes(link, code, into, length, ms, status, true);
}

void SendPattern(CLptLinkState& link, const std::vector<uint8_t>& pattern, const CSyncCountdown& countdown)
{
    const std::vector<uint8_t> preamble(kSyncPreambleLength, kSyncPreambleByte);
    uint8_t status = 0;
    LinkSendBytes(link, kLinkContextKeepLines, preamble.data(), uint16_t(preamble.size()), countdown.Remaining(),
                  &status);
    // In ECP mode the pattern goes out byte by byte, and only its first byte carries
    // kLinkContextKeepLines; otherwise it goes as one block.
    if (IsFifoMode(link)) {
        const uint16_t first = LinkSendBytes(link, kLinkContextLinesPrepared | kLinkContextKeepLines,
                                             pattern.data(), 1, countdown.Remaining(), &status);
        // If the first pattern byte was not taken, the other 33 are not tried.
        if (first == 0)
            return;
        for (size_t i = 1; i < pattern.size(); ++i)
            LinkSendBytes(link, kLinkContextLinesPrepared, &pattern[i], 1, countdown.Remaining(), &status);
    } else {
        LinkSendBytes(link, kLinkContextLinesPrepared, pattern.data(), uint16_t(pattern.size()),
                      countdown.Remaining(), &status);
    }
}

// The receiver's side: true once the tenth hit has been taken in.
bool ReceivePattern(CLptLinkState& link, uint8_t patternSelect, const std::vector<uint8_t>& pattern,
                    const CSyncCountdown& countdown)
{
    const uint8_t top = pattern.front();
    const uint8_t bottom = pattern.back();
    std::vector<uint8_t> buffer(kSyncBufferSize);
    for (;;) {
        // Zeros must stand behind the received bytes: the look at buffer[32] and the search for
        // the end of head both rely on them.
        std::fill(buffer.begin(), buffer.end(), uint8_t(0));
        uint8_t status = 0;
        const uint16_t got = Receive(link, 0, buffer.data(), 1, countdown.Remaining(), &status);
        // A hit is a single byte anywhere in the pattern's range, in any order. The preamble byte
        // 0x96 lies above both ranges and so is read past without counting.
        if (got == 1 && buffer[0] <= top && buffer[0] >= bottom) {
            ++g_trace.hits;
            // Equality, not >=, so the rest of the pattern is taken once, behind the tenth hit.
            if (g_trace.hits == kSyncHitsNeeded) {
                const uint8_t hit = buffer[0];
                uint8_t last = hit;
                // The pattern falls by one per byte, so the value itself tells the place. With
                // base 0x64 and nothing lost, the tenth hit is 0x5B: place 9, 23 bytes to come,
                // and a count of 9 + 1 + 23 = 33.
                const unsigned place = unsigned(top - hit);
                // The bytes still to come by the place of the hit, less the
                // one taken below. A hit on the last pattern byte leaves
                // nothing to take: never a negative count.
                const int toCome = std::max(0, int(hit) - int(bottom) - 1);
                size_t used = 1;
                const uint16_t want = uint16_t(std::min<size_t>(size_t(toCome), buffer.size() - used));
                uint16_t received = 0;
                if (want != 0) {
                    const uint8_t code = IsFifoMode(link) ? kLinkContextKeepLines : kLinkContextLinesPrepared;
                    received = Receive(link, code, buffer.data() + used, want, countdown.Remaining(), &status);
                    used += received;
                    if (received != 0)
                        last = buffer[used - 1];
                }
                g_trace.count = place + 1 + received;
                // A count of 33 leaves one of the 34 pattern bytes on the cable, and it is fetched
                // here. For a hit behind the first pattern byte, buffer[32] is still the zero of
                // the fill, so the read goes ahead.
                if (g_trace.count == kSyncFullCount && buffer[kSyncFullCount - 1] != top) {
                    if (used < buffer.size() &&
                        Receive(link, kLinkContextLinesPrepared, buffer.data() + used, 1, countdown.Remaining(),
                                &status) == 1) {
                        last = buffer[used];
                        ++used;
                    }
                } else if (g_trace.count != kSyncFullCount) {
                    // head takes at most nine bytes and ends at the first zero.
                    const std::string head(reinterpret_cast<const char*>(buffer.data()),
                                           std::find(buffer.begin(), buffer.begin() + 9, uint8_t(0)) -
                                               buffer.begin());
                    PrintInfo(g_mainView, MsgToken(kMsgHandshakeCorrected), g_trace.count, head, last);
                }
            }
        }
        // Only pattern 0 gives up on a single timeout; the other one keeps reading until the
        // countdown ends. This test and the next two come before the success test, so a timeout or
        // an abort wins even over a tenth hit.
        if ((status & kLinkStatusTimeout) != 0 && patternSelect == 0) {
            SetLinkFlags(link, kLinkFlagSyncFailed);
            return false;
        }
        if (countdown.Remaining() == 0)
            return false;
        if (IsLinkAborted(link) || PollLinkConsole(2))
            return false;
        if (g_trace.hits >= kSyncHitsNeeded)
            return true;
    }
}

bool SyncForDirectionSwitch(CLptLinkState& link, uint8_t patternSelect, uint8_t direction, uint32_t ms)
{
    // direction becomes the role and ms the hold, of which only the low byte counts: 19 holds the
    // lines, 256 does not.
    return SynchroniseLinkPartner(link, patternSelect, direction, ms);
}

}  // namespace

std::vector<uint8_t> SyncPattern(uint8_t patternSelect)
{
    // The two ranges, 0x43..0x64 and 0x6B..0x8C, do not overlap, so a receiver set to one pattern
    // gets no hits from the other.
    const uint8_t base = patternSelect != 0 ? kSyncPatternBaseLink : kSyncPatternBaseSwitch;
    std::vector<uint8_t> pattern(kSyncPatternLength);
    for (size_t i = 0; i < pattern.size(); ++i)
        pattern[i] = uint8_t(base - i);
    return pattern;
}

const SyncReceiveTrace& LastSyncReceiveTrace()
{
    return g_trace;
}

bool SynchroniseLinkPartner(CLptLinkState& link, uint8_t patternSelect, uint8_t role, uint32_t hold)
{
    // This true means only that nothing was done; a caller that must know the link is usable has
    // to look at linkFlags.
    if ((link.linkFlags & (kLinkFlagAborted | kLinkFlagSyncFailed)) != 0)
        return true;
    const bool ecpRegisters = HasEcpRegisters(link);
    if (ecpRegisters)
        SetEcpMode(link);
    PrintInfo(g_mainView, MsgToken(kMsgSyncWaitingOnPartner));
    const std::vector<uint8_t> pattern = SyncPattern(patternSelect);
    // Created before the role is chosen, so the sender's 200 ms wait counts against the 120 s as
    // well.
    const CSyncCountdown countdown;

    if (role != 0) {
        SleepMs(200);
        FormatAndWrite(g_mainView, "-r)\n");
        SendPattern(link, pattern, countdown);
        SleepMs(100);
    } else {
        FormatAndWrite(g_mainView, "-t)\n");
        g_trace = SyncReceiveTrace();
        // A failed receive leaves before the final changes, so the ECR mode and control bits stay
        // as the transfer left them.
        if (!ReceivePattern(link, patternSelect, pattern, countdown))
            return false;
    }

    // Both sides leave with the same lines.
    if (ecpRegisters)
        SetPortBitField(link.ecrPort, kEcrModeFieldLo, kEcrModeFieldHi, kEcrModePs2);
    // The order matters to the partner watching the lines: bit 1 falls first, then comes the
    // optional hold, then bit 2 rises.
    SetPortBit(link.controlPort, 1, 0);
    if ((hold & 0xFF) != 0)
        SleepMs(19);
    SetPortBit(link.controlPort, 2, 1);
    if (ecpRegisters) {
        const bool ecpWanted = (link.wantedModes & kLptCapEcp) != 0;
        // Back from PS/2 mode to ECP only when ECP is permitted. Otherwise the field already holds
        // 1 and SetPortBitField has nothing to write.
        SetPortBitField(link.ecrPort, kEcrModeFieldLo, kEcrModeFieldHi, ecpWanted ? kEcrModeEcp : kEcrModePs2);
        LinkIoDelay(link);
    }
    return true;
}

void InstallPartnerSync()
{
    SetLinkPartnerSync(&SyncForDirectionSwitch);
}
