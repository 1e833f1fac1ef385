// "schedule.add", "schedule.remove" and "schedule.list".
#pragma once

namespace zq {

class ActionTable;
class ScheduleTimers;

void addScheduleActions(ActionTable& actions, ScheduleTimers& timers);

}  // namespace zq
