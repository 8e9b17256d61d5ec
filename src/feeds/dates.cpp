/*
 * Turns the dates written in feeds into numbers, and day numbers back into text. CivilDay is the
 * gate: LeadingDate, LocalDay and both time parsers send year, month and day through it, so an
 * impossible date yields nothing, or day 0 in LocalDay. The two parsers pick their fields out with
 * digits() and hand them to instant(), which checks the clock and removes the zone offset. No
 * state is kept between calls; only LocalDay and Today depend on the local time zone.
 */
#include "feeds/dates.h"

#include <cctype>
#include <cstdio>
#include <vector>

#include "util/text.h"

namespace feeds {

namespace {

// Days from 1970-01-01 to a proleptic Gregorian date (H. Hinnant's
// algorithm), for any year a feed can write.
long long daysFromCivil(long long y, unsigned m, unsigned d) {
    // Years are counted from March, so the leap day falls at the end and January and February
    // belong to the year before. For 1970-01-01: y = 1969, era 4, yoe 369, doy 306, doe 135080,
    // and 4 * 146097 + 135080 - 719468 = 0.
    y -= m <= 2;
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<long long>(doe) - 719468;
}

bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int monthDays(int y, int m) {
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && leap(y) ? 29 : days[m - 1];
}

// Reads exactly n decimal digits; a sign, a space or a text too short fails. `out` is written only
// on success, and the length check lets callers pass a position beyond the end.
bool digits(std::string_view s, std::size_t at, std::size_t n, int& out) {
    if (at + n > s.size()) return false;
    int v = 0;
    for (std::size_t i = at; i < at + n; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        v = v * 10 + (s[i] - '0');
    }
    out = v;
    return true;
}

std::optional<std::time_t> instant(int y, int mo, int d, int h, int mi, int s, long offsetSeconds) {
    std::optional<int> day = CivilDay(y, mo, d);
    // No lower bounds are needed, since digits() cannot produce a negative number. Second 60 is
    // let through for leap seconds and lands on the first second of the next minute.
    if (!day || h > 23 || mi > 59 || s > 60) return std::nullopt;
    // The offset is what the written clock is ahead of UTC, hence the subtraction: 10:00 at +01:00
    // is 36000 - 3600 = 32400, 09:00 UTC.
    return static_cast<std::time_t>(*day) * 86400 + h * 3600 + mi * 60 + s - offsetSeconds;
}

}  // namespace

std::optional<int> CivilDay(int year, int month, int day) {
    // The month must be tested before monthDays, which uses it as an array index.
    if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1 || day > monthDays(year, month))
        return std::nullopt;
    return static_cast<int>(daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)));
}

std::string DayText(int day) {
    // The inverse of daysFromCivil, with the same shift and March-based years. Day 0 gives doe
    // 135080, yoe 369, doy 306 and mp 10, which is January 1 of 1969 + 1.
    long long z = static_cast<long long>(day) + 719468;
    const long long era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    // Takes the leap days out of doe first, so that dividing by 365 cannot run over into the next
    // year on the last days of one.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    long long y = static_cast<long long>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    y += m <= 2;
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04lld-%02u-%02u", y, m, d);
    return buf;
}

std::optional<int> LeadingDate(std::string_view text) {
    int y = 0, m = 0, d = 0;
    if (text.size() < 10 || text[4] != '-' || text[7] != '-' || !digits(text, 0, 4, y) ||
        !digits(text, 5, 2, m) || !digits(text, 8, 2, d))
        return std::nullopt;
    // "2026-12-20 Title" passes, "2026-12-201" does not.
    if (text.size() > 10 && text[10] >= '0' && text[10] <= '9') return std::nullopt;
    return CivilDay(y, m, d);
}

int LocalDay(std::time_t t) {
    struct tm local {};
    localtime_r(&t, &local);
    // A year outside 1 to 9999 falls back to day 0, 1970-01-01.
    return CivilDay(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday).value_or(0);
}

int Today() { return LocalDay(std::time(nullptr)); }

std::optional<std::time_t> Rfc3339Time(std::string_view text) {
    text = util::TrimSpace(text);
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
    if (!digits(text, 0, 4, y) || text.size() < 10 || text[4] != '-' || !digits(text, 5, 2, mo) ||
        text[7] != '-' || !digits(text, 8, 2, d))
        return std::nullopt;
    // A date alone ends here and means midnight UTC.
    std::size_t at = 10;
    long offset = 0;
    if (at < text.size() && (text[at] == 'T' || text[at] == 't' || text[at] == ' ')) {
        if (!digits(text, at + 1, 2, h) || at + 3 >= text.size() || text[at + 3] != ':' ||
            !digits(text, at + 4, 2, mi))
            return std::nullopt;
        at += 6;
        if (at < text.size() && text[at] == ':') {
            if (!digits(text, at + 1, 2, s)) return std::nullopt;
            at += 3;
        }
        // Fractions of a second are skipped, not rounded.
        if (at < text.size() && (text[at] == '.' || text[at] == ',')) {
            ++at;
            while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at]))) ++at;
        }
        if (at < text.size() && (text[at] == 'Z' || text[at] == 'z')) {
            ++at;
        } else if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
            int oh = 0, om = 0;
            if (!digits(text, at + 1, 2, oh)) return std::nullopt;
            // The colon in the offset is optional: "+01:00" and "+0100" read the same. A time with
            // no zone at all keeps offset 0.
            std::size_t next = at + 3;
            if (next < text.size() && text[next] == ':') ++next;
            if (!digits(text, next, 2, om)) return std::nullopt;
            offset = (text[at] == '-' ? -1 : 1) * (oh * 3600L + om * 60L);
            at = next + 2;
        }
    }
    // Anything left over, such as text after the zone, rejects the whole value.
    if (at != text.size()) return std::nullopt;
    return instant(y, mo, d, h, mi, s, offset);
}

std::optional<std::time_t> Rfc822Time(std::string_view text) {
    std::vector<std::string_view> words;
    // Dropping the empty pieces allows for repeated spaces, and makes words[0][0] and zone[0]
    // below valid to read.
    for (std::string_view w : util::Split(util::TrimSpace(text), " "))
        if (!util::TrimSpace(w).empty()) words.push_back(util::TrimSpace(w));
    std::size_t i = 0;
    if (!words.empty() && !words[0].empty() && !std::isdigit(static_cast<unsigned char>(words[0][0])))
        ++i;  // the day of the week, "Sun,"
    // Day, month, year and clock are required; the zone may be absent and then counts as UTC.
    if (words.size() < i + 4) return std::nullopt;
    int d = 0, y = 0, h = 0, mi = 0, s = 0;
    if (words[i].size() > 2 || !digits(words[i], 0, words[i].size(), d)) return std::nullopt;
    static const char* months[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                   "jul", "aug", "sep", "oct", "nov", "dec"};
    // Three letters decide, in any case, so "December" works as well as "Dec".
    const std::string mon = util::ToLower(words[i + 1].substr(0, 3));
    int mo = 0;
    for (int k = 0; k < 12; ++k)
        if (mon == months[k]) mo = k + 1;
    if (mo == 0) return std::nullopt;
    const std::string_view year = words[i + 2];
    if ((year.size() != 2 && year.size() != 4) || !digits(year, 0, year.size(), y)) return std::nullopt;
    // Two-digit years pivot at 50: 49 becomes 2049, 50 becomes 1950.
    if (year.size() == 2) y += y < 50 ? 2000 : 1900;
    const std::string_view clock = words[i + 3];
    if (!digits(clock, 0, 2, h) || clock.size() < 5 || clock[2] != ':' || !digits(clock, 3, 2, mi))
        return std::nullopt;
    // Seconds are optional: "10:00" and "10:00:00" are the two lengths accepted.
    if (clock.size() == 8 && (clock[5] != ':' || !digits(clock, 6, 2, s))) return std::nullopt;
    if (clock.size() != 5 && clock.size() != 8) return std::nullopt;
    long offset = 0;
    if (words.size() > i + 4) {
        const std::string_view zone = words[i + 4];
        int oh = 0, om = 0;
        if ((zone[0] == '+' || zone[0] == '-') && zone.size() == 5 && digits(zone, 1, 2, oh) &&
            digits(zone, 3, 2, om)) {
            // "-0500" gives -18000, which instant() subtracts, moving the time five hours later in
            // UTC.
            offset = (zone[0] == '-' ? -1 : 1) * (oh * 3600L + om * 60L);
        } else {
            static const struct {
                const char* name;
                int hours;
            } zones[] = {{"est", -5}, {"edt", -4}, {"cst", -6}, {"cdt", -5},
                         {"mst", -7}, {"mdt", -6}, {"pst", -8}, {"pdt", -7}};
            const std::string z = util::ToLower(zone);
            for (const auto& n : zones)
                if (z == n.name) offset = n.hours * 3600L;
            // GMT, UT, Z and the military letters count as UTC.
        }
    }
    return instant(y, mo, d, h, mi, s, offset);
}

}  // namespace feeds
