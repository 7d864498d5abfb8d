/*
 * Converts between ISO 8601 text and instants counted in microseconds since 1970, and finds the
 * local calendar date of an instant. Parsing runs in two steps: a Cursor walks the text and fills
 * Fields with checked numbers, then those become seconds, by day arithmetic when the text names an
 * offset and through the C library's zone rules when it does not. Formatting goes the other way,
 * splitting the count into a day number and a time of day. The two calendar helpers are inverses
 * built on 400-year eras, and no state is shared between calls.
 */
#include "app/core/iso8601.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <ctime>

#include "app/core/platform_paths.h"

namespace zavrin {

namespace {

using std::int64_t;

constexpr int64_t kMicrosPerSecond = 1'000'000;
constexpr int64_t kSecondsPerDay = 86'400;
constexpr int64_t kMicrosPerDay = kSecondsPerDay * kMicrosPerSecond;
// About ±290,000 years around 1970: the span whose microseconds still fit in 64 bits, with room
// for a time of day and a zone offset on top.
constexpr int64_t kMaxDays = 106'000'000;

// Proleptic Gregorian day number relative to 1970-01-01, valid for any 64-bit year in range.
int64_t daysFromCivil(int64_t year, unsigned month, unsigned day) {
    // Years are counted from March here, so a leap day comes last and January and February belong
    // to the year before. 1970-01-01 becomes year 1969, era 4, year 369 of the era and day 306 of
    // the year, which is 584,388 + 135,080 - 719,468 = 0.
    year -= month <= 2 ? 1 : 0;
    // Division truncates toward zero, so negative years are shifted first to round down: year -1
    // lands in era -1 as year 399, which keeps yearOfEra within 0 to 399.
    const int64_t era = (year >= 0 ? year : year - 399) / 400;
    const auto yearOfEra = static_cast<unsigned>(year - era * 400);
    // (153 * m + 2) / 5 gives the days before month m counted from March: 0 for March, 31 for
    // April, 61 for May.
    const unsigned dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    const unsigned dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return era * 146'097 + static_cast<int64_t>(dayOfEra) - 719'468;
}

struct Civil {
    int64_t year;
    unsigned month;
    unsigned day;
};

// Undoes daysFromCivil: finds the 400-year era of 146,097 days, then the year, day and month
// inside it, still counted from March until the last two lines.
Civil civilFromDays(int64_t days) {
    days += 719'468;
    const int64_t era = (days >= 0 ? days : days - 146'096) / 146'097;
    const auto dayOfEra = static_cast<unsigned>(days - era * 146'097);
    // Leap days are taken out before dividing by 365. On an era's last day, 146,096, this gives
    // (146,096 - 100 + 4 - 1) / 365 = 399; without the corrections it would spill into year 400.
    const unsigned yearOfEra =
        (dayOfEra - dayOfEra / 1460 + dayOfEra / 36'524 - dayOfEra / 146'096) / 365;
    const unsigned dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const unsigned mp = (5 * dayOfYear + 2) / 153;
    const unsigned day = dayOfYear - (153 * mp + 2) / 5 + 1;
    const unsigned month = mp < 10 ? mp + 3 : mp - 9;
    return {static_cast<int64_t>(yearOfEra) + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

bool isLeapYear(int64_t year) {
    return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

// `month` must be 1 to 12, since it indexes the table; parseFields tests the range earlier in the
// same condition.
unsigned daysInMonth(int64_t year, unsigned month) {
    static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && isLeapYear(year) ? 29 : kDays[month - 1];
}

// Rounds toward negative infinity, so one microsecond before 1970 falls on day -1 instead of day
// 0.
int64_t floorDiv(int64_t a, int64_t b) {
    const int64_t q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

class Cursor {
public:
    explicit Cursor(std::string_view text) : _text(text) {}

    bool atEnd() const { return _pos == _text.size(); }
    char peek() const { return atEnd() ? '\0' : _text[_pos]; }
    bool peekDigit() const { return !atEnd() && isDigit(_text[_pos]); }

    bool accept(char c) {
        // peek() gives '\0' at the end of the text, so the atEnd() test keeps a '\0' argument from
        // moving past it.
        if (peek() != c || atEnd()) {
            return false;
        }
        ++_pos;
        return true;
    }

    // Exactly `count` ASCII digits.
    std::optional<int> digits(int count) {
        // Digits read before a failure stay consumed; parseFields gives up at the first failure,
        // so nothing has to be rewound.
        int value = 0;
        for (int i = 0; i < count; ++i) {
            if (!peekDigit()) {
                return std::nullopt;
            }
            value = value * 10 + (_text[_pos++] - '0');
        }
        return value;
    }

    // One or more digits as microseconds; digits past the sixth are dropped, not rounded.
    std::optional<int> fraction() {
        if (!peekDigit()) {
            return std::nullopt;
        }
        int value = 0;
        int used = 0;
        while (peekDigit()) {
            if (used < 6) {
                value = value * 10 + (_text[_pos] - '0');
                ++used;
            }
            ++_pos;
        }
        // Pads short fractions to six digits: ".5" is read as 5 and becomes 500,000.
        for (; used < 6; ++used) {
            value *= 10;
        }
        return value;
    }

private:
    static bool isDigit(char c) { return c >= '0' && c <= '9'; }

    std::string_view _text;
    std::size_t _pos = 0;
};

struct Fields {
    int64_t year = 0;
    int month = 0;
    int day = 0;
    int hour = 0;
    int minute = 0;
    int second = 0;
    int micro = 0;
    std::optional<int> offsetSeconds; // none: local time
};

// Returns none unless the whole text matches and all its numbers are in range.
std::optional<Fields> parseFields(std::string_view text) {
    Cursor in(text);
    Fields f;

    // A four-digit year, or the expanded form with a sign and six digits.
    if (in.peek() == '+' || in.peek() == '-') {
        const bool negative = in.peek() == '-';
        in.accept(in.peek());
        const auto year = in.digits(6);
        if (!year) {
            return std::nullopt;
        }
        f.year = negative ? -*year : *year;
    } else {
        const auto year = in.digits(4);
        if (!year) {
            return std::nullopt;
        }
        f.year = *year;
    }
    // The first separator settles the date's form: "2024-05-01" and "20240501" pass, while the
    // mixed "2024-0501" and a bare "2024-05" do not.
    const bool extendedDate = in.accept('-');
    const auto month = in.digits(2);
    if (!month || (extendedDate && !in.accept('-'))) {
        return std::nullopt;
    }
    const auto day = in.digits(2);
    if (!day) {
        return std::nullopt;
    }
    f.month = *month;
    f.day = *day;
    if (f.month < 1 || f.month > 12 || f.day < 1 ||
        static_cast<unsigned>(f.day) > daysInMonth(f.year, static_cast<unsigned>(f.month))) {
        return std::nullopt;
    }
    // A date alone leaves the offset unset, so it means local midnight.
    if (in.atEnd()) {
        return f;
    }

    if (!in.accept('T') && !in.accept('t') && !in.accept(' ')) {
        return std::nullopt;
    }
    const auto hour = in.digits(2);
    if (!hour) {
        return std::nullopt;
    }
    f.hour = *hour;
    const bool extendedTime = in.peek() == ':';
    // Minutes and seconds are optional. With colons the next part is announced by ':', without
    // them by another digit, so "T10", "T10:30" and "T103015" are all accepted.
    const auto nextPart = [&]() -> bool { return extendedTime ? in.accept(':') : in.peekDigit(); };
    if (nextPart()) {
        const auto minute = in.digits(2);
        if (!minute) {
            return std::nullopt;
        }
        f.minute = *minute;
        if (nextPart()) {
            const auto second = in.digits(2);
            if (!second) {
                return std::nullopt;
            }
            f.second = *second;
            if (in.accept('.') || in.accept(',')) {
                const auto micro = in.fraction();
                if (!micro) {
                    return std::nullopt;
                }
                f.micro = *micro;
            }
        }
    }
    // 24:00 is the end of the day and the same instant as the next day's 00:00.
    const bool endOfDay = f.hour == 24 && f.minute == 0 && f.second == 0 && f.micro == 0;
    // Hour 24 needs no conversion, as the later arithmetic carries it into the next day. A leap
    // second, written as 60, is refused.
    if ((f.hour > 23 && !endOfDay) || f.minute > 59 || f.second > 59) {
        return std::nullopt;
    }

    if (in.accept('Z') || in.accept('z')) {
        f.offsetSeconds = 0;
    } else if (in.peek() == '+' || in.peek() == '-') {
        const int sign = in.peek() == '-' ? -1 : 1;
        in.accept(in.peek());
        const auto hours = in.digits(2);
        if (!hours) {
            return std::nullopt;
        }
        int minutes = 0;
        // Takes "+05:30", "+0530" and "+05" alike; a colon with no minutes after it fails.
        if (in.accept(':') || in.peekDigit()) {
            const auto parsed = in.digits(2);
            if (!parsed) {
                return std::nullopt;
            }
            minutes = *parsed;
        }
        if (*hours > 23 || minutes > 59) {
            return std::nullopt;
        }
        f.offsetSeconds = sign * (*hours * 3600 + minutes * 60);
    }
    if (!in.atEnd()) {
        return std::nullopt;
    }
    return f;
}

std::optional<int64_t> localSeconds(const Fields& f) {
    std::tm tm{};
    tm.tm_year = static_cast<int>(f.year - 1900);
    tm.tm_mon = f.month - 1;
    tm.tm_mday = f.day;
    tm.tm_hour = f.hour;
    tm.tm_min = f.minute;
    tm.tm_sec = f.second;
    tm.tm_isdst = -1; // let the zone rules decide whether summer time applies
    errno = 0;
    const std::time_t seconds = std::mktime(&tm);
    // -1 is also the valid time one second before 1970 UTC, so errno, cleared just before the
    // call, tells the two apart.
    if (seconds == static_cast<std::time_t>(-1) && errno != 0) {
        return std::nullopt;
    }
    return static_cast<int64_t>(seconds);
}

} // namespace

std::optional<Instant> parseIso8601(std::string_view text) {
    const auto fields = parseFields(text);
    if (!fields) {
        return std::nullopt;
    }
    const Fields& f = *fields;
    const int64_t days =
        daysFromCivil(f.year, static_cast<unsigned>(f.month), static_cast<unsigned>(f.day));
    // Must come before the multiplications below: six-digit years reach about 364 million days,
    // whose microseconds do not fit in 64 bits.
    if (days > kMaxDays || days < -kMaxDays) {
        return std::nullopt;
    }

    int64_t seconds = 0;
    if (f.offsetSeconds) {
        // The offset is how far local time runs ahead of UTC, so it is subtracted: 12:00+02:00
        // gives 43,200 - 7,200 = 36,000, or 10:00 UTC.
        seconds =
            days * kSecondsPerDay + f.hour * 3600 + f.minute * 60 + f.second - *f.offsetSeconds;
    } else {
        const auto local = localSeconds(f);
        if (!local || *local > kMaxDays * kSecondsPerDay || *local < -kMaxDays * kSecondsPerDay) {
            return std::nullopt;
        }
        seconds = *local;
    }
    return Instant(std::chrono::microseconds(seconds * kMicrosPerSecond + f.micro));
}

std::string formatIso8601Utc(Instant instant) {
    const int64_t micros = instant.time_since_epoch().count();
    const int64_t days = floorDiv(micros, kMicrosPerDay);
    // Taken as a remainder: days * kMicrosPerDay overflows for the earliest instants.
    const int64_t ofDay = (micros % kMicrosPerDay + kMicrosPerDay) % kMicrosPerDay;
    const Civil date = civilFromDays(days);

    const int64_t secondOfDay = ofDay / kMicrosPerSecond;
    const int64_t subSecond = ofDay % kMicrosPerSecond;
    const int hour = static_cast<int>(secondOfDay / 3600);
    const int minute = static_cast<int>(secondOfDay / 60 % 60);
    const int second = static_cast<int>(secondOfDay % 60);

    char year[16];
    // Years outside 0 to 9999 take the signed six-digit form that parseFields reads, such as
    // "+010000" or "-000001".
    if (date.year >= 0 && date.year <= 9999) {
        std::snprintf(year, sizeof year, "%04lld", static_cast<long long>(date.year));
    } else {
        std::snprintf(year, sizeof year, "%c%06lld", date.year < 0 ? '-' : '+',
                      static_cast<long long>(date.year < 0 ? -date.year : date.year));
    }
    char fraction[8];
    // Whole milliseconds print three digits and anything finer six, so no precision is lost:
    // 120,000 gives "120" and 120,001 gives "120001".
    if (subSecond % 1000 != 0) {
        std::snprintf(fraction, sizeof fraction, "%06lld", static_cast<long long>(subSecond));
    } else {
        std::snprintf(fraction, sizeof fraction, "%03lld",
                      static_cast<long long>(subSecond / 1000));
    }
    char out[48];
    std::snprintf(out, sizeof out, "%s-%02u-%02uT%02d:%02d:%02d.%sZ", year, date.month, date.day,
                  hour, minute, second, fraction);
    return out;
}

LocalDate localDate(Instant instant) {
    // Rounded down, so a fraction of a second before local midnight in a year before 1970 stays on
    // the earlier date.
    const int64_t seconds = floorDiv(instant.time_since_epoch().count(), kMicrosPerSecond);
    const auto time = static_cast<std::time_t>(seconds);
    std::tm tm{};
    if (platform::localCalendar(time, tm)) {
        return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday};
    }
    // Out of the C library's reach: the UTC date is the best there is.
    const Civil date = civilFromDays(floorDiv(seconds, kSecondsPerDay));
    return {static_cast<int>(date.year), static_cast<int>(date.month), static_cast<int>(date.day)};
}

} // namespace zavrin
