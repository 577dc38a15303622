/*
 * Turns time points into calendar fields and ISO text, and reads such text back. Formatting first
 * rounds down to whole seconds, so times before 1970 come out right too. Parsing walks the text
 * once with a shared position that two small helpers move forward only on a match, then checks the
 * ranges and builds the UTC time. Malformed input gives nullopt rather than an exception.
 */
#include "backend/shared/clock.h"

#include <cctype>
#include <cstdio>
#include <ctime>

namespace quorvane {

namespace {

// Whole seconds below t (to_time_t may round towards zero on some libraries).
TimePoint floor_seconds(TimePoint t) { return std::chrono::floor<std::chrono::seconds>(t); }

// Takes exactly `count` digits; on failure neither `pos` nor `out` has changed.
bool read_digits(const std::string& s, std::size_t& pos, std::size_t count, int& out) {
  if (pos + count > s.size()) return false;
  int v = 0;
  for (std::size_t i = 0; i < count; ++i) {
    char c = s[pos + i];
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    v = v * 10 + (c - '0');
  }
  pos += count;
  out = v;
  return true;
}

// Consumes `c` only when it is next, so it serves both for required separators and as a test for
// optional parts.
bool expect(const std::string& s, std::size_t& pos, char c) {
  if (pos < s.size() && s[pos] == c) {
    ++pos;
    return true;
  }
  return false;
}

}  // namespace

// gmtime_r fills the caller's own struct, unlike gmtime with its shared one, so threads do not
// disturb each other.
std::tm utc_calendar(TimePoint t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(floor_seconds(t));
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return tm;
}

std::tm local_calendar(TimePoint t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(floor_seconds(t));
  std::tm tm{};
  localtime_r(&secs, &tm);
  return tm;
}

std::string utc_timestamp(TimePoint t) {
  std::tm tm = utc_calendar(t);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d+00:00", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

std::string local_iso_timestamp(TimePoint t) {
  TimePoint whole = floor_seconds(t);
  // Never negative, as `whole` lies at or below t: 0.25 s before the epoch gives whole = -1 s and
  // 750000 microseconds.
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(t - whole).count();
  std::tm tm = local_calendar(whole);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06lld", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<long long>(micros));
  return buf;
}

std::optional<TimePoint> parse_timestamp(const std::string& raw) {
  std::string s = raw;
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  std::size_t pos = 0;
  while (pos < s.size() && std::isspace(static_cast<unsigned char>(s[pos]))) ++pos;
  int year, month, day, hour = 0, minute = 0, second = 0;
  if (!read_digits(s, pos, 4, year) || !expect(s, pos, '-') || !read_digits(s, pos, 2, month) || !expect(s, pos, '-') ||
      !read_digits(s, pos, 2, day))
    return std::nullopt;
  long long micros = 0;
  int offset_seconds = 0;
  // A bare date skips this block and means midnight UTC.
  if (pos < s.size()) {
    if (s[pos] != 'T' && s[pos] != ' ') return std::nullopt;
    ++pos;
    if (!read_digits(s, pos, 2, hour) || !expect(s, pos, ':') || !read_digits(s, pos, 2, minute)) return std::nullopt;
    // Seconds may be left out, but a colon after the minutes demands two digits.
    if (expect(s, pos, ':') && !read_digits(s, pos, 2, second)) return std::nullopt;
    if (expect(s, pos, '.')) {
      int digits = 0;
      while (pos < s.size() && std::isdigit(static_cast<unsigned char>(s[pos]))) {
        if (digits < 6) micros = micros * 10 + (s[pos] - '0');
        ++digits;
        ++pos;
      }
      if (digits == 0) return std::nullopt;
      // Scales short fractions up to microseconds: ".5" reads 5 and becomes 500000. Digits after
      // the sixth were checked but dropped, so ".1234567" gives 123456.
      for (int i = digits; i < 6; ++i) micros *= 10;
    }
    if (pos < s.size()) {
      char sign = s[pos];
      if (sign == 'Z' || sign == 'z') {
        ++pos;
      } else if (sign == '+' || sign == '-') {
        ++pos;
        int oh, om = 0;
        if (!read_digits(s, pos, 2, oh)) return std::nullopt;
        // The result is ignored because the colon is optional: "+05:30" and "+0530" both give
        // 19800 seconds.
        expect(s, pos, ':');
        if (pos < s.size() && !read_digits(s, pos, 2, om)) return std::nullopt;
        offset_seconds = (oh * 3600 + om * 60) * (sign == '-' ? -1 : 1);
      } else {
        return std::nullopt;
      }
    }
    if (pos != s.size()) return std::nullopt;
  }
  // Second 60, a leap second, is let through and runs over into the next minute.
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) return std::nullopt;
  using namespace std::chrono;
  year_month_day ymd{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                     std::chrono::day{static_cast<unsigned>(day)}};
  // Catches days the month does not have, such as 30 February, which pass the plain range test.
  if (!ymd.ok()) return std::nullopt;
  // The offset is subtracted to reach UTC: 08:15:30+05:30 becomes 02:45:30.
  auto tp =
      sys_days{ymd} + hours{hour} + minutes{minute} + seconds{second} + microseconds{micros} - seconds{offset_seconds};
  return time_point_cast<system_clock::duration>(tp);
}

}  // namespace quorvane
