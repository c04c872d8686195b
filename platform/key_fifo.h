// The engine's key FIFO "@KEYS.<pid>" in the work folder, through which the
// front-end posts keys (its cancel key) to a running engine.
//
// The engine (reader) creates it mode 0600 and keeps a writer of its own open,
// so the FIFO never reads as end-of-file when a poster closes. Each key is one
// 8-byte record: the message (0x0100 key down, 0x0101 key up) and the
// virtual-key code, both 32-bit little-endian. Only whole records are taken;
// a record cut short stays buffered until the rest arrives.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace platform
{

constexpr uint32_t kKeyMessageDown = 0x0100;
constexpr uint32_t kKeyMessageUp = 0x0101;

#pragma pack(push, 1)
struct KeyFifoRecord
{
    uint32_t message = 0;
    uint32_t virtualKey = 0;
};
#pragma pack(pop)
static_assert(sizeof(KeyFifoRecord) == 8, "a key record is 8 bytes on the wire");

constexpr size_t kKeyFifoRecordSize = sizeof(KeyFifoRecord);

// The record as its 8 wire bytes (little-endian), and back.
void EncodeKeyRecord(const KeyFifoRecord& record, uint8_t (&bytes)[kKeyFifoRecordSize]);
KeyFifoRecord DecodeKeyRecord(const uint8_t* bytes);

// workFolder + "@KEYS." + pid; a '/' is put between when workFolder lacks it.
std::string KeyFifoPath(const std::string& workFolder, pid_t pid);

class CKeyFifo
{
public:
    CKeyFifo() = default;
    // Closes and removes the FIFO.
    ~CKeyFifo();
    CKeyFifo(const CKeyFifo&) = delete;
    CKeyFifo& operator=(const CKeyFifo&) = delete;

    // Makes "@KEYS.<our pid>" in workFolder and opens it for reading. A FIFO
    // left there by an earlier process of ours with the same pid is taken
    // over; anything else in the way (a file, a link, someone else's FIFO)
    // fails. 0 on success, else the errno of the failing step (EEXIST for
    // something in the way, EPERM when the opened node is not our FIFO).
    int Create(const std::string& workFolder);
    bool IsOpen() const { return m_readFd >= 0; }
    const std::string& Path() const { return m_path; }
    // The reading descriptor (for poll), -1 when closed.
    int Fd() const { return m_readFd; }

    // Appends the whole records waiting to `records` (never waits); returns
    // how many were appended.
    size_t Read(std::vector<KeyFifoRecord>& records);

    // Closes the FIFO and unlinks it; safe to call more than once.
    void Remove();

private:
    std::string m_path;
    int m_readFd = -1;
    int m_writeFd = -1;  // ours, so readers never see end-of-file
    std::vector<uint8_t> m_partial;
};

// The poster's side: writes one record into the FIFO at fifoPath without
// waiting (O_NONBLOCK, O_NOFOLLOW; the node must be a FIFO). 0 on success,
// else the errno (ENXIO: nobody reads it, ENOENT: no such FIFO).
int PostKeyRecord(const std::string& fifoPath, uint32_t message, uint32_t virtualKey);

}  // namespace platform
