// Fuzz target of the block compressor.
//
// The first input byte picks what the rest is:
//   even: a packed block from outside (a link partner, a damaged catalogue).
//         It is decoded into an exactly sized buffer, once into a separate
//         output and once in place; neither may touch memory outside.
//   odd:  data to pack. It must pack (when it is short enough to fit the
//         header's length) and unpack to itself.
#include "engine/shell/block_compressor.h"

#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    uint8_t mode = data[0];
    const uint8_t* rest = data + 1;
    size_t n = size - 1;

    if ((mode & 1) == 0) {
        // Output capacity from the mode byte: small ones catch overruns of
        // the buffer rather than of the header's unpacked length.
        size_t capacity = (mode & 0x80) ? size_t(mode & 0x7F) * 64 : 65535;
        std::vector<uint8_t> block(rest, rest + n);
        std::vector<uint8_t> out(capacity);
        DecompressResult r = TryDecompressBlock(out.data(), out.size(), block.data(), block.size());
        if (r.written > capacity)
            std::abort();

        // In place: the block at the end of a buffer that is also the output.
        std::vector<uint8_t> both(capacity + n);
        if (n != 0)
            std::memcpy(both.data() + capacity, rest, n);
        r = TryDecompressBlock(both.data(), both.size(), both.data() + capacity, n);
        if (r.written > both.size())
            std::abort();
        return 0;
    }

    if (n < 2 || n > kMaxCompressInput)
        return 0;
    std::vector<uint8_t> packed(CompressBound(n));
    uint32_t L = CompressBlock(packed.data(), packed.size(), rest, n);
    if (L == 0) {
        // Only a block whose packed form would outgrow its 16-bit length
        // may be refused.
        if (n <= 65000)
            std::abort();
        return 0;
    }
    std::vector<uint8_t> block(packed.begin(), packed.begin() + L);
    std::vector<uint8_t> out(n);
    DecompressResult r = TryDecompressBlock(out.data(), out.size(), block.data(), block.size());
    if (r.error != DecompressError::None || r.written != n || std::memcmp(out.data(), rest, n) != 0)
        std::abort();
    return 0;
}
