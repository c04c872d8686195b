// Partition identifiers and names, boot-sector file systems (checked against
// blkid on real file systems), type classes, the MBR marker (checked against
// a CRC written here), and the layout bar.
#include "engine/disk/partition_id.h"

#include <gtest/gtest.h>

#include <cstring>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "engine/shell/crc32.h"
#include "tests/disk/disk_image_fixture.h"

namespace {

using disk_test::CDiskImageTest;
using disk_test::Quoted;
using disk_test::ReadImageSector;
using disk_test::RunCommand;
using disk_test::Sector;
using disk_test::WriteImageSector;

// A slot counts from 1 and a table from 0, so Pair(1, 0) is the lowest real pair and encodes to
// 0x00. Slot 0 stands for no partition.
PartitionPair Pair(uint8_t slot, uint8_t table)
{
    PartitionPair pair;
    pair.slot = slot;
    pair.table = table;
    return pair;
}

// ---- Identifiers and names ------------------------------------------------

TEST(PartitionIdTest, EncodeTable)
{
    struct Case
    {
        PartitionPair pair;
        PartitionId id;
    };
    // The table goes above the two slot bits, which hold the slot less one: {3, 2} gives 2 * 4 + 2
    // = 0x0A. Slot 0 gives 0x00 whatever the table, as {0, 5} shows, so 0x00 alone does not tell
    // an empty pair from {1, 0}.
    const Case cases[] = {
        {Pair(3, 2), 0x0A}, {Pair(1, 0), 0x00}, {Pair(0, 0), 0x00}, {Pair(0, 5), 0x00},
        {Pair(2, 0), 0x01}, {Pair(4, 0), 0x03}, {Pair(1, 1), 0x04}, {Pair(4, 63), 0xFF},
        {Pair(1, 63), 0xFC},
        // Only the low six bits of the table and two of the slot fit.
        {Pair(2, 64), 0x01}, {Pair(5, 1), 0x04},
    };
    // The casts make the message print numbers; a byte-sized field would be streamed as a
    // character.
    for (const Case& c : cases)
        EXPECT_EQ(EncodePartitionId(c.pair), c.id)
            << "{" << int(c.pair.slot) << ", " << int(c.pair.table) << "}";
}

TEST(PartitionIdTest, DecodeFillsOnlyAnEmptyPair)
{
    struct Case
    {
        PartitionId id;
        PartitionPair before;
        PartitionPair after;
    };
    // The pair is filled only when both fields are zero; a slot or a table already set keeps the
    // pair as it was, even {0, 1}. For 0xFF the table is 0xFF >> 2 = 63 and the slot (0xFF & 3) +
    // 1 = 4.
    const Case cases[] = {
        {0x0A, Pair(0, 0), Pair(3, 2)},
        {0x0A, Pair(1, 0), Pair(1, 0)},
        {0x0A, Pair(0, 1), Pair(0, 1)},
        {0x00, Pair(0, 0), Pair(1, 0)},
        {0xFF, Pair(0, 0), Pair(4, 63)},
        {0xFC, Pair(0, 0), Pair(1, 63)},
        {0x03, Pair(0, 0), Pair(4, 0)},
    };
    for (const Case& c : cases) {
        // Decoding writes into the pair it is given, so each case works on a copy of its constant
        // input.
        PartitionPair pair = c.before;
        DecodePartitionId(c.id, pair);
        EXPECT_EQ(pair, c.after) << "id " << int(c.id) << ": {" << int(pair.slot) << ", "
                                 << int(pair.table) << "}";
    }
    // Every identifier survives a round trip.
    for (unsigned id = 0; id < 256; ++id) {
        // This must be a new pair on each pass, because one filled by the previous identifier
        // would be left alone. The loop relies on a default-constructed pair being empty.
        PartitionPair pair;
        DecodePartitionId(static_cast<PartitionId>(id), pair);
        // The round trip by itself would miss a pair left at slot 0 for identifier 0, since that
        // encodes to 0x00 as well. The range checks catch it.
        EXPECT_GE(pair.slot, 1);
        EXPECT_LE(pair.slot, 4);
        EXPECT_EQ(EncodePartitionId(pair), id);
    }
}

TEST(PartitionIdTest, NameTable)
{
    const std::string branch(1, static_cast<char>(0xC8));
    struct Case
    {
        PartitionId id;
        std::string name;
    };
    // The table follows the dot only when it is not zero: 0x0C is slot 1 of table 3, hence "#1.3",
    // while 0x03 is slot 4 of table 0, hence plain "#4". The trailing space belongs to the name.
    const Case cases[] = {
        {0x00, branch + "Partition#1 "},   {0x01, branch + "Partition#2 "},
        {0x03, branch + "Partition#4 "},   {0x0A, branch + "Partition#3.2 "},
        {0x0C, branch + "Partition#1.3 "}, {0x24, branch + "Partition#1.9 "},
        {0x28, branch + "Partition#1.10 "}, {0xFC, branch + "Partition#1.63 "},
        {0xFF, branch + "Partition#4.63 "},
    };
    for (const Case& c : cases) {
        // Starting from old text proves that the name replaces the string and is not appended to
        // it.
        std::string text = "left over";
        FormatPartitionName(c.id, text);
        EXPECT_EQ(text, c.name) << "id " << int(c.id);
    }
    std::string text;
    FormatPartitionName(0x00, text);
    // One leading byte, "Partition#", one digit and a space make 13. The ".63" of the widest table
    // adds three more, which makes 16.
    EXPECT_EQ(text.size(), 13u);
    FormatPartitionName(0xFC, text);
    EXPECT_EQ(text.size(), 16u);
}

// ---- Type classes ---------------------------------------------------------

TEST(PartitionTypeClassTest, EveryTypeByte)
{
    // Each class is a single bit, so classes can be combined in a mask. Type bytes missing from
    // this map must give 0, and the loop below tries all 256 values.
    const std::map<uint8_t, uint8_t> classes = {
        {0x05, 1}, {0x0F, 1},
        {0x01, 2},
        {0x04, 4}, {0x06, 4}, {0x0E, 4}, {0x86, 4},
        {0x0B, 8}, {0x0C, 8}, {0x1B, 8}, {0x1C, 8}, {0x1E, 8}, {0x8B, 8}, {0x8C, 8},
        {0x07, 16}, {0x87, 16}, {0xC7, 16},
        {0x42, 32},
    };
    for (unsigned type = 0; type < 256; ++type) {
        const auto it = classes.find(static_cast<uint8_t>(type));
        const uint8_t expected = it == classes.end() ? 0 : it->second;
        EXPECT_EQ(PartitionTypeClass(static_cast<uint8_t>(type)), expected) << "type " << type;
    }
    // The table above uses bare numbers; these three lines tie some of them to the named
    // constants.
    EXPECT_EQ(PartitionTypeClass(0x1B), kTypeClassFat32);
    EXPECT_EQ(PartitionTypeClass(0x42), kTypeClassDynamic);
    EXPECT_EQ(PartitionTypeClass(0x83), kTypeClassOther);
}

// ---- Boot-sector file systems ---------------------------------------------

void Put(Sector& sector, size_t offset, const std::string& text)
{
    // Copies the characters without a terminator and without a bounds check, so the offset plus
    // the text length must stay within the sector.
    std::memcpy(sector.data() + offset, text.data(), text.size());
}

TEST(DetectBootSectorFsTest, NameTable)
{
    struct Placement
    {
        size_t offset;
        std::string text;
    };
    struct Case
    {
        const char* what;
        std::vector<Placement> names;
        int result;
        uint16_t serialOffset;
        uint16_t nameOffset;
    };
    // The rows fix the order of the tests: "FAT32" at 0x52 wins over a name at 0x36, which wins
    // over "NTFS" at 0x03. At 0x36 only "FAT16" gives 2; other names beginning with "FAT", even
    // "FAT32", give 3. Case matters, and both offsets become 0 when nothing matches.
    const Case cases[] = {
        {"FAT32 before FAT16", {{0x52, "FAT32   "}, {0x36, "FAT16"}}, 1, 0x43, 0x52},
        {"FAT32 name alone", {{0x52, "FAT32"}}, 1, 0x43, 0x52},
        {"FAT16", {{0x36, "FAT16   "}}, 2, 0x27, 0x36},
        {"FAT12", {{0x36, "FAT12   "}}, 3, 0x27, 0x36},
        {"bare FAT", {{0x36, "FAT     "}}, 3, 0x27, 0x36},
        {"FAT32 at the FAT16 place", {{0x36, "FAT32   "}}, 3, 0x27, 0x36},
        {"FAT16 before NTFS", {{0x03, "NTFS    "}, {0x36, "FAT16"}}, 2, 0x27, 0x36},
        {"NTFS", {{0x03, "NTFS    "}}, 4, 0x48, 0x03},
        {"lower case", {{0x52, "fat32   "}, {0x36, "fat16   "}, {0x03, "ntfs"}}, 0, 0, 0},
        {"names cut short", {{0x52, "FAT3"}, {0x36, "FA"}, {0x03, "NTF"}}, 0, 0, 0},
        {"FAT16 one byte off", {{0x37, "FAT16   "}}, 0, 0, 0},
        {"nothing", {}, 0, 0, 0},
    };
    for (const Case& c : cases) {
        Sector sector{};
        for (const Placement& p : c.names)
            Put(sector, p.offset, p.text);
        // Neither offset is expected to be 0xBEEF, so a value left unwritten shows up, above all
        // in the rows that expect 0.
        uint16_t serialOffset = 0xBEEF;
        uint16_t nameOffset = 0xBEEF;
        EXPECT_EQ(DetectBootSectorFs(&serialOffset, &nameOffset, sector.data()), c.result)
            << c.what;
        EXPECT_EQ(serialOffset, c.serialOffset) << c.what;
        EXPECT_EQ(nameOffset, c.nameOffset) << c.what;
        // The outputs may be absent.
        EXPECT_EQ(DetectBootSectorFs(nullptr, nullptr, sector.data()), c.result) << c.what;
    }
}

uint32_t Le32(const Sector& sector, size_t offset)
{
    // The casts come before the shifts because a byte promotes to a signed int, where a top byte
    // of 0x80 or more would run into the sign bit. The four bytes from the offset on must lie
    // inside the sector.
    return static_cast<uint32_t>(sector[offset]) | static_cast<uint32_t>(sector[offset + 1]) << 8 |
           static_cast<uint32_t>(sector[offset + 2]) << 16 |
           static_cast<uint32_t>(sector[offset + 3]) << 24;
}

// What blkid says of the bytes at `start` (sectors) over `length` sectors.
std::map<std::string, std::string> Blkid(const std::string& image, uint64_t start,
                                         uint64_t length)
{
    // blkid takes its offset and size in bytes, hence the factor 512. The -p option probes the
    // image directly instead of using the cache, and the export format prints one KEY=value per
    // line. Errors are discarded, so a run that finds nothing simply yields an empty map.
    const disk_test::CommandResult result =
        RunCommand("PATH=$PATH:/sbin:/usr/sbin blkid -p -o export --offset " +
                   std::to_string(start * 512) + " --size " + std::to_string(length * 512) + " " +
                   Quoted(image) + " 2>/dev/null");
    std::map<std::string, std::string> values;
    size_t position = 0;
    while (position < result.output.size()) {
        // The last line may lack a newline, in which case it runs to the end of the output. Lines
        // without '=' are skipped, and the split is at the first '=', so a value may contain more
        // of them.
        size_t end = result.output.find('\n', position);
        if (end == std::string::npos)
            end = result.output.size();
        const std::string line = result.output.substr(position, end - position);
        const size_t equals = line.find('=');
        if (equals != std::string::npos)
            values[line.substr(0, equals)] = line.substr(equals + 1);
        position = end + 1;
    }
    return values;
}

// Writes a fixed number of upper-case digits from the right, padding with zeros and dropping
// higher digits that do not fit: Hex(0x1A, 4) gives "001A". The width and the case have to match
// the way blkid prints its UUID.
std::string Hex(uint64_t value, int digits)
{
    static const char kDigits[] = "0123456789ABCDEF";
    std::string text(static_cast<size_t>(digits), '0');
    for (int i = digits - 1; i >= 0; --i) {
        text[static_cast<size_t>(i)] = kDigits[value & 0xF];
        value >>= 4;
    }
    return text;
}

class BootSectorImageTest : public CDiskImageTest
{
};

// Builds one image with six volumes, formats them with the real tools, then compares the detected
// type and serial number with the table and with blkid.
TEST_F(BootSectorImageTest, AgreesWithBlkidOnRealFileSystems)
{
    ZT_REQUIRE_TOOL("sfdisk");
    ZT_REQUIRE_TOOL("blkid");
    ZT_REQUIRE_TOOL("mkfs.fat");
    ZT_REQUIRE_TOOL("mkntfs");
    ZT_REQUIRE_TOOL("mke2fs");

    // Start and size are in 512-byte sectors from the beginning of the image. The partition type
    // is the hexadecimal text that sfdisk reads.
    struct Volume
    {
        uint32_t start;
        uint32_t size;
        const char* partitionType;
        const char* format;  // fat12, fat16, fat32, ntfs, ext4, none
        int expected;
    };
    // The starts are tied to the extended partition, which begins where the FAT32 volume ends:
    // 149504 + 260096 = 409600. Each logical drive starts 2,048 sectors after whatever precedes
    // it, which leaves room for the table sector in front of it. The last one ends at 591872,
    // inside the 600,000 sectors.
    const Volume volumes[] = {
        {2048, 16384, "1", "fat12", kBootFsFat},
        {18432, 131072, "6", "fat16", kBootFsFat16},
        {149504, 260096, "c", "fat32", kBootFsFat32},
        {411648, 129024, "7", "ntfs", kBootFsNtfs},
        {542720, 30720, "83", "ext4", kBootFsNone},
        {575488, 16384, "83", "none", kBootFsNone},
    };
    const std::string image = MakeImage("fs.img", 600000);
    // Three primaries, then the extended partition with the rest as logical
    // drives.
    std::string script;
    // The extended line has to come before the fourth volume, so that sfdisk places that volume
    // and the later ones inside it. It covers 409600 + 190400 = 600000 sectors, the whole rest of
    // the image.
    for (size_t i = 0; i < std::size(volumes); ++i) {
        if (i == 3)
            script += "start=409600,size=190400,type=5\n";
        script += "start=" + std::to_string(volumes[i].start) + ",size=" +
                  std::to_string(volumes[i].size) + ",type=" + volumes[i].partitionType + "\n";
    }
    Partition(image, script);

    const std::string quoted = Quoted(image);
    for (const Volume& v : volumes) {
        const std::string format = v.format;
        std::string command;
        if (format == "fat12" || format == "fat16" || format == "fat32") {
            // Dropping "fat" leaves the FAT width for -F. The offset is in sectors, but the size
            // is in 1,024-byte blocks, hence the halving: 16,384 sectors are 8,192 blocks.
            command = "mkfs.fat -F " + format.substr(3) + " --offset " + std::to_string(v.start) +
                      " " + quoted + " " + std::to_string(v.size / 2);
        } else if (format == "ntfs") {
            // mkntfs has no offset: format a partition file, then copy it in.
            const std::string part = Quoted(m_folder + "ntfs.part");
            // A plain file has no partition start or geometry to ask for, so -p, -H and -S supply
            // them. When copying, notrunc keeps the part of the image behind the volume, and
            // sparse skips blocks of zeros, which relies on the target area still being zero.
            command = "truncate -s " + std::to_string(uint64_t{v.size} * 512) + " " + part +
                      " && mkntfs -F -Q -q -p " + std::to_string(v.start) + " -H 255 -S 63 " +
                      part + " && dd if=" + part + " of=" + quoted + " bs=512 seek=" +
                      std::to_string(v.start) + " conv=notrunc,sparse status=none";
        } else if (format == "ext4") {
            // Here the offset is in bytes, while the size is in KiB through the "k" suffix.
            command = "mke2fs -q -F -t ext4 -E offset=" + std::to_string(uint64_t{v.start} * 512) +
                      " " + quoted + " " + std::to_string(v.size / 2) + "k";
        }
        // The "none" volume has no command and stays unformatted. A failed tool ends the test
        // here, since the comparisons below would mean nothing. PATH is set as a statement of its
        // own so that it holds for all commands joined by &&.
        if (!command.empty()) {
            ASSERT_EQ(RunCommand("PATH=$PATH:/sbin:/usr/sbin; " + command + " >/dev/null 2>&1")
                          .exitCode,
                      0)
                << command;
        }
    }

    // Checking starts only after all volumes are formatted, so a tool that wrote over a
    // neighbouring volume would show up too.
    for (const Volume& v : volumes) {
        SCOPED_TRACE(v.format);
        const Sector boot = ReadImageSector(image, v.start);
        uint16_t serialOffset = 0;
        uint16_t nameOffset = 0;
        const int found = DetectBootSectorFs(&serialOffset, &nameOffset, boot.data());
        EXPECT_EQ(found, v.expected);

        // The map is not const because operator[] adds an empty string for a missing key; an
        // unformatted volume thus reads as empty TYPE and VERSION.
        std::map<std::string, std::string> seen = Blkid(image, v.start, v.size);
        const std::string type = seen["TYPE"];
        const std::string version = seen["VERSION"];
        // The same verdict as blkid.
        int fromBlkid = kBootFsNone;
        // blkid calls all FAT widths "vfat" and tells them apart by VERSION. An ext4 volume stays
        // at kBootFsNone: its superblock lies 1,024 bytes in, outside the boot sector.
        if (type == "vfat" && version == "FAT32")
            fromBlkid = kBootFsFat32;
        else if (type == "vfat" && version == "FAT16")
            fromBlkid = kBootFsFat16;
        else if (type == "vfat" && version == "FAT12")
            fromBlkid = kBootFsFat;
        else if (type == "ntfs")
            fromBlkid = kBootFsNtfs;
        EXPECT_EQ(found, fromBlkid) << "blkid: TYPE=" << type << " VERSION=" << version;

        // The serial number at the offset we name is the one blkid shows.
        if (found == kBootFsNtfs) {
            // The NTFS serial number is eight bytes, low half first, so with the offset 0x48 the
            // high half is read from 0x4C.
            const uint64_t serial = uint64_t{Le32(boot, serialOffset + 4u)} << 32 |
                                    Le32(boot, serialOffset);
            EXPECT_EQ(Hex(serial, 16), seen["UUID"]);
        } else if (found != kBootFsNone) {
            // The FAT serial number is four bytes shown as two groups, so 0x1234ABCD becomes
            // "1234-ABCD".
            const uint32_t serial = Le32(boot, serialOffset);
            EXPECT_EQ(Hex(serial >> 16, 4) + "-" + Hex(serial & 0xFFFF, 4), seen["UUID"]);
        }
        if (found != kBootFsNone) {
            // The length is given because the name in the sector has no terminator. Three letters
            // are enough to show that the offset points at a name.
            const std::string name(reinterpret_cast<const char*>(boot.data()) + nameOffset, 3);
            EXPECT_TRUE(name == "FAT" || name == "NTF") << name;
        }
    }
}

// ---- The MBR marker -------------------------------------------------------

// CRC-32 with the polynomial 0x04C11DB7, most significant bit first, start 0,
// the result inverted, no length appended: one bit at a time, as the
// definition reads.
uint32_t ReferenceCrc(const uint8_t* data, size_t length)
{
    uint32_t crc = 0;
    for (size_t i = 0; i < length; ++i) {
        // The byte enters at the top, so bit 31 is the next bit to test, and after eight shifts
        // the whole byte has been used up.
        crc ^= static_cast<uint32_t>(data[i]) << 24;
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 0x80000000u) != 0 ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
    }
    // With a start of 0, zero bytes leave the register at 0, so this inversion alone turns
    // all-zero input into 0xFFFFFFFF.
    return ~crc;
}

TEST(MbrMarkerTest, ReferenceAndEngineCrcAgree)
{
    const char* check = "123456789";
    const auto* bytes = reinterpret_cast<const uint8_t*>(check);
    // A fixed check value pins down the reference itself; comparing the two routines only with
    // each other would miss an error they share.
    EXPECT_EQ(ReferenceCrc(bytes, 9), 0x765E7680u);
    CCrc32 crc(0);
    // Update returns the register without the final inversion, so the caller has to apply it.
    EXPECT_EQ(~crc.Update(bytes, 9), 0x765E7680u);

    // And on marker-sized inputs of every kind.
    uint8_t data[8];
    for (unsigned round = 0; round < 64; ++round) {
        for (unsigned i = 0; i < 8; ++i)
            data[i] = static_cast<uint8_t>(round * 37 + i * 101 + (round >> 3));
        // A new object starts again from 0, as ReferenceCrc does on each call.
        CCrc32 engine(0);
        EXPECT_EQ(~engine.Update(data, 8), ReferenceCrc(data, 8)) << round;
    }
}

void PutLe32(Sector& sector, size_t offset, uint32_t value)
{
    // The low byte goes first: 0x000003E7 is stored as E7 03 00 00. This is the inverse of Le32.
    for (unsigned i = 0; i < 4; ++i)
        sector[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}

TEST(MbrMarkerTest, ZeroSectorChecksOnlyWithAllOnes)
{
    // The eight marker bytes are zero, so their check is 0xFFFFFFFF. A blank sector, with 0
    // stored, therefore does not pass, and neither do values that differ from all ones by a single
    // bit.
    const struct
    {
        uint32_t stored;
        bool checks;
    } cases[] = {
        {0xFFFFFFFFu, true}, {0x00000000u, false}, {0xFFFFFFFEu, false},
        {0x7FFFFFFFu, false}, {0xFFFFFF7Fu, false},
    };
    for (const auto& c : cases) {
        Sector sector{};
        PutLe32(sector, 0x1A8, c.stored);
        uint32_t expected = 0;
        EXPECT_EQ(CheckMbrMarker(sector.data(), &expected), c.checks) << std::hex << c.stored;
        // The computed check is handed out even when the stored one does not match.
        EXPECT_EQ(expected, 0xFFFFFFFFu);
        EXPECT_EQ(CheckMbrMarker(sector.data(), nullptr), c.checks);
    }
}

TEST(MbrMarkerTest, EveryBitOfMarkerAndCheckCounts)
{
    // Filling the sector with varied bytes makes a check that reads outside the marker visible.
    Sector sector{};
    for (size_t i = 0; i < sector.size(); ++i)
        sector[i] = static_cast<uint8_t>(i ^ 0x5A);
    // A pattern word and a sector number, as a shield writes them.
    PutLe32(sector, 0x1A0, 0xF6F6F6F6u);
    PutLe32(sector, 0x1A4, 0x000003E7u);
    // The check covers the eight bytes 0x1A0 to 0x1A7, so both words must be in place first. It is
    // stored right behind them, outside the range it covers.
    const uint32_t reference = ReferenceCrc(sector.data() + 0x1A0, 8);
    PutLe32(sector, 0x1A8, reference);
    uint32_t expected = 0;
    // If the unchanged marker failed, the flips below would all pass without proving anything, so
    // the test stops here.
    ASSERT_TRUE(CheckMbrMarker(sector.data(), &expected));
    EXPECT_EQ(expected, reference);

    // Twelve bytes with eight bits each make 96 changes: a flip in the first eight bytes alters
    // the computed CRC, one in the last four alters the stored value.
    for (size_t offset = 0x1A0; offset < 0x1AC; ++offset) {
        for (int bit = 0; bit < 8; ++bit) {
            Sector changed = sector;
            changed[offset] = static_cast<uint8_t>(changed[offset] ^ (1u << bit));
            EXPECT_FALSE(CheckMbrMarker(changed.data(), nullptr))
                << "offset " << std::hex << offset << " bit " << bit;
        }
    }
    // Bytes around the marker do not take part.
    for (size_t offset : {size_t{0x19F}, size_t{0x1AC}, size_t{0x1BE}, size_t{0x1FF}}) {
        // These are the direct neighbours of the marker, the first byte of the partition table and
        // the last byte of the sector. The sector has no 55 AA signature either, so the marker is
        // judged without it.
        Sector changed = sector;
        changed[offset] = static_cast<uint8_t>(~changed[offset]);
        EXPECT_TRUE(CheckMbrMarker(changed.data(), nullptr)) << std::hex << offset;
    }
}

TEST_F(BootSectorImageTest, MarkerInAPartitionedMbr)
{
    ZT_REQUIRE_TOOL("sfdisk");
    const std::string image = MakeImage("marker.img", 204800);
    Partition(image, "start=1,size=204799,type=da\n");
    // The dump holds the disk identifier at 0x1B8 and the table from 0x1BE on. The marker ends at
    // 0x1AB, so the dump taken afterwards must be identical.
    const std::string before =
        RunCommand("PATH=$PATH:/sbin:/usr/sbin sfdisk -d " + Quoted(image)).output;
    Sector sector = ReadImageSector(image, 0);
    // The check has to fail at first, or its success below would not be due to the marker.
    EXPECT_FALSE(CheckMbrMarker(sector.data(), nullptr));

    PutLe32(sector, 0x1A0, 0xE5E5E5E5u);
    PutLe32(sector, 0x1A4, 17);
    PutLe32(sector, 0x1A8, ReferenceCrc(sector.data() + 0x1A0, 8));
    // The whole sector is read, changed in twelve bytes and written back, which preserves the boot
    // code, the table and the signature.
    WriteImageSector(image, 0, sector);

    EXPECT_TRUE(CheckMbrMarker(ReadImageSector(image, 0).data(), nullptr));
    // The marker leaves the table and the disk identifier alone.
    EXPECT_EQ(RunCommand("PATH=$PATH:/sbin:/usr/sbin sfdisk -d " + Quoted(image)).output, before);
}

// ---- The layout bar -------------------------------------------------------

TEST(LayoutBarTest, FillTable)
{
    struct Case
    {
        const char* what;
        uint64_t start;
        uint64_t length;
        uint64_t unit;
        char character;
        std::string expected;  // the 12 cells, '|' for the terminator
    };
    // With 100 sectors per cell, a start of 250 rounds down to cell 2 and 300 sectors fill cells 2
    // to 4. Less than one cell draws nothing, character 0 is drawn as '?', and a run too long
    // stops before the last cell. That cell receives the terminator even when nothing is drawn.
    const Case cases[] = {
        {"from the first cell", 0, 300, 100, 'C', "CCC++++++++|"},
        {"inside cells", 250, 300, 100, 'D', "++DDD++++++|"},
        {"no letter", 400, 200, 100, 0, "++++??+++++|"},
        {"to the end", 900, 500, 100, 'E', "+++++++++EE|"},
        {"past the bar", 2000, 500, 100, 'E', "+++++++++++|"},
        {"shorter than a cell", 130, 60, 100, 'F', "+++++++++++|"},
        {"empty", 500, 0, 100, 'G', "+++++++++++|"},
        {"huge", 0, ~uint64_t{0}, 1, 'H', "HHHHHHHHHHH|"},
    };
    for (const Case& c : cases) {
        std::vector<char> bar(12, '+');
        FillLayoutBar(bar.data(), bar.size(), c.start, c.length, c.unit, c.character);
        // Building the string from iterators keeps the zero byte, which is then made visible as
        // '|'.
        std::string cells(bar.begin(), bar.end());
        for (char& cell : cells)
            if (cell == '\0')
                cell = '|';
        EXPECT_EQ(cells, c.expected) << c.what;
    }

    // Without a unit or a width nothing at all is written.
    std::vector<char> bar(12, '+');
    // A unit of 0 cannot serve as a divisor, and a width of 0 has no last cell for the terminator,
    // so both calls must leave even that cell alone.
    FillLayoutBar(bar.data(), bar.size(), 0, 500, 0, 'C');
    EXPECT_EQ(std::string(bar.begin(), bar.end()), std::string(12, '+'));
    FillLayoutBar(bar.data(), 0, 0, 500, 100, 'C');
    EXPECT_EQ(std::string(bar.begin(), bar.end()), std::string(12, '+'));
}

TEST(LayoutBarTest, LabelTable)
{
    struct Case
    {
        std::string bar;
        std::string labelled;
    };
    // A run of three or more equal characters is labelled in place, so the length stays the same.
    // Three cells hold "(C)", four add the colon, five the backslash, and longer runs are padded
    // with spaces: eight cells give four characters, three spaces and the bracket. Shorter runs
    // and '+' stay as they are, and adjoining runs of different characters are labelled
    // separately.
    const Case cases[] = {
        {"", ""},
        {"++CC++", "++CC++"},
        {"CCC", "(C)"},
        {"CCCC", "(C:)"},
        {"CCCCC", "(C:\\)"},
        {"CCCCCCCC", "(C:\\   )"},
        {"+++++++", "+++++++"},
        {"??????", "(?:\\ )"},
        {"CCCDDDD", "(C)(D:)"},
        {"++DDDD++EEE+*****", "++(D:)++(E)+(*:\\)"},
        {"C+CC+CCC+", "C+CC+(C)+"},
    };
    for (const Case& c : cases) {
        // The terminator is added by hand and counted in the width, so the empty case is a bar of
        // one zero byte.
        std::vector<char> bar(c.bar.begin(), c.bar.end());
        bar.push_back('\0');
        LabelLayoutBar(bar.data(), bar.size());
        EXPECT_EQ(std::string(bar.data()), c.labelled) << c.bar;
    }

    // The width bounds a bar without a terminator.
    std::vector<char> unterminated = {'C', 'C', 'C', 'C', 'C'};
    // Only the first three cells count, so the run is labelled as three long and the other two
    // keep their letters.
    LabelLayoutBar(unterminated.data(), 3);
    EXPECT_EQ(std::string(unterminated.begin(), unterminated.end()), "(C)CC");
}

TEST(LayoutBarTest, DiskLayoutLine)
{
    // 66 cells (65 and the terminator) over a disk of 66,000 sectors: 1,000
    // sectors per cell. C: 0-9,999, an unnamed partition 20,000-24,999, and
    // a placed one from 40,000 to the end.
    std::vector<char> bar(66, '+');
    const uint64_t unit = 66000 / 66;
    FillLayoutBar(bar.data(), bar.size(), 0, 10000, unit, 'C');
    FillLayoutBar(bar.data(), bar.size(), 20000, 5000, unit, 0);
    // From cell 40 on, 26 cells would reach cell 65, but that one holds the terminator, so the run
    // is cut to 25.
    FillLayoutBar(bar.data(), bar.size(), 40000, 26000, unit, '*');
    // Labelling comes after all the fills because it works on the finished runs of equal
    // characters.
    LabelLayoutBar(bar.data(), bar.size());
    // The parts are 10 cells for C:, 10 free, 5 for the unnamed partition, 15 free and 25 for the
    // placed one, 65 in all.
    const std::string expected = "(C:\\     )" + std::string(10, '+') + "(?:\\)" +
                                 std::string(15, '+') + "(*:\\" + std::string(20, ' ') + ")";
    ASSERT_EQ(expected.size(), 65u);
    EXPECT_EQ(std::string(bar.data()), expected);
    EXPECT_EQ(bar[65], '\0');
}

}  // namespace
