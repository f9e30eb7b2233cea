#include "modules/server/profile/profile_server.h"

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <gtest/gtest.h>

#include "common/log/log.h"
#include "common/sqlstore/sqlstore.h"

namespace orveld::profilesvc {
namespace {

// The adapters over a real RPC server on a private Unix socket: a handler's
// error reaches the client as UNKNOWN with the handler's text.
TEST(HandlerAdapters, HandlerErrorsBecomeUnknownStatus) {
  std::string tmpl = ::testing::TempDir() + "adapter_test_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
  const std::string address = "unix:" + tmpl + "/rpc.sock";
  sqlstore::globalEngine.Store(nullptr);

  ProfileServer service{ini::Document()};
  grpc::ServerBuilder builder;
  builder.AddListeningPort(address, grpc::InsecureServerCredentials());
  ASSERT_TRUE(service.RegisterServer(builder));
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  ASSERT_NE(server, nullptr);

  auto stub = ::profile::ProfileMgr::NewStub(grpc::CreateChannel(address, grpc::InsecureChannelCredentials()));
  {
    grpc::ClientContext ctx;
    auto reader = stub->ListWorkload(&ctx, ::profile::ProfileInfo());
    ::profile::ListMessage item;
    EXPECT_FALSE(reader->Read(&item));
    grpc::Status status = reader->Finish();
    EXPECT_EQ(status.error_code(), grpc::StatusCode::UNKNOWN);
    EXPECT_EQ(status.error_message(), "database is not open");
  }
  {
    grpc::ClientContext ctx;
    auto reader = stub->ProfileRollback(&ctx, ::profile::ProfileInfo());
    ::profile::AckCheck item;
    EXPECT_FALSE(reader->Read(&item));
    EXPECT_EQ(reader->Finish().error_message(), "database is not open");
  }
  server->Shutdown();
  log::ResetForTesting();
  std::filesystem::remove_all(tmpl);
}

}  // namespace
}  // namespace orveld::profilesvc
