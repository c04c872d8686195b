// The main frame: a small window, minimised at the top of the screen, that
// hosts the function menu and the task dialogs and receives their commands.
// It is the menu loop's host: it shows the windows the loop asks for, keeps
// the loop's posted commands in order and ends the program when told to.
#pragma once

#include <deque>
#include <string>
#include <vector>

#include <sys/types.h>

#include "frontend/core/function_menu.h"
#include "frontend/ui/wx_include.h"

class CFunctionMenuDlg;

// The exit code the program ends with (set when the frame is told to quit).
extern int g_frontEndExitCode;

class CMainFrame : public wxFrame, public CMenuHost
{
public:
    CMainFrame(const std::string& commandLineArgument);
    ~CMainFrame() override;

    // Places and shows the frame and posts the function menu.
    void Start();
    int ExitCode() const { return m_exitCode; }

    // CMenuHost
    void ShowFunctionMenu(CMenuLoop& loop) override;
    void CloseFunctionMenu() override;
    void RunTask(uint16_t command) override;
    void StartEngineInteractive() override;
    void PostCommand(uint16_t command) override;
    void PostQuit(int exitCode) override;
    int ShowMessage(const std::string& text, const std::string& caption, unsigned flags) override;
    bool IsAdministrator() override;
    void OpenPage(const std::string& target) override;
    void RegisterFileAssociation() override;
    void ToolbarButtonHidden(uint16_t command, bool hidden) override;
    void MenuChanged() override;

private:
    void DrainPosted();
    void OnMenuCommand(wxCommandEvent& event);
    void OnAbout(wxCommandEvent& event);
    void OnCloseWindow(wxCloseEvent& event);
    void OnReapTimer(wxTimerEvent& event);
    void RebuildToolbar();

    CMenuLoop m_loop;
    std::deque<uint16_t> m_posted;
    unsigned m_depth = 0;          // frame commands on the stack
    bool m_quitting = false;
    int m_exitCode = 0;
    CFunctionMenuDlg* m_menu = nullptr;
    wxToolBar* m_toolbar = nullptr;
    std::vector<pid_t> m_helpers;  // started programs not yet reaped
    wxTimer m_reapTimer;
};
