// The command line: finding options, building the argument list from the
// command line and the argument files, implied options, language and
// screen-file switches, and the display-mode results.
#include "tests/shell/command_line_test_fixture.h"

namespace {

using zt_test::CCommandLineTest;
using zt_test::g_jobFiles;
using zt_test::g_placements;
using zt_test::g_recordedExit;
using zt_test::WriteWholeFile;

using Args = std::vector<std::string>;

// The result packs two values: the option index in the low byte and, for a prefix match, the
// length of the whole argument in the high byte. "-T123" gives kOptT with 5, dash included, and
// "-turbo:5000" gives kOptTurbo with 11. An exact match leaves the high byte 0, and no match gives
// 0 altogether. "-TURBOX" is neither the exact word nor the form with a colon, so it falls back to
// kOptT with length 7.
TEST_F(CCommandLineTest, FindOptionIndexExactThenTurboThenFirstPrefix)
{
    struct Case
    {
        const char* argument;
        uint16_t index;  // low byte
        bool prefix;     // length in the high byte
    };
    const Case cases[] = {
        {"-Time12:00:00-", kOptTime, true},
        {"-T123", kOptT, true},
        {"-Date2000.1.1-2000.1.2", kOptDate, true},  // Date, not D
        {"-Turbo", kOptTurbo, false},
        {"-turbo:5000", kOptTurbo, true},
        {"-TURBOX", kOptT, true},
        {"-el", kOptEl, false},
        {"--EL", kOptEl, false},
        {"-MLA", kOptMla, false},
        {"-MLAx", kOptMl, true},
        {"-lgG", kOptLg, true},
        {"-F-", kOptF, true},
        {"-DosE", kOptD, true},
        {"-GoodL", kOptG, true},
        {"-?", kOptQuestion, false},
        {"-xyz", 0, false},
        {"-", 0, false},
        {"--", 0, false},
        {"EL", 0, false},  // no option prefix
        {"", 0, false},
    };
    for (const Case& c : cases) {
        const std::string argument = c.argument;
        const uint16_t found = FindOptionIndex(argument);
        EXPECT_EQ(found & 0xFF, c.index) << argument;
        EXPECT_EQ(found >> 8, c.prefix ? argument.size() : 0u) << argument;
    }
}

TEST_F(CCommandLineTest, UnknownOrEmptyOptionsEndWith254)
{
    for (const char* bad : {"-xyz", "-", "stray"}) {
        // The recorder starts afresh for each argument, so the count of 1 below belongs to this
        // run alone.
        g_recordedExit = zt_test::CRecordedExit();
        EXPECT_EQ(RunFull({"-EL", bad}), 254) << bad;
        ASSERT_EQ(g_recordedExit.count, 1) << bad;
        EXPECT_EQ(g_recordedExit.code, 254u);
        EXPECT_NE(g_recordedExit.text.find(std::string("'") + bad + "'"), std::string::npos) << g_recordedExit.text;
    }
}

TEST_F(CCommandLineTest, ListFromTheOverrideFileCommandLineAndIniFile)
{
    // Lines of the override file come directly after the program name, ahead of the command line's
    // own arguments. Comments, empty lines, surrounding blanks and line ends are dropped.
    WriteWholeFile(Path("ZT__OVWR.INI"), "; comment line\n\n   -EL  \r\n-OvwrS\n", 0644);
    // Written by a writer that turns LF into CR LF over CR LF lines, a value
    // holding blanks, '/' and '-', a name with a trailing blank.
    WriteWholeFile(Path("args.ini"),
                   "ZT32 ignored first line\r\r\n"
                   "-HDFunctions /home/u/my jobs/a-b.job\r\r\n"
                   "-ovwra \r\r\n"
                   "  -MaxHdCpy   2048  \r\r\n"
                   "\r\r\n"
                   "loose text\n");
    Args list;
    // The argument file takes the place of "-Ini" and its path, and whatever follows them on the
    // command line is dropped. A line that begins with '-' is split once, at the blanks after the
    // option name, so the job path keeps its inner blank as one element. "loose text" has no
    // option prefix and stays whole.
    ASSERT_EQ(Build({"-KTL", "-Ini", Path("args.ini"), "-dropped", "also dropped"}, list), 0);
    const Args expected = {"ZT32",      "-EL",  "-OvwrS",   "-KTL", "-HDFunctions", "/home/u/my jobs/a-b.job",
                           "-ovwra",    "-MaxHdCpy", "2048", "loose text"};
    EXPECT_EQ(list, expected);
}

TEST_F(CCommandLineTest, NoArgumentsMeansInteractive)
{
    const char* argv[] = {"ZT32"};
    Args list;
    // An argc of 1 means the program name alone; the list then gets "-ia" as its only option.
    ASSERT_EQ(BuildArgumentList(0, 1, argv, list), 0);
    EXPECT_EQ(list, (Args{"ZT32", "-ia"}));
}

TEST_F(CCommandLineTest, IniAsTheLastArgumentIsAUsageError)
{
    Args list;
    EXPECT_EQ(Build({"-EL", "-Ini"}, list), 254);
    EXPECT_EQ(g_recordedExit.code, 254u);
    g_recordedExit = zt_test::CRecordedExit();
    // The second spelling shows that a double dash and lower case are accepted for this option
    // too.
    EXPECT_EQ(RunFull({"--ini"}), 254);
    EXPECT_EQ(g_recordedExit.count, 1);
}

TEST_F(CCommandLineTest, MissingIniFileIsANoticeOnly)
{
    Args list;
    // The run continues without the file: neither "-Ini" nor the path stays in the list, and the
    // printed notice names the file.
    EXPECT_EQ(Build({"-EL", "-Ini", Path("nowhere.ini")}, list), 0);
    EXPECT_EQ(list, (Args{"ZT32", "-EL"}));
    EXPECT_NE(zt_test::g_printed.find("nowhere.ini"), std::string::npos);
}

TEST_F(CCommandLineTest, OverlongArgumentLinesAreRefused)
{
    // The value is '/' plus 4094 letters, 4095 characters in all, and must arrive uncut as the
    // third element after "ZT32" and "-ImgF". The 5000 characters further down must end with 254
    // rather than be shortened.
    const std::string path(4095, 'p');
    WriteWholeFile(Path("fits.ini"), "ZT32\n-ImgF /" + path.substr(1) + "\n");
    Args list;
    ASSERT_EQ(Build({"-Ini", Path("fits.ini")}, list), 0);
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[2].size(), 4095u);

    WriteWholeFile(Path("long.ini"), "ZT32\n-ImgF " + std::string(5000, 'x') + "\n");
    EXPECT_EQ(Build({"-Ini", Path("long.ini")}, list), 254);
    EXPECT_EQ(g_recordedExit.code, 254u);
}

// ZTRESOUR.CES and ZT__OVWR.INI are read only when no one but their owner
// (root or the desktop user) can write them.
TEST_F(CCommandLineTest, FixedNameFilesMustBePrivate)
{
    // Mode 0666 lets everyone write, so the file is skipped with a notice while the list is still
    // built and 0 returned.
    WriteWholeFile(Path("ZTRESOUR.CES"), "-OvwrB\n-Size1-2\n", 0666);
    Args list;
    ASSERT_EQ(Build({"-EL"}, list), 0);
    EXPECT_EQ(list, (Args{"ZT32", "-EL"}));
    EXPECT_NE(zt_test::g_printed.find("ZTRESOUR.CES"), std::string::npos) << "message 621 names the file";

    ::chmod(Path("ZTRESOUR.CES").c_str(), 0600);
    // From here on ZTRESOUR.CES is accepted, so its two lines also appear in the later
    // expectations. They are appended even though the "-Ini" file does not exist.
    ASSERT_EQ(Build({"-EL", "-Ini", Path("missing")}, list), 0);
    EXPECT_EQ(list, (Args{"ZT32", "-EL", "-OvwrB", "-Size1-2"})) << "its lines come last";

    // Write permission for the group alone, 0664, is enough to have the file left out.
    WriteWholeFile(Path("ZT__OVWR.INI"), "-simulate\n", 0664);
    ASSERT_EQ(Build({"-EL"}, list), 0);
    EXPECT_EQ(list, (Args{"ZT32", "-EL", "-OvwrB", "-Size1-2"}));

    // A link in place of a fixed name is not followed.
    ::unlink(Path("ZT__OVWR.INI").c_str());
    // The target itself has the accepted mode 0600, so only the link can be the reason that
    // "-simulate" stays out of the list.
    WriteWholeFile(Path("target"), "-simulate\n", 0600);
    ASSERT_EQ(::symlink(Path("target").c_str(), Path("ZT__OVWR.INI").c_str()), 0);
    ASSERT_EQ(Build({"-EL"}, list), 0);
    EXPECT_EQ(list, (Args{"ZT32", "-EL", "-OvwrB", "-Size1-2"}));

    // Without command-line arguments ZTRESOUR.CES is not read.
    const char* argv[] = {"ZT32"};
    ASSERT_EQ(BuildArgumentList(0, 1, argv, list), 0);
    EXPECT_EQ(list, (Args{"ZT32", "-ia"}));
}

// The implied option depends on the argument: a name ending in ".000" gets "-IMGF" in front, one
// ending in ".job" in either case gets "-HDFUNCTIONS", and other arguments without a mode option
// get "-IA". The settings are initialised between runs so that one run's options do not carry into
// the next.
TEST_F(CCommandLineTest, ImpliedOptionsForALoneArgument)
{
    g_imageFileName.clear();
    EXPECT_EQ(RunFull({"/img/Backup.000"}), 0);
    EXPECT_EQ(LastArgumentList(), (Args{"ZT32", "-IMGF", "/img/Backup.000"}));
    EXPECT_EQ(g_imageFileName, "/img/Backup.000");
    EXPECT_EQ(g_hdTaskFlags, 1);
    EXPECT_EQ(g_jobSourceDrive, 0xA0);
    EXPECT_EQ(g_jobMode, 2);

    for (const char* job : {"/jobs/x.JOB", "/jobs/Vandrel.job"}) {
        InitOptionSettings();
        // The recorded job files belong to the fixture, not to the option settings, so they are
        // cleared separately.
        g_jobFiles.clear();
        EXPECT_EQ(RunFull({job}), 0) << job;
        EXPECT_EQ(LastArgumentList(), (Args{"ZT32", "-HDFUNCTIONS", job}));
        EXPECT_EQ(g_jobFiles, (Args{job}));
    }

    InitOptionSettings();
    EXPECT_EQ(RunFull({"x"}), 254) << "a plain word is no option";
    EXPECT_EQ(LastArgumentList(), (Args{"ZT32", "-IA", "x"}));

    InitOptionSettings();
    EXPECT_EQ(RunFull({"-EL", "-OvwrA"}), 0);
    EXPECT_EQ(LastArgumentList(), (Args{"ZT32", "-IA", "-EL", "-OvwrA"}));

    InitOptionSettings();
    EXPECT_EQ(RunFull({"-T", "f"}), 0);
    EXPECT_EQ(LastArgumentList(), (Args{"ZT32", "-T", "f"})) << "a mode option implies nothing";
}

TEST_F(CCommandLineTest, LanguageFromTheList)
{
    const char* lower[] = {"ZT32", "-lgg"};
    EXPECT_EQ(PreScanLanguage(2, lower, 'E'), 'E') << "the pre-scan takes only an upper-case letter";
    const char* upper[] = {"ZT32", "-lgG"};
    EXPECT_EQ(PreScanLanguage(2, upper, 'E'), 'G');
    // The third parameter is the letter returned when no switch matches. It is 'G' here, so the
    // 'E' can only come from "-LGE".
    const char* twice[] = {"ZT32", "--LGG", "-LGE"};
    EXPECT_EQ(PreScanLanguage(3, twice, 'G'), 'E');

    g_languageLetter = 'E';
    // Processing the full list accepts the lower-case letter that the pre-scan passes over.
    EXPECT_EQ(RunDisplay({"-lgg"}), kDisplayCentred);
    EXPECT_EQ(g_languageLetter, 'G');
    EXPECT_EQ(RunDisplay({"-lge", "-lgg"}), kDisplayCentred);
    EXPECT_EQ(g_languageLetter, 'E') << "the English test comes last";
}

TEST_F(CCommandLineTest, ScreenFileFlag)
{
    struct Case
    {
        Args args;
        uint8_t flag;
    };
    const Case cases[] = {
        {{"-EL"}, 1},
        {{"-ia"}, 0},
        {{"-NoScreenFiles"}, 0},
        {{"-HDFunctions", "@ListDisk"}, 0},
        {{"-IS"}, 0},
        {{"-ia", "-ScreenFiles"}, 1},
    };
    for (const Case& c : cases) {
        // Set to 1 before each run, so a 0 must come from the run itself, and the 1 for "-EL"
        // shows that this option leaves the flag alone. In the last case "-ScreenFiles" outweighs
        // "-ia".
        g_screenFileFlag = 1;
        RunDisplay(c.args);
        EXPECT_EQ(g_screenFileFlag, c.flag) << c.args[0];
    }
}

TEST_F(CCommandLineTest, DisplayModePlacesTheWindowAndAppliesNothing)
{
    EXPECT_EQ(RunDisplay({"-EL"}), kDisplayCentred);
    EXPECT_EQ(g_protocolLogOn, 0) << "display mode applies no option";
    EXPECT_EQ(RunDisplay({"-HDFunctions", "@ListDisk:80"}), kDisplayDiskListing);
    EXPECT_EQ(RunDisplay({"-HDFunctions", "job.job"}), kDisplayBottomLeft);
    // The three runs leave three placements in the hook's record: 1 for the centred window, then 0
    // for the disk listing and for the job. The job file is named but not read, so g_jobFiles
    // stays empty.
    EXPECT_EQ(g_placements, (std::vector<int>{1, 0, 0}));
    EXPECT_TRUE(g_jobFiles.empty());
}

TEST_F(CCommandLineTest, DisplayModeNamesTheOverrideFile)
{
    RunDisplay({"-EL"});
    // "is used" does not occur within "is not used", so the two searches cannot match each other's
    // message.
    EXPECT_NE(zt_test::g_printed.find("ZT__OVWR.INI' is not used"), std::string::npos) << zt_test::g_printed;
    WriteWholeFile(Path("ZT__OVWR.INI"), "-EL\n", 0600);
    zt_test::g_printed.clear();
    RunDisplay({"-EL"});
    EXPECT_NE(zt_test::g_printed.find("ZT__OVWR.INI' is used"), std::string::npos) << zt_test::g_printed;
}

// The disk-functions front door sees the list first; 254 asks again, 0 ends
// the run.
TEST_F(CCommandLineTest, FrontDoorSeesTheListFirst)
{
    int calls = 0;
    // The first two calls return 254 and are repeated; the third returns 1 and lets the run go on
    // to apply "-EL". The implied "-IA" is already in the list when the hook gets it.
    g_optionHooks.hdFunctionsCommand = [&calls](std::vector<std::string>& args) {
        ++calls;
        EXPECT_EQ(args[1], "-IA");
        return calls < 3 ? 254 : 1;
    };
    EXPECT_EQ(RunFull({"-EL"}), 0);
    EXPECT_EQ(calls, 3);
    EXPECT_EQ(g_protocolLogOn, 1);

    // With 0 the run ends with 255 before options are applied, which is why the log flag stays 0.
    g_optionHooks.hdFunctionsCommand = [](std::vector<std::string>&) { return 0; };
    g_protocolLogOn = 0;
    EXPECT_EQ(RunFull({"-EL"}), 255);
    EXPECT_EQ(g_recordedExit.code, 255u);
    EXPECT_EQ(g_protocolLogOn, 0);
}

// A value in double quotes on the command line arrives without them.
TEST_F(CCommandLineTest, QuotedValuesAndOptionValues)
{
    EXPECT_EQ(RunFull({"-FindString", "\"a b\""}), 0);
    EXPECT_EQ(g_searchText, "a b");
    // A next argument that begins with '-' is no value.
    EXPECT_EQ(RunFull({"-FindString", "-EL"}), 254);
}

}  // namespace
