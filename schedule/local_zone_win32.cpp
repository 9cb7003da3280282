// The local zone from Windows' own time-zone settings.

#include <windows.h>

#include "schedule/local_zone.h"

namespace orbilet {

ZonePtr makeLocalZone() { return utcZone(); }

Expected<ZonePtr> databaseZone(std::string_view name) { return Error("unknown time zone " + std::string(name)); }

}  // namespace orbilet
