// A fake of another node's daemon for the tests of node synchronisation: a
// ProfileMgr server whose Tuning calls record what they receive and answer as
// told. For tests only; its calls run on the server's threads.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "common/tuning/sync.h"
#include "profile.grpc.pb.h"

namespace orveld::tuning::testing {

// Another node's daemon: records every message of its Tuning calls and
// answers each as told.
class FakeNode final : public ::profile::ProfileMgr::Service {
 public:
  enum class Answer {
    kEnding,           // Ending
    kOtherThenEnding,  // Display, then Ending
    kClose,            // ends the call without an answer
    kFail,             // ends the call with an error
    kSilent,           // reads the message and never answers
  };

  // Listens on `host`:`port` (0: any free port).
  FakeNode(const std::string& host, int port, Answer answer,
           std::shared_ptr<grpc::ServerCredentials> creds = grpc::InsecureServerCredentials())
      : answer_(answer) {
    grpc::ServerBuilder builder;
    builder.AddListeningPort(host + ":" + std::to_string(port), creds, &port_);
    builder.RegisterService(this);
    server_ = builder.BuildAndStart();
    if (!server_ || port_ == 0) throw std::runtime_error("fake node cannot listen on " + host);
  }
  ~FakeNode() override { server_->Shutdown(); }

  int port() const { return port_; }
  std::vector<::profile::TuningMessage> Received() {
    std::lock_guard lock(mu_);
    return received_;
  }
  std::vector<PeerIdentity> Callers() {
    std::lock_guard lock(mu_);
    return callers_;
  }

  grpc::Status Tuning(grpc::ServerContext* ctx,
                      grpc::ServerReaderWriter<::profile::TuningMessage, ::profile::TuningMessage>* stream) override {
    {
      std::lock_guard lock(mu_);
      auto auth = ctx->auth_context();
      callers_.push_back(auth ? PeerIdentityOf(*auth) : PeerIdentity{});
    }
    ::profile::TuningMessage msg;
    while (stream->Read(&msg)) {
      {
        std::lock_guard lock(mu_);
        received_.push_back(msg);
      }
      ::profile::TuningMessage reply;
      switch (answer_) {
        case Answer::kOtherThenEnding:
          reply.set_state(::profile::TuningMessage::Display);
          reply.set_content("working");
          stream->Write(reply);
          [[fallthrough]];
        case Answer::kEnding:
          reply.set_state(::profile::TuningMessage::Ending);
          reply.clear_content();
          stream->Write(reply);
          break;
        case Answer::kClose:
          return grpc::Status::OK;
        case Answer::kFail:
          return grpc::Status(grpc::StatusCode::UNKNOWN, "failed to exec false, err: exit status 1");
        case Answer::kSilent:
          while (!ctx->IsCancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
          return grpc::Status::CANCELLED;
      }
    }
    return grpc::Status::OK;
  }

 private:
  Answer answer_;
  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
  std::mutex mu_;
  std::vector<::profile::TuningMessage> received_;
  std::vector<PeerIdentity> callers_;
};

}  // namespace orveld::tuning::testing
