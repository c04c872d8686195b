// The last confirmation before a disk task starts, the start of the desktop's
// disk manager with the console put aside, and two small shared routines:
// closing a descriptor and the out-of-memory notice.
//
// Main thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "engine/shell/msg_string.h"

// What the confirmation shows besides the settings it reads itself
// (g_targetIsImage, g_sourceIsImage, g_hdJob, g_questionMode, g_jobMode,
// g_simulation, g_partitionAnalysis, g_languageLetter, g_imageInfoText).
struct JobSummaryText
{
    // The description of the task (operation, compare), or the question of
    // an erase function. View text of the engine.
    CMsgString text;
    // Further lines of the caller under it (may be empty).
    CMsgString detail;
    // The source (or the one disk used) and the target; an empty target
    // shows the source as the disk used.
    CMsgString source;
    CMsgString target;
    // The task compares the target with the source.
    bool compare = false;
    // A disk-to-disk copy (not a compare, restore or erase).
    bool diskCopy = false;
    // Partition expansion is chosen for the target.
    bool expansion = false;
    // The drive letter of the image's volume (the wash choice names it).
    char imageDriveLetter = '?';
};

// The answers.
constexpr uint8_t kSummaryWashFirst = 0;  // start after washing the image drive's free space
constexpr uint8_t kSummaryStart = 1;
constexpr uint8_t kSummaryStop = 2;       // only a person's choice in the box gives it

// Kinds of confirmation.
constexpr uint8_t kSummaryCopy = 0;   // copy, backup, restore or compare
constexpr uint8_t kSummaryErase = 1;  // an erase function

// The INTELLICOPY mode the volume locking sets when the image file of a
// backup lies on a volume it locks: the full copy is not possible.
constexpr uint8_t kIntelliCopyImageOnLockedVolume = 5;
constexpr uint8_t kIntelliCopyWash = 0;
constexpr uint8_t kIntelliCopyClusterScan = 2;

// Box waits in seconds: a person at the console, a job run.
constexpr uint8_t kSummaryWait = 0xF0;
constexpr uint8_t kSummaryJobWait = 10;

// The box the confirmation asks through (tests answer it). Empty:
// ConsoleMessageBox with g_pausedMs.
using JobSummaryBox =
    std::function<uint8_t(CMsgString& answer, const CMsgString& text, const std::string& keySet, uint8_t wait)>;
extern JobSummaryBox g_jobSummaryBox;

// Asks "Last chance to stop task !" when questions are allowed and the
// partition-analysis switch is on; otherwise answers at once from the
// INTELLICOPY mode (0: wash first, else start). May set the job's
// cluster-scan flag (the turbo choice, an unattended job run in mode 2, a
// full copy that is not possible) and, with expansion, the INTELLICOPY mode 2.
uint8_t ConfirmJobSummary(uint8_t kind, const JobSummaryText& summary);

// Starts the desktop's disk manager (LaunchDiskManagement). With `wait` the
// console gives the terminal back while the program runs and takes it again,
// redrawn, afterwards; a missing program or display is said in a box while
// the console stays. Returns LaunchDiskManagement's result (0 started).
int RunDiskManagement(bool wait);

// Closes `fd` unless it is -1, then sets it to -1.
void CloseHandleIfValid(int& fd);

// Gives freed memory back, prints " Out of ram memory" (and with `limited`
// that the list is not complete) in the error colour and waits 3,003 ms.
void FatalMessagePause(bool limited);
constexpr uint16_t kFatalMessageWaitMs = 3003;
