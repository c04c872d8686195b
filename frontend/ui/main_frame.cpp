/*
 * Runs the program's commands one after another and carries out what the menu loop asks for.
 * PostCommand queues a command, DrainPosted hands it to the loop's FrameCommand, and the loop
 * calls back into the host methods here to show the menu, run a task or quit. m_depth tells that a
 * command is on the stack, m_quitting that no further one may start. Programs started on the side
 * are remembered by pid and collected by a timer.
 */
#include "frontend/ui/main_frame.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "frontend/core/engine_run.h"
#include "frontend/core/frame_layout.h"
#include "frontend/core/program_paths.h"
#include "frontend/core/system_helpers.h"
#include "frontend/ui/disk_list_dlg.h"
#include "frontend/ui/function_menu_dlg.h"
#include "frontend/ui/test_script.h"
#include "frontend/ui/wizard_dialog.h"

int g_frontEndExitCode = 0;

namespace
{

// The toolkit's ids of the frame's menu items and toolbar buttons (its ids
// stop below 0x7FFF, the commands lie above).
constexpr int kMenuIdFunctionMenu = wxID_HIGHEST + 1;
constexpr int kMenuIdSystemBackup = wxID_HIGHEST + 2;
constexpr int kToolIdFirst = wxID_HIGHEST + 10;

// The status and tooltip texts of the toolbar's commands.
const char* ToolbarText(uint16_t command)
{
    switch (command)
    {
    case kCmdSystemBackup:
        return "Systemsicherung";
    case kCmdRestore:
        return "R\xC3\xBC" "cksicherung";
    case kCmdDiskClone:
        return "Festplattenklone";
    case kCmdMoreFunctions:
        return "mehr Funktionen";
    default:
        // Also the text for any command without a case of its own.
        return "Programm verlassen";
    }
}

// The box of a task that this version does not have yet.
void ShowTaskNotBuilt(const std::string& task, const std::string& detail)
{
    ShowBox(task + " ist in dieser Version von Vandrel noch nicht verf\xC3\xBCgbar." + detail +
                "\r\n\r\nSie kehren zum Funktionsmen\xC3\xBC zur\xC3\xBC" "ck.",
            "Vandrel - " + task, kMbOk | kMbIconInformation);
}

}  // namespace

// The loop receives g_appFolder here, so InitProgramPaths has to run before the frame is created.
// m_loop must also be ready before the body calls RebuildToolbar, which asks it for the hide
// states.
CMainFrame::CMainFrame(const std::string& commandLineArgument)
    : wxFrame(nullptr, wxID_ANY, ToWx(kFrameTitle)),
      m_loop(*this, commandLineArgument, g_appFolder),
      m_reapTimer(this)
{
    wxMenu* help = new wxMenu;
    help->Append(wxID_ABOUT, ToWx("Inf&o \xC3\xBC" "ber Vandrel..."));
    help->Append(kMenuIdFunctionMenu, ToWx("&Funktionsmen\xC3\xBC..."));
    help->Append(kMenuIdSystemBackup, ToWx("&Systembackup"));
    wxMenuBar* bar = new wxMenuBar;
    bar->Append(help, "&?");
    SetMenuBar(bar);
    Bind(wxEVT_MENU, &CMainFrame::OnAbout, this, wxID_ABOUT);
    Bind(wxEVT_MENU, &CMainFrame::OnMenuCommand, this, kMenuIdFunctionMenu);
    Bind(wxEVT_MENU, &CMainFrame::OnMenuCommand, this, kMenuIdSystemBackup);
    Bind(wxEVT_CLOSE_WINDOW, &CMainFrame::OnCloseWindow, this);
    Bind(wxEVT_TIMER, &CMainFrame::OnReapTimer, this);

    // The toolbar is built but never shown; its buttons still follow every
    // command's hide states.
    m_toolbar = CreateToolBar(wxTB_FLAT | wxTB_TEXT | wxTB_NOICONS);
    RebuildToolbar();
    m_toolbar->Hide();
    CreateStatusBar();
    SetStatusText(ToWx(kFrameTitle));
}

CMainFrame::~CMainFrame()
{
    m_reapTimer.Stop();
}

void CMainFrame::Start()
{
    const wxSize screen = wxGetDisplaySize();
    const WindowPlacement placement = MainFramePlacement(screen.GetWidth(), screen.GetHeight(), kShowNormal);
    if (placement.move)
        SetSize(placement.x, placement.y, placement.width, placement.height);
    CTestScript::Instance().Log("frame " + std::to_string(placement.x) + " " + std::to_string(placement.y) + " " +
                                std::to_string(placement.width) + " " + std::to_string(placement.height) + " " +
                                std::to_string(placement.showCommand));
    // Iconized before it is shown, so that it does not first appear at normal size, and shown
    // without taking the focus.
    if (placement.showCommand == kShowMinNoActive)
    {
        Iconize(true);
        ShowWithoutActivating();
    }
    else
    {
        Show();
    }
    m_loop.Start();
}

void CMainFrame::RebuildToolbar()
{
    if (m_toolbar == nullptr)
        return;
    m_toolbar->ClearTools();
    for (size_t i = 0; i < kToolbarCommands.size(); ++i)
    {
        const uint16_t command = kToolbarCommands[i];
        // A hidden command is skipped but still uses up its index, so tool ids stay fixed: with
        // the first command hidden, the second still has kToolIdFirst + 1.
        if (m_loop.Toolbar().IsHidden(command))
            continue;
        const wxString text = ToWx(ToolbarText(command));
        m_toolbar->AddTool(kToolIdFirst + static_cast<int>(i), text, wxNullBitmap, text);
    }
    // The toolkit lays out newly added tools only on Realize.
    m_toolbar->Realize();
}

// ---- CMenuHost ---------------------------------------------------------------

void CMainFrame::ShowFunctionMenu(CMenuLoop& loop)
{
    CTestScript::Instance().Log("menu " + std::to_string(loop.MenuOpenings()));
    CFunctionMenuDlg menu(loop);
    // Points to a stack object, so it is set only around ShowModal. MenuChanged and
    // CloseFunctionMenu find null at other times, including while the dialog is being constructed,
    // and then do nothing.
    m_menu = &menu;
    // Blocks in a nested event loop. Commands posted meanwhile stay queued while the command that
    // opened the menu is still on the stack.
    menu.ShowModal();
    m_menu = nullptr;
}

void CMainFrame::CloseFunctionMenu()
{
    // Only asks the modal loop to end; the dialog is gone once ShowFunctionMenu has returned.
    if (m_menu != nullptr)
        m_menu->EndMenu();
}

void CMainFrame::RunTask(uint16_t command)
{
    CTestScript::Instance().Log("task " + std::to_string(command));
    switch (command)
    {
    case kCmdSystemBackup:
    case kCmdPartitionBackup:
    {
        // Both backup commands share this dialog; the flag is true only for the partition backup.
        CDiskListDlg dialog(command == kCmdPartitionBackup);
        dialog.ShowModal();
        break;
    }
    case kCmdRestore:
        ShowTaskNotBuilt("Die R\xC3\xBC" "cksicherung",
                         g_commandLineImage.empty() ? std::string()
                                                    : "\r\n\r\nSicherungsdatei: " + g_commandLineImage);
        // The image from the command line counts for one restore only; a second one in the same
        // run names no file.
        g_commandLineImage.clear();
        break;
    case kCmdDiskClone:
        ShowTaskNotBuilt("Das Kopieren einer Festplatte (Festplattenklone)", std::string());
        break;
    default:
        break;
    }
}

void CMainFrame::StartEngineInteractive()
{
    const std::string engine = g_appFolder + kEngineFileName;
    if (CheckFilePresent(engine))
        return;
    const CEngineSystemFacts facts = EngineSystemFacts();
    // The engine's menus need a terminal, so without one the start ends here with a message.
    if (facts.terminal.empty())
    {
        ShowBox("Die Men\xC3\xBCs von Zantorium laufen in einem Terminal. Es wurde keines gefunden "
                "($TERMINAL, x-terminal-emulator oder xterm).",
                "Vandrel - mehr Funktionen", kMbOk | kMbIconWarning);
        return;
    }
    // Root is added to the engine's launch first, and the result is then turned into the plan to
    // spawn, which takes the system facts into account.
    const CSpawnPlan plan = BuildSpawnPlan(WithRootWhenNeeded(EngineInteractiveLaunch('G')), facts);
    pid_t pid = 0;
    if (SpawnPlan(plan, pid) == 0 && pid > 0)
    {
        // The frame does not wait for the program. The pid is kept so that OnReapTimer can collect
        // its exit status; otherwise the ended child would remain as a zombie.
        m_helpers.push_back(pid);
        // One timer serves all helpers. It is not restarted while running, since that would begin
        // the 5 seconds anew.
        if (!m_reapTimer.IsRunning())
            m_reapTimer.Start(5000);
    }
    else
    {
        ShowBox("Zantorium konnte nicht gestartet werden.", "Vandrel - mehr Funktionen", kMbOk | kMbIconError);
    }
}

// Returns before the command runs, even when called from within another command, so the caller can
// finish first.
void CMainFrame::PostCommand(uint16_t command)
{
    m_posted.push_back(command);
    CallAfter(&CMainFrame::DrainPosted);
}

void CMainFrame::DrainPosted()
{
    // A command posted while another one runs (its dialog's event loop is
    // running) waits until that command has returned: commands never nest.
    if (m_depth > 0)
        return;
    // Also picks up what a running command posts: if A posts B, B runs here after A returns, and
    // B's own deferred call then finds the queue empty. Once quitting, the remaining commands are
    // dropped.
    while (!m_posted.empty() && !m_quitting)
    {
        const uint16_t command = m_posted.front();
        m_posted.pop_front();
        ++m_depth;
        m_loop.FrameCommand(command);
        --m_depth;
    }
}

void CMainFrame::PostQuit(int exitCode)
{
    // The first call wins; a later one cannot change the exit code.
    if (m_quitting)
        return;
    m_quitting = true;
    m_exitCode = exitCode;
    // The global outlives the frame, so CFrontEndApp::OnRun can still return it after the frame is
    // destroyed.
    g_frontEndExitCode = exitCode;
    CTestScript::Instance().Log("quit " + std::to_string(exitCode));
    // Deferred because the call may come from inside FrameCommand, and the loop running there is a
    // member of this frame.
    CallAfter([this]() { Destroy(); });
}

int CMainFrame::ShowMessage(const std::string& text, const std::string& caption, unsigned flags)
{
    return ShowBox(text, caption, flags);
}

bool CMainFrame::IsAdministrator()
{
    // The :: picks the free function; without it the method would call itself.
    return ::IsAdministrator();
}

void CMainFrame::OpenPage(const std::string& target)
{
    CTestScript::Instance().Log("page " + target);
    OpenWithDesktop(target);
}

void CMainFrame::RegisterFileAssociation()
{
    // The result is only logged; the user sees no message about it.
    const int result = ::RegisterFileAssociation(UserDataHome(), g_appFolder + g_appFileName);
    CTestScript::Instance().Log("association " + std::to_string(result));
}

// The arguments are not needed, since the rebuild reads every hide state from the loop again.
void CMainFrame::ToolbarButtonHidden(uint16_t, bool)
{
    RebuildToolbar();
}

void CMainFrame::MenuChanged()
{
    // Without an open menu nothing is lost: the next dialog reads the hover state in its
    // constructor.
    if (m_menu != nullptr)
        m_menu->ShowHoverState();
}

// ---- Events --------------------------------------------------------------------

void CMainFrame::OnMenuCommand(wxCommandEvent& event)
{
    // Menu items take the same queue as the loop's own commands, so they too wait for a running
    // one. Only two ids are bound here, so the other one is the system backup.
    PostCommand(event.GetId() == kMenuIdFunctionMenu ? kCmdFunctionMenu : kCmdAppSystemBackup);
}

void CMainFrame::OnAbout(wxCommandEvent&)
{
    ShowBox("Vandrel Version 5X", "Info \xC3\xBC" "ber Vandrel", kMbOk | kMbIconInformation);
}

void CMainFrame::OnCloseWindow(wxCloseEvent& event)
{
    // Closing the frame while a dialog runs waits for that dialog.
    if (m_depth > 0 && event.CanVeto())
    {
        event.Veto();
        return;
    }
    // Stops DrainPosted and makes a later PostQuit return at once. This path sets no exit code, so
    // g_frontEndExitCode keeps its value, initially 0.
    m_quitting = true;
    Destroy();
}

void CMainFrame::OnReapTimer(wxTimerEvent&)
{
    m_helpers.erase(std::remove_if(m_helpers.begin(), m_helpers.end(),
                                   [](pid_t pid) {
                                       int status = 0;
                                       // WNOHANG keeps the window from blocking. 0 means the child
                                       // still runs and stays listed; its pid (ended) or -1 (no
                                       // such child) removes the entry.
                                       return waitpid(pid, &status, WNOHANG) != 0;
                                   }),
                    m_helpers.end());
    // StartEngineInteractive starts the timer again with the next helper.
    if (m_helpers.empty())
        m_reapTimer.Stop();
}
