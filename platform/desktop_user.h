// The desktop user an engine running as root works for (through pkexec or
// sudo), and handing the files it creates for a person to that user.
#pragma once

#include <sys/types.h>

namespace platform
{

// When running as root: the uid in PKEXEC_UID, else in SUDO_UID (a positive
// decimal number). -1 when not running as root or when neither is usable.
long RootDesktopUid();

// The desktop user: RootDesktopUid when there is one, else the real uid.
uid_t DesktopUserId();

// Gives a file the engine created to the desktop user (and that user's
// group) when running as root for one. Failing is not an error: the file
// then stays root's. Does nothing otherwise.
void HandToDesktopUser(int fd);

}  // namespace platform
