// The partner's disks through the sector path: a requesting engine reads and
// writes drive 0x90 while a second process serves its disk image over the
// simulated cable; requests the server must refuse; the checksum at the end
// of a run; the block flags of a run.
#include "engine/link/link_sectors.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/disk/disk_table.h"
#include "engine/disk/hard_disk.h"
#include "engine/link/link_loop.h"
#include "engine/link/link_packet.h"
#include "engine/link/link_transfer.h"
#include "engine/link/port_access.h"
#include "engine/shell/logs.h"
#include "engine/shell/options.h"
#include "engine/shell/run_settings.h"
#include "platform/drives.h"
#include "platform/lpt_port.h"
#include "tests/disk/disk_image_fixture.h"
#include "tests/link/link_test_setup.h"
#include "tests/shell/console_test_fixture.h"

namespace
{

using link_test::g_cablePath;
using link_test::g_exits;
using link_test::RecordExit;
using link_test::OpenCable;
using link_test::WaitChild;

using disk_test::Quoted;
using disk_test::ReadFileBytes;
using disk_test::RunCommand;

constexpr uint8_t kPartnerEntry = 0x90;
constexpr uint8_t kServedDrive = 0x80;
constexpr uint64_t kImageSectors = 4096;

// Child results.
constexpr int kChildOk = 0;
constexpr int kChildNoPort = 3;
constexpr int kChildLoopEnd = 4;
constexpr int kChildExited = 5;
constexpr int kChildNoHeader = 6;

// The engine's clock four times faster than real time: the waits of a
// direction switch pass in a fraction of the time.
const platform::TimeSource kFastTime{&link_test::ScaledClockMs<4>, &link_test::ScaledSleepMs<4>, nullptr, nullptr};

// The side a process takes: the requester comes from receiving (reversed,
// ready), the server from sending (forward, control bit 3 on), so the first
// block really turns each port round. The server child and the requester
// start in step (link_test::ForkPartner).
bool TakeSide(bool fifo, bool requester)
{
    if (OpenIoDriver() == nullptr)
        return false;
    link_test::ConfigureLink(g_lptLink, fifo);
    ModifyPortBits(g_lptLink.controlPort, 0xD0, requester ? 0x22 : 0x08);
    g_linkDirection = requester ? kLinkReceive : kLinkSend;
    link_test::PartnerLinesSet();
    return true;
}

// Bytes that pack, but not to nothing: every sector differs.
std::string PatternBytes(uint64_t sectors, uint32_t seed)
{
    std::string bytes(size_t(sectors) * 512, '\0');
    uint32_t x = seed * 2654435761u + 7;
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (i % 512 < 100) {
            bytes[i] = char(uint8_t(i / 512 + seed));
            continue;
        }
        x = x * 1103515245u + 12345u;
        bytes[i] = char(uint8_t(x >> 16));
    }
    return bytes;
}

// The serving process: the image behind drive 0x80, its requests served
// until the partner quits. Its exit code says how the loop ended.
int ServeInChild(bool fifo, const std::string& image)
{
    if (!TakeSide(fifo, false))
        return kChildNoPort;
    g_diskTable.Reset(platform::EnumerateDrivesFromList(image));
    g_diskTable.EnsureScanned();
    g_sourceDisk = std::make_unique<CHardDisk>();
    g_questionMode = 0;
    InstallLinkSectorPaths();
    const int result = ServeLinkRequests(g_lptLink);
    if (!g_exits.empty())
        return kChildExited;
    return result == kLinkReceiveDone && g_linkQuitProgram == 1 ? kChildOk : kChildLoopEnd;
}

class LinkSectorsTest : public disk_test::CDiskImageTest
{
protected:
    void SetUp() override
    {
        CDiskImageTest::SetUp();
        console_test::ConsoleTestOptions options;
        options.folderPrefix = "link_sectors";
        options.interactive = false;
        options.time = &kFastTime;
        m_console.Open(options);
        g_cablePath = m_console.Folder() + "cable";
        ASSERT_EQ(platform::CreateSimCable(g_cablePath, platform::SimCableConfig()), 0);
        CloseIoDriver();
        SetLptPortFactoryForTest(&OpenCable);
        SetLinkExitHandler(&RecordExit);
        ResetLogsForTest();
        SetLogFolder(m_console.Folder());
        g_exits.clear();
        g_lptLink = CLptLinkState();
        ResetLinkPortFields(g_lptLink);
        g_linkDirection = kLinkReceive;
        g_linkPartnerDrive = kServedDrive;
        g_linkQuitProgram = 0;
        g_eppHandshake = 0;
        g_doNotExit = 0;
        m_savedQuestionMode = g_questionMode;
        g_diskPathHooks = DiskPathHooks();
        InstallLinkSectorPaths();
    }

    void TearDown() override
    {
        link_test::ReleasePartner();
        m_disk.reset();
        g_sourceDisk.reset();
        g_diskPathHooks = DiskPathHooks();
        g_diskTable.Reset(platform::DriveEnumeration());
        g_linkPartnerDrive = kNoPartnerDrive;
        g_questionMode = m_savedQuestionMode;
        CloseIoDriver();
        SetLptPortFactoryForTest(nullptr);
        SetLinkExitHandler(nullptr);
        ResetLogsForTest();
        g_lptLink = CLptLinkState();
        g_linkDirection = kLinkReceive;
        m_console.Close();
        CDiskImageTest::TearDown();
    }

    // A partitioned image with a pattern over all its sectors but the
    // partition table.
    std::string MakePartnerImage(const std::string& name, uint32_t seed)
    {
        const std::string path = m_folder + name;
        disk_test::WriteFileBytes(path, PatternBytes(kImageSectors, seed));
        Partition(path, "label: dos\nstart=2048, size=1024, type=c\n");
        return path;
    }

    // The requesting side: the partner's disk as drive 0x90 of its table.
    void OpenRequester(bool fifo)
    {
        g_diskTable.Reset(platform::DriveEnumeration());
        g_diskTable.EnsureScanned();
        DiskTableEntry* entry = g_diskTable.FirstFree();
        entry->driveNumber = kPartnerEntry;
        entry->accessFlags = kAccessParallel;
        entry->present = 1;
        entry->heads = 255;
        entry->sectorsPerTrack = 63;
        entry->totalSectors = uint32_t(kImageSectors);
        m_disk = std::make_unique<CHardDisk>();
        m_disk->SelectDisk(kPartnerEntry);
        ASSERT_TRUE(TakeSide(fifo, true));
    }

    // Before this side opens its end of the cable, so the child takes the
    // other end.
    pid_t StartServer(bool fifo, const std::string& image)
    {
        return link_test::ForkPartner([&] { return ServeInChild(fifo, image); });
    }

    // The request that ends the server's loop.
    uint8_t SendQuit()
    {
        LinkPacketHeader quit;
        quit.type = kPacketQuitProgram;
        return SendRecord(g_lptLink, quit);
    }

    int Read(uint64_t sector, uint16_t count, std::string& bytes)
    {
        std::vector<uint8_t> buffer(size_t(count) * 512 + 512, 0xEE);
        CCount64 at(sector);
        const BlockRefEx ref(uint16_t(std::min<size_t>(buffer.size(), 0xFFFF)), buffer.data(), nullptr);
        const int result = m_disk->ReadSectorsChecked(1, false, &at, count, ref, 0);
        bytes.assign(reinterpret_cast<const char*>(buffer.data()), size_t(count) * 512);
        return result;
    }

    int Write(uint64_t sector, uint16_t count, const std::string& bytes)
    {
        std::vector<uint8_t> buffer(bytes.begin(), bytes.end());
        buffer.resize(std::max<size_t>(buffer.size(), size_t(count) * 512));
        CCount64 at(sector);
        const BlockRefEx ref(uint16_t(std::min<size_t>(buffer.size(), 0xFFFF)), buffer.data(), nullptr);
        return m_disk->ReadSectorsChecked(2, true, &at, count, ref, 0);
    }

    console_test::CConsoleTestEnvironment m_console;
    std::unique_ptr<CHardDisk> m_disk;
    uint8_t m_savedQuestionMode = 0;
};

// The tests that go over the cable run in port mode and in ECP FIFO mode
// (the parameter).
class LinkSectorsModeTest : public LinkSectorsTest, public ::testing::WithParamInterface<bool>
{
protected:
    bool Fifo() const { return GetParam(); }
};

INSTANTIATE_TEST_SUITE_P(BothModes, LinkSectorsModeTest, ::testing::Bool(), link_test::ModeParamName);

// ---- Block flags ---------------------------------------------------------------

struct FlagCase
{
    uint32_t planned;
    uint32_t left;
    uint8_t flags;
};

TEST_F(LinkSectorsTest, EachBlockOfARunGetsTheFlagsOfItsPlace)
{
    OpenRequester(false);
    // First block 0x20, middle 0x30, last 0x10, a single block 0; no run 0.
    const FlagCase cases[] = {
        {1, 1, 0x00}, {2, 2, 0x20}, {2, 1, 0x10}, {3, 3, 0x20}, {3, 2, 0x30},
        {3, 1, 0x10}, {5, 4, 0x30}, {5, 2, 0x30}, {0, 0, 0x00}, {3, 0, 0x30},
    };
    for (bool write : {false, true}) {
        for (const FlagCase& c : cases) {
            SCOPED_TRACE(std::to_string(c.planned) + "/" + std::to_string(c.left) + (write ? " write" : " read"));
            m_disk->BeginTransfer(c.planned * 8, write, 8 * 512, 0, kPartnerEntry);
            (write ? m_disk->WriteBlocksLeft() : m_disk->ReadBlocksLeft()) = c.left;
            EXPECT_EQ(m_disk->TransferFlagsForBlock(write), c.flags);
            // The other direction keeps its own counters.
            EXPECT_EQ(m_disk->TransferFlagsForBlock(!write), 0);
            m_disk->EndTransfer(write);
        }
    }
}

// ---- Reading and writing the partner's disk ----------------------------------------

TEST_P(LinkSectorsModeTest, ThePartnersDiskReadsAsItsImageInEveryCount)
{
    const bool fifo = Fifo();
    const std::string image = MakePartnerImage("partner.img", fifo ? 3 : 5);
    const std::string expected = ReadFileBytes(image);
    const pid_t server = StartServer(fifo, image);
    ASSERT_GT(server, 0);
    OpenRequester(fifo);

    std::string got;
    // Counts 0, 1 and 128 (65,536 bytes in one request); 129 is refused
    // before anything goes on the cable.
    EXPECT_EQ(Read(7, 0, got), 0);
    EXPECT_EQ(Read(0, 1, got), 0);
    EXPECT_TRUE(got == expected.substr(0, 512));
    EXPECT_EQ(Read(1000, 128, got), 0);
    EXPECT_TRUE(got == expected.substr(1000 * 512, 128 * 512));
    EXPECT_EQ(Read(1000, 129, got), 1);

    // Sector by sector, the partition table and the sectors about the
    // partition's start.
    for (uint64_t sector : {uint64_t(1), uint64_t(2047), uint64_t(2048), uint64_t(2049), kImageSectors - 1}) {
        EXPECT_EQ(Read(sector, 1, got), 0) << sector;
        EXPECT_TRUE(got == expected.substr(size_t(sector) * 512, 512)) << sector;
    }

    // A run of blocks as the copy loop makes it: 40 sectors in blocks
    // of 16 (16, 16, 8), read into one copy of the disk.
    const uint32_t runStart = 2040;
    const uint32_t runLength = 40;
    m_disk->BeginTransfer(runLength, false, 16 * 512, 0, kPartnerEntry);
    std::string run;
    for (uint32_t done = 0; done < runLength; done += 16) {
        const uint16_t count = uint16_t(std::min<uint32_t>(16, runLength - done));
        ASSERT_EQ(Read(runStart + done, count, got), 0) << done;
        run += got;
    }
    EXPECT_EQ(m_disk->ReadBlocksLeft(), 0u);
    EXPECT_TRUE(run == expected.substr(runStart * 512, runLength * 512));

    EXPECT_EQ(SendQuit(), kRecordSent);
    EXPECT_EQ(WaitChild(server), kChildOk);
    EXPECT_TRUE(g_exits.empty());
}

TEST_P(LinkSectorsModeTest, WritesThroughDrive0x90LandOnThePartnersImage)
{
    const std::string image = MakePartnerImage("partner.img", 9);
    const std::string before = ReadFileBytes(image);
    const pid_t server = StartServer(Fifo(), image);
    ASSERT_GT(server, 0);
    OpenRequester(Fifo());

    const std::string one = PatternBytes(1, 77);
    const std::string many = PatternBytes(128, 78);
    EXPECT_EQ(Write(3000, 1, one), 0);
    EXPECT_EQ(Write(3100, 128, many), 0);
    // A run of three blocks of 8.
    const std::string blocks = PatternBytes(24, 79);
    m_disk->BeginTransfer(24, true, 8 * 512, 0, kPartnerEntry);
    for (uint32_t done = 0; done < 24; done += 8)
        EXPECT_EQ(Write(3500 + done, 8, blocks.substr(done * 512, 8 * 512)), 0) << done;
    EXPECT_EQ(SendQuit(), kRecordSent);
    EXPECT_EQ(WaitChild(server), kChildOk);
    EXPECT_EQ(m_disk->FailedWrites(), 0u);

    std::string expected = before;
    expected.replace(3000 * 512, one.size(), one);
    expected.replace(3100 * 512, many.size(), many);
    expected.replace(3500 * 512, blocks.size(), blocks);
    const std::string reference = m_folder + "expected.img";
    disk_test::WriteFileBytes(reference, expected);
    EXPECT_EQ(RunCommand("cmp -s " + Quoted(image) + " " + Quoted(reference)).exitCode, 0);
    // The partition table is still the one sfdisk wrote.
    const disk_test::CommandResult dump = RunCommand("PATH=$PATH:/sbin:/usr/sbin sfdisk --dump " + Quoted(image));
    EXPECT_NE(dump.output.find("start=        2048, size=        1024, type=c"), std::string::npos) << dump.output;
}

TEST_P(LinkSectorsModeTest, AnEndMarkClosesARunEarlyAndIsNothingAfterAWholeRun)
{
    const std::string image = MakePartnerImage("partner.img", 17);
    const std::string expected = ReadFileBytes(image);
    const pid_t server = StartServer(Fifo(), image);
    ASSERT_GT(server, 0);
    OpenRequester(Fifo());

    // The request that closes a run: one sector at 0xFFFFFFFE:FFFFFFFE as
    // the last block (the copy loop sets one block left).
    const auto endMark = [&] {
        m_disk->ReadBlocksLeft() = 1;
        std::vector<uint8_t> buffer(512, 0);
        CCount64 at(uint64_t(kRunEndMarker) << 32 | kRunEndMarker);
        const BlockRefEx ref(512, buffer.data(), nullptr);
        return m_disk->ReadSectorsChecked(1, false, &at, 1, ref, 0);
    };

    // A run of four blocks stopped after two: both sides close it, and the
    // checksum of a run ended at a mark is taken.
    std::string got;
    m_disk->BeginTransfer(32, false, 8 * 512, 0, kPartnerEntry);
    EXPECT_EQ(Read(100, 8, got), 0);
    EXPECT_TRUE(got == expected.substr(100 * 512, 8 * 512));
    EXPECT_EQ(Read(108, 8, got), 0);
    EXPECT_EQ(endMark(), 0);
    EXPECT_EQ(m_disk->ReadBlocksLeft(), 0u);

    // A whole run, then the end mark: nothing is left to close, nothing goes
    // on the cable, and the server takes the next request as ever.
    m_disk->BeginTransfer(16, false, 8 * 512, 0, kPartnerEntry);
    EXPECT_EQ(Read(200, 8, got), 0);
    EXPECT_EQ(Read(208, 8, got), 0);
    EXPECT_TRUE(got == expected.substr(208 * 512, 8 * 512));
    EXPECT_EQ(endMark(), 0);
    EXPECT_EQ(Read(300, 4, got), 0);
    EXPECT_TRUE(got == expected.substr(300 * 512, 4 * 512));

    EXPECT_EQ(SendQuit(), kRecordSent);
    EXPECT_EQ(WaitChild(server), kChildOk);
}

// ---- Requests the server refuses --------------------------------------------------------

struct BadRequest
{
    const char* what;
    uint32_t drive;
    uint32_t sector;
    uint32_t length;
    uint8_t flags;
    uint32_t perBlock;
};

TEST_P(LinkSectorsModeTest, RequestsOutsideTheServedDisksAreRefusedAndTheServerGoesOn)
{
    const std::string image = MakePartnerImage("partner.img", 11);
    const std::string expected = ReadFileBytes(image);
    const pid_t server = StartServer(Fifo(), image);
    ASSERT_GT(server, 0);
    OpenRequester(Fifo());

    const uint32_t total = uint32_t(kImageSectors);
    const BadRequest cases[] = {
        {"absent drive", 0x81, 0, 1, kRequestRead, 1},
        {"not a local drive", 0x90, 0, 1, kRequestRead, 1},
        {"image pseudo-disk", 0xA0, 0, 1, kRequestRead, 1},
        {"drive beyond a byte", 0x180, 0, 1, kRequestRead, 1},
        {"range past the end", 0x80, total - 4, 8, kRequestRead, 8},
        {"first sector past the end", 0x80, total, 1, kRequestRead, 1},
        {"huge length", 0x80, 16, 0xFFFFFFFFu, kRequestRead, 128},
        {"huge length wrapping", 0x80, 0xFFFFFFF0u, 0x20, kRequestWrite, 16},
        {"empty run", 0x80, 0, 0, kRequestRead, 1},
        {"no direction", 0x80, 0, 1, 0, 1},
        {"both directions", 0x80, 0, 1, kRequestRead | kRequestWrite, 1},
        {"block too long", 0x80, 0, 200, kRequestRead, 200},
        {"no block length", 0x80, 0, 1, kRequestRead, 0},
    };
    for (const BadRequest& c : cases) {
        SCOPED_TRACE(c.what);
        LinkPacketHeader header;
        header.type = kPacketSectorRequest;
        header.payloadLength = c.sector;
        header.payloadCrc = c.drive;
        header.totalLength = c.length;
        header.flags = uint8_t(c.flags | (c.perBlock != 0 ? kRequestBlockLength : 0));
        header.valueB = c.perBlock;
        EXPECT_EQ(SendRecord(g_lptLink, header), kRecordRefused);
    }
    // The next valid request is served as ever.
    std::string got;
    EXPECT_EQ(Read(total - 8, 8, got), 0);
    EXPECT_TRUE(got == expected.substr((total - 8) * 512, 8 * 512));
    EXPECT_EQ(SendQuit(), kRecordSent);
    // No request ended the server (exit 20 or any other).
    EXPECT_EQ(WaitChild(server), kChildOk);
}

TEST_F(LinkSectorsTest, TheServerChecksEveryFieldBeforeUse)
{
    const std::string image = MakePartnerImage("partner.img", 13);
    g_diskTable.Reset(platform::EnumerateDrivesFromList(image));
    g_diskTable.EnsureScanned();
    uint32_t perBlock = 0;
    LinkPacketHeader header;
    header.type = kPacketSectorRequest;
    header.payloadCrc = 0x80;
    header.payloadLength = uint32_t(kImageSectors) - 16;
    header.totalLength = 16;
    header.flags = kRequestRead | kRequestBlockLength;
    header.valueB = 128;
    EXPECT_EQ(CheckSectorRequest(header, &perBlock), SectorRequestVerdict::kAccepted);
    EXPECT_EQ(perBlock, 128u);
    header.totalLength = 17;
    EXPECT_EQ(CheckSectorRequest(header, &perBlock), SectorRequestVerdict::kOutOfRange);
    header.totalLength = 16;
    header.valueB = 129;
    EXPECT_EQ(CheckSectorRequest(header, &perBlock), SectorRequestVerdict::kMalformed);
    header.valueB = 1;
    header.payloadCrc = 0x81;
    EXPECT_EQ(CheckSectorRequest(header, &perBlock), SectorRequestVerdict::kNoDisk);
    header.payloadCrc = 0x80;
    header.type = kPacketImageCreated;
    EXPECT_EQ(CheckSectorRequest(header, &perBlock), SectorRequestVerdict::kMalformed);
}

// ---- The checksum at the end of a run ---------------------------------------------------

// A partner that serves one sector read with the given checksum and
// reports the answer it got.
int FakeServerInChild(bool fifo, const std::string& sector, uint32_t checksum)
{
    if (!TakeSide(fifo, false))
        return kChildNoPort;
    LinkPacketHeader header;
    if (ReceivePacketHeader(g_lptLink, header, 30000) != kHeaderReceived || header.type != kPacketSectorRequest ||
        header.totalLength != 1)
        return kChildNoHeader;
    SendAnswerByte(g_lptLink, kAnswerAccepted, 0);
    std::vector<uint8_t> first(kLinkSectorBufferSize);
    std::vector<uint8_t> second(kLinkSectorBufferSize);
    CLinkTransfer transfer;
    transfer.Init(g_lptLink, 1, kLinkEndpointMemFile, false, nullptr,
                  BlockRefEx(kLinkSectorBufferSize, first.data(), second.data()), kLinkSectorTimeoutMs, nullptr, true);
    transfer.headerMode = 1;
    transfer.position0.Assign(header.payloadLength);
    transfer.position1.Assign(header.payloadLength);
    g_linkMemFile.Write(sector.data(), sector.size());
    g_linkMemFile.SeekToBegin();
    if (transfer.Run(0, 0, sector.size()) != 0)
        return kChildLoopEnd;
    uint8_t bytes[4];
    for (int i = 0; i < 4; ++i)
        bytes[i] = uint8_t(checksum >> (8 * i));
    uint8_t status = 0;
    if (LinkSendBytes(g_lptLink, 0, bytes, 4, 30000, &status) != 4)
        return kChildLoopEnd;
    return ReceiveAnswerByte(g_lptLink, 0, 0);
}

// The checksum of the bytes as the run computes it.
uint32_t RunChecksumOf(const std::string& bytes)
{
    CCrc32 crc(kRunChecksumSeed);
    crc.Update(bytes.data(), bytes.size());
    return crc.Value();
}

struct ChecksumCase
{
    const char* what;
    int change;  // 0 the right checksum, 1 one bit off, 2 the end-mark value
    int answer;
    int result;
};

TEST_P(LinkSectorsModeTest, TheRequesterAnswersTheRunChecksum)
{
    const std::string sector = PatternBytes(1, 21);
    const ChecksumCase cases[] = {
        {"matching", 0, kAnswerDone, 0},
        {"one bit off", 1, kAnswerCrcError, 1},
        {"run ended at a mark", 2, kAnswerDone, 0},
    };
    for (const ChecksumCase& c : cases) {
        SCOPED_TRACE(c.what);
        CloseIoDriver();
        ASSERT_EQ(platform::CreateSimCable(g_cablePath, platform::SimCableConfig()), 0);
        g_lptLink = CLptLinkState();
        ResetLinkPortFields(g_lptLink);
        uint32_t checksum = RunChecksumOf(sector);
        if (c.change == 1)
            checksum ^= 0x00010000u;
        else if (c.change == 2)
            checksum = kRunChecksumEndMark;
        // The partner takes its own end of the cable before this side opens.
        const pid_t child = link_test::ForkPartner([&] { return FakeServerInChild(Fifo(), sector, checksum); });
        ASSERT_GE(child, 0);
        OpenRequester(Fifo());
        std::vector<uint8_t> buffer(512, 0);
        CCount64 at(42);
        const int result = TransferViaLink(*m_disk, 0, at, 1, buffer.data(), 0);
        EXPECT_EQ(WaitChild(child), c.answer);
        EXPECT_EQ(result, c.result);
        EXPECT_TRUE(std::string(buffer.begin(), buffer.end()) == sector);
    }
}

TEST_F(LinkSectorsTest, ARunWithoutAPartnerDriveEndsWithExit21BeforeTheCable)
{
    OpenRequester(false);
    g_linkPartnerDrive = kNoPartnerDrive;
    std::vector<uint8_t> buffer(512, 0);
    CCount64 at(0);
    EXPECT_EQ(TransferViaLink(*m_disk, 0, at, 1, buffer.data(), 0), 1);
    ASSERT_EQ(g_exits.size(), 1u);
    EXPECT_EQ(g_exits[0], 21u);
}

TEST_F(LinkSectorsTest, TheRequestCarriesTheRunAndItsBlockLength)
{
    OpenRequester(false);
    m_disk->BeginTransfer(300, true, 16 * 512, 0, kPartnerEntry);
    const LinkPacketHeader header = BuildSectorRequest(*m_disk, kSectorOpWrite, CCount64(123456), 16);
    uint8_t bytes[kLinkPacketHeaderSize];
    ASSERT_TRUE(CopyPacketHeaderOut(header, bytes));
    // The wire form, little-endian at the offsets of the header.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes), 8), std::string("@Rilvo@\0", 8));
    EXPECT_EQ(bytes[8] | bytes[9] << 8, 37);
    EXPECT_EQ(uint32_t(bytes[12] | bytes[13] << 8 | bytes[14] << 16 | bytes[15] << 24), 123456u);
    EXPECT_EQ(bytes[16], kServedDrive);
    EXPECT_EQ(bytes[20], 0x20);
    EXPECT_EQ(uint32_t(bytes[24] | bytes[25] << 8), 300u);
    EXPECT_EQ(bytes[28], kRequestWrite | kRequestBlockLength);
    EXPECT_EQ(bytes[33], 16);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes) + 37, 8), std::string("@@.-)@@\0", 8));
    LinkPacketHeader back;
    ASSERT_TRUE(CopyPacketHeaderIn(back, bytes));
    EXPECT_EQ(uint32_t(back.totalLength), 300u);
    EXPECT_EQ(uint32_t(back.valueB), 16u);
    // A damaged end marker or an unknown type is rejected.
    bytes[44] = 'x';
    EXPECT_FALSE(CopyPacketHeaderIn(back, bytes));
    bytes[44] = 0;
    bytes[20] = 0x30;
    EXPECT_FALSE(CopyPacketHeaderIn(back, bytes));
}

}  // namespace
