// zt_pack_corpus DIR
//
// Packs a generated corpus with CompressBlock and writes, for every input,
// DIR/NNNN.raw (the input) and DIR/NNNN.blk (the packed block, exactly L
// bytes), plus DIR/manifest.txt with one line "NNNN kind size" per input.
// tests/shell/reference_decoder.py then checks every block against its input
// with a decoder of its own.
//
// Every input of 2 to 32,768 bytes must pack, and so must the highly
// compressible kinds (zeros, repeated patterns) at any size. Larger inputs of
// the other kinds may be refused when their block would be longer than
// 65,535 bytes; those are skipped. Exits 0 when everything that must pack
// did, 1 on a packing or file failure, 2 on wrong usage.
#include "bench/corpus.h"
#include "engine/shell/block_compressor.h"

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

namespace
{

struct FileCloser
{
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// Block sizes around every boundary the format and the packer have: the
// smallest inputs, streams shorter or longer than the six bytes moved to the
// block's end, the eight items of a group, the run limits near 256 and 260,
// the 2,046-byte window, the catalogue's 16 KB pieces, the link's 32 KB
// blocks, and sizes up to the 65,535-byte maximum.
constexpr size_t kBlockSizes[] = {
    2,     3,     4,     5,     6,     7,     8,     9,     10,    11,    12,    13,    14,
    15,    16,    17,    18,    24,    31,    32,    33,    34,    35,    36,    64,    100,
    128,   254,   255,   256,   257,   258,   259,   260,   261,   262,   263,   264,   300,
    511,   512,   513,   1000,  1024,  2045,  2046,  2047,  2048,  2049,  4095,  4096,  4097,
    8192,  16383, 16384, 16385, 32767, 32768, 32769, 40000, 49152, 65000, 65526, 65527, 65534,
    65535,
};

constexpr size_t kMustPackUpTo = 32768;

bool MustPack(CorpusKind kind, size_t size)
{
    return size <= kMustPackUpTo || kind == CorpusKind::Zeros || kind == CorpusKind::Pattern;
}

bool WriteFile(const std::filesystem::path& path, const uint8_t* data, size_t length)
{
    FilePtr file(std::fopen(path.c_str(), "wb"));
    if (!file)
    {
        std::fprintf(stderr, "zt_pack_corpus: cannot create %s\n", path.c_str());
        return false;
    }
    if (length != 0 && std::fwrite(data, 1, length, file.get()) != length)
    {
        std::fprintf(stderr, "zt_pack_corpus: cannot write %s\n", path.c_str());
        return false;
    }
    if (std::fclose(file.release()) != 0)
    {
        std::fprintf(stderr, "zt_pack_corpus: cannot close %s\n", path.c_str());
        return false;
    }
    return true;
}

// Lengths outside 2..65,535 are refused with 0 whatever the buffer.
bool CheckRefusals()
{
    const std::vector<uint8_t> input(kMaxCompressInput + 1, 0x41);
    std::vector<uint8_t> output(CompressBound(input.size()));
    bool ok = true;
    for (size_t length : {size_t{0}, size_t{1}, kMaxCompressInput + 1})
    {
        const uint32_t packed = CompressBlock(output.data(), output.size(), input.data(), length);
        if (packed != 0)
        {
            std::fprintf(stderr, "zt_pack_corpus: CompressBlock packed %zu bytes into %u, expected 0\n", length,
                         packed);
            ok = false;
        }
    }
    return ok;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2)
    {
        std::fprintf(stderr, "usage: zt_pack_corpus DIR\n");
        return 2;
    }
    const std::filesystem::path dir(argv[1]);
    std::error_code error;
    std::filesystem::create_directories(dir, error);
    if (error)
    {
        std::fprintf(stderr, "zt_pack_corpus: cannot create %s: %s\n", dir.c_str(), error.message().c_str());
        return 1;
    }

    bool ok = CheckRefusals();
    std::string manifest;
    unsigned index = 0;
    unsigned skipped = 0;
    size_t rawBytes = 0;
    size_t packedBytes = 0;
    std::vector<uint8_t> block;

    for (CorpusKind kind : kCorpusKinds)
    {
        for (size_t size : kBlockSizes)
        {
            const std::vector<uint8_t> input = GenerateCorpus(kind, size, 0xB10C0000u + size);
            block.assign(CompressBound(size), 0);
            const uint32_t packed = CompressBlock(block.data(), block.size(), input.data(), input.size());
            if (packed == 0)
            {
                if (MustPack(kind, size))
                {
                    std::fprintf(stderr, "zt_pack_corpus: CompressBlock failed on %s, %zu bytes\n",
                                 CorpusKindName(kind), size);
                    ok = false;
                }
                else
                {
                    ++skipped;
                }
                continue;
            }
            if (packed > block.size())
            {
                std::fprintf(stderr, "zt_pack_corpus: CompressBlock returned %u for a %zu-byte buffer (%s, %zu)\n",
                             packed, block.size(), CorpusKindName(kind), size);
                ok = false;
                continue;
            }

            ++index;
            char name[16];
            std::snprintf(name, sizeof(name), "%04u", index);
            if (!WriteFile(dir / (std::string(name) + ".raw"), input.data(), input.size()) ||
                !WriteFile(dir / (std::string(name) + ".blk"), block.data(), packed))
                return 1;
            manifest += std::string(name) + " " + CorpusKindName(kind) + " " + std::to_string(size) + "\n";
            rawBytes += size;
            packedBytes += packed;
        }
    }

    if (!WriteFile(dir / "manifest.txt", reinterpret_cast<const uint8_t*>(manifest.data()), manifest.size()))
        return 1;
    std::printf("zt_pack_corpus: %u blocks written to %s (%zu bytes in, %zu packed), %u too long to pack\n",
                index, dir.c_str(), rawBytes, packedBytes, skipped);
    return ok ? 0 : 1;
}
