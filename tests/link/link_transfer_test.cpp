// The block transfer between two processes over the simulated cable: files
// of every size class in port and FIFO mode checked with cmp and an
// independent CRC, disk images in header mode (FAT file system checked with
// mtools), blocks the receiver skips, hostile headers, a flipped byte that is
// resent, a failed source read, the end mark, the null endpoint, the block
// limits and a line that freezes mid-block.
#include "engine/link/link_transfer.h"

#include <fcntl.h>
#include <poll.h>
#include <gtest/gtest.h>

#include "tests/link/sim_port_forwarder.h"
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/disk/disk_table.h"
#include "engine/disk/hard_disk.h"
#include "engine/imaging/image_stream.h"
#include "engine/link/port_access.h"
#include "engine/shell/block_compressor.h"
#include "engine/shell/logs.h"
#include "engine/shell/message_catalogue.h"
#include "engine/shell/messages.h"
#include "engine/shell/options.h"
#include "platform/clock.h"
#include "platform/drives.h"
#include "platform/lpt_port.h"
#include "tests/disk/disk_image_fixture.h"
#include "tests/link/link_test_setup.h"
#include "tests/shell/console_test_fixture.h"

namespace
{

using link_test::g_cablePath;
using link_test::WaitChild;

using disk_test::Quoted;
using disk_test::ReadFileBytes;
using disk_test::RunCommand;
using disk_test::WriteFileBytes;

using link_test::kBase;
using link_test::kFifo;
// The buffer size of the file tests. In plain mode it is also the block size; in header mode
// LinkBlockLimit gives a smaller one, because a packed block can grow.
constexpr uint16_t kBlock = 4096;

// Writes to the data register and the FIFO seen in this process.
unsigned g_dataWrites = 0;

// Tells whether this process put data on the cable at all. A burst counts as one write whatever it
// moved, so the number shows activity and is not a byte count.
class CCountingPort final : public CSimPortForwarder
{
public:
    using CSimPortForwarder::CSimPortForwarder;

    void WriteByte(uint16_t port, uint8_t value) override
    {
        // Control writes are left out, so a transfer may set its lines without looking as if it
        // had sent data.
        if (port == kBase || port == kFifo)
            ++g_dataWrites;
        CSimPortForwarder::WriteByte(port, value);
    }
    size_t FifoSendBurst(uint16_t fifoPort, const uint8_t* bytes) override
    {
        ++g_dataWrites;
        return CSimPortForwarder::FifoSendBurst(fifoPort, bytes);
    }
};

// The port factory SetUp installs. It wraps the cable end in the counting port; a cable that does
// not open gives nullptr, with the error text from OpenSimLptPort.
std::unique_ptr<platform::ILptPort> OpenCable(std::string* error)
{
    auto port = platform::OpenSimLptPort(g_cablePath, error);
    if (port == nullptr)
        return nullptr;
    return std::make_unique<CCountingPort>(std::move(port));
}

struct ExitCall
{
    uint32_t code;
    std::string text;
};
std::vector<ExitCall> g_exits;

// Returns to the caller, so the engine runs on after a reported exit and the test can look at what
// it left behind. The text is kept because the header test compares it with the message catalogue.
void RecordExit(uint32_t code, const std::string& text)
{
    g_exits.push_back({code, text});
}

// The engine's clock sixteen times faster than real time, so the long
// time-outs of the transfer pass in a fraction of the time.
const platform::TimeSource kFastTime{&link_test::ScaledClockMs<16>, &link_test::ScaledSleepMs<16>, nullptr, nullptr};

// The side a process takes: both ends start as a port switched to sending
// leaves them (forward, control bit 3 on); Run turns round where it must.
// The two processes start in step (link_test::ForkPartner).
bool TakeSide(bool fifo, bool sender)
{
    (void)sender;
    // When this fails in a child, PartnerLinesSet is not reached. The child's exit closes its end
    // of the pipe, and that lets the parent's ForkPartner return.
    if (OpenIoDriver() == nullptr)
        return false;
    link_test::ConfigureLink(g_lptLink, fifo);
    ModifyPortBits(g_lptLink.controlPort, 0xD0, 0x08);
    g_linkDirection = kLinkSend;
    // Comes last, after the control lines and g_linkDirection are set. The child stops here until
    // the parent has got just as far, so what follows TakeSide does not start against half-set
    // lines.
    link_test::PartnerLinesSet();
    return true;
}

// The MSB-first CRC-32 of 0x04C11DB7, no reflection, no final inversion, bit
// by bit.
uint32_t BitwiseCrc(uint32_t value, const std::string& bytes)
{
    // The value is passed in and returned, so calls can be chained over pieces: the failed-read
    // test runs it over block one and then over block three.
    for (unsigned char byte : bytes) {
        // The byte enters at the top because the register shifts left. Example: value 0 and byte
        // 0x01 give 0x01000000; seven shifts make 0x80000000, and the eighth drops that bit and
        // leaves 0x04C11DB7.
        value ^= uint32_t(byte) << 24;
        for (int bit = 0; bit < 8; ++bit)
            value = (value & 0x80000000u) != 0 ? (value << 1) ^ 0x04C11DB7u : value << 1;
    }
    return value;
}

// The generator's sequence is fixed by the C++ standard, so one seed gives the same bytes in each
// run and a failure can be repeated.
std::string RandomBytes(size_t length, uint32_t seed)
{
    std::mt19937 random(seed);
    std::string bytes(length, '\0');
    for (char& c : bytes)
        c = char(random() & 0xFF);
    return bytes;
}

// For children that wait in pause() at their end. WaitChild is needed to collect the process; its
// result, 109 for SIGKILL, says nothing about the test and is dropped.
void KillChild(pid_t child)
{
    ::kill(child, SIGKILL);
    WaitChild(child);
}

// Two block buffers of one size.
struct Buffers
{
    // ref points into the two vectors and must stay declared after them, since members are built
    // in the order of declaration. Do not copy a Buffers: the copy's ref would still point into
    // the original. The 0xCC fill lets a test see that a buffer was left alone.
    explicit Buffers(uint16_t size) : first(size, 0xCC), second(size, 0xCC), ref(size, first.data(), second.data()) {}
    std::vector<uint8_t> first;
    std::vector<uint8_t> second;
    BlockRefEx ref;
};

// What a side reports of its run (the child writes it to a file).
struct SideResult
{
    // Run returns 8 bits, so 0xFFFF can be no real result. If the child wrote no file, this
    // default makes the parent's comparison fail.
    uint32_t flags = 0xFFFF;
    uint32_t crc = 0;
    uint32_t answer = 0;
    uint32_t runs = 0;
    uint32_t exitCode = 0;
    uint64_t bytesWritten = 0;
};

// Writes the raw bytes of the struct. Both processes come from one program, so the layout agrees;
// the fields must stay plain values, as a pointer or string would mean nothing to the parent.
void SaveResult(const std::string& path, const SideResult& result)
{
    WriteFileBytes(path, std::string(reinterpret_cast<const char*>(&result), sizeof result));
}

SideResult LoadResult(const std::string& path)
{
    SideResult result;
    const std::string bytes = ReadFileBytes(path);
    // A missing or short file leaves the defaults in place, so it fails the checks instead of
    // giving half a result.
    if (bytes.size() == sizeof result)
        std::memcpy(&result, bytes.data(), sizeof result);
    return result;
}

// Child exit codes.
constexpr int kChildOk = 0;
constexpr int kChildNoPort = 3;
constexpr int kChildNoFile = 4;
constexpr int kChildNoDisk = 5;

// Resets what a transfer leaves in globals: the link state, the failure codes, the disk end state
// and the counters. Each test also starts on a fresh cable with the driver closed, which a fork
// needs so that each process takes its own end.
class LinkTransferTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        console_test::ConsoleTestOptions options;
        options.folderPrefix = "link_transfer";
        m_console.Open(options);
        m_folder = m_console.Folder();
        g_cablePath = m_folder + "cable";
        CloseIoDriver();
        SetLptPortFactoryForTest(&OpenCable);
        SetLinkExitHandler(&RecordExit);
        SetLinkFileIoForTest(nullptr, nullptr);
        ResetLogsForTest();
        SetLogFolder(m_folder);
        g_exits.clear();
        g_lptLink = CLptLinkState();
        ResetLinkPortFields(g_lptLink);
        g_linkDirection = kLinkReceive;
        g_linkReceiverFailure = 0;
        g_linkSenderFailure = 0;
        g_linkDiskEndState = 0;
        ResetTransferCounters();
        g_eppHandshake = 0;
        g_doNotExit = 0;
        // Comes after g_cablePath and the factory are set. Tests that loop over cases call it
        // again before each pair of processes.
        NewCable();
    }

    void TearDown() override
    {
        // A test that ended early may have left its child waiting in PartnerLinesSet; this lets it
        // go on at once instead of after 20 seconds.
        link_test::ReleasePartner();
        CloseIoDriver();
        SetLptPortFactoryForTest(nullptr);
        SetLinkExitHandler(nullptr);
        // The failed-read test puts in its own read function and does not take it out again, so
        // that happens here, also after a failed ASSERT.
        SetLinkFileIoForTest(nullptr, nullptr);
        g_protocolLogOn = 0;
        ResetLogsForTest();
        g_lptLink = CLptLinkState();
        g_linkDirection = kLinkReceive;
        // Drops the image that DiskSide entered as a drive, so later tests do not find it in the
        // table.
        g_diskTable.Reset(platform::DriveEnumeration());
    }

    void NewCable()
    {
        // The open port belongs to the cable about to be replaced, so it is closed first.
        CloseIoDriver();
        ASSERT_EQ(platform::CreateSimCable(g_cablePath, platform::SimCableConfig()), 0);
        g_dataWrites = 0;
    }

    // Runs body in a child process; its result is the exit code.
    // The parent goes on once the child has taken its end (or ended).
    static pid_t Spawn(const std::function<int()>& body) { return link_test::ForkPartner(body); }

    std::string m_folder;
    console_test::CConsoleTestEnvironment m_console;
};

// The tests of a transfer over the cable that run in port mode and in ECP
// FIFO mode (the parameter).
class LinkTransferModeTest : public LinkTransferTest, public ::testing::WithParamInterface<bool>
{
protected:
    bool Fifo() const { return GetParam(); }
};

// Bool() gives false and true, which ModeParamName turns into Port and Fifo, so the failing mode
// can be read from the test's name.
INSTANTIATE_TEST_SUITE_P(BothModes, LinkTransferModeTest, ::testing::Bool(), link_test::ModeParamName);

// ---- Files -----------------------------------------------------------------------

struct FileCase
{
    bool fifo;
    bool headerMode;
    size_t length;
};

// The receiving child: the stream into `path`, its result into path + ".result".
int ReceiveFileInChild(bool fifo, bool headerMode, const std::string& path, uint64_t total)
{
    // TakeSide comes before the other work because Spawn does not return in the parent until the
    // child has set its lines or ended.
    if (!TakeSide(fifo, false))
        return kChildNoPort;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return kChildNoFile;
    Buffers buffers(kBlock);
    CCrc32 crc;
    CLinkTransfer transfer;
    // The second argument is the role: 0 on the receiving sides in these tests, 1 on the sending
    // sides. The file is passed as its descriptor, the same parameter that takes the kLinkEndpoint
    // values elsewhere.
    transfer.Init(g_lptLink, 0, fd, true, &crc, buffers.ref, 16000, nullptr, false);
    // Both processes must choose the same mode. In header mode a header precedes each block, and a
    // side without it would take those bytes for data.
    transfer.headerMode = headerMode ? 1 : 0;
    SideResult result;
    result.flags = transfer.Run(0, 0, total);
    result.crc = crc.Value();
    // The counters are globals of this process, so the parent cannot read them and they travel in
    // the result file.
    result.bytesWritten = g_linkTransferCounters.bytesWritten;
    ::close(fd);
    SaveResult(path + ".result", result);
    return kChildOk;
}

TEST_F(LinkTransferTest, FilesOfEverySizeArriveWholeWithTheSameCrc)
{
    // One byte on either side of a full block, then 3 * 4096 + 7 = 12295 for several full blocks
    // and a short rest. Length 0 has to give an empty file and a clean end.
    const size_t sizes[] = {0, 1, kBlock - 1, kBlock, kBlock + 1, 3 * kBlock + 7};
    std::vector<FileCase> cases;
    for (bool fifo : {false, true})
        for (size_t length : sizes)
            cases.push_back({fifo, false, length});
    // Header mode packs each block; its sizes come from the packed form.
    cases.push_back({true, true, 3 * kBlock + 7});
    // A small file in port mode too, so header mode is tried over both kinds of cable access.
    cases.push_back({false, true, kBlock + 1});
    for (const FileCase& c : cases) {
        SCOPED_TRACE(std::string(c.fifo ? "fifo " : "port ") + (c.headerMode ? "header " : "") +
                     std::to_string(c.length));
        NewCable();
        const std::string source = m_folder + "source.bin";
        const std::string target = m_folder + "target.bin";
        // The seed depends on the length, so data left from the case before cannot pass for this
        // one. For the same reason the old target and result file are removed below.
        const std::string data = RandomBytes(c.length, uint32_t(c.length * 3 + 1));
        WriteFileBytes(source, data);
        ::unlink(target.c_str());
        ::unlink((target + ".result").c_str());
        // In header mode the block size comes from the packed bound.
        const uint16_t block = LinkBlockLimit(kBlock, 3, c.headerMode);
        // The order is fixed: Spawn while this process has no port open, then TakeSide here, which
        // also lets the child go on. With a port opened first, the child would inherit this
        // process's end.
        const pid_t child =
            Spawn([&] { return ReceiveFileInChild(c.fifo, c.headerMode, target, c.length); });
        ASSERT_GT(child, 0);

        ASSERT_TRUE(TakeSide(c.fifo, true));
        const int fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        Buffers buffers(kBlock);
        CCrc32 crc;
        CLinkTransfer transfer;
        transfer.Init(g_lptLink, 1, fd, true, &crc, buffers.ref, 12000, nullptr, false);
        transfer.headerMode = c.headerMode ? 1 : 0;
        const uint8_t flags = transfer.Run(0, 0, c.length);
        ::close(fd);
        // Waiting first matters: the target and the result file are complete once the child has
        // ended.
        EXPECT_EQ(WaitChild(child), kChildOk);
        const SideResult received = LoadResult(target + ".result");

        EXPECT_EQ(flags, 0);
        EXPECT_EQ(received.flags, 0u);
        EXPECT_EQ(RunCommand("cmp " + Quoted(source) + " " + Quoted(target)).exitCode, 0);
        EXPECT_EQ(received.bytesWritten, c.length);
        // The start value is written out as a number, so a changed kLinkCrcSeed fails here. Both
        // sides are compared with a CRC worked out from the source data, because two equal but
        // wrong CRCs would agree with each other.
        const uint32_t expected = BitwiseCrc(0x55AA55AA, data);
        EXPECT_EQ(crc.Value(), expected);
        EXPECT_EQ(received.crc, expected);
        // Rounds up: 12295 bytes in plain mode give (12295 + 4095) / 4096 = 4 blocks, 4096 bytes
        // give 1 and 0 bytes give 0.
        const uint32_t blocks = uint32_t((c.length + block - 1) / block);
        EXPECT_EQ(g_linkTransferCounters.blocksMoved, blocks);
        EXPECT_EQ(g_lptLink.sourceStatus, 0);
    }
}

// ---- The check after a run: a flipped byte is sent again -----------------------

int ReceiveCheckedInChild(bool fifo, bool headerMode, const std::string& path, uint64_t total, unsigned maxRuns)
{
    if (!TakeSide(fifo, false))
        return kChildNoPort;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return kChildNoFile;
    Buffers buffers(kBlock);
    CCrc32 crc;
    CLinkTransfer transfer;
    transfer.Init(g_lptLink, 0, fd, true, &crc, buffers.ref, 16000, nullptr, false);
    transfer.headerMode = headerMode ? 1 : 0;
    // The callback puts the target back to its start for another run. ftruncate does not move the
    // file offset, so lseek is needed as well: without it the second run would write behind a hole
    // the length of the first.
    const CheckedRunResult run = RunTransferChecked(transfer, 0, 0, total, maxRuns, [fd] {
        return ::ftruncate(fd, 0) == 0 && ::lseek(fd, 0, SEEK_SET) == 0;
    });
    SideResult result;
    result.flags = run.flags;
    // The answer and the number of runs go back too, so the parent can check that both sides
    // agreed on how the transfer ended.
    result.answer = run.answer;
    result.runs = run.runs;
    result.crc = crc.Value();
    ::close(fd);
    SaveResult(path + ".result", result);
    return kChildOk;
}

TEST_P(LinkTransferModeTest, AFlippedByteFailsTheCheckAndIsDeliveredByTheSecondRun)
{
    for (bool headerMode : {false, true}) {
        SCOPED_TRACE(headerMode ? "header mode" : "plain blocks");
        NewCable();
        const std::string source = m_folder + "source.bin";
        const std::string target = m_folder + "target.bin";
        const size_t length = 3 * kBlock + 7;
        const std::string data = RandomBytes(length, 77);
        WriteFileBytes(source, data);
        // Both sides get the same length and the same limit of three runs; one that gave up
        // earlier would leave the other waiting.
        const pid_t child = Spawn([&] { return ReceiveCheckedInChild(Fifo(), headerMode, target, length, 3); });
        ASSERT_GT(child, 0);

        ASSERT_TRUE(TakeSide(Fifo(), true));
        // One byte in the middle of the second block arrives changed (in
        // header mode a literal of the packed stream).
        platform::SimCableFaults faults;
        // Index 4096 + 1500 = 5596, counted from 0 over what an end sends, falls into the first
        // run. The second run is past it and goes through unchanged, so exactly two of the three
        // allowed runs are expected.
        faults.flipIndex = kBlock + 1500;
        faults.flipMask = 0x10;
        // The sender is the end this process holds; which end that is the
        // cable decides, so both ends get the fault only for bytes they send
        // and the receiver's few position bytes stay below the index.
        ASSERT_EQ(platform::SetSimCableFaults(g_cablePath, 0, faults), 0);
        ASSERT_EQ(platform::SetSimCableFaults(g_cablePath, 1, faults), 0);
        const int fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        Buffers buffers(kBlock);
        CCrc32 crc;
        CLinkTransfer transfer;
        transfer.Init(g_lptLink, 1, fd, true, &crc, buffers.ref, 12000, nullptr, false);
        transfer.headerMode = headerMode ? 1 : 0;
        // The sender reads its file from the start again, so its callback has to set the offset
        // back but truncates nothing.
        const CheckedRunResult run =
            RunTransferChecked(transfer, 0, 0, length, 3, [fd] { return ::lseek(fd, 0, SEEK_SET) == 0; });
        ::close(fd);
        EXPECT_EQ(WaitChild(child), kChildOk);
        const SideResult received = LoadResult(target + ".result");

        EXPECT_EQ(run.runs, 2u) << "the first run must fail its check";
        EXPECT_EQ(run.answer, kAnswerDone);
        EXPECT_EQ(received.runs, 2u);
        EXPECT_EQ(received.answer, kAnswerDone);
        EXPECT_EQ(received.flags, 0u);
        EXPECT_EQ(RunCommand("cmp " + Quoted(source) + " " + Quoted(target)).exitCode, 0);
        EXPECT_EQ(received.crc, BitwiseCrc(0x55AA55AA, data));
        // Repeating a run is ordinary work for RunTransferChecked and must not be reported as an
        // exit.
        EXPECT_TRUE(g_exits.empty());
    }
}

// ---- A failed source read ----------------------------------------------------------

int g_readCalls = 0;
ssize_t FailSecondRead(int fd, void* buffer, size_t length)
{
    // Fails without calling read, so the file offset still stands at the second block. The test
    // later expects the third block's own bytes in third place, so the transfer has to move past
    // the failed block by itself. errno is set because a caller of read may look at it.
    if (++g_readCalls == 2) {
        errno = EIO;
        return -1;
    }
    return ::read(fd, buffer, length);
}

TEST_P(LinkTransferModeTest, AFailedSourceReadIsNeverAnsweredDone)
{
    const std::string source = m_folder + "source.bin";
    const std::string target = m_folder + "target.bin";
    const size_t length = 3 * kBlock;
    const std::string data = RandomBytes(length, 5);
    WriteFileBytes(source, data);
    // One run is the limit on both sides, so no second run can make up for the failed read and the
    // first answer stands.
    const pid_t child = Spawn([&] { return ReceiveCheckedInChild(Fifo(), false, target, length, 1); });
    ASSERT_GT(child, 0);

    ASSERT_TRUE(TakeSide(Fifo(), true));
    // The test runs once for each mode, possibly in the same process, so the count has to start
    // again at 0.
    g_readCalls = 0;
    // Installed after Spawn, so the replacement is in this process alone and the receiving child
    // keeps the normal file calls.
    SetLinkFileIoForTest(&FailSecondRead, nullptr);
    const int fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    Buffers buffers(kBlock);
    CCrc32 crc;
    CLinkTransfer transfer;
    transfer.Init(g_lptLink, 1, fd, true, &crc, buffers.ref, 12000, nullptr, false);
    // No second run: the receiver's answer to the one run counts.
    const CheckedRunResult run = RunTransferChecked(transfer, 0, 0, length, 1, nullptr);
    ::close(fd);
    EXPECT_EQ(WaitChild(child), kChildOk);
    const SideResult received = LoadResult(target + ".result");

    EXPECT_EQ(g_lptLink.sourceStatus, 0x20);
    // Both processes must come to this answer. The failed read is known to the sender at first,
    // and the receiver may not report a finished file to its own caller.
    EXPECT_EQ(run.answer, kAnswerCrcError);
    EXPECT_EQ(received.answer, kAnswerCrcError);
    // The block that could not be read never carries the bytes of another.
    const std::string got = ReadFileBytes(target);
    // The file keeps its full length of 12288 bytes: zeros stand where the unread block belongs,
    // so the third block still lands at its offset of 8192.
    ASSERT_EQ(got.size(), length);
    EXPECT_EQ(got.substr(0, kBlock), data.substr(0, kBlock));
    EXPECT_EQ(got.substr(kBlock, kBlock), std::string(kBlock, '\0'));
    EXPECT_EQ(got.substr(2 * kBlock), data.substr(2 * kBlock));
    // The sender's CRC leaves the unread block out.
    EXPECT_EQ(crc.Value(), BitwiseCrc(BitwiseCrc(0x55AA55AA, data.substr(0, kBlock)), data.substr(2 * kBlock)));
}

// ---- Hostile headers ---------------------------------------------------------------

struct HostileCase
{
    // One header for the receiver to refuse. marker, stored and raw go out as they stand here; the
    // last two fields shape the payload that follows.
    const char* name;
    uint16_t marker;
    uint16_t stored;
    uint16_t raw;
    // The payload: a packed block of `raw` random bytes (true) or 0xFF bytes.
    bool packedPayload;
    // Changes the packed payload's own header: its unpacked length + this.
    int16_t ownRawDelta;
};

// A sender that speaks the header protocol with one header of its own.
int SendHostileHeaderInChild(const LinkBlockHeader& header, const std::vector<uint8_t>& payload)
{
    if (!TakeSide(false, true))
        return kChildNoPort;
    uint8_t position[8];
    uint8_t status = 0;
    // The receiver speaks first and sends 8 bytes with the position it wants. The header may go
    // out once they have been taken from the cable.
    if (LinkReceiveBytes(g_lptLink, 0, position, 8, 30000, &status, false) != 8)
        return 6;
    uint8_t bytes[12];
    // Six 16-bit fields make the 12 bytes, low byte first. A marker of 0xE000 is field 3 and so
    // becomes byte 6 = 0x00 and byte 7 = 0xE0. Writing them one by one keeps struct padding and
    // the machine's byte order out of the protocol.
    const uint16_t fields[] = {uint16_t(header.positionLow), uint16_t(header.positionLow >> 16), header.positionHigh,
                               header.marker, header.storedLength, header.rawLength};
    for (size_t i = 0; i < 6; ++i) {
        bytes[2 * i] = uint8_t(fields[i]);
        bytes[2 * i + 1] = uint8_t(fields[i] >> 8);
    }
    // Header, start signal, payload: the payload's context says that the lines are already
    // prepared, so the signal has to come between the two sends. The results are not looked at,
    // because a receiver that refuses the header may leave before the payload has gone.
    LinkSendBytes(g_lptLink, kLinkContextKeepFifo, bytes, 12, 30000, &status);
    SignalFifoSenderStart(g_lptLink);
    LinkSendBytes(g_lptLink, kLinkContextLinesPrepared, payload.data(), uint16_t(payload.size()), 30000, &status);
    // Stay on the cable until the receiver is done.
    ::pause();
    return kChildOk;
}

TEST_F(LinkTransferTest, HeadersThatDoNotFitAreRefusedWithExit201)
{
    constexpr uint16_t kBuffer = 8192;
    const uint16_t block = LinkBlockLimit(kBuffer, 3, true);
    // The honest raw length of 1000 has to fit into a block, or the cases meant to fail for
    // another reason would be refused for their size.
    ASSERT_GT(block, 1000);
    const std::string plain = RandomBytes(1000, 9);
    std::vector<uint8_t> packed(CompressBound(plain.size()));
    const uint32_t packedLength =
        CompressBlock(packed.data(), packed.size(), reinterpret_cast<const uint8_t*>(plain.data()), plain.size());
    // A packed block begins with a header of 6 bytes, and bytes 4 and 5 of it are rewritten below,
    // so there must be more than that.
    ASSERT_GT(packedLength, 6u);
    packed.resize(packedLength);
    const uint16_t L = uint16_t(packedLength);

    // The correct header for this payload is 0xE000, L, 1000, and a case departs from it in the
    // way its name says. 5 is less than the 6 bytes of a packed header. 8192 - 15 = 8177 is below
    // the buffer size and must be refused all the same.
    const HostileCase cases[] = {
        {"stored below a packed header", 0xE000, 5, 1000, true, 0},
        {"stored beyond the buffer", 0xE000, kBuffer - 15, 1000, true, 0},
        {"stored far beyond the buffer", 0xE000, 0xFFFF, 1000, true, 0},
        {"raw beyond 0x8000", 0xE000, L, 0x8001, true, 0},
        {"raw beyond the block", 0xE000, L, uint16_t(block + 1), true, 0},
        {"raw of nothing", 0xE000, L, 0, true, 0},
        {"unknown marker", 0xE001, L, 1000, true, 0},
        {"plain block with a stored length", 0, 7, 1000, true, 0},
        {"block unpacks to another length", 0xE000, L, 1000, true, 1},
        {"stream that does not unpack", 0xE000, 64, 1000, false, 0},
    };
    for (const HostileCase& c : cases) {
        SCOPED_TRACE(c.name);
        NewCable();
        // Each case asks for exactly one exit and its own failure code, so what the case before
        // left has to go.
        g_exits.clear();
        g_linkReceiverFailure = 0;
        LinkBlockHeader header{};
        header.positionLow = 0;
        header.positionHigh = 0;
        header.marker = c.marker;
        header.storedLength = c.stored;
        header.rawLength = c.raw;
        std::vector<uint8_t> payload;
        if (c.packedPayload) {
            payload = packed;
            // Bytes 4 and 5 of a packed block hold its unpacked length. With a delta of 1 they say
            // 1001 = 0x03E9, stored as 0xE9 and 0x03, while the link header says 1000. With a
            // delta of 0 the true 1000 is written back.
            const uint16_t own = uint16_t(1000 + c.ownRawDelta);
            payload[4] = uint8_t(own);
            payload[5] = uint8_t(own >> 8);
        } else {
            payload.assign(64, 0xFF);
            // A packed header made by hand that agrees with the link header: marker 0xE000, stored
            // length 64, unpacked length 1000. The refusal therefore has to come from unpacking
            // the 0xFF bytes and not from a check of the lengths.
            payload[0] = 0x00;
            payload[1] = 0xE0;
            payload[2] = 64;
            payload[3] = 0;
            payload[4] = uint8_t(1000 & 0xFF);
            payload[5] = uint8_t(1000 >> 8);
        }
        // The child plays the sender, so the receiver under test runs in this process, where
        // g_exits and g_linkReceiverFailure can be read directly.
        const pid_t child = Spawn([&] { return SendHostileHeaderInChild(header, payload); });
        ASSERT_GT(child, 0);

        ASSERT_TRUE(TakeSide(false, false));
        const std::string target = m_folder + "target.bin";
        const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        Buffers buffers(kBuffer);
        CCrc32 crc;
        CLinkTransfer transfer;
        transfer.Init(g_lptLink, 0, fd, true, &crc, buffers.ref, 16000, nullptr, false);
        transfer.headerMode = 1;
        const uint8_t flags = transfer.Run(0, 0, 1000);
        ::close(fd);
        // The sender waits in pause(), so it is ended here, before the first ASSERT could leave
        // the test and the child behind.
        KillChild(child);

        // More than one entry would mean that the transfer went on after the refusal and reported
        // again.
        ASSERT_EQ(g_exits.size(), 1u);
        EXPECT_EQ(g_exits[0].code, kExitLinkBlockCorrupt);
        EXPECT_EQ(g_exits[0].text, GetMessageTextByNumber(kMsgLinkDecompressionError));
        EXPECT_NE(flags & kLinkFlagShortTimeout, 0);
        EXPECT_EQ(g_linkReceiverFailure, kLinkFailureData);
        EXPECT_EQ(ReadFileBytes(target).size(), 0u) << "nothing of a refused block is stored";
    }
}

// ---- Disks in header mode -------------------------------------------------------------

constexpr uint64_t kImageSectors = 8192;  // 4 MiB
constexpr uint64_t kImageBytes = kImageSectors * 512;

// A disk object over one image (drive 0x80 of this process).
struct DiskSide
{
    explicit DiskSide(const std::string& image)
    {
        // The drive table belongs to the process and holds just this image, so drive 0x80 is the
        // source in the sender and the target in the receiver. A DiskSide must therefore be made
        // after the fork.
        g_diskTable.Reset(platform::EnumerateDrivesFromList(image));
        g_diskTable.EnsureScanned();
        disk = std::make_unique<CHardDisk>();
        ok = disk->SelectDisk(0x80) != nullptr;
        disk->SetWriteConfirmationPending(0);
    }
    std::unique_ptr<CHardDisk> disk;
    bool ok = false;
};

struct DiskRun
{
    uint64_t receiverStart = 0;  // the sector the receiver asks for first
    // The two totals may differ: the sender's includes a block it skips, the receiver's covers
    // what arrives.
    uint64_t senderTotal = kImageBytes;
    uint64_t receiverTotal = kImageBytes;
    bool endMark = false;        // the sender starts at the end mark
};

int ReceiveDiskInChild(bool fifo, const std::string& image, const DiskRun& run)
{
    if (!TakeSide(fifo, false))
        return kChildNoPort;
    DiskSide side(image);
    if (!side.ok)
        return kChildNoDisk;
    // The disk and the transfer each keep a position. Both get the same start sector, here and in
    // position0 below; otherwise the data asked for and the place it is written to would drift
    // apart.
    side.disk->WritePosition().Assign(run.receiverStart);
    // 61440 bytes leave room for a disk block of 0x8000 even when packing makes it longer.
    std::vector<uint8_t> first(61440), second(61440);
    CCrc32 crc;
    CLinkTransfer transfer;
    transfer.Init(g_lptLink, 0, kLinkEndpointDisk, true, &crc, BlockRefEx(61440, first.data(), second.data()),
                  95001, side.disk.get(), false);
    transfer.headerMode = 1;
    transfer.position0.Assign(run.receiverStart);
    SideResult result;
    result.flags = transfer.Run(0, 0, run.receiverTotal);
    result.crc = crc.Value();
    result.bytesWritten = g_linkTransferCounters.bytesWritten;
    // For disk runs exitCode carries the disk end state, which the end-mark test expects to be 2.
    result.exitCode = g_linkDiskEndState;
    side.disk.reset();
    SaveResult(image + ".result", result);
    return kChildOk;
}

// The engine's clock eight times faster than real time for the disk runs:
// every block end in port mode pauses 100 ms three times (position, header,
// data), which would make a 4 MiB disk take most of a minute.
const platform::TimeSource kEightfoldTime{&link_test::ScaledClockMs<8>, &link_test::ScaledSleepMs<8>, nullptr, nullptr};

class LinkDiskTransferTest : public LinkTransferTest
{
protected:
    // Before any child is forked, so both ends run on the same clock.
    void SetUp() override
    {
        LinkTransferTest::SetUp();
        m_time = std::make_unique<platform::CScopedTimeSource>(&kEightfoldTime);
    }
    void TearDown() override
    {
        // The normal clock comes back before the base closes the driver, the reverse of the order
        // in SetUp.
        m_time.reset();
        LinkTransferTest::TearDown();
    }

    std::unique_ptr<platform::CScopedTimeSource> m_time;

    // A 4 MiB image with one FAT partition from 1 MiB holding two files.
    std::string MakeFatImage(const std::string& name)
    {
        const std::string path = m_folder + name;
        std::ofstream(path, std::ios::binary | std::ios::trunc).close();
        // Extending an empty file fills it with zeros without writing them, so the parts of the
        // disk outside the file system compare as zeros.
        EXPECT_EQ(::truncate(path.c_str(), off_t(kImageBytes)), 0);
        // sfdisk and mkfs.fat often live in the sbin folders, which an ordinary user's PATH may
        // leave out.
        const std::string sbin = "PATH=$PATH:/sbin:/usr/sbin; ";
        // The partition starts at sector 2048, and 2048 * 512 bytes is 1 MiB. The --offset 2048 of
        // mkfs.fat and the @@1M of the mtools calls name the same place, so the three must change
        // together.
        EXPECT_EQ(RunCommand(sbin + "printf 'start=2048, type=06\\n' | sfdisk -q " + Quoted(path) +
                             " >/dev/null 2>&1")
                      .exitCode,
                  0);
        EXPECT_EQ(RunCommand(sbin + "mkfs.fat --offset 2048 -n LINKTEST " + Quoted(path) + " >/dev/null 2>&1")
                      .exitCode,
                  0);
        // Random bytes hardly pack, while the 70000 equal bytes of the second file pack very well.
        // The disk so brings both kinds of block, and the equal run is longer than two blocks of
        // 32768.
        WriteFileBytes(m_folder + "ONE.BIN", RandomBytes(300000, 1));
        WriteFileBytes(m_folder + "TWO.TXT", std::string(70000, 'x') + RandomBytes(5000, 2));
        for (const char* file : {"ONE.BIN", "TWO.TXT"})
            EXPECT_EQ(RunCommand("mcopy -i " + Quoted(path) + "@@1M " + Quoted(m_folder + file) + " ::/" + file +
                                 " 2>&1")
                          .exitCode,
                      0);
        return path;
    }

    std::string MakeEmptyImage(const std::string& name)
    {
        // The image reads as zeros throughout, so a test can tell the sectors a transfer wrote
        // from those it left alone.
        const std::string path = m_folder + name;
        std::ofstream(path, std::ios::binary | std::ios::trunc).close();
        EXPECT_EQ(::truncate(path.c_str(), off_t(kImageBytes)), 0);
        return path;
    }

    // Sends the source image as the run says; returns the sender's flags.
    uint8_t SendDisk(bool fifo, const std::string& image, const DiskRun& run, uint32_t* crcOut)
    {
        // EXPECT is used because ASSERT needs a function that returns nothing.
        EXPECT_TRUE(TakeSide(fifo, true));
        DiskSide side(image);
        EXPECT_TRUE(side.ok);
        // A disk run starts at sector 0, or at the end mark when the test wants no data to go out.
        side.disk->ReadPosition().Assign(run.endMark ? kEndMarkSector : 0);
        std::vector<uint8_t> first(61440), second(61440);
        CCrc32 crc;
        CLinkTransfer transfer;
        transfer.Init(g_lptLink, 1, kLinkEndpointDisk, true, &crc, BlockRefEx(61440, first.data(), second.data()),
                      95001, side.disk.get(), false);
        transfer.headerMode = 1;
        const uint8_t flags = transfer.Run(0, 0, run.senderTotal);
        // The packed bound of the 61440-byte buffers must not push a disk block below its full
        // size.
        EXPECT_EQ(transfer.blockSize, kLinkDiskBlockLimit);
        *crcOut = crc.Value();
        return flags;
    }
};

class LinkDiskTransferModeTest : public LinkDiskTransferTest, public ::testing::WithParamInterface<bool>
{
protected:
    bool Fifo() const { return GetParam(); }
};

INSTANTIATE_TEST_SUITE_P(BothModes, LinkDiskTransferModeTest, ::testing::Bool(), link_test::ModeParamName);

TEST_P(LinkDiskTransferModeTest, AFatDiskArrivesWholeInHeaderMode)
{
    ZT_REQUIRE_TOOL("sfdisk");
    ZT_REQUIRE_TOOL("mkfs.fat");
    ZT_REQUIRE_TOOL("mcopy");
    const std::string source = MakeFatImage("source.img");
    const std::string want = RunCommand("mdir -i " + Quoted(source) + "@@1M ::/ 2>&1").output;
    // Makes sure the listing is a real one. An error text from mdir could turn out the same for
    // both images and make the later comparison worthless.
    ASSERT_NE(want.find("ONE"), std::string::npos) << want;
    const std::string target = MakeEmptyImage("target.img");
    const DiskRun run;
    const pid_t child = Spawn([&] { return ReceiveDiskInChild(Fifo(), target, run); });
    ASSERT_GT(child, 0);
    uint32_t crc = 0;
    const uint8_t flags = SendDisk(Fifo(), source, run, &crc);
    EXPECT_EQ(WaitChild(child), kChildOk);
    const SideResult received = LoadResult(target + ".result");
    EXPECT_EQ(flags, 0);
    EXPECT_EQ(received.flags, 0u);
    // The whole image counts as written, empty sectors included.
    EXPECT_EQ(received.bytesWritten, kImageBytes);
    EXPECT_EQ(RunCommand("cmp " + Quoted(source) + " " + Quoted(target)).exitCode, 0);
    EXPECT_EQ(RunCommand("mdir -i " + Quoted(target) + "@@1M ::/ 2>&1").output, want);
    // Reads the file back through the FAT of the target, which shows that the copy works as a file
    // system and is not just equal as bytes.
    EXPECT_EQ(RunCommand("mtype -i " + Quoted(target) + "@@1M ::/ONE.BIN 2>/dev/null").output,
              ReadFileBytes(m_folder + "ONE.BIN"));
    const uint32_t expected = BitwiseCrc(0x55AA55AA, ReadFileBytes(source));
    EXPECT_EQ(crc, expected);
    EXPECT_EQ(received.crc, expected);
}

TEST_P(LinkDiskTransferModeTest, TheSenderSkipsBlocksBeforeThePositionTheReceiverAsksFor)
{
    const std::string source = m_folder + "source.img";
    const std::string data = RandomBytes(size_t(kImageBytes), 31);
    WriteFileBytes(source, data);
    const std::string target = MakeEmptyImage("target.img");
    // The receiver wants sector 128 on: the first block (sectors 0..63) is
    // skipped without being sent, sectors 64..127 are never read.
    DiskRun run;
    run.receiverStart = 128;
    // The sender's total is 8 * 32768 = 262144 bytes and includes the block it skips. The
    // receiver's is one block less, 7 * 32768 = 229376 bytes or 448 sectors, so it fills sectors
    // 128 to 575.
    run.senderTotal = 8 * kLinkDiskBlockLimit;
    run.receiverTotal = run.senderTotal - kLinkDiskBlockLimit;
    const pid_t child = Spawn([&] { return ReceiveDiskInChild(Fifo(), target, run); });
    ASSERT_GT(child, 0);
    uint32_t crc = 0;
    const uint8_t flags = SendDisk(Fifo(), source, run, &crc);
    EXPECT_EQ(WaitChild(child), kChildOk);
    const SideResult received = LoadResult(target + ".result");
    EXPECT_EQ(flags, 0);
    EXPECT_EQ(received.flags, 0u);
    const std::string got = ReadFileBytes(target);
    ASSERT_EQ(got.size(), size_t(kImageBytes));
    const size_t start = 128 * 512;
    const size_t moved = size_t(run.receiverTotal);
    EXPECT_EQ(received.bytesWritten, moved);
    // The parts are compared inside EXPECT_TRUE because EXPECT_EQ would print up to megabytes of
    // binary data on a failure.
    EXPECT_TRUE(got.substr(0, start) == std::string(start, '\0')) << "nothing before the asked position";
    EXPECT_TRUE(got.substr(start, moved) == data.substr(start, moved));
    // The data ends at 65536 + 229376 = 294912 bytes. The zeros behind it show that the receiver
    // stopped at its total.
    EXPECT_TRUE(got.substr(start + moved) == std::string(got.size() - start - moved, '\0'));
    // Both CRCs cover what travelled, never the block that was skipped.
    EXPECT_EQ(received.crc, BitwiseCrc(0x55AA55AA, data.substr(start, moved)));
    EXPECT_EQ(crc, received.crc);
}

TEST_P(LinkDiskTransferModeTest, AnEndMarkStopsBothSidesWithFlag0x80)
{
    const std::string source = m_folder + "source.img";
    WriteFileBytes(source, RandomBytes(size_t(kImageBytes), 3));
    const std::string target = MakeEmptyImage("target.img");
    DiskRun run;
    // The sender's read position begins at kEndMarkSector, so both sides have to stop although
    // their totals still ask for 4 MiB.
    run.endMark = true;
    const pid_t child = Spawn([&] { return ReceiveDiskInChild(Fifo(), target, run); });
    ASSERT_GT(child, 0);
    uint32_t crc = 0;
    const uint8_t flags = SendDisk(Fifo(), source, run, &crc);
    EXPECT_EQ(WaitChild(child), kChildOk);
    const SideResult received = LoadResult(target + ".result");
    EXPECT_EQ(flags, kLinkRunEndMark);
    EXPECT_EQ(received.flags, uint32_t(kLinkRunEndMark));
    EXPECT_EQ(received.exitCode, 2u) << "the disk end state";
    EXPECT_EQ(received.bytesWritten, 0u);
    // The target must still be the zeros MakeEmptyImage gave it.
    EXPECT_EQ(RunCommand("cmp -s " + Quoted(target) + " /dev/zero -n " + std::to_string(kImageBytes)).exitCode, 0);
}

// ---- A frozen line ---------------------------------------------------------------------

// A time-out inside the transfer ends the run with flag 0x01 and the failure
// code 3 for the caller, whose exit it is; the transfer itself exits nothing.
TEST_P(LinkTransferModeTest, AFrozenSenderEndsTheReceiveInTheTimeoutPath)
{
    g_protocolLogOn = 1;
    const std::string source = m_folder + "source.bin";
    const size_t length = 3 * kBlock;
    WriteFileBytes(source, RandomBytes(length, 8));
    const pid_t child = Spawn([&]() -> int {
        if (!TakeSide(Fifo(), true))
            return kChildNoPort;
        const int fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
        Buffers buffers(kBlock);
        CCrc32 crc;
        CLinkTransfer transfer;
        transfer.Init(g_lptLink, 1, fd, true, &crc, buffers.ref, 12000, nullptr, false);
        transfer.Run(0, 0, length);
        ::pause();
        return kChildOk;
    });
    ASSERT_GT(child, 0);
    // The child has set its lines but waits in PartnerLinesSet until this process does the same,
    // so the fault is in place before the first byte. Index 4096 + 100 = 4196 lets one block and
    // 100 bytes of the next through. Both ends get it, and the receiver's few bytes do not come
    // near that index.
    platform::SimCableFaults faults;
    faults.freezeIndex = kBlock + 100;
    ASSERT_EQ(platform::SetSimCableFaults(g_cablePath, 0, faults), 0);
    ASSERT_EQ(platform::SetSimCableFaults(g_cablePath, 1, faults), 0);

    // Set after Spawn, so this process alone runs on the fast clock. A wait of about 30 s passes
    // here in about 2 s, while the sender still waits in real time and the receiver is the side
    // that times out.
    const platform::CScopedTimeSource fast(&kFastTime);
    ASSERT_TRUE(TakeSide(Fifo(), false));
    const std::string target = m_folder + "target.bin";
    const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    Buffers buffers(kBlock);
    CCrc32 crc;
    CLinkTransfer transfer;
    transfer.Init(g_lptLink, 0, fd, true, &crc, buffers.ref, 16000, nullptr, false);
    const uint8_t flags = transfer.Run(0, 0, length);
    ::close(fd);
    // After its run the sender stays in pause(), so it has to be ended; its result is not part of
    // the test.
    KillChild(child);

    EXPECT_EQ(flags & kLinkFlagShortTimeout, kLinkFlagShortTimeout);
    EXPECT_EQ(g_linkReceiverFailure, kLinkFailureShort);
    // The block that broke off is not counted, in line with the target file, which holds one
    // block.
    EXPECT_EQ(g_linkTransferCounters.blocksMoved, 1u);
    EXPECT_TRUE(g_exits.empty());
    // The FIFO receive logs its time-out; the byte-wide one has no line.
    const std::string log = console_test::ReadFile(m_folder + kProtocolLogName);
    // 3996 is the part still missing, 4096 - 100.
    const bool logged = log.find("ReceFifoBlock Timeout (30004ms)occured! Received=100 of 3996") != std::string::npos;
    EXPECT_EQ(logged, Fifo()) << log;
    EXPECT_EQ(log.find("#241") != std::string::npos, Fifo()) << log;
    // The block that arrived whole is stored; the broken one is not.
    EXPECT_EQ(ReadFileBytes(target), ReadFileBytes(source).substr(0, kBlock));
}

// ---- Edges without a partner -------------------------------------------------------------

TEST_F(LinkTransferTest, ATotalOfNothingCountsOneBlockReadAndSendsNothing)
{
    // No child was spawned, so PartnerLinesSet inside this call returns at once.
    ASSERT_TRUE(TakeSide(true, true));
    const std::string source = m_folder + "source.bin";
    WriteFileBytes(source, "abc");
    const int fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    Buffers buffers(kBlock);
    CCrc32 crc;
    CLinkTransfer transfer;
    transfer.Init(g_lptLink, 1, fd, true, &crc, buffers.ref, 12000, nullptr, false);
    const unsigned before = g_dataWrites;
    // Keeping direction and lines stops the run from turning the port round or ending the block on
    // the lines, for which no partner is there to answer.
    const uint8_t flags = transfer.Run(kLinkRunKeepDirection | kLinkRunKeepLines, 0, 0);
    EXPECT_EQ(flags, 0);
    // The reading step is entered once even for a total of 0, so the count is 1, although the file
    // offset checked below shows that no byte was taken.
    EXPECT_EQ(g_linkTransferCounters.blocksRead, 1u);
    EXPECT_EQ(g_linkTransferCounters.blocksMoved, 0u);
    EXPECT_EQ(g_dataWrites, before) << "no byte went on the cable";
    EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 0) << "the source was not read";
    // Init put the seed in, and with no data it has to stay as it is.
    EXPECT_EQ(crc.Value(), kLinkCrcSeed);
    ::close(fd);
}

TEST_F(LinkTransferTest, OnlyARealEndpointSeedsTheCrc)
{
    Buffers buffers(kBlock);
    struct SeedCase
    {
        int32_t endpoint;
        uint32_t expected;
    };
    const SeedCase cases[] = {
        {kLinkEndpointNull, 0x12345678},
        {kLinkEndpointDisk, kLinkCrcSeed},
        {kLinkEndpointMemFile, kLinkCrcSeed},
        {0, kLinkCrcSeed},
    };
    for (const SeedCase& c : cases) {
        // The start value differs from the seed, so it can be seen whether Init replaced it or
        // kept it. Endpoint 0 is an ordinary file descriptor and counts as real; nothing is read
        // from it here.
        CCrc32 crc(0x12345678);
        CLinkTransfer transfer;
        transfer.Init(g_lptLink, 1, c.endpoint, true, &crc, buffers.ref, 12000, nullptr, false);
        EXPECT_EQ(crc.Value(), c.expected) << c.endpoint;
    }
    // The null source leaves its buffer and the CRC alone.
    CCrc32 crc(0x12345678);
    CLinkTransfer transfer;
    transfer.Init(g_lptLink, 1, kLinkEndpointNull, true, &crc, buffers.ref, 12000, nullptr, false);
    CCount64 position;
    // The null source reports the full 100 bytes as read, so a run over it goes on as with real
    // data, while the 0xCC fill and the CRC stay as they were.
    EXPECT_EQ(transfer.ReadSourceBlock(1, buffers.first.data(), 100, &g_linkMemFile, position), 100);
    EXPECT_EQ(buffers.first[0], 0xCC);
    EXPECT_EQ(crc.Value(), 0x12345678u);
    EXPECT_EQ(g_lptLink.sourceStatus, 0);
}

TEST_F(LinkTransferTest, BlockLimitsFollowTheEndpointAndThePackedBound)
{
    struct LimitCase
    {
        uint16_t buffer;
        int32_t endpoint;
        bool header;
        uint16_t expected;  // 0: only the bound is checked
    };
    // A disk block is at most 0x8000 bytes and a whole number of sectors: a buffer of 1000 gives
    // 512. A file takes the whole buffer in plain mode. An expected 0 marks the case whose limit
    // depends on the packed bound.
    const LimitCase cases[] = {
        {0xFFFF, kLinkEndpointDisk, false, 0x8000}, {0xFFFF, 5, false, 0xFFFF},
        {0xFFFF, kLinkEndpointMemFile, false, 0xFFFF}, {61440, kLinkEndpointDisk, true, 0x8000},
        {4096, 5, false, 4096},  {4096, 5, true, 0},
        {1000, kLinkEndpointDisk, false, 512},
    };
    for (const LimitCase& c : cases) {
        const uint16_t block = LinkBlockLimit(c.buffer, c.endpoint, c.header);
        if (c.expected != 0) {
            EXPECT_EQ(block, c.expected) << c.buffer << " " << c.endpoint;
        } else {
            // Three conditions pin the limit down without repeating its formula: the block fits
            // with its tail, one 64 bytes larger would not, and more than half the buffer is used.
            EXPECT_GT(block, c.buffer / 2);
            EXPECT_LE(CompressBound(block) + kLinkBlockTail, c.buffer);
            EXPECT_GT(CompressBound(block + 64) + kLinkBlockTail, c.buffer);
        }
    }
    // A disk transfer on buffers of 0xFFFF moves blocks of 0x8000.
    std::vector<uint8_t> first(0xFFFF), second(0xFFFF);
    CCrc32 crc;
    CLinkTransfer transfer;
    transfer.Init(g_lptLink, 1, kLinkEndpointDisk, true, &crc, BlockRefEx(0xFFFF, first.data(), second.data()), 95001,
                  nullptr, false);
    // A total of 0 needs no disk object, so nullptr is enough here. The block size is read after
    // Run.
    EXPECT_EQ(transfer.Run(kLinkRunKeepDirection | kLinkRunKeepLines, 0, 0), 0);
    EXPECT_EQ(transfer.blockSize, 0x8000);
}

TEST_F(LinkTransferTest, TheMemoryFileGrowsAndReadsBackWhatWasWritten)
{
    CMemFile file;
    const std::string text = RandomBytes(1000, 4);
    EXPECT_TRUE(file.Write(text.data(), 600));
    // Goes on where the first write ended, at 600, without a seek between them.
    EXPECT_TRUE(file.Write(text.data() + 600, 400));
    EXPECT_EQ(file.Length(), 1000u);
    // Reading and writing share one position, which stands at 1000 after the writes. Without this
    // step the read would find nothing.
    file.SeekToBegin();
    std::string back(1200, '\0');
    // More is asked for than there is: the result is the 1000 bytes held, and the next read, now
    // at the end, gives 0.
    EXPECT_EQ(file.Read(&back[0], 1200), 1000u);
    EXPECT_EQ(back.substr(0, 1000), text);
    EXPECT_EQ(file.Read(&back[0], 10), 0u);
    // Takes the position back together with the length, so a later write starts at 0 again.
    file.Empty();
    EXPECT_EQ(file.Length(), 0u);
    EXPECT_EQ(file.Position(), 0u);
}

}  // namespace
