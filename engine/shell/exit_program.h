// Every end of the engine goes through ExitProgram (errorlevel, text): it
// tells the front-end the outcome (status record and result file), tidies the
// console, the link and the disks, shows the outcome to a person at the
// console, and ends the process with the exit code's low byte.
//
// The exit text is engine text (code page 850); it leaves as UTF-8 for a
// person and as its own bytes in the result file.
//
// The pieces the exit finishes but does not own (the link, the disks, the
// status block, the run pass's folder) are reached through ExitHooks, which
// their owners install; a null hook is a piece that is not there.
//
// Main thread only.
#pragma once

#include <cstdint>
#include <string>

// ---- Exit codes ----------------------------------------------------------

constexpr uint32_t kExitSuccess = 0;
constexpr uint32_t kExitNewPass = 7;           // a new pass was asked for (job mode)
constexpr uint32_t kExitLinkNewPass = 11;      // never an exit code: the partner asks for a new pass
constexpr uint32_t kExitDiskTable = 20;
constexpr uint32_t kExitDiskFunction = 21;
constexpr uint32_t kExitLinkSectorTransfer = 22;
constexpr uint32_t kExitNoDiskObjects = 200;
constexpr uint32_t kExitInternal = 201;
constexpr uint32_t kExitNoIoDriver = 219;
constexpr uint32_t kExitNoPort = 220;
constexpr uint32_t kExitPathIncomplete = 228;
constexpr uint32_t kExitFolderInvalid = 230;
constexpr uint32_t kExitAliasError = 238;
constexpr uint32_t kExitLinkAcknowledge = 239;
constexpr uint32_t kExitCommunicationAborted = 240;
constexpr uint32_t kExitNoPartner = 241;
constexpr uint32_t kExitNoPartnerReceive = 242;
constexpr uint32_t kExitLinkErrors = 244;
constexpr uint32_t kExitReceiveFolder = 250;
constexpr uint32_t kExitNameChecksum = 251;
constexpr uint32_t kExitFolderMissing = 252;
constexpr uint32_t kExitNoParallelPort = 253;
constexpr uint32_t kExitBadArgument = 254;
constexpr uint32_t kExitUserAbort = 255;

// One row of the exit-code table: the code, its protocol-log key where a
// fatal link end has one (null: none), and what it means.
struct ExitCodeInfo
{
    uint8_t code;
    const char* logKey;
    const char* meaning;
};

// The row of `code` (its low byte), or null when the table has none.
const ExitCodeInfo* FindExitCode(uint32_t code);

// Protocol-log keys of fatal link ends that share a code, and of events
// without an exit.
constexpr const char* kLogKeyAbortWaiting = "#240a";
constexpr const char* kLogKeyAbortFifoSend = "#240b";
constexpr const char* kLogKeyAbortFifoReceive = "#240c";
constexpr const char* kLogKeyAbort240d = "#240d";
constexpr const char* kLogKeyPartnerAborted = "#240f";
constexpr const char* kLogKeyWriteFailed = "#236Error";
constexpr const char* kLogKeyNoExit = "#noexit";
constexpr const char* kLogKeyWarning = "#Warning";
constexpr const char* kLogKeyDirError = "#DirError";
constexpr const char* kLogKeyFileCloseFailed = "#FileCloseFailed";
constexpr const char* kLogKeyCloseFailed = "#Close failed";
constexpr const char* kLogKeyFileListFailed = "#238FileListGenerationError";

// The exit colour: 0xFA for 0 and 7, else 0xF4.
constexpr uint8_t kExitColourOk = 0xFA;
constexpr uint8_t kExitColourError = 0xF4;
uint8_t ExitColour(uint32_t errorlevel);

// The code the process ends with: the low byte, and 255 for a 0 when Alt+F9
// was pressed during the run.
uint8_t FinalExitCode(uint32_t errorlevel, bool altF9Pressed);

// The closing line of a disk-list or job run, posted and shown: job mode
// "Vorgang %sabgeschlossen  (%u: '%s')\n" ("fehlerfrei " / "mit Fehler "),
// disk-list mode with an error "externer Daten-Zugriff mit Fehler
// abgeschlossen  (%u: '%s')\n", disk-list mode with 0 an empty text.
std::string BuildFinalLine(bool jobMode, uint32_t code, const std::string& exitText);

// ---- State the exit reads ------------------------------------------------

constexpr unsigned kTargetSlots = 16;
constexpr uint32_t kNoTargetStart = 0xFFFFFFFF;

// Bits of the transfer-file flags.
constexpr uint8_t kTransferFileKeep = 0x01;     // option KTL
constexpr uint8_t kTransferFileCreated = 0x02;  // the pass wrote "@TO_SEND.ZT@"

// What the exit reads besides the option settings (options.h: g_listMode,
// g_hdTaskFlags, g_workFolder, g_transferFileFlags, g_protocolOptions,
// g_screenFileFlag, g_logLevel) and run_settings.h (g_modeFlags, g_jobMode).
struct ExitState
{
    // The closing logo is shown (the disk-list writer may clear it).
    bool closingLogo = true;
    // The start sector of each target-list slot (kNoTargetStart: none);
    // every pass resets all 16 (ResetTargetStartSectors). The disk layer's
    // finishDisks hook walks them.
    uint32_t targetStartSectors[kTargetSlots];
    // Set when finishing the targets raised a disk signature; the drive
    // layer reads it when it closes a cloned target.
    uint8_t signatureMark = 0;

    ExitState();
};

extern ExitState g_exitState;

// All 16 target start sectors to kNoTargetStart (start of every pass).
void ResetTargetStartSectors();

// ---- Hooks of the pieces the exit finishes -------------------------------

struct ExitHooks
{
    // Posts the status record: empty title, text, value 6 (0 or 100).
    // Null: PostEngineStatus into the engine's status block.
    void (*postStatus)(const std::string& text, uint32_t value6) = nullptr;
    // Changes back to the pass's current folder.
    void (*restoreCurrentFolder)() = nullptr;
    // Whether the link is open.
    bool (*linkOpen)() = nullptr;
    // Shuts the link down (synchronising with the partner, time-out by the
    // errorlevel); returns 11 when the partner asked for a new pass, else 0.
    int (*linkShutdown)(uint32_t errorlevel) = nullptr;
    // Bytes transferred through the link (both counters).
    uint32_t (*bytesHandled)() = nullptr;
    // Whether the port has ECP registers (message 288 in the cable tips).
    bool (*portHasEcp)() = nullptr;
    // Closes the I/O driver's handles and the port.
    void (*closePort)() = nullptr;
    // Finishes the disks: the cluster-list files, the source, every target
    // slot of g_exitState.targetStartSectors, the target (fdatasync on every
    // handle). May raise *errorlevel when finishing fails (a failure must
    // not end as success).
    void (*finishDisks)(uint32_t* errorlevel) = nullptr;
    // The end request: reboot or power-off prompt.
    void (*endRequest)() = nullptr;
    // The autorun policy restore (argument 2) and the pass's objects.
    void (*setAutoRunPolicy)(int mode) = nullptr;
    void (*releaseSessionObjects)() = nullptr;
    // Waits up to ms for a key with the console shown (null: the console's
    // own wait, which returns at once when no person can answer).
    void (*waitForKey)(uint32_t ms) = nullptr;
};

extern ExitHooks g_exitHooks;

// ---- The exit ------------------------------------------------------------

// What the exit steps did, for the final step and for tests.
struct ExitOutcome
{
    bool newPass = false;          // the link partner asked for a new pass: nothing more was done
    uint8_t code = 0;              // the process exit code
    uint32_t elapsedMs = 0;        // run time less g_pausedMs
    bool readyFileWritten = false;
    std::string stdoutText;        // lines for the standard output after the console is given back (UTF-8)
    std::string stderrText;        // the closing exit reason for a person (UTF-8)
};

// Steps 1 to 23 of the exit, without ending the process. allowNewPass: a
// link partner's request for a new pass is honoured (the outcome says so and
// the exit stops there). The lines meant for the terminal once the console
// is closed are collected in the outcome.
ExitOutcome RunExitSteps(uint32_t errorlevel, const std::string& exitText, bool allowNewPass);

// Ends the process as the outcome says: gives the terminal back (ConsClose
// when the console is open, else platform::RestoreTerminalNow), writes the
// collected lines, flushes every stream and exits with the code.
[[noreturn]] void FinishProcess(const ExitOutcome& outcome);

// The exit: RunExitSteps, then FinishProcess.
[[noreturn]] void ExitProgram(uint32_t errorlevel, const std::string& exitText);

// The exit of the link passes: returns 11 when the link partner asked for a
// new pass (the pass loop then starts one); otherwise it ends the process.
int ExitProgramOrNewPass(uint32_t errorlevel, const std::string& exitText);

// Message 287 with message 288 in its placeholder when the port has no ECP
// registers (else empty), then message 298, into g_mainView.
void PrintFinalExitLine();

// Message 285 with g_programFolder, into g_mainView (toScreen) or as the
// returned UTF-8 text for the standard output (toScreen false, nothing
// printed here).
std::string PrintProgramFolder(bool toScreen);

// Ends the process at once with `code`, without the result file or any other
// clean-up: for the few faults that strike before the engine can show a text
// of its own (the catalogue cannot be read), and for the ends that must
// leave no result file. Pending output is flushed and the terminal given back.
[[noreturn]] void ExitAtOnce(int code);
