#pragma once
// The tables of the server database: users and groups, the repository list, the server's
// configuration record, custom actions, the event log, policy sets and scripts. The script table
// exists in every repository database as well, with the same schema.
//
// Each table class answers its constant lists (ServerTables.cpp); its Field and Index enums name
// the field numbers and the ordinary index numbers. Each record class holds one member per field,
// in field order. The group's catalogue entries: GetServerTableCatalogue (RecordCatalogue.h).

#include <cstdint>
#include <string>
#include <string_view>

#include "vdb/CTable.h"
#include "vdb/TRecordBase.h"

namespace KORVAN::VDB {

// "user": users and groups share the table. Stored with an auto-increment ID.
class CUserTable : public CTable {
 public:
  static constexpr const char* kName = "user";
  enum Field : std::int32_t {
    kFieldID,
    kFieldUserName,
    kFieldDescription,
    kFieldEMailAddress,
    kFieldNAccess,
    kFieldPwdHash,
    kFieldNTCredentials,
    kFieldCertCommonName,
    kFieldUserGroupMap,
    kFieldProperties,
    kFieldCount,
  };
  enum Index : std::int32_t { kIndexID, kIndexUserName, kIndexCount };

  using CTable::CTable;
  const TTableDescriptor& GetDescriptor() const override;
  const TFieldEntry* GetFields() const override;
  const TIndexEntry* GetIndexes() const override;
};

// A user or a group. PwdHash holds the logon code's password digest: it is a secret and is never
// logged, traced or printed.
//
// User properties: 1 (one byte) 1 when the account is disabled; 3 (one byte) 1 when the account
// may log on with a Unix password.
struct TUserRecord : TRecord<TUserRecord> {
  std::uint32_t ID = 0;
  std::string UserName;
  std::string Description;
  std::string EMailAddress;
  std::uint32_t nAccess = 0;  // bit 0x1 set: a group; clear: a user
  VCM::CByteBuffer PwdHash;
  std::string NTCredentials;
  std::string CertCommonName;
  CArray<std::uint32_t> UserGroupMap;
  VCM::CPropertyList Properties;

  TUserRecord() = default;
  // The ordinary copies carry every field except Description: a copy starts with an empty
  // Description and an assignment leaves the target's as it was. Callers of the user lists rely
  // on that; anything that must keep a user record whole (the record cache, write-backs) copies
  // it with CopyRecordFields / CloneRecordComplete instead.
  TUserRecord(const TUserRecord& other);
  TUserRecord& operator=(const TUserRecord& other);
  // A move hands the whole record over, Description included.
  TUserRecord(TUserRecord&& other) = default;
  TUserRecord& operator=(TUserRecord&& other) = default;

  // Property 1 (one byte) non-zero: the account may not log on.
  static constexpr std::uint16_t kPropDisabled = 1;
  bool IsDisabled() const;

  using TRecordBase::GetFieldAddress;
  void* GetFieldAddress(std::int32_t field) override;
};

// "repos": the list of repositories. Stored with an auto-increment ID.
class CRepositoryTable : public CTable {
 public:
  static constexpr const char* kName = "repos";
  enum Field : std::int32_t { kFieldID, kFieldName, kFieldOptions, kFieldACL, kFieldCount };
  enum Index : std::int32_t { kIndexID, kIndexName, kIndexCount };

  using CTable::CTable;
  const TTableDescriptor& GetDescriptor() const override;
  const TFieldEntry* GetFields() const override;
  const TIndexEntry* GetIndexes() const override;
};

// A repository. Name holds "<repository name>|<database name>", or the repository name alone.
struct TRepositoryRecord : TRecord<TRepositoryRecord> {
  std::uint32_t ID = 0;
  std::string Name;
  std::uint32_t Options = 0;
  CArray<std::uint32_t> ACL;

  // The part of Name before the first "|", or all of Name when it has none.
  std::string GetReposName() const;
  // Name = "<repository>|<database>", or the repository name alone for an empty database name.
  void SetReposName(std::string_view repository, std::string_view database);
  // The parts before and after the first "|"; without one, all of Name and an empty database.
  void SplitName(std::string& repository, std::string& database) const;

  using TRecordBase::GetFieldAddress;
  void* GetFieldAddress(std::int32_t field) override;
};

// "serverconfig": the one record of the server. The ID index allows duplicate keys.
class CServerConfigTable : public CTable {
 public:
  static constexpr const char* kName = "serverconfig";
  enum Field : std::int32_t { kFieldID, kFieldIdentity, kFieldProps, kFieldCount };
  enum Index : std::int32_t { kIndexID, kIndexCount };

  using CTable::CTable;
  const TTableDescriptor& GetDescriptor() const override;
  const TFieldEntry* GetFields() const override;
  const TIndexEntry* GetIndexes() const override;
};

// The server's record. Property 0 (16-bit) is the revision of the server's file-type list.
struct TServerConfigRecord : TRecord<TServerConfigRecord> {
  std::uint32_t ID = 0;
  VCM::TIdentity Identity;
  VCM::CPropertyList Props;

  // Stores property 0 as a 16-bit value, replacing an existing one.
  void SetUInt16Prop0(std::uint16_t value);

  using TRecordBase::GetFieldAddress;
  void* GetFieldAddress(std::int32_t field) override;
};

// "CustomAction". Stored with an auto-increment ID.
class CCustomActionTable : public CTable {
 public:
  static constexpr const char* kName = "CustomAction";
  enum Field : std::int32_t {
    kFieldID,
    kFieldIsAction,
    kFieldRepos,
    kFieldStream,
    kFieldName,
    kFieldProps,
    kFieldCount,
  };
  enum Index : std::int32_t { kIndexID, kIndexIsActionReposStream, kIndexCount };

  using CTable::CTable;
  const TTableDescriptor& GetDescriptor() const override;
  const TFieldEntry* GetFields() const override;
  const TIndexEntry* GetIndexes() const override;
};

// A custom action entry. Property 0 is a text sent to clients with the entry.
struct TCustomActionRecord : TRecord<TCustomActionRecord> {
  std::uint32_t ID = 0;
  std::uint8_t IsAction = 1;  // a new entry is an action
  std::uint32_t Repos = 0;
  std::uint32_t Stream = 0;
  std::string Name;
  VCM::CPropertyList Props;

  // Property 0 as text; empty when absent.
  std::string GetStringProp0() const;

  using TRecordBase::GetFieldAddress;
  void* GetFieldAddress(std::int32_t field) override;
};

// "event": one row per reported server event. Stored with an auto-increment ID.
class CEventTable : public CTable {
 public:
  static constexpr const char* kName = "event";
  enum Field : std::int32_t {
    kFieldID,
    kFieldMsgID,
    kFieldUser,
    kFieldRepos,
    kFieldClientID,
    kFieldTimestamp,
    kFieldParam1,
    kFieldParam2,
    kFieldParam3,
    kFieldParam4,
    kFieldCount,
  };
  enum Index : std::int32_t {
    kIndexID,
    kIndexCount,
    // The stored procedure that deletes every event (SQL back ends only).
    kProcedureDeleteEvents = kIndexCount,
  };

  using CTable::CTable;
  const TTableDescriptor& GetDescriptor() const override;
  const TFieldEntry* GetFields() const override;
  const TIndexEntry* GetIndexes() const override;
};

// An event: MsgID is the event's row of the server's event catalogue, Param1 to Param4 the
// texts for %1 to %4 of its text.
struct TEventRecord : TRecord<TEventRecord> {
  std::uint32_t ID = 0;
  std::uint32_t MsgID = 0;
  std::uint32_t User = 0;
  std::uint32_t Repos = 0;
  std::uint32_t ClientID = 0;
  wxDateTime Timestamp;
  std::string Param1;
  std::string Param2;
  std::string Param3;
  std::string Param4;

  using TRecordBase::GetFieldAddress;
  void* GetFieldAddress(std::int32_t field) override;
};

// "policyset". Stored with an auto-increment ID.
class CPolicySetTable : public CTable {
 public:
  static constexpr const char* kName = "policyset";
  enum Field : std::int32_t {
    kFieldID,
    kFieldRepos,
    kFieldStream,
    kFieldUser,
    kFieldPath,
    kFieldName,
    kFieldDescription,
    kFieldPrecedence,
    kFieldPolicySet,
    kFieldCount,
  };
  enum Index : std::int32_t { kIndexID, kIndexReposStreamUser, kIndexCount };

  using CTable::CTable;
  const TTableDescriptor& GetDescriptor() const override;
  const TFieldEntry* GetFields() const override;
  const TIndexEntry* GetIndexes() const override;
};

// A policy set: PolicySet holds the policy values keyed by policy id, one byte (0 or 1) for a
// flag policy and a text for a value policy. Repos 0 is the server level, Stream 0 the
// repository or server level.
struct TPolicySetRecord : TRecord<TPolicySetRecord> {
  std::uint32_t ID = 0;
  std::uint32_t Repos = 0;
  std::uint32_t Stream = 0;
  std::uint32_t User = 0;
  std::string Path;
  std::string Name;
  std::string Description;
  std::uint32_t Precedence = 0;
  VCM::CPropertyList PolicySet;

  using TRecordBase::GetFieldAddress;
  void* GetFieldAddress(std::int32_t field) override;
};

// "script", in the server database and in every repository database.
class CScriptTable : public CTable {
 public:
  static constexpr const char* kName = "script";
  enum Field : std::int32_t { kFieldScriptID, kFieldVersion, kFieldScript, kFieldCount };
  enum Index : std::int32_t { kIndexScriptID, kIndexCount };

  using CTable::CTable;
  const TTableDescriptor& GetDescriptor() const override;
  const TFieldEntry* GetFields() const override;
  const TIndexEntry* GetIndexes() const override;
};

struct TScriptRecord : TRecord<TScriptRecord> {
  std::uint16_t ScriptID = 0;
  std::uint16_t Version = 0;
  std::string Script;

  using TRecordBase::GetFieldAddress;
  void* GetFieldAddress(std::int32_t field) override;
};

// Replaces, in place, every character that is not an ASCII letter or digit and not "_" by "_",
// one "_" per UTF-16 unit of the character (a byte that is not valid UTF-8 counts as one). The
// result names the table-name prefix of a repository kept in a SQL Server database and compares
// repository names without regard to case, so it only ever holds [A-Za-z0-9_].
void SanitiseName(std::string& text);

}  // namespace KORVAN::VDB
