// Finding the parallel port, what it can do and what the user allows, and
// the link mode chosen from both. OpenParallelLink does it all once per run
// pass on the port fields of the link state.
//
// Main thread only.
#pragma once

#include <cstdint>
#include <string>

#include "engine/shell/text_view.h"

// Capability bits, alike in the found capabilities and the wanted modes.
constexpr uint16_t kLptCapBidirect = 0x01;
constexpr uint16_t kLptCapEpp = 0x06;       // either bit
constexpr uint16_t kLptCapEcp = 0x08;
constexpr uint16_t kLptCapFast = 0x40;      // the fast ECP-with-DMA variant
constexpr uint16_t kLptCapDma = 0x80;
constexpr uint16_t kLptWantedStart = 0xFFBF;

// Link modes and their mode codes.
constexpr uint16_t kLinkModeNone = 0;
constexpr uint16_t kLinkModeBidirect = 1;
constexpr uint16_t kLinkModeEpp = 4;
constexpr uint16_t kLinkModeEcp = 8;
constexpr uint16_t kLinkModeEcpDma = 0x88;
constexpr uint16_t kLinkModeEcpFast = 0xC8;
constexpr uint8_t kModeCodeNone = 9;
constexpr uint8_t kModeCodeBidirect = 14;
constexpr uint8_t kModeCodeEpp = 13;
constexpr uint8_t kModeCodeEcp = 11;
constexpr uint8_t kModeCodeEcpDma = 10;
constexpr uint8_t kModeCodeEcpFast = 15;

// Unset values of the IRQ and the DMA channel.
constexpr uint16_t kLptUnset = 0xFFFF;
constexpr uint16_t kLptNoDma = 0xFF;

// The port description at the head of the link state, in its order: the
// link state carries these fields first.
struct LptPortFields
{
    uint16_t irq = kLptUnset;         // 0..15; 0xFF or 0xFFFF unset
    uint16_t dmaChannel = kLptUnset;  // 0..4; 0xFF none
    uint16_t basePort = 0;            // data register, 0 = no port
    uint16_t ecpFifoPort = 0;         // ECR - 2
    uint16_t statusPort = 0;          // base + 1
    uint16_t controlPort = 0;         // base + 2
    uint16_t ecrPort = 0;             // base + 0x402 or configured ECP base + 2
    uint16_t capabilities = 0;
    uint16_t wantedModes = kLptWantedStart;
    uint16_t linkMode = kLinkModeNone;
};

// The mode code of the chosen link mode (other parts colour their transfer
// lines by it); the run pass sets 3 at its start.
extern uint8_t g_linkModeCode;
// The ECP range answers with registers of its own.
extern bool g_ecpInUse;
// Capabilities and wanted modes both hold 0x88.
extern bool g_ecpWithDma;
// The run's setting that hides the port display (ShowPortModes).
extern bool g_portDisplayHidden;

// The link status window: the header rows of the screen (rows 0..3,
// columns counted from its left edge), text in attribute 23.
CTextView& LinkStatusWindow();
constexpr uint8_t kLinkStatusAttribute = 23;

// False when the link is ready, true when no port exists. Fatal ends
// (219: no provider, 253: no usable port) go through LinkExit; when a test
// handler returns from them, the result is true.
bool OpenParallelLink(LptPortFields& link, uint32_t flags);

// True when no base address was found.
bool ProbeParallelPort(LptPortFields& link, uint32_t flags);
// 1 when a base was set already, 0 when one was found, 2 when none.
int ProbeLptBaseAddress(LptPortFields& link);
void ApplyConfiguredLpt(LptPortFields& link);
void ResetPortIfConfigChanged(LptPortFields& link);
void AskPortIrqAndDma(LptPortFields& link);
// Returns false when the port is usable; otherwise ends through LinkExit
// (253) and, when that returns, gives true.
bool FailNoLpt(LptPortFields& link);
// 0 the ECP range has registers of its own; 1 or 2 it mirrors the base
// range (2: and the control port reads 0xFF).
int TestPortEcho(const LptPortFields& link);
void ShowPortLine(const LptPortFields& link);
void ShowPortModes(const LptPortFields& link);
void ReportLptFound(unsigned number, uint16_t base);
// No PCI configuration space is reachable: 0, nothing changed.
int FindPciParallelCard(LptPortFields& link);
// The DMA controllers belong to the kernel: nothing is written; logged.
void ResetDmaController(unsigned channel);
