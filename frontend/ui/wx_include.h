// The toolkit headers the windows use, in one place.
#pragma once

#include <wx/wx.h>
#include <wx/dcbuffer.h>
#include <wx/listctrl.h>
#include <wx/timer.h>

#include <string>

// UTF-8 bytes to a toolkit string and back.
inline wxString ToWx(const std::string& utf8)
{
    return wxString::FromUTF8(utf8.data(), utf8.size());
}

inline std::string FromWx(const wxString& text)
{
    const wxScopedCharBuffer buffer = text.utf8_str();
    return std::string(buffer.data(), buffer.length());
}
