/*
 * Defines the schema of the server-side tables and the small helpers of their records. Each
 * section follows one pattern: a descriptor, a field list, an index list closed by kIndexListEnd,
 * compile-time checks against the table's enums, and accessors that hand out these constants.
 * Records are reached by field number through GetFieldAddress, which uses the same field list as
 * the table. The catalogue near the end pairs the tables with factories and feeds the program-wide
 * list. The remaining code packs and unpacks repository names and reduces text to plain ASCII
 * names.
 */
#include "vdb/tables/ServerTables.h"

#include <optional>
#include <utility>

#include "vcm/Utf8.h"
#include "vdb/CStoredQuery.h"
#include "vdb/SchemaEntries.h"
#include "vdb/tables/RecordCatalogue.h"

namespace KORVAN::VDB {

// ---- user ----------------------------------------------------------------------------------

namespace {

constexpr TTableDescriptor kUserDescriptor{CUserTable::kName, true, false};

// 0x200000 and 0x400000 are stored and dumped as they are; nothing here reads them.
constexpr auto kUserFields = MakeFieldList<TUserRecord>(
    Field<&TUserRecord::ID>(CUserTable::kFieldID, "ID", FieldType::UInt32),
    Field<&TUserRecord::UserName>(CUserTable::kFieldUserName, "UserName", FieldType::String1,
                                  0x200000),
    Field<&TUserRecord::Description>(CUserTable::kFieldDescription, "Description",
                                     FieldType::String1),
    Field<&TUserRecord::EMailAddress>(CUserTable::kFieldEMailAddress, "EMailAddress",
                                      FieldType::String1),
    Field<&TUserRecord::nAccess>(CUserTable::kFieldNAccess, "nAccess", FieldType::UInt32),
    Field<&TUserRecord::PwdHash>(CUserTable::kFieldPwdHash, "PwdHash", FieldType::Binary),
    Field<&TUserRecord::NTCredentials>(CUserTable::kFieldNTCredentials, "NTCredentials",
                                       FieldType::String1, 0x400000),
    Field<&TUserRecord::CertCommonName>(CUserTable::kFieldCertCommonName, "CertCommonName",
                                        FieldType::String1),
    Field<&TUserRecord::UserGroupMap>(CUserTable::kFieldUserGroupMap, "UserGroupMap",
                                      FieldType::UInt32Array),
    Field<&TUserRecord::Properties>(CUserTable::kFieldProperties, "Properties",
                                    FieldType::Properties));
// A field added to the enum but not to the list, or the reverse, fails here at compile time. The
// check compares counts only, so the order of entries still needs care.
static_assert(kUserFields.kCount == CUserTable::kFieldCount);

// An entry's position serves as its index number, so entries must stand in the order of the
// table's index enum. Swapping two of them would pass the count check below.
constexpr TIndexEntry kUserIndexes[] = {
    {0, 1, {CUserTable::kFieldID}, nullptr, nullptr, nullptr},
    {0, 1, {CUserTable::kFieldUserName}, nullptr, nullptr, nullptr},
    kIndexListEnd,
};
static_assert(CountOrdinaryIndexes(kUserIndexes) == CUserTable::kIndexCount);

}  // namespace

const TTableDescriptor& CUserTable::GetDescriptor() const { return kUserDescriptor; }
const TFieldEntry* CUserTable::GetFields() const { return kUserFields.GetEntries(); }
// The bare pointer carries no length, so kIndexListEnd has to stay the last entry for a reader of
// the list to know where to stop.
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

// Copies the same members as the copy constructor, so the target keeps the Description it already
// had, whereas a newly constructed copy starts with a default one. The base class part is not
// assigned. Both lists are written by hand: a new member that should be copied must be added to
// each.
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

// The flag is read as a single byte. If the property cannot be read, the user counts as not
// disabled; any value other than 0 counts as disabled.
bool TUserRecord::IsDisabled() const {
  std::uint8_t flag = 0;
  return Properties.GetProperty(kPropDisabled, &flag, sizeof flag) && flag != 0;
}

// Gives access to Description as well, although copying leaves it out, so code that walks the
// fields by number still reaches it.
void* TUserRecord::GetFieldAddress(std::int32_t field) {
  return kUserFields.GetAddress(*this, field);
}

// ---- repos ---------------------------------------------------------------------------------

namespace {

constexpr TTableDescriptor kRepositoryDescriptor{CRepositoryTable::kName, true, false};

// Name holds one string but may carry two parts, the repository and its database. Code that reads
// the field directly gets both; GetReposName and SplitName take them apart.
constexpr auto kRepositoryFields = MakeFieldList<TRepositoryRecord>(
    Field<&TRepositoryRecord::ID>(CRepositoryTable::kFieldID, "ID", FieldType::UInt32),
    Field<&TRepositoryRecord::Name>(CRepositoryTable::kFieldName, "Name", FieldType::String1),
    Field<&TRepositoryRecord::Options>(CRepositoryTable::kFieldOptions, "Options",
                                       FieldType::UInt32),
    Field<&TRepositoryRecord::ACL>(CRepositoryTable::kFieldACL, "ACL", FieldType::UInt32Array));
static_assert(kRepositoryFields.kCount == CRepositoryTable::kFieldCount);

// The second index is keyed on the whole Name, including any database part. A lookup with only the
// repository part does not equal the stored key of "main|db1".
constexpr TIndexEntry kRepositoryIndexes[] = {
    {0, 1, {CRepositoryTable::kFieldID}, nullptr, nullptr, nullptr},
    {0, 1, {CRepositoryTable::kFieldName}, nullptr, nullptr, nullptr},
    kIndexListEnd,
};
static_assert(CountOrdinaryIndexes(kRepositoryIndexes) == CRepositoryTable::kIndexCount);

// Separates the repository name from the database name in a repository record's Name.
constexpr char kReposNameSeparator = '|';

}  // namespace

const TTableDescriptor& CRepositoryTable::GetDescriptor() const { return kRepositoryDescriptor; }
const TFieldEntry* CRepositoryTable::GetFields() const { return kRepositoryFields.GetEntries(); }
const TIndexEntry* CRepositoryTable::GetIndexes() const { return kRepositoryIndexes; }

// Without a separator find returns npos, and substr then yields the whole string, so a plain name
// comes back unchanged. "main|db1" gives "main".
std::string TRepositoryRecord::GetReposName() const {
  return Name.substr(0, Name.find(kReposNameSeparator));
}

// The repository name must not contain the separator, because the readers split at the first one:
// "a|b" with database "c" would come back as "a" and "b|c". The database may contain it.
void TRepositoryRecord::SetReposName(std::string_view repository, std::string_view database) {
  // Name is overwritten before the database is appended, so database must not be a view into Name.
  Name.assign(repository);
  // With no database the separator is left out as well, so Name is just the repository and
  // SplitName returns an empty database.
  if (database.empty()) return;
  Name.push_back(kReposNameSeparator);
  Name.append(database);
}

// The counterpart of SetReposName. Neither output may be this record's Name, since the first is
// written before the second part is read.
void TRepositoryRecord::SplitName(std::string& repository, std::string& database) const {
  const std::size_t separator = Name.find(kReposNameSeparator);
  if (separator == std::string::npos) {
    repository = Name;
    // Clears whatever the caller's string held, so that an old database name does not survive the
    // call.
    database.clear();
    return;
  }
  // Only the first separator splits: "a|b|c" gives "a" and "b|c".
  repository = Name.substr(0, separator);
  // When the separator is the last character, separator + 1 equals the length of Name. substr
  // accepts that position and gives an empty string, so "main|" and "main" split alike.
  database = Name.substr(separator + 1);
}

void* TRepositoryRecord::GetFieldAddress(std::int32_t field) {
  return kRepositoryFields.GetAddress(*this, field);
}

// ---- serverconfig --------------------------------------------------------------------------

namespace {

constexpr TTableDescriptor kServerConfigDescriptor{CServerConfigTable::kName, true, false};

// Apart from the key and the identity, the settings live in the property list, so a new setting
// can be a new property id and needs no new field.
constexpr auto kServerConfigFields = MakeFieldList<TServerConfigRecord>(
    Field<&TServerConfigRecord::ID>(CServerConfigTable::kFieldID, "ID", FieldType::UInt32),
    Field<&TServerConfigRecord::Identity>(CServerConfigTable::kFieldIdentity, "Identity",
                                          FieldType::Identity),
    Field<&TServerConfigRecord::Props>(CServerConfigTable::kFieldProps, "Props",
                                       FieldType::Properties));
static_assert(kServerConfigFields.kCount == CServerConfigTable::kFieldCount);

constexpr TIndexEntry kServerConfigIndexes[] = {
    {1, 1, {CServerConfigTable::kFieldID}, nullptr, nullptr, nullptr},
    kIndexListEnd,
};
static_assert(CountOrdinaryIndexes(kServerConfigIndexes) == CServerConfigTable::kIndexCount);

}  // namespace

const TTableDescriptor& CServerConfigTable::GetDescriptor() const {
  return kServerConfigDescriptor;
}
const TFieldEntry* CServerConfigTable::GetFields() const {
  return kServerConfigFields.GetEntries();
}
const TIndexEntry* CServerConfigTable::GetIndexes() const { return kServerConfigIndexes; }

void TServerConfigRecord::SetUInt16Prop0(std::uint16_t value) { Props.SetUInt16Prop0(value); }

void* TServerConfigRecord::GetFieldAddress(std::int32_t field) {
  // The lookup uses the list that GetFields also hands out, so field numbers mean the same for the
  // table and for its records.
  return kServerConfigFields.GetAddress(*this, field);
}

// ---- CustomAction --------------------------------------------------------------------------

namespace {

constexpr TTableDescriptor kCustomActionDescriptor{CCustomActionTable::kName, true, false};

constexpr auto kCustomActionFields = MakeFieldList<TCustomActionRecord>(
    Field<&TCustomActionRecord::ID>(CCustomActionTable::kFieldID, "ID", FieldType::UInt32),
    Field<&TCustomActionRecord::IsAction>(CCustomActionTable::kFieldIsAction, "IsAction",
                                          FieldType::UInt8),
    Field<&TCustomActionRecord::Repos>(CCustomActionTable::kFieldRepos, "Repos", FieldType::UInt32),
    Field<&TCustomActionRecord::Stream>(CCustomActionTable::kFieldStream, "Stream",
                                        FieldType::UInt32),
    Field<&TCustomActionRecord::Name>(CCustomActionTable::kFieldName, "Name", FieldType::String1),
    Field<&TCustomActionRecord::Props>(CCustomActionTable::kFieldProps, "Props",
                                       FieldType::Properties));
static_assert(kCustomActionFields.kCount == CCustomActionTable::kFieldCount);

// The second index is keyed on IsAction first, then Repos, then Stream. The order of the fields is
// part of the key: entries are grouped by IsAction before the repository and stream are compared.
constexpr TIndexEntry kCustomActionIndexes[] = {
    {0, 1, {CCustomActionTable::kFieldID}, nullptr, nullptr, nullptr},
    {1,
     3,
     {CCustomActionTable::kFieldIsAction, CCustomActionTable::kFieldRepos,
      CCustomActionTable::kFieldStream},
     nullptr,
     nullptr,
     nullptr},
    kIndexListEnd,
};
static_assert(CountOrdinaryIndexes(kCustomActionIndexes) == CCustomActionTable::kIndexCount);

}  // namespace

const TTableDescriptor& CCustomActionTable::GetDescriptor() const {
  return kCustomActionDescriptor;
}
const TFieldEntry* CCustomActionTable::GetFields() const {
  return kCustomActionFields.GetEntries();
}
const TIndexEntry* CCustomActionTable::GetIndexes() const { return kCustomActionIndexes; }

// The outcome of the read is not reported, so a caller cannot tell a missing property 0 from one
// that holds empty text.
std::string TCustomActionRecord::GetStringProp0() const {
  std::string text;
  Props.GetString(0, text);
  return text;
}

void* TCustomActionRecord::GetFieldAddress(std::int32_t field) {
  return kCustomActionFields.GetAddress(*this, field);
}

// ---- event ---------------------------------------------------------------------------------

namespace {

constexpr TTableDescriptor kEventDescriptor{CEventTable::kName, true, false};

// User, Repos and ClientID are plain 32-bit numbers and the four parameters are separate text
// fields, so an event carries at most four texts. A fifth would need a new field in the enum, the
// record and this list.
constexpr auto kEventFields = MakeFieldList<TEventRecord>(
    Field<&TEventRecord::ID>(CEventTable::kFieldID, "ID", FieldType::UInt32),
    Field<&TEventRecord::MsgID>(CEventTable::kFieldMsgID, "MsgID", FieldType::UInt32),
    Field<&TEventRecord::User>(CEventTable::kFieldUser, "User", FieldType::UInt32),
    Field<&TEventRecord::Repos>(CEventTable::kFieldRepos, "Repos", FieldType::UInt32),
    Field<&TEventRecord::ClientID>(CEventTable::kFieldClientID, "ClientID", FieldType::UInt32),
    Field<&TEventRecord::Timestamp>(CEventTable::kFieldTimestamp, "Timestamp",
                                    FieldType::Timestamp),
    Field<&TEventRecord::Param1>(CEventTable::kFieldParam1, "Param1", FieldType::String2),
    Field<&TEventRecord::Param2>(CEventTable::kFieldParam2, "Param2", FieldType::String2),
    Field<&TEventRecord::Param3>(CEventTable::kFieldParam3, "Param3", FieldType::String2),
    Field<&TEventRecord::Param4>(CEventTable::kFieldParam4, "Param4", FieldType::String2));
static_assert(kEventFields.kCount == CEventTable::kFieldCount);

// The procedure in C++ (CStoredQuery.h).
void QueryDeleteEvents(CStoredQuery& query, const TRecordBase& /*parameters*/) {
  // The predicate accepts every record, so the table is emptied. This must keep the same effect as
  // the SQL text of "_delevents" below, since both are forms of one procedure; a condition added
  // to one has to be added to the other. The parameters go unused because the SQL takes none.
  query.DeleteWhere<CEventTable, TEventRecord>([](const TEventRecord&) { return true; });
}

// The procedure deletes every event and yields the (now empty) table. SQLite runs the same text.
constexpr TIndexEntry kEventIndexes[] = {
    {0, 1, {CEventTable::kFieldID}, nullptr, nullptr, nullptr},
    {0,
     0,
     {},
     "_delevents",
     "DELETE FROM @prefixevent;SELECT * FROM @prefixevent;",
     nullptr,
     &QueryDeleteEvents},
    kIndexListEnd,
};
// Only the index on ID is counted here. The procedure follows it in the list but is not an
// ordinary index, so kIndexCount leaves it out.
static_assert(CountOrdinaryIndexes(kEventIndexes) == CEventTable::kIndexCount);
// Ties the procedure to the position its enum value names. Inserting an index before it without
// changing the enum stops the build, instead of making that value select the wrong entry.
static_assert(IsStoredProcedureIndex(kEventIndexes[CEventTable::kProcedureDeleteEvents]));

}  // namespace

const TTableDescriptor& CEventTable::GetDescriptor() const { return kEventDescriptor; }
const TFieldEntry* CEventTable::GetFields() const { return kEventFields.GetEntries(); }
const TIndexEntry* CEventTable::GetIndexes() const { return kEventIndexes; }

void* TEventRecord::GetFieldAddress(std::int32_t field) {
  return kEventFields.GetAddress(*this, field);
}

// ---- policyset -----------------------------------------------------------------------------

namespace {

constexpr TTableDescriptor kPolicySetDescriptor{CPolicySetTable::kName, true, false};

// The field named PolicySet is the property list with the policies themselves; the fields before
// it say where the set applies and how it is named and ranked.
constexpr auto kPolicySetFields = MakeFieldList<TPolicySetRecord>(
    Field<&TPolicySetRecord::ID>(CPolicySetTable::kFieldID, "ID", FieldType::UInt32),
    Field<&TPolicySetRecord::Repos>(CPolicySetTable::kFieldRepos, "Repos", FieldType::UInt32),
    Field<&TPolicySetRecord::Stream>(CPolicySetTable::kFieldStream, "Stream", FieldType::UInt32),
    Field<&TPolicySetRecord::User>(CPolicySetTable::kFieldUser, "User", FieldType::UInt32),
    Field<&TPolicySetRecord::Path>(CPolicySetTable::kFieldPath, "Path", FieldType::String1),
    Field<&TPolicySetRecord::Name>(CPolicySetTable::kFieldName, "Name", FieldType::String2),
    Field<&TPolicySetRecord::Description>(CPolicySetTable::kFieldDescription, "Description",
                                          FieldType::String2),
    Field<&TPolicySetRecord::Precedence>(CPolicySetTable::kFieldPrecedence, "Precedence",
                                         FieldType::UInt32),
    Field<&TPolicySetRecord::PolicySet>(CPolicySetTable::kFieldPolicySet, "PolicySet",
                                        FieldType::Properties));
static_assert(kPolicySetFields.kCount == CPolicySetTable::kFieldCount);

// The second index is keyed on Repos, Stream and User in that order. Path is not part of the key,
// so sets that differ only in their path share the same key values, and a search for one path must
// also compare Path.
constexpr TIndexEntry kPolicySetIndexes[] = {
    {0, 1, {CPolicySetTable::kFieldID}, nullptr, nullptr, nullptr},
    {0,
     3,
     {CPolicySetTable::kFieldRepos, CPolicySetTable::kFieldStream, CPolicySetTable::kFieldUser},
     nullptr,
     nullptr,
     nullptr},
    kIndexListEnd,
};
static_assert(CountOrdinaryIndexes(kPolicySetIndexes) == CPolicySetTable::kIndexCount);

}  // namespace

const TTableDescriptor& CPolicySetTable::GetDescriptor() const { return kPolicySetDescriptor; }
const TFieldEntry* CPolicySetTable::GetFields() const { return kPolicySetFields.GetEntries(); }
const TIndexEntry* CPolicySetTable::GetIndexes() const { return kPolicySetIndexes; }

void* TPolicySetRecord::GetFieldAddress(std::int32_t field) {
  return kPolicySetFields.GetAddress(*this, field);
}

// ---- script --------------------------------------------------------------------------------

namespace {

// The first flag is false here but true in the other descriptors of this file, so this line must
// not be copied from or to a neighbouring table without checking it.
constexpr TTableDescriptor kScriptDescriptor{CScriptTable::kName, false, false};

// The key is a 16-bit ScriptID, unlike the 32-bit ID of the other tables in this file. Code that
// handles record keys in general must not assume one width.
constexpr auto kScriptFields = MakeFieldList<TScriptRecord>(
    Field<&TScriptRecord::ScriptID>(CScriptTable::kFieldScriptID, "ScriptID", FieldType::UInt16),
    Field<&TScriptRecord::Version>(CScriptTable::kFieldVersion, "Version", FieldType::UInt16),
    Field<&TScriptRecord::Script>(CScriptTable::kFieldScript, "Script", FieldType::String4));
static_assert(kScriptFields.kCount == CScriptTable::kFieldCount);

// Version is not part of the key, so a lookup by ScriptID does not select a particular version;
// the caller has to read Version from the record found.
constexpr TIndexEntry kScriptIndexes[] = {
    {0, 1, {CScriptTable::kFieldScriptID}, nullptr, nullptr, nullptr},
    kIndexListEnd,
};
static_assert(CountOrdinaryIndexes(kScriptIndexes) == CScriptTable::kIndexCount);

}  // namespace

const TTableDescriptor& CScriptTable::GetDescriptor() const { return kScriptDescriptor; }
const TFieldEntry* CScriptTable::GetFields() const { return kScriptFields.GetEntries(); }
const TIndexEntry* CScriptTable::GetIndexes() const { return kScriptIndexes; }

void* TScriptRecord::GetFieldAddress(std::int32_t field) {
  return kScriptFields.GetAddress(*this, field);
}

// ---- catalogue and helpers -----------------------------------------------------------------

namespace {

// The class names are plain strings that the compiler does not compare with the factories beside
// them, so a new or renamed table needs all parts of its row changed together. The script table is
// the one entry marked Both; the others belong to the server database alone.
// GetRecordTableCatalogue keeps the order of the rows.
constexpr TCatalogueEntry kServerCatalogue[] = {
    {CUserTable::kName, "CUserTable", "TUserRecord", CatalogueDatabase::Server,
     &MakeCatalogueTable<CUserTable>, &MakeCatalogueRecord<TUserRecord>},
    {CRepositoryTable::kName, "CRepositoryTable", "TRepositoryRecord", CatalogueDatabase::Server,
     &MakeCatalogueTable<CRepositoryTable>, &MakeCatalogueRecord<TRepositoryRecord>},
    {CServerConfigTable::kName, "CServerConfigTable", "TServerConfigRecord",
     CatalogueDatabase::Server, &MakeCatalogueTable<CServerConfigTable>,
     &MakeCatalogueRecord<TServerConfigRecord>},
    {CCustomActionTable::kName, "CCustomActionTable", "TCustomActionRecord",
     CatalogueDatabase::Server, &MakeCatalogueTable<CCustomActionTable>,
     &MakeCatalogueRecord<TCustomActionRecord>},
    {CEventTable::kName, "CEventTable", "TEventRecord", CatalogueDatabase::Server,
     &MakeCatalogueTable<CEventTable>, &MakeCatalogueRecord<TEventRecord>},
    {CPolicySetTable::kName, "CPolicySetTable", "TPolicySetRecord", CatalogueDatabase::Server,
     &MakeCatalogueTable<CPolicySetTable>, &MakeCatalogueRecord<TPolicySetRecord>},
    {CScriptTable::kName, "CScriptTable", "TScriptRecord", CatalogueDatabase::Both,
     &MakeCatalogueTable<CScriptTable>, &MakeCatalogueRecord<TScriptRecord>},
};

// The explicit ranges make the result independent of the locale. Bytes from 0x80 up match none of
// them, whether char is signed or not.
constexpr bool IsAsciiLetterOrDigit(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

}  // namespace

// The span refers to a constant array with static storage, so it stays valid and the caller frees
// nothing.
std::span<const TCatalogueEntry> GetServerTableCatalogue() { return kServerCatalogue; }

// Rewrites the text in place so that only ASCII letters, digits and underscores remain. "a-b c"
// becomes "a_b_c" and an empty text stays empty. The change cannot be undone and different names
// may end up equal: "a-b" and "a b" both give "a_b". A leading digit is kept.
void SanitiseName(std::string& text) {
  std::string result;
  // The input size is always enough: an ASCII or invalid byte gives one character, and a character
  // that gives two underscores takes four bytes in UTF-8.
  result.reserve(text.size());
  const char* p = text.data();
  const char* const end = p + text.size();
  while (p < end) {
    const char c = *p;
    // The cast matters where char is signed: bytes from 0x80 up would be negative there, pass the
    // test and never reach the decoder.
    if (static_cast<unsigned char>(c) < 0x80) {
      result.push_back(IsAsciiLetterOrDigit(c) || c == '_' ? c : '_');
      ++p;
      continue;
    }
    // A character outside ASCII: one "_" per UTF-16 unit it takes (DecodeUtf8 moves p past it).
    const std::optional<char32_t> codePoint = VCM::DecodeUtf8(p, end);
    // An undecodable byte becomes one underscore. Stepping on by hand keeps the loop moving after
    // the failed decode, and decoding is tried afresh from the next position.
    if (!codePoint) {
      result.push_back('_');
      ++p;
      continue;
    }
    // U+00E9 takes one UTF-16 unit and gives "_"; U+1F600 lies above 0xFFFF, takes two and gives
    // "__". For valid UTF-8 the result is therefore as long as the text would be in UTF-16.
    result.append(*codePoint > 0xFFFF ? 2 : 1, '_');
  }
  // Replaced only after the loop, because p and end point into the old text until then.
  text = std::move(result);
}

}  // namespace KORVAN::VDB
