// Throughput of the block compressor next to LZ4 (default level) and zlib
// (level 1), on the same 32 KB blocks of a generated corpus.
//
// For every corpus kind the run shows, one after the other:
//   <kind>/compress/block, <kind>/compress/lz4, <kind>/compress/zlib1,
//   <kind>/decompress/block, <kind>/decompress/lz4, <kind>/decompress/zlib1
// Throughput (bytes_per_second) counts uncompressed bytes in both directions;
// the counter "ratio" is packed bytes / uncompressed bytes (lower is better).
// Everything runs on one thread.
//
// Our decoder restores the stored stream head over a block's first six bytes
// and so destroys them. Each decompress pass therefore decodes from a scratch
// copy of the packed blocks, made once before timing; after each block only
// its six destroyed bytes are put back from the pristine copy (a 6-byte copy
// inside the timing, negligible next to a 32 KB decode). The set-up checks
// that decoding leaves the rest of the block as it was; if it did not, each
// block would be copied whole before its decode, inside the timing, and the
// benchmark's label says so.
#define ZLIB_CONST
#include "bench/corpus.h"
#include "engine/shell/block_compressor.h"

#include <benchmark/benchmark.h>
#include <lz4.h>
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace
{

constexpr size_t kBlockSize = 32768;
constexpr size_t kBlocksPerKind = 64;   // 2 MB of input per kind
constexpr uint64_t kCorpusSeed = 0xBE7C4000u;

enum class Codec : uint8_t
{
    Block,   // the engine's CompressBlock / TryDecompressBlock
    Lz4,     // LZ4_compress_default / LZ4_decompress_safe
    Zlib1,   // deflate level 1 / inflate, zlib format
};

const char* CodecName(Codec codec)
{
    switch (codec)
    {
    case Codec::Block: return "block";
    case Codec::Lz4: return "lz4";
    case Codec::Zlib1: return "zlib1";
    }
    return "unknown";
}

size_t PackedCapacity(Codec codec, size_t length)
{
    switch (codec)
    {
    case Codec::Block: return CompressBound(length);
    case Codec::Lz4: return static_cast<size_t>(LZ4_compressBound(static_cast<int>(length)));
    case Codec::Zlib1: return compressBound(static_cast<uLong>(length));
    }
    return 0;
}

// A zlib stream kept for all blocks and reset for each, so that the timing
// holds the compression itself and not zlib's state allocation.
class CDeflater
{
public:
    CDeflater()
    {
        std::memset(&m_stream, 0, sizeof(m_stream));
        m_ok = deflateInit(&m_stream, 1) == Z_OK;
    }
    ~CDeflater()
    {
        if (m_ok)
            deflateEnd(&m_stream);
    }
    CDeflater(const CDeflater&) = delete;
    CDeflater& operator=(const CDeflater&) = delete;

    // Returns the packed size, 0 on failure.
    size_t Pack(uint8_t* output, size_t capacity, const uint8_t* input, size_t length)
    {
        if (!m_ok || deflateReset(&m_stream) != Z_OK)
            return 0;
        m_stream.next_in = input;
        m_stream.avail_in = static_cast<uInt>(length);
        m_stream.next_out = output;
        m_stream.avail_out = static_cast<uInt>(capacity);
        if (deflate(&m_stream, Z_FINISH) != Z_STREAM_END)
            return 0;
        return capacity - m_stream.avail_out;
    }

private:
    z_stream m_stream;
    bool m_ok = false;
};

class CInflater
{
public:
    CInflater()
    {
        std::memset(&m_stream, 0, sizeof(m_stream));
        m_ok = inflateInit(&m_stream) == Z_OK;
    }
    ~CInflater()
    {
        if (m_ok)
            inflateEnd(&m_stream);
    }
    CInflater(const CInflater&) = delete;
    CInflater& operator=(const CInflater&) = delete;

    // Returns the unpacked size, 0 on failure.
    size_t Unpack(uint8_t* output, size_t capacity, const uint8_t* input, size_t length)
    {
        if (!m_ok || inflateReset(&m_stream) != Z_OK)
            return 0;
        m_stream.next_in = input;
        m_stream.avail_in = static_cast<uInt>(length);
        m_stream.next_out = output;
        m_stream.avail_out = static_cast<uInt>(capacity);
        if (inflate(&m_stream, Z_FINISH) != Z_STREAM_END)
            return 0;
        return capacity - m_stream.avail_out;
    }

private:
    z_stream m_stream;
    bool m_ok = false;
};

// One corpus kind cut into blocks, and its packed form for each codec.
struct CorpusSet
{
    CorpusKind kind = CorpusKind::Zeros;
    std::vector<uint8_t> data;             // kBlocksPerKind * kBlockSize bytes
    struct Packed
    {
        std::vector<uint8_t> bytes;        // the packed blocks one after the other
        std::vector<size_t> offsets;       // where each block starts in `bytes`
        std::vector<size_t> sizes;         // each block's packed size
        std::string error;                 // set when packing or the round trip failed
    };
    Packed packed[3];

    const uint8_t* Block(size_t i) const { return data.data() + i * kBlockSize; }
};

std::vector<std::unique_ptr<CorpusSet>> g_corpora;

size_t CompressOne(Codec codec, CDeflater& deflater, uint8_t* output, size_t capacity, const uint8_t* input,
                   size_t length)
{
    switch (codec)
    {
    case Codec::Block: return CompressBlock(output, capacity, input, length);
    case Codec::Lz4:
    {
        const int packed = LZ4_compress_default(reinterpret_cast<const char*>(input), reinterpret_cast<char*>(output),
                                                static_cast<int>(length), static_cast<int>(capacity));
        return packed > 0 ? static_cast<size_t>(packed) : 0;
    }
    case Codec::Zlib1: return deflater.Pack(output, capacity, input, length);
    }
    return 0;
}

// Decodes one packed block of LZ4 or zlib (ours is decoded where it is timed,
// because its input needs the restoring described above).
size_t DecompressOther(Codec codec, CInflater& inflater, uint8_t* output, size_t capacity, const uint8_t* input,
                       size_t length)
{
    if (codec == Codec::Lz4)
    {
        const int unpacked = LZ4_decompress_safe(reinterpret_cast<const char*>(input), reinterpret_cast<char*>(output),
                                                 static_cast<int>(length), static_cast<int>(capacity));
        return unpacked > 0 ? static_cast<size_t>(unpacked) : 0;
    }
    return inflater.Unpack(output, capacity, input, length);
}

// Packs every block with every codec and checks that each decodes back.
void Prepare(CorpusSet& set)
{
    CDeflater deflater;
    CInflater inflater;
    std::vector<uint8_t> scratch(CompressBound(kBlockSize));
    std::vector<uint8_t> decoded(kBlockSize);
    for (Codec codec : {Codec::Block, Codec::Lz4, Codec::Zlib1})
    {
        CorpusSet::Packed& packed = set.packed[static_cast<int>(codec)];
        const size_t capacity = PackedCapacity(codec, kBlockSize);
        std::vector<uint8_t> buffer(capacity);
        for (size_t i = 0; i < kBlocksPerKind && packed.error.empty(); ++i)
        {
            const size_t size = CompressOne(codec, deflater, buffer.data(), capacity, set.Block(i), kBlockSize);
            if (size == 0)
            {
                packed.error = "packing failed";
                break;
            }
            packed.offsets.push_back(packed.bytes.size());
            packed.sizes.push_back(size);
            packed.bytes.insert(packed.bytes.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(size));

            size_t unpacked = 0;
            if (codec == Codec::Block)
            {
                std::memcpy(scratch.data(), buffer.data(), size);
                const DecompressResult result = TryDecompressBlock(decoded.data(), decoded.size(), scratch.data(), size);
                unpacked = result.error == DecompressError::None ? result.written : 0;
            }
            else
            {
                unpacked = DecompressOther(codec, inflater, decoded.data(), decoded.size(), buffer.data(), size);
            }
            if (unpacked != kBlockSize || std::memcmp(decoded.data(), set.Block(i), kBlockSize) != 0)
                packed.error = "round trip failed";
        }
    }
}

size_t PackedTotal(const CorpusSet::Packed& packed)
{
    size_t total = 0;
    for (size_t size : packed.sizes)
        total += size;
    return total;
}

void SetRatio(benchmark::State& state, const CorpusSet::Packed& packed)
{
    state.counters["ratio"] =
        static_cast<double>(PackedTotal(packed)) / static_cast<double>(kBlocksPerKind * kBlockSize);
}

void BenchCompress(benchmark::State& state, const CorpusSet* set, Codec codec)
{
    const CorpusSet::Packed& packed = set->packed[static_cast<int>(codec)];
    if (!packed.error.empty())
    {
        state.SkipWithError(packed.error.c_str());
        return;
    }
    CDeflater deflater;
    const size_t capacity = PackedCapacity(codec, kBlockSize);
    std::vector<uint8_t> output(capacity);
    size_t total = 0;
    for (auto _ : state)
    {
        total = 0;
        for (size_t i = 0; i < kBlocksPerKind; ++i)
            total += CompressOne(codec, deflater, output.data(), capacity, set->Block(i), kBlockSize);
        benchmark::DoNotOptimize(total);
        benchmark::ClobberMemory();
    }
    if (total != PackedTotal(packed))
        state.SkipWithError("a timed pass packed to another size than the checked one");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(kBlocksPerKind * kBlockSize));
    SetRatio(state, packed);
}

void BenchDecompress(benchmark::State& state, const CorpusSet* set, Codec codec)
{
    const CorpusSet::Packed& packed = set->packed[static_cast<int>(codec)];
    if (!packed.error.empty())
    {
        state.SkipWithError(packed.error.c_str());
        return;
    }
    std::vector<uint8_t> output(kBlockSize);
    // Bytes decoded by the last timed pass: a pass that decoded less (a block
    // whose head was not put back, say) fails the benchmark.
    size_t total = 0;

    if (codec == Codec::Block)
    {
        std::vector<uint8_t> working = packed.bytes;
        // Decoding may only have destroyed the first six bytes of each block.
        bool headOnly = true;
        for (size_t i = 0; i < kBlocksPerKind; ++i)
        {
            uint8_t* block = working.data() + packed.offsets[i];
            TryDecompressBlock(output.data(), output.size(), block, packed.sizes[i]);
            std::memcpy(block, packed.bytes.data() + packed.offsets[i], kCompressedHeaderSize);
            headOnly = headOnly &&
                       std::memcmp(block, packed.bytes.data() + packed.offsets[i], packed.sizes[i]) == 0;
        }
        working = packed.bytes;
        const size_t restore = headOnly ? kCompressedHeaderSize : 0;
        if (!headOnly)
            state.SetLabel("block copied whole before each decode");

        for (auto _ : state)
        {
            total = 0;
            for (size_t i = 0; i < kBlocksPerKind; ++i)
            {
                uint8_t* block = working.data() + packed.offsets[i];
                const uint8_t* pristine = packed.bytes.data() + packed.offsets[i];
                if (restore == 0)
                    std::memcpy(block, pristine, packed.sizes[i]);
                const DecompressResult result = TryDecompressBlock(output.data(), output.size(), block, packed.sizes[i]);
                if (restore != 0)
                    std::memcpy(block, pristine, restore);
                total += result.written;
            }
            benchmark::DoNotOptimize(total);
            benchmark::ClobberMemory();
        }
    }
    else
    {
        CInflater inflater;
        for (auto _ : state)
        {
            total = 0;
            for (size_t i = 0; i < kBlocksPerKind; ++i)
                total += DecompressOther(codec, inflater, output.data(), output.size(),
                                         packed.bytes.data() + packed.offsets[i], packed.sizes[i]);
            benchmark::DoNotOptimize(total);
            benchmark::ClobberMemory();
        }
    }
    if (total != kBlocksPerKind * kBlockSize)
        state.SkipWithError("a timed pass did not decode every block in full");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(kBlocksPerKind * kBlockSize));
    SetRatio(state, packed);
}

void RegisterAll()
{
    for (CorpusKind kind : kCorpusKinds)
    {
        auto set = std::make_unique<CorpusSet>();
        set->kind = kind;
        set->data = GenerateCorpus(kind, kBlocksPerKind * kBlockSize, kCorpusSeed);
        Prepare(*set);
        const CorpusSet* corpus = set.get();
        g_corpora.push_back(std::move(set));

        const std::string prefix = CorpusKindName(kind);
        for (Codec codec : {Codec::Block, Codec::Lz4, Codec::Zlib1})
            benchmark::RegisterBenchmark((prefix + "/compress/" + CodecName(codec)).c_str(), BenchCompress, corpus,
                                         codec)
                ->Unit(benchmark::kMicrosecond);
        for (Codec codec : {Codec::Block, Codec::Lz4, Codec::Zlib1})
            benchmark::RegisterBenchmark((prefix + "/decompress/" + CodecName(codec)).c_str(), BenchDecompress,
                                         corpus, codec)
                ->Unit(benchmark::kMicrosecond);
    }
}

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    RegisterAll();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
