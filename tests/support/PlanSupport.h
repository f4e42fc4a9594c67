#pragma once
// A server start plan from the settings the tests write, as the main window makes it.

#include <string>

#include "core/uAppConfig.h"
#include "server/uServerPlan.h"

inline TServerPlan Plan(const std::string& exe, const std::string& model, const TAppConfig& config,
                        const std::string& projector = {}) {
  return TServerPlan{exe, model, projector, ServerParamsFrom(config)};
}
