// The function menu and the front-end's loop, driven without a window: a fake
// host scripts what the user does in each opening of the menu and records
// what the loop asks the windows to do.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "frontend/core/engine_run.h"
#include "frontend/core/function_menu.h"
#include "frontend/core/system_helpers.h"
#include "tests/disk/disk_image_fixture.h"

namespace
{

using disk_test::Quoted;
using disk_test::RunCommand;

// The menu, tasks and engine here return at once, so a whole run happens inside Run. Nearly every
// call from the loop appends to events, which lets a test compare the order across different kinds
// of call. A menu opening is played by calling its script, and the script acts on the loop the way
// the user's clicks would.
class CFakeHost : public CMenuHost
{
public:
    // What the user does in the n-th opening of the menu (0-based); an
    // opening without a script cancels.
    std::vector<std::function<void(CMenuLoop&)>> script;
    // The answer IsAdministrator gives. With false, the backup, restore and clone buttons lead
    // back to the menu without a task.
    bool administrator = true;

    // First in, first out: PostCommand appends and Run takes from the front. What is left after
    // quitting stays here, so a test can check that nothing was posted too much.
    std::deque<uint16_t> posted;
    std::vector<std::string> events;       // in the order they happened
    std::vector<uint16_t> tasks;
    std::vector<std::string> pages;
    // Command and hidden flag in the order sent, to be compared with the log the toolbar state
    // keeps itself.
    std::vector<std::pair<uint16_t, bool>> toolbarMessages;
    // The toolbar's hide states when each task ran.
    std::vector<std::map<uint16_t, bool>> toolbarAtTask;
    // Doubles as the index of the next script, see ShowFunctionMenu.
    unsigned menusShown = 0;
    unsigned closeRequests = 0;
    unsigned registrations = 0;
    unsigned interactiveStarts = 0;
    // -1 means that the loop has not quit yet. Run stops as soon as this is 0 or more, and
    // PostQuit uses it to notice a second quit.
    int quitCode = -1;
    // PostQuit overwrites this with g_nextAction as it stands at that moment, since the global may
    // change later.
    uint8_t nextActionAtQuit = 0xFF;
    // Once set it stays set, so one overlap in a run of several tasks is enough to fail the test.
    bool menuOpenDuringTask = false;
    // Set by Run and null before that, which is why RunTask checks it.
    CMenuLoop* loop = nullptr;

    // Stands for a modal menu: it returns only after the opening is over. A script that does not
    // close the menu itself, or a missing script, is followed by a cancel, so the loop cannot hang
    // in an opening.
    void ShowFunctionMenu(CMenuLoop& menuLoop) override
    {
        events.push_back("menu");
        // The old count is the 0-based number of this opening: with two scripts, openings 0 and 1
        // are scripted and opening 2 cancels.
        const unsigned opening = menusShown++;
        // Must come before the script, because the flag still holds the close of the previous
        // opening.
        m_closed = false;
        if (opening < script.size())
            script[opening](menuLoop);
        // Cancelling a menu that a click has already closed would mix a second user action into
        // the test.
        if (!m_closed)
            menuLoop.MenuCancel();
        EXPECT_TRUE(m_closed) << "the menu was never asked to close";
    }
    // Only marks the menu as closed. The script that caused the close goes on running until it
    // returns, so a script can also act on a menu that is already closing.
    void CloseFunctionMenu() override
    {
        ++closeRequests;
        EXPECT_FALSE(m_closed) << "a menu was closed twice";
        m_closed = true;
        events.push_back("close");
    }
    // Plays a wizard that ends immediately, and records the state the loop has prepared for it.
    void RunTask(uint16_t command) override
    {
        tasks.push_back(command);
        events.push_back("task:" + std::to_string(command));
        // The loop has to set the next action before it starts the task, not afterwards.
        EXPECT_EQ(g_nextAction, kNextActionTask);
        if (loop != nullptr && loop->IsFunctionMenuActive())
            menuOpenDuringTask = true;
        // A copy is taken now because the loop shows the buttons again after the task, and a look
        // at the toolbar after Run would find nothing hidden.
        std::map<uint16_t, bool> states;
        if (loop != nullptr)
            for (uint16_t button : kToolbarCommands)
                states[button] = loop->Toolbar().IsHidden(button);
        toolbarAtTask.push_back(states);
    }
    void StartEngineInteractive() override
    {
        ++interactiveStarts;
        events.push_back("engine");
    }
    void PostCommand(uint16_t command) override { posted.push_back(command); }
    void PostQuit(int exitCode) override
    {
        EXPECT_EQ(quitCode, -1) << "quit twice";
        quitCode = exitCode;
        nextActionAtQuit = g_nextAction;
        events.push_back("quit");
    }
    // Records the caption alone, so tests do not depend on the long message text. The answer is OK
    // each time, which means a disclaimer counts as accepted.
    int ShowMessage(const std::string& text, const std::string& caption, unsigned) override
    {
        (void)text;
        events.push_back("box:" + caption);
        return kIdOk;
    }
    // The event makes the place of the check visible: after the menu's close and before the task.
    bool IsAdministrator() override
    {
        events.push_back("admin");
        return administrator;
    }
    void OpenPage(const std::string& target) override
    {
        pages.push_back(target);
        events.push_back("page");
    }
    void RegisterFileAssociation() override
    {
        ++registrations;
        events.push_back("register");
    }
    // Kept out of events, so the expected event lists need not contain the toolbar traffic.
    void ToolbarButtonHidden(uint16_t command, bool hidden) override
    {
        toolbarMessages.emplace_back(command, hidden);
    }

    // The frame's message loop: handles posted commands until the program
    // quits or nothing is left (a guard stops a loop that never ends).
    void Run(CMenuLoop& menuLoop)
    {
        // Has to be set before Start, since a task may run before the first menu and RunTask reads
        // the toolbar through this pointer.
        loop = &menuLoop;
        menuLoop.Start();
        // The quit code is tested before the queue, so commands still waiting at the quit are not
        // handled but remain in posted. At most 100 commands are handled.
        for (unsigned guard = 0; guard < 100 && quitCode < 0 && !posted.empty(); ++guard)
        {
            const uint16_t command = posted.front();
            // Removed before it is handled, because handling it may post further commands to the
            // same queue.
            posted.pop_front();
            menuLoop.FrameCommand(command);
        }
    }

private:
    // Belongs to the current opening: reset by ShowFunctionMenu, set by CloseFunctionMenu.
    bool m_closed = false;
};

// Makes a script of a single click. The id is captured by value because the script runs long after
// this call has returned.
std::function<void(CMenuLoop&)> Click(uint16_t button)
{
    return [button](CMenuLoop& loop) { loop.MenuClick(button); };
}

// Does the same as a missing script, but states in the test that the cancel is intended.
std::function<void(CMenuLoop&)> Cancel()
{
    return [](CMenuLoop& loop) { loop.MenuCancel(); };
}

TEST(FunctionMenuLoop, CancelEndsTheProgramWithExitCodeZero)
{
    CFakeHost host;
    host.script = {Cancel()};
    // The second argument is the command line, empty here, so the run begins with the menu. The
    // third is the program folder; one that does not exist has no local help pages.
    CMenuLoop loop(host, "", "/nonexistent/");
    host.Run(loop);
    EXPECT_EQ(host.quitCode, 0);
    EXPECT_EQ(host.nextActionAtQuit, kNextActionQuit);
    EXPECT_EQ(host.menusShown, 1u);
    EXPECT_TRUE(host.tasks.empty());
    EXPECT_TRUE(host.posted.empty());
    EXPECT_FALSE(loop.IsFunctionMenuActive());
}

// Two tasks need three openings: click, task, click, task, cancel. The tasks must run in the order
// of the clicks.
TEST(FunctionMenuLoop, TheEndOfAWizardBringsTheMenuBack)
{
    CFakeHost host;
    host.script = {Click(kButtonSystemBackup), Click(kButtonDiskClone), Cancel()};
    CMenuLoop loop(host, "", "/nonexistent/");
    host.Run(loop);
    EXPECT_EQ(host.tasks, (std::vector<uint16_t>{kCmdSystemBackup, kCmdDiskClone}));
    EXPECT_EQ(host.menusShown, 3u);
    EXPECT_EQ(host.quitCode, 0);
    // A task runs only after its menu has closed: never two menus at once.
    EXPECT_FALSE(host.menuOpenDuringTask);
    EXPECT_TRUE(host.posted.empty());
}

// One row of the dispatch table. The flags say which events a click causes; their order is fixed
// by the test, not by the row.
struct DispatchCase
{
    uint16_t button;
    bool disclaimer;
    bool adminCheck;
    uint16_t task;          // 0 = no task
    bool interactive;
    bool page;
};

// Compares the complete event list, so an extra or misplaced step fails too. For the restore
// button it is: register, menu, box, close, admin, task, menu, close, quit. The association is
// registered once, before the first menu.
TEST(FunctionMenuLoop, ClickDispatchTable)
{
    const DispatchCase cases[] = {
        {kButtonSystemBackup, false, true, kCmdSystemBackup, false, false},
        {kButtonPartitionBackup, false, true, kCmdPartitionBackup, false, false},
        {kButtonRestore, true, true, kCmdRestore, false, false},
        {kButtonDiskClone, true, true, kCmdDiskClone, false, false},
        {kButtonMoreFunctions, true, false, 0, true, false},
        {kButtonHelp, false, false, 0, false, true},
        {kButtonUpdate, false, false, 0, false, true},
    };
    for (const DispatchCase& c : cases)
    {
        SCOPED_TRACE(c.button);
        // A new host and loop for each row, so counts and events start empty and the registration
        // is expected again.
        CFakeHost host;
        host.script = {Click(c.button), Cancel()};
        CMenuLoop loop(host, "", "/nonexistent/");
        host.Run(loop);

        // What happened after the first menu was shown, up to the second one.
        std::vector<std::string> expected = {"register", "menu"};
        // The disclaimer is shown while the menu is still open, hence before its close.
        if (c.disclaimer)
            expected.push_back("box:HAFTUNGSAUSSCHLUSS");
        expected.push_back("close");
        // The check follows the close and comes before the task. "More functions" has a disclaimer
        // but no such check.
        if (c.adminCheck)
            expected.push_back("admin");
        if (c.page)
            expected.push_back("page");
        if (c.task != 0)
            expected.push_back("task:" + std::to_string(c.task));
        if (c.interactive)
            expected.push_back("engine");
        // Every one of them comes back to the menu, which is then cancelled.
        expected.push_back("menu");
        expected.push_back("close");
        expected.push_back("quit");
        EXPECT_EQ(host.events, expected);
        EXPECT_EQ(host.quitCode, 0);
        EXPECT_EQ(host.menusShown, 2u);
        EXPECT_EQ(host.interactiveStarts, c.interactive ? 1u : 0u);
    }
}

TEST(FunctionMenuLoop, HelpAndUpdateOpenTheirPages)
{
    CFakeHost host;
    host.script = {Click(kButtonHelp), Click(kButtonUpdate), Cancel()};
    CMenuLoop loop(host, "", "/nonexistent/");
    host.Run(loop);
    ASSERT_EQ(host.pages.size(), 2u);
    // No local copy below the program folder: the online page.
    EXPECT_EQ(host.pages[0], OnlineHelpAddress("vandrel_help.htm"));
    // The update page is built from the update address directly, while the help page goes through
    // OnlineHelpAddress.
    EXPECT_EQ(host.pages[1], g_updateAddress + "vandrel_update.htm");
    EXPECT_EQ(host.menusShown, 3u);
}

TEST(FunctionMenuLoop, HelpOpensTheLocalCopyWhenThereIsOne)
{
    // mkdtemp replaces the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/zt_menu_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    // The trailing slash is needed because the names below are appended to the folder as they are.
    const std::string folder = std::string(pattern) + "/";
    ASSERT_EQ(mkdir((folder + "help").c_str(), 0755), 0);
    disk_test::WriteFileBytes(folder + "help/vandrel_help.htm", "<html></html>");
    CFakeHost host;
    host.script = {Click(kButtonHelp), Cancel()};
    CMenuLoop loop(host, "", folder);
    host.Run(loop);
    ASSERT_EQ(host.pages.size(), 1u);
    EXPECT_EQ(host.pages[0], folder + "help/vandrel_help.htm");
    RunCommand("rm -rf " + Quoted(folder));
}

// Covers the four buttons with an administrator check. The refused click costs one opening, and
// the second opening cancels, hence two menus and no task.
TEST(FunctionMenuLoop, AFailedAdministratorCheckBringsTheMenuBack)
{
    for (uint16_t button : {kButtonSystemBackup, kButtonPartitionBackup, kButtonRestore, kButtonDiskClone})
    {
        SCOPED_TRACE(button);
        CFakeHost host;
        host.administrator = false;
        host.script = {Click(button), Cancel()};
        CMenuLoop loop(host, "", "/nonexistent/");
        host.Run(loop);
        EXPECT_TRUE(host.tasks.empty());
        EXPECT_EQ(host.menusShown, 2u);
        EXPECT_EQ(host.quitCode, 0);
        // The disclaimer still comes before the check.
        const bool disclaimer = button == kButtonRestore || button == kButtonDiskClone;
        ASSERT_GE(host.events.size(), 4u);
        // Events 0 and 1 are "register" and "menu". Event 2 is the disclaimer box for restore and
        // clone, and the menu's close for the two backups.
        EXPECT_EQ(host.events[2] == "box:HAFTUNGSAUSSCHLUSS", disclaimer);
    }
}

// Quitting by button ends like a cancel, with exit code 0 and a single menu, and the chosen
// command remains kCmdQuit afterwards.
TEST(FunctionMenuLoop, QuitButtonLeavesNextActionZero)
{
    CFakeHost host;
    host.script = {Click(kButtonQuit)};
    CMenuLoop loop(host, "", "/nonexistent/");
    host.Run(loop);
    EXPECT_EQ(host.quitCode, 0);
    EXPECT_EQ(host.nextActionAtQuit, kNextActionQuit);
    EXPECT_EQ(g_nextAction, kNextActionQuit);
    EXPECT_EQ(host.menusShown, 1u);
    EXPECT_TRUE(host.tasks.empty());
    EXPECT_EQ(loop.ChosenCommand(), kCmdQuit);
}

TEST(FunctionMenuLoop, ClicksAfterTheMenuClosedDoNothing)
{
    CFakeHost host;
    // The three calls run in one opening. The first closes the menu, so the other two must find it
    // closed and neither start a task nor request a second close.
    host.script = {[](CMenuLoop& loop) {
        loop.MenuClick(kButtonQuit);
        // A second click and a cancel while the menu is closing.
        loop.MenuClick(kButtonSystemBackup);
        loop.MenuCancel();
    }};
    CMenuLoop loop(host, "", "/nonexistent/");
    host.Run(loop);
    EXPECT_TRUE(host.tasks.empty());
    EXPECT_EQ(host.closeRequests, 1u);
    EXPECT_EQ(host.quitCode, 0);
    // Outside any menu, clicks are ignored as well.
    loop.MenuClick(kButtonSystemBackup);
    // The click above came after the run, when no menu was open.
    EXPECT_TRUE(host.tasks.empty());
}

TEST(FunctionMenuLoop, MoreFunctionsStartsTheEngineAndComesBack)
{
    CFakeHost host;
    host.script = {Click(kButtonMoreFunctions), Cancel()};
    CMenuLoop loop(host, "", "/nonexistent/");
    host.Run(loop);
    EXPECT_EQ(host.interactiveStarts, 1u);
    EXPECT_EQ(host.menusShown, 2u);
    EXPECT_EQ(host.quitCode, 0);
}

// Which toolbar buttons are hidden while each command's task runs, and that
// all are shown again afterwards.
TEST(FunctionMenuLoop, HiddenToolbarStatesChangeWithEachCommand)
{
    // Lists the hidden state of the five toolbar commands. The maps are compared whole, so a row
    // must name exactly the commands in kToolbarCommands.
    struct ToolbarCase
    {
        uint16_t button;
        std::map<uint16_t, bool> hiddenAtTask;
    };
    // Both backups give the same states: partition backup has no toolbar entry of its own here,
    // and the system backup button stays visible for it.
    const ToolbarCase cases[] = {
        {kButtonSystemBackup,
         {{kCmdSystemBackup, false}, {kCmdRestore, true}, {kCmdDiskClone, true}, {kCmdMoreFunctions, true},
          {kCmdQuit, true}}},
        {kButtonPartitionBackup,
         {{kCmdSystemBackup, false}, {kCmdRestore, true}, {kCmdDiskClone, true}, {kCmdMoreFunctions, true},
          {kCmdQuit, true}}},
        {kButtonRestore,
         {{kCmdSystemBackup, true}, {kCmdRestore, false}, {kCmdDiskClone, true}, {kCmdMoreFunctions, true},
          {kCmdQuit, false}}},
        // Quit keeps the state the menu's own sequence gave it: hidden.
        {kButtonDiskClone,
         {{kCmdSystemBackup, true}, {kCmdRestore, true}, {kCmdDiskClone, false}, {kCmdMoreFunctions, true},
          {kCmdQuit, true}}},
    };
    for (const ToolbarCase& c : cases)
    {
        SCOPED_TRACE(c.button);
        CFakeHost host;
        host.script = {Click(c.button), Cancel()};
        CMenuLoop loop(host, "", "/nonexistent/");
        host.Run(loop);
        // Asserted because the next line reads element 0.
        ASSERT_EQ(host.toolbarAtTask.size(), 1u);
        EXPECT_EQ(host.toolbarAtTask[0], c.hiddenAtTask);
        for (uint16_t button : kToolbarCommands)
            EXPECT_FALSE(loop.Toolbar().IsHidden(button)) << button;
        // The window's toolbar got every message the state recorded.
        EXPECT_EQ(host.toolbarMessages, loop.Toolbar().Log());
    }
}

TEST(FunctionMenuLoop, ToolbarSequencesOfTheQuitAndMenuCommands)
{
    CToolbarState toolbar;
    toolbar.HideForCommand(kCmdQuit);
    const std::vector<std::pair<uint16_t, bool>> quit = {
        {kCmdSystemBackup, true}, {kCmdRestore, true}, {kCmdDiskClone, true}, {kCmdMoreFunctions, true}};
    EXPECT_EQ(toolbar.Log(), quit);
    // Brings back a known state between two commands. The log is cleared after it, so that only
    // the messages of the next command are compared.
    toolbar.ShowAll();
    toolbar.ClearLog();
    toolbar.HideForCommand(kCmdMoreFunctions);
    // Quit keeps its state: no message for it.
    const std::vector<std::pair<uint16_t, bool>> more = {
        {kCmdSystemBackup, true}, {kCmdRestore, true}, {kCmdDiskClone, true}, {kCmdMoreFunctions, false}};
    EXPECT_EQ(toolbar.Log(), more);
    toolbar.ClearLog();
    // Restore and clone are still hidden from the command before, yet messages for them are
    // expected again: the log holds what is sent, not just what changes. The system backup button
    // gets no message here.
    toolbar.HideForCommand(kCmdFunctionMenu);
    const std::vector<std::pair<uint16_t, bool>> menu = {
        {kCmdRestore, true}, {kCmdDiskClone, true}, {kCmdMoreFunctions, true}, {kCmdQuit, true}};
    EXPECT_EQ(toolbar.Log(), menu);
    // A command that is not a toolbar button sends nothing.
    toolbar.ClearLog();
    toolbar.SetHidden(1234, true);
    EXPECT_TRUE(toolbar.Log().empty());
}

// ---- Hover -----------------------------------------------------------------------

TEST(FunctionMenuHover, HoverTable)
{
    // Indexed by the button's distance from kButtonSystemBackup, which is also the value expected
    // in frameColour.
    const MenuColour colours[8] = {{0, 0, 128},   {0, 128, 0},   {128, 0, 0},    {128, 128, 0},
                                   {128, 64, 0},  {255, 230, 0}, {149, 224, 73}, {128, 128, 128}};
    // Hovered from left to right and back, so that each is a new button.
    for (unsigned index = 0; index < 8; ++index)
    {
        SCOPED_TRACE(index);
        CMenuHover hover;
        // The first button is entered from the second one, so its own picture place and the hidden
        // update are checked against a state another button has left.
        if (index == 0)
        {
            ASSERT_TRUE(hover.Hover(kButtonPartitionBackup));
        }
        // Relies on the eight button ids being consecutive, 1017 to 1024.
        ASSERT_TRUE(hover.Hover(static_cast<uint16_t>(kButtonSystemBackup + index)));
        EXPECT_EQ(hover.frameColour, index);
        EXPECT_EQ(hover.FrameColourForPaint(), colours[index]);
        EXPECT_EQ(hover.hintText, kFunctionButtons[index].tooltip);
        // Index 0 differs from the rest: it hides the update and puts its picture at (490, 325).
        // The others use (90, 200), also where no picture is shown, so only 0, 5 and 6 have one.
        EXPECT_EQ(hover.updateHidden, index == 0);
        EXPECT_EQ(hover.pictureShown, index == 0 || index == 5 || index == 6);
        EXPECT_EQ(hover.pictureX, index == 0 ? 490 : 90);
        EXPECT_EQ(hover.pictureY, index == 0 ? 325 : 200);
    }
}

TEST(FunctionMenuHover, HoveringTheSameButtonAgainChangesNothing)
{
    CMenuHover hover;
    ASSERT_TRUE(hover.Hover(kButtonSystemBackup));
    EXPECT_TRUE(hover.updateHidden);
    // What a later event put there stays when the same button is hovered again.
    hover.hintText = "kept";
    // Values that hovering this button would not produce, so a second write by Hover would show
    // up.
    hover.frameColour = 3;
    EXPECT_FALSE(hover.Hover(kButtonSystemBackup));
    EXPECT_EQ(hover.hintText, "kept");
    EXPECT_EQ(hover.frameColour, 3);
    EXPECT_TRUE(hover.updateHidden);
    // Ids outside the eight buttons change nothing either.
    EXPECT_FALSE(hover.Hover(1016));
    EXPECT_FALSE(hover.Hover(1025));
    // An id just below or just above the range must not become the last hovered button, or the
    // next real hover would be judged against it.
    EXPECT_EQ(hover.lastHovered, kButtonSystemBackup);
}

TEST(FunctionMenuHover, UnsetFrameColourBecomesTheFirstAtPaint)
{
    CMenuHover hover;
    EXPECT_EQ(hover.frameColour, kHintFrameUnset);
    // Asking for the paint colour also changes the object: the unset mark is replaced by index 0,
    // as the next check shows.
    EXPECT_EQ(hover.FrameColourForPaint(), (MenuColour{0, 0, 128}));
    EXPECT_EQ(hover.frameColour, 0);
}

TEST(FunctionMenuHover, HoverThroughTheLoopRepaintsOnlyOnChange)
{
    // CFakeHost leaves MenuChanged to its base class; this host counts the calls instead.
    struct CCountingHost : CFakeHost
    {
        unsigned changes = 0;
        void MenuChanged() override { ++changes; }
    } host;
    unsigned changesInMenu = 0;
    // Three hovers, two changes: the first button, the same one again without effect, then quit.
    host.script = {[&](CMenuLoop& loop) {
        loop.MenuHover(kButtonSystemBackup);
        loop.MenuHover(kButtonSystemBackup);
        loop.MenuHover(kButtonQuit);
        // Read before the cancel, so that the count covers the hovers alone and not what closing
        // the menu may add.
        changesInMenu = host.changes;
        EXPECT_EQ(loop.Hover().frameColour, 5);
        loop.MenuCancel();
    }};
    CMenuLoop loop(host, "", "/nonexistent/");
    host.Run(loop);
    EXPECT_EQ(changesInMenu, 2u);
}

TEST(FunctionMenuHover, ButtonTable)
{
    const uint16_t commands[8] = {kCmdSystemBackup, kCmdPartitionBackup, kCmdRestore, kCmdDiskClone,
                                  kCmdMoreFunctions, kCmdQuit, kCmdHelp, kCmdUpdate};
    // The umlauts are UTF-8 bytes. The literal is split after the escape because a hex escape
    // takes in as many hex digits as follow, and the "c" of the next syllable is one.
    const char* captions[8] = {"Systemsicherung", "Partition sichern", "R\xC3\xBC" "cksicherung",
                               "Festplattenklone", "mehr Funktionen", "Beenden", "Online Hilfe", "Update"};
    const char* firstLines[8] = {"SYSTEMSICHERUNG (Komplettsicherung)",
                                 "PARTITIONSSICHERUNG ",
                                 "SYSTEMR\xC3\x9C" "CKSICHERUNG / PARTITIONSR\xC3\x9C" "CKSICHERUNG ",
                                 "FESTPLATTENKLONE  -  FESTPLATTE KOPIEREN / ERSETZEN",
                                 "WEITERE FUNKTIONEN",
                                 "PROGRAMM VERLASSEN",
                                 "ONLINE HILFE",
                                 "PROGRAMM UPGRADE/UPDATE"};
    // Split before "FEN" since F is a hex digit; "GUNG" can follow its escape directly because G
    // is not.
    const std::string reminder = "BITTE PR\xC3\x9C" "FEN SIE VON ZEIT ZU ZEIT, OB EIN UPDATE ZUR VERF\xC3\x9CGUNG STEHT!";
    for (unsigned i = 0; i < 8; ++i)
    {
        SCOPED_TRACE(i);
        const FunctionButtonInfo* button = FindFunctionButton(static_cast<uint16_t>(1017 + i));
        ASSERT_NE(button, nullptr);
        EXPECT_EQ(button->command, commands[i]);
        EXPECT_STREQ(button->caption, captions[i]);
        const std::string tooltip = button->tooltip;
        // The first line, then a blank line.
        EXPECT_EQ(tooltip.substr(0, tooltip.find("\r\n")), firstLines[i]);
        // Compares the four characters right behind the first line, so a tooltip with a single
        // line break fails.
        EXPECT_EQ(tooltip.compare(std::string(firstLines[i]).size(), 4, "\r\n\r\n"), 0);
        // The length is tested first, as the subtraction is unsigned and would wrap for a tooltip
        // shorter than the reminder.
        const bool endsWithReminder =
            tooltip.size() >= reminder.size() &&
            tooltip.compare(tooltip.size() - reminder.size(), reminder.size(), reminder) == 0;
        // The three backup and restore buttons, help and update end with the reminder; clone, more
        // functions and quit do not.
        EXPECT_EQ(endsWithReminder, i <= 2 || i == 6 || i == 7);
    }
    // The ids next to the range on both sides give null, not a neighbouring button.
    EXPECT_EQ(FindFunctionButton(1016), nullptr);
    EXPECT_EQ(FindFunctionButton(1025), nullptr);
}

// ---- Command line and association --------------------------------------------------

class FunctionMenuFiles : public disk_test::CDiskImageTest
{
};

// With a readable image on the command line the run is: restore task, one menu, cancel, quit. The
// blank in the file name checks that the argument is taken as a whole.
TEST_F(FunctionMenuFiles, ReadableImageOnTheCommandLineStartsTheRestoreAndLeavesOneMenu)
{
    const std::string image = m_folder + "a b.000";
    disk_test::WriteFileBytes(image, std::string(512, 'x'));
    // A global that outlives the loop. It is emptied before and after, so that no other test sees
    // this image.
    g_commandLineImage.clear();
    CFakeHost host;
    host.script = {Cancel()};
    CMenuLoop loop(host, image, m_folder);
    host.Run(loop);
    EXPECT_EQ(host.tasks, (std::vector<uint16_t>{kCmdRestore}));
    // The restore opened before any menu was shown, and one menu came after it.
    ASSERT_GE(host.events.size(), 2u);
    EXPECT_EQ(host.events[0], "task:" + std::to_string(kCmdRestore));
    EXPECT_EQ(host.menusShown, 1u);
    EXPECT_EQ(host.quitCode, 0);
    // The loop stores the resolved path, so the expected value has to be resolved too, in case the
    // test folder lies behind a symbolic link. With a null buffer realpath allocates the result,
    // which is freed below.
    char* resolved = realpath(image.c_str(), nullptr);
    ASSERT_NE(resolved, nullptr);
    EXPECT_EQ(g_commandLineImage, resolved);
    free(resolved);
    // The first opening was the restore's: nothing was registered.
    EXPECT_EQ(host.registrations, 0u);
    g_commandLineImage.clear();
}

// Arguments that must not start a restore: another extension, an extension without a name, nothing
// at all, a missing file and a folder. The last two look like images by name but cannot be read as
// one.
TEST_F(FunctionMenuFiles, OtherArgumentsOpenTheMenu)
{
    disk_test::WriteFileBytes(m_folder + "x.001", "x");
    ASSERT_EQ(mkdir((m_folder + "folder.000").c_str(), 0755), 0);
    struct ArgumentCase
    {
        std::string argument;
        bool registers;   // unreadable images register nothing
    };
    const ArgumentCase cases[] = {
        {m_folder + "x.001", true},
        {".000", true},
        {"", true},
        {m_folder + "missing.000", false},
        {m_folder + "folder.000", false},
    };
    for (const ArgumentCase& c : cases)
    {
        SCOPED_TRACE(c.argument);
        g_commandLineImage.clear();
        CFakeHost host;
        host.script = {Cancel()};
        CMenuLoop loop(host, c.argument, m_folder);
        host.Run(loop);
        EXPECT_TRUE(host.tasks.empty());
        EXPECT_EQ(host.menusShown, 1u);
        // An argument that is no image counts as a normal start and registers; one that names an
        // unreadable image does not, although the menu opens in both cases.
        EXPECT_EQ(host.registrations, c.registers ? 1u : 0u);
        EXPECT_TRUE(g_commandLineImage.empty());
    }
}

TEST_F(FunctionMenuFiles, CommandLineImageIsNeverSplit)
{
    // Quotes, blanks and a ';' are part of the name.
    const std::string image = m_folder + "my \"quoted\" ;image.000";
    disk_test::WriteFileBytes(image, "x");
    // The blanks in front and the blank and line break behind are not part of the name and are cut
    // off; those inside it stay.
    CommandLineImage checked = CheckCommandLineImage("  " + image + " \n");
    EXPECT_TRUE(checked.isImage);
    EXPECT_TRUE(checked.readable);
    EXPECT_NE(checked.path.find("my \"quoted\" ;image.000"), std::string::npos);
    // A relative name is made absolute.
    char savedFolder[4096];
    // The working folder belongs to the whole process, so it is saved here and restored below for
    // the tests that follow.
    ASSERT_NE(getcwd(savedFolder, sizeof savedFolder), nullptr);
    const std::string saved = savedFolder;
    ASSERT_EQ(chdir(m_folder.c_str()), 0);
    checked = CheckCommandLineImage("my \"quoted\" ;image.000");
    EXPECT_TRUE(checked.readable);
    EXPECT_EQ(checked.path.front(), '/');
    ASSERT_EQ(chdir(saved.c_str()), 0);
    // Four characters are not enough.
    EXPECT_FALSE(CheckCommandLineImage(".000").isImage);
    // Five characters are the shortest image name: one character and the extension. The extension
    // must also end the name, which is why "a.0001" is none.
    EXPECT_TRUE(CheckCommandLineImage("a.000").isImage);
    EXPECT_FALSE(CheckCommandLineImage("a.0001").isImage);
}

// Three openings, one registration: the loop remembers that it is done instead of repeating it
// with each menu.
TEST_F(FunctionMenuFiles, AssociationIsRegisteredOncePerRun)
{
    CFakeHost host;
    host.script = {Click(kButtonSystemBackup), Click(kButtonHelp), Cancel()};
    CMenuLoop loop(host, "", m_folder);
    host.Run(loop);
    EXPECT_EQ(host.menusShown, 3u);
    EXPECT_EQ(host.registrations, 1u);
    EXPECT_TRUE(loop.AssociationRegistered());
}

TEST(FunctionMenuAssociation, ExecArgumentQuoting)
{
    EXPECT_EQ(DesktopExecArgument("/opt/zt/Vandrel"), "\"/opt/zt/Vandrel\"");
    EXPECT_EQ(DesktopExecArgument("/opt/my dir/Vandrel"), "\"/opt/my dir/Vandrel\"");
    // '"', '`' and '$' get the quoting backslash (written twice in the key
    // file); a backslash becomes four; '%' is doubled.
    EXPECT_EQ(DesktopExecArgument("/a\"b"), "\"/a\\\\\"b\"");
    // After C++ unescaping the expected text is "/a\\$b\\`c" with the quotes included: two
    // backslashes before each of the two special characters.
    EXPECT_EQ(DesktopExecArgument("/a$b`c"), "\"/a\\\\$b\\\\`c\"");
    // One backslash in the path becomes four: doubled once for the quoting and once more for the
    // key file.
    EXPECT_EQ(DesktopExecArgument("/a\\b"), "\"/a\\\\\\\\b\"");
    EXPECT_EQ(DesktopExecArgument("/100%"), "\"/100%%\"");
    // A line break cannot stand in a desktop entry.
    EXPECT_EQ(DesktopExecArgument("/a\nExec=/bin/evil"), "");
    // The empty result carries over to the whole entry, so a path with a line break cannot add a
    // second Exec line.
    EXPECT_EQ(BuildDesktopEntry("/a\nExec=/bin/evil"), "");
    // An entry needs an absolute path to the program.
    EXPECT_EQ(BuildDesktopEntry("relative/Vandrel"), "");
}

TEST_F(FunctionMenuFiles, AssociationFilesAreValid)
{
    const std::string dataHome = m_folder + "data";
    const std::string exe = m_folder + "my $dir/Vandrel";
    ASSERT_EQ(RegisterFileAssociation(dataHome, exe), 0);
    const std::string desktop = dataHome + "/applications/vandrel.desktop";
    const std::string package = dataHome + "/mime/packages/vandrel-image.xml";
    const std::string entry = disk_test::ReadFileBytes(desktop);
    // The "$" in the folder name exercises the quoting in a real file. The %f stands outside the
    // quotes, as a field code must.
    EXPECT_NE(entry.find("\nExec=\"" + m_folder + "my \\\\$dir/Vandrel\" %f\n"), std::string::npos) << entry;
    EXPECT_NE(entry.find("\nMimeType=application/x-zantorium-image;\n"), std::string::npos);
    EXPECT_EQ(disk_test::ReadFileBytes(package), BuildMimePackage());
    // The validator is not installed everywhere; without it the checks above still apply.
    if (disk_test::HaveTool("desktop-file-validate"))
    {
        const auto result = RunCommand("desktop-file-validate " + Quoted(desktop) + " 2>&1");
        EXPECT_EQ(result.exitCode, 0) << result.output;
        EXPECT_EQ(result.output.find("error"), std::string::npos) << result.output;
    }
    if (disk_test::HaveTool("update-mime-database"))
    {
        // The database built from our package maps *.000 to the type.
        const std::string globs = disk_test::ReadFileBytes(dataHome + "/mime/globs2");
        // A line in globs2 is weight, type and pattern separated by colons. The search starts at
        // the first colon, so the weight does not matter. The test does not run the database tool
        // itself, so the file must come from RegisterFileAssociation.
        EXPECT_NE(globs.find(":application/x-zantorium-image:*.000"), std::string::npos) << globs;
    }
    // Nothing half-written is left behind.
    EXPECT_EQ(RunCommand("find " + Quoted(dataHome) + " -name '*.tmp.*'").output, "");
}

TEST_F(FunctionMenuFiles, AssociationRefusesAnExecutableThatCannotBeWritten)
{
    const std::string dataHome = m_folder + "data";
    // The result is an errno value. The path is refused because of its line break.
    EXPECT_EQ(WriteFileAssociation(dataHome, m_folder + "a\nb"), EINVAL);
    struct stat info{};
    // The folder must not exist: the refusal comes before anything is created on disk.
    EXPECT_NE(stat((dataHome + "/applications").c_str(), &info), 0);
    EXPECT_EQ(WriteFileAssociation("relative", "/opt/zt/Vandrel"), EINVAL);
}

TEST(FunctionMenuAssociation, ResourceFilesMatchWhatTheProgramWrites)
{
    // The resource files lie in the source tree, whose place is known only through this variable.
    // Without it the test is skipped, not failed.
    const char* source = std::getenv("ZT_TEST_SOURCE_DIR");
    if (source == nullptr)
        GTEST_SKIP() << "ZT_TEST_SOURCE_DIR is not set";
    const std::string resources = std::string(source) + "/resources/";
    EXPECT_EQ(disk_test::ReadFileBytes(resources + "vandrel-image.xml"), BuildMimePackage());
    const std::string entry = disk_test::ReadFileBytes(resources + "vandrel.desktop");
    EXPECT_NE(entry.find("\nMimeType=application/x-zantorium-image;\n"), std::string::npos);
    // The shipped entry names the program without a path, unlike the one written at run time, so
    // the two are not compared whole. The MIME package does not depend on the path and must match
    // byte for byte.
    EXPECT_NE(entry.find("\nExec=Vandrel %f\n"), std::string::npos);
    if (disk_test::HaveTool("desktop-file-validate"))
    {
        const auto result = RunCommand("desktop-file-validate " + Quoted(resources + "vandrel.desktop") + " 2>&1");
        EXPECT_EQ(result.exitCode, 0) << result.output;
        // Stricter than for the written entry: even a hint or warning from the validator fails.
        EXPECT_EQ(result.output, "");
    }
}

TEST(FunctionMenuTexts, TheMenuShowsWhereTheDocumentationIs)
{
    CFakeHost host;
    std::string hintInMenu;
    host.script = {[&](CMenuLoop& loop) {
        // Read before any button is hovered, so this is the text the menu opens with.
        hintInMenu = loop.Hover().hintText;
        loop.MenuCancel();
    }};
    CMenuLoop loop(host, "", "/nonexistent/");
    host.Run(loop);
    // rfind with start position 0 can match only at the beginning, so 0 means that the hint starts
    // with this text.
    EXPECT_EQ(hintInMenu.rfind("\r\nDie Dokumentation zu diesem Programm erhalten Sie unter:\r\n\r\n", 0), 0u);
    // The address shown here has the "de/" folder in it, while the help button's page is built
    // without it.
    EXPECT_NE(hintInMenu.find(OnlineHelpAddress("de/vandrel_help.htm") + "\r\n"), std::string::npos);
}

}  // namespace
