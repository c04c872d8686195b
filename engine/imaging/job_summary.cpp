// The last confirmation before a disk task, the disk manager with the console
// put aside, closing a descriptor and the out-of-memory notice.
#include "engine/imaging/job_summary.h"

#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "engine/imaging/job_file.h"
#include "engine/shell/console_window.h"
#include "engine/shell/list_box.h"
#include "engine/shell/list_box_switches.h"
#include "engine/shell/message_box.h"
#include "engine/shell/message_catalogue.h"
#include "engine/shell/messages.h"
#include "engine/shell/msg_token.h"
#include "engine/shell/options.h"
#include "engine/shell/run_settings.h"
#include "engine/shell/text_view.h"
#include "engine/shell/timing.h"
#include "platform/console.h"

JobSummaryBox g_jobSummaryBox;

namespace
{

// Colours of the box: a task on disks (and every erase) and, in simulation,
// its text in grey; a task with the image as target.
constexpr uint8_t kDiskFrame = 0xFD;
constexpr uint8_t kDiskText = 0xD0;
constexpr uint8_t kSimulationText = 0x70;
constexpr uint8_t kImageFrame = 0x0F;
constexpr uint8_t kImageText = 0xE1;

// Box results.
constexpr uint8_t kResultFullCopy = 1;
constexpr uint8_t kResultWash = 3;
constexpr uint8_t kResultTurbo = 4;

// Bit 7 of the question mode: the job summary is open.
constexpr uint8_t kQuestionSummaryOpen = 0x80;

std::string Escape(uint8_t attribute)
{
    return std::string{char(kColourEscape), char(uint8_t(attribute + 1))};
}

std::string Catalogue(unsigned number)
{
    return GetMessageTextByNumber(number);
}

// The mode title with the compare note in place of its last ':'.
CMsgString CompareModeTitle(const CMsgString& title)
{
    std::string text = title.Str();
    const char* note = g_languageLetter == 'G' ? "mit Vergleich:" : " with compare:";
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos)
        return title;
    text.replace(colon, 1, note);
    return CMsgString::Raw(text);
}

uint8_t AskBox(CMsgString& answer, const CMsgString& text, const std::string& keySet, uint8_t wait)
{
    if (g_jobSummaryBox)
        return g_jobSummaryBox(answer, text, keySet, wait);
    return ConsoleMessageBox(answer, text, keySet, wait, &g_pausedMs);
}

// The full copy cannot be had (the image lies on a locked volume) or the
// partitions grow: the copy runs in the fastest mode, and says so.
void FallBackToFastest(bool expansion)
{
    PrintInfo(g_mainView, MsgToken(kMsgFullCopyModeUnavailable));
    g_hdJob.clusterScan = 1;
    if (expansion)
        g_hdJob.intelliCopyMode = kIntelliCopyClusterScan;
}

// Whether the program lies in a folder of PATH, searched as the disk
// manager's start searches it (so that the console is put aside exactly when
// the program will be started).
bool OnPath(const char* program)
{
    const char* variable = std::getenv("PATH");
    const std::string list = variable != nullptr ? variable : "/usr/local/bin:/usr/bin:/bin";
    size_t start = 0;
    while (start <= list.size()) {
        size_t end = list.find(':', start);
        if (end == std::string::npos)
            end = list.size();
        const std::string folder = list.substr(start, end - start);
        if (!folder.empty()) {
            const std::string candidate = folder + "/" + program;
            struct stat info;
            if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
                ::access(candidate.c_str(), X_OK) == 0)
                return true;
        }
        start = end + 1;
    }
    return false;
}

bool DiskManagerCanStart()
{
    const char* display = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    const bool haveDisplay = (display != nullptr && *display != 0) || (wayland != nullptr && *wayland != 0);
    return haveDisplay && (OnPath("gnome-disks") || OnPath("gparted"));
}

}  // namespace

uint8_t ConfirmJobSummary(uint8_t kind, const JobSummaryText& summary)
{
    const bool imageTarget = g_targetIsImage != 0 && kind != kSummaryErase;
    const bool anyImage = g_targetIsImage != 0 || g_sourceIsImage != 0;

    // Without a box the INTELLICOPY mode answers: 0 washes first, every
    // other mode starts (a job reader has set the cluster-scan flag for 2).
    if ((g_questionMode & 1) == 0 || g_partitionAnalysis == 0)
        return g_hdJob.intelliCopyMode == kIntelliCopyWash ? kSummaryWashFirst : kSummaryStart;

    const uint8_t frame = imageTarget ? kImageFrame : kDiskFrame;
    const uint8_t textColour = imageTarget ? kImageText : (g_simulation != 0 ? kSimulationText : kDiskText);

    if (anyImage && !g_imageInfoText.empty())
        PrintOk(g_mainView, "\"%s\"\n", g_imageInfoText);

    // The box text: the title with the job's own text, the task, the disks,
    // the choice.
    CMsgString body = CMsgString::Raw(Escape(textColour));
    body += Escape(frame);
    body += Catalogue(kMsgLastChanceToStop);
    body += Escape(frame);
    body.Append(g_hdJob.userText.Str());
    body += Escape(textColour);
    body += "\n\n";
    body.Append(summary.text.Str());
    if (!summary.detail.empty()) {
        body += "\n";
        body.Append(summary.detail.Str());
    }
    body += "\n";
    if (summary.target.empty()) {
        body += Catalogue(kMsgSummaryUsedDisk);
        body += " ";
        body.Append(summary.source.Str());
        body += "\n";
    } else {
        body += Catalogue(kMsgSummarySource);
        body += " ";
        body.Append(summary.source.Str());
        body += "\n";
        body += Catalogue(kMsgSummaryDestination);
        body += " ";
        body.Append(summary.target.Str());
        body += "\n";
    }

    std::string keySet;
    CMsgString choice;
    if (imageTarget) {
        body += "\n";
        body += Catalogue(kMsgSummaryCopyMethod);
        body += "\n";
        choice.Format(MsgToken(kMsgSummaryImageChoice), summary.imageDriveLetter);
        keySet = Catalogue(kMsgKeysSafeTurboWash);
    } else if (kind != kSummaryErase && summary.diskCopy && g_sourceIsImage == 0 && !summary.expansion) {
        choice.Format(MsgToken(kMsgSummaryDiskChoice));
        keySet = Catalogue(kMsgKeysSafeTurbo);
    } else {
        choice.Format(MsgToken(kMsgSummaryStart));
        keySet = Catalogue(kMsgKeysStartAbort);
    }
    body.Append(choice.Str());

    uint8_t wait = kSummaryWait;
    if (g_jobMode != 0)
        wait = kSummaryJobWait;
    if (g_hdJob.luwt != 0)
        wait = g_hdJob.luwt;

    // The header texts of the box for the time it is open.
    const CMsgString savedModeTitle = g_boxModeTitle;
    const CMsgString savedTitleLine = g_boxTitleLine;
    if (summary.compare)
        g_boxModeTitle = CompareModeTitle(savedModeTitle);
    g_boxTitleLine = CMsgString::Raw(Catalogue(kMsgSummaryMenuBar));

    CMsgString answer = CMsgString::Raw(Escape(frame) + "\n");
    const uint8_t savedQuestionMode = g_questionMode;
    g_questionMode = uint8_t(g_questionMode | kQuestionSummaryOpen);
    const uint8_t result = AskBox(answer, body, keySet, wait);
    g_questionMode = uint8_t(savedQuestionMode & ~kQuestionSummaryOpen);
    g_boxModeTitle = savedModeTitle;
    g_boxTitleLine = savedTitleLine;

    if (result == kResultFullCopy || result == kResultWash) {
        if (g_hdJob.intelliCopyMode == kIntelliCopyImageOnLockedVolume || summary.expansion)
            FallBackToFastest(summary.expansion);
        return result == kResultFullCopy ? kSummaryStart : kSummaryWashFirst;
    }
    if (result == kResultTurbo) {
        g_hdJob.clusterScan = 1;
        return kSummaryStart;
    }
    // The wait ran out in a job run: the job goes on as it was set. A result
    // that names no button at all is no choice and never starts a task.
    if (result != kBoxNoButton && (result & kBoxByCountdown) != 0 && g_jobMode != 0) {
        if (g_hdJob.intelliCopyMode == kIntelliCopyClusterScan)
            g_hdJob.clusterScan = 1;
        return kSummaryStart;
    }
    return kSummaryStop;
}

int RunDiskManagement(bool wait)
{
    platform::CConsole& console = platform::CConsole::Instance();
    platform::IConsoleBackend* backend = console.Backend();
    // Only a program that will start puts the console aside; otherwise the
    // reason is shown in a box on the console as it is.
    if (!wait || backend == nullptr || !DiskManagerCanStart())
        return LaunchDiskManagement(wait);
    backend->Leave();
    const int result = LaunchDiskManagement(true);
    backend->Enter();
    backend->FlushInput();
    backend->Present(console.Screen());
    return result;
}

void CloseHandleIfValid(int& fd)
{
    if (fd != -1)
        ::close(fd);
    fd = -1;
}

void FatalMessagePause(bool limited)
{
    malloc_trim(0);
    PrintError(g_mainView, MsgToken(kMsgOutOfRamMemory));
    if (limited)
        PrintError(g_mainView, MsgToken(kMsgListLimited));
    SleepMs(kFatalMessageWaitMs);
}
