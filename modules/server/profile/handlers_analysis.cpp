// Analysis: has the analysis service sample the system, has the engine
// classify the workload, and, unless only the characterisation is asked for,
// activates the class's profile and runs its tuning rules.
#include "modules/server/profile/handlers.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "common/base/fd.h"
#include "common/base/file.h"
#include "common/log/log.h"
#include "common/profile/activate.h"
#include "common/profile/profile.h"
#include "common/progress/progress.h"
#include "common/sqlstore/sqlstore.h"
#include "common/tuning/rule_tuning.h"
#include "common/utils/utils.h"
#include "modules/server/profile/profile_server.h"

namespace orveld::profilesvc {
namespace {

constexpr std::string_view kCompleted = "Completed optimization, please restart application!";

// The longest pipe line is one byte shorter than the reading buffer, whose
// last byte is taken by the line feed.
constexpr std::size_t kPipeBuffer = 64 * 1024;

void Send(AckSink& sink, std::string_view text, std::string_view status = {}) {
  sink.Send(progress::Make(text, status));
}

// Reads the analysis service's progress lines from the named pipe on a thread
// of its own and sends each as an "INFO" record. Finish (or the destructor)
// tells it to send what the pipe holds at that moment and end, and joins it,
// also when no writer ever opened the pipe.
class PipeReader {
 public:
  PipeReader(std::string path, AckSink& sink) : sink_(sink) {
    stop_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    try {
      thread_ = std::thread([this, path = std::move(path)] { Run(path); });
    } catch (const std::system_error& e) {
      log::Errorf("pipe reader not started: {}", e.what());
    }
  }
  PipeReader(const PipeReader&) = delete;
  PipeReader& operator=(const PipeReader&) = delete;
  ~PipeReader() { Finish(); }

  void Finish() {
    if (!thread_.joinable()) return;
    stopping_.store(true);
    if (stop_.valid()) {
      const std::uint64_t one = 1;
      (void)!::write(stop_.get(), &one, sizeof one);
    }
    thread_.join();
  }

 private:
  void SendLine(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    Send(sink_, line, progress::kInfo);
  }

  // Sends the complete lines of buf[*start, end); false when what is left
  // fills the whole buffer, a line too long to be read.
  bool SendLines(const std::string& buf, std::size_t* start, std::size_t end) {
    const std::string_view data(buf.data(), end);
    for (;;) {
      const std::size_t lf = data.find('\n', *start);
      if (lf == std::string_view::npos) break;
      SendLine(data.substr(*start, lf - *start));
      *start = lf + 1;
    }
    return end - *start < kPipeBuffer;
  }

  void Run(const std::string& path) {
    // Non-blocking, so that opening never waits for a writer; poll reports
    // the pipe only once a writer has written or come and gone.
    UniqueFd pipe(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!pipe.valid()) return;
    std::string buf(kPipeBuffer, '\0');
    std::size_t start = 0;
    std::size_t end = 0;
    auto send_rest = [&] {
      if (end > start) SendLine(std::string_view(buf.data() + start, end - start));
    };
    bool draining = false;
    for (;;) {
      if (!draining) {
        pollfd fds[2] = {{pipe.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
        // Without the event descriptor the flag is looked at now and then.
        const int ready = ::poll(fds, stop_.valid() ? 2 : 1, stop_.valid() ? -1 : 50);
        if (ready < 0 && errno != EINTR) return;
        draining = stopping_.load();
        if (!draining && (ready <= 0 || fds[0].revents == 0)) continue;
      }
      if (start > 0) {
        std::memmove(buf.data(), buf.data() + start, end - start);
        end -= start;
        start = 0;
      }
      const ssize_t got = ::read(pipe.get(), buf.data() + end, kPipeBuffer - end);
      if (got > 0) {
        end += static_cast<std::size_t>(got);
        if (!SendLines(buf, &start, end)) return;
        continue;
      }
      if (got == 0) return send_rest();
      if (errno == EINTR) continue;
      if (errno == EAGAIN && !draining) continue;
      if (errno == EAGAIN) return send_rest();
      return;
    }
  }

  AckSink& sink_;
  UniqueFd stop_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// Collects into a data file of the call's own with progress lines from
// `pipe` and has the file classified; returns {workload type, the engine's
// resource limit}. Takes its turn (data_file_mu) for the pair and waits for
// it only while the call lives. The pipe lines are all sent before this
// returns, and the data file is gone.
Result<std::pair<std::string, std::string>> CollectAndClassify(ProfileServer& server, const std::string& pipe,
                                                               const std::string& model, AckSink& sink,
                                                               const HandlerEnv& env, bool* collection_failed) {
  auto turn = server.TakeDataTurn(env.cancelled);
  if (!turn) return Err(std::move(turn.error()));
  Result<RespCollectorPost> collected;
  {
    PipeReader reader(pipe, sink);
    collected = server.collection(pipe, turn->file.path());
  }
  if (!collected) {
    *collection_failed = true;
    return Err(collected.error());
  }
  auto classified = server.classify(collected->Path, model);
  if (!classified) return Err(classified.error());
  if (classified->first.empty()) return Err("workload is empty");
  return classified;
}

}  // namespace

Result<> HandleAnalysis(ProfileServer& server, const ::profile::AnalysisMessage& req, AckSink& sink,
                        const HandlerEnv& env) {
  const bool full = !req.characterization();
  utils::TryLockGuard busy;
  if (full && !busy.Take(server.lock)) return Err(kTryLockBusy);

  Send(sink, "1. Analysis system runtime information: CPU Memory IO and Network...");
  auto pipe = utils::CreateNamedPipeIn(env.pipe_dir);
  if (!pipe) return Err("create named pipe failed");
  RemoveOnExit remove_pipe(*pipe);

  bool collection_failed = false;
  auto classified = CollectAndClassify(server, *pipe, req.model(), sink, env, &collection_failed);
  if (!classified) {
    Send(sink, classified.error().message());
    if (collection_failed) log::Errorf("collection system data error: {}", classified.error());
    return Err(classified.error());
  }
  const std::string& workload = classified->first;
  const std::string& cluster_limit = classified->second;

  sqlstore::GetClass class_query;
  class_query.Class = workload;
  if (auto r = sqlstore::GetClasses(class_query); !r) {
    std::string text = fmt::format("inquery workload type table failed {}", r.error());
    log::Error(text);
    return Err(std::move(text));
  }
  if (class_query.Result.empty()) {
    std::string text = fmt::format("{} is not exist in the table", workload);
    log::Error(text);
    return Err(std::move(text));
  }
  const sqlstore::ClassProfile& cls = class_query.Result.front();
  if (cls.Active) {
    log::Infof("analysis result {} is the same with current active workload type", workload);
    return {};
  }

  sqlstore::GetClassApp apps_query;
  apps_query.Class = workload;
  if (auto r = sqlstore::GetClassApps(apps_query); !r) {
    log::Errorf("inquery support app depend on class error: {}", r.error());
    return Err(r.error());
  }
  if (apps_query.Result.empty()) return Errf("class {} is not exist in the tables", workload);
  const sqlstore::ClassApps& apps = apps_query.Result.front();
  Send(sink, fmt::format("\n 2. Current System Workload Characterization is {}", apps.Apps));
  log::Infof("workload {} support app: {}", workload, apps.Apps);
  log::Infof("workload {} resource limit: {}, cluster result resource limit: {}", workload, apps.ResourceLimit,
             cluster_limit);
  if (!full) return {};

  Send(sink, "\n 3. Build the best resource model...");
  log::Infof("the resource model of the profile type is {}", cls.ProfileType);
  Send(sink, fmt::format("\n 4. Match profile: {}", cls.ProfileType));
  auto loaded = profile::LoadFromProfile(cls.ProfileType, env.load).first;
  loaded.SetWorkloadType(workload);

  Send(sink, "\n 5. bengin to set static profile");
  log::Info("bengin to set static profile");
  if (auto r = StillWanted(env, "profile not activated"); !r) return r;
  {
    progress::AckChannel ch;
    auto forward = Forward(ch, sink);
    if (auto r = profile::RollbackActive(loaded, &ch, env.activation, env.cancelled); !r) return r;
  }

  sqlstore::GetRuleTuned rules;
  rules.Class = workload;
  if (auto r = sqlstore::GetRuleTuneds(rules); !r) return r;
  if (rules.Result.empty()) {
    Send(sink, kCompleted);
    log::Info("no rules to tuned");
    return {};
  }
  log::Info("begin to dynamic tuning depending on rules");
  Send(sink, "\n 6. bengin to set dynamic profile");
  if (auto r = tuning::RuleTuned(workload, {env.load, env.settings, env.cancelled}); !r) return r;
  Send(sink, kCompleted);
  return {};
}

}  // namespace orveld::profilesvc
