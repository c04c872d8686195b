/*
 * Merges the start arguments and the lines of the argument files into one list, then numbers each
 * entry and hands it to ApplyOption. ProcessCommandLine drives this: it rebuilds the shared
 * g_lastArguments through BuildArgumentList, settles language and screen files, and in display
 * mode 0 goes on to edit and apply that same list. File lines come in through OpenArgumentFile and
 * ReadLinesAndClose, and FindOptionIndex supplies the numbers. A 254 from a reading step means a
 * usage error and stops the build, while a file that cannot be opened does not.
 */
#include "engine/shell/command_line.h"

#include "engine/shell/console_screen.h"
#include "engine/shell/message_catalogue.h"
#include "engine/shell/messages.h"
#include "engine/shell/options.h"
#include "engine/shell/path_helpers.h"
#include "engine/shell/text_helpers.h"
#include "engine/shell/timing.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

const char* const kOverrideFileName = "ZT__OVWR.INI";
const char* const kResourceFileName = "ZTRESOUR.CES";
const char* const kEngineIniFile = "ZT.INI";

namespace {

// The largest argument file read; beyond it the rest is not read.
constexpr size_t kMaxArgumentFileSize = 1u << 20;

// ProcessCommandLine works on this vector directly, so a reference from LastArgumentList shows
// later edits too. The next call clears and refills it, which invalidates references to its
// elements.
std::vector<std::string> g_lastArguments;

// Whether the argument is the option `name` or begins with it, the prefix
// '-' or "--" in front.
bool IsOrBeginsWithOption(const std::string& argument, const std::string& name)
{
    return IsOptionArgument(argument) && StartsWithNoCase(OptionText(argument), name);
}

bool AnyArgumentBeginsWith(const std::vector<std::string>& args, const std::string& name)
{
    for (size_t i = 1; i < args.size(); ++i) {
        if (IsOrBeginsWithOption(args[i], name))
            return true;
    }
    return false;
}

void Pause(uint32_t ms)
{
    // The hook gets the full time. SleepMs takes 16 bits, so the value is capped first: 70000
    // would otherwise be cut to 4464.
    if (g_optionHooks.sleepMs)
        g_optionHooks.sleepMs(ms);
    else
        SleepMs(uint16_t(ms > 60000 ? 60000 : ms));
}

// Reads the whole file behind fd (up to kMaxArgumentFileSize) and splits it
// at LF. False when a line is longer than kMaxArgumentLineLength.
bool ReadLines(int fd, std::vector<std::string>& lines)
{
    std::string content;
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        content.append(buffer, size_t(got));
        // Tested after the append, so the content can end up to 4,095 bytes above the limit.
        if (content.size() >= kMaxArgumentFileSize)
            break;
    }
    size_t start = 0;
    // A last line without LF still counts, and an LF at the very end adds no empty line: "a\r\nb"
    // and "a\r\nb\n" both give "a" and "b". The CR goes before the length is tested.
    while (start < content.size()) {
        size_t end = content.find('\n', start);
        if (end == std::string::npos)
            end = content.size();
        std::string line = content.substr(start, end - start);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.size() > kMaxArgumentLineLength)
            return false;
        lines.push_back(std::move(line));
        start = end + 1;
    }
    return true;
}

// ReadLines, then closes the file; a line over the limit is the usage error.
bool ReadLinesAndClose(int fd, const std::string& path, std::vector<std::string>& lines)
{
    const bool fits = ReadLines(fd, lines);
    ::close(fd);
    if (!fits)
        UsageError(path);
    return fits;
}

// Opens a file for reading, never through a link; for the fixed names also
// checks owner and mode. -1 when it is not to be read.
int OpenArgumentFile(const std::string& path, bool checkOwner)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | (checkOwner ? O_NOFOLLOW : 0));
    if (fd < 0)
        return -1;
    // The check looks at the open descriptor, not at the path, so it describes the very file that
    // is read afterwards even if the name is given to another file in between.
    if (checkOwner && !IsTrustedArgumentFile(fd)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// One line of an argument file: a line beginning with the option prefix is
// the option up to the first blank and, when anything follows, its value to
// the end of the line; any other line is one argument.
void AddArgumentLine(std::string line, std::vector<std::string>& args)
{
    TrimAndCase(line, 0);
    if (line.empty())
        return;
    if (!IsOptionArgument(line)) {
        args.push_back(line);
        return;
    }
    // Only the first blank splits, so "-X /tmp/a b" becomes "-X" and "/tmp/a b".
    const size_t blank = line.find_first_of(" \t");
    if (blank == std::string::npos) {
        args.push_back(line);
        return;
    }
    args.push_back(TrimmedAndCased(line.substr(0, blank), 0));
    std::string value = TrimmedAndCased(line.substr(blank + 1), 0);
    if (!value.empty())
        args.push_back(value);
}

int ReadOverrideFile(int displayMode, std::vector<std::string>& args)
{
    const std::string path = g_programFolder + kOverrideFileName;
    const int fd = OpenArgumentFile(path, true);
    if (displayMode != 0) {
        const char* missing = g_languageLetter == 'G' ? "nicht " : "not ";
        ConsolePrintF(GetMessageTextByNumber(kMsgOverrideFileUsed), path, std::string(fd < 0 ? missing : ""));
    }
    // A missing file is no error: the list is simply built without override lines. It is reported
    // only when displayMode is not 0.
    if (fd < 0)
        return 0;
    std::vector<std::string> lines;
    if (!ReadLinesAndClose(fd, path, lines))
        return 254;
    for (std::string& line : lines) {
        TrimAndCase(line, 0);
        if (line.empty() || line[0] == ';')
            continue;
        ConsolePrintF(GetMessageTextByNumber(kMsgOverrideParameter), line);
        args.push_back(line);
    }
    return 0;
}

std::vector<std::string> OptionNameList()
{
    std::vector<std::string> names;
    const std::string text = GetMessageTextByNumber(kMsgOptionNames);
    if (text.empty() || text[0] != '/') {
        // No catalogue loaded: the same names from the table.
        names.assign(kOptionNames, kOptionNames + kOptionCount);
        return names;
    }
    // "/A/B" gives "A" and "B". The order must be kept, because a name's place in this list is its
    // option number.
    size_t start = 1;
    for (;;) {
        const size_t end = text.find('/', start);
        names.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return names;
}

// Adds the options that the arguments imply.
void AddImpliedOptions(std::vector<std::string>& args, int argc, size_t commandLineStart)
{
    static const char* const kModeOptions[] = {"IA", "T", "R", "ML", "cd", "md", "IS", "Check", "G", "HD"};
    for (size_t i = 1; i < args.size(); ++i) {
        // The test is by prefix and ignores case, so the one-letter names match every option that
        // begins with that letter. One match anywhere after the program name means that nothing is
        // added.
        for (const char* name : kModeOptions) {
            if (IsOrBeginsWithOption(args[i], name))
                return;
        }
    }
    // With exactly one command-line argument, its text picks the mode: "disk.000" is preceded by
    // -IMGF, "x.job" by -HDFUNCTIONS and other text by -IA. The new option goes directly in front
    // of the argument. The size test covers a list that ends before commandLineStart.
    if (argc == 2 && commandLineStart < args.size()) {
        const std::string upper = AsciiUpper(args[commandLineStart]);
        const auto at = args.begin() + std::ptrdiff_t(commandLineStart);
        if (upper.find(".000") != std::string::npos) {
            args.insert(at, "-IMGF");
            g_hdTaskFlags = 1;
            g_jobSourceDrive = 0xA0;
            g_jobMode = 2;
        } else if (upper.find(".JOB") != std::string::npos) {
            args.insert(at, "-HDFUNCTIONS");
        } else {
            args.insert(at, "-IA");
        }
        return;
    }
    args.insert(args.begin() + 1, "-IA");
}

}  // namespace

bool IsTrustedArgumentFile(int fd)
{
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    if (st.st_uid != 0 && st.st_uid != DesktopUserId())
        return false;
    // Mode 0644 passes; 0664 fails on the group write bit.
    return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

int ReadArgumentFile(const std::string& path, bool skipFirstLine, bool checkOwner, std::vector<std::string>& args)
{
    const int fd = OpenArgumentFile(path, checkOwner);
    if (fd < 0) {
        ConsolePrintF(GetMessageTextByNumber(kMsgConfigFileNotUsed), path);
        return 1;
    }
    std::vector<std::string> lines;
    if (!ReadLinesAndClose(fd, path, lines))
        return 254;
    for (size_t i = skipFirstLine ? 1 : 0; i < lines.size(); ++i)
        AddArgumentLine(lines[i], args);
    return 0;
}

int BuildArgumentList(int displayMode, int argc, const char* const* argv, std::vector<std::string>& args,
                      size_t* commandLineStart)
{
    args.clear();
    args.push_back(argc > 0 && argv[0] != nullptr ? argv[0] : "ZT32");
    if (argc <= 1)
        args.push_back("-ia");
    if (ReadOverrideFile(displayMode, args) != 0)
        return 254;
    // Taken after the override lines and before the first command-line argument, so it equals the
    // list size when no such argument follows.
    if (commandLineStart != nullptr)
        *commandLineStart = args.size();
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i] != nullptr ? argv[i] : "";
        if (IsOrBeginsWithOption(argument, "Ini")) {
            if (i + 1 >= argc || argv[i + 1] == nullptr) {
                UsageError(argument);
                return 254;
            }
            // Neither "-Ini" nor its file name enters the list, and the command-line arguments
            // after them are not looked at. Only 254 stops the build; a file that could not be
            // opened (1) is passed over.
            if (ReadArgumentFile(argv[i + 1], true, false, args) == 254)
                return 254;
            break;
        }
        args.push_back(argument);
    }
    if (argc > 1 && ReadArgumentFile(kResourceFileName, false, true, args) == 254)
        return 254;
    return 0;
}

uint16_t FindOptionIndex(const std::string& argument)
{
    if (!IsOptionArgument(argument))
        return 0;
    const std::string text = OptionText(argument);
    if (text.empty())
        return 0;
    const std::vector<std::string> names = OptionNameList();
    // An empty name ends the search here and in the prefix loop below. It would be a prefix of
    // every text, so a trailing '/' in the name list would otherwise match any option.
    for (size_t k = 0; k < names.size() && !names[k].empty(); ++k) {
        if (text.size() == names[k].size() && StartsWithNoCase(text, names[k]))
            return uint16_t(k + 1);
    }
    // The length counts the option prefix as well: "-Turbo:50" has 9 characters and gives 0x0900,
    // with the option number in the low byte.
    const uint16_t lengthByte = uint16_t((argument.size() > 255 ? 255 : argument.size()) << 8);
    // "Turbo:<threshold>" would otherwise be taken by the prefix rule as T.
    if (StartsWithNoCase(text, "Turbo:"))
        return uint16_t(kOptTurbo | lengthByte);
    for (size_t k = 0; k < names.size() && !names[k].empty(); ++k) {
        if (StartsWithNoCase(text, names[k]))
            return uint16_t((k + 1) | lengthByte);
    }
    return 0;
}

const std::vector<std::string>& LastArgumentList()
{
    return g_lastArguments;
}

char PreScanLanguage(int argc, const char* const* argv, char current)
{
    for (int i = 1; i < argc; ++i) {
        if (argv[i] == nullptr)
            continue;
        const std::string argument = argv[i];
        const std::string text = OptionText(argument);
        if (!IsOptionArgument(argument) || text.size() < 3 || !StartsWithNoCase(text, "LG"))
            continue;
        // The letter must be upper case although "LG" may be in either case: "-lgG" counts, "-lgg"
        // does not. Text after the letter is ignored.
        if (text[2] == 'G' || text[2] == 'E')
            current = text[2];
    }
    return current;
}

uint8_t ProcessCommandLine(int displayMode, int argc, const char* const* argv)
{
    std::vector<std::string>& args = g_lastArguments;
    size_t commandLineStart = 1;
    if (BuildArgumentList(displayMode, argc, argv, args, &commandLineStart) != 0)
        return 254;

    // Language: German, then English (the later test wins).
    if (AnyArgumentBeginsWith(args, "LGG"))
        g_languageLetter = 'G';
    if (AnyArgumentBeginsWith(args, "LGE"))
        g_languageLetter = 'E';

    // Screen files: off for the listing and interactive runs, on again on
    // request.
    for (const char* name : {"NoScreenFiles", "HDFunctions", "IS", "IA"}) {
        if (AnyArgumentBeginsWith(args, name))
            g_screenFileFlag = 0;
    }
    // Tested last so that an explicit request wins over the modes above. "NoScreenFiles" does not
    // begin with this name and so cannot switch the flag back on.
    if (AnyArgumentBeginsWith(args, "ScreenFiles"))
        g_screenFileFlag = 1;

    if (displayMode != 0) {
        const bool hdFunctions = AnyArgumentBeginsWith(args, "HDFunctions");
        if (g_optionHooks.placeConsoleWindow)
            g_optionHooks.placeConsoleWindow(hdFunctions ? 0 : 1);
        if (!hdFunctions)
            return kDisplayCentred;
        for (size_t i = 1; i < args.size(); ++i) {
            if (StartsWithNoCase(args[i], "@LISTDISK"))
                return kDisplayDiskListing;
        }
        return kDisplayBottomLeft;
    }

    for (;;) {
        AddImpliedOptions(args, argc, commandLineStart);
        if (g_optionHooks.hdFunctionsCommand) {
            // A result of 254 calls the hook again with the same list, 0 ends the run with 255,
            // and any other value goes on to the options.
            int result = 0;
            do
                result = g_optionHooks.hdFunctionsCommand(args);
            while (result == 254);
            if (result == 0) {
                ExitThroughSink(255, "");
                return 255;
            }
        }

        bool restart = false;
        for (size_t position = 1; position < args.size(); ++position) {
            args[position] = TrimmedAndCased(args[position], 0);
            std::string value;
            TakeValue(args, position, value);
            const uint16_t index = FindOptionIndex(args[position]);
            std::string echo = "Arg %s %.62s ";
            echo += char(kColourEscape);
            echo += char(0xF8);
            echo += "(%x)\n";
            PrintColor(g_mainView, kAttrNormal, echo, args[position], value, unsigned(index));
            Pause(100);
            // Only the option number is passed on; the length in the high byte would make a prefix
            // match look like a different option. The echo above prints both.
            const int result = ApplyOption(args, position, uint16_t(index & 0xFF), argc);
            if (result == kOptionExit)
                return 254;
            // A restart goes back to the implied options and the hook, then applies the list from
            // its first option again. The list is not rebuilt from its sources.
            if (result == kOptionRestart) {
                restart = true;
                break;
            }
        }
        if (!restart)
            break;
    }

    if (g_fileCrc == kFileCrcUndecided)
        g_fileCrc = 0;
    // A bare name is tied to the current folder: "out" becomes "./out", while a path that already
    // holds a '/' stays as it is.
    if (!g_transferPath.empty() && g_transferPath.find('/') == std::string::npos)
        g_transferPath.insert(0, "./");
    if (g_longFileNames == 0 && (g_modeFlags & 0x05) != 0) {
        ConsolePrintF(GetMessageTextByNumber(kMsgShortNamesTip));
        Pause(202);
    }
    return 0;
}
