#pragma once
// CWireClient: a client of a running korvan-server over TCP, speaking the wire protocol as a
// client program does, for tests of the built server: the password logon, file types,
// repository creation, the repository view, stream creation, the submit and the content of file
// revisions.
//
// A client made with a TLS identity speaks TLS over the same port (the server tells the two apart
// by the first byte), as the Unix password logon and the certificate logon need.
//
// One object is one connection, and objects share nothing: two of them drive two connections
// at once, each from a thread of its own or both from one thread (a request never waits for
// the other connection's answers). Every wait is bounded (the time-out of the constructor);
// a wait that runs out, a connection the server ends and a refused request throw EWireError,
// so that a test fails instead of hanging.
//
// Frames as CFrameReader reads them; what arrives and is not yet asked for waits in arrival
// order, so that the frames of one target are always taken in the order they were sent.
//
// Requests used (integers big-endian; text = u16 byte count + UTF-8; path = u16 byte count +
// serialised path; the reply carries the code with bit 15 set):
//
//   TARGET        CODE  REQUEST                                      REPLY / MESSAGES
//   connection 0   7    hello (client 2016.1.0, no flags)            -
//                  9    text host, text user, u8 0                   1 {u8 0, bytes salt}
//                 10    bytes proof                                  10 policies, 11 repositories
//                 36    text host, text user, text password, u8 0    23 {u8 code}
//                 10    - (after 23 {4})                             2 {u8 code}
//                 29    -                                            {u8 0, u16 file types}
//                  5    text name, text first stream "", u8 0 ×3,    11 repositories, {u8 0}
//                       text "", u32 0, u32 0
//                  4    u32 id, text name                            {u8 0, u16 view} or {u8 1}
//   user list      1    the user record of a new user (u32 0, text   {u8 status, the record}
//                       name, "", "", u8 has password, text
//                       password, "", "", u16 0, u8 0, u8 unix)
//   file types     0    text type, description, filters, flags,      {u8 status}
//                       u16 0 (no properties)
//   view           0    -                                            {u8 0, u16 stream list}
//                 21    -                                            {u8 0, u16 submit target}
//                 72    u32 stream (tagged)                          {u8 0, u16 sync proxy}
//   stream list    0    -                                            0, 1 per stream, 2, {}
//                  1    u8 0, u32 0, u32 0, u32 0, text name,        {u8 result, u32 stream}
//                       text "", u32 0, u32 0, u8 0
//                 22    u32 stream, path, u8 0, u8 0                 {u8 0, u16 file list}; the
//                                                                    listing comes before it
//   file list      -    (the listing of the folder)                  0, 1, 2 per subfolder, 3 per
//                                                                    file, 4 (6: no stream)
//                  0    -                                            - (the list is free again)
//   submit         0    init (CSubmitState.h), the items, 10 commit, 11 finish
//   sync proxy     1    u32 tag, path, u32 revision, u32 file        1, 2 chunks, 3; or 4, 5, 6
//                  0    -                                            the proxy ends

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "platform/TlsSession.h"
#include "support/CFrameReader.h"
#include "vcm/CBuffer.h"
#include "vcm/CDataQueue.h"

namespace KORVAN::Test {

// A request the server refused, an answer that did not come in time, or the connection's end
// (the connection could not be made, or the server ended it).
class EWireError : public std::runtime_error {
 public:
  enum class Kind { kRefused, kTimeout, kEnded };
  explicit EWireError(const std::string& what, Kind kind = Kind::kRefused)
      : std::runtime_error(what), m_kind(kind) {}
  Kind GetKind() const { return m_kind; }

 private:
  Kind m_kind;
};

// One item of a submit. Paths use "/" between components.
struct TWireItem {
  enum class Kind { kAddFolder, kAddFile, kEditFile, kDeleteFile };
  Kind What = Kind::kAddFile;
  std::string Path;
  std::string NewPath;  // an edit that renames the file; empty for none
  std::string Content;  // add and edit
  std::string FileType;
};

// A file a folder listing names: its id, its name and the revision the stream's head holds
// (1 for a file inherited from a base stream).
struct TWireFolderFile {
  std::uint32_t Id = 0;
  std::string Name;
  std::uint32_t Revision = 0;
};

// What a committed submit answered.
struct TWireCommit {
  std::string ChangeReference;
  std::map<std::string, std::uint32_t> AddedFiles;  // path -> file id
};

// What a TLS client presents: the CA its server's certificate is checked by, and its own
// certificate and key (empty for none).
struct TWireTls {
  std::string CaPem;
  std::string CertificatePem;
  std::string KeyPem;
};

class CWireClient {
 public:
  static constexpr std::chrono::milliseconds kDefaultTimeout{30000};

  // Connects to the port of the IPv4 loopback address.
  explicit CWireClient(std::uint16_t port, std::chrono::milliseconds timeout = kDefaultTimeout);
  // The same over TLS: returns once the handshake is done.
  CWireClient(std::uint16_t port, const TWireTls& tls,
              std::chrono::milliseconds timeout = kDefaultTimeout);
  ~CWireClient();
  CWireClient(const CWireClient&) = delete;
  CWireClient& operator=(const CWireClient&) = delete;

  // ---- frames ----
  // Sends one request frame; `fields` is a message buffer whose header is left out.
  void Send(std::uint16_t target, std::uint16_t code, const VCM::CBuffer& fields,
            std::uint32_t tag = 0);
  // The first frame, in arrival order, that satisfies the condition; it is taken out, the
  // frames before it stay.
  TFrame Take(const std::function<bool(const TFrame&)>& wanted);
  // The reply to a request of the target (code with bit 15 set).
  TFrame TakeReply(std::uint16_t target, std::uint16_t code);

  // ---- session ----
  // The hello and the password logon. The repository list the server then sends is kept.
  void LogOn(const std::string& user, const std::string& password);
  // The hello and a password logon that may be refused: the code of message 1, then the code
  // of message 2 (-1 when message 1 refused).
  std::pair<int, int> TryLogOn(const std::string& user, const std::string& password);
  // The hello and the Unix password logon (message 36, then 10 when it answered 4): the code of
  // message 23, then that of message 2 (-1 when 23 refused).
  std::pair<int, int> UnixLogOn(const std::string& user, const std::string& password);
  // Creates a user through the user list target of the logon: with the password (none when
  // empty), allowed the Unix password logon or not. Throws when refused.
  void CreateUser(const std::string& name, const std::string& password, bool unixLogon);
  // The id of a repository of the last repository list; 0 when it holds none of the name.
  std::uint32_t GetRepositoryId(const std::string& name) const;
  // Adds a server-wide file type: type, description, file-name filters, handling flags.
  void CreateFileType(const std::string& type, const std::string& description,
                      const std::string& filters, const std::string& flags);
  // Creates a repository (message 5); its id.
  std::uint32_t CreateRepository(const std::string& name);
  // The view of a repository; nullopt when the server refuses it.
  std::optional<std::uint16_t> OpenView(std::uint32_t repositoryId, const std::string& name);

  // ---- a repository view ----
  // Creates a top-level stream with the default access lists; its id.
  std::uint32_t CreateStream(std::uint16_t view, const std::string& name);
  // The names and ids of the streams the view lists.
  std::map<std::string, std::uint32_t> ListStreams(std::uint16_t view);
  // The files the folder at the path of the stream holds now (none for a folder that is not
  // there), in the listing's order; throws when the server refuses the listing.
  std::vector<TWireFolderFile> ListFolder(std::uint16_t view, std::uint32_t stream,
                                          const std::string& path);
  // One submit of the items to the stream at the time (seconds since 1970 UTC); throws when the
  // server refuses it.
  TWireCommit Submit(std::uint16_t view, std::uint32_t stream, const std::string& description,
                     std::int64_t time, const std::vector<TWireItem>& items);
  // The start of that submit and its items, without the commit: an upload the server holds
  // open, as one cut off half-way. Throws when the server refuses the start.
  void SubmitWithoutCommit(std::uint16_t view, std::uint32_t stream,
                           const std::string& description, std::int64_t time,
                           const std::vector<TWireItem>& items);
  // A new submit target of the view.
  std::uint16_t OpenSubmit(std::uint16_t view);
  // Sends the start of a submit to the stream on the target, without waiting for its answer
  // (TakeReply(submit, 0) reads it).
  void SendSubmitStart(std::uint16_t submit, std::uint32_t stream, const std::string& description,
                       std::int64_t time);
  // The content of a revision of the file a path of the stream holds (its latest state);
  // nullopt when the server cannot serve it.
  std::optional<std::string> ReadRevision(std::uint16_t view, std::uint32_t stream,
                                          const std::string& path, std::uint32_t fileId,
                                          std::uint32_t revision);
  // How the server answered the last ReadRevision that got nothing: "unavailable", "not
  // readable" or "elsewhere" (the sync proxy's messages 4, 5 and 6); "" after content.
  const std::string& GetLastReadRefusal() const { return m_lastReadRefusal; }

 private:
  // Reads what the socket has within the time left; false at the end of the connection.
  bool Receive(std::chrono::steady_clock::time_point deadline);
  // Reads what the socket has into `bytes`; false at the end of the connection.
  bool ReceiveRaw(std::chrono::steady_clock::time_point deadline, std::vector<std::uint8_t>& bytes);
  void SendRaw(const std::vector<std::uint8_t>& bytes);
  void Connect(std::uint16_t port);
  void Hello();
  // The u16 target id of a reply {u8 0, u16 id}; throws on another status.
  static std::uint16_t TargetOf(const TFrame& reply, const char* what);
  void KeepRepositoryList(const TFrame& frame);
  // Starts a submit and sends its items; the submit target. `references` gets the path of
  // each added file by its client reference.
  std::uint16_t SendSubmit(std::uint16_t view, std::uint32_t stream,
                           const std::string& description, std::int64_t time,
                           const std::vector<TWireItem>& items,
                           std::map<std::uint32_t, std::string>& references);

  int m_socket = -1;
  std::chrono::milliseconds m_timeout;
  VCM::CDataQueue m_input;
  CFrameReader m_reader;
  std::deque<TFrame> m_frames;
  std::map<std::string, std::uint32_t> m_repositories;
  std::uint32_t m_nextTag = 1;
  // The user list target the last logon announced (message 8); 0 before.
  std::uint16_t m_userList = 0;
  std::unique_ptr<Platform::CTlsSession> m_tls;
  std::string m_lastReadRefusal;
};

}  // namespace KORVAN::Test
