/*
 * Serves the saved reports of a repository to a client: their records, their access lists and
 * their XSLT texts. OnMessage handles the report-specific requests and leaves the rest to the base
 * class, which comes back through the overridden record methods. Rights on a report rest on one
 * walk up the ParentID chain, done in FindReportPermissions and turned into bits by GetRights.
 * Stored records change inside a transaction, with the iterator closed before Commit, and
 * EBaseException ends as an event plus a failure answer. An upload lives in member fields between
 * messages, so its requests must come in the order begin, pieces, save.
 */
#include "serverobjects/reports/CReportEnum.h"

#include <set>
#include <string>

#include "reports/Messages.h"
#include "reports/XsltVariables.h"
#include "repository/CRepository.h"
#include "server/CConnection.h"
#include "server/EventRows.h"
#include "server/ObjectKind.h"
#include "serverobjects/streams/ProjectItemLookups.h"
#include "serverobjects/view/AccessList.h"
#include "serverobjects/view/CReposView.h"
#include "serverobjects/view/CSight.h"
#include "vcm/CTrace.h"
#include "vcm/DateTime.h"
#include "vcm/EBaseException.h"
#include "vcm/TextUtils.h"
#include "vdb/CIterator.h"
#include "vdb/CTransaction.h"
#include "vdb/tables/StreamDataTables.h"
#include "vdb/tables/StreamTables.h"

namespace KORVAN::VSO {

namespace Event = VSM::Event;

namespace {

// Clients before 2005.4 send an unused word after the description and no property list.
constexpr std::uint16_t kPropsMajor = 2005;
constexpr std::uint8_t kPropsMinor = 4;
// From 2005.1 clients choose the intermediary XSLT.
constexpr std::uint16_t kIntermediaryMajor = 2005;
constexpr std::uint8_t kIntermediaryMinor = 1;
// From 2010.1 a fetch may carry dates, an interval and a project item.
constexpr std::uint16_t kDatesMajor = 2010;
constexpr std::uint8_t kDatesMinor = 1;

// Option byte of a report: property 1 (u16), or the older one-byte property 0.
constexpr std::uint16_t kPropOption = 1;
constexpr std::uint16_t kPropOldOption = 0;
constexpr std::uint8_t kNoOption = 2;

// Interval of a fetch that asks the server to choose one from the dates.
constexpr std::uint16_t kChooseInterval = 100;
// Stands for "month" in IntervalWord; SendXSLT uses it when the request carries no interval.
constexpr std::uint16_t kDefaultInterval = 3;
// The three %s take the from date, the to date and the interval word, in that order. The bracketed
// rest is fixed: display groups, each with the states it collects, so "Closed" gathers three of
// them.
constexpr const char kDefaultParamsFormat[] =
    "%s,%s,%s[Open[Open];In Progress[InProgress];Closed[Completed,Closed,Rejected]]";

// Picks an interval from the whole weeks between the dates; 604800000 is the milliseconds of one
// week and the division drops the remainder. 27 days give 3 weeks and so 0 (day), 30 days give 4
// and so 1 (week), 200 days give 28 and so 3 (month). An invalid date, or a `from` after `to`,
// ends at 0 as well.
std::uint16_t ChooseInterval(const wxDateTime& from, const wxDateTime& to) {
  std::int64_t weeks = 0;
  if (from.IsValid() && to.IsValid()) weeks = (to - from).GetValue().GetValue() / 604800000;
  if (weeks >= 155) return 4;
  if (weeks >= 24) return 3;
  if (weeks >= 16) return 2;
  if (weeks >= 4) return 1;
  return 0;
}

// Value 3 has no case of its own: it gets "month" from the default, as does a number outside 0 to
// 4 that a client may send.
const char* IntervalWord(std::uint16_t interval) {
  switch (interval) {
    case 0: return "day";
    case 1: return "week";
    case 2: return "fortnight";
    case 4: return "year";
    default: return "month";
  }
}

// ReadItem stores the option as property 1 from a single byte, so the cast back loses nothing for
// records saved that way. The one-byte property 0 is consulted only when property 1 is absent.
std::uint8_t OptionByte(const VCM::CPropertyList& props) {
  std::uint16_t option = 0;
  if (props.GetUInt16(kPropOption, option)) return static_cast<std::uint8_t>(option);
  std::uint8_t old = 0;
  if (props.GetProperty(kPropOldOption, &old, 1)) return old != 0 ? 1 : 0;
  return kNoOption;
}

// Clears `record` before the lookup, so nothing from an earlier read stays in it. Callers that go
// on to update or delete the record pass `lock` as true, within their transaction.
bool ReadReport(VDB::CIterator& reports, std::uint32_t id, VDB::TReportRecord& record,
                bool lock = false) {
  record = VDB::TReportRecord();
  record.ID = id;
  return reports.GetEqual(record, lock);
}

}  // namespace

CReportEnum::CReportEnum(CReposView& view)
    : CEnumBase(view.GetClientConnection(), VSM::ObjectKind::kReportEnum), m_view(view) {}

bool CReportEnum::ClientAtLeast(std::uint16_t major, std::uint8_t minor) const {
  const VSM::CConnection* connection = m_view.GetClientConnection();
  // Without a connection the newest message layout is assumed, so the version-dependent fields are
  // read and written as for a current client.
  return connection == nullptr || connection->ClientVersionAtLeast(major, minor, 0);
}

bool CReportEnum::HasReportsPolicy() { return m_view.HasPolicy(kPolicyReports, 0); }

// Cases that break out of the switch share the SendReply at the end. A fetch returns instead,
// because SendXSLT has already answered with messages of its own, and unknown ids are left wholly
// to the base class.
void CReportEnum::OnMessage(VCM::CBuffer& request, VCM::CBuffer& reply) {
  switch (request.GetMessageId()) {
    case ReportRequest::kRootRights: ReplyRootRights(reply); break;
    case ReportRequest::kGetAccessList: ReplyAccessList(request.ReadUInt32(), reply); break;
    case ReportRequest::kSetAccessList: {
      // Takes only the id; SetAccessList reads the count and the pairs from the same buffer, so
      // this read must come first.
      const std::uint32_t id = request.ReadUInt32();
      SetAccessList(id, request, reply);
      break;
    }
    case ReportRequest::kFetchXSLT: SendXSLT(request); return;
    case ReportRequest::kBeginUpload: BeginUpload(request); break;
    case ReportRequest::kUploadPiece: AppendUpload(request); break;
    case ReportRequest::kSaveXSLT: reply.WriteUInt8(SaveXSLT()); break;
    default: return CEnumBase::OnMessage(request, reply);
  }
  SendReply(request, reply);
}

// ---- access lists -------------------------------------------------------------------------

bool CReportEnum::FindReportPermissions(std::uint32_t id, TAccessList& list, bool& inherited,
                                        VDB::CTransaction* transaction) {
  VSM::CRepository& repository = m_view.GetRepository();
  VDB::CIterator permissions(repository.GetReportPermissionsTable(), 0, transaction);
  VDB::CIterator reports(repository.GetReportTable(), 0, transaction);
  inherited = false;
  // Each report of the chain is visited once: a chain that loops, like one that breaks, goes
  // on at the root, so that the walk always ends.
  std::set<std::uint32_t> passed;
  std::uint32_t current = id;
  // Each pass looks for a list at `current` before it reads the report there, so a list is found
  // even for an id that has no report record. With report 12 in folder 5 at the top level and a
  // list only at 0, the passes visit 12, 5 and 0, and `inherited` ends true. The root is the last
  // stop: no list there means false.
  for (;;) {
    VDB::TReportPermissionsRecord own;
    own.ReportID = current;
    if (permissions.GetEqual(own)) {
      list.Users = own.AccessUsers;
      list.Permissions = own.AccessPermissions;
      return true;
    }
    if (current == 0) return false;
    passed.insert(current);
    VDB::TReportRecord report;
    const bool found = ReadReport(reports, current, report);
    // Both a missing report and a parent already passed lead to 0. Reports 7 and 9 naming each
    // other as parent give 7, 9, 0 rather than an endless walk.
    current = found && passed.count(report.ParentID) == 0 ? report.ParentID : 0;
    inherited = true;
  }
}

// Callers inside a transaction pass it on, so that the lists and parents are read within it.
std::uint32_t CReportEnum::GetRights(std::uint32_t id, VDB::CTransaction* transaction) {
  TAccessList list;
  bool inherited = false;
  if (!FindReportPermissions(id, list, inherited, transaction)) return Access::kAll;
  return GetAccessRights(m_view.GetUser(), list, VDB::TStreamRecord());
}

bool CReportEnum::HasReportPermission(std::uint32_t id, std::uint32_t bits,
                                      VDB::CTransaction* transaction) {
  // All the requested bits must be present: asking for 0x0C with only 0x04 granted gives false.
  return (GetRights(id, transaction) & bits) == bits;
}

void CReportEnum::ReplyRootRights(VCM::CBuffer& reply) {
  try {
    // GetRights runs before anything is written, so if it throws, the reply is still empty and the
    // handler can put a plain 0, meaning no rights, into it.
    reply.WriteUInt32(GetRights(0));
  } catch (const EBaseException& error) {
    m_view.ReportEvent(Event::W0265, error.GetMessageText());
    reply.WriteUInt32(0);
  }
}

void CReportEnum::ReplyAccessList(std::uint32_t id, VCM::CBuffer& reply) {
  if (!HasReportsPolicy()) {
    m_view.ReportEvent(Event::W0435);
    reply.WriteUInt8(EnumStatus::kRefused);
    return;
  }
  try {
    TAccessList list;
    bool inherited = false;
    // With no list anywhere the client gets one that grants everyone everything, which matches the
    // rights GetRights then reports. `inherited` is still 1 in that case for a report other than
    // the root, because the walk has left its id.
    if (!FindReportPermissions(id, list, inherited)) {
      list.Clear();
      list.SetEveryoneAll();
    }
    const std::int32_t count = list.GetEntryCount();
    reply.WriteUInt8(EnumStatus::kDone);
    reply.WriteUInt8(inherited ? 1 : 0);
    reply.WriteUInt16(static_cast<std::uint16_t>(count));
    for (std::int32_t i = 0; i < count; ++i) {
      reply.WriteUInt32(list.Users[i]);
      reply.WriteUInt32(list.Permissions[i]);
    }
  } catch (const EBaseException& error) {
    m_view.ReportEvent(Event::W0266, error.GetMessageText());
    // Throws away whatever was written before the failure, so that the status is the first byte
    // the client reads.
    reply = VCM::CBuffer();
    reply.WriteUInt8(EnumStatus::kFailed);
  }
}

void CReportEnum::SetAccessList(std::uint32_t id, VCM::CBuffer& request, VCM::CBuffer& reply) {
  const std::string idText = std::to_string(id);
  try {
    VDB::CTransaction transaction(*m_view.GetRepository().GetDatabase(), kTransactionTimeoutMs);
    VDB::CIterator permissions(m_view.GetRepository().GetReportPermissionsTable(), 0, &transaction);
    VDB::TReportPermissionsRecord own;
    own.ReportID = id;
    // Reads and locks the report's own list before the rights check, and remembers whether there
    // is one: that decides below between update, add and delete.
    const bool hasOwn = permissions.GetEqual(own, true);
    if (!HasReportPermission(id, ReportRight::kChangePermissions, &transaction)) {
      m_view.ReportEvent(Event::W0267, idText);
      reply.WriteUInt8(EnumStatus::kRefused);
      return;
    }
    // 8 is the size of one entry in bytes: a u32 user or group and a u32 rights mask.
    const std::uint16_t count = request.ReadUInt16Count(8);
    // An empty list removes the report's own record, so the report inherits again from its
    // parents. Emptying the root's list leaves reports without any other list open to everyone
    // with all rights.
    if (count == 0) {
      if (hasOwn) permissions.Delete(own);
    } else {
      VDB::TReportPermissionsRecord updated;
      updated.ReportID = id;
      for (std::uint16_t i = 0; i < count; ++i) {
        updated.AccessUsers.Add(request.ReadUInt32());
        updated.AccessPermissions.Add(request.ReadUInt32());
      }
      if (hasOwn)
        permissions.Update(updated);
      else
        permissions.Add(updated);
    }
    permissions.Close();
    transaction.Commit();
    reply.WriteUInt8(EnumStatus::kDone);
    // Worked out after the commit, so the client learns what the new list leaves to its own
    // session, which may be less than before.
    reply.WriteUInt32(GetRights(id));
  } catch (const EBaseException& error) {
    m_view.ReportEvent(Event::W0268, idText, error.GetMessageText());
    reply = VCM::CBuffer();
    reply.WriteUInt8(EnumStatus::kFailed);
  }
}

// ---- records ------------------------------------------------------------------------------

void CReportEnum::ReadItem(VCM::CBuffer& request, VDB::TReportRecord& record) {
  // Decides two fields together: older clients send a filler word after the description, newer
  // ones a property list at the end. Reading the wrong layout would shift the fields that follow.
  const bool props = ClientAtLeast(kPropsMajor, kPropsMinor);
  record = VDB::TReportRecord();
  record.ID = request.ReadUInt32();
  record.IsFolder = request.ReadUInt8();
  record.ParentID = request.ReadUInt32();
  record.Name = request.ReadString();
  record.Description = request.ReadString();
  if (!props) request.ReadUInt32();
  record.IssueViewID = request.ReadUInt32();
  record.Flags = request.ReadUInt32();
  record.FileExtension = request.ReadString();
  record.Params = request.ReadString();
  record.ParamType = request.ReadUInt16();
  record.ParamFlags = request.ReadUInt32();
  const std::uint8_t option = request.ReadUInt8();
  if (props) request.ReadPropertyList(record.Props);
  record.Props.SetUInt16(kPropOption, option);
}

void CReportEnum::WriteItem(VCM::CBuffer& message, const VDB::TReportRecord& record) {
  message.WriteUInt32(record.ID);
  message.WriteUInt8(record.IsFolder);
  message.WriteUInt32(record.ParentID);
  message.WriteString(record.Name);
  message.WriteString(record.Description);
  if (!ClientAtLeast(kPropsMajor, kPropsMinor)) message.WriteUInt32(0);
  message.WriteUInt32(record.IssueViewID);
  message.WriteUInt32(record.Flags);
  message.WriteString(record.FileExtension);
  message.WriteString(record.Params);
  message.WriteUInt16(record.ParamType);
  message.WriteUInt32(record.ParamFlags);
  // Walks the parent chain for each record written, by record.ID, so an added record must already
  // carry its final id when it is sent.
  message.WriteUInt32(GetRights(record.ID));
  message.WriteUInt8(OptionByte(record.Props));
  message.WritePropertyList(record.Props);
}

// The criteria are ignored: the whole table is read and reports the session may not view are left
// out without notice. Records sent before a failure stay sent, and only the status tells the
// client that the list is incomplete.
std::uint8_t CReportEnum::Query(const VCM::CPropertyList& /*criteria*/) {
  if (!HasReportsPolicy()) {
    m_view.ReportEvent(Event::W0431);
    return EnumStatus::kRefused;
  }
  try {
    VDB::CIterator reports(m_view.GetRepository().GetReportTable(), 0);
    VDB::TReportRecord record;
    VCM::CBuffer buffer;
    for (bool found = reports.GetFirst(record); found; found = reports.GetNext(record))
      if (HasReportPermission(record.ID, ReportRight::kView)) SendItem(buffer, record);
    return EnumStatus::kDone;
  } catch (const EBaseException& error) {
    m_view.ReportEvent(Event::W0248, error.GetMessageText());
    return EnumStatus::kFailed;
  }
}

std::uint8_t CReportEnum::Add(VDB::TReportRecord& record) {
  if (!HasReportsPolicy()) {
    m_view.ReportEvent(Event::W0432);
    return EnumStatus::kRefused;
  }
  try {
    const std::uint32_t right =
        record.IsFolder != 0 ? ReportRight::kAddFolder : ReportRight::kAddReport;
    // The right is asked of the parent, since the new report has no id and no list of its own yet.
    // For a top-level report the parent is 0, the root.
    if (!HasReportPermission(record.ParentID, right)) {
      m_view.ReportEvent(Event::W0262, record.Name);
      return EnumStatus::kRefused;
    }
    VDB::CTransaction transaction(*m_view.GetRepository().GetDatabase(), kTransactionTimeoutMs);
    VDB::CIterator reports(m_view.GetRepository().GetReportTable(), 0, &transaction);
    // Works on a copy, so the caller's record changes only after the commit. The id, the stream
    // and the two XSLT texts are never taken from the caller; texts come in through the upload
    // requests.
    VDB::TReportRecord added = record;
    added.ID = 0;
    added.StreamID = 0;
    added.XSLT.clear();
    added.IntermediaryXSLT.clear();
    reports.Add(added);
    reports.Close();
    transaction.Commit();
    record = added;
    return EnumStatus::kDone;
  } catch (const EBaseException& error) {
    m_view.ReportEvent(Event::W0249, record.Name, error.GetMessageText());
    return EnumStatus::kFailed;
  }
}

// Modify passes the stored record here, so whether the folder or the report right is needed
// depends on what is in the table, not on what the client sent.
bool CReportEnum::MayMove(const VDB::TReportRecord& record, std::uint32_t parent,
                          VDB::CTransaction& transaction) {
  const std::uint32_t right =
      record.IsFolder != 0 ? ReportRight::kAddFolder : ReportRight::kAddReport;
  if (!HasReportPermission(parent, right, &transaction)) return false;
  // The new parent must exist and must not be the record or lie below it: the chain from the
  // parent up to the top must not pass the record. A loop stored already ends the walk.
  VDB::CIterator reports(m_view.GetRepository().GetReportTable(), 0, &transaction);
  std::set<std::uint32_t> passed;
  // Moving folder 5 under folder 8, where 8 already lies in 5, visits 8 and then meets 5, so the
  // move is denied. A parent of 0 skips the loop and is accepted.
  for (std::uint32_t current = parent; current != 0 && passed.insert(current).second;) {
    if (current == record.ID) return false;
    VDB::TReportRecord above;
    // A missing report is fatal only at the first step, where it is the new parent itself. Further
    // up it merely means a broken chain that did not contain the record.
    if (!ReadReport(reports, current, above)) return current != parent;
    current = above.ParentID;
  }
  return true;
}

std::uint8_t CReportEnum::Modify(VDB::TReportRecord& record) {
  if (!HasReportsPolicy()) {
    m_view.ReportEvent(Event::W0433);
    return EnumStatus::kRefused;
  }
  try {
    if (!HasReportPermission(record.ID, ReportRight::kUpdate)) {
      m_view.ReportEvent(Event::W0263, record.Name);
      return EnumStatus::kRefused;
    }
    VDB::CTransaction transaction(*m_view.GetRepository().GetDatabase(), kTransactionTimeoutMs);
    VDB::CIterator reports(m_view.GetRepository().GetReportTable(), 0, &transaction);
    VDB::TReportRecord stored;
    // The locked copy serves two purposes: it shows whether the parent changes, and it supplies
    // the fields the client does not send.
    if (!ReadReport(reports, record.ID, stored, true)) {
      m_view.ReportEvent(Event::W0251, record.Name, std::to_string(record.ID));
      return EnumStatus::kFailed;
    }
    // MayMove is asked only when the parent really changes, so a user with the update right can
    // edit a report in a folder where he may not add any.
    if (record.ParentID != stored.ParentID && !MayMove(stored, record.ParentID, transaction)) {
      m_view.ReportEvent(Event::W0262, record.Name);
      return EnumStatus::kRefused;
    }
    VDB::TReportRecord updated = record;
    // ReadItem never fills these three fields, so without copying them back an ordinary edit would
    // erase the XSLT texts and the stream.
    updated.XSLT = stored.XSLT;
    updated.IntermediaryXSLT = stored.IntermediaryXSLT;
    updated.StreamID = stored.StreamID;
    reports.Update(updated);
    reports.Close();
    transaction.Commit();
    return EnumStatus::kDone;
  } catch (const EBaseException& error) {
    m_view.ReportEvent(Event::W0250, record.Name, error.GetMessageText());
    return EnumStatus::kFailed;
  }
}

std::uint8_t CReportEnum::Delete(std::uint32_t id) {
  const std::string idText = std::to_string(id);
  if (!HasReportsPolicy()) {
    m_view.ReportEvent(Event::W0434);
    return EnumStatus::kRefused;
  }
  try {
    VDB::CTransaction transaction(*m_view.GetRepository().GetDatabase(), kTransactionTimeoutMs);
    VDB::CIterator reports(m_view.GetRepository().GetReportTable(), 0, &transaction);
    VDB::TReportRecord stored;
    // The record is needed before the rights check, because folders and reports have separate
    // delete rights. An unknown id therefore counts as failed, not refused.
    if (!ReadReport(reports, id, stored, true)) {
      m_view.ReportEvent(Event::W0253, idText);
      return EnumStatus::kFailed;
    }
    const std::uint32_t right =
        stored.IsFolder != 0 ? ReportRight::kDeleteFolder : ReportRight::kDeleteReport;
    if (!HasReportPermission(id, right, &transaction)) {
      m_view.ReportEvent(Event::W0264, idText);
      return EnumStatus::kRefused;
    }
    reports.Delete(stored);
    reports.Close();
    transaction.Commit();
    return EnumStatus::kDone;
  } catch (const EBaseException& error) {
    m_view.ReportEvent(Event::W0252, idText, error.GetMessageText());
    return EnumStatus::kFailed;
  }
}

// ---- XSLT ---------------------------------------------------------------------------------

std::string CReportEnum::BuildDefaultParams(const VDB::TReportRecord& record, std::uint32_t item,
                                            wxDateTime from, wxDateTime to,
                                            std::uint16_t interval) {
  // Only reports flagged for date parameters get defaults; for others SendXSLT inserts an empty
  // value.
  if ((record.Flags & kFlagDateParams) == 0) return {};
  // An item named by the client goes before the project stored in the report. If both are 0, the
  // start date below comes from the first record of the whole history.
  if (item == 0) item = record.GetProjectID();
  if (VCM::IsNullDateTime(from)) {
    VDB::CIterator history(m_view.GetRepository().GetStreamDataHistoryTable(),
                           item != 0 ? VDB::CStreamDataHistoryTable::kIndexItem
                                     : VDB::CStreamDataHistoryTable::kIndexID);
    VDB::TStreamDataHistoryRecord first;
    bool found = false;
    if (item != 0) {
      // An item out of the user's sight has no history for him, as one that is not there.
      first.StreamDataID = item;
      found = CSight(m_view).MaySeeItem(item) && history.GetEqual(first, false, true) &&
              first.StreamDataID == item;
    } else {
      found = history.GetFirst(first);
    }
    VCM::SetInvalidDateTime(from);
    if (found) from = first.Timestamp;
  }
  // Today() is midnight at the start of the current day, so the default range does not reach into
  // today.
  if (VCM::IsNullDateTime(to)) to = wxDateTime::Today();
  // Must follow the filling in of both dates, since the choice depends on their distance. If no
  // start date was found, ChooseInterval returns 0 and the word is "day".
  if (interval == kChooseInterval) interval = ChooseInterval(from, to);
  std::string params;
  return VCM::Printf(params, kDefaultParamsFormat, VCM::FormatISODateTime(from, true),
                     VCM::FormatISODateTime(to, true), std::string(IntervalWord(interval)));
}

std::string CReportEnum::BuildProjectPath(std::uint32_t item) {
  VDB::CIterator items(m_view.GetRepository().GetStreamDataTable(), 0);
  VDB::TStreamDataRecord record;
  CSight sight(m_view);
  // An item out of the user's sight has no path for him, as one that is not there.
  if (item == 0 || !sight.ReadItem(items, item, record)) return {};
  return GetItemPath(VRO::TStreamData(record), items, sight);
}

void CReportEnum::SendEmpty(std::uint16_t message) {
  VCM::CBuffer empty;
  Send(message, empty);
}

void CReportEnum::SendText(const std::string& text) {
  // Checks the whole text first: every piece is then valid UTF-8, and a piece never ends
  // between the two units of a surrogate pair (such a character goes whole into the next).
  VCM::CBuffer length;
  // The length counts UTF-16 units although the pieces travel as UTF-8. A text of 2500 units goes
  // out as the length, pieces of 1024, 1024 and 452 units, and the completion; an empty text has
  // no piece at all.
  length.WriteUInt32(static_cast<std::uint32_t>(XsltVariable::Utf16Units(text)));
  Send(ReportMessage::kLength, length);
  std::string_view rest = text;
  while (!rest.empty()) {
    // The limit is in units but the result is in bytes, as the cut below needs. A character takes
    // at most two units, so with 1024 allowed each pass moves forward.
    const std::size_t bytes = VCM::CutToUtf16Units(rest, kPieceUnits);
    VCM::CBuffer piece;
    piece.WriteString(rest.substr(0, bytes));
    Send(ReportMessage::kPiece, piece);
    rest.remove_prefix(bytes);
  }
  SendEmpty(ReportMessage::kComplete);
}

void CReportEnum::SendXSLT(VCM::CBuffer& request) {
  // Declared outside the try block so that the failure event can name the report.
  std::uint32_t id = 0;
  try {
    id = request.ReadUInt32();
    const bool fill = request.ReadUInt8() != 0;
    const bool given = request.ReadUInt8() != 0;
    const std::string name = request.ReadString();
    const std::string params = request.ReadString();
    bool intermediary = false;
    if (ClientAtLeast(kIntermediaryMajor, kIntermediaryMinor))
      intermediary = request.ReadUInt8() != 0;
    wxDateTime from;
    wxDateTime to;
    std::uint16_t interval = kDefaultInterval;
    std::uint32_t item = 0;
    const bool dates = ClientAtLeast(kDatesMajor, kDatesMinor);
    // The trailing fields are optional even for clients that know them: the item is looked for
    // only after the dates and the interval, so it cannot be sent without them.
    auto more = [&request] { return request.GetReadPosition() < request.GetLength(); };
    if (dates && more()) {
      from = VCM::ReadDateTimeFromBuffer(request);
      to = VCM::ReadDateTimeFromBuffer(request);
      interval = request.ReadUInt16();
    }
    if (dates && more()) item = request.ReadUInt32();

    if (!HasReportsPolicy()) {
      m_view.ReportEvent(Event::W0436);
      return SendEmpty(ReportMessage::kRefused);
    }
    if (!HasReportPermission(id, ReportRight::kView)) return SendEmpty(ReportMessage::kRefused);
    VDB::CIterator reports(m_view.GetRepository().GetReportTable(), 0);
    VDB::TReportRecord record;
    if (!ReadReport(reports, id, record)) {
      m_view.ReportEvent(Event::W0281, std::to_string(id));
      return SendEmpty(ReportMessage::kFailed);
    }
    // A copy to be filled in; the stored record is not written here. With `fill` off it goes out
    // as stored.
    std::string text = intermediary ? record.IntermediaryXSLT : record.XSLT;
    if (fill) {
      XsltVariable::InsertIntoVariable(text, XsltVariable::kReportName, given ? name : record.Name);
      std::string values = given ? params : record.Params;
      // Parameters are built from dates only as a last resort: the client gave none, the report
      // has none saved, and the main XSLT is wanted.
      if (!given && values.empty() && !intermediary)
        values = BuildDefaultParams(record, item, from, to, interval);
      XsltVariable::InsertIntoVariable(
          text, intermediary ? XsltVariable::kIntermediaryParams : XsltVariable::kParams, values);
      // The project path is filled in even when the client supplied its own name and parameters.
      if (const std::uint32_t project = record.GetProjectID(); project != 0)
        XsltVariable::InsertIntoVariable(text, XsltVariable::kProjectName,
                                         BuildProjectPath(project));
    }
    SendText(text);
  } catch (const EBaseException& error) {
    m_view.ReportEvent(Event::W0280, std::to_string(id), error.GetMessageText());
    // May arrive after the length and some pieces, so a client can treat the text as whole only
    // once the completion message has come.
    SendEmpty(ReportMessage::kFailed);
  }
}

// Starts afresh each time: an unfinished upload is dropped, and the two flags that block
// AppendUpload are set anew.
void CReportEnum::BeginUpload(VCM::CBuffer& request) {
  m_uploadId = request.ReadUInt32();
  // The announced length is only a hint: nothing is reserved for it, the text grows with the
  // pieces that come (and is dropped past kMaxUploadUnits).
  request.ReadUInt32();
  // Older clients do not send the byte, so their uploads go to the main XSLT.
  m_uploadIntermediary =
      ClientAtLeast(kIntermediaryMajor, kIntermediaryMinor) ? request.ReadUInt8() : 0;
  // Swapping with an empty string gives the memory back, which clear() need not do; an earlier
  // text may have been many megabytes.
  std::string().swap(m_uploadText);
  m_uploadUnits = 0;
  m_uploadTooLong = false;
  // A client that may not save keeps no text on the server.
  m_uploadRefused = !HasReportsPolicy();
}

void CReportEnum::AppendUpload(VCM::CBuffer& request) {
  const std::string piece = request.ReadString();
  if (m_uploadRefused || m_uploadTooLong) return;
  const std::size_t units = XsltVariable::Utf16Units(piece);
  // Written as a subtraction so the sum cannot overflow; m_uploadUnits never exceeds the limit, so
  // the difference cannot wrap either. With 16777000 of 16777216 units used, a piece of 300
  // exceeds the 216 left and the text is dropped.
  if (units > kMaxUploadUnits - m_uploadUnits) {
    // Stays set until the next BeginUpload, so later pieces cannot build up a text whose beginning
    // is lost.
    m_uploadTooLong = true;
    std::string().swap(m_uploadText);
    m_uploadUnits = 0;
    return;
  }
  m_uploadText += piece;
  m_uploadUnits += units;
}

std::uint8_t CReportEnum::SaveXSLT() {
  const std::string idText = std::to_string(m_uploadId);
  // The policy is checked again because it may have been withdrawn since the upload began. If it
  // was missing then, the save is refused even if it has been granted since, as no pieces were
  // kept.
  if (m_uploadRefused || !HasReportsPolicy()) {
    m_view.ReportEvent(Event::W0437);
    return EnumStatus::kRefused;
  }
  try {
    // The update right on the report is checked here and not while pieces arrive.
    if (!HasReportPermission(m_uploadId, ReportRight::kUpdate)) {
      m_view.ReportEvent(Event::W0284, idText);
      return EnumStatus::kRefused;
    }
    if (m_uploadTooLong) {
      std::string reason;
      VCM::Printf(reason, ReportMessages::kUploadTooLong, static_cast<unsigned>(kMaxUploadUnits));
      m_view.ReportEvent(Event::W0282, idText, reason);
      return EnumStatus::kFailed;
    }
    // A client may send back a text it fetched with the variables filled. Emptying them keeps old
    // names, paths and parameters out of the table; SendXSLT inserts current values at the next
    // fetch.
    for (const std::string_view tag : {XsltVariable::kReportName, XsltVariable::kProjectName,
                                       XsltVariable::kParams, XsltVariable::kIntermediaryParams})
      XsltVariable::ClearVariable(m_uploadText, tag);
    VDB::CTransaction transaction(*m_view.GetRepository().GetDatabase(), kTransactionTimeoutMs);
    VDB::CIterator reports(m_view.GetRepository().GetReportTable(), 0, &transaction);
    VDB::TReportRecord record;
    // The whole record is written back with just one of the two texts replaced, so it is read
    // under a lock to keep the other fields as they are stored.
    if (!ReadReport(reports, m_uploadId, record, true)) {
      m_view.ReportEvent(Event::W0283, idText);
      return EnumStatus::kFailed;
    }
    (m_uploadIntermediary != 0 ? record.IntermediaryXSLT : record.XSLT) = m_uploadText;
    reports.Update(record);
    reports.Close();
    transaction.Commit();
    return EnumStatus::kDone;
  } catch (const EBaseException& error) {
    m_view.ReportEvent(Event::W0282, idText, error.GetMessageText());
    return EnumStatus::kFailed;
  }
}

}  // namespace KORVAN::VSO
