// The expert switches that every list box can toggle with a global key.
//
// They are read by the disk functions (drive shield, FAT32 format, partition
// analysis, lost-partition search, disk expansion, partition planner); until
// those units hold them themselves they live here, with the names those units
// use. Each stays as set for the whole run, except the FAT32 format mode,
// which the disk-functions menu clears each time it starts.
//
// Main thread only.
#pragma once

#include <cstdint>

// The SHIELD value of the job settings (HdJobSettings): 1 = the drive shield
// refuses writes to the drives it guards. Ctrl+F9 toggles it.
inline uint8_t g_shieldValue = 0;

// The FAT32 format mode: 0xF2 = the next format is a FAT32 quick format.
// Ctrl+F10 clears it and, when confirmed, sets it.
inline uint8_t g_fat32FormatMode = 0;
constexpr uint8_t kFat32QuickFormat = 0xF2;

// The partition-analysis switch: on (1) by default; off (0) = the forensic
// sector copy for defective drives, without analysing partitions. Shift+F7.
inline uint8_t g_partitionAnalysis = 1;

// The lost-partition mode: 1 = the disk functions search the disk for lost
// partitions. Shift+F8.
inline uint8_t g_lostPartitionMode = 0;

// The expansion settings (HdJobSettings): expand mode, clone intention and
// new-serial byte. Alt+F5 followed by Alt+F7 sets all three to 2, the
// automatic clone mode.
inline uint8_t g_expandMode = 0;
inline uint8_t g_cloneIntention = 0;
inline uint8_t g_newSerialByte = 0;
constexpr uint8_t kAutomaticCloneMode = 2;

// The manual flag of the expansion: 1 = the target partition sizes are
// entered by hand, 0 = they grow in proportion. Alt+F8 toggles it while the
// expand mode is 2.
inline uint8_t g_manualExpansion = 0;

// The copy-range state of the partition planner: while it is 2, F3 in a list
// sets it to 1 and ends the list with 0, so that the planner shows its list
// again with the partition lines choosable.
inline uint8_t g_copyRangeState = 0;
