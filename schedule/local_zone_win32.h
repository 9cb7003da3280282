#pragma once
// The machine's zone setting as Windows gives it, and how two readings of it
// compare. Windows backend only.

#include <windows.h>

#include <array>
#include <optional>

namespace orbilet {

// One reading of the machine's zone setting: the zone set in the system
// (GetDynamicTimeZoneInformation) and the rules the system gives for it
// (GetTimeZoneInformationForYear) in `firstYear` and the year after.
struct WindowsZoneSetting {
  DYNAMIC_TIME_ZONE_INFORMATION dynamic{};
  int firstYear = 0;
  std::array<TIME_ZONE_INFORMATION, 2> years{};
  std::array<bool, 2> yearRead{};
};

// The setting now, with the rules of `firstYear` and the year after; none when
// the system cannot say which zone is set.
std::optional<WindowsZoneSetting> readZoneSetting(int firstYear);

// True when two readings name the same zone key with the same rules: the key
// name, the dynamic daylight time flag and each year's rules, and, when a
// year's rules could not be read, the biases and dates of the zone set, which
// then stand for them. The zone's display names follow the language of the
// user and are not compared.
bool sameZoneSetting(const WindowsZoneSetting& a, const WindowsZoneSetting& b);

}  // namespace orbilet
