// The built korvan-server under a low descriptor limit (`ulimit -n 128`, set by a wrapper that
// then runs the program): half-open connections from several loopback addresses, more than the
// limit, do not keep the administrator from logging on and creating a repository, nor a second
// logon after it; the server bounds its connections below the limit, the oldest connections not
// yet logged on making room.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/CServerProgram.h"
#include "support/CWireClient.h"
#include "support/ProgramRuns.h"
#include "support/TempDir.h"

namespace KORVAN::Test {
namespace {

constexpr char kDescriptorsAdmin[] = "admin";
constexpr char kDescriptorsPassword[] = "sample";  // the administrator's of a new server
constexpr int kDescriptorLimit = 128;
// Half-open connections per source address (below the default bound of 64 not logged on), and
// the source addresses: more connections than the limit has descriptors.
constexpr int kHalfOpenPerSource = 50;
constexpr int kHalfOpenSources = 3;

// A connection from the loopback source address 127.0.0.<host> that sends nothing; -1 when it
// could not be made.
int ConnectHalfOpen(int host, std::uint16_t port) {
  const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (socket < 0) return -1;
  sockaddr_in source{};
  source.sin_family = AF_INET;
  source.sin_addr.s_addr = htonl(0x7F000000u + static_cast<std::uint32_t>(host));
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(port);
  server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(socket, reinterpret_cast<const sockaddr*>(&source), sizeof source) != 0 ||
      ::connect(socket, reinterpret_cast<const sockaddr*>(&server), sizeof server) != 0) {
    ::close(socket);
    return -1;
  }
  return socket;
}

TEST(ServerProgramDescriptorsTest, HalfOpenFloodBeyondTheLimitLeavesTheAdministratorServed) {
  TempDir temp;
  const std::filesystem::path wrapper = temp / "korvan-server-limited";
  WriteFileBytes(wrapper, "#!/bin/sh\nulimit -n " + std::to_string(kDescriptorLimit) +
                              " || exit 99\nexec " + ShellQuote(KORVAN_SERVER_PROGRAM) +
                              " \"$@\"\n");
  std::filesystem::permissions(wrapper, std::filesystem::perms::owner_all);
  const TServerFolders folders{temp / "base", temp / "base" / "data", temp / "base" / "log"};
  CServerProgram server(wrapper, temp / "work", folders);
  const std::uint16_t port = server.Start();

  std::vector<int> halfOpen;
  for (int source = 0; source < kHalfOpenSources; ++source)
    for (int i = 0; i < kHalfOpenPerSource; ++i)
      halfOpen.push_back(ConnectHalfOpen(2 + source, port));
  for (const int socket : halfOpen) EXPECT_GE(socket, 0);

  {
    CWireClient admin(port);
    EXPECT_NO_THROW(admin.LogOn(kDescriptorsAdmin, kDescriptorsPassword));
    std::uint32_t repository = 0;
    EXPECT_NO_THROW(repository = admin.CreateRepository("flooded"));
    EXPECT_NE(repository, 0u);
  }
  {
    CWireClient again(port);
    EXPECT_NO_THROW(again.LogOn(kDescriptorsAdmin, kDescriptorsPassword));
    EXPECT_NE(again.GetRepositoryId("flooded"), 0u);
  }
  for (const int socket : halfOpen)
    if (socket >= 0) ::close(socket);
  EXPECT_EQ(server.Stop(), 0);
  const std::string errors = server.GetErrors();
  EXPECT_EQ(errors.find("W0032"), std::string::npos) << errors;
  EXPECT_EQ(errors.find("E0056"), std::string::npos) << errors;
}

}  // namespace
}  // namespace KORVAN::Test
