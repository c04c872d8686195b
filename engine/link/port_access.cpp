/*
 * Carries out all port access of the link through one provider held in g_port. OpenIoDriver fills
 * it, from the test factory or from ZT_LPT, and hooks the closing into the program exit;
 * CloseIoDriver empties it. The bit and field helpers are read-modify-write steps built on
 * PortReadByte and PortWriteByte, which do without a port: writes are dropped and reads repeat the
 * last value.
 */
#include "engine/link/port_access.h"

#include <cstdlib>

#include "engine/shell/exit_program.h"
#include "engine/shell/logs.h"
#include "engine/shell/messages.h"
#include "engine/shell/msg_token.h"
#include "engine/shell/text_view.h"

uint32_t g_ioDriverVersion = kIoDriverInterfaceVersion;

namespace
{

std::unique_ptr<platform::ILptPort> g_port;
// Starts at 0, so reads before the first open give 0 and not the 0xFF of an empty bus.
uint8_t g_readResult = 0;
std::string g_openFailure;
bool g_eoiLogged = false;
LinkExitHandler g_linkExitHandler = nullptr;
LptPortFactory g_portFactory = nullptr;

std::unique_ptr<platform::ILptPort> OpenFromEnvironment(std::string* error)
{
    const platform::LptChoice choice = platform::ParseLptChoice(std::getenv("ZT_LPT"));
    return platform::OpenLptPort(choice, error);
}

void ClosePortAtExit()
{
    CloseIoDriver();
}

}  // namespace

uint8_t PortWriteByte(uint16_t port, uint8_t value)
{
    if (g_port != nullptr)
        g_port->WriteByte(port, value);
    return value;
}

uint8_t PortReadByte(uint16_t port)
{
    if (g_port != nullptr)
        g_readResult = g_port->ReadByte(port);
    return g_readResult;
}

uint8_t ForwardPortWrite(uint16_t port, uint8_t value)
{
    return PortWriteByte(port, value);
}

uint8_t GetPortBit(uint16_t port, uint8_t bit)
{
    // Bit numbers wrap at 8: 9 means bit 1.
    bit &= 7;
    return uint8_t((PortReadByte(port) & (1u << bit)) >> bit);
}

uint8_t GetPortBitField(uint16_t port, uint8_t lo, uint8_t hi)
{
    hi &= 7;
    lo &= 7;
    if (lo > hi)
        return 0;
    const unsigned value = PortReadByte(port);
    // The left shift with the 0xFF cut drops the bits above hi, the right shift those below lo.
    // For 0x74 with lo 2 and hi 4: 0x3A0 is cut to 0xA0, and shifted right by 5 gives 5.
    return uint8_t(((value << (7 - hi)) & 0xFF) >> (7 - hi + lo));
}

void SetPortBit(uint16_t port, uint8_t bit, uint8_t on)
{
    bit &= 7;
    const uint8_t value = PortReadByte(port);
    const uint8_t mask = uint8_t(1u << bit);
    const bool isOn = (value & mask) != 0;
    if (isOn == (on != 0))
        return;
    ForwardPortWrite(port, uint8_t((value & ~mask) | (on != 0 ? mask : 0)));
}

void SetPortBitField(uint16_t port, uint8_t lo, uint8_t hi, uint8_t value)
{
    hi &= 7;
    lo &= 7;
    if (lo > hi)
        return;
    const uint8_t width = uint8_t(hi - lo + 1);
    const uint8_t fieldMax = uint8_t((1u << width) - 1);
    const uint8_t mask = uint8_t(fieldMax << lo);
    // Cut before the comparison: an oversized value would never match the field and would spill
    // into the bits above it.
    value &= fieldMax;
    const uint8_t current = PortReadByte(port);
    if (uint8_t((current & mask) >> lo) == value)
        return;
    // Example with lo 5, hi 7, value 1 and 0x74 in the port: the mask is 0xE0, the field holds 3,
    // so 0x14 | 0x20 = 0x34 is written.
    ForwardPortWrite(port, uint8_t((current & ~mask) | (value << lo)));
}

void ModifyPortBits(uint16_t port, uint8_t andMask, uint8_t orMask)
{
    // orMask is applied last, so a bit cleared by andMask and set in orMask ends up set.
    ForwardPortWrite(port, uint8_t((PortReadByte(port) & andMask) | orMask));
}

void SendEoi(unsigned irq)
{
    // Logged ahead of the port test, so the first call leaves its line even with no port open.
    if (!g_eoiLogged) {
        g_eoiLogged = true;
        ProtocolPrintF(MsgToken(kMsgNoInterruptControllerAccess), irq);
    }
    if (g_port == nullptr)
        return;
    if (irq > 7)
        g_port->AcknowledgeInterrupt(0xA0, 0x20);
    g_port->AcknowledgeInterrupt(0x20, 0x20);
}

size_t PortFifoReceiveBurst(uint16_t fifoPort, uint8_t* bytes)
{
    return g_port != nullptr ? g_port->FifoReceiveBurst(fifoPort, bytes) : 0;
}

size_t PortFifoSendBurst(uint16_t fifoPort, const uint8_t* bytes)
{
    return g_port != nullptr ? g_port->FifoSendBurst(fifoPort, bytes) : 0;
}

platform::ILptPort* OpenIoDriver()
{
    if (g_port != nullptr)
        return g_port.get();
    for (int attempt = 0; attempt < 2 && g_port == nullptr; ++attempt) {
        std::string error;
        g_port = g_portFactory != nullptr ? g_portFactory(&error) : OpenFromEnvironment(&error);
        if (g_port == nullptr) {
            // Each failed attempt overwrites the reason, so the second one's text is what
            // LptOpenFailure returns.
            g_openFailure = error;
            std::string text;
            ControlDriverService(kIoDriverName, 0, text);
        }
    }
    if (g_port == nullptr)
        return nullptr;
    g_openFailure.clear();
    uint32_t version = g_port->Version();
    if (version > kIoDriverInterfaceVersion) {
        // The number printed is the second answer, and it is not kept.
        version = g_port->Version();
        PrintColor(g_mainView, kAttrNormal, "DrvVer:%lx", version);
    }
    g_ioDriverVersion = kIoDriverInterfaceVersion;
    // A hook that is already set stays. Closing twice does no harm, as CloseIoDriver only returns
    // 1 when nothing is open.
    if (g_exitHooks.closePort == nullptr)
        g_exitHooks.closePort = &ClosePortAtExit;
    return g_port.get();
}

int CloseIoDriver()
{
    if (g_port == nullptr)
        return 1;
    g_port.reset();
    return 0;
}

platform::ILptPort* CurrentLptPort()
{
    return g_port.get();
}

const std::string& LptOpenFailure()
{
    // A reference to the live string: the next OpenIoDriver may change or clear it.
    return g_openFailure;
}

bool ControlDriverService(const std::string& name, int operation, std::string& text)
{
    (void)operation;
    text = name;
    ProtocolPrintF(MsgToken(kMsgNoDriverServiceOnLinux), name);
    return false;
}

void SetLinkExitHandler(LinkExitHandler handler)
{
    g_linkExitHandler = handler;
}

void LinkExit(uint32_t code, const std::string& text)
{
    if (g_linkExitHandler != nullptr) {
        g_linkExitHandler(code, text);
        return;
    }
    ExitProgram(code, text);
}

void SetLptPortFactoryForTest(LptPortFactory factory)
{
    // Takes effect at the next real open; a provider that is already open stays in use.
    g_portFactory = factory;
}
