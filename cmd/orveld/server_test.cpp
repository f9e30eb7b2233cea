/*
 * Checks that when the daemon cannot listen, the action returns the "failed to listen" error, the
 * lifetime gets status kExitStartFailed with no printed output, and exactly one fatal record is
 * logged.
 */
#include "cmd/orveld/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/config/config.h"
#include "common/log/log.h"

namespace orveld::cmd {
namespace {

// A listen failure ends the daemon with status 1 and a fatal record, and the
// action reports it as the failure it is.
TEST(ServerTest, ListenFailureIsReturnedAndEndsWithStatusOne) {
  // A port that is taken.
  int taken = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Binding to port 0 on loopback lets the kernel pick a free port, and getsockname reads it back,
  // so the daemon is then pointed at a port this socket already holds.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(taken, 1), 0);
  ASSERT_EQ(getsockname(taken, reinterpret_cast<sockaddr*>(&addr), &len), 0);

  // The installed settings are saved and restored afterwards, since config::Install changes what
  // every later test reads.
  const config::Settings saved = config::Current();
  config::Settings s = saved;
  s.TransProtocol = "tcp";
  s.Address = "127.0.0.1";
  s.Port = std::to_string(ntohs(addr.sin_port));
  s.GrpcTLS = false;
  config::Install(s);
  std::mutex mu;
  std::vector<std::string> lines;
  // Log lines may come from other threads, so they are collected under a mutex.
  log::SetOutputForTesting([&](std::string_view line) {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
  });

  Lifetime life;
  auto r = RunOrveld(module::Context{}, life);
  ExitRequest request = life.Wait();
  log::SetOutputForTesting(nullptr);
  config::Install(saved);
  close(taken);

  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message().rfind("failed to listen: ", 0), 0u) << r.error().message();
  EXPECT_EQ(request.status, kExitStartFailed);
  EXPECT_EQ(request.output, "");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("level=fatal msg=\"failed to listen: "), std::string::npos) << lines[0];
}

}  // namespace
}  // namespace orveld::cmd
