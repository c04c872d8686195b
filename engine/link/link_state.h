// The link object and the primitives every cable transfer is made of:
// switching the link between sending and receiving, waiting for the
// partner's lines, moving a run of bytes byte-wide with a four-phase
// handshake (port mode) or through the ECP FIFO, and the one-byte answers
// by which the receiver tells the sender what became of a block.
//
// The cable runs the data lines straight through; each side's control lines
// arrive as the other side's status lines. The primitives rely only on the
// register bits named below.
//
// Every time-out is carried in milliseconds as a u32 (link waits run up to
// 650,000 ms, far beyond 16 bits).
//
// Main thread only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/link/port_probe.h"

// ---- Link flags ----------------------------------------------------------

constexpr uint8_t kLinkFlagShortTimeout = 0x01;  // the last block ended short: time-out
constexpr uint8_t kLinkFlagShortAbort = 0x02;    // the last block ended short: abort
constexpr uint8_t kLinkFlagWriteFailed = 0x04;   // writing a received block failed
constexpr uint8_t kLinkFlagAborted = 0x10;       // user abort, fatal read error, disk abort
constexpr uint8_t kLinkFlagSyncFailed = 0x40;    // partner synchronisation failed

// ---- Answer bytes (valid when high nibble + low nibble = 15) -------------

constexpr uint8_t kAnswerAccepted = 0x69;
constexpr uint8_t kAnswerSkipped = 0xA5;
constexpr uint8_t kAnswerDone = 0x78;
constexpr uint8_t kAnswerSendAgain = 0xE1;
constexpr uint8_t kAnswerWriteError = 0xC3;
constexpr uint8_t kAnswerCrcError = 0xD2;

// ---- Status of a transfer call --------------------------------------------

constexpr uint8_t kLinkStatusTimeout = 0x01;
constexpr uint8_t kLinkStatusAbort = 0x02;  // user abort or partner not ready

// ---- Context codes -------------------------------------------------------

constexpr uint8_t kLinkContextLinesPrepared = 0x10;  // direction and start lines set by the caller
constexpr uint8_t kLinkContextKeepLines = 0x20;      // leave the lines as they are at the end
constexpr uint8_t kLinkContextKeepFifo = 0x40;       // SetLinkDirection's keep-FIFO flag

// ---- Directions ----------------------------------------------------------

constexpr uint8_t kLinkReceive = 0;
constexpr uint8_t kLinkSend = 1;
constexpr uint8_t kLinkToggle = 2;

// SetLinkDirection results.
constexpr int kDirectionSwitched = 0;
constexpr int kDirectionAlready = 1;
constexpr int kDirectionNoPartner = 3;

// WaitForLinkStatus results.
constexpr int kWaitMatched = 0;
constexpr int kWaitTimedOut = 1;
constexpr int kWaitAborted = 2;

// The one link object. Construction zeroes the port fields, sets
// transferActive to 1 and everything else to 0; each run pass then sets the
// port fields' start values (ResetLinkPortFields).
class CLptLinkState : public LptPortFields
{
public:
    CLptLinkState();

    uint16_t errorCount = 0;     // answers 0xC3 and 0xD2 counted by the file sender
    uint8_t transferActive = 1;  // 1 while a block transfer runs
    uint8_t sourceStatus = 0;    // 0x20: a read of the transfer source failed
    uint8_t linkFlags = 0;
};

extern CLptLinkState g_lptLink;

// The current direction: 0 receiving, 1 sending (initially 0).
extern uint8_t g_linkDirection;

// The start values of a run pass: IRQ and DMA 0xFFFF, base and capabilities
// 0, wanted modes 0xFFBF. Installs the link flags into the protocol log.
void ResetLinkPortFields(CLptLinkState& link);

// ORs bits into the flags; 0 clears only 0x10.
void SetLinkFlags(CLptLinkState& link, uint8_t bits);
uint8_t GetLinkFlags(const CLptLinkState& link);
bool IsLinkAborted(const CLptLinkState& link);

// High nibble plus low nibble equals 15.
bool IsValidAnswerByte(uint8_t answer);

// Caps the time-out at 300 ms while the link is aborted.
void ClampLinkTimeout(const CLptLinkState& link, uint32_t& ms);

// s := whole seconds since start (1000 ms when aborted and ms >= 5000);
// above 2 s it sleeps 250 ms so long waits give the processor away. Mode 0
// tests: 1 when s * 1024 > ms, else 0. Mode 1 returns s. Mode 2 tests and
// shows the seconds left right-aligned at column 79 of row 14 of the main
// view once per second while s >= 2.
int32_t LinkTimedOut(const CLptLinkState& link, int32_t start, uint32_t ms, int mode);

// Polls the console once without waiting; a key that came is handled as a
// hot key with context. True when it was the abort key.
bool PollLinkConsole(uint8_t context);

// ---- Lines ---------------------------------------------------------------

// Each writes the control register twice, keeping the bits not named.
void SignalReceiverReady(const CLptLinkState& link);      // bit 1 on, bits 2, 3 off
void SignalFifoReceiverReady(const CLptLinkState& link);  // bits 1, 2, 3 off
void SignalPortSenderStart(const CLptLinkState& link);    // bits 2, 3 on, bit 0 off
void SignalFifoSenderStart(const CLptLinkState& link);    // bits 2, 3 on, bits 0, 1 off
void SignalReceiverDone(const CLptLinkState& link);       // bit 2 on, bit 3 off
void SignalSenderDone(const CLptLinkState& link);         // bit 3 on, bit 2 off

// Status & 0x28.
uint8_t IsLinkLinesSet(const CLptLinkState& link);
// Control bit 5 clear.
bool IsForwardDirection(const CLptLinkState& link);
// Four status reads: a bus delay.
void LinkIoDelay(const CLptLinkState& link);

// ---- ECP -----------------------------------------------------------------

bool HasEcpRegisters(const CLptLinkState& link);  // capability 0x08
bool IsEcpCapable(const CLptLinkState& link);     // registers and wanted 0x08
bool HasEcpDma(const CLptLinkState& link);        // linkMode holds 0x88
bool IsEcpModeActive(const CLptLinkState& link);  // registers and ECR mode 011
// Sets the ECR mode to ECP when capable and not active yet; true when it did.
bool SetEcpMode(const CLptLinkState& link);

// ---- Waits and the direction ---------------------------------------------

// 0 matched (status & 0x28 == expected), 1 time-out, 2 abort key
// ("#Warning" with message 767).
int WaitForLinkStatus(CLptLinkState& link, uint8_t code, uint8_t expected, uint32_t ms);

// 1 the FIFO is empty, 0 time-out (messages 312 and 313). A non-zero tag
// drops the bytes of a reversed FIFO while it waits.
int WaitLinkDrained(CLptLinkState& link, uint8_t tag, uint32_t ms);

// The partner synchronisation SetLinkDirection runs when forced: true when
// in step. Installed by the synchronisation layer; without one a forced
// switch reports a failed synchronisation.
using LinkPartnerSync = bool (*)(CLptLinkState& link, uint8_t patternSelect, uint8_t direction, uint32_t ms);
void SetLinkPartnerSync(LinkPartnerSync sync);

// direction 0 receive, 1 send, 2 toggle. Without force: 1 already in that
// direction, 0 switched, 3 the partner did not answer. With force: 0 in
// step, 1 synchronisation failed (3 when the partner did not answer).
int SetLinkDirection(CLptLinkState& link, uint8_t tag, uint8_t direction, bool force, bool keepFifo);

// ---- Block routines --------------------------------------------------------

// Each returns the bytes moved and sets *status (cleared first): 0x01
// time-out, 0x02 abort or partner not ready. With link flag 0x10 they
// return 0 at once.
//
// SendPortBlock takes a block as ended when, after the last byte, the
// receiver shows its ready line once more, or when the receiver's sender
// line (status bit 3) leaves the level it had while it took that byte: a
// receiver that turns round to send at once drops its ready line again
// within microseconds, before the sender may have looked.
uint16_t SendPortBlock(CLptLinkState& link, uint8_t code, const uint8_t* buffer, uint16_t length,
                       uint32_t ms, uint8_t* status);
uint16_t ReceivePortBlock(CLptLinkState& link, uint8_t code, uint8_t* buffer, uint16_t length, uint32_t ms,
                          uint8_t* status, bool keepLines);
uint16_t SendFifoBlock(CLptLinkState& link, uint8_t code, const uint8_t* buffer, uint16_t length,
                       uint32_t ms, uint8_t* status);
uint16_t ReceFifoBlock(CLptLinkState& link, uint8_t code, uint8_t* buffer, uint16_t length, uint32_t ms,
                       uint8_t* status, bool keepLines);

// The FIFO routines when linkMode has bit 0x08, else the port routines.
uint16_t LinkSendBytes(CLptLinkState& link, uint8_t code, const uint8_t* buffer, uint16_t length, uint32_t ms,
                       uint8_t* status);
uint16_t LinkReceiveBytes(CLptLinkState& link, uint8_t code, uint8_t* buffer, uint16_t length, uint32_t ms,
                          uint8_t* status, bool keepLines);

// ---- Answers ---------------------------------------------------------------

// One byte within 30300 + extra ms: the byte when it is a valid answer, else 0.
uint8_t ReceiveAnswerByte(CLptLinkState& link, uint8_t extra, uint8_t code);
// Sends the answer within 15000 ms. False when sent; otherwise "#239" with
// message 768 and LinkExit(239), after which (a test handler) it gives true.
bool SendAnswerByte(CLptLinkState& link, uint8_t answer, uint8_t code);
