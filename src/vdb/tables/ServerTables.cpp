#include "vdb/tables/ServerTables.h"

#include <optional>
#include <utility>

#include "vcm/Utf8.h"
#include "vdb/tables/RecordCatalogue.h"

namespace KORVAN::VDB {

// ---- user ----------------------------------------------------------------------------------

namespace {

constexpr TTableDescriptor kUserDescriptor{CUserTable::kName, true, false};

// 0x200000 and 0x400000 are stored and dumped as they are; nothing here reads them.
constexpr TFieldEntry kUserFields[] = {
    {"ID", FieldType::UInt32, 0},
    {"UserName", FieldType::String1, 0x200000},
    {"Description", FieldType::String1, 0},
    {"EMailAddress", FieldType::String1, 0},
    {"nAccess", FieldType::UInt32, 0},
    {"PwdHash", FieldType::Binary, 0},
    {"NTCredentials", FieldType::String1, 0x400000},
    {"CertCommonName", FieldType::String1, 0},
    {"UserGroupMap", FieldType::UInt32Array, 0},
    {"Properties", FieldType::Properties, 0},
    {nullptr, FieldType::Bool, 0},
};
static_assert(CountFields(kUserFields) == CUserTable::kFieldCount);

constexpr TIndexEntry kUserIndexes[] = {
    {0, 1, {CUserTable::kFieldID}, nullptr, nullptr, nullptr},
    {0, 1, {CUserTable::kFieldUserName}, nullptr, nullptr, nullptr},
    {0, 0, {}, nullptr, nullptr, nullptr},
};
static_assert(CountOrdinaryIndexes(kUserIndexes) == CUserTable::kIndexCount);

}  // namespace

const TTableDescriptor& CUserTable::GetDescriptor() const { return kUserDescriptor; }
const TFieldEntry* CUserTable::GetFields() const { return kUserFields; }
const TIndexEntry* CUserTable::GetIndexes() const { return kUserIndexes; }

// Description is left out on purpose (see the header).
TUserRecord::TUserRecord(const TUserRecord& other)
    : TRecord<TUserRecord>(other),
      ID(other.ID),
      UserName(other.UserName),
      EMailAddress(other.EMailAddress),
      nAccess(other.nAccess),
      PwdHash(other.PwdHash),
      NTCredentials(other.NTCredentials),
      CertCommonName(other.CertCommonName),
      UserGroupMap(other.UserGroupMap),
      Properties(other.Properties) {}

TUserRecord& TUserRecord::operator=(const TUserRecord& other) {
  if (this == &other) return *this;
  ID = other.ID;
  UserName = other.UserName;
  EMailAddress = other.EMailAddress;
  nAccess = other.nAccess;
  PwdHash = other.PwdHash;
  NTCredentials = other.NTCredentials;
  CertCommonName = other.CertCommonName;
  UserGroupMap = other.UserGroupMap;
  Properties = other.Properties;
  return *this;
}

void* TUserRecord::GetFieldAddress(std::int32_t field) {
  switch (field) {
    case CUserTable::kFieldID: return &ID;
    case CUserTable::kFieldUserName: return &UserName;
    case CUserTable::kFieldDescription: return &Description;
    case CUserTable::kFieldEMailAddress: return &EMailAddress;
    case CUserTable::kFieldNAccess: return &nAccess;
    case CUserTable::kFieldPwdHash: return &PwdHash;
    case CUserTable::kFieldNTCredentials: return &NTCredentials;
    case CUserTable::kFieldCertCommonName: return &CertCommonName;
    case CUserTable::kFieldUserGroupMap: return &UserGroupMap;
    case CUserTable::kFieldProperties: return &Properties;
    default: return nullptr;
  }
}

// ---- repos ---------------------------------------------------------------------------------

namespace {

constexpr TTableDescriptor kRepositoryDescriptor{CRepositoryTable::kName, true, false};

constexpr TFieldEntry kRepositoryFields[] = {
    {"ID", FieldType::UInt32, 0},
    {"Name", FieldType::String1, 0},
    {"Options", FieldType::UInt32, 0},
    {"ACL", FieldType::UInt32Array, 0},
    {nullptr, FieldType::Bool, 0},
};
static_assert(CountFields(kRepositoryFields) == CRepositoryTable::kFieldCount);

constexpr TIndexEntry kRepositoryIndexes[] = {
    {0, 1, {CRepositoryTable::kFieldID}, nullptr, nullptr, nullptr},
    {0, 1, {CRepositoryTable::kFieldName}, nullptr, nullptr, nullptr},
    {0, 0, {}, nullptr, nullptr, nullptr},
};
static_assert(CountOrdinaryIndexes(kRepositoryIndexes) == CRepositoryTable::kIndexCount);

// Separates the repository name from the database name in a repository record's Name.
constexpr char kReposNameSeparator = '|';

}  // namespace

const TTableDescriptor& CRepositoryTable::GetDescriptor() const { return kRepositoryDescriptor; }
const TFieldEntry* CRepositoryTable::GetFields() const { return kRepositoryFields; }
const TIndexEntry* CRepositoryTable::GetIndexes() const { return kRepositoryIndexes; }

std::string TRepositoryRecord::GetReposName() const {
  return Name.substr(0, Name.find(kReposNameSeparator));
}

void TRepositoryRecord::SetReposName(std::string_view repository, std::string_view database) {
  Name.assign(repository);
  if (database.empty()) return;
  Name.push_back(kReposNameSeparator);
  Name.append(database);
}

void TRepositoryRecord::SplitName(std::string& repository, std::string& database) const {
  const std::size_t separator = Name.find(kReposNameSeparator);
  if (separator == std::string::npos) {
    repository = Name;
    database.clear();
    return;
  }
  repository = Name.substr(0, separator);
  database = Name.substr(separator + 1);
}

void* TRepositoryRecord::GetFieldAddress(std::int32_t field) {
  switch (field) {
    case CRepositoryTable::kFieldID: return &ID;
    case CRepositoryTable::kFieldName: return &Name;
    case CRepositoryTable::kFieldOptions: return &Options;
    case CRepositoryTable::kFieldACL: return &ACL;
    default: return nullptr;
  }
}

// ---- serverconfig --------------------------------------------------------------------------

namespace {

constexpr TTableDescriptor kServerConfigDescriptor{CServerConfigTable::kName, true, false};

constexpr TFieldEntry kServerConfigFields[] = {
    {"ID", FieldType::UInt32, 0},
    {"Identity", FieldType::Identity, 0},
    {"Props", FieldType::Properties, 0},
    {nullptr, FieldType::Bool, 0},
};
static_assert(CountFields(kServerConfigFields) == CServerConfigTable::kFieldCount);

constexpr TIndexEntry kServerConfigIndexes[] = {
    {1, 1, {CServerConfigTable::kFieldID}, nullptr, nullptr, nullptr},
    {0, 0, {}, nullptr, nullptr, nullptr},
};
static_assert(CountOrdinaryIndexes(kServerConfigIndexes) == CServerConfigTable::kIndexCount);

}  // namespace

const TTableDescriptor& CServerConfigTable::GetDescriptor() const {
  return kServerConfigDescriptor;
}
const TFieldEntry* CServerConfigTable::GetFields() const { return kServerConfigFields; }
const TIndexEntry* CServerConfigTable::GetIndexes() const { return kServerConfigIndexes; }

void TServerConfigRecord::SetUInt16Prop0(std::uint16_t value) { Props.SetUInt16Prop0(value); }

void* TServerConfigRecord::GetFieldAddress(std::int32_t field) {
  switch (field) {
    case CServerConfigTable::kFieldID: return &ID;
    case CServerConfigTable::kFieldIdentity: return &Identity;
    case CServerConfigTable::kFieldProps: return &Props;
    default: return nullptr;
  }
}

// ---- CustomAction --------------------------------------------------------------------------

namespace {

constexpr TTableDescriptor kCustomActionDescriptor{CCustomActionTable::kName, true, false};

constexpr TFieldEntry kCustomActionFields[] = {
    {"ID", FieldType::UInt32, 0},
    {"IsAction", FieldType::UInt8, 0},
    {"Repos", FieldType::UInt32, 0},
    {"Stream", FieldType::UInt32, 0},
    {"Name", FieldType::String1, 0},
    {"Props", FieldType::Properties, 0},
    {nullptr, FieldType::Bool, 0},
};
static_assert(CountFields(kCustomActionFields) == CCustomActionTable::kFieldCount);

constexpr TIndexEntry kCustomActionIndexes[] = {
    {0, 1, {CCustomActionTable::kFieldID}, nullptr, nullptr, nullptr},
    {1, 3,
     {CCustomActionTable::kFieldIsAction, CCustomActionTable::kFieldRepos,
      CCustomActionTable::kFieldStream},
     nullptr, nullptr, nullptr},
    {0, 0, {}, nullptr, nullptr, nullptr},
};
static_assert(CountOrdinaryIndexes(kCustomActionIndexes) == CCustomActionTable::kIndexCount);

}  // namespace

const TTableDescriptor& CCustomActionTable::GetDescriptor() const {
  return kCustomActionDescriptor;
}
const TFieldEntry* CCustomActionTable::GetFields() const { return kCustomActionFields; }
const TIndexEntry* CCustomActionTable::GetIndexes() const { return kCustomActionIndexes; }

std::string TCustomActionRecord::GetStringProp0() const {
  std::string text;
  Props.GetString(0, text);
  return text;
}

void* TCustomActionRecord::GetFieldAddress(std::int32_t field) {
  switch (field) {
    case CCustomActionTable::kFieldID: return &ID;
    case CCustomActionTable::kFieldIsAction: return &IsAction;
    case CCustomActionTable::kFieldRepos: return &Repos;
    case CCustomActionTable::kFieldStream: return &Stream;
    case CCustomActionTable::kFieldName: return &Name;
    case CCustomActionTable::kFieldProps: return &Props;
    default: return nullptr;
  }
}

// ---- event ---------------------------------------------------------------------------------

namespace {

constexpr TTableDescriptor kEventDescriptor{CEventTable::kName, true, false};

constexpr TFieldEntry kEventFields[] = {
    {"ID", FieldType::UInt32, 0},
    {"MsgID", FieldType::UInt32, 0},
    {"User", FieldType::UInt32, 0},
    {"Repos", FieldType::UInt32, 0},
    {"ClientID", FieldType::UInt32, 0},
    {"Timestamp", FieldType::Timestamp, 0},
    {"Param1", FieldType::String2, 0},
    {"Param2", FieldType::String2, 0},
    {"Param3", FieldType::String2, 0},
    {"Param4", FieldType::String2, 0},
    {nullptr, FieldType::Bool, 0},
};
static_assert(CountFields(kEventFields) == CEventTable::kFieldCount);

// The procedure deletes every event and yields the (now empty) table. SQLite runs the same text.
constexpr TIndexEntry kEventIndexes[] = {
    {0, 1, {CEventTable::kFieldID}, nullptr, nullptr, nullptr},
    {0, 0, {}, "_delevents", "DELETE FROM @prefixevent;SELECT * FROM @prefixevent;", nullptr},
    {0, 0, {}, nullptr, nullptr, nullptr},
};
static_assert(CountOrdinaryIndexes(kEventIndexes) == CEventTable::kIndexCount);
static_assert(IsStoredProcedureIndex(kEventIndexes[CEventTable::kProcedureDeleteEvents]));

}  // namespace

const TTableDescriptor& CEventTable::GetDescriptor() const { return kEventDescriptor; }
const TFieldEntry* CEventTable::GetFields() const { return kEventFields; }
const TIndexEntry* CEventTable::GetIndexes() const { return kEventIndexes; }

void* TEventRecord::GetFieldAddress(std::int32_t field) {
  switch (field) {
    case CEventTable::kFieldID: return &ID;
    case CEventTable::kFieldMsgID: return &MsgID;
    case CEventTable::kFieldUser: return &User;
    case CEventTable::kFieldRepos: return &Repos;
    case CEventTable::kFieldClientID: return &ClientID;
    case CEventTable::kFieldTimestamp: return &Timestamp;
    case CEventTable::kFieldParam1: return &Param1;
    case CEventTable::kFieldParam2: return &Param2;
    case CEventTable::kFieldParam3: return &Param3;
    case CEventTable::kFieldParam4: return &Param4;
    default: return nullptr;
  }
}

// ---- policyset -----------------------------------------------------------------------------

namespace {

constexpr TTableDescriptor kPolicySetDescriptor{CPolicySetTable::kName, true, false};

constexpr TFieldEntry kPolicySetFields[] = {
    {"ID", FieldType::UInt32, 0},
    {"Repos", FieldType::UInt32, 0},
    {"Stream", FieldType::UInt32, 0},
    {"User", FieldType::UInt32, 0},
    {"Path", FieldType::String1, 0},
    {"Name", FieldType::String2, 0},
    {"Description", FieldType::String2, 0},
    {"Precedence", FieldType::UInt32, 0},
    {"PolicySet", FieldType::Properties, 0},
    {nullptr, FieldType::Bool, 0},
};
static_assert(CountFields(kPolicySetFields) == CPolicySetTable::kFieldCount);

constexpr TIndexEntry kPolicySetIndexes[] = {
    {0, 1, {CPolicySetTable::kFieldID}, nullptr, nullptr, nullptr},
    {0, 3,
     {CPolicySetTable::kFieldRepos, CPolicySetTable::kFieldStream, CPolicySetTable::kFieldUser},
     nullptr, nullptr, nullptr},
    {0, 0, {}, nullptr, nullptr, nullptr},
};
static_assert(CountOrdinaryIndexes(kPolicySetIndexes) == CPolicySetTable::kIndexCount);

}  // namespace

const TTableDescriptor& CPolicySetTable::GetDescriptor() const { return kPolicySetDescriptor; }
const TFieldEntry* CPolicySetTable::GetFields() const { return kPolicySetFields; }
const TIndexEntry* CPolicySetTable::GetIndexes() const { return kPolicySetIndexes; }

void* TPolicySetRecord::GetFieldAddress(std::int32_t field) {
  switch (field) {
    case CPolicySetTable::kFieldID: return &ID;
    case CPolicySetTable::kFieldRepos: return &Repos;
    case CPolicySetTable::kFieldStream: return &Stream;
    case CPolicySetTable::kFieldUser: return &User;
    case CPolicySetTable::kFieldPath: return &Path;
    case CPolicySetTable::kFieldName: return &Name;
    case CPolicySetTable::kFieldDescription: return &Description;
    case CPolicySetTable::kFieldPrecedence: return &Precedence;
    case CPolicySetTable::kFieldPolicySet: return &PolicySet;
    default: return nullptr;
  }
}

// ---- script --------------------------------------------------------------------------------

namespace {

constexpr TTableDescriptor kScriptDescriptor{CScriptTable::kName, false, false};

constexpr TFieldEntry kScriptFields[] = {
    {"ScriptID", FieldType::UInt16, 0},
    {"Version", FieldType::UInt16, 0},
    {"Script", FieldType::String4, 0},
    {nullptr, FieldType::Bool, 0},
};
static_assert(CountFields(kScriptFields) == CScriptTable::kFieldCount);

constexpr TIndexEntry kScriptIndexes[] = {
    {0, 1, {CScriptTable::kFieldScriptID}, nullptr, nullptr, nullptr},
    {0, 0, {}, nullptr, nullptr, nullptr},
};
static_assert(CountOrdinaryIndexes(kScriptIndexes) == CScriptTable::kIndexCount);

}  // namespace

const TTableDescriptor& CScriptTable::GetDescriptor() const { return kScriptDescriptor; }
const TFieldEntry* CScriptTable::GetFields() const { return kScriptFields; }
const TIndexEntry* CScriptTable::GetIndexes() const { return kScriptIndexes; }

void* TScriptRecord::GetFieldAddress(std::int32_t field) {
  switch (field) {
    case CScriptTable::kFieldScriptID: return &ScriptID;
    case CScriptTable::kFieldVersion: return &Version;
    case CScriptTable::kFieldScript: return &Script;
    default: return nullptr;
  }
}

// ---- catalogue and helpers -----------------------------------------------------------------

namespace {

constexpr TCatalogueEntry kServerCatalogue[] = {
    {CUserTable::kName, "CUserTable", "TUserRecord", CatalogueDatabase::Server,
     &MakeCatalogueTable<CUserTable>, &MakeCatalogueRecord<TUserRecord>},
    {CRepositoryTable::kName, "CRepositoryTable", "TRepositoryRecord", CatalogueDatabase::Server,
     &MakeCatalogueTable<CRepositoryTable>, &MakeCatalogueRecord<TRepositoryRecord>},
    {CServerConfigTable::kName, "CServerConfigTable", "TServerConfigRecord",
     CatalogueDatabase::Server,
     &MakeCatalogueTable<CServerConfigTable>, &MakeCatalogueRecord<TServerConfigRecord>},
    {CCustomActionTable::kName, "CCustomActionTable", "TCustomActionRecord",
     CatalogueDatabase::Server,
     &MakeCatalogueTable<CCustomActionTable>, &MakeCatalogueRecord<TCustomActionRecord>},
    {CEventTable::kName, "CEventTable", "TEventRecord", CatalogueDatabase::Server,
     &MakeCatalogueTable<CEventTable>, &MakeCatalogueRecord<TEventRecord>},
    {CPolicySetTable::kName, "CPolicySetTable", "TPolicySetRecord", CatalogueDatabase::Server,
     &MakeCatalogueTable<CPolicySetTable>, &MakeCatalogueRecord<TPolicySetRecord>},
    {CScriptTable::kName, "CScriptTable", "TScriptRecord", CatalogueDatabase::Both,
     &MakeCatalogueTable<CScriptTable>, &MakeCatalogueRecord<TScriptRecord>},
};

constexpr bool IsAsciiLetterOrDigit(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

}  // namespace

std::span<const TCatalogueEntry> GetServerTableCatalogue() { return kServerCatalogue; }

void SanitiseName(std::string& text) {
  std::string result;
  result.reserve(text.size());
  const char* p = text.data();
  const char* const end = p + text.size();
  while (p < end) {
    const char c = *p;
    if (static_cast<unsigned char>(c) < 0x80) {
      result.push_back(IsAsciiLetterOrDigit(c) || c == '_' ? c : '_');
      ++p;
      continue;
    }
    // A character outside ASCII: one "_" per UTF-16 unit it takes (DecodeUtf8 moves p past it).
    const std::optional<char32_t> codePoint = VCM::DecodeUtf8(p, end);
    if (!codePoint) {
      result.push_back('_');
      ++p;
      continue;
    }
    result.append(*codePoint > 0xFFFF ? 2 : 1, '_');
  }
  text = std::move(result);
}

}  // namespace KORVAN::VDB
