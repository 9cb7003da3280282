#include "schedule/match_schedule.h"

namespace orbilet {

Expected<MatchSchedule> parseSchedule(std::string_view) { return Error("not yet"); }

}  // namespace orbilet
