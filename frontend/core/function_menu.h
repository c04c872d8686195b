// The function menu and the loop that runs the front-end: the home screen
// with its eight buttons, what hovering and clicking them does, the commands
// of the main frame, the hide states of its (hidden) toolbar, the image file
// named on the command line, and the ".000" file association.
//
// The loop is a state machine with no window in it. The windows implement
// CMenuHost: they show the menu and the task dialogs modally, post commands to
// the frame, show boxes and end the program; everything they decide comes from
// here. The program runs so:
//
//   Start()                      posts the function-menu command
//   FrameCommand(menu)           opens the menu (RunFunctionMenu); a click in
//                                it (MenuClick) closes it and chooses a frame
//                                command, which runs when the menu has closed;
//                                a task ends with g_nextAction 2 and the menu
//                                command posted again; a menu closed without a
//                                choice (cancel, "Beenden") ends the program
//                                with exit code 0.
//
// Texts are the program's German literals in UTF-8.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

// ---- Commands --------------------------------------------------------------

// Commands of the main frame.
constexpr uint16_t kCmdSystemBackup = 32779;
constexpr uint16_t kCmdRestore = 32780;
constexpr uint16_t kCmdMoreFunctions = 32782;
constexpr uint16_t kCmdDiskClone = 32783;
constexpr uint16_t kCmdQuit = 32786;
constexpr uint16_t kCmdFunctionMenu = 32787;
constexpr uint16_t kCmdPartitionBackup = 32793;
constexpr uint16_t kCmdHelp = 32794;          // also a menu command
// Commands of the function menu itself.
constexpr uint16_t kCmdUpdate = 32781;
constexpr uint16_t kCmdHowTo = 1004;          // the help button of the dialogs
// Commands of the application.
constexpr uint16_t kCmdAppSystemBackup = 32774;   // "&Systembackup" in the frame menu
constexpr uint16_t kCmdAbout = 57664;

// The function buttons' ids (= their click codes).
constexpr uint16_t kButtonSystemBackup = 1017;
constexpr uint16_t kButtonPartitionBackup = 1018;
constexpr uint16_t kButtonRestore = 1019;
constexpr uint16_t kButtonDiskClone = 1020;
constexpr uint16_t kButtonMoreFunctions = 1021;
constexpr uint16_t kButtonQuit = 1022;
constexpr uint16_t kButtonHelp = 1023;
constexpr uint16_t kButtonUpdate = 1024;
constexpr unsigned kFunctionButtonCount = 8;
constexpr uint16_t kNoButton = 0xFFFF;

// ---- Program-wide state ------------------------------------------------------

// What happens when the function menu has closed.
constexpr uint8_t kNextActionQuit = 0;   // leave the program
constexpr uint8_t kNextActionTask = 1;   // a wizard or tool was chosen and runs
constexpr uint8_t kNextActionMenu = 2;   // go back to the function menu
extern uint8_t g_nextAction;

// The image file named on the command line (full path), empty when none.
extern std::string g_commandLineImage;

// ---- Texts ---------------------------------------------------------------------

extern const char kFrameTitle[];            // "Vandrel"
extern const char kFunctionMenuTitle[];
extern const char kFunctionGroupCaption[];  // " Bitte wählen Sie eine Funktion:"
extern const char kDisclaimerCaption[];     // "HAFTUNGSAUSSCHLUSS"
extern const char kDisclaimerText[];
extern const char kYellowArrowHint[];

// The local help page below the program folder.
extern const char kLocalHelpPage[];         // "help/vandrel_help.htm"
// The help page the menu's hint box names, and the pages of the help and
// update commands.
extern const char kMenuHelpPage[];          // "de/vandrel_help.htm"
extern const char kHelpPage[];              // "vandrel_help.htm"
extern const char kUpdatePage[];            // "vandrel_update.htm"

// ---- Buttons -------------------------------------------------------------------

struct FunctionButtonInfo
{
    uint16_t id = 0;
    const char* caption = "";
    const char* tooltip = "";     // first line, blank line, explanation
    uint16_t command = 0;         // what the click sends
    bool disclaimer = false;      // the liability box comes first
    bool adminCheck = false;      // the administrator check must succeed
    bool toMenu = false;          // the command goes to the menu, not the frame
};

// The eight buttons in the order of their ids (index = id - 1017).
extern const std::array<FunctionButtonInfo, kFunctionButtonCount> kFunctionButtons;

// The button of `id`, or null.
const FunctionButtonInfo* FindFunctionButton(uint16_t id);

struct MenuColour
{
    uint8_t red = 0;
    uint8_t green = 0;
    uint8_t blue = 0;
    bool operator==(const MenuColour& other) const
    {
        return red == other.red && green == other.green && blue == other.blue;
    }
};

// The hint frame's colour of each hovered button; index 8 means that no colour
// was chosen yet (the next paint makes it 0).
constexpr uint8_t kHintFrameUnset = 8;
extern const std::array<MenuColour, kFunctionButtonCount> kMenuHintFrameColours;

// Where the picture button goes: (490, 325) while "Systemsicherung" is hovered,
// (90, 200) otherwise.
constexpr int32_t kPictureBackupX = 490;
constexpr int32_t kPictureBackupY = 325;
constexpr int32_t kPictureOtherX = 90;
constexpr int32_t kPictureOtherY = 200;

// What the menu shows of the pointer's last button.
struct CMenuHover
{
    uint16_t lastHovered = kNoButton;
    uint8_t frameColour = kHintFrameUnset;
    std::string hintText;
    bool updateHidden = false;
    bool pictureShown = true;
    int32_t pictureX = kPictureOtherX;
    int32_t pictureY = kPictureOtherY;

    // The pointer entered button `id`. Another function button than the one
    // hovered last: the frame colour becomes its index, the hint its tooltip,
    // "Update" is hidden only for "Systemsicherung", the picture moves and is
    // shown for "Systemsicherung", "Beenden" and "Online Hilfe". Returns false
    // (and changes nothing) for the same button again or an unknown id.
    bool Hover(uint16_t id);

    // The colour the frame is painted in; an unset index becomes 0 first.
    MenuColour FrameColourForPaint();
};

// ---- Toolbar -------------------------------------------------------------------

// The toolbar's five buttons in the order their states are sent.
constexpr std::array<uint16_t, 5> kToolbarCommands = {kCmdSystemBackup, kCmdRestore, kCmdDiskClone,
                                                      kCmdMoreFunctions, kCmdQuit};

// The hide states of the frame's toolbar. The toolbar itself stays hidden, but
// every frame command still sends its hide sequence before it acts and shows
// all buttons afterwards; each state change is logged in the order it is sent.
class CToolbarState
{
public:
    bool IsHidden(uint16_t command) const;
    // One hide-button message.
    void SetHidden(uint16_t command, bool hidden);
    // Hides each of the five except `command`, in order.
    void ShowOnly(uint16_t command);
    // Shows the five in order.
    void ShowAll();
    // The hide sequence a frame command sends before it acts.
    void HideForCommand(uint16_t command);

    // Every message sent so far: (button, hide).
    const std::vector<std::pair<uint16_t, bool>>& Log() const { return m_log; }
    void ClearLog() { m_log.clear(); }

    // Receives every message as it is sent (the frame's real toolbar).
    void SetSink(std::function<void(uint16_t command, bool hidden)> sink) { m_sink = std::move(sink); }

private:
    std::array<bool, kToolbarCommands.size()> m_hidden{};
    std::vector<std::pair<uint16_t, bool>> m_log;
    std::function<void(uint16_t, bool)> m_sink;
};

// ---- Command line --------------------------------------------------------------

struct CommandLineImage
{
    bool isImage = false;    // longer than 4 characters and ending in ".000"
    bool readable = false;   // a regular file that open(O_RDONLY) opens
    std::string path;        // realpath() of the argument when that works, else the argument
};

// Judges the program's first argument: blanks and control characters are
// trimmed from both ends; the path is never split (blanks and quotes are part
// of it).
CommandLineImage CheckCommandLineImage(const std::string& argument);

// ---- File association -----------------------------------------------------------

extern const char kImageMimeType[];        // "application/x-zantorium-image"
extern const char kDesktopFileName[];      // "vandrel.desktop"
extern const char kMimePackageFileName[];  // "vandrel-image.xml"

// `path` as one argument of a desktop entry's Exec key: quoted, with '"', '`',
// '$' and '\' escaped and '%' doubled; empty when the path cannot stand in a
// desktop entry (a control character such as a line break).
std::string DesktopExecArgument(const std::string& path);

// The desktop entry that opens image files with the program at `exePath`
// (absolute); empty when the path cannot be written into one.
std::string BuildDesktopEntry(const std::string& exePath);
// The shared-mime-info package of the image type.
std::string BuildMimePackage();

// The user's data folder: $XDG_DATA_HOME when it is an absolute path, else
// $HOME/.local/share; empty when neither is known.
std::string UserDataHome();

// Writes dataHome/applications/vandrel.desktop and
// dataHome/mime/packages/vandrel-image.xml (folders made as needed, each
// file written to a temporary name and renamed). 0, or the errno of the step
// that failed.
int WriteFileAssociation(const std::string& dataHome, const std::string& exePath);

// WriteFileAssociation, then the databases brought up to date where the
// tools are installed: update-mime-database on dataHome/mime,
// update-desktop-database on dataHome/applications, and "xdg-mime default"
// for the type. The tools run with posix_spawn and an argument vector; their
// failures are silent. Returns WriteFileAssociation's result.
int RegisterFileAssociation(const std::string& dataHome, const std::string& exePath);

// ---- The loop --------------------------------------------------------------------

class CMenuLoop;

// What the loop needs from the windows.
class CMenuHost
{
public:
    virtual ~CMenuHost() = default;
    // Shows the function menu modally and returns when it has closed. While it
    // is open, the window passes hovers (loop.MenuHover), clicks
    // (loop.MenuClick) and its cancel/close (loop.MenuCancel) on, and ends
    // itself when loop.CloseFunctionMenu asks for it.
    virtual void ShowFunctionMenu(CMenuLoop& loop) = 0;
    // Ends the open function menu once the event in hand has been handled.
    virtual void CloseFunctionMenu() = 0;
    // Runs the task of a frame command (32779, 32793, 32780, 32783) modally.
    virtual void RunTask(uint16_t command) = 0;
    // Starts the engine with its own menus.
    virtual void StartEngineInteractive() = 0;
    // Posts a command to the frame: it is handled after the event in hand.
    virtual void PostCommand(uint16_t command) = 0;
    // Ends the program with `exitCode` once the event in hand is handled.
    virtual void PostQuit(int exitCode) = 0;
    // A message box; returns its result (kIdOk ...).
    virtual int ShowMessage(const std::string& text, const std::string& caption, unsigned flags) = 0;
    // The administrator check before a function that writes disks (it shows
    // its own box when it fails).
    virtual bool IsAdministrator() = 0;
    // Opens a help or update page (a local file or an address).
    virtual void OpenPage(const std::string& target) = 0;
    // Registers the ".000" association.
    virtual void RegisterFileAssociation() = 0;
    // One hide-button message for the frame's toolbar.
    virtual void ToolbarButtonHidden(uint16_t command, bool hidden) = 0;
    // The hint box changed (text or frame colour); the menu repaints.
    virtual void MenuChanged() {}
};

class CMenuLoop
{
public:
    // `commandLineArgument`: the program's first argument ("" when none).
    // `appFolder`: the program folder (ending in '/'), where the local help
    // page is looked for.
    CMenuLoop(CMenuHost& host, std::string commandLineArgument, std::string appFolder);

    // Posts the function-menu command: the menu opens when the frame's loop
    // runs.
    void Start();

    // A command of the main frame (or of the application: 32774, 57664).
    // Returns false for a command the frame does not take.
    bool FrameCommand(uint16_t command);

    // ---- The open menu ----
    // The pointer entered a function button.
    void MenuHover(uint16_t buttonId);
    // A function button was clicked.
    void MenuClick(uint16_t buttonId);
    // A command of the menu itself (32794, 1004 help; 32781 update).
    void MenuCommand(uint16_t command);
    // Cancel, Escape or the close box.
    void MenuCancel();

    bool IsFunctionMenuActive() const { return m_menuOpen; }
    unsigned MenuOpenings() const { return m_openings; }
    // The frame command chosen in the open (or last) menu; 0 = none.
    uint16_t ChosenCommand() const { return m_chosen; }
    CMenuHover& Hover() { return m_hover; }
    const CMenuHover& Hover() const { return m_hover; }
    const CToolbarState& Toolbar() const { return m_toolbar; }
    bool AssociationRegistered() const { return m_associationRegistered; }

private:
    void RunFunctionMenu();
    // The menu's set-up; false when it ends at once (a restore of the
    // command-line image was chosen).
    bool InitMenu();
    void CloseMenu();
    void RunTask(uint16_t command);
    void OnHelp();
    void OnUpdate();

    CMenuHost& m_host;
    std::string m_commandLine;
    std::string m_appFolder;
    CToolbarState m_toolbar;
    CMenuHover m_hover;
    unsigned m_openings = 0;
    bool m_menuOpen = false;
    bool m_menuClosing = false;
    bool m_associationRegistered = false;
    uint16_t m_chosen = 0;
};
