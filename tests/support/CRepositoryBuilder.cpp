#include "support/CRepositoryBuilder.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <set>
#include <system_error>
#include <variant>
#include <vector>

#include "platform/Clock.h"
#include "platform/DeltaCodec.h"
#include "repository/CRepository.h"
#include "server/CApplication.h"
#include "server/CConnection.h"
#include "server/EventCatalogue.h"
#include "serverobjects/streams/CStreamProxy.h"
#include "serverobjects/submit/CSubmitSequence.h"
#include "serverobjects/submit/CSubmitState.h"
#include "serverobjects/view/CReposView.h"
#include "streams/CReadStream.h"
#include "support/CFrameReader.h"
#include "support/SubmitRequests.h"
#include "vcm/Assert.h"
#include "vcm/CSHA1Hash.h"
#include "vcm/DateTime.h"
#include "vcm/Utf8.h"
#include "vdb/CDatabase.h"
#include "vdb/CIterator.h"
#include "vdb/CTransaction.h"
#include "vdb/ConnectionString.h"

namespace KORVAN::Test {

namespace {

// The wall clock of the build: the time of the script command being carried out. Waits and
// sleeps are real, except once the build is done: the application's stop first waits a second
// for plug-in tasks, which the builder never starts, and a timing of the builder measures the
// build, not that wait.
class CScriptClock final : public Platform::IClock {
 public:
  std::int64_t MonotonicMilliseconds() override {
    return Platform::GetSystemClock().MonotonicMilliseconds();
  }
  void Sleep(std::uint32_t milliseconds) override {
    if (!m_sleepsSkipped) Platform::GetSystemClock().Sleep(milliseconds);
  }
  wxDateTime Now() override { return VCM::MakeDateTime(m_seconds); }
  void Set(std::int64_t seconds) { m_seconds = seconds; }
  // Sleeps return at once from now on (waits still end by the monotonic time).
  void SkipSleeps() { m_sleepsSkipped = true; }

 private:
  std::int64_t m_seconds = 0;
  std::atomic<bool> m_sleepsSkipped{false};
};

// The client version the builder's connections say hello with: one that sends its identity and
// commits a submit in two phases.
constexpr std::uint16_t kClientMajor = 2011;
constexpr std::uint8_t kClientMinor = 1;
constexpr std::uint16_t kHelloMessage = 7;
// Contents go to the submit in pieces of this size, as a client uploads them; over the
// protocol a piece is one data request, whose byte field counts at most 32767 bytes.
constexpr std::size_t kUploadChunk = 1 << 20;
constexpr std::size_t kProtocolUploadChunk = 16384;
// The repository view's request that opens a submit target.
constexpr std::uint16_t kOpenSubmitRequest = 21;
// A target's reply to a request carries the request's code with this bit set.
constexpr std::uint16_t kReplyBit = 0x8000;

VCM::TIdentity IdentityOf(const std::string& text) {
  VCM::CSHA1Hash hash;
  hash.Update(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  return VCM::TIdentity(hash.Finish().data());
}

VSO::TSha1 HashOf(const std::string& content) {
  VCM::CSHA1Hash hash;
  hash.Update(reinterpret_cast<const std::uint8_t*>(content.data()), content.size());
  return hash.Finish();
}

VCM::CFilePath MakePath(const std::vector<std::string>& components) {
  VCM::CFilePath path;
  for (const std::string& part : components) path.AppendComponent(part);
  return path;
}

// The hello of a client of the builder's version with the identity (connection message 7).
std::vector<std::uint8_t> HelloFrame(const VCM::TIdentity& identity) {
  std::vector<std::uint8_t> body = {0, 0, 0, 0, 0, 0, 0, 0};
  body.insert(body.end(),
              {static_cast<std::uint8_t>(kClientMajor >> 8),
               static_cast<std::uint8_t>(kClientMajor & 0xFF), 0, kClientMinor, 0, 0, 0, 0, 0, 0});
  body.insert(body.end(), identity.GetBytes().begin(), identity.GetBytes().end());
  body.insert(body.end(), {0, 0});  // an empty text
  return MakeFrame(0, 0, kHelloMessage, body);
}

std::set<std::filesystem::path> ListFolder(const std::filesystem::path& folder) {
  std::set<std::filesystem::path> files;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error))
    files.insert(entry.path());
  return files;
}

// Whether the server's repository list names the repository (compared without regard to case).
bool RepositoryRecordExists(VSM::CApplication& application, const std::string& name) {
  VDB::CIterator iterator(application.GetRepositoryTable(), VDB::CRepositoryTable::kIndexID);
  VDB::TRepositoryRecord record;
  for (bool found = iterator.GetFirst(record); found; found = iterator.GetNext(record))
    if (VCM::CompareNoCase(record.GetReposName(), name) == 0) return true;
  return false;
}

// The id of the repository the registry holds under the name; 0 when none.
std::uint32_t FindRepositoryIdByName(VSM::CApplication& application, const std::string& name) {
  VSM::IRepository* repository = application.FindRepositoryByName(name);
  return repository != nullptr ? repository->GetId() : 0;
}

void RemoveQuietly(const std::filesystem::path& file) {
  std::error_code error;
  std::filesystem::remove(file, error);
}

// An empty native database `name` in the data folder (logged beside it, as the builder's
// application logs), unless the folder holds a database of that name. `options` are those the
// server opens it with.
void MakeNativeDatabase(const std::filesystem::path& dataPath, const std::string& name,
                        const std::string& options) {
  const std::string base = (dataPath / name).string();
  std::error_code error;
  if (std::filesystem::exists(base + ".tdf", error) || std::filesystem::exists(base + ".db", error))
    return;
  const std::string quoted = VDB::QuoteConnectionValue(base);
  if (!VDB::CDatabase::CreateFromConnectionString("type=native;path=" + quoted + ";logpath=" +
                                                  quoted + ";create=1;" + options))
    throw ERepositoryBuildError("cannot make the native database " + name + " in " +
                                dataPath.string());
}

// The file types of the model's contents, where the repository does not know them yet.
void EnsureFileTypes(VSM::CRepository& repository) {
  VDB::CTransaction transaction(*repository.GetDatabase(), VDB::CTransaction::kDefaultTimeoutMs);
  {
    VDB::CIterator iterator(repository.GetMIMETable(), VDB::CMIMETable::kIndexType, &transaction);
    for (VDB::TMIMERecord type : CHistoryModel::GetFileTypes()) {
      VDB::TMIMERecord existing;
      existing.Type = type.Type;
      if (!iterator.GetEqual(existing)) iterator.Add(type);
    }
  }
  transaction.Commit();
  repository.LoadMIMECache(nullptr, nullptr);
}

// Sends the content in pieces of `chunkSize` bytes through `write`.
template <typename Write>
bool Upload(const std::string& content, std::size_t chunkSize, Write write) {
  for (std::size_t at = 0; at < content.size(); at += chunkSize) {
    VCM::CByteBuffer chunk;
    const std::size_t size = std::min(chunkSize, content.size() - at);
    chunk.Append(content.data() + at, static_cast<std::uint32_t>(size));
    if (!write(chunk)) return false;
  }
  return true;
}

// The operations of one change of a script. Each answers false when the server refused it;
// the event it reported says why.
class CChangeCarrier {
 public:
  virtual ~CChangeCarrier() = default;
  // The submit's sequence, through which the builder sees the stream as the change has left it
  // so far (what a client knows from its workspace). Valid from a successful Begin until Commit.
  virtual VSO::CSubmitSequence& Sequence() = 0;
  virtual bool Begin(const std::string& description, std::uint32_t streamId,
                     const VCM::TIdentity& workspace, const wxDateTime& time) = 0;
  virtual bool AddFile(const VCM::CFilePath& path, const std::string& content,
                       const wxDateTime& time) = 0;
  virtual bool EditFile(const VCM::CFilePath& path, const VCM::CFilePath& renamePath,
                        const std::string& content, bool reinstate, const wxDateTime& time) = 0;
  virtual bool DeleteFile(const VCM::CFilePath& path) = 0;
  virtual bool AddFolder(const VCM::CFilePath& path) = 0;
  // Adds every missing folder of the path, each with its own item.
  virtual bool EnsureFolderPath(const VCM::CFilePath& path) = 0;
  virtual bool DeleteFolder(const VCM::CFilePath& path) = 0;
  // Commits and finishes the submit.
  virtual bool Commit() = 0;
};

// A change carried out straight through the submit sequence.
class CDirectChange final : public CChangeCarrier {
 public:
  CDirectChange(VSO::CReposView* view, VSM::CConnection* connection)
      : m_sequence(view, nullptr, nullptr, connection, false, false) {}

  VSO::CSubmitSequence& Sequence() override { return m_sequence; }
  bool Begin(const std::string& description, std::uint32_t streamId,
             const VCM::TIdentity& workspace, const wxDateTime& time) override {
    return !m_sequence.Begin(description, streamId, 0, "", workspace, VCM::CFilePath(), time, "", 0,
                             CArray<std::uint32_t>());
  }
  bool AddFile(const VCM::CFilePath& path, const std::string& content,
               const wxDateTime& time) override {
    const VSO::TSha1 hash = HashOf(content);
    return m_sequence.AddFileStart(0, path, &hash, time, CHistoryModel::FileTypeOf(content),
                                   CArray<VCM::TIntegration>(), false, nullptr, nullptr) &&
           Upload(content, kUploadChunk,
                  [&](const VCM::CByteBuffer& chunk) { return m_sequence.AddFileData(chunk); }) &&
           m_sequence.AddFileEnd(nullptr);
  }
  bool EditFile(const VCM::CFilePath& path, const VCM::CFilePath& renamePath,
                const std::string& content, bool reinstate, const wxDateTime& time) override {
    const VSO::TSha1 hash = HashOf(content);
    return m_sequence.EditFileStart(0, path, renamePath, &hash, time,
                                    CHistoryModel::FileTypeOf(content), CArray<VCM::TIntegration>(),
                                    reinstate, false, false, nullptr) &&
           Upload(content, kUploadChunk,
                  [&](const VCM::CByteBuffer& chunk) { return m_sequence.EditFileData(chunk); }) &&
           m_sequence.EditFileEnd(nullptr);
  }
  bool DeleteFile(const VCM::CFilePath& path) override {
    return m_sequence.DeleteFile(path, 0, CArray<VCM::TIntegration>(), nullptr);
  }
  bool AddFolder(const VCM::CFilePath& path) override {
    return m_sequence.AddFolder(0, path, nullptr, true, nullptr);
  }
  bool EnsureFolderPath(const VCM::CFilePath& path) override {
    return m_sequence.EnsureFolderPath(path, nullptr);
  }
  bool DeleteFolder(const VCM::CFilePath& path) override {
    std::uint32_t excluded = 0;
    return m_sequence.DeleteFolder(path, excluded, nullptr);
  }
  bool Commit() override {
    bool empty = false;
    if (!m_sequence.Commit(true, &empty)) return false;
    m_sequence.Finish();
    return !m_sequence.Failed;
  }

 private:
  VSO::CSubmitSequence m_sequence;
};

// A change carried out as the builder's client sends it: the view's request for a submit
// target, then that target's requests (init, the items, commit, finish), every one as a frame
// on the user's in-process connection. A refused item shows as the target's message 3.
class CProtocolChange final : public CChangeCarrier {
 public:
  CProtocolChange(VSM::CConnection& connection, VSO::CReposView& view, CFrameReader& reader)
      : m_connection(connection), m_view(view), m_reader(reader) {}

  VSO::CSubmitSequence& Sequence() override {
    VCM_ASSERT(m_state != nullptr);
    return m_state->GetSequence();
  }
  bool Begin(const std::string& description, std::uint32_t streamId,
             const VCM::TIdentity& workspace, const wxDateTime& time) override {
    for (const TFrame& frame : Send(m_view.GetTargetId(), kOpenSubmitRequest, VCM::CBuffer()))
      if (frame.Message == VSM::TargetMessage::kTargetCreated) {
        VCM::CBuffer created = frame.AsBuffer();
        m_stateId = created.ReadUInt16();
      }
    m_state = dynamic_cast<VSO::CSubmitState*>(m_connection.FindTarget(m_stateId));
    if (m_state == nullptr) return false;
    const VCM::CBuffer init = SubmitInitFields(description, streamId, time, workspace.GetBytes());
    return Replied(Send(m_stateId, VSO::SubmitRequest::kInit, init), VSO::SubmitRequest::kInit,
                   {0});
  }
  bool AddFile(const VCM::CFilePath& path, const std::string& content,
               const wxDateTime& time) override {
    const VSO::TSha1 hash = HashOf(content);
    return Item(VSO::SubmitRequest::kAddFileStart,
                AddFileStartFields(0, path, hash, time, CHistoryModel::FileTypeOf(content))) &&
           UploadItems(VSO::SubmitRequest::kAddFileData, content) &&
           Item(VSO::SubmitRequest::kAddFileEnd, AddFileEndFields(hash));
  }
  bool EditFile(const VCM::CFilePath& path, const VCM::CFilePath& renamePath,
                const std::string& content, bool reinstate, const wxDateTime& time) override {
    const VCM::CBuffer start = EditFileStartFields(path, renamePath, HashOf(content), time,
                                                   CHistoryModel::FileTypeOf(content), reinstate);
    return Item(VSO::SubmitRequest::kEditFileStart, start) &&
           UploadItems(VSO::SubmitRequest::kEditFileData, content) &&
           Item(VSO::SubmitRequest::kEditFileEnd, VCM::CBuffer());
  }
  bool DeleteFile(const VCM::CFilePath& path) override {
    return Item(VSO::SubmitRequest::kDeleteFile, DeleteFileFields(path));
  }
  bool AddFolder(const VCM::CFilePath& path) override {
    return Item(VSO::SubmitRequest::kAddFolder, AddFolderFields(0, path));
  }
  bool EnsureFolderPath(const VCM::CFilePath& path) override {
    VCM::CFilePath prefix;
    for (std::uint32_t n = 0; n < path.GetCount(); ++n) {
      prefix.AppendComponent(path.GetComponent(n));
      VSO::CSubmitSequence& sequence = Sequence();
      VDB::TFolderRecord folder;
      VDB::TFolderRevRecord revision;
      if (sequence.View->GetFolderRevision(sequence.FolderIter, sequence.FolderRevIter, folder,
                                           revision, prefix, sequence.Stream.ID, 0, true, false,
                                           false, false, nullptr, sequence.FolderPermIter) == 0 &&
          !AddFolder(prefix))
        return false;
    }
    return true;
  }
  bool DeleteFolder(const VCM::CFilePath& path) override {
    VCM::CBuffer request;
    request.WriteFilePath(path);
    return Item(VSO::SubmitRequest::kDeleteFolder, request);
  }
  bool Commit() override {
    VCM::CBuffer proceed;
    proceed.WriteUInt8(1);
    bool committed = false;
    for (const TFrame& frame : Send(m_stateId, VSO::SubmitRequest::kCommit, proceed))
      if (frame.Target == m_stateId && frame.Message == VSO::SubmitMessage::kCommitted &&
          !frame.Body().empty() && frame.Body()[0] == 1)
        committed = true;
    // A failed commit ends the target.
    if (!committed) {
      m_state = nullptr;
      return false;
    }
    const bool finished = Replied(Send(m_stateId, VSO::SubmitRequest::kFinish, VCM::CBuffer()),
                                  VSO::SubmitRequest::kFinish, {0});
    m_state = nullptr;
    return finished;
  }

 private:
  // One request to a target; the frames the connection wrote for it.
  std::vector<TFrame> Send(std::uint16_t target, std::uint16_t code, const VCM::CBuffer& fields) {
    const std::vector<std::uint8_t> frame =
        MakeFrame(0, target, code,
                  std::vector<std::uint8_t>(fields.GetData() + VCM::MessageHeader::kSize,
                                            fields.GetData() + fields.GetLength()));
    m_connection.ReceiveBytes(frame.data(), static_cast<std::uint32_t>(frame.size()));
    m_connection.ProcessInput();
    return m_reader.Read(m_connection.GetOutputQueue());
  }
  // Whether the frames hold the submit target's reply to the request with the body.
  bool Replied(const std::vector<TFrame>& frames, std::uint16_t code,
               const std::vector<std::uint8_t>& body) const {
    return std::any_of(frames.begin(), frames.end(), [&](const TFrame& frame) {
      return frame.Target == m_stateId && frame.Message == (kReplyBit | code) &&
             frame.Body() == body;
    });
  }
  // An item request; false when the target reported the submit failed.
  bool Item(std::uint16_t code, const VCM::CBuffer& fields) {
    const std::vector<TFrame> frames = Send(m_stateId, code, fields);
    return std::none_of(frames.begin(), frames.end(), [&](const TFrame& frame) {
      return frame.Target == m_stateId && frame.Message == VSO::SubmitMessage::kSubmitFailed;
    });
  }
  bool UploadItems(std::uint16_t code, const std::string& content) {
    return Upload(content, kProtocolUploadChunk, [&](const VCM::CByteBuffer& chunk) {
      VCM::CBuffer data;
      data.WriteCompressedBytes(chunk, false);
      return Item(code, data);
    });
  }

  VSM::CConnection& m_connection;
  VSO::CReposView& m_view;
  CFrameReader& m_reader;
  std::uint16_t m_stateId = 0;
  VSO::CSubmitState* m_state = nullptr;  // owned by the connection
};

// One build: the server objects it works through and what it made on the way.
class CBuild {
 public:
  CBuild(VSM::CApplication& application, VSM::CRepository& repository, CScriptClock& clock,
         const std::function<void()>& beforeLastCommit, const std::function<void()>& afterSubmit,
         CRepositoryBuilder::ESubmitPath submitPath)
      : m_application(application),
        m_repository(repository),
        m_clock(clock),
        m_beforeLastCommit(beforeLastCommit),
        m_afterSubmit(afterSubmit),
        m_submitPath(submitPath) {}
  ~CBuild() {
    // The views belong to their connections.
    m_sessions.clear();
  }

  // An event the server reported during the build.
  void OnEvent(const VSM::TEventCatalogueRow& row, const std::string& text) {
    if (row.Severity != VSM::kSeverityInformation && m_refusal.empty())
      m_refusal = std::string(row.Code) + " " + text;
  }

  // The users of the script in the server's "user" table (one that exists by name is reused);
  // the ids of those added are kept for RemoveAddedUsers.
  void AddUsers(const TBuildScript& script) {
    VDB::CTransaction transaction(*m_application.GetDatabase(),
                                  VDB::CTransaction::kDefaultTimeoutMs);
    {
      VDB::CIterator users(m_application.GetUserTable(), VDB::CUserTable::kIndexUserName,
                           &transaction);
      for (const TScriptCommand& command : script.Commands) {
        const auto* user = std::get_if<TScriptUser>(&command);
        if (user == nullptr || m_users.count(user->Name) != 0) continue;
        VDB::TUserRecord record;
        record.UserName = user->Name;
        if (!users.GetEqual(record)) {
          record = VDB::TUserRecord();
          record.UserName = user->Name;
          record.EMailAddress = user->EMail;
          users.Add(record);
          m_addedUserIds.push_back(record.ID);
        }
        m_users[user->Name] = record;
      }
    }
    transaction.Commit();
  }
  std::map<std::string, std::uint32_t> UserIds() const {
    std::map<std::string, std::uint32_t> ids;
    for (const auto& [name, record] : m_users) ids[name] = record.ID;
    return ids;
  }
  // Takes the users this build added out of the server's table again.
  void RemoveAddedUsers() {
    if (m_addedUserIds.empty()) return;
    VDB::CTransaction transaction(*m_application.GetDatabase(),
                                  VDB::CTransaction::kDefaultTimeoutMs);
    {
      VDB::CIterator users(m_application.GetUserTable(), 0, &transaction);
      for (std::uint32_t id : m_addedUserIds) {
        VDB::TUserRecord record;
        record.ID = id;
        if (users.GetEqual(record, true)) users.Delete(record);
      }
    }
    transaction.Commit();
    m_addedUserIds.clear();
  }

  void Run(const TBuildScript& script) {
    // Streams made before the first change are made at its time.
    for (const TScriptCommand& command : script.Commands)
      if (const auto* change = std::get_if<TScriptChange>(&command)) {
        m_time = change->Time;
        break;
      }
    std::size_t last = script.Commands.size();
    for (std::size_t i = 0; i < script.Commands.size(); ++i)
      if (!std::holds_alternative<TScriptUser>(script.Commands[i])) last = i;
    for (std::size_t i = 0; i < script.Commands.size(); ++i) {
      const TScriptCommand& command = script.Commands[i];
      const bool isLast = i == last;
      if (const auto* user = std::get_if<TScriptUser>(&command)) OpenSession(*user);
      if (const auto* stream = std::get_if<TScriptStream>(&command)) CreateStream(*stream, isLast);
      if (const auto* change = std::get_if<TScriptChange>(&command)) Submit(*change, isLast);
    }
  }

 private:
  // A user's in-process connection and the repository view its requests go to.
  struct TSession {
    std::unique_ptr<VSM::CConnection> Connection;
    VSO::CReposView* View = nullptr;  // owned by the connection
    // Reads what the connection sends, from its first byte on.
    std::unique_ptr<CFrameReader> Reader = std::make_unique<CFrameReader>();
  };
  struct TStream {
    std::uint32_t ID = 0;
    bool IsFolder = false;
  };

  void OpenSession(const TScriptUser& user) {
    if (m_sessions.count(user.Name) != 0)
      throw EBuildScriptError(user.Line, "user '" + user.Name + "' declared twice");
    TSession session;
    session.Connection =
        std::make_unique<VSM::CConnection>(m_application, nullptr, std::nullopt, kClientHostName);
    const std::vector<std::uint8_t> hello = HelloFrame(IdentityOf("clientidentity:" + user.Name));
    session.Connection->ReceiveBytes(hello.data(), static_cast<std::uint32_t>(hello.size()));
    session.Connection->ProcessInput();
    session.Connection->GetUserContext().GetRecord() = m_users.at(user.Name);
    session.Connection->SetClientUserName(user.Name);
    session.Connection->SetClientHost(CHistoryModel::kHostName);
    session.Connection->SetCanSubmit(true);
    session.View = new VSO::CReposView(session.Connection.get(), m_repository);
    m_refusal.clear();
    session.View->Initialise();
    if (session.View->GetClientID() == 0)
      throw ERepositoryBuildError("no client identity for user '" + user.Name + "': " + m_refusal);
    session.Reader->Read(session.Connection->GetOutputQueue());
    if (m_firstUser.empty()) m_firstUser = user.Name;
    m_sessions.emplace(user.Name, std::move(session));
  }

  // The server's refusal of a line: the first event it reported that is not information.
  EBuildScriptError Refused(int line) const {
    return EBuildScriptError(
        line, m_refusal.empty() ? "the server refused it" : "the server refused it: " + m_refusal);
  }

  void CreateStream(const TScriptStream& command, bool last) {
    if (m_firstUser.empty())
      throw EBuildScriptError(command.Line, "a stream needs a user declared before it");
    const std::string path = JoinScriptPath(command.Path);
    if (m_streams.count(path) != 0)
      throw EBuildScriptError(command.Line, "stream '" + path + "' exists");
    std::uint32_t baseId = 0;
    if (!command.Base.empty()) {
      const auto base = m_streams.find(JoinScriptPath(command.Base));
      if (base == m_streams.end() || base->second.IsFolder)
        throw EBuildScriptError(command.Line, "no stream '" + JoinScriptPath(command.Base) + "'");
      baseId = base->second.ID;
    }
    m_clock.Set(m_time);
    VSO::CReposView& view = *m_sessions.at(m_firstUser).View;
    m_refusal.clear();
    VDB::CTransaction transaction(*m_repository.GetDatabase(),
                                  VDB::CTransaction::kDefaultTimeoutMs);
    std::map<std::string, TStream> made;
    const auto create = [&](VSO::TNewStream request, const std::string& name) {
      std::uint32_t id = 0;
      if (VSO::CStreamProxy(view).CreateStream(transaction, request, {}, {}, id) !=
          VSO::StreamProxyResult::kCreated) {
        transaction.Abort();
        m_repository.ClearStreamCache();
        m_repository.ClearConfigCache();
        throw Refused(command.Line);
      }
      made[name] = {id, request.IsFolder};
      return id;
    };
    std::uint32_t parent = 0;
    std::vector<std::string> prefix;
    for (std::size_t i = 0; i + 1 < command.Path.size(); ++i) {
      prefix.push_back(command.Path[i]);
      const std::string name = JoinScriptPath(prefix);
      const auto found = m_streams.find(name);
      if (found != m_streams.end() && !found->second.IsFolder)
        throw EBuildScriptError(command.Line,
                                "'" + command.Path[i] + "' is a stream, not a folder");
      if (found != m_streams.end()) {
        parent = found->second.ID;
        continue;
      }
      VSO::TNewStream folder;
      folder.IsFolder = true;
      folder.ParentID = parent;
      folder.Name = command.Path[i];
      parent = create(folder, name);
    }
    VSO::TNewStream stream;
    stream.ParentID = parent;
    stream.BaseStreamID = baseId;
    stream.Name = command.Path.back();
    create(stream, path);
    if (last && m_beforeLastCommit) m_beforeLastCommit();
    transaction.Commit();
    m_streams.insert(made.begin(), made.end());
  }

  void Submit(const TScriptChange& command, bool last) {
    const std::string streamPath = JoinScriptPath(command.Stream);
    const auto stream = m_streams.find(streamPath);
    if (stream == m_streams.end() || stream->second.IsFolder)
      throw EBuildScriptError(command.Line, "no stream '" + streamPath + "'");
    const auto session = m_sessions.find(command.User);
    if (session == m_sessions.end())
      throw EBuildScriptError(command.Line, "no user '" + command.User + "'");
    if (command.Items.empty()) throw EBuildScriptError(command.Line, "a change without items");
    if (command.Time < m_time)
      throw EBuildScriptError(command.Line, "time before the previous change's");
    m_time = command.Time;
    m_clock.Set(m_time);

    TSession& user = session->second;
    std::unique_ptr<CChangeCarrier> change;
    if (m_submitPath == CRepositoryBuilder::ESubmitPath::kProtocol)
      change = std::make_unique<CProtocolChange>(*user.Connection, *user.View, *user.Reader);
    else
      change = std::make_unique<CDirectChange>(user.View, user.Connection.get());
    m_refusal.clear();
    const wxDateTime time = VCM::MakeDateTime(command.Time);
    if (!change->Begin(command.Message, stream->second.ID, IdentityOf("workspace:" + command.User),
                       time))
      throw Refused(command.Line);
    for (const TScriptItem& item : command.Items) {
      m_refusal.clear();
      if (!ApplyItem(*change, item, time) || change->Sequence().Failed) throw Refused(item.Line);
    }
    m_refusal.clear();
    if (last && m_beforeLastCommit) m_beforeLastCommit();
    if (!change->Commit()) throw Refused(command.Line);
    if (m_afterSubmit) m_afterSubmit();
  }

  bool ApplyItem(CChangeCarrier& change, const TScriptItem& item, const wxDateTime& time) {
    const VCM::CFilePath path = MakePath(item.Path);
    switch (item.Kind) {
      case ScriptItemKind::Add:
        if (!EnsureParentFolders(change, item.Path)) return false;
        // A name this stream deleted comes back as the same file.
        if (DeletedHere(change.Sequence(), path))
          return change.EditFile(path, VCM::CFilePath(), *item.Content, true, time);
        return change.AddFile(path, *item.Content, time);
      case ScriptItemKind::Edit:
        return change.EditFile(path, VCM::CFilePath(), *item.Content, false, time);
      case ScriptItemKind::Rename: {
        if (!EnsureParentFolders(change, item.NewPath)) return false;
        // Without new content the client sends the file's current content under the new name.
        const std::string content =
            item.Content ? *item.Content : CurrentContent(change.Sequence(), path);
        return change.EditFile(path, MakePath(item.NewPath), content, false, time);
      }
      case ScriptItemKind::Delete: return change.DeleteFile(path);
      case ScriptItemKind::Folder:
        return EnsureParentFolders(change, item.Path) && change.AddFolder(path);
      case ScriptItemKind::RemoveFolder: return change.DeleteFolder(path);
    }
    return false;
  }

  static bool EnsureParentFolders(CChangeCarrier& change, const std::vector<std::string>& path) {
    if (path.size() < 2) return true;
    return change.EnsureFolderPath(
        MakePath(std::vector<std::string>(path.begin(), path.end() - 1)));
  }

  // The listing of the folder that holds the path's last component, as the submit's stream
  // sees it in its transaction; false when a folder on the way is missing.
  static bool ParentListing(VSO::CSubmitSequence& sequence, const VCM::CFilePath& path,
                            VDB::TFolderRevRecord& revision) {
    VDB::TFolderRecord folder;
    return sequence.View->GetFolderRevision(sequence.FolderIter, sequence.FolderRevIter, folder,
                                            revision, path, sequence.Stream.ID, 0, false, false,
                                            false, false, nullptr, sequence.FolderPermIter) != 0;
  }

  static bool DeletedHere(VSO::CSubmitSequence& sequence, const VCM::CFilePath& path) {
    VDB::TFolderRevRecord revision;
    std::uint32_t id = 0;
    return ParentListing(sequence, path, revision) && revision.Stream == sequence.Stream.ID &&
           revision.DeletedFiles.Find(path.GetName(), id);
  }

  // The content of the file at the path as the submit's stream sees it, earlier items of the
  // change included; empty when there is no file (the edit then reports it missing).
  std::string CurrentContent(VSO::CSubmitSequence& sequence, const VCM::CFilePath& path) {
    VDB::TFolderRevRecord listing;
    VDB::TFileRecord file;
    if (!ParentListing(sequence, path, listing) || !listing.Files.Find(path.GetName(), file.ID))
      return {};
    std::uint32_t headStream = 0;
    std::uint32_t headRevision = 0;
    if (!sequence.FileIter.GetEqual(file) ||
        file.FindStreamHead(sequence.Stream, headStream, headRevision) < 0)
      return {};
    VDB::TStreamRecord holder;
    if (!m_repository.FindStream(headStream, holder))
      throw ERepositoryBuildError("cannot read stream " + std::to_string(headStream));
    std::unique_ptr<VFH::CReadStream> text =
        m_repository.OpenRevisionStream(file, holder, headRevision, sequence.FileRevIter);
    if (!text)
      throw ERepositoryBuildError("cannot read the content of '" + path.GetPath(false) + "'");
    std::string bytes;
    char block[65536];
    for (std::uint32_t n; (n = text->Read(block, sizeof block)) != 0;) bytes.append(block, n);
    return bytes;
  }

  static constexpr const char* kClientHostName = "korvan-build-repo";

  VSM::CApplication& m_application;
  VSM::CRepository& m_repository;
  CScriptClock& m_clock;
  const std::function<void()>& m_beforeLastCommit;
  const std::function<void()>& m_afterSubmit;
  CRepositoryBuilder::ESubmitPath m_submitPath;
  std::map<std::string, VDB::TUserRecord> m_users;
  std::vector<std::uint32_t> m_addedUserIds;
  std::map<std::string, TSession> m_sessions;
  std::string m_firstUser;
  std::map<std::string, TStream> m_streams;  // by script path, stream folders included
  std::int64_t m_time = 0;                   // of the latest change
  std::string m_refusal;
};

}  // namespace

CRepositoryBuilder::CRepositoryBuilder(std::filesystem::path dataPath, std::string repositoryName,
                                       EBackEnd backEnd)
    : m_dataPath(std::move(dataPath)),
      m_repositoryName(std::move(repositoryName)),
      m_backEnd(backEnd) {}

DeltaMaker CRepositoryBuilder::KitDeltas() {
  return [](const std::string& reference, const std::string& target) -> std::optional<std::string> {
    std::uint8_t* delta = nullptr;
    std::size_t length = 0;
    const int code = Platform::zd_compress1(
        reinterpret_cast<const std::uint8_t*>(reference.data()), reference.size(),
        reinterpret_cast<const std::uint8_t*>(target.data()), target.size(), &delta, &length);
    if (code != Platform::kDeltaOk) return std::nullopt;
    std::string bytes(reinterpret_cast<const char*>(delta), length);
    Platform::zd_free(delta);
    return bytes;
  };
}

CHistoryModel CRepositoryBuilder::Build(const TBuildScript& script) {
  // Files of the data folder that are there before the build are never removed.
  std::error_code error;
  std::filesystem::create_directories(m_dataPath, error);
  const std::set<std::filesystem::path> before = ListFolder(m_dataPath);

  CScriptClock clock;
  auto application = std::make_unique<VSM::CApplication>(clock);
  application->SetBasePath(m_dataPath.string());
  application->SetDataPath(m_dataPath.string());
  application->SetLogPath(m_dataPath.string());
  application->SetEventEcho(false);
  std::unique_ptr<CBuild> build;
  application->SetEventLogSink(
      [&build](const VSM::TEventCatalogueRow& row, const std::string& text) {
        if (build) build->OnEvent(row, text);
      });
  VSM::InstallRepositoryFactory(*application);
  bool created = false;
  try {
    // The server database and the empty repository. The server starts on a native server
    // database that it finds, and opens a repository native whose native database it finds (as
    // a native server's template import leaves it); new ones it would make SQLite.
    if (m_backEnd == EBackEnd::kNative)
      MakeNativeDatabase(m_dataPath, "server", "nobinaries=1;logtableops=1");
    if (!application->InitDatabase())
      throw ERepositoryBuildError("cannot open the server database in " + m_dataPath.string());
    if (!VSM::CApplication::IsValidRepositoryName(m_repositoryName) ||
        RepositoryRecordExists(*application, m_repositoryName))
      throw ERepositoryBuildError("repository '" + m_repositoryName + "' exists or is not a name");
    if (m_backEnd == EBackEnd::kNative)
      MakeNativeDatabase(m_dataPath, "r_" + m_repositoryName, "logtableops=1;logbindata=1");
    created = application->CreateRepository(m_repositoryName, VSM::TRepositoryDefaults());
    auto* repository =
        dynamic_cast<VSM::CRepository*>(application->FindRepositoryByName(m_repositoryName));
    if (!created || repository == nullptr)
      throw ERepositoryBuildError("cannot create repository '" + m_repositoryName + "'");
    // A repository database that was there before (the native one made above) gets the
    // defaults the server gives a new database.
    {
      VDB::CIterator configs(repository->GetConfigTable(), 0);
      VDB::TReposConfigRecord config;
      if (!configs.GetFirst(config)) repository->CreateDefaults(VSM::TRepositoryDefaults());
    }
    EnsureFileTypes(*repository);

    build =
        std::make_unique<CBuild>(*application, *repository, clock, m_beforeCommit, m_afterSubmit,
                                 m_submitPath);
    build->AddUsers(script);
    // What the server is expected to have written.
    CHistoryModel model(m_repositoryName, repository->GetRevisionStoreOptions());
    try {
      build->Run(script);
      if (m_modelled) {
        model.SetServerUserIds(build->UserIds());
        model.Apply(script);
        model.StoreRevisions(KitDeltas());
      }
    } catch (const EBaseException&) {
      build->RemoveAddedUsers();
      throw;
    }
    build.reset();
    clock.SkipSleeps();
    application->OnStop();
    return model;
  } catch (const EBaseException&) {
    build.reset();
    // Take the repository away again: its record, then, once the application has closed
    // every database, the files the build made.
    if (created)
      application->DeleteRepository(FindRepositoryIdByName(*application, m_repositoryName),
                                    m_repositoryName);
    application->OnStop();
    application.reset();
    for (const std::filesystem::path& file : ListFolder(m_dataPath))
      if (before.count(file) == 0) RemoveQuietly(file);
    throw;
  }
}

}  // namespace KORVAN::Test
