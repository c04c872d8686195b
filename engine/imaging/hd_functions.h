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
#include <vector>

#include "engine/disk/part_size_table.h"
#include "engine/disk/partition_chain.h"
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

// A source that gives its sectors only as whole blocks in order from the
// start (an image set): each call hands out the block after the last one,
// or with `restart` the first block again: its first sector in `first`, its
// sectors in `data` (whole sectors; empty: the source holds nothing
// further). 0 = done, anything else a read failure.
using OrderedBlockReader = std::function<int(bool restart, uint64_t& first, std::vector<uint8_t>& data)>;

// The partition tables (the MBR and the extended chains) of a disk of
// `totalSectors` sectors that such a source holds, into `chain`. A sweep
// over the blocks keeps only the table sectors the tables found so far link
// to, and ends as soon as none of them is still ahead: a chain near the
// start costs a few blocks. A link back to a sector the sweep has passed
// starts one more sweep from the start. A table sector the source does not
// hold (a hole, behind its end) or cannot read makes the result
// kChainReadFailed; otherwise the chain's own result. `sweeps` (may be
// null) receives the sweeps begun.
int ReadChainFromOrderedBlocks(const OrderedBlockReader& reader, uint64_t totalSectors, CPartitionChain& chain,
                               unsigned* sweeps);

// The planned layout of a clone source in the order the partition list
// shows it: the MBR entries by slot, each extended one followed by the
// entries of its chain.
void FillPartSizeTableFromChain(const CPartitionChain& chain, CPartSizeTable& table);

// Whether a chain read with `result` may be cloned: every table that holds
// partitions was read (an extended table without the boot signature holds
// none that anything uses).
bool ChainIsWhole(int result);

// Installs the run behind the run pass.
void InstallHdFunctions();
