/*
 * Reads a disk job from an INI file into g_hdJob and the shared run globals, from which
 * CopyHdJobToDiskRun fills g_diskRun. ReadHdJobIni takes section and key names from message texts,
 * and a name's place in its list, not its spelling, selects the case in ApplyTaskKey or
 * ApplyDriveKey. A key absent from the file may be supplied by the environment. Reading presets
 * only the sector bounds and a few flags, so other values from an earlier job survive unless a
 * reset runs first.
 */
#include "engine/imaging/job_file.h"

#include "engine/disk/disk_settings.h"
#include "engine/shell/console_screen.h"
#include "engine/shell/ini_cache.h"
#include "engine/shell/list_box_switches.h"
#include "engine/shell/message_box.h"
#include "engine/shell/messages.h"
#include "engine/shell/msg_token.h"
#include "engine/shell/options.h"
#include "engine/shell/run_settings.h"
#include "engine/shell/text_helpers.h"
#include "engine/shell/text_view.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>

HdJobSettings g_hdJob;

uint32_t g_extentStart = 0;
uint32_t g_extentLength = 0;
// Together with g_sourceIsImage this picks the title in DefaultModeTitle; both resets return the
// two to 0.
uint8_t g_targetIsImage = 0;
uint8_t g_sourceIsImage = 0;
uint8_t g_imageFlagAfter = 0;
// 0xFF is the idle value that both reset functions restore, leaving 0 free as a real selection.
std::array<uint8_t, 2> g_menuSelection = {0xFF, 0xFF};

namespace {

// The upper sector bound while a job sets none; CopyHdJobToDiskRun passes it on as 0.
constexpr uint64_t kAllOnes = ~uint64_t(0);
constexpr uint64_t kMax32 = 0xFFFFFFFFu;

// The attribute escape that opens the user text (attribute 0xF2) and the
// sequence a "\n" in it becomes.
const std::string kUserTextColour = {char(kColourEscape), char(0xF3)};
const std::string kUserTextBreak = {char(kColourEscape), char(kColourPrevious), '\n', char(kColourEscape),
                                    char(0xF3)};

// The sums of one reading: the target start offset is built from every
// PDSTRT and PDSTOFF of the file.
struct CJobReading
{
    uint32_t offsetSum = 0;
    // Tells a sum of 0 from keys that never appeared, so that g_hdJob.targetStartOffset is
    // replaced only when the job gave an offset.
    bool offsetSeen = false;
};

// Drive codes a job may name: the physical drives (0x8F is the placeholder
// the run resolves), the partner's drives, the image pseudo-disk and its
// relatives, and 0xE0 to 0xFF.
bool IsJobDriveCode(uint32_t value)
{
    // Tested on the full 32-bit value, before the callers' cast to a byte: 0x180 is refused
    // instead of turning into drive 0x80.
    return (value >= 0x80 && value <= 0xBF) || (value >= 0xE0 && value <= 0xFF);
}

// The value of a key missing from the file: the environment variable of the
// last three characters of the section, the key and '@'. False when it is
// not set or empty.
bool ValueFromEnvironment(const std::string& section, const std::string& key, std::string& value)
{
    // Three characters keep the target sections apart: DESTHD1 gives HD1, DESTHD12 gives D12. Key
    // PI of SOURCEHD is looked up as EHDPI@. A shorter section name is used whole.
    const std::string name = section.substr(section.size() >= 3 ? section.size() - 3 : 0) + key + "@";
    const char* found = std::getenv(name.c_str());
    if (found == nullptr || *found == '\0')
        return false;
    value = found;
    PrintColor(g_mainView, kAttrNormal, "e:%s\n", value);
    return true;
}

// The view text of UC$: a line break, the user's colour, then the text, in
// which every backslash-n ends the colour, breaks the line and opens the
// colour again. The user's own bytes never act as colour escapes: a 0xDA in
// the text is written as the pair that prints it.
CMsgString BuildUserText(const std::string& text)
{
    std::string shown = "\n" + kUserTextColour;
    for (size_t i = 0; i < text.size(); ++i) {
        // A backslash at the very end, or before any other character, is copied as it stands.
        if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == 'n') {
            shown += kUserTextBreak;
            ++i;
        } else if (static_cast<unsigned char>(text[i]) == kColourEscape) {
            shown += char(kEscapedDa);
            shown += char(kEscapedDa);
        } else {
            shown += text[i];
        }
    }
    return CMsgString::Raw(shown);
}

// The low four bits are the copy mode and the high four the FAT choices. 0x93 sets fatChoice 1 and
// fatGapChoice 2, and its mode 3 becomes copyMode 2 with g_expandMode 1.
void ApplyCopyValue(uint32_t value)
{
    g_hdTaskFlags |= kTaskCopy;
    if ((value & 0x10) != 0)
        g_hdJob.fatChoice = 1;
    // When both bits of a pair are set the later test wins: 0x30 ends with fatChoice 4, and 0xC0
    // with fatGapChoice 2.
    if ((value & 0x20) != 0)
        g_hdJob.fatChoice = 4;
    if ((value & 0x40) != 0)
        g_hdJob.fatGapChoice = 1;
    if ((value & 0x80) != 0)
        g_hdJob.fatGapChoice = 2;
    uint8_t mode = uint8_t(value & 0x0F);
    // Mode 4 stays 4 in copyMode, while mode 3 is stored as 2, so g_expandMode is what tells 3
    // from a plain 2.
    if (mode == 4) {
        g_expandMode = 2;
        g_cloneIntention = 2;
    } else if (mode == 3) {
        mode = 2;
        g_expandMode = 1;
    }
    g_hdJob.copyMode = mode;
}

// A key of [HDTASKFLAGS] with a value that is not 0 (UC$ with its text).
void ApplyTaskKey(int key, uint32_t value, const std::string& text)
{
    // ReadHdJobIni filters out numeric zeros, so a task key set to 0 acts like a missing one. UC$
    // arrives with the placeholder 255, and its content is in text.
    switch (key) {
    case kJobKeyInfo:
        g_hdTaskFlags |= kTaskInfo;
        break;
    case kJobKeyCopy:
        ApplyCopyValue(value);
        break;
    case kJobKeyBackup:
        g_hdTaskFlags |= kTaskBackup;
        break;
    case kJobKeyRevBackup:
        g_hdTaskFlags |= kTaskRevBackup;
        break;
    case kJobKeyCompare:
        g_hdTaskFlags |= kTaskCompare;
        break;
    case kJobKeyErase:
        g_hdJob.eraseFunction = uint8_t(value);
        g_hdTaskFlags |= kTaskErase;
        break;
    case kJobKeyNoUserInput:
        // Both forbid questions; only 2 keeps the write confirmation.
        g_questionMode = value == 2 ? 2 : 0;
        break;
    case kJobKeyIntelliCopy: {
        // Values above 2 fall back to the standard mode, so 5 selects 1.
        const uint8_t mode = value > 2 ? 1 : uint8_t(value);
        g_hdJob.intelliCopyMode = mode;
        PrintColor(g_mainView, kAttrNormal,
                   "Default INTELLICOPY mode set to \n(%c)0-wash beforehand (%c)1-standard (%c)2-clusterscan\n",
                   mode == 0 ? '*' : ' ', mode == 1 ? '*' : ' ', mode == 2 ? '*' : ' ');
        break;
    }
    case kJobKeyShield:
        // A shield value also switches on the info task, without the info key being present.
        g_shieldValue = uint8_t(value);
        g_hdTaskFlags |= kTaskInfo;
        break;
    case kJobKeyWash:
        g_washRequested = 2;
        break;
    case kJobKeyNoCache:
        break;
    case kJobKeyLuwt:
        g_hdJob.luwt = uint8_t(value);
        break;
    case kJobKeyUserText:
        g_hdJob.userText = BuildUserText(text);
        break;
    default:
        break;
    }
}

// A key of a drive section: section 1 is [SOURCEHD], 2 to 13 are [DESTHD1]
// to [DESTHD12]. Every parsed value acts, 0 included.
void ApplyDriveKey(int section, int key, uint32_t value, CJobReading& reading)
{
    const bool source = section == 1;
    // All target sections share one selectedTarget, so the table or slot from a later section
    // replaces that of an earlier one. Only the drive codes are kept per section.
    PartitionPair& selected = source ? g_hdJob.selectedSource : g_hdJob.selectedTarget;
    switch (key) {
    case kJobKeyDrive:
        // A refused code leaves the drive entry as it was.
        if (!IsJobDriveCode(value))
            break;
        if (source) {
            g_hdJob.sourceDrive = uint8_t(value);
            PrintInfo(g_mainView, "\nSD[%x] %x\n", 0u, value);
        } else {
            // Section 2 is entry 0 and section 13 is entry 11.
            const unsigned entry = unsigned(section - 2);
            g_hdJob.targetDrives[entry] = uint8_t(value);
            PrintInfo(g_mainView, "DD[%x] %x\n", entry, value);
        }
        break;
    case kJobKeyPxi:
        // A number above 32 becomes 0 rather than being clamped to 32.
        selected.table = value > 32 ? 0 : uint8_t(value);
        break;
    case kJobKeyPi: {
        // The low four bits are the slot, and the two top bits of the byte choose the serial
        // handling. 0x83 gives slot 3 and g_newSerialByte 1, 0x42 gives slot 2 and 2; with both
        // bits set, 0x80 wins. Slots 5 to 15 become 0.
        const uint32_t slot = value & 0x0F;
        selected.slot = slot > 4 ? 0 : uint8_t(slot);
        g_newSerialByte = (value & 0x80) != 0 ? 1 : (value & 0x40) != 0 ? 2 : 0;
        break;
    }
    case kJobKeyPact:
        g_hdJob.pact = uint8_t(value);
        g_hdJob.pactCopy = uint8_t(value);
        // Fills in 0x80 only while no boot value is present. Keys are applied in the order of the
        // key list, not of the file, so a later PXCH or PBOOTV case overwrites it.
        if (g_hdJob.pBootV == 0)
            g_hdJob.pBootV = 0x80;
        break;
    case kJobKeyZanMbrBc:
        g_hdJob.zanMbrBc = uint8_t(value);
        break;
    case kJobKeyPartLoc:
        g_hdJob.partLoc = value;
        break;
    case kJobKeyPreSize:
        g_hdJob.preSize = value;
        break;
    case kJobKeyPxch:
        // One value carries two bytes: 0x8007 sets pactCopy to 7 and pBootV to 0x80, leaving pact
        // itself alone.
        g_hdJob.pactCopy = uint8_t(value & 0xFF);
        g_hdJob.pBootV = uint8_t((value >> 8) & 0xFF);
        break;
    case kJobKeyPBootV:
        g_hdJob.pBootV = uint8_t(value);
        break;
    case kJobKeyMinSecs:
        (source ? g_hdJob.sourceLower : g_hdJob.targetLower).Assign(value);
        break;
    case kJobKeyMaxSecs:
        (source ? g_hdJob.sourceUpper : g_hdJob.targetUpper).Assign(value);
        break;
    case kJobKeyExtFirst:
        g_hdJob.extFirst = value;
        break;
    case kJobKeyExtSecond:
        g_hdJob.extSecond = value;
        break;
    case kJobKeyDiskDrvL:
        g_hdJob.diskDriveLetters = value;
        break;
    case kJobKeySsl:
        g_hdJob.sourceStart.Assign(value);
        break;
    case kJobKeyPdStrt:
    case kJobKeyPdStOff:
        // The writers give a negative offset as its 32-bit complement, and
        // the disks hold 32-bit sector numbers: the sum wraps at 2^32, so
        // PDSTRT 1,048,576 with PDSTOFF 0xFFFFF800 starts at 1,046,528.
        reading.offsetSum += value;
        reading.offsetSeen = true;
        break;
    case kJobKeyDisconn:
        g_hdJob.disconnect = uint8_t(value);
        PrintColor(g_mainView, kAttrNormal, "MultiClone only: Devices will be set to inactive after copy!\n");
        break;
    default:
        break;
    }
}

}  // namespace

// Accepts decimal with an optional sign, or unsigned hex after 0x. Parsing stops at the first
// character that is no digit, so 12abc gives 12. On any result but kJobValueParsed, value is left
// untouched.
int ParseJobValue(const std::string& text, uint32_t& value)
{
    // Needs a third character: a bare 0x takes the decimal path and gives 0. With a first
    // character other than 0, as in 1x5, the text is refused below.
    const bool hex = text.size() >= 3 && (text[1] == 'x' || text[1] == 'X');
    size_t position = 0;
    bool negative = false;
    if (hex) {
        if (text[0] != '0')
            return kJobValueNotNumber;
        position = 2;
    } else if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
        negative = text[0] == '-';
        position = 1;
    }
    size_t end = position;
    while (end < text.size() && (hex ? std::isxdigit(static_cast<unsigned char>(text[end]))
                                     : std::isdigit(static_cast<unsigned char>(text[end]))))
        ++end;
    if (end == position)
        return kJobValueNotNumber;
    // strtoull sets errno on overflow but doesn't clear it on success, so an old ERANGE would be
    // mistaken for this call's.
    errno = 0;
    const unsigned long long number = std::strtoull(text.substr(position, end - position).c_str(), nullptr, hex ? 16 : 10);
    if (errno == ERANGE || number > kMax32)
        return kJobValueTooLarge;
    // The range check was on the magnitude; a minus sign then gives the 32-bit complement, so
    // -2048 becomes 0xFFFFF800, the form the offset sum expects.
    value = negative ? uint32_t(0u - uint32_t(number)) : uint32_t(number);
    return kJobValueParsed;
}

void ResetHdJobSettings()
{
    g_hdJob = HdJobSettings();
    g_hdTaskFlags = 0;
    // Bit 0 set leaves questions allowed; the no-user-input key replaces this with 0 or 2, both
    // with bit 0 clear.
    g_questionMode = 3;
    g_jobMode = 0;
    g_washRequested = 0;
    g_shieldValue = 0;
    g_expandMode = 0;
    g_cloneIntention = 0;
    g_newSerialByte = 0;
    g_diskCopyLimit = 0;
    g_extentStart = 0;
    g_extentLength = 0;
    g_targetIsImage = 0;
    g_sourceIsImage = 0;
    g_imageFlagAfter = 0;
    g_menuSelection.fill(0xFF);
}

// Returns true when the job file is missing and false otherwise; values that can't be parsed are
// skipped and do not change the result. The name is taken by value because an empty one is
// replaced by the default in the program folder.
bool ReadHdJobIni(std::string jobFile)
{
    g_jobMode = 1;
    g_hdJob.sourceLower.Assign(0);
    g_hdJob.sourceUpper.Assign(kAllOnes);
    g_hdJob.targetLower.Assign(0);
    g_hdJob.targetUpper.Assign(kAllOnes);
    g_sendFlag = 0;
    g_receiveFlag = 0;
    if (jobFile.empty())
        jobFile = g_programFolder + kDefaultJobFileName;

    // The order of names in these lists must match the kJobKey constants and the section numbers,
    // as only the index is passed on.
    const CMsgString sections(MsgToken(kMsgJobSectionNames));
    const CMsgString taskKeys(MsgToken(kMsgJobTaskKeys));
    const CMsgString driveKeys(MsgToken(kMsgJobDriveKeys));
    const int sectionCount = CountFields(sections.Str(), "|");

    CJobReading reading;
    // The second limit holds even if the message text lists more sections, keeping the entry
    // number in ApplyDriveKey below kJobTargetSections.
    for (int s = 0; s < sectionCount && s < int(2 + kJobTargetSections); ++s) {
        const std::string section = sections.GetPipeField(s);
        const CMsgString& keys = s == 0 ? taskKeys : driveKeys;
        const int keyCount = CountFields(keys.Str(), "|");
        for (int k = 0; k < keyCount; ++k) {
            const std::string key = keys.GetPipeField(k);
            std::string value;
            const uint32_t found = GetIniValue(jobFile, section, key, value);
            // Ends the whole reading, before the environment is tried, so environment variables
            // alone can't make up a job.
            if (found == kIniNoFile) {
                PrintError(g_mainView, MsgToken(kMsgCheckJobFileName), jobFile);
                return true;
            }
            if (found != kIniFound && !ValueFromEnvironment(section, key, value))
                continue;

            // A $ in the key marks free text, which is neither trimmed nor parsed.
            const bool isText = key.find('$') != std::string::npos;
            uint32_t number = 255;
            if (!isText) {
                TrimAndCase(value, -1);
                if (value.empty())
                    continue;
                const int parsed = ParseJobValue(value, number);
                // A number beyond 32 bits is reported, while text that is no number is skipped
                // silently; in both cases the setting keeps its value.
                if (parsed == kJobValueTooLarge)
                    PrintError(g_mainView, MsgToken(kMsgJobValueTooLarge), value, key, section);
                if (parsed != kJobValueParsed)
                    continue;
            }
            if (s == 0) {
                // Zero means "not requested" for a task but is a real value in a drive section,
                // such as a start sector of 0.
                if (isText || number != 0)
                    ApplyTaskKey(k, number, value);
            } else {
                ApplyDriveKey(s, k, number, reading);
            }
        }
    }
    // Assigned once after the loop, because the parts of the sum may come from different keys and
    // sections.
    if (reading.offsetSeen)
        g_hdJob.targetStartOffset.Assign(reading.offsetSum);

    // With questions forbidden, cluster scan is switched on directly. This waits until all keys
    // are read, since it depends on two of them.
    if ((g_questionMode & 1) == 0 && g_hdJob.intelliCopyMode == 2)
        g_hdJob.clusterScan = 1;
    return false;
}

// A narrower reset than ResetHdJobSettings: the drives, sector bounds, task flags and question
// mode stay, and copyMode returns to 1.
void ResetHdJobFlags()
{
    g_hdJob.copyMode = 1;
    g_hdJob.eraseFunction = 0;
    g_newSerialByte = 0;
    g_jobMode = 0;
    g_extentStart = 0;
    g_extentLength = 0;
    g_diskRun.layoutChangeState = 0;
    g_targetIsImage = 0;
    g_sourceIsImage = 0;
    g_imageFlagAfter = 0;
    g_menuSelection.fill(0xFF);
    g_hdJob.pactCopy = 0;
    g_hdJob.pBootV = 0;
    g_diskCopyLimit = 0;
}

void DefaultModeTitle()
{
    // A title already set is kept. When source and target are both images no branch applies and
    // the title stays empty.
    if (!g_boxModeTitle.empty())
        return;
    if (g_sourceIsImage == 0 && g_targetIsImage == 0)
        g_boxModeTitle = MsgToken(kMsgModeTitleDiskToDisk);
    else if (g_sourceIsImage != 0 && g_targetIsImage == 0)
        g_boxModeTitle = MsgToken(kMsgModeTitleRestore);
    else if (g_sourceIsImage == 0 && g_targetIsImage != 0)
        g_boxModeTitle = MsgToken(kMsgModeTitleBackup);
}

void CopyHdJobToDiskRun()
{
    g_diskRun.taskFlags = uint16_t(g_hdTaskFlags);
    // Rebuilds the combined byte that ApplyCopyValue took apart, though not bit for bit: a job
    // value of 0x93 arrives as 0x92, because mode 3 was stored as 2.
    uint8_t copyMode = g_hdJob.copyMode;
    if (g_hdJob.fatChoice == 1)
        copyMode |= 0x10;
    else if (g_hdJob.fatChoice == 4)
        copyMode |= 0x20;
    if (g_hdJob.fatGapChoice == 1)
        copyMode |= 0x40;
    else if (g_hdJob.fatGapChoice == 2)
        copyMode |= 0x80;
    g_diskRun.copyMode = copyMode;
    g_diskRun.partLoc = g_hdJob.partLoc;
    // The run holds 32-bit bounds. A lower bound beyond that is held at 0xFFFFFFFF, while an upper
    // bound beyond it, including the all-ones default, becomes 0.
    g_diskRun.minSectors = g_hdJob.targetLower.Value() > kMax32 ? uint32_t(kMax32) : g_hdJob.targetLower.Low();
    g_diskRun.maxSectors = g_hdJob.targetUpper.Value() > kMax32 ? 0 : g_hdJob.targetUpper.Low();
    g_diskRun.preSize = g_hdJob.preSize;
    g_diskRun.diskDriveLetters = g_hdJob.diskDriveLetters;
    g_diskRun.disconnect = g_hdJob.disconnect;
    g_diskRun.sourceDrive = g_hdJob.sourceDrive;
    static_assert(kTargetListSlots == kJobDriveSlots, "one target list");
    g_diskRun.targetDrives = g_hdJob.targetDrives;
}

void InstallJobFileReader()
{
    // The hook drops the result, so a missing file shows up only as the error printed in the view.
    g_optionHooks.readHdJobIni = [](const std::string& jobFile) { (void)ReadHdJobIni(jobFile); };
}
