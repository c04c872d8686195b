// Sets TZ for the lifetime of the object and puts the former value back, so
// that local-time conversions can be tested in chosen zones.
#pragma once

#include <cstdlib>
#include <ctime>
#include <string>

namespace shell_test
{

class CTimeZoneScope
{
public:
    explicit CTimeZoneScope(const char* zone)
    {
        const char* old = std::getenv("TZ");
        m_hadZone = old != nullptr;
        if (m_hadZone)
            m_oldZone = old;
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    ~CTimeZoneScope()
    {
        if (m_hadZone)
            ::setenv("TZ", m_oldZone.c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }
    CTimeZoneScope(const CTimeZoneScope&) = delete;
    CTimeZoneScope& operator=(const CTimeZoneScope&) = delete;

private:
    bool m_hadZone = false;
    std::string m_oldZone;
};

}  // namespace shell_test
