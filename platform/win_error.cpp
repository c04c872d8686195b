/*
 * Translates Linux errno values into Windows-style error codes, and such codes into English
 * message texts. The two functions are independent lookups over constant tables and can be
 * chained: the code from the first is a valid argument for the second. An errno without a row
 * still gives a distinct code that carries its low 16 bits, while a code without a text gives an
 * empty string. Nothing here changes after initialisation, so calls do not affect each other.
 */
#include "platform/win_error.h"

#include <cerrno>

namespace {

// One row of the text table. A new code needs a row here before WinErrorText can describe it;
// adding it to the errno map alone is not enough.
struct SErrorText
{
    uint32_t code;
    // Points to a string literal, which lives as long as the program, so rows own nothing. A text
    // may hold a CR LF inside, as the one for the unrecognized volume does, but none ends with
    // one.
    const char* text;
};

// The system texts, in ascending code order.
constexpr SErrorText kErrorTexts[] = {
    {kWinErrorSuccess, "The operation completed successfully."},
    {kWinErrorInvalidFunction, "Incorrect function."},
    {kWinErrorFileNotFound, "The system cannot find the file specified."},
    {kWinErrorPathNotFound, "The system cannot find the path specified."},
    {kWinErrorTooManyOpenFiles, "The system cannot open the file."},
    {kWinErrorAccessDenied, "Access is denied."},
    {kWinErrorInvalidHandle, "The handle is invalid."},
    {kWinErrorNotEnoughMemory, "Not enough memory resources are available to process this command."},
    {kWinErrorNotSameDevice, "The system cannot move the file to a different disk drive."},
    {kWinErrorNoMoreFiles, "There are no more files."},
    {kWinErrorWriteProtect, "The media is write protected."},
    {kWinErrorBadUnit, "The system cannot find the device specified."},
    {kWinErrorNotReady, "The device is not ready."},
    {kWinErrorCrc, "Data error (cyclic redundancy check)."},
    {kWinErrorSectorNotFound, "The drive cannot find the sector requested."},
    {kWinErrorWriteFault, "The system cannot write to the specified device."},
    {kWinErrorReadFault, "The system cannot read from the specified device."},
    {kWinErrorGenFailure, "A device attached to the system is not functioning."},
    {kWinErrorSharingViolation, "The process cannot access the file because it is being used by another process."},
    {kWinErrorHandleEof, "Reached the end of the file."},
    {kWinErrorHandleDiskFull, "The disk is full."},
    {kWinErrorNotSupported, "The request is not supported."},
    {kWinErrorFileExists, "The file exists."},
    {kWinErrorInvalidParameter, "The parameter is incorrect."},
    {kWinErrorBrokenPipe, "The pipe has been ended."},
    {kWinErrorDiskFull, "There is not enough space on the disk."},
    {kWinErrorInsufficientBuffer, "The data area passed to a system call is too small."},
    {kWinErrorInvalidName, "The filename, directory name, or volume label syntax is incorrect."},
    {kWinErrorDirNotEmpty, "The directory is not empty."},
    {kWinErrorBusy, "The requested resource is in use."},
    {kWinErrorAlreadyExists, "Cannot create a file when that file already exists."},
    {kWinErrorFilenameExcedRange, "The filename or extension is too long."},
    {kWinErrorFileTooLarge, "The file size exceeds the limit allowed and cannot be saved."},
    {kWinErrorOperationAborted,
     "The I/O operation has been aborted because of either a thread exit or an application request."},
    {kWinErrorNoAccess, "Invalid access to memory location."},
    {kWinErrorUnrecognizedVolume,
     "The volume does not contain a recognized file system.\r\n"
     "Please make sure that all required file system drivers are loaded and that the volume is not corrupted."},
    {kWinErrorNoUnicodeTranslation,
     "No mapping for the Unicode character exists in the target multi-byte code page."},
    {kWinErrorIoDevice, "The request could not be performed because of an I/O device error."},
    {kWinErrorPossibleDeadlock, "A potential deadlock condition has been detected."},
    {kWinErrorDeviceNotConnected, "The device is not connected."},
    {kWinErrorFileCorrupt, "The file or directory is corrupted and unreadable."},
    {kWinErrorTimeout, "This operation returned because the timeout period expired."},
    {kWinErrorUnrecognizedMedia, "The disk media is not recognized. It may not be formatted."},
    {kWinErrorCantResolveFilename, "The name of the file cannot be resolved by the system."},
};

}  // namespace

// Accepts an errno in either sign, so a negated return such as -ENOENT works like ENOENT: -2
// becomes 2 and finds the file-not-found row. INT32_MIN has no positive counterpart in an int, and
// negating it would overflow, so it is replaced by INT32_MAX, which matches no row.
uint32_t MapErrnoToWinError(int errnoValue)
{
    // Kept as a chain of comparisons rather than a switch: several errno
    // names share one value on Linux (EOPNOTSUPP and ENOTSUP, EDEADLOCK and
    // EDEADLK), which a switch would reject as duplicate labels.
    const int e = errnoValue < 0 ? (errnoValue == INT32_MIN ? INT32_MAX : -errnoValue) : errnoValue;
    // Pairs an errno with its code. The type is local because only the table below uses it.
    struct SMap
    {
        int errnoValue;
        uint32_t code;
    };
    // The first matching row wins, so names that share a value, such as EOPNOTSUPP and ENOTSUP,
    // may both be listed as long as they give the same code. Several errnos fold into one code:
    // EPERM, EACCES and EISDIR all become access denied, so the original errno cannot be recovered
    // from a mapped code.
    static const SMap kMap[] = {
        {0, kWinErrorSuccess},
        {EPERM, kWinErrorAccessDenied},
        {ENOENT, kWinErrorFileNotFound},
        {EINTR, kWinErrorOperationAborted},
        {EIO, kWinErrorIoDevice},
        {ENXIO, kWinErrorDeviceNotConnected},
        {EBADF, kWinErrorInvalidHandle},
        {ENOMEM, kWinErrorNotEnoughMemory},
        {EACCES, kWinErrorAccessDenied},
        {EFAULT, kWinErrorNoAccess},
        {EBUSY, kWinErrorBusy},
        {EEXIST, kWinErrorFileExists},
        {EXDEV, kWinErrorNotSameDevice},
        {ENODEV, kWinErrorBadUnit},
        {ENOTDIR, kWinErrorPathNotFound},
        {EISDIR, kWinErrorAccessDenied},
        {EINVAL, kWinErrorInvalidParameter},
        {ENFILE, kWinErrorTooManyOpenFiles},
        {EMFILE, kWinErrorTooManyOpenFiles},
        {ENOTTY, kWinErrorInvalidFunction},
        {ETXTBSY, kWinErrorSharingViolation},
        {EFBIG, kWinErrorFileTooLarge},
        {ENOSPC, kWinErrorDiskFull},
        {EROFS, kWinErrorWriteProtect},
        {EPIPE, kWinErrorBrokenPipe},
        {ERANGE, kWinErrorInsufficientBuffer},
        {EDEADLK, kWinErrorPossibleDeadlock},
        {ENAMETOOLONG, kWinErrorFilenameExcedRange},
        {ENOSYS, kWinErrorInvalidFunction},
        {ENOTEMPTY, kWinErrorDirNotEmpty},
        {ELOOP, kWinErrorCantResolveFilename},
        {EILSEQ, kWinErrorNoUnicodeTranslation},
        {EOPNOTSUPP, kWinErrorNotSupported},
        {ENOTSUP, kWinErrorNotSupported},
        {ETIMEDOUT, kWinErrorTimeout},
        {ECANCELED, kWinErrorOperationAborted},
        {EDQUOT, kWinErrorDiskFull},
        {EUCLEAN, kWinErrorFileCorrupt},
        {ENOMEDIUM, kWinErrorNotReady},
        {EMEDIUMTYPE, kWinErrorUnrecognizedMedia},
    };
    for (const SMap& m : kMap)
        if (m.errnoValue == e)
            return m.code;
    // EAGAIN, for example, has no row; its Linux value 11 is combined with the marker as 0x000B.
    // The mask keeps a large errno from altering the upper 16 bits of the marker.
    return kWinErrorUnmappedErrno | (uint32_t(e) & 0xFFFF);
}

// Returns a copy the caller owns. Chained after the map, ENOENT gives "The system cannot find the
// file specified."
std::string WinErrorText(uint32_t code)
{
    // A linear scan that compares each code, so the lookup does not depend on the table's order;
    // with duplicate codes the earlier row would win.
    for (const SErrorText& t : kErrorTexts)
        if (t.code == code)
            return t.text;
    // An empty result means the code is not in the table, so a caller that shows messages needs
    // its own wording for that case, for instance the number itself.
    return std::string();
}
