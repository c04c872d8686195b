// The painted pieces the front-end's dialogs share: the hint box (a rounded
// frame in a colour of the dialog's choosing around word-wrapped blue text on
// grey) and the progress bar of an engine run.
#pragma once

#include "frontend/ui/wx_include.h"

class CHintBox : public wxPanel
{
public:
    CHintBox(wxWindow* parent, const wxPoint& position, const wxSize& size);

    // Sets the text (UTF-8, "\r\n" or "\n" between lines) and repaints when it
    // changed.
    void SetHint(const std::string& text);
    const std::string& Hint() const { return m_text; }
    void SetFrameColour(const wxColour& colour);

private:
    void OnPaint(wxPaintEvent& event);

    std::string m_text;
    wxColour m_frameColour{0, 0, 128};
};

class CProgressBar : public wxPanel
{
public:
    CProgressBar(wxWindow* parent, const wxPoint& position, const wxSize& size);

    // The bar's position, 0..100.
    void SetPosition(unsigned percent);
    // The "done" colours: a light bar in partition mode, else a green one, on
    // white.
    void SetDoneColours(bool partitionMode);
    unsigned Position() const { return m_position; }

private:
    void OnPaint(wxPaintEvent& event);

    unsigned m_position = 0;
    wxColour m_barColour{0, 0, 127};
    wxColour m_background{192, 192, 192};
};

// Draws `text` word-wrapped into `rect`, centred vertically.
void DrawWrappedText(wxDC& dc, const std::string& text, const wxRect& rect);
