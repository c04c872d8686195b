/*
 * Checks how the engine's status record is laid out and how it travels through shared memory. The
 * first tests build records in a plain buffer and look at single bytes and words. The fixture
 * tests open a block under a name of their own and post through the global engine block; where a
 * record is checked, a second CSharedBlock reads it back. The global g_engineStatusSequence goes
 * up by one with a post, and opening a block posts too, so a test that needs a certain sequence
 * sets it beforehand. The last test forks a writer and compares what it reads with records rebuilt
 * from their sequence alone.
 */
#include "engine/shell/status_block.h"

#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace
{

using platform::CSharedBlock;
using platform::kSharedPayloadBytes;
using platform::kSharedPayloadWords;

uint32_t Le32(const uint8_t* bytes)
{
    // Put together byte by byte, so neither the host's byte order nor alignment matters: 44 33 22
    // 11 gives 0x11223344. The casts come before the shifts because a byte from 0x80 up, shifted
    // by 24 as an int, would reach the sign bit.
    return uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 |
           uint32_t(bytes[3]) << 24;
}

struct Record
{
    uint8_t bytes[kSharedPayloadBytes];
    // Word n starts at byte 4 * n: word 13 is bytes 52 to 55, and word 127 is bytes 508 to 511.
    uint32_t Word(int index) const { return Le32(bytes + 4 * index); }
    // True when bytes [from, to) all hold `value`.
    bool AllAre(int from, int to, uint8_t value) const
    {
        for (int i = from; i < to; ++i)
            if (bytes[i] != value)
                return false;
        return true;
    }
};

// The default sequence has four different bytes, so a wrong byte order shows. The window value
// ends up in word 12.
Record Build(const std::string& title, const std::string& text, uint32_t sequence = 0x11223344,
             uint32_t window = 4711)
{
    const uint32_t values[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    Record record;
    BuildEngineStatusRecord(title, text, values, sequence, window, record.bytes);
    return record;
}

TEST(EngineStatusRecord, EmptyTextsSitAtTheFirstThreeBytes)
{
    const Record r = Build("", "");
    EXPECT_EQ(r.Word(0), 5u);
    EXPECT_EQ(r.Word(1), 0x11223344u);
    EXPECT_EQ(r.Word(127), 0x11223344u);
    EXPECT_EQ(r.Word(3), 0u);
    EXPECT_EQ(r.Word(11), 0u);
    EXPECT_EQ(r.Word(12), 4711u);
    // Words 13 to 15 hold the offsets of the three texts. The first is 176, and each later one is
    // the offset before it plus that text's length plus 1 for the NUL, so two empty texts give 177
    // and 178.
    EXPECT_EQ(r.Word(13), 176u);
    EXPECT_EQ(r.Word(14), 177u);
    EXPECT_EQ(r.Word(15), 178u);
    EXPECT_TRUE(r.AllAre(64, 176, 0xFF));
    EXPECT_TRUE(r.AllAre(176, 179, 0x00));
    // Text bytes that nothing was copied to keep the fill value 0xFF; byte 507 is a fixed zero
    // behind them.
    EXPECT_TRUE(r.AllAre(179, 507, 0xFF));
    EXPECT_EQ(r.bytes[507], 0);
    // Little-endian sequence bytes.
    EXPECT_EQ(r.bytes[4], 0x44);
    EXPECT_EQ(r.bytes[7], 0x11);
    EXPECT_EQ(r.bytes[508], 0x44);
    EXPECT_EQ(r.bytes[511], 0x11);
}

TEST(EngineStatusRecord, LongTitleIsNotCopiedButCounted)
{
    // The title would end at 176 + 400 + 1 = 577. The later offsets go on counting from there, so
    // the short status text no longer fits either and the whole text area keeps its fill.
    const Record r = Build(std::string(400, 'T'), "status");
    EXPECT_EQ(r.Word(13), 176u);
    EXPECT_EQ(r.Word(14), 176u + 400 + 1);  // 577, past the payload
    EXPECT_EQ(r.Word(15), 577u + 6 + 1);
    EXPECT_TRUE(r.AllAre(176, 507, 0xFF));
    EXPECT_EQ(r.bytes[507], 0);
}

TEST(EngineStatusRecord, TextsFollowOneAnother)
{
    const Record r = Build("Title12345", "Status text of 20 ch");
    EXPECT_EQ(r.Word(14), 187u);  // 176 + 10 + 1
    EXPECT_EQ(r.Word(15), 208u);  // 187 + 20 + 1
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.bytes + 176), 10), "Title12345");
    EXPECT_EQ(r.bytes[186], 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.bytes + 187), 20),
              "Status text of 20 ch");
    EXPECT_EQ(r.bytes[207], 0);
    EXPECT_EQ(r.bytes[208], 0);     // the empty third text
    EXPECT_TRUE(r.AllAre(209, 507, 0xFF));
}

// A text is copied only when its end (offset + length + NUL) stays below 507:
// with an empty title the status text starts at 177, so a text of length L
// puts its NUL on byte 177 + L.
TEST(EngineStatusRecord, TextEndMustStayBelowByte507)
{
    struct Case
    {
        int nulAt;
        bool copied;
    };
    const Case cases[] = {{504, true}, {505, true}, {506, false}, {507, false}, {508, false}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.nulAt);
        // For nulAt 505 this is 328 characters on bytes 177 to 504, the longest status text that
        // is still copied here.
        const size_t length = size_t(c.nulAt - 177);
        const Record r = Build("", std::string(length, 'S'));
        EXPECT_EQ(r.Word(14), 177u);
        // The third offset counts the status text whether or not it was copied.
        EXPECT_EQ(r.Word(15), uint32_t(c.nulAt + 1));
        EXPECT_EQ(r.bytes[176], 0);
        if (c.copied)
        {
            EXPECT_TRUE(r.AllAre(177, c.nulAt, 'S'));
            EXPECT_EQ(r.bytes[c.nulAt], 0);
        }
        else
        {
            EXPECT_TRUE(r.AllAre(177, 507, 0xFF));
        }
        // The empty third text at nulAt + 1 ends at nulAt + 2: copied only
        // when that stays below 507.
        if (c.nulAt + 1 < 507)
        {
            EXPECT_EQ(r.bytes[c.nulAt + 1], c.nulAt + 2 < 507 ? 0x00 : 0xFF);
        }
        EXPECT_EQ(r.bytes[507], 0);
    }
}

TEST(EngineStatusRecord, TextStopsAtAnEmbeddedNul)
{
    // The explicit length 5 keeps the bytes behind the NUL in the string. Only "ab" counts, so the
    // next text starts at 176 + 2 + 1 = 179.
    const Record r = Build(std::string("ab\0cd", 5), "");
    EXPECT_EQ(r.Word(14), 179u);
    EXPECT_EQ(r.bytes[178], 0);
}

// A block of the test's own name, opened as the engine opens its block.
class StatusBlockTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Static, because each test gets a new fixture object. Process id and counter together
        // keep the names of tests, and of test programs running side by side, apart.
        static int counter = 0;
        m_name = "/zt-status-block-test." + std::to_string(long(getpid())) + "." +
                 std::to_string(++counter);
        // Removes a block that an earlier process with the same id may have left.
        shm_unlink(m_name.c_str());
    }
    void TearDown() override
    {
        // The engine block is global and would otherwise stay open into the next test.
        CloseEngineBlock();
        shm_unlink(m_name.c_str());
    }
    // The current record, read as the front-end reads it.
    int ReadRecord(CSharedBlock& reader, Record& record, uint32_t& header)
    {
        uint32_t words[kSharedPayloadWords];
        const int result = reader.ReadRecord(words, header);
        std::memcpy(record.bytes, words, sizeof words);
        return result;
    }

    std::string m_name;
};

TEST_F(StatusBlockTest, OpenPostsAFirstRecordOverTheLastRun)
{
    // What a finished earlier run left behind.
    {
        CSharedBlock old(m_name);
        ASSERT_TRUE(old.IsMapped());
        uint32_t words[kSharedPayloadWords];
        std::memset(words, 0, sizeof words);
        words[0] = 5;
        // The sequence stands at both ends of a record, in words 1 and 127, so the old record
        // needs the same value in both.
        words[1] = words[127] = 99;
        words[5] = 1234;  // "an operation runs"
        words[8] = 100;
        old.Write(words, 5);
    }
    // The post made by the open raises the sequence before using it, hence 0x12345679 below.
    g_engineStatusSequence = 0x12345678;
    ASSERT_EQ(OpenEngineBlock(m_name), 0);
    CSharedBlock reader(m_name);
    ASSERT_TRUE(reader.IsMapped());
    Record r;
    uint32_t header = 0;
    ASSERT_EQ(ReadRecord(reader, r, header), 0);
    EXPECT_EQ(header, 5u);
    EXPECT_EQ(r.Word(0), 5u);
    EXPECT_EQ(r.Word(1), 0x12345679u);
    // Words 5 and 8 held 1234 and 100 from the old run; zero shows that the open replaced them.
    EXPECT_EQ(r.Word(5), 0u);
    EXPECT_EQ(r.Word(8), 0u);
    EXPECT_EQ(r.Word(12), uint32_t(getpid()));
}

TEST_F(StatusBlockTest, NameFromTheEnvironment)
{
    const char* old = std::getenv(kStatusBlockVariable);
    const std::string saved = old ? old : "";
    setenv(kStatusBlockVariable, m_name.c_str(), 1);
    const int result = OpenEngineBlock();
    // The variable is put back before the ASSERT, which would leave the test on a failure. The old
    // pointer is only tested for null here, telling an unset variable from an empty one.
    if (old)
        setenv(kStatusBlockVariable, saved.c_str(), 1);
    else
        unsetenv(kStatusBlockVariable);
    ASSERT_EQ(result, 0);
    EXPECT_EQ(g_engineBlock.Name(), m_name);
}

TEST_F(StatusBlockTest, ValuesLandInTheirWords)
{
    ASSERT_EQ(OpenEngineBlock(m_name), 0);
    // The eight values all differ, so a swapped pair would show. They go to words 2 and 4 to 10;
    // words 3 and 11 lie outside the row and stay 0.
    EXPECT_EQ(PostEngineStatus("Sichern", "Sektor 17", 0x101, 0x202, 0x303, 0x404, 0x505,
                               0x1000 + 42, 0x707, 0x808),
              1);
    CSharedBlock reader(m_name);
    Record r;
    uint32_t header = 0;
    ASSERT_EQ(ReadRecord(reader, r, header), 0);
    EXPECT_EQ(r.Word(2), 0x101u);   // value 1
    EXPECT_EQ(r.Word(3), 0u);
    EXPECT_EQ(r.Word(4), 0x202u);   // value 2
    EXPECT_EQ(r.Word(5), 0x303u);   // value 3: total
    EXPECT_EQ(r.Word(6), 0x404u);
    EXPECT_EQ(r.Word(7), 0x505u);
    EXPECT_EQ(r.Word(8), 0x102Au);  // value 6: percent with the compare flag
    EXPECT_EQ(r.Word(9), 0x707u);
    EXPECT_EQ(r.Word(10), 0x808u);  // value 8
    EXPECT_EQ(r.Word(11), 0u);
    EXPECT_EQ(r.Word(12), uint32_t(getpid()));
    uint32_t words[kSharedPayloadWords];
    std::memcpy(words, r.bytes, sizeof words);
    EXPECT_EQ(platform::StatusRecordText(words, 0), "Sichern");
    EXPECT_EQ(platform::StatusRecordText(words, 1), "Sektor 17");
    EXPECT_EQ(platform::StatusRecordText(words, 2), "");
}

TEST_F(StatusBlockTest, SequenceWrapsToZero)
{
    ASSERT_EQ(OpenEngineBlock(m_name), 0);
    CSharedBlock reader(m_name);
    // Set after the open, because the open itself posts and would use up one number.
    g_engineStatusSequence = 0xFFFFFFFEu;
    const uint32_t expected[] = {0xFFFFFFFFu, 0u, 1u};
    for (uint32_t sequence : expected)
    {
        PostEngineStatus("", "x", 0, 0, 0, 0, 0, 0, 0, 0);
        Record r;
        uint32_t header = 0;
        ASSERT_EQ(ReadRecord(reader, r, header), 0);
        EXPECT_EQ(r.Word(1), sequence);
        EXPECT_EQ(r.Word(127), sequence);
    }
}

TEST_F(StatusBlockTest, ExitStatusMarksAFailedEnd)
{
    ASSERT_EQ(OpenEngineBlock(m_name), 0);
    CSharedBlock reader(m_name);
    // The border lies between 7 and 8: up to 7 word 8 stays 0, from 8 on it is 100.
    const struct
    {
        uint32_t code;
        uint32_t value6;
    } cases[] = {{0, 0}, {7, 0}, {8, 100}, {254, 100}};
    for (const auto& c : cases)
    {
        PostExitStatus("Ende", c.code);
        Record r;
        uint32_t header = 0;
        ASSERT_EQ(ReadRecord(reader, r, header), 0);
        EXPECT_EQ(r.Word(8), c.value6) << c.code;
        EXPECT_EQ(r.Word(5), 0u);
        EXPECT_EQ(r.Word(14), 177u);
        // Reads up to the first NUL; the zero in byte 507 stops it inside the record at the
        // latest.
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.bytes + 177)), "Ende");
    }
}

TEST_F(StatusBlockTest, PostingWithoutABlockIsSilent)
{
    CloseEngineBlock();
    const uint32_t before = g_engineStatusSequence;
    // Posting returns 1 and uses up a sequence number even with no block open, while the direct
    // write below returns 0.
    EXPECT_EQ(PostEngineStatus("t", "s", 1, 2, 3, 4, 5, 6, 7, 8), 1);
    EXPECT_EQ(g_engineStatusSequence, before + 1);
    uint32_t words[kSharedPayloadWords] = {};
    EXPECT_EQ(WriteEngineBlock(words, 5), 0);
}

// The values and texts of post `sequence` in the two-process test: each one
// depends on the sequence, and the text lengths move the offsets.
void TaggedPost(uint32_t sequence, std::string& title, std::string& text, uint32_t (&values)[8])
{
    // The longest title has 36 characters and the longest text 119, so the text ends by byte 176 +
    // 37 + 119 = 332. That is below 507, so both are always copied.
    title.assign(sequence % 37, char('A' + sequence % 26));
    text.assign((sequence / 3) % 120, char('a' + sequence % 26));
    // The product wraps at 32 bits. As the factor is odd, two different sequences never give the
    // same first value.
    for (uint32_t i = 0; i < 8; ++i)
        values[i] = sequence * 2654435761u + i;
}

TEST_F(StatusBlockTest, ConcurrentReaderSeesOnlyWholeRecords)
{
    // Opened before the fork, so the parent can read from the start, whatever the child has done
    // so far.
    CSharedBlock reader(m_name);
    ASSERT_TRUE(reader.IsMapped()) << reader.Failure();

    const pid_t writer = fork();
    ASSERT_GE(writer, 0);
    // The child must leave through _exit. Returning would run TearDown and the remaining tests a
    // second time in the copy of the process.
    if (writer == 0)
    {
        // The engine's side: post as fast as possible for about two seconds.
        g_engineStatusSequence = kEngineStatusFirstSequence;
        if (OpenEngineBlock(m_name) != 0)
            _exit(3);
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        std::string title;
        std::string text;
        uint32_t values[8];
        for (uint32_t n = 0;; ++n)
        {
            // PostEngineStatus raises the sequence before it builds the record, so the content has
            // to be made for the next number.
            TaggedPost(g_engineStatusSequence + 1, title, text, values);
            PostEngineStatus(title, text, values[0], values[1], values[2], values[3], values[4],
                             values[5], values[6], values[7]);
            // The clock is read only once in 1024 posts, which leaves the loop busy with writing.
            if ((n & 1023) == 0 && std::chrono::steady_clock::now() > end)
                break;
        }
        CloseEngineBlock();
        _exit(0);
    }

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    uint64_t accepted = 0;
    uint64_t torn = 0;
    uint64_t mismatches = 0;
    uint32_t lastSequence = 0;
    uint64_t distinct = 0;
    int status = 0;
    pid_t ended = 0;
    // With WNOHANG the result is 0 while the writer runs and its process id once it has ended,
    // which also collects its exit status.
    while ((ended = waitpid(writer, &status, WNOHANG)) == 0)
    {
        if (std::chrono::steady_clock::now() > deadline)
        {
            kill(writer, SIGKILL);
            waitpid(writer, &status, 0);
            FAIL() << "the writer did not finish";
        }
        Record r;
        uint32_t header = 0;
        const int result = ReadRecord(reader, r, header);
        // A record caught in the middle of a write is expected here and only counted. What must
        // not happen is a mixed record reported as whole.
        if (result == 2)
        {
            ++torn;
            continue;
        }
        ASSERT_EQ(result, 0);
        // New shared memory reads as zeros, so word 0 is not 5 until the first post.
        if (r.Word(0) != 5)
            continue;  // the writer has not posted yet
        ++accepted;
        const uint32_t sequence = r.Word(1);
        if (sequence != lastSequence)
        {
            ++distinct;
            lastSequence = sequence;
        }
        // The open posts this one with empty texts, so it does not follow the TaggedPost pattern.
        if (sequence == kEngineStatusFirstSequence + 1)
            continue;  // the empty first record of the open
        std::string title;
        std::string text;
        uint32_t values[8];
        TaggedPost(sequence, title, text, values);
        Record expected;
        // Rebuilt from the sequence and the writer's process id, which the record holds in word
        // 12. One byte from another post is enough to make the comparison fail.
        BuildEngineStatusRecord(title, text, values, sequence, uint32_t(writer), expected.bytes);
        if (std::memcmp(r.bytes, expected.bytes, kSharedPayloadBytes) != 0)
        {
            ++mismatches;
            ADD_FAILURE_AT(__FILE__, __LINE__) << "mixed record at sequence " << sequence;
            if (mismatches > 5)
                break;
        }
    }
    // Reached with ended still 0 only after the break on too many mismatches; the writer is then
    // still running and has to be stopped and collected.
    if (ended == 0)
    {
        kill(writer, SIGKILL);
        waitpid(writer, &status, 0);
    }
    ASSERT_TRUE(WIFEXITED(status));
    // Exit code 3 would mean that the writer could not open the block.
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(mismatches, 0u);
    // The reader really ran alongside the writer.
    EXPECT_GT(accepted, 100u);
    EXPECT_GT(distinct, 10u);
    // The torn count depends on timing, so it is printed and not checked.
    std::printf("accepted %llu, torn %llu, distinct %llu\n", (unsigned long long)accepted,
                (unsigned long long)torn, (unsigned long long)distinct);
}

}  // namespace
