#pragma once
// CRepositoryBuilder: makes a repository of a server's data folder from a build script
// (BuildScript.h), with the records the history model works out (CHistoryModel.h).
//
// Order of work, so that a script that fails leaves no repository behind:
//   1. the script is read and carried out in memory; any bad line stops here, before the data
//      folder is touched;
//   2. the server database is opened (made when missing) and the repository is created empty;
//      the script's users are added to the server's "user" table (users that exist by name
//      are reused), in one server transaction;
//   3. every record and every revision's stored data is written in one repository
//      transaction, the repository's committed first, then the server's.
// A failure in step 2 or 3 aborts both transactions, deletes the repository's record and
// removes every file the build made in the data folder (a server database made for it too);
// files that were there before are kept.
//
// Records are written through the record tables and the revision data through the repository's
// revision write path (CRepository::CreateRevisionWriteStream); the ids the model handed out
// must be the ones the empty repository's tables give, which is checked.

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

  // The server's data folder (the server database and repository databases live there) and
  // the new repository's name.
  CRepositoryBuilder(std::filesystem::path dataPath, std::string repositoryName,
                     EBackEnd backEnd = EBackEnd::kSQLite);

  // Builds the repository; throws EBuildScriptError for a bad script line and
  // ERepositoryBuildError for anything else. Returns the model of what was written.
  CHistoryModel Build(const TBuildScript& script);

  // The delta kit of the revision stores, as the model uses it.
  static DeltaMaker KitDeltas();

  // Called right before the repository's transaction commits (a test stops the build there).
  void SetBeforeCommit(std::function<void()> action) { m_beforeCommit = std::move(action); }

 private:
  std::filesystem::path m_dataPath;
  std::string m_repositoryName;
  EBackEnd m_backEnd;
  std::function<void()> m_beforeCommit;
};

}  // namespace KORVAN::Test
