#pragma once
// CSight: what the session user may see of a repository, the one gate that the records an
// answer holds pass before they go out. docs/rights.md (the one place the rights of the requests
// are written down, as CRepository.h holds the lock order) has the table of every request of the
// repository view and of its targets: what each reads that belongs to a stream, a folder, a
// file, a change, a shelveset, a workspace, a project item or an issue, and which check
// applies; the readers below are those checks. A request sends something out of the user's
// sight only through a sight made with a named exception (TSightException), each listed with
// its reason in SightException below and in that table.
//
// The rules, record by record:
//   stream        Access::kSeeStream under its effective stream-level list. A stream out of
//                 sight is answered as one that is not there: no name, no change number, no
//                 item, no issue, no answer that differs from a missing stream's. A stream the
//                 repository does not hold has nothing to hide: the changes of a stream that is
//                 gone show as they always did.
//   change        its stream in sight; its description also needs an item the user may read,
//                 or none (ReadRights.h).
//   path          the read right 0x2 where it lies in its stream, and where a rename takes it
//                 (ReadRights.h, CReposView::GetItemRights).
//   project item  out of sight when it names streams (its own StreamID, its "streamxref" link)
//                 and every one of them is out of sight: an item's own stream is made with the
//                 item's name and renamed with it, so the item is the stream's name. An item
//                 that names no stream is the project's.
//   item history  an entry is in sight when its item is, and the stream and the change it
//                 names (when it names one) are.
//   issue         issues are the repository's (policy 9 "Issue Use"); an entry of an issue's
//                 history that names a change is in sight only with that change.
//   workspace     a workspace change: its stream in sight and an item the user may read, or
//                 none; an item: the read right at its path and at its new path.
//
// A sight asks each stream, change and item once and keeps the answer until Forget: a target
// that keeps one forgets at each request, as access lists may have changed since.

#include <cstdint>
#include <map>
#include <string>

namespace KORVAN::VCM {
class CBuffer;
class CFilePath;
}
namespace KORVAN::VDB {
class CIterator;
struct TIssueHistoryRecord;
struct TStreamDataHistoryRecord;
struct TStreamDataRecord;
struct TStreamRecord;
struct TChangeRecord;
struct TWSChangeRecord;
}  // namespace KORVAN::VDB

namespace KORVAN::VSO {

class CReposView;

// A reason to send what the user's sight would hold back.
struct TSightException {
  const char* Name;
};

// The exceptions, each with the right that grants it. They are the only ways round the sight.
namespace SightException {
// Policy 4 "User Administration" administers every access list: the folder permission list
// (the view's request 85) shows each list with the stream and path it protects.
inline constexpr TSightException kAccessListAdministration{"access list administration"};
// Policy 17 "Backup Administration" checks the whole repository: the integrity check (the
// view's request 81) names the streams, folders and files of what it finds damaged.
inline constexpr TSightException kIntegrityCheck{"integrity check"};
}  // namespace SightException

class CSight {
 public:
  explicit CSight(CReposView& view) : m_view(view) {}
  // A sight that holds nothing back, for the reason the exception names.
  CSight(CReposView& view, const TSightException& exception)
      : m_view(view), m_exception(&exception) {}

  // ---- streams ----
  // Whether the stream is in sight; true for one the repository does not hold.
  bool MaySeeStream(std::uint32_t streamId);
  // The stream's record when the repository holds it and it is in sight; false otherwise, as for
  // a missing stream.
  bool ReadStream(std::uint32_t streamId, VDB::TStreamRecord& stream);

  // ---- changes ----
  // Whether the change with that number is in sight (its stream is); true for a number that
  // names no change.
  bool MaySeeChange(std::uint32_t refNo);
  // The change with that number when it exists and is in sight; false otherwise.
  bool ReadChange(std::uint32_t refNo, VDB::TChangeRecord& change);
  // What the change says, when the user may read it (its stream in sight and an item he may
  // read, or none); empty otherwise: a change that touches only places he may not read is
  // listed without its description.
  std::string DescriptionOf(const VDB::TChangeRecord& change);
  // A change as every list of changes sends it: id, reference, client id, number, stream,
  // mapping, time, the description as DescriptionOf gives it, and the client.
  void WriteChange(VCM::CBuffer& buffer, const VDB::TChangeRecord& change);

  // ---- project items ----
  bool MaySeeItem(const VDB::TStreamDataRecord& item);
  // By id: true for an id that names no item.
  bool MaySeeItem(std::uint32_t itemId);
  // The item through the iterator ("streamdata" index 0) when it exists and is in sight; false
  // otherwise, as for a missing item.
  bool ReadItem(VDB::CIterator& items, std::uint32_t itemId, VDB::TStreamDataRecord& item);
  // An entry of an item's history.
  bool MaySeeItemEntry(const VDB::TStreamDataHistoryRecord& entry);

  // ---- paths ----
  // Whether the user may read the folder (pathNamesFolder) or file at the path of the stream
  // (ReadRights.h MayReadPath).
  bool MayReadPath(std::uint32_t streamId, const VCM::CFilePath& path, bool pathNamesFolder);

  // ---- issues and workspaces ----
  bool MaySeeIssueEntry(const VDB::TIssueHistoryRecord& entry);
  bool MaySeeWorkspaceChange(const VDB::TWSChangeRecord& change);

  // Asks everything again.
  void Forget();
  // The exception the sight was made for; null for the user's plain sight.
  const TSightException* GetException() const { return m_exception; }

 private:
  // Whether the item is in sight, for its record as stored.
  bool ItemInSight(const VDB::TStreamDataRecord& item);

  CReposView& m_view;
  const TSightException* m_exception = nullptr;
  std::map<std::uint32_t, bool> m_streams;
  std::map<std::uint32_t, bool> m_changes;
  std::map<std::uint32_t, bool> m_items;
};

}  // namespace KORVAN::VSO
