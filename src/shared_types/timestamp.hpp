#pragma once
// Timestamps of the API's messages: RFC 3339 in UTC with "Z".
#include <chrono>
#include <functional>
#include <string>

namespace brelm::shared_types {

using SystemTime = std::chrono::system_clock::time_point;
// Where "now" comes from; tests hand in a fixed clock.
using Clock = std::function<SystemTime()>;

// The system clock.
SystemTime system_now();

// "2024-01-15T10:30:00Z": a fraction only when the sub-second part is not zero, with 3 digits for
// whole milliseconds, 6 for whole microseconds, else 9.
std::string format_rfc3339_utc(SystemTime t);
// The same text, appended to `out`.
void append_rfc3339_utc(std::string& out, SystemTime t);

}  // namespace brelm::shared_types
