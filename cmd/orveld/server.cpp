#include "cmd/orveld/server.h"

#include <signal.h>
#include <systemd/sd-daemon.h>

#include <cstdio>
#include <future>
#include <source_location>
#include <thread>

#include <grpcpp/ext/proto_server_reflection_plugin.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>

#include "cmd/orveld/cli.h"
#include "cmd/orveld/listener.h"
#include "common/base/exit.h"
#include "common/base/file.h"
#include "common/config/config.h"
#include "common/log/log.h"
#include "common/registry/registry.h"
#include "common/service/pyservice/pyservice.h"
#include "common/sqlstore/sqlstore.h"
#include "common/sysload/sysload.h"
#include "common/utils/callers.h"
#include "common/utils/locality.h"
#include "common/utils/path.h"
#include "common/utils/tls.h"

namespace orveld::cmd {
namespace {

void PrintText(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

struct Serving {
  /// The plain-TCP callers the listener judges and the handlers read.
  std::unique_ptr<utils::CallerTable> callers;
  std::unique_ptr<Listener> listener;
  SwServer sw;
  std::unique_ptr<grpc::experimental::ExternalConnectionAcceptor> acceptor;
};

// Lives for the process: the daemon services keep a pointer to it.
config::Cfg* g_cfg = nullptr;

// Writes the fatal record, asks main for the end with status 1 and nothing
// printed, and returns the failure (main's own end request for it comes
// second and is ignored).
Error Fatal(Lifetime& life, std::string text,
            const std::source_location& where = std::source_location::current()) {
  log::Write(log::Level::Fatal, text, {}, where);
  life.End(kExitStartFailed);
  return Error(std::move(text));
}

Result<std::shared_ptr<grpc::ServerCredentials>> ServerTls() {
  log::Info("server tls enabled");
  auto ca = ReadFile(config::Current().TLSServerCaFile);
  if (!ca) return Err(ca.error());
  if (!utils::HasPemCertificate(*ca)) return Err("failed to append ca certs in server");
  auto cert = ReadFile(config::Current().TLSServerCertFile);
  if (!cert) return Err(cert.error());
  auto key = ReadFile(config::Current().TLSServerKeyFile);
  if (!key) return Err(key.error());
  if (auto r = utils::CheckKeyPair(*cert, *key); !r) return Err(r.error());
  grpc::SslServerCredentialsOptions opts(GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
  opts.pem_root_certs = *ca;
  opts.pem_key_cert_pairs.push_back({*key, *cert});
  return grpc::SslServerCredentials(opts);
}

}  // namespace

void ServiceThreads::Start(std::string name, registry::BackgroundService* service) {
  std::lock_guard lock(mu_);
  auto ended = std::make_shared<std::atomic<bool>>(false);
  tasks_.push_back({std::jthread([service, ended, name = std::move(name)](std::stop_token stop) {
                      if (auto r = service->Run(stop); !r) {
                        log::Errorf("service {} running failed, reason: {}", name, r.error());
                      }
                      ended->store(true);
                    }),
                    ended});
}

void ServiceThreads::StopForExit() {
  std::lock_guard lock(mu_);
  for (auto& t : tasks_) t.thread.request_stop();
  for (auto& t : tasks_) {
    if (t.ended->load()) {
      t.thread.join();
    } else {
      t.thread.detach();
    }
  }
  tasks_.clear();
}

Result<> DoBeforeJob(const module::Context&, Lifetime& life, ServiceThreads& threads) {
  auto cfg = config::NewCfg();
  if (auto r = cfg->Load(); !r) {
    log::Errorf("Faild to load config file, error: {}", r.error());
    return Errf("failed to load config file, error: {}", r.error());
  }
  g_cfg = cfg.release();

  sqlstore::Sqlstore store;
  store.Cfg = g_cfg;
  if (auto r = store.Init(); !r) {
    log::Error(r.error().message());
    return r;
  }

  auto& services = registry::DaemonServices();
  for (auto& s : services) {
    log::Infof("initializing service: {}", s.Name);
    s.Instance->Set(g_cfg);
    if (auto r = s.Instance->Init(); !r) return Errf("service init failed: {}", r.error());
  }
  for (auto& s : services) {
    if (auto* py = dynamic_cast<pyservice::PyEngine*>(s.Instance.get())) {
      py->OnFailure([&life](int status) { life.End(status); });
    }
    if (auto* bg = dynamic_cast<registry::BackgroundService*>(s.Instance.get())) threads.Start(s.Name, bg);
  }
  return {};
}

Result<> CreateSvcInsts(const module::Context& ctx, SwServer& sw) {
  return module::WalkServices([&](const std::string& name, module::ProfileService& decl) -> Result<> {
    Result<std::shared_ptr<module::Instance>> inst =
        decl.NewInst ? decl.NewInst(ctx, {}) : Err("no constructor");
    if (!inst || !*inst) {
      PrintText(fmt::format("Create {} instance failed\n", name));
      return {};
    }
    log::Infof("Create {} service successfully\n", name);
    auto* svr = dynamic_cast<module::SvrService*>(inst->get());
    if (svr == nullptr) return Err("not impletment SvrService");
    if (auto r = svr->RegisterServer(*sw.builder); !r) return r;
    sw.svcs[name] = *inst;
    return {};
  });
}

Result<> LoadModules(const module::Context& ctx, SwServer& sw, const std::string& dir) {
  auto exists = utils::PathExist(dir);
  if (!exists) return Err(exists.error());
  if (!*exists) return {};
  if (auto r = module::LoadPlugins(dir); !r) return r;
  return CreateSvcInsts(ctx, sw);
}

Result<> RunOrveld(const module::Context& ctx, Lifetime& life) {
  const config::Settings& settings = config::Current();
  auto listener = std::make_unique<Listener>();
  Result<> opened;
  if (settings.TransProtocol == "tcp") {
    opened = listener->OpenTcp(settings.Address, settings.Port);
  } else if (settings.TransProtocol == "unix") {
    if (auto r = utils::CreateDir("/run/orveld", 0750); !r) return r;
    opened = listener->OpenUnix(settings.Address);
  } else {
    return Errf("not support protocol:{}", settings.TransProtocol);
  }
  if (!opened) return Err(Fatal(life, fmt::format("failed to listen: {}", opened.error())));

  std::shared_ptr<grpc::ServerCredentials> creds = grpc::InsecureServerCredentials();
  if (settings.GrpcTLS) {
    auto tls = ServerTls();
    if (!tls) return Err(tls.error());
    creds = *tls;
  } else if (settings.TransProtocol == "tcp") {
    log::Warnln("server listens on tcp without tls: every caller is unauthenticated, "
                "so tuning commands are replayed only for the nodes of [server] connect; "
                "every host that reaches the port controls the machine, and on this host only root's calls "
                "count as local");
  }

  // Reflection must be enabled before the builder exists; it is added to
  // the server when serving starts.
  grpc::reflection::InitProtoReflectionServerBuilderPlugin();
  // Held by the serve loop, which main runs until the process ends.
  auto serving = std::make_shared<Serving>();
  if (settings.TransProtocol == "tcp" && !settings.GrpcTLS) {
    // Plain TCP: each connection is judged at accept into this one table,
    // which the handlers' locality check reads; with mutual TLS the
    // caller's certificate decides and nothing is judged.
    serving->callers = std::make_unique<utils::CallerTable>();
    listener->JudgeCallers(serving->callers.get());
  }
  utils::SetDaemonCallers(serving->callers.get());
  serving->listener = std::move(listener);
  SwServer& sw = serving->sw;
  sw.builder = std::make_unique<grpc::ServerBuilder>();
  // The synchronous server keeps its default polling threads (one to two):
  // each poller kept beyond them waits on the same completion queue, and a
  // lone caller then pays for the wake-ups of all of them, while 16
  // concurrent callers see the same latency either way.
  // The server listens on no socket of its own: every connection comes from
  // the listener above, handed over with the credentials chosen here.
  serving->acceptor = sw.builder->experimental().AddExternalConnectionAcceptor(
      grpc::ServerBuilder::experimental_type::ExternalConnectionType::FROM_FD, creds);

  if (auto r = LoadModules(ctx, sw, kModulesDir); !r) return r;

  // The server is built while the wait sleeps before its first attempt, so
  // that readiness follows the wait at once. No call reaches the server
  // before the serve loop accepts its connection.
  auto built = std::async(std::launch::async, [&sw] { return sw.builder->BuildAndStart(); });
  if (auto r = utils::WaitForPyservice(settings.Rest.analysis.host, settings.Rest.analysis.port); !r) {
    log::Errorf("waiting for pyservice failed: {}", r.error());
    return r;
  }
  log::Info("pyservice has been started");
  sw.server = built.get();
  if (!sw.server) {
    return Err(Fatal(life, fmt::format("failed to serve: cannot start the server on {}", serving->listener->name())));
  }

  // Ready once calls are answered: connections waiting in the backlog are
  // served as soon as the loop accepts them.
  sd_notify(0, "READY=1");
  life.Serve([serving, &life](std::stop_token stop) {
    auto served = serving->listener->Serve(*serving->acceptor, stop);
    if (!served) (void)Fatal(life, fmt::format("failed to serve: {}", served.error()));
  });
  return {};
}

int Main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  CliResult cli = ParseCommandLine(args);
  switch (cli.action) {
    case CliAction::Version:
      PrintText(VersionText());
      return 0;
    case CliAction::Help:
      PrintText(HelpText());
      return 0;
    case CliAction::UsageError:
      PrintText(fmt::format("Incorrect Usage. {}\n\n", cli.message));
      PrintText(HelpText());
      return 1;
    case CliAction::Run:
      break;
  }

  // Before any thread exists, so that every thread inherits the mask and only
  // the signal thread takes the two signals.
  BlockStopSignals();
  signal(SIGPIPE, SIG_IGN);

  // The load sampler's first sample and the clock-tick rate.
  sysload::Sysload();

  Lifetime life;
  StartSignalThread(life);
  ServiceThreads services;
  module::Context ctx{args};
  // Start-up ends once it has handed the serve loop to main.
  std::thread([&] {
    if (auto r = DoBeforeJob(ctx, life, services); !r) {
      life.End(kExitStartFailed, HelpText() + r.error().message() + "\n");
      return;
    }
    if (auto r = RunOrveld(ctx, life); !r) life.End(kExitStartFailed, r.error().message() + "\n");
  }).detach();

  ExitRequest request = life.Wait();
  // The stop requests end the analysis service's group at once.
  services.StopForExit();
  PrintText(request.output);
  ExitProcess(request.status);
}

}  // namespace orveld::cmd
