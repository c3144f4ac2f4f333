// CReposView: the request dispatcher. Every request a client sends to its repository view lands
// in OnMessage, which finds the code's row in one table and runs its action; the action reads
// the request's fields and writes the reply body, and OnMessage sends the reply under the code
// with bit 15 set. What each request reads and the check that applies are written down in one
// place, docs/rights.md; a request added here gets its row there.
//
// Request bodies (integers big-endian; text = u16 byte count + UTF-8; path = u16 length + the
// serialised path) of the requests answered here; the list requests' handlers document their
// own (CReposView.h):
//
//   CODE  REQUEST                              REPLY
//   0     -                                    u8 0, u16 stream list target (made on first use)
//   3-9   -                                    u8 0, u16 the connection's issue schema target:
//                                              3 templates, 4 types, 5 states, 6 actions,
//                                              7 fields, 8 forms, 9 form controls
//   1     text condition, properties (item 0:  the view's issue target (CIssueEnum.h) sends
//         u32 limit), u8 review only, u8 with  its list, then u8 0, u16 its id
//         links (from 2007.1.0)
//   2     u32 issue id (0: no list)            as 1
//   42    text, u8 case-sensitive, u32 n,      as 1
//         n × u32 issue type
//   50    u32 issue view, properties (item 1:  as 1, with the query's status in place of 0
//         u16 kind, item 2: u32 stream)
//   51    as 1 with u8 own issues after the    tag; as 1 on a pooled issue target (an idle
//         review byte, then u8 all (from       one or a new one)
//         2006.2.0), u8 with links (2007.1.0)
//   54    text reference                       as 1
//   65    u32 parent issue, u8 with links      as 50 on a pooled issue target
//   67    u32 child issue                      as 65
//   10-12 -                                    u8 0, u16 the view's issue history (10), saved
//                                              issue view (11) or issue permission (12)
//                                              target, made on first use
//   53    u8 task files (from 2011.2.0, when   u8 0, u16 a new issue attachment target
//         present; else 0)
//   13    u8 all (from 2006.2.0; else 1)       u8 0, u16 file type target; the list goes out
//                                              when it is made and when `all` changes
//   20    u32 mapping, u32 stream, identity    u8 0, u16 a new update target
//         (2006.4.2), u32 change (optional)
//   21    -                                    u8 0, u16 a new submit target
//   35    -                                    u8 0, u16 the repository's script target (made
//                                              on first use); its list goes out every time
//   36    u32 client value, u32 stream         u8 0, u16 a new merge target
//   73    -                                    u8 0, u16 a new server-side merge target
//   44    u16 policy, u32 stream               u8 1 when the user holds the policy, else 0
//   45,46 u16 right bits, u32 stream           u8 1 when every bit is held (root folder list,
//                                              stream-level list), else 0
//   47-49 -                                    u8 0, u16 the report, XML export and report
//                                              template targets (the templates listed when made)
//   52    u32 change number                    nothing; the merge tree goes out as messages
//                                              9, 10 and 11 of the view
//   55    -                                    u8 0, u16 the change item sync target
//   62    -                                    u8 0, u16 a new unshelve target
//   63    -                                    u8 0, u16 the annotation target
//   66    u32 stream, u32 change number        tag; u8 0, u8 1 when no later change follows
//   68    -                                    tag; u8 0, u16 a released file hash target or
//                                              a new one
//   69    u32 stream, path                     tag; u8 0 found / 1 not, u32 folder id
//   70    u32 stream, u32 file, u32 options    tag; u8 0, u16 a new file history target
//   71    -                                    tag; u8 0, u16 a new shared folder target
//   72    u32 stream                           tag; u8 0, u16 a new sync proxy of the stream
//   74,75 -                                    u8 0, u16 a new merge path (74) or merge path
//                                              change (75) target; the previous one is closed
//                                              first (message 7)
//   76    -                                    tag; u8 0, u16 a new project item target
//   78    -                                    tag; u8 0, u16 a new project item history target
//   80    -                                    tag; u8 0, u16 a new task plug-in xref target
//   82    u32 parent, properties               tag; u8 r, u16 a new statistics target holding
//                                              the parent's child rows; r not 0: the rows
//                                              failed and the target is closed again
//   83    u32 item, u8 limit, properties       as 82, with the item's latest rows
//   84    path                                 see ResolveProjectPath (CReposView.h)
//   85    -                                    tag; u8 0, u16 a new folder permissions target
//   86    -                                    tag; u8 0, u16 a new file search target
//   77    text new name                        u8 0 renamed, 1 failed, 4 refused (policy 6)
//   79    u32 stream, path                     u8 0 excluded, 1 failed, 4 refused (right
//                                              0x4000 "Exclude Files", or the add right
//                                              where the path reaches)
//   81    -                                    u8 0, u32 errors; u8 4 refused (policy 17)
//   87    -                                    u8 0 rebuilt, 1 failed, 4 refused (policy 6)
//
// "tag": the reply carries the request's tag. Codes 14, 29-34, 39, 59 and above 87 are no
// requests: they are reported (E0089) and not answered. A request whose server-level target the
// connection cannot open answers {u8 2, "Request <code> is not available in this server"} with
// E0088, as any request whose action throws.

#include <memory>
#include <new>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include "repository/CRepository.h"
#include "server/CConnection.h"
#include "server/EventRows.h"
#include "server/PolicyTable.h"
#include "serverobjects/CXMLGenerator.h"
#include "serverobjects/Messages.h"
#include "serverobjects/admin/CMIMEEnum.h"
#include "serverobjects/components/CComponentEnum.h"
#include "serverobjects/issue/CIssueEnum.h"
#include "serverobjects/issue/CIssueFileEnum.h"
#include "serverobjects/issue/CIssueHistoryEnum.h"
#include "serverobjects/issue/CIssuePermissionEnum.h"
#include "serverobjects/issue/CIssueViewEnum.h"
#include "serverobjects/lists/CFileHashEnum.h"
#include "serverobjects/lists/CFileHistoryEnum.h"
#include "serverobjects/lists/CFileSearchEnum.h"
#include "serverobjects/lists/CFolderPermissionsEnum.h"
#include "serverobjects/lists/CScriptEnum.h"
#include "serverobjects/lists/CTaskPluginXRefEnum.h"
#include "serverobjects/merge/CMergePathChangeEnum.h"
#include "serverobjects/merge/CMergePathEnum.h"
#include "serverobjects/merge/CMergeState.h"
#include "serverobjects/merge/CQuickMergeState.h"
#include "serverobjects/merge/CSlowMergeState.h"
#include "serverobjects/reports/CReportEnum.h"
#include "serverobjects/reports/CReportTemplateEnum.h"
#include "serverobjects/streams/CStreamDataEnum.h"
#include "serverobjects/streams/CStreamDataHistoryEnum.h"
#include "serverobjects/streams/CStreamDataStatsEnum.h"
#include "serverobjects/streams/CStreamEnum.h"
#include "serverobjects/submit/CSubmitState.h"
#include "serverobjects/submit/CUnshelveState.h"
#include "serverobjects/sync/CChangeItemSyncEnum.h"
#include "serverobjects/sync/CSyncProxy.h"
#include "serverobjects/sync/SyncWire.h"
#include "serverobjects/update/CUpdateState.h"
#include "serverobjects/view/AccessList.h"
#include "serverobjects/view/CReposIntegTestsRunner.h"
#include "serverobjects/view/CReposView.h"
#include "vcm/CBuffer.h"
#include "vcm/CDirectoryData.h"
#include "vcm/CFilePath.h"
#include "vcm/CPropertyList.h"
#include "vcm/EBaseException.h"
#include "vcm/Messages.h"
#include "vdb/CIterator.h"
#include "vdb/CTransaction.h"
#include "vdb/tables/FileTables.h"
#include "vdb/tables/StreamTables.h"

namespace KORVAN::VSO {

namespace {

// The reply byte of a request that failed with an exception; the exception's text follows.
constexpr std::uint8_t kRequestFailedWithText = 2;
// The stream right that request 79 needs.
constexpr std::uint32_t kExcludeFilesRight = 0x4000;
// The folder right whose work an exclusion stops: adding a file.
constexpr std::uint32_t kAddFileRight = 0x8;

bool HasWildcard(const std::string& component) {
  return component.find_first_of("*?") != std::string::npos;
}

// A request whose target this server does not have.
class ERequestNotAvailable : public EBaseException {
 public:
  explicit ERequestNotAvailable(std::uint16_t code) : m_code(code) {}
  std::string GetMessageText() const override {
    return VCM::FormatIndexMessage(Messages::kRequestNotAvailable, m_code);
  }

 private:
  std::uint16_t m_code;
};

void TagReply(const VCM::CBuffer& request, VCM::CBuffer& reply) {
  reply.SetRequestId(request.GetRequestId());
}

}  // namespace

struct CReposView::TRequestActions {
  using Action = void (*)(CReposView& view, VCM::CBuffer& request, VCM::CBuffer& reply);
  struct TRow {
    std::uint16_t Code;
    Action Run;
  };

  // ---- adapters for the handler members ----
  template <void (CReposView::*Handler)(VCM::CBuffer&, VCM::CBuffer&)>
  static void Written(CReposView& view, VCM::CBuffer& request, VCM::CBuffer& reply) {
    (view.*Handler)(request, reply);
  }
  template <std::uint8_t (CReposView::*Handler)(VCM::CBuffer&)>
  static void Status(CReposView& view, VCM::CBuffer& request, VCM::CBuffer& reply) {
    reply.WriteUInt8((view.*Handler)(request));
  }
  template <bool (CReposView::*Test)(std::uint16_t, std::uint32_t)>
  static void Rights(CReposView& view, VCM::CBuffer& request, VCM::CBuffer& reply) {
    const std::uint16_t mask = request.ReadUInt16();
    const std::uint32_t streamId = request.ReadUInt32();
    reply.WriteUInt8((view.*Test)(mask, streamId) ? 1 : 0);
  }

  // The cached target of type T under `id`, or null when there is none (never made, or the
  // client closed it).
  template <typename T>
  static T* Held(const CReposView& view, std::uint16_t& id) {
    T* target = nullptr;
    if (id != 0 && view.GetConnection() != nullptr)
      target = dynamic_cast<T*>(view.GetConnection()->FindTarget(id));
    if (target == nullptr) id = 0;
    return target;
  }
  // Makes a cached target and keeps its id; `list` runs first, so that a target whose list
  // fails is gone again and the next request makes a new one.
  template <typename T, typename List>
  static T& Keep(std::unique_ptr<T> target, std::uint16_t& id, const List& list) {
    list(*target);
    id = target->GetTargetId();
    // Owned by the connection's registry from here on.
    return *target.release();
  }
  template <typename T>
  static void OpenCached(CReposView& view, std::uint16_t& id, VCM::CBuffer& reply) {
    T* target = Held<T>(view, id);
    if (target == nullptr) {
      if constexpr (std::is_constructible_v<T, CReposView&>) {
        target = &Keep(std::make_unique<T>(view), id, [](T&) {});
      } else {
        target = &Keep(std::make_unique<T>(view.m_clientConnection, view), id, [](T&) {});
      }
    }
    WriteOpenedTarget(reply, *target);
  }

  // A target that a request makes anew each time; the reply carries the request's tag.
  template <typename T>
  static void OpenNewTagged(CReposView& view, VCM::CBuffer& request, VCM::CBuffer& reply) {
    TagReply(request, reply);
    WriteOpenedTarget(reply, *new T(view.m_clientConnection, view));
  }
  // A target that every request replaces. The old one is deleted first, so that its client
  // hears it close (message 7) before the new one is announced; these targets ignore the
  // client's close, so only the view ends them.
  template <typename T>
  static void Replace(CReposView& view, std::uint16_t& id, VCM::CBuffer& reply) {
    delete Held<T>(view, id);
    T* target = new T(view.m_clientConnection, view);
    id = target->GetTargetId();
    WriteOpenedTarget(reply, *target);
  }

  static VSM::CConnection& Client(const CReposView& view, const VCM::CBuffer& request) {
    if (view.m_clientConnection == nullptr) throw ERequestNotAvailable(request.GetMessageId());
    return *view.m_clientConnection;
  }

  // ---- the actions ----
  static void StreamList(CReposView& view, VCM::CBuffer& /*request*/, VCM::CBuffer& reply) {
    WriteOpenedTarget(reply, view.OpenStreamList());
  }

  template <VSM::CConnection::Slot Slot, VSM::ObjectKind Kind>
  static void SchemaTarget(CReposView& view, VCM::CBuffer& request, VCM::CBuffer& reply) {
    VSM::CMsgTarget* target = Client(view, request).OpenSlotTarget(Slot, Kind);
    if (target == nullptr) throw ERequestNotAvailable(request.GetMessageId());
    WriteOpenedTarget(reply, *target);
  }

  static void FileTypes(CReposView& view, VCM::CBuffer& request, VCM::CBuffer& reply) {
    VSM::CConnection& client = Client(view, request);
    const bool all = client.ClientVersionAtLeast(2006, 2, 0) ? request.ReadBool() : true;
    CMIMEEnum* target = Held<CMIMEEnum>(view, view.m_fileTypesId);
    if (target == nullptr) {
      target = &Keep(std::make_unique<CMIMEEnum>(client, &view), view.m_fileTypesId,
                     [all](CMIMEEnum& made) { made.SendList(all); });
    } else if (target->IncludesServerTypes() != all) {
      target->SendList(all);
    }
    WriteOpenedTarget(reply, *target);
  }

  static void Submit(CReposView& view, VCM::CBuffer& /*request*/, VCM::CBuffer& reply) {
    WriteOpenedTarget(reply, *new CSubmitState(view.m_clientConnection, view, nullptr));
  }

  // 20 {u32 mapping, u32 stream, identity from 2006.4.2 (else all zero), u32 target change
  // when bytes remain (else 0)}.
  static void Update(CReposView& view, VCM::CBuffer& request, VCM::CBuffer& reply) {
    VSM::CConnection& client = Client(view, request);
    const std::uint32_t mappingId = request.ReadUInt32();
    const std::uint32_t streamId = request.ReadUInt32();
    VCM::TIdentity workspace;
    if (client.ClientVersionAtLeast(2006, 4, 2)) workspace = Sync::ReadIdentity(request);
    const std::uint32_t target =
        request.GetReadPosition() < request.GetLength() ? request.ReadUInt32() : 0;
    WriteOpenedTarget(reply,
                      *new CUpdateState(&client, view, mappingId, workspace, streamId, target));
  }

  static void Merge(CReposView& view, VCM::CBuffer& request, VCM::CBuffer& reply) {
    const std::uint32_t clientValue = request.ReadUInt32();
    const std::uint32_t streamId = request.ReadUInt32();
    WriteOpenedTarget(reply,
                      *new CMergeState(view.m_clientConnection, view, clientValue, streamId));
  }

  static void QuickMerge(CReposView& view, VCM::CBuffer& /*request*/, VCM::CBuffer& reply) {
    WriteOpenedTarget(reply, *new CQuickMergeState(view.m_clientConnection, view));
  }

  static void SlowMerge(CReposView& view, VCM::CBuffer& /*request*/, VCM::CBuffer& reply) {
    WriteOpenedTarget(reply, *new CSlowMergeState(view.m_clientConnection, view));
  }

  static void Scripts(CReposView& view, VCM::CBuffer& request, VCM::CBuffer& reply) {
    CScriptEnum* target = Held<CScriptEnum>(view, view.m_scriptsId);
    if (target == nullptr) {
      target = &Keep(std::make_unique<CScriptEnum>(Client(view, request), &view), view.m_scriptsId,
                     [](CScriptEnum& made) { made.SendScriptList(); });
    } else {
      target->SendScriptList();
    }
    WriteOpenedTarget(reply, *target);
  }

  static void HasPolicy(CReposView& view, VCM::CBuffer& request, VCM::CBuffer& reply) {
    const std::uint16_t policy = request.ReadUInt16();
    const std::uint32_t streamId = request.ReadUInt32();
    reply.WriteUInt8(view.HasPolicy(policy, streamId) ? 1 : 0);
  }

  static void Reports(CReposView& view, VCM::CBuffer& /*request*/, VCM::CBuffer& reply) {
    OpenCached<CReportEnum>(view, view.m_reportsId, reply);
  }
  static void XMLExport(CReposView& view, VCM::CBuffer& /*request*/, VCM::CBuffer& reply) {
    OpenCached<CXMLGenerator>(view, view.m_xmlExportId, reply);
  }
  static void ReportTemplates(CReposView& view, VCM::CBuffer& /*request*/, VCM::CBuffer& reply) {
    auto* target = Held<CReportTemplateEnum>(view, view.m_reportTemplatesId);
    if (target == nullptr)
      target = &Keep(std::make_unique<CReportTemplateEnum>(view), view.m_reportTemplatesId,
                     [](CReportTemplateEnum& made) { made.SendList(); });
    WriteOpenedTarget(reply, *target);
  }
  static void MergeDescendants(CReposView& view, VCM::CBuffer& request, VCM::CBuffer& /*reply*/) {
    view.SendMergeDescendants(request.ReadUInt32());
  }

  static void MergePaths(CReposView& view, VCM::CBuffer& /*request*/, VCM::CBuffer& reply) {
    Replace<CMergePathEnum>(view, view.m_mergePathsId, reply);
  }
  static void MergePathChanges(CReposView& view, VCM::CBuffer& /*request*/, VCM::CBuffer& reply) {
    Replace<CMergePathChangeEnum>(view, view.m_mergePathChangesId, reply);
  }

  // Requests 82 and 83: a new statistics target sends its rows at once; the reply is {u8 result,
  // u16 id}, and a target whose rows failed is closed again right after its id is written.
  template <typename Rows>
  static void Statistics(CReposView& view, VCM::CBuffer& reply, const Rows& rows) {
    auto target = std::make_unique<CStreamDataStatsEnum>(view.m_clientConnection, view);
    const std::uint8_t result = rows(*target);
    reply.WriteUInt8(result);
    reply.WriteUInt16(target->GetTargetId());
    // Owned by the connection's registry when the rows went out.
    if (result == EnumStatus::kDone) target.release();
  }
  static void ChildStatistics(CReposView& view, VCM::CBuffer& request, VCM::CBuffer& reply) {
    TagReply(request, reply);
    const std::uint32_t parent = request.ReadUInt32();
    VCM::CPropertyList criteria;
    request.ReadPropertyList(criteria);
    Statistics(view, reply, [&](CStreamDataStatsEnum& target) {
      return target.SendChildStats(parent, criteria);
    });
  }
  static void ItemStatistics(CReposView& view, VCM::CBuffer& request, VCM::CBuffer& reply) {
    TagReply(request, reply);
    const std::uint32_t item = request.ReadUInt32();
    const std::uint8_t limit = request.ReadUInt8();
    VCM::CPropertyList criteria;
    request.ReadPropertyList(criteria);
    Statistics(view, reply, [&](CStreamDataStatsEnum& target) {
      return target.SendItemStats(item, limit, criteria);
    });
  }

  template <typename T, std::uint16_t CReposView::*Id>
  static void Cached(CReposView& view, VCM::CBuffer& /*request*/, VCM::CBuffer& reply) {
    OpenCached<T>(view, view.*Id, reply);
  }
  // 53: the task flag comes from clients of 2011.2.0 on, when the request holds it.
  static void IssueFiles(CReposView& view, VCM::CBuffer& request, VCM::CBuffer& reply) {
    const bool taskFiles = OptionalFlag(view, request, 2011, 2);
    WriteOpenedTarget(reply, *new CIssueFileEnum(view.m_clientConnection, view, taskFiles));
  }

  static void ChangeItemSync(CReposView& view, VCM::CBuffer& /*request*/, VCM::CBuffer& reply) {
    OpenCached<CChangeItemSyncEnum>(view, view.m_changeItemSyncId, reply);
  }
  static void Unshelve(CReposView& view, VCM::CBuffer& /*request*/, VCM::CBuffer& reply) {
    WriteOpenedTarget(reply, *new CUnshelveState(view.m_clientConnection, view));
  }
  static void SyncProxy(CReposView& view, VCM::CBuffer& request, VCM::CBuffer& reply) {
    TagReply(request, reply);
    const std::uint32_t streamId = request.ReadUInt32();
    WriteOpenedTarget(reply, *new CSyncProxy(view.m_clientConnection, view, streamId));
  }

  // ---- issue queries: each sends its list on the target, then the reply names the target ----
  static CIssueEnum& OwnIssues(CReposView& view) {
    if (view.m_ownIssueEnum == nullptr)
      view.m_ownIssueEnum = new CIssueEnum(view.m_clientConnection, view);
    return *view.m_ownIssueEnum;
  }
  static CIssueEnum& PooledIssueTarget(CReposView& view) {
    std::vector<CIssueEnum*>& idle = view.m_idleIssueEnums;
    if (idle.empty()) return *new CIssueEnum(view.m_clientConnection, view);
    CIssueEnum* target = idle.back();
    idle.pop_back();
    return *target;
  }
  static void WriteStatus(VCM::CBuffer& reply, std::uint8_t status, const CIssueEnum& target) {
    reply.WriteUInt8(status);
    reply.WriteUInt16(target.GetTargetId());
  }
  // An optional flag of a request: absent (older client, or the request ends) reads as false.
  static bool OptionalFlag(const CReposView& view, VCM::CBuffer& request, std::uint16_t major,
                           std::uint8_t minor) {
    const VSM::CConnection* client = view.m_clientConnection;
    if (client != nullptr && !client->ClientVersionAtLeast(major, minor, 0)) return false;
    return request.GetReadPosition() < request.GetLength() && request.ReadBool();
  }
  static std::uint32_t Limit(VCM::CBuffer& request) {
    VCM::CPropertyList properties;
    request.ReadPropertyList(properties);
    std::uint32_t limit = 0;
    properties.GetUInt32(0, limit);
    return limit;
  }

  static void IssuesByExpression(CReposView& view, VCM::CBuffer& request, VCM::CBuffer& reply) {
    const std::string condition = request.ReadString();
    const std::uint32_t limit = Limit(request);
    const bool reviewOnly = request.ReadBool();
    const bool withLinks = OptionalFlag(view, request, 2007, 1);
    CIssueEnum& target = OwnIssues(view);
    target.SendIssuesByExpression(condition, limit, reviewOnly, withLinks);
    WriteOpenedTarget(reply, target);
  }
  static void IssueById(CReposView& view, VCM::CBuffer& request, VCM::CBuffer& reply) {
    const std::uint32_t id = request.ReadUInt32();
    CIssueEnum& target = OwnIssues(view);
    if (id != 0) target.SendIssueById(id);
    WriteOpenedTarget(reply, target);
  }
  static void IssuesByFieldText(CReposView& view, VCM::CBuffer& request, VCM::CBuffer& reply) {
    const std::string text = request.ReadString();
    const bool caseSensitive = request.ReadBool();
    std::vector<std::uint32_t> typeIds(request.ReadUInt32Count(VCM::MessageField::kUInt32Size));
    for (std::uint32_t& typeId : typeIds) typeId = request.ReadUInt32();
    CIssueEnum& target = OwnIssues(view);
    target.SendIssuesByFieldText(text, caseSensitive, typeIds);
    WriteOpenedTarget(reply, target);
  }
  static void MergedIssues(CReposView& view, VCM::CBuffer& request, VCM::CBuffer& reply) {
    const std::uint32_t viewId = request.ReadUInt32();
    VCM::CPropertyList properties;
    request.ReadPropertyList(properties);
    std::uint16_t kind = 0;
    std::uint32_t streamId = 0;
    properties.GetUInt16(1, kind);
    properties.GetUInt32(2, streamId);
    CIssueEnum& target = OwnIssues(view);
    WriteStatus(reply, target.SendMergedIssues(kind, streamId, viewId), target);
  }
  static void PooledIssues(CReposView& view, VCM::CBuffer& request, VCM::CBuffer& reply) {
    TagReply(request, reply);
    const std::string condition = request.ReadString();
    const std::uint32_t limit = Limit(request);
    const bool reviewOnly = request.ReadBool();
    const bool own = request.ReadBool();
    const bool all = OptionalFlag(view, request, 2006, 2);
    const bool withLinks = OptionalFlag(view, request, 2007, 1);
    CIssueEnum& target = PooledIssueTarget(view);
    if (own) {
      target.SendUserIssues(limit, reviewOnly, withLinks);
    } else if (all) {
      target.SendIssuesOfType(limit, withLinks);
    } else {
      target.SendIssuesByExpression(condition, limit, reviewOnly, withLinks);
    }
    WriteOpenedTarget(reply, target);
  }
  static void IssueByRef(CReposView& view, VCM::CBuffer& request, VCM::CBuffer& reply) {
    const std::string ref = request.ReadString();
    CIssueEnum& target = OwnIssues(view);
    target.SendIssueByRef(ref);
    WriteOpenedTarget(reply, target);
  }
  static void ChildIssues(CReposView& view, VCM::CBuffer& request, VCM::CBuffer& reply) {
    const std::uint32_t parentId = request.ReadUInt32();
    const bool withLinks = request.ReadBool();
    CIssueEnum& target = PooledIssueTarget(view);
    WriteStatus(reply, target.SendChildIssues(parentId, withLinks), target);
  }
  static void ParentIssues(CReposView& view, VCM::CBuffer& request, VCM::CBuffer& reply) {
    const std::uint32_t childId = request.ReadUInt32();
    CIssueEnum& target = PooledIssueTarget(view);
    WriteStatus(reply, target.SendParentIssues(childId), target);
  }

  static void LatestChange(CReposView& view, VCM::CBuffer& request, VCM::CBuffer& reply) {
    TagReply(request, reply);
    const std::uint32_t streamId = request.ReadUInt32();
    const std::uint32_t number = request.ReadUInt32();
    bool last = false;
    reply.WriteUInt8(view.IsLatestChange(streamId, number, last));
    reply.WriteBool(last);
  }

  static void FileHashes(CReposView& view, VCM::CBuffer& request, VCM::CBuffer& reply) {
    TagReply(request, reply);
    std::vector<CFileHashEnum*>& pool = view.m_fileHashPool;
    CFileHashEnum* target = nullptr;
    if (pool.empty()) {
      target = new CFileHashEnum(view.m_clientConnection, view);
    } else {
      target = pool.back();
      pool.pop_back();
    }
    WriteOpenedTarget(reply, *target);
  }

  static void FolderByPath(CReposView& view, VCM::CBuffer& request, VCM::CBuffer& reply) {
    TagReply(request, reply);
    const std::uint32_t streamId = request.ReadUInt32();
    VCM::CFilePath path;
    request.ReadFilePath(path);
    std::uint32_t folderId = 0;
    reply.WriteUInt8(view.GetFolderIdByPath(streamId, path, folderId));
    reply.WriteUInt32(folderId);
  }

  static void FileHistory(CReposView& view, VCM::CBuffer& request, VCM::CBuffer& reply) {
    TagReply(request, reply);
    const std::uint32_t streamId = request.ReadUInt32();
    const std::uint32_t fileId = request.ReadUInt32();
    const std::uint32_t options = request.ReadUInt32();
    WriteOpenedTarget(
        reply, *new CFileHistoryEnum(view.m_clientConnection, view, streamId, fileId, options));
  }

  static void RenameRepository(CReposView& view, VCM::CBuffer& request, VCM::CBuffer& reply) {
    const std::string name = request.ReadString();
    if (!view.HasPolicy(VSM::Policy::kRepositoryAdministration, 0)) {
      view.ReportEvent(VSM::Event::W0429);
      reply.WriteUInt8(kRefused);
      return;
    }
    reply.WriteUInt8(view.m_repository.RenameRepository(name) ? kDone : kFailed);
  }

  static void ExcludePath(CReposView& view, VCM::CBuffer& request, VCM::CBuffer& reply) {
    const std::uint32_t streamId = request.ReadUInt32();
    VCM::CFilePath path;
    request.ReadFilePath(path);
    reply.WriteUInt8(view.ExcludePathInStream(streamId, path));
  }

  static void IntegrityCheck(CReposView& view, VCM::CBuffer& /*request*/, VCM::CBuffer& reply) {
    CReposIntegTestsRunner::Answer(view, reply);
  }

  static void RebuildItemStatistics(CReposView& view, VCM::CBuffer& /*request*/,
                                    VCM::CBuffer& reply) {
    // The rebuild drops the table of every user's statistics: an administrator's operation.
    if (!view.HasPolicy(VSM::Policy::kRepositoryAdministration, 0)) {
      view.ReportEvent(VSM::Event::E0630, Messages::kStatisticsRebuildRefused);
      reply.WriteUInt8(kRefused);
      return;
    }
    VSM::CRepository& repository = view.m_repository;
    bool rebuilt = false;
    {
      VDB::CTransaction transaction(*repository.GetDatabase(), kTransactionTimeoutMs);
      rebuilt = repository.RebuildStreamDataStats(transaction);
      if (rebuilt) transaction.Commit();
    }
    // A failed rebuild leaves the table object closed; the rolled-back table is the old one.
    if (!rebuilt) repository.GetStreamDataStatsTable()->Open();
    reply.WriteUInt8(rebuilt ? kDone : kFailed);
  }

  // The requests, by code. A code missing here is no request.
  static constexpr TRow kRows[] = {
      {0, &StreamList},
      {1, &IssuesByExpression},
      {2, &IssueById},
      {3,
       &SchemaTarget<VSM::CConnection::Slot::kIssueTemplates, VSM::ObjectKind::kIssueTemplateEnum>},
      {4, &SchemaTarget<VSM::CConnection::Slot::kIssueTypes, VSM::ObjectKind::kIssueTypeEnum>},
      {5, &SchemaTarget<VSM::CConnection::Slot::kIssueStates, VSM::ObjectKind::kIssueStateEnum>},
      {6, &SchemaTarget<VSM::CConnection::Slot::kIssueActions, VSM::ObjectKind::kIssueActionEnum>},
      {7, &SchemaTarget<VSM::CConnection::Slot::kIssueFields, VSM::ObjectKind::kIssueFieldEnum>},
      {8, &SchemaTarget<VSM::CConnection::Slot::kIssueForms, VSM::ObjectKind::kIssueFormEnum>},
      {9,
       &SchemaTarget<VSM::CConnection::Slot::kIssueFormCtrls, VSM::ObjectKind::kIssueFormCtrlEnum>},
      {10, &Cached<CIssueHistoryEnum, &CReposView::m_issueHistoryId>},
      {11, &Cached<CIssueViewEnum, &CReposView::m_issueViewsId>},
      {12, &Cached<CIssuePermissionEnum, &CReposView::m_issuePermissionsId>},
      {13, &FileTypes},
      {15, &Written<&CReposView::OnChangeList>},
      {16, &Written<&CReposView::OnSubmittedChange>},
      {17, &Written<&CReposView::OnChangeItems>},
      {18, &Written<&CReposView::OnFileRevisions>},
      {19, &Written<&CReposView::OnFileRevisionsByPath>},
      {20, &Update},
      {21, &Submit},
      {22, &Written<&CReposView::OnFolderList>},
      {23, &Written<&CReposView::OnFileData>},
      {24, &Written<&CReposView::OnFileDataById>},
      {25, &Status<&CReposView::SetFilePermissions>},
      {26, &Status<&CReposView::SetFolderPermissions>},
      {27, &Status<&CReposView::SetRootFolderPermissions>},
      {28, &Status<&CReposView::SetChangeRefFormat>},
      {35, &Scripts},
      {36, &Merge},
      {37, &Written<&CReposView::SendIntegrationRanges>},
      {38, &Written<&CReposView::OpenReviewList>},
      {40, &Written<&CReposView::OpenReviewItems>},
      {41, &Written<&CReposView::SendWSChangeItemData>},
      {42, &IssuesByFieldText},
      {43, &Status<&CReposView::SetStreamPermissions>},
      {44, &HasPolicy},
      {45, &Rights<&CReposView::HasFileRights>},
      {46, &Rights<&CReposView::HasStreamRights>},
      {47, &Reports},
      {48, &XMLExport},
      {49, &ReportTemplates},
      {50, &MergedIssues},
      {51, &PooledIssues},
      {52, &MergeDescendants},
      {53, &IssueFiles},
      {54, &IssueByRef},
      {55, &ChangeItemSync},
      {56, &Written<&CReposView::OnCurrentChanges>},
      {57, &Written<&CReposView::OpenCurrentChangeItems>},
      {58, &Written<&CReposView::OpenShelvesetList>},
      {60, &Written<&CReposView::OpenShelvesetItems>},
      {61, &Written<&CReposView::SendWSChangeItemData2>},
      {62, &Unshelve},
      {63, &Written<&CReposView::OnAnnotate>},
      {64, &QuickMerge},
      {65, &ChildIssues},
      {66, &LatestChange},
      {67, &ParentIssues},
      {68, &FileHashes},
      {69, &FolderByPath},
      {70, &FileHistory},
      {71, &OpenNewTagged<CComponentEnum>},
      {72, &SyncProxy},
      {73, &SlowMerge},
      {74, &MergePaths},
      {75, &MergePathChanges},
      {76, &OpenNewTagged<CStreamDataEnum>},
      {77, &RenameRepository},
      {78, &OpenNewTagged<CStreamDataHistoryEnum>},
      {79, &ExcludePath},
      {80, &OpenNewTagged<CTaskPluginXRefEnum>},
      {81, &IntegrityCheck},
      {82, &ChildStatistics},
      {83, &ItemStatistics},
      {84, &Written<&CReposView::ResolveProjectPath>},
      {85, &OpenNewTagged<CFolderPermissionsEnum>},
      {86, &OpenNewTagged<CFileSearchEnum>},
      {87, &RebuildItemStatistics},
  };

  static Action Find(std::uint16_t code) {
    for (const TRow& row : kRows)
      if (row.Code == code) return row.Run;
    return nullptr;
  }
};

void CReposView::OnMessage(VCM::CBuffer& request, VCM::CBuffer& reply) {
  WriteUnwrittenClientIdentity();
  const std::uint16_t code = request.GetMessageId();
  const TRequestActions::Action action = TRequestActions::Find(code);
  if (action == nullptr) {
    ReportEvent(VSM::Event::E0089, std::to_string(code));
    return;
  }
  // What the action wrote stays in front of the failure.
  const auto fail = [&](const std::string& text) {
    ReportEvent(VSM::Event::E0088, text);
    reply.WriteUInt8(kRequestFailedWithText);
    reply.WriteString(text);
  };
  try {
    action(*this, request, reply);
  } catch (const EBaseException& exception) {
    fail(exception.GetMessageText());
  } catch (const std::bad_alloc&) {
    // Memory a request asked for and the server could not give fails that request only.
    fail(VCM::Messages::kOutOfMemory);
  }
  SendReply(request, reply);
}

// ---- request 79 ------------------------------------------------------------------------------

bool CReposView::MayExcludePath(std::uint32_t streamId, const VCM::CFilePath& path) {
  // The submit tries each pattern on a file's whole path, '*' spanning '/'. The components up
  // to the first with a wildcard name where the pattern starts; without a wildcard it names one
  // file, and the add right there decides.
  VCM::CFilePath start;
  std::uint32_t level = 0;
  for (; level < path.GetCount() && !HasWildcard(path.GetComponent(level)); ++level)
    start.AppendComponent(path.GetComponent(level));
  if (level == path.GetCount())
    return (GetItemRights(streamId, path, 0, false, true) & kAddFileRight) != 0;
  // A wildcard reaches every folder below the start, deleted ones too (a folder added again
  // there keeps the exclusion).
  std::vector<VCM::CFilePath> folders{start};
  std::set<std::uint32_t> walked;
  while (!folders.empty()) {
    const VCM::CFilePath folder = folders.back();
    folders.pop_back();
    if ((GetItemRights(streamId, folder, 0, true, true) & kAddFileRight) == 0) return false;
    VDB::TFolderRevRecord revision;
    const std::uint32_t id = FindFolder(folder, streamId, true, true, nullptr, revision);
    // A folder not there yet takes its rights from the one above; a folder met before (damaged
    // listings) is not walked again.
    if (id == 0 || !walked.insert(id).second) continue;
    for (VCM::CDirectoryData listing : {revision.SubFolders, revision.DeletedSubFolders}) {
      std::string name;
      std::uint32_t child = 0;
      for (std::uint32_t position = listing.GetFirst(); listing.GetNext(position, name, child);) {
        VCM::CFilePath below = folder;
        below.AppendComponent(name);
        folders.push_back(below);
      }
    }
  }
  return true;
}

std::uint8_t CReposView::ExcludePathInStream(std::uint32_t streamId, const VCM::CFilePath& path) {
  try {
    VDB::TStreamRecord stream;
    if (!m_repository.FindStream(streamId, stream)) {
      ReportEvent(VSM::Event::E0555, path.ToWindowsString(), std::to_string(streamId));
      return kFailed;
    }
    TAccessList list;
    {
      VDB::CIterator folderPermissions(m_repository.GetFolderPermissionsTable(), 0);
      VDB::CIterator streams(m_repository.GetStreamTable(), 0);
      GetFolderPermissions(streamId, list, folderPermissions, streams);
    }
    if ((GetAccessRights(GetUser(), list, stream) & kExcludeFilesRight) == 0 ||
        !HoldsStreamRights(streamId, 0)) {
      ReportEvent(VSM::Event::E0556, path.ToWindowsString(), stream.Name);
      return kRefused;
    }
    // An exclusion refuses every later add of a file the path names: the user must be one who
    // may add files wherever it reaches.
    if (!MayExcludePath(streamId, path)) {
      ReportEvent(VSM::Event::W0138, path.ToWindowsString(), stream.Name, GetUser().UserName);
      return kRefused;
    }
    return m_repository.ExcludePathInStream(stream, path);
  } catch (const EBaseException& exception) {
    ReportEvent(VSM::Event::E0557, path.ToWindowsString(), exception.GetMessageText());
    return kFailed;
  }
}

}  // namespace KORVAN::VSO
