// The base of the front-end's task dialogs: the hint box, the progress bar
// and the cancel button, and the engine run behind them. A run is started with
// StartEngine; a 1000 ms timer then ticks the run (frontend/core/engine_run),
// shows the status block's text and progress, and hands the end of the run to
// the dialog (OnEngineRunEnded). Nothing here sleeps: the dialog stays
// responsive while the engine works.
//
// Cancel: with nothing running the dialog ends at once (run status 221);
// while the engine runs, its cancel key goes out as soon as its pid is known
// and the dialog ends only when the engine has ended, so that no engine goes
// on working behind a closed dialog.
#pragma once

#include <memory>
#include <string>

#include "frontend/core/engine_run.h"
#include "frontend/ui/hint_box.h"
#include "frontend/ui/wx_include.h"

class CWizardDialog : public wxDialog
{
public:
    CWizardDialog(const wxString& title, const wxSize& size);
    ~CWizardDialog() override;

    // 255 at construction; 221 after a cancel with nothing running; the
    // engine's exit level after a run.
    uint32_t RunStatus() const { return m_runStatus; }

protected:
    // Starts the engine; true when it runs. A refusal is shown in a box (the
    // engine file missing, an old result file that cannot be deleted, a
    // failed start).
    bool StartEngine(const CEngineLaunch& launch, int timerId);
    bool IsEnginePending() const { return m_run.IsPending(); }
    CEngineRun& Run() { return m_run; }

    // The run has ended: Finished (the result file was read; ExitLevel()) or
    // Failed (the engine is gone without a result file).
    virtual void OnEngineRunEnded(EEngineRunState state) = 0;

    void SetHint(const std::string& text);
    // Partition mode (backup of one partition, restore steps): a non-zero mode
    // also switches the progress face.
    void SetPartitionMode(uint8_t mode);
    // The judgement of the last exit level: true for 0; above 7 the error hint
    // goes into the hint box.
    bool CheckEngineError();
    // Flushes the drives of a job's drive mask, each with its hint; the mask
    // of the flushed drives.
    uint32_t PrepareDrives(uint32_t mask);
    // The online help of `page`: with `showOnly` the hint box names the
    // address (result 2); else the question box with `preface`, and on OK the
    // page (its local copy when there is one) is opened; the box's answer.
    int OnlineHelp(const std::string& page, bool showOnly, const std::string& preface);
    // The update pages: with `show` the hint box names the address.
    void OpenUpdatePage(const std::string& page, bool show);
    // The disk manager of the desktop (when one is installed) instead of this
    // dialog: the dialog ends.
    void OnDiskManagement();
    // Ends the dialog, or, while the engine runs, cancels it and ends the
    // dialog when the engine has ended.
    void CancelWizard();

    uint8_t m_wizardMode = 0;
    uint32_t m_faceBitmapId = 154;
    uint8_t m_compareAfter = 0;
    uint8_t m_copyMode = 2;          // 2 "Turbo", 1 "sicher"
    std::string m_waitHint = kEngineWaitHint;
    uint32_t m_runStatus = kRunStatusNone;
    int m_readyTimerId = 0;
    CHintBox* m_hintBox = nullptr;
    CProgressBar* m_progress = nullptr;
    wxButton* m_cancelButton = nullptr;

private:
    void OnTimer(wxTimerEvent& event);
    void OnCancelButton(wxCommandEvent& event);
    void OnCloseWindow(wxCloseEvent& event);
    void KillReadyTimer();

    CEngineRun m_run;
    wxTimer m_readyTimer;
    bool m_endAfterRun = false;
};

// The launch of an engine run on this system: through pkexec when the disks
// are real devices (ZT_DISKS unset or naming more than image files) and we
// are not root.
CEngineLaunch WithRootWhenNeeded(CEngineLaunch launch);

// True when the file `path` is missing; then a box says so.
bool CheckFilePresent(const std::string& path);

// Shows a message box over the dialog in front (UTF-8 texts, flags and
// results as system_helpers.h numbers them). In test mode the box is logged
// and answered with OK (or the first button) without being shown.
int ShowBox(const std::string& text, const std::string& caption, unsigned flags);

// The dialog in front (the parent of boxes); null when none of ours is open.
wxWindow* FrontDialog();
// Our dialogs enter and leave the list of open dialogs.
void PushFrontDialog(wxWindow* dialog);
void PopFrontDialog(wxWindow* dialog);
