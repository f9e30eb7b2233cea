// Schedule: one task-placement run, its records streamed as they are made.
#include "modules/server/profile/handlers.h"

#include "common/progress/progress.h"
#include "common/schedule/scheduler.h"

namespace orveld::profilesvc {

Result<> HandleSchedule(const ::profile::ScheduleMessage& req, AckSink& sink, const HandlerEnv& env) {
  schedule::Scheduler& scheduler = env.scheduler != nullptr ? *env.scheduler : schedule::GetScheduler();
  Result<> result;
  {
    progress::AckChannel ch;
    auto forward = Forward(ch, sink);
    result = scheduler.Schedule(req.app(), req.strategy(), true, &ch);
  }
  // The forwarding task has sent its last record: the closing one follows it.
  sink.Send(result ? progress::Make("schedule finished")
                   : progress::Make(result.error().message(), progress::kFailed));
  return result;
}

}  // namespace orveld::profilesvc
