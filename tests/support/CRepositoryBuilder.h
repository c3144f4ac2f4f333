#pragma once
// CRepositoryBuilder: makes a repository of a server's data folder from a build script
// (BuildScript.h) through the server itself, as clients would make it:
//   user    the server "user" row (an existing one of the name is reused) and an in-process
//           connection of that user, whose repository view records its client identity;
//   stream  stream creation (CStreamProxy::CreateStream) by the first user, at the time of the
//           latest change (the first change's for streams made before any); missing stream
//           folders of the path are created first;
//   change  one submit (CSubmitSequence: Begin, the item operations, Commit, Finish) of the
//           user's connection, with the script's time as the change's and the revisions' time.
//           add, edit, rename, delete, folder and rmfolder are the file add, the file edit (the
//           rename with the current content when it gives none; an add of a name this stream
//           deleted is an edit that reinstates it), the file delete, the folder add and the
//           folder delete; folders missing on the path of an add, a rename's destination or a
//           folder are added first, each with its own item. With ESubmitPath::kProtocol the
//           same operations go as a client's requests to a submit target (init, the items in
//           uploads of 16384 bytes, commit, finish); the change written is the same.
// A line the server refuses stops the build with an EBuildScriptError for that line, naming the
// event the server reported; its change is not committed. Any failure then takes the whole
// repository away again: its record, every file the build made in the data folder (a server
// database made for it too) and the server users it added; files that were there before are
// kept.
//
// The repository is given the two file types the history model's contents take (text and
// binary, CHistoryModel::GetFileTypes) before the first change, as an administrator would.
// Build answers the history model of the script (CHistoryModel.h): the records the server is
// expected to have written, with the ids it hands out.

#include <filesystem>
#include <functional>
#include <string>

#include "support/BuildScript.h"
#include "support/CHistoryModel.h"

namespace KORVAN::Test {

// A step of the build that failed outside the script (database, files); the message says which.
class ERepositoryBuildError : public EBaseException {
 public:
  explicit ERepositoryBuildError(std::string message) : m_message(std::move(message)) {}
  std::string GetMessageText() const override { return m_message; }

 private:
  std::string m_message;
};

class CRepositoryBuilder {
 public:
  // Where the databases are kept: SQLite files, or the native engine's (a data folder without a
  // server database gets a native one, and the server then keeps its repositories native too;
  // logs beside the data, as the server keeps them).
  enum class EBackEnd { kSQLite, kNative };
  // How a change is carried out: straight through the submit sequence, or as a client does it,
  // through the repository view's request for a submit target and that target's requests (the
  // request bytes a client sends) on the user's in-process connection.
  enum class ESubmitPath { kDirect, kProtocol };

  // The server's data folder (the server database and repository databases live there) and
  // the new repository's name.
  CRepositoryBuilder(std::filesystem::path dataPath, std::string repositoryName,
                     EBackEnd backEnd = EBackEnd::kSQLite);

  // Builds the repository; throws EBuildScriptError for a bad or refused script line and
  // ERepositoryBuildError for anything else. Returns the model of what was written.
  CHistoryModel Build(const TBuildScript& script);

  // The delta kit of the revision stores, as the model uses it.
  static DeltaMaker KitDeltas();

  // Called right before the repository's last transaction (the last command's) commits; a
  // test stops the build there.
  void SetBeforeCommit(std::function<void()> action) { m_beforeCommit = std::move(action); }
  // Called after each change's submit has committed and finished: the change is stored.
  void SetAfterChange(std::function<void()> action) { m_afterChange = std::move(action); }
  void SetSubmitPath(ESubmitPath path) { m_submitPath = path; }
  // Off: Build works out no model of what the server wrote (the expected records, and the
  // stored form of every revision, which takes about as long as the build itself) and answers
  // an empty one; a timing of the build then measures the server's work alone.
  void SetModelled(bool modelled) { m_modelled = modelled; }

 private:
  std::filesystem::path m_dataPath;
  std::string m_repositoryName;
  EBackEnd m_backEnd;
  ESubmitPath m_submitPath = ESubmitPath::kDirect;
  bool m_modelled = true;
  std::function<void()> m_beforeCommit;
  std::function<void()> m_afterChange;
};

}  // namespace KORVAN::Test
