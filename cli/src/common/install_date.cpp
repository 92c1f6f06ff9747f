// The installation date's text: the year range judged on the UTC date, the local fields and
// the zone's offset.
#include "cli/src/common/install_date.h"

#include <cstdio>
#include <ctime>

namespace korvel::cli::common {

namespace {

constexpr std::int64_t kSecondsPerDay = 86400;
constexpr std::int64_t kEarliestYear = -262143;
constexpr std::int64_t kLatestYear = 262142;

static_assert(sizeof(std::time_t) >= sizeof(std::int64_t), "dates need a 64-bit time_t");

// The proleptic Gregorian year of a day counted from 1970-01-01 (negative before it).
std::int64_t year_of_day(std::int64_t days) {
    const std::int64_t shifted = days + 719468;  // counted from 0000-03-01
    const std::int64_t era = (shifted >= 0 ? shifted : shifted - 146096) / 146097;
    const std::int64_t day_of_era = shifted - era * 146097;
    const std::int64_t year_of_era =
        (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
    const std::int64_t day_of_year =
        day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    const std::int64_t month_from_march = (5 * day_of_year + 2) / 153;
    // January and February belong to the next year when years start in March.
    return year_of_era + era * 400 + (month_from_march >= 10 ? 1 : 0);
}

std::int64_t floor_divide(std::int64_t value, std::int64_t divisor) {
    return value / divisor - (value % divisor < 0 ? 1 : 0);
}

std::string year_text(long long year) {
    char text[32];
    if (year >= 0 && year <= 9999) {
        std::snprintf(text, sizeof text, "%04lld", year);
    } else {
        std::snprintf(text, sizeof text, "%c%04lld", year < 0 ? '-' : '+', year < 0 ? -year : year);
    }
    return text;
}

std::string offset_text(long offset) {
    const long magnitude = offset < 0 ? -offset : offset;
    char text[32];
    std::snprintf(text, sizeof text, "%c%02ld:%02ld", offset < 0 ? '-' : '+', magnitude / 3600,
                  magnitude % 3600 / 60);
    std::string out = text;
    if (magnitude % 60 != 0) {
        std::snprintf(text, sizeof text, ":%02ld", magnitude % 60);
        out += text;
    }
    return out;
}

}  // namespace

std::string format_install_date(std::int64_t seconds) {
    // The range is judged on the UTC date, so that the local conversion never meets a year
    // its fields cannot hold.
    const std::int64_t year = year_of_day(floor_divide(seconds, kSecondsPerDay));
    if (year < kEarliestYear || year > kLatestYear) return "?";
    ::tzset();
    const std::time_t instant = static_cast<std::time_t>(seconds);
    struct tm local {};
    if (::localtime_r(&instant, &local) == nullptr) return "?";
    char clock[32];
    std::snprintf(clock, sizeof clock, "-%02d-%02d %02d:%02d:%02d ", local.tm_mon + 1,
                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    return year_text(static_cast<long long>(local.tm_year) + 1900) + clock +
           offset_text(local.tm_gmtoff);
}

}  // namespace korvel::cli::common
