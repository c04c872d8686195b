// The job file and the job settings of the disk functions.
//
// A job file tells the engine which disk function to run, on which source and
// which targets, with which options, so that it runs without questions. It is
// an INI-style text file read through the engine's INI cache:
//
//   [HDTASKFLAGS]            the function and the run options (message 614)
//   [SOURCEHD]               the source drive and its partition (message 615)
//   [DESTHD1] .. [DESTHD12]  the targets, same keys as [SOURCEHD]
//
// Section names match exactly (case matters), keys without regard to case,
// blanks around keys and values do not matter, a ';' in the first column
// makes a comment, a line holding '[' ends a section, and lines may end in
// LF, CR LF or CR CR LF. Values are unsigned 32-bit numbers in decimal or as
// "0x" and hex digits; UC$ is the one text value. A key missing from the file
// (or a whole missing section) is taken from the environment variable named
// by the last three characters of the section, the key and '@' (AGSCOPY@ for
// COPY in [HDTASKFLAGS], EHDDRIVE@ for DRIVE in [SOURCEHD], HD1DRIVE@ for
// DRIVE in [DESTHD1], D10DRIVE@ for DRIVE in [DESTHD10]).
//
// Reading fills HdJobSettings. Some job settings are read by the console and
// the disk layer and live beside them (with their start values):
//   g_hdTaskFlags     options.h           task flags [0]
//   g_questionMode    run_settings.h      question mode [3]
//   g_jobMode         run_settings.h      job mode [0]
//   g_washRequested   options.h           wash request [0]
//   g_shieldValue     list_box_switches.h SHIELD value [0]
//   g_expandMode      list_box_switches.h partition expansion mode [0]
//   g_cloneIntention  list_box_switches.h clone intention [0]
//   g_newSerialByte   list_box_switches.h new-serial byte [0]
//   g_diskCopyLimit   options.h           copy limit of MaxHDCpy [0]
// CopyHdJobToDiskRun hands what the disk layer reads over to g_diskRun.
//
// Main thread only.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "engine/disk/partition_id.h"
#include "engine/shell/count64.h"
#include "engine/shell/msg_string.h"

// The job file of an empty name, in the work folder g_programFolder.
constexpr const char* kDefaultJobFileName = "ZT_HDCPY.INI";

// Target sections [DESTHD1] .. [DESTHD12]; the target list has room for 16.
constexpr unsigned kJobTargetSections = 12;
constexpr unsigned kJobDriveSlots = 16;

// Task flags of g_hdTaskFlags beyond the six of disk_settings.h: the link
// receiver sets one of these whole values when the partner engine makes this
// computer the source side.
constexpr uint32_t kTaskLinkSource200 = 0x0200;
constexpr uint32_t kTaskLinkSource400 = 0x0400;
constexpr uint32_t kTaskLinkSourceC00 = 0x0C00;

// Places of the keys in messages 614 ([HDTASKFLAGS]) and 615 (drive sections).
enum : int {
    kJobKeyInfo = 0,
    kJobKeyCopy = 1,
    kJobKeyBackup = 2,
    kJobKeyRevBackup = 3,
    kJobKeyCompare = 4,
    kJobKeyErase = 5,
    kJobKeyNoUserInput = 6,
    kJobKeyIntelliCopy = 7,
    kJobKeyShield = 8,
    kJobKeyWash = 9,
    kJobKeyNoCache = 10,
    kJobKeyLuwt = 11,
    kJobKeyUserText = 12,
};

enum : int {
    kJobKeyDrive = 0,
    kJobKeyPxi = 1,
    kJobKeyPi = 2,
    kJobKeyPact = 3,
    kJobKeyZanMbrBc = 4,
    kJobKeyPartLoc = 5,
    kJobKeyPreSize = 6,
    kJobKeyPxch = 7,
    kJobKeyPBootV = 8,
    kJobKeyMinSecs = 9,
    kJobKeyMaxSecs = 10,
    kJobKeyExtFirst = 11,
    kJobKeyExtSecond = 12,
    kJobKeyDiskDrvL = 13,
    kJobKeySsl = 14,
    kJobKeyPdStrt = 15,
    kJobKeyPdStOff = 16,
    kJobKeyDisconn = 17,
};

// The job settings that have no home elsewhere (start values in brackets).
struct HdJobSettings
{
    // The erase or maintenance function of ERASE (2 to 13). [0]
    uint8_t eraseFunction = 0;
    // The copy mode: the low four bits of COPY (3 is taken as 2 with the
    // expansion mode 1). [1]
    uint8_t copyMode = 1;
    // FAT keep/convert choice: 1 keep the FAT, 4 convert it to NTFS. [0]
    uint8_t fatChoice = 0;
    // FAT gap choice: 1 or 2. [0]
    uint8_t fatGapChoice = 0;
    // INTELLICOPY mode: 0 wash beforehand, 1 standard, 2 cluster scan. [1]
    uint8_t intelliCopyMode = 1;
    // The copy reads only the clusters the file system uses: set when
    // questions are off and the INTELLICOPY mode is 2. [0]
    uint8_t clusterScan = 0;
    // LUWT: the wait of the job summary. [0]
    uint8_t luwt = 0;
    // UC$: view text (a line break, colour 0xF2 and the user's text); the
    // user's bytes are never token-expanded. [empty]
    CMsgString userText;
    // The source drive code. [0xFF = none]
    uint8_t sourceDrive = 0xFF;
    // The target list: entries 0 to 11 from [DESTHD1] to [DESTHD12].
    // [0xFF = empty]
    std::array<uint8_t, kJobDriveSlots> targetDrives;
    // The selected source and target partitions: slot 1 to 4 (0 none) and the
    // index in the extended chain 0 to 32. All targets share one. [{0, 0}]
    PartitionPair selectedSource;
    PartitionPair selectedTarget;
    // PACT and its copy, the low byte of the word PXCH. [0]
    uint8_t pact = 0;
    uint8_t pactCopy = 0;
    // PBOOTV, the high byte of the word PXCH. [0]
    uint8_t pBootV = 0;
    // ZANMBRBC. [0]
    uint8_t zanMbrBc = 0;
    // PARTLOC: where a copied or restored partition goes on the target. [0]
    uint32_t partLoc = 0;
    // PRESIZE: the size in sectors of the placed partition, 0 = the source
    // partition's. [0]
    uint32_t preSize = 0;
    // Sector limits of MINSECS and MAXSECS. [lower 0, upper all ones]
    CCount64 sourceLower;
    CCount64 sourceUpper{~uint64_t(0)};
    CCount64 targetLower;
    CCount64 targetUpper{~uint64_t(0)};
    // EXTFIRST and EXTSECOND: growth percentages of resized partitions. [0]
    uint32_t extFirst = 0;
    uint32_t extSecond = 0;
    // DISKDRVL: drive-letter mask, bit n = letter A + n. [0]
    uint32_t diskDriveLetters = 0;
    // SSL: the source start sector. [0]
    CCount64 sourceStart;
    // PDSTRT + PDSTOFF modulo 2^32: the target start offset. [0]
    CCount64 targetStartOffset;
    // DISCONN: devices are set inactive after a multi-target copy. [0]
    uint8_t disconnect = 0;

    HdJobSettings() { targetDrives.fill(0xFF); }

    // The word PXCH: PACT's copy low, PBOOTV high.
    uint16_t Pxch() const { return uint16_t(pactCopy | (pBootV << 8)); }
};

extern HdJobSettings g_hdJob;

// Run state of the disk functions that the reset between runs clears; it
// lives here until the run holds it.
// The selected extent: first sector and sector count of the partition the
// run works on (start 0 = the whole disk). [0, 0]
extern uint32_t g_extentStart;
extern uint32_t g_extentLength;
// The image flags: the target is the image pseudo-disk (bit 1: written
// through the cable link), the source is, and the one after them. [0]
extern uint8_t g_targetIsImage;
extern uint8_t g_sourceIsImage;
extern uint8_t g_imageFlagAfter;
// The two selection bytes of the disk-functions menu. [0xFF, 0xFF]
extern std::array<uint8_t, 2> g_menuSelection;

// Gives every job setting its start value, those that live elsewhere (the
// list above) included, and the run state above too. The engine starts with
// these values; tests call it between cases.
void ResetHdJobSettings();

// Reads the job file into the job settings. An empty name is
// kDefaultJobFileName in g_programFolder. Returns false when the file was
// read, true when it is missing or cannot be read (message 923 in the error
// colour). Keys outside the lists, values that are no number and drive codes
// out of range are ignored; a number above 4294967295 is ignored with a
// warning line (message 2080), so a limit never wraps.
bool ReadHdJobIni(std::string jobFile);

// The reset between runs, before the run pass starts the disk functions
// anew: copy mode 1, erase function 0, new-serial byte 0, job mode 0, the
// selected extent 0, the layout-change state 0, the three image flags 0, the
// menu selection bytes 0xFF, PACT's copy and PBOOTV 0, the copy limit 0.
void ResetHdJobFlags();

// When the mode title of the disk-functions boxes (g_boxModeTitle) is empty:
// message 799 with neither image flag set, 800 with only the source one, 816
// with only the target one; with both it stays empty.
void DefaultModeTitle();

// Hands what the disk layer reads over to g_diskRun: the task flags, the
// copy mode (with the FAT bits 0x10 keep, 0x20 convert, 0x40 and 0x80 gaps),
// PARTLOC, the target limits (an upper limit of all ones is 0 = none),
// PRESIZE, DISKDRVL, DISCONN, the source drive and the target list.
void CopyHdJobToDiskRun();

// Puts ReadHdJobIni into the option hook of HDFunctions and of a ".JOB"
// argument.
void InstallJobFileReader();

// Results of ParseJobValue.
constexpr int kJobValueParsed = 0;
constexpr int kJobValueNotNumber = 1;
constexpr int kJobValueTooLarge = 2;

// Reads the number at the start of a trimmed value: with three or more
// characters and an 'x' as the second, "0x" and hex digits; otherwise an
// optional sign and decimal digits (a '-' gives the 32-bit complement, as
// the job writers' negative offsets are meant). Whatever follows the digits
// is ignored. kJobValueTooLarge when the digits stand for more than
// 4294967295; kJobValueNotNumber when no digit stands where one must.
int ParseJobValue(const std::string& text, uint32_t& value);
