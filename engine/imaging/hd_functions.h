// The disk-functions run: one disk function from the choice of source and
// target through its checks and the last confirmation to its passes (copy,
// compare), the finishing of the targets, the result code and result text,
// and the value that tells the run pass whether to end, to fail or to run
// again.
//
// The drives come from the job (or the command line) or are chosen in the
// disk list. A function this build does not hold ends through the run's own
// failure result with a message naming it; nothing reports success that
// did not happen.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <string>

#include "engine/imaging/volume_header.h"
#include "engine/shell/msg_string.h"

// Return values of the run.
constexpr uint8_t kRunDone = 0;
constexpr uint8_t kRunAgain = 7;
constexpr uint8_t kRunFailed = 21;
constexpr uint8_t kRunLinkOrCancelled = 220;
constexpr uint8_t kRunEarlyExit = 255;

// Result codes of a run.
constexpr uint32_t kResultSuccess = 0;
constexpr uint32_t kResultUserBreak = 1;
constexpr uint32_t kResultCompareDiffers = 2;
constexpr uint32_t kResultNotBackupTarget = 3;
constexpr uint32_t kResultNotBackupSource = 4;
constexpr uint32_t kResultNotBackupSource2 = 5;
constexpr uint32_t kResultChecksum = 6;
constexpr uint32_t kResultImageIncomplete = 7;

// The run state that outlives a run (each run resets it where it says so).
extern uint8_t g_selectionStage;           // 0 source, 1 target, 2 complete
extern SavedPartitionRecord g_runPartition; // the partition the run works on
extern uint8_t g_diskManagementOffer;
// The owner name of the backup stamp (a setting; may be empty).
extern std::string g_ownerName;

// The entry of the run pass and of the link receiver: clears the
// disk-management offer and runs.
uint8_t RunHdFunctionsEntry(const std::string& title, CMsgString& resultText);
uint8_t RunHdFunctions(const std::string& title, CMsgString& resultText);

// The result text of a non-zero result code (the run then returns 21).
std::string RunResultText(uint32_t resultCode, uint64_t lastDifferentSector, uint32_t differentSectors,
                          uint8_t sourceDrive);

// The backup stamp of a disk that received a backup in the special format:
// "@TS:" + 0 + "." + the last sector + "@BD:" + date and time + "@UN:" +
// owner + "@".
std::string BuildBackupStamp(uint32_t lastSector, const std::tm& when, const std::string& owner);

// Installs the run behind the run pass.
void InstallHdFunctions();
