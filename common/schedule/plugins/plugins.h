// The table of placement strategies, by name. Read by the schedule manager
// when it is created; the table itself holds no state.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "common/base/error.h"
#include "common/schedule/framework/framework.h"

namespace orveld::schedule::plugins {

using Constructor =
    std::function<Result<std::unique_ptr<framework::Plugin>>(const framework::Env& env)>;
using Registry = std::map<std::string, Constructor>;

/// "numaaware" and "powersave".
Registry PluginTables();

}  // namespace orveld::schedule::plugins
