/*
 * Finds the parallel port, works out what it can do and chooses the transfer mode.
 * OpenParallelLink is the way in: it opens the provider, lets ProbeParallelPort fill the
 * LptPortFields, reserves the port, sets the control lines and then picks the best mode that is in
 * both capabilities (found) and wantedModes (permitted). The addresses, IRQ and DMA channel come
 * from the configuration, the probe, the provider or a prompt, and FailNoLpt ends the attempt when
 * base or IRQ is still missing. The bool results of the probing and opening calls are true on
 * failure.
 */
#include "engine/link/port_probe.h"

#include <cstdlib>
#include <string>

#include "engine/link/port_access.h"
#include "engine/shell/console_window.h"
#include "engine/shell/exit_program.h"
#include "engine/shell/logs.h"
#include "engine/shell/message_box.h"
#include "engine/shell/messages.h"
#include "engine/shell/msg_string.h"
#include "engine/shell/msg_token.h"
#include "engine/shell/options.h"
#include "engine/shell/timing.h"
#include "platform/clock.h"
#include "platform/console.h"

uint8_t g_linkModeCode = 3;
bool g_ecpInUse = false;
// Set by ProbeParallelPort when ECP and DMA are both found and permitted and a DMA channel is
// known.
bool g_ecpWithDma = false;
bool g_portDisplayHidden = false;

namespace
{

CTextView g_linkStatusWindow;

bool IrqValid(uint16_t irq)
{
    return irq < 16;
}

// Writes text at (column, row) of the link status window.
void WriteStatus(uint8_t column, uint16_t row, const std::string& text)
{
    CTextView& window = LinkStatusWindow();
    // The column counts from the window's left edge, while the row is handed on unchanged.
    window.WriteViewText(uint8_t(window.m_left + column), row, kLinkStatusAttribute, text);
}

std::string FormatMessage(unsigned number)
{
    CMsgString text;
    text.Format(MsgToken(number));
    return text.Str();
}

template <typename... Args>
std::string FormatMessage(unsigned number, const Args&... args)
{
    CMsgString text;
    text.Format(MsgToken(number), args...);
    return text.Str();
}

// The name of DMA mode `mode` from message 560.
std::string DmaModeName(uint8_t mode)
{
    // The message is a comma-separated list, and the mode selects the place in it: 0x80 skips two
    // commas and takes the third name.
    const std::string names = FormatMessage(kMsgDmaModeNames);
    unsigned wanted = 0;
    switch (mode) {
    case 0x40: wanted = 1; break;
    case 0x80: wanted = 2; break;
    case 0xC0: wanted = 3; break;
    default: wanted = 0; break;
    }
    size_t start = 0;
    for (unsigned i = 0; i < wanted; ++i) {
        const size_t comma = names.find(',', start);
        // A list with too few names falls back to its first one.
        if (comma == std::string::npos)
            return names.substr(0, names.find(','));
        start = comma + 1;
    }
    // For the last name find gives npos; the count is then larger than what is left, and substr
    // stops at the end of the string.
    return names.substr(start, names.find(',', start) - start);
}

// Asks in a prompt for a number lo..hi, default `fallback`. False when the
// prompt was cancelled. Without a person the default is taken and logged.
bool AskNumber(unsigned promptMessage, unsigned unattendedMessage, uint16_t base, const char* fallback,
               unsigned lo, unsigned hi, uint16_t& result)
{
    if (!platform::CConsole::Instance().IsInteractive()) {
        ProtocolPrintF(MsgToken(unattendedMessage), unsigned(base), fallback);
        // The default is not checked against lo..hi here, so callers must pass one that lies
        // inside.
        result = uint16_t(std::strtoul(fallback, nullptr, 10));
        return true;
    }
    for (;;) {
        // Set anew in each round, so after a rejected entry the prompt shows the default again.
        std::string value = fallback;
        CMsgString prompt;
        prompt.Format(MsgToken(promptMessage), unsigned(base));
        if (PromptString(0, value, prompt) != 1)
            return false;
        char* end = nullptr;
        const unsigned long number = std::strtoul(value.c_str(), &end, 10);
        // The whole entry must be a number: "7x" stops at the x and is asked again. "-1" turns
        // into a huge unsigned value and fails the upper limit.
        if (!value.empty() && end != nullptr && *end == '\0' && number >= lo && number <= hi) {
            result = uint16_t(number);
            return true;
        }
    }
}

// The escape byte before a name: its colour when the bit is there.
char NameEscape(bool present, uint8_t colour)
{
    // 0xFF takes the place of the colour when the bit is missing, so the message always gets
    // exactly one byte per name.
    return char(present ? colour : 0xFF);
}

}  // namespace

CTextView& LinkStatusWindow()
{
    // Defined again on every call, so the window follows a changed header height.
    g_linkStatusWindow.Define(1, 0, 79, g_screenLayout.headerHeight, kLinkStatusAttribute);
    return g_linkStatusWindow;
}

void ReportLptFound(unsigned number, uint16_t base)
{
    PrintInfo(g_mainView, "(L%x) Port %x: %s Further information see help!\n", number, unsigned(base),
              FormatMessage(kMsgNoPortAtAddress));
}

int FindPciParallelCard(LptPortFields&)
{
    return 0;
}

void ResetDmaController(unsigned channel)
{
    ProtocolPrintF(MsgToken(kMsgNoDmaControllerAccess), channel);
}

int ProbeLptBaseAddress(LptPortFields& link)
{
    // Results: 1 when a base was already set, 0 when one was found here, 2 when no candidate fits.
    if (link.basePort != 0)
        return 1;
    uint16_t candidates[3] = {0x378, 0x278, 0};
    // A port whose registers the system places elsewhere (a plug-in card
    // behind ppdev) is tried last.
    if (platform::ILptPort* port = CurrentLptPort()) {
        const uint16_t known = port->KnownBase();
        // The upper limit keeps base + 0x402 within 16 bits, and the lower one keeps base - 1
        // above port 0.
        if (known > 1 && known != 0x378 && known != 0x278 && known <= 0xFFFF - 0x402)
            candidates[2] = known;
    }
    for (uint16_t base : candidates) {
        if (base == 0)
            continue;
        // An address nobody drives reads 0xFF. A candidate must answer at its status or control
        // register and be silent just below: for 0x378 that is 0x379 or 0x37A answering and 0x377
        // reading 0xFF.
        const bool answers = PortReadByte(uint16_t(base + 1)) != 0xFF || PortReadByte(uint16_t(base + 2)) != 0xFF;
        if (!answers || PortReadByte(uint16_t(base - 1)) != 0xFF)
            continue;
        link.basePort = base;
        // Old cards decode only ten address lines, so 0x77A reaches the same register as 0x37A.
        // Equal control and data bytes in both places therefore mean that there is no separate ECP
        // range.
        const bool mirrored = PortReadByte(uint16_t(base + 2)) == PortReadByte(uint16_t(base + 0x402)) &&
                              PortReadByte(base) == PortReadByte(uint16_t(base + 0x400));
        if (mirrored) {
            ReportLptFound(0, base);
            // 0xC8 holds the ECP bit 0x08 and the two bits 0x40 and 0x80 that build on it.
            link.capabilities &= uint16_t(~0xC8);
        } else {
            // A live ECR adds ECP to the bidirectional bit 0x01.
            link.capabilities |= PortReadByte(uint16_t(base + 0x402)) != 0xFF ? 0x09 : 0x01;
        }
        return 0;
    }
    return 2;
}

void ApplyConfiguredLpt(LptPortFields& link)
{
    if (link.basePort != 0)
        return;
    link.basePort = g_basePort;
    if (g_ecpBase != 0) {
        link.ecpFifoPort = g_ecpBase;
        link.ecrPort = uint16_t(g_ecpBase + 2);
    }
    if (g_dmaChannel <= 4) {
        link.dmaChannel = g_dmaChannel;
        link.capabilities |= kLptCapDma;
        // With no IRQ from the configuration or the link, the channel is given up although
        // kLptCapDma stays set; ProbeParallelPort checks for kLptNoDma before it uses ECP with
        // DMA.
        if (g_irq >= 16 && !IrqValid(link.irq))
            link.dmaChannel = kLptNoDma;
    }
    if (g_irq < 16)
        link.irq = g_irq;
    // Must come before the reads below, which would otherwise go to addresses near port 0.
    if (link.basePort == 0)
        return;
    // Without a configured ECP base the ECP range sits at its usual place.
    const uint16_t ecr = link.ecrPort != 0 ? link.ecrPort : uint16_t(link.basePort + 0x402);
    // The same mirror test as in ProbeLptBaseAddress, but relative to the ECR, as a configured ECP
    // base need not be 0x400 above the port.
    const bool mirrored = PortReadByte(uint16_t(link.basePort + 2)) == PortReadByte(ecr) &&
                          PortReadByte(link.basePort) == PortReadByte(uint16_t(ecr - 2));
    if (mirrored) {
        ReportLptFound(0, link.basePort);
        link.capabilities &= uint16_t(~0xC8);
    } else {
        // Differing bytes are enough here. ProbeParallelPort takes ECP away again when the ECR
        // reads 0xFF.
        link.capabilities |= kLptCapEcp;
    }
}

void ResetPortIfConfigChanged(LptPortFields& link)
{
    // Two values are compared only when both are known, so an unset configuration entry never
    // counts as a change.
    const bool baseDiffers = g_basePort != 0 && link.basePort != 0 && g_basePort != link.basePort;
    const bool irqDiffers = g_irq < 16 && link.irq < 16 && g_irq != link.irq;
    const bool dmaDiffers = g_dmaChannel <= 4 && link.dmaChannel < 4 && g_dmaChannel != link.dmaChannel;
    if (baseDiffers || irqDiffers || dmaDiffers) {
        // One difference drops all the findings. The base is not searched for again in the same
        // probe, so FailNoLpt then ends it.
        link.basePort = 0;
        link.dmaChannel = kLptNoDma;
        link.irq = kLptNoDma;
        link.capabilities = 0;
    }
}

void AskPortIrqAndDma(LptPortFields& link)
{
    // A known IRQ ends the whole function, so the DMA channel is asked for only when the IRQ was
    // missing as well.
    if (IrqValid(link.irq))
        return;
    const bool ecpWithDma = (link.capabilities & 0x88) == 0x88;
    if (ecpWithDma && link.basePort != 0) {
        uint16_t irq = 0;
        // A cancelled prompt leaves the IRQ invalid, and FailNoLpt then reports the failure.
        if (AskNumber(kMsgLptIrqPrompt, kMsgLptIrqTakenUnattended, link.basePort, "7", 2, 15, irq))
            link.irq = irq;
    } else {
        // Without ECP and DMA together, or without a base, 7 is taken without asking.
        link.irq = 7;
    }
    if (ecpWithDma) {
        uint16_t dma = 0;
        if (AskNumber(kMsgLptDmaPrompt, kMsgLptDmaTakenUnattended, link.basePort, "3", 0, 3, dma))
            link.dmaChannel = dma;
    }
}

bool FailNoLpt(LptPortFields& link)
{
    // The limit 0xFFFE keeps the control register at base + 2 within 16 bits.
    if (IrqValid(link.irq) && link.basePort != 0 && link.basePort < 0xFFFE)
        return false;
    if (link.basePort == 0) {
        PrintError(g_mainView, MsgToken(kMsgLptSeemsNotWorking));
        PrintError(g_mainView, MsgToken(kMsgLptBiosHint));
    }
    const std::string text = FormatMessage(kMsgLptConfigurationMissing);
    LogLine(0, "#253", text);
    LinkExit(kExitNoParallelPort, text);
    // Reached when LinkExit comes back, as it does with a handler installed.
    return true;
}

int TestPortEcho(const LptPortFields& link)
{
    const uint8_t control = PortReadByte(link.controlPort);
    // All three registers must match their ECP counterparts to count as an echo: 1 for a plain
    // echo, 2 when the control register also reads 0xFF. 0 means that the ECR range is separate.
    if (control == PortReadByte(link.ecrPort) && PortReadByte(link.statusPort) == PortReadByte(uint16_t(link.ecrPort - 1)) &&
        PortReadByte(link.basePort) == PortReadByte(uint16_t(link.ecrPort - 2)))
        return control == 0xFF ? 2 : 1;
    return 0;
}

void ShowPortLine(const LptPortFields& link)
{
    const std::string irq = link.irq < 16 ? std::to_string(link.irq) : std::string("-");
    const std::string dma = link.dmaChannel < 16 ? std::to_string(link.dmaChannel) : std::string("-");
    std::string ecp = "-";
    if (link.ecpFifoPort != 0) {
        CMsgString text;
        text.Format("(ECP:%x)", unsigned(link.ecpFifoPort));
        ecp = text.Str();
    }
    WriteStatus(38, 0, FormatMessage(kMsgLptPortLine, unsigned(link.basePort), irq, dma, ecp));
}

void ShowPortModes(const LptPortFields& link)
{
    const auto names = [](uint16_t bits, unsigned message) {
        return FormatMessage(message, NameEscape((bits & 0x08) != 0, 0x0C), NameEscape((bits & 0x40) != 0, 0x10),
                             NameEscape((bits & 0x80) != 0, 0x0B), NameEscape((bits & 0x06) != 0, 0x0E),
                             NameEscape((bits & 0x01) != 0, 0x0F));
    };
    if ((link.capabilities & 0x0F) == 0)
        WriteStatus(1, 1, FormatMessage(kMsgLptNoCapabilities, unsigned(link.basePort)) +
                              FormatMessage(kMsgLptNoCapabilitiesTail));
    else
        WriteStatus(1, 1, names(link.capabilities, kMsgLptCapabilitiesFound));
    WriteStatus(1, 2, names(link.wantedModes, kMsgLptCapabilitiesPermitted));
    const uint16_t mode = link.linkMode;
    // The plain ECP name lights up only when neither 0x40 nor 0x80 is set, so a mode of 0x88 shows
    // the 0x80 name alone.
    WriteStatus(1, 3, FormatMessage(kMsgLptSpeedUsed, NameEscape((mode & 0x80) != 0, 0x0B),
                                    NameEscape((mode & 0x40) != 0, 0x10), NameEscape((mode & 0xC8) == 8, 0x0C),
                                    NameEscape((mode & 7) != 0, 0x0E)));
}

bool ProbeParallelPort(LptPortFields& link, uint32_t flags)
{
    (void)flags;
    // The configured values are applied only when no port option is set; the search for a base
    // needs option 0x08.
    if (g_portOptions == 0)
        ApplyConfiguredLpt(link);
    if ((g_portOptions & 0x10) != 0)
        FindPciParallelCard(link);
    if ((g_portOptions & 0x08) != 0) {
        ProbeLptBaseAddress(link);
        ResetPortIfConfigChanged(link);
    }
    g_ecpWithDma = (link.capabilities & 0x88) == 0x88 && (link.wantedModes & 0x88) == 0x88;
    if (g_ecpWithDma && link.dmaChannel == kLptNoDma) {
        // Without a channel the DMA bits go but ECP stays: 0xC9 becomes 0x09.
        link.capabilities &= uint16_t(~0xC0);
        g_statusView.WriteViewText(uint8_t(g_statusView.m_left), uint16_t(g_statusView.m_cursorY - g_statusView.m_top),
                                   12, FormatMessage(kMsgEcpWithoutDma));
        g_ecpWithDma = false;
    }
    if (link.ecrPort == 0 && link.basePort != 0)
        link.ecrPort = uint16_t(link.basePort + 0x402);
    // The IRQ the system knows for the port stands in for a configured one.
    if (!IrqValid(link.irq) && link.basePort != 0) {
        if (platform::ILptPort* port = CurrentLptPort()) {
            const int known = port->KnownIrq();
            // The provider's IRQ counts only if its base is unknown or is the one in use;
            // otherwise it belongs to another port.
            if (known >= 0 && known < 16 && (port->KnownBase() == 0 || port->KnownBase() == link.basePort))
                link.irq = uint16_t(known);
        }
    }
    // Comes after the provider's IRQ was taken, so that nobody is asked for a number the system
    // knows.
    AskPortIrqAndDma(link);
    if (link.basePort != 0) {
        link.statusPort = uint16_t(link.basePort + 1);
        link.controlPort = uint16_t(link.basePort + 2);
        // The FIFO lies two below the ECR: for base 0x378 the usual ECR is 0x77A and the FIFO
        // 0x778.
        link.ecpFifoPort = uint16_t(link.ecrPort - 2);
    }
    ShowPortLine(link);
    // Has to pass before the register reads below, which need a valid base.
    if (FailNoLpt(link))
        return true;
    if ((link.wantedModes & kLptCapEcp) == 0) {
        link.capabilities &= uint16_t(~0xF8);
        g_ecpInUse = false;
    } else if (PortReadByte(link.ecrPort) == 0xFF) {
        // The errors appear only if ECP had been assumed before; the bits are cleared either way.
        if ((link.capabilities & kLptCapEcp) != 0 && link.wantedModes != 0) {
            PrintError(g_mainView, MsgToken(kMsgEcrNotAccessible), unsigned(link.basePort + 0x402));
            PrintError(g_mainView, MsgToken(kMsgEcpDisabled));
        }
        link.capabilities &= uint16_t(~0xF8);
        g_ecpInUse = false;
    } else if (TestPortEcho(link) == 0) {
        link.capabilities |= kLptCapEcp;
        g_ecpInUse = true;
    } else {
        g_ecpInUse = false;
    }
    if ((link.capabilities & kLptCapDma) != 0) {
        CMsgString text;
        text.Format("(DMA-%s)", DmaModeName(g_dmaMode));
        WriteStatus(60, 3, text.Str());
    }
    // FailNoLpt lets only a non-zero base through, so this gives false, which means success.
    return link.basePort == 0;
}

bool OpenParallelLink(LptPortFields& link, uint32_t flags)
{
    if (OpenIoDriver() == nullptr) {
        LinkExit(kExitNoIoDriver, FormatMessage(kMsgLptPortNotAvailable, LptOpenFailure()));
        return true;
    }
    if (ProbeParallelPort(link, flags))
        return true;
    // The port is held against other programs until the exit closes it.
    if (platform::ILptPort* port = CurrentLptPort()) {
        std::string reason;
        // A refused reservation is reported, but the link goes on without it.
        if (!port->Reserve(&reason))
            PrintError(g_mainView, MsgToken(kMsgLptClaimFailed), port->Describe(), reason);
    }
    // Direction bit 5 goes to 0 first, so the port drives the data lines; then bits 0 and 1,
    // strobe and auto feed, are cleared.
    SetPortBit(link.controlPort, 5, 0);
    SetPortBit(link.controlPort, 0, 0);
    SetPortBit(link.controlPort, 1, 0);
    if ((link.capabilities & kLptCapEcp) != 0) {
        // 0x74 holds mode 3 (ECP) in bits 5 to 7 and 0x34 holds mode 1 (PS/2). The low bits are
        // 0x14 in both and keep the error and service interrupts off.
        PortWriteByte(link.ecrPort, (link.wantedModes & kLptCapEcp) != 0 ? 0x74 : 0x34);
        for (int i = 0; i < 4; ++i)
            PortReadByte(link.statusPort);
        DelayMicro(30);
        // Bits 1 and 2 are left out of the comparison, so 0x79, 0x7B, 0x7D and 0x7F all bring up
        // the cable message.
        if ((PortReadByte(link.statusPort) & 0xF9) == 0x79) {
            PrintError(g_mainView, MsgToken(kMsgLinkCableCheck));
            ShowConsoleAndWaitKey(1000);
        }
    }
    const uint16_t found = link.capabilities;
    const uint16_t wanted = link.wantedModes;
    if ((found & 0xFF) == 0) {
        link.linkMode = kLinkModeNone;
        g_linkModeCode = kModeCodeNone;
    } else {
        // The tests run from the slowest mode to the fastest and later ones overwrite earlier
        // ones, so their order is the ranking. With wanted 0xC9 and found 0x89 the mode goes from
        // bidirectional to ECP and ends at ECP with DMA, as 0x40 was not found.
        if ((wanted & 0x01) != 0 && (found & 0x01) != 0) {
            link.linkMode = kLinkModeBidirect;
            g_linkModeCode = kModeCodeBidirect;
        }
        if ((wanted & 0x06) != 0 && (found & 0x06) != 0) {
            link.linkMode = kLinkModeEpp;
            g_linkModeCode = kModeCodeEpp;
        }
        if ((wanted & 0x08) != 0 && (found & 0x08) != 0) {
            link.linkMode = kLinkModeEcp;
            g_linkModeCode = kModeCodeEcp;
            if ((wanted & 0x80) != 0 && (found & 0x80) != 0) {
                ResetDmaController(link.dmaChannel);
                if ((wanted & 0x40) != 0 && (found & 0x40) != 0) {
                    link.linkMode = kLinkModeEcpFast;
                    g_linkModeCode = kModeCodeEcpFast;
                } else {
                    link.linkMode = kLinkModeEcpDma;
                    g_linkModeCode = kModeCodeEcpDma;
                }
            }
        }
    }
    if (!g_portDisplayHidden)
        ShowPortModes(link);
    return false;
}
