// Parallel-port access: one interface, three providers.
//
//   io     direct x86 port instructions after ioperm (root or CAP_SYS_RAWIO);
//          only base..base+2 and base+0x400..base+0x402 are opened, any other
//          address reads 0xFF and takes no write. The only provider that
//          reaches the ECP registers and FIFO of a real port.
//   ppdev  the kernel's /dev/parportN, opened with PPEXCL and PPCLAIM. Data,
//          status and control go through the ppdev calls (control bit 5
//          through PPDATADIR, bits 0..3 through PPWCONTROL); it has no ECP:
//          the ECR and FIFO addresses read 0xFF, writes to them are dropped
//          and bursts are refused.
//   sim    a simulated link cable: two processes map one file. Each side's
//          data and control lines arrive as the other side's status lines,
//          each side sends through a 16-byte FIFO, an end without a partner
//          reads status 0x7F, and faults can be injected (a byte flipped or
//          dropped, a side's lines frozen).
//
// ZT_LPT chooses the provider ("ppdev:/dev/parport0", "io:0x378",
// "sim:PATH"); without it, ppdev on /dev/parport0 when that device exists,
// else no port. Raw port I/O is never chosen by default.
//
// One thread uses a port object.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace platform
{

// The interface version every provider reports.
constexpr uint32_t kLptInterfaceVersion = 0x100;
// Bytes moved by one FIFO burst.
constexpr size_t kLptBurstSize = 16;
// The offset of the ECP register range above the base.
constexpr uint16_t kEcpRangeOffset = 0x400;

class ILptPort
{
public:
    virtual ~ILptPort() = default;

    virtual uint8_t ReadByte(uint16_t port) = 0;
    virtual void WriteByte(uint16_t port, uint8_t value) = 0;
    // Moves kLptBurstSize bytes from or to the ECP data FIFO at fifoPort.
    // Returns the number of bytes moved; 0 when the provider refuses bursts.
    virtual size_t FifoReceiveBurst(uint16_t fifoPort, uint8_t* bytes) = 0;
    virtual size_t FifoSendBurst(uint16_t fifoPort, const uint8_t* bytes) = 0;
    // The provider's interface version.
    virtual uint32_t Version() = 0;
    // Where an interrupt acknowledge would write `value` to `port` (the
    // interrupt controllers). No provider touches those ports; the simulated
    // cable records the calls.
    virtual void AcknowledgeInterrupt(uint16_t port, uint8_t value) = 0;
    // Reserves the port against other programs. True when it is held; on
    // false, *reason (optional) says why.
    virtual bool Reserve(std::string* reason) = 0;
    // The base address the provider's registers answer at, and its IRQ
    // (-1: none) and DMA channel (-1: none) when the system knows them.
    virtual uint16_t KnownBase() const = 0;
    virtual int KnownIrq() const { return -1; }
    virtual int KnownDma() const { return -1; }
    // "io", "ppdev" or "sim" and the device or file.
    virtual std::string Describe() const = 0;
};

// ---- The choice ----------------------------------------------------------

enum class LptProviderKind
{
    None,   // no port
    Io,
    Ppdev,
    Sim,
};

struct LptChoice
{
    LptProviderKind kind = LptProviderKind::None;
    std::string path;     // ppdev: the device; sim: the cable file
    uint16_t ioBase = 0;  // io: the base address
    std::string error;    // set when the text could not be read: no port then
};

// Reads a ZT_LPT value. text null (unset): ppdev on defaultDevice when
// deviceExists(defaultDevice) says so, else None. "io:" takes a hexadecimal
// base (with or without 0x) of 1..0xFBFD; "ppdev:" and "sim:" a non-empty
// absolute path. Anything else: None with an error.
LptChoice ParseLptChoice(const char* text, bool (*deviceExists)(const std::string& path) = nullptr,
                         const std::string& defaultDevice = "/dev/parport0");

// ---- What the system knows of its ports (/proc/sys/dev/parport) ----------

struct ParportInfo
{
    uint16_t base = 0;
    uint16_t baseHigh = 0;  // the ECP range as the kernel knows it (0: none)
    int irq = -1;
    int dma = -1;
    std::vector<std::string> modes;  // "PCSPP", "TRISTATE", "EPP", "ECP", ...

    bool HasMode(const std::string& mode) const;
};

// The number N of "/dev/parportN" (or of any path ending in "parportN"); -1
// when the name has none.
int ParportIndex(const std::string& device);

// Reads root + "/parport<index>/" files base-addr, irq, dma and modes (root
// is normally /proc/sys/dev/parport). False when base-addr cannot be read;
// a missing irq, dma or modes file leaves that item unset.
bool ReadParportInfo(const std::string& root, int index, ParportInfo& info);

// ---- ppdev ---------------------------------------------------------------

// The calls of the ppdev provider, replaceable so that tests can stand in
// for the kernel.
class IPpdevCalls
{
public:
    virtual ~IPpdevCalls() = default;
    // open(2) with O_RDWR | O_CLOEXEC; the fd or -1 with errno set.
    virtual int Open(const std::string& path) = 0;
    virtual int Close(int fd) = 0;
    // ioctl(2) on the ppdev fd; 0 or -1 with errno set.
    virtual int Ioctl(int fd, unsigned long request, void* argument) = 0;
};

// The real calls.
IPpdevCalls& RealPpdevCalls();

// ---- The simulated cable -------------------------------------------------

// How the simulated port answers the probe.
enum class SimEcpRange : uint8_t
{
    Own = 0,      // ECR and FIFO of its own at base + 0x400 (an ECP port)
    Absent = 1,   // the ECP range reads 0xFF
    Mirror = 2,   // the ECP range mirrors base .. base + 2
};

struct SimCableConfig
{
    uint16_t base = 0x378;  // where data, status and control answer; 0: no port at all
    SimEcpRange ecpRange = SimEcpRange::Own;
    int irq = 7;            // what the port reports (-1: none)
    int dma = 3;
};

// Faults the cable can inject; each applies to the bytes one side sends
// (data-register writes and FIFO bytes, counted from 0 since the end was
// taken) and can be changed while both ends run.
constexpr uint32_t kSimNoFault = 0xFFFFFFFF;

struct SimCableFaults
{
    // The byte with this index arrives with its bits inverted by flipMask.
    uint32_t flipIndex = kSimNoFault;
    uint8_t flipMask = 0x01;
    // dropCount bytes from dropIndex on never arrive. In port mode the
    // sender sees its strobe answered as if they had.
    uint32_t dropIndex = kSimNoFault;
    uint32_t dropCount = 0;
    // From the byte with this index on (0: at once), the partner sees the
    // side's data, control and FIFO no more change.
    uint32_t freezeIndex = kSimNoFault;
};

// Makes (or empties) the cable file at path with config; 0 or an errno.
int CreateSimCable(const std::string& path, const SimCableConfig& config);

// Sets the faults of the bytes `side` (0 or 1) sends in the cable file at
// path, from any process; 0 or an errno.
int SetSimCableFaults(const std::string& path, int side, const SimCableFaults& faults);

// The simulated port's own extras.
class ISimLptPort : public ILptPort
{
public:
    // The end of the cable this process holds (0 or 1).
    virtual int Side() const = 0;
    // The acknowledges recorded: (port, value) in order.
    virtual const std::vector<std::pair<uint16_t, uint8_t>>& Acknowledges() const = 0;
    // Bytes this side has sent so far (the fault index counter).
    virtual uint32_t BytesSent() const = 0;
};

// ---- Opening -------------------------------------------------------------

// Opens the io provider at base: ioperm for the two ranges. Null with
// *error set (the errno text) when the permission is refused or the
// machine has no port instructions.
std::unique_ptr<ILptPort> OpenIoLptPort(uint16_t base, std::string* error);

// Opens the ppdev provider on device through calls (null: the real ones),
// taking its base, IRQ and DMA from procRoot when they are there. Claiming
// happens here (PPEXCL, then PPCLAIM); a claim that fails is reported by
// Reserve, and until it is held the registers read 0xFF.
std::unique_ptr<ILptPort> OpenPpdevLptPort(const std::string& device, std::string* error,
                                           IPpdevCalls* calls = nullptr,
                                           const std::string& procRoot = "/proc/sys/dev/parport");

// Attaches to the cable file at path (made with the default configuration
// when it does not exist) at the first free end. Null with *error set when
// the file cannot be used or both ends are taken by running processes.
std::unique_ptr<ISimLptPort> OpenSimLptPort(const std::string& path, std::string* error);

// Opens what choice names. Null with *error set for None or a failure.
std::unique_ptr<ILptPort> OpenLptPort(const LptChoice& choice, std::string* error);

}  // namespace platform
