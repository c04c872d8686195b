// CCount64: the engine's unsigned 64-bit count (sector numbers, byte totals,
// sizes) with a sticky overflow flag.
//
// The value is kept as two 32-bit words, and the arithmetic follows fixed
// word-level rules for carries, borrows and shifts: a total that leaves the
// 64-bit range is wrapped, clamped or zeroed as each operation says, and the
// in-place operations then set the overflow flag. Nothing ever clears the flag
// except Zero and Assign, so a caller can run a whole computation and test it
// once at the end.
//
// Two families of operations:
//   - in-place (Increment, AddU32, Add, ShiftLeft, ...) change this counter and
//     may set its overflow flag;
//   - value forms (PlusU32, Plus, Minus, Times, Divide, ShiftedRight,
//     ShiftedLeft) leave this counter alone and return a new counter whose
//     overflow flag is always 0, whatever the computation on the copy did.
// Comparisons look at the value only, never at the flag.
//
// The layout is the 9-byte one of the engine (low word, high word, flag, no
// padding). It is an in-memory value: where a count goes to disk or cable it is
// written byte by byte (see StoreLow48), never as this struct.
#pragma once

#include <cstdint>

#pragma pack(push, 1)
class CCount64
{
public:
    // Value 0, overflow 0.
    CCount64() = default;
    // The given value, overflow 0.
    explicit CCount64(uint64_t value);

    uint32_t Low() const { return m_low; }
    uint32_t High() const { return m_high; }
    uint64_t Value() const { return (static_cast<uint64_t>(m_high) << 32) | m_low; }
    uint8_t Overflow() const { return m_overflow; }

    // ---- In-place operations -------------------------------------------

    // Value 0, overflow 0.
    void Zero();
    // Value set, overflow 0.
    void Assign(uint64_t value);

    // Value set; the overflow flag is kept. The narrow forms clear the high
    // word (a 16-bit value is zero-extended). Each returns a copy of the
    // counter afterwards.
    CCount64 SetU64(uint64_t value);
    CCount64 SetU32(uint32_t value);
    CCount64 SetU16(uint16_t value);

    // Adds 1; from all ones the value wraps to 0 and overflow is set.
    // Returns a copy of the counter afterwards.
    CCount64 Increment();
    // Subtracts 1; from 0 the value wraps to all ones and overflow is set.
    // Returns a copy of the counter afterwards.
    CCount64 Decrement();

    // Adds a 32-bit value, carrying into the high word; a carry out of the
    // high word sets overflow and the value wraps.
    void AddU32(uint32_t value);
    // Adds another counter in two steps. First the low words, with the carry
    // going into the high word (a carry out of the high word sets overflow
    // and wraps, as AddU32). Then the other high word: when it is not 0 and
    // adding it would carry out, the value is clamped to all ones and
    // overflow is set; otherwise the high words are added.
    void Add(const CCount64& other);
    // The difference; a result below zero gives 0 with overflow set.
    void Subtract(const CCount64& other);
    // The low 64 bits of the product; the overflow flag is not touched.
    void Multiply(const CCount64& other);

    // Shifts right by count bits. 0-64 shift in zeros (64 gives 0) and never
    // set overflow; a count above 64 gives 0 and sets overflow.
    void ShiftRight(uint16_t count);
    // Shifts left by count bits. Overflow is set whenever a set bit is lost:
    // for 1-64 when a set bit leaves bit 63 (64 gives 0), for a count above 64
    // when the value was not 0 (the value becomes 0).
    void ShiftLeft(uint16_t count);

    // Writes the low 48 bits (the low word, then the low 16 bits of the high
    // word), little-endian, to the 6 bytes at target: the 48-bit length field
    // of link packets.
    void StoreLow48(uint8_t* target) const;

    // ---- Value operations (this counter unchanged, result overflow 0) ----

    CCount64 PlusU32(uint32_t value) const;           // by AddU32 rules
    CCount64 Plus(const CCount64& other) const;       // by Add rules
    CCount64 Minus(const CCount64& other) const;      // by Subtract rules
    CCount64 Times(const CCount64& other) const;      // by Multiply rules
    // Unsigned quotient, truncated; a zero divisor gives 0.
    CCount64 Divide(const CCount64& other) const;
    CCount64 ShiftedRight(uint16_t count) const;      // by ShiftRight rules
    CCount64 ShiftedLeft(uint16_t count) const;       // by ShiftLeft rules

    // ---- Comparisons (values only; the overflow flags are ignored) -------

    bool Greater(const CCount64& other) const;
    bool Less(const CCount64& other) const;
    bool GreaterOrEqual(const CCount64& other) const;
    bool Equals(const CCount64& other) const;
    bool NotEquals(const CCount64& other) const;
    // True when the high word is 0 and the low word equals value.
    bool EqualsU32(uint32_t value) const;
    bool IsZero() const;

private:
    // The same counter with its overflow flag cleared: what every value
    // operation returns.
    CCount64 WithoutOverflow() const;

    uint32_t m_low = 0;      // bits 0-31
    uint32_t m_high = 0;     // bits 32-63
    uint8_t m_overflow = 0;  // 1 once an in-place operation left the range
};
#pragma pack(pop)

static_assert(sizeof(CCount64) == 9, "CCount64 is a low word, a high word and a flag byte");
