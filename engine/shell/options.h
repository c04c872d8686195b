// The option table: the engine's 79 options, the settings they write, and
// the reset of those settings at the start of every pass.
//
// The option names are message 207 of the catalogue, '/'-separated, in a
// fixed order; an option's number is its 1-based place in that list. The
// constants kOpt<Name> below name those numbers, and kOptionNames holds the
// names in the same order (a test keeps it in step with the catalogue).
//
// Pass settings are reset by InitOptionSettings at the start of every pass,
// before the options are applied again. Kept settings are set when the
// program is loaded and keep their value from pass to pass.
//
// On the command line an option begins with '-' (a second '-' is allowed);
// a value given as the next argument must not begin with '-'.
//
// Main thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "engine/shell/run_settings.h"  // g_modeFlags, g_simulation, g_jobMode

// ---------------------------------------------------------------------------
// Option numbers (message 207 order).

enum : uint16_t {
    kOptIni = 1,
    kOptHelp = 2,
    kOptQuestion = 3,
    kOptApmOff = 4,
    kOptIs = 5,
    kOptTime = 6,
    kOptIa = 7,
    kOptMaxHdCpy = 8,
    kOptEcpCheckReg = 9,
    kOptT = 10,
    kOptKtl = 11,
    kOptCd = 12,
    kOptMd = 13,
    kOptHdFunctions = 14,
    kOptOvwrA = 15,
    kOptOvwrISkip = 16,
    kOptOvwrD = 17,
    kOptOvwrO = 18,
    kOptOvwrS = 19,
    kOptOvwrB = 20,
    kOptByteInBufferBitMiss = 21,
    kOptEl = 22,
    kOptDebugRv = 23,
    kOptDebugRv8 = 24,
    kOptSimulate = 25,
    kOptDate = 26,
    kOptD = 27,
    kOptMl = 28,
    kOptMla = 29,
    kOptMlb = 30,
    kOptDel = 31,
    kOptUseTempDir = 32,
    kOptSize = 33,
    kOptCmd = 34,
    kOptCheck = 35,
    kOptCheckR = 36,
    kOptG = 37,
    kOptXonly = 38,
    kOptNoCrc = 39,
    kOptNoSub = 40,
    kOptPt = 41,
    kOptSf = 42,
    kOptAed = 43,
    kOptVolId = 44,
    kOptF = 45,
    kOptPciCard = 46,
    kOptUse = 47,
    kOptNoLfn = 48,
    kOptInternalLfn = 49,
    kOptNoInternalLfn = 50,
    kOptDumpPnpData = 51,
    kOptDumpSioRegs = 52,
    kOptTurbo = 53,
    kOptHigh = 54,
    kOptNoEcpDma = 55,
    kOptMedium = 56,
    kOptNoEcp = 57,
    kOptNoEcpFtDma = 58,
    kOptNo = 59,
    kOptEppHandShake = 60,
    kOptDmaD = 61,
    kOptDmaS = 62,
    kOptDmaB = 63,
    kOptDmaC = 64,
    kOptR = 65,
    kOptRDoNotExit = 66,
    kOptNoScreenFiles = 67,
    kOptCt = 68,
    kOptOs2 = 69,
    kOptAllowEcpFtDma = 70,
    kOptFindString = 71,
    kOptImgF = 72,
    kOptImgS = 73,
    kOptPxP = 74,
    kOptLg = 75,
    kOptShield = 76,
    kOptImgC = 77,
    kOptW = 78,
    kOptScanOnly = 79,
};

constexpr uint16_t kOptionCount = 79;

// The names in table order; kOptionNames[k - 1] is option k.
extern const char* const kOptionNames[kOptionCount];

// ---------------------------------------------------------------------------
// Pass settings (reset by InitOptionSettings; default in brackets).
//
// g_modeFlags [0] lives in run_settings.h: 0x01 receive, 0x02 command
// transfer, 0x04 transfer, 0x20 file compare, 0x40 make folder, 0x80 change
// folder.

// 0x01 MLA/MLB, 0x02 ML, 0x04 long folder form (MLA), 0x08 transfer log
// (PT), 0x10 time filter, 0x20 size filter, 0x40 date filter, 0x80 Del. [0]
extern uint8_t g_protocolOptions;
extern uint8_t g_sendFlag;     // [0]
extern uint8_t g_receiveFlag;  // [0]
// 1 command transfer (G), 2 command file (Cmd). [0]
extern int16_t g_commandWord;
// The transfer's folder or file list, the folder of cd and md, the image of
// W. [empty]
extern std::string g_transferPath;
// Option D, always ending in '/'. [empty]
extern std::string g_destinationFolder;
// The list file of Check and CheckR, the command of G. [empty]
extern std::string g_listOrCommand;
// Option UseTempDir, always ending in '/' when set: the folder of the
// transfer announcement file and of the transfer log. [empty]
extern std::string g_workFolder;
// Overwrite mode: 0 ask, 2 OvwrA, 3 OvwrS, 5 OvwrB, 6 OvwrO, 7 OvwrD,
// 8 OVWRISKIP. [0]
extern uint8_t g_overwriteMode;
extern uint8_t g_protocolLogOn;  // option EL [0]
extern uint32_t g_logLevel;      // debugRV, debugRV8 [0]
// Bit 0: keep the transfer list (KTL). [0]
extern uint8_t g_transferFileFlags;
// File filters: packed DOS times and dates, sizes in bytes.
extern uint16_t g_timeRange[2];  // [0, 0xFFFF]
extern uint16_t g_dateRange[2];  // [0, 0xFFFF]
extern uint32_t g_sizeRange[2];  // [0, 0xFFFFFFFF]
// CRC of files: 0xFF undecided, 0 off, 1 on. [0xFF]
constexpr uint8_t kFileCrcUndecided = 0xFF;
extern uint8_t g_fileCrc;
extern uint8_t g_subFolders;  // [1]
extern uint8_t g_flagSf;      // [0]
extern uint8_t g_flagAed;     // [0]
extern uint8_t g_flagVolId;   // [0]
// Include and exclude masks of option F, upper case. [empty]
extern std::vector<std::string> g_includeMasks;
extern std::vector<std::string> g_excludeMasks;
// Configured port values: base port [0], DMA channel [0xFF], IRQ [0xFF].
extern uint16_t g_basePort;
extern uint8_t g_dmaChannel;
extern uint8_t g_irq;
// Wanted link modes [0xFFBF]; DMA mode [0]; do-not-exit [0]; reverse
// check [0].
extern uint16_t g_wantedLinkModes;
extern uint8_t g_dmaMode;
extern uint8_t g_doNotExit;
extern uint8_t g_reverseCheck;
// Set by ML, MLA and MLB. [0]
extern uint8_t g_loopEndFlag;
// Set by Xonly; read by nothing. [0]
extern uint8_t g_xonlyFlag;
// The console copy of debugRV: on, and its file. [0, empty]
extern uint8_t g_consoleCopyOn;
extern std::string g_consoleCopyPath;
// The disk functions' task flags and list mode, as the options and the
// implied options set them. [0, 0]
extern uint32_t g_hdTaskFlags;
extern uint8_t g_listMode;
// The job's source drive as the implied options set it (0xA0: the image
// pseudo-disk); 0 when not set. [0]
extern uint8_t g_jobSourceDrive;

// ---------------------------------------------------------------------------
// Kept settings (set when the program is loaded; never reset).

extern std::string g_imageFileName;  // ImgF [empty]
// Disk-copy limit in sectors, 0 = none (MaxHDCpy; the job settings too). [0]
extern uint32_t g_diskCopyLimit;
extern uint32_t g_imageVolumeSize;  // ImgS [0]
extern uint8_t g_washRequested;     // W [0]
extern std::string g_searchText;    // FindString [empty]
// Port-option byte [0xFF]: bit 0 PNPsc, 1 SuperI, 2 DosE, 3 GoodL, 4 PCIca.
extern uint8_t g_portOptions;
extern uint16_t g_ecpBase;          // [0]
extern uint32_t g_pciCardPort;      // [0]
extern uint32_t g_pciCardValue2;    // [0]
extern uint32_t g_dmaThreshold;     // [1000]
extern uint8_t g_eppHandshake;      // [0]
extern uint8_t g_byteInBufferCheck; // [0]
// The image description from the IMGC comment file. [empty]
extern std::string g_imageInfoText;
// Screen files on (1) or off; the command line decides. [1]
extern uint8_t g_screenFileFlag;

// Gives every pass setting its default; kept settings stay as they are.
void InitOptionSettings();

// ---------------------------------------------------------------------------
// What the options call in other parts of the engine. Each hook may be left
// empty: the option then does only its own part. Start-up fills them.

struct COptionHooks
{
    // ReadHdJobIni (job file path; empty: the default job file).
    std::function<void(const std::string& jobFile)> readHdJobIni;
    // PlaceConsoleWindow: 0 bottom left, 1 centred.
    std::function<void(int placement)> placeConsoleWindow;
    // SetLogLevel (1 or 8) of debugRV and debugRV8.
    std::function<void(uint32_t level)> setLogLevel;
    // Opens the console copy file for appending unless it is open.
    std::function<void(const std::string& path)> openConsoleCopy;
    // WriteTestFile of option ct.
    std::function<void()> writeTestFile;
    // UpdateCurrentFolder after NoLfn.
    std::function<void()> updateCurrentFolder;
    // The usage screen of Help and '?'; empty: ShowUsage.
    std::function<void()> showUsage;
    // The disk-functions front door: sees the argument list before the
    // options are applied; 254 = call again, 0 = the run is done (the engine
    // ends with 255), anything else = go on. Empty: go on.
    std::function<int(std::vector<std::string>& args)> hdFunctionsCommand;
    // Waits `ms` milliseconds; empty: SleepMs. Tests put a no-op here.
    std::function<void(uint32_t ms)> sleepMs;
};

extern COptionHooks g_optionHooks;

// ---------------------------------------------------------------------------
// Exits with code 254 (usage errors, bad values): the sink gets the code and
// the exit text. The real sink ends the program through ExitProgram; a test
// sink may return, and then the option reports kOptionExit and the caller
// stops at once.

using UsageExitSink = void (*)(uint32_t code, const std::string& text);
// nullptr restores the real sink.
void SetUsageExitSink(UsageExitSink sink);
// Sends (code, text) to the sink.
void ExitThroughSink(uint32_t code, const std::string& text);

// The usage error: message 450, the program name, message 451 with the
// argument, the hint; printed in the error colour into g_mainView, then
// exit 254 through the sink.
void UsageError(const std::string& argument);

// ---------------------------------------------------------------------------
// Applying one option.

// ApplyOption's results.
constexpr int kOptionApplied = 0;
constexpr int kOptionRestart = 1;  // Help or '?': the argument was removed
constexpr int kOptionExit = 2;     // ended through the sink (which returned)

// Applies option `index` (FindOptionIndex's low byte; 0 for an argument
// that names no option) to args[position]. `position` is left on the last
// argument the option took (its value, or the last file mask of F), so the
// caller continues at position + 1. `commandLineCount` is argc, printed by
// the message of a missing T value.
int ApplyOption(std::vector<std::string>& args, size_t& position, uint16_t index, int commandLineCount = 0);

// The argument's text after its option prefix ('-' or "--"); the argument
// itself when it has none.
std::string OptionText(const std::string& argument);

// Whether the argument is an option: it begins with '-'.
bool IsOptionArgument(const std::string& argument);

// A value taken from the next argument: one pair of enclosing double quotes
// removed and trimmed; false (no value) when there is none or it begins with
// '-'.
bool TakeValue(const std::vector<std::string>& args, size_t position, std::string& value);

// Packed DOS time ((h << 11) | (m << 5) | s / 2) and date
// (((y - 1980) << 9) | (m << 5) | d); 0xFFFF when the time or date is not a
// real one.
uint16_t PackDosTime(uint32_t hours, uint32_t minutes, uint32_t seconds);
uint16_t PackDosDate(uint32_t year, uint32_t month, uint32_t day);

// Reads an unsigned decimal (hex with base 16) number that fills the whole
// text: digits only, no sign, no blanks, at most 64 bits. False when the text
// is empty, holds anything else, or overflows.
bool ParseUnsigned64(const std::string& text, uint64_t& value, int base = 10);
// ParseUnsigned64 limited to 32 bits.
bool ParseUnsigned32(const std::string& text, uint32_t& value, int base = 10);
