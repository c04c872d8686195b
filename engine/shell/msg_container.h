// The container that carries packed files at the end of a program file, and
// the block chain inside it. The message catalogue travels this way inside
// ZT32, and the updater writes the same form when it builds a program file.
//
// Behind the program part the file holds one or more entries:
//   32 bytes   three NUL-padded name fields of 12, 12 and 8 bytes
//    4 bytes   total: byte length of the entry's data
//   total      the data (for the catalogue: its block chain)
//    4 bytes   CRC-32 of the data (CCrc32, start value 0)
// and ends in three words: the program part's length, the absolute offset of
// the first entry, and the magic "(-." NUL. All integers are little-endian.
// The last 16 bytes of the file (the last entry's CRC and the three words)
// are the trailer.
//
// A block chain is a series of packed blocks (see block_compressor.h), each
// holding one piece of the text, ended by a header of six zero bytes. A
// separate ZT32.msp file holds the catalogue's block chain alone.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

constexpr uint32_t kContainerMagic = 0x002E2D28;  // "(-." NUL read as a little-endian word
constexpr size_t kContainerTrailerSize = 16;
constexpr size_t kContainerNameBytes = 32;
constexpr size_t kContainerEntryOverhead = kContainerNameBytes + 4 + 4;  // names, total, CRC

// The writer cuts texts into pieces of this size (a last piece that would be
// shorter than kMinChainPiece joins the piece before it).
constexpr size_t kChainPieceSize = 16384;
constexpr size_t kMinChainPiece = 3;

// The catalogue's lookup reads a line through a 519-byte window: a line,
// its line ending not counted, may hold at most this many bytes.
constexpr size_t kMaxCatalogueLine = 518;

struct ContainerTrailer
{
    uint32_t lastCrc = 0;
    uint32_t programLength = 0;
    uint32_t directoryOffset = 0;
    uint32_t magic = 0;
};

// Reads the trailer from the last 16 bytes of a file.
ContainerTrailer ParseContainerTrailer(const uint8_t* last16);

// One entry to write: its three names (cut to 12, 12 and 8 bytes) and data.
struct ContainerEntry
{
    std::array<std::string, 3> names;
    std::string data;
};

// Packs `text` into a block chain. Returns false (chain empty) when a piece
// cannot be packed; an empty text gives the end header alone.
bool BuildBlockChain(std::string_view text, std::string& chain);

// Unpacks a block chain into `text`, checking every block: false, with a
// reason in `error`, for a damaged or cut chain.
bool UnpackBlockChain(std::string_view chain, std::string& text, std::string& error);

// The bytes to append behind a program part of `programLength` bytes: the
// entries, then the program length, the directory offset (= programLength)
// and the magic.
std::string BuildContainer(uint32_t programLength, const std::vector<ContainerEntry>& entries);

// Checks a catalogue source before it is packed: every line ends in CR LF
// and holds at most kMaxCatalogueLine bytes. Returns an empty text when the
// source is fit, else what is wrong and on which line.
std::string CheckCatalogueSource(std::string_view text);
