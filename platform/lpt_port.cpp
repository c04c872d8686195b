/*
 * Turns a setting text into an LptChoice and the choice into an open port object that answers byte
 * reads and writes by port address. OpenLptPort hands the chosen path or base to one of three
 * openers; each acquires its resource (I/O permission, a device descriptor or a mapped cable file)
 * before it builds the object, and the object's destructor gives that back. Addresses outside an
 * object's registers read 0xFF and swallow writes. The simulated cable keeps its state in atomic
 * cells of a shared file: an end publishes in its own SimSide and reads the partner's, while a
 * file lock covers set-up and the choice of an end.
 */
#include "platform/lpt_port.h"

#include <fcntl.h>
#include <linux/ppdev.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__x86_64__) || defined(__i386__)
#include <sys/io.h>
// Defined as a number on both branches so that plain #if works below. Where it is 0 the io class
// still compiles, and OpenIoLptPort returns null with an error text.
#define ZT_HAVE_PORT_IO 1
#else
#define ZT_HAVE_PORT_IO 0
#endif

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace platform
{

namespace
{

std::string ErrnoText(int error)
{
    return std::strerror(error);
}

// A stat failure of whatever cause counts as absent. Symbolic links are followed, so a dangling
// link is absent too.
bool PathExists(const std::string& path)
{
    struct stat info;
    return ::stat(path.c_str(), &info) == 0;
}

// Reads up to end of file instead of asking for the size first, because /proc files report a size
// of 0. When the open fails, text keeps its old content.
bool ReadWholeFile(const std::string& path, std::string& text)
{
    std::ifstream in(path);
    if (!in)
        return false;
    std::ostringstream out;
    out << in.rdbuf();
    text = out.str();
    return true;
}

// The first decimal number of text (a leading '-' allowed); false when none.
bool FirstNumber(const std::string& text, long& value)
{
    const char* start = text.c_str();
    while (*start == ' ' || *start == '\t')
        ++start;
    char* end = nullptr;
    // strtol sets errno on overflow but does not clear it on success, so a stale value would look
    // like a failure. Base 10 is fixed, so a leading zero does not mean octal. "7\n" gives 7,
    // "none" gives false and leaves value alone.
    errno = 0;
    const long number = std::strtol(start, &end, 10);
    if (end == start || errno != 0)
        return false;
    value = number;
    return true;
}

}  // namespace

// ---- The choice ----------------------------------------------------------

LptChoice ParseLptChoice(const char* text, bool (*deviceExists)(const std::string& path),
                         const std::string& defaultDevice)
{
    // kind starts as None and the error paths below set the error text alone, so a caller that
    // overlooks the error still ends up without a port.
    LptChoice choice;
    if (text == nullptr) {
        // A missing default device is no error: kind stays None with an empty error, and
        // OpenLptPort then supplies its own message.
        const bool exists = deviceExists != nullptr ? deviceExists(defaultDevice) : PathExists(defaultDevice);
        if (exists) {
            choice.kind = LptProviderKind::Ppdev;
            choice.path = defaultDevice;
        }
        return choice;
    }
    const std::string value = text;
    // Cuts the prefix off and accepts the rest only when it starts with '/'. "sim:/tmp/c" with
    // prefix 4 gives "/tmp/c"; "sim:c" and "sim:" set the error and leave kind at None.
    const auto takePath = [&](size_t prefix, LptProviderKind kind) {
        const std::string path = value.substr(prefix);
        if (path.empty() || path[0] != '/') {
            choice.error = "ZT_LPT=" + value + ": an absolute path is needed";
            return;
        }
        choice.kind = kind;
        choice.path = path;
    };
    // compare clips to the length of the text, so a value shorter than the prefix simply does not
    // match. A value that is set but empty matches no prefix and ends in the last branch as an
    // error, unlike an unset one.
    if (value.compare(0, 6, "ppdev:") == 0) {
        takePath(6, LptProviderKind::Ppdev);
    } else if (value.compare(0, 4, "sim:") == 0) {
        takePath(4, LptProviderKind::Sim);
    } else if (value.compare(0, 3, "io:") == 0) {
        std::string number = value.substr(3);
        // The size test leaves a bare "0x" whole, so its 'x' fails the digit check below. "0x378"
        // becomes "378".
        if (number.size() > 2 && number[0] == '0' && (number[1] == 'x' || number[1] == 'X'))
            number = number.substr(2);
        unsigned long base = 0;
        // Four hexadecimal digits reach at most 0xFFFF, so strtoul cannot overflow. The digit loop
        // also keeps out signs, blanks and a second "0x", which strtoul would accept by itself.
        bool good = !number.empty() && number.size() <= 4;
        for (char c : number) {
            if (!std::isxdigit(static_cast<unsigned char>(c)))
                good = false;
        }
        if (good)
            base = std::strtoul(number.c_str(), nullptr, 16);
        // The ECP range base + 0x400 .. base + 0x402 must stay a port number.
        if (!good || base == 0 || base > 0xFFFFu - kEcpRangeOffset - 2) {
            choice.error = "ZT_LPT=" + value + ": not a port address";
            return choice;
        }
        choice.kind = LptProviderKind::Io;
        // The cast loses nothing, since the largest base let through is 0xFBFD, whose last ECP
        // address 0xFBFD + 0x402 is exactly 0xFFFF.
        choice.ioBase = uint16_t(base);
    } else {
        choice.error = "ZT_LPT=" + value + ": not ppdev:DEVICE, io:ADDRESS or sim:FILE";
    }
    return choice;
}

// ---- /proc/sys/dev/parport -----------------------------------------------

bool ParportInfo::HasMode(const std::string& mode) const
{
    // Compares whole entries with case, so a longer mode name that merely begins with the text is
    // no match.
    for (const std::string& entry : modes) {
        if (entry == mode)
            return true;
    }
    return false;
}

// Takes the last "parport" in the path and requires digits from there to the end: "/dev/parport0"
// gives 0, "/dev/parport0/x" gives -1. The limit of three digits keeps atoi within 999.
int ParportIndex(const std::string& device)
{
    const size_t at = device.rfind("parport");
    if (at == std::string::npos)
        return -1;
    const std::string digits = device.substr(at + 7);
    if (digits.empty() || digits.size() > 3)
        return -1;
    for (char c : digits) {
        if (c < '0' || c > '9')
            return -1;
    }
    return std::atoi(digits.c_str());
}

// Only base-addr decides between success and failure, and info is reset first, so nothing from an
// earlier call survives a false return. The other files are read after the base is known, and an
// unusable one leaves its default in place.
bool ReadParportInfo(const std::string& root, int index, ParportInfo& info)
{
    info = ParportInfo();
    if (index < 0)
        return false;
    const std::string folder = root + "/parport" + std::to_string(index) + "/";
    std::string text;
    if (!ReadWholeFile(folder + "base-addr", text))
        return false;
    // The file holds decimal numbers, the ECP base second: "888 1912" gives base 0x378 and
    // baseHigh 0x778. A second number that is absent or out of range leaves baseHigh at 0.
    std::istringstream numbers(text);
    long base = -1;
    long high = 0;
    if (!(numbers >> base) || base <= 0 || base > 0xFFFF)
        return false;
    info.base = uint16_t(base);
    if (numbers >> high && high > 0 && high <= 0xFFFF)
        info.baseHigh = uint16_t(high);
    long value = 0;
    // A file that says -1 fails the range test, so irq keeps its default of -1. The && chain stops
    // when parsing fails, which keeps a leftover value from being stored; the same holds for dma
    // below.
    if (ReadWholeFile(folder + "irq", text) && FirstNumber(text, value) && value >= 0 && value < 256)
        info.irq = int(value);
    if (ReadWholeFile(folder + "dma", text) && FirstNumber(text, value) && value >= 0 && value < 256)
        info.dma = int(value);
    if (ReadWholeFile(folder + "modes", text)) {
        // Splits at commas, blanks and newlines and skips empty items, so "PCSPP,TRISTATE\n" gives
        // two entries.
        std::string item;
        for (char c : text) {
            if (c == ',' || c == '\n' || c == ' ') {
                if (!item.empty())
                    info.modes.push_back(item);
                item.clear();
            } else {
                item += c;
            }
        }
        // Stores the last item when the text does not end in a separator.
        if (!item.empty())
            info.modes.push_back(item);
    }
    return true;
}

// ---- io ------------------------------------------------------------------

namespace
{

// Built by OpenIoLptPort once both address ranges have been granted; the destructor withdraws
// them. ioperm rights belong to the calling thread, so the object must be used and destroyed on
// the thread that opened it.
class CIoLptPort final : public ILptPort
{
public:
    explicit CIoLptPort(uint16_t base) : m_base(base) {}
    ~CIoLptPort() override
    {
#if ZT_HAVE_PORT_IO
        ::ioperm(m_base, 3, 0);
        ::ioperm(m_base + kEcpRangeOffset, 3, 0);
#endif
    }

    // Guards both instructions, because an in or out at an address without permission faults the
    // process. The sums are done in int and cannot wrap at 16 bits. With base 0x378 it passes
    // 0x378..0x37A and 0x778..0x77A.
    bool Permitted(uint16_t port) const
    {
        return (port >= m_base && port <= m_base + 2) ||
               (port >= m_base + kEcpRangeOffset && port <= m_base + kEcpRangeOffset + 2);
    }

    uint8_t ReadByte(uint16_t port) override
    {
#if ZT_HAVE_PORT_IO
        if (Permitted(port))
            return ::inb(port);
#else
        (void)port;
#endif
        return 0xFF;
    }

    void WriteByte(uint16_t port, uint8_t value) override
    {
#if ZT_HAVE_PORT_IO
        if (Permitted(port))
            ::outb(value, port);
#else
        (void)port;
        (void)value;
#endif
    }

    // Does sixteen single reads without looking at the ECR, so the caller must first know that the
    // FIFO holds a full burst, and bytes must have room for kLptBurstSize. The result tells
    // whether the address was the FIFO, not how much data was waiting.
    size_t FifoReceiveBurst(uint16_t fifoPort, uint8_t* bytes) override
    {
        if (fifoPort != m_base + kEcpRangeOffset)
            return 0;
        for (size_t i = 0; i < kLptBurstSize; ++i)
            bytes[i] = ReadByte(fifoPort);
        return kLptBurstSize;
    }

    // The counterpart for sending: the caller has to make sure beforehand that the FIFO has room
    // for the whole burst.
    size_t FifoSendBurst(uint16_t fifoPort, const uint8_t* bytes) override
    {
        if (fifoPort != m_base + kEcpRangeOffset)
            return 0;
        for (size_t i = 0; i < kLptBurstSize; ++i)
            WriteByte(fifoPort, bytes[i]);
        return kLptBurstSize;
    }

    uint32_t Version() override { return kLptInterfaceVersion; }
    void AcknowledgeInterrupt(uint16_t, uint8_t) override {}
    // The port instructions reserve nothing: other programs with the same
    // permission can still reach the port.
    bool Reserve(std::string*) override { return true; }
    uint16_t KnownBase() const override { return m_base; }

    std::string Describe() const override
    {
        // The longest text is "io:0x" plus four digits and the terminator, 10 characters.
        char text[16];
        std::snprintf(text, sizeof text, "io:0x%x", m_base);
        return text;
    }

private:
    uint16_t m_base;
};

}  // namespace

// Both ranges are granted or neither. The base is not checked here; ParseLptChoice bounds it so
// that the second range stays within 16 bits.
std::unique_ptr<ILptPort> OpenIoLptPort(uint16_t base, std::string* error)
{
#if ZT_HAVE_PORT_IO
    if (::ioperm(base, 3, 1) != 0) {
        if (error != nullptr)
            *error = "ioperm: " + ErrnoText(errno);
        return nullptr;
    }
    if (::ioperm(base + kEcpRangeOffset, 3, 1) != 0) {
        // Saved because the ioperm call that takes the first range back can overwrite errno before
        // the message is built.
        const int saved = errno;
        ::ioperm(base, 3, 0);
        if (error != nullptr)
            *error = "ioperm: " + ErrnoText(saved);
        return nullptr;
    }
    return std::make_unique<CIoLptPort>(base);
#else
    (void)base;
    if (error != nullptr)
        *error = "this machine has no port instructions";
    return nullptr;
#endif
}

// ---- ppdev ---------------------------------------------------------------

namespace
{

class CRealPpdevCalls final : public IPpdevCalls
{
public:
    int Open(const std::string& path) override { return ::open(path.c_str(), O_RDWR | O_CLOEXEC); }
    // Not repeated on EINTR, unlike Ioctl: Linux has released the descriptor by then, and a second
    // close could hit one that was opened meanwhile.
    int Close(int fd) override { return ::close(fd); }
    int Ioctl(int fd, unsigned long request, void* argument) override
    {
        // A signal that interrupts the call must not look like a failed register access, so the
        // request is repeated until it completes or fails for another reason.
        int result;
        do {
            result = ::ioctl(fd, request, argument);
        } while (result < 0 && errno == EINTR);
        return result;
    }
};

// Where the ppdev registers answer when the system names no base.
constexpr uint16_t kPpdevDefaultBase = 0x378;

// Owns the descriptor from construction on, whether or not the claim succeeds. m_claimed gates the
// register calls: without it reads give 0xFF and writes are dropped before they reach the driver.
class CPpdevLptPort final : public ILptPort
{
public:
    CPpdevLptPort(IPpdevCalls& calls, int fd, std::string device, const ParportInfo& info, bool haveInfo)
        : m_calls(calls), m_fd(fd), m_device(std::move(device)), m_info(info),
          m_base(haveInfo && info.base != 0 ? info.base : kPpdevDefaultBase)
    {
        // A failure here does not stop construction. The cause stays in m_reason, and Reserve can
        // try again on the same descriptor.
        Claim(nullptr);
    }

    ~CPpdevLptPort() override
    {
        // The release must come before the close, while the descriptor is still valid, and applies
        // only to a port that is held.
        if (m_claimed)
            m_calls.Ioctl(m_fd, PPRELEASE, nullptr);
        m_calls.Close(m_fd);
    }

    // Can be repeated: it returns at once when the port is held, and otherwise resumes at the step
    // that failed. PPEXCL comes first because the exclusive mode takes effect with the claim. If
    // PPEXCL succeeds and PPCLAIM fails, the next call goes straight to PPCLAIM.
    bool Claim(std::string* reason)
    {
        if (m_claimed)
            return true;
        if (!m_exclusive) {
            if (m_calls.Ioctl(m_fd, PPEXCL, nullptr) == 0) {
                m_exclusive = true;
            } else {
                m_reason = "PPEXCL: " + ErrnoText(errno);
                if (reason != nullptr)
                    *reason = m_reason;
                return false;
            }
        }
        if (m_calls.Ioctl(m_fd, PPCLAIM, nullptr) != 0) {
            m_reason = "PPCLAIM: " + ErrnoText(errno);
            if (reason != nullptr)
                *reason = m_reason;
            return false;
        }
        m_claimed = true;
        return true;
    }

    uint8_t ReadByte(uint16_t port) override
    {
        if (!m_claimed)
            return 0xFF;
        // Preset in case the driver fails; the branches below also return 0xFF then, so a failed
        // call cannot be told from lines that all read high.
        unsigned char value = 0xFF;
        if (port == m_base) {
            if (m_calls.Ioctl(m_fd, PPRDATA, &value) != 0)
                return 0xFF;
            return value;
        }
        if (port == m_base + 1) {
            if (m_calls.Ioctl(m_fd, PPRSTATUS, &value) != 0)
                return 0xFF;
            return value;
        }
        if (port == m_base + 2) {
            // ppdev gives back the four line bits only; the direction and the
            // interrupt enable bit are those last written.
            if (m_calls.Ioctl(m_fd, PPRCONTROL, &value) != 0)
                return 0xFF;
            // With 0x2C last written and 0x04 returned by the driver, the result is 0x04 | 0x20 =
            // 0x24.
            return uint8_t((value & 0x0F) | (m_control & 0xF0));
        }
        return 0xFF;  // the ECP range and every other address
    }

    void WriteByte(uint16_t port, uint8_t value) override
    {
        if (!m_claimed)
            return;
        if (port == m_base) {
            unsigned char data = value;
            m_calls.Ioctl(m_fd, PPWDATA, &data);
        } else if (port == m_base + 2) {
            const int reverse = (value & 0x20) != 0 ? 1 : 0;
            // The first control write sends the direction whatever it is, since the driver's state
            // is unknown; later writes send it only on a change. Writing 0x0C, 0x2C, 0x2D issues
            // PPDATADIR with 0, then with 1, then not at all. After a failed call the remembered
            // state stays as it was, so the next control write tries again.
            if (!m_directionKnown || reverse != m_reverse) {
                int direction = reverse;
                if (m_calls.Ioctl(m_fd, PPDATADIR, &direction) == 0) {
                    m_directionKnown = true;
                    m_reverse = reverse;
                }
            }
            // The direction is dealt with before the control lines change, so a strobe in the same
            // write goes out with the new direction in force.
            unsigned char lines = uint8_t(value & 0x0F);
            m_calls.Ioctl(m_fd, PPWCONTROL, &lines);
            // Keeps the whole byte, because ReadByte takes bits 4 to 7 from here.
            m_control = value;
        }
        // The status register takes no write; the ECP range is not there.
    }

    size_t FifoReceiveBurst(uint16_t, uint8_t*) override { return 0; }
    size_t FifoSendBurst(uint16_t, const uint8_t*) override { return 0; }
    uint32_t Version() override { return kLptInterfaceVersion; }
    void AcknowledgeInterrupt(uint16_t, uint8_t) override {}

    // While the port is not held, a call tries the claim anew, so a port that was busy at opening
    // can be gained later without reopening.
    bool Reserve(std::string* reason) override
    {
        if (Claim(reason))
            return true;
        if (reason != nullptr && reason->empty())
            *reason = m_reason;
        return false;
    }

    uint16_t KnownBase() const override { return m_base; }
    int KnownIrq() const override { return m_info.irq; }
    int KnownDma() const override { return m_info.dma; }
    std::string Describe() const override { return "ppdev:" + m_device; }

private:
    // Not owned: the object behind it must outlive the port, whose destructor still calls through
    // it.
    IPpdevCalls& m_calls;
    int m_fd;
    std::string m_device;
    ParportInfo m_info;
    uint16_t m_base;
    bool m_exclusive = false;
    bool m_claimed = false;
    // False until a PPDATADIR call has succeeded; m_reverse means nothing before that.
    bool m_directionKnown = false;
    int m_reverse = 0;
    uint8_t m_control = 0;
    std::string m_reason;
};

}  // namespace

IPpdevCalls& RealPpdevCalls()
{
    // Built on first use and kept until the program ends, so ports can hold the reference. It has
    // no state, so sharing it is harmless.
    static CRealPpdevCalls calls;
    return calls;
}

std::unique_ptr<ILptPort> OpenPpdevLptPort(const std::string& device, std::string* error, IPpdevCalls* calls,
                                           const std::string& procRoot)
{
    IPpdevCalls& use = calls != nullptr ? *calls : RealPpdevCalls();
    const int fd = use.Open(device);
    if (fd < 0) {
        if (error != nullptr)
            *error = device + ": " + ErrnoText(errno);
        return nullptr;
    }
    ParportInfo info;
    // Missing system information is no failure: the port then answers at kPpdevDefaultBase and
    // reports -1 for IRQ and DMA. A device name without a number gives index -1 and takes the same
    // path.
    const bool haveInfo = ReadParportInfo(procRoot, ParportIndex(device), info);
    return std::make_unique<CPpdevLptPort>(use, fd, device, info, haveInfo);
}

// ---- The simulated cable -------------------------------------------------

namespace
{

using Cell = std::atomic<uint32_t>;
// An atomic that is not lock-free may use a lock private to one process, which would not hold off
// the process at the other end.
static_assert(Cell::is_always_lock_free, "the cable's cells are shared between processes");

constexpr uint32_t kSimMagic = 0x4C42435A;  // "ZCBL"
// Has to change with the layout of SimSide or SimCableFile, since Map refuses a file that carries
// another version.
constexpr uint32_t kSimLayoutVersion = 1;
// A divisor of 2^32, so counter % kSimFifoSize moves on to the next slot even when a head or tail
// counter wraps to 0.
constexpr uint32_t kSimFifoSize = uint32_t(kLptBurstSize);

// One end of the cable as the other end sees it.
struct SimSide
{
    Cell owner;        // pid of the process holding this end, 0 = free
    Cell data;         // data lines as driven by this end
    Cell control;      // control lines as the partner sees them
    Cell sent;         // bytes sent since the end was taken
    Cell frozen;       // the partner sees nothing change any more
    Cell hidden;       // a dropped byte's strobe is being hidden
    Cell fifoHead;     // taken by the partner (counts up)
    Cell fifoTail;     // put by this end (counts up)
    Cell fifo[kSimFifoSize];
    // From here on the fault settings, written by SetSimCableFaults and compared with sent in
    // PassFaults. They outlast the process holding the end. Index 0 means the first byte, so "off"
    // is kSimNoFault and not 0.
    Cell flipIndex;
    Cell flipMask;
    Cell dropIndex;
    Cell dropCount;
    Cell freezeIndex;
};

// The exact content of the file, mapped directly by both processes. A newly sized file is all
// zeros, so its magic does not match and Map fills it in.
struct SimCableFile
{
    Cell magic;
    Cell version;
    Cell base;
    Cell ecpRange;
    Cell irq;   // + 1, 0 = none
    Cell dma;   // + 1, 0 = none
    SimSide side[2];
};

// The cable file mapped; unmapped and closed on destruction.
class CSimMapping
{
public:
    CSimMapping() = default;
    ~CSimMapping() { Reset(); }
    CSimMapping(const CSimMapping&) = delete;
    CSimMapping& operator=(const CSimMapping&) = delete;

    // Opens (creating with `config` when create is set or the file is
    // empty) and maps the file; 0 or an errno.
    int Map(const std::string& path, bool create, const SimCableConfig* config)
    {
        Reset();
        // O_NOFOLLOW makes the open fail when the last path component is a symbolic link, and mode
        // 0600 gives a new file to its owner alone.
        m_fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (m_fd < 0)
            return errno;
        struct stat info;
        if (::fstat(m_fd, &info) != 0) {
            const int error = errno;
            Reset();
            return error;
        }
        // Tested before the file is locked or resized, so a device or pipe at this path is refused
        // untouched.
        if (!S_ISREG(info.st_mode)) {
            Reset();
            return EINVAL;
        }
        ::flock(m_fd, LOCK_EX);
        int result = 0;
        // Asked again under the lock, because another process may have sized the file since the
        // first fstat.
        if (::fstat(m_fd, &info) != 0) {
            result = errno;
        } else if (create || info.st_size == 0) {
            // Cutting to 0 first makes the regrown file read as zeros throughout. That wipes the
            // old magic, so the Initialise branch below follows.
            if (::ftruncate(m_fd, 0) != 0 || ::ftruncate(m_fd, sizeof(SimCableFile)) != 0)
                result = errno;
        } else if (size_t(info.st_size) != sizeof(SimCableFile)) {
            result = EINVAL;
        }
        if (result == 0) {
            void* address = ::mmap(nullptr, sizeof(SimCableFile), PROT_READ | PROT_WRITE, MAP_SHARED, m_fd, 0);
            if (address == MAP_FAILED) {
                result = errno;
            } else {
                m_file = static_cast<SimCableFile*>(address);
                // Runs under the lock, so one process initialises while others wait. A cable that
                // already carries the magic keeps its own configuration, and config is then
                // ignored.
                if (m_file->magic.load() != kSimMagic) {
                    const SimCableConfig defaults;
                    Initialise(config != nullptr ? *config : defaults);
                } else if (m_file->version.load() != kSimLayoutVersion) {
                    result = EINVAL;
                }
            }
        }
        ::flock(m_fd, LOCK_UN);
        if (result != 0)
            Reset();
        return result;
    }

    // flock belongs to the open file description, and Map opens the file anew, so two mappings
    // within one process also exclude each other. Register traffic does not take this lock and
    // relies on the atomic cells.
    void Lock() const { ::flock(m_fd, LOCK_EX); }
    void Unlock() const { ::flock(m_fd, LOCK_UN); }
    SimCableFile* File() const { return m_file; }

private:
    void Initialise(const SimCableConfig& config)
    {
        m_file->base.store(config.base);
        m_file->ecpRange.store(uint32_t(config.ecpRange));
        // Stored plus one so that 0 can mean none: IRQ 7 becomes 8, -1 becomes 0. KnownIrq and
        // KnownDma subtract the one again.
        m_file->irq.store(config.irq < 0 ? 0 : uint32_t(config.irq) + 1);
        m_file->dma.store(config.dma < 0 ? 0 : uint32_t(config.dma) + 1);
        for (SimSide& side : m_file->side) {
            side.flipIndex.store(kSimNoFault);
            side.dropIndex.store(kSimNoFault);
            side.freezeIndex.store(kSimNoFault);
        }
        m_file->version.store(kSimLayoutVersion);
        // Written last: if the process dies before this point, the next Map finds no magic and
        // initialises the file again.
        m_file->magic.store(kSimMagic);
    }

    // Returns the object to its unmapped state and can be called twice, which lets Map start with
    // it and the destructor end with it.
    void Reset()
    {
        if (m_file != nullptr)
            ::munmap(m_file, sizeof(SimCableFile));
        m_file = nullptr;
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }

    int m_fd = -1;
    SimCableFile* m_file = nullptr;
};

// Signal 0 delivers nothing and only tests whether the process exists; EPERM means it exists under
// another user. An end left behind by a crashed process therefore counts as free.
bool OwnerAlive(uint32_t pid)
{
    if (pid == 0)
        return false;
    return ::kill(pid_t(pid), 0) == 0 || errno == EPERM;
}

// One end of the cable. m_me and m_partner refer into the mapping, so m_mapping must be declared
// before them and live as long as the port. The base and the range kind are read once at
// construction.
class CSimLptPort final : public ISimLptPort
{
public:
    CSimLptPort(std::unique_ptr<CSimMapping> mapping, int side, std::string path)
        : m_mapping(std::move(mapping)), m_file(m_mapping->File()), m_me(m_file->side[side]),
          m_partner(m_file->side[1 - side]), m_side(side), m_path(std::move(path)),
          m_base(uint16_t(m_file->base.load())), m_range(SimEcpRange(m_file->ecpRange.load()))
    {
    }

    ~CSimLptPort() override
    {
        // The lines are lowered before the end is given up. The other way round, a process that
        // took the end in between would have its control lines overwritten.
        m_me.control.store(0);
        m_me.owner.store(0);
    }

    int Side() const override { return m_side; }
    const std::vector<std::pair<uint16_t, uint8_t>>& Acknowledges() const override { return m_acknowledges; }
    uint32_t BytesSent() const override { return m_me.sent.load(); }

    uint8_t ReadByte(uint16_t port) override
    {
        // Must come before the range tests, which would otherwise accept the addresses 0 to 2.
        if (m_base == 0)
            return 0xFF;  // a machine without a port
        if (port >= m_base && port <= m_base + 2)
            return ReadBaseRange(port - m_base);
        if (port >= m_base + kEcpRangeOffset && port <= m_base + kEcpRangeOffset + 2) {
            const unsigned offset = port - m_base - kEcpRangeOffset;
            if (m_range == SimEcpRange::Absent)
                return 0xFF;
            if (m_range == SimEcpRange::Mirror)
                return ReadBaseRange(offset);
            // Here the range is Own, so the FIFO and the ECR answer with state of their own. A
            // Mirror range has already been served by the base registers, so 0x778 reads like
            // 0x378.
            if (offset == 0)
                return ReadFifo();
            if (offset == 2)
                return Yielding(m_lastEcr, ReadEcr());
            return 0x00;  // configuration register B: nothing to report
        }
        return 0xFF;
    }

    void WriteByte(uint16_t port, uint8_t value) override
    {
        if (m_base == 0)
            return;
        if (port >= m_base && port <= m_base + 2) {
            WriteBaseRange(port - m_base, value);
            return;
        }
        if (port >= m_base + kEcpRangeOffset && port <= m_base + kEcpRangeOffset + 2) {
            const unsigned offset = port - m_base - kEcpRangeOffset;
            // Absent matches none of the branches, and neither does offset 1 of an Own range, so
            // those writes vanish.
            if (m_range == SimEcpRange::Mirror)
                WriteBaseRange(offset, value);
            else if (m_range == SimEcpRange::Own && offset == 0)
                PushFifo(value);
            else if (m_range == SimEcpRange::Own && offset == 2)
                m_ecr = value;
        }
    }

    // Works only while this end's control bit 5 is set, and may return a partial burst: with 5
    // bytes queued the first call returns 5 and the next 0.
    size_t FifoReceiveBurst(uint16_t fifoPort, uint8_t* bytes) override
    {
        if (m_range != SimEcpRange::Own || fifoPort != m_base + kEcpRangeOffset || !Reversed())
            return 0;
        size_t moved = 0;
        while (moved < kLptBurstSize && PartnerFifoCount() > 0)
            bytes[moved++] = PopPartnerFifo();
        return moved;
    }

    size_t FifoSendBurst(uint16_t fifoPort, const uint8_t* bytes) override
    {
        if (m_range != SimEcpRange::Own || fifoPort != m_base + kEcpRangeOffset || Reversed())
            return 0;
        size_t moved = 0;
        // Room is tested before PushFifo, so a burst loses nothing to a full FIFO. A byte
        // swallowed by a fault still counts as moved but takes up no slot.
        while (moved < kLptBurstSize && OwnFifoCount() < kSimFifoSize)
            PushFifo(bytes[moved++]);
        return moved;
    }

    uint32_t Version() override { return kLptInterfaceVersion; }
    void AcknowledgeInterrupt(uint16_t port, uint8_t value) override { m_acknowledges.emplace_back(port, value); }
    bool Reserve(std::string*) override { return true; }
    uint16_t KnownBase() const override { return m_base; }
    int KnownIrq() const override { return int(m_file->irq.load()) - 1; }
    int KnownDma() const override { return int(m_file->dma.load()) - 1; }
    std::string Describe() const override { return "sim:" + m_path; }

private:
    bool Reversed() const { return (m_control & 0x20) != 0; }
    bool PartnerPresent() const { return m_partner.owner.load() != 0; }
    // Unsigned subtraction stays right across a wrap: tail 2 and head 0xFFFFFFFE give 4.
    uint32_t OwnFifoCount() const { return m_me.fifoTail.load() - m_me.fifoHead.load(); }
    uint32_t PartnerFifoCount() const { return m_partner.fifoTail.load() - m_partner.fifoHead.load(); }

    // A value polled again unchanged gives the partner the processor, so
    // that two ends busy-waiting on one CPU still make progress.
    static uint8_t Yielding(int& last, uint8_t value)
    {
        if (last == value)
            ::sched_yield();
        last = value;
        return value;
    }

    uint8_t ReadBaseRange(unsigned offset)
    {
        if (offset == 0) {
            if (!Reversed())
                return m_data;
            // In reverse direction the partner's byte is visible only while the partner itself
            // drives forward; otherwise nobody drives the lines and they read high. In forward
            // direction the register gives back this end's own last write.
            if (PartnerPresent() && (m_partner.control.load() & 0x20) == 0)
                return uint8_t(m_partner.data.load());
            return 0xFF;
        }
        if (offset == 1)
            return Yielding(m_lastStatus, Status());
        return m_control;
    }

    // The partner's control lines as our status lines: bit 0 -> bit 6
    // inverted, 1 -> 7, 2 -> 5, 3 -> 3 inverted; bits 0..2 read 1 and the
    // cable leaves bit 4 low. With no partner every line floats high (0x7F
    // with the inverted busy line).
    uint8_t Status() const
    {
        if (!PartnerPresent())
            return 0x7F;
        const uint32_t lines = m_partner.control.load();
        // Partner control 0x0C gives 0x07 | 0x40 | 0x20 = 0x67; when the partner raises bit 0
        // (0x0D), bit 6 falls and the status is 0x27.
        uint8_t status = 0x07;
        if ((lines & 0x01) == 0)
            status |= 0x40;
        if ((lines & 0x02) != 0)
            status |= 0x80;
        if ((lines & 0x04) != 0)
            status |= 0x20;
        if ((lines & 0x08) == 0)
            status |= 0x08;
        // While a dropped byte's strobe is up, the sender sees it taken.
        if (m_me.hidden.load() != 0 && (m_control & 0x01) != 0)
            status &= uint8_t(~0x80);
        return status;
    }

    uint8_t ReadEcr() const
    {
        // Counts the FIFO this end currently works with: the partner's when receiving, its own
        // when sending. The two low bits are computed from the count, so what was written to them
        // is masked off. With 0x20 written, an empty FIFO reads 0x21 and a full one 0x22.
        const uint32_t count = Reversed() ? PartnerFifoCount() : OwnFifoCount();
        uint8_t ecr = uint8_t(m_ecr & 0xFC);
        if (count == 0)
            ecr |= 0x01;
        if (count >= kSimFifoSize)
            ecr |= 0x02;
        return ecr;
    }

    // An empty FIFO also gives 0xFF, just like a data byte of that value, so a reader has to check
    // bit 0 of the ECR first.
    uint8_t ReadFifo()
    {
        if (Reversed() && PartnerFifoCount() > 0)
            return PopPartnerFifo();
        ::sched_yield();
        return 0xFF;
    }

    // Needs a non-empty FIFO, which both callers test. The byte is loaded before the head moves
    // on, because from then on the sender may reuse the slot.
    uint8_t PopPartnerFifo()
    {
        const uint32_t head = m_partner.fifoHead.load();
        const uint8_t value = uint8_t(m_partner.fifo[head % kSimFifoSize].load());
        m_partner.fifoHead.store(head + 1);
        return value;
    }

    // Counts a byte this end sends and applies the faults. Returns false
    // when the byte never arrives; *value may come back changed.
    bool PassFaults(uint8_t* value)
    {
        // fetch_add returns the count before this byte, so the first byte has index 0.
        const uint32_t index = m_me.sent.fetch_add(1);
        // The test is "at or past", so an index set below the current count still takes hold with
        // the next byte. The frozen mark then stays until SetSimCableFaults clears it or the end
        // is taken anew.
        if (index >= m_me.freezeIndex.load())
            m_me.frozen.store(1);
        if (index == m_me.flipIndex.load())
            *value = uint8_t(*value ^ m_me.flipMask.load());
        const uint32_t dropFrom = m_me.dropIndex.load();
        // Subtracting avoids the overflow that dropFrom + dropCount could have. With dropIndex 5
        // and dropCount 2, bytes 5 and 6 are lost and byte 7 arrives.
        if (dropFrom != kSimNoFault && index >= dropFrom && index - dropFrom < m_me.dropCount.load())
            return false;
        return m_me.frozen.load() == 0;
    }

    void PushFifo(uint8_t value)
    {
        if (Reversed())
            return;
        // Comes before the test for a full FIFO, so a byte lost there still counts in sent and
        // moves the fault indexes on.
        if (!PassFaults(&value))
            return;
        const uint32_t tail = m_me.fifoTail.load();
        if (tail - m_me.fifoHead.load() >= kSimFifoSize)
            return;  // a write into a full FIFO is lost, as on the hardware
        // The byte goes in before the tail moves, since the new tail is what tells the partner
        // that the slot can be read.
        m_me.fifo[tail % kSimFifoSize].store(value);
        m_me.fifoTail.store(tail + 1);
    }

    void WriteBaseRange(unsigned offset, uint8_t value)
    {
        if (offset == 0) {
            // Keeps the value as written, so this end reads back its own byte even when the fault
            // changes or drops it on the way.
            m_data = value;
            uint8_t sent = value;
            if (PassFaults(&sent)) {
                m_me.data.store(sent);
            } else if (m_me.frozen.load() == 0) {
                // The partner still sees the previous byte on the data lines, so the strobe that
                // follows has to be hidden or it would take that byte twice. PassFaults returns
                // false for a frozen side too; that case needs no hiding because its control lines
                // no longer change.
                m_me.hidden.store(1);
            }
        } else if (offset == 2) {
            // Stored before the frozen test, so this end's own direction and read-back follow its
            // writes even while the partner sees nothing change.
            m_control = value;
            if (m_me.frozen.load() != 0)
                return;
            if (m_me.hidden.load() != 0) {
                // Trace of a dropped byte: raising bit 0 publishes the lines without it, while
                // Status clears bit 7 as if the partner had answered. Lowering bit 0 ends the
                // hiding, and the next byte's strobe is passed on normally.
                if ((value & 0x01) == 0)
                    m_me.hidden.store(0);
                value = uint8_t(value & ~0x01);
            }
            m_me.control.store(value);
        }
    }

    std::unique_ptr<CSimMapping> m_mapping;
    SimCableFile* m_file;
    SimSide& m_me;
    SimSide& m_partner;
    int m_side;
    std::string m_path;
    uint16_t m_base;
    SimEcpRange m_range;
    uint8_t m_data = 0;
    uint8_t m_control = 0;
    uint8_t m_ecr = 0x20;  // PS/2 mode
    // -1 lies outside the byte range, so the first poll never matches and does not yield.
    int m_lastStatus = -1;
    int m_lastEcr = -1;
    std::vector<std::pair<uint16_t, uint8_t>> m_acknowledges;
};

}  // namespace

int CreateSimCable(const std::string& path, const SimCableConfig& config)
{
    // The mapping ends with this function; the configuration stays in the file for the ends that
    // open it later.
    CSimMapping mapping;
    return mapping.Map(path, true, &config);
}

int SetSimCableFaults(const std::string& path, int side, const SimCableFaults& faults)
{
    if (side != 0 && side != 1)
        return EINVAL;
    CSimMapping mapping;
    // Makes a default cable when the file does not exist, so faults can be set before an end is
    // opened; opening does not reset them.
    const int result = mapping.Map(path, false, nullptr);
    if (result != 0)
        return result;
    SimSide& target = mapping.File()->side[side];
    // Mask and count are stored before the index that arms them, so a running end that sees the
    // new index also finds the values that belong to it.
    target.flipMask.store(faults.flipMask);
    target.flipIndex.store(faults.flipIndex);
    target.dropCount.store(faults.dropCount);
    target.dropIndex.store(faults.dropIndex);
    target.freezeIndex.store(faults.freezeIndex);
    // Applies a freeze that is already due instead of waiting for another byte: with 10 bytes
    // sent, index 8 freezes now and index 12 waits. Index 0 freezes even when nothing has been
    // sent.
    if (faults.freezeIndex == kSimNoFault)
        target.frozen.store(0);
    else if (target.sent.load() >= faults.freezeIndex)
        target.frozen.store(1);
    return 0;
}

std::unique_ptr<ISimLptPort> OpenSimLptPort(const std::string& path, std::string* error)
{
    auto mapping = std::make_unique<CSimMapping>();
    const int result = mapping->Map(path, false, nullptr);
    if (result != 0) {
        if (error != nullptr)
            *error = path + ": " + ErrnoText(result);
        return nullptr;
    }
    SimCableFile* file = mapping->File();
    // Finding a free end and writing the owner must happen under one lock, or two processes
    // starting together could both take side 0.
    mapping->Lock();
    int side = -1;
    for (int i = 0; i < 2 && side < 0; ++i) {
        if (!OwnerAlive(file->side[i].owner.load()))
            side = i;
    }
    if (side >= 0) {
        SimSide& me = file->side[side];
        me.data.store(0);
        me.control.store(0);
        me.sent.store(0);
        // Index 0 has to freeze the end before its first control write, which PassFaults would not
        // see because it runs for data bytes only.
        me.frozen.store(me.freezeIndex.load() == 0 ? 1 : 0);
        me.hidden.store(0);
        // Discards bytes a former holder sent that were not taken. The head is moved up to the
        // tail, so the count is 0 without restarting the counters.
        me.fifoHead.store(me.fifoTail.load());
        // Set last, because the partner looks at owner without the lock and should find the lines
        // already cleared when it becomes non-zero.
        me.owner.store(uint32_t(::getpid()));
    }
    mapping->Unlock();
    if (side < 0) {
        if (error != nullptr)
            *error = path + ": both ends of the cable are in use";
        return nullptr;
    }
    return std::make_unique<CSimLptPort>(std::move(mapping), side, path);
}

std::unique_ptr<ILptPort> OpenLptPort(const LptChoice& choice, std::string* error)
{
    switch (choice.kind) {
    case LptProviderKind::Io:
        return OpenIoLptPort(choice.ioBase, error);
    case LptProviderKind::Ppdev:
        return OpenPpdevLptPort(choice.path, error);
    case LptProviderKind::Sim:
        return OpenSimLptPort(choice.path, error);
    case LptProviderKind::None:
        break;
    }
    // Reached for None alone. A text that could not be parsed brings its own error; an empty one
    // means that nothing was set and the default device was not found.
    if (error != nullptr)
        *error = choice.error.empty() ? std::string("no parallel port (ZT_LPT unset, no /dev/parport0)") : choice.error;
    return nullptr;
}

}  // namespace platform
