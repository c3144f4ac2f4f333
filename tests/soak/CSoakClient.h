#pragma once
// CSoakClient: one client of the soak, run on a thread of its own. It owns a folder in a stream
// of its own and a folder in the stream all clients share, and until the load ends it draws
// from its random source, seeded per client, one operation after another:
//
//   submit   a change of one to three items to one of its folders (CSoakFolder)
//   read     a revision of one of its files, checked against the model: the head, an older
//            revision, the revision past the head (nothing), a name the file left (nothing)
//   listing  the listing of one of its folders against the model (names, ids, revisions)
//   logon    now and then a new connection (logon and the repository's view)
//
// A request that fails is handed to CSoakServer's rules: an answer lost to a stop or a kill
// leaves a submit pending, and the next connection resolves it from the folder's listing
// (wholly there, and its files read back, or wholly absent) before anything else. Whatever
// does not match the model is a failure; a folder whose state is no longer known (a half
// change) is left alone from then on.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <string>

#include "soak/CSoakFolder.h"
#include "soak/CSoakLog.h"
#include "soak/CSoakServer.h"
#include "support/CWireClient.h"

namespace KORVAN::Test {

// What every client logs on with and finds: the user, the repository and the shared stream.
struct TSoakSetup {
  std::string User;
  std::string Password;
  std::string Repository;
  std::uint32_t RepositoryId = 0;
  std::uint32_t SharedStream = 0;
};

class CSoakClient {
 public:
  CSoakClient(int index, const TSoakSetup& setup, std::uint32_t ownStream, CSoakServer& server,
              CSoakLog& log, std::uint64_t seed, std::chrono::milliseconds pause,
              std::chrono::seconds stallBound);

  static std::string FolderName(int index) { return "c" + std::to_string(index); }
  CSoakFolder& GetOwnFolder() { return m_own.Folder; }
  CSoakFolder& GetSharedFolder() { return m_shared.Folder; }

  // The operations, until the server says the load ends.
  void Run();
  // After the load: resolves what is pending, then checks both folders' listings and every
  // file's head against the model; false when it could not (a failure is logged).
  bool Verify();

 private:
  struct TTarget {
    TTarget(std::string folder, std::uint64_t seed, std::uint32_t stream, std::string name)
        : Folder(std::move(folder), seed), Stream(stream), Name(std::move(name)) {}
    CSoakFolder Folder;
    std::uint32_t Stream;
    std::string Name;  // "own" or "shared", in descriptions and failures
    std::optional<TSoakPending> Pending;
    bool Broken = false;
    std::uint32_t Changes = 0;
    // The last change applied to the model, how its answer came and when, for failures.
    std::string LastChange = "none";
    const char* LastChangeHow = "";
    std::chrono::steady_clock::time_point LastChangeAt;
  };

  // Connects, logs on and opens the view when there is no connection; false when the server
  // is not there yet (or the load ends meanwhile).
  bool Connect();
  void Resolve(TTarget& target);
  void Operate();
  void Submit(TTarget& target);
  void Read(TTarget& target);
  void List(TTarget& target);
  void Applied(TTarget& target, TSoakPending change,
               const std::map<std::string, std::uint32_t>& addedIds, const char* how);
  // Reads the head of every file and checks it.
  void ReadBack(TTarget& target, const char* why, const std::map<std::string, TSoakFile>& files);
  // Reads a revision and compares it with what the model expects (nullopt: nothing); `why`
  // names the kind of read in a failure.
  void Check(TTarget& target, const char* why, const std::string& name, std::uint32_t id,
             std::uint32_t revision, const std::optional<std::string>& expected);
  // A failed request: the connection goes, and the failure is sorted out (see the header).
  void Failed(const EWireError& error, const std::string& what);
  std::string Where(const TTarget& target) const;
  // Which change the model applied last to the folder, how its answer came and how long ago.
  std::string LastChange(const TTarget& target) const;

  const int m_index;
  const TSoakSetup m_setup;
  CSoakServer& m_server;
  CSoakLog& m_log;
  const std::chrono::milliseconds m_pause;
  const std::chrono::seconds m_stallBound;
  std::mt19937_64 m_random;
  TTarget m_own;
  TTarget m_shared;

  std::unique_ptr<CWireClient> m_wire;
  std::uint16_t m_view = 0;
  std::uint64_t m_epoch = 0;
};

}  // namespace KORVAN::Test
