// What the disk functions share around the copy loop: the two copy buffers
// of a run pass, the throughput counters, the progress display (which also
// posts the engine's status and watches for the abort key), and the
// reversible scrambling of the data on a backup disk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "engine/shell/buffers.h"
#include "engine/shell/count64.h"
#include "engine/shell/msg_string.h"

class CFrameBox;

// ---------------------------------------------------------------------------
// Copy buffers

// The largest and smallest buffer size tried, and the step between sizes.
constexpr uint16_t kCopyBufferLargest = 61440;
constexpr uint16_t kCopyBufferSmallest = 8192;
constexpr uint16_t kCopyBufferStep = 1024;
// The most bytes one block of the copy loop moves.
constexpr uint16_t kCopyTransferCeiling = 57344;

// The buffers of the run pass: `first` holds the source block, `second` the
// target block of a compare; both `size` bytes, 16-byte aligned, inside one
// block of 3 x size bytes.
struct CopyBuffers
{
    uint8_t* first = nullptr;
    uint8_t* second = nullptr;
    uint16_t size = 0;
    // min(size - 3,072, 57,344): the bytes of one block.
    uint16_t transferLimit = 0;
};
extern CopyBuffers g_copyBuffers;
// The buffer records the sector path and the link use: the first buffer,
// the second, and both with the size.
extern BlockRef g_diskBuffer;
extern BlockRef g_secondDiskBuffer;
extern BlockRefEx g_linkBuffers;

// The allocation the buffers come from (tests limit it). Empty: malloc.
using CopyBufferAllocator = std::function<void*(size_t bytes)>;
extern CopyBufferAllocator g_copyBufferAllocator;

// Where the pass ends when no size can be had: (201, message 402 with the
// last size tried). Empty: ExitProgram; a test handler may return, and then
// AllocateCopyBuffers returns false.
using CopyBufferExit = std::function<void(uint32_t code, const std::string& text)>;
extern CopyBufferExit g_copyBufferExit;

// The transfer limit of buffers of `size` bytes: min(size - 3,072, 57,344),
// 0 for sizes of 3,072 or less.
uint16_t CopyTransferLimit(uint16_t size);

// One attempt at `size`: true at once when a block exists already;
// otherwise allocates 3 x size bytes and returns the two aligned pointers.
bool TryAllocCopyBuffers(uint16_t& size, uint8_t*& first, uint8_t*& second);

// Sets up the buffers of a run pass (sizes 61,440 down to 8,192 in steps of
// 1,024); none of 8,192 ends the engine (201, message 402). Publishes the
// records and the transfer limit.
bool AllocateCopyBuffers();

// Frees the block (the next pass allocates anew).
void ReleaseCopyBuffers();

// ---------------------------------------------------------------------------
// Throughput counters

// Payload bytes read from the source during a run (the copy loop counts
// them), and bytes the image writer produced (the copy loop resets them at
// the start of a copy pass).
extern CCount64 g_rawBytes;
extern CCount64 g_imageBytes;

// The run's start (clock milliseconds), set when a run begins.
extern int32_t g_runStartMs;

// ---------------------------------------------------------------------------
// Progress

// The abort key's code as the progress returns it.
constexpr uint16_t kUserAbortKey = 0x6B00;
// Attributes the copy loop passes: a compare (10) and a copy (14).
constexpr uint8_t kProgressCompare = 0x0A;
constexpr uint8_t kProgressCopy = 0x0E;
// Poll masks of the copy loop: every 32 blocks, every 512 blocks while the
// actual rate is above 4 MB/s.
constexpr uint16_t kPollMaskSlow = 31;
constexpr uint16_t kPollMaskFast = 511;

// Shows the progress of a run in `box` (may be null: no drawing, the status
// is still posted) at most once a second, polls the console input and
// returns kUserAbortKey when the user asked to stop, else 0. `position`,
// `start` and `end` are sector numbers; `imageTarget` adds the compression
// line; `bytesPerBlock` is the bytes of one block; `pollMask` receives the
// mask the caller uses between calls.
uint16_t ShowCopyProgress(CFrameBox* box, uint8_t attribute, const CCount64& position, const CCount64& start,
                          const CCount64& end, bool imageTarget, uint16_t bytesPerBlock, uint16_t* pollMask);

// Forgets the time of the last update, so the next call draws (a new pass).
// When g_runStartMs changed since the last call (a new run), the boxes opened
// from now on are taken out of the run time; another pass of the same run
// keeps counting them from the run's start.
void ResetCopyProgress();

// Starts the run's clock: g_runStartMs := now, then ResetCopyProgress.
void StartCopyRunClock();

// The format of the progress line (sector, done MB, total MB, average and
// actual MB/s); empty: message 582. The title posted with the status.
extern CMsgString g_copyProgressFormat;
extern CMsgString g_copyProgressTitle;

// 100 - 100 x image / (raw + 1): the percentage the compression saved; 0
// when the image is not smaller than the data read.
uint8_t CompressionPercent(const CCount64& imageBytes, const CCount64& rawBytes);

// The box column of the bar's block for `done` of `total` megabytes in a box
// `boxWidth` wide: (width - 2) x done / total + 2, the last column when total
// is 0 or done is at least total; 0 (no bar) for boxes narrower than 3.
uint8_t ProgressBarColumn(uint8_t boxWidth, uint32_t done, uint32_t total);

// ---------------------------------------------------------------------------
// Scrambling of the data on a backup disk

// The constant both directions use.
constexpr uint32_t kScrambleConstant = 0x9E3779B9u;

// Each of `count` dwords x becomes ~x + constant (Scramble) or ~(x -
// constant) (Descramble); each undoes the other.
void ScrambleDwords(uint32_t count, uint32_t* dwords);
void DescrambleDwords(uint32_t count, uint32_t* dwords);
