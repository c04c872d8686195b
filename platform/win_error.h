// Windows error codes on Linux.
//
// The engine reports failures by the Windows error code and its English
// system text, and its result files and tests carry those codes. The layer
// maps each errno to the code of the Windows failure it corresponds to and
// keeps the system text of every code it can produce (and of a few that the
// engine names directly, such as the CRC and sector errors).
#pragma once

#include <cstdint>
#include <string>

constexpr uint32_t kWinErrorSuccess = 0;
constexpr uint32_t kWinErrorInvalidFunction = 1;
constexpr uint32_t kWinErrorFileNotFound = 2;
constexpr uint32_t kWinErrorPathNotFound = 3;
constexpr uint32_t kWinErrorTooManyOpenFiles = 4;
constexpr uint32_t kWinErrorAccessDenied = 5;
constexpr uint32_t kWinErrorInvalidHandle = 6;
constexpr uint32_t kWinErrorNotEnoughMemory = 8;
constexpr uint32_t kWinErrorNotSameDevice = 17;
constexpr uint32_t kWinErrorNoMoreFiles = 18;
constexpr uint32_t kWinErrorWriteProtect = 19;
constexpr uint32_t kWinErrorBadUnit = 20;
constexpr uint32_t kWinErrorNotReady = 21;
constexpr uint32_t kWinErrorCrc = 23;
constexpr uint32_t kWinErrorSectorNotFound = 27;
constexpr uint32_t kWinErrorWriteFault = 29;
constexpr uint32_t kWinErrorReadFault = 30;
constexpr uint32_t kWinErrorGenFailure = 31;
constexpr uint32_t kWinErrorSharingViolation = 32;
constexpr uint32_t kWinErrorHandleEof = 38;
constexpr uint32_t kWinErrorHandleDiskFull = 39;
constexpr uint32_t kWinErrorNotSupported = 50;
constexpr uint32_t kWinErrorFileExists = 80;
constexpr uint32_t kWinErrorInvalidParameter = 87;
constexpr uint32_t kWinErrorBrokenPipe = 109;
constexpr uint32_t kWinErrorDiskFull = 112;
constexpr uint32_t kWinErrorInsufficientBuffer = 122;
constexpr uint32_t kWinErrorInvalidName = 123;
constexpr uint32_t kWinErrorDirNotEmpty = 145;
constexpr uint32_t kWinErrorBusy = 170;
constexpr uint32_t kWinErrorAlreadyExists = 183;
constexpr uint32_t kWinErrorFilenameExcedRange = 206;
constexpr uint32_t kWinErrorFileTooLarge = 223;
constexpr uint32_t kWinErrorOperationAborted = 995;
constexpr uint32_t kWinErrorNoAccess = 998;
constexpr uint32_t kWinErrorUnrecognizedVolume = 1005;
constexpr uint32_t kWinErrorNoUnicodeTranslation = 1113;
constexpr uint32_t kWinErrorIoDevice = 1117;
constexpr uint32_t kWinErrorPossibleDeadlock = 1131;
constexpr uint32_t kWinErrorDeviceNotConnected = 1167;
constexpr uint32_t kWinErrorFileCorrupt = 1392;
constexpr uint32_t kWinErrorTimeout = 1460;
constexpr uint32_t kWinErrorUnrecognizedMedia = 1785;
constexpr uint32_t kWinErrorCantResolveFilename = 1921;

// An errno with no Windows counterpart becomes this bit (the one Windows
// leaves to applications, so no system code has it) combined with the errno
// value. Such a code has no text: it prints as an unknown code whose low 16
// bits are the errno.
constexpr uint32_t kWinErrorUnmappedErrno = 0x20000000;

// The Windows error code of an errno value: 0 for 0, the code of the
// matching Windows failure for the errno values the layer knows (EIO gives
// kWinErrorIoDevice, ENOSPC kWinErrorDiskFull, EACCES and EPERM
// kWinErrorAccessDenied, ...), kWinErrorUnmappedErrno | errno for any other.
// A negative value (as some interfaces return, -EIO) counts as its magnitude.
uint32_t MapErrnoToWinError(int errnoValue);

// The English system text of a Windows error code, as Windows words it (a
// few texts run over two lines, joined by CR LF); empty for a code the layer
// does not know.
std::string WinErrorText(uint32_t code);
