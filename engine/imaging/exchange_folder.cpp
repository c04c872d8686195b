/*
 * Moves sector data between two engines as files in a shared folder. On a write, CExchangeLink
 * packs the sectors into records and CExchangeFolder sends them as one file; on a read it receives
 * one file, unpacks its records and compares the byte count with the request. Each side keeps its
 * own letter for the next file name and advances it only after a file has moved, so both must
 * handle the files in the same order. A one-sector request at sector 0 puts either side back to
 * letter A. Open must succeed before anything can be sent or received.
 */
#include "engine/imaging/exchange_folder.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "engine/shell/exit_program.h"
#include "engine/shell/message_box.h"
#include "engine/shell/message_catalogue.h"
#include "engine/shell/messages.h"
#include "platform/clock.h"

namespace
{

constexpr uint32_t kBoxFlags = 0x10000;
// Polls: the receiver looks for the file every 20 ms; the sender waits 20 ms
// per turn for the first 2 s, then 250 ms.
constexpr uint32_t kReceivePollMs = 20;
constexpr uint32_t kSendPollMs = 20;
constexpr uint32_t kSendSlowPollMs = 250;
constexpr int32_t kSendFastPhaseMs = 2000;

// A write may take only part of the data, so the loop goes on from where the last one stopped; an
// interrupted call is repeated. False leaves an incomplete file behind, which the caller must
// remove.
bool WriteAll(int fd, const uint8_t* data, size_t length)
{
    while (length > 0) {
        const ssize_t done = ::write(fd, data, length);
        if (done < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += done;
        length -= static_cast<size_t>(done);
    }
    return true;
}

// Built without the system call number, it fails with ENOSYS, the same error a kernel lacking the
// call gives, so Publish needs only one test for both.
int RenameNoReplace(int folder, const char* from, const char* to)
{
#ifdef SYS_renameat2
    return static_cast<int>(::syscall(SYS_renameat2, folder, from, folder, to, RENAME_NOREPLACE));
#else
    errno = ENOSYS;
    return -1;
#endif
}

}  // namespace

// Only the low six bits choose the letter: flags 0x42 give index 2 and "VIRTUALC.sec". The read
// and write bits above them do not affect the name.
std::string ExchangeFileName(uint8_t linkFlags)
{
    std::string name = "VIRTUAL-.sec";
    name[7] = static_cast<char>('A' + (linkFlags & kExchangeLetterMask));
    return name;
}

// The mask clears bits 4 and 5, which makes the index wrap after 15 while bits 6 and 7 survive:
// 0x4F + 1 = 0x50, masked to 0x40, is letter A again.
uint8_t AdvanceExchangeLetter(uint8_t linkFlags)
{
    return static_cast<uint8_t>((linkFlags + 1) & kExchangeAdvanceMask);
}

int CExchangeFolder::Open(const std::string& folder)
{
    // Every later file operation is relative to this descriptor, so the path is not looked up
    // again. If the open fails, a folder opened earlier stays in use.
    platform::CFileDescriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.IsOpen())
        return 1;
    m_folder = std::move(fd);
    return 0;
}

// False also when the folder is not open or its mode cannot be read, so it does not prove that the
// folder is private.
bool CExchangeFolder::OthersCanWrite() const
{
    struct stat info{};
    if (!m_folder.IsOpen() || ::fstat(m_folder.Get(), &info) != 0)
        return false;
    return (info.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

bool CExchangeFolder::TimedOut(int32_t start) const
{
    const int32_t now = platform::ClockMs();
    // The unsigned difference stays right when the 32-bit clock wraps between the two readings.
    return static_cast<uint32_t>(now - start) >= m_timeoutMs;
}

// Tries the primitives that cannot overwrite first. EEXIST from either means that the receiver has
// not yet taken the previous file of this letter, which is a reason to wait and not an error.
int CExchangeFolder::Publish(const std::string& temporary, const std::string& final)
{
    const int folder = m_folder.Get();
    // The link gives the finished file a second name in one step; removing the temporary name then
    // leaves just the final one.
    if (::linkat(folder, temporary.c_str(), folder, final.c_str(), 0) == 0) {
        ::unlinkat(folder, temporary.c_str(), 0);
        return 0;
    }
    if (errno == EEXIST)
        return 1;
    if (RenameNoReplace(folder, temporary.c_str(), final.c_str()) == 0)
        return 0;
    if (errno == EEXIST)
        return 1;
    // These errors say that the rename flag is not supported here; any other one is a real failure
    // and must not lead to the plain rename.
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP)
        return -1;
    // Neither primitive works here: check the name, then rename.
    struct stat info{};
    if (::fstatat(folder, final.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0)
        return 1;
    if (errno != ENOENT)
        return -1;
    return ::renameat(folder, temporary.c_str(), folder, final.c_str()) == 0 ? 0 : -1;
}

// Writes the data once, then retries only the publishing until the name is free. The letter
// advances on success alone, so after a failure or time-out the next Send uses the same name.
ExchangeStatus CExchangeFolder::Send(const uint8_t* data, uint32_t length)
{
    if (!m_folder.IsOpen() || (data == nullptr && length != 0))
        return ExchangeStatus::Failed;
    const int folder = m_folder.Get();
    const std::string final = ExchangeFileName(m_linkFlags);
    // Hidden, and not of the final names' form: never taken by a receiver.
    const std::string temporary = "." + final + "." + std::to_string(::getpid()) + ".tmp";

    ::unlinkat(folder, temporary.c_str(), 0);  // a leftover of this process
    {
        platform::CFileDescriptor fd(::openat(folder, temporary.c_str(),
                                              O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (!fd.IsOpen())
            return ExchangeStatus::Failed;
        // The flush comes before publishing because the receiver may read the file as soon as the
        // final name exists.
        if (!WriteAll(fd.Get(), data, length) || ::fdatasync(fd.Get()) != 0) {
            ::unlinkat(folder, temporary.c_str(), 0);
            return ExchangeStatus::Failed;
        }
    }  // closed here; the data are already on disk

    const int32_t start = platform::ClockMs();
    for (;;) {
        const int published = Publish(temporary, final);
        if (published == 0) {
            m_linkFlags = AdvanceExchangeLetter(m_linkFlags);
            return ExchangeStatus::Ok;
        }
        if (published < 0) {
            ::unlinkat(folder, temporary.c_str(), 0);
            return ExchangeStatus::Failed;
        }
        if (TimedOut(start)) {
            ::unlinkat(folder, temporary.c_str(), 0);
            ShowMessageBox(GetMessageTextByNumber(kMsgVirtualSendTimeout),
                           GetMessageTextByNumber(kMsgVirtualSendTimeoutCaption), kBoxFlags);
            return ExchangeStatus::TimedOut;
        }
        const int32_t waited = platform::ClockMs() - start;
        platform::SleepMs(waited < kSendFastPhaseMs ? kSendPollMs : kSendSlowPollMs);
    }
}

ExchangeStatus CExchangeFolder::Receive(std::vector<uint8_t>& out, size_t maxLength, bool consume)
{
    out.clear();
    if (!m_folder.IsOpen())
        return ExchangeStatus::Failed;
    const int folder = m_folder.Get();
    const std::string name = ExchangeFileName(m_linkFlags);
    const int32_t start = platform::ClockMs();
    for (;;) {
        platform::CFileDescriptor fd(::openat(folder, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
        struct stat info{};
        // A missing or empty file, or one that is not a regular file, counts as not there yet: the
        // loop polls on until the time-out.
        if (fd.IsOpen() && ::fstat(fd.Get(), &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0) {
            if (static_cast<uint64_t>(info.st_size) > maxLength)
                return ExchangeStatus::TooLarge;
            out.resize(static_cast<size_t>(info.st_size));
            const ssize_t got = platform::ReadFully(fd.Get(), out.data(), out.size());
            if (got != static_cast<ssize_t>(out.size())) {
                out.clear();
                return ExchangeStatus::Failed;
            }
            if (consume) {
                // Deleting comes before advancing: if the file cannot be removed, the data are
                // discarded and the letter stays, since the sender would find the name still taken
                // when its letters wrap round.
                if (::unlinkat(folder, name.c_str(), 0) != 0) {
                    out.clear();
                    return ExchangeStatus::Failed;
                }
                m_linkFlags = AdvanceExchangeLetter(m_linkFlags);
            }
            return ExchangeStatus::Ok;
        }
        if (TimedOut(start)) {
            ShowMessageBox(GetMessageTextByNumber(kMsgVirtualReceiveError),
                           GetMessageTextByNumber(kMsgVirtualReceiveErrorCaption), kBoxFlags);
            return ExchangeStatus::TimedOut;
        }
        platform::SleepMs(kReceivePollMs);
    }
}

// Walks the file record by record, with `at` as the offset in the file and `done` as the bytes
// written to `out`. On an error, `out` may already hold the records unpacked before it.
StreamReadResult UnpackExchangeRecords(const uint8_t* file, size_t length, uint8_t* out, size_t room,
                                       CCount64& sector)
{
    StreamReadResult result;
    if (file == nullptr || out == nullptr || length < kLinkBlockHeaderSize) {
        result.status = StreamStatus::SizeError;
        return result;
    }
    std::vector<uint8_t> block;
    uint64_t first = 0;
    size_t at = 0;
    uint64_t done = 0;
    while (at < length) {
        if (length - at < kLinkBlockHeaderSize) {
            result.status = StreamStatus::SizeError;
            return result;
        }
        const LinkBlockHeader header = LoadLinkBlockHeader(file + at);
        if (at == 0) {
            first = HeaderPosition(header);
            sector.Assign(first);
            // The end mark is honoured only in the first record; the low half of the position is
            // kept.
            if (header.positionHigh == kEndMarkHigh16 || header.marker == kEndRecordField) {
                sector.Assign((static_cast<uint64_t>(kEndOfImageHigh) << 32) | sector.Low());
                return result;
            }
        } else if (HeaderPosition(header) != first + done / kStreamSectorSize) {
            result.status = StreamStatus::SizeError;  // records out of order
            return result;
        }
        const uint32_t blockLength = header.storedLength;
        const uint32_t unpacked = header.rawLength;
        // The stored length does not include the record's header. `done` never exceeds `room`, as
        // each record must fit in what is left, so the subtraction cannot wrap.
        if (header.marker != kCompressedBlockMarker || blockLength < kCompressedHeaderSize ||
            blockLength > length - at - kCompressedHeaderSize || unpacked == 0 ||
            unpacked > room - done) {
            result.status = StreamStatus::SizeError;
            return result;
        }
        block.assign(file + at + kCompressedHeaderSize, file + at + kCompressedHeaderSize + blockLength);
        result.decompress = TryDecompressBlock(out + done, unpacked, block.data(), block.size());
        if (result.decompress.error != DecompressError::None || result.decompress.written != unpacked) {
            // A block that unpacks to the wrong size without an error of its own still gets one,
            // so the result carries a reason.
            if (result.decompress.error == DecompressError::None)
                result.decompress.error = DecompressError::StillToUnpack;
            result.status = StreamStatus::CorruptBlock;
            return result;
        }
        done += unpacked;
        result.bytesUnpacked = static_cast<uint32_t>(done);
        at += kCompressedHeaderSize + blockLength;
    }
    return result;
}

const char* const kExchangeSizeFatalText = "Fatal Virtual File Transfer Error #3";

int CExchangeLink::SectorIo(int mode, CCount64& sector, uint32_t count, uint8_t* buffer,
                            size_t bufferLength)
{
    if (buffer == nullptr || count == 0)
        return 1;
    if (mode == 1)
        return Write(sector, count, buffer, bufferLength);
    if (mode == 0)
        return Read(sector, count, buffer, bufferLength);
    return 1;
}

int CExchangeLink::Write(const CCount64& sector, uint32_t count, const uint8_t* buffer,
                         size_t bufferLength)
{
    const uint64_t bytes = static_cast<uint64_t>(count) * kStreamSectorSize;
    if (bytes > bufferLength || bytes > 0xFFFFFFFFull)
        return 1;
    // Restarts the letters by the same rule as Read, so that both sides agree on the first name.
    if (sector.Value() == 0 && count == 1)
        m_folder.ResetLetter();
    std::vector<uint8_t> records;
    const uint32_t total =
        AppendImageRecords(records, sector.Value(), buffer, static_cast<uint32_t>(bytes));
    if (total == 0)
        return 1;
    m_imageBytes.AddU32(total);
    return m_folder.Send(records.data(), total) == ExchangeStatus::Ok ? 0 : 1;
}

// When consuming, the file is already deleted before its records are checked, so a bad one cannot
// be fetched again.
int CExchangeLink::ReceiveAndUnpack(CCount64& sector, uint8_t* buffer, size_t bufferLength,
                                    uint32_t* unpacked, std::string* fatalText)
{
    std::vector<uint8_t> file;
    // A file longer than the caller's buffer is refused.
    const ExchangeStatus status = m_folder.Receive(file, bufferLength, m_consume);
    if (status == ExchangeStatus::TooLarge) {
        *fatalText = GetMessageTextByNumber(kMsgDataBlockSizeError);
        return 2;
    }
    if (status != ExchangeStatus::Ok)
        return 1;
    const StreamReadResult result = UnpackExchangeRecords(file.data(), file.size(), buffer, bufferLength, sector);
    if (result.status == StreamStatus::CorruptBlock) {
        *fatalText = "FUE #3";
        return 2;
    }
    if (result.status != StreamStatus::Ok) {
        *fatalText = GetMessageTextByNumber(kMsgDataBlockSizeError);
        return 2;
    }
    m_imageBytes.AddU32(static_cast<uint32_t>(file.size()));
    *unpacked = result.bytesUnpacked;
    return 0;
}

int CExchangeLink::Read(CCount64& sector, uint32_t count, uint8_t* buffer, size_t bufferLength)
{
    const uint64_t request = static_cast<uint64_t>(count) * kStreamSectorSize;
    if (request > bufferLength)
        return 1;
    if (sector.Value() == 0 && count == 1)
        m_folder.ResetLetter();
    std::string fatalText;
    uint32_t unpacked = 0;
    // A peek leaves both file and letter unchanged, so the next read meets the same file.
    const bool peek = !m_consume && sector.Value() == 0 && count == 1;
    int result = 0;
    if (peek || m_consume) {
        result = ReceiveAndUnpack(sector, buffer, bufferLength, &unpacked, &fatalText);
    } else {
        // The first read that is not a peek: from now on every file read is
        // deleted. When the file is the one-sector file of sector 0 that was
        // peeked at, it is dropped and the next one taken.
        m_consume = true;
        result = ReceiveAndUnpack(sector, buffer, bufferLength, &unpacked, &fatalText);
        // `sector` now holds the position found in the file. Example: after a peek at letter A, a
        // request for 64 sectors first gets the one-sector file A, drops it and takes its data
        // from B.
        if (result == 0 && sector.Value() == 0 && unpacked == kStreamSectorSize &&
            request > kStreamSectorSize) {
            result = ReceiveAndUnpack(sector, buffer, bufferLength, &unpacked, &fatalText);
        }
    }
    if (result == 1)
        return 1;
    // A file must deliver exactly the size requested; only the end mark is accepted without that.
    // Time-outs and folder errors have already returned 1 above, without the fatal handler.
    if (result == 0 && (sector.High() == kEndOfImageHigh || unpacked == request))
        return 0;
    if (result == 0)
        fatalText = kExchangeSizeFatalText;
    ReportStreamFatal(kExitDiskFunction, fatalText);
    return 1;
}
