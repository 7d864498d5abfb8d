#pragma once

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace zavrin::testing {

// Zone strings that glibc and the Windows C runtime read alike, so the tests need no zone
// database: a three-letter name, the hours west of UTC, and for summer time a second name and
// the US rules (Windows knows no others and reads no further than that name).
inline constexpr const char* kUtcPlus8 = "CST-8";
inline constexpr const char* kUtcMinus5 = "EST5";
inline constexpr const char* kNewYork = "EST5EDT,M3.2.0,M11.1.0";

// Sets the process's local time zone for one test and puts the old one back afterwards.
class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const char* zone) {
        if (const char* old = std::getenv("TZ")) {
            _old = old;
        }
        apply(zone);
    }
    ~ScopedTimeZone() { apply(_old ? _old->c_str() : nullptr); }
    ScopedTimeZone(const ScopedTimeZone&) = delete;
    ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

private:
    // No zone: the machine's own.
    static void apply(const char* zone) {
#if defined(_WIN32)
        _putenv_s("TZ", zone ? zone : ""); // an empty value removes the variable
        _tzset();
        // The C runtime keeps the summer-time shift of the zone it read before (none, after the
        // machine's zone without summer time); a zone string with summer time means one hour.
        if (zone && _daylight) {
            _dstbias = -3600;
        }
#else
        if (zone) {
            ::setenv("TZ", zone, 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
#endif
    }

    std::optional<std::string> _old;
};

} // namespace zavrin::testing
