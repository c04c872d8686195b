// The partition chain reader and writer: disks partitioned by sfdisk read as
// sfdisk reads them, tables we write read back by sfdisk, and damaged chains
// that end with their own result without hanging or reading outside the
// disk.
#include "engine/disk/partition_chain.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

#include "tests/disk/disk_image_fixture.h"

namespace {

using disk_test::CDiskImageTest;
using disk_test::Quoted;
using disk_test::ReadImageSector;
using disk_test::RunCommand;
using disk_test::Sector;
using disk_test::WriteImageSector;

// The prefix lets the shell find sfdisk in the sbin folders for that one command.
const std::string kSbin = "PATH=$PATH:/sbin:/usr/sbin ";

// ---- Helpers --------------------------------------------------------------

// A partition as sfdisk reports it.
struct ToolPartition
{
    unsigned number;  // 1-4 primary, 5... logical
    uint64_t start;
    uint64_t size;
    unsigned type;
    bool bootable;
};

// The partitions of `sfdisk --json` (with `options`, e.g. "-Y dos").
std::vector<ToolPartition> SfdiskJson(const std::string& image, const std::string& options = "")
{
    // Warnings are discarded and not mixed into the JSON, which is searched as text below.
    const disk_test::CommandResult result =
        RunCommand(kSbin + "sfdisk --json " + options + " " + Quoted(image) + " 2>/dev/null");
    std::vector<ToolPartition> partitions;
    // A failing sfdisk gives an empty list, not a test failure. The test of an empty disk depends
    // on this, as there is no label to list there.
    if (result.exitCode != 0)
        return partitions;
    EXPECT_NE(result.output.find("\"label\": \"dos\""), std::string::npos) << result.output;
    // The partition number is the run of digits at the end of the node name. The lazy match before
    // it leaves all of them to the group: a name ending in "img12" gives 12, where a greedy match
    // would leave only the 2. The pattern depends on the order in which sfdisk prints the fields.
    static const std::regex objectPattern(
        R"re(\{\s*"node":\s*"[^"]*?(\d+)",\s*"start":\s*(\d+),\s*"size":\s*(\d+),\s*)re"
        R"re("type":\s*"([0-9a-f]+)"(,\s*"bootable":\s*true)?\s*\})re");
    for (std::sregex_iterator it(result.output.begin(), result.output.end(), objectPattern), end;
         it != end; ++it) {
        const std::smatch& m = *it;
        // Types are printed in hex without a prefix, so "83" is read with base 16. The bootable
        // field is printed only when set, so its presence is the value.
        partitions.push_back({static_cast<unsigned>(std::stoul(m[1])), std::stoull(m[2]),
                              std::stoull(m[3]), static_cast<unsigned>(std::stoul(m[4], nullptr, 16)),
                              m[5].matched});
    }
    return partitions;
}

// `sfdisk --dump` with the image's path taken out, so that two images can be
// compared.
std::string SfdiskDump(const std::string& image)
{
    const disk_test::CommandResult result =
        RunCommand(kSbin + "sfdisk --dump " + Quoted(image) + " 2>&1");
    EXPECT_EQ(result.exitCode, 0) << result.output;
    std::string text = result.output;
    // Partition nodes are the path with a number added, so "<path>1" becomes "IMAGE1". The search
    // goes on from the replaced place, and the loop ends once no path is left.
    for (size_t at = text.find(image); at != std::string::npos; at = text.find(image, at))
        text.replace(at, image.size(), "IMAGE");
    return text;
}

// The verdict is taken from the text, not from the exit code, so that the failing output can be
// shown. A warning about a value greater than the maximum fails the test even beside the line
// saying that no errors were found.
void ExpectVerifyClean(const std::string& image)
{
    const disk_test::CommandResult result =
        RunCommand(kSbin + "sfdisk --verify " + Quoted(image) + " 2>&1");
    EXPECT_NE(result.output.find("No errors detected."), std::string::npos) << result.output;
    EXPECT_EQ(result.output.find("greater than the maximum"), std::string::npos)
        << result.output;
}

// Reads sectors of an image file and remembers which; a read outside the
// image fails the test.
class CImageReader
{
public:
    // A file that cannot be opened leaves -1 here. The first read then fails its expectation, and
    // the destructor has nothing to close.
    explicit CImageReader(const std::string& path) : m_fd(::open(path.c_str(), O_RDONLY)) {}
    ~CImageReader()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    // The object owns the descriptor, and a copy would close it a second time.
    CImageReader(const CImageReader&) = delete;
    CImageReader& operator=(const CImageReader&) = delete;

    PartitionSectorReader Reader()
    {
        // The function holds a pointer to this object, so the CImageReader must outlive each use
        // of it.
        return [this](uint32_t lba, uint8_t* sector) {
            m_reads.push_back(lba);
            // The sector number is widened before it is multiplied; in 32 bits, sector 8388608
            // times 512 would wrap to offset 0.
            const ssize_t got =
                ::pread(m_fd, sector, 512, static_cast<off_t>(uint64_t{lba} * 512));
            EXPECT_EQ(got, 512) << "read of sector " << lba;
            // The chain reader takes 0 as success. A short read, such as one at the end of the
            // file, counts as a failure just like an error does.
            return got == 512 ? 0 : 1;
        };
    }
    const std::vector<uint32_t>& Reads() const { return m_reads; }

private:
    int m_fd;
    std::vector<uint32_t> m_reads;
};

PartitionSectorWriter ImageWriter(const std::string& path)
{
    // The path is captured by value, so the writer stays usable after the caller's string is gone.
    return [path](uint32_t lba, const uint8_t* sector) {
        Sector copy;
        std::memcpy(copy.data(), sector, 512);
        WriteImageSector(path, lba, copy);
        return 0;
    };
}

// The records sfdisk also lists: every typed entry except the links.
std::vector<PartitionChainRecord> Partitions(const CPartitionChain& chain)
{
    std::vector<PartitionChainRecord> partitions;
    // In the MBR the extended partition is a partition of its own and sfdisk lists it. In later
    // tables an extended entry only leads to the next table and has no number.
    for (const PartitionChainRecord& record : chain.Records())
        if (record.type != 0 && !(record.table > 0 && record.extended))
            partitions.push_back(record);
    return partitions;
}

// Our records against sfdisk's list, and the links of each chain against the
// tables they lead to.
void ExpectSameAsSfdisk(const CPartitionChain& chain, const std::string& image,
                        const std::string& options = "")
{
    const std::vector<ToolPartition> tool = SfdiskJson(image, options);
    const std::vector<PartitionChainRecord> ours = Partitions(chain);
    // The loop below indexes both lists with one counter, so different lengths must end the check
    // here.
    ASSERT_EQ(ours.size(), tool.size());
    // Logical drives are numbered from 5 whatever the number of primaries, so the counter begins
    // at 4 and is raised before each comparison.
    unsigned logical = 4;
    for (size_t i = 0; i < ours.size(); ++i) {
        SCOPED_TRACE("partition " + std::to_string(tool[i].number));
        EXPECT_EQ(ours[i].firstSector, tool[i].start);
        EXPECT_EQ(ours[i].length, tool[i].size);
        EXPECT_EQ(ours[i].type, tool[i].type);
        EXPECT_EQ(ours[i].bootFlag == kBootFlagActive, tool[i].bootable);
        if (ours[i].table == 0) {
            // Slots count from 1 in the records, as they do in sfdisk's numbering.
            EXPECT_EQ(ours[i].slot, tool[i].number);
        } else {
            EXPECT_EQ(++logical, tool[i].number);
        }
        EXPECT_EQ(ours[i].raw.type, ours[i].type);
    }

    // Logical drives: start = their table + stored start; the first table of
    // a chain is the extended partition's start, every further one is where
    // the link before it points.
    uint64_t nextTable = 0;
    // This walk relies on the order of the records: the MBR's four first, then table by table with
    // the drive in front of its link. It keeps one expected table at a time, so it suits layouts
    // with a single extended partition.
    for (const PartitionChainRecord& record : chain.Records()) {
        if (record.table == 0) {
            if (record.extended)
                nextTable = record.firstSector;
            continue;
        }
        if (!record.extended) {
            EXPECT_EQ(record.tableLba, nextTable) << "table " << int(record.table);
            // For example, a table at 43008 that stores 2048 for its drive gives 45056.
            EXPECT_EQ(record.firstSector, record.tableLba + record.raw.FirstSector());
        } else {
            // The link's start is already absolute in the record, so it can be compared directly
            // with the place of the next table.
            nextTable = record.firstSector;
        }
    }
}

// ---- Disks partitioned by sfdisk ------------------------------------------

class PartitionChainImageTest : public CDiskImageTest
{
};

TEST_F(PartitionChainImageTest, LayoutsReadAsSfdiskReadsThem)
{
    ZT_REQUIRE_TOOL("sfdisk");
    struct Layout
    {
        const char* name;
        uint64_t sectors;
        std::string script;
        size_t partitions;  // what sfdisk lists
        size_t records;     // ours: 4 MBR slots + typed entries of the chain
    };
    // The MBR gives four records even when slots are empty; later tables give only their typed
    // entries. The layout "extended" has four logical drives and three links between them, so 4 +
    // 4 + 3 = 11 records, while sfdisk lists two MBR partitions and four drives, 6 in all.
    const Layout layouts[] = {
        {"primaries", 204800,
         "start=2048,size=40960,type=c,bootable\nstart=43008,size=40960,type=7\n"
         "start=83968,size=40960,type=83\nstart=124928,size=79872,type=6\n",
         4, 4},
        {"one primary", 204800, "start=4096,size=8192,type=7\n", 1, 4},
        {"primary in slot 3", 204800, "3: start=2048,size=8192,type=b\n", 1, 4},
        {"extended", 409600,
         "start=2048,size=40960,type=c,bootable\nstart=43008,size=366592,type=5\n"
         "start=45056,size=30720,type=7\nstart=77824,size=40960,type=83\n"
         "start=120832,size=81920,type=b\nstart=204800,size=204800,type=6\n",
         6, 4 + 4 * 2 - 1},
        {"LBA extended with one logical", 409600,
         "start=2048,size=407552,type=f\nstart=4096,size=8192,type=7\n", 2, 5},
        {"extended in slot 4", 409600,
         "1: start=2048,size=40960,type=83\n4: start=100000,size=300000,type=5\n"
         "start=102048,size=50000,type=82\nstart=154096,size=50000,type=83\n",
         4, 4 + 2 + 1},
        {"empty label", 204800, "label: dos\n", 0, 4},
    };
    for (const Layout& layout : layouts) {
        SCOPED_TRACE(layout.name);
        // Each layout uses the same file name, so the image is removed at the end of the round and
        // the next one begins with a new file.
        const std::string image = MakeImage("disk.img", layout.sectors);
        Partition(image, layout.script);

        CImageReader reader(image);
        CPartitionChain chain;
        EXPECT_EQ(chain.Read(reader.Reader(), layout.sectors), kChainOk);
        EXPECT_FALSE(chain.IsGpt());
        EXPECT_EQ(chain.Records().size(), layout.records);
        EXPECT_EQ(Partitions(chain).size(), layout.partitions);
        ExpectSameAsSfdisk(chain, image);
        // Each table sector was read once, and each lies inside the disk.
        const std::set<uint32_t> distinct(reader.Reads().begin(), reader.Reads().end());
        // A sector read twice would be in the list twice but in the set once, so equal sizes rule
        // that out.
        EXPECT_EQ(distinct.size(), reader.Reads().size());
        // The MBR counts as a table too, so every read must have led to one kept table.
        EXPECT_EQ(chain.Tables().size(), reader.Reads().size());
        for (uint32_t lba : reader.Reads())
            EXPECT_LT(lba, layout.sectors);
        ::unlink(image.c_str());
    }
}

// A blank disk has no 55 AA in sector 0. In the MBR this is no error: the result is still kChainOk
// with four empty records, and nothing further is read.
TEST_F(PartitionChainImageTest, EmptyDiskHasFourEmptySlots)
{
    ZT_REQUIRE_TOOL("sfdisk");
    const std::string image = MakeImage("empty.img", 204800);
    CImageReader reader(image);
    CPartitionChain chain;
    EXPECT_EQ(chain.Read(reader.Reader(), 204800), kChainOk);
    ASSERT_EQ(chain.Records().size(), 4u);
    for (const PartitionChainRecord& record : chain.Records()) {
        EXPECT_EQ(record.type, 0);
        EXPECT_EQ(record.firstSector, 0u);
        EXPECT_EQ(record.length, 0u);
        EXPECT_EQ(record.table, 0);
    }
    EXPECT_TRUE(SfdiskJson(image).empty());
    EXPECT_EQ(reader.Reads(), std::vector<uint32_t>{0});
}

// The chain reader sees only the MBR in front of the GPT, so the two GPT partitions do not appear;
// the one record is the 0xEE entry that covers them.
TEST_F(PartitionChainImageTest, GptDiskShowsItsProtectiveEntry)
{
    ZT_REQUIRE_TOOL("sfdisk");
    const std::string image = MakeImage("gpt.img", 204800);
    Partition(image, "label: gpt\nstart=2048,size=40960\nstart=43008,size=40960\n");
    CImageReader reader(image);
    CPartitionChain chain;
    EXPECT_EQ(chain.Read(reader.Reader(), 204800), kChainOk);
    EXPECT_TRUE(chain.IsGpt());
    EXPECT_TRUE(IsGptDisk(ReadImageSector(image, 0).data()));
    // The protective MBR as sfdisk reads it when told to look at it.
    ExpectSameAsSfdisk(chain, image, "-Y dos");
    ASSERT_EQ(Partitions(chain).size(), 1u);
    EXPECT_EQ(Partitions(chain)[0].type, 0xEE);

    // This disk has no GPT at all, only an MBR entry of type EE. It is still reported as GPT,
    // because the decision rests on the type byte. The same image partitioned again with type 83
    // is not.
    const std::string dos = MakeImage("dos.img", 204800);
    Partition(dos, "start=2048,size=40960,type=ee\n", "--label dos");
    EXPECT_TRUE(IsGptDisk(ReadImageSector(dos, 0).data()));
    Partition(dos, "start=2048,size=40960,type=83\n", "--label dos");
    EXPECT_FALSE(IsGptDisk(ReadImageSector(dos, 0).data()));
}

TEST_F(PartitionChainImageTest, RecordLimitOnARealChain)
{
    ZT_REQUIRE_TOOL("sfdisk");
    // 3 primaries + the extended partition, then logical drives of 4,096
    // sectors each: every table but the last holds a logical drive and a
    // link, so 13 logical drives make 4 + 25 = 29 records, 14 make 31.
    for (unsigned logicals : {13u, 14u}) {
        SCOPED_TRACE(std::to_string(logicals) + " logical drives");
        std::string script =
            "start=2048,size=2048,type=83\nstart=4096,size=2048,type=83\n"
            "start=6144,size=2048,type=83\nstart=8192,size=196608,type=5\n";
        // Each drive takes 2048 sectors for its table and the gap plus 4096 for itself, hence the
        // step of 6144. The first starts at 10240, 2048 behind the start of the extended
        // partition.
        for (unsigned i = 0; i < logicals; ++i)
            script += "start=" + std::to_string(8192 + 2048 + i * 6144) + ",size=4096,type=83\n";
        const std::string image = MakeImage("many.img", 204800);
        Partition(image, script);

        CImageReader reader(image);
        CPartitionChain chain;
        const int result = chain.Read(reader.Reader(), 204800);
        const std::vector<ToolPartition> tool = SfdiskJson(image);
        ASSERT_EQ(tool.size(), 4u + logicals);
        if (logicals == 13) {
            EXPECT_EQ(result, kChainOk);
            EXPECT_EQ(chain.Records().size(), 29u);
            ExpectSameAsSfdisk(chain, image);
        } else {
            // Running into the limit has a result of its own, but the records read up to then are
            // kept and not thrown away.
            EXPECT_EQ(result, kChainTooManyRecords);
            EXPECT_EQ(chain.Records().size(), kMaxChainRecords);
            // What was read agrees with sfdisk as far as it goes: 4 + 13
            // logical drives (the link to the 14th table would be the 30th
            // record).
            const std::vector<PartitionChainRecord> ours = Partitions(chain);
            // The loop uses our length to index sfdisk's list as well, which is longer by the one
            // drive that did not fit.
            ASSERT_EQ(ours.size(), 4u + 13u);
            for (size_t i = 0; i < ours.size(); ++i) {
                EXPECT_EQ(ours[i].firstSector, tool[i].start) << i;
                EXPECT_EQ(ours[i].length, tool[i].size) << i;
            }
        }
        ::unlink(image.c_str());
    }
}

TEST_F(PartitionChainImageTest, IdentifiersNameTheExtendedSlot)
{
    ZT_REQUIRE_TOOL("sfdisk");
    const std::string image = MakeImage("ids.img", 409600);
    Partition(image,
              "start=2048,size=40960,type=7\nstart=43008,size=366592,type=5\n"
              "start=45056,size=30720,type=7\nstart=77824,size=40960,type=83\n"
              "start=120832,size=81920,type=b\n");
    CImageReader reader(image);
    CPartitionChain chain;
    ASSERT_EQ(chain.Read(reader.Reader(), 409600), kChainOk);
    // The name begins with a byte above 0x7F, which needs the cast because char may be signed.
    const std::string branch(1, static_cast<char>(0xC8));
    std::vector<std::string> names;
    // Links are left out, so each name belongs to something sfdisk would list too. A logical drive
    // is named after the slot of its extended partition, here 2, followed by its place in the
    // chain.
    for (const PartitionChainRecord& record : Partitions(chain)) {
        std::string name;
        FormatPartitionName(record.Id(), name);
        names.push_back(name);
    }
    const std::vector<std::string> expected = {
        branch + "Partition#1 ", branch + "Partition#2 ", branch + "Partition#2.1 ",
        branch + "Partition#2.2 ", branch + "Partition#2.3 "};
    EXPECT_EQ(names, expected);
}

// ---- Tables we write, read back by sfdisk ---------------------------------

struct Logical
{
    // Counted from the start of the disk. The 2048 sectors in front must be free, because the
    // drive's table is put there.
    uint32_t start;
    uint32_t size;
    uint8_t type;
};

// Writes a whole layout with our table code: the MBR with one primary and an
// extended partition, then one extended table per logical drive, 2,048
// sectors in front of its drive, linked to the next.
void WriteLayout(const std::string& image, uint32_t extendedStart, uint32_t extendedSize,
                 uint8_t extendedType, const std::vector<Logical>& logicals)
{
    const PartitionSectorWriter writer = ImageWriter(image);
    Sector mbr{};
    // The disk identifier is stored with its low byte first, so these four bytes read 0x12345678,
    // the label-id that the test gives to sfdisk for comparison.
    mbr[0x1B8] = 0x78;
    mbr[0x1B9] = 0x56;
    mbr[0x1BA] = 0x34;
    mbr[0x1BB] = 0x12;
    mbr[510] = 0x55;
    mbr[511] = 0xAA;
    CPartitionTable table(255, 63);
    // The table works on the buffer it is given, so the sector must stay alive until it is
    // written. Select then chooses which entry View changes, counting from 0.
    table.Load(mbr.data());
    table.Select(0);
    table.View().SetChsLba(2048, 40960);
    table.View().SetType(0x0C);
    table.View().SetBootFlag(kBootFlagActive);
    table.Select(1);
    table.View().SetChsLba(extendedStart, extendedSize);
    table.View().SetType(extendedType);
    ASSERT_EQ(WritePartitionTable(table, 0, writer), kTableWriteOk);

    for (size_t i = 0; i < logicals.size(); ++i) {
        // The extended partition's own entry leads to the first table, so the first drive must
        // start exactly 2048 sectors behind extendedStart; 45056 - 2048 = 43008 fits the layout
        // used below.
        const uint32_t tableLba = logicals[i].start - 2048;
        Sector ebr{};
        ebr[510] = 0x55;
        ebr[511] = 0xAA;
        CPartitionTable extended(255, 63);
        extended.Load(ebr.data());
        // Addresses are absolute, the stored starts relative: to the table
        // for the drive, to the extended partition for the link.
        extended.Select(0);
        extended.View().SetChsLba(logicals[i].start, logicals[i].size);
        extended.View().SetType(logicals[i].type);
        // This must follow SetChsLba, which stores the absolute start. Only the sector number is
        // replaced by the relative 2048; the CHS fields keep the absolute address.
        extended.EntryAt(0)->SetFirstSector(logicals[i].start - tableLba);
        // The last table gets no link, and this is how a reader knows that the chain ends.
        if (i + 1 < logicals.size()) {
            const uint32_t nextTable = logicals[i + 1].start - 2048;
            extended.Select(1);
            // The link covers the next table, the gap behind it and its drive, hence the extra
            // 2048 sectors.
            extended.View().SetChsLba(nextTable, 2048 + logicals[i + 1].size);
            extended.View().SetType(0x05);
            // Links count from the extended partition, not from the table that holds them: for the
            // second table, 77824 - 43008 = 34816 is stored.
            extended.EntryAt(1)->SetFirstSector(nextTable - extendedStart);
        }
        ASSERT_EQ(WritePartitionTable(extended, tableLba, writer), kTableWriteOk);
    }
}

TEST_F(PartitionChainImageTest, WrittenChainReadBackBySfdisk)
{
    ZT_REQUIRE_TOOL("sfdisk");
    // With 2048 sectors in front of each drive, the tables fall on 43008, 77824 and 122880, the
    // sectors compared below.
    const std::vector<Logical> logicals = {
        {45056, 30720, 0x07}, {79872, 40960, 0x83}, {124928, 79872, 0x06}};
    const std::string ours = MakeImage("ours.img", 204800);
    // 43008 + 161792 = 204800, so the extended partition reaches to the end of the image.
    WriteLayout(ours, 43008, 161792, 0x0F, logicals);

    // sfdisk's own table for the same layout.
    const std::string theirs = MakeImage("theirs.img", 204800);
    const std::string script =
        "label-id: 0x12345678\n"
        "start=2048,size=40960,type=c,bootable\nstart=43008,size=161792,type=f\n"
        "start=45056,size=30720,type=7\nstart=79872,size=40960,type=83\n"
        "start=124928,size=79872,type=6\n";
    Partition(theirs, script);

    ExpectVerifyClean(ours);
    const std::string dump = SfdiskDump(ours);
    EXPECT_EQ(dump, SfdiskDump(theirs));
    EXPECT_NE(dump.find("start=       79872, size=       40960, type=83"), std::string::npos)
        << dump;

    // Table for table, the same sectors as sfdisk writes.
    for (uint64_t lba : {uint64_t{0}, uint64_t{43008}, uint64_t{77824}, uint64_t{122880}}) {
        const Sector a = ReadImageSector(ours, lba);
        const Sector b = ReadImageSector(theirs, lba);
        // The comparison runs from the disk identifier through the four entries to the signature,
        // 72 bytes. Boot code in front of it is left out, as only sfdisk's image could have any.
        EXPECT_EQ(std::memcmp(a.data() + 0x1B8, b.data() + 0x1B8, 512 - 0x1B8), 0)
            << "table at " << lba;
    }

    // And our reader reads what we wrote.
    CImageReader reader(ours);
    CPartitionChain chain;
    ASSERT_EQ(chain.Read(reader.Reader(), 204800), kChainOk);
    ExpectSameAsSfdisk(chain, ours);
}

TEST_F(PartitionChainImageTest, ChangedTablesWrittenBack)
{
    ZT_REQUIRE_TOOL("sfdisk");
    // Both images get the same identifier; otherwise sfdisk would choose one for each and the
    // dumps would differ.
    const std::string head = "label-id: 0x0a0b0c0d\n";
    const std::string image = MakeImage("change.img", 409600);
    Partition(image, head +
                         "start=2048,size=40960,type=c,bootable\nstart=43008,size=366592,type=5\n"
                         "start=45056,size=30720,type=7\nstart=77824,size=40960,type=83\n"
                         "start=120832,size=81920,type=b\n");
    CImageReader reader(image);
    CPartitionChain chain;
    ASSERT_EQ(chain.Read(reader.Reader(), 409600), kChainOk);

    // The second logical drive becomes FAT32 (LBA), the primary loses its
    // boot flag; each table is changed in the sector it was read from.
    const PartitionSectorWriter writer = ImageWriter(image);
    // The tables are taken by reference, because the changes go straight into the sector kept in
    // the chain. Boot code and other bytes around the entries are written back as they were read.
    for (PartitionChainTable& table : chain.Tables()) {
        CPartitionTable entries(255, 63);
        entries.Load(table.sector.data());
        if (table.number == 0) {
            entries.Select(0);
            entries.View().SetBootFlag(0);
        } else if (table.number == 2) {
            entries.Select(0);
            // Table 2 is the second one behind the MBR and holds the second logical drive. The
            // check stops the test before a wrong drive could be changed.
            ASSERT_EQ(entries.View().Type(), 0x83);
            entries.View().SetType(0x0C);
        } else {
            // Tables without a change are not written at all.
            continue;
        }
        // table.lba is where the sector was read from. Stored starts are relative to that place or
        // to the extended partition, so writing elsewhere would move the drives.
        ASSERT_EQ(WritePartitionTable(entries, table.lba, writer), kTableWriteOk);
    }

    const std::string expected = MakeImage("expected.img", 409600);
    Partition(expected, head +
                            "start=2048,size=40960,type=c\nstart=43008,size=366592,type=5\n"
                            "start=45056,size=30720,type=7\nstart=77824,size=40960,type=c\n"
                            "start=120832,size=81920,type=b\n");
    EXPECT_EQ(SfdiskDump(image), SfdiskDump(expected));
    ExpectVerifyClean(image);

    // A chain read again sees the change.
    CImageReader again(image);
    CPartitionChain reread;
    ASSERT_EQ(reread.Read(again.Reader(), 409600), kChainOk);
    ExpectSameAsSfdisk(reread, image);
}

TEST(WritePartitionTableTest, RefusesWithoutASectorAndReportsWriterFaults)
{
    int calls = 0;
    const PartitionSectorWriter counting = [&calls](uint32_t, const uint8_t*) {
        ++calls;
        return 0;
    };
    // No sector was ever loaded, so there is nothing to write. This is found before the writer is
    // called, as the count of 0 shows.
    CPartitionTable unloaded(255, 63);
    EXPECT_EQ(WritePartitionTable(unloaded, 0, counting), kTableWriteNoSector);
    EXPECT_EQ(calls, 0);

    Sector sector{};
    CPartitionTable table(255, 63);
    table.Load(sector.data());
    // Index 3 is the fourth entry, whose type byte is at 0x1BE + 3 * 16 + 4 = 498.
    table.Select(3);
    table.View().SetType(0x83);
    uint32_t writtenLba = 0;
    Sector written{};
    const PartitionSectorWriter capture = [&](uint32_t lba, const uint8_t* data) {
        ++calls;
        writtenLba = lba;
        std::memcpy(written.data(), data, 512);
        return 0;
    };
    EXPECT_EQ(WritePartitionTable(table, 777, capture), kTableWriteOk);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(writtenLba, 777u);
    EXPECT_EQ(written[0x1BE + 48 + 4], 0x83);
    // The caller's buffer shows the new type as well, so Load keeps a pointer to the sector and
    // does not copy it.
    EXPECT_EQ(sector[0x1BE + 48 + 4], 0x83);

    const PartitionSectorWriter failing = [](uint32_t, const uint8_t*) { return 5; };
    // The writer's own code of 5 is not passed on; every nonzero answer becomes kTableWriteFailed.
    EXPECT_EQ(WritePartitionTable(table, 0, failing), kTableWriteFailed);
    // An empty std::function would throw if it were called, so it has to be recognised beforehand
    // and reported like a failed write.
    EXPECT_EQ(WritePartitionTable(table, 0, PartitionSectorWriter{}), kTableWriteFailed);
}

// ---- Damaged chains, built in memory --------------------------------------

// A disk of `total` sectors whose table sectors are held in a map; every
// other sector reads as zeros. Reads outside the disk fail the test.
class CFakeDisk
{
public:
    explicit CFakeDisk(uint64_t total) : m_total(total) {}

    // The sector is created with zeros on first use, and the signature is put back on every call.
    // A case that needs a missing signature must therefore remove it after its last Entry for that
    // sector.
    Sector& Table(uint32_t lba)
    {
        Sector& sector = m_sectors[lba];
        sector[510] = 0x55;
        sector[511] = 0xAA;
        return sector;
    }
    // Sets entry `slot` (0-3) of the table at `lba`.
    void Entry(uint32_t lba, unsigned slot, uint8_t type, uint32_t start, uint32_t length)
    {
        Sector& sector = Table(lba);
        // The CHS fields stay zero, so these cases describe each place by its sector number alone.
        // The start is stored as given: whether it is relative is up to the reader.
        PartitionEntry entry{};
        entry.type = type;
        entry.SetFirstSector(start);
        entry.SetSectorCount(length);
        std::memcpy(sector.data() + 0x1BE + slot * 16, &entry, 16);
    }
    void FailReadOf(uint32_t lba) { m_failing.insert(lba); }

    PartitionSectorReader Reader()
    {
        // Each attempt is recorded before it is judged, so failed reads are in the list too. The
        // lambda uses this object, which must outlive it.
        return [this](uint32_t lba, uint8_t* sector) {
            m_reads.push_back(lba);
            EXPECT_LT(lba, m_total) << "read outside the disk";
            EXPECT_LT(m_reads.size(), 1000u) << "the walk does not end";
            // The expectations above only note a failure. Returning an error as well stops a walk
            // that would otherwise circle for ever.
            if (lba >= m_total || m_reads.size() >= 1000 || m_failing.count(lba) != 0)
                return 1;
            // Looking the sector up with find leaves the map as it is, so an unknown sector reads
            // as zeros, and thus without a signature.
            const auto it = m_sectors.find(lba);
            if (it == m_sectors.end())
                std::memset(sector, 0, 512);
            else
                std::memcpy(sector, it->second.data(), 512);
            return 0;
        };
    }
    const std::vector<uint32_t>& Reads() const { return m_reads; }

private:
    uint64_t m_total;
    std::map<uint32_t, Sector> m_sectors;
    std::set<uint32_t> m_failing;
    std::vector<uint32_t> m_reads;
};

TEST(PartitionChainDamageTest, DamagedChainsEndWithTheirResult)
{
    // The reads are compared in order and in full, so they show the path of the walk and that it
    // stopped where it should, besides the result and the number of records.
    struct Case
    {
        const char* what;
        uint64_t total;
        std::function<void(CFakeDisk&)> build;
        int result;
        size_t records;
        std::vector<uint32_t> reads;
    };
    const Case cases[] = {
        {"a sound chain of two tables", 100000,
         [](CFakeDisk& d) {
             // The base case for the rest: the link stores 1000, counted from the extended
             // partition at 1000, so the next table is at 2000. Records are 4 for the MBR, 2 for
             // the first table and 1 for the last.
             d.Entry(0, 0, 0x05, 1000, 50000);
             d.Entry(1000, 0, 0x83, 63, 900);
             d.Entry(1000, 1, 0x05, 1000, 2000);
             d.Entry(2000, 0, 0x83, 63, 900);
         },
         kChainOk, 7, {0, 1000, 2000}},
        {"MBR extended entry pointing at the MBR", 100000,
         [](CFakeDisk& d) { d.Entry(0, 1, 0x0F, 0, 50000); }, kChainSelfLink, 4, {0}},
        {"table linking to itself", 100000,
         [](CFakeDisk& d) {
             d.Entry(0, 0, 0x05, 1000, 50000);
             d.Entry(1000, 0, 0x83, 63, 900);
             // A stored 0 means the start of the extended partition, which here is the table
             // itself. The link is still recorded, making 6, but it is not followed.
             d.Entry(1000, 1, 0x05, 0, 2000);
         },
         kChainSelfLink, 6, {0, 1000}},
        {"A -> B -> A", 100000,
         [](CFakeDisk& d) {
             d.Entry(0, 0, 0x05, 1000, 50000);
             d.Entry(1000, 0, 0x83, 63, 900);
             d.Entry(1000, 1, 0x05, 1000, 2000);
             d.Entry(2000, 0, 0x83, 63, 900);
             // Again a stored 0, but from the table at 2000 it leads to 1000, which was read
             // before. This gives kChainLoop and not kChainSelfLink.
             d.Entry(2000, 1, 0x05, 0, 2000);
         },
         kChainLoop, 8, {0, 1000, 2000}},
        {"A -> B -> C -> B", 100000,
         [](CFakeDisk& d) {
             d.Entry(0, 0, 0x05, 1000, 50000);
             d.Entry(1000, 1, 0x05, 1000, 1000);
             d.Entry(2000, 1, 0x05, 2000, 1000);
             // The loop does not return to the first table but to 1000 + 1000 = 2000, so comparing
             // with the chain's start alone would miss it. The tables' empty first entries give no
             // records: 4 + 3 = 7.
             d.Entry(3000, 1, 0x05, 1000, 1000);
         },
         kChainLoop, 7, {0, 1000, 2000, 3000}},
        {"link back to the MBR", 100000,
         [](CFakeDisk& d) {
             d.Entry(0, 0, 0x05, 1000, 50000);
             d.Entry(1000, 1, 0x05, 0xFFFFFFFFu - 999u + 1u, 1000);  // wraps to 0 in 32 bits
         },
         kChainOutsideDisk, 5, {0, 1000}},
        {"extended partition outside the disk", 100000,
         [](CFakeDisk& d) { d.Entry(0, 2, 0x05, 100000, 5000); }, kChainOutsideDisk, 4, {0}},
        {"link outside the disk", 100000,
         [](CFakeDisk& d) {
             d.Entry(0, 0, 0x05, 1000, 50000);
             d.Entry(1000, 0, 0x83, 63, 900);
             // 1000 + 99000 = 100000 is the first sector behind the end, since the last one is
             // 99999. The limit is checked before the read, so 100000 is not among the reads.
             d.Entry(1000, 1, 0x05, 99000, 5000);
         },
         kChainOutsideDisk, 6, {0, 1000}},
        {"link beyond 32-bit sectors on a huge disk", uint64_t{1} << 33,
         [](CFakeDisk& d) {
             d.Entry(0, 0, 0x05, 0xFFFFFF00u, 0x1000);
             // 0xFFFFFF00 + 0x200 is 0x100000100. The disk is large enough for it, but the reader
             // takes a 32-bit number, and cut to that size it would lead to sector 0x100.
             d.Entry(0xFFFFFF00u, 1, 0x05, 0x200, 0x100);
         },
         kChainOutsideDisk, 5, {0, 0xFFFFFF00u}},
        {"unreadable extended table", 100000,
         [](CFakeDisk& d) {
             d.Entry(0, 0, 0x05, 1000, 50000);
             // The read is tried and so appears in the list, but only the four MBR records remain.
             d.FailReadOf(1000);
         },
         kChainReadFailed, 4, {0, 1000}},
        {"unreadable MBR", 100000, [](CFakeDisk& d) { d.FailReadOf(0); }, kChainReadFailed, 0,
         {0}},
        {"no disk at all", 0, [](CFakeDisk&) {}, kChainOutsideDisk, 0, {}},
        {"extended table without a signature", 100000,
         [](CFakeDisk& d) {
             d.Entry(0, 0, 0x05, 1000, 50000);
             d.Entry(1000, 0, 0x83, 63, 900);
             d.Entry(1000, 1, 0x05, 1000, 2000);
             // This drive is typed and looks sound, yet it must not be recorded, because the
             // sector has no signature: 4 + 2 = 6 records.
             d.Entry(2000, 0, 0x83, 63, 900);
             d.Table(2000)[511] = 0;  // 2000 holds an entry but no 55 AA
         },
         kChainNoSignature, 6, {0, 1000, 2000}},
        {"MBR without a signature", 100000,
         [](CFakeDisk& d) {
             d.Entry(0, 0, 0x05, 1000, 50000);
             // In the MBR a missing signature is no error. Four records are still given, but the
             // extended entry is not followed.
             d.Table(0)[510] = 0;
         },
         kChainOk, 4, {0}},
        {"two extended partitions", 100000,
         [](CFakeDisk& d) {
             // Each extended partition has its own base, so the two chains are read one after the
             // other: 4 records for the MBR and one drive from each.
             d.Entry(0, 0, 0x05, 1000, 10000);
             d.Entry(0, 3, 0x0F, 20000, 10000);
             d.Entry(1000, 0, 0x83, 63, 900);
             d.Entry(20000, 0, 0x07, 63, 900);
         },
         kChainOk, 6, {0, 1000, 20000}},
        {"a table with two links, both followed in slot order", 100000,
         [](CFakeDisk& d) {
             d.Entry(0, 0, 0x05, 1000, 50000);
             // Slot 0 leads to 1000 + 3000 = 4000 and slot 1 to 2000. The reads show that slot
             // order decides, not the position on the disk.
             d.Entry(1000, 0, 0x05, 3000, 100);
             d.Entry(1000, 1, 0x05, 1000, 100);
             d.Entry(2000, 0, 0x83, 63, 10);
             d.Entry(4000, 0, 0x07, 63, 10);
         },
         kChainOk, 8, {0, 1000, 4000, 2000}},
        {"damage in one chain, the other still read", 100000,
         [](CFakeDisk& d) {
             d.Entry(0, 0, 0x05, 1000, 10000);
             d.Entry(0, 1, 0x05, 20000, 10000);
             // The first chain ends with a link to itself, but the second is still read. The
             // result keeps the damage and is not replaced by the later success.
             d.Entry(1000, 1, 0x05, 0, 100);
             d.Entry(20000, 0, 0x07, 63, 900);
         },
         kChainSelfLink, 6, {0, 1000, 20000}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CFakeDisk disk(c.total);
        c.build(disk);
        CPartitionChain chain;
        EXPECT_EQ(chain.Read(disk.Reader(), c.total), c.result);
        // The chain remembers the result, so it can be asked for after Read has returned.
        EXPECT_EQ(chain.Result(), c.result);
        EXPECT_EQ(chain.Records().size(), c.records);
        EXPECT_EQ(disk.Reads(), c.reads);
    }
}

TEST(PartitionChainDamageTest, RecordsOfADamagedChainKeepTheirPlaces)
{
    CFakeDisk disk(100000);
    // Entry counts slots from 0 and the records count from 1, so this is MBR slot 2, which the
    // check of mbrSlot expects for everything in the chain.
    disk.Entry(0, 1, 0x05, 1000, 50000);
    disk.Entry(1000, 0, 0x83, 63, 900);
    disk.Entry(1000, 1, 0x05, 1000, 2000);
    disk.Entry(2000, 0, 0x07, 63, 800);
    disk.Entry(2000, 1, 0x05, 0, 2000);  // back to the first table
    CPartitionChain chain;
    ASSERT_EQ(chain.Read(disk.Reader(), 100000), kChainLoop);
    const std::vector<PartitionChainRecord>& records = chain.Records();
    ASSERT_EQ(records.size(), 8u);
    struct Want
    {
        uint8_t slot;
        uint8_t table;
        uint8_t type;
        uint64_t first;
        uint32_t length;
        bool extended;
        uint32_t tableLba;
    };
    // Starts are absolute here: the first drive is 1000 + 63 = 1063, its link 1000 + 1000 = 2000,
    // the second drive 2000 + 63 = 2063. The last link, stored as 0, comes out as 1000; it keeps
    // its record although it is not followed.
    const Want want[] = {
        {1, 0, 0x00, 0, 0, false, 0},          {2, 0, 0x05, 1000, 50000, true, 0},
        {3, 0, 0x00, 0, 0, false, 0},          {4, 0, 0x00, 0, 0, false, 0},
        {1, 1, 0x83, 1063, 900, false, 1000},  {2, 1, 0x05, 2000, 2000, true, 1000},
        {1, 2, 0x07, 2063, 800, false, 2000},  {2, 2, 0x05, 1000, 2000, true, 2000},
    };
    for (size_t i = 0; i < records.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(records[i].slot, want[i].slot);
        EXPECT_EQ(records[i].table, want[i].table);
        EXPECT_EQ(records[i].type, want[i].type);
        EXPECT_EQ(records[i].firstSector, want[i].first);
        EXPECT_EQ(records[i].length, want[i].length);
        EXPECT_EQ(records[i].extended, want[i].extended);
        EXPECT_EQ(records[i].tableLba, want[i].tableLba);
        EXPECT_EQ(records[i].mbrSlot, records[i].table == 0 ? records[i].slot : 2);
    }
    // The MBR and two extended tables; the link that closes the loop adds no further table.
    ASSERT_EQ(chain.Tables().size(), 3u);
    EXPECT_EQ(chain.Tables()[2].lba, 2000u);
    EXPECT_EQ(chain.Tables()[2].number, 2);
}

TEST(PartitionChainDamageTest, StopsAtTheRecordLimit)
{
    // A long sound chain of 40 tables, each with a drive and a link.
    for (unsigned tables : {12u, 13u, 40u}) {
        SCOPED_TRACE(tables);
        CFakeDisk disk(1000000);
        disk.Entry(0, 0, 0x05, 1000, 900000);
        for (unsigned i = 0; i < tables; ++i) {
            const uint32_t lba = 1000 + i * 1000;
            disk.Entry(lba, 0, 0x83, 63, 900);
            // Links count from the extended partition at 1000, so the table at index i stores (i +
            // 1) * 1000 to reach sector 1000 + (i + 1) * 1000.
            if (i + 1 < tables)
                disk.Entry(lba, 1, 0x05, (i + 1) * 1000, 1000);
        }
        CPartitionChain chain;
        const int result = chain.Read(disk.Reader(), 1000000);
        // Every table gives a drive and every one but the last a link. 12 tables make 27 records,
        // 13 make 29 and 40 would make 83, far above the limit.
        const size_t wanted = 4 + tables * 2 - 1;
        if (wanted <= kMaxChainRecords) {
            EXPECT_EQ(result, kChainOk);
            EXPECT_EQ(chain.Records().size(), wanted);
        } else {
            EXPECT_EQ(result, kChainTooManyRecords);
            EXPECT_EQ(chain.Records().size(), kMaxChainRecords);
            // Not one table more than the records needed.
            EXPECT_EQ(disk.Reads().size(), 1u + 13u);
        }
    }
}

TEST(PartitionChainDamageTest, RandomTablesNeverOverrun)
{
    // Tables full of noise, pointing anywhere: every walk ends within the
    // limits, reads only inside the disk and records at most the limit.
    uint32_t seed = 12345;
    // The seed is fixed, so a failing round comes back on the next run. The low bits of such a
    // generator repeat after short periods, so they are shifted away.
    const auto next = [&seed]() {
        seed = seed * 1103515245u + 12345u;
        return seed >> 8;
    };
    for (unsigned round = 0; round < 300; ++round) {
        // The disk has 1 to 5000 sectors, while tables are placed up to 5999 and starts go up to
        // 6999, so many links lead outside it.
        const uint64_t total = 1 + next() % 5000;
        CFakeDisk disk(total);
        for (unsigned t = 0; t < 12; ++t) {
            // The first table is always the MBR; without it the walk would end at once. Others may
            // fall on a sector used before and overwrite its entries.
            const uint32_t lba = t == 0 ? 0 : next() % 6000;
            for (unsigned slot = 0; slot < 4; ++slot) {
                const uint32_t pick = next() % 4;
                // Half of the entries are extended, so that walks branch, meet again and loop
                // often.
                const uint8_t type = pick == 0 ? 0 : pick == 1 ? 0x05 : pick == 2 ? 0x0F : 0x83;
                disk.Entry(lba, slot, type, next() % 7000, next());
            }
        }
        CPartitionChain chain;
        const int result = chain.Read(disk.Reader(), total);
        // This takes the results to be numbered in one run from kChainOk to kChainNoSignature; a
        // new one outside that range would need the bounds changed.
        EXPECT_GE(result, kChainOk);
        EXPECT_LE(result, kChainNoSignature);
        EXPECT_LE(chain.Records().size(), kMaxChainRecords);
        // Every table but the MBR is reached through a recorded link, so there can be at most one
        // more read than records.
        EXPECT_LE(disk.Reads().size(), kMaxChainRecords + 1);
        const std::set<uint32_t> distinct(disk.Reads().begin(), disk.Reads().end());
        EXPECT_EQ(distinct.size(), disk.Reads().size()) << "a table was read twice";
    }
}

TEST(IsGptDiskTest, ProtectiveEntryTable)
{
    struct Case
    {
        const char* what;
        int slot;  // where 0xEE goes, -1 none
        uint8_t otherType;
        bool signature;
        bool gpt;
    };
    // The 0xEE entry counts in whatever slot it is, also beside ordinary partitions as in the
    // hybrid row, but not without the 55 AA signature.
    const Case cases[] = {
        {"protective entry in slot 1", 0, 0, true, true},
        {"protective entry in slot 4", 3, 0x83, true, true},
        {"hybrid", 1, 0x07, true, true},
        {"no signature", 0, 0, false, false},
        {"plain MBR", -1, 0x83, true, false},
        {"empty", -1, 0, true, false},
    };
    for (const Case& c : cases) {
        Sector sector{};
        if (c.signature) {
            sector[510] = 0x55;
            sector[511] = 0xAA;
        }
        for (int slot = 0; slot < 4; ++slot)
            sector[0x1BE + slot * 16 + 4] = slot == c.slot ? 0xEE : c.otherType;
        EXPECT_EQ(IsGptDisk(sector.data()), c.gpt) << c.what;
    }
    // Two near misses in one sector: a type next to 0xEE, and the value 0xEE itself one byte in
    // front of the type. Only an exact match in the type byte may count.
    Sector near{};
    near[510] = 0x55;
    near[511] = 0xAA;
    near[0x1BE + 4] = 0xEF;
    near[0x1BE + 3] = 0xEE;
    EXPECT_FALSE(IsGptDisk(near.data()));
    // A null sector is answered with false and is not read.
    EXPECT_FALSE(IsGptDisk(nullptr));
}

}  // namespace
