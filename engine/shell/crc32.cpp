// CRC-32 (0x04C11DB7, MSB first) with compile-time tables and a slicing-by-8
// update.
#include "engine/shell/crc32.h"

#include <array>

namespace {

constexpr uint32_t kPolynomial = 0x04C11DB7u;

using Table = std::array<uint32_t, 256>;
using Tables = std::array<Table, 8>;

// tables[0][i] is the CRC register after the byte i has been shifted in from
// an empty register: i in the top byte, eight shifts, the polynomial folded in
// whenever a set bit leaves the top. tables[k][i] is that value carried through
// k further zero bytes, so that eight bytes can be folded in with one lookup
// each.
constexpr Tables MakeTables() {
    Tables tables{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t crc = i << 24;
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 0x80000000u) != 0 ? (crc << 1) ^ kPolynomial : crc << 1;
        }
        tables[0][i] = crc;
    }
    for (std::size_t k = 1; k < tables.size(); ++k) {
        for (std::size_t i = 0; i < 256; ++i) {
            const uint32_t previous = tables[k - 1][i];
            tables[k][i] = (previous << 8) ^ tables[0][previous >> 24];
        }
    }
    return tables;
}

constexpr Tables kTables = MakeTables();

constexpr uint32_t UpdateBytewise(uint32_t crc, const unsigned char* p, std::size_t length) {
    for (std::size_t i = 0; i < length; ++i) {
        crc = (crc << 8) ^ kTables[0][(crc >> 24) ^ p[i]];
    }
    return crc;
}

constexpr uint32_t UpdateSliced(uint32_t crc, const unsigned char* p, std::size_t length) {
    while (length >= 8) {
        // The first four bytes meet the register's four bytes, top byte first;
        // the last four bytes only need to be carried through the bytes that
        // follow them in this step.
        crc ^= static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
               static_cast<uint32_t>(p[2]) << 8 | static_cast<uint32_t>(p[3]);
        crc = kTables[7][crc >> 24] ^ kTables[6][(crc >> 16) & 0xFF] ^
              kTables[5][(crc >> 8) & 0xFF] ^ kTables[4][crc & 0xFF] ^ kTables[3][p[4]] ^
              kTables[2][p[5]] ^ kTables[1][p[6]] ^ kTables[0][p[7]];
        p += 8;
        length -= 8;
    }
    return UpdateBytewise(crc, p, length);
}

// The table is right and the sliced update agrees with the plain one.
static_assert(kTables[0][1] == kPolynomial, "CRC table entry 1 is the polynomial");
constexpr unsigned char kCheck[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9',
                                    'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'};
static_assert(UpdateSliced(0xFFFFFFFFu, kCheck, 9) == 0x0376E6E7u, "CRC-32 check value");
static_assert(UpdateSliced(0x12345678u, kCheck, sizeof kCheck) ==
                  UpdateBytewise(0x12345678u, kCheck, sizeof kCheck),
              "sliced and bytewise CRC updates agree");

}  // namespace

uint32_t CCrc32::Update(const void* data, std::size_t length) {
    if (length != 0) {
        m_value = UpdateSliced(m_value, static_cast<const unsigned char*>(data), length);
    }
    return m_value;
}
