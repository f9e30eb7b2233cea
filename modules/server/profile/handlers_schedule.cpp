// Schedule: one task-placement run, its records streamed as they are made.
#include "modules/server/profile/handlers.h"

#include "common/base/channel.h"
#include "common/schedule/scheduler.h"

namespace orveld::profilesvc {

Result<> HandleSchedule(const ::profile::ScheduleMessage& req, AckSink& sink, const HandlerEnv& env) {
  schedule::Scheduler& scheduler = env.scheduler != nullptr ? *env.scheduler : schedule::GetScheduler();
  Result<> result;
  {
    Channel<::profile::AckCheck> progress;
    auto forward = Forward(progress, sink);
    result = scheduler.Schedule(req.app(), req.strategy(), true, &progress);
  }
  // The forwarding task has sent its last record: the closing one follows it.
  ::profile::AckCheck last;
  if (!result) {
    last.set_name(result.error().message());
    last.set_status("FAILED");
  } else {
    last.set_name("schedule finished");
  }
  sink.Send(last);
  return result;
}

}  // namespace orveld::profilesvc
