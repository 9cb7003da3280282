#pragma once
// The platform's side of the zone layer: the machine's own zone and the
// platform's zone database. One backend per platform.

#include <string_view>

#include "schedule/time_zone.h"
#include "schedule/zone_source.h"

namespace orbilet {

// A probe of the machine's zone setting (see ZoneProbe). Its first look gives
// the machine's zone as the system has it set then, or universal time when
// the setting cannot be read; the zone's name describes it for a reader. A
// look that finds the setting unchanged costs a few system calls and reads no
// zone data.
ZoneProbe localZoneProbe();

// A zone of the platform's database by a name that holds only ASCII letters,
// digits, '_', '+', '-' and '/', no "..", and no leading '/'. The error reads
// "unknown time zone " and the name.
Expected<ZonePtr> databaseZone(std::string_view name);

}  // namespace orbilet
