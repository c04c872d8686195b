/*
 * Finds the uid of the person behind a root process and gives that person an open file with
 * fchown. The environment counts only when the effective uid is 0.
 */
#include "platform/desktop_user.h"

#include <cerrno>
#include <cstdlib>

#include <pwd.h>
#include <unistd.h>

namespace platform
{
namespace
{

// A positive decimal uid from the environment variable, or -1.
long UidFromVariable(const char* variable)
{
    const char* text = std::getenv(variable);
    // strtoul would also take blanks or a sign, so the first character must be a digit: "1000"
    // passes, "-1" and "1000x" give -1.
    if (text == nullptr || *text < '0' || *text > '9')
        return -1;
    char* end = nullptr;
    errno = 0;
    const unsigned long uid = std::strtoul(text, &end, 10);
    if (errno != 0 || *end != '\0' || uid == 0 || uid >= 0x7FFFFFFFul)
        return -1;
    return long(uid);
}

}  // namespace

long RootDesktopUid()
{
    if (::geteuid() != 0)
        return -1;
    const long uid = UidFromVariable("PKEXEC_UID");
    return uid >= 0 ? uid : UidFromVariable("SUDO_UID");
}

uid_t DesktopUserId()
{
    const long uid = RootDesktopUid();
    return uid >= 0 ? uid_t(uid) : ::getuid();
}

void HandToDesktopUser(int fd)
{
    const long uid = RootDesktopUid();
    if (uid < 0)
        return;
    // gid_t(-1) tells fchown to leave the group alone, for a uid without a passwd entry.
    gid_t gid = gid_t(-1);
    if (const struct passwd* user = ::getpwuid(uid_t(uid)))
        gid = user->pw_gid;
    if (::fchown(fd, uid_t(uid), gid) != 0)
        errno = 0;  // not fatal: the file stays root's
}

}  // namespace platform
