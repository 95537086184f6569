/*
 * Turns a system-clock time into RFC 3339 UTC text ending in Z. The time is split into whole
 * seconds and a nanosecond remainder, and chrono's calendar types give the date and the time of
 * day. Each field is written as fixed-width zero-padded digits, and the fraction is left out when
 * it is zero.
 */
#include <shared_types/timestamp.hpp>

#include <fmt/format.h>

namespace brelm::shared_types {

SystemTime system_now() { return std::chrono::system_clock::now(); }

namespace {

// `width` decimal digits of `v`, zero-padded.
void append_digits(std::string& out, long long v, int width) {
  char buf[20];
  // Fills the buffer from the right; `v` must be non-negative, and any digits beyond `width` are
  // dropped.
  for (int i = width - 1; i >= 0; --i, v /= 10) buf[i] = static_cast<char>('0' + v % 10);
  out.append(buf, static_cast<std::size_t>(width));
}

}  // namespace

std::string format_rfc3339_utc(SystemTime t) {
  std::string out;
  append_rfc3339_utc(out, t);
  return out;
}

// Written digit by digit: this runs once for every progress message.
void append_rfc3339_utc(std::string& out, SystemTime t) {
  using namespace std::chrono;
  // Flooring rather than truncating keeps the nanosecond remainder non-negative for times before
  // the epoch.
  const auto secs = floor<seconds>(t);
  const auto nanos = duration_cast<nanoseconds>(t - secs).count();
  const auto day = floor<days>(secs);
  const year_month_day ymd{day};
  const hh_mm_ss hms{secs - day};
  const int year = static_cast<int>(ymd.year());
  if (year < 0 || year > 9999) {  // outside four digits: the general formatter's rendering
    out += fmt::format("{:04}", year);
  } else {
    append_digits(out, year, 4);
  }
  out += '-';
  append_digits(out, static_cast<unsigned>(ymd.month()), 2);
  out += '-';
  append_digits(out, static_cast<unsigned>(ymd.day()), 2);
  out += 'T';
  append_digits(out, hms.hours().count(), 2);
  out += ':';
  append_digits(out, hms.minutes().count(), 2);
  out += ':';
  append_digits(out, hms.seconds().count(), 2);
  if (nanos != 0) {
    out += '.';
    // The shortest of 3, 6 or 9 digits that is exact: 120500000 ns is a whole number of
    // microseconds but not of milliseconds, so it is written ".120500".
    if (nanos % 1'000'000 == 0) {
      append_digits(out, nanos / 1'000'000, 3);
    } else if (nanos % 1'000 == 0) {
      append_digits(out, nanos / 1'000, 6);
    } else {
      append_digits(out, nanos, 9);
    }
  }
  out += 'Z';
}

}  // namespace brelm::shared_types
