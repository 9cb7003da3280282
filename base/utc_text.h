#pragma once
// Instants written as UTC text for other programs (etcd's values, the state
// file), and read back: "2026-12-16T03:00:00Z", "2026-12-16T03:00:00.012Z".

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace orbilet {

using UtcInstant = std::chrono::sys_time<std::chrono::nanoseconds>;

// The instant cut to the second (not rounded), with the milliseconds when
// asked.
std::string utcText(UtcInstant instant, bool withMilliseconds);

// The instant of a text in utcText's form, with from none to nine digits
// after the second; none for any other text (a date that does not exist, a
// time without its "Z", anything after it).
std::optional<UtcInstant> parseUtcText(std::string_view text);

}  // namespace orbilet
