// The exchange folder: two engines share one folder, the sending engine puts
// the records of each write request into an exchange file there, and the
// receiving engine takes the file, unpacks it and deletes it.
//
// The files are named "VIRTUAL-.sec" with the dash replaced by the letter
// 'A' + (link flags & 0x3F); after every file moved the flags are increased
// by one and ANDed with 0xCF, so the letters run A to P and wrap: up to 16
// files can be waiting at once.
//
// A file is written under a hidden temporary name, flushed and closed, and
// only then published under its final name with link(2) (or
// renameat2(RENAME_NOREPLACE)), which never replaces a file the receiver has
// not taken yet. The receiver thus never sees a file that is still being
// written, and a failed write leaves no file under the final name. Where the
// folder's file system has neither (some network mounts), the name is
// checked to be absent just before a plain rename; a race with a second
// writer remains there.
//
// Anyone who can write the folder can feed sectors to the receiver: files are
// created 0600, and OthersCanWrite tells the caller to warn.
//
// Main thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/imaging/image_stream.h"
#include "platform/file_io.h"

// Link-flag bits of the image object: this engine reads / writes through the
// exchange folder. The low bits hold the letter index.
constexpr uint8_t kLinkFlagReadsExchange = 0x40;
constexpr uint8_t kLinkFlagWritesExchange = 0x80;
constexpr uint8_t kExchangeLetterMask = 0x3F;
constexpr uint8_t kExchangeAdvanceMask = 0xCF;
// Both sides give up after this long without progress.
constexpr uint32_t kExchangeTimeoutMs = 650000;

// The file name of the letter in `linkFlags`.
std::string ExchangeFileName(uint8_t linkFlags);
// The flags after one file moved.
uint8_t AdvanceExchangeLetter(uint8_t linkFlags);

enum class ExchangeStatus : uint8_t
{
    Ok = 0,
    TimedOut,    // no progress within the time-out (the box was shown)
    Failed,      // the folder or a file could not be used
    TooLarge,    // the file is longer than the room given for it
};

class CExchangeFolder
{
public:
    // Opens the folder. 0 = done.
    int Open(const std::string& folder);
    bool IsOpen() const { return m_folder.IsOpen(); }

    uint8_t LinkFlags() const { return m_linkFlags; }
    void SetLinkFlags(uint8_t flags) { m_linkFlags = flags; }
    // Back to letter A, the other flag bits kept.
    void ResetLetter() { m_linkFlags &= static_cast<uint8_t>(~kExchangeLetterMask); }
    void SetTimeoutMs(uint32_t ms) { m_timeoutMs = ms; }

    // Whether users other than the owner can write the folder.
    bool OthersCanWrite() const;

    // Publishes `length` bytes as the current letter's file, waiting while a
    // file of that letter is still there; the letter then advances. On the
    // time-out the box of message 910 is shown.
    ExchangeStatus Send(const uint8_t* data, uint32_t length);

    // Waits for the current letter's file and reads it whole into `out`;
    // a file longer than maxLength is refused (TooLarge) and left alone.
    // With `consume` the file is deleted and the letter advances; without it
    // the file stays (a peek). On the time-out the box of message 908 is
    // shown.
    ExchangeStatus Receive(std::vector<uint8_t>& out, size_t maxLength, bool consume);

private:
    // 0 published, 1 the final name is taken (try later), -1 failed.
    int Publish(const std::string& temporary, const std::string& final);
    bool TimedOut(int32_t start) const;

    platform::CFileDescriptor m_folder;
    uint8_t m_linkFlags = 0;
    uint32_t m_timeoutMs = kExchangeTimeoutMs;
};

// The sector path through the exchange folder: the writer puts the records
// of each request into one file, the reader takes the files in order.
//
// The reader expects the first file to hold one sector (sector 0): it peeks
// at that file as often as one-sector reads of sector 0 come, and consumes
// every file from the first other read on; when that read finds the peeked
// one-sector file, it deletes it and takes the next one.
class CExchangeLink
{
public:
    explicit CExchangeLink(CExchangeFolder& folder) : m_folder(folder) {}

    // Mode 0 reads, 1 writes `count` sectors at `sector` through `buffer`
    // (bufferLength bytes), as CImageStream::SectorIo. A read overwrites
    // `sector` with the position of the data (high half 0xFFFFFFFE: the
    // sender's end mark). 0 = done, 1 = failed (time-outs included); a file
    // that cannot deliver the request ends through the stream's fatal
    // handler (exit code 21).
    int SectorIo(int mode, CCount64& sector, uint32_t count, uint8_t* buffer, size_t bufferLength);

    // Once set, every file read is deleted.
    bool Consuming() const { return m_consume; }
    const CCount64& ImageBytes() const { return m_imageBytes; }

private:
    int Read(CCount64& sector, uint32_t count, uint8_t* buffer, size_t bufferLength);
    int Write(const CCount64& sector, uint32_t count, const uint8_t* buffer, size_t bufferLength);
    // Receives the current file and unpacks it: 0 done, 1 failed, 2 fatal
    // (set in *fatalText).
    int ReceiveAndUnpack(CCount64& sector, uint8_t* buffer, size_t bufferLength, uint32_t* unpacked,
                         std::string* fatalText);

    CExchangeFolder& m_folder;
    bool m_consume = false;
    CCount64 m_imageBytes;
};

// The text of the link reader's fatal end when a file does not hold the
// size requested.
extern const char* const kExchangeSizeFatalText;

// Unpacks every record of one exchange file in order into `out` (room
// bytes): the first record's position becomes `sector`, each further record
// must continue where the one before ended, and every length is checked
// against the file and the room before a byte is touched. A first record
// with the end mark sets the high half of `sector` to 0xFFFFFFFE and unpacks
// nothing.
StreamReadResult UnpackExchangeRecords(const uint8_t* file, size_t length, uint8_t* out, size_t room,
                                       CCount64& sector);
