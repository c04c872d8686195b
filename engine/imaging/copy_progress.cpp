// Throughput counters, the progress display of the copy loop (lines, bar,
// status posting, abort key) and the dword scrambling of backup-disk data.
#include "engine/imaging/copy_progress.h"

#include <algorithm>

#include "engine/shell/console_input.h"
#include "engine/shell/console_window.h"
#include "engine/shell/message_box.h"
#include "engine/shell/messages.h"
#include "engine/shell/msg_string.h"
#include "engine/shell/msg_token.h"
#include "engine/shell/status_block.h"
#include "engine/shell/text_view.h"
#include "platform/clock.h"

CCount64 g_rawBytes;
CCount64 g_imageBytes;
int32_t g_runStartMs = 0;
CMsgString g_copyProgressFormat;
CMsgString g_copyProgressTitle;

namespace
{

// The progress state: when the last update was drawn and where the run was
// then. `fresh` means no update since the last reset: the first one draws at
// once and measures its rate from the run's start.
struct ProgressState
{
    bool fresh = true;
    uint32_t lastMs = 0;
    CCount64 lastPosition;
    // g_pausedMs when the run's clock was started: boxes opened since then
    // do not count as run time. Taken again when the run's start changes.
    uint32_t pausedBase = 0;
    int32_t runStartSeen = 0;
    bool baseTaken = false;
};
ProgressState g_progress;

constexpr uint32_t kUpdateIntervalMs = 1000;
// The progress rows of the box (counted back from its bottom row, 255).
constexpr uint8_t kRowCompression = 249;
constexpr uint8_t kRowProgress = 250;
constexpr uint8_t kRowBar = 254;
constexpr uint8_t kRowTimes = 255;
constexpr uint8_t kColumnLines = 3;
constexpr uint8_t kColumnTimes = 51;
constexpr uint8_t kAttrTimes = 0xF1;
constexpr char kBarBlock = char(0xDB);
// "Vergleich - ": the part of the status text the front-end shows only for
// a compare.
constexpr size_t kCompareLabelLength = 12;
constexpr uint32_t kCompareMarker = 0x1000;

uint32_t Clamp32(uint64_t value)
{
    return value > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(value);
}

// Megabytes (2,048 sectors) between two sector numbers; 0 when `to` lies
// before `from`.
uint32_t MegabytesBetween(const CCount64& from, const CCount64& to)
{
    if (to.Less(from))
        return 0;
    return Clamp32((to.Value() - from.Value()) >> 11);
}

// Hours, minutes and seconds of a time in seconds.
struct Clock3
{
    uint32_t hours;
    uint32_t minutes;
    uint32_t seconds;
    char separator;  // ':' after shown hours, else a blank
};
Clock3 SplitSeconds(uint32_t total)
{
    Clock3 parts{total / 3600, (total / 60) % 60, total % 60, ' '};
    parts.separator = parts.hours != 0 ? ':' : ' ';
    return parts;
}

}  // namespace

uint8_t CompressionPercent(const CCount64& imageBytes, const CCount64& rawBytes)
{
    // An image larger than the data read (incompressible data plus the
    // record headers) saved nothing.
    if (imageBytes.GreaterOrEqual(rawBytes))
        return 0;
    const uint64_t raw = rawBytes.Value();
    const uint64_t image = imageBytes.Value();
    // 100 x image / (raw + 1) without overflow: image < raw here.
    const uint64_t denominator = raw + 1;
    uint64_t part = 0;
    if (image <= UINT64_MAX / 100)
        part = image * 100 / denominator;
    else
        part = image / (denominator / 100 + 1);
    return uint8_t(100 - std::min<uint64_t>(part, 100));
}

uint8_t ProgressBarColumn(uint8_t boxWidth, uint32_t done, uint32_t total)
{
    if (boxWidth < 3)
        return 0;
    const uint32_t span = uint32_t(boxWidth) - 2;
    // Nothing to measure (a range under one megabyte) counts as complete;
    // a position past the end stays at the end.
    if (total == 0 || done >= total)
        return uint8_t(span + 2);
    return uint8_t(uint64_t(span) * done / total + 2);
}

void ResetCopyProgress()
{
    // A new pass of the same run keeps counting the boxes from the run's
    // start; a new run starts from the boxes of now.
    const bool sameRun = g_progress.baseTaken && g_progress.runStartSeen == g_runStartMs;
    const uint32_t pausedBase = sameRun ? g_progress.pausedBase : g_pausedMs;
    g_progress = ProgressState{};
    g_progress.pausedBase = pausedBase;
    g_progress.runStartSeen = g_runStartMs;
    g_progress.baseTaken = true;
}

void StartCopyRunClock()
{
    g_runStartMs = platform::ClockMs();
    g_progress.baseTaken = false;
    ResetCopyProgress();
}

uint16_t ShowCopyProgress(CFrameBox* box, uint8_t attribute, const CCount64& position, const CCount64& start,
                          const CCount64& end, bool imageTarget, uint16_t bytesPerBlock, uint16_t* pollMask)
{
    (void)bytesPerBlock;
    const uint32_t now = uint32_t(platform::ClockMs());
    // Differences of the 32-bit clock are taken unsigned, so its wrap does
    // not stop the display.
    if (!g_progress.fresh && now - g_progress.lastMs <= kUpdateIntervalMs)
        return 0;

    const uint32_t done = MegabytesBetween(start, position);
    const uint32_t total = MegabytesBetween(start, end);

    if (imageTarget && box != nullptr) {
        CMsgString line;
        line.Format("CR: %3.3lu%% Img:%luMB Raw:%luMB ", unsigned(CompressionPercent(g_imageBytes, g_rawBytes)),
                    Clamp32(g_imageBytes.Value() >> 20), Clamp32(g_rawBytes.Value() >> 20));
        box->PrintInBox(kColumnLines, kRowCompression, box->TextAttribute(), line.Str());
    }

    if (CheckUserAbort())
        return kUserAbortKey;

    // Rates in MB/s: the actual one since the last update, the average one
    // over the run (boxes opened meanwhile do not count).
    const uint32_t sinceMs = g_progress.fresh ? now - uint32_t(g_runStartMs) : now - g_progress.lastMs;
    const CCount64& from = g_progress.fresh ? start : g_progress.lastPosition;
    const uint64_t sectorsSince = position.Greater(from) ? position.Value() - from.Value() : 0;
    const uint32_t actual = Clamp32((205u * sectorsSince / std::max<uint32_t>(sinceMs, 1)) / 400);
    g_progress.lastPosition = position;
    if (pollMask != nullptr)
        *pollMask = actual > 4 ? kPollMaskFast : kPollMaskSlow;

    const uint32_t wallMs = now - uint32_t(g_runStartMs);
    const uint32_t pausedMs = g_pausedMs - g_progress.pausedBase;
    const uint32_t runMs = wallMs > pausedMs ? wallMs - pausedMs : 0;
    const uint32_t runSeconds = uint32_t((uint64_t(runMs) + 1000) / 1000);
    const uint32_t average = Clamp32((uint64_t(done) * 10 / runSeconds + 1) / 10);

    if (box != nullptr) {
        CMsgString line;
        const std::string format =
            g_copyProgressFormat.Str().empty() ? MsgToken(kMsgCopyProgressLine) : g_copyProgressFormat.Str();
        line.Format(format, Clamp32(position.Value()), done, total, average, actual);
        box->PrintInBox(kColumnLines, kRowProgress, box->TextAttribute(), line.Str());
    }

    std::string statusText;
    uint32_t percent = 0;
    uint32_t elapsedSeconds = 0;
    uint32_t remainingSeconds = 0;
    if (average != 0) {
        const uint32_t whole = std::max(done, total);
        percent = whole == 0 ? 100 : uint32_t(uint64_t(done) * 100 / whole);
        elapsedSeconds = runMs / 1000;
        remainingSeconds = (whole - done) / average;
        const Clock3 elapsed = SplitSeconds(elapsedSeconds);
        const Clock3 remaining = SplitSeconds(remainingSeconds);
        if (box != nullptr) {
            CMsgString times;
            times.Format("%4lu%% %2.0u%c", percent, elapsed.hours, elapsed.separator);
            times += std::string{char(kColourEscape), char(kColourPrevious)};
            times.AppendFormat("%2u:%2.2u / %2.0u%c", elapsed.minutes, elapsed.seconds, remaining.hours,
                               remaining.separator);
            times.AppendFormat("%2u:%2.2u", remaining.minutes, remaining.seconds);
            box->PrintInBox(kColumnTimes, kRowTimes, kAttrTimes, times.Str());
        }
        CMsgString status;
        status.Format("Vergleich - %4lu%% %2.0u%c%2u:%2.2u / %2.0u%c%2u:%2.2u %u MB pro Sekunde", percent,
                      elapsed.hours, elapsed.separator, elapsed.minutes, elapsed.seconds, remaining.hours,
                      remaining.separator, remaining.minutes, remaining.seconds, actual);
        statusText = status.Str();
    }

    const bool compare = attribute == kProgressCompare;
    if (!compare)
        statusText = statusText.size() > kCompareLabelLength ? statusText.substr(kCompareLabelLength) : "";
    // The front-end takes a total of 0 for "nothing running": a range under
    // one megabyte still reports 1.
    const uint32_t postedTotal = total == 0 && end.Greater(start) ? 1 : total;
    PostEngineStatus(g_copyProgressTitle.Str(), statusText, Clamp32(position.Value()), done, postedTotal, average,
                     actual, compare ? percent + kCompareMarker : percent, elapsedSeconds, remainingSeconds);

    if (box != nullptr) {
        const uint8_t column = ProgressBarColumn(box->BoxWidth(), done, total);
        if (column != 0) {
            const uint8_t barAttribute = (attribute & 0x0F) == 1 ? kProgressCompare : attribute;
            box->PrintInBox(column, kRowBar, barAttribute, std::string(1, kBarBlock));
        }
    }

    g_progress.lastMs = now;
    g_progress.fresh = false;
    return 0;
}

void ScrambleDwords(uint32_t count, uint32_t* dwords)
{
    for (uint32_t i = 0; i < count; ++i)
        dwords[i] = ~dwords[i] + kScrambleConstant;
}

void DescrambleDwords(uint32_t count, uint32_t* dwords)
{
    for (uint32_t i = 0; i < count; ++i)
        dwords[i] = ~(dwords[i] - kScrambleConstant);
}
