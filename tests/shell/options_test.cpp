// The option table: the names against message 207 of the catalogue, and
// what each option does to the settings, through the full command line with
// a usage sink that records the exits.
#include "tests/shell/command_line_test_fixture.h"

#include "engine/shell/messages.h"

namespace {

using zt_test::CCommandLineTest;
using zt_test::g_jobFiles;
using zt_test::g_printed;
using zt_test::g_recordedExit;
using zt_test::g_usageShown;

// Cuts the text at each '/' and keeps empty fields, so "/A/B" gives "", "A" and "B". A text
// without a slash comes back as one field, and the result is never empty.
std::vector<std::string> SplitNames(const std::string& text)
{
    std::vector<std::string> names;
    size_t start = 0;
    for (;;) {
        const size_t at = text.find('/', start);
        // The last field has no slash behind it, so npos is passed on as the length and substr
        // takes the rest. Subtracting start from npos would only work by accident.
        names.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
        if (at == std::string::npos)
            return names;
        // After a closing slash start equals the length of the text. find and substr both accept
        // that position, and the last field comes out empty.
        start = at + 1;
    }
}

// Any drift between the table and the catalogue shifts every option.
TEST_F(CCommandLineTest, OptionNamesAreMessage207InBothLanguages)
{
    for (char language : {'E', 'G'}) {
        // Set before the message is read, so that each round fetches the names in its own
        // language.
        g_languageLetter = language;
        const std::vector<std::string> fields = SplitNames(GetMessageTextByNumber(kMsgOptionNames));
        // The text starts with a slash, so there is one field more than there are options. This
        // must be an ASSERT: the loop below indexes up to kOptionCount and would read past a
        // shorter vector.
        ASSERT_EQ(fields.size(), size_t(kOptionCount) + 1) << language;
        EXPECT_EQ(fields[0], "");
        // Option numbers count from 1. The empty field 0 makes field k the name of option k, while
        // the table counts from 0 and needs k - 1.
        for (uint16_t k = 1; k <= kOptionCount; ++k) {
            EXPECT_EQ(fields[k], kOptionNames[k - 1]) << "name " << k << " in " << language;
            // Each name, written as an option, finds its own number exactly.
            EXPECT_EQ(FindOptionIndex("-" + fields[k]), k) << fields[k];
        }
    }
    // The constants name the places of the table.
    EXPECT_STREQ(kOptionNames[kOptTurbo - 1], "Turbo");
    EXPECT_STREQ(kOptionNames[kOptShield - 1], "SHIELD");
    EXPECT_STREQ(kOptionNames[kOptMaxHdCpy - 1], "MaxHDCpy");
    EXPECT_STREQ(kOptionNames[kOptScanOnly - 1], "scanonly");
    EXPECT_STREQ(kOptionNames[kOptNo - 1], "no");
}

// Packed DOS time: hours in bits 11-15, minutes 5-10, seconds / 2 in 0-4.
TEST_F(CCommandLineTest, TimeRangesWithOpenEnds)
{
    struct Case
    {
        const char* argument;
        uint16_t from;
        uint16_t until;
    };
    // An open start is 0, and an open end is 23:59:58, because seconds are stored halved and 29
    // stands for 58. In the last row 3 seconds become 1 and 6 seconds become 3.
    const Case cases[] = {
        {"-Time-12:00:00", 0, 12 << 11},
        {"-Time08:00:00-", 8 << 11, (23 << 11) | (59 << 5) | 29},
        {"-Time01:02:03-04:05:06", (1 << 11) | (2 << 5) | 1, (4 << 11) | (5 << 5) | 3},
    };
    for (const Case& c : cases) {
        // Settings outlive a run, so each row starts from the defaults; otherwise the range or the
        // flag bit of the row before could satisfy the checks.
        InitOptionSettings();
        g_recordedExit = zt_test::CRecordedExit();
        EXPECT_EQ(RunFull({c.argument}), 0) << c.argument;
        EXPECT_EQ(g_recordedExit.count, 0) << c.argument;
        EXPECT_EQ(g_timeRange[0], c.from) << c.argument;
        EXPECT_EQ(g_timeRange[1], c.until) << c.argument;
        // Bit 0x10 marks a time range as given. The size filter uses 0x20 and the date filter 0x40
        // in the same byte.
        EXPECT_NE(g_protocolOptions & 0x10, 0) << c.argument;
    }
}

TEST_F(CCommandLineTest, BadTimesAndDatesEndWith254AndTheirMessage)
{
    struct Case
    {
        const char* argument;
        const char* text;  // part of the exit text
    };
    // The time rows fail on hour 25, on missing seconds, on minute 60 and on a character left over
    // behind a complete time. February 30 is wrong even in the leap year 2008, 1979 lies before
    // the first year that can be packed, and "2008.7" has no day.
    const Case cases[] = {
        {"-Time25:00:00-", "Invalid Time Format"},
        {"-Time12:00-", "Invalid Time Format"},
        {"-Time12:60:00-", "Invalid Time Format"},
        {"-Time1:2:3-4:5:6x", "Invalid Time Format"},
        {"-Date2008.2.30-", nullptr},
        {"-Date2007.2.29-", nullptr},  // no leap year
        {"-Date1979.12.31-", nullptr},
        {"-Date2008.7-", nullptr},
    };
    for (const Case& c : cases) {
        g_recordedExit = zt_test::CRecordedExit();
        EXPECT_EQ(RunFull({c.argument}), 254) << c.argument;
        // The sink records exits instead of ending the process, so this also shows that a bad
        // argument is reported once and not again by a later step.
        EXPECT_EQ(g_recordedExit.count, 1) << c.argument;
        EXPECT_EQ(g_recordedExit.code, 254u) << c.argument;
        // The date rows name no text. The test for null is needed because std::string::find must
        // not be given a null pointer.
        if (c.text != nullptr) {
            EXPECT_NE(g_recordedExit.text.find(c.text), std::string::npos) << c.argument << ": " << g_recordedExit.text;
        }
    }
}

// Packed DOS date: years since 1980 in bits 9-15, month 5-8, day 0-4.
TEST_F(CCommandLineTest, DateRanges)
{
    EXPECT_EQ(RunFull({"-Date2008.7.19-2008.7.20"}), 0);
    // 2008 is stored as 28, the years since 1980: 28 * 512 + 7 * 32 + 19 = 14579.
    EXPECT_EQ(g_dateRange[0], (28 << 9) | (7 << 5) | 19);
    EXPECT_EQ(g_dateRange[1], (28 << 9) | (7 << 5) | 20);
    EXPECT_NE(g_protocolOptions & 0x40, 0);

    InitOptionSettings();
    EXPECT_EQ(RunFull({"-Date-2000.2.29"}), 0);  // a leap day
    // An open start becomes 1 January 1980. Month and day count from 1, so the earliest packed
    // date is 33 and not 0.
    EXPECT_EQ(g_dateRange[0], (0 << 9) | (1 << 5) | 1);
    EXPECT_EQ(g_dateRange[1], (20 << 9) | (2 << 5) | 29);

    InitOptionSettings();
    EXPECT_EQ(RunFull({"-Date2000.1.1-"}), 0);
    // An open end becomes 31 December 2099, since 1980 + 119 = 2099.
    EXPECT_EQ(g_dateRange[1], (119 << 9) | (12 << 5) | 31);
}

TEST_F(CCommandLineTest, SizeRanges)
{
    EXPECT_EQ(RunFull({"-Size-1000000"}), 0);
    EXPECT_EQ(g_sizeRange[0], 0u);
    EXPECT_EQ(g_sizeRange[1], 1000000u);
    EXPECT_NE(g_printed.find("filter set to 0 until 1000000 bytes"), std::string::npos) << g_printed;

    InitOptionSettings();
    // The run above printed the filter message. Without clearing, the search below would find that
    // old text and fail.
    g_printed.clear();
    EXPECT_EQ(RunFull({"-Size5000"}), 0);
    EXPECT_EQ(g_sizeRange[0], 5000u);
    // A single number is the lower bound; the upper one stays at the largest 32-bit value, the
    // same range that a trailing dash gives below.
    EXPECT_EQ(g_sizeRange[1], 0xFFFFFFFFu);
    EXPECT_NE(g_protocolOptions & 0x20, 0);
    EXPECT_EQ(g_printed.find("filter set to"), std::string::npos) << "one number prints no filter message";

    InitOptionSettings();
    EXPECT_EQ(RunFull({"-Size7-"}), 0);
    EXPECT_EQ(g_sizeRange[0], 7u);
    EXPECT_EQ(g_sizeRange[1], 4294967295u);
    EXPECT_EQ(g_recordedExit.count, 0);

    // In order: bounds the wrong way round, a letter behind the number, 2^32 which is one more
    // than fits, a third number, and no number at all.
    for (const char* bad : {"-Size9-5", "-Size5000x", "-Size4294967296", "-Size1-2-3", "-Sizeabc"}) {
        g_recordedExit = zt_test::CRecordedExit();
        EXPECT_EQ(RunFull({bad}), 254) << bad;
        EXPECT_EQ(g_recordedExit.code, 254u) << bad;
    }
}

// The copy limit is read in 64 bits: a limit at or beyond 2^32 sectors
// limits nothing, as no disk served is that large.
TEST_F(CCommandLineTest, MaxHdCpyLimits)
{
    struct Case
    {
        const char* value;
        uint32_t limit;
    };
    const Case cases[] = {
        {"2048", 2048}, {"4294967295", 0xFFFFFFFFu}, {"4294967296", 0}, {"5000000000", 0}, {"0", 0},
    };
    for (const Case& c : cases) {
        // 77 is no expected result, so a row expecting 0 shows that the option really stored 0 and
        // did not leave the limit alone.
        g_diskCopyLimit = 77;
        g_printed.clear();
        EXPECT_EQ(RunFull({"-MaxHDCpy", c.value}), 0) << c.value;
        EXPECT_EQ(g_diskCopyLimit, c.limit) << c.value;
        // The message shows the limit as stored, not as typed: "4294967296" is printed as '0'.
        EXPECT_NE(g_printed.find("'" + std::to_string(c.limit) + "'"), std::string::npos) << g_printed;
    }
    // The first list spells out its type because the others are bare braces, from which the loop
    // could not deduce one. The twenty nines exceed even 64 bits and are an error, unlike
    // 5000000000, which is read and then means no limit.
    for (const std::vector<std::string>& bad :
         {std::vector<std::string>{"-MaxHDCpy", "12x"}, {"-MaxHDCpy", "99999999999999999999"}, {"-MaxHDCpy"}}) {
        g_recordedExit = zt_test::CRecordedExit();
        EXPECT_EQ(RunFull(bad), 254);
        EXPECT_EQ(g_recordedExit.code, 254u);
    }
}

TEST_F(CCommandLineTest, ImageVolumeSize)
{
    EXPECT_EQ(RunFull({"-ImgS", "1000"}), 0);
    // A size as small as 1000 is not refused but replaced by 0x7FFF0000, whereas 1400000 below is
    // taken as given.
    EXPECT_EQ(g_imageVolumeSize, 0x7FFF0000u);
    EXPECT_EQ(RunFull({"-ImgS", "2000000"}), 0);
    EXPECT_EQ(g_imageVolumeSize, 2000000u);
    EXPECT_EQ(RunFull({"-ImgS", "1400000"}), 0);
    EXPECT_EQ(g_imageVolumeSize, 1400000u);
    EXPECT_EQ(RunFull({"-ImgS", "12x"}), 254);
    // A value that cannot be read leaves the earlier size in place.
    EXPECT_EQ(g_imageVolumeSize, 1400000u);
}

// "Turbo:" would otherwise fall to T by the prefix rule and start a send.
TEST_F(CCommandLineTest, TurboThresholdStaysTurbo)
{
    EXPECT_EQ(RunFull({"-Turbo:5000", "file"}), 254) << "file is no option: the usage error shows it was not taken";
    // The threshold is stored although the run ends with 254: arguments take effect in order, and
    // what came before the bad one stays set.
    EXPECT_EQ(g_dmaThreshold, 5000u);
    EXPECT_EQ(g_modeFlags & 0x04, 0);
    EXPECT_EQ(g_sendFlag, 0);
    EXPECT_NE(g_wantedLinkModes & 0x80, 0);

    InitOptionSettings();
    EXPECT_EQ(RunFull({"-turbo:0"}), 0);
    // InitOptionSettings does not reset the threshold, so 5000 was still there before this run.
    // The 1000 therefore comes from the option itself, which turns 0 into 1000.
    EXPECT_EQ(g_dmaThreshold, 1000u);

    InitOptionSettings();
    // The default 0xFFBF already contains bit 0x80. Starting from 0 shows that a plain -Turbo sets
    // that bit and no other.
    g_wantedLinkModes = 0;
    EXPECT_EQ(RunFull({"-Turbo"}), 0);
    EXPECT_EQ(g_wantedLinkModes, 0x80);
    EXPECT_EQ(RunFull({"-Turbo:5k"}), 254);
}

TEST_F(CCommandLineTest, LinkModeBits)
{
    struct Case
    {
        const char* argument;
        uint16_t before;
        uint16_t after;
    };
    // Starting from all ones shows exactly which bits go: 0xFF3F has lost 0x80 and 0x40, 0xFF37
    // also 0x08, and 0xFFBF only 0x40. The last row starts from zero and shows 0x40 being set.
    const Case cases[] = {
        {"-High", 0xFFFF, 0xFF3F},       {"-NoEcpDma", 0xFFFF, 0xFF3F}, {"-Medium", 0xFFFF, 0xFF37},
        {"-noEcp", 0xFFFF, 0xFF37},      {"-NoEcpFtDma", 0xFFFF, 0xFFBF}, {"-allowEcpFtDma", 0x0000, 0x0040},
    };
    for (const Case& c : cases) {
        InitOptionSettings();
        // Must follow InitOptionSettings, which puts its own default into this word and would
        // overwrite the row's starting value.
        g_wantedLinkModes = c.before;
        EXPECT_EQ(RunFull({c.argument}), 0) << c.argument;
        EXPECT_EQ(g_wantedLinkModes, c.after) << c.argument;
    }
}

TEST_F(CCommandLineTest, PortNamesSetAndClearTheirBits)
{
    struct Case
    {
        const char* argument;
        uint8_t before;
        uint8_t after;
    };
    // The rows with "no" start from 0xFF and lose one bit, the others start from 0 and gain one.
    // -noPCIca and -PCIca work on the same bit 0x10, -nopnpsc and -PNPsc on 0x01; upper and lower
    // case do not matter.
    const Case cases[] = {
        {"-noPCIca", 0xFF, 0xEF}, {"-nopnpsc", 0xFF, 0xFE}, {"-noDosE", 0xFF, 0xFB}, {"-noGoodL", 0xFF, 0xF7},
        {"-PCIca", 0x00, 0x10},   {"-SuperI", 0x00, 0x02},  {"-PNPsc", 0x00, 0x01},
    };
    for (const Case& c : cases) {
        g_portOptions = c.before;
        g_recordedExit = zt_test::CRecordedExit();
        EXPECT_EQ(RunFull({c.argument}), 0) << c.argument;
        EXPECT_EQ(g_recordedExit.count, 0) << c.argument;
        EXPECT_EQ(g_portOptions, c.after) << c.argument;
    }
    // "-no" is an option only together with a port name, so it fails alone as well as with a name
    // that is not known.
    for (const char* bad : {"-no", "-noThing", "-xyz"}) {
        g_recordedExit = zt_test::CRecordedExit();
        EXPECT_EQ(RunFull({bad}), 254) << bad;
        EXPECT_EQ(g_recordedExit.code, 254u) << bad;
    }
}

TEST_F(CCommandLineTest, OptionsNotAcceptedEndWithTheUsageError)
{
    // Standing in the table does not make an option accepted: SHIELD and scanonly are both in
    // kOptionNames and still end here.
    for (const char* name :
         {"-APMoff", "-Is", "-EcpCheckReg", "-DumpPnpData", "-DumpSioRegs", "-PxP", "-SHIELD", "-scanonly"}) {
        g_recordedExit = zt_test::CRecordedExit();
        EXPECT_EQ(RunFull({name}), 254) << name;
        ASSERT_EQ(g_recordedExit.count, 1) << name;
        EXPECT_EQ(g_recordedExit.code, 254u);
        // Message 450, the program, message 451 with the argument, the hint.
        EXPECT_NE(g_recordedExit.text.find("Command or argument parse error"), std::string::npos);
        // The argument is quoted as the user typed it, so the message shows which one was refused.
        EXPECT_NE(g_recordedExit.text.find(std::string("'") + name + "'"), std::string::npos) << g_recordedExit.text;
        EXPECT_NE(g_recordedExit.text.find("ZT32 -?"), std::string::npos) << g_recordedExit.text;
    }
}

TEST_F(CCommandLineTest, UseConfiguresThePortAndSwitchesProbingOff)
{
    g_portOptions = 0xFF;
    EXPECT_EQ(RunFull({"-Use-P378-D3-I7", "-Use-P278-D1"}), 0);
    // The first -Use wins: the second one asks for port 278 and channel 1, but the values of the
    // first stay. The digits are read as hexadecimal.
    EXPECT_EQ(g_basePort, 0x378);
    EXPECT_EQ(g_dmaChannel, 3);
    EXPECT_EQ(g_irq, 7);
    EXPECT_EQ(g_portOptions, 0);

    InitOptionSettings();
    g_portOptions = 0xFF;
    EXPECT_EQ(RunFull({"-Use-D5-E7BC"}), 0);
    EXPECT_EQ(g_basePort, 0);
    EXPECT_EQ(g_dmaChannel, 0xFF) << "channel 4 and above disables DMA";
    EXPECT_EQ(g_ecpBase, 0x7BC);
    // Only bit 0x01 is cleared when no base port is given. With one, as in the first run, the
    // whole byte becomes 0.
    EXPECT_EQ(g_portOptions, 0xFE) << "probing off, no base port: the other bits stay";

    EXPECT_EQ(RunFull({"-Use-Pzz"}), 254);
}

TEST_F(CCommandLineTest, PciCardValues)
{
    g_portOptions = 0;
    EXPECT_EQ(RunFull({"-PciCardD800"}), 0);
    EXPECT_EQ(g_pciCardPort, 0xD800u);
    // Giving a card address also switches on bit 0x10, the one that -PCIca sets.
    EXPECT_EQ(g_portOptions, 0x10);
    EXPECT_EQ(RunFull({"-PciCard0000E000-0000E400"}), 0);
    EXPECT_EQ(g_pciCardPort, 0xE000u);
    // The number behind the dash is kept separately as the second value; the one before it
    // replaces the port of the run above.
    EXPECT_EQ(g_pciCardValue2, 0xE400u);
}

TEST_F(CCommandLineTest, TransferAndFileListPaths)
{
    EXPECT_EQ(RunFull({"-T", "file.txt"}), 0);
    // A bare file name gets "./" in front, so that the path has a folder part.
    EXPECT_EQ(g_transferPath, "./file.txt");
    EXPECT_EQ(g_modeFlags, 0x04);
    EXPECT_EQ(g_sendFlag, 1);
    EXPECT_EQ(g_receiveFlag, 0);

    InitOptionSettings();
    EXPECT_EQ(RunFull({"-T", "\"dir with blank/\""}), 0);
    // The quotes are removed, and a path ending in '/' gets "*" to mean everything in that folder.
    EXPECT_EQ(g_transferPath, "dir with blank/*");

    InitOptionSettings();
    EXPECT_EQ(RunFull({"-ML", "/data/list"}), 0);
    EXPECT_EQ(g_transferPath, "/data/list");
    EXPECT_EQ(g_protocolOptions, 0x02);
    // -ML switches the file CRC on by itself; -noCRC further down turns it off again.
    EXPECT_EQ(g_fileCrc, 1);
    EXPECT_EQ(g_loopEndFlag, 1);

    InitOptionSettings();
    EXPECT_EQ(RunFull({"-MLA", "x/"}), 0);
    EXPECT_EQ(g_protocolOptions, 0x05);
    EXPECT_EQ(g_transferPath, "x/*");

    InitOptionSettings();
    EXPECT_EQ(RunFull({"-MLB", "x", "-noCRC"}), 0);
    EXPECT_EQ(g_protocolOptions, 0x01);
    EXPECT_EQ(g_fileCrc, 0);

    // The path is required, and a following option such as -EL is not taken for it. A path with
    // '|' in it is refused too.
    for (const std::vector<std::string>& bad : {std::vector<std::string>{"-T"}, {"-T", "-EL"}, {"-ML"}, {"-T", "a|b"}}) {
        g_recordedExit = zt_test::CRecordedExit();
        EXPECT_EQ(RunFull(bad), 254) << bad[0];
        EXPECT_EQ(g_recordedExit.code, 254u);
    }
}

// A file-transfer CRC still undecided after the loop becomes off.
TEST_F(CCommandLineTest, FileCrcDecidedAfterTheLoop)
{
    EXPECT_EQ(RunFull({"-EL"}), 0);
    // InitOptionSettings leaves the CRC at kFileCrcUndecided, and -EL says nothing about it, so
    // the 0 is set after the last argument.
    EXPECT_EQ(g_fileCrc, 0);
    EXPECT_EQ(g_protocolLogOn, 1);
}

TEST_F(CCommandLineTest, DestinationAndWorkFolders)
{
    EXPECT_EQ(RunFull({"-D", "/abs/dir"}), 0);
    EXPECT_EQ(g_destinationFolder, "/abs/dir/");
    EXPECT_EQ(RunFull({"-D", "rel"}), 0);
    char cwd[PATH_MAX];
    // A failed getcwd leaves the buffer without usable content, so the test must stop before
    // building a string from it.
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    // A relative folder is made absolute against the current one, and '/' is added at the end.
    EXPECT_EQ(g_destinationFolder, std::string(cwd) + "/rel/");
    EXPECT_EQ(RunFull({"-D"}), 254);

    // The work folder is joined with file names: it must end in '/'.
    EXPECT_EQ(RunFull({"-UseTempDir", "/tmp/x"}), 0);
    EXPECT_EQ(g_workFolder, "/tmp/x/");
    EXPECT_EQ(RunFull({"-UseTempDir", "/tmp/y/"}), 0);
    // A slash already there is not doubled.
    EXPECT_EQ(g_workFolder, "/tmp/y/");
    EXPECT_EQ(RunFull({"-UseTempDir"}), 254);
}

TEST_F(CCommandLineTest, FileMasks)
{
    // -F and -F- each collect the arguments behind them up to the next option, so one -F can bring
    // several masks. They are stored in upper case.
    EXPECT_EQ(RunFull({"-F", "*.txt", "a?.doc", "-F-", "tmp*", "-nosub"}), 0);
    EXPECT_EQ(g_includeMasks, (std::vector<std::string>{"*.TXT", "A?.DOC"}));
    EXPECT_EQ(g_excludeMasks, (std::vector<std::string>{"TMP*"}));
    EXPECT_EQ(g_subFolders, 0);
}

TEST_F(CCommandLineTest, HdFunctionsListingsAndJobs)
{
    struct Case
    {
        const char* value;
        uint8_t listMode;
    };
    // Without a colon the mode is 1, a colon without a number gives 0xFF, and 81 behind the colon
    // gives 0x83. Such a value is a request for a listing and must not land in the job list.
    const Case cases[] = {{"@ListDisk", 1}, {"@ListDisks", 1}, {"@ListDisk:", 0xFF}, {"@listdisk:81", 0x83}};
    for (const Case& c : cases) {
        InitOptionSettings();
        g_jobFiles.clear();
        EXPECT_EQ(RunFull({"-HDFunctions", c.value}), 0) << c.value;
        EXPECT_EQ(g_listMode, c.listMode) << c.value;
        EXPECT_EQ(g_hdTaskFlags, 1) << c.value;
        EXPECT_TRUE(g_jobFiles.empty());
    }
    InitOptionSettings();
    EXPECT_EQ(RunFull({"-HDFunctions", "/home/u/my jobs/Vandrel.job"}), 0);
    // The path holds a blank and still arrives as one job, with its case unchanged.
    EXPECT_EQ(g_jobFiles, (std::vector<std::string>{"/home/u/my jobs/Vandrel.job"}));
    EXPECT_EQ(g_listMode, 0);

    // An interactive run ignores it.
    g_jobFiles.clear();
    EXPECT_EQ(RunFull({"-ia", "-HDFunctions", "job"}), 0);
    EXPECT_TRUE(g_jobFiles.empty());
}

TEST_F(CCommandLineTest, ModesAndFlags)
{
    struct Case
    {
        std::vector<std::string> args;
        // Points at the global the row is about, so one loop can check options that write to
        // different variables.
        uint8_t* setting;
        uint8_t expected;
    };
    const Case cases[] = {
        {{"-OvwrA"}, &g_overwriteMode, 2}, {{"-OVWRISKIP"}, &g_overwriteMode, 8}, {{"-OvwrD"}, &g_overwriteMode, 7},
        {{"-OvwrO"}, &g_overwriteMode, 6}, {{"-OvwrS"}, &g_overwriteMode, 3},     {{"-OvwrB"}, &g_overwriteMode, 5},
        {{"-KTL"}, &g_transferFileFlags, 1}, {{"-PT"}, &g_protocolOptions, 0x08}, {{"-Del"}, &g_protocolOptions, 0x80},
        {{"-sf"}, &g_flagSf, 1},           {{"-AED"}, &g_flagAed, 1},             {{"-VolId"}, &g_flagVolId, 1},
        {{"-DMA-S"}, &g_dmaMode, 0x40},    {{"-DMA-B"}, &g_dmaMode, 0x80},        {{"-DMA-C"}, &g_dmaMode, 0xC0},
        {{"-R"}, &g_modeFlags, 0x01},      {{"-rDoNotExit"}, &g_doNotExit, 1},    {{"-simulate"}, &g_simulation, 1},
        {{"-EPPHandShake"}, &g_eppHandshake, 1}, {{"-ByteInBufferBitMiss"}, &g_byteInBufferCheck, 1},
        {{"-Xonly"}, &g_xonlyFlag, 1},     {{"-md", "newdir"}, &g_modeFlags, 0x40},
    };
    for (const Case& c : cases) {
        InitOptionSettings();
        // InitOptionSettings keeps g_simulation, so a 1 from an earlier row would stay. It is
        // cleared by hand, together with the two settings below, so that each row has to set its
        // own value.
        g_simulation = 0;
        g_eppHandshake = 0;
        g_byteInBufferCheck = 0;
        g_recordedExit = zt_test::CRecordedExit();
        EXPECT_EQ(RunFull(c.args), 0) << c.args[0];
        // Compares the whole byte, so an option that sets an extra bit fails as well.
        EXPECT_EQ(*c.setting, c.expected) << c.args[0];
        EXPECT_EQ(g_recordedExit.count, 0) << c.args[0];
    }
}

TEST_F(CCommandLineTest, CheckCommandAndWash)
{
    EXPECT_EQ(RunFull({"-Check"}), 0);
    EXPECT_EQ(g_modeFlags, 0x20);
    // Without a file name the check falls back to this fixed list name; -CheckR below brings its
    // own name and also sets the reverse flag.
    EXPECT_EQ(g_listOrCommand, "@FILELST.ZT@");
    EXPECT_EQ(g_reverseCheck, 0);

    InitOptionSettings();
    EXPECT_EQ(RunFull({"-CheckR", "list.txt"}), 0);
    EXPECT_EQ(g_listOrCommand, "list.txt");
    EXPECT_EQ(g_reverseCheck, 1);

    InitOptionSettings();
    EXPECT_EQ(RunFull({"-G", "ls"}), 0);
    EXPECT_EQ(g_modeFlags, 0x02);
    EXPECT_EQ(g_commandWord, 1);
    EXPECT_EQ(g_listOrCommand, "ls");
    EXPECT_EQ(RunFull({"-G"}), 254);

    InitOptionSettings();
    // Cleared first, so that the 1 below can only come from -W.
    g_washRequested = 0;
    EXPECT_EQ(RunFull({"-W", "/img/Disk.000"}), 0);
    EXPECT_EQ(g_transferPath, "/img/Disk.000");
    EXPECT_EQ(g_washRequested, 1);
    // -W takes the image file ending in .000 and refuses the one ending in .001.
    EXPECT_EQ(RunFull({"-W", "/img/Disk.001"}), 254);
}

// A comment file of 80 bytes or more is not used at all.
TEST_F(CCommandLineTest, ImageCommentFile)
{
    // 79 characters is the longest comment that is used.
    const std::string shortText(79, 'c');
    zt_test::WriteWholeFile(Path("short.txt"), shortText);
    zt_test::WriteWholeFile(Path("long.txt"), std::string(80, 'L'));
    g_imageInfoText.clear();
    EXPECT_EQ(RunFull({"-IMGC", Path("long.txt")}), 0);
    EXPECT_EQ(g_imageInfoText, "");
    EXPECT_EQ(RunFull({"-IMGC", Path("short.txt")}), 0);
    EXPECT_EQ(g_imageInfoText, shortText);
    EXPECT_EQ(RunFull({"-IMGC", Path("long.txt")}), 0);
    // The file that is too long leaves the earlier comment alone. Both starting points are tried,
    // the empty text above and a comment already set here.
    EXPECT_EQ(g_imageInfoText, shortText);
    g_printed.clear();
    // A missing comment file is only reported; the run still ends with 0.
    EXPECT_EQ(RunFull({"-IMGC", Path("missing.txt")}), 0);
    EXPECT_NE(g_printed.find("Comment file not found"), std::string::npos);
}

TEST_F(CCommandLineTest, HelpShowsTheUsageAndGoesOn)
{
    EXPECT_EQ(RunFull({"-?", "-EL", "--help"}), 0);
    // Both spellings show the usage, and -EL between them still takes effect.
    EXPECT_EQ(g_usageShown, 2);
    EXPECT_EQ(g_protocolLogOn, 1);
    // The help options are taken out of the argument list that the run leaves behind.
    for (const std::string& a : LastArgumentList())
        EXPECT_TRUE(a != "-?" && a != "--help") << a;
}

// Pass settings go back to their defaults; kept settings stay.
TEST_F(CCommandLineTest, InitOptionSettingsResetsPassSettingsOnly)
{
    // Sets both kinds to values that differ from the defaults, so a wrong reset and a missing one
    // are both noticed. It is an ASSERT because the checks below mean nothing if the run stopped
    // early.
    ASSERT_EQ(RunFull({"-T", "f", "-EL", "-OvwrA", "-simulate", "-ImgF", "/i/x.000", "-MaxHDCpy", "99", "-ImgS",
                       "2000000", "-FindString", "needle", "-Size5-6", "-Turbo:7000", "-UseTempDir", "/w"}),
              0);
    InitOptionSettings();
    EXPECT_EQ(g_modeFlags, 0);
    EXPECT_EQ(g_sendFlag, 0);
    EXPECT_EQ(g_transferPath, "");
    EXPECT_EQ(g_protocolLogOn, 0);
    EXPECT_EQ(g_overwriteMode, 0);
    EXPECT_EQ(g_sizeRange[0], 0u);
    EXPECT_EQ(g_sizeRange[1], 0xFFFFFFFFu);
    EXPECT_EQ(g_workFolder, "");
    // The reset goes back to undecided, not to 0, so that the next run can tell "not mentioned"
    // from "switched off".
    EXPECT_EQ(g_fileCrc, kFileCrcUndecided);
    EXPECT_EQ(g_wantedLinkModes, 0xFFBF);
    // From here on the settings are the kept ones: they still hold what the command line gave.
    EXPECT_EQ(g_simulation, 1);
    EXPECT_EQ(g_imageFileName, "/i/x.000");
    EXPECT_EQ(g_diskCopyLimit, 99u);
    EXPECT_EQ(g_imageVolumeSize, 2000000u);
    EXPECT_EQ(g_searchText, "needle");
    EXPECT_EQ(g_dmaThreshold, 7000u);
}

TEST(CheckedNumbers, ParseUnsignedAgainstWideArithmetic)
{
    uint64_t value = 0;
    EXPECT_TRUE(ParseUnsigned64("18446744073709551615", value));
    EXPECT_EQ(value, UINT64_MAX);
    // One more than the largest 64-bit value must fail instead of wrapping to 0.
    EXPECT_FALSE(ParseUnsigned64("18446744073709551616", value));
    EXPECT_TRUE(ParseUnsigned64("ffFF", value, 16));
    EXPECT_EQ(value, 0xFFFFu);
    // The parser takes digits of the given base and nothing else. The C function strtoull would
    // skip the blank, accept either sign and stop quietly at the "e".
    for (const char* bad : {"", "+1", "-1", " 1", "1 ", "0x10", "1e3"})
        EXPECT_FALSE(ParseUnsigned64(bad, value)) << bad;
    uint32_t narrow = 0;
    EXPECT_TRUE(ParseUnsigned32("4294967295", narrow));
    EXPECT_EQ(narrow, 0xFFFFFFFFu);
    EXPECT_FALSE(ParseUnsigned32("4294967296", narrow));
    // In base 16 these nine digits are 2^32, one more than fits; read as decimal they would fit
    // easily.
    EXPECT_FALSE(ParseUnsigned32("100000000", narrow, 16));
}

}  // namespace
