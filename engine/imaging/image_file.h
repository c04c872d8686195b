// The image set: the chain of volume files that holds a backup.
//
// A set lives in one folder. Its volumes are named like the first one with
// the extensions .000, .001 ... .fff (three lower-case hexadecimal digits,
// at most 4,096 volumes). Each volume begins with a 512-byte header block
// (volume_header.h) followed by payload bytes; to this class the payload is
// an opaque byte stream, which the image stream fills and reads.
//
// While a set is written each volume starts with a placeholder block; the
// real headers are written when the set is finished, after the data of every
// volume has been made safe. A finished set ends with an end record of twelve
// bytes 0x01 and is opened again for reading.
//
// Writes reach a volume file only in pieces that end on 32,768-byte
// boundaries of the file (the last piece of a volume excepted); smaller
// writes collect in a buffer. A write is never split over two volumes, so a
// volume holds less than the split size of payload bytes.
//
// Linux decisions: names keep their case; volumes are opened buffered and
// made safe with fdatasync; file-system compression is switched off on new
// volumes where the file system has it; volumes are pre-extended with
// fallocate without changing their size, and cut to their real length when
// they are closed. The default name of a new set is a date name in the
// current folder. Deleting a set removes only names "base." plus exactly
// three hexadecimal digits, through the folder's descriptor; a volume without
// its owner's write bit is kept (also when running as root).
//
// Main thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "engine/imaging/image_stream.h"
#include "engine/imaging/volume_header.h"
#include "engine/shell/crc32.h"

// Open flags of OpenImageSet.
constexpr uint32_t kImageOpenRead = 0x0000;
constexpr uint32_t kImageOpenWrite = 0x0001;
constexpr uint32_t kImageOpenReadWrite = 0x0002;
constexpr uint32_t kImageOpenCreate = 0x1000;
// The set is opened only to delete its volumes.
constexpr uint32_t kImageOpenDelete = 0x2000;

// Results of OpenImageSet (and of FinishSet, which reopens the set).
constexpr uint8_t kImageSetOpen = 0;
constexpr uint8_t kImageSetNoMemory = 1;
constexpr uint8_t kImageSetBadImage = 2;       // chooser cancelled or bad image
constexpr uint8_t kImageSetNotOpened = 4;      // first volume missing, old volumes kept
constexpr uint8_t kImageSetDeleted = 5;        // delete mode done
constexpr uint8_t kImageSetCancelled = 6;      // the user cancelled, or no questions allowed
// FinishSet: the tail, the end record or the headers could not be written.
constexpr uint8_t kImageSetFinishFailed = 7;

// Results of WriteSpanning.
constexpr int kSpanOk = 0;
constexpr int kSpanNoSpace = 1;      // no space, or no next volume
constexpr int kSpanAborted = 6;      // the user chose to abort
constexpr int kSpanWriteFailed = 7;  // a write failed twice

// Set states.
constexpr uint8_t kSetClosed = 0;
constexpr uint8_t kSetOpening = 1;
constexpr uint8_t kSetWriting = 2;
constexpr uint8_t kSetReading = 3;
constexpr uint8_t kSetAbandoned = 4;

// Volume states.
constexpr uint32_t kVolumeNone = 0;
constexpr uint32_t kVolumeOpen = 1;
// The set travels through the exchange folder: no volume file is opened.
constexpr uint32_t kVolumeVirtual = 2;

// Link flags: the set is read or written through the exchange folder of the
// virtual sector-file link; the low bits hold the letter of the next
// exchange file.
constexpr uint8_t kImageLinkRead = 0x40;
constexpr uint8_t kImageLinkWrite = 0x80;
// A first-volume name holding this selects the link.
constexpr const char* kImageLinkName = "DUVEVOVI";

// Bits of the deletion result.
constexpr uint8_t kDeleteAttributesFailed = 0x01;
// A volume could not be removed, a folder or link stands under a volume's
// name, or the image folder cannot be opened.
constexpr uint8_t kDeleteRemoveFailed = 0x02;
constexpr uint8_t kDeleteReadOnlyKept = 0x04;
constexpr uint8_t kDeleteNoBaseName = 0x05;     // empty base name or one with '*'

// The most volumes of a set and the volume index before the first.
constexpr unsigned kMaxImageVolumes = 0x1000;
constexpr uint16_t kNoVolumeIndex = 0xFFFF;

// Sizes of the write path.
constexpr uint32_t kImageWriteBlock = 32768;
constexpr uint32_t kImageWriteBufferSize = 0x8200;
constexpr uint32_t kSmallestSplitRequest = 1440000;
constexpr uint32_t kSplitReserve = 65536;
constexpr uint32_t kPreExtension = 0x1300000;
constexpr uint32_t kPreExtensionLimit = 0x7ECF0000;
constexpr uint32_t kEndRecordLength = 12;

// The file calls of the volumes. The image set makes every read, write and
// free-space query through one of these, so tests can record and fail them.
class IVolumeFileIo
{
public:
    virtual ~IVolumeFileIo() = default;
    // One write(2) at the descriptor's position: bytes written or -1.
    virtual ssize_t Write(int fd, const uint8_t* data, size_t length) = 0;
    // One read(2): bytes read (0 at the end) or -1.
    virtual ssize_t Read(int fd, uint8_t* data, size_t length) = 0;
    // Bytes the caller may still write in the file system of `folder`.
    virtual uint64_t FreeBytes(const std::string& folder) = 0;
};

// The plain calls: write, read and statvfs (f_bavail x f_frsize).
class CPosixVolumeFileIo : public IVolumeFileIo
{
public:
    ssize_t Write(int fd, const uint8_t* data, size_t length) override;
    ssize_t Read(int fd, uint8_t* data, size_t length) override;
    uint64_t FreeBytes(const std::string& folder) override;
};

// The payload bytes per volume for a split request: the request, at least
// 1,440,000, less 65,536.
uint32_t ImageSplitSize(uint32_t splitRequest);

// The name of volume `index`: folder + base + "." + three lower-case hex
// digits. false (name untouched) for an index of 0x1000 or more.
bool ImageVolumeName(const std::string& folder, const std::string& baseName, unsigned index,
                     std::string& name);

// The default name of a new set: "YYYYMMDD.000" in the current folder
// (letters of image drives are not mapped yet), "SCANONLY.000" in
// simulation.
std::string DefaultImageName(unsigned year, unsigned month, unsigned day, bool simulation);

// The budget of free bytes: 80 % of the free bytes (taken as at most
// 2^31 - 1), cut down to a multiple of 4.
uint32_t ImageSpaceBudget(uint64_t freeBytes);

// Whether `name` is "base." followed by exactly three hexadecimal digits.
bool IsImageVolumeOf(std::string_view name, std::string_view baseName);

class CImageFile
{
public:
    // `io` null: the plain POSIX calls.
    explicit CImageFile(IVolumeFileIo* io = nullptr);
    // Finishes a set open for writing, then closes.
    ~CImageFile();
    CImageFile(const CImageFile&) = delete;
    CImageFile& operator=(const CImageFile&) = delete;

    // Opens the set named `name` (its first volume; ".000" is appended when
    // missing) for reading, or creates it when `flags` hold kImageOpenCreate
    // and the task flags allow writing. `name` receives the name used.
    // Results kImageSet...
    uint8_t OpenImageSet(uint8_t callerCode, uint32_t splitRequest, std::string& name, uint32_t flags,
                         std::string_view marker);

    // Opens the next volume (start sector given: written into the
    // placeholder). Returns the volume state (kVolumeNone: failed).
    uint32_t OpenNextVolume(const uint64_t* startSector);

    // Back to the first payload byte of volume 0. 0, or 1 with the error text.
    int Rewind();

    // Reads `count` payload bytes, continuing in the next volume where one
    // ends. A short read is the expected end when `remaining` is given and
    // zero: 0 with the position unchanged. 0 ok, 1 error.
    int ReadSpanning(uint8_t* buffer, uint32_t count, const uint64_t* remaining);

    // One write of `count` bytes on the open volume: 0 ok, 1 short write.
    int WriteRaw(const uint8_t* buffer, uint32_t count);

    // Adds payload bytes to the set (see the notes at the top). kSpan...
    int WriteSpanning(const uint8_t* buffer, uint32_t count, const uint64_t* startSector);

    // Writes the buffered bytes: a WriteSpanning result.
    int FlushWriteBuffer();

    // Deletes the volumes of the set (see above): the deletion bits, 0 when
    // every volume went. A non-zero result sticks until the next
    // OpenImageSet.
    uint8_t DeleteSetVolumes();

    // Ends the set: writes its tail and end record, writes the headers of a
    // new set, deletes an abandoned one, and reopens the set (for reading,
    // or in delete mode when abandoned). kImageSetFinishFailed, with the
    // error text, when the tail, the end record or a header could not be
    // written: the set is then closed, not reopened, and must not be trusted.
    uint8_t FinishSet();

    // Gives up a set being written: the next FinishSet (or the destructor)
    // deletes its volumes instead of finishing it.
    void Abandon()
    {
        if (m_setState == kSetWriting)
            m_setState = kSetAbandoned;
    }

    // Asks whether to abort after a write error: kSpanAborted or 7 (go on).
    int CheckWriteSpace();

    // Writes 32,768-byte blocks into the open volume of a new set for three
    // passes of 4,096 ms (message 603 counting down 12, 8 and 4 seconds) and
    // returns the bytes of the last pass >> 12, about kB/s; 0 when a write
    // fails or the set is not being written. A pass stops early rather
    // than use more than the free-space budget. The bytes are thrown away by
    // the next Rewind, which starts volume 0 afresh.
    uint32_t MeasureWriteSpeed();

    // Closes the open volume (cut to its length when written).
    void CloseVolume();

    // Values the run puts into the headers.
    void SetSavedArea(uint32_t firstSector, uint64_t lastSector, uint64_t diskSize)
    {
        m_firstSector = firstSector;
        m_lastSector = lastSector;
        m_diskSize = diskSize;
    }
    void SetFillPattern(uint32_t pattern) { m_fillPattern = pattern; }
    void SetRecord(const SavedPartitionRecord& record) { m_record = record; }
    void AddSectorsStored(uint64_t sectors) { m_sectorsStored += sectors; }

    uint8_t SetState() const { return m_setState; }
    uint32_t VolumeState() const { return m_volumeState; }
    uint16_t VolumeIndex() const { return m_volumeIndex; }
    uint16_t VolumesFound() const { return m_volumesFound; }
    uint32_t SplitSize() const { return m_splitSize; }
    uint64_t Position() const { return m_position; }
    uint64_t SetTotal() const { return m_setTotal; }
    uint32_t VolumeBytes() const { return m_volumeBytes; }
    uint32_t BufferFill() const { return m_fill; }
    bool MediaPrompt() const { return m_mediaPrompt != 0; }
    uint8_t LinkFlags() const { return m_linkFlags; }
    void SetLinkFlags(uint8_t flags) { m_linkFlags = flags; }
    const std::string& Folder() const { return m_folder; }
    const std::string& BaseName() const { return m_baseName; }
    const std::string& VolumePath() const { return m_volumePath; }
    const std::string& ErrorText() const { return m_errorText; }
    const ParsedVolumeHeader& FirstHeader() const { return m_firstHeader; }
    // Read/write without create: the set position and first sector stored
    // at the start of the open volume.
    uint64_t StoredStartPosition() const { return m_storedStartPosition; }
    uint64_t StoredStartSector() const { return m_storedStartSector; }

private:
    bool WriteMode() const { return (m_openFlags & (kImageOpenWrite | kImageOpenReadWrite)) != 0; }
    bool Created() const { return (m_createFlags & kImageOpenCreate) != 0; }
    // Writes all bytes (write(2) may write part): bytes written.
    size_t WriteAll(const uint8_t* data, size_t length);
    size_t ReadAll(uint8_t* data, size_t length);
    int WriteDirect(const uint8_t* data, uint32_t count);
    void AppendToBuffer(const uint8_t* data, uint32_t count);
    void RefreshBudget();
    int OpenVolumeFile(const std::string& path);
    uint8_t ChooseName(std::string& name, bool readMode, bool deleteMode);
    uint8_t VerifySet(std::string_view marker);
    uint8_t PrepareLink(std::string& name, bool readMode);
    bool RewriteHeaders();
    uint8_t RebuildInfoText();
    void ReadStoredStart();
    // The payload checksum of the volume being read, once all of it has
    // been read: false (with the error text) when it does not match.
    bool CheckVolumeChecksum();

    CPosixVolumeFileIo m_posixIo;
    IVolumeFileIo* m_io;
    std::vector<uint8_t> m_writeBuffer;
    uint32_t m_fill = 0;
    bool m_buffering = true;

    unsigned m_day = 1, m_month = 1, m_year = 1970;
    uint8_t m_deletionResult = 0;
    uint8_t m_callerCode = 0;
    uint32_t m_openFlags = 0;
    uint32_t m_createFlags = 0;
    uint32_t m_volumeState = kVolumeNone;
    uint16_t m_volumesFound = 0;
    uint16_t m_volumeIndex = kNoVolumeIndex;
    uint8_t m_setState = kSetClosed;
    uint8_t m_mediaPrompt = 0;
    uint8_t m_linkFlags = 0;
    bool m_deleteMode = false;
    uint32_t m_splitRequest = 0;
    uint32_t m_splitSize = 0;
    uint32_t m_fillPattern = kNoFillPattern;
    uint32_t m_spaceBudget = 0;
    uint32_t m_preExtensionBudget = 0;
    uint64_t m_volumeEnd = 0;
    uint64_t m_diskSize = 0;
    uint64_t m_lastSector = 0;
    uint32_t m_firstSector = 0;
    SavedPartitionRecord m_record{};
    std::string m_folder;
    std::string m_baseName;
    std::string m_volumePath;
    std::string m_errorText;
    std::string m_headerPrefix;
    std::string m_marker;
    ParsedVolumeHeader m_firstHeader;
    uint64_t m_sectorsStored = 0;
    uint64_t m_position = 0;
    uint64_t m_setTotal = 0;
    uint32_t m_volumeBytes = 0;
    uint32_t m_missingBytes = 0;
    uint64_t m_storedStartPosition = 0;
    uint64_t m_storedStartSector = 0;
    // The payload checksum of the open volume: kept over every byte written
    // behind the header of a new set's volume, or read from a volume of a
    // set opened for reading.
    CCrc32 m_volumeCrc{kPayloadChecksumSeed};
    bool m_crcOnWrites = false;
    bool m_crcOnReads = false;
    uint64_t m_volumePayload = 0;
    uint64_t m_volumeRead = 0;
    // Written volumes' checksums, by index; and those the headers of a read
    // set carry (flag, value).
    std::vector<uint32_t> m_writtenChecksums;
    std::vector<std::pair<bool, uint32_t>> m_storedChecksums;
    int m_fd = -1;
};

// The engine's file chooser: shows `prompt` and lets the user pick a path,
// starting from `path`; true with `path` set when one was chosen, false when
// the user cancelled. Empty while no chooser is installed: a name that must
// be chosen for reading then cannot be, and a new set's name is asked for
// as a line of text.
using ImageFileChooser = std::function<bool(const std::string& prompt, std::string& path)>;
extern ImageFileChooser g_imageFileChooser;

// The payload of an open image set as the byte source and sink of the image
// stream: reads stop at the set's payload total, writes go through
// WriteSpanning.
class CImageSetByteIo : public IImageByteSource, public IImageByteSink
{
public:
    explicit CImageSetByteIo(CImageFile& image) : m_image(image) {}

    int Rewind() override { return m_image.Rewind(); }
    int Read(uint8_t* out, uint32_t length, uint32_t* got) override;
    uint64_t Length() const override;
    // The first sector of each request goes into the placeholder of a
    // volume it opens; the sectors count into the header's total.
    int Write(const uint8_t* data, uint32_t length, uint64_t startSector, uint32_t sectors) override
    {
        m_image.AddSectorsStored(sectors);
        return m_image.WriteSpanning(data, length, &startSector);
    }

private:
    CImageFile& m_image;
};
