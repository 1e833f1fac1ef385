/*
 * Binds the page's schedule actions to one timers object, captured by reference, so it must
 * outlive the handlers.
 */
#include "capabilities/schedule/schedule_action_rows.h"

#include "capabilities/schedule/schedule_timers.h"
#include "support/action_table.h"

namespace zq {

void addScheduleActions(ActionTable& actions, ScheduleTimers& timers) {
  // A repeated taskId replaces its running timer; an interval of 0.2 becomes 1.
  actions.onParams("schedule.add",
                   [&timers](const std::string& id, const Json& params) { timers.addSchedule(id, params); });
  // An unknown taskId still replies success.
  actions.onParams("schedule.remove",
                   [&timers](const std::string& id, const Json& params) { timers.removeSchedule(id, params); });
  actions.onId("schedule.list", [&timers](const std::string& id) { timers.listSchedules(id); });
}

}  // namespace zq
