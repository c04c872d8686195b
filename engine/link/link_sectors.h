// The partner's disks through the sector path, and the sector server that
// answers the partner's requests.
//
// Requesting side: a disk of the partner (drive 0x90 + n, access types 16
// and 64) is read and written through CHardDisk::ReadSectorsChecked like a
// local one. The first request of a run sends a sector request (a
// LinkPacketHeader of type 0x20: first sector, the partner's drive, the
// sectors of the run, the direction and the sectors per block); every
// request then moves its sectors as one block stream in header mode
// (packed blocks behind LinkBlockHeaders). After the last block the partner
// sends the checksum of the run; the requester answers 0x78 when it matches
// its own, else 0xD2, and the request fails.
//
// Serving side: a request is checked before anything of it is used. Only a
// present local disk (0x80..0x8F in the disk table), a range inside its
// total and a usable direction and block length are accepted; anything else
// is answered 0xC3 and the server goes on with the next request. Writes go
// through the local sector path, so its write guards apply.
//
// Both sides move each request's sectors in the same blocks: the requester
// tells the server its sectors per block, and both use buffers of the same
// size (the block size of a stream follows from the buffer size).
//
// Main thread only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/disk/hard_disk.h"
#include "engine/link/link_packet.h"
#include "engine/link/link_state.h"
#include "engine/shell/count64.h"

// The partner's drive chosen for this run (0x80 + n of the partner, 0xA0
// its image); kNoPartnerDrive when none was chosen.
constexpr uint8_t kNoPartnerDrive = 0xFF;
extern uint8_t g_linkPartnerDrive;

// Set when the partner wrote one of this computer's disks.
extern bool g_diskWrittenOverLink;

// The ops of a sector request.
constexpr uint8_t kSectorOpRead = 0;
constexpr uint8_t kSectorOpWrite = 1;
constexpr uint8_t kSectorOpImageCreated = 170;
constexpr uint8_t kSectorOpPartitionRecord = 171;

// The buffer size both sides give the block stream of a request.
constexpr uint16_t kLinkSectorBufferSize = 0x9000;
// The time-out a run's stream is made with.
constexpr uint32_t kLinkSectorTimeoutMs = 95001;
// The time-out of the run checksum on either side.
constexpr uint32_t kLinkRunChecksumTimeoutMs = 100000;
// The checksum value of a run that ended at an end mark.
constexpr uint32_t kRunChecksumEndMark = 0xFFFFFFFEu;

// What the ops 170 and 171 carry besides the sector.
struct SectorRequestExtra
{
    uint32_t islValue = 0;                    // op 170: value B
    const uint8_t* partitionRecord = nullptr;  // op 171: the 32-byte record
};

// The request header of op for the run of disk at sector (see the top of
// this file); sectorsPerBlock goes into value B with flags bit 7 for
// type 0x20.
LinkPacketHeader BuildSectorRequest(const CHardDisk& disk, uint8_t op, const CCount64& sector,
                                    uint32_t sectorsPerBlock, const SectorRequestExtra* extra = nullptr);

// Seeds the disk's run checksum with 0x55AA55AA and sends the request
// (SendRecord). 0 = sent and accepted.
int SendSectorRequest(CLptLinkState& link, CHardDisk& disk, uint8_t op, const CCount64& sector,
                      uint32_t sectorsPerBlock, const SectorRequestExtra* extra = nullptr);

// The requesting side's path (mode 0 read, 1 write): 0 done, 1 failed.
int TransferViaLink(CHardDisk& disk, int mode, CCount64& sector, uint16_t count, uint8_t* buffer, uint32_t flags);

// The end of a run: over the link (the disk serves the partner's request)
// the run's checksum goes to the partner and its answer byte comes back;
// otherwise the run state is released and 120 is returned.
uint8_t EndTransferViaLink(CHardDisk& disk, bool write);

// ---- Serving side ------------------------------------------------------------

enum class SectorRequestVerdict
{
    kAccepted,
    kNoDisk,       // not a present local disk of the table
    kOutOfRange,   // the run does not lie inside the disk
    kMalformed,    // direction, block length or sector numbers unusable
};

// Checks a request from the cable against the local disk table; on
// acceptance *sectorsPerBlock is the run's block length (1..128).
SectorRequestVerdict CheckSectorRequest(const LinkPacketHeader& header, uint32_t* sectorsPerBlock);

// Results of ServeSectorRequest.
constexpr int kRequestServed = 0;
constexpr int kRequestRefused = 1;   // answered 0xC3; nothing was moved

// One request of the partner: checked, answered (0x69 or 0xC3) and, when
// accepted, carried out by TransferSectorsOverLink.
int ServeSectorRequest(CLptLinkState& link, const LinkPacketHeader& header);

// Carries out an accepted request on the source disk object: the run's
// blocks, then the checksum exchange (CHardDisk::EndTransfer). Returns
// false (the effect is the transfer); a failed block ends the engine (exit
// 22, message 773) through LinkExit. A request that does not pass
// CheckSectorRequest is not touched.
bool TransferSectorsOverLink(CLptLinkState& link, const LinkPacketHeader& header);

// Installs the link paths into g_diskPathHooks (linkSectorIo,
// linkEndTransfer, setLinkFlags).
void InstallLinkSectorPaths();
