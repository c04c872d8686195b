/*
 * Works out where a new partition goes and how large it becomes. Records sorted by
 * SortPlacementRecords go through ScanFreeRegions, which lists the gaps; ParsePlacementAnswer
 * turns the typed answer into a kind and numbers. PlanPlacement then runs two steps on one plan:
 * PlanPlacementStart picks a raw start, and AlignPlacement moves it to cylinder bounds and checks
 * it against the plan's regions. A failure in the first step stays in the plan's status and makes
 * the second do nothing. The boot flags and the layout bar are handled apart from the plan.
 */
#include "engine/disk/partition_placement.h"

#include <algorithm>
#include <cctype>

#include "engine/disk/partition_id.h"

namespace
{

char Upper(char c)
{
    // The cast matters: toupper is undefined for negative values, which a plain char above 0x7F
    // may have.
    return static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
}

bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

// Reads the decimal digits at `text[pos]`, saturating at UINT64_MAX; false
// when no digit stands there. `pos` moves behind the digits.
bool ReadNumber(const std::string& text, std::size_t& pos, uint64_t& value)
{
    value = 0;
    const std::size_t begin = pos;
    while (pos < text.size() && IsDigit(text[pos])) {
        const uint64_t digit = static_cast<uint64_t>(text[pos] - '0');
        // The test runs before the multiplication, so nothing wraps; once at UINT64_MAX the value
        // stays there for all further digits.
        value = value > (UINT64_MAX - digit) / 10 ? UINT64_MAX : value * 10 + digit;
        ++pos;
    }
    return pos != begin;
}

uint32_t Geometry(uint8_t value, uint32_t fallback)
{
    // A missing geometry of 0 heads and 0 sectors thus gives 255 x 63 = 16065 sectors per
    // cylinder.
    return value == 0 ? fallback : value;
}

}  // namespace

void SortPlacementRecords(std::vector<PlacementRecord>& records)
{
    std::stable_sort(records.begin(), records.end(),
                     [](const PlacementRecord& a, const PlacementRecord& b) { return a.firstSector < b.firstSector; });
}

unsigned FreeRegionScan::FirstFreeSlot() const
{
    for (unsigned slot = 0; slot < 4; ++slot)
        if (!slotUsed[slot])
            return slot + 1;
    return 0;
}

// Sweeps once over the records, which must be sorted by start, and keeps in freeStart the sector
// behind the last partition passed. Each gap that holds `size` sectors becomes a region; first,
// largest and last are picked on the way.
FreeRegionScan ScanFreeRegions(const std::vector<PlacementRecord>& sorted, uint64_t totalSectors, uint64_t size)
{
    FreeRegionScan scan;
    // With a size of 0 the space between two adjoining partitions would count as a gap too.
    if (size == 0)
        size = 1;
    for (const PlacementRecord& record : sorted)
        if (record.mbr && record.length != 0)
            scan.slotUsed[record.partitionId & 3] = true;

    // Sector 0 holds the MBR, so free space starts at 1.
    uint64_t freeStart = 1;
    auto visit = [&](uint64_t first, uint64_t length) {
        // Passes over whatever begins in space already covered, such as empty entries at sector 0
        // or a logical drive inside its extended partition.
        if (first < freeStart)
            return;
        // With freeStart 1, a partition at 1000 and size 300 the region's starts run from 1 to
        // 700: from 700 the new partition ends exactly at gapEnd, 1000.
        if (first - freeStart >= size) {
            StartRegion region;
            region.first = freeStart;
            region.last = first - size;
            region.gapEnd = first;
            scan.regions.push_back(region);
            if (!scan.first.Found())
                scan.first = region;
            // The strict comparison lets the earlier of two equally large gaps win.
            if (!scan.largest.Found() || region.GapSectors() > scan.largest.GapSectors())
                scan.largest = region;
            scan.last = region;
        }
        freeStart = first + length;
    };
    for (const PlacementRecord& record : sorted)
        if (record.firstSector < totalSectors)
            visit(record.firstSector, record.length);
    visit(totalSectors, 0);  // the end mark
    return scan;
}

// Gives an answer in the form ParsePlacementAnswer reads: 3 becomes "M", and the character code
// 0x45 becomes "E". Only the low byte selects a letter; when it selects none, the whole value is
// written in decimal, as for 300, whose low byte is 0x2C.
std::string PartLocAnswerText(uint32_t partLoc)
{
    static const char* const kByValue[10] = {"F", "F", "E", "M", "O", "X", "I", "R", "P", "RN"};
    const unsigned low = partLoc & 0xFF;
    if (low <= 9)
        return kByValue[low];
    const char letter = static_cast<char>(low);
    if (std::string("AFEMOXIRP").find(letter) != std::string::npos)
        return std::string(1, letter);
    return std::to_string(partLoc);
}

PlacementAnswer ParsePlacementAnswer(const std::string& text)
{
    PlacementAnswer answer;
    if (text.empty())
        return answer;
    const char first = Upper(text[0]);
    std::size_t pos = 1;
    switch (first) {
    case 'A':
    case 'F':
        answer.kind = PlacementKind::First;
        break;
    case 'E':
        answer.kind = PlacementKind::End;
        break;
    case 'M':
        answer.kind = PlacementKind::Largest;
        break;
    case 'O':
        answer.kind = PlacementKind::Own;
        break;
    case 'X':
        answer.kind = PlacementKind::Sized;
        break;
    case 'I':
        answer.kind = PlacementKind::IgnoreLayout;
        break;
    case 'P':
        answer.kind = PlacementKind::TargetOffset;
        break;
    case 'R':
        answer.kind = PlacementKind::Replace;
        // Has to be looked at before the number, since "RN2048" would otherwise yield no digits.
        if (pos < text.size() && Upper(text[pos]) == 'N') {
            answer.kind = PlacementKind::ReplaceKeep;
            ++pos;
        }
        answer.hasNumber = ReadNumber(text, pos, answer.number);
        break;
    default:
        // No letter was consumed, so the first character is read again as part of the number. An
        // unknown letter ends up here as well, with hasNumber false, which PlanPlacementStart
        // turns into kPlacementFitsNowhere.
        pos = 0;
        answer.kind = PlacementKind::Sector;
        answer.hasNumber = ReadNumber(text, pos, answer.number);
        // "2048R4096" gives number 2048 and secondNumber 4096; without digits behind the R
        // secondNumber is 0.
        if (answer.hasNumber && pos < text.size() && Upper(text[pos]) == 'R') {
            ++pos;
            (void)ReadNumber(text, pos, answer.secondNumber);
        }
        break;
    }
    answer.rest = pos <= text.size() ? text.substr(pos) : std::string();
    return answer;
}

// Turns a size with a unit into 512-byte sectors: a gigabyte is 2^21 of them and a megabyte 2^11,
// so "20M" gives 20 << 11 = 40960. The unit is required, and "500" is a syntax error. A unit
// alone, or nothing at all, asks for the largest size. `sectors` is left untouched on a syntax
// error.
int ParseSizeAnswer(const std::string& rest, uint32_t& sectors)
{
    if (rest.empty()) {
        sectors = kPlacementSizeMax;
        return kSizeAnswerOk;
    }
    const char unit = Upper(rest.back());
    unsigned shift = 0;
    if (unit == 'G')
        shift = 21;
    else if (unit == 'M')
        shift = 11;
    else if (unit != 'S')
        return kSizeAnswerSyntax;
    const std::string digits = rest.substr(0, rest.size() - 1);
    if (digits.empty()) {
        sectors = kPlacementSizeMax;
        return kSizeAnswerOk;
    }
    std::size_t pos = 0;
    uint64_t value = 0;
    // The digits must reach up to the unit, so "12x4G" is refused.
    if (!ReadNumber(digits, pos, value) || pos != digits.size())
        return kSizeAnswerSyntax;
    // Anything that does not fit 32 bits once shifted means "as large as
    // possible".
    if (value > (uint64_t(kPlacementSizeMax) >> shift))
        sectors = kPlacementSizeMax;
    else
        sectors = static_cast<uint32_t>(value << shift);
    return kSizeAnswerOk;
}

// Chooses the raw start for each kind of answer and sets the switches that AlignPlacement obeys:
// checkRegions, alignToCylinder, and `room`, which together with preSize lets the size grow or
// shrink.
PlacementPlan PlanPlacementStart(const PlacementAnswer& answer, const PlacementContext& context)
{
    PlacementPlan plan;
    plan.kind = answer.kind;
    plan.size = context.size;
    plan.preSize = context.preSize;
    plan.extentLength = context.size;
    plan.regions = context.scan.regions;
    const uint32_t cylinder = Geometry(context.heads, 255) * Geometry(context.sectorsPerTrack, 63);

    auto fromRegion = [&](const StartRegion& region) {
        if (!region.Found()) {
            plan.status = kPlacementNoRegion;
            return;
        }
        plan.start = region.first;
        plan.room = region.gapEnd - region.first;
    };

    switch (answer.kind) {
    case PlacementKind::First:
        fromRegion(context.scan.first);
        break;
    case PlacementKind::Largest:
        fromRegion(context.scan.largest);
        break;
    case PlacementKind::Sized:
        fromRegion(context.scan.first);
        // A preSize from the context takes precedence; the size typed behind the X is then not
        // even parsed.
        if (context.preSize == 0) {
            uint32_t sectors = 0;
            if (ParseSizeAnswer(answer.rest, sectors) != kSizeAnswerOk) {
                plan.status = kPlacementSyntax;
                plan.preSize = 0;
                return plan;
            }
            plan.preSize = sectors;
        }
        break;
    case PlacementKind::End: {
        const StartRegion& region = context.scan.last;
        if (!region.Found()) {
            plan.status = kPlacementNoRegion;
            break;
        }
        // region.last + size is the gap's end, here rounded down to a cylinder. With a gap end of
        // 100000, size 20000 and 16065 sectors per cylinder, `end` is 96390 and the start 76389;
        // AlignPlacement then adds 1, so the partition ends exactly on the boundary.
        const uint64_t end = (region.last + context.size) / cylinder * cylinder;
        // Keeps the unsigned subtraction below from wrapping and the start at 1 or higher, clear
        // of the MBR.
        if (end < uint64_t(context.size) + 1 + 1) {
            plan.status = kPlacementFitsNowhere;
            break;
        }
        plan.start = end - context.size - 1;
        break;
    }
    case PlacementKind::Own:
        plan.start = context.ownStart;
        plan.checkRegions = false;
        plan.alignToCylinder = false;
        break;
    case PlacementKind::IgnoreLayout: {
        // Ensures that the region built below has a last start above its first one.
        if (context.totalSectors <= uint64_t(context.size) + 1) {
            plan.status = kPlacementNoRegion;
            break;
        }
        StartRegion region;
        region.first = 1;
        region.last = context.totalSectors - context.size;
        region.gapEnd = context.totalSectors;
        plan.regions.assign(1, region);
        plan.start = 1;
        plan.room = context.totalSectors - 1;
        // Without a wish for a size the partition takes the whole disk, down to full cylinders.
        if (context.preSize == 0)
            plan.preSize = kPlacementSizeMax;
        break;
    }
    case PlacementKind::Replace:
    case PlacementKind::ReplaceKeep: {
        const uint64_t wanted = answer.hasNumber ? answer.number : context.targetStartOffset;
        for (std::size_t i = 0; i < context.records.size(); ++i) {
            const PlacementRecord& record = context.records[i];
            // An extended container or a link of its chain starts with a
            // table of the chain: a partition put there would overwrite it
            // and lose the logical drives behind it.
            if (record.extended)
                continue;
            // The tests for 0 keep empty entries from matching when the wanted start is 0 itself.
            if (record.firstSector != 0 && record.length != 0 && record.firstSector == wanted) {
                plan.matchedRecord = static_cast<int>(i);
                break;
            }
        }
        if (plan.matchedRecord < 0) {
            plan.status = kPlacementNoMatch;
            break;
        }
        const PlacementRecord& record = context.records[static_cast<std::size_t>(plan.matchedRecord)];
        const uint32_t length = static_cast<uint32_t>(std::min<uint64_t>(record.length, kPlacementSizeMax));
        // The replaced partition is smaller than the requested size, so the extent is cut to fit.
        if (length < context.size) {
            plan.shrunk = true;
            plan.extentLength = length;
        }
        plan.start = record.firstSector;
        plan.size = length;
        if (length != context.size)
            plan.preSize = length;
        // First and last are the same, so the region check accepts no start but that of the
        // replaced partition.
        StartRegion region;
        region.first = record.firstSector;
        region.last = record.firstSector;
        region.gapEnd = record.firstSector + record.length;
        plan.regions.assign(1, region);
        // The partition takes the bounds of the one it replaces.
        plan.alignToCylinder = false;
        // Identifiers 0 to 3 are MBR slots; anything above lies in an extended table, whose entry
        // is kept even for a plain R.
        plan.keepEntry = answer.kind == PlacementKind::ReplaceKeep || record.partitionId > 3;
        if (plan.keepEntry)
            plan.checkRegions = false;
        break;
    }
    case PlacementKind::TargetOffset:
        plan.start = context.targetStartOffset;
        break;
    case PlacementKind::Sector:
        if (!answer.hasNumber)
            plan.status = kPlacementFitsNowhere;
        plan.start = answer.number;
        break;
    }
    return plan;
}

// Puts the partition's end, not its start, on a cylinder boundary. From there it steps back track
// by track until start and end lie in one of the plan's regions, or reports kPlacementFitsNowhere.
void AlignPlacement(PlacementPlan& plan, uint8_t heads, uint8_t sectorsPerTrack)
{
    if (plan.status != kPlacementOk)
        return;
    const uint32_t track = Geometry(sectorsPerTrack, 63);
    const uint32_t headCount = Geometry(heads, 255);
    const uint64_t cylinder = uint64_t(headCount) * track;

    if (!plan.alignToCylinder) {
        // "O" and the replaced partitions keep their bounds; the size is the
        // one the answer settled.
        if (plan.kind == PlacementKind::Own)
            plan.preSize = 0;
        if (plan.checkRegions) {
            bool fits = false;
            for (const StartRegion& region : plan.regions)
                if (region.Found() && plan.start >= region.first && plan.start <= region.last &&
                    plan.start + plan.size <= region.gapEnd)
                    fits = true;
            if (!fits)
                plan.status = kPlacementFitsNowhere;
        }
        return;
    }

    bool sized = false;
    if (plan.room != 0 && plan.preSize != 0) {
        const uint64_t wanted = std::min<uint64_t>(plan.preSize, plan.room);
        // For preSize 100000 in a room of 200000, with 63 sectors per track and 16065 per
        // cylinder, 6 cylinders fit: 96390 - 63 = 96327 sectors. Leaving out one track makes the
        // start fall one track behind a cylinder boundary.
        const uint64_t cylinders = wanted / cylinder;
        if (cylinders == 0) {
            plan.status = kPlacementFitsNowhere;
            return;
        }
        plan.size = static_cast<uint32_t>(std::min<uint64_t>(cylinders * cylinder - track, kPlacementSizeMax));
        plan.preSize = plan.size;
        sized = true;
    } else {
        plan.preSize = 0;
        plan.size = plan.extentLength;
    }

    // Continuing with start 1: 1 + 96327 leaves 16003 over a full cylinder, so the start moves up
    // by 62 to 63 and the end lands on 96390.
    const uint64_t rest = (plan.start + plan.size) % cylinder;
    if (rest != 0)
        plan.start += cylinder - rest;

    if (!plan.checkRegions)
        return;
    // headCount tracks make one cylinder, so the last try stands a whole cylinder lower, with its
    // end on a boundary again.
    for (uint32_t move = 0; move <= headCount; ++move) {
        for (const StartRegion& region : plan.regions) {
            if (!region.Found() || plan.start < region.first || plan.start > region.last)
                continue;
            // The partition must also end inside the gap: a size from
            // PRESIZE gives up whole cylinders until it does.
            while (sized && plan.start + plan.size > region.gapEnd && plan.size > cylinder)
                plan.size = static_cast<uint32_t>(plan.size - cylinder);
            if (plan.start + plan.size <= region.gapEnd) {
                if (sized)
                    plan.preSize = plan.size;
                return;
            }
        }
        // Stepping below sector 0 would wrap the unsigned start to a huge value.
        if (move == headCount || plan.start < track)
            break;
        plan.start -= track;
    }
    plan.status = kPlacementFitsNowhere;
}

PlacementPlan PlanPlacement(const PlacementAnswer& answer, const PlacementContext& context)
{
    PlacementPlan plan = PlanPlacementStart(answer, context);
    // Takes the geometry from the same context, so the cylinder that End rounds to is the one
    // aligned to here.
    AlignPlacement(plan, context.heads, context.sectorsPerTrack);
    return plan;
}

void ApplyPactBootFlags(uint8_t pact, unsigned resultSlot, uint8_t bootFlags[4])
{
    // 1 to 4 make that slot the only active one. From 0x77 on only the new partition's flag
    // changes: 0xFF sets it, other values clear it. 0 and 5 to 0x76 leave the flags alone.
    if (pact >= 1 && pact <= 4) {
        for (unsigned slot = 0; slot < 4; ++slot)
            bootFlags[slot] = slot + 1 == pact ? 0x80 : 0;
        return;
    }
    if (pact >= 0x77 && resultSlot >= 1 && resultSlot <= 4)
        bootFlags[resultSlot - 1] = pact == 0xFF ? 0x80 : 0;
}

std::string BuildLayoutBar(const std::vector<PlacementRecord>& records, uint64_t totalSectors, uint64_t placedStart,
                           uint64_t placedLength)
{
    char bar[kLayoutBarWidth];
    std::fill(bar, bar + kLayoutBarWidth - 1, '+');
    bar[kLayoutBarWidth - 1] = '\0';
    // A disk with fewer sectors than the bar has cells gives unit 0; FillLayoutBar then draws
    // nothing and the bar stays all '+'.
    const uint64_t unit = totalSectors / kLayoutBarWidth;
    for (const PlacementRecord& record : records)
        if (record.firstSector != 0 && record.length != 0)
            FillLayoutBar(bar, kLayoutBarWidth, record.firstSector, record.length, unit, record.letter);
    // Drawn after the records so that '*' covers what the new partition replaces, and before the
    // labelling, which needs the finished runs.
    if (placedLength != 0)
        FillLayoutBar(bar, kLayoutBarWidth, placedStart, placedLength, unit, '*');
    LabelLayoutBar(bar, kLayoutBarWidth);
    return std::string(bar);
}
