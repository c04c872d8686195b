// The engine's block compressor: an LZ-type packing of single blocks of up to
// 65,535 bytes, with a 2 KB window and one flag byte for every eight items.
//
// The packed block is the wire format between two engines (link blocks, the
// virtual sector-file link) and the storage format of the message catalogue,
// so both directions must produce and accept exactly this layout:
//
//   CompressedBlockHeader (6 bytes, little-endian):
//     0  marker 0xE000
//     2  block length L, header included
//     4  unpacked length
//
//   The packed stream S has N = L - 6 bytes. Since the header takes the first
//   six bytes of the block, the first six bytes of S are stored at its end:
//   the block is the header, S[6..N), S[0..6). A reader copies the last six
//   bytes over the header and decodes S from the block's start.
//
//   Stream: a non-zero flag byte covers the next 8 items, bit 0 first (clear =
//   literal byte, set = match). A flag byte of 0 starts a literal run: 2-byte
//   count n, the run's bytes 2..n-1, then its bytes 0 and 1 (a run of 1 has its
//   single byte right after the count). A match is a 2-byte token t: distance
//   t & 0x7FF, length field t >> 11 (0..30 = lengths 3..33; 31 = one more byte
//   b, b < 255 the length itself, b = 255 a 2-byte length follows).
#pragma once

#include <cstddef>
#include <cstdint>

// Header of every packed block. Read and written byte by byte, little-endian.
#pragma pack(push, 1)
struct CompressedBlockHeader
{
    uint16_t marker;
    uint16_t blockLength;
    uint16_t unpackedLength;
};
#pragma pack(pop)
static_assert(sizeof(CompressedBlockHeader) == 6, "CompressedBlockHeader is 6 bytes on the wire");

constexpr uint16_t kCompressedBlockMarker = 0xE000;
constexpr size_t kCompressedHeaderSize = 6;
constexpr size_t kMaxCompressInput = 65535;
constexpr size_t kMaxCompressedBlock = 65535;
// A packed stream of 12 bytes marks the link's short control blocks.
constexpr size_t kShortControlStream = 12;

// An output capacity that always holds the packed form of `length` bytes.
constexpr size_t CompressBound(size_t length)
{
    return length + length / 8 + 64;
}

// Packs `length` input bytes (2 to 65,535) into `output`, header included, and
// returns the block length L. Returns 0, with nothing promised about the
// output, when the length is out of range, when the block would not fit in
// `capacity` bytes, or when it would be longer than 65,535 bytes (the header
// could not record its length).
uint32_t CompressBlock(uint8_t* output, size_t capacity, const uint8_t* input, size_t length);

// Why a block could not be unpacked.
enum class DecompressError : uint8_t
{
    None = 0,
    StillToUnpack,   // the stream ends before its items do (rem = bytes left)
    BadIndex,        // a match reaches before the output's start (or distance 0)
    BadHeader,       // not a packed block, or longer than the bytes given
    Overflow,        // literals beyond the unpacked length or the output's capacity
};

struct DecompressResult
{
    uint32_t written = 0;        // bytes written to the output
    DecompressError error = DecompressError::None;
    uint16_t rem = 0;            // stream bytes left when decoding stopped
    bool shortControl = false;   // the stream was 12 bytes long
};

// Unpacks `block` (at most `blockAvailable` bytes are read from it) into
// `output`, which holds `capacity` bytes; `output` may be the block itself or
// overlap it. The block's first six bytes are overwritten (its stored stream
// head is put back there). Never reads or writes outside either buffer,
// whatever the block holds. A match running past the unpacked length ends
// decoding quietly with what was written.
DecompressResult TryDecompressBlock(uint8_t* output, size_t capacity, uint8_t* block,
                                    size_t blockAvailable);

// The engine's form: returns the number of bytes written and sets
// *shortControl (when not null) to 1 for a 12-byte stream, else 0. A corrupt
// block ends the engine through DecompressFatal.
uint32_t DecompressBlock(uint8_t* output, size_t capacity, uint8_t* block, size_t blockAvailable,
                         uint8_t* shortControl);

// The fatal end of a corrupt block: reports the cause and ends the engine
// through ExitProgram with exit code 21 and the exit text "FUE #3".
[[noreturn]] void DecompressFatal(const DecompressResult& result);
