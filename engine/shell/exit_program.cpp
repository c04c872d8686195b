/*
 * Runs the closing sequence of the engine and then ends the process. RunExitSteps does the work in
 * a fixed order: status, link, statistics, port, disks, result file and last screen. It gathers
 * what must reach the terminal later in an ExitOutcome. FinishProcess then gives the terminal
 * back, prints those gathered lines and exits with the outcome's code. ExitProgram and
 * ExitProgramOrNewPass join the two halves and differ only in whether a link partner may turn the
 * exit into a new pass. Parts owned elsewhere are called through g_exitHooks, each checked for
 * null first.
 */
#include "engine/shell/exit_program.h"

#include "engine/shell/console_input.h"
#include "engine/shell/console_screen.h"
#include "engine/shell/console_window.h"
#include "engine/shell/logs.h"
#include "engine/shell/message_box.h"
#include "engine/shell/message_catalogue.h"
#include "engine/shell/messages.h"
#include "engine/shell/msg_string.h"
#include "engine/shell/msg_token.h"
#include "engine/shell/options.h"
#include "engine/shell/pager.h"
#include "engine/shell/run_settings.h"
#include "engine/shell/status_block.h"
#include "engine/shell/text_view.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/cp850.h"
#include "platform/result_file.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <unistd.h>

ExitState g_exitState;
ExitHooks g_exitHooks;

namespace
{

// FindExitCode scans this table from the top, so the order of the rows does not affect a lookup.
// kExitLinkNewPass (11) has no row, so a lookup of it gives null.
const ExitCodeInfo kExitCodes[] = {
    {0, nullptr, "success"},
    {7, nullptr, "a new pass was asked for"},
    {20, nullptr, "disk-table error"},
    {21, nullptr, "a disk function failed or was refused"},
    {22, nullptr, "sector transfer through the link failed"},
    {200, nullptr, "the disk objects cannot be created, or no handle to a disk"},
    {201, nullptr, "memory or internal error"},
    {219, nullptr, "the I/O driver is not available"},
    {220, nullptr, "the parallel port or the link cannot be opened"},
    {228, nullptr, "the path does not exist completely"},
    {230, nullptr, "list folder or folder name invalid, or a folder cannot be created"},
    {238, nullptr, "alias error, or the file list cannot be generated"},
    {239, "#239", "link acknowledge error"},
    {240, nullptr, "communication with the partner aborted"},
    {241, "#241", "no communication partner"},
    {242, "#242", "no communication partner (receive mode)"},
    {244, nullptr, "end of a transfer or receive pass with link errors"},
    {250, "#250", "folder error on the receiving side"},
    {251, "#251", "file-name checksum error"},
    {252, "#252", "folder does not exist"},
    {253, "#253", "no parallel port found"},
    {254, nullptr, "bad argument or value"},
    {255, nullptr, "user abort, update error or cancel"},
};

// Lines for the terminal once the console is given back.
void AddStdout(ExitOutcome& outcome, const std::string& engineText)
{
    // Takes code page 850 text. Text that is already UTF-8 must not come through here, or it would
    // be converted twice.
    outcome.stdoutText += ViewTextToUtf8(engineText);
}

void WaitForKey(uint32_t ms)
{
    // An installed hook replaces the whole wait, including the check for an interactive console
    // below, and gets the full ms. Without a hook, 502 becomes a console wait of 500, and values
    // up to 2 become 0.
    if (g_exitHooks.waitForKey != nullptr) {
        g_exitHooks.waitForKey(ms);
        return;
    }
    // Nobody can answer without an interactive console: no wait at all.
    if (!platform::CConsole::Instance().IsInteractive())
        return;
    // The console's wait adds 2 ms to what it is given.
    ShowConsoleAndWaitKey(int32_t(ms > 2 ? ms - 2 : 0));
}

int32_t ElapsedMs()
{
    // Time spent paused does not count as run time. A negative difference is read once more and
    // then clamped to 0, because RunExitSteps casts the result to unsigned and -1 would become
    // about 4.29 billion ms.
    int32_t elapsed = platform::ClockMs() - int32_t(g_pausedMs);
    if (elapsed < 0)
        elapsed = platform::ClockMs() - int32_t(g_pausedMs);
    return elapsed < 0 ? 0 : elapsed;
}

bool MainViewIsUp()
{
    // The view's cursor and edges are used only when both hold: the console is open and the view
    // has a width.
    return g_consoleInitialised != 0 && g_mainView.m_width != 0;
}

// Step 7: the transfer announcement file.
void TidyTransferFile()
{
    // The name is appended without a separator, so g_workFolder has to end with one.
    const std::string path = g_workFolder + "@TO_SEND.ZT@";
    const uint8_t both = kTransferFileKeep | kTransferFileCreated;
    // With both bits set the file stays and its path is shown. With only the created bit it is
    // deleted, and the bit is cleared only once unlink succeeds. With only the keep bit nothing
    // happens, as this pass wrote no file.
    if ((g_transferFileFlags & both) == both) {
        ShowF(MsgToken(kMsgTransferListKept), path);
    } else if ((g_transferFileFlags & kTransferFileCreated) != 0) {
        if (::unlink(path.c_str()) != 0)
            LogLine(0, path, GetMessageTextByNumber(kMsgCouldNotBeDeleted));
        else
            g_transferFileFlags = uint8_t(g_transferFileFlags & ~kTransferFileCreated);
    }
}

// The status record: empty title, the text, value 6.
void PostStatus(const std::string& text, uint32_t value6)
{
    if (g_exitHooks.postStatus != nullptr)
        g_exitHooks.postStatus(text, value6);
    else
        PostEngineStatus(std::string(), text, 0, 0, 0, 0, 0, value6, 0, 0);
}

bool IsDiskRun()
{
    // Wider than listOrJob in RunExitSteps: a run with only g_hdTaskFlags set finishes its disks
    // but posts no status and writes no result file.
    return g_hdTaskFlags != 0 || g_listMode != 0 || g_jobMode != 0;
}

}  // namespace

ExitState::ExitState()
{
    // The array has no initialiser of its own, and zero would not mean an empty slot, so each
    // entry needs the marker.
    for (uint32_t& sector : targetStartSectors)
        sector = kNoTargetStart;
}

void ResetTargetStartSectors()
{
    for (uint32_t& sector : g_exitState.targetStartSectors)
        sector = kNoTargetStart;
}

const ExitCodeInfo* FindExitCode(uint32_t code)
{
    // Only the low byte counts: 276 & 0xFF is 20, which finds the disk-table row.
    for (const ExitCodeInfo& info : kExitCodes)
        if (info.code == (code & 0xFF))
            return &info;
    return nullptr;
}

uint8_t ExitColour(uint32_t errorlevel)
{
    return errorlevel == 0 || errorlevel == kExitNewPass ? kExitColourOk : kExitColourError;
}

uint8_t FinalExitCode(uint32_t errorlevel, bool altF9Pressed)
{
    // The mask comes before the Alt+F9 test, so 256 counts as 0 and becomes 255 if the key was
    // pressed, while 20 stays 20 either way.
    const uint8_t code = uint8_t(errorlevel & 0xFF);
    return code == 0 && altF9Pressed ? uint8_t(255) : code;
}

std::string BuildFinalLine(bool jobMode, uint32_t code, const std::string& exitText)
{
    CMsgString line;
    if (jobMode)
        line.Format("Vorgang %sabgeschlossen  (%u: '%s')\n", code == 0 ? "fehlerfrei " : "mit Fehler ", code, exitText);
    else if (code != 0)
        line.Format("externer Daten-Zugriff %sabgeschlossen  (%u: '%s')\n", "mit Fehler ", code, exitText);
    return line.Str();
}

void PrintFinalExitLine()
{
    // Without the hook the port counts as having no ECP, so the question is put into the tips.
    const bool ecp = g_exitHooks.portHasEcp != nullptr && g_exitHooks.portHasEcp();
    PrintInfo(g_mainView, MsgToken(kMsgCableTips), ecp ? std::string() : GetMessageTextByNumber(kMsgEcpModeQuestion));
    PrintInfo(g_mainView, MsgToken(kMsgCableTipsMore));
}

std::string PrintProgramFolder(bool toScreen)
{
    CMsgString text;
    text.Format(MsgToken(kMsgScreenFilesNote), g_programFolder);
    if (toScreen) {
        PrintInfo(g_mainView, "%s", text.Str());
        return std::string();
    }
    return ViewTextToUtf8(text.Str());
}

ExitOutcome RunExitSteps(uint32_t errorlevel, const std::string& exitText, bool allowNewPass)
{
    ExitOutcome outcome;
    // A copy, because step 10 may add a line feed. On the link path the later steps, the result
    // file among them, get the text with that line feed.
    std::string text = exitText;

    // 1-3: elapsed time, the console copy, the exit colour.
    const uint32_t elapsed = uint32_t(ElapsedMs());
    // Measured before any of the waits below, so they do not add to the reported time, and stored
    // early so that a new-pass outcome carries it too.
    outcome.elapsedMs = elapsed;
    CloseConsoleCopy();
    const uint8_t colour = ExitColour(errorlevel);
    // Selects the runs that get status records. Their value is 100 for codes above 7 and 0
    // otherwise, so a requested new pass (7) does not count as an error.
    const bool listOrJob = g_listMode != 0 || g_jobMode != 0;

    // 4: the status record.
    if (listOrJob)
        PostStatus(text, errorlevel > 7 ? 100 : 0);

    // 5: a line break when the main view's cursor is not at its start.
    if (MainViewIsUp() && g_mainView.m_cursorX != g_mainView.m_left)
        ShowText("\n");

    // 6: back to the pass's folder (the terminal modes stay with the
    // console back end until the process ends).
    if (g_exitHooks.restoreCurrentFolder != nullptr)
        g_exitHooks.restoreCurrentFolder();

    // 7: the transfer announcement file.
    TidyTransferFile();

    const bool linkOpen = g_exitHooks.linkOpen != nullptr && g_exitHooks.linkOpen();
    // Becomes true only when the shutdown hook ran and mode bit 0x01 is set; it lengthens the last
    // wait of step 16 from 502 to 1502 ms.
    bool receiveShutdown = false;
    if (!linkOpen) {
        // 8
        if (g_logLevel != 0 || errorlevel != 0) {
            ShowF("Exit reason:\n %s\n", text);
            ShowF("Errorlevel=%u\n", errorlevel & 0xFF);
        }
        if (g_jobMode != 0)
            WaitForKey(3000);
    } else {
        // 9: the link shutdown.
        if (g_exitHooks.linkShutdown != nullptr) {
            const int answer = g_exitHooks.linkShutdown(errorlevel);
            // The early return leaves the port open and the disks unfinished for the next pass,
            // though steps 1 to 7 have already run. Without allowNewPass the same answer is
            // ignored and the exit goes on.
            if (answer == int(kExitLinkNewPass) && allowNewPass) {
                outcome.newPass = true;
                outcome.code = uint8_t(kExitLinkNewPass);
                return outcome;
            }
            receiveShutdown = (g_modeFlags & 0x01) != 0;
        }
        // 10: the statistics.
        if (text.empty() || text.back() != '\n')
            text += '\n';
        const uint32_t bytes = g_exitHooks.bytesHandled != nullptr ? g_exitHooks.bytesHandled() : 0;
        ShowF(MsgToken(kMsgBytesHandled), bytes, elapsed);
        // 11: the totals in the transfer log.
        if ((g_protocolOptions & 0x08) != 0) {
            CMsgString totals;
            // The time is in whole seconds, kept to 16 bits: 125400 ms is logged as 125, and 65536
            // seconds would wrap to 0.
            totals.Format("\n@E,%u\n@S,%lu\n@T,%u\n", errorlevel & 0xFF, bytes, (elapsed / 1000) & 0xFFFF);
            AppendTransferLog(totals.Str());
        }
        // 12: the exit text.
        if (!text.empty()) {
            // WriteViewText gets the row relative to the view, so the view's top is taken off the
            // cursor's row.
            if (MainViewIsUp())
                g_mainView.WriteViewText(1, uint16_t(g_mainView.m_cursorY - g_mainView.m_top), colour, text);
            CMsgString line;
            line.Format("Errorlevel=%u %s\n", errorlevel & 0xFF, text);
            AddStdout(outcome, line.Str());
        }
    }

    // 13: the code the process ends with.
    const uint8_t code = FinalExitCode(errorlevel, g_consoleInput.AltF9Taken());
    // Provisional: finishDisks may replace outcome.code in step 17, while the local code keeps
    // this value for steps 14 and 16.
    outcome.code = code;

    // 14: the cable tips after a failed send or receive.
    if ((g_modeFlags & (0x01 | 0x04)) != 0 && code >= 200) {
        PrintFinalExitLine();
        WaitForKey(1005);
    }

    // 15: the port.
    if (g_exitHooks.closePort != nullptr)
        g_exitHooks.closePort();

    // The two waits add up: code 254 waits up to 5005 ms and then 502 more, while 0, 241, 242 and
    // 255 get only the second.
    if (!IsDiskRun()) {
        // 16: an interactive run.
        if (code != 0 && code != 241 && code != 242 && code != 255)
            WaitForKey(5005);
        WaitForKey(receiveShutdown ? 1502 : 502);
    } else {
        // 17: the disks, the last status and the result file.
        uint32_t finalCode = code;
        // Has to come before the final line, the result file and the logo, since a failure while
        // finishing the disks can change the code they report.
        if (g_exitHooks.finishDisks != nullptr) {
            g_exitHooks.finishDisks(&finalCode);
            outcome.code = uint8_t(finalCode & 0xFF);
        }
        if (listOrJob) {
            const std::string finalLine = BuildFinalLine(g_jobMode != 0, outcome.code, text);
            PostStatus(finalLine, outcome.code > 7 ? 100 : 0);
            // Pushes out buffered output of all streams before the result file is written.
            std::fflush(nullptr);
            outcome.readyFileWritten = platform::WriteReadyFile(g_programFolder, outcome.code, text) == 0;
        }
        // 18: the closing logo.
        if (g_exitState.closingLogo && MainViewIsUp()) {
            // Judged again from outcome.code rather than taken from colour, which was chosen
            // before the disks were finished.
            const bool ok = ExitColour(outcome.code) == kExitColourOk;
            PagerState pager;
            pager.Init(0, 1, ok ? kExitColourOk : kExitColourError);
            PagedPrint(pager, MsgToken(ok ? kMsgSuccessLogo : kMsgErrorLogo));
        }
    }

    // 19: the main view's attribute, the debug log.
    g_mainView.m_messageAttribute = uint8_t(g_mainView.m_defaultAttribute & 0xFF);
    CloseDebugLog();

    // 20: reboot or power-off.
    if (g_exitHooks.endRequest != nullptr)
        g_exitHooks.endRequest();

    // 21: the last screen.
    if (g_screenFileFlag != 0 && g_consoleInitialised != 0)
        SaveScreenAsHtml(kRegionHtmlDump);
    else
        WaitForKey(602);

    // 23: the exit reason for a person. Without a catalogue (it could not
    // be read) the reason still shows, in the catalogue's English words.
    if (outcome.code != 0) {
        // A lookup that gives kMsgNotFound means the catalogue's texts cannot be used, so the
        // folder note and contact text are left out and the built-in line, cut to 80 characters of
        // reason, is used.
        const bool catalogue = GetMessageTextByNumber(kMsgExitReason) != kMsgNotFound;
        if (catalogue)
            outcome.stderrText += PrintProgramFolder(false);
        CMsgString reason;
        if (catalogue)
            reason.Format(MsgToken(kMsgExitReason), text);
        else
            reason.Format("\n--Exit reason:'%.80s'\n\n", text);
        // The reason is still engine text and needs converting here; PrintProgramFolder(false)
        // returns UTF-8 already and is appended as it is.
        outcome.stderrText += ViewTextToUtf8(reason.Str());
        if (catalogue)
            outcome.stderrText += ViewTextToUtf8(GetMessageTextByNumber(kMsgExitReasonContact));
        outcome.stderrText += "Zantorium Team\n";
    }

    // 24: the autorun policy and the pass's objects.
    if (g_exitHooks.setAutoRunPolicy != nullptr)
        g_exitHooks.setAutoRunPolicy(2);
    if (g_exitHooks.releaseSessionObjects != nullptr)
        g_exitHooks.releaseSessionObjects();
    return outcome;
}

void FinishProcess(const ExitOutcome& outcome)
{
    // The console must be closed before the gathered lines are written, so that they land on the
    // normal terminal.
    if (g_consoleInitialised != 0)
        ConsClose();
    platform::RestoreTerminalNow();
    std::fflush(nullptr);
    if (!outcome.stdoutText.empty())
        std::fwrite(outcome.stdoutText.data(), 1, outcome.stdoutText.size(), stdout);
    if (!outcome.stderrText.empty())
        std::fwrite(outcome.stderrText.data(), 1, outcome.stderrText.size(), stderr);
    // _exit does not flush stdio buffers, so without this call the lines just written could be
    // lost. It also skips atexit handlers and static destructors.
    std::fflush(nullptr);
    ::_exit(outcome.code);
}

void ExitProgram(uint32_t errorlevel, const std::string& exitText)
{
    // With false, newPass stays clear, so the outcome is always a finished exit.
    FinishProcess(RunExitSteps(errorlevel, exitText, false));
}

int ExitProgramOrNewPass(uint32_t errorlevel, const std::string& exitText)
{
    const ExitOutcome outcome = RunExitSteps(errorlevel, exitText, true);
    // The only way back to the caller; FinishProcess does not return, so no value is needed after
    // it.
    if (outcome.newPass)
        return int(kExitLinkNewPass);
    FinishProcess(outcome);
}

void ExitAtOnce(int code)
{
    // Goes straight to the terminal restore without ConsClose and runs no hooks, so it does not
    // depend on the engine's state.
    platform::RestoreTerminalNow();
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(code & 0xFF);
}
