/*
 * Draws the shared panels entirely from stored fields: the setters store a value and request a
 * repaint, and the next paint event draws everything anew. Text goes through DrawWrappedText,
 * which measures and draws with the font already selected in the device context, so the caller has
 * to set the font first.
 */
#include "frontend/ui/hint_box.h"

#include <vector>

namespace
{

// Splits a text into lines that fit `width` pixels: at the text's own line
// breaks, then between words.
std::vector<wxString> WrapLines(wxDC& dc, const std::string& text, int width)
{
    std::vector<wxString> lines;
    wxString all = ToWx(text);
    // The pair goes first; replacing single "\r" before it would turn each "\r\n" into two breaks
    // and add blank lines.
    all.Replace("\r\n", "\n");
    all.Replace("\r", "\n");
    // The '\0' switches off wxSplit's default backslash escape, so a backslash before a separator
    // stays in the text.
    const wxArrayString paragraphs = wxSplit(all, '\n', '\0');
    for (const wxString& paragraph : paragraphs)
    {
        wxString line;
        const wxArrayString words = wxSplit(paragraph, ' ', '\0');
        for (const wxString& word : words)
        {
            const wxString candidate = line.empty() ? word : line + " " + word;
            // With a width of 100, a line of 70 pixels that would grow to 110 is pushed and the
            // word starts the next one. A single word wider than the area is kept whole on its own
            // line, because an empty line is never pushed for it.
            if (!line.empty() && dc.GetTextExtent(candidate).GetWidth() > width)
            {
                lines.push_back(line);
                line = word;
            }
            else
            {
                line = candidate;
            }
        }
        // An empty paragraph still adds an empty line, so blank lines in the text keep their
        // height.
        lines.push_back(line);
    }
    return lines;
}

}  // namespace

void DrawWrappedText(wxDC& dc, const std::string& text, const wxRect& rect)
{
    const std::vector<wxString> lines = WrapLines(dc, text, rect.GetWidth());
    const int lineHeight = dc.GetCharHeight();
    const int total = lineHeight * static_cast<int>(lines.size());
    // Three lines of 15 pixels in a height of 75 start 15 pixels down; text that is too tall
    // starts at the top.
    int y = rect.GetTop() + (total < rect.GetHeight() ? (rect.GetHeight() - total) / 2 : 0);
    for (const wxString& line : lines)
    {
        // GetBottom is the last row inside, hence the + 1. A line that would fit only partly is
        // left out with those after it: in 40 pixels, two lines of 15 are drawn.
        if (y + lineHeight > rect.GetBottom() + 1)
            break;
        dc.DrawText(line, rect.GetLeft(), y);
        y += lineHeight;
    }
}

CHintBox::CHintBox(wxWindow* parent, const wxPoint& position, const wxSize& size)
    : wxPanel(parent, wxID_ANY, position, size, wxFULL_REPAINT_ON_RESIZE)
{
    SetBackgroundStyle(wxBG_STYLE_PAINT);
    Bind(wxEVT_PAINT, &CHintBox::OnPaint, this);
}

void CHintBox::SetHint(const std::string& text)
{
    if (text == m_text)
        return;
    m_text = text;
    Refresh();
}

void CHintBox::SetFrameColour(const wxColour& colour)
{
    if (colour == m_frameColour)
        return;
    m_frameColour = colour;
    Refresh();
}

void CHintBox::OnPaint(wxPaintEvent&)
{
    wxAutoBufferedPaintDC dc(this);
    // The corners outside the rounded frame take the parent's colour.
    dc.SetBackground(wxBrush(GetParent()->GetBackgroundColour()));
    dc.Clear();
    const wxRect client = GetClientRect();
    // The frame: a 3-pixel rounded rectangle in the frame colour, inside it a
    // grey rounded field.
    dc.SetPen(wxPen(m_frameColour, 3));
    dc.SetBrush(*wxTRANSPARENT_BRUSH);
    // The pen, centred 2 pixels in, covers pixels 1 to 3; the grey field starts at 4 and leaves
    // the frame uncovered.
    dc.DrawRoundedRectangle(wxRect(client).Deflate(2), 12);
    wxRect rect = wxRect(client).Deflate(4);
    dc.SetPen(wxPen(wxColour(192, 192, 192), 1));
    dc.SetBrush(wxBrush(wxColour(192, 192, 192)));
    dc.DrawRoundedRectangle(rect, 8);
    // Up to a client width of 60 (8 pixels go to the frame) the box is drawn without text.
    if (rect.GetWidth() <= 52)
        return;
    wxFont font(wxFontInfo(9).Family(wxFONTFAMILY_SWISS));
    dc.SetFont(font);
    dc.SetTextForeground(wxColour(0, 0, 255));
    dc.SetBackgroundMode(wxBRUSHSTYLE_TRANSPARENT);
    // Changes `rect` itself, leaving a margin of 6 pixels at the sides and 4 above and below.
    rect.Deflate(6, 4);
    DrawWrappedText(dc, m_text, rect);
}

CProgressBar::CProgressBar(wxWindow* parent, const wxPoint& position, const wxSize& size)
    : wxPanel(parent, wxID_ANY, position, size, wxFULL_REPAINT_ON_RESIZE)
{
    SetBackgroundStyle(wxBG_STYLE_PAINT);
    Bind(wxEVT_PAINT, &CProgressBar::OnPaint, this);
}

void CProgressBar::SetPosition(unsigned percent)
{
    if (percent > 100)
        percent = 100;
    if (percent == m_position)
        return;
    m_position = percent;
    Refresh();
}

// Leaves the position alone, and the colours stay for later SetPosition calls.
void CProgressBar::SetDoneColours(bool partitionMode)
{
    m_barColour = partitionMode ? wxColour(128, 255, 128) : wxColour(0, 196, 0);
    m_background = *wxWHITE;
    Refresh();
}

void CProgressBar::OnPaint(wxPaintEvent&)
{
    wxAutoBufferedPaintDC dc(this);
    const wxRect rect = GetClientRect();
    dc.SetPen(wxPen(wxColour(128, 128, 128), 1));
    dc.SetBrush(wxBrush(m_background));
    dc.DrawRectangle(rect);
    const int inner = rect.GetWidth() - 4;
    // A width of 204 at 33 percent gives 200 * 33 / 100 = 66 pixels. The cast keeps the sum
    // signed, so a panel narrower than 4 pixels gives no positive result and no bar is drawn.
    const int filled = inner * static_cast<int>(m_position) / 100;
    if (filled > 0)
    {
        dc.SetPen(*wxTRANSPARENT_PEN);
        dc.SetBrush(wxBrush(m_barColour));
        dc.DrawRectangle(rect.GetLeft() + 2, rect.GetTop() + 2, filled, rect.GetHeight() - 4);
    }
}
