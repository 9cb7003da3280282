#pragma once
// Zones from TZ rule strings, such as "EST5EDT,M3.2.0,M11.1.0" or
// "<+0330>-3:30": std offset [dst [offset] [,start[/time],end[/time]]], where
// offsets count hours west of Greenwich as TZ has them ("EST5" is five hours
// behind universal time). Portable: the text comes in, nothing is opened.

#include <string>
#include <string_view>

#include "schedule/time_zone.h"

namespace orbilet {

// The zone of a rule string, named `name`; the error "bad time zone rule "
// and the string when it is malformed.
Expected<ZonePtr> parseZoneRule(std::string_view rule, std::string name);

// The same, named by the abbreviations the string gives, joined by '/':
// "CET/CEST" for "CET-1CEST,M3.5.0,M10.5.0/3", "JST" for "JST-9".
Expected<ZonePtr> parseZoneRule(std::string_view rule);

}  // namespace orbilet
