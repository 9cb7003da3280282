#pragma once
// The texts of local times and UTC offsets that orbilet-plan prints, in its
// own text and in JSON.

#include <chrono>
#include <string>
#include <string_view>

namespace orbilet {

// "+0100", "-0400" with no separator; "+01:00" with ":". An offset with
// seconds shows them: "-045602", "-04:56:02".
std::string offsetText(std::chrono::seconds offset, std::string_view separator = "");

// "2025-03-09 02:30:00" of a date and time counted as if it were UTC, with
// `between` between the date and the time ('T' for ISO 8601).
std::string dateTimeText(std::chrono::sys_seconds t, char between = ' ');

}  // namespace orbilet
