#pragma once
// The repository configuration table ("config") and the change-reference generator.
//
// Each repository database holds one configuration record: the repository's identity, the
// counters from which change numbers and change references are drawn, the format of change
// references and a property list with the format version, upgrade level and per-day counter.
// The submit and stream creation read the record inside their transaction, expand the format
// (which advances the counters in the record) and write the record back before committing, so
// an aborted transaction leaves the stored counters unchanged.
//
// Change-reference formats. "$", "@" and "^" are equivalent and open a directive; a digit inside
// an open directive sets the zero-padding width of n and t; a directive letter inside an open
// directive is replaced by its expansion and leaves the directive open; any other character is
// copied and closes it. The same opener twice in a row gives the opener itself and keeps the
// directive open ("$$n" gives "$" and the number).
//
//   n  NextChangeNo, padded, then advanced      d  local day of month
//   t  the number argument, padded              m  local month 1-12
//   U  the user's own counter (1, 2, ...)       y  local year
//   N  the per-day counter (1 each new day)     M  local abbreviated month name ("%b")
//   u  user name ("auto-merge" when empty)      c  host name ("auto-merge" when empty)
//   s  stream name      S  stream path          p  project name      v  version name
//
// Padding: with width w not 0 and a number of L digits, L <= w puts w - L + 1 zeros before the
// number ("$4n" with 12 gives "00012", "$2n" with 12 gives "012"), L > w puts none.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "vdb/CTable.h"
#include "vdb/TRecordBase.h"
#include "vdb/tables/RecordCatalogue.h"

namespace KORVAN::VDB {

class CReposConfigTable : public CTable {
 public:
  static constexpr const char* kName = "config";
  enum Field : std::int32_t {
    kFieldID,
    kFieldChangeRefFormat,
    kFieldNextChangeNo,
    kFieldNextChangeRef,
    kFieldLastIntegChangeRef,
    kFieldNextChangeUser,
    kFieldanNextChangeNo,
    kFieldRequiredIssueTypes,
    kFieldIdentity,
    kFieldProps,
    kFieldCount,
  };
  enum Index : std::int32_t {
    kIndexID,
    kIndexCount,
  };

  using CTable::CTable;
  const TTableDescriptor& GetDescriptor() const override;
  const TFieldEntry* GetFields() const override;
  const TIndexEntry* GetIndexes() const override;
};

// Property ids of the configuration's Props.
namespace ReposConfigProperty {
inline constexpr std::uint16_t kFileTypeRevision = 1;            // u16
inline constexpr std::uint16_t kDayCounterYear = 2;              // u16, four digits
inline constexpr std::uint16_t kDayCounterMonth = 3;             // u16, 1-12
inline constexpr std::uint16_t kDayCounterDay = 4;               // u16, day of month
inline constexpr std::uint16_t kNextDayNumber = 5;               // u32
inline constexpr std::uint16_t kNextIssueNo = 7;                 // u32, 1 when absent
inline constexpr std::uint16_t kWorkspaceActionGeneration = 15;  // u32, 1 when absent
inline constexpr std::uint16_t kFormatVersion = 16;              // u32
inline constexpr std::uint16_t kUpgradeLevel = 17;               // u32
inline constexpr std::uint16_t kItemChangeRefFormat = 18;        // text
}  // namespace ReposConfigProperty

// The upgrade level SetCurrentUpgradeLevel stores.
inline constexpr std::uint32_t kCurrentUpgradeLevel = 102;

// Where the date directives of a change-reference format read the current time; tests hand in
// a fixed one. An empty function reads the system clock. The time is broken down in the local
// zone.
using ChangeRefClock = std::function<wxDateTime()>;

struct TReposConfigRecord : TRecord<TReposConfigRecord> {
  std::uint32_t ID = 0;
  std::string ChangeRefFormat;
  std::uint32_t NextChangeNo = 0;   // repository-wide reference counter (directive n)
  std::uint32_t NextChangeRef = 0;  // the RefNo the next change gets
  std::uint32_t LastIntegChangeRef = 0;
  CArray<std::uint32_t> NextChangeUser;  // user ids that have a per-user counter
  CArray<std::uint32_t> anNextChangeNo;  // the next number of the user at the same position
  CArray<std::uint32_t> RequiredIssueTypes;
  VCM::TIdentity Identity;
  VCM::CPropertyList Props;

  // The repository-wide issue counter (property 7) that new issues' references draw from.
  std::uint32_t GetNextIssueNo() const;
  void SetNextIssueNo(std::uint32_t number);

  // Expands ChangeRefFormat with empty project and version names.
  std::string FormatChangeRef(std::string_view userName, std::string_view hostName,
                              std::uint32_t userId, std::string_view streamName,
                              std::string_view streamPath, std::uint32_t number,
                              const ChangeRefClock& clock = {});
  // Expands the item format (property 18).
  std::string FormatItemChangeRef(std::string_view userName, std::string_view hostName,
                                  std::uint32_t userId, std::string_view streamName,
                                  std::string_view streamPath, std::uint32_t number,
                                  std::string_view projectName, std::string_view versionName,
                                  const ChangeRefClock& clock = {});
  // The generator (see the top of this file). Advances the counters it draws from; the caller
  // writes the record back in the same transaction. A NextChangeUser longer than
  // anNextChangeNo throws EArrayIndexOutOfRange at the first user without a counter.
  std::string ExpandChangeRefFormat(std::string_view format, std::string_view userName,
                                    std::string_view hostName, std::uint32_t userId,
                                    std::string_view streamName, std::string_view streamPath,
                                    std::uint32_t number, std::string_view projectName,
                                    std::string_view versionName, const ChangeRefClock& clock = {});

  // Property 18; empty when absent.
  std::string GetItemChangeRefFormat() const;
  // Stores 0 as the 16-bit property 1.
  void ClearFileTypeRevision();
  // Stores kCurrentUpgradeLevel as the 32-bit property 17.
  void SetCurrentUpgradeLevel();

  using TRecordBase::GetFieldAddress;
  void* GetFieldAddress(std::int32_t field) override;
};

}  // namespace KORVAN::VDB
