// The marker sector: the first sector the disk functions write on a disk that
// is prepared for or carries a backup. Its first bytes follow a fixed
// pattern, the product line stands at byte 16 (the disk listing recognises a
// marked disk by the product name there), and a text of the caller (the
// backup stamp, the owner name) at byte 259.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Where the parts of a marker sector begin.
constexpr size_t kMarkerProductLineOffset = 16;
constexpr size_t kMarkerTextOffset = 259;
// The bytes of sector 0 that must equal a marker sector built now for the
// disk to count as marked.
constexpr size_t kMarkerCompareBytes = 64;

// The pattern byte at offset i: (16 x i / (i mod 14 + 1)) + 0x4F, cut to 8
// bits.
uint8_t MarkerPatternByte(size_t offset);

// Fills the first `length` bytes of `buffer`: the pattern everywhere, then
// the product line (message 776) with its NUL from byte 16 and `text` with its
// NUL from byte 259. Nothing is written past `length`: a part that does not
// fit is cut, and a text that is cut keeps its NUL as the last byte of the
// buffer, so that a reader of the sector always finds its end.
void BuildMarkerSector(uint8_t* buffer, uint16_t length, const std::string& text);
