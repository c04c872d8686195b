// Running the engine ZT32 from the front-end: the launcher, the status-block
// poll, the result file, the "is it still running" test and the cancel key.
//
// A run is a state object, CEngineRun. The UI starts it (Start), then calls
// Tick() from its 1000 ms timer until Tick() says the run is over; nothing here
// sleeps or waits, so the GUI thread stays responsive. Cancel() may be called
// at any time; it never waits either - the run ends through later Ticks.
//
//   CEngineRun run;
//   run.Start(EngineListingLaunch(0));           // 0 = started, else refused
//   ...every 1000 ms:
//   EEngineRunState s = run.Tick();
//   if (run.ProgressChanged()) show run.Progress() / run.BarColourChange()
//   show run.StatusText() (CP850 bytes; StatusTextUtf8() for the window)
//   if (s == EEngineRunState::Finished || s == EEngineRunState::Failed)
//       stop the timer; run.RunStatus() is the outcome (0 = success)
//
// The engine is started with posix_spawn and an argument vector, never through
// a shell, so folder paths and image names reach it byte for byte. Listings
// run headless (no terminal: the engine answers its own questions); jobs run
// in a terminal emulator when one exists ($TERMINAL, x-terminal-emulator,
// xterm), else headless too. When the run touches real devices and we are not
// root, it goes through pkexec; pkexec drops the environment, so the work
// folder, ZT_DISKS and the status-block name are passed explicitly with
// "pkexec env NAME=value ... ZT32 args...".
//
// The engine reports through the 516-byte status block (g_engineBlock, see
// program_paths.h) and ends by writing "@READYFL.ZT@" into the work folder.
// An engine that is gone without a result file (crash, kill, pkexec refused
// with 126/127) ends the run as a failure with status 255.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/shared_block.h"

// ---- Program-wide values ------------------------------------------------

// The engine's process id as its last status record gave it (the record's
// "console window" word), or the pid we started when the engine is our own
// child; 0 = none known. Target of the cancel key and of "still running".
extern pid_t g_engineWindow;

// The last exit level read from a result file; 255 = unreadable or none.
extern uint8_t g_engineExitLevel;

// ---- Constants -----------------------------------------------------------

constexpr const char kEngineFileName[] = "ZT32";
constexpr const char kDiskListFileName[] = "@DISKLIST.ZT@";
constexpr const char kEngineIniFileName[] = "ZT.INI";

// Run status values (CEngineRun::RunStatus).
constexpr uint32_t kRunStatusNone = 255;       // nothing ran, or the run failed
constexpr uint32_t kRunStatusCancelled = 221;  // cancelled while nothing had started
constexpr uint8_t kExitLevelUnreadable = 255;

// Exit levels above this one are errors that stop the wizard.
constexpr uint8_t kEngineMaxWarningLevel = 7;

// The hint shown when the engine reported an error (level above 7).
constexpr const char kEngineErrorHint[] =
    " Das Zantorium Subsystem meldete einen Fehler und verhindert die Fortf\xC3\xBChrung! Vandrel neu starten!";

// The hint shown while the disks are listed.
constexpr const char kEngineWaitHint[] =
    "Bitte warten:\r\nDie verf\xC3\xBCgbaren Festplatten oder \xC3\xA4hnliche Datentr\xC3\xA4ger werden ermittelt..."
    "\r\nDies kann bis zu einer Minute f\xC3\xBCr jede Festplatte,\r\ndie sich im Ruhezustand(spindown/standby) "
    "befindet, dauern!";

// The cancel key as it goes into the engine's key FIFO: key up of the
// engine-abort virtual key.
constexpr uint32_t kEngineAbortVirtualKey = 0x2073;

// Progress values of PollEngineStatus.
constexpr uint32_t kProgressColourBit = 0x1000;   // switch the bar to the "done" colours
constexpr uint32_t kProgressMaxPosition = 101;    // low bytes above this keep the bar as it is
constexpr uint32_t kProgressNoRecord = 0xFF;      // no status record yet: nothing is updated

// Timer ids the wizards use for the two kinds of wait (both 1000 ms).
constexpr int kListingTimerId = 4;
constexpr int kJobTimerId = 5;
constexpr int kEngineTimerMs = 1000;

// ---- Status block ----------------------------------------------------------

// What the last whole status record said.
struct CEngineStatus
{
    uint32_t engineState = 0;   // u32 5: non-zero while the engine runs an operation
    pid_t engineWindow = 0;     // u32 12: the engine's pid
    uint32_t progress = 0;      // u32 8: low byte percent, bit 0x1000 colour change
    std::string statusText;     // text 2 (offset in u32 14), CP850 bytes
};

// Judges a copied 512-byte payload (128 words as in the block).
//  - u32 0 is not 5: no record yet; `status` is left as it is and the result
//    is kProgressNoRecord.
//  - u32 1 differs from u32 127 (a torn copy): the result is 0 and `status`
//    is left as it is.
//  - else `status` takes u32 5, u32 12, u32 8 and text 2, and the result is
//    u32 8. Text 2 starts at the offset in u32 14 and runs to its first NUL;
//    byte 507 always counts as NUL, and an offset above 507 gives an empty
//    text (it would start past the end of the text area).
uint32_t PollEngineStatus(const uint32_t (&payload)[platform::kSharedPayloadWords], CEngineStatus& status);

// The same on a block: copies a whole record out (CSharedBlock::ReadRecord).
// An unmapped block gives kProgressNoRecord, a torn read 0.
uint32_t PollEngineStatus(const platform::CSharedBlock& block, CEngineStatus& status);

// True when the progress value moves the bar (low byte at most 101).
inline bool ProgressMovesBar(uint32_t value) { return (value & 0xFF) <= kProgressMaxPosition; }
// True when the progress value switches the bar to its "done" colours.
inline bool ProgressChangesColour(uint32_t value) { return (value & kProgressColourBit) != 0; }

// ---- Result file -----------------------------------------------------------

// Results of ReadReadyFile.
constexpr int kReadyNotThere = 0;
constexpr int kReadyRead = 2;

// Reads workFolder + "@READYFL.ZT@" (workFolder ends in '/').
//  - No such file: returns kReadyNotThere; `exitLevel` is not touched.
//  - Else: `exitLevel` := the ERRORLEVEL value ("0x" + hex); 255 when the key
//    is missing, not hex, or above 255. The file is deleted. Returns kReadyRead.
int ReadReadyFile(const std::string& workFolder, uint8_t& exitLevel);
// The same, also giving the file's EXITTEXT (CP850 bytes; empty when none).
int ReadReadyFile(const std::string& workFolder, uint8_t& exitLevel, std::string& exitText);

// The same into g_engineExitLevel.
int ReadReadyFile(const std::string& workFolder);

// Removes an old result file before a start. 0 when it is gone (or was never
// there), else the errno of the failed unlink: the start must then be refused,
// or the old file would end the new run with the old level.
int RemoveOldReadyFile(const std::string& workFolder);

// Removes the old disk list (workFolder + "@DISKLIST.ZT@"); 0 or the errno
// (ENOENT counts as 0).
int DeleteDiskList(const std::string& workFolder);

// True (success) when `exitLevel` is 0. When it is above 7, `hint` gets
// kEngineErrorHint for the open wizard; else `hint` is left as it is.
bool CheckEngineError(uint8_t exitLevel, std::string& hint);

// ---- Launch descriptions ---------------------------------------------------

enum class EEngineRunKind
{
    Listing,      // headless, the result file ends it
    Job,          // in a terminal emulator when there is one, else headless
    Interactive,  // the engine's own menus in a terminal; no result file is awaited
};

struct CEngineLaunch
{
    EEngineRunKind kind = EEngineRunKind::Listing;
    std::vector<std::string> arguments;  // argv[1..] of the engine
    std::string enginePath;              // empty: g_appFolder + "ZT32"
    std::string workFolder;              // empty: g_workFolder (program_paths.h)
    // The run touches real devices (not only image files named in ZT_DISKS):
    // when we are not root it goes through pkexec.
    bool needsRoot = false;
};

// "-HDFunctions @ListDisks" for all disks (disk 0) or "@ListDisk:%2.2x" with
// disk + 0x7F for disk 1..; the listing of an image file adds "-Imgf" and the
// path as one argument.
CEngineLaunch EngineListingLaunch(uint8_t disk);
CEngineLaunch EngineImageListingLaunch(uint8_t disk, const std::string& imagePath);
// A job: "-ini" and the work folder's ZT.INI.
CEngineLaunch EngineJobLaunch();
// The engine's menus: "-ia -lgG".
CEngineLaunch EngineInteractiveLaunch(char language = 'G');

// What the launcher decided to run: the program (looked up in PATH when it
// has no '/'), its whole argv, and the environment changes (NAME=value, put
// over the front-end's own environment; pkexec gets them in argv instead).
struct CSpawnPlan
{
    std::string program;
    std::vector<std::string> argv;
    std::vector<std::string> environment;  // NAME=value overrides
    std::string workingFolder;             // the child's current folder (the work folder); empty = ours
    bool headless = true;    // stdin, stdout and stderr on /dev/null
    bool viaPkexec = false;  // exit codes 126/127 of the child mean "refused"
    bool childIsEngine = true;  // the spawned pid becomes the engine's pid (exec chain)
};

// The facts the plan depends on; EngineSystemFacts() reads them from the
// running system, tests fill them in.
struct CEngineSystemFacts
{
    bool isRoot = false;
    std::string terminal;      // the terminal emulator found, empty = none
    std::string pkexecPath;    // empty = not installed
    std::string envPath;       // absolute path of env(1)
    std::string ztDisks;       // $ZT_DISKS, passed on
    bool hasZtDisks = false;
    std::string statusBlock;   // $ZT_STATUS_BLOCK, passed on when set
    bool hasStatusBlock = false;
};
CEngineSystemFacts EngineSystemFacts();

// Whether an engine run must go through pkexec: we are not root, and the
// engine would reach real devices - ZT_DISKS is unset (all disks of the
// machine) or names anything but regular files. The UI sets
// CEngineLaunch::needsRoot from it.
bool RunNeedsRoot(const CEngineSystemFacts& facts);

// The argument vector for a launch. Never a shell: every path is one argv
// element.
CSpawnPlan BuildSpawnPlan(const CEngineLaunch& launch, const CEngineSystemFacts& facts);

// The first executable `name` in the ':'-separated `pathList` ("" when none);
// a name with '/' is taken as it stands when it is executable.
std::string FindProgramInPath(const std::string& name, const std::string& pathList);

// Starts a plan with posix_spawn(p). 0 and `pid`, or the errno.
int SpawnPlan(const CSpawnPlan& plan, pid_t& pid);

// "Still running": kill(pid, 0) does not fail with ESRCH (a root engine we
// may not signal still counts as running) and the process is no zombie
// waiting to be reaped. pid 0 or below: false.
bool EngineProcessAlive(pid_t pid);

// Posts the cancel key into workFolder + "@KEYS.<pid>" (O_NOFOLLOW |
// O_NONBLOCK; the node must be a FIFO). 0, or the errno (ENOENT: the engine
// has not made it yet; ENXIO: nobody reads it).
int SendCancelToEngine(const std::string& workFolder, pid_t pid);

// ---- The run ----------------------------------------------------------------

enum class EEngineRunState
{
    Idle,      // nothing started
    Running,   // started; keep ticking
    Finished,  // the result file was read: RunStatus() is the engine's exit level
    Failed,    // the engine is gone without a result file, or pkexec refused: RunStatus() 255
};

// Why Start refused (its result); 0 = started.
constexpr int kStartOk = 0;
constexpr int kStartBusy = 1;            // a run is pending
constexpr int kStartEngineMissing = 2;   // no executable engine file
constexpr int kStartOldResultFile = 3;   // an old result file could not be deleted
constexpr int kStartSpawnFailed = 4;     // posix_spawn failed (SpawnError() says why)
constexpr int kStartNoWorkFolder = 5;    // no work folder known

class CEngineRun
{
public:
    // `block`: the status block to poll (g_engineBlock by default; it is
    // reset to "no record" at each start so an old pid is never taken).
    // `facts`: how to launch; EngineSystemFacts() when not given.
    CEngineRun();
    explicit CEngineRun(platform::CSharedBlock* block);
    CEngineRun(platform::CSharedBlock* block, const CEngineSystemFacts& facts);
    // Reaps our child when it has ended; never waits.
    ~CEngineRun();
    CEngineRun(const CEngineRun&) = delete;
    CEngineRun& operator=(const CEngineRun&) = delete;

    // Refuses while a run is pending; checks the engine file; deletes the old
    // result file (refusing when that fails); resets the status block; spawns.
    // g_engineWindow := 0 (or our child's pid when it is the engine).
    // Listings and jobs are Running afterwards; an interactive run is
    // Finished at once (nobody waits for the engine's menus).
    int Start(const CEngineLaunch& launch);

    // One timer tick: polls the status block, reads the result file, and
    // judges whether the engine is still there. Returns the state after it.
    EEngineRunState Tick();

    // Cancel. Nothing running (not started, or already over): RunStatus() :=
    // 221, no key is sent, the state stays. Started and not over: the cancel
    // key is sent as soon as the engine's pid is known (now, or from a later
    // Tick) - whatever dword 5 says - and the run goes on until the engine
    // ends (Tick tells); its result is then the engine's own exit level, or
    // 255 when it is gone without one. Returns true when the key went out now.
    bool Cancel();

    EEngineRunState State() const { return m_state; }
    bool IsPending() const { return m_state == EEngineRunState::Running; }
    // 255 at construction and after a failure; 0 after a start; the engine's
    // exit level once finished; 221 after a cancel with nothing started.
    uint32_t RunStatus() const { return m_runStatus; }
    uint8_t ExitLevel() const { return m_exitLevel; }
    // The result file's EXITTEXT once finished (CP850 bytes), else empty.
    const std::string& ExitText() const { return m_exitText; }
    // Dword 5 of the last whole record (m_engineState).
    uint32_t EngineState() const { return m_status.engineState; }
    pid_t EnginePid() const { return m_status.engineWindow; }
    // The last poll value (PollEngineStatus; 0 after a torn read), and
    // whether the last Tick produced one (a whole or a torn record). The UI
    // moves the bar when ProgressMovesBar and recolours it when
    // ProgressChangesColour.
    uint32_t Progress() const { return m_progress; }
    bool ProgressChanged() const { return m_progressChanged; }
    const std::string& StatusText() const { return m_status.statusText; }
    std::string StatusTextUtf8() const;
    bool CancelRequested() const { return m_cancelRequested; }
    bool CancelSent() const { return m_cancelSent; }
    // After a run (or during it): whether the engine process is still there.
    // Reaps our own child first, so an engine that has ended is never taken
    // for a live one; for an engine that is not our child, kill(pid, 0) is
    // not ESRCH. The clone and restore wizards wait on this after a job.
    bool EngineStillRunning();
    // The child we spawned (the engine, pkexec or the terminal); 0 = none.
    pid_t ChildPid() const { return m_child; }
    // How the child ended: its exit code, 128 + signal, or -1 while unknown.
    int ChildExitCode() const { return m_childExit; }
    int SpawnError() const { return m_spawnError; }
    const CSpawnPlan& Plan() const { return m_plan; }
    const std::string& WorkFolder() const { return m_workFolder; }
    EEngineRunKind Kind() const { return m_kind; }

private:
    void ReapChild();
    void TrySendCancel();
    void Fail();
    bool TakeResult();

    platform::CSharedBlock* m_block = nullptr;
    CEngineSystemFacts m_facts;
    CSpawnPlan m_plan;
    EEngineRunKind m_kind = EEngineRunKind::Listing;
    EEngineRunState m_state = EEngineRunState::Idle;
    std::string m_workFolder;
    CEngineStatus m_status;
    uint32_t m_runStatus = kRunStatusNone;
    uint8_t m_exitLevel = kExitLevelUnreadable;
    std::string m_exitText;
    uint32_t m_progress = kProgressNoRecord;
    bool m_progressChanged = false;
    bool m_cancelRequested = false;
    bool m_cancelSent = false;
    pid_t m_child = 0;
    int m_childExit = -1;
    int m_spawnError = 0;
    unsigned m_ticksWithoutEngine = 0;  // ticks since our child ended with no engine pid known
};

// Ticks a run waits for the engine's first record after a launcher that is
// not the engine itself (a terminal emulator) has ended, before it counts the
// engine as gone.
constexpr unsigned kEngineAppearTicks = 30;

// ---- Wizard helpers -----------------------------------------------------------

// True when `path` can be looked at (stat works).
bool PathExists(const std::string& path);

// The message and title for a file that is missing (every engine start checks
// the engine file first and starts nothing without it).
constexpr const char kMissingFileTitle[] = "Zantorium wurde nicht gefunden";
std::string MissingFileText(const std::string& path);

// The texts of the folder check: the engine must lie beside the front-end.
constexpr const char kMissingEngineTitle[] = "Fehlende Datei";
std::string MissingEngineText(const std::string& folder);
// True when the engine file is there and executable in `folder`.
bool EngineBesideProgram(const std::string& folder);

// Flushes the drives in `mask` before a job: for each bit n set (0..31), the
// hint "Laufwerk <'A' + n>: wird vorbereitet..." goes to `hint` (may be
// empty), then FlushVolume of that bit. Returns the OR of the results.
uint32_t PrepareDrives(uint32_t mask, const std::function<void(const std::string&)>& hint);

// out[k] = the index of the partition record with the k-th lowest start
// sector (rank = how many records start lower), over the records whose start
// is not 0; equal starts share a rank and the later record wins; entries
// left over are 0xFF.
void BuildPartitionOrder(const std::array<uint64_t, 54>& starts, std::array<uint8_t, 54>& out);

// The disk manager that stands in for the system's disk management (1208):
// gnome-disks, else gparted, from PATH; empty when neither is installed (the
// UI then hides the button).
std::string FindDiskManager();
// Starts it detached (posix_spawn, no shell). 0, ENOENT when there is none,
// or the errno of the spawn.
int StartDiskManagement();

// Starts the engine's own menus ("-ia -lgG") in a terminal emulator beside
// the front-end; nothing waits for it. 0, or a kStart... refusal.
int StartEngineInteractive(char language = 'G');

// Opens a document or web address with xdg-open (posix_spawn, one argv
// element, detached). 0 or an errno.
int OpenWithDesktop(const std::string& target);

// The online help: the address of a help page, the local copy beside the
// program (program folder + page, '/' kept), and the hint texts.
extern std::string g_helpAddressTemplate;    // "## " + base + "/help/deutsch/" + "@@@@@"
extern std::string g_updateAddress;          // base address of the update pages
std::string OnlineHelpAddress(const std::string& page);
std::string LocalHelpPath(const std::string& page);
std::string OnlineHelpShowText(const std::string& page);
std::string OnlineHelpQuestionText(const std::string& preface, const std::string& page);
constexpr const char kOnlineHelpQuestionTitle[] = "Vandrel V5X - Die Online Hilfe aufrufen?";
std::string UpdatePageText(const std::string& page);
// Opens the local copy of a help page when it exists, else its address.
int OpenHelpPage(const std::string& page);

// ---- Default image names ----------------------------------------------------

// Default image names on Tova drives for buttons 1..3 (low nibble of `code`),
// flags above; `wizardMode` 1 or 10 is partition mode. See the wizards.
//  - bits 0xF0 set: the file name ("First_Ba.000", "First_Ba_Part.000",
//    "First_Ba_*.000" with bit 0x40, ...);
//  - bits 0xF0 clear: the hint "Verwende den <ordinal> vordefinierten
//    Dateinamen ('<name>') und -Ort!";
//  - low nibble 0: the hint about the predefined backup folder "ZantExt".
std::string DefaultTovaFileName(uint32_t code, uint8_t wizardMode);
