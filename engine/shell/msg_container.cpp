/*
 * Packs text into a chain of compressed blocks and unpacks it again, wraps finished data with
 * names, lengths and checksums for the end of a program file, and checks a catalogue source line
 * by line. Integers are put together byte by byte, low byte first, so the host's byte order does
 * not matter. BuildContainer stores entry data as given, so a block chain must be built before it
 * is called. No state outlives a call.
 */
#include "engine/shell/msg_container.h"

#include "engine/shell/block_compressor.h"
#include "engine/shell/crc32.h"

#include <algorithm>
#include <vector>

namespace {

uint32_t ReadLe32(const uint8_t* p)
{
    // Each byte is widened before its shift: as a plain int, a top byte of 0x80 or more would be
    // shifted into the sign bit.
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

uint16_t ReadLe16(const uint8_t* p)
{
    return uint16_t(p[0] | p[1] << 8);
}

void AppendLe32(std::string& out, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(char((value >> (8 * i)) & 0xFF));
}

void AppendName(std::string& out, const std::string& name, size_t width)
{
    std::string field = name.substr(0, width);
    field.resize(width, '\0');
    out += field;
}

}  // namespace

// Splits the words and checks none of them: the caller must pass 16 readable bytes and compare the
// magic itself.
ContainerTrailer ParseContainerTrailer(const uint8_t* last16)
{
    ContainerTrailer trailer;
    trailer.lastCrc = ReadLe32(last16);
    trailer.programLength = ReadLe32(last16 + 4);
    trailer.directoryOffset = ReadLe32(last16 + 8);
    trailer.magic = ReadLe32(last16 + 12);
    return trailer;
}

bool BuildBlockChain(std::string_view text, std::string& chain)
{
    chain.clear();
    std::vector<uint8_t> block(CompressBound(kChainPieceSize + kMinChainPiece));
    size_t pos = 0;
    while (pos < text.size()) {
        // With 16386 bytes left, the tail of 2 joins and one piece takes them all; with 16387, the
        // tail of 3 stays a block of its own.
        size_t piece = std::min(kChainPieceSize, text.size() - pos);
        // A short tail would make a block the packer cannot build (one byte)
        // or barely worth one: it goes with this piece instead.
        if (text.size() - pos - piece < kMinChainPiece)
            piece = text.size() - pos;
        if (piece < 2) {  // a whole text of one byte: the packer needs two
            chain.clear();
            return false;
        }
        uint32_t length = CompressBlock(block.data(), block.size(),
                                        reinterpret_cast<const uint8_t*>(text.data() + pos), piece);
        if (length == 0) {
            chain.clear();
            return false;
        }
        chain.append(reinterpret_cast<const char*>(block.data()), length);
        pos += piece;
    }
    chain.append(kCompressedHeaderSize, '\0');
    return true;
}

bool UnpackBlockChain(std::string_view chain, std::string& text, std::string& error)
{
    text.clear();
    error.clear();
    std::vector<uint8_t> block;
    std::vector<uint8_t> output;
    size_t pos = 0;
    for (unsigned index = 0;; ++index) {
        // pos never passes chain.size(), because a block's length is checked against the bytes
        // left before it is added, so this subtraction cannot wrap.
        if (chain.size() - pos < kCompressedHeaderSize) {
            error = "the chain ends without its end header (block " + std::to_string(index) + ")";
            return false;
        }
        const auto* head = reinterpret_cast<const uint8_t*>(chain.data() + pos);
        uint16_t marker = ReadLe16(head);
        uint16_t length = ReadLe16(head + 2);
        uint16_t unpacked = ReadLe16(head + 4);
        if (marker == 0 && length == 0 && unpacked == 0)
            break;
        // A length below the header size is refused as well, so every accepted block moves pos
        // forward and the loop must end.
        if (marker != kCompressedBlockMarker || length < kCompressedHeaderSize ||
            length > chain.size() - pos) {
            error = "block " + std::to_string(index) + " has a bad header or is cut short";
            return false;
        }
        block.assign(head, head + length);
        output.assign(unpacked, 0);
        DecompressResult result = TryDecompressBlock(output.data(), output.size(), block.data(), length);
        // On failure text still holds the blocks unpacked so far, so a caller must go by the
        // return value.
        if (result.error != DecompressError::None || result.written != unpacked) {
            error = "block " + std::to_string(index) + " does not unpack to its length";
            return false;
        }
        text.append(reinterpret_cast<const char*>(output.data()), unpacked);
        pos += length;
    }
    if (pos + kCompressedHeaderSize != chain.size()) {
        error = "bytes follow the end header";
        return false;
    }
    return true;
}

std::string BuildContainer(uint32_t programLength, const std::vector<ContainerEntry>& entries)
{
    std::string out;
    for (const ContainerEntry& entry : entries) {
        AppendName(out, entry.names[0], 12);
        AppendName(out, entry.names[1], 12);
        AppendName(out, entry.names[2], 8);
        AppendLe32(out, uint32_t(entry.data.size()));
        out += entry.data;
        CCrc32 crc;
        crc.Update(entry.data.data(), entry.data.size());
        // The CRC covers the data alone, not the names or the length. The last entry's CRC is also
        // the first word of the 16-byte trailer, so nothing may come between it and the three
        // words below.
        AppendLe32(out, crc.Value());
    }
    AppendLe32(out, programLength);
    AppendLe32(out, programLength);
    AppendLe32(out, kContainerMagic);
    return out;
}

std::string CheckCatalogueSource(std::string_view text)
{
    size_t lineStart = 0;
    unsigned lineNumber = 1;
    for (size_t i = 0; i < text.size(); ++i) {
        // A line feed seen here has no carriage return before it, because the line feed of a
        // proper pair is skipped below.
        char c = text[i];
        if (c == '\n')
            return "line " + std::to_string(lineNumber) + ": a line feed without carriage return";
        if (c != '\r')
            continue;
        if (i + 1 >= text.size() || text[i + 1] != '\n')
            return "line " + std::to_string(lineNumber) + ": a carriage return without line feed";
        if (i - lineStart > kMaxCatalogueLine)
            return "line " + std::to_string(lineNumber) + " holds " + std::to_string(i - lineStart) +
                   " bytes, more than " + std::to_string(kMaxCatalogueLine);
        ++i;
        lineStart = i + 1;
        ++lineNumber;
    }
    // After "ab\r\n" lineStart is 4, the size of the text; for "ab" it stays 0 and the text is
    // refused. An empty text passes.
    if (lineStart != text.size())
        return "line " + std::to_string(lineNumber) + ": the last line has no CR LF";
    return std::string();
}
