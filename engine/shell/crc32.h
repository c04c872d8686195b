// The engine's CRC-32: polynomial 0x04C11DB7, most significant bit first, no
// reflection and no final inversion. Callers choose their own start value (0,
// 0xFFFFFFFE, 0x55AA55AA, ...); with 0xFFFFFFFF the result is the MPEG-2 CRC.
// Used for link packets, file frames, update containers and the partition-table
// marker.
#pragma once

#include <cstddef>
#include <cstdint>

class CCrc32 {
public:
    CCrc32() = default;
    explicit CCrc32(uint32_t start) : m_value(start) {}

    // Starts a new checksum with the given running value. The lookup tables are
    // built by the compiler, so there is nothing to prepare at run time.
    void Init(uint32_t start) { m_value = start; }

    // Replaces the running value.
    void Set(uint32_t value) { m_value = value; }

    // Runs length bytes through the CRC and returns the new running value.
    uint32_t Update(const void* data, std::size_t length);

    // As Update, with the length cut to its low 16 bits (callers pass 16-bit
    // lengths that may have been computed in wider arithmetic).
    uint32_t Update16(const void* data, std::size_t length) {
        return Update(data, length & 0xFFFFu);
    }

    uint32_t Value() const { return m_value; }

private:
    uint32_t m_value = 0;
};
