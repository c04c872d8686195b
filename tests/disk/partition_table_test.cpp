// The partition table: entry layout, address conversions, slot handling, and
// tables written into disk images as the partitioning tools read them.
#include "engine/disk/partition_table.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "tests/disk/disk_image_fixture.h"

namespace {

using disk_test::CDiskImageTest;
using disk_test::Quoted;
using disk_test::ReadImageSector;
using disk_test::RunCommand;
using disk_test::Sector;
using disk_test::WriteImageSector;

// Formats an address as decimal cylinder/head/sector, such as 1/0/63, for failure messages.
// std::to_string takes the one-byte head and sector as integers, so they print as numbers and not
// as characters.
std::string Describe(const ChsAddress& chs)
{
    return std::to_string(chs.cylinder) + "/" + std::to_string(chs.head) + "/" +
           std::to_string(chs.sector);
}

// Assigns the fields by name, so the expected-value tables below can give cylinder, head and
// sector in that order whatever the order of the struct's members.
ChsAddress Chs(uint16_t cylinder, uint8_t head, uint8_t sector)
{
    ChsAddress chs;
    chs.cylinder = cylinder;
    chs.head = head;
    chs.sector = sector;
    return chs;
}

// A sector with a recognisable byte everywhere.
Sector PatternSector()
{
    // The multiplier 7 is odd, so 256 neighbouring bytes all differ and a copy shifted by one slot
    // is noticed. Offset 0x1BE holds 0x35 and the slots after it start with 0xA5, 0x15 and 0x85.
    // The last two bytes come out as 0xF5 and 0xFC.
    Sector sector{};
    for (size_t i = 0; i < sector.size(); ++i)
        sector[i] = static_cast<uint8_t>(i * 7 + 3);
    return sector;
}

// Entries are copied to and from raw sectors 16 bytes at a time, so the size and the field offsets
// are part of the on-disk format. Padding or a reordered member would put values at the wrong
// place on the disk.
TEST(PartitionEntryTest, LayoutIsTheDiskLayout)
{
    EXPECT_EQ(sizeof(PartitionEntry), 16u);
    EXPECT_EQ(offsetof(PartitionEntry, type), 4u);
    EXPECT_EQ(offsetof(PartitionEntry, firstSector), 8u);
    EXPECT_EQ(offsetof(PartitionEntry, sectorCount), 12u);

    PartitionEntry entry{};
    // Each of the eight bytes in the two values is different, so a swapped byte order or swapped
    // fields cannot pass by chance. The second value also has its top bit set, which would expose
    // a signed conversion.
    entry.SetFirstSector(0x11223344u);
    entry.SetSectorCount(0xA1B2C3D4u);
    const uint8_t expected[8] = {0x44, 0x33, 0x22, 0x11, 0xD4, 0xC3, 0xB2, 0xA1};
    // The two fields lie side by side from offset 8 to 15, so one comparison covers both and shows
    // that they are stored lowest byte first.
    EXPECT_EQ(std::memcmp(reinterpret_cast<const uint8_t*>(&entry) + 8, expected, 8), 0);
    EXPECT_EQ(entry.FirstSector(), 0x11223344u);
    EXPECT_EQ(entry.SectorCount(), 0xA1B2C3D4u);
}

// One conversion: the geometry, the sector number and the address it must give.
struct LbaToChsCase
{
    uint8_t heads;
    uint8_t sectorsPerTrack;
    // Chooses between the start and end rules. The two differ from cylinder 1023 on; below that a
    // sector number gives the same address either way, as the pair of rows for 5,000,000 shows.
    bool endAddress;
    uint64_t lba;
    ChsAddress expected;
};

// Worked example for 255 x 63: 5,000,000 is 311 cylinders of 16,065 with 3,785 left, which is 60
// tracks of 63 with 5 left, and sectors count from 1, giving 311/60/6. For 20,000,000 the cylinder
// would be 1244: the start is held at 1023 but keeps head 240 and sector 21, while the end becomes
// 1023/254/63.
TEST(PartitionEntryRefTest, LbaToChsTable)
{
    const LbaToChsCase cases[] = {
        {255, 63, false, 0, Chs(0, 0, 1)},
        {255, 63, false, 63, Chs(0, 1, 1)},
        {255, 63, true, 63 + 16065 - 1, Chs(1, 0, 63)},
        {255, 63, false, 1008, Chs(0, 16, 1)},
        {255, 63, false, 5000000, Chs(311, 60, 6)},
        {255, 63, true, 5000000, Chs(311, 60, 6)},
        // The last sector below cylinder 1023 converts normally.
        {255, 63, true, 16434494, Chs(1022, 254, 63)},
        {255, 63, false, 16434494, Chs(1022, 254, 63)},
        // From cylinder 1023 on: the start keeps head and sector, the end is
        // the last sector of cylinder 1023.
        {255, 63, false, 16434495, Chs(1023, 0, 1)},
        {255, 63, true, 16434495, Chs(1023, 254, 63)},
        {255, 63, false, 16434595, Chs(1023, 1, 38)},
        {255, 63, false, 20000000, Chs(1023, 240, 21)},
        {255, 63, true, 20000000, Chs(1023, 254, 63)},
        {255, 63, false, 4294967295u, Chs(1023, 89, 4)},
        {255, 63, true, 4294967295u, Chs(1023, 254, 63)},
        // Sector numbers past 32 bits keep 0/0/0.
        {255, 63, false, uint64_t{1} << 32, Chs(0, 0, 0)},
        {255, 63, true, uint64_t{1} << 32, Chs(0, 0, 0)},
        {255, 63, true, ~uint64_t{0}, Chs(0, 0, 0)},
        // Another geometry.
        {16, 63, false, 1008, Chs(1, 0, 1)},
        {16, 63, false, 5000, Chs(4, 15, 24)},
        {16, 63, false, 1023 * 16 * 63, Chs(1023, 0, 1)},
        {16, 63, true, 1023 * 16 * 63, Chs(1023, 15, 63)},
        // No geometry at all gives no address rather than a division by 0.
        {0, 63, false, 5000, Chs(0, 0, 0)},
        {255, 0, true, 5000, Chs(0, 0, 0)},
    };
    for (const LbaToChsCase& c : cases) {
        PartitionEntryRef view;
        // The conversion needs just the geometry, so the view is given no entry to work on.
        view.Set(nullptr, c.heads, c.sectorsPerTrack);
        // Starts from a value that no row expects, so a 0/0/0 result proves that the call wrote
        // the output and did not merely leave it alone.
        ChsAddress out = Chs(7, 7, 7);
        view.LbaToChs(c.endAddress, c.lba, out);
        EXPECT_EQ(out, c.expected) << "H=" << int(c.heads) << " S=" << int(c.sectorsPerTrack)
                                   << (c.endAddress ? " end " : " start ") << c.lba << ": got "
                                   << Describe(out) << ", want " << Describe(c.expected);
    }
}

// A view that was never set has no entry but already has a usable geometry. Sector 63 + 16065 - 1
// = 16127 is 62 sectors into cylinder 1, hence head 0, sector 63.
TEST(PartitionEntryRefTest, DefaultGeometryIs255By63)
{
    PartitionEntryRef view;
    EXPECT_EQ(view.Heads(), 255);
    EXPECT_EQ(view.SectorsPerTrack(), 63);
    EXPECT_TRUE(view.IsEmpty());
    ChsAddress out;
    view.LbaToChs(true, 63 + 16065 - 1, out);
    EXPECT_EQ(out, Chs(1, 0, 63));
}

// The arguments of one SetChsLba call and the packed address bytes it must leave. Each triple is
// in disk order: the head, then the sector with cylinder bits 8-9 above it, then the low eight
// cylinder bits.
struct SetChsLbaCase
{
    uint32_t first;
    uint32_t length;
    // Bytes 1-3 and 5-7 of the entry.
    uint8_t start[3];
    // The address of the last sector, first + length - 1. For 2048 and 20480 that is sector 22527,
    // or 1/102/37, stored as 0x66, 0x25, 0x01.
    uint8_t end[3];
};

// Checks the packed bytes first and then the way back through GetChsLba, so an encoder and a
// decoder that share the same mistake do not pass. Cylinder 311 is 0x137: 0x37 goes into the third
// byte, and its bit 8 becomes 0x40 in the sector byte, which with sector 6 makes 0x46.
TEST(PartitionEntryRefTest, SetChsLbaTable)
{
    const SetChsLbaCase cases[] = {
        // 0/1/1 - 1/0/63.
        {63, 16065, {0x01, 0x01, 0x00}, {0x00, 0x3F, 0x01}},
        // 0/32/33 - 1/102/37.
        {2048, 20480, {0x20, 0x21, 0x00}, {0x66, 0x25, 0x01}},
        // 311/60/6: cylinder bits 8-9 (1) in the top bits of the sector byte.
        {5000000, 1, {0x3C, 0x46, 0x37}, {0x3C, 0x46, 0x37}},
        // 1023/0/1 - 1023/254/63.
        {16434495, 2000000, {0x00, 0xC1, 0xFF}, {0xFE, 0xFF, 0xFF}},
        // The end reaches 2^32 - 1 exactly: still 1023/254/63.
        {0xFFFF0000u, 0x10000u, {0x44, 0xF4, 0xFF}, {0xFE, 0xFF, 0xFF}},
        // The end would be 2^32 (formed in 64 bits): 0/0/0, the start normal.
        {0xFFFF0000u, 0x10001u, {0x44, 0xF4, 0xFF}, {0x00, 0x00, 0x00}},
        {0xFFFFFFFFu, 0xFFFFFFFFu, {0x59, 0xC4, 0xFF}, {0x00, 0x00, 0x00}},
    };
    for (const SetChsLbaCase& c : cases) {
        // A fresh zeroed entry for each row, so the checks of bytes 0 and 4 below show that
        // setting the addresses leaves the boot flag and the type alone.
        PartitionEntry entry{};
        PartitionEntryRef view;
        view.Set(&entry, 255, 63);
        view.SetChsLba(c.first, c.length);
        const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&entry);
        // The byte checks that follow print no row of their own; this trace tells which case
        // failed.
        SCOPED_TRACE("first " + std::to_string(c.first) + " length " + std::to_string(c.length));
        EXPECT_EQ(bytes[1], c.start[0]);
        EXPECT_EQ(bytes[2], c.start[1]);
        EXPECT_EQ(bytes[3], c.start[2]);
        EXPECT_EQ(bytes[5], c.end[0]);
        EXPECT_EQ(bytes[6], c.end[1]);
        EXPECT_EQ(bytes[7], c.end[2]);
        // The 32-bit fields hold the given values even in the rows whose end address is 0/0/0;
        // running past 32 bits affects the packed end address alone.
        EXPECT_EQ(entry.FirstSector(), c.first);
        EXPECT_EQ(entry.SectorCount(), c.length);
        EXPECT_EQ(bytes[0], 0);
        EXPECT_EQ(bytes[4], 0);

        // What was written decodes back.
        ChsAddress start;
        ChsAddress end;
        uint32_t first = 0;
        uint32_t length = 0;
        view.GetChsLba(&start, &end, &first, &length);
        ChsAddress wantStart;
        ChsAddress wantEnd;
        view.LbaToChs(false, c.first, wantStart);
        // The first operand is widened before the addition. In 32 bits 0xFFFF0000 + 0x10001 - 1
        // would wrap to sector 0 and give 0/0/1, where the entry holds 0/0/0.
        view.LbaToChs(true, uint64_t{c.first} + c.length - 1, wantEnd);
        EXPECT_EQ(start, wantStart) << Describe(start);
        EXPECT_EQ(end, wantEnd) << Describe(end);
        EXPECT_EQ(first, c.first);
        EXPECT_EQ(length, c.length);
    }
}

// A zero argument leaves the matching 32-bit field as it was, but the packed addresses are still
// worked out from the arguments as passed. After such a call the two forms can describe different
// ranges, so a caller that wants them to agree must pass both values.
TEST(PartitionEntryRefTest, SetChsLbaKeepsOldValuesForZero)
{
    PartitionEntry entry{};
    // Two different non-zero values, so a field that was kept can be told from one that was
    // cleared or mixed up with the other.
    entry.SetFirstSector(1234);
    entry.SetSectorCount(5678);
    PartitionEntryRef view;
    view.Set(&entry, 255, 63);

    // The stored start stays 1234, yet the addresses are those of sectors 0 and 99. Sector 99 is
    // one track of 63 plus 36, hence 0/1/37.
    view.SetChsLba(0, 100);
    EXPECT_EQ(entry.FirstSector(), 1234u);
    EXPECT_EQ(entry.SectorCount(), 100u);
    ChsAddress start;
    ChsAddress end;
    view.GetChsLba(&start, &end, nullptr, nullptr);
    EXPECT_EQ(start, Chs(0, 0, 1));
    EXPECT_EQ(end, Chs(0, 1, 37));  // sector 99

    // The length of 100 left by the previous call stays in the entry but plays no part in the end
    // address; with it the end would have been sector 4099. Sector 4000 is 63 tracks plus 31,
    // hence 0/63/32.
    view.SetChsLba(4000, 0);
    EXPECT_EQ(entry.FirstSector(), 4000u);
    EXPECT_EQ(entry.SectorCount(), 100u);
    view.GetChsLba(&start, &end, nullptr, nullptr);
    EXPECT_EQ(start, Chs(0, 63, 32));
    // 4000 + 0 - 1 = sector 3999.
    EXPECT_EQ(end, Chs(0, 63, 31));
}

// Writes the raw bytes by hand, so the decoder is tested without relying on the encoder. The top
// two bits of the sector byte are cylinder bits 8-9: 0x89 gives 0x200 and sector 9, and with 0xC5
// the cylinder is 0x2C5.
TEST(PartitionEntryRefTest, GetChsLbaDecodesCylinderBits)
{
    PartitionEntry entry{};
    uint8_t* bytes = reinterpret_cast<uint8_t*>(&entry);
    // Start 0x2C5/17/9: sector byte 0x80 | 9, cylinder byte 0xC5.
    bytes[1] = 17;
    bytes[2] = 0x89;
    bytes[3] = 0xC5;
    // End 0x3FF/254/63.
    bytes[5] = 0xFE;
    bytes[6] = 0xFF;
    bytes[7] = 0xFF;
    // These numbers do not match the addresses above on purpose: the getter must report each field
    // as stored and not derive one from another.
    entry.SetFirstSector(77);
    entry.SetSectorCount(88);
    PartitionEntryRef view;
    view.Set(&entry, 255, 63);
    ChsAddress start;
    ChsAddress end;
    uint32_t first = 0;
    uint32_t length = 0;
    view.GetChsLba(&start, &end, &first, &length);
    EXPECT_EQ(start, Chs(0x2C5, 17, 9));
    EXPECT_EQ(end, Chs(1023, 254, 63));
    EXPECT_EQ(first, 77u);
    EXPECT_EQ(length, 88u);
    // Each output may be absent.
    view.GetChsLba(nullptr, nullptr, nullptr, &length);
    EXPECT_EQ(length, 88u);
}

// A view without an entry is a valid object whose setters do nothing and whose getters return
// zero. Code that has selected a slot outside the table can therefore go on using the view without
// a null check of its own.
TEST(PartitionEntryRefTest, EmptyViewReadsZeroAndWritesNothing)
{
    PartitionEntryRef view;
    ASSERT_TRUE(view.IsEmpty());
    view.SetType(0x83);
    view.SetBootFlag(0x80);
    view.SetChsLba(2048, 4096);
    EXPECT_EQ(view.Type(), 0);
    EXPECT_EQ(view.BootFlag(), 0);
    EXPECT_EQ(view.LbaStart(), 0u);
    // Non-zero starting values, so the zeros below prove that an empty view clears the outputs and
    // does not just skip them.
    ChsAddress start = Chs(1, 2, 3);
    ChsAddress end = Chs(4, 5, 6);
    uint32_t first = 9;
    uint32_t length = 9;
    view.GetChsLba(&start, &end, &first, &length);
    EXPECT_EQ(start, Chs(0, 0, 0));
    EXPECT_EQ(end, Chs(0, 0, 0));
    EXPECT_EQ(first, 0u);
    EXPECT_EQ(length, 0u);
}

TEST(PartitionTableTest, ConstructorClearsEverything)
{
    // A geometry other than 255 x 63 tells the table's own values apart from the view's defaults
    // checked below.
    CPartitionTable table(16, 32);
    EXPECT_EQ(table.ValidMask(), 0);
    EXPECT_EQ(table.ExtendedFlag(), 0);
    EXPECT_EQ(table.SectorBuffer(), nullptr);
    EXPECT_EQ(table.Heads(), 16);
    EXPECT_EQ(table.SectorsPerTrack(), 32);
    // The view keeps its defaults until a slot is selected.
    EXPECT_TRUE(table.View().IsEmpty());
    EXPECT_EQ(table.View().Heads(), 255);
    EXPECT_EQ(table.View().SectorsPerTrack(), 63);
    for (unsigned slot = 0; slot < 4; ++slot) {
        const PartitionEntry* entry = table.EntryAt(slot);
        ASSERT_NE(entry, nullptr);
        const PartitionEntry zero{};
        EXPECT_EQ(std::memcmp(entry, &zero, sizeof zero), 0);
    }
    // Slots count from 0 to 3. EntryAt answers an index past the end with null, so a caller has to
    // test the pointer before using it.
    EXPECT_EQ(table.EntryAt(4), nullptr);
    // Store returns 0 on success and 1 when there is no sector buffer to write to.
    EXPECT_EQ(table.Store(), 1);
}

// Follows the normal order of use: Load copies the four entries, Select points the view at one,
// the setters change that copy, and Store puts the entries back into the sector given to Load.
TEST(PartitionTableTest, LoadSelectStoreTouchOnlyTheEntries)
{
    const Sector original = PatternSector();
    Sector sector = original;
    CPartitionTable table(255, 63);
    table.Load(sector.data());
    EXPECT_EQ(table.ValidMask(), 0x0F);
    // The table keeps the caller's pointer and does not own the sector, so the buffer has to
    // outlive the last Store.
    EXPECT_EQ(table.SectorBuffer(), sector.data());

    // Each slot's view sees that slot's bytes with the table's geometry.
    for (uint8_t slot = 0; slot < 4; ++slot) {
        table.Select(slot);
        EXPECT_EQ(table.CurrentSlot(), slot);
        EXPECT_EQ(table.View().Heads(), 255);
        // The entries start at 0x1BE and are 16 bytes apart, with the boot flag at offset 0 and
        // the type at offset 4. For slot 2 the type is therefore at 0x1BE + 36.
        EXPECT_EQ(table.View().Type(), original[0x1BE + slot * 16 + 4]);
        EXPECT_EQ(table.View().BootFlag(), original[0x1BE + slot * 16]);
    }
    EXPECT_EQ(table.ExtendedFlag(), 0);

    // Changes stay in the copy until Store.
    table.Select(2);
    table.View().SetType(0x0C);
    table.View().SetBootFlag(0x80);
    table.View().SetChsLba(2048, 20480);
    EXPECT_EQ(sector, original);

    ASSERT_EQ(table.Store(), 0);
    Sector expected = original;
    PartitionEntry entry;
    // The expected entry is made by applying the same three setters to a separate copy of slot 2's
    // bytes (2 * 16 = 32). This part thus checks where the bytes land; how addresses are encoded
    // is covered by the tables above.
    std::memcpy(&entry, original.data() + 0x1BE + 32, 16);
    PartitionEntryRef reference;
    reference.Set(&entry, 255, 63);
    reference.SetType(0x0C);
    reference.SetBootFlag(0x80);
    reference.SetChsLba(2048, 20480);
    std::memcpy(expected.data() + 0x1BE + 32, &entry, 16);
    // Compares the whole sector, so a stray write to the boot code or to another slot fails the
    // test as well.
    EXPECT_EQ(sector, expected);
    // The boot signature bytes are the pattern's, not 55 AA: untouched.
    EXPECT_EQ(sector[510], original[510]);
    EXPECT_EQ(sector[511], original[511]);
}

TEST(PartitionTableTest, SlotAboveThreeLeavesTheViewEmpty)
{
    const Sector original = PatternSector();
    Sector sector = original;
    CPartitionTable table(255, 63);
    table.Load(sector.data());
    // Selects a valid slot first, so the loop shows that a number out of range detaches the view.
    // If it went on pointing at slot 1, the setters below would change that partition.
    table.Select(1);
    ASSERT_FALSE(table.View().IsEmpty());

    // The first number past the table, the next one, and the largest a byte can hold.
    for (uint8_t slot : {uint8_t{4}, uint8_t{5}, uint8_t{255}}) {
        table.Select(slot);
        EXPECT_EQ(table.CurrentSlot(), slot);
        EXPECT_EQ(table.ExtendedFlag(), 1);
        EXPECT_TRUE(table.View().IsEmpty());
        EXPECT_EQ(table.View().Type(), 0);
        EXPECT_EQ(table.View().LbaStart(), 0u);
        table.View().SetType(0x83);
        table.View().SetBootFlag(0x80);
        table.View().SetChsLba(63, 16065);
        table.ClearCurrentEntry();
        // Store still succeeds, because the sector is loaded; it writes back the entries
        // unchanged. A return of 0 therefore does not tell a caller that an edit took effect.
        ASSERT_EQ(table.Store(), 0);
        EXPECT_EQ(sector, original) << "slot " << int(slot);
    }

    // The extended flag is never cleared; a slot in range gets its view back.
    table.Select(3);
    EXPECT_EQ(table.ExtendedFlag(), 1);
    ASSERT_FALSE(table.View().IsEmpty());
    EXPECT_EQ(table.View().Type(), original[0x1BE + 48 + 4]);
}

// Both indexes must be below 4, otherwise Swap returns false and changes nothing. Swapping a slot
// with itself counts as done.
TEST(PartitionTableTest, SwapTable)
{
    struct SwapCase
    {
        uint8_t a;
        uint8_t b;
        bool done;
    };
    // The refused rows put the bad index first, second and in both places, so a check of just one
    // argument would be caught.
    const SwapCase cases[] = {
        {0, 3, true}, {3, 0, true}, {1, 2, true}, {2, 2, true},
        {0, 4, false}, {4, 0, false}, {4, 4, false}, {7, 1, false},
    };
    const Sector original = PatternSector();
    for (const SwapCase& c : cases) {
        Sector sector = original;
        CPartitionTable table(255, 63);
        table.Load(sector.data());
        EXPECT_EQ(table.Swap(c.a, c.b), c.done) << int(c.a) << "," << int(c.b);
        EXPECT_EQ(table.ValidMask(), 0x0F);
        ASSERT_EQ(table.Store(), 0);
        Sector expected = original;
        if (c.done && c.a != c.b) {
            // Both copies read from the untouched original, so the second does not pick up what
            // the first has written. A refused swap skips this and expects the sector as it was.
            std::memcpy(expected.data() + 0x1BE + c.a * 16, original.data() + 0x1BE + c.b * 16, 16);
            std::memcpy(expected.data() + 0x1BE + c.b * 16, original.data() + 0x1BE + c.a * 16, 16);
        }
        EXPECT_EQ(sector, expected) << int(c.a) << "," << int(c.b);
    }
    // Before anything is loaded the mask stays empty.
    CPartitionTable empty(255, 63);
    // The result depends on the indexes and not on whether a sector was loaded; an unloaded table
    // swaps its zeroed entries and its mask stays 0.
    EXPECT_TRUE(empty.Swap(0, 3));
    EXPECT_EQ(empty.ValidMask(), 0);
}

TEST(PartitionTableTest, ClearEntries)
{
    const Sector original = PatternSector();
    Sector sector = original;
    CPartitionTable table(255, 63);
    table.Load(sector.data());
    table.Select(1);
    table.ClearCurrentEntry();
    EXPECT_EQ(table.View().Type(), 0);
    // The mask tells which slots were loaded, not which hold a partition, so clearing an entry
    // leaves its bit set and Store writes the zeros out.
    EXPECT_EQ(table.ValidMask(), 0x0F);
    ASSERT_EQ(table.Store(), 0);
    Sector expected = original;
    std::memset(expected.data() + 0x1BE + 16, 0, 16);
    EXPECT_EQ(sector, expected);

    table.ClearAll();
    EXPECT_EQ(table.ValidMask(), 0x0F);
    ASSERT_EQ(table.Store(), 0);
    // Four entries of 16 bytes. The expected sector carries on from the previous step, so the boot
    // code and the last two bytes are still compared with the pattern.
    std::memset(expected.data() + 0x1BE, 0, 64);
    EXPECT_EQ(sector, expected);
}

// Selecting and editing work on the table's own entries before any sector is loaded, but Store has
// nowhere to put them and returns 1. Loading a null pointer leaves the table in the same state.
TEST(PartitionTableTest, StoreBeforeLoadWritesNothing)
{
    CPartitionTable table(255, 63);
    table.Select(0);
    table.View().SetType(0x07);
    EXPECT_EQ(table.Store(), 1);
    table.Load(nullptr);
    EXPECT_EQ(table.Store(), 1);
}

// The view refers to its entry by pointer, so copying that pointer as it stands would make the
// copy edit the source's entries. Both the copy constructor and the assignment must point the view
// at the new object's own slot.
TEST(PartitionTableTest, CopiesOwnTheirEntries)
{
    const Sector original = PatternSector();
    Sector sector = original;
    CPartitionTable table(255, 63);
    table.Load(sector.data());
    table.Select(2);

    CPartitionTable copy(table);
    copy.View().SetType(0x42);
    EXPECT_EQ(copy.EntryAt(2)->type, 0x42);
    EXPECT_EQ(table.EntryAt(2)->type, original[0x1BE + 32 + 4]);

    // Built with another geometry, so the 255 heads checked below can only come from the
    // assignment.
    CPartitionTable assigned(1, 1);
    assigned = table;
    assigned.View().SetType(0x43);
    EXPECT_EQ(assigned.EntryAt(2)->type, 0x43);
    EXPECT_EQ(table.EntryAt(2)->type, original[0x1BE + 32 + 4]);
    EXPECT_EQ(assigned.Heads(), 255);

    // The other state a copy has to keep: with no slot in range there is nothing to point at, so
    // the copy's view must stay empty and the extended flag comes along.
    table.Select(4);
    CPartitionTable outside(table);
    EXPECT_TRUE(outside.View().IsEmpty());
    EXPECT_EQ(outside.ExtendedFlag(), 1);
}

// ---- Tables in disk images, read by the partitioning tools ---------------

struct PrimaryPartition
{
    uint32_t start;
    uint32_t size;
    uint8_t type;
    bool bootable;
    ChsAddress startChs;  // what the entry must hold
    ChsAddress endChs;
    // The partitioning tool writes the same 16 bytes for this partition.
    bool sameAsTool;
};

// An image size in sectors and the partitions to put into it, in slot order.
struct ImageLayout
{
    const char* name;
    uint64_t sectors;
    std::vector<PrimaryPartition> partitions;
};

// Writes one input line for sfdisk per partition, for example
// "start=2048,size=20480,type=c,bootable". The line's position decides the slot, so the order must
// match that used by BuildMbr.
std::string SfdiskScript(const std::vector<PrimaryPartition>& partitions)
{
    std::string script;
    for (const PrimaryPartition& p : partitions) {
        // The type has to be in hex without a prefix. A byte takes at most two digits and the
        // terminator, so the buffer cannot overflow.
        char type[8];
        std::snprintf(type, sizeof type, "%x", p.type);
        script += "start=" + std::to_string(p.start) + ",size=" + std::to_string(p.size) +
                  ",type=" + type + (p.bootable ? ",bootable" : "") + "\n";
    }
    return script;
}

// An MBR made by our table code alone: zeros, the entries, 55 AA.
Sector BuildMbr(const std::vector<PrimaryPartition>& partitions)
{
    Sector sector{};
    // The four-byte disk identifier, stored lowest byte first. It lies in front of the table, and
    // Store leaves it as it is.
    sector[0x1B8] = 0x78;
    sector[0x1B9] = 0x56;
    sector[0x1BA] = 0x34;
    sector[0x1BB] = 0x12;
    sector[510] = 0x55;
    sector[511] = 0xAA;
    CPartitionTable table(255, 63);
    table.Load(sector.data());
    for (size_t i = 0; i < partitions.size(); ++i) {
        // Works for up to four partitions. A fifth would select slot 4, where the view is empty,
        // and its values would be dropped without an error.
        table.Select(static_cast<uint8_t>(i));
        table.View().SetChsLba(partitions[i].start, partitions[i].size);
        table.View().SetType(partitions[i].type);
        table.View().SetBootFlag(partitions[i].bootable ? kBootFlagActive : 0);
    }
    // EXPECT and not ASSERT, because a fatal assertion returns without a value and so cannot be
    // used in a function that returns a sector.
    EXPECT_EQ(table.Store(), 0);
    return sector;
}

struct FileEntry
{
    // Counts from 1, unlike the slot numbers of the table class.
    unsigned number;
    unsigned type;
    bool active;
    ChsAddress startChs;
    ChsAddress endChs;
    uint64_t start;
    uint64_t count;
};

// The partition entries as `file -s` describes them.
std::vector<FileEntry> FileEntries(const std::string& image)
{
    const disk_test::CommandResult result = RunCommand("file -s " + Quoted(image));
    EXPECT_EQ(result.exitCode, 0);
    // Groups 1-3 are the number, the type and the optional active mark, 4-6 the start address, 7-9
    // the end address, and 10-11 the start sector and count. Output in another form gives an empty
    // list, which is why callers check the size before they index it.
    static const std::regex entryPattern(
        R"(partition (\d) : ID=0x([0-9a-f]+)(, active)?, start-CHS \(0x([0-9a-f]+),(\d+),(\d+)\), )"
        R"(end-CHS \(0x([0-9a-f]+),(\d+),(\d+)\), startsector (\d+), (\d+) sectors)");
    std::vector<FileEntry> entries;
    for (std::sregex_iterator it(result.output.begin(), result.output.end(), entryPattern), end;
         it != end; ++it) {
        const std::smatch& m = *it;
        FileEntry entry;
        entry.number = static_cast<unsigned>(std::stoul(m[1]));
        entry.type = static_cast<unsigned>(std::stoul(m[2], nullptr, 16));
        entry.active = m[3].matched;
        // The cylinder is printed in hex but the head and sector in decimal, so the bases differ:
        // 0x3ff,254,63 means 1023/254/63.
        entry.startChs = Chs(static_cast<uint16_t>(std::stoul(m[4], nullptr, 16)),
                             static_cast<uint8_t>(std::stoul(m[5])),
                             static_cast<uint8_t>(std::stoul(m[6])));
        entry.endChs = Chs(static_cast<uint16_t>(std::stoul(m[7], nullptr, 16)),
                           static_cast<uint8_t>(std::stoul(m[8])),
                           static_cast<uint8_t>(std::stoul(m[9])));
        entry.start = std::stoull(m[10]);
        entry.count = std::stoull(m[11]);
        entries.push_back(entry);
    }
    return entries;
}

struct DumpEntry
{
    uint64_t start;
    uint64_t size;
    unsigned type;
    bool bootable;
};

// The partitions as `sfdisk -d` lists them.
std::vector<DumpEntry> SfdiskDumpEntries(const std::string& image)
{
    // sfdisk is often installed in a system directory that an ordinary user's PATH lacks, so those
    // directories are added. Its messages are discarded to keep them out of the text that is
    // parsed.
    const disk_test::CommandResult result =
        RunCommand("PATH=$PATH:/sbin:/usr/sbin sfdisk -d " + Quoted(image) + " 2>/dev/null");
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_NE(result.output.find("label: dos"), std::string::npos) << result.output;
    static const std::regex linePattern(
        R"(start=\s*(\d+), size=\s*(\d+), type=([0-9a-f]+)(, bootable)?)");
    std::vector<DumpEntry> entries;
    for (std::sregex_iterator it(result.output.begin(), result.output.end(), linePattern), end;
         it != end; ++it) {
        const std::smatch& m = *it;
        // Filled by position, so the order must follow the members of DumpEntry. The last group is
        // optional and counts as bootable just when it took part in the match.
        entries.push_back({std::stoull(m[1]), std::stoull(m[2]),
                           static_cast<unsigned>(std::stoul(m[3], nullptr, 16)), m[4].matched});
    }
    return entries;
}

// `sfdisk --verify` always ends with 0; its verdict is in the text.
void ExpectVerifyClean(const std::string& image)
{
    const disk_test::CommandResult result =
        RunCommand("PATH=$PATH:/sbin:/usr/sbin sfdisk --verify " + Quoted(image) + " 2>&1");
    // Needs the success text to be present, so a command that failed to run or printed nothing
    // does not pass for a good table.
    EXPECT_NE(result.output.find("No errors detected."), std::string::npos) << result.output;
    EXPECT_EQ(result.output.find("greater than the maximum"), std::string::npos)
        << result.output;
}

class PartitionTableImageTest : public CDiskImageTest
{
};

TEST_F(PartitionTableImageTest, VerifyCatchesAnOverlap)
{
    // The check above must be able to fail: two overlapping entries.
    ZT_REQUIRE_TOOL("sfdisk");
    const std::string image = MakeImage("overlap.img", 20480);
    // The first partition covers sectors 2048 to 6143 and the second starts at 3000. Both end well
    // inside the 20,480 sectors, so the size of the disk gives no reason to complain. BuildMbr
    // does not read the empty addresses.
    const std::vector<PrimaryPartition> overlapping = {
        {2048, 4096, 0x83, false, {}, {}, false},
        {3000, 4096, 0x83, false, {}, {}, false},
    };
    WriteImageSector(image, 0, BuildMbr(overlapping));
    // Runs the command directly, since ExpectVerifyClean would record the expected complaint as a
    // failure of this test.
    const disk_test::CommandResult result =
        RunCommand("PATH=$PATH:/sbin:/usr/sbin sfdisk --verify " + Quoted(image) + " 2>&1");
    EXPECT_NE(result.output.find("overlaps"), std::string::npos) << result.output;
}

TEST_F(PartitionTableImageTest, WrittenTablesReadBackByTheTools)
{
    ZT_REQUIRE_TOOL("sfdisk");
    ZT_REQUIRE_TOOL("file");
    // In the small image the last partition ends exactly on the last sector: 79,065 + 125,735 =
    // 204,800. In the large one the first ends at sector 16,434,494, the last of cylinder 1022,
    // and the second starts on the first sector of cylinder 1023, so both sides of the limit are
    // tested.
    const std::vector<ImageLayout> layouts = {
        {"small.img", 204800,
         {
             {2048, 20480, 0x0C, true, Chs(0, 32, 33), Chs(1, 102, 37), true},
             {22528, 40000, 0x07, false, Chs(1, 102, 38), Chs(3, 227, 32), true},
             {63000, 16065, 0x83, false, Chs(3, 235, 1), Chs(4, 234, 63), true},
             {79065, 125735, 0x06, false, Chs(4, 235, 1), Chs(12, 190, 50), true},
         }},
        // 10 GiB, sparse: across the 1023-cylinder limit.
        {"large.img", 20971520,
         {
             {2048, 16432447, 0x07, false, Chs(0, 32, 33), Chs(1022, 254, 63), true},
             {16434495, 2000000, 0x83, true, Chs(1023, 0, 1), Chs(1023, 254, 63), true},
             // Past cylinder 1023 a start keeps its head and sector, where the
             // partitioning tool writes the 1023/254/63 marker.
             {18434495, 2000000, 0x0C, false, Chs(1023, 126, 3), Chs(1023, 254, 63), false},
         }},
    };
    for (const ImageLayout& layout : layouts) {
        SCOPED_TRACE(layout.name);
        const std::string ours = MakeImage(std::string("ours-") + layout.name, layout.sectors);
        WriteImageSector(ours, 0, BuildMbr(layout.partitions));

        ExpectVerifyClean(ours);

        const std::vector<DumpEntry> dumped = SfdiskDumpEntries(ours);
        // Must stop the test on a mismatch, because the loop below uses one index for both lists.
        ASSERT_EQ(dumped.size(), layout.partitions.size());
        for (size_t i = 0; i < dumped.size(); ++i) {
            const PrimaryPartition& p = layout.partitions[i];
            EXPECT_EQ(dumped[i].start, p.start) << i;
            EXPECT_EQ(dumped[i].size, p.size) << i;
            EXPECT_EQ(dumped[i].type, p.type) << i;
            EXPECT_EQ(dumped[i].bootable, p.bootable) << i;
        }

        // A second reader, independent of the first. It also reports the packed start and end
        // addresses, which the dump leaves out.
        const std::vector<FileEntry> described = FileEntries(ours);
        ASSERT_EQ(described.size(), layout.partitions.size());
        for (size_t i = 0; i < described.size(); ++i) {
            const PrimaryPartition& p = layout.partitions[i];
            EXPECT_EQ(described[i].number, i + 1);
            EXPECT_EQ(described[i].type, p.type) << i;
            EXPECT_EQ(described[i].active, p.bootable) << i;
            EXPECT_EQ(described[i].startChs, p.startChs)
                << i << ": " << Describe(described[i].startChs);
            EXPECT_EQ(described[i].endChs, p.endChs) << i << ": " << Describe(described[i].endChs);
            EXPECT_EQ(described[i].start, p.start) << i;
            EXPECT_EQ(described[i].count, p.size) << i;
        }

        // The partitioning tool's own table for the same layout: the same
        // entries wherever it follows the same address rules.
        const std::string theirs = MakeImage(std::string("sfdisk-") + layout.name, layout.sectors);
        Partition(theirs, SfdiskScript(layout.partitions));
        const Sector ourSector = ReadImageSector(ours, 0);
        const Sector theirSector = ReadImageSector(theirs, 0);
        for (size_t i = 0; i < layout.partitions.size(); ++i) {
            if (!layout.partitions[i].sameAsTool)
                continue;
            // Compares the 16 bytes of one entry and not the whole sector, since the disk
            // identifier and other bytes outside the table may differ between the two images.
            EXPECT_EQ(std::memcmp(ourSector.data() + 0x1BE + i * 16,
                                  theirSector.data() + 0x1BE + i * 16, 16),
                      0)
                << "entry " << i;
        }

        // And our decoder reads the tool's entries as the tool's describer does.
        CPartitionTable table(255, 63);
        // Load wants a buffer it could later write to, so it gets a copy that can be changed. This
        // table is never stored.
        Sector toolSector = theirSector;
        table.Load(toolSector.data());
        const std::vector<FileEntry> toolDescribed = FileEntries(theirs);
        ASSERT_EQ(toolDescribed.size(), layout.partitions.size());
        for (size_t i = 0; i < toolDescribed.size(); ++i) {
            table.Select(static_cast<uint8_t>(i));
            ChsAddress start;
            ChsAddress end;
            uint32_t first = 0;
            uint32_t length = 0;
            table.View().GetChsLba(&start, &end, &first, &length);
            EXPECT_EQ(start, toolDescribed[i].startChs) << i << ": " << Describe(start);
            EXPECT_EQ(end, toolDescribed[i].endChs) << i << ": " << Describe(end);
            EXPECT_EQ(first, toolDescribed[i].start);
            EXPECT_EQ(length, toolDescribed[i].count);
            EXPECT_EQ(table.View().Type(), toolDescribed[i].type);
            EXPECT_EQ(table.View().BootFlag() == kBootFlagActive, toolDescribed[i].active);
        }
    }
}

// Compares whole images with a copy made beforehand, so a change anywhere on the disk is noticed.
// The second half repeats the edit on a valid slot, which proves that the comparison is able to
// fail.
TEST_F(PartitionTableImageTest, TypeChangeOutsideTheTableLeavesTheDiskAlone)
{
    ZT_REQUIRE_TOOL("sfdisk");
    ZT_REQUIRE_TOOL("cmp");
    const std::string image = MakeImage("disk.img", 204800);
    Partition(image, "start=2048,size=20480,type=c,bootable\nstart=22528,size=40000,type=83\n");
    const std::string copy = m_folder + "copy.img";
    ASSERT_EQ(RunCommand("cp --sparse=always " + Quoted(image) + " " + Quoted(copy)).exitCode, 0);

    Sector sector = ReadImageSector(image, 0);
    CPartitionTable table(255, 63);
    table.Load(sector.data());
    table.Select(4);
    table.View().SetType(0x07);
    table.View().SetBootFlag(0);
    ASSERT_EQ(table.Store(), 0);
    // The sector is written back although nothing in it should have changed, so that the
    // comparison covers the full path from Load to the disk.
    WriteImageSector(image, 0, sector);
    EXPECT_EQ(RunCommand("cmp " + Quoted(image) + " " + Quoted(copy)).exitCode, 0);

    // The same change in slot 1 does reach the disk, and the tool sees it.
    table.Select(1);
    table.View().SetType(0x07);
    ASSERT_EQ(table.Store(), 0);
    WriteImageSector(image, 0, sector);
    // A non-zero exit says that the files are not the same but not where they differ; the dump
    // below shows that slot 1 has the new type and slot 0 is as before.
    EXPECT_NE(RunCommand("cmp -s " + Quoted(image) + " " + Quoted(copy)).exitCode, 0);
    const std::vector<DumpEntry> dumped = SfdiskDumpEntries(image);
    ASSERT_EQ(dumped.size(), 2u);
    EXPECT_EQ(dumped[0].type, 0x0Cu);
    EXPECT_TRUE(dumped[0].bootable);
    EXPECT_EQ(dumped[1].type, 0x07u);
    EXPECT_EQ(dumped[1].start, 22528u);
}

}  // namespace
