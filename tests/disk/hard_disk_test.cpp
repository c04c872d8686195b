// The current-disk object over sparse image files: addresses, block flags,
// reads and writes of every count, the retries sector by sector with the
// bad-sector list, the dirty scan, the write confirmation, failed writes, the
// run checksum, the other sector paths, the backup stamp and the write guard.
#include "engine/disk/disk_listing.h"
#include "engine/disk/disk_settings.h"
#include "engine/disk/disk_table.h"
#include "engine/disk/hard_disk.h"
#include "engine/disk/marker_sector.h"
#include "engine/disk/physical_drive.h"
#include "engine/disk/write_guard.h"
#include "engine/shell/console_input.h"
#include "engine/shell/console_window.h"
#include "engine/shell/message_box.h"
#include "engine/shell/message_catalogue.h"
#include "engine/shell/messages.h"
#include "engine/shell/msg_token.h"
#include "engine/shell/options.h"
#include "engine/shell/path_helpers.h"
#include "engine/shell/run_settings.h"
#include "engine/shell/text_view.h"
#include "platform/drives.h"
#include "platform/win_error.h"
#include "tests/disk/disk_console_fixture.h"
#include "tests/disk/disk_image_fixture.h"
#include "tests/shell/console_test_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace
{

using disk_test::Quoted;
using disk_test::ReadFileBytes;
using disk_test::RunCommand;

// ---- What the tests watch ---------------------------------------------------

using disk_test::CollectPrinted;
using disk_test::CountPrinted;
using disk_test::Formatted;
using disk_test::PrintedText;
using disk_test::s_printed;


// Faults the drives get when they are opened, by drive number.
struct DriveFaults
{
    // Logical block addresses whose reads fail. A request of several sectors fails as a whole when
    // one of these addresses lies in it, and that failure is what sends the disk object into its
    // retries sector by sector.
    std::vector<uint64_t> reads;
    std::vector<uint64_t> writes;
};
// Read by WrapDrive at the moment a drive is opened, so a test enters its faults before OpenDisks.
// An address added to this map after the drive is open has no effect; late faults go straight to
// the injector in s_injectors.
std::map<uint8_t, DriveFaults> s_faults;
// Borrowed pointers: the drive that was opened owns the injector, so an entry may be used only
// while that drive is alive. Opening the same drive number again overwrites the entry.
std::map<uint8_t, platform::CFaultInjectingDrive*> s_injectors;

// Installed as g_driveIoWrapper, so drives opened during a test get an injector around their real
// access. The caller owns the returned object, and the tests reach it through s_injectors to add
// faults or to count read calls.
std::unique_ptr<platform::IDriveIo> WrapDrive(uint8_t drive, platform::IDriveIo& opened)
{
    auto injector = std::make_unique<platform::CFaultInjectingDrive>(opened);
    // The index operator creates an empty entry for a drive without faults, so such a drive is
    // wrapped too and simply passes its requests on.
    for (uint64_t lba : s_faults[drive].reads)
        injector->FailReadOf(lba);
    for (uint64_t lba : s_faults[drive].writes)
        injector->FailWriteOf(lba);
    // The raw pointer has to be taken before the return, which moves the ownership out of this
    // function.
    s_injectors[drive] = injector.get();
    return injector;
}

// The boxes a person at the console answers: each kind is recognised on the
// screen, counted and answered.
struct BoxAnswers
{
    char abort = 'N';
    char dirtyScan = 'N';
    // AnswerBoxes takes the letter at the running box number. With "C" the first box is refused
    // and the second one, past the end of the string, gets 'O'; an empty string therefore confirms
    // from the first box on.
    std::string confirm;   // one letter per confirmation box; 'O' after the last
    unsigned abortBoxes = 0;
    unsigned dirtyScanBoxes = 0;
    unsigned confirmBoxes = 0;
    bool pushFWhenIdle = false;   // one 'F' at the first look without a box
};
BoxAnswers s_boxes;

// Idle hook of the memory console: it looks at the presented screen while the program waits for a
// key, and pushes one answer for the box it recognises. The branches exclude each other, so one
// look answers and counts at most one box.
void AnswerBoxes(platform::CMemoryConsoleBackend& backend)
{
    const platform::CConsoleScreen& screen = backend.Presented();
    if (console_test::ScreenHolds(screen, "Dirty-Scan aktivieren?")) {
        ++s_boxes.dirtyScanBoxes;
        backend.PushText(std::string(1, s_boxes.dirtyScan));
    } else if (console_test::ScreenHolds(screen, "Abort program?")) {
        ++s_boxes.abortBoxes;
        backend.PushText(std::string(1, s_boxes.abort));
    } else if (console_test::ScreenHolds(screen, "Urgent warning!")) {
        // The counter is raised after its old value is taken, so the first box uses letter 0 and
        // confirmBoxes is already 1 while that answer is on its way.
        const size_t index = s_boxes.confirmBoxes++;
        backend.PushText(std::string(1, index < s_boxes.confirm.size() ? s_boxes.confirm[index] : 'O'));
    } else if (s_boxes.pushFWhenIdle) {
        // Cleared before the key is pushed, which makes it a single key press: left set, the hook
        // would press F again at its next look, and the second press would switch fill mode back.
        s_boxes.pushFWhenIdle = false;
        backend.PushText("F");
    }
}

// The MSB-first CRC-32 of the polynomial 0x04C11DB7 without reflection or
// final inversion, bit by bit, to check the run checksum against.
uint32_t BitwiseCrc(uint32_t value, const std::string& bytes)
{
    // The value is carried in and out without any final step, so calls can be chained: the
    // checksum of A followed by B is the call for B started with the result for A. The fill mode
    // test relies on that.
    for (unsigned char byte : bytes) {
        // The byte enters at the top because the highest bit is processed first. Example with
        // value 0 and byte 0x01: this gives 0x01000000, seven shifts make it 0x80000000, and the
        // eighth shifts that bit out and leaves 0x04C11DB7.
        value ^= uint32_t(byte) << 24;
        for (int bit = 0; bit < 8; ++bit)
            value = (value & 0x80000000u) != 0 ? (value << 1) ^ 0x04C11DB7u : value << 1;
    }
    return value;
}

// The byte pattern of the test images: every sector differs.
uint8_t PatternByte(uint64_t sector, size_t offset)
{
    // Sector 0 begins with 1, sector 1 with 32. The term with the shift keeps sector 256 from
    // being a copy of sector 0, since 256 * 31 is 0 in a byte: it begins with 2. Neighbouring
    // bytes differ by 7, so a pattern sector can't be mistaken for one filled with a single value
    // such as 0x00, 0x01 or 0xCC.
    return uint8_t(sector * 31 + offset * 7 + (sector >> 8) + 1);
}

// Takes the sectors from the file itself and not through the disk object, so it serves as the
// independent side of a comparison. The whole file is loaded at each call, which suits small
// images only, and a range running past the end comes back shorter.
std::string Sectors(const std::string& image, uint64_t first, size_t count)
{
    return ReadFileBytes(image).substr(size_t(first) * 512, count * 512);
}

// An image file standing in for the image pseudo-disk's image set.
class CFakeImage : public IImageDisk
{
public:
    // Returns 0 for success and 1 for failure. A write (mode 1) is recorded but its data is
    // dropped; a read fills the buffer with a pattern that depends on the sector, so the checksum
    // tests have data to work on.
    int SectorIo(CHardDisk& disk, int mode, CCount64& sector, uint16_t count, uint8_t* buffer,
                 size_t bufferLength, uint32_t flags) override
    {
        (void)disk;
        (void)flags;
        EXPECT_GE(bufferLength, size_t(count) * 512);
        // Recorded before the failure switches are looked at, so failed calls count too. The test
        // of a damaged image uses this to show that one request leads to exactly one call.
        calls.push_back({mode, sector.Value(), count});
        if (mode == 1)
            return failWrites ? 1 : 0;
        // The buffer is left as it was on a failed read, so whatever a test finds changed in it
        // afterwards was put there by the disk object.
        if (failReads)
            return 1;
        for (size_t i = 0; i < size_t(count) * 512; ++i)
            buffer[i] = uint8_t(i * 3 + sector.Low());
        return 0;
    }
    uint8_t FlagBits() const override { return flagBits; }

    struct Call
    {
        int mode;
        uint64_t sector;
        uint16_t count;
    };
    std::vector<Call> calls;
    bool failWrites = false;
    bool failReads = false;
    uint8_t flagBits = 0;
};

class CHardDiskTest : public disk_test::CDiskImageTest
{
protected:
    // The base class comes first because it provides the image folder. After the console is open,
    // the engine's globals are put into a known state, since they outlive each test and an earlier
    // one may have changed them.
    void SetUp() override
    {
        CDiskImageTest::SetUp();
        console_test::ConsoleTestOptions options;
        options.fakeClock = true;
        // Without a person, an error box doesn't wait for a key, but its title can still be read
        // with LastMessageBoxTitle. Tests that need answers call WithPerson.
        options.interactive = false;
        options.folderPrefix = "zt_sectors_work";
        m_console.Open(options);
        s_printed.clear();
        SetProtocolLogSink(&CollectPrinted);
        ResetDiskRunSettings();
        // The order is fixed: list, job and question mode, then long file names. TearDown puts the
        // values back by the same indexes, so both places must change together.
        m_saved = {g_listMode, g_jobMode, g_questionMode, g_longFileNames};
        g_listMode = 0;
        g_jobMode = 0;
        g_questionMode = 3;
        g_longFileNames = 1;
        // The name works in reverse: 1 means fill mode is off, so a failed read is retried sector
        // by sector, and 0 means fill mode is on, so a failed request is handed back as zeros.
        g_noZeroFill = 1;
        g_dirtyScanSkip = 0;
        g_dirtyScanStep = 2;
        g_diskLinkFlags = 0;
        g_diskPathHooks = DiskPathHooks();
        s_faults.clear();
        s_injectors.clear();
        s_boxes = BoxAnswers();
        // Has to be in place before OpenDisks, otherwise the drives would be opened without
        // injectors and the faults of the test would never happen.
        g_driveIoWrapper = &WrapDrive;
        g_writeGuard.SetSources(WriteGuardSources());
        g_volumeLockedByRun = nullptr;
    }

    void TearDown() override
    {
        // The disk objects and target handles go first, while the table, the hooks and the image
        // files they work with still exist. The base class, which was set up first, is torn down
        // last.
        m_disk.reset();
        g_sourceDisk.reset();
        g_targetDisk.reset();
        g_targetHandles.Clear();
        g_driveIoWrapper = nullptr;
        g_diskTable.Reset(platform::DriveEnumeration());
        // Hooks set by the tests capture local variables by reference. Replacing them here keeps
        // the next test from calling into variables that no longer exist.
        g_diskPathHooks = DiskPathHooks();
        g_writeGuard.SetSources(WriteGuardSources());
        g_volumeLockedByRun = nullptr;
        SetProtocolLogSink(nullptr);
        g_listMode = m_saved[0];
        g_jobMode = m_saved[1];
        g_questionMode = m_saved[2];
        g_longFileNames = m_saved[3];
        g_noZeroFill = 1;
        g_dirtyScanSkip = 0;
        g_dirtyScanStep = 2;
        g_diskLinkFlags = 0;
        ResetDiskRunSettings();
        // The backend is checked because this also runs when the console could not be opened. The
        // hook is taken off before the console closes.
        if (m_console.Backend() != nullptr)
            m_console.Backend()->SetIdleHook(nullptr);
        m_console.Close();
        CDiskImageTest::TearDown();
    }

    // An image whose sectors carry PatternByte.
    std::string MakePatternImage(const std::string& name, uint64_t sectors)
    {
        const std::string path = m_folder + name;
        std::string bytes(size_t(sectors) * 512, '\0');
        for (uint64_t s = 0; s < sectors; ++s)
            for (size_t j = 0; j < 512; ++j)
                bytes[size_t(s) * 512 + j] = char(PatternByte(s, j));
        disk_test::WriteFileBytes(path, bytes);
        return path;
    }

    // A fresh disk table over the images and a disk object on it.
    void OpenDisks(const std::vector<std::string>& paths)
    {
        // The list is joined with colons, and the drive numbers follow its order: the first image
        // becomes 0x80, the next 0x81, and so on. The multi-target tests depend on this.
        std::string list;
        for (const std::string& path : paths)
            list += (list.empty() ? "" : ":") + path;
        g_diskTable.Reset(platform::EnumerateDrivesFromList(list));
        g_diskTable.EnsureScanned();
        // A new disk object for each call: counters, the pending confirmation and the selected
        // entry start afresh, even when a test opens several images in a loop.
        m_disk = std::make_unique<CHardDisk>();
    }

    // A person at the console who answers the boxes.
    void WithPerson()
    {
        // SetUp opens the console without a person, so it has to be reopened as interactive before
        // boxes wait for keys. The hook is set afterwards, on the backend that is then in use.
        ASSERT_EQ(m_console.ReopenConsole(true), 0);
        m_console.Backend()->SetIdleHook(&AnswerBoxes);
    }

    std::string WorkFile(const std::string& name) const { return m_console.Folder() + name; }

    // Reads into the front of the buffer, which grows when needed and never shrinks. Bytes behind
    // the request therefore keep their old content, and a second read overwrites the start of the
    // first.
    int Read(uint64_t sector, uint16_t count, std::vector<uint8_t>& buffer)
    {
        buffer.resize(std::max<size_t>(buffer.size(), size_t(count) * 512));
        CCount64 at(sector);
        // The record's length has 16 bits, and 128 sectors are 65,536 bytes: a plain cast would
        // turn that into 0. The length is capped at 0xFFFF instead, which the disk object accepts
        // for 128 sectors.
        const BlockRefEx ref(uint16_t(std::min<size_t>(buffer.size(), 0xFFFF)), buffer.data(), nullptr);
        return m_disk->ReadSectorsChecked(1, false, &at, count, ref, 0);
    }
    // The same path as Read with the write flag set. Unless a test has set the pending
    // confirmation to 0, the first write to an ordinary disk may bring up the confirmation box.
    int Write(uint64_t sector, uint16_t count, std::vector<uint8_t>& buffer)
    {
        buffer.resize(std::max<size_t>(buffer.size(), size_t(count) * 512));
        CCount64 at(sector);
        const BlockRefEx ref(uint16_t(std::min<size_t>(buffer.size(), 0xFFFF)), buffer.data(), nullptr);
        return m_disk->ReadSectorsChecked(2, true, &at, count, ref, 0);
    }

    // A table entry of another kind of disk (link partner, old CHS path).
    DiskTableEntry* AddEntry(uint8_t drive, uint16_t access)
    {
        // Needs a table filled by OpenDisks. The entry is made by hand, without a drive behind it,
        // so requests to it end in a hook or fail; the geometry and size are just plausible
        // values.
        DiskTableEntry* entry = g_diskTable.FirstFree();
        entry->driveNumber = drive;
        entry->accessFlags = access;
        entry->present = 1;
        entry->heads = 255;
        entry->sectorsPerTrack = 63;
        entry->totalSectors = 100000;
        return entry;
    }

    console_test::CConsoleTestEnvironment m_console;
    std::unique_ptr<CHardDisk> m_disk;
    std::array<uint8_t, 4> m_saved{};
};

// ---- Addresses and block flags ---------------------------------------------------

struct ChsCase
{
    uint16_t heads;
    uint16_t perTrack;
    uint32_t sector;   // 1-based
    // 0 when the address was converted, 1 when the sector number was refused. The expected address
    // is compared only in the first case.
    int result;
    unsigned cylinder, head, number;
};

TEST_F(CHardDiskTest, SectorToChs)
{
    OpenDisks({MakeImage("d.img", 16065 * 4)});
    m_disk->SelectDisk(0x80);
    // The results follow from the number less one. Sector 16066 with 255 heads and 63 per track:
    // 16065 / 16065 is cylinder 1 with nothing left, so head 0 and sector 1. The limit is the
    // fixed number 0xFC0000, not a cylinder of 1023: that sector still converts to cylinder 1028,
    // since 16515071 less 1028 * 16065 leaves 251, which is head 3 and sector 63.
    const ChsCase cases[] = {
        {255, 63, 1, 0, 0, 0, 1},
        {255, 63, 62, 0, 0, 0, 62},
        {255, 63, 63, 0, 0, 0, 63},         // a multiple of the track: its last sector
        {255, 63, 64, 0, 0, 1, 1},
        {255, 63, 126, 0, 0, 1, 63},
        {255, 63, 16065, 0, 0, 254, 63},    // the last sector of cylinder 0
        {255, 63, 16066, 0, 1, 0, 1},
        {255, 63, 32130, 0, 1, 254, 63},
        {255, 63, 0xFC0000, 0, 1028, 3, 63},
        {255, 63, 0xFC0001, 1, 0, 0, 0},    // beyond 1024 x 256 x 63
        {255, 63, 0xFFFFFFFF, 1, 0, 0, 0},
        {255, 63, 0, 1, 0, 0, 0},           // sector numbers begin at 1
        {16, 63, 1008, 0, 0, 15, 63},
        {16, 63, 1009, 0, 1, 0, 1},
        {16, 63, 2016, 0, 1, 15, 63},
        {0, 0, 5, 1, 0, 0, 0},              // an entry without geometry
    };
    DiskTableEntry* entry = m_disk->SelectedEntry();
    for (const ChsCase& c : cases) {
        // The geometry is changed directly in the selected entry, so one image serves the whole
        // table, including the entry with no geometry, where dividing by heads or track length
        // would be a division by zero.
        entry->heads = c.heads;
        entry->sectorsPerTrack = c.perTrack;
        CHardDisk::Chs address;
        // A value that none of the cases expects, so a conversion that reports success without
        // setting the cylinder is noticed.
        address.cylinder = 999;
        ASSERT_EQ(m_disk->SectorToChs(address, c.sector), c.result) << c.heads << "x" << c.perTrack << " " << c.sector;
        if (c.result == 0) {
            EXPECT_EQ(unsigned(address.cylinder), c.cylinder) << c.sector;
            EXPECT_EQ(unsigned(address.head), c.head) << c.sector;
            EXPECT_EQ(unsigned(address.sector), c.number) << c.sector;
        }
    }
}

struct FlagsCase
{
    uint32_t sectors;
    uint16_t bufferBytes;
    uint32_t blocks;
    // Ends early where walking down to 0 would take too long: the case with 0xFFFFFFFF blocks
    // checks only the first one.
    std::vector<uint8_t> flags;   // for left = blocks, blocks - 1, ..., 0
};

TEST_F(CHardDiskTest, BlocksAndTheirFlags)
{
    OpenDisks({MakeImage("d.img", 4096)});
    // A block is as many whole sectors as fit the buffer, and the number of blocks is rounded up:
    // 8192 bytes hold 16 sectors, so 17 sectors make 2 blocks. The flags tell the position in the
    // run: 0 for a single block, 0x20 for the first of several, 0x30 for one in between, 0x10 for
    // the last. Once the blocks are used up it is 0x30 as well.
    const FlagsCase cases[] = {
        {0, 8192, 0, {0}},
        {1, 8192, 1, {0, 0x30}},
        {16, 8192, 1, {0, 0x30}},
        {17, 8192, 2, {0x20, 0x10, 0x30}},
        {48, 8192, 3, {0x20, 0x30, 0x10, 0x30}},
        {112, 57344, 1, {0, 0x30}},
        {113, 57344, 2, {0x20, 0x10, 0x30}},
        {100, 511, 0, {0}},                     // no sector fits the buffer
        {0xFFFFFFFF, 512, 0xFFFFFFFF, {0x20}},  // the count does not overflow
    };
    for (bool write : {false, true}) {
        for (const FlagsCase& c : cases) {
            m_disk->BeginTransfer(c.sectors, write, c.bufferBytes, 1, 0x80);
            EXPECT_EQ(m_disk->RunLength(), c.sectors);
            // A reference to the disk object's own counter. The loop below counts it down, as the
            // code moving the blocks would, and TransferFlagsForBlock compares it with the number
            // of blocks set at the start.
            uint32_t& left = write ? m_disk->WriteBlocksLeft() : m_disk->ReadBlocksLeft();
            ASSERT_EQ(left, c.blocks) << c.sectors << " / " << c.bufferBytes;
            for (uint8_t expected : c.flags) {
                EXPECT_EQ(unsigned(m_disk->TransferFlagsForBlock(write)), unsigned(expected))
                    << c.sectors << " sectors, " << left << " left, write " << write;
                // The counter is unsigned, so going below 0 would wrap to the largest value and
                // look like a run that has just begun.
                if (left > 0)
                    --left;
            }
            // The other direction is not touched.
            EXPECT_EQ(unsigned(m_disk->TransferFlagsForBlock(!write)), 0u);
            // Ending a run clears what is left, even when blocks remain: in the last case
            // 0xFFFFFFFE are still open at this point. With nothing left from the run, the flags
            // are 0 again, not the 0x30 of a run that was used up.
            EXPECT_EQ(m_disk->EndTransfer(write), 120);
            EXPECT_EQ(left, 0u);
            EXPECT_EQ(unsigned(m_disk->TransferFlagsForBlock(write)), 0u);
        }
    }
}

TEST_F(CHardDiskTest, EndTransferAsksTheLinkWhenThereIsOne)
{
    OpenDisks({MakeImage("d.img", 4096)});
    bool sawWrite = false;
    // When this hook is set, its result is handed back unchanged in place of the 120 that
    // EndTransfer gives without a link. The block counter is cleared either way.
    g_diskPathHooks.linkEndTransfer = [&](CHardDisk& disk, bool write) {
        EXPECT_EQ(&disk, m_disk.get());
        sawWrite = write;
        return uint8_t(0xD2);
    };
    m_disk->BeginTransfer(40, true, 8192, 1, 0x80);
    EXPECT_EQ(m_disk->EndTransfer(true), 0xD2);
    EXPECT_TRUE(sawWrite);
    EXPECT_EQ(m_disk->WriteBlocksLeft(), 0u);
}

// ---- Counts --------------------------------------------------------------------

struct CountCase
{
    uint16_t count;
    size_t bufferLength;   // the record's length; 0 = the count's bytes (or the largest 16-bit value)
    int result;
};

// A refused count must leave the buffer alone. Of the two refusals, 129 sectors are more than one
// request may carry, and 2 sectors need 1024 bytes where the record offers only 512.
TEST_F(CHardDiskTest, ReadCounts)
{
    const std::string image = MakePatternImage("d.img", 400);
    OpenDisks({image});
    m_disk->SelectDisk(0x80);
    // The 128-sector case is the edge: its record says 65,535 bytes although 65,536 are moved, so
    // that largest length has to be taken as enough for 128 sectors. A strict comparison in bytes
    // would refuse it.
    const CountCase cases[] = {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {127, 0, 0}, {128, 0, 0}, {129, 0, 1}, {2, 512, 1}};
    for (const CountCase& c : cases) {
        // Larger than the biggest request and filled with 0xCC, so bytes written behind the end of
        // the data, or by a refused request, show up in the loop at the end.
        std::vector<uint8_t> buffer(129 * 512 + 512, 0xCC);
        const size_t length = c.bufferLength != 0 ? c.bufferLength : std::min<size_t>(size_t(c.count) * 512, 0xFFFF);
        CCount64 at(10);
        const BlockRefEx ref(uint16_t(length), buffer.data(), nullptr);
        ASSERT_EQ(m_disk->ReadSectorsChecked(3, false, &at, c.count, ref, 0), c.result) << c.count;
        const size_t moved = c.result == 0 ? size_t(c.count) * 512 : 0;
        EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + moved), Sectors(image, 10, moved / 512)) << c.count;
        for (size_t i = moved; i < buffer.size(); ++i)
            ASSERT_EQ(buffer[i], 0xCC) << "count " << c.count << " byte " << i;
    }

    // The 128-sector request byte for byte against dd.
    std::vector<uint8_t> buffer;
    ASSERT_EQ(Read(200, 128, buffer), 0);
    disk_test::WriteFileBytes(m_folder + "got.bin", std::string(buffer.begin(), buffer.begin() + 65536));
    ASSERT_EQ(RunCommand("dd if=" + Quoted(image) + " of=" + Quoted(m_folder + "want.bin") +
                         " bs=512 skip=200 count=128 2>/dev/null")
                  .exitCode,
              0);
    EXPECT_EQ(RunCommand("cmp " + Quoted(m_folder + "got.bin") + " " + Quoted(m_folder + "want.bin")).exitCode, 0);
    EXPECT_EQ(ReadFileBytes(m_folder + "got.bin").size(), 65536u);
}

TEST_F(CHardDiskTest, WriteCounts)
{
    const std::string image = MakePatternImage("d.img", 400);
    OpenDisks({image});
    m_disk->SelectDisk(0x80);
    // Marks the confirmation as already given, so the writes go through without a box.
    m_disk->SetWriteConfirmationPending(0);
    const CountCase cases[] = {{0, 0, 0}, {1, 0, 0}, {128, 0, 0}, {129, 0, 1}};
    // Moves on by 130 after each case, so the cases write at 5, 135, 265 and 395 and don't
    // overlap. The last one is the refused count and changes nothing.
    uint64_t sector = 5;
    for (const CountCase& c : cases) {
        const std::string before = ReadFileBytes(image);
        std::vector<uint8_t> data(129 * 512);
        for (size_t i = 0; i < data.size(); ++i)
            data[i] = uint8_t(0xA0 ^ (i % 251) ^ c.count);
        // The data depends on the count, so the content left by one case can't pass for that of
        // another.
        ASSERT_EQ(Write(sector, c.count, data), c.result) << c.count;
        std::string expected = before;
        if (c.result == 0)
            expected.replace(size_t(sector) * 512, size_t(c.count) * 512,
                             std::string(data.begin(), data.begin() + size_t(c.count) * 512));
        // The whole image is compared, which also catches a write that lands beside its range.
        // Comparing inside EXPECT_TRUE keeps a mismatch from printing 200 KB of binary data.
        EXPECT_TRUE(ReadFileBytes(image) == expected) << "count " << c.count;
        sector += 130;
    }
    // 65,536 bytes written at 135 are on the disk as dd reads them.
    std::vector<uint8_t> data(128 * 512);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = uint8_t(i * 13 + 7);
    disk_test::WriteFileBytes(m_folder + "sent.bin", std::string(data.begin(), data.end()));
    ASSERT_EQ(Write(135, 128, data), 0);
    m_disk.reset();   // the drive is finished and closed
    ASSERT_EQ(RunCommand("dd if=" + Quoted(image) + " of=" + Quoted(m_folder + "disk.bin") +
                         " bs=512 skip=135 count=128 2>/dev/null")
                  .exitCode,
              0);
    EXPECT_EQ(RunCommand("cmp " + Quoted(m_folder + "sent.bin") + " " + Quoted(m_folder + "disk.bin")).exitCode, 0);
}

// ---- Read errors ----------------------------------------------------------------

TEST_F(CHardDiskTest, BadSectorIsRetriedFilledAndListed)
{
    const std::string image = MakePatternImage("d.img", 64);
    s_faults[0x80].reads = {2};
    OpenDisks({image});
    m_disk->SelectDisk(0x80);
    std::vector<uint8_t> buffer(8 * 512, 0xCC);
    // The eight-sector request fails because of sector 2 and is then read one sector at a time.
    // The good sectors arrive with their data, the bad one is filled with 0x01, and the request
    // counts as successful.
    ASSERT_EQ(Read(0, 8, buffer), 0);

    for (uint64_t s = 0; s < 8; ++s) {
        const std::string got(buffer.begin() + long(s) * 512, buffer.begin() + long(s + 1) * 512);
        if (s == 2)
            EXPECT_EQ(got, std::string(512, '\x01'));
        else
            EXPECT_EQ(got, Sectors(image, s, 1)) << "sector " << s;
    }
    disk_test::WriteFileBytes(m_folder + "expected.txt", "00000002\r\n");
    EXPECT_EQ(RunCommand("cmp " + Quoted(WorkFile("BadSecs.txt")) + " " + Quoted(m_folder + "expected.txt")).exitCode,
              0);
    // Counts failed requests, not sectors: the retries belong to the one request.
    EXPECT_EQ(m_disk->ErrorCounter(), 1u);
    // Stands at 2 after a single bad sector, so it must not be read as the number of lines in the
    // list.
    EXPECT_EQ(m_disk->BadSectorCount(), 2u);
    // The question of the first error names the request.
    EXPECT_EQ(LastMessageBoxTitle(), "(Hard Disk-0x80/1-LBA:0) INT13_EXT read access error!!");
    // The status: standard mode and the request's sector.
    EXPECT_EQ(console_test::RowText(platform::CConsole::Instance().Screen(), 44 + 5, 70, 3), "S 0");

    // A second bad sector later is appended, the list stays open.
    s_injectors[0x80]->FailReadOf(40);
    // Sector 40 is 0x28 in the list, which uses eight hexadecimal digits and CRLF. The status
    // shows where the request began, 36 or 0x24, and not the bad sector itself.
    ASSERT_EQ(Read(36, 8, buffer), 0);
    EXPECT_EQ(ReadFileBytes(WorkFile("BadSecs.txt")), "00000002\r\n00000028\r\n");
    EXPECT_EQ(m_disk->ErrorCounter(), 2u);
    EXPECT_EQ(console_test::RowText(platform::CConsole::Instance().Screen(), 49, 70, 4), "S 24");
}

TEST_F(CHardDiskTest, BadSectorListIsNeverFollowedThroughALink)
{
    const std::string image = MakePatternImage("d.img", 64);
    s_faults[0x80].reads = {3};
    disk_test::WriteFileBytes(m_folder + "victim.txt", "keep");
    // The link sits where the list would be created, so opening the list by following it would
    // write into the victim file. The refusal surfaces as ELOOP, the error for a symbolic link
    // that must not be followed.
    ASSERT_EQ(::symlink((m_folder + "victim.txt").c_str(), WorkFile("BadSecs.txt").c_str()), 0);
    OpenDisks({image});
    m_disk->SelectDisk(0x80);
    std::vector<uint8_t> buffer;
    ASSERT_EQ(Read(3, 1, buffer), 0);
    EXPECT_EQ(ReadFileBytes(m_folder + "victim.txt"), "keep");
    const uint32_t code = MapErrnoToWinError(ELOOP);
    EXPECT_EQ(CountPrinted(Formatted(kMsgBadSectorListNotCreated, WorkFile("BadSecs.txt"), code, WinErrorText(code)),
                           kAttrError),
              1u);
    // A list that can't be created doesn't change the outcome of the read: the sector is still
    // filled and the request still succeeds.
    EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + 512), std::string(512, '\x01'));
}

// Thirty bad sectors read one at a time: the question comes at the eighth.
struct DirtyScanCase
{
    char answer;
    unsigned listed;                // lines in BadSecs.txt
    // Starts with request 8, so index 0 belongs to it. With Yes the step is 2 after request 8, 4
    // after requests 9 to 11, 8 after 12 to 18, and 16 from 19 on; with No it stays at 2.
    std::vector<uint32_t> steps;    // the step after requests 8, 9, ...
};

TEST_F(CHardDiskTest, DirtyScanAskedOnceAtTheEighthBadSector)
{
    const DirtyScanCase cases[] = {
        {'Y', 7, {2, 4, 4, 4, 8, 8, 8, 8, 8, 8, 8, 16, 16}},
        {'N', 30, {2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2}},
    };
    for (const DirtyScanCase& c : cases) {
        SCOPED_TRACE(std::string("answer ") + c.answer);
        const std::string image = MakePatternImage(std::string("d") + c.answer + ".img", 64);
        // The fault map, the bad-sector list and the dirty-scan globals outlive a pass of the
        // loop, so they are set back here and below. Otherwise the second case would begin in the
        // state the Yes answer left.
        s_faults.clear();
        for (uint64_t s = 10; s < 40; ++s)
            s_faults[0x80].reads.push_back(s);
        ::unlink(WorkFile("BadSecs.txt").c_str());
        OpenDisks({image});
        WithPerson();
        s_boxes = BoxAnswers();
        s_boxes.dirtyScan = c.answer;
        g_noZeroFill = 1;
        g_dirtyScanSkip = 0;
        g_dirtyScanStep = 2;
        m_disk->SelectDisk(0x80);

        // Request 1 reads sector 10 and request 30 reads sector 39, each of them bad, so the
        // request number is also the number of bad sectors met so far.
        for (unsigned request = 1; request <= 30; ++request) {
            std::vector<uint8_t> buffer(512, 0xCC);
            ASSERT_EQ(Read(9 + request, 1, buffer), 0) << request;
            EXPECT_EQ(s_boxes.dirtyScanBoxes, request < 8 ? 0u : 1u) << "request " << request;
            // With Yes, the eighth sector already comes back as zeros and is missing from the
            // list, which holds 7 lines. With No, the retries go on and each of the 30 sectors is
            // filled with 0x01 and listed.
            const bool filled = c.answer == 'Y' && request >= 8;
            EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + 512), std::string(512, filled ? '\0' : '\x01'))
                << "request " << request;
            if (request >= 8 && request - 8 < c.steps.size()) {
                EXPECT_EQ(g_dirtyScanStep, c.steps[request - 8]) << "request " << request;
                // After Yes the number of requests to skip equals the current step; after No
                // nothing is skipped.
                EXPECT_EQ(g_dirtyScanSkip, c.answer == 'Y' ? c.steps[request - 8] : 0u) << "request " << request;
            }
        }
        // The abort question belongs to the first error of the run, so the other 29 failures don't
        // repeat it.
        EXPECT_EQ(s_boxes.abortBoxes, 1u);
        EXPECT_EQ(unsigned(g_noZeroFill), c.answer == 'Y' ? 0u : 1u);
        std::string expected;
        // The bad sectors begin at 10, so line k reads 10 + k: the first is 0000000A.
        for (unsigned k = 0; k < c.listed; ++k) {
            char line[16];
            std::snprintf(line, sizeof line, "%08X\r\n", 10 + k);
            expected += line;
        }
        EXPECT_EQ(ReadFileBytes(WorkFile("BadSecs.txt")), expected);
        m_disk.reset();
    }
}

// A request of several sectors with the eighth bad one among them: Yes ends
// the retries, and what was not read is cleared, never left from before.
TEST_F(CHardDiskTest, DirtyScanDuringRetriesEndsThem)
{
    const std::string image = MakePatternImage("d.img", 64);
    // Nine bad sectors, of which the eighth is number 10. Sector 12 is also bad but is never
    // tried, because the answer Yes ends the retries before it.
    for (uint64_t s : {1, 2, 3, 4, 5, 6, 8, 10, 12})
        s_faults[0x80].reads.push_back(s);
    OpenDisks({image});
    WithPerson();
    s_boxes.dirtyScan = 'Y';
    m_disk->SelectDisk(0x80);
    std::vector<uint8_t> buffer(16 * 512, 0xCC);
    ASSERT_EQ(Read(0, 16, buffer), 0);
    EXPECT_EQ(s_boxes.dirtyScanBoxes, 1u);
    // Sectors 1-6 and 8 are listed; the eighth bad one (10) asks the
    // question, and the retries end there.
    EXPECT_EQ(ReadFileBytes(WorkFile("BadSecs.txt")),
              "00000001\r\n00000002\r\n00000003\r\n00000004\r\n00000005\r\n00000006\r\n00000008\r\n0000000A\r\n");
    // Three kinds of content in one request: data for the good sectors tried before the question,
    // 0x01 for the bad ones up to and including 10, which is listed as well, and zeros from 11 on,
    // though most of those could have been read.
    for (uint64_t s = 0; s < 16; ++s) {
        const std::string got(buffer.begin() + long(s) * 512, buffer.begin() + long(s + 1) * 512);
        std::string expected;
        if (s == 0 || s == 7 || s == 9)
            expected = Sectors(image, s, 1);
        else if (s <= 10)
            expected = std::string(512, '\x01');
        else
            expected = std::string(512, '\0');
        EXPECT_EQ(got, expected) << "sector " << s;
    }
    EXPECT_EQ(m_disk->ErrorCounter(), 1u);
    // The first skip is as long as the step SetUp chose; the step grows only with further
    // failures.
    EXPECT_EQ(g_dirtyScanSkip, 2u);
    EXPECT_EQ(unsigned(g_noZeroFill), 0u);
}

// The F key during the retries switches fill mode on and ends them.
TEST_F(CHardDiskTest, FKeyDuringRetriesEndsThem)
{
    const std::string image = MakePatternImage("d.img", 64);
    s_faults[0x80].reads = {1, 5};
    OpenDisks({image});
    WithPerson();
    // The abort box of the first error is answered first. The hook finds no box at its next look
    // and presses F, which the retries notice before sector 1 is filled or listed.
    s_boxes.pushFWhenIdle = true;
    m_disk->SelectDisk(0x80);
    std::vector<uint8_t> buffer(8 * 512, 0xCC);
    ASSERT_EQ(Read(0, 8, buffer), 0);
    EXPECT_EQ(s_boxes.abortBoxes, 1u);
    EXPECT_EQ(unsigned(g_noZeroFill), 0u);
    EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + 512), Sectors(image, 0, 1));
    // Sector 0 had been read before the key was seen and keeps its data. From the bad sector on,
    // the rest of the request is cleared, including sectors that are readable.
    EXPECT_EQ(std::string(buffer.begin() + 512, buffer.end()), std::string(7 * 512, '\0'));
    EXPECT_EQ(m_disk->BadSectorCount(), 0u);

    // In fill mode a failed request is cleared at once, and F goes back.
    std::vector<uint8_t> again(8 * 512, 0xCC);
    s_boxes.pushFWhenIdle = true;
    ASSERT_EQ(Read(0, 8, again), 0);
    // Sector 0 is zero too this time: in fill mode a failed request isn't retried, so its good
    // sectors are given up with the bad ones. Turning the mode off by F takes effect for the next
    // request.
    EXPECT_EQ(std::string(again.begin(), again.end()), std::string(8 * 512, '\0'));
    EXPECT_EQ(unsigned(g_noZeroFill), 1u);
    EXPECT_EQ(console_test::RowText(platform::CConsole::Instance().Screen(), 49, 70, 3), "F 0");
}

TEST_F(CHardDiskTest, ToggleZeroFillOnKey)
{
    OpenDisks({MakeImage("d.img", 64)});
    WithPerson();
    // The person's hook is taken away so the keys pushed by the cases are the only input.
    m_console.Backend()->SetIdleHook(nullptr);
    struct Case
    {
        const char* key;
        uint8_t before;
        bool result;
        uint8_t after;
        bool stillPending;
    };
    // The result is true only when the key has just switched fill mode on, which is the signal to
    // end the retries; switching it off gives false although the key was used. A key other than F
    // is left pending for whoever waits for it.
    const Case cases[] = {{"F", 1, true, 0, false}, {"F", 0, false, 1, false}, {"f", 1, true, 0, false},
                          {"X", 1, false, 1, true}, {"", 1, false, 1, false}};
    for (const Case& c : cases) {
        // The X of one case is still pending when the next begins, so both the engine's input and
        // the backend's queue are emptied first.
        g_consoleInput.Reset();
        m_console.Backend()->FlushInput();
        m_console.Backend()->PushText(c.key);
        g_noZeroFill = c.before;
        EXPECT_EQ(ToggleZeroFillOnKey(), c.result) << c.key;
        EXPECT_EQ(unsigned(g_noZeroFill), unsigned(c.after)) << c.key;
        EXPECT_EQ(g_consoleInput.IsKeyPending(), c.stillPending) << c.key;
    }
    g_noZeroFill = 1;
}

// ---- Write errors -----------------------------------------------------------------

TEST_F(CHardDiskTest, FailedWriteAfterAReadErrorIsCountedAndShown)
{
    const std::string image = MakePatternImage("d.img", 64);
    s_faults[0x80].reads = {1};
    s_faults[0x80].writes = {5};
    OpenDisks({image});
    m_disk->SelectDisk(0x80);
    m_disk->SetWriteConfirmationPending(0);
    std::vector<uint8_t> buffer;
    // This failed read raises the error counter to 1, which uses up the question for the first
    // error. The failed writes below are therefore only printed and counted.
    ASSERT_EQ(Read(1, 1, buffer), 0);
    ASSERT_EQ(m_disk->ErrorCounter(), 1u);
    const std::string readBox = LastMessageBoxTitle();

    const std::string before = ReadFileBytes(image);
    std::vector<uint8_t> data(2 * 512, 0x5A);
    for (int i = 1; i <= 2; ++i) {
        // Sector 5 fails, and the request covers 4 and 5. It is counted as one failed write, not
        // two, and reported once for each request.
        EXPECT_EQ(Write(4, 2, data), 0);   // counted as done: the run goes on
        EXPECT_EQ(m_disk->FailedWrites(), uint32_t(i));
        EXPECT_EQ(CountPrinted("(Hard Disk-0x80/1-LBA:4) INT13_EXT write access error!!\n", kAttrError), size_t(i));
        EXPECT_EQ(CountPrinted(Formatted(kMsgWriteFailedCounted, 2u, kWinErrorIoDevice, WinErrorText(kWinErrorIoDevice)),
                               kAttrError),
                  size_t(i));
    }
    // No question after a read error, and nothing written.
    EXPECT_EQ(LastMessageBoxTitle(), readBox);
    // Sector 4 has no fault of its own but isn't written either: the request is failed as a whole
    // and writes aren't retried sector by sector.
    EXPECT_TRUE(ReadFileBytes(image) == before);
}

struct AbortCase
{
    char answer;
    int result;
    uint32_t failedWrites;
    uint8_t stopped;
};

TEST_F(CHardDiskTest, FirstFailedWriteAsksWhetherToAbort)
{
    // The answer decides between two outcomes: No counts the write as failed and lets the run go
    // on with result 0; Yes returns 1, stops the disk and raises the abort flag, but doesn't count
    // the write.
    const AbortCase cases[] = {{'N', 0, 1, 0}, {'Y', 1, 0, 1}};
    for (const AbortCase& c : cases) {
        SCOPED_TRACE(std::string("answer ") + c.answer);
        const std::string image = MakePatternImage(std::string("w") + c.answer + ".img", 64);
        s_faults.clear();
        s_faults[0x80].writes = {7};
        OpenDisks({image});
        WithPerson();
        s_boxes = BoxAnswers();
        s_boxes.abort = c.answer;
        g_diskLinkFlags = 0;
        m_disk->SelectDisk(0x80);
        m_disk->SetWriteConfirmationPending(0);
        std::vector<uint8_t> data(512, 0x77);
        EXPECT_EQ(Write(7, 1, data), c.result);
        EXPECT_EQ(s_boxes.abortBoxes, 1u);
        EXPECT_EQ(LastMessageBoxTitle(), "(Hard Disk-0x80/1-LBA:7) INT13_EXT write access error!!");
        EXPECT_EQ(m_disk->FailedWrites(), c.failedWrites);
        EXPECT_EQ(unsigned(m_disk->SelectedEntry()->stopped), unsigned(c.stopped));
        EXPECT_EQ(unsigned(g_diskLinkFlags), c.stopped != 0 ? unsigned(kLinkFlagAbort) : 0u);
        // A stopped disk refuses everything at once, without touching the drive.
        const unsigned reads = s_injectors[0x80]->ReadCalls();
        std::vector<uint8_t> buffer;
        EXPECT_EQ(Read(0, 1, buffer), c.stopped != 0 ? 1 : 0);
        // The injector's call counter proves that the refusal comes before any access. With No the
        // same read succeeds and costs exactly one call.
        EXPECT_EQ(s_injectors[0x80]->ReadCalls() - reads, c.stopped != 0 ? 0u : 1u);
        m_disk.reset();
    }
}

// ---- The write confirmation ---------------------------------------------------------

TEST_F(CHardDiskTest, RefusedConfirmationStaysPending)
{
    const std::string image = MakePatternImage("d.img", 64);
    OpenDisks({image});
    WithPerson();
    // More refusals than a byte can count. If each refusal lowered the pending value, 0xFF would
    // reach 0 after 255 of them and the next write would go through without a question.
    s_boxes.confirm = std::string(300, 'C');
    m_disk->SelectDisk(0x80);
    ASSERT_EQ(unsigned(m_disk->WriteConfirmationPending()), 0xFFu);
    const std::string before = ReadFileBytes(image);
    std::vector<uint8_t> data(512, 0x3C);
    for (unsigned i = 1; i <= 300; ++i) {
        // A refusal raises the abort flag, so it is cleared before each write to see it raised
        // anew.
        g_diskLinkFlags = 0;
        ASSERT_EQ(Write(3, 1, data), kSectorsRefused) << i;
        ASSERT_EQ(s_boxes.confirmBoxes, i);
        ASSERT_EQ(unsigned(g_diskLinkFlags), unsigned(kLinkFlagAbort));
        ASSERT_EQ(unsigned(m_disk->WriteConfirmationPending()), 0xFFu) << i;
    }
    EXPECT_TRUE(ReadFileBytes(image) == before);
    EXPECT_EQ(LastMessageBoxTitle(), "Zantorium - Urgent warning!");
    // Only the first 56 characters are compared, which is exactly the question with the disk, its
    // size and the sector. An image of 64 sectors is 32 KB and shows as 0 GB.
    EXPECT_EQ(LastMessageBoxText().substr(0, 56), "Proceed writing to hard disk#0(0 GB-HD#80 / sector: 3 )?");

    // The 301st is confirmed: written, and no more questions.
    g_diskLinkFlags = 0;
    // Box number 301 has index 300, past the end of the refusals, so it is answered with 'O'. The
    // confirmation holds for the disk and not for a sector: writing sector 4 next asks nothing.
    ASSERT_EQ(Write(3, 1, data), 0);
    EXPECT_EQ(s_boxes.confirmBoxes, 301u);
    EXPECT_EQ(unsigned(m_disk->WriteConfirmationPending()), 0u);
    EXPECT_EQ(unsigned(g_diskLinkFlags), 0u);
    ASSERT_EQ(Write(4, 1, data), 0);
    EXPECT_EQ(s_boxes.confirmBoxes, 301u);
    EXPECT_EQ(Sectors(image, 3, 2), std::string(1024, '\x3C'));
}

TEST_F(CHardDiskTest, RefusalReachesTheLinkFlags)
{
    OpenDisks({MakePatternImage("d.img", 64)});
    WithPerson();
    s_boxes.confirm = "C";
    uint8_t bits = 0;
    // With this hook set, the abort flag goes through it and g_diskLinkFlags stays untouched, so
    // the flag arrives in one place or the other.
    g_diskPathHooks.setLinkFlags = [&bits](uint8_t set) { bits |= set; };
    m_disk->SelectDisk(0x80);
    std::vector<uint8_t> data(512, 1);
    EXPECT_EQ(Write(0, 1, data), kSectorsRefused);
    EXPECT_EQ(unsigned(bits), unsigned(kLinkFlagAbort));
    EXPECT_EQ(unsigned(g_diskLinkFlags), 0u);
}

struct NoQuestionCase
{
    const char* name;
    uint8_t questionMode;
    uint8_t longFileNames;
    bool scanOnly;
    bool written;
};

TEST_F(CHardDiskTest, WritesWithoutAQuestion)
{
    // The first three cases write without a box and also clear the pending confirmation. In
    // scan-only mode the write reports success without touching the disk, and the confirmation
    // stays pending for a later real write.
    const NoQuestionCase cases[] = {
        {"job without questions", 1, 1, false, true},
        {"NOUSERINPUT state 0", 0, 1, false, true},
        {"no long file names", 3, 0, false, true},
        {"scan-only mode skips the write", 3, 1, true, false},
    };
    for (const NoQuestionCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string image = MakePatternImage("q" + std::to_string(&c - cases) + ".img", 64);
        OpenDisks({image});
        WithPerson();
        s_boxes = BoxAnswers();
        g_questionMode = c.questionMode;
        g_longFileNames = c.longFileNames;
        g_diskRun.scanOnly = c.scanOnly;
        m_disk->SelectDisk(0x80);
        std::vector<uint8_t> data(512, 0x99);
        EXPECT_EQ(Write(9, 1, data), 0);
        EXPECT_EQ(s_boxes.confirmBoxes, 0u);
        EXPECT_EQ(Sectors(image, 9, 1) == std::string(512, '\x99'), c.written);
        EXPECT_EQ(unsigned(m_disk->WriteConfirmationPending()), c.scanOnly ? 0xFFu : 0u);
        // The disk object is closed before the globals go back, so the settings of one case don't
        // reach the next.
        m_disk.reset();
        g_diskRun.scanOnly = false;
        g_questionMode = 3;
        g_longFileNames = 1;
    }
}

// ---- The run checksum --------------------------------------------------------------

TEST_F(CHardDiskTest, RunChecksumOverTheDataRead)
{
    const std::string image = MakePatternImage("d.img", 200);
    OpenDisks({image});
    // The fourth argument switches the checksum on, and starting a run sets it to the seed. The 40
    // sectors then arrive in blocks of 16, 16 and 8, and the result must equal one pass over all
    // of them.
    m_disk->BeginTransfer(40, false, 8192, 1, 0x80);
    EXPECT_EQ(m_disk->RunChecksum().Value(), kRunChecksumSeed);
    std::vector<uint8_t> buffer;
    ASSERT_EQ(Read(0, 16, buffer), 0);
    ASSERT_EQ(Read(16, 16, buffer), 0);
    ASSERT_EQ(Read(32, 8, buffer), 0);
    EXPECT_EQ(m_disk->RunChecksum().Value(), BitwiseCrc(0x55AA55AA, Sectors(image, 0, 40)));

    // The largest request: all of its 65,536 bytes count.
    m_disk->BeginTransfer(128, false, 0xFFFF, 1, 0x80);
    // The record says 65,535 bytes for this request; a checksum fed with that length would miss
    // the last byte.
    ASSERT_EQ(Read(50, 128, buffer), 0);
    EXPECT_EQ(m_disk->RunChecksum().Value(), BitwiseCrc(0x55AA55AA, Sectors(image, 50, 128)));

    // Off: nothing is added.
    m_disk->BeginTransfer(8, false, 8192, 0, 0x80);
    ASSERT_EQ(Read(0, 8, buffer), 0);
    EXPECT_EQ(m_disk->RunChecksum().Value(), kRunChecksumSeed);

    // Another checksum in use gets the data instead.
    m_disk->BeginTransfer(8, false, 8192, 1, 0x80);
    // Started from a different seed to tell the two apart. While it is active the run's own
    // checksum must stay at its seed, as data is added to one of them only.
    CCrc32 other(0x12345678);
    m_disk->SetActiveChecksum(&other);
    ASSERT_EQ(Read(100, 8, buffer), 0);
    EXPECT_EQ(other.Value(), BitwiseCrc(0x12345678, Sectors(image, 100, 8)));
    EXPECT_EQ(m_disk->RunChecksum().Value(), kRunChecksumSeed);
    // The pointer refers to a local variable, and the next step needs the run's own checksum
    // again.
    m_disk->SetActiveChecksum(&m_disk->RunChecksum());

    // Written data counts as well.
    m_disk->SetWriteConfirmationPending(0);
    m_disk->BeginTransfer(2, true, 8192, 1, 0x80);
    std::vector<uint8_t> data(1024, 0x42);
    ASSERT_EQ(Write(150, 2, data), 0);
    EXPECT_EQ(m_disk->RunChecksum().Value(), BitwiseCrc(0x55AA55AA, std::string(1024, '\x42')));
}

// A block read in fill mode is part of the run as the caller got it (cleared).
TEST_F(CHardDiskTest, RunChecksumCoversBlocksReadInFillMode)
{
    const std::string image = MakePatternImage("d.img", 64);
    s_faults[0x80].reads = {9};
    OpenDisks({image});
    // Fill mode is on before the first read, so the block with bad sector 9 is cleared at once
    // instead of being retried.
    g_noZeroFill = 0;
    m_disk->BeginTransfer(16, false, 8192, 1, 0x80);
    std::vector<uint8_t> buffer(16 * 512, 0xCC);
    ASSERT_EQ(Read(0, 8, buffer), 0);
    ASSERT_EQ(Read(8, 8, buffer), 0);
    // Read always stores at the front of the buffer, so this is the second block, sectors 8 to 15,
    // and not the first.
    EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + 8 * 512), std::string(8 * 512, '\0'));
    // The inner call covers the good block, the outer one carries on over eight sectors of zeros.
    // Leaving the failed block out would give a different value and no longer match the data the
    // caller holds.
    EXPECT_EQ(m_disk->RunChecksum().Value(),
              BitwiseCrc(BitwiseCrc(0x55AA55AA, Sectors(image, 0, 8)), std::string(8 * 512, '\0')));
    EXPECT_EQ(m_disk->BadSectorCount(), 0u);
}

// ---- The other paths ----------------------------------------------------------------

TEST_F(CHardDiskTest, ImagePseudoDisk)
{
    OpenDisks({MakeImage("d.img", 64)});
    m_disk->SelectDisk(kImageDrive);
    EXPECT_EQ(unsigned(m_disk->GetImageFlags()), 0u);
    auto image = std::make_unique<CFakeImage>();
    // Ownership goes to the disk object with SetImage, so this pointer is good until the image is
    // replaced by null near the end.
    CFakeImage* fake = image.get();
    fake->flagBits = 0xFF;
    m_disk->SetImage(std::move(image));
    // The object's two top bits are passed on and bit 0 is set to say that an image is there: 0xFF
    // gives 0xC1, 0x3F gives 1 and 0x40 gives 0x41. Without an image the result is 0.
    EXPECT_EQ(unsigned(m_disk->GetImageFlags()), 0xC1u);
    fake->flagBits = 0x3F;
    EXPECT_EQ(unsigned(m_disk->GetImageFlags()), 1u);
    fake->flagBits = 0x40;
    EXPECT_EQ(unsigned(m_disk->GetImageFlags()), 0x41u);

    // Reads reach the image; the request closing a run stays out of the checksum.
    m_disk->BeginTransfer(4, false, 8192, 1, kImageDrive);
    std::vector<uint8_t> buffer;
    ASSERT_EQ(Read(77, 2, buffer), 0);
    ASSERT_EQ(fake->calls.size(), 1u);
    EXPECT_EQ(fake->calls[0].mode, 0);
    EXPECT_EQ(fake->calls[0].sector, 77u);
    EXPECT_EQ(fake->calls[0].count, 2u);
    const uint32_t afterRead = m_disk->RunChecksum().Value();
    EXPECT_EQ(afterRead, BitwiseCrc(0x55AA55AA, std::string(buffer.begin(), buffer.begin() + 1024)));
    // This one sector number is treated as the closing request. The number below it differs by 1
    // in the upper half and is counted as data, so both halves have to match.
    ASSERT_EQ(Read(0xFFFFFFFEFFFFFFFEull, 1, buffer), 0);
    EXPECT_EQ(m_disk->RunChecksum().Value(), afterRead);
    ASSERT_EQ(Read(0xFFFFFFFDFFFFFFFEull, 1, buffer), 0);
    EXPECT_NE(m_disk->RunChecksum().Value(), afterRead);

    // Writes need no confirmation; a failed one stops the pseudo-disk.
    WithPerson();
    std::vector<uint8_t> data(512, 1);
    ASSERT_EQ(Write(5, 1, data), 0);
    EXPECT_EQ(s_boxes.confirmBoxes, 0u);
    fake->failWrites = true;
    EXPECT_EQ(Write(6, 1, data), 1);
    // The stop takes effect immediately: the next read fails without a further call to the image.
    // The test then clears it by hand to reach the following steps.
    EXPECT_EQ(unsigned(m_disk->SelectedEntry()->stopped), 1u);
    EXPECT_EQ(unsigned(g_diskLinkFlags), unsigned(kLinkFlagAbort));
    const size_t calls = fake->calls.size();
    EXPECT_EQ(Read(0, 1, buffer), 1);
    EXPECT_EQ(fake->calls.size(), calls);
    m_disk->SelectedEntry()->stopped = 0;

    // A read the set cannot give is damage to it: the request fails once,
    // with no retries sector by sector, nothing filled in and no sector
    // listed as bad.
    g_diskLinkFlags = 0;
    fake->failReads = true;
    const size_t before = fake->calls.size();
    std::vector<uint8_t> untouched(4 * 512, 0xCC);
    EXPECT_EQ(Read(40, 4, untouched), 1);
    // One call for four sectors. On an ordinary disk the failure would be followed by a read of
    // each sector.
    EXPECT_EQ(fake->calls.size(), before + 1);
    EXPECT_EQ(m_disk->BadSectorCount(), 0u);
    EXPECT_EQ(std::count(untouched.begin(), untouched.end(), uint8_t(0x01)), 0);
    EXPECT_EQ(unsigned(m_disk->SelectedEntry()->stopped), 1u);
    fake->failReads = false;
    m_disk->SelectedEntry()->stopped = 0;

    // Without an image object the pseudo-disk cannot be written.
    m_disk->SetImage(nullptr);
    EXPECT_EQ(Write(6, 1, data), 1);
}

TEST_F(CHardDiskTest, LinkDisks)
{
    OpenDisks({MakeImage("d.img", 64)});
    AddEntry(0x90, kAccessParallel);
    AddEntry(0x91, kAccessImageViaLink);
    m_disk->SelectDisk(0x90);
    m_disk->SetWriteConfirmationPending(0xFF);

    // Without a link: "not available", and a write that fails is counted.
    std::vector<uint8_t> data(512, 2);
    // A missing link is treated like any failing write: reported, counted and answered with 0, so
    // the run goes on. In the message the sector 12 appears as the hexadecimal c.
    EXPECT_EQ(Write(12, 1, data), 0);
    EXPECT_EQ(m_disk->FailedWrites(), 1u);
    EXPECT_EQ(CountPrinted(Formatted(kMsgLinkNotAvailable, 0x90u), kAttrError), 1u);
    EXPECT_EQ(CountPrinted("(Hard Disk-0x90/10-LBA:c) PARALLEL write access error!!\n", kAttrError), 1u);
    // The partner's disks are never confirmed here.
    EXPECT_EQ(unsigned(m_disk->WriteConfirmationPending()), 0xFFu);

    struct Call
    {
        int mode;
        uint64_t sector;
        uint16_t count;
    };
    std::vector<Call> calls;
    // Takes the place of the link and records what arrives. The fill value 0x6B shows that the
    // data in the caller's buffer came through the hook.
    g_diskPathHooks.linkSectorIo = [&calls](CHardDisk&, int mode, CCount64& sector, uint16_t count, uint8_t* buffer,
                                            uint32_t) {
        calls.push_back({mode, sector.Value(), count});
        std::memset(buffer, 0x6B, size_t(count) * 512);
        return 0;
    };
    // Both kinds of access, the partner's own disk and an image reached through the link, end in
    // the same hook with the same arguments.
    for (uint8_t drive : {uint8_t(0x90), uint8_t(0x91)}) {
        calls.clear();
        m_disk->BeginTransfer(3, false, 8192, 1, drive);
        std::vector<uint8_t> buffer;
        ASSERT_EQ(Read(1000, 3, buffer), 0);
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].mode, 0);
        EXPECT_EQ(calls[0].sector, 1000u);
        EXPECT_EQ(calls[0].count, 3u);
        EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + 1536), std::string(1536, '\x6B'));
        // The link keeps its own checksum.
        EXPECT_EQ(m_disk->RunChecksum().Value(), kRunChecksumSeed);
    }
}

// In fill mode a failed request gives back a cleared buffer whatever the
// path left in it.
TEST_F(CHardDiskTest, FillModeClearsWhatAFailedPathLeft)
{
    OpenDisks({MakeImage("d.img", 64)});
    AddEntry(0x90, kAccessParallel);
    g_diskPathHooks.linkSectorIo = [](CHardDisk&, int, CCount64&, uint16_t count, uint8_t* buffer, uint32_t) {
        std::memset(buffer, 0x6B, size_t(count) * 512);
        return 1;
    };
    m_disk->SelectDisk(0x90);
    // Without fill mode a failed read would lead to retries. With it, the 0x6B the hook left is
    // replaced by zeros and the request reports success, so the caller never sees data from a
    // failed transfer.
    g_noZeroFill = 0;
    std::vector<uint8_t> buffer(4 * 512, 0xCC);
    EXPECT_EQ(Read(8, 4, buffer), 0);
    EXPECT_EQ(std::string(buffer.begin(), buffer.end()), std::string(4 * 512, '\0'));
    EXPECT_EQ(m_disk->ErrorCounter(), 1u);
}

TEST_F(CHardDiskTest, OldChsPathAlwaysFails)
{
    OpenDisks({MakeImage("d.img", 64)});
    AddEntry(0x8A, kAccessChs);
    m_disk->SelectDisk(0x8A);
    std::vector<uint8_t> buffer(512, 0xCC);
    EXPECT_EQ(Read(20, 1, buffer), 0);   // a read error: retried and filled
    // Sector 20 is shown as 14 in hexadecimal. The title also names the older access path, which
    // tells it apart from the errors of the extended one.
    EXPECT_EQ(LastMessageBoxTitle(), "(Hard Disk-0x8a/2-LBA:14) INT13_STD read access error!!");
    EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + 512), std::string(512, '\x01'));
}

TEST_F(CHardDiskTest, EntryWithoutAccessTypeFails)
{
    OpenDisks({MakeImage("d.img", 64)});
    m_disk->Reset();   // the dummy entry
    std::vector<uint8_t> data(512, 3);
    m_disk->SetWriteConfirmationPending(0);
    // The dummy entry has no way to reach a disk, so the write fails, yet it is counted and
    // answered with 0 like a failed write to a real disk.
    EXPECT_EQ(Write(1, 1, data), 0);
    EXPECT_EQ(m_disk->FailedWrites(), 1u);
}

// ---- Multi-target writes -----------------------------------------------------------

TEST_F(CHardDiskTest, MultiTargetWritesEveryTargetUpToTheFirstEmptySlot)
{
    const std::string source = MakePatternImage("s.img", 64);
    const std::string first = MakePatternImage("t1.img", 64);
    const std::string second = MakePatternImage("t2.img", 64);
    const std::string third = MakePatternImage("t3.img", 64);
    OpenDisks({source, first, second, third});
    // The targets are written through these handles and not through the selected disk. Slots are
    // used from index 0 up to the first empty one, so a gap cuts off what follows it.
    g_targetHandles.drives[0] = std::make_unique<CPhysicalDrive>(0x81);
    g_targetHandles.drives[1] = std::make_unique<CPhysicalDrive>(0x82);
    g_targetHandles.drives[3] = std::make_unique<CPhysicalDrive>(0x83);   // after the empty slot 2
    m_disk->SelectDisk(0x80);
    m_disk->SetMultiTargetMode(true);
    m_disk->SetWriteConfirmationPending(0);
    std::vector<uint8_t> data(2 * 512, 0xE7);
    ASSERT_EQ(Write(30, 2, data), 0);
    // Closes the target drives before their files are read back.
    g_targetHandles.Clear();
    m_disk.reset();
    EXPECT_EQ(Sectors(first, 30, 2), std::string(1024, '\xE7'));
    EXPECT_EQ(Sectors(second, 30, 2), std::string(1024, '\xE7'));
    EXPECT_EQ(Sectors(third, 30, 2), Sectors(source, 30, 2));   // never reached
    // The selected disk supplies the request but isn't a target itself, so it must keep its
    // pattern.
    EXPECT_NE(Sectors(source, 30, 2), std::string(1024, '\xE7'));
}

TEST_F(CHardDiskTest, MultiTargetWriteFailureIsCounted)
{
    const std::string source = MakePatternImage("s.img", 64);
    const std::string first = MakePatternImage("t1.img", 64);
    const std::string second = MakePatternImage("t2.img", 64);
    // Only the second target fails, at the second sector of the request. One failing target is
    // enough to count the write as failed, and it counts once.
    s_faults[0x82].writes = {31};
    OpenDisks({source, first, second});
    g_targetHandles.drives[0] = std::make_unique<CPhysicalDrive>(0x81);
    g_targetHandles.drives[1] = std::make_unique<CPhysicalDrive>(0x82);
    m_disk->SelectDisk(0x80);
    m_disk->SetMultiTargetMode(true);
    m_disk->SetWriteConfirmationPending(0);
    std::vector<uint8_t> data(2 * 512, 0xE7);
    EXPECT_EQ(Write(30, 2, data), 0);
    EXPECT_EQ(m_disk->FailedWrites(), 1u);
}

// ---- Disks the engine must not write ----------------------------------------------

TEST_F(CHardDiskTest, DiskBeyond32BitSectorsIsNeverWritten)
{
    // Two sectors more than 32 bits can number. The file is sparse, so it needs hardly any space,
    // and its unwritten sectors read as zeros.
    const std::string image = MakeImage("big.img", 0x100000002ull);
    OpenDisks({image});
    m_disk->SelectDisk(0x80);
    WithPerson();
    s_printed.clear();   // the scan has named the disk once already
    std::vector<uint8_t> data(512, 0x11);
    // Both writes are refused before the confirmation and aren't counted as failed, as nothing was
    // tried. The message comes once for the two, so it isn't repeated for each request.
    EXPECT_EQ(Write(0, 1, data), 1);
    EXPECT_EQ(Write(1, 1, data), 1);
    EXPECT_EQ(s_boxes.confirmBoxes, 0u);
    EXPECT_EQ(CountPrinted(Formatted(kMsgDiskTooLarge, 0x80u, uint64_t(0x100000002ull)), kAttrError), 1u);
    EXPECT_EQ(m_disk->FailedWrites(), 0u);
    // Reads are allowed (the disk is listed).
    std::vector<uint8_t> buffer(512, 0xCC);
    // This sector needs the 33rd bit of the address: cut to 32 bits it would be sector 0. Reading
    // it shows that the large disk is refused for writing only.
    EXPECT_EQ(Read(0x100000000ull, 1, buffer), 0);
    EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + 512), std::string(512, '\0'));
    // The file is 2 TiB (sparse): its first sectors are read alone.
    for (uint64_t s = 0; s < 2; ++s) {
        const disk_test::Sector sector = disk_test::ReadImageSector(image, s);
        EXPECT_EQ(std::string(sector.begin(), sector.end()), std::string(512, '\0')) << s;
    }
}

// A drive image that a loop device reads, with a file system mounted from
// it: described by a fixture system.
TEST_F(CHardDiskTest, WriteGuardRefusesADriveInUse)
{
    const std::string image = MakePatternImage("d.img", 64);
    const std::string sys = m_folder + "sys";
    ASSERT_EQ(RunCommand("mkdir -p " + Quoted(sys + "/block/loop5/loop") + " " + Quoted(sys + "/block/loop5/holders"))
                  .exitCode,
              0);
    disk_test::WriteFileBytes(sys + "/block/loop5/dev", "7:5\n");
    // The guard has to follow a chain: this file ties the image to loop5, the device number 7:5
    // ties loop5 to the second mount line, and that line names the mount point. Changing one of
    // these without the others breaks the match.
    disk_test::WriteFileBytes(sys + "/block/loop5/loop/backing_file", image + "\n");
    disk_test::WriteFileBytes(m_folder + "mountinfo",
                              "28 1 254:1 / / rw - ext4 /dev/vdz1 rw\n40 28 7:5 / /mnt/live rw - ext4 /dev/loop5 rw\n");
    // Just the heading, so no swap area is in use and the mount alone is the cause of the refusal.
    disk_test::WriteFileBytes(m_folder + "swaps", "Filename Type Size Used Priority\n");
    WriteGuardSources sources;
    sources.mountInfo = m_folder + "mountinfo";
    sources.swaps = m_folder + "swaps";
    sources.sysRoot = sys;
    g_writeGuard.SetSources(sources);

    OpenDisks({image});
    WithPerson();
    m_disk->SelectDisk(0x80);
    const std::string before = ReadFileBytes(image);
    std::vector<uint8_t> data(512, 0x55);
    EXPECT_EQ(Write(2, 1, data), 1);
    EXPECT_EQ(s_boxes.confirmBoxes, 0u);   // refused before anyone is asked
    EXPECT_EQ(CountPrinted(Formatted(kMsgWriteUnderMountedVolume, 0x80u, "/dev/loop5", "/mnt/live"), kAttrError), 1u);
    EXPECT_TRUE(ReadFileBytes(image) == before);
    EXPECT_EQ(unsigned(m_disk->WriteConfirmationPending()), 0xFFu);

    // Reads go on.
    std::vector<uint8_t> buffer;
    EXPECT_EQ(Read(2, 1, buffer), 0);
    EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + 512), Sectors(image, 2, 1));

    // Once this run has locked the device, the write goes on.
    g_volumeLockedByRun = [](const std::string& device) { return device == "/dev/loop5"; };
    // The lock callback names the same device as the mount line, which lifts the refusal. The
    // earlier refusal left the confirmation pending, so the person is asked now, once, before the
    // sector is written.
    EXPECT_EQ(Write(2, 1, data), 0);
    EXPECT_EQ(s_boxes.confirmBoxes, 1u);
    EXPECT_EQ(Sectors(image, 2, 1), std::string(512, '\x55'));
}

// As root: a real loop device maps the image's partition and a file system
// on it is mounted.
TEST_F(CHardDiskTest, WriteRefusedUnderAMountedLoopPartition)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root for loop devices";
    const std::string image = MakeImage("mounted.img", 131072);
    Partition(image, "2048,,83\n");
    // The offset 1048576 is 2048 * 512, the start of the partition made above, so the loop device
    // shows exactly the file system area and the sectors before it stay outside.
    const disk_test::CommandResult attached =
        RunCommand("PATH=$PATH:/sbin:/usr/sbin losetup -f --show -o 1048576 " + Quoted(image) + " 2>/dev/null");
    if (attached.exitCode != 0)
        GTEST_SKIP() << "losetup does not work here";
    // losetup prints the device it chose followed by a line break, which must not become part of
    // the name.
    const std::string loop = attached.output.substr(0, attached.output.find('\n'));
    const std::string mountPoint = m_folder + "mnt";
    ::mkdir(mountPoint.c_str(), 0700);
    const bool mounted =
        RunCommand("PATH=$PATH:/sbin:/usr/sbin mkfs.ext4 -q " + Quoted(loop) + " >/dev/null 2>&1").exitCode == 0 &&
        RunCommand("mount " + Quoted(loop) + " " + Quoted(mountPoint) + " 2>/dev/null").exitCode == 0;
    if (!mounted) {
        // Skipping leaves the test at once, so the loop device is detached first; otherwise it
        // would stay attached to the image.
        RunCommand("PATH=$PATH:/sbin:/usr/sbin losetup -d " + Quoted(loop));
        GTEST_SKIP() << "cannot mount here";
    }

    OpenDisks({image});
    m_disk->SelectDisk(0x80);
    m_disk->SetWriteConfirmationPending(0);
    RunCommand("sync");
    // Sectors before the partition: the file system never writes them.
    const std::string before = Sectors(image, 0, 2048);
    std::vector<uint8_t> data(4 * 512, 0xAB);
    // From here on the checks are EXPECT and not ASSERT, so a failure doesn't leave the test
    // before the unmount and the detaching below.
    EXPECT_EQ(Write(1000, 4, data), 1);
    EXPECT_EQ(CountPrinted(Formatted(kMsgWriteUnderMountedVolume, 0x80u, loop, mountPoint), kAttrError), 1u);
    EXPECT_EQ(Write(0, 1, data), 1);   // sector 0 lies outside the partition: the disk is in use all the same

    EXPECT_EQ(RunCommand("umount " + Quoted(mountPoint)).exitCode, 0);
    RunCommand("PATH=$PATH:/sbin:/usr/sbin losetup -d " + Quoted(loop));
    EXPECT_EQ(Sectors(image, 0, 2048) == before, true);
    // Nothing mounted any more: the write goes through.
    EXPECT_EQ(Write(0, 1, data), 0);
    m_disk.reset();
    EXPECT_EQ(Sectors(image, 0, 1), std::string(512, '\xAB'));
}

// ---- The backup stamp ----------------------------------------------------------------

struct StampCase
{
    const char* name;
    bool marker;            // sector 0 begins as a marker sector
    size_t offset;          // where the stamp text goes
    std::string stamp;
    uint16_t taskFlags;
    uint32_t value;
    std::string date;
};

TEST_F(CHardDiskTest, ReadBackupStamp)
{
    const std::string image = MakeImage("d.img", 64);
    const std::string good = "@TS:00000000.0001f3a2@BD:200812241530@UN:Hans@";
    // The value is the part after the dot read as hexadecimal, and the date is the first eight
    // characters after @BD:. If either is missing or malformed, both come back empty. At offset
    // 470 the date marker begins at 500 and the eighth digit is byte 511, the last of the sector;
    // one byte further the date no longer fits. A copy task gets the date but the value 0.
    const StampCase cases[] = {
        {"backup", true, 259, good, kTaskBackup, 0x1F3A2, "20081224"},
        {"compare", true, 259, good, kTaskCompare, 0x1F3A2, "20081224"},
        {"restore", true, 259, good, kTaskRevBackup, 0x1F3A2, "20081224"},
        {"copy keeps no value", true, 259, good, kTaskCopy, 0, "20081224"},
        {"not a marked disk", false, 259, good, kTaskBackup, 0, ""},
        {"no time stamp", true, 259, "@BD:200812241530@", kTaskBackup, 0, ""},
        {"high half not zero", true, 259, "@TS:00000001.0001f3a2@BD:20081224@", kTaskBackup, 0, ""},
        {"no end of the time", true, 259, "@TS:00000000.0001f3a2#BD:20081224@", kTaskBackup, 0, ""},
        {"nine digits", true, 259, "@TS:00000000.123456789@BD:20081224@", kTaskBackup, 0, ""},
        {"no date", true, 259, "@TS:00000000.00000010@", kTaskBackup, 0, ""},
        {"date at the last offset", true, 470, "@TS:00000000.00000010@xxxxxxxx@BD:19991231", kTaskBackup, 0x10,
         "19991231"},
        {"date past the last offset", true, 471, "@TS:00000000.00000010@xxxxxxxx@BD:1999123", kTaskBackup, 0, ""},
        {"control bytes in the date", true, 259, std::string("@TS:00000000.00000001@BD:20\r\n1224@"), kTaskBackup,
         1, "20??1224"},
    };
    for (const StampCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::array<uint8_t, 512> sector{};
        BuildMarkerSector(sector.data(), 512, std::string());
        // Changing one byte of the marker is enough for the sector to count as unmarked. The stamp
        // itself stays intact, so the refusal must come from the marker check.
        if (!c.marker)
            sector[40] ^= 0xFF;
        // Removes whatever the builder put there, so the stamp of the case is the only one that
        // can be found.
        std::memset(sector.data() + 259, 0, 512 - 259);
        // The copy is limited to what is left of the sector, so a stamp placed near the end can't
        // run past the array.
        std::memcpy(sector.data() + c.offset, c.stamp.data(), std::min(c.stamp.size(), 512 - c.offset));
        disk_test::WriteImageSector(image, 0, sector);
        OpenDisks({image});
        g_diskRun.taskFlags = c.taskFlags;
        // A stale value on purpose: where no stamp is accepted, the date has to be emptied and not
        // left as it was.
        std::string date = "old";
        EXPECT_EQ(m_disk->ReadBackupStamp(0x80, date), c.value);
        EXPECT_EQ(date, c.date);
        EXPECT_EQ(unsigned(m_disk->LastTag()), 0xFDu);
        m_disk.reset();
    }
    g_diskRun.taskFlags = 0;
}

// ---- Life of the disk objects ----------------------------------------------------------

TEST_F(CHardDiskTest, ResetAndAllocation)
{
    OpenDisks({MakeImage("d.img", 64)});
    m_disk->SelectDisk(0x80);
    m_disk->SetWriteConfirmationPending(0);
    m_disk->SetMultiTargetMode(true);
    // ConsumeFlag and ReadPosition hand out references, so the test can change the state directly.
    // The fields are moved away from their starting values first, or Reset would have nothing to
    // prove.
    m_disk->ConsumeFlag() = 1;
    m_disk->ReadPosition().Assign(77);
    m_disk->BeginTransfer(100, true, 8192, 1, 0x80);
    CCrc32 other;
    m_disk->SetActiveChecksum(&other);
    m_disk->SetImage(std::make_unique<CFakeImage>());
    m_disk->Reset();
    EXPECT_EQ(unsigned(m_disk->WriteConfirmationPending()), 0xFFu);
    EXPECT_FALSE(m_disk->MultiTargetMode());
    EXPECT_EQ(unsigned(m_disk->ConsumeFlag()), 0u);
    EXPECT_EQ(m_disk->ReadPosition().Value(), 0u);
    EXPECT_EQ(m_disk->WriteBlocksLeft(), 0u);
    EXPECT_EQ(m_disk->RunLength(), 0u);
    // The active checksum pointed to a local variable of the test; after Reset it has to point to
    // the object's own one again.
    EXPECT_EQ(m_disk->ActiveChecksum(), &m_disk->RunChecksum());
    EXPECT_EQ(m_disk->Image(), nullptr);
    EXPECT_EQ(unsigned(m_disk->SelectedEntry()->driveNumber), unsigned(kFreeEntryDrive));

    AllocDriveObjects();
    ASSERT_NE(g_sourceDisk, nullptr);
    ASSERT_NE(g_targetDisk, nullptr);
    CHardDisk* source = g_sourceDisk.get();
    AllocDriveObjects();
    // A second call keeps the existing objects, so pointers to them and their state stay valid.
    EXPECT_EQ(g_sourceDisk.get(), source);
    EXPECT_NE(g_sourceDisk.get(), g_targetDisk.get());
    EXPECT_EQ(unsigned(g_targetDisk->WriteConfirmationPending()), 0xFFu);
}

}  // namespace

namespace
{

// The exit finishes the disk objects: a write that was counted as done but
// failed, or a drive whose data did not reach the medium, turns a successful
// errorlevel into a failure; an errorlevel that already is a failure stays.
struct ExitCase
{
    bool failWrite;
    uint32_t finishFailures;
    uint32_t errorlevelBefore;
    uint32_t errorlevelAfter;
};

TEST_F(CHardDiskTest, TheExitTurnsAFailedWriteIntoAFailure)
{
    // The failure code 21 appears for either cause, a write that failed but was counted as done or
    // a drive that could not be finished. An errorlevel that is already set, 7 here, isn't
    // replaced.
    const ExitCase cases[] = {
        {false, 0, 0, 0},
        {true, 0, 0, 21},
        {false, 1, 0, 21},
        {true, 0, 7, 7},
    };
    for (const ExitCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.failWrite) + "/" + std::to_string(c.finishFailures) + "/" +
                     std::to_string(c.errorlevelBefore));
        s_faults.clear();
        const std::string image = MakePatternImage("exit.img", 16);
        if (c.failWrite)
            s_faults[0x80].writes = {3};
        OpenDisks({image});
        // The exit works on the global disk objects, so the disk is moved there. m_disk is empty
        // from here until the next OpenDisks, which is why the Write helper can't be used below.
        g_targetDisk = std::move(m_disk);
        g_targetDisk->SelectDisk(0x80);
        g_targetDisk->SetWriteConfirmationPending(0);
        std::vector<uint8_t> data(512, 0x5A);
        CCount64 sector(3);
        // The result is 0 even in the cases with a fault at sector 3: at this point the failure
        // exists only in the disk's counter, and the exit has to find it there.
        ASSERT_EQ(g_targetDisk->ReadSectorsChecked(0x0C, true, &sector, 1,
                                                   BlockRefEx(512, data.data(), nullptr), 0),
                  0);
        // Set after the write and before the exit, as if a drive closed earlier had reported the
        // failure. It is independent of the counter inside the disk object.
        g_driveFinishFailures = c.finishFailures;
        g_engineEnding = false;

        uint32_t errorlevel = c.errorlevelBefore;
        FinishDisksAtExit(&errorlevel);
        EXPECT_EQ(errorlevel, c.errorlevelAfter);
        EXPECT_TRUE(g_engineEnding);
        // The drive is finished: closed, and a written sector is on the file.
        EXPECT_FALSE(g_targetDisk->Drive().IsOpen());
        if (!c.failWrite) {
            EXPECT_EQ(disk_test::ReadImageSector(image, 3)[0], 0x5A);
        }
        // The object and both globals are put back for the next case: a finish failure left here
        // would turn its clean exit into 21.
        g_targetDisk.reset();
        g_driveFinishFailures = 0;
        g_engineEnding = false;
    }
}

}  // namespace
