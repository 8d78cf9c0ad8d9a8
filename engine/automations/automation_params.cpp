/*
 * Turns the JSON form of an automation definition into the wrapped record by handing it to the
 * shared definition reader, and instantiates a reader for the params structs.
 */
#include "engine/automations/automation_params.h"

#include "engine/wire/rpc_types/reader_impl.h"

namespace rovedizi::automations {

std::expected<AutomationDefinition, ParamsError> AutomationDefinition::from_json(
    const boost::json::value& value) {
  auto automation = automations::read_automation(value);
  // The reader's error is flattened to its text with nothing added about the enclosing field.
  if (!automation) return std::unexpected(ParamsError{to_string(automation.error())});
  return AutomationDefinition{std::move(*automation)};
}

}  // namespace rovedizi::automations

using namespace rovedizi::automations;
// These lines stand outside the namespace, so the using-directive above lets the bare struct names
// resolve.
ROVEDIZI_PARAMS_READER(RunsParams)
ROVEDIZI_PARAMS_READER(SaveParams)
ROVEDIZI_PARAMS_READER(RunIdParams)
ROVEDIZI_PARAMS_READER(MemoryParams)
ROVEDIZI_PARAMS_READER(ReportParams)
ROVEDIZI_PARAMS_READER(EnabledParams)
ROVEDIZI_PARAMS_READER(ProjectParams)
ROVEDIZI_PARAMS_READER(ProposeParams)
ROVEDIZI_PARAMS_READER(ResolveParams)
ROVEDIZI_PARAMS_READER(ConfigureParams)
ROVEDIZI_PARAMS_READER(PreflightParams)
ROVEDIZI_PARAMS_READER(UpdateRunParams)
ROVEDIZI_PARAMS_READER(RescheduleParams)
ROVEDIZI_PARAMS_READER(IdParams)
ROVEDIZI_PARAMS_READER(RunParams)
