/*
 * Turns a local time back into instants by trying the offset of the zone periods around it, then
 * uses the sorted result to number a repeated time.
 */
#include "schedule/repeated_time.h"

#include <algorithm>
#include <cstdio>

namespace orbilet {

using std::chrono::hours;
using std::chrono::seconds;
using std::chrono::sys_seconds;

std::vector<Occurrence> occurrences(sys_seconds local, const TimeZone& zone) {
  // No zone is ever more than 26 hours from UTC, so the periods over those
  // hours on either side hold all.
  std::vector<Occurrence> found;
  const sys_seconds last = local + hours(26);
  sys_seconds at = local - hours(26);
  for (int step = 0; step < 64; ++step) {
    const ZonePeriod period = zone.periodAt(at);
    const sys_seconds instant = local - period.offset;
    // A candidate counts only inside the period whose offset produced it. When +02:00 gives way to
    // +01:00 at 01:00 UTC, local 02:30 yields 00:30 and 01:30 UTC and both hold; a skipped time
    // fails on both sides.
    if (period.begin <= instant && instant < period.end) {
      bool seen = std::any_of(found.begin(), found.end(), [&](const Occurrence& o) { return o.instant == instant; });
      if (!seen) found.push_back({instant, period.offset});
    }
    // A period ending no later than `at` would only repeat the same lookup.
    if (period.end >= last || period.end <= at) break;
    at = period.end;
  }
  std::sort(found.begin(), found.end(), [](const Occurrence& a, const Occurrence& b) { return a.instant < b.instant; });
  return found;
}

int repetition(sys_seconds t, const ZonePeriod& period, const TimeZone& zone) {
  // No local time near the middle of a period is repeated.
  if (period.begin <= t - hours(26) && t + hours(26) < period.end) return 0;
  const std::vector<Occurrence> found = occurrences(t + period.offset, zone);
  if (found.size() < 2) return 0;
  return found[0].instant == t ? 1 : 2;
}

std::string offsetText(seconds offset, std::string_view separator) {
  const long long total = offset.count();
  // Split without the sign, as division would carry it into each part: -17762 gives 4, 56 and 2.
  const long long magnitude = total < 0 ? -total : total;
  const std::string sep(separator);
  char text[32];
  int n = std::snprintf(text, sizeof text, "%c%02lld%s%02lld", total < 0 ? '-' : '+', magnitude / 3600, sep.c_str(),
                        magnitude / 60 % 60);
  if (magnitude % 60 != 0) std::snprintf(text + n, sizeof text - n, "%s%02lld", sep.c_str(), magnitude % 60);
  return text;
}

}  // namespace orbilet
