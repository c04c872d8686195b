// The function menu: the home screen with its five function buttons, the
// three smaller ones, the hint box and the picture button. Everything it
// decides comes from the menu loop (frontend/core/function_menu.h); the window
// passes the pointer and the clicks on and paints what the loop's hover state
// says.
#pragma once

#include <array>
#include <memory>

#include "frontend/core/function_menu.h"
#include "frontend/ui/hint_box.h"
#include "frontend/ui/test_script.h"
#include "frontend/ui/wx_include.h"

// The yellow arrow in its dark red frame.
class CPictureButton : public wxPanel
{
public:
    CPictureButton(wxWindow* parent, const wxPoint& position);

private:
    void OnPaint(wxPaintEvent& event);
};

class CFunctionMenuDlg : public wxDialog
{
public:
    explicit CFunctionMenuDlg(CMenuLoop& loop);
    ~CFunctionMenuDlg() override;

    // Paints what the loop's hover state says now.
    void ShowHoverState();
    // Ends the dialog after the event in hand.
    void EndMenu();

private:
    void OnButton(wxCommandEvent& event);
    void OnEnterButton(wxMouseEvent& event);
    void OnCloseWindow(wxCloseEvent& event);
    void OnCancel(wxCommandEvent& event);
    bool PerformTestAction(const TestAction& action);

    CMenuLoop& m_loop;
    std::array<wxButton*, kFunctionButtonCount> m_buttons{};
    CHintBox* m_hintBox = nullptr;
    CPictureButton* m_picture = nullptr;
    std::unique_ptr<CScriptPlayer> m_player;
};
