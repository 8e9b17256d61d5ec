// Calendar days as the feeds count them: local days (the TZ of the
// browser), numbered from 1970-01-01.
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace feeds {

// The day number of a civil date, or nothing when there is no such day
// ("2026-02-30").
std::optional<int> CivilDay(int year, int month, int day);
// "YYYY-MM-DD" of a day number.
std::string DayText(int day);
// A date written "YYYY-MM-DD" at the start of `text`, not followed by
// another digit.
std::optional<int> LeadingDate(std::string_view text);
// The local day of an instant.
int LocalDay(std::time_t t);
int Today();

// An Atom time (RFC 3339: "2026-12-20T10:00:00Z", "...+01:00", a date
// alone) and an RSS one (RFC 822: "Sun, 20 Dec 2026 10:00:00 GMT"), as
// instants; nothing when they cannot be read.
std::optional<std::time_t> Rfc3339Time(std::string_view text);
std::optional<std::time_t> Rfc822Time(std::string_view text);

}  // namespace feeds
