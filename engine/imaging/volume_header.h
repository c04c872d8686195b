// The 512-byte block that opens every volume file of an image set.
//
// Bytes 0 to 479 hold a NUL-terminated text of "@KEY:value" fields (numbers
// in hexadecimal): the marker, the time the set was begun, the split size,
// the volume's own path and index, the image-info text, and the totals of the
// whole set. Bytes 480 to 511 hold the SavedPartitionRecord of the partition
// the image was taken from, copied unchanged.
//
// Everything here works on plain values (paths, the time text, totals, the
// record), so the image-set code decides where they come from and where the
// parsed values go:
//
//   prefix  = BuildHeaderPrefix(marker, HeaderTimeText(now), splitSize)
//   totals  = BuildTotalsText(values)
//   block   = BuildVolumeHeader(prefix, path, index, infoText, totals, record)
//   reading = IsAcceptedHeaderMarker(block, marker), then ParseImageHeader
//
// The text always ends, NUL included, inside its 480 bytes: a too long volume
// path is cut from the left (no reader needs it), then the image-info text
// from the right, so the totals at its end are never lost under the record.
// Keys are found by their first occurrence, so no '@' from a path or an
// info text is ever stored ('@' becomes '-').
//
// Behind the totals a header may carry "PCK:" and eight hexadecimal digits:
// the checksum of the volume's payload (every byte behind the header block,
// the end record included), so that a byte changed on the medium is found
// when the volume is read back. Readers that do not know the key pass over
// it; a header without it is read without the check.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "engine/disk/partition_table.h"
#include "engine/shell/msg_string.h"

constexpr size_t kVolumeHeaderSize = 512;
// Where the record starts; the text and its NUL end before it.
constexpr size_t kHeaderRecordOffset = 480;
// The marker of a new set, and the one written when a set is opened again.
constexpr const char* kImageMarkerNew = "@Zantoz:BackupValue";
constexpr const char* kImageMarkerReopen = "@Zantoy:BackupValue";
// Bytes of a marker that a reader compares.
constexpr size_t kMarkerCompareLength = 6;
// The fill pattern that means "no sector was filled".
constexpr uint32_t kNoFillPattern = 0xE7E7E7E7;
// The start value of the payload checksum (CCrc32).
constexpr uint32_t kPayloadChecksumSeed = 0x55AA55AAu;

#pragma pack(push, 1)
// The partition an image was taken from (or a run works on). All fields are
// bytes, so the layout is the same on every host.
struct SavedPartitionRecord
{
    uint8_t partitionId;   // (table number & 63) << 2 | (slot - 1)
    uint8_t type;          // system id
    uint8_t bootFlag;
    uint8_t driveLetter;   // ASCII letter
    uint8_t reserved[12];  // zero
    PartitionEntry entry;  // the table entry as it stood
};
#pragma pack(pop)

static_assert(sizeof(SavedPartitionRecord) == 32, "the saved partition record is 32 bytes");
static_assert(sizeof(SavedPartitionRecord) == kVolumeHeaderSize - kHeaderRecordOffset,
              "the record fills the end of the header");

// The values of the totals text. The 64-bit values are stored as their high
// and low 32 bits.
struct VolumeTotals
{
    std::string title;             // the set's title; empty in this system
    uint32_t volumeCount = 0;      // @TF:
    uint64_t setTotal = 0;         // @FSH: @FSL: payload bytes of all volumes
    uint32_t firstSector = 0;      // @ISL: 0 = the whole disk was saved
    uint64_t lastSector = 0;       // @ILH: @ILL:
    uint64_t diskSize = 0;         // @HDH: @HDL: sectors of the source disk
    uint64_t blockStart = 0;       // @BLH: @BLL: first block written into this volume
    uint32_t fillPattern = kNoFillPattern;  // @WPT:
    uint64_t sectorsStored = 0;    // @AMH: @AML:
};

// What a header block holds, as ParseImageHeader reads it. A key that is
// missing reads 0.
struct ParsedVolumeHeader
{
    SavedPartitionRecord record{};
    std::string timeText;       // after "@TM:": when the set was begun
    std::string infoText;       // after "@II:" up to the next '@'
    std::string title;          // after "@AI:" up to the next '@' (without the key)
    std::string volumePath;     // after "@FN:" up to the next '@'
    uint32_t volumeIndex = 0;   // @FI: (decimal)
    uint32_t volumeCount = 0;   // @TF:
    uint64_t setTotal = 0;
    uint32_t splitSize = 0;     // @SpS:
    uint64_t lastSector = 0;
    uint64_t diskSize = 0;
    uint32_t firstSector = 0;
    uint32_t fillPattern = 0;
    uint64_t sectorsStored = 0;
    uint64_t blockStart = 0;
    // Sectors of the saved area: last sector - first sector + 1.
    uint32_t extentLength = 0;
    // The checksum of the volume's payload, when the header carries one.
    bool hasPayloadChecksum = false;
    uint32_t payloadChecksum = 0;
};

// Results of the functions below.
constexpr int kHeaderOk = 0;
// The fixed fields alone (prefix, totals) leave no room in the 480 bytes.
constexpr int kHeaderTextTooLong = 1;
// The catalogue's totals text did not take the values, or does not read back.
constexpr int kHeaderBadTotalsText = 2;
// A parsed header's saved area ends before it begins, or beyond 32 bits.
constexpr int kHeaderBadExtent = 3;
// RewriteVolumeHeaders: no volume given, a volume could not be opened or is
// not a regular file, is shorter than its header block, could not be read,
// or its header could not be written and made safe.
constexpr int kHeaderNoVolumes = 4;
constexpr int kHeaderOpenFailed = 5;
constexpr int kHeaderVolumeTooShort = 6;
constexpr int kHeaderReadFailed = 7;
constexpr int kHeaderWriteFailed = 8;

// The C library's ctime text of `when` (local time) without its line end:
// 24 characters such as "Tue Mar  4 09:05:07 2008".
std::string HeaderTimeText(std::time_t when);

// marker + "@TM:" + time + "@SpS:" + split size (upper-case hexadecimal
// without leading zeros) + "@".
std::string BuildHeaderPrefix(std::string_view marker, std::string_view timeText, uint32_t splitSize);

// The totals text through the catalogue's message for it: the title, then
// "@TF:" and the keys up to "@AML:" and a closing '@'. The result is checked
// by reading its keys back; kHeaderBadTotalsText when they do not match.
int BuildTotalsText(const VolumeTotals& totals, std::string& text);

// A path or info text as it is stored in a header: '@' becomes '-' (it would
// start a key), and so does a NUL (it would end the text).
std::string StoredHeaderText(std::string_view text);

// Builds the header block: zero, the text
// prefix + "@FN:" + path + "@FI:" + index + "@II:" + infoText + "@AI:" + totals,
// with a payload checksum (when given) "PCK:" + eight hex digits + "@" behind
// it, its NUL, and the record at byte 480. Path and info text are shortened
// where the text would not end before byte 480 (see above).
// kHeaderTextTooLong when prefix, totals and checksum alone leave no room;
// the block is then all zero.
int BuildVolumeHeader(std::string_view prefix, std::string_view volumePath, unsigned volumeIndex,
                      std::string_view infoText, std::string_view totalsText,
                      const SavedPartitionRecord& record, uint8_t (&block)[kVolumeHeaderSize],
                      const uint32_t* payloadChecksum = nullptr);

// Builds the header block and writes it at the descriptor's current position
// (the caller has positioned it at 0). kHeaderWriteFailed when not all 512
// bytes were written (errno is kept for the caller).
int WriteVolumeHeader(int fd, std::string_view prefix, std::string_view volumePath, unsigned volumeIndex,
                      std::string_view infoText, std::string_view totalsText,
                      const SavedPartitionRecord& record);

// Whether a block read from a volume carries a header of `marker`'s kind: its
// first six bytes are the marker's and its seventh is not above 'z' (so the
// markers of new and reopened sets are both accepted). `length` is the bytes
// available in `block`.
bool IsAcceptedHeaderMarker(const uint8_t* block, size_t length, std::string_view marker);

// Reads a header block into `header`. Only a copy of the block ending in a
// NUL behind byte 511 is searched, so a block without a NUL is read safely.
// Each value is the hexadecimal number behind the first occurrence of its key
// (read into 64 bits and kept to 32). kHeaderBadExtent when the last sector is
// below the first or above 32 bits: such an image is refused as bad; the
// values are filled all the same.
int ParseImageHeader(const uint8_t (&block)[kVolumeHeaderSize], ParsedVolumeHeader& header);

// The placeholder block that stands at the start of a volume while the set
// is written: the set position at the volume's start in bytes 0-7 and the
// first sector written into it in bytes 8-15, each as its high 32 bits, then
// its low 32 bits (little-endian each); the rest zero.
void BuildVolumePlaceholder(uint64_t startPosition, uint64_t startSector,
                            uint8_t (&block)[kVolumeHeaderSize]);
void ParseVolumePlaceholder(const uint8_t* block, uint64_t& startPosition, uint64_t& startSector);

// The values every header of a finished set shares.
struct HeaderSetValues
{
    std::string prefix;      // BuildHeaderPrefix of the set
    std::string infoText;    // the image-info text
    std::string title;       // empty in this system
    uint32_t firstSector = 0;
    uint64_t lastSector = 0;
    uint64_t diskSize = 0;
    uint32_t fillPattern = kNoFillPattern;
    uint64_t sectorsStored = 0;
    SavedPartitionRecord record{};
    // The payload checksum of each volume (index 0 first); empty: the
    // headers carry none.
    std::vector<uint32_t> payloadChecksums;
};

// Replaces the placeholder of every volume of a finished set by its header.
// `volumePaths` are the set's volumes in order (index 0 first); each must
// exist. First every volume is opened and measured (the set total is the sum
// of their lengths - 512) and nothing is written when one fails; then each
// volume's data is made safe, its header written at byte 0 with the block
// start taken from its placeholder (or from the header it has already), and
// made safe in turn. 0 when every header is written; otherwise one of the
// kHeader... results, with `errorText` (when given) set to the catalogue
// message naming the volume and the error. `setTotal` (when given) receives
// the set total.
int RewriteVolumeHeaders(const std::vector<std::string>& volumePaths, const HeaderSetValues& set,
                         CMsgString* errorText = nullptr, uint64_t* setTotal = nullptr);
