/*
 * Stores a disk image as a set of numbered volume files and reads it back as one continuous
 * stream. OpenImageSet settles the name, clears old volumes or verifies existing ones, and opens
 * volume 0; OpenNextVolume then moves from file to file for both directions. Written data passes
 * from WriteSpanning through a block buffer to WriteDirect, while ReadSpanning joins the end of
 * one volume to the start of the next. m_position counts bytes of the set without the volume
 * headers, m_volumeBytes counts bytes of the current file with its header. A new set carries
 * placeholder headers until FinishSet flushes, closes the last volume and has RewriteHeaders put
 * in the real values.
 */
#include "engine/imaging/image_file.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "engine/shell/message_box.h"
#include "engine/shell/message_catalogue.h"
#include "engine/shell/messages.h"
#include "engine/shell/msg_string.h"
#include "engine/shell/msg_token.h"
#include "engine/disk/disk_settings.h"
#include "engine/shell/lfn_files.h"
#include "engine/shell/options.h"
#include "engine/shell/run_pass.h"
#include "engine/shell/run_settings.h"
#include "engine/shell/text_view.h"
#include "platform/win_error.h"

namespace {

// Without one of these bits OpenImageSet strips the create and read-write flags, so the set is
// opened for reading, unless the call is a deletion.
constexpr uint32_t kTaskWriteAllowed = kTaskCopy | kTaskErase | 0x0400;
// A copy or erase that writes: the image-info text is rebuilt.
constexpr uint32_t kTaskWritingRun = kTaskCopy | 0x0C00;
// Two bits that count only together: the test compares the masked flags with the whole value.
constexpr uint32_t kTaskImageOverCable = 0x0C00;
// Keeps the space budget within 32 bits however large the drive is.
constexpr uint64_t kFreeBytesCap = 0x7FFFFFFF;

// When this is false, loops that would ask again have to end instead, or they would run for ever
// with nobody to answer.
bool QuestionsAllowed() { return (g_questionMode & 0x01) != 0; }

bool EndsWithNoCase(const std::string& text, std::string_view tail)
{
    // A text shorter than the tail would make the start offset below wrap around.
    if (text.size() < tail.size())
        return false;
    return strncasecmp(text.c_str() + text.size() - tail.size(), tail.data(), tail.size()) == 0;
}

// The slash stays on the result, so a file name can be appended directly: "a/b.000" gives "a/". A
// bare name gives an empty string, not "./".
std::string FolderOf(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// Creates the missing folders of `folder` one level after the other,
// stopping at the first that cannot be made (the open then fails).
void MakeFolders(const std::string& folder)
{
    // The search starts at 1 to skip the root slash. "/a/b/" makes "/a" and then "/a/b"; a part
    // without a slash after it is not made, so the folder must end in one.
    for (size_t at = folder.find('/', 1); at != std::string::npos; at = folder.find('/', at + 1))
    {
        const std::string part = folder.substr(0, at);
        if (mkdir(part.c_str(), 0777) != 0 && errno != EEXIST)
            return;
    }
}

// Switches file-system compression off; file systems without it are fine.
void UpdateChecksum(CCrc32& crc, const uint8_t* data, size_t length)
{
    // The data goes in as pieces of at most 0xFFFF bytes, the checksum running on between them:
    // 0x20000 bytes go in as 0xFFFF, 0xFFFF and 2.
    while (length > 0)
    {
        const size_t part = std::min<size_t>(length, 0xFFFF);
        crc.Update(data, part);
        data += part;
        length -= part;
    }
}

// The name of the computer for the image-info text.
std::string ComputerName()
{
    // The zeroed array and the length reduced by one keep the name terminated even when it is cut
    // short.
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0')
        return "LINUX";
    return name;
}

void ClearCompression(int fd)
{
    int attributes = 0;
    // A file system that knows no such flags fails this call, and the volume is then used as it
    // is.
    if (ioctl(fd, FS_IOC_GETFLAGS, &attributes) != 0)
        return;
    if ((attributes & FS_COMPR_FL) == 0)
        return;
    attributes &= ~FS_COMPR_FL;
    (void)ioctl(fd, FS_IOC_SETFLAGS, &attributes);
}

}  // namespace

ssize_t CPosixVolumeFileIo::Write(int fd, const uint8_t* data, size_t length)
{
    // A call interrupted by a signal before it moved data is repeated. A short count is passed on
    // as it is; WriteAll loops over the rest.
    ssize_t done;
    do
        done = ::write(fd, data, length);
    while (done < 0 && errno == EINTR);
    return done;
}

ssize_t CPosixVolumeFileIo::Read(int fd, uint8_t* data, size_t length)
{
    ssize_t done;
    do
        done = ::read(fd, data, length);
    while (done < 0 && errno == EINTR);
    return done;
}

uint64_t CPosixVolumeFileIo::FreeBytes(const std::string& folder)
{
    // f_bavail leaves out the blocks reserved for the superuser, and f_frsize is the unit it is
    // counted in. A failed query reports 0, which the callers take for a full drive.
    struct statvfs info {};
    if (statvfs(folder.empty() ? "." : folder.c_str(), &info) != 0)
        return 0;
    return static_cast<uint64_t>(info.f_bavail) * info.f_frsize;
}

uint32_t ImageSplitSize(uint32_t splitRequest)
{
    // The request is raised to the smallest size before the reserve comes off, so a request of 0
    // gives kSmallestSplitRequest - kSplitReserve.
    return std::max(splitRequest, kSmallestSplitRequest) - kSplitReserve;
}

bool ImageVolumeName(const std::string& folder, const std::string& baseName, unsigned index, std::string& name)
{
    // The name is left untouched when the index is out of range.
    if (index >= kMaxImageVolumes)
        return false;
    char extension[8];
    // The extension is the index as three hex digits: 0 gives ".000", 10 gives ".00a" and 4095
    // gives ".fff".
    std::snprintf(extension, sizeof extension, ".%3.3x", index);
    name = folder + baseName + extension;
    return true;
}

std::string DefaultImageName(unsigned year, unsigned month, unsigned day, bool simulation)
{
    if (simulation)
        return "SCANONLY.000";
    char text[32];
    // The remainders hold the parts to four, two and two digits, so the text has a fixed length: 7
    // March 2024 gives "20240307.000".
    std::snprintf(text, sizeof text, "%4.4u%2.2u%2.2u.000", year % 10000, month % 100, day % 100);
    return text;
}

uint32_t ImageSpaceBudget(uint64_t freeBytes)
{
    // Four fifths of the free space, rounded down to a multiple of 4: 1007 free bytes give 805 and
    // then 804. The product is formed in 64 bits, and at the cap the result is 1717986916.
    const uint64_t capped = std::min(freeBytes, kFreeBytesCap);
    return static_cast<uint32_t>(capped * 8 / 10) & ~3u;
}

bool IsImageVolumeOf(std::string_view name, std::string_view baseName)
{
    // The length is compared first, which makes the index accesses below valid and demands exactly
    // three digits: "disk.00a" belongs to "disk", "disk.0001" does not.
    if (name.size() != baseName.size() + 4 || name.substr(0, baseName.size()) != baseName)
        return false;
    if (name[baseName.size()] != '.')
        return false;
    for (size_t i = baseName.size() + 1; i < name.size(); ++i)
        if (!std::isxdigit(static_cast<unsigned char>(name[i])))
            return false;
    return true;
}

// A null argument selects the built-in file access. An object passed in is not deleted here and
// must outlive this one, because the destructor can still write through it.
CImageFile::CImageFile(IVolumeFileIo* io) : m_io(io != nullptr ? io : &m_posixIo) {}

CImageFile::~CImageFile()
{
    // An unfinished set is completed, or deleted if it was abandoned. FinishSet may leave the set
    // open again for reading, hence the CloseVolume that follows.
    if (m_setState == kSetWriting || m_setState == kSetAbandoned)
        (void)FinishSet();
    CloseVolume();
}

size_t CImageFile::WriteAll(const uint8_t* data, size_t length)
{
    // Short writes are continued until everything is out or a write makes no progress. A result
    // below `length` is how callers learn of a failure.
    size_t done = 0;
    while (done < length)
    {
        const ssize_t part = m_io->Write(m_fd, data + done, length - done);
        if (part <= 0)
            break;
        // Bytes enter the checksum only after the file has taken them, so a partly failed write
        // leaves it matching the file's contents.
        if (m_crcOnWrites)
            UpdateChecksum(m_volumeCrc, data + done, static_cast<size_t>(part));
        done += static_cast<size_t>(part);
    }
    return done;
}

size_t CImageFile::ReadAll(uint8_t* data, size_t length)
{
    // A result below `length` means the end of the volume or a read error; the two are not told
    // apart here.
    size_t done = 0;
    while (done < length)
    {
        const ssize_t part = m_io->Read(m_fd, data + done, length - done);
        if (part <= 0)
            break;
        if (m_crcOnReads)
        {
            UpdateChecksum(m_volumeCrc, data + done, static_cast<size_t>(part));
            // CheckVolumeChecksum compares this count with m_volumePayload to see whether the
            // whole volume has been read.
            m_volumeRead += static_cast<uint64_t>(part);
        }
        done += static_cast<size_t>(part);
    }
    return done;
}

void CImageFile::CloseVolume()
{
    if (m_fd < 0)
        return;
    // The checksum is filed under the current index, so a volume has to be closed before
    // m_volumeIndex changes. The range test keeps an index that names no volume from growing the
    // table.
    if (m_crcOnWrites && m_volumeIndex < kMaxImageVolumes)
    {
        if (m_writtenChecksums.size() <= m_volumeIndex)
            m_writtenChecksums.resize(m_volumeIndex + 1u, 0);
        m_writtenChecksums[m_volumeIndex] = m_volumeCrc.Value();
    }
    m_crcOnWrites = false;
    m_crcOnReads = false;
    // The cut is made at the current file position, which therefore has to stand at the end of the
    // data. An existing set opened for writing keeps its length, since its position may lie in the
    // middle.
    if (WriteMode() && Created())
    {
        // Drop what a pre-extension reserved beyond the data.
        const off_t end = lseek(m_fd, 0, SEEK_CUR);
        if (end >= 0)
            (void)ftruncate(m_fd, end);
        (void)fdatasync(m_fd);
    }
    close(m_fd);
    m_fd = -1;
    m_volumeState = kVolumeNone;
}

void CImageFile::RefreshBudget()
{
    // WriteDirect counts this figure down between refreshes, so the drive need not be asked before
    // each write. Other programs may use up space meanwhile, so it remains an estimate.
    m_spaceBudget = ImageSpaceBudget(m_io->FreeBytes(m_folder));
}

int CImageFile::OpenVolumeFile(const std::string& path)
{
    int flags = O_CLOEXEC;
    if (!WriteMode())
        flags |= O_RDONLY;
    else if (Created())
    {
        // A new volume is never created through a link to another file.
        flags |= O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW;
        // The folders are made here because DeleteSetVolumes accepts a folder that does not exist
        // yet.
        MakeFolders(FolderOf(path));
    }
    else
        flags |= O_RDWR;
    return open(path.c_str(), flags, 0666);
}

uint32_t CImageFile::OpenNextVolume(const uint64_t* startSector)
{
    // Closing comes before the index moves, as CloseVolume files the checksum under the old index.
    // The index has advanced even when the open below fails; callers that start over set it back
    // to kNoVolumeIndex.
    CloseVolume();
    m_preExtensionBudget = 0;
    if (m_volumeIndex == kNoVolumeIndex)
        m_volumeIndex = 0;
    else
        ++m_volumeIndex;
    RefreshBudget();
    if (m_baseName.empty())
        return m_volumeState;
    if (!ImageVolumeName(m_folder, m_baseName, m_volumeIndex, m_volumePath))
    {
        m_errorText = "No further volume: a set holds at most 4096 volumes.\n";
        return kVolumeNone;
    }
    // A set of the exchange folder has no volume files: m_fd stays closed and the state alone
    // marks it as open.
    if ((m_linkFlags & (kImageLinkRead | kImageLinkWrite)) != 0)
    {
        m_volumeState = kVolumeVirtual;
        return m_volumeState;
    }
    for (;;)
    {
        m_fd = OpenVolumeFile(m_volumePath);
        if (m_fd >= 0)
            break;
        // errno is kept at once, because the formatting calls below may change it.
        const int error = errno;
        CMsgString text;
        text.Format("File %s couldn't be opened.\n Reason: 0x%x\n", m_volumePath,
                    static_cast<unsigned>(MapErrnoToWinError(error)));
        m_errorText = text.Str();
        // Cancel is the box's default, so that without a person to answer
        // it does not repeat for ever.
        if (m_mediaPrompt == 0 || !QuestionsAllowed())
            return kVolumeNone;
        if (ShowMessageBox("File missing! Please insert media!", "Image file error!",
                           kMbOkCancel | 0x100) != kIdOk)
            return kVolumeNone;
    }
    m_volumeState = kVolumeOpen;
    // Only a new set gets placeholders; an existing one keeps its headers.
    if (WriteMode() && Created())
    {
        ClearCompression(m_fd);
        uint8_t block[kVolumeHeaderSize];
        // The placeholder notes where in the set and at which sector this volume begins; without a
        // start sector it notes 0. RewriteHeaders replaces it when the set is finished.
        BuildVolumePlaceholder(m_position, startSector != nullptr ? *startSector : 0, block);
        m_volumeBytes = 0;
        if (WriteRaw(block, kVolumeHeaderSize) != 0)
        {
            CloseVolume();
            return kVolumeNone;
        }
        // This limit is a position in the set, not in the file: a volume begun at position 1000
        // with a split size of 500 ends at 1500.
        m_volumeEnd = m_position + m_splitSize;
        m_volumeCrc.Init(kPayloadChecksumSeed);
        // Checksumming starts after the placeholder is written, so the header, which is rewritten
        // later, is not part of the payload checksum.
        m_crcOnWrites = true;
    }
    else if (WriteMode())
        ReadStoredStart();
    else
    {
        // A volume read from its start is checked against its header once
        // every byte of it has been read.
        struct stat status {};
        // The payload is the file without its header; a file that holds no more than the header,
        // or whose size cannot be read, counts as 0.
        m_volumePayload = fstat(m_fd, &status) == 0 && status.st_size > static_cast<off_t>(kVolumeHeaderSize)
                              ? static_cast<uint64_t>(status.st_size) - kVolumeHeaderSize
                              : 0;
        m_volumeRead = 0;
        m_volumeCrc.Init(kPayloadChecksumSeed);
        // The check is armed only for a volume whose header carries a checksum. While VerifySet
        // runs, the list has no entry yet for the volume being opened, so nothing is checked then.
        m_crcOnReads = m_volumeIndex < m_storedChecksums.size() && m_storedChecksums[m_volumeIndex].first;
    }
    // A volume opened for reading still stands at 0 here, because its header is read with pread,
    // which does not move the file position.
    if (lseek(m_fd, static_cast<off_t>(kVolumeHeaderSize), SEEK_SET) < 0)
    {
        m_errorText = std::string("Seek error ") + std::strerror(errno) + "\n";
        CloseVolume();
        return kVolumeNone;
    }
    m_volumeBytes = kVolumeHeaderSize;
    return m_volumeState;
}

int CImageFile::Rewind()
{
    // Buffered bytes belong to the volume that is still open and have to go out before it is
    // closed.
    if (FlushWriteBuffer() != kSpanOk)
        return 1;
    m_volumeIndex = kNoVolumeIndex;
    // The position is cleared before the open because a new volume's placeholder and its
    // m_volumeEnd are worked out from it. On a set being created the open truncates volume 0, so
    // what was written there is lost.
    m_position = 0;
    if (OpenNextVolume(nullptr) == kVolumeNone)
        return 1;
    m_position = 0;
    m_volumeBytes = kVolumeHeaderSize;
    return 0;
}

void CImageFile::ReadStoredStart()
{
    // The placeholder of a set being written, or the header of a finished
    // one, tells where in the set this volume begins.
    uint8_t block[kVolumeHeaderSize] = {};
    m_storedStartPosition = 0;
    m_storedStartSector = 0;
    // A file too short for a header leaves both start values at 0.
    if (pread(m_fd, block, kVolumeHeaderSize, 0) != static_cast<ssize_t>(kVolumeHeaderSize))
        return;
    if (IsAcceptedHeaderMarker(block, kVolumeHeaderSize, kImageMarkerNew))
    {
        ParsedVolumeHeader header;
        (void)ParseImageHeader(block, header);
        m_storedStartSector = header.blockStart;
        // A finished header supplies the sector but not the position, so the current position of
        // the set is taken; a placeholder supplies both.
        m_storedStartPosition = m_position;
    }
    else
        ParseVolumePlaceholder(block, m_storedStartPosition, m_storedStartSector);
}

bool CImageFile::CheckVolumeChecksum()
{
    // True also means "not yet decided". With a payload of 1000 bytes, a read of 600 passes
    // unchecked and the next read of 400 brings the comparison.
    if (!m_crcOnReads || m_volumeRead != m_volumePayload)
        return true;
    // Switched off so that the volume is compared once; further reads at its end return nothing
    // and would otherwise meet the same condition again.
    m_crcOnReads = false;
    if (m_volumeCrc.Value() == m_storedChecksums[m_volumeIndex].second)
        return true;
    CMsgString text;
    text.Format(MsgToken(kMsgImageVolumeChecksum), m_volumePath);
    m_errorText = text.Str();
    PrintError(g_mainView, "%s", m_errorText);
    return false;
}

int CImageFile::ReadSpanning(uint8_t* buffer, uint32_t count, const uint64_t* remaining)
{
    // Reading and writing share one file position, so buffered data has to reach the file first.
    if (FlushWriteBuffer() != kSpanOk)
        return 1;
    if (m_fd < 0)
        return 1;
    size_t got = ReadAll(buffer, count);
    // The check comes before the next volume is opened, because the open resets the checksum and
    // the byte count.
    if (!CheckVolumeChecksum())
        return 1;
    if (got < count)
    {
        // With nothing left to come, a short read is accepted as the end. m_position does not move
        // in that case, and the caller is not told how many bytes arrived.
        if (remaining != nullptr && *remaining == 0)
            return 0;
        m_errorText = "ReadHuge Error  \n";
        // The rest must come from one further volume: of 100 bytes wanted with 40 left here, 60
        // are read from the next. A request reaching over two boundaries fails.
        if (OpenNextVolume(nullptr) == kVolumeNone)
            return 1;
        got += ReadAll(buffer + got, count - got);
        if (!CheckVolumeChecksum())
            return 1;
        if (got < count)
            return 1;
    }
    m_position += count;
    return 0;
}

int CImageFile::WriteRaw(const uint8_t* buffer, uint32_t count)
{
    // Unbuffered write for the placeholder and the end record. It advances m_volumeBytes but not
    // m_position, so these bytes do not count in the position of the set.
    if (m_fd < 0)
    {
        m_missingBytes = count;
        m_errorText = "::Write Error ";
        return 1;
    }
    const size_t done = WriteAll(buffer, count);
    m_volumeBytes += static_cast<uint32_t>(done);
    if (done < count)
    {
        m_missingBytes = static_cast<uint32_t>(count - done);
        m_errorText = "::Write Error ";
        return 1;
    }
    return 0;
}

void CImageFile::AppendToBuffer(const uint8_t* data, uint32_t count)
{
    // There is no bounds check here. WriteSpanning keeps the fill within one kImageWriteBlock by
    // flushing at each block boundary.
    std::memcpy(m_writeBuffer.data() + m_fill, data, count);
    m_fill += count;
}

int CImageFile::CheckWriteSpace()
{
    std::string text = "Image write access error!\nAbort program?";
    // The free space only adds a line to the question; the choice between giving up and trying
    // again is the user's.
    if (m_io->FreeBytes(m_folder) < 10000000)
        text += "\nNot enough file space available to store the image file!";
    if (ShowMessageBox(text, "Image write access error!", kMbYesNo) == kIdYes)
    {
        // Yes gives the set up: FinishSet will delete its volumes instead of completing them.
        m_setState = kSetAbandoned;
        return kSpanAborted;
    }
    // Callers compare the result with kSpanAborted alone; this other value tells them to try
    // again.
    return 7;
}

int CImageFile::WriteDirect(const uint8_t* data, uint32_t count)
{
    if (m_fd < 0)
        return kSpanNoSpace;
    size_t done = WriteAll(data, count);
    const auto reduce = [](uint32_t& budget, size_t bytes) {
        // Stops at 0 instead of wrapping: a budget of 100 less 300 bytes is 0, not a huge number.
        budget = bytes >= budget ? 0 : budget - static_cast<uint32_t>(bytes);
    };
    if (done < count)
    {
        CMsgString text;
        text.Format("IDS_OPEN_FAILED:%s", std::string(std::strerror(errno)));
        PrintError(g_mainView, "%s\n", text.Str());
        if (CheckWriteSpace() == kSpanAborted)
        {
            // The bytes that did get out are counted, so the position still agrees with the file
            // after a failure.
            m_position += done;
            m_volumeBytes += static_cast<uint32_t>(done);
            return kSpanAborted;
        }
        // The remainder is tried once more after the user has answered No; a second shortfall
        // abandons the set.
        done += WriteAll(data + done, count - done);
        if (done < count)
        {
            m_position += done;
            m_volumeBytes += static_cast<uint32_t>(done);
            m_errorText = "WriteHuge Error ";
            m_setState = kSetAbandoned;
            return kSpanWriteFailed;
        }
    }
    reduce(m_spaceBudget, done);
    reduce(m_preExtensionBudget, done);
    m_position += count;
    m_volumeBytes += count;
    // Room is reserved again when less than 64 KiB of the last reservation is left, provided that
    // the budget exceeds the step and the volume is still below the limit. CloseVolume cuts off
    // what stays unused.
    if (m_preExtensionBudget < 65536 && m_spaceBudget > kPreExtension && m_volumeBytes < kPreExtensionLimit)
    {
        // Reserve room ahead without changing the file's length; where the
        // file system cannot, the volume simply grows as it is written.
        if (fallocate(m_fd, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(m_volumeBytes), kPreExtension) == 0)
            m_preExtensionBudget = kPreExtension;
    }
    return kSpanOk;
}

int CImageFile::WriteSpanning(const uint8_t* buffer, uint32_t count, const uint64_t* startSector)
{
    // This is the path of FlushWriteBuffer, which switches buffering off to get here. It skips the
    // space check and the volume change, so a flush goes into the current volume.
    if (!m_buffering)
        return WriteDirect(buffer, count);
    if (m_writeBuffer.empty() || m_setState != kSetWriting)
        return kSpanNoSpace;
    // Twice the size has to fit the budget. The drive is asked afresh before the user is, since
    // the counted-down figure may be out of date; the 64-bit factor keeps the doubling from
    // overflowing.
    while (2ull * count > m_spaceBudget)
    {
        RefreshBudget();
        if (2ull * count <= m_spaceBudget)
            break;
        // A wash fills the drive on purpose: a full drive is its end.
        if (g_washRequested != 0 || CheckWriteSpace() == kSpanAborted)
            return kSpanNoSpace;
    }
    // Data that would reach the limit goes whole into the next volume, so one call's bytes are not
    // split. With a limit of 1000, position 900, 60 buffered and 40 new bytes, the sum is 1000 and
    // a new volume begins.
    if (m_position + m_fill + count >= m_volumeEnd)
    {
        // The buffered bytes were accepted for the old volume and must be in it before it is
        // closed.
        const int flushed = FlushWriteBuffer();
        if (flushed != kSpanOk)
            return flushed;
        if (OpenNextVolume(startSector) == kVolumeNone)
            return kSpanNoSpace;
    }
    // Writes are lined up with block boundaries of the file, header included. If the block were
    // 4096, with 1000 bytes in the file, 500 buffered and 3000 new, then 2596 would fill the block
    // and 404 would stay buffered.
    const uint32_t inBlock = m_volumeBytes % kImageWriteBlock;
    if (inBlock + m_fill + count < kImageWriteBlock)
    {
        AppendToBuffer(buffer, count);
        return kSpanOk;
    }
    // Top the buffer up to the next boundary of the file and write it.
    const uint32_t top = kImageWriteBlock - inBlock - m_fill;
    AppendToBuffer(buffer, top);
    buffer += top;
    count -= top;
    const int flushed = FlushWriteBuffer();
    if (flushed != kSpanOk)
        return flushed;
    // Whole blocks skip the buffer. The mask works only while kImageWriteBlock is a power of two.
    const uint32_t direct = count & ~(kImageWriteBlock - 1);
    if (direct != 0)
    {
        const int written = WriteDirect(buffer, direct);
        if (written != kSpanOk)
            return written;
    }
    // Less than one block is left here and the buffer has just been emptied, so the remainder
    // fits.
    AppendToBuffer(buffer + direct, count - direct);
    return kSpanOk;
}

int CImageFile::FlushWriteBuffer()
{
    if (m_fill == 0)
        return kSpanOk;
    // With buffering off, WriteSpanning hands the data straight to WriteDirect; left on, the call
    // would come back to this method. It has to be on again whatever the result.
    m_buffering = false;
    const int result = WriteSpanning(m_writeBuffer.data(), m_fill, nullptr);
    m_buffering = true;
    // After a failure the bytes stay in the buffer, which lets FinishSet try the flush a second
    // time.
    if (result == kSpanOk)
        m_fill = 0;
    return result;
}

uint32_t CImageFile::MeasureWriteSpeed()
{
    // The test needs an open volume of a new set and a buffer of at least one block; 0 means that
    // no speed was measured.
    if (m_fd < 0 || m_setState != kSetWriting || !Created() || m_writeBuffer.size() < kImageWriteBlock)
        return 0;
    uint64_t lastPass = 0;
    for (const unsigned seconds : {12u, 8u, 4u})
    {
        CMsgString text;
        text.Format(MsgToken(kMsgDriveSpeedTest), seconds);
        PrintInfo(g_mainView, "%s", text.Str());
        // WriteAll does not reduce the budget, so each pass starts from a fresh figure and
        // compares its own `written` with it.
        RefreshBudget();
        uint64_t written = 0;
        CCountdown countdown(4096);
        while (!countdown.IsExpired())
        {
            // A test that filled the drive would fail the backup it measures.
            if (written + kImageWriteBlock > m_spaceBudget)
                break;
            if (WriteAll(m_writeBuffer.data(), kImageWriteBlock) != kImageWriteBlock)
                return 0;
            written += kImageWriteBlock;
            // The test blocks stay in the volume and its checksum while m_position stands still.
            // Rewind creates volume 0 anew and so removes them.
            m_volumeBytes += kImageWriteBlock;
        }
        lastPass = written;
    }
    // The last pass alone gives the result, divided by the 4096 the countdown was given: 409600000
    // bytes written give 100000.
    return static_cast<uint32_t>(lastPass >> 12);
}

uint8_t CImageFile::DeleteSetVolumes()
{
    CloseVolume();
    m_volumeIndex = kNoVolumeIndex;
    // An earlier failure is returned again without another attempt; OpenImageSet clears it for the
    // next set.
    if (m_deletionResult != 0)
        return m_deletionResult;
    // An empty or wildcard base name identifies no single set, so nothing is deleted for it.
    if (m_baseName.empty() || m_baseName.find('*') != std::string::npos)
        return kDeleteNoBaseName;
    const int folderFd =
        open(m_folder.empty() ? "." : m_folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folderFd < 0)
    {
        // A folder that is not there yet holds no old volumes; it is made
        // with the first one.
        m_deletionResult = errno == ENOENT ? 0 : kDeleteRemoveFailed;
        return m_deletionResult;
    }
    // closedir closes the descriptor it was given, so the listing gets a duplicate; folderFd stays
    // open for the checks and removals in that same folder.
    const int listFd = dup(folderFd);
    DIR* folder = listFd >= 0 ? fdopendir(listFd) : nullptr;
    if (folder == nullptr)
    {
        if (listFd >= 0)
            close(listFd);
        close(folderFd);
        m_deletionResult = kDeleteRemoveFailed;
        return m_deletionResult;
    }
    const std::string pattern = m_baseName + ".*";
    uint8_t bits = 0;
    bool printed = false;
    std::vector<std::string> names;
    // The names are gathered before anything is removed, so the folder does not change while it is
    // being listed.
    while (const dirent* entry = readdir(folder))
        names.emplace_back(entry->d_name);
    closedir(folder);
    std::sort(names.begin(), names.end());
    for (const std::string& name : names)
    {
        if (name.compare(0, m_baseName.size() + 1, m_baseName + ".") != 0)
            continue;
        if (!printed)
        {
            PrintInfo(g_mainView, "\nDelete file:'%s'\n\n", pattern);
            printed = true;
        }
        // The prefix test above decides only about the message. A file such as "disk.txt" beside
        // the set "disk" passes it, but is kept here.
        if (!IsImageVolumeOf(name, m_baseName))
            continue;
        struct stat status {};
        if (fstatat(folderFd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        if (!S_ISREG(status.st_mode))
        {
            // A folder or a link under a volume's name is not ours to
            // remove, and a new set must not be written through it.
            bits |= kDeleteRemoveFailed;
            continue;
        }
        // Removing a file needs write permission on the folder, not on the file, so a read-only
        // volume has to be spared explicitly.
        if ((status.st_mode & S_IWUSR) == 0)
        {
            bits |= kDeleteReadOnlyKept;
            continue;
        }
        if (unlinkat(folderFd, name.c_str(), 0) != 0)
            bits |= kDeleteRemoveFailed;
    }
    close(folderFd);
    m_deletionResult = bits;
    return bits;
}

// May be empty. Then a new set can still be named by prompt, but ChooseName cannot offer existing
// sets and returns kImageSetBadImage for reading or deleting.
ImageFileChooser g_imageFileChooser;

// Turns a missing or wildcard name into a usable one by asking. A name without '*' is taken as it
// stands, so the later branches set `name` and go round again, or clear it to start over.
uint8_t CImageFile::ChooseName(std::string& name, bool readMode, bool deleteMode)
{
    const bool reading = readMode || deleteMode;
    const std::string defaultFile = DefaultImageName(m_year, m_month, m_day, g_simulation == 1);
    for (;;)
    {
        if (!name.empty() && name.find('*') == std::string::npos)
            return kImageSetOpen;
        if (name.empty())
            name = reading ? "*.000" : defaultFile;
        else
            name.erase(name.find('*') + 1);
        // Nobody is there to choose or to type a name.
        if (!QuestionsAllowed())
            return kImageSetCancelled;
        std::string chosen = name;
        if (g_imageFileChooser)
        {
            const char* prompt = deleteMode ? "Select the folder of the image file to be deleted!"
                                 : readMode ? "Select image file!"
                                            : "Enter file name for disk image, select target location!";
            bool restart = false;
            for (;;)
            {
                if (!g_imageFileChooser(prompt, chosen))
                    return kImageSetBadImage;
                // A file that does not exist cannot be read, so the chooser opens again with the
                // last choice.
                if (readMode && access(chosen.c_str(), F_OK) != 0)
                    continue;
                // For a new set the answer is taken as it is and sorted out below; for reading or
                // deleting it has to be a first volume.
                if (!reading || EndsWithNoCase(chosen, ".000"))
                    break;
                // A folder or another file: the volumes of sets are asked for.
                std::string again = FolderOf(chosen) + "*.000";
                if (!g_imageFileChooser(deleteMode ? "Select the image file which should be removed!\n\n"
                                                   : "Select the image file! (*.000)\n",
                                        again))
                {
                    restart = true;
                    break;
                }
                chosen = again;
                if (EndsWithNoCase(chosen, ".000") && (!readMode || access(chosen.c_str(), F_OK) == 0))
                    break;
            }
            if (restart)
            {
                name.clear();
                continue;
            }
        }
        else if (reading)
            return kImageSetBadImage;  // there is no chooser to pick an existing set
        if (EndsWithNoCase(chosen, ".000") && chosen.find('*') == std::string::npos)
        {
            name = chosen;
            return kImageSetOpen;
        }
        // A folder (or a name that is no first volume) gets the default name
        // in that folder, to be confirmed or changed.
        chosen = FolderOf(chosen) + defaultFile;
        if (g_simulation != 0)
        {
            name = chosen;
            return kImageSetOpen;
        }
        if (PromptString(0, chosen, CMsgString(MsgToken(kMsgImageNamePrompt))) != 1 || chosen.empty())
        {
            // Escape: with a chooser the choice starts again; without one
            // there is nothing else to offer.
            if (!g_imageFileChooser)
                return kImageSetCancelled;
            name.clear();
            continue;
        }
        name = chosen;
    }
}

uint8_t CImageFile::RebuildInfoText()
{
    CMsgString text;
    if ((g_hdTaskFlags & kTaskImageOverCable) == kTaskImageOverCable)
        text = CMsgString::Raw("(IMAGEviaLPTCABLECONNECTION");
    else
    {
        const bool whole = m_firstSector == 0;
        // The last sector belongs to the range, hence + 1; a range whose end lies before its start
        // counts as empty.
        const uint64_t saved = m_lastSector >= m_firstSector ? m_lastSector - m_firstSector + 1 : 0;
        std::string letter;
        if (m_record.driveLetter >= 'A' && m_record.driveLetter <= 'Z')
            letter = std::string(1, static_cast<char>(m_record.driveLetter)) + ":";
        // Shifting by 11 turns 512-byte sectors into MB: 1024000 sectors give 500. A whole disk
        // 0x80 with letter C on a computer PC, saved on 7 March 2024, begins
        // "(PC-D80-1:1-C:-500MB-240307)-".
        text.Format("(%s-D%x-%s-%s-%luMB", ComputerName(), static_cast<unsigned>(g_diskRun.sourceDrive),
                    std::string(whole ? "1:1" : "Part"), letter, static_cast<uint32_t>(saved >> 11));
    }
    const std::string comment = g_imageInfoText;
    text.AppendFormat("-%02u%2.2u%2.2u)-%s", (m_year - 2000) % 100, m_month, m_day, comment);
    std::string full = text.Str();
    // The user is asked only when no comment was set beforehand, and edits the complete text, not
    // just the comment. Escape cancels the opening of the set.
    if (comment.empty() && QuestionsAllowed() && (m_linkFlags & kImageLinkWrite) == 0)
    {
        CMsgString prompt(MsgToken(kMsgImageCommentPrompt));
        prompt.AppendFormat("%s", GetMessageTextByNumber(kMsgPromptEnterEscape));
        prompt = CMsgString(prompt.Str());
        if (PromptString(0, full, prompt) != 1)
            return kImageSetCancelled;
    }
    std::replace(full.begin(), full.end(), '@', '-');
    // The text is the user's and the computer's: it is stored as it is,
    // never read for message tokens.
    g_imageInfoText = full;
    return kImageSetOpen;
}

uint8_t CImageFile::PrepareLink(std::string& name, bool readMode)
{
    g_simulation = 2;
    // Reading returns before the removal below, since the files in the folder are the data to be
    // read.
    if (readMode)
    {
        m_linkFlags = kImageLinkRead;
        return kImageSetOpen;
    }
    m_linkFlags = kImageLinkWrite;
    // The exchange files lie in the folder of the name; a bare name means
    // the current folder.
    if (FolderOf(name).empty())
        name = CurrentFolderWithSlash() + name;
    const std::string folder = FolderOf(name);
    bool allRemoved = true;
    for (char letter = 'A'; letter <= 'P'; ++letter)
    {
        std::string file = folder + "VIRTUAL-.sec";
        // "VIRTUAL" is seven characters long, so index 7 behind the folder is the dash; the names
        // run from VIRTUALA.sec to VIRTUALP.sec.
        file[folder.size() + 7] = letter;
        const uint8_t removed = DeleteFileForced(file);
        if (removed != 0 && removed != 1)
            allRemoved = false;
    }
    if (!allRemoved)
    {
        (void)ShowMessageBox("Error on Init virtual disk transfer!\nNot all virtual sector files 'VIRTUAL*.sec' "
                             "could be removed!\n",
                             "ERROR VIRTUAL DISK TRANSFER", kMbOk);
        return kImageSetCancelled;
    }
    // Mode 2 also makes OpenImageSet skip its overwrite question.
    g_overwriteMode = 2;
    return kImageSetOpen;
}

// Opens the volumes in order until one is missing, checks that they belong together, and takes the
// disk's values from the first header. OpenImageSet has to open volume 0 again afterwards.
uint8_t CImageFile::VerifySet(std::string_view marker)
{
    uint64_t sum = 0;
    m_firstHeader = ParsedVolumeHeader{};
    m_storedChecksums.clear();
    m_volumesFound = 0;
    m_volumeIndex = kNoVolumeIndex;
    for (unsigned index = 0; index < kMaxImageVolumes; ++index)
    {
        if (OpenNextVolume(nullptr) == kVolumeNone)
            break;
        uint8_t block[kVolumeHeaderSize] = {};
        const ssize_t got = pread(m_fd, block, kVolumeHeaderSize, 0);
        ParsedVolumeHeader header;
        // The first header has to parse in full here; a later one is tested for its marker now and
        // parsed in the comparison below.
        const bool accepted = got == static_cast<ssize_t>(kVolumeHeaderSize) &&
                              IsAcceptedHeaderMarker(block, kVolumeHeaderSize, marker) &&
                              (index != 0 || ParseImageHeader(block, header) == kHeaderOk);
        if (!accepted)
        {
            if (index == 0)
                PrintError(g_mainView, "%s", std::string("BadImageFile\n"));
            CloseVolume();
            return kImageSetBadImage;
        }
        // Every further volume must carry the header of this set: begun at
        // the same moment, with the same split size, at its own place. A
        // volume of another set in its place would hand out its sectors as
        // this disk's.
        if (index != 0)
        {
            const bool ofThisSet = ParseImageHeader(block, header) == kHeaderOk &&
                                   header.timeText == m_firstHeader.timeText &&
                                   header.splitSize == m_firstHeader.splitSize &&
                                   header.volumeIndex == index;
            if (!ofThisSet)
            {
                PrintError(g_mainView, MsgToken(kMsgImageVolumeNotOfSet), m_volumePath);
                CloseVolume();
                return kImageSetBadImage;
            }
        }
        ++m_volumesFound;
        if (index == 0)
            m_firstHeader = header;
        // One entry per volume in order, so the position in the list is the volume number that
        // OpenNextVolume and CheckVolumeChecksum look up.
        m_storedChecksums.emplace_back(header.hasPayloadChecksum, header.payloadChecksum);
        struct stat status {};
        if (fstat(m_fd, &status) == 0 && status.st_size >= static_cast<off_t>(kVolumeHeaderSize))
            sum += static_cast<uint64_t>(status.st_size) - kVolumeHeaderSize;
    }
    CloseVolume();
    if (m_volumesFound == 0)
        return kImageSetNotOpened;
    // A wrong sum does not refuse the set: it opens, missing volumes are asked for when reading
    // reaches them, and m_setTotal stays 0. Payloads of 700 and 300 bytes, for instance, have to
    // match a stored total of 1000.
    if (sum != m_firstHeader.setTotal)
    {
        PrintError(g_mainView, "%s\n", std::string("Not all image files are available! CD/DVD RESTORE?"));
        m_mediaPrompt = 1;
    }
    else
        m_setTotal = sum;
    m_firstSector = m_firstHeader.firstSector;
    m_lastSector = m_firstHeader.lastSector;
    m_diskSize = m_firstHeader.diskSize;
    m_fillPattern = m_firstHeader.fillPattern;
    m_sectorsStored = m_firstHeader.sectorsStored;
    m_record = m_firstHeader.record;
    m_setState = kSetReading;
    return kImageSetOpen;
}

// Settles the access mode and the name, then removes old volumes for a new set or verifies an
// existing one, and opens volume 0. `name` returns the name used. The failures handled here leave
// the state at kSetClosed.
uint8_t CImageFile::OpenImageSet(uint8_t callerCode, uint32_t splitRequest, std::string& name, uint32_t flags,
                                 std::string_view marker)
{
    // The old volume is closed before the flags change, because CloseVolume asks WriteMode() and
    // Created() about the set it belongs to.
    CloseVolume();
    m_callerCode = callerCode;
    m_fillPattern = kNoFillPattern;
    m_mediaPrompt = 0;
    m_deletionResult = 0;
    m_linkFlags = 0;
    m_writtenChecksums.clear();
    m_storedChecksums.clear();
    const std::time_t now = std::time(nullptr);
    std::tm local {};
    localtime_r(&now, &local);
    m_day = static_cast<unsigned>(local.tm_mday);
    m_month = static_cast<unsigned>(local.tm_mon + 1);
    m_year = static_cast<unsigned>(local.tm_year + 1900);
    m_deleteMode = (flags & kImageOpenDelete) != 0;
    // Deletion follows the path of a new set as far as DeleteSetVolumes and returns before a
    // volume is created.
    if (m_deleteMode)
        flags = kImageOpenCreate | kImageOpenWrite;
    if ((flags & kImageOpenWrite) != 0)
        flags = (flags & ~kImageOpenWrite) | kImageOpenReadWrite;
    m_setState = kSetOpening;
    if ((g_hdTaskFlags & kTaskWriteAllowed) == 0 && !m_deleteMode)
        flags &= ~(kImageOpenCreate | kImageOpenReadWrite);
    // This changes the global task flags, and the change outlasts the call: a backup whose image
    // is opened for writing goes on as a copy.
    if ((flags & kImageOpenReadWrite) != 0 && (g_hdTaskFlags & kTaskBackup) != 0)
        g_hdTaskFlags = (g_hdTaskFlags & ~kTaskBackup) | kTaskCopy;
    const bool readMode = (flags & (kImageOpenWrite | kImageOpenReadWrite)) == 0;
    m_volumeIndex = kNoVolumeIndex;
    m_position = 0;
    m_setTotal = 0;
    m_diskSize = 0;
    m_volumeState = kVolumeNone;

    for (;;)
    {
        const uint8_t chosen = ChooseName(name, readMode, m_deleteMode);
        if (chosen != kImageSetOpen)
        {
            m_setState = kSetClosed;
            return chosen;
        }
        if (!EndsWithNoCase(name, ".000"))
            name += ".000";
        // The search starts behind the folder, so the text in a folder's name does not select the
        // exchange folder.
        if (name.find(kImageLinkName, FolderOf(name).size()) != std::string::npos)
        {
            // The set travels through the exchange folder: there are no
            // volume files to look for or to overwrite.
            const uint8_t prepared = PrepareLink(name, readMode);
            if (prepared != kImageSetOpen)
            {
                m_setState = kSetClosed;
                return prepared;
            }
            break;
        }
        const bool exists = access(name.c_str(), F_OK) == 0;
        if (readMode && !exists)
        {
            CMsgString text;
            std::string shown = name.size() > 40 ? name.substr(name.size() - 40) : name;
            text.Format("The given image file is not accessible or does not exist!\n%s\n", shown);
            PrintError(g_mainView, "%s", text.Str());
            m_errorText = text.Str();
            // Asking again with the same name would repeat this for ever:
            // the chooser takes over, or the run ends here.
            name = FolderOf(name) + "*";
            if (!QuestionsAllowed())
            {
                m_setState = kSetClosed;
                return kImageSetNotOpened;
            }
            continue;
        }
        if ((flags & kImageOpenCreate) != 0 && exists && !m_deleteMode && g_overwriteMode != 2)
        {
            // The answer starts as No, so an unattended run keeps an existing set and ends as
            // cancelled, unless g_overwriteMode is 2.
            int answer = kIdNo;
            if (QuestionsAllowed())
            {
                CMsgString text;
                CMsgString caption;
                text.Format(MsgToken(kMsgImageOverwriteQuestion), name);
                caption.Format(MsgToken(kMsgImageFileExists));
                answer = ShowMessageBox(text.Str(), caption.Str(), kMbYesNo | 0x100);
            }
            if (answer != kIdYes)
            {
                name = FolderOf(name) + "*";
                if (!QuestionsAllowed())
                {
                    m_setState = kSetClosed;
                    return kImageSetCancelled;
                }
                continue;
            }
        }
        break;
    }
    m_folder = FolderOf(name);
    if (m_folder.empty())
        m_folder = "./";
    const std::string file = name.substr(name.rfind('/') == std::string::npos ? 0 : name.rfind('/') + 1);
    // The name is sure to end in ".000" by now, so four characters can be dropped: "/a/disk.000"
    // gives the folder "/a/" and the base name "disk".
    m_baseName = file.substr(0, file.size() - 4);

    // RebuildInfoText uses m_firstSector, m_lastSector and m_record, which are not reset here; for
    // a new set they have to be in place before this call.
    if ((flags & kImageOpenCreate) != 0 && !m_deleteMode && (g_hdTaskFlags & kTaskWritingRun) != 0 &&
        g_washRequested == 0 && g_simulation == 0)
    {
        const uint8_t described = RebuildInfoText();
        if (described != kImageSetOpen)
        {
            m_setState = kSetClosed;
            return described;
        }
    }

    m_openFlags = flags;
    m_createFlags = flags;
    m_sectorsStored = 0;
    m_splitRequest = splitRequest;
    m_splitSize = ImageSplitSize(splitRequest);
    m_marker = std::string(marker);
    if (m_writeBuffer.empty())
        m_writeBuffer.assign(kImageWriteBufferSize, 0);
    m_fill = 0;
    // Time and split size are fixed once for the whole set; VerifySet later recognises volumes
    // that belong together by these two values.
    m_headerPrefix = BuildHeaderPrefix(marker, HeaderTimeText(now), m_splitSize);

    if ((flags & kImageOpenCreate) != 0)
    {
        // Old volumes go first: if the new set had fewer, the higher numbers of the old one would
        // be left behind it and VerifySet would come upon them.
        if (DeleteSetVolumes() != 0)
        {
            CMsgString text;
            text.Format(MsgToken(kMsgOldImageFilesNotDeleted), m_folder, m_baseName);
            (void)ShowMessageBox(text.Str(), "Program termination: File access error!", kMbOk);
            m_setState = kSetClosed;
            return kImageSetNotOpened;
        }
        if (m_deleteMode)
        {
            m_setState = kSetClosed;
            return kImageSetDeleted;
        }
    }
    else if ((m_linkFlags & kImageLinkRead) == 0)
    {
        const uint8_t verified = VerifySet(marker);
        if (verified != kImageSetOpen)
        {
            m_setState = kSetClosed;
            return verified;
        }
    }
    // VerifySet has moved the index past the last volume it found, so the count starts again at
    // volume 0.
    m_volumeIndex = kNoVolumeIndex;
    const uint64_t firstSector = 0;
    m_position = 0;
    if (OpenNextVolume(&firstSector) == kVolumeNone)
    {
        m_setState = kSetClosed;
        return kImageSetNotOpened;
    }
    m_position = 0;
    m_setState = (flags & (kImageOpenWrite | kImageOpenReadWrite)) != 0 ? kSetWriting : kSetReading;
    return kImageSetOpen;
}

// Replaces the placeholders with real headers, whose sector range, total and checksums are known
// only at the end. The last volume must be closed first, since CloseVolume records its checksum.
bool CImageFile::RewriteHeaders()
{
    std::vector<std::string> paths;
    for (unsigned index = 0; index <= m_volumeIndex && index < kMaxImageVolumes; ++index)
    {
        std::string path;
        ImageVolumeName(m_folder, m_baseName, index, path);
        paths.push_back(path);
    }
    HeaderSetValues set;
    set.prefix = m_headerPrefix;
    set.infoText = g_imageInfoText;
    set.firstSector = m_firstSector;
    set.lastSector = m_lastSector;
    set.diskSize = m_diskSize;
    set.fillPattern = m_fillPattern;
    set.sectorsStored = m_sectorsStored;
    set.record = m_record;
    set.payloadChecksums = m_writtenChecksums;
    // Brings the list to one entry per path, with 0 where no checksum was recorded.
    set.payloadChecksums.resize(paths.size(), 0);
    CMsgString error;
    uint64_t total = 0;
    if (RewriteVolumeHeaders(paths, set, &error, &total) != kHeaderOk)
    {
        m_errorText = error.Str();
        return false;
    }
    m_setTotal = total;
    return true;
}

// Ends the current set and, if it is whole, opens it again for reading, which runs VerifySet over
// the result. An abandoned set or a wash file is deleted instead.
uint8_t CImageFile::FinishSet()
{
    if (m_volumeState == kVolumeVirtual)
    {
        // The sectors went through the exchange folder: there is no volume
        // to close or header to write; the set is open again for reading.
        const bool written = m_setState == kSetWriting;
        m_setState = kSetClosed;
        m_volumeState = kVolumeNone;
        if (!written)
            return kImageSetOpen;
        std::string name = m_folder + m_baseName + ".000";
        const uint32_t savedTask = g_hdTaskFlags;
        const uint8_t result = OpenImageSet(0x4D, m_splitRequest, name, kImageOpenRead, kImageMarkerNew);
        g_hdTaskFlags = savedTask;
        return result;
    }
    bool failed = false;
    const bool writeSet = m_setState == kSetWriting || m_setState == kSetAbandoned;
    if (writeSet && m_fd >= 0)
    {
        // The flush gets a second attempt while data is still buffered; after that the set counts
        // as failed.
        int flushed = FlushWriteBuffer();
        if (flushed != kSpanOk && m_fill != 0)
            flushed = FlushWriteBuffer();
        if (flushed != kSpanOk)
        {
            failed = true;
            if (m_errorText.empty())
                m_errorText = "WriteHuge Error ";
        }
        // The end record closes a new set; an existing one opened for
        // writing keeps its own.
        if (!failed && Created())
        {
            const uint8_t endRecord[kEndRecordLength] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
            // Written while the volume is open and its checksum is running, so the record is part
            // of the payload and lies before the point where CloseVolume cuts the file.
            if (WriteRaw(endRecord, kEndRecordLength) != 0)
                failed = true;
        }
    }
    else if (writeSet)
        failed = true;
    uint8_t reopenFlags = 0;
    if (m_setState == kSetAbandoned)
    {
        (void)DeleteSetVolumes();
        reopenFlags = 1;
    }
    else if (m_setState == kSetWriting && Created())
    {
        // Closing files the last checksum for RewriteHeaders. After a failure the headers are not
        // rewritten and the placeholders stay.
        CloseVolume();
        if (failed || !RewriteHeaders())
        {
            m_setState = kSetClosed;
            if (m_errorText.empty())
                m_errorText = "::Write Error ";
            PrintError(g_mainView, "%s\n", m_errorText);
            return kImageSetFinishFailed;
        }
    }
    CloseVolume();
    m_setState = kSetClosed;
    std::string name = m_folder + m_baseName + ".000";
    if (reopenFlags == 0 && g_washRequested != 0 && Created())
    {
        // The wash file only filled the drive: it goes.
        (void)DeleteSetVolumes();
        reopenFlags = 1;
    }
    if (reopenFlags != 0)
    {
        // An abandoned set has been deleted; opening it again would only
        // find what could not be removed.
        return m_deletionResult == 0 ? kImageSetDeleted : kImageSetNotOpened;
    }
    // OpenImageSet can alter the global task flags, so the running task gets its own back.
    const uint32_t savedTask = g_hdTaskFlags;
    const uint8_t result = OpenImageSet(0x4D, m_splitRequest, name, kImageOpenRead, kImageMarkerNew);
    g_hdTaskFlags = savedTask;
    return result;
}

uint64_t CImageSetByteIo::Length() const
{
    // A set with missing volumes has no verified total; its header's stands.
    return m_image.SetTotal() != 0 ? m_image.SetTotal() : m_image.FirstHeader().setTotal;
}

int CImageSetByteIo::Read(uint8_t* out, uint32_t length, uint32_t* got)
{
    *got = 0;
    const uint64_t total = Length();
    // A position beyond the total gives 0 here instead of wrapping to a huge number.
    const uint64_t left = total > m_image.Position() ? total - m_image.Position() : 0;
    // The request is cut to what the set still holds: with a total of 1000 at position 900, a
    // request for 256 bytes reads 100. At the end the result is 0 with *got at 0, which tells the
    // end from a failure.
    const uint32_t count = static_cast<uint32_t>(std::min<uint64_t>(length, left));
    if (count == 0)
        return 0;
    if (m_image.ReadSpanning(out, count, nullptr) != 0)
        return 1;
    *got = count;
    return 0;
}
