/*
 * Builds the strategy table by name; each entry forwards the Env to that strategy's New, so a
 * plugin exists only once its constructor is called.
 */
#include "common/schedule/plugins/plugins.h"

#include "common/schedule/plugins/numaaware/numaaware.h"
#include "common/schedule/plugins/powersave/powersave.h"

namespace orveld::schedule::plugins {

Registry PluginTables() {
  return {
      {"numaaware", [](const framework::Env& env) { return numaaware::New(env); }},
      {"powersave", [](const framework::Env& env) { return powersave::New(env); }},
  };
}

}  // namespace orveld::schedule::plugins
