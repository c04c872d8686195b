// The copy buffers (with a limited allocator), the progress display on the
// memory console with a fake clock, the status it posts, the compression
// percentage, the marker sector and the dword scrambling.
#include "engine/imaging/copy_progress.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/disk/marker_sector.h"
#include "engine/shell/console_input.h"
#include "engine/shell/console_window.h"
#include "engine/shell/exit_program.h"
#include "engine/shell/message_box.h"
#include "engine/shell/status_block.h"
#include "platform/console.h"
#include "platform/shared_block.h"
#include "tests/imaging/imaging_test_fixture.h"
#include "tests/shell/console_test_fixture.h"

namespace
{

using console_test::CFakeClock;
using platform::ConsoleInputEvent;

// Fetched from the console singleton on each call, so a test reads the cells as they stand now,
// including what the display has just drawn.
platform::CConsoleScreen& Screen()
{
    return platform::CConsole::Instance().Screen();
}

CScreenCell MakeCell(uint8_t attribute, uint8_t character)
{
    CScreenCell cell;
    cell.Set(0, 0, attribute, character);
    return cell;
}

// The base of the tests: the memory console with the fake clock, a status
// block of the test's own, and the progress settings put back afterwards.
class CopyProgressTest : public imaging_test::CImagingTest
{
protected:
    void SetUp() override
    {
        imaging_test::CImagingTest::SetUp();
        console_test::ConsoleTestOptions options;
        options.fakeClock = true;
        m_console.Open(options);
        // A fatal assertion in a called function returns only from that function, so SetUp has to
        // check for one itself before it builds on the base fixture and the console.
        if (HasFatalFailure())
            return;
        static int counter = 0;
        // The process id keeps test processes that run side by side apart, and the counter does
        // the same for the tests within one process.
        m_block = "/zt-copy-progress-test." + std::to_string(long(getpid())) + "." + std::to_string(++counter);
        // Removes a block of the same name that an earlier process with this id may have left.
        // Usually there is none, so the result is not looked at.
        shm_unlink(m_block.c_str());
        ASSERT_EQ(OpenEngineBlock(m_block), 0);
        m_reader = std::make_unique<platform::CSharedBlock>(m_block);
        ASSERT_TRUE(m_reader->IsMapped());
        g_rawBytes.Zero();
        g_imageBytes.Zero();
        g_copyProgressFormat = CMsgString();
        g_copyProgressTitle = CMsgString();
        // Elapsed time is the clock since the run's start less the time spent in boxes, so the
        // paused total is cleared before the run clock is started below.
        g_pausedMs = 0;
        g_consoleInput.Reset();
        StartCopyRunClock();
    }
    void TearDown() override
    {
        // The tests install lambdas that capture their local variables by reference, and those
        // locals are gone by now. Both hooks are cleared before the release so that nothing can
        // call into them.
        g_copyBufferAllocator = nullptr;
        g_copyBufferExit = nullptr;
        ReleaseCopyBuffers();
        g_rawBytes.Zero();
        g_imageBytes.Zero();
        g_consoleInput.Reset();
        // The reader's mapping goes first, then the engine's side, and last the name, which would
        // otherwise outlive the process.
        m_reader.reset();
        CloseEngineBlock();
        shm_unlink(m_block.c_str());
        m_console.Close();
        imaging_test::CImagingTest::TearDown();
    }

    // The status record as the front-end reads it.
    struct Status
    {
        // Word 1 is the sequence number, which changes when a new status is posted. The tests also
        // read word 2 as the sector, 4 and 5 as MB done and in total, 6 and 7 as the average and
        // actual rate, 8 as the percentage, and 9 and 10 as elapsed and remaining seconds.
        uint32_t words[platform::kSharedPayloadWords];
        uint32_t Sequence() const { return words[1]; }
        std::string Text() const { return platform::StatusRecordText(words, 1); }
        std::string Title() const { return platform::StatusRecordText(words, 0); }
    };
    // The ASSERT macros need a function that returns void, so a failed read is only recorded here
    // and the test goes on. The record starts zeroed, so it never holds stray values.
    Status ReadStatus()
    {
        Status status{};
        uint32_t header = 0;
        EXPECT_EQ(m_reader->ReadRecord(status.words, header), 0);
        return status;
    }

    // Position, start and end are absolute sector numbers, with 2,048 sectors to the MB, and the
    // work done is position less start. The return value is 0 to go on or the abort key.
    uint16_t Show(CFrameBox* box, uint8_t attribute, uint64_t position, uint64_t start, uint64_t end,
                  bool image = false, uint16_t* mask = nullptr)
    {
        return ShowCopyProgress(box, attribute, CCount64(position), CCount64(start), CCount64(end), image, 0xE000,
                                mask);
    }

    // Text of box row `row` (counted back from the bottom as the display
    // counts: 255 is the lowest row) from box column `column`.
    static std::string BoxRow(const CFrameBox& box, uint8_t row, uint8_t column, int width)
    {
        // With the box at row 12 and 10 rows high, row 255 gives 12 + 10 - 1 = 21, row 250 gives
        // 16 and row 249 gives 15. Box columns count from 1, hence the - 1 in the column below.
        const int y = box.BoxTop() + box.BoxHeight() - 1 - (255 - row);
        return console_test::RowText(Screen(), y, box.BoxLeft() + column - 1, width);
    }

    console_test::CConsoleTestEnvironment m_console;
    std::string m_block;
    std::unique_ptr<platform::CSharedBlock> m_reader;
};

// The box of the progress tests: 76 columns, 10 rows, at (2, 12); the
// columns and rows around it stay as the start frame drew them.
constexpr uint8_t kBoxLeft = 2;
constexpr uint8_t kBoxTop = 12;
// Box column 76 is screen column 2 + 76 - 1 = 77, the furthest right the bar's block may appear.
constexpr uint8_t kBoxWidth = 76;
constexpr uint8_t kBoxHeight = 10;

std::unique_ptr<CFrameBox> MakeBox()
{
    return std::make_unique<CFrameBox>(nullptr, kBoxLeft, kBoxTop, kBoxWidth, kBoxHeight, MakeCell(0x1F, ' '),
                                       MakeCell(0x1F, ' '));
}

// ---------------------------------------------------------------------------
// Copy buffers

// An allocator that grants at most `limit` bytes at a time and hands out
// memory that is deliberately not 16-byte aligned, ending exactly at the
// size asked for (the sanitizer sees any write past it).
struct LimitedAllocator
{
    // Compared with each single request, not with the sum of the blocks handed out so far.
    size_t limit = 0;
    // Holds the refused sizes too, so a test can follow the whole descent to the size that was
    // granted.
    std::vector<size_t> requests;
    // Owns the memory behind the copy buffers, which therefore must not be used after this
    // allocator is destroyed.
    std::vector<std::unique_ptr<uint8_t[]>> blocks;
    uint8_t* lastBlock = nullptr;
    size_t lastBytes = 0;

    void* Allocate(size_t bytes)
    {
        // Noted before the limit is checked, so that a refusal counts as a request.
        requests.push_back(bytes);
        if (bytes > limit)
            return nullptr;
        // A block whose start is 3 bytes past a 16-byte boundary.
        blocks.push_back(std::make_unique<uint8_t[]>(bytes + 19));
        uint8_t* raw = blocks.back().get();
        // Rounding up moves at most 15 bytes and the offset adds 3, so the 19 extra bytes cover
        // the shift. A block at 0x1008 is rounded to 0x1010 and handed out from 0x1013, 11 bytes
        // in.
        uint8_t* start = reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(raw) + 15) & ~uintptr_t(15)) + 3;
        lastBlock = start;
        lastBytes = bytes;
        return start;
    }
};

// Stands in for the end of the program: the exit hook fills it and returns, so the test can look
// at the code and the text afterwards.
struct ExitCall
{
    int calls = 0;
    uint32_t code = 0;
    std::string text;
};

struct AllocationCase
{
    // Bytes granted for one request, which covers three buffers' worth; size below is the expected
    // length of a single buffer.
    size_t limit;
    uint16_t size;
    uint16_t transferLimit;
    bool lowMemoryNotice;
};

TEST_F(CopyProgressTest, BuffersTakeTheLargestSizeTheMemoryAllows)
{
    // With 120,000 bytes, 3 x 40,960 = 122,880 is refused and 3 x 39,936 = 119,808 fits. With 3 x
    // 32,767 the limit is 3 bytes short of 32,768 per buffer, which costs a whole step down to
    // 31,744 and brings the low memory notice.
    const AllocationCase cases[] = {
        {3 * 40000, 39936, 36864, false},
        {3 * 61440, 61440, 57344, false},
        {1u << 30, 61440, 57344, false},
        {3 * 32768, 32768, 29696, false},
        {3 * 32767, 31744, 28672, true},
        {3 * 8192, 8192, 5120, true},
    };
    for (const AllocationCase& c : cases) {
        SCOPED_TRACE(c.limit);
        // Emptied for each case, so that a notice printed by one cannot be taken for the next
        // one's.
        g_mainView.Clear();
        LimitedAllocator allocator;
        allocator.limit = c.limit;
        g_copyBufferAllocator = [&allocator](size_t bytes) { return allocator.Allocate(bytes); };
        ExitCall exit;
        g_copyBufferExit = [&exit](uint32_t code, const std::string& text) {
            ++exit.calls;
            exit.code = code;
            exit.text = text;
        };

        ASSERT_TRUE(AllocateCopyBuffers());
        EXPECT_EQ(exit.calls, 0);
        EXPECT_EQ(g_copyBuffers.size, c.size);
        EXPECT_EQ(g_copyBuffers.transferLimit, c.transferLimit);
        // Sizes from 61,440 down in steps of 1,024, three buffers' worth each.
        ASSERT_EQ(allocator.requests.size(), size_t((61440 - c.size) / 1024 + 1));
        for (size_t i = 0; i < allocator.requests.size(); ++i)
            EXPECT_EQ(allocator.requests[i], 3u * (61440u - 1024u * i));

        // Both buffers aligned, apart, inside the block; the records show them.
        uint8_t* const first = g_copyBuffers.first;
        uint8_t* const second = g_copyBuffers.second;
        EXPECT_EQ(reinterpret_cast<uintptr_t>(first) % 16, 0u);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(second) % 16, 0u);
        EXPECT_GE(first, allocator.lastBlock);
        // Three buffers' worth are requested but two are used, which leaves room to move both
        // starts up to a 16-byte boundary without leaving the block.
        EXPECT_GE(second, first + c.size);
        EXPECT_LE(second + c.size, allocator.lastBlock + allocator.lastBytes);
        // The first buffer is filled before the second and its last byte is read afterwards: an
        // overlap would have turned it into 0x22.
        std::memset(first, 0x11, c.size);
        std::memset(second, 0x22, c.size);
        EXPECT_EQ(first[c.size - 1], 0x11);
        EXPECT_EQ(g_diskBuffer.data, first);
        EXPECT_EQ(g_diskBuffer.length, c.size);
        EXPECT_EQ(g_secondDiskBuffer.data, second);
        EXPECT_EQ(g_secondDiskBuffer.length, c.size);
        EXPECT_EQ(g_linkBuffers.data, first);
        EXPECT_EQ(g_linkBuffers.second, second);
        EXPECT_EQ(g_linkBuffers.length, c.size);

        EXPECT_EQ(console_test::ScreenHolds(Screen(), "Low memory avail."), c.lowMemoryNotice);
        // Needed in each round: a block that still exists would be kept by the next attempt, and
        // this one belongs to the allocator that dies at the end of the round.
        ReleaseCopyBuffers();
        EXPECT_EQ(g_diskBuffer.data, nullptr);
        EXPECT_EQ(g_copyBuffers.size, 0);
    }
}

TEST_F(CopyProgressTest, NoBufferOf8192BytesEndsWith201)
{
    LimitedAllocator allocator;
    // One byte less than the smallest request, so even the last size tried is refused.
    allocator.limit = 3 * 8192 - 1;
    g_copyBufferAllocator = [&allocator](size_t bytes) { return allocator.Allocate(bytes); };
    ExitCall exit;
    g_copyBufferExit = [&exit](uint32_t code, const std::string& text) {
        ++exit.calls;
        exit.code = code;
        exit.text = text;
    };
    EXPECT_FALSE(AllocateCopyBuffers());
    EXPECT_EQ(exit.calls, 1);
    EXPECT_EQ(exit.code, 201u);
    EXPECT_EQ(exit.text, "Low DOS RAM-memory(8192)        ");
    // From 61,440 down to 8,192 in steps of 1,024 is 52 steps, which makes 53 sizes tried.
    EXPECT_EQ(allocator.requests.size(), 53u);
    EXPECT_EQ(allocator.requests.back(), 3u * 8192u);
    EXPECT_EQ(g_copyBuffers.first, nullptr);
    EXPECT_EQ(g_diskBuffer.data, nullptr);
    EXPECT_EQ(g_linkBuffers.length, 0);
}

TEST_F(CopyProgressTest, AnExistingBlockIsKeptByTheNextAttempt)
{
    LimitedAllocator allocator;
    allocator.limit = 1u << 30;
    g_copyBufferAllocator = [&allocator](size_t bytes) { return allocator.Allocate(bytes); };
    uint16_t size = 16384;
    uint8_t* first = nullptr;
    uint8_t* second = nullptr;
    ASSERT_TRUE(TryAllocCopyBuffers(size, first, second));
    ASSERT_NE(first, nullptr);
    uint16_t otherSize = 8192;
    uint8_t* otherFirst = nullptr;
    uint8_t* otherSecond = nullptr;
    // Success here means that a block exists, not that the outputs were filled: no request is made
    // and otherFirst stays null. A caller that wants another size has to release first.
    EXPECT_TRUE(TryAllocCopyBuffers(otherSize, otherFirst, otherSecond));
    EXPECT_EQ(allocator.requests.size(), 1u);
    EXPECT_EQ(otherFirst, nullptr);
    // A new pass starts from nothing.
    ReleaseCopyBuffers();
    EXPECT_TRUE(TryAllocCopyBuffers(otherSize, otherFirst, otherSecond));
    EXPECT_EQ(allocator.requests.size(), 2u);
    EXPECT_EQ(allocator.requests.back(), 3u * 8192u);
}

TEST_F(CopyProgressTest, TheHeapGivesTheLargestBuffersAndEveryByteIsUsable)
{
    // No allocator hook is set in this test, so the memory comes from the default source and the
    // first size tried is expected to succeed.
    ASSERT_TRUE(AllocateCopyBuffers());
    EXPECT_EQ(g_copyBuffers.size, kCopyBufferLargest);
    EXPECT_EQ(g_copyBuffers.transferLimit, kCopyTransferCeiling);
    std::memset(g_copyBuffers.first, 0xA5, g_copyBuffers.size);
    std::memset(g_copyBuffers.second, 0x5A, g_copyBuffers.size);
    EXPECT_EQ(g_copyBuffers.first[g_copyBuffers.size - 1], 0xA5);
    EXPECT_EQ(g_copyBuffers.second[0], 0x5A);
}

// The reserve is 3,072 bytes: 60,416 - 3,072 is exactly 57,344, one byte less gives 57,343, and
// 61,440 would give 58,368 but is capped. Sizes up to the reserve give 0 instead of wrapping round
// in 16 bits.
TEST(CopyTransferLimitTest, SizeLessTheReserveAtMost57344)
{
    EXPECT_EQ(CopyTransferLimit(61440), 57344);
    EXPECT_EQ(CopyTransferLimit(60416), 57344);
    EXPECT_EQ(CopyTransferLimit(60415), 57343);
    EXPECT_EQ(CopyTransferLimit(8192), 5120);
    EXPECT_EQ(CopyTransferLimit(3073), 1);
    EXPECT_EQ(CopyTransferLimit(3072), 0);
    EXPECT_EQ(CopyTransferLimit(0), 0);
}

// ---------------------------------------------------------------------------
// Progress

struct GapCase
{
    int32_t gapMs;
    bool updates;
};

TEST_F(CopyProgressTest, UpdatesOnlyWhenMoreThanASecondHasPassed)
{
    // The limit itself does not count: a gap of exactly 1,000 ms draws nothing, 1,001 ms does.
    const GapCase cases[] = {{900, false}, {1000, false}, {1001, true}, {5000, true}};
    for (const GapCase& c : cases) {
        SCOPED_TRACE(c.gapMs);
        auto box = MakeBox();
        StartCopyRunClock();
        // The first call after the run clock starts draws at once, without waiting for a second to
        // pass. It sets the time from which the gap below is measured.
        EXPECT_EQ(Show(box.get(), kProgressCopy, 4096, 0, 2048 * 100), 0);
        const uint32_t sequence = ReadStatus().Sequence();
        EXPECT_NE(BoxRow(*box, 250, 3, 30).find("4096"), std::string::npos);

        CFakeClock::Advance(c.gapMs);
        // The sector number is unlike the first, so finding it on the screen proves that this call
        // drew. A skipped update still returns 0, since it is no reason to stop.
        EXPECT_EQ(Show(box.get(), kProgressCopy, 777777, 0, 2048 * 1000), 0);
        const bool drawn = BoxRow(*box, 250, 3, 30).find("777777") != std::string::npos;
        EXPECT_EQ(drawn, c.updates);
        // Screen and status go together: a skipped update must not post a new record either.
        EXPECT_EQ(ReadStatus().Sequence() != sequence, c.updates);
    }
}

TEST_F(CopyProgressTest, OneUpdateShowsItsLinesTheBarAndPostsTheStatus)
{
    auto box = MakeBox();
    g_copyProgressTitle = CMsgString::Raw("Sichern");
    // 50 of 100 MB after 5 s.
    CFakeClock::Advance(5000);
    uint16_t mask = 0;
    ASSERT_EQ(Show(box.get(), kProgressCopy, 2048 * 50, 0, 2048 * 100, false, &mask), 0);

    // Actual: 205 x 102,400 sectors / 5,000 ms / 400 = 10; average: 50 MB x
    // 10 / 6 s + 1, / 10 = 8; remaining 50 MB / 8 = 6 s.
    EXPECT_EQ(BoxRow(*box, 250, 3, 70), "Sector No.:    102400 -      50MB/    100MB    8MB/s-avr   10MB/s-act ");
    EXPECT_EQ(BoxRow(*box, 255, 51, 25), "  50%     0:05 /     0:06");
    EXPECT_EQ(mask, kPollMaskFast);

    const Status status = ReadStatus();
    EXPECT_EQ(status.Title(), "Sichern");
    // The status repeats the text of the lowest row and adds the actual rate, 10, not the average
    // of 8.
    EXPECT_EQ(status.Text(), "  50%     0:05 /     0:06 10 MB pro Sekunde");
    EXPECT_EQ(status.words[2], 102400u);  // sector
    EXPECT_EQ(status.words[4], 50u);      // done
    EXPECT_EQ(status.words[5], 100u);     // total
    EXPECT_EQ(status.words[6], 8u);       // average
    EXPECT_EQ(status.words[7], 10u);      // actual
    EXPECT_EQ(status.words[8], 50u);      // percent
    EXPECT_EQ(status.words[9], 5u);       // elapsed
    EXPECT_EQ(status.words[10], 6u);      // remaining

    // The bar's block at (76 - 2) x 50 / 100 + 2 = 39 of the row above the
    // bottom, in the copy attribute.
    const int barRow = kBoxTop + kBoxHeight - 2;
    const platform::ConsoleCell bar = Screen().Cell(kBoxLeft + 39 - 1, barRow);
    EXPECT_EQ(bar.character, 0xDB);
    EXPECT_EQ(bar.attribute, kProgressCopy);
}

TEST_F(CopyProgressTest, ACompareKeepsItsLabelAndMarksThePercentage)
{
    auto box = MakeBox();
    CFakeClock::Advance(9000);
    ASSERT_EQ(Show(box.get(), kProgressCompare, 2048 * 30, 2048 * 10, 2048 * 110), 0);
    // 20 of 100 MB after 9 s: average (200 / 10 + 1) / 10 = 2, remaining 40 s.
    const Status status = ReadStatus();
    // The rate counts sectors from the start of the range, not from sector 0: 20 MB are 40,960
    // sectors, and 205 x 40,960 / 9,000 / 400 = 2 in whole numbers.
    EXPECT_EQ(status.Text(), "Vergleich -   20%     0:09 /     0:40 2 MB pro Sekunde");
    // A compare adds 0x1000 to the percentage word, so 20 per cent arrives as 0x1014 and a reader
    // has to take the mark off before using the number.
    EXPECT_EQ(status.words[8], 0x1000u + 20u);
    EXPECT_EQ(Screen().Cell(kBoxLeft + (74 * 20 / 100 + 2) - 1, kBoxTop + kBoxHeight - 2).attribute,
              kProgressCompare);
}

TEST_F(CopyProgressTest, HoursAreShownOnlyWhenThereAreAny)
{
    auto box = MakeBox();
    // 3,700 of 7,400 MB after 3,700 s: 1 MB/s, an hour and 100 s each way.
    CFakeClock::Advance(3700 * 1000);
    ASSERT_EQ(Show(box.get(), kProgressCopy, 2048ull * 3700, 0, 2048ull * 7400), 0);
    // The average is worked out in tenths over the elapsed seconds plus one: 3,700 x 10 / 3,701 =
    // 9, plus 1 is 10, which makes 1 MB/s and leaves 3,700 s. Without the added 1 the rate would
    // round down to 0.
    EXPECT_EQ(BoxRow(*box, 255, 51, 25), "  50%  1: 1:40 /  1: 1:40");
}

TEST_F(CopyProgressTest, ABarAttributeEndingIn1DrawsInTheCompareColour)
{
    auto box = MakeBox();
    CFakeClock::Advance(2000);
    // The range is finished, so the block stands in the last box column, 76.
    ASSERT_EQ(Show(box.get(), 0x21, 2048 * 10, 0, 2048 * 10), 0);
    const platform::ConsoleCell bar = Screen().Cell(kBoxLeft + kBoxWidth - 1, kBoxTop + kBoxHeight - 2);
    EXPECT_EQ(bar.character, 0xDB);
    EXPECT_EQ(bar.attribute, kProgressCompare);
}

struct RangeCase
{
    const char* name;
    uint64_t start;
    uint64_t end;
    uint64_t position;
    uint8_t barColumn;  // box column of the block
};

TEST_F(CopyProgressTest, SmallRangesAndPositionsPastTheEndKeepTheBarInTheBox)
{
    // Totals are counted in whole MB, so ranges below 2,048 sectors come to 0 and the bar goes to
    // the last column instead of dividing by 0. A position before the start counts as nothing done
    // and gives column 2.
    const RangeCase cases[] = {
        {"1,000 sectors", 0, 1000, 500, kBoxWidth},
        {"2,047 sectors", 100, 2147, 2147, kBoxWidth},
        {"done past a total of 0", 0, 2047, 2048 * 3, kBoxWidth},
        {"done past the end", 0, 2048 * 10, 2048 * 20, kBoxWidth},
        {"exactly at the end", 0, 2048 * 10, 2048 * 10, kBoxWidth},
        {"position before the start", 2048 * 5, 2048 * 15, 0, 2},
        {"empty range", 4096, 4096, 4096, kBoxWidth},
    };
    for (const RangeCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto box = MakeBox();
        StartCopyRunClock();
        CFakeClock::Advance(3000);
        // More image than data: the compression saved nothing.
        g_rawBytes.Assign(1000);
        g_imageBytes.Assign(1200);
        // The frame may already contain the block character, so the screen is saved first and just
        // the cells that became blocks are counted.
        std::vector<platform::ConsoleCell> before;
        for (int y = 0; y < Screen().Rows(); ++y)
            for (int x = 0; x < Screen().Columns(); ++x)
                before.push_back(Screen().Cell(x, y));
        EXPECT_EQ(Show(box.get(), kProgressCopy, c.position, c.start, c.end, true), 0);

        // The image is larger than the data, which shows as 000% rather than a negative value. The
        // width of 22 cuts the text off right after the raw size's digit.
        EXPECT_EQ(BoxRow(*box, 249, 3, 22), "CR: 000% Img:0MB Raw:0");
        // Exactly one block drawn on the whole screen, in the box's bar row.
        int blocks = 0;
        // Runs along with the cell loops in the same row-by-row order in which the cells were
        // saved.
        size_t index = 0;
        for (int y = 0; y < Screen().Rows(); ++y)
            for (int x = 0; x < Screen().Columns(); ++x, ++index)
                if (Screen().Cell(x, y).character == 0xDB && before[index].character != 0xDB) {
                    ++blocks;
                    EXPECT_EQ(y, kBoxTop + kBoxHeight - 2);
                    EXPECT_EQ(x, kBoxLeft + c.barColumn - 1);
                }
        EXPECT_EQ(blocks, 1);
        // 1,000 sectors are 0 whole MB, yet the posted total must not be 0 unless the range is
        // empty, because a total of 0 reads as no operation running.
        const Status status = ReadStatus();
        EXPECT_LE(status.words[8], 100u);
        // A range that holds sectors reports an operation running.
        EXPECT_EQ(status.words[5] != 0, c.end > c.start);
    }
}

TEST_F(CopyProgressTest, TheCompressionLineShowsWhatTheImageSaved)
{
    auto box = MakeBox();
    CFakeClock::Advance(1500);
    g_rawBytes.Assign(100ull << 20);
    g_imageBytes.Assign(25ull << 20);
    ASSERT_EQ(Show(box.get(), kProgressCopy, 2048, 0, 2048 * 4, true), 0);
    // 100 - 100 x 25 MB / (100 MB + 1) = 100 - 24.
    EXPECT_EQ(BoxRow(*box, 249, 3, 28), "CR: 076% Img:25MB Raw:100MB ");
}

TEST(CompressionPercentTest, NeverBelowZeroNorAbove100)
{
    struct Case
    {
        uint64_t image;
        uint64_t raw;
        uint8_t percent;
    };
    // The result is 100 - 100 x image / (raw + 1) in whole numbers: for 50 of 100 that is 100 -
    // 5,000 / 101 = 51. An image no smaller than the data gives 0. In the last case the product is
    // 25 x 2^64, which plain 64-bit arithmetic would wrap to 0, giving 100 instead of 51.
    const Case cases[] = {
        {0, 0, 0},      {5, 5, 0},       {6, 5, 0},           {UINT64_MAX, 1, 0},
        {0, 100, 100},  {50, 100, 51},   {99, 100, 2},        {1, 1000000, 100},
        {1ull << 62, 1ull << 63, 51},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.image);
        EXPECT_EQ(CompressionPercent(CCount64(c.image), CCount64(c.raw)), c.percent);
    }
}

TEST(ProgressBarColumnTest, StaysBetweenColumn2AndTheLastColumn)
{
    struct Case
    {
        uint8_t width;
        uint32_t done;
        uint32_t total;
        uint8_t column;
    };
    // Between the ends the column is (width - 2) x done / total + 2: for 9 of 10 in 76 columns, 74
    // x 9 / 10 + 2 = 68. A total of 0 or done at or past the total gives the width. The cases near
    // 2^32 need a product wider than 32 bits, and a width of 2 or 0 leaves no room for a bar and
    // gives 0.
    const Case cases[] = {
        {76, 0, 0, 76},   {76, 7, 0, 76},   {76, 0, 10, 2},     {76, 5, 10, 39},
        {76, 10, 10, 76}, {76, 11, 10, 76}, {76, 9, 10, 68},    {255, 0xFFFFFFFF, 0xFFFFFFFE, 255},
        {255, 0xFFFFFFFE, 0xFFFFFFFF, 254}, {3, 1, 2, 2},       {2, 1, 2, 0},
        {0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.width));
        EXPECT_EQ(ProgressBarColumn(c.width, c.done, c.total), c.column);
    }
}

TEST_F(CopyProgressTest, PollMaskFollowsTheActualRate)
{
    uint16_t mask = 0;
    // Without a box nothing is drawn, but the status is still posted and the poll mask still set.
    // This first call also gives the rate its starting point.
    ASSERT_EQ(Show(nullptr, kProgressCopy, 0, 0, 2048 * 1000, false, &mask), 0);
    // 20,480 sectors in 2 s: 205 x 20,480 / 2,000 / 400 = 5 MB/s.
    CFakeClock::Advance(2000);
    ASSERT_EQ(Show(nullptr, kProgressCopy, 20480, 0, 2048 * 1000, false, &mask), 0);
    EXPECT_EQ(mask, kPollMaskFast);
    EXPECT_EQ(ReadStatus().words[7], 5u);
    // 16,384 more in 2 s: 4 MB/s is not above 4.
    CFakeClock::Advance(2000);
    ASSERT_EQ(Show(nullptr, kProgressCopy, 20480 + 16384, 0, 2048 * 1000, false, &mask), 0);
    EXPECT_EQ(mask, kPollMaskSlow);
    EXPECT_EQ(ReadStatus().words[7], 4u);
}

TEST_F(CopyProgressTest, BoxTimeDoesNotCountAsRunTime)
{
    // 10 s have passed, 5 of them in a box: 40 MB in 5 s of work.
    CFakeClock::Advance(10000);
    // Adds to the paused total after the run clock has started, as an open box would.
    g_pausedMs += 5000;
    ASSERT_EQ(Show(nullptr, kProgressCopy, 2048 * 40, 0, 2048 * 100), 0);
    const Status status = ReadStatus();
    EXPECT_EQ(status.words[9], 5u);
    // (40 x 10 / 6 + 1) / 10 = 6.
    EXPECT_EQ(status.words[6], 6u);
}

TEST_F(CopyProgressTest, ANewPassKeepsTheBoxTimeOfItsRun)
{
    // The run starts, a box is open for 3 s, the second pass begins.
    g_runStartMs = CFakeClock::Now();
    ResetCopyProgress();
    CFakeClock::Advance(3000);
    g_pausedMs += 3000;
    // The same run start as before, so the 3 s in the box stay deducted: 10 - 3 = 7. Taking the
    // paused total as a new base at each pass would give 10.
    ResetCopyProgress();
    CFakeClock::Advance(7000);
    ASSERT_EQ(Show(nullptr, kProgressCompare, 2048 * 10, 0, 2048 * 100), 0);
    EXPECT_EQ(ReadStatus().words[9], 7u);

    // A new run counts only the boxes from its own start.
    g_runStartMs = CFakeClock::Now();
    // The run start has changed, so the paused total, still 3,000, becomes the new base. Deducting
    // it again would leave 1 s instead of 4.
    ResetCopyProgress();
    CFakeClock::Advance(4000);
    ASSERT_EQ(Show(nullptr, kProgressCompare, 2048 * 10, 0, 2048 * 100), 0);
    EXPECT_EQ(ReadStatus().words[9], 4u);
}

TEST_F(CopyProgressTest, TheClockWrapDoesNotStopTheDisplay)
{
    CFakeClock::Set(INT32_MAX - 400);
    StartCopyRunClock();
    ASSERT_EQ(Show(nullptr, kProgressCopy, 0, 0, 2048 * 100), 0);
    const uint32_t sequence = ReadStatus().Sequence();
    // The clock value turns negative here. The gap of 1,600 ms comes out right only if the
    // difference is taken with wrap-around; comparing the two values directly would make the
    // second call look earlier than the first.
    CFakeClock::Advance(1600);  // past 2^31
    ASSERT_EQ(Show(nullptr, kProgressCopy, 2048 * 4, 0, 2048 * 100), 0);
    const Status status = ReadStatus();
    EXPECT_NE(status.Sequence(), sequence);
    EXPECT_EQ(status.words[9], 1u);  // elapsed seconds
    EXPECT_EQ(status.words[4], 4u);
}

TEST_F(CopyProgressTest, TheAbortKeyIsReturned)
{
    auto box = MakeBox();
    // The front-end's cancel.
    g_consoleInput.PostAbortKey();
    EXPECT_EQ(Show(box.get(), kProgressCopy, 100, 0, 2048 * 10), kUserAbortKey);
    // Clears the posted abort, so that the next part can succeed through its own key press alone.
    g_consoleInput.Reset();

    // Alt+F4 at the console.
    m_console.Backend()->PushKey(platform::kVkF1 + 3, 0, platform::kLeftAltPressed);
    CFakeClock::Advance(1001);
    EXPECT_EQ(Show(box.get(), kProgressCopy, 200, 0, 2048 * 10), kUserAbortKey);
    g_consoleInput.Reset();

    // Any other key lets the copy go on.
    m_console.Backend()->PushText("x");
    CFakeClock::Advance(1001);
    EXPECT_EQ(Show(box.get(), kProgressCopy, 300, 0, 2048 * 10), 0);
}

TEST_F(CopyProgressTest, AnotherFormatReplacesTheProgressLine)
{
    auto box = MakeBox();
    // The replacement takes the sector, the MB done and the total in that order. It uses fewer
    // values than the default line, which also shows the rates.
    g_copyProgressFormat = CMsgString::Raw("Wash %lu/%lu/%lu");
    CFakeClock::Advance(4000);
    ASSERT_EQ(Show(box.get(), kProgressCopy, 2048 * 3, 0, 2048 * 9), 0);
    // 3 MB are sector 6,144; the width of 12 ends before the total.
    EXPECT_EQ(BoxRow(*box, 250, 3, 12), "Wash 6144/3/");
}

// ---------------------------------------------------------------------------
// Marker sector

class MarkerSectorTest : public imaging_test::CImagingTest
{
};

TEST_F(MarkerSectorTest, PatternProductLineAndText)
{
    // Filled with another value beforehand, so a byte the function failed to write would show.
    std::vector<uint8_t> sector(512, 0xEE);
    BuildMarkerSector(sector.data(), 512, "Owner");
    EXPECT_EQ(sector[0], 0x4F);
    EXPECT_EQ(sector[1], 0x57);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&sector[16]), 9), "Zantorium");
    // The text starts at 259 and its five letters end at 263, which puts the NUL at 264 and the
    // pattern again from 265.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&sector[259])), "Owner");
    // Behind the text's NUL the pattern goes on.
    EXPECT_EQ(sector[265], MarkerPatternByte(265));
    EXPECT_EQ(sector[511], MarkerPatternByte(511));
}

TEST_F(MarkerSectorTest, LongTextsAndShortBuffersWriteNothingPastTheLength)
{
    // Heap blocks of exactly the length: the sanitizer sees any byte past it.
    const std::string text(600, 'N');
    {
        auto sector = std::make_unique<uint8_t[]>(512);
        BuildMarkerSector(sector.get(), 512, text);
        EXPECT_EQ(sector[258], MarkerPatternByte(258));
        EXPECT_EQ(sector[259], 'N');
        // The text area runs from 259 to 510, so 252 of the 600 letters fit and the last byte of
        // the sector is kept for the NUL.
        EXPECT_EQ(sector[510], 'N');
        EXPECT_EQ(sector[511], 0);
    }
    {
        auto sector = std::make_unique<uint8_t[]>(20);
        // Shorter than the offset of the text, so that is left out altogether. The product line at
        // 16 is cut to three letters to keep byte 19 for its NUL.
        BuildMarkerSector(sector.get(), 20, text);
        EXPECT_EQ(sector[1], 0x57);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(&sector[16]), 3), "Zan");
        EXPECT_EQ(sector[19], 0);
    }
    {
        auto sector = std::make_unique<uint8_t[]>(2);
        // Both texts start past this length, which leaves just the first two bytes of the pattern.
        BuildMarkerSector(sector.get(), 2, text);
        EXPECT_EQ(sector[0], 0x4F);
        EXPECT_EQ(sector[1], 0x57);
    }
}

// ---------------------------------------------------------------------------
// Scrambling

TEST(ScrambleTest, TheConstantIsFixed)
{
    // ~0 + C and ~0xFFFFFFFF + C.
    uint32_t words[] = {0, 0xFFFFFFFFu, 1};
    // Each dword becomes ~x + C modulo 2^32, the same as C - 1 - x: 0 gives 0x9E3779B8, and 1
    // gives one less, 0x9E3779B7. With a different constant, data scrambled earlier could not be
    // turned back.
    ScrambleDwords(3, words);
    EXPECT_EQ(words[0], 0x9E3779B8u);
    EXPECT_EQ(words[1], 0x9E3779B9u);
    EXPECT_EQ(words[2], 0x9E3779B7u);
    EXPECT_EQ(kScrambleConstant, 0x9E3779B9u);
}

TEST(ScrambleTest, DescrambleUndoesScrambleAndTheOtherWayRound)
{
    // A fixed seed gives the same words in each run, so a failure can be repeated.
    std::mt19937 random(20261219);
    std::vector<uint32_t> original(4096);
    for (uint32_t& word : original)
        word = random();
    // Values at the edges of the arithmetic, where the complement or the sum is 0 or all ones: the
    // constant itself, for one, scrambles to 0xFFFFFFFF.
    original[0] = 0;
    original[1] = 0xFFFFFFFFu;
    original[2] = kScrambleConstant;

    std::vector<uint32_t> words = original;
    ScrambleDwords(uint32_t(words.size()), words.data());
    size_t unchanged = 0;
    for (size_t i = 0; i < words.size(); ++i)
        unchanged += words[i] == original[i] ? 1 : 0;
    // Only the two dwords with 2x = C - 1 map onto themselves; random data
    // is all but certain to hold neither.
    EXPECT_EQ(unchanged, 0u);
    DescrambleDwords(uint32_t(words.size()), words.data());
    EXPECT_EQ(words, original);

    // The other order, starting from the original words. The check in between makes sure that
    // descrambling did change them, so two functions that do nothing could not pass.
    DescrambleDwords(uint32_t(words.size()), words.data());
    EXPECT_NE(words, original);
    ScrambleDwords(uint32_t(words.size()), words.data());
    EXPECT_EQ(words, original);
}

TEST(ScrambleTest, OnlyTheCountIsTouched)
{
    uint32_t words[] = {1, 2, 3, 4};
    // Starts at the second element with a count of 2, so the first and the last element stand
    // guard on either side.
    ScrambleDwords(2, words + 1);
    EXPECT_EQ(words[0], 1u);
    EXPECT_EQ(words[3], 4u);
    EXPECT_NE(words[1], 2u);
    // A count of 0 must leave even the dword pointed at alone.
    ScrambleDwords(0, words);
    EXPECT_EQ(words[0], 1u);
}

}  // namespace
