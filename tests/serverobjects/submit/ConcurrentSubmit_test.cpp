// Two clients submitting to one stream at the same time, each on its own in-process connection
// and thread, as two sessions of a running server do: every submit is answered committed (the
// stream record, which every submit takes for update first, puts them in a row, so no two of
// them conflict), and every change answered committed is in the head that the running server
// shows, in a later submit into the same folder, and after the data folder is opened afresh.
// SQLite and native.

#include <gtest/gtest.h>

#include <filesystem>
#include <latch>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "serverobjects/BuiltRepositoryTest.h"
#include "serverobjects/submit/CSubmitState.h"
#include "vcm/CSHA1Hash.h"
#include "vcm/DateTime.h"

namespace KORVAN::VSO::Test {
namespace {

// Main holds src/a.txt: the folder every submit adds into.
const char* const kConcurrentSubmitHistory =
    "user alice\n"
    "stream Main\n"
    "change Main alice 2024-01-01T00:00:00Z first\n"
    "  add src/a.txt \"alpha\"\nend\n";

constexpr const char* kFileType = "binary";
constexpr int kClients = 2;
constexpr int kSubmitsPerClient = 6;

TSha1 Sha1Of(const std::string& text) {
  VCM::CSHA1Hash hash;
  hash.Reset();
  hash.Update(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  return hash.Finish();
}

// What a client of 2011.1 sends for a submit of one new file to a stream.
struct TSubmitBodies {
  Bytes Init;
  Bytes AddStart;
  Bytes AddData;
  Bytes AddEnd;
};

TSubmitBodies SubmitBodies(std::uint32_t streamId, const std::string& path,
                           const std::string& content, std::uint8_t identity) {
  TSubmitBodies bodies;
  VCM::CBuffer init;
  init.WriteString("add " + path);
  init.WriteUInt32(streamId);
  init.WriteUInt32(0);  // mapping
  init.WriteString("Main");
  init.WriteFilePath(VCM::CFilePath());
  init.WriteUInt16(0);  // no issues
  VCM::WriteDateTimeToBuffer(VCM::MakeDateTime(1700000000), init);
  init.WriteString("ws" + std::to_string(identity));
  init.WriteSHA1(IdentityOf(identity).GetBytes());
  init.WriteUInt32(0);  // no tasks
  bodies.Init = BodyOf(init);

  VCM::CBuffer start;
  start.WriteUInt32(1);  // client reference
  start.WriteFilePath(PathOf(path));
  start.WriteSHA1(Sha1Of(content));
  VCM::WriteDateTimeToBuffer(VCM::MakeDateTime(1700000000), start);
  start.WriteString(kFileType);
  start.WriteUInt32(0);  // no integrations
  start.WriteUInt8(0);   // not compressed
  bodies.AddStart = BodyOf(start);

  VCM::CBuffer data;
  VCM::CByteBuffer bytes;
  bytes.Append(content.data(), static_cast<std::uint32_t>(content.size()));
  data.WriteCompressedBytes(bytes, false);
  bodies.AddData = BodyOf(data);

  VCM::CBuffer end;
  end.WriteSHA1(Sha1Of(content));
  bodies.AddEnd = BodyOf(end);
  return bodies;
}

// One client session: its connection (which owns its view) and the reader of what it sends.
// Used by one thread at a time.
class CSubmitClient {
 public:
  CSubmitClient(std::unique_ptr<VSM::CConnection> connection, VSM::CRepository& repository,
                std::uint32_t userId, std::uint8_t identity)
      : m_connection(std::move(connection)), m_identity(identity) {
    Request(7, HelloBody(2011, 1, 0, IdentityOf(identity)));
    m_connection->GetUserContext().GetRecord().ID = userId;
    m_connection->SetCanSubmit(true);
    m_view = new CReposView(m_connection.get(), repository);
    Output();
  }

  // Open a submit target, init, add the file (start, data, end), commit, finish. True when the
  // commit was answered committed; `trace` gets what was sent otherwise.
  bool Submit(std::uint32_t streamId, const std::string& path, const std::string& content,
              std::string& trace) {
    Request(21, {}, m_view->GetTargetId());
    std::vector<KORVAN::Test::TFrame> frames = Output();
    if (frames.size() != 2 || frames[0].Message != VSM::TargetMessage::kTargetCreated) {
      trace = "no submit target";
      return false;
    }
    const std::uint16_t state = frames[0].AsBuffer().ReadUInt16();
    const TSubmitBodies bodies = SubmitBodies(streamId, path, content, m_identity);
    Request(SubmitRequest::kInit, bodies.Init, state);
    Request(SubmitRequest::kAddFileStart, bodies.AddStart, state);
    Request(SubmitRequest::kAddFileData, bodies.AddData, state);
    Request(SubmitRequest::kAddFileEnd, bodies.AddEnd, state);
    Request(SubmitRequest::kCommit, {1}, state);
    Request(SubmitRequest::kFinish, {}, state);
    bool committed = false;
    for (const KORVAN::Test::TFrame& frame : Output()) {
      trace += " " + std::to_string(frame.Target) + ":" + std::to_string(frame.Message);
      const Bytes body = frame.Body();
      if (frame.Target == state && frame.Message == SubmitMessage::kCommitted && !body.empty())
        committed = body[0] == 1;
    }
    return committed;
  }

 private:
  void Request(std::uint16_t message, const Bytes& body, std::uint16_t target = 0) {
    const Bytes frame = KORVAN::Test::MakeFrame(0, target, message, body);
    m_connection->ReceiveBytes(frame.data(), static_cast<std::uint32_t>(frame.size()));
    m_connection->ProcessInput();
  }
  std::vector<KORVAN::Test::TFrame> Output() {
    return m_reader.Read(m_connection->GetOutputQueue());
  }

  std::unique_ptr<VSM::CConnection> m_connection;
  CReposView* m_view = nullptr;  // owned by the connection
  KORVAN::Test::CFrameReader m_reader;
  std::uint8_t m_identity;
};

class ConcurrentSubmitTest : public BuiltRepositoryTest {
 protected:
  void SetUp() override {
    BuiltRepositoryTest::SetUp();
    Build(kConcurrentSubmitHistory);
    VDB::TMIMERecord type;
    type.Type = kFileType;
    type.Flags = "b";
    Add(m_repository->GetMIMETable(), type);
    m_repository->LoadMIMECache(nullptr, nullptr);
    // Both sessions report events.
    m_application->SetEventLogSink(
        [this](const VSM::TEventCatalogueRow& row, const std::string& text) {
          const std::lock_guard<std::mutex> guard(m_eventLock);
          m_events.push_back({row.Code, text});
        });
  }

  std::unique_ptr<CSubmitClient> NewClient(std::uint8_t identity) {
    return std::make_unique<CSubmitClient>(MakeInProcess(), *m_repository,
                                           m_model.GetUsers().front().UserID, identity);
  }
  // The head content of each path of Main as the open repository shows it ("<none>" when the
  // stream has no such file).
  std::map<std::string, std::string> Heads(const std::vector<std::string>& paths) {
    std::map<std::string, std::string> heads;
    for (const std::string& path : paths) heads[path] = HeadContent(Stream("Main").ID, path);
    return heads;
  }
  // The reported events that are not information.
  std::vector<std::string> Problems() {
    const std::lock_guard<std::mutex> guard(m_eventLock);
    std::vector<std::string> problems;
    for (const VSM::Test::TReportedEvent& event : m_events)
      if (event.Code.empty() || event.Code[0] != 'I') problems.push_back(event.Code + " " + event.Text);
    return problems;
  }

  std::mutex m_eventLock;
};

TEST_P(ConcurrentSubmitTest, TwoClientsSubmitToOneStreamAtOnce) {
  const std::uint32_t main = Stream("Main").ID;
  std::vector<std::unique_ptr<CSubmitClient>> clients;
  for (int c = 0; c < kClients; ++c) clients.push_back(NewClient(static_cast<std::uint8_t>(c + 3)));

  // Each client's paths and whether each submit was answered committed.
  std::vector<std::vector<std::string>> paths(kClients);
  std::vector<std::vector<bool>> committed(kClients, std::vector<bool>(kSubmitsPerClient));
  std::vector<std::vector<std::string>> traces(kClients, std::vector<std::string>(kSubmitsPerClient));
  for (int c = 0; c < kClients; ++c)
    for (int m = 0; m < kSubmitsPerClient; ++m)
      paths[c].push_back("src/p" + std::to_string(c) + "r" + std::to_string(m) + ".txt");
  const auto content = [](const std::string& path) { return "content of " + path; };

  std::latch start(kClients);
  std::vector<std::thread> threads;
  for (int c = 0; c < kClients; ++c) {
    threads.emplace_back([&, c] {
      start.arrive_and_wait();
      for (int m = 0; m < kSubmitsPerClient; ++m)
        committed[c][m] =
            clients[c]->Submit(main, paths[c][m], content(paths[c][m]), traces[c][m]);
    });
  }
  for (std::thread& thread : threads) thread.join();

  std::vector<std::string> all;
  std::map<std::string, std::string> expected;
  for (int c = 0; c < kClients; ++c) {
    for (int m = 0; m < kSubmitsPerClient; ++m) {
      EXPECT_TRUE(committed[c][m]) << paths[c][m] << ":" << traces[c][m];
      all.push_back(paths[c][m]);
      expected[paths[c][m]] = committed[c][m] ? content(paths[c][m]) : "<none>";
    }
  }
  EXPECT_EQ(Problems(), std::vector<std::string>{});
  // The running server shows every change it answered committed.
  EXPECT_EQ(Heads(all), expected);

  // A later submit into the same folder, alone.
  std::string trace;
  EXPECT_TRUE(clients[0]->Submit(main, "src/lone.txt", content("src/lone.txt"), trace)) << trace;
  all.push_back("src/lone.txt");
  expected["src/lone.txt"] = content("src/lone.txt");
  EXPECT_EQ(Heads(all), expected);

  // The data folder opened afresh holds the same.
  clients.clear();
  OpenDataFolder(m_temp.Path() / "built");
  EXPECT_EQ(Heads(all), expected);
}

KORVAN_BUILT_REPOSITORY_BACK_ENDS(ConcurrentSubmitTest);

}  // namespace
}  // namespace KORVAN::VSO::Test
