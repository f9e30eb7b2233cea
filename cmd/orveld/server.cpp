#include "cmd/orveld/server.h"

#include <signal.h>
#include <systemd/sd-daemon.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include <grpcpp/ext/proto_server_reflection_plugin.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>

#include "cmd/orveld/cli.h"
#include "cmd/orveld/listener.h"
#include "common/base/exit.h"
#include "common/config/config.h"
#include "common/log/log.h"
#include "common/registry/registry.h"
#include "common/sqlstore/sqlstore.h"
#include "common/sysload/sysload.h"
#include "common/utils/path.h"
#include "common/utils/tls.h"

namespace orveld::cmd {
namespace {

void PrintLine(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void PrintText(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// Lives for the process: the daemon services keep a pointer to it.
config::Cfg* g_cfg = nullptr;

Result<std::shared_ptr<grpc::ServerCredentials>> ServerTls() {
  log::Info("server tls enabled");
  auto ca = utils::ReadFile(config::Current().TLSServerCaFile);
  if (!ca) return Err(ca.error());
  if (!utils::HasPemCertificate(*ca)) return Err("failed to append ca certs in server");
  auto cert = utils::ReadFile(config::Current().TLSServerCertFile);
  if (!cert) return Err(cert.error());
  auto key = utils::ReadFile(config::Current().TLSServerKeyFile);
  if (!key) return Err(key.error());
  if (auto r = utils::CheckKeyPair(*cert, *key); !r) return Err(r.error());
  grpc::SslServerCredentialsOptions opts(GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
  opts.pem_root_certs = *ca;
  opts.pem_key_cert_pairs.push_back({*key, *cert});
  return grpc::SslServerCredentials(opts);
}

}  // namespace

Result<> DoBeforeJob(const module::Context&) {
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
    auto* bg = dynamic_cast<registry::BackgroundService*>(s.Instance.get());
    if (bg == nullptr) continue;
    std::string name = s.Name;
    std::thread([bg, name] {
      if (auto r = bg->Run(); !r) {
        log::Errorf("service {} running failed, reason: {}", name, r.error());
      }
    }).detach();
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

Result<> RunOrveld(const module::Context& ctx) {
  const config::Settings& settings = config::Current();
  Listener listener;
  Result<> opened;
  if (settings.TransProtocol == "tcp") {
    opened = listener.OpenTcp(settings.Address, settings.Port);
  } else if (settings.TransProtocol == "unix") {
    if (auto r = utils::CreateDir("/run/orveld", 0750); !r) return r;
    opened = listener.OpenUnix(settings.Address);
  } else {
    return Errf("not support protocol:{}", settings.TransProtocol);
  }
  if (!opened) log::Fatalf("failed to listen: {}", opened.error());

  std::shared_ptr<grpc::ServerCredentials> creds = grpc::InsecureServerCredentials();
  if (settings.GrpcTLS) {
    auto tls = ServerTls();
    if (!tls) return Err(tls.error());
    creds = *tls;
  }

  // Reflection must be enabled before the builder exists; it is added to
  // the server when serving starts.
  grpc::reflection::InitProtoReflectionServerBuilderPlugin();
  SwServer sw;
  sw.builder = std::make_unique<grpc::ServerBuilder>();
  std::string target =
      (settings.TransProtocol == "unix" ? "unix:" : "") + listener.framework_address();
  sw.builder->AddListeningPort(target, creds);

  if (auto r = LoadModules(ctx, sw, kModulesDir); !r) return r;

  if (auto r = utils::WaitForPyservice(settings.Rest.analysis.host, settings.Rest.analysis.port);
      !r) {
    log::Errorf("waiting for pyservice failed: {}", r.error());
    return r;
  }
  log::Info("pyservice has been started");

  sw.server = sw.builder->BuildAndStart();
  if (!sw.server) log::Fatalf("failed to listen: cannot bind {}", target);
  if (auto r = listener.Handover(); !r) log::Fatalf("failed to listen: {}", r.error());
  // Ready once calls are answered.
  sd_notify(0, "READY=1");
  sw.server->Wait();
  log::Fatalf("failed to serve: {}", "server stopped");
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

  // Signals are taken by the supervisor's watcher with sigwait; block them
  // before any thread exists so every thread inherits the mask.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);

  // The load sampler's first sample and the clock-tick rate.
  sysload::Sysload();

  module::Context ctx{args};
  if (auto r = DoBeforeJob(ctx); !r) {
    PrintText(HelpText());
    PrintLine(r.error().message());
    ExitProcess(1);
  }
  auto r = RunOrveld(ctx);
  PrintLine(r.error().message());
  ExitProcess(1);
}

}  // namespace orveld::cmd
