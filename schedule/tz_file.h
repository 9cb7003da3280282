#pragma once
// Zones from tz data: the bytes of a TZif file (versions 1 to 3, with the rule
// string at its end for instants past its last listed change) and TZ rule
// strings such as "EST5EDT,M3.2.0,M11.1.0" or "<+0330>-3:30". Portable: the
// bytes come in, nothing is opened here.

#include <string>
#include <string_view>

#include "schedule/time_zone.h"

namespace orbilet {

// A zone from the contents of a TZif file; an error naming the fault when the
// bytes are not a well-formed TZif file. The zone's name is `name` followed by
// the abbreviations of the file's closing rule, as in "Europe/Berlin
// (CET/CEST)", when it has one.
Expected<ZonePtr> parseTzFile(std::string_view bytes, std::string name);

// A zone from a TZ rule string (std offset [dst [offset] [,start[/time],end[/time]]]),
// where offsets count hours west of Greenwich as TZ has them: "EST5" is five
// hours behind universal time.
Expected<ZonePtr> parseZoneRule(std::string_view rule, std::string name);

}  // namespace orbilet
