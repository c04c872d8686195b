// Word-wise buffer helpers, marker search and pattern scanner.
#include "engine/shell/memory_helpers.h"

#include <cstring>

#include "platform/cp850.h"

namespace {

// Word access through memcpy: buffers may be unaligned, and the compiler turns
// these into plain loads and stores.
inline uint32_t LoadWord(const unsigned char* p) {
    uint32_t value;
    std::memcpy(&value, p, sizeof value);
    return value;
}

inline void StoreWord(unsigned char* p, uint32_t value) {
    std::memcpy(p, &value, sizeof value);
}

constexpr std::size_t kWordsPerSector = 512 / 4;

}  // namespace

void ZeroMemoryBytes(void* pointer, uint16_t count) {
    if (count != 0) {
        std::memset(pointer, 0, count);
    }
}

uint16_t CompareDwords(const void* a, const void* b, uint16_t count) {
    const auto* pa = static_cast<const unsigned char*>(a);
    const auto* pb = static_cast<const unsigned char*>(b);
    for (uint16_t i = 0; i < count; ++i) {
        if (LoadWord(pa + 4 * std::size_t{i}) != LoadWord(pb + 4 * std::size_t{i})) {
            // The position counts from 1 because 0 means equal: a difference in the third word
            // gives 3. With count 65535 the highest result is 65535, which still fits.
            return static_cast<uint16_t>(i + 1);
        }
    }
    return 0;
}

uint16_t CountEqualDwords(const void* pointer, uint32_t value, uint16_t count) {
    const auto* p = static_cast<const unsigned char*>(pointer);
    for (uint16_t i = 0; i < count; ++i) {
        if (LoadWord(p + 4 * std::size_t{i}) != value) {
            return static_cast<uint16_t>(i + 1);
        }
    }
    return 0;
}

// The comparison goes by 32-bit words, so a sector repeating AA 55 AA 55 is uniform, while a
// pattern that repeats every 8 bytes is not. The pointer must lead to 512 readable bytes.
bool IsUniformSector(const void* sector) {
    const auto* p = static_cast<const unsigned char*>(sector);
    const uint32_t first = LoadWord(p);
    for (std::size_t i = 1; i < kWordsPerSector; ++i) {
        if (LoadWord(p + 4 * i) != first) {
            return false;
        }
    }
    return true;
}

void FillDwords(void* pointer, uint32_t value, uint16_t count) {
    auto* p = static_cast<unsigned char*>(pointer);
    for (uint16_t i = 0; i < count; ++i) {
        StoreWord(p + 4 * std::size_t{i}, value);
    }
}

void ShiftBlockUp(void* buffer, uint16_t* shift, uint16_t count) {
    const auto base = reinterpret_cast<std::uintptr_t>(buffer);
    std::size_t used = *shift;
    // The address, not the shift, must be a multiple of 4: a buffer at 0x1001 with shift 2 would
    // end up at 0x1003, so the shift becomes 3 and the data lands at 0x1004. The caller must leave
    // room for up to 3 bytes more than it asked for.
    const std::size_t misalignment = (base + used) & 3u;
    if (misalignment != 0) {
        used += 4 - misalignment;
        // With an aligned buffer and shift 0xFFFF, rounding up gives 0x10000, so 0xFFFC is used.
        if (used > 0xFFFFu) {
            used -= 4;  // cannot be reported in 16 bits: round down instead
        }
        *shift = static_cast<uint16_t>(used);
    }
    if (count != 0 && used != 0) {
        auto* p = static_cast<unsigned char*>(buffer);
        std::memmove(p + used, p, 4 * std::size_t{count});
    }
}

const unsigned char* FindMarker(const void* buffer, const char* text, uint16_t length) {
    const std::size_t textLength = std::strlen(text);
    // This test also keeps the unsigned subtraction below from wrapping. With length 10 and a text
    // of 3 bytes, last is 7 and positions 0 to 6 are tried.
    if (textLength == 0 || textLength >= length) {
        return nullptr;
    }
    const auto* p = static_cast<const unsigned char*>(buffer);
    const std::size_t last = length - textLength;  // not tried
    for (std::size_t pos = 0; pos < last; ++pos) {
        if (std::memcmp(p + pos, text, textLength) == 0) {
            return p + pos;
        }
    }
    return nullptr;
}

unsigned char* FindMarker(void* buffer, const char* text, uint16_t length) {
    // The cast to const void* selects the const overload; without it this function would call
    // itself without end. Dropping const from the result is allowed because the caller passed a
    // writable buffer.
    return const_cast<unsigned char*>(
        FindMarker(static_cast<const void*>(buffer), text, length));
}

// The pattern is copied and upper-cased once, so Find converts just the buffer's side. Of the
// buffer only the address is kept, so it must outlive the scanner.
CPatternScanner::CPatternScanner(const void* buffer, std::string_view pattern)
    : m_buffer(static_cast<const unsigned char*>(buffer)), m_pattern(pattern) {
    Cp850UpperInPlace(m_pattern);
    if (!m_pattern.empty()) {
        m_firstUpper = static_cast<unsigned char>(m_pattern[0]);
        m_firstLower = Cp850ToLower(m_firstUpper);
    }
    if (m_pattern.size() >= 2) {
        m_secondUpper = static_cast<unsigned char>(m_pattern[1]);
        m_secondLower = Cp850ToLower(m_secondUpper);
    }
}

// Each call starts again at position 0, so two calls on unchanged data return the same place and
// count two hits.
const unsigned char* CPatternScanner::Find(uint16_t length) {
    const std::size_t patternLength = m_pattern.size();
    if (patternLength == 0 || length <= patternLength) {
        return nullptr;
    }
    const auto* pattern = reinterpret_cast<const unsigned char*>(m_pattern.data());
    const std::size_t last = length - patternLength;  // not tried
    for (std::size_t pos = 0; pos < last; ++pos) {
        const unsigned char* p = m_buffer + pos;
        if (p[0] != m_firstUpper && p[0] != m_firstLower) {
            continue;
        }
        if (patternLength >= 2) {
            if (p[1] != m_secondUpper && p[1] != m_secondLower) {
                continue;
            }
            std::size_t i = 2;
            while (i < patternLength && Cp850ToUpper(p[i]) == pattern[i]) {
                ++i;
            }
            if (i < patternLength) {
                continue;
            }
        }
        ++m_hits;
        return p;
    }
    return nullptr;
}
