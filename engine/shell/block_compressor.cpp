// The engine's block compressor. See block_compressor.h for the block layout.
#include "engine/shell/block_compressor.h"

#include "engine/shell/console_input.h"
#include "engine/shell/console_screen.h"
#include "engine/shell/exit_program.h"
#include "engine/shell/text_view.h"

#include <cstdio>
#include <cstring>
#include <vector>

namespace {

constexpr int kHashSlots = 4096;
constexpr uint32_t kMaxDistance = 2046;
constexpr int kMissCounterStart = 37;
constexpr uint32_t kRawRunLength = 256;
// A raw run is only taken this far before the end of the input.
constexpr uint32_t kRawRunTail = 260;
// Matches need five input bytes from their start: the four compared through
// the hash word and the last input byte, which is never part of a match.
constexpr uint32_t kMinTailForMatch = 5;
// One item costs at most a flag byte, a token and a 2-byte length escape.
constexpr size_t kMaxItemBytes = 6;

inline uint32_t Load32(const uint8_t* p)
{
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
#else
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
#endif
}

inline uint64_t Load64(const uint8_t* p)
{
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

inline void Store16(uint8_t* p, uint32_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}

inline uint16_t Load16(const uint8_t* p)
{
    return uint16_t(p[0] | p[1] << 8);
}

// Number of equal bytes of a and b, comparing no further than `limit` bytes.
inline uint32_t MatchLength(const uint8_t* a, const uint8_t* b, uint32_t limit)
{
    uint32_t n = 0;
    while (n + 8 <= limit) {
        uint64_t diff = Load64(a + n) ^ Load64(b + n);
        if (diff != 0) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
            return n + uint32_t(__builtin_ctzll(diff) >> 3);
#else
            break;
#endif
        }
        n += 8;
    }
    while (n < limit && a[n] == b[n])
        ++n;
    return n;
}

// Writes the packed stream. Items go into groups: a group with a match ends
// after its eighth item and is led by its flag byte; a group of literals only
// stays open until a match comes or the input ends, and is then rewritten as
// one literal run in place (flag 0, count over the run's first two bytes,
// which move behind the run).
class CBlockPacker
{
public:
    CBlockPacker(uint8_t* out, size_t capacity) : m_out(out), m_capacity(capacity) {}

    bool Fits(size_t more) const { return m_pos + more <= m_capacity; }

    // Copies `count` literals from the input, which ends at `inEnd`; the
    // caller has checked the room for count + 16 bytes.
    __attribute__((always_inline)) void Literals(const uint8_t* src, uint32_t count, const uint8_t* inEnd)
    {
        // A group that holds a match takes literals up to its eighth item.
        if (m_groupOpen && m_hasMatch) {
            uint32_t take = 8 - m_items;
            if (take > count)
                take = count;
            CopyShort(m_out + m_pos, src, take, inEnd);
            m_pos += take;
            m_items += take;
            src += take;
            count -= take;
            if (m_items == 8)
                CloseGroup();
            if (count == 0)
                return;
        }
        if (!m_groupOpen)
            OpenGroup();
        CopyShort(m_out + m_pos, src, count, inEnd);
        m_pos += count;
        m_items += count;
    }

    __attribute__((always_inline)) void Match(uint32_t distance, uint32_t length)
    {
        if (m_groupOpen && !m_hasMatch && m_items >= 8)
            LiteralGroupToRun();
        if (!m_groupOpen)
            OpenGroup();
        uint8_t* p = m_out + m_pos;
        if (length <= 33) {
            Store16(p, (length - 3) << 11 | distance);
            m_pos += 2;
        } else if (length <= 254) {
            Store16(p, 31u << 11 | distance);
            p[2] = uint8_t(length);
            m_pos += 3;
        } else {
            Store16(p, 31u << 11 | distance);
            p[2] = 255;
            Store16(p + 3, length);
            m_pos += 5;
        }
        m_flag |= uint8_t(1u << m_items);
        ++m_items;
        m_hasMatch = true;
        if (m_items == 8)
            CloseGroup();
    }

    // Output the packer counts as written when it weighs a short match: the
    // bytes before the open group plus one for each of its items.
    size_t OutputEstimate() const { return m_groupOpen ? m_groupStart + m_items : m_pos; }
    bool GroupTakesShortMatch() const { return !m_groupOpen || (m_items < 8 && !m_hasMatch); }

    // Ends the stream and returns its length.
    size_t Finish()
    {
        if (m_groupOpen) {
            if (m_hasMatch)
                CloseGroup();
            else
                LiteralGroupToRun();
        }
        return m_pos;
    }

private:
    // Copies n bytes; a short copy moves a whole 8 or 16 bytes where the
    // input has them and the output has the room (the caller's 16 spare).
    static void CopyShort(uint8_t* dst, const uint8_t* src, uint32_t n, const uint8_t* inEnd)
    {
        size_t available = size_t(inEnd - src);
        if (n <= 8 && available >= 8)
            std::memcpy(dst, src, 8);
        else if (n <= 16 && available >= 16)
            std::memcpy(dst, src, 16);
        else
            std::memcpy(dst, src, n);
    }

    void OpenGroup()
    {
        m_groupOpen = true;
        m_groupStart = m_pos;
        m_items = 0;
        m_flag = 0;
        m_hasMatch = false;
        ++m_pos;  // the flag byte's place
    }

    void CloseGroup()
    {
        m_out[m_groupStart] = m_flag;
        m_groupOpen = false;
    }

    void LiteralGroupToRun()
    {
        uint8_t* g = m_out + m_groupStart;
        uint32_t n = m_items;
        uint8_t b0 = g[1];
        uint8_t b1 = n > 1 ? g[2] : 0;
        g[0] = 0;
        Store16(g + 1, n);
        if (n == 1) {
            g[3] = b0;
        } else {
            g[1 + n] = b0;
            g[2 + n] = b1;
        }
        m_pos = m_groupStart + 3 + n;
        m_groupOpen = false;
    }

    uint8_t* m_out;
    size_t m_capacity;
    size_t m_pos = 0;
    bool m_groupOpen = false;
    size_t m_groupStart = 0;
    uint32_t m_items = 0;
    uint8_t m_flag = 0;
    bool m_hasMatch = false;
};

// Packs into `out`. Returns the stream length, or 0 when the room ran out.
//
// Every position outside matches and raw stretches is hashed in turn; the
// literals between matches are handed to the packer as one span when the
// next match (or the end) comes, which gives the same items as one at a time.
size_t PackStream(uint8_t* out, size_t capacity, const uint8_t* in, uint32_t length)
{
    uint16_t slots[kHashSlots];
    std::memset(slots, 0, sizeof slots);
    CBlockPacker packer(out, capacity);
    int missCounter = kMissCounterStart;
    uint32_t p = 0;
    uint32_t literalStart = 0;
    const uint32_t rawRunEnd = length > kRawRunTail ? length - kRawRunTail : 0;
    const uint32_t matchEnd = length >= kMinTailForMatch ? length - kMinTailForMatch + 1 : 0;

    auto flushLiterals = [&]() __attribute__((always_inline)) {
        uint32_t count = p - literalStart;
        if (count == 0)
            return true;
        // The span, a flag byte or two of a group it completes, and the run
        // header of a literal group.
        if (!packer.Fits(count + 16))
            return false;
        packer.Literals(in + literalStart, count, in + length);
        literalStart = p;
        return true;
    };

    while (p < matchEnd) {
        if (missCounter < 0 && p < rawRunEnd) {
            // Little matches here: take a stretch as literals in one go.
            p += kRawRunLength;
            missCounter = kMissCounterStart;
            continue;
        }

        uint32_t w = Load32(in + p);
        uint32_t hash = ((w >> 8) + w) & (kHashSlots - 1);
        uint32_t candidate = slots[hash];
        slots[hash] = uint16_t(p);
        uint32_t distance = p - candidate;

        const uint8_t* c = in + candidate;
        uint32_t differ = Load32(c) ^ w;  // bytes that differ, little-endian
        if ((candidate == 0) | (distance > kMaxDistance) | ((differ & 0xFFFF) != 0)) {
            --missCounter;
            ++p;
            continue;
        }
        if (differ == 0) {
            if (!flushLiterals() || !packer.Fits(kMaxItemBytes + 8))
                return 0;
            uint32_t matchLength = 4 + MatchLength(c + 4, in + p + 4, length - 1 - p - 4);
            packer.Match(distance, matchLength);
            p += matchLength;
            literalStart = p;
            missCounter = kMissCounterStart;
            continue;
        }
        if ((differ & 0xFF0000) == 0) {
            // A three-byte match pays only while the output is behind the
            // input, or close behind it in a group that has no match yet.
            if (!flushLiterals() || !packer.Fits(kMaxItemBytes + 8))
                return 0;
            size_t estimate = packer.OutputEstimate();
            if (estimate < p || (estimate <= size_t(p) + 16 && packer.GroupTakesShortMatch())) {
                packer.Match(distance, 3);
                p += 3;
                literalStart = p;
                continue;
            }
        }
        --missCounter;
        ++p;
    }
    // The last positions are too close to the end for a match.
    p = length;
    if (!flushLiterals() || !packer.Fits(2 + kCompressedHeaderSize))
        return 0;
    return packer.Finish();
}

}  // namespace

uint32_t CompressBlock(uint8_t* output, size_t capacity, const uint8_t* input, size_t length)
{
    if (output == nullptr || input == nullptr || length < 2 || length > kMaxCompressInput)
        return 0;

    // The stream is written from the output's start; the header then takes
    // the first six bytes, whose stream bytes are kept behind the stream.
    size_t streamCapacity = capacity > kCompressedHeaderSize ? capacity - kCompressedHeaderSize : 0;
    std::vector<uint8_t> scratch;
    uint8_t* stream = output;
    if (capacity < CompressBound(length)) {
        // A tight output: pack elsewhere and copy when the block fits.
        scratch.resize(CompressBound(length));
        stream = scratch.data();
        streamCapacity = scratch.size() - kCompressedHeaderSize;
    }
    size_t n = PackStream(stream, streamCapacity, input, uint32_t(length));
    if (n == 0)
        return 0;
    size_t blockLength = n + kCompressedHeaderSize;
    if (blockLength > kMaxCompressedBlock || blockLength > capacity)
        return 0;

    // Forward byte copy: a stream shorter than six bytes repeats itself.
    for (size_t i = 0; i < kCompressedHeaderSize; ++i)
        stream[n + i] = stream[i];
    if (stream != output)
        std::memcpy(output, stream, blockLength);
    Store16(output, kCompressedBlockMarker);
    Store16(output + 2, uint32_t(blockLength));
    Store16(output + 4, uint32_t(length));
    return uint32_t(blockLength);
}

namespace {

// Copies a match of `length` bytes from `distance` back, byte for byte in
// effect (a short distance repeats the pattern). `slackEnd` is the end of the
// output buffer: chunked copies may write past the match but never past it.
inline void CopyMatch(uint8_t* dst, uint32_t distance, uint32_t length, const uint8_t* slackEnd)
{
    const uint8_t* src = dst - distance;
    if (distance >= 8 && length <= 16 && dst + 16 <= slackEnd) {
        // Most matches are short: two chunks, no loop. The second chunk may
        // read what the first wrote, which is what a forward copy reads.
        std::memcpy(dst, src, 8);
        std::memcpy(dst + 8, src + 8, 8);
        return;
    }
    if (distance >= 8 && dst + length + 8 <= slackEnd) {
        uint8_t* end = dst + length;
        while (dst < end) {
            std::memcpy(dst, src, 8);
            dst += 8;
            src += 8;
        }
        return;
    }
    if (distance == 1) {
        std::memset(dst, *src, length);
        return;
    }
    for (uint32_t i = 0; i < length; ++i)
        dst[i] = src[i];
}

DecompressResult Decode(uint8_t* out, size_t capacity, const uint8_t* s, uint32_t n, uint32_t unpacked)
{
    DecompressResult r;
    r.shortControl = n == kShortControlStream;
    const uint32_t limit = uint32_t(capacity < unpacked ? capacity : unpacked);
    // Chunked copies may write a few bytes ahead, never past the unpacked
    // length: the caller's bytes behind it stay as they are.
    const uint8_t* outEnd = out + limit;
    uint32_t o = 0;
    uint32_t rem = n;
    auto fail = [&](DecompressError e) {
        r.written = o;
        r.error = e;
        r.rem = uint16_t(rem);
        return r;
    };

    while (rem != 0) {
        uint32_t flag = *s++;
        --rem;
        if (rem == 0)
            break;
        if (flag == 0) {
            // A literal run: count, bytes 2..n-1, then bytes 0 and 1.
            if (rem < 2)
                return fail(DecompressError::StillToUnpack);
            uint32_t count = Load16(s);
            if (count == 0 || count + 2 > rem)
                return fail(DecompressError::StillToUnpack);
            if (count > limit - o)
                return fail(DecompressError::Overflow);
            if (count == 1) {
                out[o] = s[2];
            } else {
                std::memcpy(out + o + 2, s + 2, count - 2);
                out[o] = s[count];
                out[o + 1] = s[count + 1];
            }
            o += count;
            s += count + 2;
            rem -= count + 2;
            continue;
        }
        // The flag's bits, with a stop bit above the eighth item: the zero
        // bits below the lowest set bit are literals, copied in one go.
        uint32_t items = flag | 0x100;
        for (;;) {
            uint32_t literals = uint32_t(__builtin_ctz(items));  // 0 to 7
            if (rem >= 8 && limit - o >= 8) {
                std::memcpy(out + o, s, 8);
            } else {
                if (literals > rem)
                    literals = rem;  // the stream ends among them
                if (literals > limit - o) {
                    std::memcpy(out + o, s, limit - o);
                    o = limit;
                    return fail(DecompressError::Overflow);
                }
                std::memcpy(out + o, s, literals);
            }
            o += literals;
            s += literals;
            rem -= literals;
            items >>= literals;
            if (rem == 0)
                break;
            if (items == 1)
                break;  // all eight items done
            items >>= 1;
            if (rem < 2)
                return fail(DecompressError::StillToUnpack);
            uint32_t token = Load16(s);
            s += 2;
            rem -= 2;
            uint32_t distance = token & 0x7FF;
            uint32_t length = (token >> 11) + 3;
            if (length == 34) {
                if (rem < 1)
                    return fail(DecompressError::StillToUnpack);
                length = *s++;
                --rem;
                if (length == 255) {
                    if (rem < 2)
                        return fail(DecompressError::StillToUnpack);
                    length = Load16(s);
                    s += 2;
                    rem -= 2;
                }
            }
            if (o + length > limit) {
                // A match past the end: the block is cut here.
                r.written = o;
                r.rem = uint16_t(rem);
                return r;
            }
            if (distance == 0 || distance > o)
                return fail(DecompressError::BadIndex);
            CopyMatch(out + o, distance, length, outEnd);
            o += length;
        }
    }
    r.written = o;
    return r;
}

}  // namespace

DecompressResult TryDecompressBlock(uint8_t* output, size_t capacity, uint8_t* block,
                                    size_t blockAvailable)
{
    DecompressResult r;
    if (block == nullptr || blockAvailable < kCompressedHeaderSize || (output == nullptr && capacity != 0)) {
        r.error = DecompressError::BadHeader;
        return r;
    }
    uint32_t marker = Load16(block);
    uint32_t blockLength = Load16(block + 2);
    uint32_t unpacked = Load16(block + 4);
    if (marker != kCompressedBlockMarker || blockLength < kCompressedHeaderSize ||
        blockLength > blockAvailable) {
        r.error = DecompressError::BadHeader;
        return r;
    }
    uint32_t n = blockLength - uint32_t(kCompressedHeaderSize);
    if (n == 0)
        return r;

    // Put the stream's first six bytes back over the header (a forward copy;
    // the areas overlap in blocks of fewer than twelve bytes).
    std::memmove(block, block + n, kCompressedHeaderSize);

    const uint8_t* stream = block;
    std::vector<uint8_t> copy;
    uintptr_t outBegin = reinterpret_cast<uintptr_t>(output);
    uintptr_t blockBegin = reinterpret_cast<uintptr_t>(block);
    bool overlaps = capacity != 0 && outBegin < blockBegin + blockLength && blockBegin < outBegin + capacity;
    if (overlaps) {
        // Unpacking in place: the output would overtake the stream.
        copy.assign(block, block + n);
        stream = copy.data();
    }
    return Decode(output, capacity, stream, n, unpacked);
}

uint32_t DecompressBlock(uint8_t* output, size_t capacity, uint8_t* block, size_t blockAvailable,
                         uint8_t* shortControl)
{
    DecompressResult r = TryDecompressBlock(output, capacity, block, blockAvailable);
    if (r.error != DecompressError::None)
        DecompressFatal(r);
    if (shortControl != nullptr)
        *shortControl = r.shortControl ? 1 : 0;
    return r.written;
}

void DecompressFatal(const DecompressResult& result)
{
    const bool stillToUnpack = result.error == DecompressError::StillToUnpack;
    if (g_consoleInitialised != 0) {
        // On the console: the cause in the main view, and a key press so that
        // the user sees it before the engine ends.
        if (stillToUnpack)
            PrintError(g_mainView, " New: StillToUnpack %u", unsigned(result.rem));
        else
            PrintError(g_mainView, "%s", "SlU:Fatal Uncompressions Error2 INdex!!\n");
        g_consoleInput.WaitKey();
    } else if (stillToUnpack) {
        std::fprintf(stderr, " New: StillToUnpack %u\n", unsigned(result.rem));
    } else {
        std::fputs("SlU:Fatal Uncompressions Error2 INdex!!\n", stderr);
    }
    ExitProgram(21, "FUE #3");
}
