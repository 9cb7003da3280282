#pragma once
// Zones from tz data: the bytes of a TZif file (versions 1 to 3, with the rule
// string at its end for instants past its last listed change, read as
// parseZoneRule reads one). Portable: the bytes come in, nothing is opened.

#include <string>
#include <string_view>

#include "schedule/time_zone.h"

namespace orbilet {

// A zone from the contents of a TZif file; an error naming the fault when the
// bytes are not a well-formed TZif file. The zone's name is `name` followed by
// the abbreviations of the file's closing rule, as in "Europe/Berlin
// (CET/CEST)", when it has one.
Expected<ZonePtr> parseTzFile(std::string_view bytes, std::string name);

}  // namespace orbilet
