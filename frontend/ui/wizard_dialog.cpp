/*
 * Runs an engine job behind a modal dialog and keeps the list of open dialogs that gives message
 * boxes their parent. A derived dialog calls StartEngine, which launches the run and starts the
 * timer. Timer ticks carry progress and text from the run into the controls; when the run is over,
 * the tick either ends the dialog or calls the derived class's OnEngineRunEnded. The cancel
 * button, the close box and the disk management path meet in CancelWizard, whose m_endAfterRun
 * flag tells that last tick which of the two to do.
 */
#include "frontend/ui/wizard_dialog.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "frontend/core/function_menu.h"
#include "frontend/core/program_paths.h"
#include "platform/result_file.h"
#include "frontend/core/string_helpers.h"
#include "frontend/core/system_helpers.h"
#include "frontend/ui/test_script.h"

namespace
{

// Our dialogs that are open, the front one last.
std::vector<wxWindow*> g_openDialogs;

void ShowMissingFile(const std::string& path)
{
    std::string text;
    FormatString(text,
                 "Datei %s wurde nicht gefunden\r\nBitte kopieren Sie diese fehlende Datei!\r\n"
                 "(Hinweis: siehe Installationsmedien)\r\n",
                 path.c_str());
    MsgBox(text, "Zantorium wurde nicht gefunden", kMbOk);
}

}  // namespace

bool CheckFilePresent(const std::string& path)
{
    // Asks for execute permission, so the box also appears for a file that exists but may not be
    // executed.
    if (access(path.c_str(), X_OK) == 0)
        return false;
    ShowMissingFile(path);
    return true;
}

wxWindow* FrontDialog()
{
    return g_openDialogs.empty() ? nullptr : g_openDialogs.back();
}

void PushFrontDialog(wxWindow* dialog)
{
    g_openDialogs.push_back(dialog);
}

void PopFrontDialog(wxWindow* dialog)
{
    // Removes by value rather than popping the last entry, so dialogs may close in any order: with
    // A, B, C open, closing B leaves A, C and C stays in front. A pointer that is not in the list
    // changes nothing.
    g_openDialogs.erase(std::remove(g_openDialogs.begin(), g_openDialogs.end(), dialog), g_openDialogs.end());
}

int ShowBox(const std::string& text, const std::string& caption, unsigned flags)
{
    // The low four bits choose the buttons and the next four the icon, so 0x34 splits into 4 and
    // 0x30. The topmost flag is tested separately.
    const unsigned buttons = flags & 0xF;
    // A scripted run must not stop at a modal box. Yes or OK is returned, so questions are
    // answered with consent, and line breaks become spaces to keep each box on one log line.
    if (CTestScript::Instance().Active())
    {
        std::string line = "box " + caption + " | " + text;
        std::replace(line.begin(), line.end(), '\r', ' ');
        std::replace(line.begin(), line.end(), '\n', ' ');
        CTestScript::Instance().Log(line);
        if (buttons == kMbYesNo || buttons == kMbYesNoCancel)
            return kIdYes;
        return kIdOk;
    }
    long style = wxCENTRE;
    switch (buttons)
    {
    case kMbOkCancel:
        style |= wxOK | wxCANCEL;
        break;
    case kMbYesNo:
        style |= wxYES_NO;
        break;
    case kMbYesNoCancel:
        style |= wxYES_NO | wxCANCEL;
        break;
    default:
        style |= wxOK;
        break;
    }
    switch (flags & 0xF0)
    {
    case kMbIconError:
        style |= wxICON_ERROR;
        break;
    case kMbIconQuestion:
        style |= wxICON_QUESTION;
        break;
    case kMbIconWarning:
        style |= wxICON_WARNING;
        break;
    case kMbIconInformation:
        style |= wxICON_INFORMATION;
        break;
    default:
        break;
    }
    if ((flags & kMbTopMost) != 0)
        style |= wxSTAY_ON_TOP;
    std::string shown = text;
    ReplaceAll(shown, "\r\n", "\n");
    wxMessageDialog box(FrontDialog(), ToWx(shown), ToWx(caption), style);
    switch (box.ShowModal())
    {
    case wxID_OK:
        return kIdOk;
    case wxID_YES:
        return kIdYes;
    case wxID_NO:
        return kIdNo;
    // Any result not named above counts as cancel, so callers see four values at most.
    default:
        return kIdCancel;
    }
}

// The null parent together with wxDIALOG_NO_PARENT keeps the toolkit from choosing a parent window
// itself. The dialog enters the open list at the end of construction and leaves it in the
// destructor, so FrontDialog does not return a destroyed window.
CWizardDialog::CWizardDialog(const wxString& title, const wxSize& size)
    : wxDialog(nullptr, wxID_ANY, title, wxDefaultPosition, size,
               wxDEFAULT_DIALOG_STYLE | wxDIALOG_NO_PARENT),
      m_readyTimer(this)
{
    SetBackgroundColour(wxColour(192, 192, 192));
    Centre();
    Bind(wxEVT_TIMER, &CWizardDialog::OnTimer, this);
    Bind(wxEVT_CLOSE_WINDOW, &CWizardDialog::OnCloseWindow, this);
    Bind(wxEVT_BUTTON, &CWizardDialog::OnCancelButton, this, wxID_CANCEL);
    PushFrontDialog(this);
}

CWizardDialog::~CWizardDialog()
{
    KillReadyTimer();
    PopFrontDialog(this);
}

CEngineLaunch WithRootWhenNeeded(CEngineLaunch launch)
{
    const char* disks = std::getenv("ZT_DISKS");
    // The null test comes first, so an unset variable asks for root without reaching
    // ZtDisksNamesOnlyImages.
    launch.needsRoot = disks == nullptr || !ZtDisksNamesOnlyImages(disks);
    return launch;
}

bool CWizardDialog::StartEngine(const CEngineLaunch& launch, int timerId)
{
    // One run at a time: a non-zero m_readyTimerId marks a run whose end has not been handled yet,
    // so callers pass a non-zero timerId. This refusal shows no box.
    if (m_readyTimerId != 0 || m_run.IsPending())
        return false;
    const int result = m_run.Start(launch);
    switch (result)
    {
    case kStartOk:
        break;
    case kStartEngineMissing:
        ShowMissingFile(launch.enginePath.empty() ? g_appFolder + kEngineFileName : launch.enginePath);
        return false;
    case kStartOldResultFile:
    {
        std::string text;
        FormatString(text,
                     "Die alte Ergebnisdatei %s%s konnte nicht gel\xC3\xB6scht werden.\r\n"
                     "Zantorium wird nicht gestartet, damit kein altes Ergebnis als neues gilt.",
                     g_workFolder.c_str(), platform::kReadyFileName);
        MsgBox(text, "Ausf\xC3\xBChrungsfehler", kMbOk | kMbIconError);
        return false;
    }
    case kStartNoWorkFolder:
        MsgBox(kWorkFolderWarning, "Ausf\xC3\xBChrungsfehler", kMbOk | kMbIconError);
        return false;
    default:
    {
        std::string text;
        // strerror(0) would describe success, so EINVAL supplies the text when the run recorded no
        // spawn error.
        FormatString(text, "Zantorium konnte nicht gestartet werden:\r\n%s",
                     std::strerror(m_run.SpawnError() != 0 ? m_run.SpawnError() : EINVAL));
        MsgBox(text, "Ausf\xC3\xBChrungsfehler", kMbOk | kMbIconError);
        return false;
    }
    }
    // Reached only after a successful start, so a refused one leaves the run status, the timer and
    // the progress bar as they were.
    m_runStatus = m_run.RunStatus();
    CTestScript::Instance().Log("engine started " + std::to_string(m_run.ChildPid()));
    m_readyTimerId = timerId;
    m_readyTimer.Start(kEngineTimerMs);
    if (m_progress != nullptr)
        m_progress->SetPosition(0);
    return true;
}

void CWizardDialog::KillReadyTimer()
{
    if (m_readyTimer.IsRunning())
        m_readyTimer.Stop();
    // Clearing the id lets StartEngine accept a new run.
    m_readyTimerId = 0;
}

void CWizardDialog::SetHint(const std::string& text)
{
    if (m_hintBox != nullptr)
        m_hintBox->SetHint(text);
}

// The mode is also read in OnTimer, where any non-zero value passes true to SetDoneColours.
void CWizardDialog::SetPartitionMode(uint8_t mode)
{
    m_wizardMode = mode;
    if (mode != 0)
        m_faceBitmapId = 223;
}

bool CWizardDialog::CheckEngineError()
{
    std::string hint;
    // The leading :: picks the free function, which this member's name would otherwise hide. An
    // empty hint leaves the text already in the hint box.
    const bool success = ::CheckEngineError(m_run.ExitLevel(), hint);
    if (!hint.empty())
        SetHint(hint);
    return success;
}

uint32_t CWizardDialog::PrepareDrives(uint32_t mask)
{
    return ::PrepareDrives(mask, [this](const std::string& hint) {
        SetHint(hint);
        // Repaints at once; otherwise the hint would stay unpainted until the event loop gets
        // control again.
        Update();
    });
}

int CWizardDialog::OnlineHelp(const std::string& page, bool showOnly, const std::string& preface)
{
    if (showOnly)
    {
        SetHint(OnlineHelpShowText(page));
        return 2;
    }
    const int answer = ShowBox(OnlineHelpQuestionText(preface, page), kOnlineHelpQuestionTitle,
                               kMbOkCancel | kMbTopMost | kMbSetForeground);
    if (answer == kIdOk)
        OpenHelpPage(page);
    Refresh();
    return answer;
}

void CWizardDialog::OpenUpdatePage(const std::string& page, bool show)
{
    if (show)
        SetHint(UpdatePageText(page));
}

void CWizardDialog::OnDiskManagement()
{
    g_nextAction = kNextActionTask;
    // Non-zero means that no disk manager was started, and the dialog then stays open.
    if (StartDiskManagement() != 0)
    {
        ShowBox("Es ist kein Programm zur Datentr\xC3\xA4gerverwaltung installiert (gnome-disks oder gparted).",
                "Vandrel", kMbOk | kMbIconInformation);
        return;
    }
    CancelWizard();
}

void CWizardDialog::OnTimer(wxTimerEvent&)
{
    const EEngineRunState state = m_run.Tick();
    if (m_run.ProgressChanged() && m_progress != nullptr)
    {
        // One value can change the colours, the bar or both. Only its low byte is a position:
        // 0x132 would set the bar to 0x32, which is 50.
        const uint32_t value = m_run.Progress();
        if (ProgressChangesColour(value))
            m_progress->SetDoneColours(m_wizardMode != 0);
        if (ProgressMovesBar(value))
            m_progress->SetPosition(value & 0xFF);
    }
    // Comes before the Running test, so text delivered with the last tick is still shown.
    if (!m_run.StatusText().empty())
        SetHint(EngineTextToDisplay(m_run.StatusText()));
    if (state == EEngineRunState::Running)
        return;
    // Must precede OnEngineRunEnded: StartEngine refuses while the timer id is set, so a derived
    // dialog could not start a following run from there.
    KillReadyTimer();
    m_runStatus = m_run.RunStatus();
    CTestScript::Instance().Log(std::string("engine ended ") +
                                (state == EEngineRunState::Finished ? "finished " : "failed ") +
                                std::to_string(m_runStatus));
    if (m_endAfterRun)
    {
        // A cancel waited for the engine to end.
        if (IsModal())
            EndModal(wxID_CANCEL);
        return;
    }
    OnEngineRunEnded(state);
}

void CWizardDialog::CancelWizard()
{
    // A cancel is already under way, so the request is not sent to the engine twice.
    if (m_endAfterRun)
        return;
    if (!m_run.IsPending())
    {
        // Cancelled before anything ran; after a run its outcome stays.
        if (m_run.State() == EEngineRunState::Idle)
        {
            m_run.Cancel();
            m_runStatus = kRunStatusCancelled;
        }
        if (IsModal())
            EndModal(wxID_CANCEL);
        return;
    }
    // The dialog stays open from here until OnTimer sees the run leave Running and finds this
    // flag. The close box still leads to this method after the button is disabled, and then
    // returns at the first test.
    m_endAfterRun = true;
    m_run.Cancel();
    CTestScript::Instance().Log("cancel requested");
    SetHint("Der Abbruch wurde an Zantorium gesendet.\r\nBitte warten, bis Zantorium beendet ist...");
    if (m_cancelButton != nullptr)
        m_cancelButton->Disable();
}

void CWizardDialog::OnCancelButton(wxCommandEvent&)
{
    CancelWizard();
}

void CWizardDialog::OnCloseWindow(wxCloseEvent& event)
{
    // CancelWizard alone decides when the dialog ends. The veto tells the toolkit that the window
    // stays for now, which matters while the engine is still running.
    CancelWizard();
    if (event.CanVeto())
        event.Veto();
}
