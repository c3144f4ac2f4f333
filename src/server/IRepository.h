#pragma once
// IRepository: what the application's repository registry needs of an open repository. The
// repository class implements it; the registry creates repositories through a factory that the
// program installs (CApplication::SetRepositoryFactory).
//
// Lifecycle as the registry drives it: made from its record (no database) -> OpenDatabase ->
// Initialise (tables, revision stores, worker; the repository is open afterwards) ->
// CreateDefaults for a new repository. Deleting it closes its database; the registry takes it
// out of its maps before deleting it.

#include <cstdint>
#include <memory>
#include <string>

#include "vcm/CArray.h"

namespace KORVAN::VDB {
class CDatabase;
class CTransaction;
struct TRepositoryRecord;
}  // namespace KORVAN::VDB

namespace KORVAN::VSM {

// The values of a create-repository request that the default content is made from, in the
// request's order; the registry passes them on unchanged.
struct TRepositoryDefaults {
  // The first stream's name (stream mode) or the first project's (project mode); empty for none.
  std::string FirstStreamName;
  // The top-level stream folders to create (stream mode only); the first one created holds the
  // first stream.
  bool CreateDevelopment = false;
  bool CreateRelease = false;
  bool CreateTesting = false;
  // The repository's change reference format; empty for "<repository name>/$n".
  std::string ChangeRefFormat;
  // The repository-wide access list (folder permission record of stream 0, folder 0): users
  // and groups with the matching permission words.
  CArray<std::uint32_t> RepositoryUsers;
  CArray<std::uint32_t> RepositoryPermissions;
  // The second access list (stream 0, folder 0xFFFFFFFF).
  CArray<std::uint32_t> SecondUsers;
  CArray<std::uint32_t> SecondPermissions;
  // A first project instead of a first stream; the folder flags are then ignored.
  bool ProjectMode = false;
  std::uint32_t UserId = 0;  // the user recorded in the first project's history entry
};

class IRepository {
 public:
  virtual ~IRepository() = default;

  virtual std::uint32_t GetId() const = 0;
  virtual void SetId(std::uint32_t id) = 0;
  virtual std::string GetName() const = 0;
  // True when the database is open and its change table is open.
  virtual bool IsOpen() const = 0;
  // Chooses and opens the repository database; false when it cannot be opened.
  virtual bool OpenDatabase() = 0;
  // Like OpenDatabase for a new repository: the database is created when it does not exist.
  virtual bool CreateDatabase() { return OpenDatabase(); }
  // Opens tables and revision stores (in the transaction, or without one), upgrades, starts
  // the worker. May throw EBaseException.
  virtual bool Initialise(VDB::CTransaction* transaction) = 0;
  // Writes the default content of a new repository.
  virtual void CreateDefaults(const TRepositoryDefaults& defaults) = 0;
  // The open database, or null.
  virtual VDB::CDatabase* GetDatabase() const = 0;
  // Reloads the file-type cache from the repository's and the server's file-type tables.
  virtual void ReloadFileTypes() = 0;
};

}  // namespace KORVAN::VSM
