#pragma once

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace zavrin::testing {

// POSIX zone strings, so the tests need no zone database.
inline constexpr const char* kUtcPlus8 = "<+08>-8";
inline constexpr const char* kUtcMinus5 = "<-05>5";
inline constexpr const char* kNewYork = "EST5EDT,M3.2.0,M11.1.0";

// Sets the process's local time zone for one test and puts the old one back afterwards.
class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const char* zone) {
        if (const char* old = std::getenv("TZ")) {
            _old = old;
        }
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    ~ScopedTimeZone() {
        if (_old) {
            ::setenv("TZ", _old->c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }
    ScopedTimeZone(const ScopedTimeZone&) = delete;
    ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

private:
    std::optional<std::string> _old;
};

} // namespace zavrin::testing
