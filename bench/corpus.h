// A generated corpus for exercising and measuring the block compressor.
//
// Every kind is produced from a fixed seed by a small generator of our own
// (not the standard library's distributions, whose output differs between
// library versions), so the same call gives the same bytes on every machine.
// The kinds cover what the compressor meets in practice: catalogue text,
// program code, empty sectors, incompressible data, short repeating records,
// and a mix of all of them.
//
// Used by the benchmark (bench/block_compressor_bench.cpp) and by the corpus
// writer of the reference-decoder test (tests/shell/pack_corpus.cpp).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

enum class CorpusKind : uint8_t
{
    Zeros,     // all zero bytes
    Text,      // English-like prose from a small vocabulary
    Random,    // pseudo-random bytes: incompressible
    Pattern,   // short patterns repeated for stretches of varying length
    Code,      // byte sequences shaped like x86-64 machine code
    Mix,       // stretches of all the other kinds one after the other
};

constexpr CorpusKind kCorpusKinds[] = {CorpusKind::Zeros,   CorpusKind::Text, CorpusKind::Random,
                                       CorpusKind::Pattern, CorpusKind::Code, CorpusKind::Mix};

// The kind's name as it appears in file lists and benchmark names.
inline const char* CorpusKindName(CorpusKind kind)
{
    switch (kind)
    {
    case CorpusKind::Zeros: return "zeros";
    case CorpusKind::Text: return "text";
    case CorpusKind::Random: return "random";
    case CorpusKind::Pattern: return "pattern";
    case CorpusKind::Code: return "code";
    case CorpusKind::Mix: return "mix";
    }
    return "unknown";
}

// A 64-bit generator (SplitMix64): tiny, fast, and fully defined by its seed.
class CCorpusRandom
{
public:
    explicit CCorpusRandom(uint64_t seed) : m_state(seed) {}

    uint64_t Next()
    {
        uint64_t z = (m_state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }

    // A value in [0, bound); bound must not be 0. The slight bias of the
    // modulo does not matter for a test corpus.
    uint32_t Below(uint32_t bound) { return static_cast<uint32_t>(Next() % bound); }

    uint8_t Byte() { return static_cast<uint8_t>(Next() >> 56); }

private:
    uint64_t m_state;
};

namespace corpus_detail
{

inline void Append(std::vector<uint8_t>& out, const char* text)
{
    out.insert(out.end(), text, text + std::strlen(text));
}

inline void AppendLe32(std::vector<uint8_t>& out, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

inline void GenerateText(std::vector<uint8_t>& out, size_t length, CCorpusRandom& rng)
{
    static const char* const kWords[] = {
        "the",       "of",        "and",      "to",        "a",        "in",       "is",
        "that",      "for",       "it",       "as",        "was",      "with",     "be",
        "by",        "on",        "not",      "this",      "are",      "or",       "at",
        "from",      "which",     "have",     "an",        "but",      "all",      "were",
        "when",      "there",     "can",      "more",      "if",       "no",       "out",
        "so",        "said",      "what",     "up",        "its",      "about",    "into",
        "than",      "them",      "only",     "other",     "new",      "some",     "could",
        "time",      "these",     "two",      "may",       "then",     "first",    "any",
        "disk",      "partition", "image",    "sector",    "drive",    "volume",   "file",
        "folder",    "copy",      "restore",  "backup",    "cable",    "link",     "block",
        "table",     "boot",      "record",   "size",      "free",     "space",    "cluster",
        "directory", "system",    "error",    "message",   "press",    "key",      "continue",
        "select",    "source",    "target",   "destination", "compare", "verify",  "complete",
        "progress",  "remaining", "transfer", "local",     "remote",   "option",   "command",
        "number",    "bytes",     "megabytes", "written",  "read",     "checking", "please",
        "wait",      "cannot",    "found",    "invalid",   "unable",   "operation", "aborted",
    };
    constexpr uint32_t kWordCount = sizeof(kWords) / sizeof(kWords[0]);

    while (out.size() < length)
    {
        const uint32_t sentenceWords = 4 + rng.Below(14);
        for (uint32_t w = 0; w < sentenceWords; ++w)
        {
            // The smaller of two draws favours the common words at the
            // table's start, roughly as word frequencies fall off in prose.
            const uint32_t index = std::min(rng.Below(kWordCount), rng.Below(kWordCount));
            const char* word = kWords[index];
            if (w == 0)
            {
                out.push_back(static_cast<uint8_t>(word[0] >= 'a' && word[0] <= 'z' ? word[0] - 32 : word[0]));
                Append(out, word + 1);
            }
            else
            {
                Append(out, word);
            }
            if (w + 1 < sentenceWords)
            {
                if (rng.Below(12) == 0)
                    out.push_back(',');
                out.push_back(' ');
                if (rng.Below(25) == 0)
                {
                    const uint32_t number = rng.Below(rng.Below(2) ? 100 : 100000);
                    Append(out, std::to_string(number).c_str());
                    out.push_back(' ');
                }
            }
        }
        out.push_back(rng.Below(8) == 0 ? '?' : '.');
        if (rng.Below(6) == 0)
            Append(out, "\r\n\r\n");
        else
            out.push_back(' ');
    }
}

inline void GenerateRandom(std::vector<uint8_t>& out, size_t length, CCorpusRandom& rng)
{
    while (out.size() < length)
    {
        const uint64_t word = rng.Next();
        for (int i = 0; i < 8; ++i)
            out.push_back(static_cast<uint8_t>(word >> (8 * i)));
    }
}

inline void GeneratePattern(std::vector<uint8_t>& out, size_t length, CCorpusRandom& rng)
{
    while (out.size() < length)
    {
        // A pattern of 1 to 16 bytes, repeated for 16 to 2,047 bytes; some
        // repetitions get one byte changed, as in tables of similar records.
        uint8_t pattern[16];
        const uint32_t patternLength = 1 + rng.Below(16);
        for (uint32_t i = 0; i < patternLength; ++i)
            pattern[i] = rng.Byte();
        const uint32_t stretch = 16 + rng.Below(2032);
        const bool vary = rng.Below(3) == 0;
        for (uint32_t i = 0; i < stretch; ++i)
        {
            uint8_t value = pattern[i % patternLength];
            if (vary && i % patternLength == 0 && rng.Below(8) == 0)
                value = static_cast<uint8_t>(value + 1);
            out.push_back(value);
        }
    }
}

// Functions built from common x86-64 instruction shapes: a frame set-up,
// loads and stores relative to the frame, register moves, calls to a fixed
// set of targets, compares and short branches, and an exit padded to 16
// bytes. Opcodes and ModRM bytes repeat, displacements and immediates vary.
inline void GenerateCode(std::vector<uint8_t>& out, size_t length, CCorpusRandom& rng)
{
    uint32_t callTargets[24];
    for (uint32_t& target : callTargets)
        target = 0x401000 + rng.Below(0x40000);

    while (out.size() < length)
    {
        const uint8_t frame = static_cast<uint8_t>(8 * (2 + rng.Below(14)));
        const uint8_t prologue[] = {0x55, 0x48, 0x89, 0xE5, 0x48, 0x83, 0xEC, frame};
        out.insert(out.end(), prologue, prologue + sizeof(prologue));

        const uint32_t instructions = 6 + rng.Below(40);
        for (uint32_t i = 0; i < instructions; ++i)
        {
            const uint8_t slot = static_cast<uint8_t>(0x100 - 8 * (1 + rng.Below(frame / 8)));
            switch (rng.Below(11))
            {
            case 0: // mov rax, [rbp-slot]
                out.insert(out.end(), {0x48, 0x8B, 0x45, slot});
                break;
            case 1: // mov [rbp-slot], eax
                out.insert(out.end(), {0x89, 0x45, slot});
                break;
            case 2: // mov r64, r64
                out.insert(out.end(), {0x48, 0x89, static_cast<uint8_t>(0xC0 + rng.Below(64))});
                break;
            case 3: // call rel32
            {
                out.push_back(0xE8);
                const uint32_t here = 0x401000 + static_cast<uint32_t>(out.size());
                AppendLe32(out, callTargets[rng.Below(24)] - (here + 4));
                break;
            }
            case 4: // mov eax, imm32
                out.push_back(0xB8);
                AppendLe32(out, rng.Below(4) == 0 ? rng.Below(0x10000) : rng.Below(64));
                break;
            case 5: // test eax, eax; je rel8
                out.insert(out.end(), {0x85, 0xC0, 0x74, static_cast<uint8_t>(2 + rng.Below(60))});
                break;
            case 6: // cmp eax, imm8; jne rel8
                out.insert(out.end(), {0x83, 0xF8, static_cast<uint8_t>(rng.Below(32)), 0x75,
                                       static_cast<uint8_t>(2 + rng.Below(60))});
                break;
            case 7: // lea rax, [rip+rel32]
                out.insert(out.end(), {0x48, 0x8D, 0x05});
                AppendLe32(out, rng.Below(0x20000));
                break;
            case 8: // xor eax, eax
                out.insert(out.end(), {0x31, 0xC0});
                break;
            case 9: // mov edi, [rbp-slot]; mov esi, imm32
                out.insert(out.end(), {0x8B, 0x7D, slot, 0xBE});
                AppendLe32(out, rng.Below(256));
                break;
            default: // add rsp / sub rsp, imm8
                out.insert(out.end(), {0x48, 0x83, static_cast<uint8_t>(rng.Below(2) ? 0xC4 : 0xEC),
                                       static_cast<uint8_t>(8 * rng.Below(8))});
                break;
            }
        }
        out.insert(out.end(), {0xC9, 0xC3}); // leave; ret
        const uint8_t padding = rng.Below(2) ? 0xCC : 0x90;
        while (out.size() % 16 != 0)
            out.push_back(padding);
    }
}

inline void GenerateKind(std::vector<uint8_t>& out, CorpusKind kind, size_t length, CCorpusRandom& rng);

inline void GenerateMix(std::vector<uint8_t>& out, size_t length, CCorpusRandom& rng)
{
    static const CorpusKind kParts[] = {CorpusKind::Text, CorpusKind::Code, CorpusKind::Zeros,
                                        CorpusKind::Random, CorpusKind::Pattern};
    while (out.size() < length)
    {
        const size_t stretch = 64 + rng.Below(4033);
        GenerateKind(out, kParts[rng.Below(5)], std::min(length, out.size() + stretch), rng);
    }
}

// Appends bytes of the kind to `out` until it holds at least `length` bytes.
inline void GenerateKind(std::vector<uint8_t>& out, CorpusKind kind, size_t length, CCorpusRandom& rng)
{
    const size_t start = out.size();
    switch (kind)
    {
    case CorpusKind::Zeros:
        if (out.size() < length)
            out.resize(length, 0);
        break;
    case CorpusKind::Text: GenerateText(out, length, rng); break;
    case CorpusKind::Random: GenerateRandom(out, length, rng); break;
    case CorpusKind::Pattern: GeneratePattern(out, length, rng); break;
    case CorpusKind::Code: GenerateCode(out, length, rng); break;
    case CorpusKind::Mix: GenerateMix(out, length, rng); break;
    }
    // The generators work in whole words, sentences and functions; cut the
    // last one off where this stretch ends.
    if (out.size() > length && length >= start)
        out.resize(length);
}

} // namespace corpus_detail

// `length` bytes of the given kind, the same for the same kind, length and seed.
inline std::vector<uint8_t> GenerateCorpus(CorpusKind kind, size_t length, uint64_t seed)
{
    std::vector<uint8_t> out;
    out.reserve(length + 64);
    CCorpusRandom rng(seed ^ (0x5A17C0DEull * (static_cast<uint64_t>(kind) + 1)));
    corpus_detail::GenerateKind(out, kind, length, rng);
    out.resize(length);
    return out;
}
