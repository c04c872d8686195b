// The partner's disks through the sector path, and the sector server.
#include "engine/link/link_sectors.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "engine/disk/disk_table.h"
#include "engine/link/link_transfer.h"
#include "engine/link/port_access.h"
#include "engine/shell/console_window.h"
#include "engine/shell/exit_program.h"
#include "engine/shell/logs.h"
#include "engine/shell/messages.h"
#include "engine/shell/msg_string.h"
#include "engine/shell/msg_token.h"
#include "engine/shell/text_view.h"

// Goes into every request that BuildSectorRequest makes for a plain read or write; TransferViaLink
// refuses to open a run while it is kNoPartnerDrive.
uint8_t g_linkPartnerDrive = kNoPartnerDrive;
// Raised by TransferSectorsOverLink before the first block of a write run moves, so it is set even
// when that run fails later.
bool g_diskWrittenOverLink = false;

namespace
{

constexpr size_t kSectorBytes = 512;
constexpr uint8_t kFirstLocalDrive = 0x80;
// CheckSectorRequest compares the full 32-bit drive field with these bounds before it narrows it
// to a byte; 0x180 would otherwise pass for 0x80.
constexpr uint8_t kLastLocalDrive = 0x8F;
constexpr uint8_t kAnswerNoLinkRun = 120;  // 'x'
// The tag of the server's own sector requests.
constexpr uint8_t kTagServe = 1;
constexpr unsigned kMaxSectorsPerBlock = kMaxSectorsPerRequest;

// What the link keeps of a disk's run.
class CSectorLinkRun final : public CDiskLinkRun
{
public:
    // Requesting side: a run is open on the cable.
    bool active = false;
    // The run left its step (a failed block, a request that does not
    // continue it): its further requests fail without touching the cable.
    bool broken = false;
    // The direction the run was opened with; a request of the other direction is out of step.
    bool write = false;
    uint64_t next = 0;          // the sector the next request must start at
    uint32_t done = 0;          // sectors moved in this run
    // The length of each request but the last, which may be shorter.
    uint32_t sectorsPerBlock = 0;
    // The sectors of the whole run; runLength - done is what is still to come.
    uint32_t runLength = 0;
    // Serving side: EndTransfer sends the checksum to the partner.
    bool serving = false;
};

// The disk owns the run object. The cast gives null both for an empty pointer and for a run of
// another type, and either is replaced by a fresh one. The reference holds only until LinkRun() is
// reset or replaced.
CSectorLinkRun& RunOf(CHardDisk& disk)
{
    auto* run = dynamic_cast<CSectorLinkRun*>(disk.LinkRun().get());
    if (run == nullptr) {
        disk.LinkRun() = std::make_unique<CSectorLinkRun>();
        run = static_cast<CSectorLinkRun*>(disk.LinkRun().get());
    }
    return *run;
}

// The two block buffers of a request's stream, the same size on both sides.
struct LinkSectorBuffers
{
    std::vector<uint8_t> first;
    std::vector<uint8_t> second;
};

// The buffers are static and shared by every stream, so two streams must not run at the same time.
// They are allocated at the first call and keep their size from then on.
BlockRefEx StreamBuffers()
{
    static LinkSectorBuffers buffers;
    if (buffers.first.empty()) {
        buffers.first.assign(kLinkSectorBufferSize, 0);
        buffers.second.assign(kLinkSectorBufferSize, 0);
    }
    return BlockRefEx(kLinkSectorBufferSize, buffers.first.data(), buffers.second.data());
}

// Writes the lowest byte first whatever the byte order of the machine: 0x12345678 becomes 78 56 34
// 12. LoadU32 is its counterpart on the other end of the cable.
void StoreU32(uint8_t* bytes, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        bytes[i] = uint8_t(value >> (8 * i));
}

uint32_t LoadU32(const uint8_t* bytes)
{
    // Each byte is widened before its shift; as a plain int, a top byte of 0x80 or more would be
    // shifted into the sign bit.
    return uint32_t(bytes[0]) | (uint32_t(bytes[1]) << 8) | (uint32_t(bytes[2]) << 16) | (uint32_t(bytes[3]) << 24);
}

// Picks the checksum that counts for the current run. Whoever sets, updates or sends the run's
// value goes through here, so that all of them mean the same object.
CCrc32& ChecksumOf(CHardDisk& disk)
{
    return disk.ActiveChecksum() != nullptr ? *disk.ActiveChecksum() : disk.RunChecksum();
}

std::string Text(unsigned message)
{
    CMsgString text;
    text.Format(MsgToken(message));
    return text.Str();
}

uint8_t DriveOf(const CHardDisk& disk)
{
    // With no entry selected the result is kFreeEntryDrive, so the messages and BeginTransfer
    // still get a defined number.
    const DiskTableEntry* entry = disk.SelectedEntry();
    return entry != nullptr ? entry->driveNumber : kFreeEntryDrive;
}

// One stream of a request's sectors in header mode. send: the bytes of
// data go out; otherwise the bytes that came are in g_linkMemFile. Returns
// Run's result.
uint8_t MoveBlocks(CLptLinkState& link, bool send, uint8_t runFlags, const CCount64& position, const uint8_t* data,
                   size_t bytes, CHardDisk* diskContext)
{
    CLinkTransfer transfer;
    transfer.Init(link, send ? 1u : 0u, kLinkEndpointMemFile, false, nullptr, StreamBuffers(), kLinkSectorTimeoutMs,
                  diskContext, true);
    transfer.headerMode = 1;
    // On the receiving side position0 is compared with the asked position after Run, so it has to
    // start out equal to it.
    transfer.position0 = position;
    transfer.position1 = position;
    if (send) {
        if (bytes != 0)
            g_linkMemFile.Write(data, bytes);
        // Run takes the data from the start of the memory file, and the write has moved the file
        // position behind it.
        g_linkMemFile.SeekToBegin();
    }
    const uint8_t result = transfer.Run(runFlags, 0, bytes);
    if (!send && (result & kLinkRunEndMark) == 0 && transfer.position0.Value() != position.Value()) {
        // The blocks that came belong to other sectors than the ones asked for.
        return uint8_t(result | kLinkFlagShortTimeout);
    }
    return result;
}

void ReportOutOfStep(uint8_t drive, const CCount64& sector, uint16_t count)
{
    PrintError(g_mainView, MsgToken(kMsgLinkRunOutOfStep), unsigned(drive), sector.Low(), unsigned(count));
}

// The end of a run on the requesting side: the partner's checksum is
// compared with ours and answered. True when they agree.
bool CloseRequestedRun(CLptLinkState& link, CHardDisk& disk)
{
    // Zeroed because a short or missing reply is still decoded and printed below.
    uint8_t bytes[4] = {};
    uint8_t status = 0;
    const uint16_t got =
        LinkReceiveBytes(link, 0, bytes, uint16_t(sizeof bytes), kLinkRunChecksumTimeoutMs, &status, false);
    const uint32_t theirs = LoadU32(bytes);
    const uint32_t ours = ChecksumOf(disk).Value();
    // The end mark counts as agreement whatever our own value is: after an early end the sums do
    // not cover the planned run. Otherwise all four bytes must have come and the values must be
    // equal.
    const bool agree = got == sizeof bytes && (theirs == ours || theirs == kRunChecksumEndMark);
    // The answer goes out in either case, since the partner waits for it in EndTransferViaLink.
    SendAnswerByte(link, agree ? kAnswerDone : kAnswerCrcError, 0);
    if (!agree)
        PrintError(g_mainView, MsgToken(kMsgLinkRunChecksumMismatch), unsigned(DriveOf(disk)), theirs, ours);
    return agree;
}

}  // namespace

// ---- Requesting side ---------------------------------------------------------

LinkPacketHeader BuildSectorRequest(const CHardDisk& disk, uint8_t op, const CCount64& sector,
                                    uint32_t sectorsPerBlock, const SectorRequestExtra* extra)
{
    LinkPacketHeader header;
    // The general packet fields are reused here: the payload length carries the first sector and
    // the payload checksum the drive. Only the low 32 bits of the sector travel.
    header.payloadLength = sector.Low();
    header.payloadCrc = g_linkPartnerDrive;
    header.type = kPacketSectorRequest;
    header.totalLength = disk.RunLength();
    // Ops 170 and 171 are above zero too, so they carry the write direction as well.
    header.flags = op > 0 ? kRequestWrite : kRequestRead;
    if (op == kSectorOpImageCreated) {
        header.type = kPacketImageCreated;
        header.valueB = extra != nullptr ? extra->islValue : 0;
    } else if (op == kSectorOpPartitionRecord) {
        header.type = kPacketPartitionRecord;
        if (extra != nullptr && extra->partitionRecord != nullptr) {
            const uint8_t* record = extra->partitionRecord;
            // The words at offsets 0, 16, 20, 24 and 28 of the record replace the sector, drive
            // and length set above; without a record those stay.
            header.payloadLength = LoadU32(record);
            header.payloadCrc = LoadU32(record + 16);
            header.totalLength = LoadU32(record + 20);
            header.valueA = LoadU32(record + 24);
            header.valueB = LoadU32(record + 28);
        }
    } else {
        // The flag says that value B holds the block length; CheckSectorRequest turns a request
        // without it away.
        header.flags = uint8_t(header.flags | kRequestBlockLength);
        header.valueB = sectorsPerBlock;
    }
    return header;
}

int SendSectorRequest(CLptLinkState& link, CHardDisk& disk, uint8_t op, const CCount64& sector,
                      uint32_t sectorsPerBlock, const SectorRequestExtra* extra)
{
    // The server starts its sum from the same seed; with different starting values the sums at the
    // end of the run would not match.
    disk.RunChecksum().Init(kRunChecksumSeed);
    LinkPacketHeader header = BuildSectorRequest(disk, op, sector, sectorsPerBlock, extra);
    return SendRecord(link, header) == kRecordSent ? 0 : 1;
}

// Moves one request of a run. The first one sends the sector request, the following ones must
// continue it without a gap, and the one that brings the count of blocks left to zero exchanges
// the checksum. A run of 300 sectors asked for in 128s takes three calls: 128, 128 and 44.
int TransferViaLink(CHardDisk& disk, int mode, CCount64& sector, uint16_t count, uint8_t* buffer, uint32_t flags)
{
    (void)flags;
    CLptLinkState& link = g_lptLink;
    CSectorLinkRun& run = RunOf(disk);
    const bool write = mode == 1;
    // The marker sits in the high half of the sector number, so such a request names no sector; it
    // only closes the run.
    const bool endMark = sector.High() == kRunEndMarker;
    const uint8_t drive = DriveOf(disk);
    // left is a reference into the disk, so changing it here moves the disk's own counter; planned
    // is a copy.
    uint32_t& left = write ? disk.WriteBlocksLeft() : disk.ReadBlocksLeft();
    uint32_t planned = write ? disk.WriteBlocksPlanned() : disk.ReadBlocksPlanned();
    if (count == 0)
        return 0;

    if (endMark) {
        // The request that closes a run goes out only while one is open on
        // the cable; after a whole run nothing is left to close.
        if (!run.active || run.broken || run.write != write || planned == 0 || left == 0) {
            // The block it was given is taken all the same.
            left = 0;
            return 0;
        }
    } else {
        if (planned == 0 || left == 0) {
            // A request outside a run is a run of its own.
            disk.BeginTransfer(count, write, uint32_t(count) * kSectorBytes, 0, drive);
            // The copy taken above is out of date after BeginTransfer, which was given a run of
            // exactly one block.
            planned = 1;
        }
        // Nothing of the run has moved yet, so this request opens it on the cable.
        if (left == planned) {
            if (g_linkPartnerDrive == kNoPartnerDrive) {
                const std::string text = Text(kMsgInvalidDiskType);
                PrintError(g_mainView, "%s\n", text);
                LinkExit(kExitDiskFunction, text);
                return 1;
            }
            // The run's blocks are the requests of its caller: all of the
            // first request's length but the last.
            const uint32_t length = disk.RunLength();
            // Rounds up, in 64 bits so that the sum cannot overflow: 300 sectors in 128s give 427
            // / 128 = 3 blocks.
            const uint32_t blocks = uint32_t((uint64_t(length) + count - 1) / count);
            // A single-block run must be asked for at its exact length. The block count alone
            // would let 128 sectors pass for a run of 100, since both give one block.
            if (length == 0 || (planned == 1 ? count != length : blocks != planned)) {
                ReportOutOfStep(drive, sector, count);
                run.active = false;
                return 1;
            }
            // Assigned in place, so the reference stays valid while done and broken of an earlier
            // run are cleared. active follows only once the partner has accepted the request.
            run = CSectorLinkRun();
            if (SendSectorRequest(link, disk, write ? kSectorOpWrite : kSectorOpRead, sector, count) != 0) {
                PrintError(g_mainView, "%s\n", Text(kMsgLptSectorInitError));
                return 1;
            }
            run.active = true;
            run.write = write;
            run.next = sector.Value();
            run.sectorsPerBlock = count;
            run.runLength = length;
        }
        // The last block is cut to the rest: with 256 of 300 sectors done, 44 are expected.
        // Without an open run the value is 0, which no request reaching this point can match.
        const uint32_t expected = run.active ? std::min(run.sectorsPerBlock, run.runLength - run.done) : 0;
        if (!run.active || run.broken || run.write != write || sector.Value() != run.next || count != expected) {
            ReportOutOfStep(drive, sector, count);
            run.broken = run.active;
            return 1;
        }
    }

    const size_t bytes = size_t(count) * kSectorBytes;
    // Taken before left is counted down, the same order as in TransferSectorsOverLink, so both
    // ends ask at the same point of the run.
    const uint8_t runFlags = disk.TransferFlagsForBlock(write);
    uint8_t result = MoveBlocks(link, write, runFlags, sector, buffer, bytes, nullptr);
    if (!write && (result & kLinkRunEndMark) == 0 && result == 0) {
        const std::vector<uint8_t>& got = g_linkMemFile.Bytes();
        // The caller's buffer is filled only by a stream of exactly the asked length; a shorter or
        // longer one becomes a time-out error and leaves the buffer as it was.
        if (got.size() != bytes)
            result = kLinkFlagShortTimeout;
        else
            std::memcpy(buffer, got.data(), bytes);
    }
    if (left != 0)
        --left;
    if ((result & kLinkRunEndMark) != 0) {
        // The run ended early (the partner met its end, or this end mark
        // closed it): the checksum says so on both sides.
        left = 0;
        ChecksumOf(disk).Set(kRunChecksumEndMark);
        // With the mark removed, any bits that remain are real errors and are handled as such
        // below.
        result = uint8_t(result & ~kLinkRunEndMark);
    } else if (!endMark) {
        // Only sectors that moved without error are summed, in the order of the run, as the server
        // does on its side.
        if (result == 0)
            ChecksumOf(disk).Update(buffer, bytes);
        run.done += count;
        run.next += count;
    }

    if (result == 0 && left == 0) {
        // Cleared before the exchange, so a checksum mismatch fails this request without marking
        // the finished run as broken.
        run.active = false;
        if (!CloseRequestedRun(link, disk))
            result = kLinkFlagShortTimeout;
    }
    if (result != 0) {
        // A failure in the middle of a run blocks its further requests, because the two ends no
        // longer agree on the next block.
        run.broken = run.active;
        const std::string text = Text(kMsgLptSectorTransferError);
        PrintError(g_mainView, "%s\n", text);
        LogLine(0, "#Int13_LptRead", text);
        return 1;
    }
    return 0;
}

uint8_t EndTransferViaLink(CHardDisk& disk, bool write)
{
    (void)write;
    // Called at the end of a run on both sides. Only a run marked as serving sends its checksum;
    // otherwise the run state is released and nothing goes over the cable.
    auto* run = dynamic_cast<CSectorLinkRun*>(disk.LinkRun().get());
    if (run == nullptr || !run->serving) {
        disk.LinkRun().reset();
        return kAnswerNoLinkRun;
    }
    // Cleared before the exchange, so a second call releases the run instead of sending the
    // checksum again.
    run->serving = false;
    CLptLinkState& link = g_lptLink;
    uint8_t bytes[4];
    StoreU32(bytes, ChecksumOf(disk).Value());
    uint8_t status = 0;
    if (LinkSendBytes(link, 0, bytes, uint16_t(sizeof bytes), kLinkRunChecksumTimeoutMs, &status) != sizeof bytes)
        return 0;
    // Gives 0 when no valid answer came, the same value as for a checksum that could not be sent.
    return ReceiveAnswerByte(link, 0, 0);
}

// ---- Serving side ------------------------------------------------------------

SectorRequestVerdict CheckSectorRequest(const LinkPacketHeader& header, uint32_t* sectorsPerBlock)
{
    if (header.type != kPacketSectorRequest)
        return SectorRequestVerdict::kMalformed;
    const uint32_t drive = header.payloadCrc;
    if (drive < kFirstLocalDrive || drive > kLastLocalDrive)
        return SectorRequestVerdict::kNoDisk;
    const unsigned index = g_diskTable.IndexOf(uint8_t(drive));
    // IndexOf counts from 1 and uses 0 for a drive that is not in the table, while EntryAt counts
    // from 0.
    const DiskTableEntry* entry = index != 0 ? g_diskTable.EntryAt(index - 1) : nullptr;
    if (entry == nullptr || entry->present == 0 || entry->driveNumber != drive ||
        (entry->accessFlags & kAccessHandle) == 0)
        return SectorRequestVerdict::kNoDisk;
    const uint8_t direction = uint8_t(header.flags & kRequestDirectionMask);
    if ((direction != kRequestRead && direction != kRequestWrite) || (header.flags & kRequestBlockLength) == 0 ||
        header.valueB == 0 || header.valueB > kMaxSectorsPerBlock || header.totalLength == 0)
        return SectorRequestVerdict::kMalformed;
    // A disk that cannot be served counts as having no sectors, so it ends up as out of range.
    const uint64_t total = g_diskTable.IsServable(entry) ? g_diskTable.TrueSectors(entry) : 0;
    // Summed in 64 bits: first sector 0xFFFFFFFF with length 2 would wrap to 1 in 32 bits and seem
    // to lie inside the disk.
    const uint64_t end = uint64_t(header.payloadLength) + header.totalLength;
    if (total == 0 || end > total)
        return SectorRequestVerdict::kOutOfRange;
    if (sectorsPerBlock != nullptr)
        *sectorsPerBlock = header.valueB;
    return SectorRequestVerdict::kAccepted;
}

// Sends one answer byte before any sector moves. A refusal leaves the disk alone, and the partner
// then sees its request as not accepted.
int ServeSectorRequest(CLptLinkState& link, const LinkPacketHeader& header)
{
    // The disk objects (and with them the scanned disk table) are made at
    // the first request.
    AllocDriveObjects();
    uint32_t perBlock = 0;
    SectorRequestVerdict verdict = CheckSectorRequest(header, &perBlock);
    // The table can know a disk although no disk object exists to read it with.
    if (verdict == SectorRequestVerdict::kAccepted && g_sourceDisk == nullptr)
        verdict = SectorRequestVerdict::kNoDisk;
    switch (verdict) {
    case SectorRequestVerdict::kAccepted:
        break;
    case SectorRequestVerdict::kNoDisk:
        // The drive field may hold any 32-bit value here, so only its low byte is printed.
        PrintError(g_mainView, MsgToken(kMsgSectorRequestNoDisk), unsigned(header.payloadCrc & 0xFF));
        break;
    case SectorRequestVerdict::kOutOfRange: {
        const unsigned index = g_diskTable.IndexOf(uint8_t(header.payloadCrc));
        const DiskTableEntry* entry = index != 0 ? g_diskTable.EntryAt(index - 1) : nullptr;
        const uint32_t total = entry != nullptr ? entry->totalSectors : 0;
        PrintError(g_mainView, MsgToken(kMsgSectorRequestOutOfRange), uint32_t(header.totalLength),
                   uint32_t(header.payloadLength), unsigned(header.payloadCrc), total);
        break;
    }
    case SectorRequestVerdict::kMalformed:
        PrintError(g_mainView, MsgToken(kMsgSectorRequestMalformed), unsigned(header.flags), uint32_t(header.valueB));
        break;
    }
    if (verdict != SectorRequestVerdict::kAccepted) {
        SendAnswerByte(link, kAnswerWriteError, 0);
        return kRequestRefused;
    }
    // SendAnswerByte returns true on failure; without the answer the partner does not start its
    // blocks, so none are moved here.
    if (SendAnswerByte(link, kAnswerAccepted, 0))
        return kRequestRefused;
    g_sourceDisk->RunChecksum().Init(kRunChecksumSeed);
    TransferSectorsOverLink(link, header);
    return kRequestServed;
}

bool TransferSectorsOverLink(CLptLinkState& link, const LinkPacketHeader& header)
{
    uint32_t perBlock = 0;
    // The request is tested again because this function can be called without ServeSectorRequest,
    // and perBlock is needed in any case.
    if (g_sourceDisk == nullptr || CheckSectorRequest(header, &perBlock) != SectorRequestVerdict::kAccepted)
        return false;
    CHardDisk& disk = *g_sourceDisk;
    const uint8_t drive = uint8_t(header.payloadCrc);
    const bool write = (header.flags & kRequestDirectionMask) == kRequestWrite;
    const uint32_t first = header.payloadLength;
    const uint32_t length = header.totalLength;
    if (write) {
        disk.WritePosition().Assign(first);
        g_diskWrittenOverLink = true;
    } else {
        disk.ReadPosition().Assign(first);
    }

    disk.SelectDisk(drive);
    disk.BeginTransfer(length, write, perBlock * uint32_t(kSectorBytes), 0, drive);
    // The run is summed here and written over the disk's checksum at the end, whatever the block
    // routines have done to that one meanwhile.
    CCrc32 local(kRunChecksumSeed);
    // A block that could not be read or written here keeps the checksum
    // from matching, so the partner never takes the run as good.
    bool failed = false;
    uint32_t done = 0;
    std::vector<uint8_t> data(size_t(perBlock) * kSectorBytes);
    uint32_t& left = write ? disk.WriteBlocksLeft() : disk.ReadBlocksLeft();
    while (left != 0 && done < length) {
        // The same division as on the requesting side: 300 sectors in 128s give 128, 128 and 44.
        const uint32_t count = std::min(perBlock, length - done);
        const size_t bytes = size_t(count) * kSectorBytes;
        CCount64 at(uint64_t(first) + done);
        const uint8_t runFlags = disk.TransferFlagsForBlock(write);
        // The length field has 16 bits, so a block of 65536 bytes is entered as 65535; the number
        // of sectors is passed separately.
        const BlockRefEx ref(uint16_t(std::min<size_t>(bytes, 0xFFFF)), data.data(), nullptr);
        uint8_t result = 0;
        if (!write) {
            // The call gets a copy to work on, since the block header still needs the sector the
            // block starts at.
            CCount64 readAt = at;
            if (disk.ReadSectorsChecked(kTagServe, false, &readAt, uint16_t(count), ref, 0) != kSectorsDone) {
                failed = true;
                // A block that cannot be read is still sent, filled with zeros, so that both ends
                // stay in step; the altered checksum tells the partner at the end.
                std::memset(data.data(), 0, bytes);
            } else {
                local.Update(data.data(), bytes);
            }
            result = MoveBlocks(link, true, runFlags, at, data.data(), bytes, &disk);
        } else {
            result = MoveBlocks(link, false, runFlags, at, nullptr, bytes, nullptr);
            const std::vector<uint8_t>& got = g_linkMemFile.Bytes();
            if (result == 0) {
                if (got.size() != bytes) {
                    result = kLinkFlagShortTimeout;
                } else {
                    std::memcpy(data.data(), got.data(), bytes);
                    local.Update(data.data(), bytes);
                    CCount64 writeAt = at;
                    // After the first failed write nothing more is written, but the remaining
                    // blocks are still received and summed to keep the cable in step.
                    if (!failed &&
                        disk.ReadSectorsChecked(kTagServe, true, &writeAt, uint16_t(count), ref, 0) != kSectorsDone) {
                        PrintError(g_mainView, MsgToken(kMsgSectorRequestWriteFailed), unsigned(drive), at.Low());
                        failed = true;
                    }
                }
            }
        }
        --left;
        if ((result & kLinkRunEndMark) != 0) {
            local.Set(kRunChecksumEndMark);
            failed = false;
            break;
        }
        // An error on the cable itself cannot be carried to the end of the run: the two ends are
        // out of step, so no checksum exchange is tried.
        if (result != 0) {
            const std::string text = Text(kMsgLptTransferError);
            PrintError(g_mainView, "%s\n", text);
            LinkExit(kExitLinkSectorTransfer, text);
            disk.LinkRun().reset();
            return false;
        }
        done += count;
    }
    if (failed) {
        // Flipping bit 0 is enough to make the sums differ. A sum of 0xFFFFFFFF would become
        // 0xFFFFFFFE, the end mark that the partner accepts, so bit 1 is flipped too and
        // 0xFFFFFFFC goes out.
        uint32_t poisoned = local.Value() ^ 1u;
        if (poisoned == kRunChecksumEndMark)
            poisoned ^= 2u;
        local.Set(poisoned);
    }
    ChecksumOf(disk).Set(local.Value());
    // Must be set before EndTransfer: EndTransferViaLink sends the checksum only for a serving
    // run, and the partner is waiting for it.
    RunOf(disk).serving = true;
    disk.EndTransfer(write);
    return false;
}

void InstallLinkSectorPaths()
{
    // All three hooks work on the global g_lptLink or on functions that do, so the disk code needs
    // no link object of its own.
    g_diskPathHooks.linkSectorIo = [](CHardDisk& disk, int mode, CCount64& sector, uint16_t count, uint8_t* buffer,
                                      uint32_t flags) { return TransferViaLink(disk, mode, sector, count, buffer, flags); };
    g_diskPathHooks.linkEndTransfer = [](CHardDisk& disk, bool write) { return EndTransferViaLink(disk, write); };
    g_diskPathHooks.setLinkFlags = [](uint8_t bits) { SetLinkFlags(g_lptLink, bits); };
}
