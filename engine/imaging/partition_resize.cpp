#include "engine/imaging/partition_resize.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <limits>

#include "engine/disk/partition_chain.h"
#include "engine/disk/partition_id.h"
#include "engine/imaging/job_file.h"
#include "engine/shell/list_box_switches.h"
#include "engine/shell/message_box.h"
#include "engine/shell/message_catalogue.h"
#include "engine/shell/messages.h"
#include "engine/shell/msg_string.h"
#include "engine/shell/msg_token.h"
#include "engine/shell/run_settings.h"
#include "engine/shell/text_view.h"

namespace
{

// Box flags of the FAT questions: Yes/No in front, both with No as their
// default answer. The conversion's default must be No: nothing converts a
// FAT volume on this system, and a box nobody answers takes its default.
constexpr uint32_t kOldSystemsBoxFlags = 0x10104;
constexpr uint32_t kConvertBoxFlags = 0x10104;

constexpr uint8_t kNtfsType = 0x07;

bool IsFatType(uint8_t type)
{
    const uint8_t cls = PartitionTypeClass(type);
    return cls == kTypeClassFat12 || cls == kTypeClassFat16 || cls == kTypeClassFat32;
}

bool IsNtfsResizeType(const ResizeEntry& entry)
{
    return entry.type == 0x07 || entry.type == 0x87 || entry.convert;
}

bool Holds(const ResizeEntry& outer, const ResizeEntry& inner)
{
    return inner.absoluteStart >= outer.absoluteStart &&
           inner.absoluteStart + inner.length <= outer.absoluteStart + outer.length;
}

// The running plan: the growths are handed out from T in table order.
class CResizePlanner
{
public:
    CResizePlanner(const ResizeInput& input, ResizeResult& result)
        : m_input(input), m_result(result),
          m_cylinder(input.cylinderSectors != 0 ? input.cylinderSectors : kResizeCylinderSectors)
    {
    }

    // Caps `growth` at what is left of T, rounds it down to cylinders and
    // gives it to entry `index`.
    void Grow(std::size_t index, uint64_t growth)
    {
        const uint64_t left = m_input.extraSectors - m_result.handedOut;
        growth = std::min(growth, left);
        growth -= growth % m_cylinder;
        if (growth == 0)
            return;
        m_result.handedOut += growth;
        const std::vector<ResizeEntry>& entries = m_input.entries;
        const ResizeEntry& entry = entries[index];
        ResizeEntryPlan& plan = m_result.entries[index];
        plan.growth += growth;
        // A FAT partition kept as FAT keeps its size; its growth stays free
        // behind it.
        if (!IsKeptFatEntry(entry))
            plan.newSize += growth;
        for (std::size_t j = 0; j < entries.size(); ++j) {
            if (entries[j].absoluteStart > entry.absoluteStart)
                m_result.entries[j].newStart += growth;
        }
        if (entry.logical) {
            if (entry.container >= 0)
                m_result.entries[std::size_t(entry.container)].newSize += growth;
            if (entry.link >= 0)
                m_result.entries[std::size_t(entry.link)].newSize += growth;
        }
    }

private:
    const ResizeInput& m_input;
    ResizeResult& m_result;
    uint64_t m_cylinder;
};

// The growth by a percentage. The other formula of very large values is
// for values the job sets; the computed percentage P always means
// proportional growth, however much larger the target is (P reaches 15,000
// once the target has 150 times the resizable sectors more).
uint64_t ProportionalGrowth(uint64_t length, uint32_t percent)
{
    if (percent <= 100)
        return 0;
    const uint64_t extra = percent - 100;
    // length x extra / 100 without overflow for any 64-bit length.
    return length / 100 * extra + length % 100 * extra / 100;
}

uint64_t PlannedGrowth(uint64_t length, uint32_t percent, bool computed)
{
    return computed ? ProportionalGrowth(length, percent) : ResizeGrowth(length, percent);
}

// How far an entry moved.
uint64_t Moved(const ResizeInput& input, const ResizeResult& result, int index)
{
    if (index < 0)
        return 0;
    return result.entries[std::size_t(index)].newStart - input.entries[std::size_t(index)].absoluteStart;
}

}  // namespace

void ClassifyResizeEntries(std::vector<ResizeEntry>& entries)
{
    for (ResizeEntry& entry : entries) {
        entry.extended = IsExtendedPartitionType(entry.type);
        entry.logical = false;
        entry.container = -1;
        entry.link = -1;
    }
    for (std::size_t i = 0; i < entries.size(); ++i) {
        ResizeEntry& entry = entries[i];
        if (entry.length == 0)
            continue;
        // The container is the largest extended entry that holds this one.
        int container = -1;
        for (std::size_t j = 0; j < entries.size(); ++j) {
            if (j == i || !entries[j].extended || !Holds(entries[j], entry))
                continue;
            if (container < 0 || entries[j].length > entries[std::size_t(container)].length)
                container = int(j);
        }
        if (container < 0)
            continue;
        entry.container = container;
        if (entry.extended)
            continue;  // a link: its container is all it needs
        entry.logical = true;
        // The link in front: the other extended entry holding it that starts
        // last, that is at the logical drive's own table.
        for (std::size_t j = 0; j < entries.size(); ++j) {
            if (j == i || int(j) == container || !entries[j].extended || !Holds(entries[j], entry))
                continue;
            if (entry.link < 0 || entries[j].absoluteStart > entries[std::size_t(entry.link)].absoluteStart)
                entry.link = int(j);
        }
    }
}

bool IsKeptFatEntry(const ResizeEntry& entry)
{
    return !entry.convert && IsFatType(entry.type);
}

bool IsResizableEntry(const ResizeEntry& entry, uint8_t fatGapChoice)
{
    if (entry.extended || entry.length == 0)
        return false;
    if (IsNtfsResizeType(entry))
        return true;
    return fatGapChoice == kFatGapKeepRoom && IsKeptFatEntry(entry);
}

uint64_t ResizeGrowth(uint64_t length, uint32_t percent)
{
    if (percent >= kResizeLargePercent)
        return (length + percent) / 100;
    return ProportionalGrowth(length, percent);
}

ResizeResult PlanResizeLayout(const ResizeInput& input)
{
    ResizeResult result;
    const std::vector<ResizeEntry>& entries = input.entries;
    result.entries.resize(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        result.entries[i].newStart = entries[i].absoluteStart;
        result.entries[i].currentSize = entries[i].storedStart;
        result.entries[i].newSize = entries[i].length;
    }
    if (input.extraSectors == 0)
        return result;

    for (const ResizeEntry& entry : entries) {
        if (IsResizableEntry(entry, input.fatGapChoice))
            result.resizableSum += entry.length;
    }
    if (result.resizableSum == 0) {
        result.percent = 1;
    } else {
        const uint64_t extra = input.extraSectors / result.resizableSum * 100 +
                               input.extraSectors % result.resizableSum * 100 / result.resizableSum;
        const uint64_t percent = 100 + std::min<uint64_t>(extra, std::numeric_limits<uint32_t>::max() - 100);
        result.percent = uint32_t(percent);
    }
    result.extFirst = input.extFirst != 0 ? input.extFirst : result.percent;
    result.extSecond = input.extSecond != 0 ? input.extSecond : result.percent;

    CResizePlanner planner(input, result);
    bool answered = false;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const ResizeEntry& entry = entries[i];
        if (!IsResizableEntry(entry, input.fatGapChoice))
            continue;
        uint64_t growth = PlannedGrowth(entry.length, result.extFirst, input.extFirst == 0);
        if (i < input.answers.size() && input.answers[i] != 0) {
            answered = true;
            growth = input.answers[i] > entry.length ? input.answers[i] - entry.length : 0;
        }
        planner.Grow(i, growth);
    }

    // The second pass: the logical NTFS drives of each extended partition
    // get their EXTSECOND share of what the first pass left.
    if (!answered) {
        for (std::size_t c = 0; c < entries.size(); ++c) {
            if (!entries[c].extended || entries[c].container >= 0)
                continue;
            for (std::size_t i = 0; i < entries.size(); ++i) {
                const ResizeEntry& entry = entries[i];
                if (!entry.logical || entry.container != int(c) || entry.type != kNtfsType)
                    continue;
                planner.Grow(i, PlannedGrowth(entry.length, result.extSecond, input.extSecond == 0));
            }
        }
    }

    // The stored starts of the new layout: a logical drive keeps its place
    // in its table, whose sector moves with the link in front of it (the
    // extended partition's start for the first one); a link is counted from
    // the extended partition; every other entry from the disk's start.
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const ResizeEntry& entry = entries[i];
        int base = -1;
        if (entry.logical)
            base = entry.link >= 0 ? entry.link : entry.container;
        else if (entry.extended)
            base = entry.container;
        result.entries[i].currentSize =
            entry.storedStart + Moved(input, result, int(i)) - Moved(input, result, base);
    }

    for (const ResizeEntryPlan& plan : result.entries) {
        if (plan.growth != 0)
            result.result = 1;
    }
    return result;
}

std::vector<ResizeEntry> ResizeEntriesFromTable(const CPartSizeTable& table)
{
    std::vector<ResizeEntry> entries(table.Count());
    for (std::size_t i = 0; i < table.Count(); ++i) {
        const PartSizeEntry& source = table.At(i);
        ResizeEntry& entry = entries[i];
        entry.type = source.type;
        entry.convert = source.convert != 0;
        entry.absoluteStart = source.absoluteStart.Value();
        entry.storedStart = source.storedStart.Value();
        entry.length = source.length.Value();
    }
    ClassifyResizeEntries(entries);
    return entries;
}

void StoreResizePlan(CPartSizeTable& table, const ResizeResult& plan)
{
    const std::size_t count = std::min(table.Count(), plan.entries.size());
    for (std::size_t i = 0; i < count; ++i) {
        PartSizeEntry& entry = table.At(i);
        entry.newStart = CCount64(plan.entries[i].newStart);
        entry.currentSize = CCount64(plan.entries[i].currentSize);
        entry.newSize = CCount64(plan.entries[i].newSize);
    }
}

uint64_t ParseResizeAnswer(const std::string& answer)
{
    std::size_t first = 0;
    std::size_t last = answer.size();
    while (first < last && std::isspace(static_cast<unsigned char>(answer[first])))
        ++first;
    while (last > first && std::isspace(static_cast<unsigned char>(answer[last - 1])))
        --last;
    std::string text = answer.substr(first, last - first);
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'X' || text[1] == 'x');
    if (hex)
        text.erase(0, 2);
    if (text.empty())
        return 0;
    for (const char c : text) {
        const bool digit = hex ? std::isxdigit(static_cast<unsigned char>(c)) != 0
                               : std::isdigit(static_cast<unsigned char>(c)) != 0;
        if (!digit)
            return 0;
    }
    errno = 0;
    const unsigned long long value = std::strtoull(text.c_str(), nullptr, hex ? 16 : 10);
    if (errno == ERANGE)
        return 0;
    if (hex)
        return value;
    // Megabytes: 2048 sectors each.
    if (value > (std::numeric_limits<uint64_t>::max() >> 11))
        return 0;
    return uint64_t(value) << 11;
}

std::string FormatResizeTable(const std::vector<ResizeEntry>& entries, const ResizeResult& plan,
                              std::size_t current)
{
    std::string text = "\n             --Start----  -Curr-Size-  --New Size- \n";
    for (std::size_t i = 0; i < entries.size() && i < plan.entries.size(); ++i) {
        if (entries[i].extended)
            continue;
        // A colour escape opens each line: the marked entry in the
        // information colour, the others in normal text.
        const uint8_t attribute = i == current ? kAttrInfo : kAttrNormal;
        CMsgString line;
        line.Format("\xDA%c %cPartition  %8lu MB  %8lu MB  %8lu MB \n", uint8_t(attribute + 1),
                    i == current ? '>' : ' ', static_cast<uint32_t>(entries[i].absoluteStart >> 11),
                    static_cast<uint32_t>(entries[i].length >> 11),
                    static_cast<uint32_t>(plan.entries[i].newSize >> 11));
        text += line.Str();
    }
    return text;
}

namespace
{

void ConvertEntry(PartSizeEntry& entry)
{
    entry.type = kNtfsType;
    entry.convert = 1;
}

// The FAT questions, in table order, by the job's FAT conversion setting.
void DecideFatConversions(CPartSizeTable& table)
{
    for (std::size_t i = 0; i < table.Count(); ++i) {
        PartSizeEntry& entry = table.At(i);
        if (entry.convert != 0 || !IsFatType(entry.type))
            continue;
        if (g_hdJob.fatChoice == kFatChoiceUnset) {
            const int answer = ShowMessageBox(GetMessageTextByNumber(kMsgFatOldSystemsQuestion),
                                              GetMessageTextByNumber(kMsgFatConversionCaption),
                                              kOldSystemsBoxFlags);
            g_hdJob.fatChoice = answer == kIdYes ? kFatChoiceKeep : kFatChoiceAskEach;
        }
        if (g_hdJob.fatChoice == kFatChoiceAskEach) {
            CMsgString question;
            question.Format(MsgToken(kMsgFatConvertQuestion),
                            static_cast<uint32_t>(entry.length.Value() >> 11));
            if (g_jobMode != 0)
                question += GetMessageTextByNumber(kMsgFatConvertAutomationHint);
            if (ShowMessageBox(question.Str(), GetMessageTextByNumber(kMsgFatConvertCaption),
                               kConvertBoxFlags) == kIdYes)
                g_hdJob.fatChoice = kFatChoiceConvert;
        }
        if (g_hdJob.fatChoice == kFatChoiceConvert)
            ConvertEntry(entry);
    }
}

ResizeInput InputFromJob(const CPartSizeTable& table, uint64_t extraSectors)
{
    ResizeInput input;
    input.entries = ResizeEntriesFromTable(table);
    input.extraSectors = extraSectors;
    input.extFirst = g_hdJob.extFirst;
    input.extSecond = g_hdJob.extSecond;
    input.fatGapChoice = g_hdJob.fatGapChoice;
    return input;
}

// The interactive resize: each resizable entry's new size is asked with the
// plan so far on screen.
void AskNewSizes(ResizeInput& input)
{
    input.answers.assign(input.entries.size(), 0);
    for (std::size_t i = 0; i < input.entries.size(); ++i) {
        if (!IsResizableEntry(input.entries[i], input.fatGapChoice))
            continue;
        const ResizeResult plan = PlanResizeLayout(input);
        g_mainView.Clear();
        // Line by line: a long layout exceeds what one print takes.
        const std::string lines = FormatResizeTable(input.entries, plan, i);
        for (std::size_t from = 0; from < lines.size();) {
            std::size_t to = lines.find('\n', from);
            to = to == std::string::npos ? lines.size() : to + 1;
            FormatAndWrite(g_mainView, "%s", lines.substr(from, to - from));
            from = to;
        }
        std::string value;
        if (PromptString(1, value, CMsgString(MsgToken(kMsgResizeSizePrompt))) != 1)
            continue;
        const uint64_t sectors = ParseResizeAnswer(value);
        // A size below the partition's own is refused: it keeps its size.
        if (sectors != 0)
            input.answers[i] = std::max(sectors, input.entries[i].length);
    }
}

}  // namespace

uint8_t PlanPartitionResize(CPartSizeTable& table, uint64_t extraSectors)
{
    if (extraSectors == 0)
        return 0;
    DecideFatConversions(table);
    ResizeInput input = InputFromJob(table, extraSectors);
    if (g_manualExpansion != 0)
        AskNewSizes(input);
    const ResizeResult plan = PlanResizeLayout(input);
    StoreResizePlan(table, plan);
    return plan.result;
}

uint8_t PlanPartitionResize(uint64_t extraSectors)
{
    return PlanPartitionResize(g_partSizeTable, extraSectors);
}
