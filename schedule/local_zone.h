#pragma once
// The platform's side of the zone layer: the machine's own zone and the
// platform's zone database. One backend per platform.

#include <string_view>

#include "schedule/time_zone.h"

namespace orbilet {

// The machine's local zone as the system has it set now; universal time when
// the system's setting cannot be read.
ZonePtr makeLocalZone();

// A zone of the platform's database by a name that holds only ASCII letters,
// digits, '_', '+', '-' and '/', no "..", and no leading '/'. The error reads
// "unknown time zone " and the name.
Expected<ZonePtr> databaseZone(std::string_view name);

}  // namespace orbilet
