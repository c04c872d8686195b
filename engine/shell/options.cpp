/*
 * Applies command-line options to the global settings, one option per call of ApplyOption. That
 * function trims the argument at the given position, peeks at the next one as a possible value and
 * switches on the option index; the cases write globals directly or hand over to a helper. A value
 * that is used moves the caller's position forward, and the result says whether the option was
 * applied, the list must be started again, or the run is to end. Errors are printed and sent to a
 * replaceable exit sink, and kOptionExit is returned in case the sink comes back.
 * InitOptionSettings puts the pass settings back to their defaults, while the kept settings
 * outlive a pass.
 */
#include "engine/shell/options.h"

#include "engine/shell/console_window.h"
#include "engine/shell/exit_program.h"
#include "engine/shell/message_catalogue.h"
#include "engine/shell/messages.h"
#include "engine/shell/msg_string.h"
#include "engine/shell/pager.h"
#include "engine/shell/path_helpers.h"
#include "engine/shell/text_helpers.h"
#include "engine/shell/text_view.h"
#include "engine/shell/timing.h"

#include <cctype>
#include <climits>
#include <cstdio>
#include <ctime>

#include <fcntl.h>
#include <unistd.h>

// The size is fixed by kOptionCount, so too many names do not compile, but a name too few leaves a
// null pointer at the end without any message.
const char* const kOptionNames[kOptionCount] = {
    "Ini",         "Help",          "?",
    "APMoff",      "Is",            "Time",
    "IA",          "MaxHDCpy",      "EcpCheckReg",
    "T",           "KTL",           "cd",
    "md",          "HDFunctions",   "OvwrA",
    "OVWRISKIP",   "OvwrD",         "OvwrO",
    "OvwrS",       "OvwrB",         "ByteInBufferBitMiss",
    "EL",          "debugRV",       "debugRV8",
    "simulate",    "Date",          "D",
    "ML",          "MLA",           "MLB",
    "Del",         "UseTempDir",    "Size",
    "Cmd",         "Check",         "CheckR",
    "G",           "Xonly",         "noCRC",
    "nosub",       "PT",            "sf",
    "AED",         "VolId",         "F",
    "PciCard",     "Use",           "NoLfn",
    "InternalLfn", "NoInternalLfn", "DumpPnpData",
    "DumpSioRegs", "Turbo",         "High",
    "NoEcpDma",    "Medium",        "noEcp",
    "NoEcpFtDma",  "no",            "EPPHandShake",
    "DMA-D",       "DMA-S",         "DMA-B",
    "DMA-C",       "R",             "rDoNotExit",
    "NoScreenFiles", "ct",          "OS2",
    "allowEcpFtDma", "FindString",  "ImgF",
    "ImgS",        "PxP",           "LG",
    "SHIELD",      "IMGC",          "W",
    "scanonly",
};

// Pass settings.
uint8_t g_protocolOptions = 0;
uint8_t g_sendFlag = 0;
uint8_t g_receiveFlag = 0;
int16_t g_commandWord = 0;
std::string g_transferPath;
std::string g_destinationFolder;
std::string g_listOrCommand;
std::string g_workFolder;
uint8_t g_overwriteMode = 0;
uint8_t g_protocolLogOn = 0;
uint32_t g_logLevel = 0;
uint8_t g_transferFileFlags = 0;
// The defaults span the full 16 bits. ApplyTime and ApplyDate replace both ends of their range
// together, and only after both have been packed successfully.
uint16_t g_timeRange[2] = {0, 0xFFFF};
uint16_t g_dateRange[2] = {0, 0xFFFF};
uint32_t g_sizeRange[2] = {0, 0xFFFFFFFFu};
// A third state besides 0 and 1: a file list option turns it into 1 only while it is still
// undecided, so a 0 set by Del or noCRC wins in either order.
uint8_t g_fileCrc = kFileCrcUndecided;
uint8_t g_subFolders = 1;
uint8_t g_flagSf = 0;
uint8_t g_flagAed = 0;
uint8_t g_flagVolId = 0;
std::vector<std::string> g_includeMasks;
std::vector<std::string> g_excludeMasks;
uint16_t g_basePort = 0;
// 0xFF is also what ApplyUse stores when the given channel is 4 or more.
uint8_t g_dmaChannel = 0xFF;
uint8_t g_irq = 0xFF;
// Every bit is set except 0x40, which allowEcpFtDma has to add explicitly.
uint16_t g_wantedLinkModes = 0xFFBF;
uint8_t g_dmaMode = 0;
uint8_t g_doNotExit = 0;
uint8_t g_reverseCheck = 0;
uint8_t g_loopEndFlag = 0;
uint8_t g_xonlyFlag = 0;
uint8_t g_consoleCopyOn = 0;
std::string g_consoleCopyPath;
uint32_t g_hdTaskFlags = 0;
uint8_t g_listMode = 0;
uint8_t g_jobSourceDrive = 0;

// Kept settings.
std::string g_imageFileName;
// 0 stands for no limit; MaxHDCpy also stores it when the number given does not fit 32 bits.
uint32_t g_diskCopyLimit = 0;
uint32_t g_imageVolumeSize = 0;
uint8_t g_washRequested = 0;
std::string g_searchText;
// Bits 0 to 4 follow the order of kPortNames. This is a kept setting, so a bit cleared by one
// option stays cleared in later passes until another option sets it.
uint8_t g_portOptions = 0xFF;
uint16_t g_ecpBase = 0;
uint32_t g_pciCardPort = 0;
uint32_t g_pciCardValue2 = 0;
uint32_t g_dmaThreshold = 1000;
uint8_t g_eppHandshake = 0;
uint8_t g_byteInBufferCheck = 0;
std::string g_imageInfoText;
uint8_t g_screenFileFlag = 1;

// Any hook may be empty, so test it before calling. sleepMs and showUsage have a built-in
// fallback; without the others the step is simply left out.
COptionHooks g_optionHooks;

// Repeats the initial values of the pass settings and also clears g_modeFlags. A new pass setting
// needs its default both at its definition and here, or a value from one pass leaks into the next.
// The kept settings are left out on purpose.
void InitOptionSettings()
{
    g_modeFlags = 0;
    g_protocolOptions = 0;
    g_sendFlag = 0;
    g_receiveFlag = 0;
    g_commandWord = 0;
    g_transferPath.clear();
    g_destinationFolder.clear();
    g_listOrCommand.clear();
    g_workFolder.clear();
    g_overwriteMode = 0;
    g_protocolLogOn = 0;
    g_logLevel = 0;
    g_transferFileFlags = 0;
    g_timeRange[0] = 0;
    g_timeRange[1] = 0xFFFF;
    g_dateRange[0] = 0;
    g_dateRange[1] = 0xFFFF;
    g_sizeRange[0] = 0;
    g_sizeRange[1] = 0xFFFFFFFFu;
    g_fileCrc = kFileCrcUndecided;
    g_subFolders = 1;
    g_flagSf = 0;
    g_flagAed = 0;
    g_flagVolId = 0;
    g_includeMasks.clear();
    g_excludeMasks.clear();
    g_basePort = 0;
    g_dmaChannel = 0xFF;
    g_irq = 0xFF;
    g_wantedLinkModes = 0xFFBF;
    g_dmaMode = 0;
    g_doNotExit = 0;
    g_reverseCheck = 0;
    g_loopEndFlag = 0;
    g_xonlyFlag = 0;
    g_consoleCopyOn = 0;
    g_consoleCopyPath.clear();
    g_hdTaskFlags = 0;
    g_listMode = 0;
    g_jobSourceDrive = 0;
}

// ---------------------------------------------------------------------------
// The exit sink.

namespace {

void RealExitSink(uint32_t code, const std::string& text)
{
    ExitProgram(code, text);
}

// Never null: SetUsageExitSink puts RealExitSink back when it is given nullptr, so ExitThroughSink
// can call it without a test.
UsageExitSink g_usageExitSink = RealExitSink;

std::string Message(unsigned number)
{
    return GetMessageTextByNumber(number);
}

// The hook receives the whole time in one call. Without it the wait is split into steps that fit
// 16 bits: 130000 ms becomes 60000, 60000 and 10000.
void Pause(uint32_t ms)
{
    if (g_optionHooks.sleepMs) {
        g_optionHooks.sleepMs(ms);
        return;
    }
    while (ms > 0) {
        const uint16_t step = ms > 60000 ? 60000 : uint16_t(ms);
        SleepMs(step);
        ms -= step;
    }
}


// Ends with code 254 and the option's own message (formatted).
template <typename... Args>
int FailWith(unsigned number, const Args&... args)
{
    CMsgString text;
    text.Format(Message(number), args...);
    // The finished text goes in as an argument of "%s" because it may contain user input; used as
    // the format, a percent sign in it would be read as a conversion.
    PrintError(g_mainView, "%s", text.Str());
    ExitThroughSink(254, text.Str());
    // Reached when the sink returns, as a replacement may. Callers must pass this result on at
    // once instead of continuing with the rejected option.
    return kOptionExit;
}

int FailUsage(const std::string& argument)
{
    UsageError(argument);
    return kOptionExit;
}

// The result ends in '/', so callers can append a name directly. When the folder cannot be read,
// the relative "./" keeps that rule.
std::string CurrentFolder()
{
    char buffer[PATH_MAX];
    if (::getcwd(buffer, sizeof buffer) == nullptr)
        return "./";
    std::string folder = buffer;
    if (folder.empty() || folder.back() != '/')
        folder += '/';
    return folder;
}

// "./" before a bare name (one path element that does not begin with '/'),
// "*" after a folder ending in '/'.
void CompleteTransferPath(std::string& path)
{
    if (path.find('/') == std::string::npos)
        path.insert(0, "./");
    if (!path.empty() && path.back() == '/')
        path += '*';
}

// Reads up to `count` unsigned decimal fields of `text`, separated by the
// characters of `separators` in turn (separators[i] follows field i), the
// way a scan with "%u<sep>%u..." reads: it stops at the first field that is
// not a number or the first separator that is not there. Returns the
// number of fields read, or -1 when a field overflows 32 bits; `consumed`
// gets the number of characters taken.
int ScanFields(const std::string& text, const char* separators, uint32_t* out, int count, size_t& consumed)
{
    // `consumed` moves only after a complete number. For "10-" with the separator "-" the result
    // is 1 field and 2 characters, so a caller that compares `consumed` with the text's length
    // notices the dangling '-'.
    size_t at = 0;
    consumed = 0;
    for (int field = 0; field < count; ++field) {
        if (field > 0) {
            if (at >= text.size() || text[at] != separators[field - 1])
                return field;
            ++at;
        }
        const size_t start = at;
        uint64_t value = 0;
        while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at]))) {
            value = value * 10 + uint64_t(text[at] - '0');
            // Testing after every digit keeps the value below 2^32 before the next multiplication,
            // so the 64-bit arithmetic cannot wrap however many digits follow.
            if (value > 0xFFFFFFFFu)
                return -1;
            ++at;
        }
        if (at == start)
            return field;
        // Only fields that were read are written; the rest of `out` keeps what the caller put
        // there.
        out[field] = uint32_t(value);
        consumed = at;
    }
    return count;
}

// The numbers are not padded, as in "9:5:7", which is enough because ScanFields accepts numbers of
// any width.
std::string TimeText(const std::tm& now)
{
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%u:%u:%u", unsigned(now.tm_hour), unsigned(now.tm_min),
                  unsigned(now.tm_sec));
    return buffer;
}

// std::tm counts years from 1900 and months from 0, hence the two corrections. The year comes
// first, in the order ApplyDate scans.
std::string DateText(const std::tm& now)
{
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%u.%u.%u", unsigned(now.tm_year + 1900), unsigned(now.tm_mon + 1),
                  unsigned(now.tm_mday));
    return buffer;
}

std::tm LocalNow()
{
    const std::time_t now = std::time(nullptr);
    std::tm result{};
    localtime_r(&now, &result);
    return result;
}

// The text of a range option after its name: "*" becomes `now`, a leading
// '-' gets `from` in front, a trailing '-' gets `until` behind.
std::string ExpandRange(std::string text, const std::string& now, const std::string& from, const std::string& until)
{
    // The '*' is replaced first, so "*-" at 9:05:07 becomes "9:5:7-" and then gets the end time.
    // The search continues behind the inserted text. A lone "-" receives `from` in front and then
    // `until` behind, which gives the whole range; an empty text stays empty and fails in the
    // caller's scan.
    for (size_t at = text.find('*'); at != std::string::npos; at = text.find('*', at + now.size()))
        text.replace(at, 1, now);
    if (!text.empty() && text.front() == '-')
        text.insert(0, from);
    if (!text.empty() && text.back() == '-')
        text += until;
    return text;
}

// The text attached to the option name: the argument's option text after
// the first `nameLength` characters.
std::string Attached(const std::string& argument, size_t nameLength)
{
    // One or two leading dashes are dropped before counting, so "-Size10-20" and "--Size10-20"
    // both give "10-20" for a name length of 4.
    const std::string text = OptionText(argument);
    return text.size() > nameLength ? text.substr(nameLength) : std::string();
}

// Takes forms such as "8:0:0-12:30:0", "8:0:0-" or "-12:30:0". All six numbers must be present and
// nothing may follow them, otherwise the option fails.
int ApplyTime(const std::string& argument)
{
    const std::string text = ExpandRange(Attached(argument, 4), TimeText(LocalNow()), "00:00:00", "23:59:59");
    g_protocolOptions |= 0x10;
    uint32_t f[6] = {};
    size_t used = 0;
    if (ScanFields(text, "::-::", f, 6, used) != 6 || used != text.size())
        return FailWith(kMsgInvalidTimeFormat);
    PrintInfo(g_mainView, Message(kMsgTimeRange), f[0], f[1], f[2], f[3], f[4], f[5]);
    // The scan only guarantees six numbers; whether they form a time of day is decided here. Both
    // ends are packed before either is stored, so a bad one leaves the old range in place.
    const uint16_t from = PackDosTime(f[0], f[1], f[2]);
    const uint16_t until = PackDosTime(f[3], f[4], f[5]);
    if (from == 0xFFFF || until == 0xFFFF)
        return FailWith(kMsgInvalidTimeFormat);
    g_timeRange[0] = from;
    g_timeRange[1] = until;
    return kOptionApplied;
}

// Works like ApplyTime with dots inside the dates: "2024.2.1-" is completed to
// "2024.2.1-2099.12.31".
int ApplyDate(const std::string& argument)
{
    const std::string text = ExpandRange(Attached(argument, 4), DateText(LocalNow()), "1980.1.1", "2099.12.31");
    g_protocolOptions |= 0x40;
    uint32_t f[6] = {};
    size_t used = 0;
    if (ScanFields(text, "..-..", f, 6, used) != 6 || used != text.size())
        return FailWith(kMsgInvalidDateFormat);
    PrintColor(g_infoView, 0x17, Message(kMsgDateRange), f[0], f[1], f[2], f[3], f[4], f[5]);
    const uint16_t from = PackDosDate(f[0], f[1], f[2]);
    const uint16_t until = PackDosDate(f[3], f[4], f[5]);
    if (from == 0xFFFF || until == 0xFFFF)
        return FailWith(kMsgInvalidDateFormat);
    g_dateRange[0] = from;
    g_dateRange[1] = until;
    return kOptionApplied;
}

// Accepts "100-500", "100-" (up to 4294967295), "-500" (from 0) and a lone "100", which sets the
// lower bound and leaves the upper one as it was. A number beyond 32 bits makes the scan return -1
// and ends in a usage error.
int ApplySize(const std::string& argument)
{
    std::string text = Attached(argument, 4);
    if (!text.empty() && text.front() == '-')
        text.insert(0, "0");
    if (!text.empty() && text.back() == '-')
        text += "4294967295";
    g_protocolOptions |= 0x20;
    uint32_t f[2] = {g_sizeRange[0], g_sizeRange[1]};
    size_t used = 0;
    const int read = ScanFields(text, "-", f, 2, used);
    // Every character must belong to one of the numbers read.
    if (read <= 0 || used != text.size())
        return FailUsage(argument);
    g_sizeRange[0] = f[0];
    if (read == 2) {
        g_sizeRange[1] = f[1];
        PrintInfo(g_infoView, Message(kMsgSizeFilterSet), f[0], f[1]);
    }
    // Compared on the stored values because a lone number has to agree with the upper bound of an
    // earlier Size option: "-Size-500" followed by "-Size1000" fails here.
    if (g_sizeRange[0] > g_sizeRange[1])
        return FailWith(kMsgInvalidSizeRange);
    return kOptionApplied;
}

// The port names of the port-option byte, bit 0 to 4.
const char* const kPortNames[] = {"PNPsc", "SuperI", "DosE", "GoodL", "PCIca"};

// Only the beginning of the text has to match, so characters behind a port name are accepted. The
// result is a bit number, not a mask; callers shift it themselves.
int PortNameBit(const std::string& text)
{
    for (int bit = 0; bit < 5; ++bit) {
        if (StartsWithNoCase(text, kPortNames[bit]))
            return bit;
    }
    return -1;
}

// Splits the attached text at '-' and reads a letter and a number from each field:
// "-UseP378-D3-I7" gives base port 0x378, DMA channel 3 and interrupt 7. An unknown letter or a
// number out of range is a usage error.
int ApplyUse(const std::string& argument)
{
    if (g_basePort != 0)
        return kOptionApplied;  // an earlier Use of this pass set the base port
    PrintInfo(g_infoView, Message(kMsgPortProbingOff));
    // Clears bit 0, the first name in kPortNames, even when no base port follows.
    g_portOptions &= uint8_t(~0x01);
    const std::string text = Attached(argument, 3);
    bool basePortGiven = false;
    size_t start = 0;
    // The loop ends because the last field sets `end` to the text's length and so `start` to one
    // more. Empty fields, as in "P378--D3", are skipped.
    while (start <= text.size()) {
        size_t end = text.find('-', start);
        if (end == std::string::npos)
            end = text.size();
        const std::string field = text.substr(start, end - start);
        start = end + 1;
        if (field.empty())
            continue;
        const char letter = char(std::toupper(static_cast<unsigned char>(field[0])));
        const std::string number = field.substr(1);
        uint32_t value = 0;
        if (letter == 'P' || letter == 'E') {
            if (!ParseUnsigned32(number, value, 16) || value > 0xFFFF)
                return FailUsage(argument);
            if (letter == 'P') {
                g_basePort = uint16_t(value);
                basePortGiven = true;
                PrintInfo(g_infoView, Message(kMsgResourcesPort), value);
            } else {
                g_ecpBase = uint16_t(value);
                PrintInfo(g_infoView, " ECP-Base 0x%x", value);
            }
        } else if (letter == 'D' || letter == 'I') {
            if (!ParseUnsigned32(number, value) || value > 0xFF)
                return FailUsage(argument);
            if (letter == 'D') {
                PrintInfo(g_infoView, " Dma %u", value);
                // Channels from 4 up are accepted but stored as 0xFF, the same value as when no
                // channel was given.
                if (value >= 4) {
                    PrintInfo(g_infoView, Message(kMsgDmaDisabled));
                    value = 0xFF;
                }
                g_dmaChannel = uint8_t(value);
            } else {
                PrintInfo(g_infoView, " Irq %u", value);
                g_irq = uint8_t(value);
            }
        } else {
            return FailUsage(argument);
        }
    }
    PrintInfo(g_infoView, ")\n");
    if (basePortGiven)
        g_portOptions = 0;
    return kOptionApplied;
}

int ApplyPciCard(const std::string& argument)
{
    const std::string text = Attached(argument, 7);
    // The first value is the hexadecimal number at the start; a second one
    // follows from the tenth character on (behind eight digits and a
    // separator).
    size_t digits = 0;
    while (digits < text.size() && std::isxdigit(static_cast<unsigned char>(text[digits])))
        ++digits;
    uint32_t port = 0;
    // Without a usable number the option still counts as applied: the port becomes 0, and the PCI
    // bit and the second value are left as they are.
    if (digits == 0 || !ParseUnsigned32(text.substr(0, digits), port, 16)) {
        g_pciCardPort = 0;
        return kOptionApplied;
    }
    g_pciCardPort = port;
    // The offset is fixed, so the first number must be written with eight digits for the second to
    // be found: "0000D000-0000D400" gives 0xD000 and 0xD400.
    if (text.size() > 9) {
        std::string second = text.substr(9);
        size_t n = 0;
        while (n < second.size() && std::isxdigit(static_cast<unsigned char>(second[n])))
            ++n;
        uint32_t value = 0;
        if (n > 0 && ParseUnsigned32(second.substr(0, n), value, 16))
            g_pciCardValue2 = value;
    }
    // Bit 4 belongs to the last entry of kPortNames.
    g_portOptions |= 0x10;
    return kOptionApplied;
}

// The mode bit is set with or without a threshold. A threshold follows a colon, as in
// "-Turbo:2000"; a colon with no valid number behind it is a usage error.
int ApplyTurbo(const std::string& argument)
{
    g_wantedLinkModes |= 0x80;
    const size_t colon = argument.find(':');
    if (colon == std::string::npos)
        return kOptionApplied;
    uint32_t threshold = 0;
    if (!ParseUnsigned32(argument.substr(colon + 1), threshold))
        return FailUsage(argument);
    // 0 selects the default of 1000, the same number g_dmaThreshold starts with.
    g_dmaThreshold = threshold == 0 ? 1000 : threshold;
    PrintInfo(g_infoView, Message(kMsgDmaThresholdSet));
    return kOptionApplied;
}

// The console copy of debugRV: the current folder's @LOGFILE.ZT@, or the
// value (absolute, or relative to the current folder).
void StartConsoleCopy(bool hasValue, const std::string& value)
{
    std::string path;
    if (!hasValue)
        path = CurrentFolder() + "@LOGFILE.ZT@";
    else if (!value.empty() && value[0] == '/')
        path = value;
    else
        path = CurrentFolder() + value;
    // The switch and the path are recorded even when no hook is installed to open the copy.
    g_consoleCopyOn = 1;
    g_consoleCopyPath = path;
    PrintColor(g_mainView, 0x07, "\nPD %s aktiv\n", path);
    if (g_optionHooks.openConsoleCopy)
        g_optionHooks.openConsoleCopy(path);
}

int ApplyImgC(const std::string& argument, const std::string& value)
{
    (void)argument;
    // A missing comment file is no reason to stop: the message is shown for 2.5 seconds and the
    // option counts as applied, with the earlier text kept.
    const int fd = ::open(value.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        PrintError(g_mainView, "Argument -imgc '%s' Comment file not found!\n", value);
        Pause(2500);
        return kOptionApplied;
    }
    char buffer[80];
    size_t total = 0;
    for (;;) {
        // One read may deliver less than was asked for, so the pieces are collected behind each
        // other until nothing more comes.
        const ssize_t got = ::read(fd, buffer + total, sizeof buffer - total);
        if (got <= 0)
            break;
        total += size_t(got);
        // A full buffer already proves that the file has 80 bytes or more; 79 is the longest text
        // that gets used.
        if (total == sizeof buffer)
            break;
    }
    ::close(fd);
    // A file of 80 bytes or more is not used at all.
    if (total < 80)
        g_imageInfoText.assign(buffer, total);
    return kOptionApplied;
}

void ApplyHdFunctions(const std::vector<std::string>& args, const std::string& value)
{
    // Looks through the whole list, not just the part already handled, so an IA option disables
    // HDFunctions wherever it stands. In that case nothing is changed, not even the transfer path.
    for (size_t i = 1; i < args.size(); ++i) {
        if (IsOptionArgument(args[i]) && AsciiUpper(OptionText(TrimmedAndCased(args[i], 0))) == "IA")
            return;
    }
    const std::string upper = AsciiUpper(value);
    if (StartsWithNoCase(upper, "@LISTDISK")) {
        if (g_optionHooks.placeConsoleWindow)
            g_optionHooks.placeConsoleWindow(0);
        g_hdTaskFlags = 1;
        g_listMode = 1;
        // The longer form is tested inside the shorter one because both begin alike. "@LISTDISK"
        // gives list mode 1, "@LISTDISK:1" gives 1 + 2 = 3, and a colon with no hexadecimal digit
        // behind it leaves 0xFF.
        if (StartsWithNoCase(upper, "@LISTDISK:")) {
            g_listMode = 0xFF;
            const std::string rest = upper.substr(10);
            size_t n = 0;
            while (n < rest.size() && std::isxdigit(static_cast<unsigned char>(rest[n])))
                ++n;
            uint32_t number = 0;
            if (n > 0 && ParseUnsigned32(rest.substr(0, n), number, 16))
                g_listMode = uint8_t(number + 2);
        }
    } else if (g_optionHooks.readHdJobIni) {
        // Gets the value in its given spelling; the upper-case copy serves only to recognise the
        // keywords.
        g_optionHooks.readHdJobIni(value);
    }
    g_transferPath.clear();
}

// ML, MLA, MLB.
int ApplyFileList(const std::string& argument, bool hasValue, std::string value)
{
    if (!hasValue)
        return FailWith(kMsgListPathMissing);
    // Assigned, not combined: a file list replaces a mode chosen by an earlier option.
    g_modeFlags = 0;
    g_protocolOptions |= 0x02;
    g_sendFlag = 0;
    g_receiveFlag = 0;
    if (IsInvalidFileName(value, true))
        return FailWith(kMsgInvalidPathArgument, TrimmedAndCased(argument, -1));
    // Comes after the name check, so the check sees what the user typed and not the added "./" or
    // '*'.
    CompleteTransferPath(value);
    g_transferPath = value;
    if (g_fileCrc == kFileCrcUndecided)
        g_fileCrc = 1;
    g_loopEndFlag = 1;
    return kOptionApplied;
}

int ApplyCheck(bool hasValue, std::string value)
{
    g_modeFlags = 0x20;
    g_sendFlag = 0;
    g_receiveFlag = 0;
    if (hasValue) {
        if (IsInvalidFileName(value, false))
            return FailWith(kMsgInvalidPathArgument, std::string("-check"));
        g_listOrCommand = value;
    } else {
        // Used when no list name follows the option; this fixed name does not pass through the
        // name check.
        g_listOrCommand = "@FILELST.ZT@";
    }
    PrintInfo(g_infoView, "\n");
    PrintInfo(g_infoView, Message(kMsgFileListChecked), g_listOrCommand);
    return kOptionApplied;
}

}  // namespace

void SetUsageExitSink(UsageExitSink sink)
{
    g_usageExitSink = sink != nullptr ? sink : RealExitSink;
}

// May return when a replacement sink is installed, so code after a call must be ready to leave on
// its own.
void ExitThroughSink(uint32_t code, const std::string& text)
{
    g_usageExitSink(code, text);
}

void UsageError(const std::string& argument)
{
    std::string text = Message(kMsgParseError);
    text += "ZT32";
    CMsgString part;
    // The user's argument is passed as a value, never as part of the format, so percent signs and
    // message tokens in it are printed as they stand.
    part.Format(Message(kMsgParseErrorArgument), argument);
    text += part.Str();
    text += "ZT32 -?\n";
    PrintError(g_mainView, "%s", text);
    ExitThroughSink(254, text);
}

// Removes one prefix only: "--Size" and "-Size" give "Size", "---x" gives "-x", and a text without
// a dash comes back unchanged.
std::string OptionText(const std::string& argument)
{
    if (argument.size() >= 2 && argument[0] == '-' && argument[1] == '-')
        return argument.substr(2);
    if (!argument.empty() && argument[0] == '-')
        return argument.substr(1);
    return argument;
}

// A lone "-" counts as an option too.
bool IsOptionArgument(const std::string& argument)
{
    return !argument.empty() && argument[0] == '-';
}

// Only looks ahead; the position is left for the caller to advance. The result can be true with an
// empty value, for instance for an argument of two quotes, so callers must not take true to mean
// that there is text.
bool TakeValue(const std::vector<std::string>& args, size_t position, std::string& value)
{
    value.clear();
    if (position + 1 >= args.size())
        return false;
    std::string candidate = args[position + 1];
    // Needs two characters so that a single quote mark is not taken for both ends. The quotes go
    // before the dash test below, so quoting an argument that begins with '-' does not make it a
    // value.
    if (candidate.size() >= 2 && candidate.front() == '"' && candidate.back() == '"')
        candidate = candidate.substr(1, candidate.size() - 2);
    TrimAndCase(candidate, 0);
    if (IsOptionArgument(candidate))
        return false;
    value = candidate;
    return true;
}

// Packs 5 bits of hours, 6 of minutes and 5 of seconds halved, so odd seconds round down. 23:59:59
// gives 0xBF7D, the largest valid result, which leaves 0xFFFF free to mean an invalid time.
uint16_t PackDosTime(uint32_t hours, uint32_t minutes, uint32_t seconds)
{
    if (hours > 23 || minutes > 59 || seconds > 59)
        return 0xFFFF;
    return uint16_t((hours << 11) | (minutes << 5) | (seconds / 2));
}

// Packs the year since 1980 into 7 bits, the month into 4 and the day into 5; 2024.2.1 gives (44
// << 9) + (2 << 5) + 1 = 0x5841. The last valid date, in 2107, gives 0xFF9F, so 0xFFFF can mean an
// invalid date.
uint16_t PackDosDate(uint32_t year, uint32_t month, uint32_t day)
{
    // February has 29 days here; the leap year test below then rejects dates such as 2100.2.29.
    static const uint8_t kDays[12] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The month is checked before it is used as an index into kDays; keep that order.
    if (year < 1980 || year > 2107 || month < 1 || month > 12 || day < 1 || day > kDays[month - 1])
        return 0xFFFF;
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    if (month == 2 && day == 29 && !leap)
        return 0xFFFF;
    return uint16_t(((year - 1980) << 9) | (month << 5) | day);
}

// Accepts digits alone: a sign, a blank or a "0x" prefix makes it fail. `value` is written only on
// success, so a caller's default survives a failure.
bool ParseUnsigned64(const std::string& text, uint64_t& value, int base)
{
    if (text.empty() || (base != 10 && base != 16))
        return false;
    uint64_t result = 0;
    for (char c : text) {
        const unsigned char u = static_cast<unsigned char>(c);
        unsigned digit = 0;
        if (std::isdigit(u))
            digit = unsigned(u - '0');
        else if (base == 16 && std::isxdigit(u))
            digit = unsigned(std::tolower(u) - 'a' + 10);
        else
            return false;
        // Tested before multiplying, because a wrapped 64-bit result could not be recognised
        // afterwards.
        if (result > (UINT64_MAX - digit) / uint64_t(base))
            return false;
        result = result * uint64_t(base) + digit;
    }
    value = result;
    return true;
}

bool ParseUnsigned32(const std::string& text, uint32_t& value, int base)
{
    uint64_t wide = 0;
    if (!ParseUnsigned64(text, wide, base) || wide > 0xFFFFFFFFu)
        return false;
    value = uint32_t(wide);
    return true;
}

// `position` enters on the option and leaves on the last argument it used, so it moves only when a
// value or masks are taken. `args` can be changed as well: the help options remove themselves.
int ApplyOption(std::vector<std::string>& args, size_t& position, uint16_t index, int commandLineCount)
{
    if (position >= args.size())
        return kOptionApplied;
    // A copy is needed because the help case erases the element from the list.
    const std::string argument = TrimmedAndCased(args[position], 0);
    std::string value;
    // Looks ahead for every option, even one that takes no value; nothing is used up until a case
    // calls takeValue.
    const bool hasValue = TakeValue(args, position, value);
    // Options that take the next argument as their value mark it as taken.
    auto takeValue = [&]() {
        if (hasValue)
            ++position;
    };

    switch (index) {
    case 0: {
        // No option name: a port name, or a usage error.
        const std::string text = OptionText(argument);
        // A port name works only with a dash in front; a bare word that belongs to no option is a
        // usage error.
        if (IsOptionArgument(argument)) {
            const int bit = PortNameBit(text);
            if (bit >= 0) {
                g_portOptions |= uint8_t(1u << bit);
                return kOptionApplied;
            }
        }
        return FailUsage(argument);
    }
    case kOptIni:
        // Handled while the list is built; its file name is skipped here.
        takeValue();
        return kOptionApplied;
    case kOptHelp:
    case kOptQuestion:
        // Removed before the restart, otherwise the next run through the list would meet the same
        // help option and restart again.
        args.erase(args.begin() + std::ptrdiff_t(position));
        if (g_optionHooks.showUsage)
            g_optionHooks.showUsage();
        else
            ShowUsage();
        return kOptionRestart;
    // These names are recognised but refused with the same usage error as an unknown one.
    case kOptApmOff:
    case kOptIs:
    case kOptEcpCheckReg:
    case kOptDumpPnpData:
    case kOptDumpSioRegs:
    case kOptPxP:
    case kOptShield:
    case kOptScanOnly:
        return FailUsage(argument);
    case kOptTime:
        return ApplyTime(argument);
    // Accepted without any action here; ApplyHdFunctions searches the list for IA itself.
    case kOptIa:
    case kOptNoScreenFiles:
    case kOptLg:
        return kOptionApplied;
    case kOptMaxHdCpy: {
        uint64_t limit = 0;
        if (!hasValue || !ParseUnsigned64(value, limit))
            return FailUsage(argument);
        takeValue();
        // No disk the engine serves has more than 2^32 - 1 sectors, so a
        // larger limit limits nothing.
        g_diskCopyLimit = limit > 0xFFFFFFFFu ? 0 : uint32_t(limit);
        PrintInfo(g_mainView, Message(kMsgCopyLimitSet), g_diskCopyLimit);
        return kOptionApplied;
    }
    case kOptT:
        if (!hasValue)
            return FailWith(kMsgTransferFileMissing, unsigned(commandLineCount), unsigned(position));
        takeValue();
        // Replaces the whole mode. The D case tests this bit, so a T given before D changes how a
        // relative destination is treated.
        g_modeFlags = 0x04;
        g_sendFlag = 1;
        g_receiveFlag = 0;
        if (IsInvalidFileName(value, true))
            return FailWith(kMsgInvalidTransferName);
        CompleteTransferPath(value);
        g_transferPath = value;
        return kOptionApplied;
    case kOptKtl:
        g_transferFileFlags |= 0x01;
        return kOptionApplied;
    case kOptCd: {
        takeValue();
        std::string path = hasValue ? value : CurrentFolder();
        const char last = path.empty() ? '\0' : path.back();
        if (last != '*' && last != ':' && last != '.')
            path += '*';
        g_transferPath = path;
        // Added to the mode instead of replacing it, as with md, so bits from earlier options
        // remain.
        g_modeFlags |= 0x80;
        return kOptionApplied;
    }
    case kOptMd:
        // Without a value the option has no effect and raises no error.
        if (hasValue) {
            takeValue();
            g_transferPath = value;
            g_modeFlags |= 0x40;
        }
        return kOptionApplied;
    case kOptHdFunctions:
        takeValue();
        ApplyHdFunctions(args, value);
        return kOptionApplied;
    case kOptOvwrA:
        g_overwriteMode = 2;
        return kOptionApplied;
    case kOptOvwrISkip:
        g_overwriteMode = 8;
        return kOptionApplied;
    case kOptOvwrD:
        g_overwriteMode = 7;
        return kOptionApplied;
    case kOptOvwrO:
        g_overwriteMode = 6;
        return kOptionApplied;
    case kOptOvwrS:
        g_overwriteMode = 3;
        return kOptionApplied;
    case kOptOvwrB:
        g_overwriteMode = 5;
        return kOptionApplied;
    case kOptByteInBufferBitMiss:
        g_byteInBufferCheck = 1;
        return kOptionApplied;
    case kOptEl:
        g_protocolLogOn = 1;
        return kOptionApplied;
    case kOptDebugRv:
    case kOptDebugRv8:
        takeValue();
        if (g_optionHooks.setLogLevel)
            g_optionHooks.setLogLevel(index == kOptDebugRv ? 1 : 8);
        g_logLevel = 3;
        StartConsoleCopy(hasValue, value);
        return kOptionApplied;
    case kOptSimulate:
        g_simulation = 1;
        return kOptionApplied;
    case kOptDate:
        return ApplyDate(argument);
    case kOptD: {
        if (!hasValue)
            return FailWith(kMsgDestinationFolderMissing);
        takeValue();
        if (IsInvalidFileName(value, false))
            return FailWith(kMsgInvalidFileName, std::string("-d"), value);
        if (value.empty() || value.back() != '/')
            value += '/';
        // Must follow the step that adds '/', which guarantees a first character. In "/work/", "-D
        // out" becomes "/work/out/"; if T came earlier, the folder stays "out/".
        if ((g_modeFlags & 0x04) == 0 && value[0] != '/')
            value = CurrentFolder() + value;
        g_destinationFolder = value;
        return kOptionApplied;
    }
    case kOptMl:
    case kOptMla:
    case kOptMlb: {
        takeValue();
        const int result = ApplyFileList(argument, hasValue, value);
        if (result != kOptionApplied)
            return result;
        // ApplyFileList has just set bit 0x02, which these two variants exchange for their own
        // bits: 0x12 becomes 0x15 for MLA and 0x11 for MLB.
        if (index == kOptMla)
            g_protocolOptions = uint8_t((g_protocolOptions & ~0x02) | 0x05);
        else if (index == kOptMlb)
            g_protocolOptions = uint8_t((g_protocolOptions & ~0x02) | 0x01);
        return kOptionApplied;
    }
    case kOptDel:
        g_fileCrc = 0;
        g_protocolOptions |= 0x80;
        return kOptionApplied;
    case kOptUseTempDir:
        if (!hasValue)
            return FailWith(kMsgWorkFolderMissing);
        takeValue();
        if (IsInvalidFileName(value, true))
            return FailWith(kMsgInvalidPathArgument, std::string("-usetempdir"));
        // Files are named by joining this folder and a name.
        if (value.back() != '/')
            value += '/';
        g_workFolder = value;
        return kOptionApplied;
    case kOptSize:
        return ApplySize(argument);
    case kOptCmd:
        g_commandWord = 2;
        g_sendFlag = 0;
        g_receiveFlag = 0;
        return kOptionApplied;
    case kOptCheck:
    case kOptCheckR: {
        takeValue();
        const int result = ApplyCheck(hasValue, value);
        // Set only after the list name has been accepted.
        if (result == kOptionApplied && index == kOptCheckR)
            g_reverseCheck = 1;
        return result;
    }
    case kOptG:
        if (!hasValue)
            return FailWith(kMsgTransferCommandMissing);
        takeValue();
        g_modeFlags = 0x02;
        g_commandWord = 1;
        g_sendFlag = 0;
        g_receiveFlag = 0;
        if (IsInvalidFileName(value, true))
            return FailWith(kMsgInvalidPathArgument, std::string("-g"));
        g_listOrCommand = value;
        PrintInfo(g_infoView, Message(kMsgTransferCommand), value);
        return kOptionApplied;
    case kOptXonly:
        g_xonlyFlag = 1;
        return kOptionApplied;
    case kOptNoCrc:
        g_fileCrc = 0;
        return kOptionApplied;
    case kOptNoSub:
        g_subFolders = 0;
        return kOptionApplied;
    case kOptPt:
        g_protocolOptions |= 0x08;
        return kOptionApplied;
    case kOptSf:
        g_flagSf = 1;
        return kOptionApplied;
    case kOptAed:
        g_flagAed = 1;
        return kOptionApplied;
    case kOptVolId:
        g_flagVolId = 1;
        return kOptionApplied;
    case kOptF: {
        // "-F-" collects exclusion masks and "-F" inclusion masks; repeated options add to the
        // lists.
        const bool exclude = Attached(argument, 1) == "-";
        // Takes every argument up to the next one that begins with a dash, unlike the other
        // options, which use at most one.
        while (position + 1 < args.size() && !IsOptionArgument(args[position + 1])) {
            ++position;
            std::string mask = TrimmedAndCased(args[position], 1);
            (exclude ? g_excludeMasks : g_includeMasks).push_back(mask);
        }
        return kOptionApplied;
    }
    case kOptPciCard:
        return ApplyPciCard(argument);
    case kOptUse:
        return ApplyUse(argument);
    case kOptNoLfn:
        // Reported only on the change from on to off, so repeating the option stays quiet.
        if (g_longFileNames != 0)
            PrintInfo(g_mainView, Message(kMsgLongFileNamesOff));
        g_longFileNames = 0;
        if (g_optionHooks.updateCurrentFolder)
            g_optionHooks.updateCurrentFolder();
        return kOptionApplied;
    case kOptInternalLfn:
    case kOptNoInternalLfn:
        PrintError(g_mainView, Message(kMsgLfnOptionNoEffect));
        return kOptionApplied;
    case kOptTurbo:
        return ApplyTurbo(argument);
    case kOptHigh:
    case kOptNoEcpDma:
        // Clears the bits that Turbo (0x80) and allowEcpFtDma (0x40) set, so among these options
        // the later one decides.
        g_wantedLinkModes &= uint16_t(~0xC0);
        return kOptionApplied;
    case kOptMedium:
    case kOptNoEcp:
        g_wantedLinkModes &= uint16_t(~0xC8);
        return kOptionApplied;
    case kOptNoEcpFtDma:
        g_wantedLinkModes &= uint16_t(~0x40);
        return kOptionApplied;
    case kOptNo: {
        // Expects a port name directly behind "no": "-noPCIca" finds bit 4 and turns 0xFF into
        // 0xEF.
        const int bit = PortNameBit(Attached(argument, 2));
        if (bit < 0)
            return FailUsage(argument);
        g_portOptions &= uint8_t(~(1u << bit));
        return kOptionApplied;
    }
    case kOptEppHandShake:
        g_eppHandshake = 1;
        return kOptionApplied;
    case kOptDmaD:
        g_dmaMode = 0x00;
        return kOptionApplied;
    case kOptDmaS:
        g_dmaMode = 0x40;
        return kOptionApplied;
    case kOptDmaB:
        g_dmaMode = 0x80;
        return kOptionApplied;
    case kOptDmaC:
        g_dmaMode = 0xC0;
        return kOptionApplied;
    case kOptR:
    case kOptRDoNotExit:
        g_modeFlags = 0x01;
        g_receiveFlag = 1;
        if (index == kOptRDoNotExit)
            g_doNotExit = 1;
        return kOptionApplied;
    case kOptCt:
        if (g_optionHooks.writeTestFile)
            g_optionHooks.writeTestFile();
        return kOptionApplied;
    case kOptOs2:
        PrintInfo(g_mainView, Message(kMsgOs2NotSupported));
        return kOptionApplied;
    case kOptAllowEcpFtDma:
        g_wantedLinkModes |= 0x40;
        return kOptionApplied;
    case kOptFindString:
        if (!hasValue)
            return FailUsage(argument);
        takeValue();
        g_searchText = value;
        return kOptionApplied;
    case kOptImgF:
        if (!hasValue)
            return FailUsage(argument);
        takeValue();
        g_imageFileName = value;
        return kOptionApplied;
    case kOptImgS: {
        uint32_t size = 0;
        if (!hasValue || !ParseUnsigned32(value, size))
            return FailUsage(argument);
        takeValue();
        // Sizes below 1400000, 0 included, are replaced by 0x7FFF0000; 1474560 is kept as given.
        g_imageVolumeSize = size < 1400000 ? 0x7FFF0000u : size;
        return kOptionApplied;
    }
    case kOptImgC:
        if (!hasValue)
            return FailUsage(argument);
        takeValue();
        return ApplyImgC(argument, value);
    case kOptW:
        // The value must end in ".000" in any case; otherwise nothing is stored and the option is
        // a usage error.
        if (!hasValue || !EndsWithNoCase(value, ".000"))
            return FailUsage(argument);
        takeValue();
        g_transferPath = value;
        g_washRequested = 1;
        return kOptionApplied;
    default:
        return FailUsage(argument);
    }
}
