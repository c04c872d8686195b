/*
 * Builds the home screen from the button table and passes its events to the menu loop as plain
 * ids. The handlers decide nothing themselves: the loop changes its hover state or asks to close,
 * and the frame then calls ShowHoverState or EndMenu on this dialog. ShowHoverState copies that
 * state into the hint box, the picture and the last button, so it needs all of them to exist.
 * Under test a script player drives the same loop calls through PerformTestAction.
 */
#include "frontend/ui/function_menu_dlg.h"

#include <cstdlib>

#include "frontend/core/frame_layout.h"
#include "frontend/ui/wizard_dialog.h"

namespace
{

constexpr int kPictureSize = 32;

wxRect ToWxRect(const LayoutRect& rect)
{
    return wxRect(rect.left, rect.top, rect.Width(), rect.Height());
}

// Where the dialog's items lie (client coordinates).
const LayoutRect kFunctionGroup{10, 6, 610, 200};
const LayoutRect kExtraGroup{470, 205, 610, 385};
const LayoutRect kHintArea{130, 210, 460, 440};

}  // namespace

CPictureButton::CPictureButton(wxWindow* parent, const wxPoint& position)
    : wxPanel(parent, wxID_ANY, position, wxSize(kPictureSize, kPictureSize))
{
    // wxAutoBufferedPaintDC requires this style. Nothing is erased beforehand, so OnPaint has to
    // fill the whole area itself.
    SetBackgroundStyle(wxBG_STYLE_PAINT);
    Bind(wxEVT_PAINT, &CPictureButton::OnPaint, this);
}

void CPictureButton::OnPaint(wxPaintEvent&)
{
    wxAutoBufferedPaintDC dc(this);
    wxRect rect = GetClientRect();
    dc.SetBackground(wxBrush(wxColour(192, 192, 192)));
    dc.Clear();
    dc.SetPen(wxPen(wxColour(128, 0, 0), 2));
    dc.SetBrush(wxBrush(wxColour(192, 192, 192)));
    // The 2-pixel pen is centred on the outline, so shrinking by 1 keeps the frame from being cut
    // off at the panel's edge.
    dc.DrawRoundedRectangle(rect.Deflate(1), 6);
    // An arrow pointing right.
    const int w = rect.GetWidth();
    const int h = rect.GetHeight();
    // Seven corners, clockwise from the shaft's upper left. In a 32-pixel square the shaft runs
    // from (5,10) to (16,21) and the head from (16,5) through the tip (26,16) to (16,26).
    const wxPoint arrow[] = {{w / 6, h / 3},         {w / 2, h / 3},         {w / 2, h / 6},
                             {w * 5 / 6, h / 2},     {w / 2, h * 5 / 6},     {w / 2, h * 2 / 3},
                             {w / 6, h * 2 / 3}};
    dc.SetPen(wxPen(wxColour(128, 96, 0), 1));
    dc.SetBrush(wxBrush(wxColour(255, 230, 0)));
    dc.DrawPolygon(static_cast<int>(sizeof arrow / sizeof arrow[0]), arrow);
}

// Without wxDIALOG_NO_PARENT the toolkit would make the top window the parent of a dialog created
// with nullptr, tying the menu to a frame that may be iconized.
CFunctionMenuDlg::CFunctionMenuDlg(CMenuLoop& loop)
    : wxDialog(nullptr, wxID_ANY, ToWx(kFunctionMenuTitle), wxDefaultPosition,
               wxSize(kFunctionMenuWidth, kFunctionMenuHeight), wxDEFAULT_DIALOG_STYLE | wxDIALOG_NO_PARENT),
      m_loop(loop)
{
    SetBackgroundColour(wxColour(192, 192, 192));
    SetForegroundColour(wxColour(0, 0, 128));
    const wxSize screen = wxGetDisplaySize();
    const WindowPlacement placement = FunctionMenuPlacement(screen.GetWidth(), screen.GetHeight());
    if (placement.move)
        SetSize(placement.x, placement.y, placement.width, placement.height);
    else
        Centre();

    new wxStaticBox(this, wxID_ANY, ToWx(kFunctionGroupCaption), ToWxRect(kFunctionGroup).GetPosition(),
                    ToWxRect(kFunctionGroup).GetSize());
    new wxStaticBox(this, wxID_ANY, wxString(), ToWxRect(kExtraGroup).GetPosition(),
                    ToWxRect(kExtraGroup).GetSize());
    const auto functionRects = FunctionButtonRects(kFunctionGroup);
    const auto extraRects = ExtraButtonRects(kExtraGroup);
    for (unsigned i = 0; i < kFunctionButtonCount; ++i)
    {
        const FunctionButtonInfo& info = kFunctionButtons[i];
        // The table's first five entries go to the function group and the rest to the extra group:
        // entry 5 takes extraRects[0], entry 7 extraRects[2].
        const wxRect rect = i < 5 ? ToWxRect(functionRects[i]) : ToWxRect(extraRects[i - 5]);
        wxButton* button = new wxButton(this, info.id, ToWx(info.caption), rect.GetPosition(), rect.GetSize());
        button->SetToolTip(ToWx(info.tooltip));
        // Mouse events do not travel up to the parent window, so each button needs its own
        // binding; the clicks below are command events and can be caught at the dialog.
        button->Bind(wxEVT_ENTER_WINDOW, &CFunctionMenuDlg::OnEnterButton, this);
        m_buttons[i] = button;
    }
    // Binds a whole id range, so the ids of the function buttons have to lie between these two.
    Bind(wxEVT_BUTTON, &CFunctionMenuDlg::OnButton, this, kButtonSystemBackup, kButtonUpdate);
    Bind(wxEVT_BUTTON, &CFunctionMenuDlg::OnCancel, this, wxID_CANCEL);
    Bind(wxEVT_CLOSE_WINDOW, &CFunctionMenuDlg::OnCloseWindow, this);

    m_hintBox = new CHintBox(this, ToWxRect(kHintArea).GetPosition(), ToWxRect(kHintArea).GetSize());
    m_picture = new CPictureButton(this, wxPoint(kPictureOtherX, kPictureOtherY));
    m_picture->SetToolTip(ToWx(kYellowArrowHint));
    // Must follow the creation of the buttons, the hint box and the picture, since it uses all
    // three.
    ShowHoverState();
    PushFrontDialog(this);

    if (CTestScript::Instance().Active())
    {
        // The callback holds `this`; the dialog owns the player, so the two end together.
        m_player = std::make_unique<CScriptPlayer>([this](const TestAction& action) { return PerformTestAction(action); });
        m_player->Play();
    }
}

CFunctionMenuDlg::~CFunctionMenuDlg()
{
    PopFrontDialog(this);
}

void CFunctionMenuDlg::ShowHoverState()
{
    CMenuHover& hover = m_loop.Hover();
    const MenuColour colour = hover.FrameColourForPaint();
    m_hintBox->SetFrameColour(wxColour(colour.red, colour.green, colour.blue));
    m_hintBox->SetHint(hover.hintText);
    // Uses the id's distance from the first button as the index, which holds only while
    // kFunctionButtons lists its ids in ascending order without gaps.
    m_buttons[kButtonUpdate - kButtonSystemBackup]->Show(!hover.updateHidden);
    m_picture->Move(hover.pictureX, hover.pictureY);
    m_picture->Show(hover.pictureShown);
    if (hover.pictureShown)
        m_picture->Raise();
    m_picture->Refresh();
    m_hintBox->Refresh();
}

// EndModal is only valid while the modal loop runs, hence the check. The return code carries no
// meaning: ShowFunctionMenu ignores it.
void CFunctionMenuDlg::EndMenu()
{
    if (IsModal())
        EndModal(wxID_CANCEL);
}

void CFunctionMenuDlg::OnButton(wxCommandEvent& event)
{
    m_loop.MenuClick(static_cast<uint16_t>(event.GetId()));
}

void CFunctionMenuDlg::OnEnterButton(wxMouseEvent& event)
{
    if (const wxWindow* window = dynamic_cast<wxWindow*>(event.GetEventObject()))
        m_loop.MenuHover(static_cast<uint16_t>(window->GetId()));
    // Lets the native button see the event too, for its own hover drawing.
    event.Skip();
}

// The event is not skipped, so the dialog's default handling does not close it; the loop decides.
void CFunctionMenuDlg::OnCancel(wxCommandEvent&)
{
    m_loop.MenuCancel();
}

// Vetoed because the dialog lives on the stack of ShowFunctionMenu and is meant to end through
// EndMenu.
void CFunctionMenuDlg::OnCloseWindow(wxCloseEvent& event)
{
    m_loop.MenuCancel();
    if (event.CanVeto())
        event.Veto();
}

bool CFunctionMenuDlg::PerformTestAction(const TestAction& action)
{
    // A missing or non-numeric argument gives 0, which does no harm for "cancel", as it takes no
    // id.
    const uint16_t id = static_cast<uint16_t>(std::strtoul(action.argument.c_str(), nullptr, 10));
    if (action.verb == "hover")
    {
        m_loop.MenuHover(id);
        return false;
    }
    if (action.verb == "click")
    {
        m_loop.MenuClick(id);
        return true;
    }
    if (action.verb == "cancel")
    {
        m_loop.MenuCancel();
        return true;
    }
    CTestScript::Instance().Log("ignored " + action.verb + " in the function menu");
    return false;
}
