/*
 * Drives the function menu as a loop of posted commands: the menu opens, the pick made in it runs
 * as a frame command, and the menu is posted again until quitting is the next action. Clicks and
 * hovers arrive from the host while the menu is open, find their button in one table, and change
 * the hint or the pending choice. g_nextAction carries the outcome back to the frame command that
 * opened the menu. The first opening also looks at the command line, either starting a restore at
 * once or registering the image file type.
 */
#include "frontend/core/function_menu.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "frontend/core/engine_run.h"
#include "frontend/core/string_helpers.h"
#include "frontend/core/system_helpers.h"
#include "platform/work_folder.h"

extern char** environ;

// Shared between the menu and the frame: each opening presets it to quit, and whatever wants the
// program to go on has to overwrite it before FrameCommand tests it.
uint8_t g_nextAction = kNextActionQuit;
// Filled by InitMenu with the resolved path, and only when the argument names a readable image.
std::string g_commandLineImage;

// ---- Texts ---------------------------------------------------------------------

const char kFrameTitle[] = "Vandrel";
// The literal is split after the escape because a hex escape takes in every hex digit that
// follows; unsplit, the c of the next letters would become part of the character code.
const char kFunctionMenuTitle[] =
    "Vandrel V5X - Festplatten und Partitionen sichern, zur\xC3\xBC" "cksichern und kopieren - Powered by Zantorium ";
const char kFunctionGroupCaption[] = " Bitte w\xC3\xA4hlen Sie eine Funktion:";
const char kDisclaimerCaption[] = "HAFTUNGSAUSSCHLUSS";
const char kDisclaimerText[] =
    "KORVELT \xC3\xBC" "bernimmt keinerlei Haftung f\xC3\xBCr Sch\xC3\xA4" "den,\r\n"
    "welche in Verbindung mit diesem Programm entstehen!\r\n"
    "In Ihrem eigenen Interesse empfehlen wir Ihnen vor einer\r\n"
    "Festplattenkopie oder einer R\xC3\xBC" "cksicherung eine\r\n"
    "SYSTEMSICHERUNG des aktuellen Standes auf einen\r\n"
    "externen Datentr\xC3\xA4ger durchzuf\xC3\xBChren!";
const char kYellowArrowHint[] =
    "Der gelbe Pfeil zeigt auf eine Aktion die von Ihnen noch durchzuf\xC3\xBChren ist!";

const char kLocalHelpPage[] = "help/vandrel_help.htm";
const char kMenuHelpPage[] = "de/vandrel_help.htm";
const char kHelpPage[] = "vandrel_help.htm";
const char kUpdatePage[] = "vandrel_update.htm";

// Pieces the tooltips share.
#define ZT_YELLOW_ARROW_REMARK \
    "Gelbe Pfeile auf hellgr\xC3\xBCnem Hintergrund zeigen die Aktionen, die von Ihnen noch zu t\xC3\xA4tigen sind!"
// Begins with its own blank line, so it can follow a tooltip's last sentence directly; the arrow
// remark does not, and its users write the line breaks themselves.
#define ZT_UPDATE_REMINDER \
    "\r\n\r\nBITTE PR\xC3\x9C" "FEN SIE VON ZEIT ZU ZEIT, OB EIN UPDATE ZUR VERF\xC3\x9CGUNG STEHT!"

// ---- Buttons -------------------------------------------------------------------

const std::array<FunctionButtonInfo, kFunctionButtonCount> kFunctionButtons = {{
    {kButtonSystemBackup, "Systemsicherung",
     "SYSTEMSICHERUNG (Komplettsicherung)\r\n\r\n"
     "NIE MEHR WINDOWS ERNEUT INSTALLIEREN!\r\n"
     "Die Systemsicherung sichert das Betriebssystem, alle Programme, Ihre eigenen Dateien und E-Mails: "
     "alle Partitionen der gew\xC3\xA4hlten Festplatte.\r\n"
     "Gesichert werden die belegten Sektoren, verlustfrei komprimiert, in Dateien an einem Ort Ihrer Wahl." ZT_UPDATE_REMINDER,
     kCmdSystemBackup, false, true, false},
    {kButtonPartitionBackup, "Partition sichern",
     "PARTITIONSSICHERUNG \r\n\r\n"
     "NIE MEHR WINDOWS ERNEUT INSTALLIEREN!\r\n"
     "Die Partitionssicherung sichert eine Partition mit allen Dateien, die sie enth\xC3\xA4lt.\r\n"
     "Gesichert werden die belegten Sektoren, verlustfrei komprimiert, in Dateien an einem Ort Ihrer Wahl." ZT_UPDATE_REMINDER,
     kCmdPartitionBackup, false, true, false},
    {kButtonRestore, "R\xC3\xBC" "cksicherung",
     "SYSTEMR\xC3\x9C" "CKSICHERUNG / PARTITIONSR\xC3\x9C" "CKSICHERUNG \r\n\r\n"
     "Hier sichern Sie eine Festplattensicherung oder eine Partitionssicherung zur\xC3\xBC" "ck.\r\n"
     "Wir empfehlen, die Sicherung auf eine neue Festplatte zur\xC3\xBC" "ckzusichern." ZT_UPDATE_REMINDER,
     kCmdRestore, true, true, false},
    {kButtonDiskClone, "Festplattenklone",
     "FESTPLATTENKLONE  -  FESTPLATTE KOPIEREN / ERSETZEN\r\n\r\n"
     "Hier ersetzen Sie eine Festplatte durch eine neue, gr\xC3\xB6\xC3\x9F" "ere:\r\n"
     "Schlie\xC3\x9F" "en Sie die neue Festplatte \xC3\xBC" "ber einen USB- oder e-SATA-Adapter an "
     "(bei IDE-Festplatten wie die alte gejumpert) und kopieren Sie die alte Festplatte auf die neue.",
     kCmdDiskClone, true, true, false},
    {kButtonMoreFunctions, "mehr Funktionen",
     "WEITERE FUNKTIONEN\r\n\r\n"
     "Hier wird Zantorium selbst aufgerufen.\r\n"
     "Spezialfunktionen: Sektoren kopieren und vergleichen, Festplatten l\xC3\xB6schen, "
     "Partitionen anzeigen, Daten \xC3\xBC" "ber das Parallelkabel \xC3\xBC" "bertragen und mehr.\r\n"
     "Die Oberfl\xC3\xA4" "che ist zeichenorientiert und mit der Maus bedienbar.",
     kCmdMoreFunctions, true, false, false},
    {kButtonQuit, "Beenden",
     "PROGRAMM VERLASSEN\r\n\r\n"
     "Hier verlassen Sie Zantorium!\r\n\r\n" ZT_YELLOW_ARROW_REMARK "\r\n\r\n"
     "KORVELT \xC3\xBC" "bernimmt keinerlei Haftung f\xC3\xBCr Sch\xC3\xA4" "den, welche in Verbindung mit diesem "
     "Programm entstehen!",
     kCmdQuit, false, false, false},
    {kButtonHelp, "Online Hilfe",
     "ONLINE HILFE\r\n\r\n"
     "Hier rufen Sie die online Hilfe auf!\r\n\r\n" ZT_YELLOW_ARROW_REMARK ZT_UPDATE_REMINDER,
     kCmdHelp, false, false, true},
    {kButtonUpdate, "Update",
     "PROGRAMM UPGRADE/UPDATE\r\n\r\n"
     "Hier werden Sie mit den Update/Upgrade Seiten verbunden.\r\n"
     "Eine Internetverbindung wird hierf\xC3\xBCr ben\xC3\xB6tigt." ZT_UPDATE_REMINDER,
     kCmdUpdate, false, false, true},
}};

#undef ZT_YELLOW_ARROW_REMARK
#undef ZT_UPDATE_REMINDER

// Turns the id into a table index by subtraction, so the button ids must be consecutive and
// kFunctionButtons must stay in id order. An id outside the range gives a null pointer, which
// Hover and MenuClick treat as nothing to do.
const FunctionButtonInfo* FindFunctionButton(uint16_t id)
{
    if (id < kButtonSystemBackup || id >= kButtonSystemBackup + kFunctionButtonCount)
        return nullptr;
    return &kFunctionButtons[id - kButtonSystemBackup];
}

// Indexed like kFunctionButtons, since Hover stores the button's index as the frame colour; a new
// or moved button needs the same change here.
const std::array<MenuColour, kFunctionButtonCount> kMenuHintFrameColours = {{
    {0, 0, 128},
    {0, 128, 0},
    {128, 0, 0},
    {128, 128, 0},
    {128, 64, 0},
    {255, 230, 0},
    {149, 224, 73},
    {128, 128, 128},
}};

// Returns true only when the hint changed, so that the caller repaints once per button and not on
// every mouse movement over it. For the sixth button, index 5, it selects frame colour 5, the
// second picture position and a visible picture, and leaves the update part shown.
bool CMenuHover::Hover(uint16_t id)
{
    const FunctionButtonInfo* button = FindFunctionButton(id);
    if (button == nullptr || id == lastHovered)
        return false;
    lastHovered = id;
    const unsigned index = id - kButtonSystemBackup;
    frameColour = static_cast<uint8_t>(index);
    hintText = button->tooltip;
    updateHidden = index == 0;
    if (index == 0)
    {
        pictureX = kPictureBackupX;
        pictureY = kPictureBackupY;
    }
    else
    {
        pictureX = kPictureOtherX;
        pictureY = kPictureOtherY;
    }
    pictureShown = index == 0 || index == 5 || index == 6;
    return true;
}

// A value beyond the table falls back to the first colour, and the correction is stored, so later
// paints start from a valid index.
MenuColour CMenuHover::FrameColourForPaint()
{
    if (frameColour >= kFunctionButtonCount)
        frameColour = 0;
    return kMenuHintFrameColours[frameColour];
}

// ---- Toolbar -------------------------------------------------------------------

namespace
{

// Gives -1 for a command without a toolbar button; callers must test for that before using the
// result as an unsigned index.
int ToolbarIndex(uint16_t command)
{
    for (size_t i = 0; i < kToolbarCommands.size(); ++i)
        if (kToolbarCommands[i] == command)
            return static_cast<int>(i);
    return -1;
}

}  // namespace

// A command that has no toolbar button counts as not hidden.
bool CToolbarState::IsHidden(uint16_t command) const
{
    const int index = ToolbarIndex(command);
    return index >= 0 && m_hidden[static_cast<size_t>(index)];
}

// Logs and reports every call for a known button, even when the state stays the same. The state is
// stored before the sink runs, so a sink that asks IsHidden already gets the new value.
void CToolbarState::SetHidden(uint16_t command, bool hidden)
{
    const int index = ToolbarIndex(command);
    if (index < 0)
        return;
    m_hidden[static_cast<size_t>(index)] = hidden;
    m_log.emplace_back(command, hidden);
    if (m_sink)
        m_sink(command, hidden);
}

// Hides the other buttons but does not touch the named one, which keeps whatever state it had.
void CToolbarState::ShowOnly(uint16_t command)
{
    for (uint16_t button : kToolbarCommands)
        if (button != command)
            SetHidden(button, true);
}

void CToolbarState::ShowAll()
{
    for (uint16_t button : kToolbarCommands)
        SetHidden(button, false);
}

void CToolbarState::HideForCommand(uint16_t command)
{
    switch (command)
    {
    case kCmdRestore:
        // Restore and quit stay.
        SetHidden(kCmdSystemBackup, true);
        // Set to visible explicitly, because a restore chosen in the menu runs before ShowAll:
        // opening the menu has already hidden this button and the quit button through the default
        // branch.
        SetHidden(kCmdRestore, false);
        SetHidden(kCmdDiskClone, true);
        SetHidden(kCmdMoreFunctions, true);
        SetHidden(kCmdQuit, false);
        break;
    case kCmdDiskClone:
    case kCmdMoreFunctions:
        // Only the command's own button stays; quit keeps its state.
        for (uint16_t button : kToolbarCommands)
            if (button != kCmdQuit)
                SetHidden(button, button != command);
        break;
    case kCmdQuit:
    case kCmdHelp:
        ShowOnly(kCmdQuit);
        break;
    default:
        // The menu, both backups and the application's backup command.
        ShowOnly(kCmdSystemBackup);
        break;
    }
}

// ---- Command line --------------------------------------------------------------

CommandLineImage CheckCommandLineImage(const std::string& argument)
{
    // Starts as not an image; the early returns below hand back as much as has been established by
    // then, so isImage can be true while readable is still false.
    CommandLineImage image;
    // Blanks, line feeds and control characters at both ends are not part of
    // the name.
    size_t first = 0;
    size_t last = argument.size();
    // The cast matters for names in UTF-8: as a signed char, a byte of 0x80 or more would be
    // negative and would be trimmed as if it were a blank.
    while (first < last && static_cast<unsigned char>(argument[first]) <= 0x20)
        ++first;
    while (last > first && static_cast<unsigned char>(argument[last - 1]) <= 0x20)
        --last;
    const std::string text = argument.substr(first, last - first);
    static const char kSuffix[] = ".000";
    const size_t suffixLength = sizeof(kSuffix) - 1;
    // The length test comes first so that the subtraction cannot wrap around for short text. It
    // also refuses a bare ".000": at least one character must precede the suffix, as in "a.000".
    if (text.size() <= 4 || text.compare(text.size() - suffixLength, suffixLength, kSuffix) != 0)
        return image;
    image.isImage = true;
    image.path = text;
    // The C calls below would stop at an embedded null character and open a different, shorter
    // name, so such an argument stays unreadable.
    if (text.find('\0') != std::string::npos)
        return image;
    // realpath allocates its result with malloc, hence the deleter. When it fails the trimmed text
    // remains the path and the open below decides.
    std::unique_ptr<char, decltype(&std::free)> resolved(realpath(text.c_str(), nullptr), &std::free);
    if (resolved)
        image.path = resolved.get();
    // Without O_NONBLOCK, opening a named pipe would wait for a writer and hang the start;
    // O_NOCTTY keeps a terminal device from becoming the controlling terminal.
    const int fd = open(image.path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
        return image;
    struct stat info{};
    // A directory can be opened for reading too, so the type is checked on the open descriptor;
    // only a regular file counts as readable.
    image.readable = fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
    close(fd);
    return image;
}

// ---- File association -----------------------------------------------------------

const char kImageMimeType[] = "application/x-zantorium-image";
const char kDesktopFileName[] = "vandrel.desktop";
const char kMimePackageFileName[] = "vandrel-image.xml";

// Quotes a path for the Exec key, which is decoded twice: first as a key file string, then by the
// quoting rule. For /opt/a$b the file holds "/opt/a\\$b"; the first pass leaves one backslash and
// the second removes it. An empty result means the path cannot be written.
std::string DesktopExecArgument(const std::string& path)
{
    if (path.empty())
        return std::string();
    std::string quoted = "\"";
    for (unsigned char c : path)
    {
        // A control character such as a line feed would break the one-line key, so the whole path
        // is refused rather than altered.
        if (c < 0x20 || c == 0x7F)
            return std::string();
        switch (c)
        {
        case '"':
        case '`':
        case '$':
            quoted += "\\\\";   // the quoting rule's backslash, itself escaped for the key file
            quoted += static_cast<char>(c);
            break;
        case '\\':
            // Each of the two decoding passes halves the backslashes, so one in the path takes
            // four in the file.
            quoted += "\\\\\\\\";
            break;
        // A single percent sign would start a field code in the Exec key; doubled, it stands for
        // itself.
        case '%':
            quoted += "%%";
            break;
        default:
            quoted += static_cast<char>(c);
            break;
        }
    }
    quoted += '"';
    return quoted;
}

std::string BuildDesktopEntry(const std::string& exePath)
{
    const std::string exec = DesktopExecArgument(exePath);
    // The empty test must come first: it also covers an empty exePath, whose first character is
    // read next. Relative paths are refused because the entry is started from an unknown working
    // folder.
    if (exec.empty() || exePath[0] != '/')
        return std::string();
    std::string entry;
    entry += "[Desktop Entry]\n";
    entry += "Type=Application\n";
    entry += "Name=Vandrel\n";
    entry += "GenericName=Festplattensicherung\n";
    entry += "Comment=Festplatten und Partitionen sichern, zur\xC3\xBC" "cksichern und kopieren\n";
    // The field code stays outside the quotes so that the desktop replaces it with the path of the
    // opened file.
    entry += "Exec=" + exec + " %f\n";
    entry += "Terminal=false\n";
    entry += "MimeType=" + std::string(kImageMimeType) + ";\n";
    entry += "Categories=System;\n";
    return entry;
}

// The type name must match the MimeType key of the desktop entry, and the pattern must match the
// suffix that CheckCommandLineImage accepts; otherwise opened images do not reach the restore.
std::string BuildMimePackage()
{
    std::string xml;
    xml += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    xml += "<mime-info xmlns=\"http://www.freedesktop.org/standards/shared-mime-info\">\n";
    xml += "  <mime-type type=\"" + std::string(kImageMimeType) + "\">\n";
    xml += "    <comment>Zantorium image file</comment>\n";
    xml += "    <comment xml:lang=\"de\">Zantorium Sicherungsdatei</comment>\n";
    xml += "    <glob pattern=\"*.000\"/>\n";
    xml += "  </mime-type>\n";
    xml += "</mime-info>\n";
    return xml;
}

// Follows the XDG rule that a relative XDG_DATA_HOME is ignored. With no absolute HOME either, the
// result is empty, which WriteFileAssociation answers with EINVAL.
std::string UserDataHome()
{
    const char* dataHome = std::getenv("XDG_DATA_HOME");
    if (dataHome != nullptr && dataHome[0] == '/')
        return dataHome;
    const char* home = std::getenv("HOME");
    if (home != nullptr && home[0] == '/')
        return std::string(home) + "/.local/share";
    return std::string();
}

namespace
{

// Writes `text` to folder/name through a temporary file and a rename.
int WriteFileAtomically(const std::string& folder, const std::string& name, const std::string& text)
{
    const std::string path = folder + "/" + name;
    // The temporary file lies in the target's own folder because rename cannot cross file systems,
    // and the process id keeps two running instances from writing to the same one.
    const std::string temporary = path + ".tmp." + std::to_string(getpid());
    const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        return errno;
    size_t done = 0;
    int failure = 0;
    while (done < text.size())
    {
        const ssize_t written = write(fd, text.data() + done, text.size() - done);
        if (written < 0)
        {
            if (errno == EINTR)
                continue;
            failure = errno;
            break;
        }
        // write may take only part of the text, so the loop goes on from the bytes already
        // accepted.
        done += static_cast<size_t>(written);
    }
    // The data must be on disk before the rename; otherwise a crash could leave the final name
    // pointing to an empty or partial file.
    if (failure == 0 && fsync(fd) != 0)
        failure = errno;
    if (close(fd) != 0 && failure == 0)
        failure = errno;
    if (failure == 0 && rename(temporary.c_str(), path.c_str()) != 0)
        failure = errno;
    // The first error was saved in failure, so the errno of this cleanup cannot replace it. An
    // existing target keeps its old content.
    if (failure != 0)
        unlink(temporary.c_str());
    return failure;
}

// Runs `argv` (argv[0] looked up in PATH) with posix_spawn, output to
// /dev/null, and waits for it. False when it is not installed or fails.
bool RunTool(const std::vector<std::string>& argv)
{
    const char* pathList = std::getenv("PATH");
    // The fallback list is used only when PATH is not set at all; a PATH that is set but empty is
    // passed on as it is.
    const std::string program =
        FindProgramInPath(argv[0], pathList != nullptr ? pathList : "/usr/local/bin:/usr/bin:/bin");
    if (program.empty())
        return false;
    std::vector<char*> arguments;
    // The pointers borrow the strings in argv, which outlive the call. The cast only satisfies the
    // parameter type of posix_spawn, which does not modify them.
    for (const std::string& argument : argv)
        arguments.push_back(const_cast<char*>(argument.c_str()));
    arguments.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0)
        return false;
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int failure = posix_spawn(&pid, program.c_str(), &actions, nullptr, arguments.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (failure != 0)
        return false;
    int status = 0;
    // A signal can interrupt the wait, so it is repeated on EINTR. Waiting also collects the
    // child, which would otherwise remain as a zombie.
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            return false;
    // A child killed by a signal has no exit status and counts as failed, like any non-zero exit.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

// Returns 0 or an error number and stops at the first failure. The entry is built before anything
// is created, so an unusable program path leaves no folders or files behind.
int WriteFileAssociation(const std::string& dataHome, const std::string& exePath)
{
    if (dataHome.empty() || dataHome[0] != '/')
        return EINVAL;
    const std::string entry = BuildDesktopEntry(exePath);
    if (entry.empty())
        return EINVAL;
    const std::string applications = dataHome + "/applications";
    const std::string packages = dataHome + "/mime/packages";
    int failure = applications.empty() ? EINVAL : platform::MakeFolders(applications, 0755);
    if (failure == 0)
        failure = packages.empty() ? EINVAL : platform::MakeFolders(packages, 0755);
    // The type is written before the desktop entry that refers to it, so a failure in between does
    // not leave an entry for an undefined type.
    if (failure == 0)
        failure = WriteFileAtomically(packages, kMimePackageFileName, BuildMimePackage());
    if (failure == 0)
        failure = WriteFileAtomically(applications, kDesktopFileName, entry);
    return failure;
}

int RegisterFileAssociation(const std::string& dataHome, const std::string& exePath)
{
    const int failure = WriteFileAssociation(dataHome, exePath);
    if (failure != 0)
        return failure;
    // The results of the three tools are ignored: the files are already in place, and a desktop
    // without one of these programs still counts as registered. Both databases are refreshed
    // before the default is set, so that the type and the entry are known by then.
    RunTool({"update-mime-database", dataHome + "/mime"});
    RunTool({"update-desktop-database", dataHome + "/applications"});
    RunTool({"xdg-mime", "default", kDesktopFileName, kImageMimeType});
    return 0;
}

// ---- The loop --------------------------------------------------------------------

CMenuLoop::CMenuLoop(CMenuHost& host, std::string commandLineArgument, std::string appFolder)
    : m_host(host), m_commandLine(std::move(commandLineArgument)), m_appFolder(std::move(appFolder))
{
    // The callback holds this object's address, so the loop must not be copied or moved once
    // built, and the host must outlive it.
    m_toolbar.SetSink([this](uint16_t command, bool hidden) { m_host.ToolbarButtonHidden(command, hidden); });
}

void CMenuLoop::Start()
{
    m_host.PostCommand(kCmdFunctionMenu);
}

// Returns false only for a command it does not know; a menu command ignored because the menu is
// open still counts as handled.
bool CMenuLoop::FrameCommand(uint16_t command)
{
    switch (command)
    {
    case kCmdFunctionMenu:
        // A second menu never opens over an open one.
        if (m_menuOpen)
            return true;
        m_toolbar.HideForCommand(command);
        RunFunctionMenu();
        // Runs the pick only after the menu has ended. Restore moves g_nextAction from quit
        // through task to menu, so the test below does not quit; a cancelled menu or the quit
        // button leaves it at quit and the program ends.
        if (m_chosen != 0)
        {
            const uint16_t chosen = m_chosen;
            FrameCommand(chosen);
        }
        m_toolbar.ShowAll();
        if (g_nextAction == kNextActionQuit)
            m_host.PostQuit(0);
        return true;
    case kCmdSystemBackup:
    case kCmdPartitionBackup:
    case kCmdRestore:
    case kCmdDiskClone:
        m_toolbar.HideForCommand(command);
        RunTask(command);
        m_toolbar.ShowAll();
        return true;
    case kCmdAppSystemBackup:
        m_toolbar.ShowOnly(kCmdSystemBackup);
        RunTask(kCmdSystemBackup);
        m_toolbar.ShowAll();
        return true;
    case kCmdMoreFunctions:
        m_toolbar.HideForCommand(command);
        m_host.StartEngineInteractive();
        // Back to the menu, while the engine's own menus run in their terminal.
        g_nextAction = kNextActionMenu;
        m_host.PostCommand(kCmdFunctionMenu);
        m_toolbar.ShowAll();
        return true;
    case kCmdQuit:
    case kCmdHelp:
        // Only the toolbar is touched here. For a quit picked in the menu, the enclosing menu
        // command finds g_nextAction still at quit and posts the end.
        m_toolbar.HideForCommand(command);
        m_toolbar.ShowAll();
        return true;
    default:
        return false;
    }
}

// The host's task must be finished when its call returns, because the menu is posted right
// afterwards, whatever the task's outcome.
void CMenuLoop::RunTask(uint16_t command)
{
    g_nextAction = kNextActionTask;
    m_host.RunTask(command);
    // What every task's run function does at its end: back to the menu.
    g_nextAction = kNextActionMenu;
    m_host.PostCommand(kCmdFunctionMenu);
}

// Presets quit and no choice, so a menu that closes without a pick ends the program.
// ShowFunctionMenu has to last as long as the menu is open, since the flags are cleared as soon as
// it returns.
void CMenuLoop::RunFunctionMenu()
{
    g_nextAction = kNextActionQuit;
    m_chosen = 0;
    m_menuOpen = true;
    m_menuClosing = false;
    // Counted before InitMenu, which recognises the first opening by the value 1.
    ++m_openings;
    if (InitMenu())
        m_host.ShowFunctionMenu(*this);
    m_menuOpen = false;
    m_menuClosing = false;
}

// False means that the menu is skipped and m_chosen already holds the command to run.
bool CMenuLoop::InitMenu()
{
    m_hover = CMenuHover{};
    if (m_openings == 1)
    {
        const CommandLineImage image = CheckCommandLineImage(m_commandLine);
        if (image.isImage && image.readable)
        {
            // The restore of the image opens instead of the menu; the menu
            // comes back when it has ended.
            g_commandLineImage = image.path;
            m_chosen = kCmdRestore;
            return false;
        }
        // An argument that looks like an image but cannot be read does neither: no restore starts,
        // nothing is registered, and the menu opens normally.
        if (!image.isImage)
        {
            m_host.RegisterFileAssociation();
            m_associationRegistered = true;
        }
    }
    m_hover.hintText = OnlineHelpShowText(kMenuHelpPage);
    return true;
}

void CMenuLoop::CloseMenu()
{
    if (!m_menuOpen || m_menuClosing)
        return;
    // Set before the host is called, so that hovers, clicks or a second close arriving during the
    // closing are ignored.
    m_menuClosing = true;
    m_host.CloseFunctionMenu();
}

void CMenuLoop::MenuHover(uint16_t buttonId)
{
    if (!m_menuOpen || m_menuClosing)
        return;
    if (m_hover.Hover(buttonId))
        m_host.MenuChanged();
}

void CMenuLoop::MenuCancel()
{
    if (!m_menuOpen || m_menuClosing)
        return;
    g_nextAction = kNextActionQuit;
    CloseMenu();
}

void CMenuLoop::MenuClick(uint16_t buttonId)
{
    const FunctionButtonInfo* button = FindFunctionButton(buttonId);
    if (button == nullptr || !m_menuOpen || m_menuClosing)
        return;
    // The notice is shown while the menu is still open; closing comes after it is dismissed.
    if (button->disclaimer)
        m_host.ShowMessage(kDisclaimerText, kDisclaimerCaption, kMbOk | kMbSetForeground);
    // Closes the menu with quit as the outcome; the branches below replace that outcome or record
    // a choice.
    MenuCancel();
    if (button->adminCheck && !m_host.IsAdministrator())
    {
        // m_chosen is still 0, so no task runs; the menu simply opens again.
        g_nextAction = kNextActionMenu;
        m_host.PostCommand(kCmdFunctionMenu);
        return;
    }
    // m_menuOpen stays set until ShowFunctionMenu returns, so MenuCommand still accepts the
    // command although the menu is closing.
    if (button->toMenu)
        MenuCommand(button->command);
    else
        m_chosen = button->command;
}

void CMenuLoop::MenuCommand(uint16_t command)
{
    if (!m_menuOpen)
        return;
    switch (command)
    {
    case kCmdHelp:
    case kCmdHowTo:
        OnHelp();
        break;
    case kCmdUpdate:
        OnUpdate();
        break;
    default:
        break;
    }
}

void CMenuLoop::OnHelp()
{
    // The menu ends before the next one is posted.
    CloseMenu();
    // The two parts are joined without a separator, so m_appFolder must end with a slash.
    const std::string local = m_appFolder + kLocalHelpPage;
    struct stat info{};
    if (stat(local.c_str(), &info) == 0 && S_ISREG(info.st_mode))
        m_host.OpenPage(local);
    else
        m_host.OpenPage(OnlineHelpAddress(kHelpPage));
    // This text lasts only until the next opening, when InitMenu resets the hover state.
    m_hover.hintText = OnlineHelpShowText(kHelpPage);
    m_hover.frameColour = kHintFrameUnset;
    m_host.MenuChanged();
    // Replaces the quit left by MenuCancel. The host must deliver the posted command after the
    // current menu has returned, since FrameCommand drops it while m_menuOpen is set.
    g_nextAction = kNextActionMenu;
    m_host.PostCommand(kCmdFunctionMenu);
}

void CMenuLoop::OnUpdate()
{
    CloseMenu();
    m_host.OpenPage(g_updateAddress + kUpdatePage);
    m_hover.hintText = UpdatePageText(kUpdatePage);
    m_host.MenuChanged();
    // As with help, without this the closed menu would end the program instead of reopening.
    g_nextAction = kNextActionMenu;
    m_host.PostCommand(kCmdFunctionMenu);
}
