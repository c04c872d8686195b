#include "engine/shell/buffers.h"

#include <cstdint>
#include <utility>

#include <gtest/gtest.h>

namespace {

TEST(BlockRef, UsableLengthLeavesReservedRoomAndNeverWraps) {
    unsigned char storage[1];
    struct Case {
        uint16_t length;
        bool withPointer;
        uint16_t expected;
    };
    const Case cases[] = {
        {0, true, 0},      {3071, true, 0},     {3072, true, 0},       {3073, true, 1},
        {4096, true, 1024}, {65535, true, 62463}, {65535, false, 0},    {4096, false, 0},
    };
    for (const Case& c : cases) {
        BlockRef ref;
        ref.Set(c.length, c.withPointer ? storage : nullptr);
        EXPECT_EQ(ref.length, c.length);
        EXPECT_EQ(ref.UsableLength(), c.expected)
            << "length " << c.length << (c.withPointer ? "" : " without pointer");
    }
}

TEST(BlockRefEx, ConstructorsAndClearHead) {
    unsigned char first[8];
    unsigned char second[8];
    const BlockRefEx empty;
    EXPECT_EQ(empty.data, nullptr);
    EXPECT_EQ(empty.length, 0);

    BlockRefEx ref(5000, first, second);
    EXPECT_EQ(ref.data, first);
    EXPECT_EQ(ref.length, 5000);
    EXPECT_EQ(ref.second, second);
    EXPECT_EQ(ref.UsableLength(), 5000 - 3072);

    ref.ClearHead();
    EXPECT_EQ(ref.data, nullptr);
    EXPECT_EQ(ref.length, 0);
    EXPECT_EQ(ref.second, second);

    // Usable where a BlockRef is expected.
    BlockRef& head = ref;
    head.Set(3100, first);
    EXPECT_EQ(ref.UsableLength(), 28);
}

TEST(CByteBuffer, AllocRoundsCapacityUpToWords) {
    struct Case {
        uint32_t size;
        uint32_t words;
    };
    const Case cases[] = {{1, 1}, {3, 1}, {4, 1}, {5, 2}, {512, 128}, {513, 129}, {65537, 16385}};
    for (const Case& c : cases) {
        CByteBuffer buffer;
        ASSERT_EQ(buffer.Alloc(c.size), 0) << c.size;
        EXPECT_EQ(buffer.Size(), c.size);
        EXPECT_EQ(buffer.Requested(), c.size);
        EXPECT_EQ(buffer.CapacityWords(), c.words) << c.size;
        ASSERT_NE(buffer.Ptr(), nullptr);
        EXPECT_EQ(buffer.Ptr()[0], 0);
        EXPECT_EQ(buffer.DataOrNull(), buffer.Ptr());
        // The whole capacity is usable (AddressSanitizer checks the bound).
        buffer.Ptr()[4 * c.words - 1] = 0x5A;
    }
}

TEST(CByteBuffer, ConstructorAllocates) {
    CByteBuffer buffer(10);
    EXPECT_EQ(buffer.Size(), 10u);
    EXPECT_EQ(buffer.CapacityWords(), 3u);
    ASSERT_NE(buffer.Ptr(), nullptr);
    EXPECT_EQ(buffer.Ptr(7), buffer.Ptr() + 7);
    EXPECT_EQ(buffer.Ptr(12), buffer.Ptr() + 12);  // the end itself
    EXPECT_EQ(buffer.Ptr(13), nullptr);
}

TEST(CByteBuffer, EmptyBuffers) {
    CByteBuffer none;
    EXPECT_EQ(none.Size(), 0u);
    EXPECT_EQ(none.Ptr(), nullptr);
    EXPECT_EQ(none.DataOrNull(), nullptr);
    none.Fill(0xFF, 0, 100);  // nothing to fill, nothing written
    none.ZeroAll();

    CByteBuffer zero;
    EXPECT_EQ(zero.Alloc(0), 0);
    EXPECT_EQ(zero.Size(), 0u);
    EXPECT_EQ(zero.CapacityWords(), 0u);
    EXPECT_EQ(zero.DataOrNull(), nullptr);
}

// Fill with a count that runs past the size stops at the size; an offset at or
// beyond the size fills nothing. The bytes between size and capacity show
// whether Fill stayed inside.
TEST(CByteBuffer, FillIsClippedAtTheSize) {
    struct Case {
        uint32_t offset;
        uint32_t count;
        uint32_t firstFilled;
        uint32_t endFilled;
    };
    const Case cases[] = {
        {0, 10, 0, 10}, {2, 3, 2, 5}, {4, 100, 4, 10}, {9, 5, 9, 10},
        {10, 1, 0, 0},  {11, 1, 0, 0}, {3, 0, 0, 0},    {0, 0xFFFFFFFFu, 0, 10},
    };
    for (const Case& c : cases) {
        CByteBuffer buffer(10);  // 3 words: bytes 10 and 11 lie beyond the size
        buffer.ZeroAll();
        buffer.Fill(0xAB, c.offset, c.count);
        for (uint32_t i = 0; i < 12; ++i) {
            const bool filled = i >= c.firstFilled && i < c.endFilled;
            EXPECT_EQ(buffer.Ptr()[i], filled ? 0xAB : 0)
                << "offset " << c.offset << " count " << c.count << " byte " << i;
        }
    }
}

TEST(CByteBuffer, ZeroAllClearsEveryCapacityWord) {
    CByteBuffer buffer(6);
    for (uint32_t i = 0; i < 8; ++i) {
        buffer.Ptr()[i] = 0xEE;
    }
    buffer.ZeroAll();
    for (uint32_t i = 0; i < 8; ++i) {
        EXPECT_EQ(buffer.Ptr()[i], 0) << i;
    }
}

// LeakSanitizer (in the sanitizer build) reports the first buffer if the
// second Alloc drops it without releasing it.
TEST(CByteBuffer, AllocAgainReplacesTheBuffer) {
    CByteBuffer buffer(4096);
    buffer.Fill(0x77, 0, 4096);
    ASSERT_EQ(buffer.Alloc(100), 0);
    EXPECT_EQ(buffer.Size(), 100u);
    EXPECT_EQ(buffer.Requested(), 100u);
    EXPECT_EQ(buffer.CapacityWords(), 25u);
    EXPECT_EQ(buffer.Ptr()[0], 0);
}

TEST(CByteBuffer, FreeEmptiesTheBuffer) {
    CByteBuffer buffer(64);
    buffer.Free();
    EXPECT_EQ(buffer.Size(), 0u);
    EXPECT_EQ(buffer.Requested(), 0u);
    EXPECT_EQ(buffer.CapacityWords(), 0u);
    EXPECT_EQ(buffer.Ptr(), nullptr);
    EXPECT_EQ(buffer.DataOrNull(), nullptr);
    buffer.Fill(0x11, 0, 64);  // must not write through the released pointer
    buffer.ZeroAll();
    EXPECT_EQ(buffer.Size(), 0u);
}

TEST(CByteBuffer, MovesOwnership) {
    CByteBuffer first(32);
    unsigned char* data = first.Ptr();
    CByteBuffer second(std::move(first));
    EXPECT_EQ(second.Ptr(), data);
    EXPECT_EQ(second.Size(), 32u);
    // The moved-from buffer is empty, so a Fill through it writes nothing.
    EXPECT_EQ(first.Size(), 0u);  // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(first.Ptr(), nullptr);
    first.Fill(0x22, 0, 32);

    CByteBuffer third(8);
    third = std::move(second);
    EXPECT_EQ(third.Ptr(), data);
    EXPECT_EQ(third.Size(), 32u);
    EXPECT_EQ(second.Size(), 0u);  // NOLINT(bugprone-use-after-move)
}

}  // namespace
