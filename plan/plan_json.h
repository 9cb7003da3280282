#pragma once
// The pieces of orbilet-plan's JSON that its outputs share: the layout of a
// value and the texts of instants.

#include <string>

#include <nlohmann/json.hpp>

#include "schedule/time_zone.h"

namespace orbilet {

using PlanJson = nlohmann::ordered_json;

// `value` as it stands `depth` spaces in: an object or array that holds only
// plain values on one line, any other with each member on a line of its own,
// two spaces further in. Bytes that are not UTF-8 become U+FFFD.
std::string planJsonText(const PlanJson& value, int depth);

// "2025-11-02T01:30:00-04:00": the local time of an instant with its offset,
// and its fraction of a second when it has one ("...:00.25-04:00").
std::string planLocalText(Instant t, const TimeZone& zone);

// "2025-11-02T05:30:00Z", with the fraction as planLocalText.
std::string planUtcText(Instant t);

}  // namespace orbilet
