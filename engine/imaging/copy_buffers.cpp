// The two copy buffers of a run pass: one block of 3 x size bytes, the two
// buffers on 16-byte boundaries inside it, published in the buffer records
// the sector path and the link use.
#include "engine/imaging/copy_progress.h"

#include <malloc.h>

#include <cstdlib>

#include "engine/shell/console_window.h"
#include "engine/shell/exit_program.h"
#include "engine/shell/ini_cache.h"
#include "engine/shell/messages.h"
#include "engine/shell/msg_string.h"
#include "engine/shell/msg_token.h"
#include "engine/shell/text_view.h"

CopyBuffers g_copyBuffers;
BlockRef g_diskBuffer;
BlockRef g_secondDiskBuffer;
BlockRefEx g_linkBuffers;
CopyBufferAllocator g_copyBufferAllocator;
CopyBufferExit g_copyBufferExit;

namespace
{

// The sizes below this print the low-memory notice.
constexpr uint16_t kLowMemoryNotice = 32767;

// The block the buffers live in and how it was obtained (an injected
// allocator's memory is not ours to free).
struct CopyBlock
{
    void* memory = nullptr;
    bool fromMalloc = false;
};
CopyBlock g_copyBlock;

uint8_t* AlignUp16(uint8_t* pointer)
{
    const uintptr_t value = reinterpret_cast<uintptr_t>(pointer);
    return reinterpret_cast<uint8_t*>((value + 15u) & ~uintptr_t(15u));
}

void Publish(uint8_t* first, uint8_t* second, uint16_t size)
{
    g_copyBuffers.first = first;
    g_copyBuffers.second = second;
    g_copyBuffers.size = size;
    g_copyBuffers.transferLimit = CopyTransferLimit(size);
    g_diskBuffer.Set(size, first);
    g_secondDiskBuffer.Set(size, second);
    g_linkBuffers = BlockRefEx(size, first, second);
}

}  // namespace

uint16_t CopyTransferLimit(uint16_t size)
{
    if (size <= BlockRef::kReservedBytes)
        return 0;
    const uint16_t usable = uint16_t(size - BlockRef::kReservedBytes);
    return usable < kCopyTransferCeiling ? usable : kCopyTransferCeiling;
}

bool TryAllocCopyBuffers(uint16_t& size, uint8_t*& first, uint8_t*& second)
{
    if (g_copyBlock.memory != nullptr)
        return true;
    const size_t bytes = size_t(size) * 3u;
    void* memory = nullptr;
    bool fromMalloc = false;
    if (g_copyBufferAllocator) {
        memory = g_copyBufferAllocator(bytes);
    } else {
        memory = std::malloc(bytes);
        fromMalloc = true;
    }
    if (memory == nullptr)
        return false;
    g_copyBlock.memory = memory;
    g_copyBlock.fromMalloc = fromMalloc;
    uint8_t* const start = static_cast<uint8_t*>(memory);
    // The first buffer starts on the first boundary in the block, the second
    // on the first boundary behind the end of the first (for the sizes the
    // pass uses, whole kilobytes, that is the boundary behind start + size),
    // so the two never overlap and both end inside the 3 x size bytes.
    first = AlignUp16(start);
    second = AlignUp16(first + size);
    return true;
}

void ReleaseCopyBuffers()
{
    if (g_copyBlock.memory != nullptr && g_copyBlock.fromMalloc)
        std::free(g_copyBlock.memory);
    g_copyBlock = CopyBlock{};
    g_copyBuffers = CopyBuffers{};
    g_diskBuffer = BlockRef{};
    g_secondDiskBuffer = BlockRef{};
    g_linkBuffers = BlockRefEx{};
}

bool AllocateCopyBuffers()
{
    // A new pass starts from nothing: the previous block and the INI cache
    // go, and the freed memory is given back before the large block is sought.
    ReleaseCopyBuffers();
    FreeIniCache();
    malloc_trim(0);

    uint16_t size = kCopyBufferLargest;
    uint16_t lastTried = size;
    uint8_t* first = nullptr;
    uint8_t* second = nullptr;
    bool allocated = false;
    while (size >= kCopyBufferSmallest) {
        lastTried = size;
        if (TryAllocCopyBuffers(size, first, second)) {
            allocated = true;
            break;
        }
        size = uint16_t(size - kCopyBufferStep);
    }

    if (!allocated) {
        CMsgString text;
        text.Format(MsgToken(kMsgLowRamMemory), unsigned(lastTried));
        if (g_copyBufferExit)
            g_copyBufferExit(kExitInternal, text.Str());
        else
            ExitProgram(kExitInternal, text.Str());
        return false;
    }

    if (size < kLowMemoryNotice) {
        FormatAndWrite(g_mainView, "\n");
        PrintInfo(g_mainView, MsgToken(kMsgLowCopyMemory), "", "");
        FormatAndWrite(g_mainView, "\n");
    }

    Publish(first, second, size);
    return true;
}
