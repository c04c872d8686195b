// The application: start-up checks, the program paths and the status block,
// then the main frame, which runs the function menu until the user leaves.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "frontend/core/disk_map.h"
#include "frontend/core/program_paths.h"
#include "frontend/core/system_helpers.h"
#include "frontend/ui/main_frame.h"
#include "frontend/ui/test_script.h"
#include "frontend/ui/wizard_dialog.h"

class CFrontEndApp : public wxApp
{
public:
    bool OnInit() override;
    int OnRun() override;

private:
    CMainFrame* m_frame = nullptr;
};

wxIMPLEMENT_APP(CFrontEndApp);

namespace
{

// The program's first argument exactly as the bytes were given (the toolkit's
// copy went through the locale's conversion).
std::string FirstArgument()
{
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t first = all.find('\0');
    if (first == std::string::npos || first + 1 >= all.size())
        return std::string();
    const size_t second = all.find('\0', first + 1);
    return all.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
}

}  // namespace

bool CFrontEndApp::OnInit()
{
    // No wxApp::OnInit: the program takes no options, its first argument is
    // an image file.
    SetMsgBoxHandler([](const std::string& text, const std::string& caption, unsigned flags) {
        return ShowBox(text, caption, flags);
    });

    if (CTestScript::Instance().Active())
    {
        // Under test a failed check of the toolkit ends the run at once
        // instead of waiting in a box nobody answers.
        wxSetAssertHandler([](const wxString& file, int line, const wxString& function, const wxString& condition,
                              const wxString& message) {
            const std::string text = "assert " + FromWx(file) + ":" + std::to_string(line) + " " + FromWx(function) +
                                     " " + FromWx(condition) + " " + FromWx(message);
            CTestScript::Instance().Log(text);
            std::fprintf(stderr, "%s\n", text.c_str());
            std::abort();
        });
    }

    std::string warning;
    if (!InitProgramPaths(warning))
        ShowBox(warning, "Vandrel", kMbOk | kMbIconWarning | kMbSetForeground);
    g_driveMapSources.workFolder = g_workFolder;
    g_protectedVolumes = FindProtectedVolumes(g_appFolder, g_workFolder);

    const int block = OpenEngineBlock();
    if (block != 0)
    {
        CTestScript::Instance().Log("status block " + std::to_string(block));
        ShowBox("Der Statusbereich zwischen Vandrel und Zantorium konnte nicht ge\xC3\xB6" "ffnet werden "
                "(er geh\xC3\xB6rt einem anderen Benutzer oder hat die falsche Gr\xC3\xB6\xC3\x9F" "e).\r\n"
                "Fortschritt und Meldungen von Zantorium werden nicht angezeigt.",
                "Vandrel", kMbOk | kMbIconWarning);
    }

    const std::string argument = FirstArgument();
    m_frame = new CMainFrame(argument);
    SetTopWindow(m_frame);
    m_frame->Start();
    return true;
}

int CFrontEndApp::OnRun()
{
    wxApp::OnRun();
    return g_frontEndExitCode;
}
