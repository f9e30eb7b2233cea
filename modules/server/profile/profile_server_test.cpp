#include "modules/server/profile/profile_server.h"

#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <gtest/gtest.h>

#include "common/log/log.h"
#include "common/profile/activate.h"
#include "common/sqlstore/sqlstore.h"

namespace orveld::profilesvc {
namespace {

// The profile service on a real RPC server on a private Unix socket.
class HandlerAdapters : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = ::testing::TempDir() + "adapter_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    const std::string address = "unix:" + dir_ + "/rpc.sock";
    sqlstore::globalEngine.Store(nullptr);
    grpc::ServerBuilder builder;
    builder.AddListeningPort(address, grpc::InsecureServerCredentials());
    ASSERT_TRUE(service_.RegisterServer(builder));
    server_ = builder.BuildAndStart();
    ASSERT_NE(server_, nullptr);
    stub_ = ::profile::ProfileMgr::NewStub(grpc::CreateChannel(address, grpc::InsecureChannelCredentials()));
  }
  void TearDown() override {
    if (server_) server_->Shutdown();
    sqlstore::globalEngine.Store(nullptr);
    log::ResetForTesting();
    std::filesystem::remove_all(dir_);
  }

  std::string dir_;
  ProfileServer service_{ini::Document()};
  std::unique_ptr<grpc::Server> server_;
  std::unique_ptr<::profile::ProfileMgr::Stub> stub_;
};

// A handler's error reaches the client as UNKNOWN with the handler's text.
TEST_F(HandlerAdapters, HandlerErrorsBecomeUnknownStatus) {
  {
    grpc::ClientContext ctx;
    auto reader = stub_->ListWorkload(&ctx, ::profile::ProfileInfo());
    ::profile::ListMessage item;
    EXPECT_FALSE(reader->Read(&item));
    grpc::Status status = reader->Finish();
    EXPECT_EQ(status.error_code(), grpc::StatusCode::UNKNOWN);
    EXPECT_EQ(status.error_message(), "database is not open");
  }
  {
    grpc::ClientContext ctx;
    auto reader = stub_->ProfileRollback(&ctx, ::profile::ProfileInfo());
    ::profile::AckCheck item;
    EXPECT_FALSE(reader->Read(&item));
    EXPECT_EQ(reader->Finish().error_message(), "database is not open");
  }
}

// An error that quotes a huge client value still reaches the client as the
// handler's error, cut to fit the status header, instead of a transport
// failure of the call.
TEST_F(HandlerAdapters, AnErrorQuotingAHugeValueReachesTheClient) {
  grpc::ClientContext ctx;
  ::profile::CollectFlag flag;
  flag.set_workload(std::string(1 << 20, 'h') + " ");
  auto reader = stub_->Collection(&ctx, flag);
  ::profile::AckCheck item;
  EXPECT_FALSE(reader->Read(&item));
  grpc::Status status = reader->Finish();
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNKNOWN) << status.error_message().substr(0, 200);
  EXPECT_EQ(status.error_message().substr(0, 16), "input:" + std::string(10, 'h'));
  EXPECT_TRUE(status.error_message().ends_with("... (1048594 bytes)")) << status.error_message().substr(0, 200);
}

// A call that waits for another activation gives up once its deadline has
// passed: when the lock comes free later it no longer rolls anything back.
TEST_F(HandlerAdapters, WaitForTheActivationLockEndsAtTheCallsDeadline) {
  const std::string db = dir_ + "/orveld.db";
  ASSERT_EQ(std::system(("sqlite3 '" + db + "' < '" ORVELD_SOURCE_DIR "/data/schema.sql'").c_str()), 0);
  ASSERT_TRUE(sqlstore::Reload(db));
  ASSERT_TRUE(sqlstore::InsertProfileLog({1, "web", "", "", std::chrono::system_clock::now()}));

  std::unique_lock held(profile::ActivationLock());
  {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::milliseconds(200));
    auto reader = stub_->ProfileRollback(&ctx, ::profile::ProfileInfo());
    ::profile::AckCheck item;
    EXPECT_FALSE(reader->Read(&item));
    EXPECT_EQ(reader->Finish().error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  held.unlock();
  server_->Shutdown();  // waits for the handler

  auto logs = sqlstore::GetProfileLogs();
  ASSERT_TRUE(logs);
  EXPECT_EQ(logs->size(), 1u);
}

}  // namespace
}  // namespace orveld::profilesvc
