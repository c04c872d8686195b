// errno to Windows error codes, and the system texts of those codes.
#include "platform/win_error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace {

TEST(WinError, ErrnoMapsToTheWindowsCodeOfTheSameFailure)
{
    // The Windows codes as Windows numbers them.
    struct Case
    {
        int errnoValue;
        uint32_t code;
    } cases[] = {
        {0, 0},         {EIO, 1117},      {ENOSPC, 112},   {EACCES, 5},       {EPERM, 5},
        {ENOENT, 2},    {ENOTDIR, 3},     {EROFS, 19},     {EBUSY, 170},      {ENOMEDIUM, 21},
        {EBADF, 6},     {ENOMEM, 8},      {EEXIST, 80},    {EINVAL, 87},      {EPIPE, 109},
        {ENOTEMPTY, 145}, {ENAMETOOLONG, 206}, {ETXTBSY, 32}, {EOPNOTSUPP, 50}, {EDQUOT, 112},
        {-EIO, 1117},   {-ENOENT, 2},
    };
    for (const Case& c : cases)
        EXPECT_EQ(MapErrnoToWinError(c.errnoValue), c.code) << "errno " << c.errnoValue;
}

TEST(WinError, UnmappedErrnoKeepsItsValueInTheLowBitsAndHasNoText)
{
    for (int e : {ECHILD, ESRCH, ENOEXEC, EADDRINUSE}) {
        uint32_t code = MapErrnoToWinError(e);
        EXPECT_EQ(code, 0x20000000u | uint32_t(e)) << "errno " << e;
        EXPECT_EQ(WinErrorText(code), "") << "errno " << e;
    }
}

TEST(WinError, EveryMappedErrnoHasASystemText)
{
    // Whatever an errno maps to is either the unmapped form or a code whose
    // text the layer knows, so no mapped failure prints as unknown.
    for (int e = 0; e < 4096; ++e) {
        uint32_t code = MapErrnoToWinError(e);
        if ((code & kWinErrorUnmappedErrno) != 0) {
            EXPECT_EQ(code & 0xFFFFu, uint32_t(e));
            continue;
        }
        EXPECT_FALSE(WinErrorText(code).empty()) << "errno " << e << " -> " << code;
    }
}

TEST(WinError, SystemTexts)
{
    struct Case
    {
        uint32_t code;
        const char* text;
    } cases[] = {
        {2, "The system cannot find the file specified."},
        {3, "The system cannot find the path specified."},
        {5, "Access is denied."},
        {19, "The media is write protected."},
        {21, "The device is not ready."},
        {23, "Data error (cyclic redundancy check)."},
        {27, "The drive cannot find the sector requested."},
        {112, "There is not enough space on the disk."},
        {183, "Cannot create a file when that file already exists."},
        {1117, "The request could not be performed because of an I/O device error."},
    };
    for (const Case& c : cases)
        EXPECT_EQ(WinErrorText(c.code), c.text) << c.code;
    EXPECT_EQ(WinErrorText(0x12345678), "");
    EXPECT_EQ(WinErrorText(7), "");  // a code the layer never produces
}

}  // namespace
