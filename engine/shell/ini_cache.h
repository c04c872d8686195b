// The engine's reader of INI-style files (the job file, the alias table in
// ZT.INI): GetIniValue looks a key up in a section of a text file.
//
// The file is held whole in memory by a CIniFileCache, which is refilled from
// the disk file on every lookup. One engine-wide lookup context remembers
// the file the cache holds and where the last section was found, so that
// successive lookups in the same section start behind its header.
// FreeIniCache drops the context; the next lookup creates it anew.
//
// Values are engine text (code page 850 bytes) exactly as the file holds
// them, trimmed; they come from outside and never have message tokens
// expanded. The lookup runs on the engine's main thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/shell/messages.h"

// Results of GetIniValue.
constexpr uint32_t kIniFound = 0;
constexpr uint32_t kIniNoFile = 1;          // missing, unreadable or not a plain file
constexpr uint32_t kIniNoSection = 2;       // out = token of message 531 ("Section not found")
constexpr uint32_t kIniNoValue = 3;         // out = token of message 532 ("Value not found")


// A line, its carriage returns and its closing line feed counted, must stay
// below this many characters; a line that reaches it ends the engine with 255.
constexpr size_t kIniLineLimit = 1024;

// The whole of one disk file in memory.
class CIniFileCache {
public:
    // Results of Open.
    static constexpr int kOpened = 0;
    static constexpr int kMissing = 1;    // no such file (the missing mark is set)
    static constexpr int kReadFailed = 2; // exists but cannot be opened or read

    CIniFileCache() = default;
    CIniFileCache(const CIniFileCache&) = delete;
    CIniFileCache& operator=(const CIniFileCache&) = delete;

    // Reads the whole file anew into the memory image, replacing what an
    // earlier load left (a file that shrank shows no old tail). The file is
    // opened read-only without following a symbolic link; only a plain file
    // is read. On failure the image is empty.
    int Open(const std::string& fileName);

    // Empties the memory image and forgets the file name.
    void Close();

    const std::string& Image() const { return m_image; }
    const std::string& FileName() const { return m_fileName; }
    bool IsMissing() const { return m_missing; }

private:
    std::string m_image;
    std::string m_fileName;
    bool m_missing = false;
};

// Looks key up in [section] of the file. Returns kIniFound with out = the
// value (trimmed), kIniNoFile (out emptied), kIniNoSection or kIniNoValue
// (out = the message token). The section name is matched exactly (case
// matters), the key without regard to case. A line that reaches
// kIniLineLimit characters ends the engine (ExitProgram 255, message 530).
uint32_t GetIniValue(const std::string& fileName, const std::string& section, const std::string& key,
                     std::string& out);

// Drops the lookup context and its cache.
void FreeIniCache();

// True when something exists under the name (a symbolic link is followed).
bool FileExists(const std::string& name);
