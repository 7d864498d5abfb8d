#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace zavrin {

// The stored formats carry microseconds, which QDateTime cannot hold, so instants are kept as
// microseconds since the Unix epoch (UTC).
using Instant = std::chrono::sys_time<std::chrono::microseconds>;

// Parses an ISO 8601 calendar date ("2025-03-07", "20250307") or date-time ("2025-03-07T08:09",
// "20250307T080910,5", "2025-03-07 08:09:10.123456789+08:00"). Fractions of a second may have
// any length and are cut to microseconds. The zone may be "Z", "±hh:mm", "±hhmm" or "±hh"; a text
// without a zone, a bare date included, is local time. Anything else gives none.
std::optional<Instant> parseIso8601(std::string_view text);

// UTC in extended form with milliseconds: "2025-03-07T08:09:10.123Z", or six fraction digits
// ("...10.123456Z") when the sub-millisecond part is not zero. Years outside 0..9999 are written
// with a sign and six digits so that parseIso8601 reads every output back to the same instant.
std::string formatIso8601Utc(Instant instant);

struct LocalDate {
    int year = 0;
    int month = 0; // 1..12
    int day = 0;   // 1..31
    bool operator==(const LocalDate&) const = default;
};

// The calendar date of `instant` in the machine's local time zone.
LocalDate localDate(Instant instant);

} // namespace zavrin
