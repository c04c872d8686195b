/*
 * Exercises CCount64, an unsigned 64-bit counter held as two 32-bit words with an overflow flag,
 * in two ways. Broad sweeps take pairs from Operands, build a counter with Make, run one operation
 * and let Matches compare value and flag with a Model computed in 128 bits. Hand-worked tables
 * then pin down the edges where the rules differ between operations: clamping against wrapping,
 * flag kept against flag cleared, shift counts around 32 and 64. Since the flag outlives later
 * arithmetic, a counter is rebuilt before each in-place operation under test.
 */
#include "engine/shell/count64.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace
{
// A 128-bit integer is a GCC and Clang extension; __extension__ keeps pedantic builds from warning
// about it.
__extension__ typedef unsigned __int128 U128;

constexpr uint64_t kAllOnes = 0xFFFFFFFFFFFFFFFFull;
constexpr uint64_t kTwoTo63 = 0x8000000000000000ull;
// The smallest value that no longer fits the counter. The cast must come before the shift, because
// shifting a 64-bit or narrower operand by 64 is undefined.
constexpr U128 kTwoTo64 = static_cast<U128>(1) << 64;

// ---- Reference model --------------------------------------------------------
//
// The rules of the counter computed on the whole 128-bit result instead of on
// 32-bit words, so that a word-level slip in the counter shows up as a
// mismatch. Overflow is sticky: every model ORs the new condition into the
// flag it was given.

struct Model
{
    uint64_t value;
    uint8_t overflow;
};

// Always wraps, never clamps: the cast drops bit 64 and the flag records it. 0xFFFFFFFFFFFFFFF0 +
// 0x20 is 2^64 + 0x10, giving value 0x10 and overflow 1.
Model RefAddU32(Model a, uint32_t v)
{
    const U128 sum = static_cast<U128>(a.value) + v;
    return {static_cast<uint64_t>(sum), static_cast<uint8_t>(a.overflow | (sum >= kTwoTo64 ? 1 : 0))};
}

// Add: a sum that fits is exact. A sum that does not fit wraps only when the
// carry from the low words alone already runs out of the high word (this
// value's high word all ones and the low words carrying); every other
// overflowing sum is clamped to all ones.
Model RefAdd(Model a, uint64_t b)
{
    const U128 sum = static_cast<U128>(a.value) + b;
    if (sum < kTwoTo64)
    {
        return {static_cast<uint64_t>(sum), a.overflow};
    }
    // Both masked operands are still 64 bits wide, so their sum, at most 0x1FFFFFFFE, cannot wrap
    // before it is compared.
    const bool lowWordsCarry = ((a.value & 0xFFFFFFFFu) + (b & 0xFFFFFFFFu)) > 0xFFFFFFFFu;
    if ((a.value >> 32) == 0xFFFFFFFFu && lowWordsCarry)
    {
        // Truncating is exact here: the carry turns the all-ones high word into 0, and adding b's
        // high word to 0 cannot carry again, so no clamp can follow. All ones + 3 gives 2.
        return {static_cast<uint64_t>(sum), 1};
    }
    return {kAllOnes, 1};
}

// A difference below zero clamps to 0 and raises the flag; it does not wrap to a large number.
// Equal operands also give 0 but keep the incoming flag, so only the flag tells the two apart.
Model RefSubtract(Model a, uint64_t b)
{
    const U128 difference = static_cast<U128>(a.value) - b;  // wraps into the top bits when b > a
    // Both operands are below 2^64, so the upper half is nonzero exactly when a borrow occurred: 5
    // - 7 becomes 2^128 - 2, whose upper 64 bits are all ones.
    if ((difference >> 64) != 0)
    {
        return {0, 1};
    }
    return {static_cast<uint64_t>(difference), a.overflow};
}

// Keeps the low 64 bits and passes the flag through, even when the product needs more than 64
// bits. Multiplication is the one in-place operation modelled here that can lose bits without
// raising the flag.
Model RefMultiply(Model a, uint64_t b)
{
    const U128 product = static_cast<U128>(a.value) * b;
    return {static_cast<uint64_t>(product), a.overflow};
}

Model RefShiftLeft(Model a, uint16_t count)
{
    // Handled apart because the 128-bit shift below is undefined from 128 up, and counts reach
    // 0xFFFF. All bits are gone, so overflow depends just on whether there was a set bit to lose.
    if (count > 64)
    {
        return {0, static_cast<uint8_t>(a.overflow | (a.value != 0 ? 1 : 0))};
    }
    // Up to a count of 64 the widened value loses nothing, so the upper half holds exactly the
    // bits pushed out. 3 << 63 is 2^64 + 2^63: value 2^63, overflow 1.
    const U128 shifted = static_cast<U128>(a.value) << count;
    return {static_cast<uint64_t>(shifted), static_cast<uint8_t>(a.overflow | ((shifted >> 64) != 0 ? 1 : 0))};
}

Model RefShiftRight(Model a, uint16_t count)
{
    // Unlike the left shift, a count above 64 raises the flag even when the value is 0.
    if (count > 64)
    {
        return {0, 1};
    }
    // Widening makes a count of exactly 64 well defined; it yields 0 and leaves the flag alone.
    // Bits dropped off the low end are not treated as overflow.
    return {static_cast<uint64_t>(static_cast<U128>(a.value) >> count), a.overflow};
}

// Unsigned quotient by restoring long division, one bit at a time.
uint64_t RefQuotient(uint64_t dividend, uint64_t divisor)
{
    // Without this exit the comparison below would succeed for each bit and the result would be
    // all ones, not the 0 that the counter is expected to give.
    if (divisor == 0)
    {
        return 0;
    }
    // The remainder is below the divisor before each step, so after doubling and taking in a bit
    // it can reach 2 * divisor - 1. That needs 65 bits for divisors above 2^63, hence the 128-bit
    // type.
    U128 remainder = 0;
    uint64_t quotient = 0;
    for (int bit = 63; bit >= 0; --bit)
    {
        remainder = (remainder << 1) | ((dividend >> bit) & 1);
        // One subtraction is enough to bring the remainder back below the divisor. For 7 / 2 the
        // last three steps see remainders 1, 3 and 3, setting quotient bits 1 and 0, which is 3.
        if (remainder >= divisor)
        {
            remainder -= divisor;
            quotient |= static_cast<uint64_t>(1) << bit;
        }
    }
    return quotient;
}

// ---- Helpers ----------------------------------------------------------------

// A counter holding value with the given overflow flag. SetU64 keeps the flag,
// so a decrement of 0 is used to raise it first.
CCount64 Make(uint64_t value, uint8_t overflow = 0)
{
    CCount64 counter;
    if (overflow != 0)
    {
        // Must run before SetU64: it takes the fresh counter from 0 to all ones with the flag set,
        // and SetU64 then replaces the value but not the flag. Using Assign there would clear the
        // flag again.
        counter.Decrement();
    }
    counter.SetU64(value);
    return counter;
}

::testing::AssertionResult Matches(const CCount64& actual, Model expected)
{
    // Value and flag must both agree, so a right number with a wrong flag still fails.
    if (actual.Value() == expected.value && actual.Overflow() == expected.overflow)
    {
        return ::testing::AssertionSuccess();
    }
    // The flags are cast to int because a uint8_t would be streamed as a character.
    return ::testing::AssertionFailure() << std::hex << "got 0x" << actual.Value() << " overflow "
                                         << int(actual.Overflow()) << ", expected 0x" << expected.value
                                         << " overflow " << int(expected.overflow);
}

// Operands around every word boundary, plus a fixed pseudo-random spread.
std::vector<uint64_t> Operands()
{
    std::vector<uint64_t> values = {
        0,
        1,
        2,
        5,
        7,
        0x7FFFFFFFull,
        0x80000000ull,
        0xFFFFFFFEull,
        0xFFFFFFFFull,
        0x100000000ull,
        0x100000001ull,
        0x100000005ull,
        0x1FFFFFFFFull,
        0x123456789ABCDEF0ull,
        0x7FFFFFFFFFFFFFFFull,
        kTwoTo63,
        0x80000000FFFFFFFFull,
        0xFFFFFFFE00000001ull,
        0xFFFFFFFEFFFFFFFFull,
        0xFFFFFFFF00000000ull,
        0xFFFFFFFF00000005ull,
        0xFFFFFFFFFFFFFFF0ull,
        0xFFFFFFFFFFFFFFFEull,
        kAllOnes,
    };
    // The fixed starting state makes the twelve extra values identical on each run, so a failure
    // can be reproduced from its trace.
    uint64_t state = 0x2545F4914F6CDD1Dull;
    for (int i = 0; i < 12; ++i)
    {
        // splitmix64
        state += 0x9E3779B97F4A7C15ull;
        uint64_t z = state;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        values.push_back(z ^ (z >> 31));
    }
    return values;
}

// Zero, both sides of the 32-bit word width and of the full 64-bit width, and the largest count a
// uint16_t can hold.
const uint16_t kShiftCounts[] = {0, 1, 31, 32, 33, 63, 64, 65, 0xFFFF};

// ---- Arithmetic against the reference ----------------------------------------

TEST(Count64, InPlaceArithmeticMatchesReference)
{
    // Pairing the list with itself covers both operand orders and equal operands, and each pair
    // runs once with the flag clear and once with it already set.
    const std::vector<uint64_t> operands = Operands();
    for (uint8_t startOverflow : {uint8_t{0}, uint8_t{1}})
    {
        for (uint64_t a : operands)
        {
            for (uint64_t b : operands)
            {
                SCOPED_TRACE(::testing::Message() << std::hex << "a=0x" << a << " b=0x" << b
                                                  << " start overflow " << int(startOverflow));
                const Model start{a, startOverflow};

                CCount64 counter = Make(a, startOverflow);
                // Only the low word of b takes part, and the model gets the same truncated value,
                // so operands above 32 bits remain usable here.
                counter.AddU32(static_cast<uint32_t>(b));
                EXPECT_TRUE(Matches(counter, RefAddU32(start, static_cast<uint32_t>(b)))) << "AddU32";

                counter = Make(a, startOverflow);
                counter.Add(CCount64(b));
                EXPECT_TRUE(Matches(counter, RefAdd(start, b))) << "Add";

                // Reassigning a fresh counter is required: the previous call changed the value and
                // may have raised the flag, which would then leak into this check.
                counter = Make(a, startOverflow);
                counter.Subtract(CCount64(b));
                EXPECT_TRUE(Matches(counter, RefSubtract(start, b))) << "Subtract";

                counter = Make(a, startOverflow);
                counter.Multiply(CCount64(b));
                EXPECT_TRUE(Matches(counter, RefMultiply(start, b))) << "Multiply";

                // The other operand's flag plays no part.
                counter = Make(a, startOverflow);
                counter.Add(Make(b, 1));
                EXPECT_TRUE(Matches(counter, RefAdd(start, b))) << "Add, other flagged";
            }
        }
    }
}

TEST(Count64, ValueFormsMatchReferenceWithOverflowZeroAndLeaveCounterAlone)
{
    // The value forms return their result with overflow 0, whatever the starting flag and even
    // when the operation overflows. So just the value is taken from each model and the expected
    // flag is written as 0.
    const std::vector<uint64_t> operands = Operands();
    for (uint8_t startOverflow : {uint8_t{0}, uint8_t{1}})
    {
        for (uint64_t a : operands)
        {
            for (uint64_t b : operands)
            {
                SCOPED_TRACE(::testing::Message() << std::hex << "a=0x" << a << " b=0x" << b
                                                  << " start overflow " << int(startOverflow));
                const Model start{a, startOverflow};
                const CCount64 counter = Make(a, startOverflow);
                const CCount64 other(b);

                EXPECT_TRUE(Matches(counter.PlusU32(static_cast<uint32_t>(b)),
                                    {RefAddU32(start, static_cast<uint32_t>(b)).value, 0}))
                    << "PlusU32";
                EXPECT_TRUE(Matches(counter.Plus(other), {RefAdd(start, b).value, 0})) << "Plus";
                EXPECT_TRUE(Matches(counter.Minus(other), {RefSubtract(start, b).value, 0})) << "Minus";
                EXPECT_TRUE(Matches(counter.Times(other), {RefMultiply(start, b).value, 0})) << "Times";
                EXPECT_TRUE(Matches(counter.Divide(other), {RefQuotient(a, b), 0})) << "Divide";

                // Checked after all five calls, so a change by one of them to either the value or
                // the flag shows up here.
                EXPECT_TRUE(Matches(counter, start)) << "the counter itself changed";
            }
        }
    }
}

TEST(Count64, ShiftsMatchReference)
{
    // The in-place shifts are checked against the model's value and flag; the returned forms share
    // the model's value but are expected to carry overflow 0.
    const std::vector<uint64_t> operands = Operands();
    for (uint8_t startOverflow : {uint8_t{0}, uint8_t{1}})
    {
        for (uint64_t a : operands)
        {
            for (uint16_t count : kShiftCounts)
            {
                SCOPED_TRACE(::testing::Message() << std::hex << "a=0x" << a << std::dec << " count "
                                                  << count << " start overflow " << int(startOverflow));
                const Model start{a, startOverflow};

                CCount64 counter = Make(a, startOverflow);
                counter.ShiftLeft(count);
                EXPECT_TRUE(Matches(counter, RefShiftLeft(start, count))) << "ShiftLeft";

                counter = Make(a, startOverflow);
                counter.ShiftRight(count);
                EXPECT_TRUE(Matches(counter, RefShiftRight(start, count))) << "ShiftRight";

                // One counter serves both returned forms, since neither may alter it; the last
                // check in the loop confirms that.
                const CCount64 original = Make(a, startOverflow);
                EXPECT_TRUE(Matches(original.ShiftedLeft(count), {RefShiftLeft(start, count).value, 0}))
                    << "ShiftedLeft";
                EXPECT_TRUE(Matches(original.ShiftedRight(count), {RefShiftRight(start, count).value, 0}))
                    << "ShiftedRight";
                EXPECT_TRUE(Matches(original, start)) << "a shifted form changed the counter";
            }
        }
    }
}

// ---- Stated edge cases, worked by hand ----------------------------------------

TEST(Count64, IncrementOfAllOnesWrapsToZeroWithOverflow)
{
    CCount64 counter(kAllOnes);
    // Increment changes the counter and also returns the result. The returned counter carries the
    // raised flag, unlike the result of Plus, which reports 0.
    const CCount64 copy = counter.Increment();
    EXPECT_TRUE(Matches(counter, {0, 1}));
    EXPECT_TRUE(Matches(copy, {0, 1}));
}

TEST(Count64, DecrementOfZeroGivesAllOnesWithOverflow)
{
    // A default counter starts at 0, so one decrement borrows through both words. Make relies on
    // this behaviour to raise the flag.
    CCount64 counter;
    const CCount64 copy = counter.Decrement();
    EXPECT_TRUE(Matches(counter, {kAllOnes, 1}));
    EXPECT_TRUE(Matches(copy, {kAllOnes, 1}));
}

TEST(Count64, IncrementAndDecrementCrossTheWordBoundary)
{
    CCount64 counter(0xFFFFFFFFull);
    // The low word goes from all ones to 0 and carries into the high word; the decrement on the
    // next line borrows it back. Neither is an overflow of the 64-bit value, so the flag stays 0.
    EXPECT_TRUE(Matches(counter.Increment(), {0x100000000ull, 0}));
    EXPECT_TRUE(Matches(counter.Decrement(), {0xFFFFFFFFull, 0}));
    EXPECT_EQ(counter.High(), 0u);
    EXPECT_EQ(counter.Low(), 0xFFFFFFFFu);
}

TEST(Count64, SubtractBelowZeroGivesZeroWithOverflow)
{
    // The true result, -2, is clamped to 0 and not wrapped to 0xFFFFFFFFFFFFFFFE.
    CCount64 counter(5);
    counter.Subtract(CCount64(7));
    EXPECT_TRUE(Matches(counter, {0, 1}));

    // A borrow from the high word is an ordinary result.
    CCount64 borrowing(0x100000005ull);
    borrowing.Subtract(CCount64(7));
    EXPECT_TRUE(Matches(borrowing, {0xFFFFFFFEull, 0}));
}

TEST(Count64, AddClampsOnTheHighWordsButWrapsOnTheLowCarry)
{
    struct Case
    {
        uint64_t a;
        uint64_t b;
        uint64_t value;  // worked by hand from the two steps of Add
    };
    const Case cases[] = {
        // High words 0xFFFFFFFF + 1 carry out: clamped.
        {0xFFFFFFFF00000000ull, 0x100000000ull, kAllOnes},
        // Low words carry out of an all-ones high word: wrapped.
        {kAllOnes, 1, 0},
        // Low carry wraps the high word to 0, then the other high word 1 fits:
        // 0x1_00000000, not the true sum modulo 2^64 (0) nor all ones.
        {kAllOnes, 0x100000001ull, 0x100000000ull},
        // Low carry takes the high word to all ones, then + 1 would carry: clamped.
        {0xFFFFFFFEFFFFFFFFull, 0x100000001ull, kAllOnes},
        // Both words overflow only in the high step: clamped, low word lost.
        {0x8000000000000005ull, 0x8000000000000001ull, kAllOnes},
    };
    // Each sum in the table exceeds 64 bits, so the expected flag is a fixed 1 for Add, while Plus
    // must produce the same value with 0.
    for (const Case& c : cases)
    {
        SCOPED_TRACE(::testing::Message() << std::hex << "a=0x" << c.a << " b=0x" << c.b);
        CCount64 counter(c.a);
        counter.Add(CCount64(c.b));
        EXPECT_TRUE(Matches(counter, {c.value, 1}));
        EXPECT_TRUE(Matches(CCount64(c.a).Plus(CCount64(c.b)), {c.value, 0}));
    }
}

TEST(Count64, AddU32WrapsWhereAddClamps)
{
    // 0xFFFFFFFF_FFFFFFF0 + 0x20: both add a 32-bit amount and wrap to 0x10.
    CCount64 viaU32(0xFFFFFFFFFFFFFFF0ull);
    viaU32.AddU32(0x20);
    EXPECT_TRUE(Matches(viaU32, {0x10, 1}));
    CCount64 viaAdd(0xFFFFFFFFFFFFFFF0ull);
    viaAdd.Add(CCount64(0x20));
    EXPECT_TRUE(Matches(viaAdd, {0x10, 1}));

    // 0xFFFFFFFF_00000010 + 0x1_00000000: AddU32 cannot reach the high word
    // (its 32-bit argument is 0 and nothing changes), Add clamps.
    CCount64 clamp(0xFFFFFFFF00000010ull);
    // The low words do not carry here; the overflow comes from adding the high words, 0xFFFFFFFF +
    // 1, so the low word 0x10 is lost to the clamp.
    clamp.Add(CCount64(0x100000000ull));
    EXPECT_TRUE(Matches(clamp, {kAllOnes, 1}));
    CCount64 noChange(0xFFFFFFFF00000010ull);
    noChange.AddU32(static_cast<uint32_t>(0x100000000ull));
    EXPECT_TRUE(Matches(noChange, {0xFFFFFFFF00000010ull, 0}));
}

TEST(Count64, PlusOfAnOverflowingSumCarriesOverflowZero)
{
    // A caller of the value forms cannot learn of an overflow from the result: clamped, wrapped
    // and below-zero results all come back with flag 0.
    const CCount64 a(0xFFFFFFFF00000000ull);
    EXPECT_TRUE(Matches(a.Plus(CCount64(0x100000000ull)), {kAllOnes, 0}));  // clamped
    EXPECT_TRUE(Matches(CCount64(kAllOnes).Plus(CCount64(1)), {0, 0}));      // wrapped
    EXPECT_TRUE(Matches(CCount64(kAllOnes).PlusU32(3), {2, 0}));             // wrapped
    EXPECT_TRUE(Matches(CCount64(5).Minus(CCount64(7)), {0, 0}));
    EXPECT_TRUE(Matches(a, {0xFFFFFFFF00000000ull, 0}));
}

TEST(Count64, MultiplyKeepsTheLowBitsAndLeavesTheFlag)
{
    // 0x1_00000001 * 0x1_00000001 = 2^64 + 2 * 2^32 + 1: low 64 bits 0x2_00000001.
    CCount64 counter(0x100000001ull);
    counter.Multiply(CCount64(0x100000001ull));
    // The 2^64 term is lost, yet the flag stays 0: Multiply does not report overflow.
    EXPECT_TRUE(Matches(counter, {0x200000001ull, 0}));

    // Starts flagged to show that a product that fits does not clear the flag either.
    CCount64 flagged = Make(0xFFFFFFFFull, 1);
    flagged.Multiply(CCount64(0xFFFFFFFFull));  // 2^64 - 2^33 + 1, fits
    EXPECT_TRUE(Matches(flagged, {0xFFFFFFFE00000001ull, 1}));
}

TEST(Count64, ShiftLeftOfTwoWordValueByFortyLosesTheHighBitAndOverflows)
{
    // Bit 32 moves to bit 72 and is lost, which raises the flag. Bit 0 moves to bit 40, which is
    // bit 8 of the high word, hence 0x100.
    CCount64 counter(0x100000001ull);
    counter.ShiftLeft(40);
    EXPECT_EQ(counter.High(), 0x100u);
    EXPECT_EQ(counter.Low(), 0u);
    EXPECT_EQ(counter.Overflow(), 1);

    CCount64 byAll(0x100000001ull);
    byAll.ShiftLeft(64);
    EXPECT_TRUE(Matches(byAll, {0, 1}));
}

TEST(Count64, ShiftRightStatedCases)
{
    CCount64 counter(0x123456789ABCDEF0ull);
    // 36 bits are nine hex digits, so the leading 0x1234567 remains. The count exceeds 32, so the
    // result comes wholly from the old high word.
    counter.ShiftRight(36);
    EXPECT_TRUE(Matches(counter, {0x01234567ull, 0}));

    CCount64 byAll(0x123456789ABCDEF0ull);
    byAll.ShiftRight(64);
    // Shifting right by exactly 64 empties the counter without overflow, whereas shifting a
    // nonzero value left by 64 raises the flag.
    EXPECT_TRUE(Matches(byAll, {0, 0}));
}

TEST(Count64, ShiftedLeftTwiceGivesTheSameResult)
{
    // Repeating the call on one counter would expose a shifted form that stores its result back or
    // keeps state between calls.
    const CCount64 counter(0x123456789ABCDEF0ull);
    const CCount64 first = counter.ShiftedLeft(11);
    const CCount64 second = counter.ShiftedLeft(11);
    // 0x123456789ABCDEF0 << 11 drops its top 11 bits (0x091): 0xA2B3C4D5E6F78000.
    EXPECT_TRUE(Matches(first, {0xA2B3C4D5E6F78000ull, 0}));
    EXPECT_TRUE(Matches(second, {0xA2B3C4D5E6F78000ull, 0}));
    EXPECT_TRUE(Matches(counter, {0x123456789ABCDEF0ull, 0}));
}

// Shift counts at and beyond the word width, worked by hand. A shift of a
// 32-bit word by 32 is undefined in C++ (x86 leaves the word unchanged), so
// these catch an implementation that lets such a shift through.
TEST(Count64, ShiftsAtTheWordBoundaries)
{
    struct Case
    {
        uint64_t value;
        bool left;
        uint16_t count;
        uint64_t result;
        // The expected flag for a counter that starts with overflow 0.
        uint8_t overflow;
    };
    // Several left shifts come in pairs, one that just fits and one that just loses a bit. Under a
    // shift of 31, 0x1_FFFFFFFF sends its top bit from 32 to 63 and fits, while 0x2_FFFFFFFF sends
    // bit 33 to 64 and overflows.
    const Case cases[] = {
        {0x123456789ABCDEF0ull, false, 0, 0x123456789ABCDEF0ull, 0},
        {0x123456789ABCDEF0ull, false, 1, 0x091A2B3C4D5E6F78ull, 0},
        {0x123456789ABCDEF0ull, false, 31, 0x2468ACF1ull, 0},
        {0x123456789ABCDEF0ull, false, 32, 0x12345678ull, 0},
        {0x123456789ABCDEF0ull, false, 33, 0x091A2B3Cull, 0},
        {kAllOnes, false, 63, 1, 0},
        {kAllOnes, false, 64, 0, 0},
        {kAllOnes, false, 65, 0, 1},
        {0, false, 65, 0, 1},  // above 64 always flags, even for 0
        {kAllOnes, false, 0xFFFF, 0, 1},

        {0x123456789ABCDEF0ull, true, 0, 0x123456789ABCDEF0ull, 0},
        {0x123456789ABCDEF0ull, true, 1, 0x2468ACF13579BDE0ull, 0},
        {0x80000000FFFFFFFFull, true, 1, 0x00000001FFFFFFFEull, 1},
        {0x00000001FFFFFFFFull, true, 31, 0xFFFFFFFF80000000ull, 0},
        {0x00000002FFFFFFFFull, true, 31, 0x7FFFFFFF80000000ull, 1},
        {0x00000000DEADBEEFull, true, 32, 0xDEADBEEF00000000ull, 0},
        {0x00000001DEADBEEFull, true, 32, 0xDEADBEEF00000000ull, 1},
        {0x0000000040000001ull, true, 33, 0x8000000200000000ull, 0},
        {0x0000000080000001ull, true, 33, 0x0000000200000000ull, 1},
        {1, true, 63, kTwoTo63, 0},
        {3, true, 63, kTwoTo63, 1},
        {1, true, 64, 0, 1},
        {0, true, 64, 0, 0},
        {1, true, 65, 0, 1},
        {0, true, 65, 0, 0},
        {0, true, 0xFFFF, 0, 0},
        {kTwoTo63, true, 0xFFFF, 0, 1},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(::testing::Message() << std::hex << "value 0x" << c.value << (c.left ? " << " : " >> ")
                                          << std::dec << c.count);
        CCount64 counter(c.value);
        if (c.left)
        {
            counter.ShiftLeft(c.count);
        }
        else
        {
            counter.ShiftRight(c.count);
        }
        EXPECT_TRUE(Matches(counter, {c.result, c.overflow}));
    }
}

// ---- Divide -------------------------------------------------------------------

TEST(Count64, DivideIsUnsignedAndAZeroDivisorGivesZero)
{
    struct Case
    {
        uint64_t dividend;
        uint64_t divisor;
        uint64_t quotient;  // unsigned, by hand
    };
    // Dividends and divisors with the top bit set separate unsigned from signed division. The zero
    // divisors give 0 with flag 0, so the result looks the same as an ordinary quotient of 0.
    const Case cases[] = {
        {kTwoTo63, kAllOnes, 0},  // signed: -2^63 / -1 traps
        {kAllOnes, kAllOnes, 1},
        {kTwoTo63, 0, 0},
        {kAllOnes, 0, 0},
        {0, 0, 0},
        {kTwoTo63, 2, 0x4000000000000000ull},         // signed would give 0xC000...
        {kAllOnes, 2, 0x7FFFFFFFFFFFFFFFull},         // signed would give 0
        {0xFFFFFFFFFFFFFFFEull, kAllOnes, 0},         // signed -2 / -1 would give 2
        {kTwoTo63, 3, 0x2AAAAAAAAAAAAAAAull},
        {0x123456789ABCDEF0ull, 0x10, 0x0123456789ABCDEFull},
        {0x100000000ull, 0xFFFFFFFFull, 1},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(::testing::Message() << std::hex << "0x" << c.dividend << " / 0x" << c.divisor);
        // The dividend starts flagged to show that the quotient does not inherit the flag and that
        // the dividend keeps its own.
        const CCount64 dividend = Make(c.dividend, 1);
        EXPECT_TRUE(Matches(dividend.Divide(CCount64(c.divisor)), {c.quotient, 0}));
        EXPECT_TRUE(Matches(dividend, {c.dividend, 1}));
    }
}

// ---- Setting and clearing -------------------------------------------------------

TEST(Count64, ConstructionZeroAndAssignClearTheFlag)
{
    const CCount64 fresh;
    EXPECT_TRUE(Matches(fresh, {0, 0}));
    const CCount64 built(0x123456789ABCDEF0ull);
    EXPECT_EQ(built.High(), 0x12345678u);
    EXPECT_EQ(built.Low(), 0x9ABCDEF0u);
    EXPECT_EQ(built.Overflow(), 0);

    CCount64 counter = Make(0x55, 1);
    // Assign replaces the value and clears the flag; SetU64, which Make uses, replaces the value
    // and keeps it. The two are not interchangeable.
    counter.Assign(0x100000002ull);
    EXPECT_TRUE(Matches(counter, {0x100000002ull, 0}));

    counter = Make(0x55, 1);
    counter.Zero();
    EXPECT_TRUE(Matches(counter, {0, 0}));
}

TEST(Count64, SetFormsKeepTheFlagAndClearTheHighWord)
{
    for (uint8_t overflow : {uint8_t{0}, uint8_t{1}})
    {
        SCOPED_TRACE(::testing::Message() << "overflow " << int(overflow));
        // Both words start with nonzero patterns, so a narrow set that left old bits behind would
        // be seen.
        CCount64 counter = Make(0xAAAAAAAABBBBBBBBull, overflow);
        // The result of the set call and the counter itself are checked separately, since both
        // must show the new value and the kept flag.
        EXPECT_TRUE(Matches(counter.SetU32(0xFFFFFFFFu), {0xFFFFFFFFull, overflow}));
        EXPECT_TRUE(Matches(counter, {0xFFFFFFFFull, overflow}));

        counter = Make(0xAAAAAAAABBBBBBBBull, overflow);
        // 0xFFFF is zero-extended, not sign-extended.
        EXPECT_TRUE(Matches(counter.SetU16(0xFFFF), {0xFFFFull, overflow}));
        EXPECT_TRUE(Matches(counter, {0xFFFFull, overflow}));

        counter = Make(0, overflow);
        EXPECT_TRUE(Matches(counter.SetU64(kAllOnes), {kAllOnes, overflow}));
        EXPECT_TRUE(Matches(counter, {kAllOnes, overflow}));
    }
}

TEST(Count64, OverflowIsStickyAcrossLaterSoundOperations)
{
    CCount64 counter(5);
    counter.Subtract(CCount64(7));  // 0, overflow
    counter.AddU32(10);
    counter.Increment();
    counter.Add(CCount64(0x100000000ull));
    // Shifting left and back loses nothing: 0x1_0000000B becomes 0x2_00000016 and returns. After
    // the first Subtract no step overflows by itself, so the final flag can only have been carried
    // along.
    counter.ShiftLeft(1);
    counter.ShiftRight(1);
    counter.Multiply(CCount64(3));
    counter.Decrement();
    // ((0 + 10 + 1 + 2^32) * 3) - 1 = 3 * 2^32 + 32
    EXPECT_TRUE(Matches(counter, {0x300000020ull, 1}));
}

// ---- Comparisons --------------------------------------------------------------

TEST(Count64, ComparisonsFollowTheValuesAndIgnoreTheFlag)
{
    const std::vector<uint64_t> operands = Operands();
    for (uint64_t a : operands)
    {
        for (uint64_t b : operands)
        {
            // All four flag combinations are tried for each pair, so equal values with different
            // flags must still compare equal.
            for (uint8_t flagA : {uint8_t{0}, uint8_t{1}})
            {
                for (uint8_t flagB : {uint8_t{0}, uint8_t{1}})
                {
                    SCOPED_TRACE(::testing::Message() << std::hex << "a=0x" << a << "/" << int(flagA)
                                                      << " b=0x" << b << "/" << int(flagB));
                    const CCount64 x = Make(a, flagA);
                    const CCount64 y = Make(b, flagB);
                    EXPECT_EQ(x.Greater(y), a > b);
                    EXPECT_EQ(x.Less(y), a < b);
                    EXPECT_EQ(x.GreaterOrEqual(y), a >= b);
                    EXPECT_EQ(x.Equals(y), a == b);
                    EXPECT_EQ(x.NotEquals(y), a != b);
                }
            }
        }
    }
}

TEST(Count64, EqualsU32AndIsZeroLookAtBothWords)
{
    EXPECT_TRUE(CCount64(5).EqualsU32(5));
    // The low word matches, but the high word is 1; a comparison of low words alone would wrongly
    // succeed.
    EXPECT_FALSE(CCount64(0x100000005ull).EqualsU32(5));
    EXPECT_FALSE(CCount64(6).EqualsU32(5));
    EXPECT_TRUE(CCount64(0xFFFFFFFFull).EqualsU32(0xFFFFFFFFu));

    EXPECT_TRUE(CCount64().IsZero());
    EXPECT_FALSE(CCount64(0x100000000ull).IsZero());
    EXPECT_FALSE(CCount64(1).IsZero());
    // Clamping leaves value 0 with the flag raised, the state needed to show that these tests look
    // at the value alone.
    CCount64 underflowed(5);
    underflowed.Subtract(CCount64(7));
    EXPECT_TRUE(underflowed.IsZero());  // the flag does not count
    EXPECT_TRUE(underflowed.EqualsU32(0));
    // 0x1_00000000 and 0xFFFFFFFF differ in both words; the larger high word wins.
    EXPECT_TRUE(CCount64(0x100000000ull).Greater(CCount64(0xFFFFFFFFull)));
}

// ---- StoreLow48 ---------------------------------------------------------------

TEST(Count64, StoreLow48WritesSixBytesLittleEndian)
{
    // The 0xCC bytes at either end act as guards: writing before the start or past six bytes would
    // change field[0] or field[7].
    uint8_t field[8] = {0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC};
    // Offset 1 also lets the store run at an address that need not be aligned for a wider write.
    // The top 16 bits, 0x1234, are not stored.
    CCount64(0x123456789ABCDEF0ull).StoreLow48(field + 1);
    const uint8_t expected[8] = {0xCC, 0xF0, 0xDE, 0xBC, 0x9A, 0x78, 0x56, 0xCC};
    for (int i = 0; i < 8; ++i)
    {
        EXPECT_EQ(field[i], expected[i]) << "byte " << i;
    }

    uint8_t small[6] = {};
    CCount64(0x0000FEDC00000001ull).StoreLow48(small);
    // This value fits in 48 bits, so nothing is lost: the low word 1 fills the first four bytes
    // and 0xFEDC follows as DC, FE.
    const uint8_t expectedSmall[6] = {0x01, 0x00, 0x00, 0x00, 0xDC, 0xFE};
    for (int i = 0; i < 6; ++i)
    {
        EXPECT_EQ(small[i], expectedSmall[i]) << "byte " << i;
    }
}

}  // namespace
