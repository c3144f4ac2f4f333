// The workspace update target: its creation through the view's request 20, the start step, the
// step loop and its end, the folder tree with the file revisions and their content, the
// changesets with their items, the path filter and the permission maps; on built
// repositories, SQLite and native.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "server/EventRows.h"
#include "serverobjects/BuiltRepositoryTest.h"
#include "serverobjects/update/CUpdateState.h"
#include "streams/CReadStream.h"
#include "streams/CWriteStream.h"
#include "vcm/CSHA1Hash.h"
#include "vcm/DateTime.h"
#include "vdb/tables/FileTables.h"

namespace KORVAN::VSO::Test {
namespace {

// The text of revision n of src/a.txt: a long common body and a changing last line, so that
// every older revision is stored as a small reverse delta.
std::string UpdateTextOf(int n) {
  std::string text;
  for (int line = 0; line < 40; ++line)
    text += "line " + std::to_string(line) + " of the text that every revision shares\n";
  return text + "revision " + std::to_string(n) + "\n";
}

// The text as a quoted script token: its line ends escaped.
std::string UpdateQuoted(const std::string& text) {
  std::string quoted = "\"";
  for (const char c : text) quoted += c == '\n' ? std::string("\\n") : std::string(1, c);
  return quoted + "\"";
}

// Main: src/a.txt with 25 revisions (u1 to u25), src/big.bin of 40000 bytes, docs/readme.txt,
// secret/key.txt and src/move.txt; u26 moves src/move.txt into docs and
// docs/readme.txt out of it. Child branches from Main after u26 and changes nothing.
const std::string& UpdateHistory() {
  static const std::string script = [] {
    std::string text =
        "user alice\nstream Main\n"
        "change Main alice 2024-01-01T00:00:00Z u1\n"
        "  add src/a.txt " +
        UpdateQuoted(UpdateTextOf(1)) +
        "\n  add src/big.bin random:40000:7\n  folder docs\n  add docs/readme.txt \"read me\"\n"
        "  folder secret\n  add secret/key.txt \"hidden\"\n  add src/move.txt \"moving\"\nend\n";
    for (int n = 2; n <= 25; ++n)
      text += "change Main alice 2024-01-02T00:00:" + std::string(n < 10 ? "0" : "") +
              std::to_string(n) + "Z u" + std::to_string(n) + "\n  edit src/a.txt " +
              UpdateQuoted(UpdateTextOf(n)) + "\nend\n";
    text +=
        "change Main alice 2024-01-03T00:00:00Z u26\n  rename src/move.txt docs/move.txt\n"
        "  rename docs/readme.txt src/readme.txt\nend\n"
        "stream Child base Main\n";
    return text;
  }();
  return script;
}

// One message of the update target, read from its frame.
struct TUpdateMessage {
  std::uint16_t Id = 0;
  Bytes Body;
  VCM::CBuffer Buffer() const {
    VCM::CBuffer buffer;
    std::uint8_t* bytes = buffer.Allocate(static_cast<std::int32_t>(8 + Body.size()));
    std::copy(Body.begin(), Body.end(), bytes + 8);
    return buffer;
  }
};

// What a file revision of the tree brought: message 9's data kind, the text of messages 11 or
// 3 and the delta of message 12.
struct TUpdateRevision {
  std::uint32_t Kind = 0;
  std::optional<std::string> FullText;
  std::optional<std::string> Delta;
};

class UpdateTest : public BuiltRepositoryTest {
 protected:
  void SetUp() override {
    BuiltRepositoryTest::SetUp();
    Build(UpdateHistory());
    m_main = Stream("Main");
  }

  void Hello(std::uint16_t major, std::uint8_t minor, std::uint8_t build = 0,
             std::uint32_t flags = 0) {
    Bytes body = HelloBody(major, minor, build, IdentityOf(40));
    body[17] = static_cast<std::uint8_t>(flags);
    Request(7, body);
    Output();
  }

  // Request 20 to the view; the update target's id (0 when none was made).
  std::uint16_t Open(const Bytes& body) {
    Request(20, body, m_view->GetTargetId());
    std::uint16_t id = 0;
    for (const KORVAN::Test::TFrame& frame : Output()) {
      if (frame.Message == (20 | 0x8000) && frame.Body().size() == 3 && frame.Body()[0] == 0)
        id = static_cast<std::uint16_t>(frame.Body()[1] << 8 | frame.Body()[2]);
    }
    return id;
  }
  std::uint16_t Open(std::uint32_t targetChange = 0,
                     const VCM::TIdentity& workspace = IdentityOf(90), std::uint32_t stream = 0) {
    Bytes body;
    AppendU32(body, 5);  // mapping
    AppendU32(body, stream != 0 ? stream : m_main.ID);
    body.insert(body.end(), workspace.GetBytes().begin(), workspace.GetBytes().end());
    AppendU32(body, targetChange);
    return Open(body);
  }

  static Bytes StartBody(const std::string& path, bool fullTree, std::uint32_t current,
                         std::uint32_t options = 0) {
    VCM::CBuffer buffer;
    buffer.WriteFilePath(Path(path));
    buffer.WriteUInt8(fullTree ? 1 : 0);
    buffer.WriteUInt32(current);
    buffer.WriteUInt32(options);
    return BodyOf(buffer);
  }
  // Sends a request to the target and then lets the connection run the target's steps until it
  // stops being the idle target or has nothing more to do; the target's messages in order.
  std::vector<TUpdateMessage> Drive(std::uint16_t target, std::uint16_t code,
                                    const Bytes& body = {}) {
    Request(code, body, target);
    std::vector<TUpdateMessage> messages;
    for (;;) {
      const std::vector<KORVAN::Test::TFrame> frames = Output();
      m_connection->GetOutputQueue().Compact();
      for (const KORVAN::Test::TFrame& frame : frames)
        if (frame.Target == target) messages.push_back({frame.Message, frame.Body()});
      if (m_connection->GetIdleTarget() == nullptr || frames.empty()) break;
      m_connection->ServeIdleTarget();
    }
    return messages;
  }

  std::uint32_t FolderIdAt(const std::string& path) {
    VDB::CIterator folders(m_repository->GetFolderTable(), 0);
    VDB::CIterator revisions(m_repository->GetFolderRevTable(), 0);
    VDB::CIterator permissions(m_repository->GetFolderPermissionsTable(), 0);
    VDB::TFolderRecord folder;
    VDB::TFolderRevRecord found;
    return m_view->GetFolderRevision(folders, revisions, folder, found, Path(path), m_main.ID, 0,
                                     true, false, false, false, nullptr, permissions);
  }
  std::uint32_t FileIdAt(const std::string& path, std::uint32_t change = 0) {
    VDB::CIterator folders(m_repository->GetFolderTable(), 0);
    VDB::CIterator revisions(m_repository->GetFolderRevTable(), 0);
    VDB::TFileRecord file;
    VDB::TFileRevRecord head;
    bool permitted = false;
    return m_view->GetFileRevision(folders, revisions, file, head, Path(path), m_main.ID, change, 0,
                                   false, permitted, false);
  }
  VDB::TFileRevRecord Revision(std::uint32_t fileId, std::uint32_t revision) {
    VDB::CIterator revisions(m_repository->GetFileRevTable(), 0);
    VDB::TFileRevRecord record;
    record.ID = fileId;
    record.StreamID = m_main.ID;
    record.Revision = revision;
    EXPECT_TRUE(revisions.GetEqual(record)) << fileId << "/" << revision;
    return record;
  }
  // Replaces what a store holds for a revision.
  void StoreData(const VDB::TFileRevRecord& record, bool delta, bool forward,
                 const std::string& bytes) {
    VDB::CTransaction transaction(*m_repository->GetDatabase(), 60000);
    m_repository->CreateRevisionWriteStream(&transaction, record, delta, forward)->Abort();
    auto out = m_repository->CreateRevisionWriteStream(&transaction, record, delta, forward);
    out->Write(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
    out->Close();
    transaction.Commit();
  }

  static std::vector<std::uint16_t> IdsOf(const std::vector<TUpdateMessage>& messages) {
    std::vector<std::uint16_t> ids;
    for (const TUpdateMessage& message : messages) ids.push_back(message.Id);
    return ids;
  }
  static std::size_t CountOf(const std::vector<TUpdateMessage>& messages, std::uint16_t id) {
    const std::vector<std::uint16_t> ids = IdsOf(messages);
    return static_cast<std::size_t>(std::count(ids.begin(), ids.end(), id));
  }
  static std::size_t FirstOf(const std::vector<TUpdateMessage>& messages, std::uint16_t id,
                             std::uint32_t firstField = 0, bool anyField = true) {
    for (std::size_t i = 0; i < messages.size(); ++i) {
      if (messages[i].Id != id) continue;
      if (anyField || messages[i].Buffer().ReadUInt32() == firstField) return i;
    }
    return messages.size();
  }
  // The content of the messages 14 from `from` on up to the next 15 or 4; each chunk at most
  // 16384 bytes.
  static std::string ContentFrom(const std::vector<TUpdateMessage>& messages, std::size_t& at) {
    std::string bytes;
    for (; at < messages.size() && messages[at].Id != UpdateMessage::kContentEnd &&
           messages[at].Id != UpdateMessage::kChangeItemEnd;
         ++at) {
      if (messages[at].Id != UpdateMessage::kContent) continue;
      VCM::CBuffer chunk = messages[at].Buffer();
      const std::uint16_t n = chunk.ReadUInt16();
      EXPECT_LE(n, CUpdateState::kChunkSize);
      EXPECT_EQ(messages[at].Body.size(), 2u + n);
      bytes.append(messages[at].Body.begin() + 2, messages[at].Body.end());
    }
    return bytes;
  }
  // The file revisions of the tree by (file, revision).
  static std::map<std::pair<std::uint32_t, std::uint32_t>, TUpdateRevision> RevisionsOf(
      const std::vector<TUpdateMessage>& messages) {
    std::map<std::pair<std::uint32_t, std::uint32_t>, TUpdateRevision> revisions;
    TUpdateRevision* current = nullptr;
    for (std::size_t at = 0; at < messages.size(); ++at) {
      VCM::CBuffer body = messages[at].Buffer();
      if (messages[at].Id == UpdateMessage::kFileRevision) {
        const std::uint32_t file = body.ReadUInt32();
        const std::uint32_t revision = body.ReadUInt32();
        body.ReadUInt32();
        body.ReadUInt32();
        current = &revisions[{file, revision}];
        current->Kind = body.ReadUInt32();
      } else if (messages[at].Id == UpdateMessage::kFullText && current != nullptr) {
        current->FullText = ContentFrom(messages, ++at);
      } else if (messages[at].Id == UpdateMessage::kRevisionDelta && current != nullptr) {
        current->Delta = ContentFrom(messages, ++at);
      }
    }
    return revisions;
  }
  // The content of a revision as the repository gives it.
  std::string Content(std::uint32_t fileId, std::uint32_t revision) {
    VDB::CIterator revisions(m_repository->GetFileRevTable(), 0);
    VDB::TFileRecord file;
    file.ID = fileId;
    VDB::CIterator files(m_repository->GetFileTable(), 0);
    EXPECT_TRUE(files.GetEqual(file));
    std::unique_ptr<VFH::CReadStream> text =
        m_repository->OpenRevisionStream(file, m_main, revision, revisions);
    if (!text) return "<none>";
    std::string bytes;
    char block[4096];
    for (std::uint32_t n; (n = text->Read(block, sizeof block)) != 0;) bytes.append(block, n);
    return bytes;
  }
  std::vector<std::uint32_t> EventRowsSeen() const { return RowsOf(ReportedEvents()); }
  bool Reported(std::uint32_t row) const {
    const std::vector<std::uint32_t> rows = EventRowsSeen();
    return std::find(rows.begin(), rows.end(), row) != rows.end();
  }

  VDB::TStreamRecord m_main;
};

TEST_P(UpdateTest, FullTreeSendsTheTreeThenTheRevisionsWithCheckedContent) {
  Hello(2011, 1);
  const std::uint16_t target = Open();
  ASSERT_NE(target, 0);
  const std::vector<TUpdateMessage> messages =
      Drive(target, UpdateRequest::kStart, StartBody("", true, 0));
  ASSERT_FALSE(messages.empty());

  // 23, 24 and 19 come before the reply; the reply names the stream's last change and root.
  const std::vector<std::uint16_t> ids = IdsOf(messages);
  const std::size_t reply = std::find(ids.begin(), ids.end(), 0x8000) - ids.begin();
  ASSERT_LT(reply, ids.size());
  EXPECT_EQ(std::vector<std::uint16_t>(ids.begin(), ids.begin() + reply),
            (std::vector<std::uint16_t>{23, 24, 19}));
  VCM::CBuffer answer = messages[reply].Buffer();
  EXPECT_EQ(answer.ReadUInt8(), 0);
  EXPECT_EQ(answer.ReadUInt32(), m_main.LastChangeRefNo);
  EXPECT_EQ(answer.ReadUInt32(), m_main.RootFolderID);
  EXPECT_EQ(answer.ReadString(), "Main");
  EXPECT_EQ(answer.ReadUInt8(), 0);
  answer.ReadUInt16();
  EXPECT_EQ(answer.ReadUInt32(), 0u);
  EXPECT_EQ(answer.ReadUInt32(), 6u);
  EXPECT_EQ(answer.ReadString(), "");
  EXPECT_EQ(answer.GetReadPosition(), answer.GetLength());

  // The estimates: two per changeset and twice its highest item number, and the tree.
  VCM::CBuffer progress = messages[2].Buffer();
  const std::uint32_t total = progress.ReadUInt32();
  const std::uint32_t changesets = progress.ReadUInt32();
  std::uint32_t expected = 0;
  for (const VDB::TChangeRecord& change : m_model.GetChanges())
    if (change.StreamID == m_main.ID) expected += 2 + 2 * (change.NextItem - 1);
  EXPECT_EQ(changesets, expected);
  EXPECT_GT(total, changesets + 1);

  // Breadth first: the root, the changesets, then the root's files and subfolders.
  const std::size_t root = FirstOf(messages, UpdateMessage::kFolder, m_main.RootFolderID, false);
  const std::size_t firstChangeset = FirstOf(messages, UpdateMessage::kChangeset);
  const std::size_t firstFile = FirstOf(messages, UpdateMessage::kFile);
  EXPECT_LT(reply, root);
  EXPECT_LT(root, firstChangeset);
  EXPECT_LT(firstChangeset, firstFile);
  std::size_t changes = 0;
  for (const VDB::TChangeRecord& change : m_model.GetChanges())
    changes += change.StreamID == m_main.ID ? 1 : 0;
  EXPECT_EQ(CountOf(messages, UpdateMessage::kChangeset), changes);
  EXPECT_EQ(CountOf(messages, UpdateMessage::kChangesetEnd), changes);
  // A full tree's change items carry no content.
  EXPECT_EQ(CountOf(messages, UpdateMessage::kContentFollows), 0u);
  EXPECT_EQ(CountOf(messages, UpdateMessage::kFinished), 1u);
  EXPECT_EQ(messages.back().Id, UpdateMessage::kFinished);
  EXPECT_EQ(m_connection->GetIdleTarget(), nullptr);

  // Revisions 8, 16, 24 and the newest go out as full texts, the other deltas as deltas; every
  // text is the revision's.
  const std::uint32_t a = FileIdAt("src/a.txt");
  const auto revisions = RevisionsOf(messages);
  for (std::uint32_t r = 1; r <= 25; ++r) {
    const TUpdateRevision& sent = revisions.at({a, r});
    const bool full = r % 8 == 0 || r % 8 == 1 || r == 25;
    EXPECT_EQ(sent.Kind, full ? UpdateDataKind::kFullText : UpdateDataKind::kRevisionDelta) << r;
    if (full) {
      ASSERT_TRUE(sent.FullText.has_value()) << r;
      EXPECT_EQ(*sent.FullText, UpdateTextOf(static_cast<int>(r))) << r;
    }
    // A full text of a revision stored as a delta brings the delta too.
    EXPECT_EQ(sent.Delta.has_value(), r != 25 && r % 8 != 1) << r;
  }
  const std::uint32_t big = FileIdAt("src/big.bin");
  ASSERT_TRUE(revisions.at({big, 1}).FullText.has_value());
  EXPECT_EQ(*revisions.at({big, 1}).FullText, Content(big, 1));
  EXPECT_EQ(revisions.at({big, 1}).FullText->size(), 40000u);
  EXPECT_TRUE(EventRowsSeen().empty());

  // Closing: message 18, and the target is gone.
  EXPECT_EQ(IdsOf(Drive(target, UpdateRequest::kClose)),
            (std::vector<std::uint16_t>{UpdateMessage::kClosed}));
  EXPECT_EQ(m_connection->FindTarget(target), nullptr);
}

TEST_P(UpdateTest, AFullTextThatDoesNotHashToItsRevHashEndsTheUpdate) {
  Hello(2011, 1);
  const std::uint32_t a = FileIdAt("src/a.txt");
  std::string damaged = UpdateTextOf(25);
  damaged[0] = 'L';
  StoreData(Revision(a, 25), false, false, damaged);
  const std::uint16_t target = Open();
  const std::vector<TUpdateMessage> messages =
      Drive(target, UpdateRequest::kStart, StartBody("", true, 0));
  EXPECT_TRUE(Reported(VSM::Event::W0121));
  EXPECT_EQ(CountOf(messages, UpdateMessage::kFailed), 1u);
  EXPECT_EQ(messages.back().Id, UpdateMessage::kFailed);
  EXPECT_EQ(CountOf(messages, UpdateMessage::kFinished), 0u);
  // Aborted: everything but close is ignored.
  EXPECT_TRUE(Drive(target, UpdateRequest::kAbort).empty());
  EXPECT_TRUE(Drive(target, UpdateRequest::kStart, StartBody("", true, 0)).empty());
  EXPECT_EQ(IdsOf(Drive(target, UpdateRequest::kClose)),
            (std::vector<std::uint16_t>{UpdateMessage::kClosed}));
}

TEST_P(UpdateTest, StartFailuresAndAbort) {
  Hello(2011, 1);
  // A stream without record: W0099 and reply 1.
  Bytes body;
  AppendU32(body, 5);
  AppendU32(body, 999);
  body.resize(body.size() + 20);
  const std::uint16_t missing = Open(body);
  ASSERT_NE(missing, 0);
  const std::vector<TUpdateMessage> failed =
      Drive(missing, UpdateRequest::kStart, StartBody("", true, 0));
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].Id, 0x8000);
  EXPECT_EQ(failed[0].Body, Bytes{1});
  EXPECT_EQ(EventRowsSeen(), std::vector<std::uint32_t>{VSM::Event::W0099});

  // A start without its fields: E0657 and reply 1.
  const std::uint16_t shortStart = Open();
  const std::vector<TUpdateMessage> refused = Drive(shortStart, UpdateRequest::kStart, {0, 0});
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].Body, Bytes{1});
  EXPECT_TRUE(Reported(VSM::Event::E0657));

  // Request 1 twice: message 16 once. Unknown codes get nothing.
  const std::uint16_t target = Open();
  EXPECT_TRUE(Drive(target, 9).empty());
  EXPECT_EQ(IdsOf(Drive(target, UpdateRequest::kAbort)),
            std::vector<std::uint16_t>{UpdateMessage::kFailed});
  EXPECT_TRUE(Drive(target, UpdateRequest::kAbort).empty());
}

TEST_P(UpdateTest, OldClientsHearProgressAfterStepsAndLegacyClientsAcknowledge) {
  // 2008.3 with the latency flag: revisions are offered (40), fetched by request 6, and the
  // end comes twice, the second after request 7.
  Hello(2008, 3, 0, 0x4);
  const std::uint16_t target = Open();
  std::vector<TUpdateMessage> messages =
      Drive(target, UpdateRequest::kStart, StartBody("", true, 0));
  EXPECT_EQ(CountOf(messages, UpdateMessage::kFileRevision), 0u);
  EXPECT_GT(CountOf(messages, UpdateMessage::kRevisionOffer), 25u);
  EXPECT_EQ(CountOf(messages, UpdateMessage::kFinished), 1u);
  EXPECT_EQ(CountOf(messages, UpdateMessage::kOldClientStart), 0u);
  EXPECT_EQ(m_connection->GetIdleTarget(), m_connection->FindTarget(target));

  const std::uint32_t a = FileIdAt("src/a.txt");
  Bytes fetch;
  AppendU32(fetch, a);
  AppendU32(fetch, 25);
  AppendU32(fetch, 0);
  fetch.push_back(1);
  fetch.push_back(1);
  messages = Drive(target, UpdateRequest::kFileRevision, fetch);
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages[0].Id, UpdateMessage::kFileRevision);
  ASSERT_TRUE(RevisionsOf(messages).at({a, 25}).FullText.has_value());
  EXPECT_EQ(*RevisionsOf(messages).at({a, 25}).FullText, UpdateTextOf(25));
  EXPECT_EQ(CountOf(messages, UpdateMessage::kFinished), 0u);
  EXPECT_EQ(IdsOf(Drive(target, UpdateRequest::kAcknowledge)),
            std::vector<std::uint16_t>{UpdateMessage::kFinished});
  EXPECT_EQ(m_connection->GetIdleTarget(), nullptr);

  // 2006.3: message 39, no estimates at the start, progress after the steps.
  Hello(2006, 3);
  const std::uint16_t old = Open();
  messages = Drive(old, UpdateRequest::kStart, StartBody("", false, 24));
  const std::vector<std::uint16_t> ids = IdsOf(messages);
  const std::size_t reply = std::find(ids.begin(), ids.end(), 0x8000) - ids.begin();
  ASSERT_LT(reply, ids.size());
  EXPECT_EQ(std::vector<std::uint16_t>(ids.begin(), ids.begin() + reply),
            (std::vector<std::uint16_t>{23, 24, 39}));
  const std::size_t progress = FirstOf(messages, UpdateMessage::kProgress);
  EXPECT_GT(progress, reply);
  EXPECT_LT(progress, messages.size());
  EXPECT_EQ(CountOf(messages, UpdateMessage::kFinished), 1u);
}

TEST_P(UpdateTest, ARequest20WithoutTheHashOrTheChangeTakesItsDefaults) {
  // 2006.4.1 sends no workspace hash: the u32 after the stream is the target change.
  Hello(2006, 4, 1);
  Bytes body;
  AppendU32(body, 5);
  AppendU32(body, m_main.ID);
  AppendU32(body, Change("u3").RefNo);
  std::uint16_t target = Open(body);
  ASSERT_NE(target, 0);
  std::vector<TUpdateMessage> messages =
      Drive(target, UpdateRequest::kStart, StartBody("", false, 0));
  VCM::CBuffer reply = messages[FirstOf(messages, 0x8000)].Buffer();
  EXPECT_EQ(reply.ReadUInt8(), 0);
  EXPECT_EQ(reply.ReadUInt32(), Change("u3").RefNo);

  // Without the change: the stream's last one.
  body.resize(8);
  target = Open(body);
  messages = Drive(target, UpdateRequest::kStart, StartBody("", false, 0));
  reply = messages[FirstOf(messages, 0x8000)].Buffer();
  EXPECT_EQ(reply.ReadUInt8(), 0);
  EXPECT_EQ(reply.ReadUInt32(), m_main.LastChangeRefNo);
}

// The changesets of an incremental update: the one after the workspace's change on.
struct TUpdateChangeItem {
  std::uint16_t Type = 0;
  std::string Path;
  std::string RenamePath;
  std::optional<std::uint8_t> Form;  // message 3
  std::string Content;
  bool Ended = false;  // message 4
};
std::vector<TUpdateChangeItem> UpdateChangeItemsOf(const std::vector<TUpdateMessage>& messages) {
  std::vector<TUpdateChangeItem> items;
  for (std::size_t at = 0; at < messages.size(); ++at) {
    VCM::CBuffer body = messages[at].Buffer();
    if (messages[at].Id == UpdateMessage::kChangeItem) {
      TUpdateChangeItem item;
      body.ReadUInt32();
      body.ReadUInt32();
      item.Type = body.ReadUInt16();
      for (int i = 0; i < 4; ++i) body.ReadUInt32();
      VCM::CFilePath path;
      body.ReadFilePath(path);
      item.Path = path.GetPath(false);
      body.ReadFilePath(path);
      item.RenamePath = path.GetPath(false);
      items.push_back(item);
    } else if (messages[at].Id == UpdateMessage::kContentFollows && !items.empty()) {
      items.back().Form = body.ReadUInt8();
    } else if (messages[at].Id == UpdateMessage::kContent && !items.empty()) {
      items.back().Content.append(messages[at].Body.begin() + 2, messages[at].Body.end());
    } else if (messages[at].Id == UpdateMessage::kChangeItemEnd && !items.empty()) {
      items.back().Ended = true;
    }
  }
  return items;
}

TEST_P(UpdateTest, AnIncrementalUpdateSendsTheLaterChangesetsWithTheirContent) {
  Hello(2011, 1);
  std::uint16_t target = Open();
  std::vector<TUpdateMessage> messages =
      Drive(target, UpdateRequest::kStart, StartBody("", false, Change("u24").RefNo));
  std::vector<std::string> sent;
  for (const TUpdateMessage& message : messages)
    if (message.Id == UpdateMessage::kChangeset) sent.push_back(message.Buffer().ReadString());
  EXPECT_EQ(sent, (std::vector<std::string>{Change("u25").ChangeID, Change("u26").ChangeID}));
  EXPECT_EQ(CountOf(messages, UpdateMessage::kFolder), 0u);
  std::vector<TUpdateChangeItem> items = UpdateChangeItemsOf(messages);
  ASSERT_EQ(items.size(), 3u);
  // The edit travels as the full text of its revision.
  EXPECT_EQ(items[0].Type, 1);
  EXPECT_EQ(items[0].Form, std::optional<std::uint8_t>(0));
  EXPECT_EQ(items[0].Content, UpdateTextOf(25));
  EXPECT_TRUE(items[0].Ended);
  EXPECT_EQ(messages.back().Id, UpdateMessage::kFinished);

  // With a forward delta in the store, the edit travels as that delta.
  const std::uint32_t a = FileIdAt("src/a.txt");
  StoreData(Revision(a, 25), true, true, "forward delta bytes");
  target = Open();
  items = UpdateChangeItemsOf(
      Drive(target, UpdateRequest::kStart, StartBody("", false, Change("u24").RefNo)));
  ASSERT_FALSE(items.empty());
  EXPECT_EQ(items[0].Form, std::optional<std::uint8_t>(1));
  EXPECT_EQ(items[0].Content, "forward delta bytes");

  // The workspace's own changeset: its file items end after message 2, without content.
  VDB::TChangeRecord own = Change("u25");
  const VCM::TIdentity workspace = IdentityOf(90);
  own.Props.RemoveProperty(12);
  own.Props.AddProperty(12, workspace.GetData(), VCM::TIdentity::kLength);
  RewriteRecord(*m_repository->GetDatabase(), m_repository->GetChangeTable(), own);
  target = Open(0, workspace);
  messages = Drive(target, UpdateRequest::kStart, StartBody("", false, Change("u24").RefNo));
  items = UpdateChangeItemsOf(messages);
  ASSERT_FALSE(items.empty());
  EXPECT_FALSE(items[0].Form.has_value());
  EXPECT_FALSE(items[0].Ended);
  // The header's own-change flag, before the stream-creation flag at its end.
  const Bytes& header = messages[FirstOf(messages, UpdateMessage::kChangeset)].Body;
  ASSERT_GE(header.size(), 2u);
  EXPECT_EQ(header[header.size() - 2], 1);
}

TEST_P(UpdateTest, RequestedPathsTurnMovesAcrossTheirBoundaryIntoAddsAndDeletes) {
  Hello(2011, 1);
  VCM::CBuffer path;
  path.WriteFilePath(Path("docs"));
  // Into docs: an add at the new path, with its content; out of docs: a delete.
  const std::uint16_t target = Open();
  Request(UpdateRequest::kPath, BodyOf(path), target);
  const std::vector<TUpdateMessage> messages =
      Drive(target, UpdateRequest::kStart, StartBody("", false, Change("u24").RefNo));
  // u25 only edits src/a.txt: filtered out whole, it sends neither header nor end.
  EXPECT_EQ(CountOf(messages, UpdateMessage::kChangeset), 1u);
  EXPECT_EQ(CountOf(messages, UpdateMessage::kChangesetEnd), 1u);
  const std::vector<TUpdateChangeItem> items = UpdateChangeItemsOf(messages);
  ASSERT_EQ(items.size(), 2u);
  std::vector<std::pair<std::uint16_t, std::string>> seen;
  for (const TUpdateChangeItem& item : items) {
    seen.emplace_back(item.Type, item.Path);
    EXPECT_EQ(item.RenamePath, "");
  }
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::pair<std::uint16_t, std::string>>{{0, "docs/move.txt"},
                                                                      {3, "docs/readme.txt"}}));
  for (const TUpdateChangeItem& item : items)
    if (item.Type == 0) {
      EXPECT_EQ(item.Content, "moving");
    }
}

TEST_P(UpdateTest, UnreadableFoldersAndFilesAreRefusedAlsoWhenNamedById) {
  Hello(2011, 1);
  const std::uint32_t secret = FolderIdAt("secret");
  const std::uint32_t key = FileIdAt("secret/key.txt");
  const std::uint32_t readme = FileIdAt("src/readme.txt");
  ASSERT_NE(secret, 0u);
  ASSERT_NE(key, 0u);
  Add(m_repository->GetFolderPermissionsTable(), FolderPermissions(m_main.ID, secret, {999}, {2}));
  VDB::TFilePermissionsRecord file;
  file.StreamID = m_main.ID;
  file.FileID = readme;
  file.AccessUsers.Add(999);
  file.AccessPermissions.Add(2);
  Add(m_repository->GetFilePermissionsTable(), file);

  // The walk refuses the folder (21) and the file (22) and never enters the folder.
  std::uint16_t target = Open();
  std::vector<TUpdateMessage> messages =
      Drive(target, UpdateRequest::kStart, StartBody("", true, 0));
  EXPECT_EQ(FirstOf(messages, UpdateMessage::kFolder, secret, false), messages.size());
  EXPECT_LT(FirstOf(messages, UpdateMessage::kFolderRefused, secret, false), messages.size());
  EXPECT_LT(FirstOf(messages, UpdateMessage::kFileRefused, readme, false), messages.size());
  EXPECT_EQ(FirstOf(messages, UpdateMessage::kFile, key, false), messages.size());
  EXPECT_EQ(FirstOf(messages, UpdateMessage::kFile, readme, false), messages.size());

  // Named by id, a file inside the unreadable folder is refused too, its revisions as well.
  target = Open();
  Bytes id;
  AppendU32(id, key);
  Request(UpdateRequest::kFile, id, target);
  Bytes revision = id;
  AppendU32(revision, 1);
  AppendU32(revision, 0);
  revision.push_back(1);
  Request(UpdateRequest::kFileRevision, revision, target);
  messages = Drive(target, UpdateRequest::kStart, StartBody("", false, m_main.LastChangeRefNo));
  EXPECT_EQ(CountOf(messages, UpdateMessage::kFileRefused), 2u);
  EXPECT_EQ(CountOf(messages, UpdateMessage::kFile), 0u);
  EXPECT_EQ(CountOf(messages, UpdateMessage::kFileRevision), 0u);
  // A readable file named by id is served.
  target = Open();
  Bytes readable;
  AppendU32(readable, FileIdAt("src/a.txt"));
  Request(UpdateRequest::kFile, readable, target);
  messages = Drive(target, UpdateRequest::kStart, StartBody("", false, m_main.LastChangeRefNo));
  EXPECT_EQ(CountOf(messages, UpdateMessage::kFileRevision), 25u);
}

// A stored review of the update's workspace (client IdentityOf(40), workspace IdentityOf(90),
// mapping 5) and its items.
struct TUpdateReviewItem {
  std::uint16_t Type = 0;
  std::uint32_t File = 0;
  std::string Path;
  std::uint32_t ClientFolder = 0;
};

TEST_P(UpdateTest, DecidedReviewsAreDeliveredAtTheStartAndRemoved) {
  Hello(2011, 1);
  SetPolicies({{9, true}});
  const auto addReview = [&](const std::string& name, std::uint32_t state, std::uint32_t mapping,
                             const std::vector<TUpdateReviewItem>& entries) {
    VDB::TWSChangeRecord review;
    review.StreamID = m_main.ID;
    review.Client = IdentityOf(40);
    review.Workspace = IdentityOf(90);
    review.Change = name;
    review.Description = name + " text";
    // Review "e" is damaged so that its delivery fails. Each back end refuses a different
    // malformed field when it is stored: SQLite keeps a description that is not UTF-8 (which
    // cannot be sent), the native one a path that is not (which cannot be looked up).
    const bool sqlite = GetParam() == CRepositoryBuilder::EBackEnd::kSQLite;
    if (name == "e" && sqlite) review.Description = "\xFF";
    review.SetReviewState(state);
    review.SetMappingID(mapping);
    review.SetClientID(m_view->GetClientID());
    review.Props.SetUInt32(11, m_main.LastChangeRefNo);
    Add(m_repository->GetWSChangeTable(), review);
    std::uint32_t number = 0;
    for (const TUpdateReviewItem& entry : entries) {
      VDB::TWSChangeItemRecord item;
      item.WSChange = review.ID;
      item.Item = ++number;
      item.Type = entry.Type;
      item.File = entry.File;
      item.Path = Path(entry.Path);
      if (name == "e" && !sqlite) {
        const std::uint8_t invalid[] = {0xFF, 0xFE, 0};
        item.Path.SetData(invalid, sizeof invalid);
      }
      if (entry.ClientFolder != 0) item.Props.SetUInt32(0, entry.ClientFolder);
      Add(m_repository->GetWSChangeItemTable(), item);
    }
    return review.ID;
  };
  const std::uint32_t rejected = addReview(
      "a", 3, 5,
      {{0, 77, "src/new.txt"}, {1, 88, "src/a.txt"}, {0, 0, "src/zero.txt"}, {4, 0, "docs"}});
  const std::uint32_t submitted = addReview(
      "b", 2, 5, {{0, 55, "src/big.bin"}, {0, 56, "src/none.txt"}, {2, 0, "secret", 321}});
  const std::uint32_t accepted = addReview("c", 1, 5, {{0, 57, "src/a.txt"}});
  const std::uint32_t otherMapping = addReview("d", 2, 6, {{0, 58, "src/a.txt"}});
  const std::uint32_t failing = addReview("e", 3, 5, {{3, 0, "src/a.txt"}});

  const auto stored = [&]() {
    std::vector<std::uint32_t> ids;
    VDB::CIterator changes(m_repository->GetWSChangeTable(), 0);
    VDB::TWSChangeRecord change;
    for (bool more = changes.GetFirst(change); more; more = changes.GetNext(change))
      ids.push_back(change.ID);
    std::size_t items = 0;
    VDB::CIterator rows(m_repository->GetWSChangeItemTable(), 0);
    VDB::TWSChangeItemRecord item;
    for (bool more = rows.GetFirst(item); more; more = rows.GetNext(item)) ++items;
    return std::make_pair(ids, items);
  };

  // A failure inside the delivery removes nothing: E0116 and the reply 1.
  std::uint16_t target = Open();
  std::vector<TUpdateMessage> messages =
      Drive(target, UpdateRequest::kStart, StartBody("", false, m_main.LastChangeRefNo));
  EXPECT_EQ(messages.back().Id, 0x8000);
  EXPECT_EQ(messages.back().Body, Bytes{1});
  EXPECT_TRUE(Reported(VSM::Event::E0116));
  EXPECT_EQ(stored().first,
            (std::vector<std::uint32_t>{rejected, submitted, accepted, otherMapping, failing}));
  EXPECT_EQ(stored().second, 10u);
  VDB::TWSChangeRecord key;
  key.ID = failing;
  Remove(m_repository->GetWSChangeTable(), key);

  target = Open();
  messages = Drive(target, UpdateRequest::kStart, StartBody("", false, m_main.LastChangeRefNo));
  const std::uint32_t a = FileIdAt("src/a.txt");
  const std::uint32_t big = FileIdAt("src/big.bin");
  const std::uint32_t docs = FolderIdAt("docs");
  const std::uint32_t secret = FolderIdAt("secret");
  std::vector<std::pair<std::uint16_t, Bytes>> delivered;
  for (const TUpdateMessage& message : messages)
    if (message.Id >= 25 && message.Id <= 35) delivered.emplace_back(message.Id, message.Body);
  const auto pair = [](std::uint32_t first, std::uint32_t second) {
    return Cat({U32(first), U32(second)});
  };
  const auto text = [](const std::string& value) {
    VCM::CBuffer buffer;
    buffer.WriteString(value);
    return BodyOf(buffer);
  };
  const auto pathOf = [](const std::string& value, bool integrations) {
    VCM::CBuffer buffer;
    buffer.WriteFilePath(Path(value));
    if (integrations) buffer.WriteUInt32(0);
    return BodyOf(buffer);
  };
  const std::vector<std::pair<std::uint16_t, Bytes>> expected = {
      {25, Cat({text("review/" + std::to_string(rejected)), text("a text")})},
      {27, pair(0, 77)},
      {31, pathOf("src/new.txt", true)},
      {27, pair(a, 88)},
      {30, Cat({pathOf("src/a.txt", true), Bytes{0}, pathOf("", false)})},
      {28, pair(docs, 0)},
      {34, pathOf("docs", false)},
      {26, Cat({text("review/" + std::to_string(submitted)), text("b text")})},
      {29, pair(55, big)},
      {27, pair(big, 0)},
      {35, pair(321, secret)},
      {28, pair(secret, 0)},
  };
  EXPECT_EQ(delivered, expected);
  EXPECT_EQ(EventRowsSeen(),
            (std::vector<std::uint32_t>{VSM::Event::W0527, VSM::Event::E0116, VSM::Event::W0527}));
  EXPECT_EQ(stored().first, (std::vector<std::uint32_t>{accepted, otherMapping}));
  EXPECT_EQ(stored().second, 3u);
  EXPECT_EQ(messages[FirstOf(messages, 0x8000)].Body[0], 0);
}

TEST_P(UpdateTest, InheritedItemsAreRevisionOneAndMetadataOnlySendsNoContent) {
  Hello(2011, 1);
  const VDB::TStreamRecord& child = Stream("Child");
  std::uint16_t target = Open(0, IdentityOf(90), child.ID);
  std::vector<TUpdateMessage> messages =
      Drive(target, UpdateRequest::kStart, StartBody("", true, child.LastChangeRefNo));
  // The root folder, seen through Main: one revision 1 with empty deleted lists.
  std::size_t folderRevisions = 0;
  for (const TUpdateMessage& message : messages) {
    VCM::CBuffer body = message.Buffer();
    if (message.Id != UpdateMessage::kFolderRevision || body.ReadUInt32() != child.RootFolderID)
      continue;
    ++folderRevisions;
    EXPECT_EQ(body.ReadUInt32(), 1u);
    body.ReadUInt32();
    VCM::CDirectoryData files, folders, deletedFiles, deletedFolders;
    body.ReadDirectoryData(files);
    body.ReadDirectoryData(folders);
    body.ReadDirectoryData(deletedFiles);
    body.ReadDirectoryData(deletedFolders);
    EXPECT_NE(folders.GetFirst(), 0u);
    EXPECT_EQ(deletedFiles.GetFirst(), 0u);
    EXPECT_EQ(deletedFolders.GetFirst(), 0u);
  }
  EXPECT_EQ(folderRevisions, 1u);
  // src/a.txt: one revision 1 named by the branch point, its origin Main's head, full text.
  const std::uint32_t a = FileIdAt("src/a.txt");
  std::size_t revisions = 0;
  for (const TUpdateMessage& message : messages) {
    VCM::CBuffer body = message.Buffer();
    if (message.Id != UpdateMessage::kFileRevision || body.ReadUInt32() != a) continue;
    ++revisions;
    EXPECT_EQ(body.ReadUInt32(), 1u);
    EXPECT_EQ(body.ReadUInt32(), child.BaseChangeRefNo);
    body.ReadUInt32();
    EXPECT_EQ(body.ReadUInt32(), UpdateDataKind::kFullText);
    body.ReadSHA1();
    body.ReadString();
    VCM::ReadDateTimeFromBuffer(body);
    CArray<VCM::TIntegration> origin;
    body.ReadIntegrations(origin);
    ASSERT_EQ(origin.GetCount(), 1);
    EXPECT_EQ(origin[0].Stream, m_main.ID);
    EXPECT_EQ(origin[0].File, a);
    EXPECT_EQ(origin[0].BaseRevision, 25u);
  }
  EXPECT_EQ(revisions, 1u);
  EXPECT_EQ(*RevisionsOf(messages).at({a, 1}).FullText, UpdateTextOf(25));

  // Metadata only (option bit 0 from 2008.4): every revision without content.
  target = Open();
  messages = Drive(target, UpdateRequest::kStart, StartBody("", true, 0, 1));
  EXPECT_EQ(CountOf(messages, UpdateMessage::kFullText), 0u);
  EXPECT_EQ(CountOf(messages, UpdateMessage::kRevisionDelta), 0u);
  EXPECT_EQ(CountOf(messages, UpdateMessage::kContent), 0u);
  for (const auto& [key, sent] : RevisionsOf(messages))
    EXPECT_EQ(sent.Kind, UpdateDataKind::kNone) << key.first << "/" << key.second;
  EXPECT_EQ(messages.back().Id, UpdateMessage::kFinished);
}

}  // namespace

KORVAN_BUILT_REPOSITORY_BACK_ENDS(UpdateTest);

}  // namespace KORVAN::VSO::Test
