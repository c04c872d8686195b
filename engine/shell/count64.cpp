/*
 * Keeps a 64-bit unsigned count as two 32-bit words plus a flag byte. Additions, decrements and
 * shifts work word by word, while subtraction, multiplication and division join the words through
 * Value(). Apart from Zero and Assign, the operations that change a counter at most raise its
 * flag, so an early overflow outlasts later steps that succeed. Except for Divide, the value forms
 * copy the counter, run the matching in-place operation on the copy and strip the copy's flag.
 */
#include "engine/shell/count64.h"

namespace
{
constexpr uint32_t kAllOnes32 = 0xFFFFFFFFu;
}

CCount64::CCount64(uint64_t value)
    : m_low(static_cast<uint32_t>(value)), m_high(static_cast<uint32_t>(value >> 32)), m_overflow(0)
{
}

CCount64 CCount64::WithoutOverflow() const
{
    CCount64 result = *this;
    result.m_overflow = 0;
    return result;
}

// ---- In-place operations ---------------------------------------------------

void CCount64::Zero()
{
    m_low = 0;
    m_high = 0;
    m_overflow = 0;
}

void CCount64::Assign(uint64_t value)
{
    m_low = static_cast<uint32_t>(value);
    m_high = static_cast<uint32_t>(value >> 32);
    m_overflow = 0;
}

// Unlike Assign, this leaves m_overflow as it was, so loading a new value in mid-computation does
// not hide an earlier overflow.
CCount64 CCount64::SetU64(uint64_t value)
{
    m_low = static_cast<uint32_t>(value);
    m_high = static_cast<uint32_t>(value >> 32);
    return *this;
}

CCount64 CCount64::SetU32(uint32_t value)
{
    m_low = value;
    m_high = 0;
    return *this;
}

CCount64 CCount64::SetU16(uint16_t value)
{
    m_low = value;
    m_high = 0;
    return *this;
}

CCount64 CCount64::Increment()
{
    AddU32(1);
    return *this;
}

CCount64 CCount64::Decrement()
{
    // Only a zero low word needs a borrow: high 1, low 0 becomes high 0, low 0xFFFFFFFF.
    if (m_low != 0)
    {
        --m_low;
    }
    else
    {
        m_low = kAllOnes32;
        if (m_high != 0)
        {
            --m_high;
        }
        else
        {
            // Borrow out of the high word: 0 - 1 wraps to all ones.
            m_high = kAllOnes32;
            m_overflow = 1;
        }
    }
    return *this;
}

void CCount64::AddU32(uint32_t value)
{
    const uint32_t low = m_low + value;  // wraps modulo 2^32
    // An unsigned sum that wrapped is smaller than either operand: 0xFFFFFFFF + 2 gives 1, so a
    // carry is due. The test needs the old m_low, hence the separate variable.
    const bool carry = low < m_low;
    m_low = low;
    if (carry)
    {
        if (m_high == kAllOnes32)
        {
            m_high = 0;
            m_overflow = 1;
        }
        else
        {
            ++m_high;
        }
    }
}

// The two steps can end differently. All ones plus 1 wraps to 0 in step 1; all ones plus 2^32 has
// no low word to add and is clamped in step 2. The flag becomes 1 in both cases.
void CCount64::Add(const CCount64& other)
{
    // Step 1: the low words, carrying into the high word (wraps on a carry out).
    AddU32(other.m_low);

    // Step 2: the other high word. A sum that would leave the range here is
    // clamped instead of wrapped.
    if (other.m_high != 0)
    {
        // Subtracting from the limit keeps the test itself from wrapping. With m_high 0xFFFFFFF0,
        // a high word of 0x0F still fits and gives 0xFFFFFFFF, while 0x10 is clamped.
        if (m_high > kAllOnes32 - other.m_high)
        {
            m_low = kAllOnes32;
            m_high = kAllOnes32;
            m_overflow = 1;
        }
        else
        {
            m_high += other.m_high;
        }
    }
}

void CCount64::Subtract(const CCount64& other)
{
    const uint64_t minuend = Value();
    const uint64_t subtrahend = other.Value();
    // The check comes first because an unsigned subtraction would wrap to a huge value instead of
    // going below zero.
    if (subtrahend > minuend)
    {
        m_low = 0;
        m_high = 0;
        m_overflow = 1;
        return;
    }
    const uint64_t difference = minuend - subtrahend;
    m_low = static_cast<uint32_t>(difference);
    m_high = static_cast<uint32_t>(difference >> 32);
}

void CCount64::Multiply(const CCount64& other)
{
    // Unsigned 64-bit multiplication is defined to wrap: the low 64 bits.
    const uint64_t product = Value() * other.Value();
    m_low = static_cast<uint32_t>(product);
    m_high = static_cast<uint32_t>(product >> 32);
}

// Every count is handled by range so that no 32-bit word is ever shifted by 32
// or more (undefined in C++).
void CCount64::ShiftRight(uint16_t count)
{
    if (count == 0)
    {
        return;
    }
    if (count < 32)
    {
        // The low word must be built first, as it takes the bits that m_high is about to lose.
        // Shifting high 0x12, low 0 by 4 gives low 0x20000000, high 1.
        m_low = (m_low >> count) | (m_high << (32 - count));
        m_high >>= count;
    }
    else if (count == 32)
    {
        m_low = m_high;
        m_high = 0;
    }
    else if (count < 64)
    {
        m_low = m_high >> (count - 32);
        m_high = 0;
    }
    else if (count == 64)
    {
        m_low = 0;
        m_high = 0;
    }
    else
    {
        m_low = 0;
        m_high = 0;
        m_overflow = 1;
    }
}

void CCount64::ShiftLeft(uint16_t count)
{
    if (count == 0)
    {
        return;
    }
    if (count < 32)
    {
        // Tested before the shift, while the bits about to be lost are still there; for count 4
        // these are bits 28-31 of m_high.
        if ((m_high >> (32 - count)) != 0)
        {
            m_overflow = 1;
        }
        m_high = (m_high << count) | (m_low >> (32 - count));
        m_low <<= count;
    }
    else if (count == 32)
    {
        if (m_high != 0)
        {
            m_overflow = 1;
        }
        m_high = m_low;
        m_low = 0;
    }
    else if (count < 64)
    {
        // Bits of the low word above position 63 - count leave the value.
        if (m_high != 0 || (m_low >> (64 - count)) != 0)
        {
            m_overflow = 1;
        }
        m_high = m_low << (count - 32);
        m_low = 0;
    }
    else
    {
        // 64 and more: every bit leaves the value.
        if (m_high != 0 || m_low != 0)
        {
            m_overflow = 1;
        }
        m_low = 0;
        m_high = 0;
    }
}

void CCount64::StoreLow48(uint8_t* target) const
{
    // Writing by shifts gives the same order on any host: 0x112233445566 is stored as 66 55 44 33
    // 22 11. Bits 48-63 are dropped without notice.
    target[0] = static_cast<uint8_t>(m_low);
    target[1] = static_cast<uint8_t>(m_low >> 8);
    target[2] = static_cast<uint8_t>(m_low >> 16);
    target[3] = static_cast<uint8_t>(m_low >> 24);
    target[4] = static_cast<uint8_t>(m_high);
    target[5] = static_cast<uint8_t>(m_high >> 8);
}

// ---- Value operations ------------------------------------------------------

CCount64 CCount64::PlusU32(uint32_t value) const
{
    CCount64 result = *this;
    result.AddU32(value);
    return result.WithoutOverflow();
}

CCount64 CCount64::Plus(const CCount64& other) const
{
    CCount64 result = *this;
    result.Add(other);
    return result.WithoutOverflow();
}

CCount64 CCount64::Minus(const CCount64& other) const
{
    CCount64 result = *this;
    result.Subtract(other);
    return result.WithoutOverflow();
}

CCount64 CCount64::Times(const CCount64& other) const
{
    CCount64 result = *this;
    result.Multiply(other);
    return result.WithoutOverflow();
}

CCount64 CCount64::Divide(const CCount64& other) const
{
    const uint64_t divisor = other.Value();
    if (divisor == 0)
    {
        return CCount64();
    }
    // The constructor starts with the flag at 0, so no WithoutOverflow call is needed.
    return CCount64(Value() / divisor);
}

CCount64 CCount64::ShiftedRight(uint16_t count) const
{
    CCount64 result = *this;
    result.ShiftRight(count);
    return result.WithoutOverflow();
}

CCount64 CCount64::ShiftedLeft(uint16_t count) const
{
    CCount64 result = *this;
    result.ShiftLeft(count);
    return result.WithoutOverflow();
}

// ---- Comparisons -----------------------------------------------------------

bool CCount64::Greater(const CCount64& other) const
{
    return Value() > other.Value();
}

bool CCount64::Less(const CCount64& other) const
{
    return Value() < other.Value();
}

bool CCount64::GreaterOrEqual(const CCount64& other) const
{
    return Value() >= other.Value();
}

bool CCount64::Equals(const CCount64& other) const
{
    return Value() == other.Value();
}

bool CCount64::NotEquals(const CCount64& other) const
{
    return Value() != other.Value();
}

bool CCount64::EqualsU32(uint32_t value) const
{
    return m_high == 0 && m_low == value;
}

bool CCount64::IsZero() const
{
    return m_high == 0 && m_low == 0;
}
