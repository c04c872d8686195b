// The lowest layer of the parallel link: single port bytes, bit and bit-field
// operations on them, the interrupt acknowledge, and opening and closing the
// port provider (platform/lpt_port.h) that takes the place of a kernel I/O
// driver. Everything else in the link reaches the port only
// through these calls.
//
// Main thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/lpt_port.h"

// The interface version the engine drives every provider at.
constexpr uint32_t kIoDriverInterfaceVersion = 0x100;
// The name the driver service had; only the log line of
// ControlDriverService still names it.
constexpr const char* kIoDriverName = "ZantorIo";

// The driver interface version: 0x100 from the start and after every open,
// whatever the provider reports.
extern uint32_t g_ioDriverVersion;

// Writes value to port and returns it; nothing happens while no port is open.
uint8_t PortWriteByte(uint16_t port, uint8_t value);
// Reads port into the read result cell and returns the cell (which keeps its
// last value while no port is open).
uint8_t PortReadByte(uint16_t port);
uint8_t ForwardPortWrite(uint16_t port, uint8_t value);

// Bit n (0..7) of the port: 0 or 1.
uint8_t GetPortBit(uint16_t port, uint8_t bit);
// Bits lo..hi of the port, shifted down to bit 0.
uint8_t GetPortBitField(uint16_t port, uint8_t lo, uint8_t hi);
// Reads the bit and writes the port only when the bit differs from `on`.
void SetPortBit(uint16_t port, uint8_t bit, uint8_t on);
// Reads the field lo..hi and writes the port only when it differs from value
// (value is cut to the field's width).
void SetPortBitField(uint16_t port, uint8_t lo, uint8_t hi, uint8_t value);
// Writes (read & andMask) | orMask, always.
void ModifyPortBits(uint16_t port, uint8_t andMask, uint8_t orMask);

// The interrupt acknowledge: for an irq above 7 the slave controller (0xA0),
// then always the master (0x20), each with 0x20. On Linux the interrupt
// controllers belong to the kernel: the acknowledges go to the provider's
// hook (which writes no port; the simulated cable records them) and the
// first call of the process logs that they are not made.
void SendEoi(unsigned irq);

// The ECP FIFO bursts of kLptBurstSize bytes through the open provider; the
// bytes moved (0: refused or no port).
size_t PortFifoReceiveBurst(uint16_t fifoPort, uint8_t* bytes);
size_t PortFifoSendBurst(uint16_t fifoPort, const uint8_t* bytes);

// Opens the provider that ZT_LPT names (two attempts) unless one is open
// already, in which case it is returned without another open. The version
// the provider reports is asked; above 0x100 it is asked once more and
// printed "DrvVer:%lx" into g_mainView; the engine works at 0x100 either
// way. Null when no port can be opened; LptOpenFailure says why.
platform::ILptPort* OpenIoDriver();
// 0 closed, 1 nothing was open.
int CloseIoDriver();
// The open provider, or null.
platform::ILptPort* CurrentLptPort();
// Why the last OpenIoDriver failed (the provider's words).
const std::string& LptOpenFailure();

// There is no driver service on Linux to start, stop or pause: logs
// message 2161 with the name, puts it into text and returns false.
bool ControlDriverService(const std::string& name, int operation, std::string& text);

// The fatal ends of the port layer and the probe (exit codes 219 and 253):
// ExitProgram, or with a handler installed (tests) the handler, after
// which the caller gives up with its failure result.
using LinkExitHandler = void (*)(uint32_t code, const std::string& text);
void SetLinkExitHandler(LinkExitHandler handler);
void LinkExit(uint32_t code, const std::string& text);

// Tests: where OpenIoDriver gets its provider (null: from ZT_LPT).
using LptPortFactory = std::unique_ptr<platform::ILptPort> (*)(std::string* error);
void SetLptPortFactoryForTest(LptPortFactory factory);
