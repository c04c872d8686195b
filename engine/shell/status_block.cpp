/*
 * Builds fixed-size status records and hands them to a shared memory block. OpenEngineBlock maps
 * the block and must succeed before a report can arrive; it posts an empty record itself. From
 * then on PostEngineStatus takes the next sequence number, has BuildEngineStatusRecord lay out the
 * bytes, and passes them to WriteEngineBlock; PostExitStatus is a thin caller of it. The block and
 * the sequence counter are globals without a lock here.
 */
#include "engine/shell/status_block.h"

#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>

platform::CSharedBlock g_engineBlock;
uint32_t g_engineStatusSequence = kEngineStatusFirstSequence;

namespace
{

using platform::EngineStatusRecord;
using platform::kSharedPayloadBytes;
using platform::kSharedPayloadWords;

void PutLe32(uint8_t* bytes, uint32_t value)
{
    // Shifting fixes the byte order whatever the host uses: 0x12345678 is stored as 78 56 34 12.
    bytes[0] = uint8_t(value);
    bytes[1] = uint8_t(value >> 8);
    bytes[2] = uint8_t(value >> 16);
    bytes[3] = uint8_t(value >> 24);
}

void PutWord(uint8_t (&record)[kSharedPayloadBytes], uint32_t index, uint32_t value)
{
    PutLe32(record + 4 * index, value);
}

// The length of a text up to its first NUL (what lands in the record).
uint32_t TextLength(const std::string& text)
{
    // A reader stops at the first NUL, so the offset of the next text must count only the bytes
    // before it.
    const size_t nul = text.find('\0');
    return uint32_t(nul == std::string::npos ? text.size() : nul);
}

// Copies a text with its NUL when its end stays below byte 507.
void CopyText(uint8_t (&record)[kSharedPayloadBytes], uint32_t offset, const std::string& text,
              uint32_t length)
{
    // The sum is made in 64 bits so that a huge length cannot wrap to a small one and pass. From
    // offset 176, 329 characters still fit (506 < 507) and 330 do not.
    if (uint64_t(offset) + length + 1 < platform::kStatusTextLimit)
    {
        std::memcpy(record + offset, text.data(), length);
        record[offset + length] = 0;
    }
}

}  // namespace

int OpenEngineBlock(const std::string& name)
{
    std::string blockName = name;
    if (blockName.empty())
    {
        const char* given = std::getenv(kStatusBlockVariable);
        blockName = (given != nullptr && *given != '\0') ? std::string(given)
                                                         : platform::EngineBlockName();
    }
    if (g_engineBlock.Create(blockName) == 0)
    {
        return g_engineBlock.Failure();
    }
    // The block outlives every run: replace the last run's record at once.
    PostEngineStatus(std::string(), std::string(), 0, 0, 0, 0, 0, 0, 0, 0);
    return 0;
}

void CloseEngineBlock()
{
    // Later posts still build a record and advance the sequence, but their write has no block to
    // go to.
    g_engineBlock.Close();
}

void BuildEngineStatusRecord(const std::string& title, const std::string& text,
                             const uint32_t (&values)[8], uint32_t sequence,
                             uint32_t consoleWindow, uint8_t (&record)[kSharedPayloadBytes])
{
    // The fill comes first: whatever is not written below, including a text that does not fit,
    // keeps 0xFF.
    std::memset(record, 0xFF, sizeof record);
    PutWord(record, 0, kEngineStatusKind);
    PutWord(record, 1, sequence);
    PutWord(record, 2, values[0]);
    PutWord(record, 3, 0);
    for (uint32_t i = 1; i < 8; ++i)
    {
        PutWord(record, 3 + i, values[i]);
    }
    PutWord(record, offsetof(EngineStatusRecord, consoleInput) / 4, 0);
    PutWord(record, offsetof(EngineStatusRecord, consoleWindow) / 4, consoleWindow);

    const uint32_t titleLength = TextLength(title);
    const uint32_t textLength = TextLength(text);
    const uint32_t offset1 = platform::kStatusFirstTextOffset;
    // Offsets advance even when a text is not copied. A title of 4 and a text of 2 characters give
    // 176, 181 and 184.
    const uint32_t offset2 = offset1 + titleLength + 1;
    const uint32_t offset3 = offset2 + textLength + 1;
    const uint32_t offsetWord = offsetof(EngineStatusRecord, textOffsets) / 4;
    PutWord(record, offsetWord, offset1);
    PutWord(record, offsetWord + 1, offset2);
    PutWord(record, offsetWord + 2, offset3);

    CopyText(record, offset1, title, titleLength);
    CopyText(record, offset2, text, textLength);
    CopyText(record, offset3, std::string(), 0);

    // CopyText puts its last NUL at byte 505 at most, and the repeated sequence starts at byte
    // 508, so neither touches this byte.
    record[platform::kStatusTextLimit] = 0;
    PutWord(record, platform::kStatusSequenceAgainWord, sequence);
}

int PostEngineStatus(const std::string& title, const std::string& text, uint32_t value1,
                     uint32_t value2, uint32_t value3, uint32_t value4, uint32_t value5,
                     uint32_t value6, uint32_t value7, uint32_t value8)
{
    const uint32_t values[8] = {value1, value2, value3, value4, value5, value6, value7, value8};
    ++g_engineStatusSequence;
    uint8_t record[kSharedPayloadBytes];
    BuildEngineStatusRecord(title, text, values, g_engineStatusSequence, uint32_t(getpid()),
                            record);
    uint32_t words[kSharedPayloadWords];
    std::memcpy(words, record, sizeof words);
    WriteEngineBlock(words, kEngineStatusHeader);
    return 1;
}

int WriteEngineBlock(const uint32_t* payload, uint32_t header)
{
    return g_engineBlock.Write(payload, header);
}

int PostExitStatus(const std::string& text, uint32_t exitCode)
{
    // The sixth value becomes values[5] and lands in word 8. Exit code 7 still reports 0, 8
    // reports 100.
    return PostEngineStatus(std::string(), text, 0, 0, 0, 0, 0, exitCode > 7 ? 100 : 0, 0, 0);
}
