// The built korvan-server on a native repository whose log crosses the engine's bound (64 MiB of
// log pages): binary files and many small changes are submitted over TCP; the clean stop (or a
// housekeeping pass before it) archives the log and starts it anew, so that the log left behind
// is short; changes submitted after a restart survive a kill; after the next start every change
// reads back as submitted.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "support/BuildScript.h"
#include "support/CHistoryModel.h"
#include "support/CRepositoryBuilder.h"
#include "support/CServerProgram.h"
#include "support/CWireClient.h"
#include "support/TempDir.h"

namespace KORVAN::Test {
// Named, not anonymous: the server program tests share one translation unit in unity builds.
namespace log_truncation {

constexpr char kRepository[] = "rs";
constexpr char kUser[] = "admin";
constexpr char kPassword[] = "sample";
constexpr std::int64_t kFirstTime = 1700000000;
// The engine's bound: a log whose pages reach past it is due for truncation.
constexpr std::uint64_t kBound = 64ull << 20;
constexpr std::size_t kBinarySize = 4u << 20;
constexpr int kSmallChanges = 40;
constexpr int kChangesAfterRestart = 20;

// Bytes no compression shrinks, the same for every run.
std::string RandomContent(std::mt19937& random, std::size_t size) {
  std::string bytes(size, '\0');
  for (char& byte : bytes) byte = static_cast<char>(random() & 0xFF);
  return bytes;
}

// Where the pages of a native log end as its header last named them durable (the synced end,
// bytes 32..39: low word, then high word, each big-endian).
std::uint64_t SyncedEnd(const std::filesystem::path& log) {
  std::ifstream in(log, std::ios::binary);
  unsigned char header[40] = {};
  in.read(reinterpret_cast<char*>(header), sizeof header);
  const auto word = [&](int at) {
    return std::uint64_t{header[at]} << 24 | std::uint64_t{header[at + 1]} << 16 |
           std::uint64_t{header[at + 2]} << 8 | header[at + 3];
  };
  return word(32) | word(36) << 32;
}

TEST(ServerProgramLogTruncation, ALogPastItsBoundIsCutBackAndEveryChangeSurvivesAKill) {
  TempDir temp;
  const TServerFolders folders{temp / "base", temp / "data", temp / "data"};
  CRepositoryBuilder(folders.Data, kRepository, CRepositoryBuilder::EBackEnd::kNative)
      .Build(ParseBuildScript("", temp.Path()));
  CServerProgram server(KORVAN_SERVER_PROGRAM, temp / "server", folders);
  const std::filesystem::path log = folders.Data / "r_rs.tlf";

  std::uint32_t repository = 0;
  std::uint32_t stream = 0;
  std::map<std::string, std::uint32_t> files;   // path -> file id
  std::map<std::string, std::string> contents;  // path -> content
  std::int64_t time = kFirstTime;
  const auto submit = [&](CWireClient& client, std::uint16_t view, const std::string& path,
                          const std::string& content) {
    const TWireCommit commit = client.Submit(
        view, stream, "Add " + path, time += 60,
        {{TWireItem::Kind::kAddFile, path, "", content, CHistoryModel::FileTypeOf(content)}});
    files[path] = commit.AddedFiles.at(path);
    contents[path] = content;
  };
  const auto openView = [&](CWireClient& client) {
    client.LogOn(kUser, kPassword);
    const std::optional<std::uint16_t> view = client.OpenView(repository, kRepository);
    EXPECT_TRUE(view.has_value()) << server.GetErrors();
    return view.value_or(0);
  };

  // ---- the first run: the log is taken past its bound ----
  std::uint16_t port = server.Start();
  {
    CWireClient client(port);
    client.LogOn(kUser, kPassword);
    for (const VDB::TMIMERecord& type : CHistoryModel::GetFileTypes())
      client.CreateFileType(type.Type, type.Description, "", type.Flags);
    repository = client.GetRepositoryId(kRepository);
    ASSERT_NE(repository, 0u);
    const std::optional<std::uint16_t> view = client.OpenView(repository, kRepository);
    ASSERT_TRUE(view.has_value());
    stream = client.CreateStream(*view, "main");
    client.Submit(*view, stream, "Folders", time,
                  {{TWireItem::Kind::kAddFolder, "bin", "", "", ""},
                   {TWireItem::Kind::kAddFolder, "txt", "", "", ""}});
    std::mt19937 random(97);
    for (int n = 0; SyncedEnd(log) <= kBound + (1u << 20); ++n) {
      ASSERT_LT(n, 64) << "the log stays below its bound";
      submit(client, *view, "bin/" + std::to_string(n) + ".bin",
             RandomContent(random, kBinarySize));
    }
    for (int n = 0; n < kSmallChanges; ++n)
      submit(client, *view, "txt/" + std::to_string(n) + ".txt",
             "small change " + std::to_string(n) + "\n");
  }
  ASSERT_EQ(server.Stop(), 0) << server.GetErrors();
  EXPECT_NE(
      server.GetErrors().find("Automatically truncated repository 'rs' database transaction log."),
      std::string::npos)
      << server.GetErrors();
  EXPECT_LE(std::filesystem::file_size(log), 1u << 20);
  EXPECT_TRUE(std::filesystem::exists(folders.Data / "r_rs_1.tlf"));

  // ---- the second run: more changes, then a kill ----
  port = server.Start();
  {
    CWireClient client(port);
    const std::uint16_t view = openView(client);
    for (int n = 0; n < kChangesAfterRestart; ++n)
      submit(client, view, "txt/after-" + std::to_string(n) + ".txt",
             "after the restart " + std::to_string(n) + "\n");
  }
  EXPECT_EQ(server.Kill(), 128 + 9);

  // ---- the third run: every change as submitted ----
  port = server.Start();
  {
    CWireClient client(port);
    const std::uint16_t view = openView(client);
    for (const auto& [path, content] : contents)
      EXPECT_EQ(client.ReadRevision(view, stream, path, files.at(path), 1), content) << path;
  }
  ASSERT_EQ(server.Stop(), 0) << server.GetErrors();
}

}  // namespace log_truncation
}  // namespace KORVAN::Test
