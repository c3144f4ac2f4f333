// Reports, their access lists and XSLT transfer on built repositories (SQLite and native), the
// report-template target on a started server, and a fetched report applied by xsltproc to the
// repository's XML export.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "reports/CReportTemplate.h"
#include "server/EventRows.h"
#include "serverobjects/BuiltRepositoryTest.h"
#include "serverobjects/reports/CReportEnum.h"
#include "serverobjects/reports/CReportTemplateEnum.h"
#include "support/Files.h"
#include "vcm/DateTime.h"
#include "vdb/tables/ClientTables.h"
#include "vdb/tables/StreamDataTables.h"
#include "xmlexport/CContext.h"
#include "xmlexport/CKorvanGenerator.h"
#include "xmlexport/ExportOptions.h"
#include "xmlexport/ExportSteps.h"

namespace KORVAN::VSO::Test {
namespace {

using KORVAN::Test::TFrame;
namespace Event = VSM::Event;

// Each constant is a complete opening tag. The tests build a variable as tag, value and kEnd, so
// an emptied variable is the tag directly followed by kEnd.
const std::string kNameTag = "<xsl:variable name=\"gReportName\">";
const std::string kProjectTag = "<xsl:variable name=\"gReportProjectName\">";
const std::string kParamsTag = "<xsl:variable name=\"gParams\">";
const std::string kInterTag = "<xsl:variable name=\"gIntermediaryParams\">";
const std::string kEnd = "</xsl:variable>";

// A CBuffer holds 8 bytes ahead of its payload and GetLength counts them, so the body runs from
// byte 8 to the end. A buffer nothing was written to gives an empty body.
Bytes BodyOf(const VCM::CBuffer& buffer) {
  return Bytes(buffer.GetData() + 8, buffer.GetData() + buffer.GetLength());
}

// Reads the one string a piece message carries; the buffer made from the frame is already
// positioned after its header.
std::string PieceText(const TFrame& frame) {
  VCM::CBuffer buffer = frame.AsBuffer();
  return buffer.ReadString();
}

// Client messages 0 to 2 of the base, and the reply flag.
constexpr std::uint16_t kReply = 0x8000;

class ReportTest : public BuiltRepositoryTest {
 protected:
  // The order matters: m_user exists only after Build has run, Client writes it back into the
  // session, and SetReportsPolicy stores it in the policy set. Output and the clear at the end
  // discard what the set-up itself produced, so a test starts without frames or events of its own.
  void SetUp() override {
    BuiltRepositoryTest::SetUp();
    Build("user alice\nuser bob\nstream Main\n");
    m_user = m_connection->GetUserContext().GetRecord().ID;
    Client(2016, 1);
    SetReportsPolicy(true);
    m_target = new CReportEnum(*m_view);  // the connection deletes it
    Output();
    m_recorder->Calls.clear();
  }

  // Policy 46 for the session's user at server level, in one policy set of its own.
  void SetReportsPolicy(bool on) {
    // The first call finds m_policySetId at 0 and adds a set, keeping its ID. Later calls load
    // that set and update it, so switching the policy off replaces the earlier value instead of
    // adding a second set.
    VDB::CTransaction transaction(*m_application->GetDatabase(), 60000);
    VDB::CIterator sets(m_application->GetPolicySetTable(), 0, &transaction);
    VDB::TPolicySetRecord set;
    set.ID = m_policySetId;
    const bool exists = m_policySetId != 0 && sets.GetEqual(set, true);
    set.User = m_user;
    // The property is removed before it is added again, so that the set holds one value for this
    // policy after any number of calls.
    set.PolicySet.RemoveProperty(CReportEnum::kPolicyReports);
    const std::uint8_t value = on ? 1 : 0;
    set.PolicySet.AddProperty(CReportEnum::kPolicyReports, &value, 1);
    if (exists) {
      sets.Update(set);
    } else {
      sets.Add(set);
      m_policySetId = set.ID;
    }
    sets.Close();
    transaction.Commit();
    // This comes after the commit, so that policy sets read again from here on show the new value.
    m_application->InvalidatePolicySets();
  }
  // The folder's own list: the session's user may view and do what `bits` grant.
  void SetRights(std::uint32_t folder, std::uint32_t bits) {
    // Replaces the folder's whole list, whoever was on it before. Afterwards it holds one pair:
    // m_user with kView and `bits`.
    VDB::CTransaction transaction(*m_repository->GetDatabase(), 60000);
    VDB::CIterator lists(m_repository->GetReportPermissionsTable(), 0, &transaction);
    VDB::TReportPermissionsRecord list;
    list.ReportID = folder;
    const bool exists = lists.GetEqual(list, true);
    // When GetEqual found a list, the record now holds its old entries. Without emptying both
    // lists the new pair would be appended to them and the earlier grants would stay.
    list.AccessUsers.RemoveAll();
    list.AccessPermissions.RemoveAll();
    list.AccessUsers.Add(m_user);
    list.AccessPermissions.Add(ReportRight::kView | bits);
    if (exists)
      lists.Update(list);
    else
      lists.Add(list);
    lists.Close();
    transaction.Commit();
  }

  void Client(std::uint16_t major, std::uint8_t minor) {
    // The hello carries an empty identity, so the session's user ID is set again from m_user
    // afterwards; the policy set and the access lists are matched by that ID. The test can call
    // this in the middle to go on as a client of another version.
    Request(7, HelloBody(major, minor, 0, VCM::TIdentity()));
    m_connection->GetUserContext().GetRecord().ID = m_user;
    Output();
  }

  // Frames and recorded calls left from earlier requests are dropped first. What Output returns,
  // and what EventRows shows afterwards, therefore belongs to this one request.
  std::vector<TFrame> Call(std::uint16_t code, const VCM::CBuffer& body = VCM::CBuffer()) {
    Output();
    m_recorder->Calls.clear();
    Request(code, BodyOf(body), m_target->GetTargetId());
    return Output();
  }
  // The reply of a request, read position after its header.
  VCM::CBuffer Reply(std::uint16_t code, const VCM::CBuffer& body = VCM::CBuffer()) {
    // The reply is the last frame, since messages may precede it. A missing reply is a test
    // failure but not an abort: the caller gets an empty buffer and goes on.
    const std::vector<TFrame> frames = Call(code, body);
    EXPECT_FALSE(frames.empty());
    if (frames.empty()) return VCM::CBuffer();
    EXPECT_EQ(frames.back().Message, kReply | code);
    return frames.back().AsBuffer();
  }
  // Reads the first byte of the reply, so it suits just those requests whose reply starts with a
  // status.
  std::uint8_t Status(std::uint16_t code, const VCM::CBuffer& body = VCM::CBuffer()) {
    return Reply(code, body).ReadUInt8();
  }
  std::vector<std::uint32_t> EventRows() const {
    return RowsOf(ReportedEvents());
  }

  // Writes straight into the table, past the target and its checks. This is how tests get records
  // in locked folders or under a parent that does not exist.
  std::uint32_t AddReport(std::uint32_t parent, bool folder, const std::string& name,
                          const std::string& xslt = {}) {
    VDB::TReportRecord record;
    record.ParentID = parent;
    record.IsFolder = folder ? 1 : 0;
    record.Name = name;
    record.XSLT = xslt;
    Add(m_repository->GetReportTable(), record);
    return record.ID;
  }
  // A missing record fails the test but does not stop it; the caller then works with whatever the
  // failed lookup left in the record.
  VDB::TReportRecord Stored(std::uint32_t id) {
    VDB::CIterator reports(m_repository->GetReportTable(), 0);
    VDB::TReportRecord record;
    record.ID = id;
    EXPECT_TRUE(reports.GetEqual(record)) << id;
    return record;
  }
  // Overwrites the whole stored record, so callers start from Stored and change single fields. A
  // record read before an upload would put the old XSLT back.
  void Store(const VDB::TReportRecord& record) {
    VDB::CTransaction transaction(*m_repository->GetDatabase(), 60000);
    VDB::CIterator reports(m_repository->GetReportTable(), 0, &transaction);
    // This copy is there to bring the iterator to the existing row; what GetEqual loads into it is
    // not used. The values written come from `record` through the second copy.
    VDB::TReportRecord current = record;
    ASSERT_TRUE(reports.GetEqual(current, true));
    VDB::TReportRecord updated = record;
    reports.Update(updated);
    reports.Close();
    transaction.Commit();
  }
  // Unlike Move, this asks the target nothing, so it can also store a loop.
  void SetParent(std::uint32_t id, std::uint32_t parent) {
    VDB::TReportRecord record = Stored(id);
    record.ParentID = parent;
    Store(record);
  }
  // The two vectors are parallel: users[i] gets rights[i]. User 0 stands for everyone, and report
  // 0 is the root list.
  void AddList(std::uint32_t report, std::vector<std::uint32_t> users,
               std::vector<std::uint32_t> rights) {
    VDB::TReportPermissionsRecord list;
    list.ReportID = report;
    for (std::uint32_t user : users) list.AccessUsers.Add(user);
    for (std::uint32_t bits : rights) list.AccessPermissions.Add(bits);
    Add(m_repository->GetReportPermissionsTable(), list);
  }

  // The wire record of requests 1 and 3 for a client from 2005.4 on.
  static VCM::CBuffer RecordBody(const VDB::TReportRecord& record, std::uint8_t option) {
    // The order of the writes is the wire layout. The option travels as a byte of its own ahead of
    // the property list, so a test can let the two disagree.
    VCM::CBuffer body;
    body.WriteUInt32(record.ID);
    body.WriteUInt8(record.IsFolder);
    body.WriteUInt32(record.ParentID);
    body.WriteString(record.Name);
    body.WriteString(record.Description);
    body.WriteUInt32(record.IssueViewID);
    body.WriteUInt32(record.Flags);
    body.WriteString(record.FileExtension);
    body.WriteString(record.Params);
    body.WriteUInt16(record.ParamType);
    body.WriteUInt32(record.ParamFlags);
    body.WriteUInt8(option);
    body.WritePropertyList(record.Props);
    return body;
  }
  // Sends the record as stored with just the parent changed, so the answer depends on the move
  // alone. The target does the storing; a refused move leaves the table as it was.
  std::uint8_t Move(std::uint32_t id, std::uint32_t parent) {
    VDB::TReportRecord record = Stored(id);
    record.ParentID = parent;
    return Status(EnumRequest::kModify, RecordBody(record, 0));
  }
  // The counterpart of AddReport that goes through the target, so the rights of the parent folder
  // decide about it.
  std::uint8_t AddThroughTarget(std::uint32_t parent, bool folder, const std::string& name) {
    VDB::TReportRecord record;
    record.ParentID = parent;
    record.IsFolder = folder ? 1 : 0;
    record.Name = name;
    return Status(EnumRequest::kAdd, RecordBody(record, 0));
  }
  // A list request: an empty property list.
  static VCM::CBuffer QueryBody() {
    VCM::CBuffer body;
    body.WritePropertyList(VCM::CPropertyList());
    return body;
  }
  static VCM::CBuffer IdBody(std::uint32_t id) {
    VCM::CBuffer body;
    body.WriteUInt32(id);
    return body;
  }
  struct TAccessReply {
    // 0xFF is neither a status nor a flag the tests expect, so a field that was never read cannot
    // pass for a 0 or a 1.
    std::uint8_t Status = 0xFF;
    std::uint8_t Inherited = 0xFF;
    // Flat list of user, rights, user, rights, in the order of the reply.
    std::vector<std::uint32_t> Pairs;
  };
  TAccessReply AccessList(std::uint32_t id) {
    VCM::CBuffer reply = Reply(ReportRequest::kGetAccessList, IdBody(id));
    TAccessReply answer;
    answer.Status = reply.ReadUInt8();
    // The rest is read only after status 0; otherwise Inherited stays 0xFF and Pairs stays empty.
    if (answer.Status != 0) return answer;
    answer.Inherited = reply.ReadUInt8();
    const std::uint16_t count = reply.ReadUInt16();
    // The count is in pairs and each pair is two words: a list of two users gives count 2 and four
    // values.
    for (std::uint16_t i = 0; i < 2 * count; ++i) answer.Pairs.push_back(reply.ReadUInt32());
    return answer;
  }
  // The fetch of a client from 2010.1 on.
  struct TFetch {
    // Tests name these members in designated initializers, which C++ accepts only in the order of
    // declaration, so a new member must not disturb that order.
    std::uint32_t Id = 0;
    bool Fill = true;
    bool Given = false;
    std::string Name{};
    std::string Params{};
    bool Intermediary = false;
    wxDateTime From{};
    wxDateTime To{};
    // Interval 3 is the month, as the cases of DefaultParametersOfDateReports show.
    std::uint16_t Interval = 3;
    std::uint32_t Item = 0;
  };
  std::vector<TFrame> Fetch(const TFetch& fetch) {
    // The order of the writes is the wire layout. From and To are written even when the test left
    // them unset.
    VCM::CBuffer body;
    body.WriteUInt32(fetch.Id);
    body.WriteUInt8(fetch.Fill ? 1 : 0);
    body.WriteUInt8(fetch.Given ? 1 : 0);
    body.WriteString(fetch.Name);
    body.WriteString(fetch.Params);
    body.WriteUInt8(fetch.Intermediary ? 1 : 0);
    VCM::WriteDateTimeToBuffer(fetch.From, body);
    VCM::WriteDateTimeToBuffer(fetch.To, body);
    body.WriteUInt16(fetch.Interval);
    body.WriteUInt32(fetch.Item);
    return Call(ReportRequest::kFetchXSLT, body);
  }
  // The text of a complete fetch: message 3 with its length, pieces, message 5.
  std::string FetchedText(const TFetch& fetch) {
    const std::vector<TFrame> frames = Fetch(fetch);
    // Even an empty text needs two frames, the length and the completion; a refusal or failure is
    // a single frame and ends here with an empty result.
    EXPECT_GE(frames.size(), 2u);
    if (frames.size() < 2) return {};
    EXPECT_EQ(frames.front().Message, ReportMessage::kLength);
    EXPECT_EQ(frames.back().Message, ReportMessage::kComplete);
    std::string text;
    // Skips the first and the last frame. With two frames the loop does not run and the text is
    // empty; with five it joins frames 1 to 3.
    for (std::size_t i = 1; i + 1 < frames.size(); ++i) {
      EXPECT_EQ(frames[i].Message, ReportMessage::kPiece);
      text += PieceText(frames[i]);
    }
    return text;
  }
  // Requests 9, 10 (one per piece) and 11; the status of 11.
  std::uint8_t Upload(std::uint32_t id, const std::vector<std::string>& pieces,
                      std::uint32_t announced = 0, bool intermediary = false) {
    // The three requests build on each other: begin names the report and which of its texts is
    // meant, the pieces follow in order, and the save ends the upload. Begin and pieces must each
    // bring exactly one frame, also when the save is going to be refused.
    VCM::CBuffer begin;
    begin.WriteUInt32(id);
    begin.WriteUInt32(announced);
    begin.WriteUInt8(intermediary ? 1 : 0);
    EXPECT_EQ(Call(ReportRequest::kBeginUpload, begin).size(), 1u);
    for (const std::string& piece : pieces) {
      VCM::CBuffer body;
      body.WriteString(piece);
      const std::vector<TFrame> frames = Call(ReportRequest::kUploadPiece, body);
      EXPECT_EQ(frames.size(), 1u);
    }
    return Status(ReportRequest::kSaveXSLT);
  }

  std::uint32_t m_user = 0;
  // 0 until SetReportsPolicy has added its set.
  std::uint32_t m_policySetId = 0;
  CReportEnum* m_target = nullptr;
};

// ---- access lists and the rights they gate ----------------------------------------------------

TEST_P(ReportTest, AFolderListAppliesToItsReportsAndGatesAddAndDelete) {
  const std::uint32_t folder = AddReport(0, true, "Folder");
  const std::uint32_t report = AddReport(folder, false, "Report");
  // The report gets no list of its own, so whatever AccessList returns for it must come from the
  // folder. The list is returned as stored, user by user, not narrowed to the session's user.
  AddList(folder, {m_user, 99}, {ReportRight::kView, 0xFFFFFFFF});

  const TAccessReply inherited = AccessList(report);
  EXPECT_EQ(inherited.Status, 0);
  EXPECT_EQ(inherited.Inherited, 1);
  EXPECT_EQ(inherited.Pairs,
            (std::vector<std::uint32_t>{m_user, ReportRight::kView, 99, 0xFFFFFFFF}));
  // No list anywhere above a top-level report: every right, as one pair for everyone (the walk
  // left the report's own id, so inherited).
  const TAccessReply none = AccessList(AddReport(0, false, "Top"));
  EXPECT_EQ(none.Inherited, 1);
  EXPECT_EQ(none.Pairs, (std::vector<std::uint32_t>{0, 0xFFFFFFFF}));

  struct Case {
    bool Folder;
    std::uint32_t Granted;
    // 4 is the status of a refusal for lack of rights, and exactly one event goes with it; 0 comes
    // without an event.
    std::uint8_t Expected;
  } adds[] = {
      {false, ReportRight::kAddFolder, 4},
      {false, ReportRight::kAddReport, 0},
      {true, ReportRight::kAddReport, 4},
      {true, ReportRight::kAddFolder, 0},
  };
  for (const Case& c : adds) {
    // This also takes away the pair of user 99, so from here on the folder's list holds the
    // session's user alone. View is added to each grant, which means a refusal is due to the
    // missing add right and not to a hidden folder.
    SetRights(folder, c.Granted);
    EXPECT_EQ(AddThroughTarget(folder, c.Folder, "new"), c.Expected)
        << c.Folder << " " << c.Granted;
    EXPECT_EQ(EventRows(), c.Expected == 4 ? std::vector<std::uint32_t>{Event::W0262}
                                           : std::vector<std::uint32_t>{});
  }
  // Added directly to the table, so the rights left over from the loop above do not matter.
  const std::uint32_t subfolder = AddReport(folder, true, "Sub");
  // The order counts: each record is first refused and then deleted. With the granted case first,
  // the refused one would ask for a record that is already gone.
  Case deletes[] = {
      {false, ReportRight::kDeleteFolder, 4},
      {false, ReportRight::kDeleteReport, 0},
      {true, ReportRight::kDeleteReport, 4},
      {true, ReportRight::kDeleteFolder, 0},
  };
  for (const Case& c : deletes) {
    SetRights(folder, c.Granted);
    const std::uint32_t id = c.Folder ? subfolder : report;
    EXPECT_EQ(Status(EnumRequest::kDelete, IdBody(id)), c.Expected) << c.Folder << " " << c.Granted;
    EXPECT_EQ(EventRows(), c.Expected == 4 ? std::vector<std::uint32_t>{Event::W0264}
                                           : std::vector<std::uint32_t>{});
  }
}

// A move needs the add right on the new parent, which must exist and must not lie below the
// record; nothing changes when it is refused.
TEST_P(ReportTest, AMoveChecksTheNewParent) {
  const std::uint32_t top = AddReport(0, true, "Top");
  const std::uint32_t below = AddReport(top, true, "Below");
  const std::uint32_t report = AddReport(0, false, "Report");
  const std::uint32_t locked = AddReport(0, true, "Locked");
  // The pair is for user 0, everyone. It grants view, update and adding folders but not adding
  // reports, so the same target folder refuses a report and takes a folder.
  AddList(locked, {0}, {ReportRight::kView | ReportRight::kUpdate | ReportRight::kAddFolder});
  struct Case {
    std::uint32_t Id;
    std::uint32_t Parent;
    // All the moved records start at the top level, so the parent must still be 0 after each
    // refusal.
    std::uint32_t StoredParent;
  } refused[] = {
      {top, below, 0},      // under its own child
      {top, top, 0},        // under itself
      {report, 999, 0},     // under nothing
      {report, locked, 0},  // without the add-report right there
  };
  for (const Case& c : refused) {
    EXPECT_EQ(Move(c.Id, c.Parent), 4) << c.Id << " under " << c.Parent;
    EXPECT_EQ(EventRows(), std::vector<std::uint32_t>{Event::W0262});
    EXPECT_EQ(Stored(c.Id).ParentID, c.StoredParent);
  }
  // No list lies on the way from `below` up to the root, so every right holds there and the add
  // right is given.
  EXPECT_EQ(Move(report, below), 0);
  EXPECT_EQ(Stored(report).ParentID, below);
  // The report moved along inside `below`: the chain is now locked, below, report. The next move
  // therefore starts from under the locked folder's list.
  EXPECT_EQ(Move(below, locked), 0);  // a folder needs the add-folder right, which it has
  EXPECT_EQ(Stored(below).ParentID, locked);
  EXPECT_EQ(Move(report, 0), 0);
  EXPECT_EQ(Stored(report).ParentID, 0u);
}

// Chains stored before moves were checked: a loop ends, and it, like a chain that breaks, falls
// back to the root list.
TEST_P(ReportTest, LoopsAndBrokenChainsFallBackToTheRootList) {
  const std::uint32_t a = AddReport(0, true, "A");
  const std::uint32_t b = AddReport(a, true, "B");
  // Closes the loop A, B, A. B could only be added with A's ID at hand, so A's parent has to be
  // changed afterwards.
  SetParent(a, b);
  const std::uint32_t orphan = AddReport(999, false, "Orphan");
  // The list of report 0 grants view and nothing else, which differs from the full rights given
  // when no list exists at all. The test can thus tell the fallback to the root list from finding
  // no list.
  AddList(0, {m_user}, {ReportRight::kView});
  for (const std::uint32_t id : {a, b, orphan}) {
    const TAccessReply answer = AccessList(id);
    EXPECT_EQ(answer.Inherited, 1) << id;
    EXPECT_EQ(answer.Pairs, (std::vector<std::uint32_t>{m_user, ReportRight::kView})) << id;
    // The list that is shown must also be the one that gates: view alone does not allow a delete.
    EXPECT_EQ(Status(EnumRequest::kDelete, IdBody(id)), 4) << id;
  }
  // A move within the loop is refused and ends as well.
  EXPECT_EQ(Move(b, a), 4);
  // This reply has no status byte; it starts with the rights themselves.
  VCM::CBuffer root = Reply(ReportRequest::kRootRights);
  EXPECT_EQ(root.ReadUInt32(), ReportRight::kView);
}

// ---- the record on the wire ---------------------------------------------------------------

TEST_P(ReportTest, OptionByteAndTheRecordOfOlderClients) {
  VDB::TReportRecord record;
  record.Name = "R";
  record.Description = "D";
  record.IssueViewID = 5;
  record.Flags = 6;
  record.FileExtension = "E";
  record.Params = "P";
  record.ParamType = 7;
  record.ParamFlags = 8;
  record.Props.SetUInt16(1, 9);  // the byte of field 14 wins over the list's property 1
  // The option byte is 1 while the list's property 1 says 9. The stored value must be 1, so the
  // byte replaced the property.
  VCM::CBuffer added = Reply(EnumRequest::kAdd, RecordBody(record, 1));
  ASSERT_EQ(added.ReadUInt8(), 0);
  const std::uint32_t id = added.ReadUInt32();
  std::uint16_t option = 0;
  ASSERT_TRUE(Stored(id).Props.GetUInt16(1, option));
  EXPECT_EQ(option, 0x0001);

  // This record has no option property at all, and an older client must be told 2.
  const std::uint32_t none = AddReport(0, false, "None");
  VDB::TReportRecord old = Stored(AddReport(0, false, "Old"));
  const std::uint8_t oldOption = 5;
  // Property 0 with the byte 5 is the other stored form of the option; an older client must be
  // told 1 for it.
  old.Props.AddProperty(0, &oldOption, 1);
  Store(old);

  // A client before 2005.4: an unused word after the description, the list at the end.
  Client(2005, 3);
  const std::vector<TFrame> frames = Call(EnumRequest::kQuery, QueryBody());
  // Three records and the completion message.
  ASSERT_EQ(frames.size(), 4u);
  const std::uint16_t target = m_target->GetTargetId();
  VDB::TReportRecord stored = Stored(id);
  VCM::CBuffer props;
  props.WritePropertyList(stored.Props);
  // The whole frame is compared, so any shift in the layout shows. The zero word after the
  // description is the one that carries nothing, and after the parameter flags comes one more word
  // ahead of the option byte.
  EXPECT_EQ(frames[0].Bytes, ExpectedFrame(target, EnumMessage::kItem,
                                           Cat({U32(id),
                                                {0},
                                                U32(0),
                                                U16(1),
                                                {'R'},
                                                U16(1),
                                                {'D'},
                                                U32(0),
                                                U32(5),
                                                U32(6),
                                                U16(1),
                                                {'E'},
                                                U16(1),
                                                {'P'},
                                                U16(7),
                                                U32(8),
                                                U32(0xFFFFFFFF),
                                                {1},
                                                BodyOf(props)})));
  // Walks an item in the older layout up to the option byte. Every read stands for one field, so
  // the sequence has to follow the layout compared above; the loop takes the unused word, the
  // issue view and the flags.
  auto optionOf = [](const TFrame& frame) {
    VCM::CBuffer item = frame.AsBuffer();
    item.ReadUInt32();
    item.ReadUInt8();
    item.ReadUInt32();
    item.ReadString();
    item.ReadString();
    for (int i = 0; i < 3; ++i) item.ReadUInt32();
    item.ReadString();
    item.ReadString();
    item.ReadUInt16();
    item.ReadUInt32();
    item.ReadUInt32();
    return item.ReadUInt8();
  };
  EXPECT_EQ(optionOf(frames[1]), 2) << none;
  EXPECT_EQ(optionOf(frames[2]), 1);
  EXPECT_EQ(frames[3].Message, EnumMessage::kComplete);

  // Its add sends the word and no list; the reply echoes the record in its layout.
  VCM::CBuffer body;
  body.WriteUInt32(0);
  body.WriteUInt8(0);
  body.WriteUInt32(0);
  body.WriteString("Older");
  body.WriteString("");
  // A conspicuous value in the word that carries nothing: the add must succeed with it all the
  // same.
  body.WriteUInt32(0xDEADBEEF);
  for (int i = 0; i < 2; ++i) body.WriteUInt32(0);
  body.WriteString("");
  body.WriteString("");
  body.WriteUInt16(0);
  body.WriteUInt32(0);
  // The option byte follows the parameter flags directly here; the further word that items sent to
  // this client have in between is not part of an add.
  body.WriteUInt8(0);
  EXPECT_EQ(Status(EnumRequest::kAdd, body), 0);
}

TEST_P(ReportTest, WithoutThePolicyNothingIsListedOrFetched) {
  const std::uint32_t id = AddReport(0, false, "R", "x");
  SetReportsPolicy(false);
  // The list ends with one failure message instead of items and a completion, so the single frame
  // also shows that no report got out.
  std::vector<TFrame> frames = Call(EnumRequest::kQuery, QueryBody());
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].Message, EnumMessage::kFailed);
  EXPECT_EQ(EventRows(), std::vector<std::uint32_t>{Event::W0431});
  frames = Fetch({.Id = id});
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].Message, ReportMessage::kRefused);
  EXPECT_EQ(EventRows(), std::vector<std::uint32_t>{Event::W0436});
  // An upload keeps nothing and stores nothing.
  EXPECT_EQ(Upload(id, {"new"}), 4);
  // Only the save's event is left to see, since Call clears the recorded ones before each request
  // of the upload.
  EXPECT_EQ(EventRows(), std::vector<std::uint32_t>{Event::W0437});
  EXPECT_EQ(Stored(id).XSLT, "x");
}

// ---- XSLT transfer ------------------------------------------------------------------------

TEST_P(ReportTest, TextsGoOutInPiecesOfUtf16Units) {
  // Four bytes of UTF-8 but two units of UTF-16, so a count in bytes or in characters would give
  // other numbers than the expected ones.
  const std::string pair = "\xF0\x9F\x98\x80";  // two UTF-16 units
  struct Case {
    std::string Text;
    std::uint32_t Units;
    std::vector<std::string> Pieces;
  } cases[] = {
      {std::string(2500, 'a'),
       2500,
       {std::string(1024, 'a'), std::string(1024, 'a'), std::string(452, 'a')}},
      // The pair would straddle unit 1024: it goes whole into the second piece.
      {std::string(1023, 'a') + pair + "bc", 1027, {std::string(1023, 'a'), pair + "bc"}},
      {"", 0, {}},
  };
  for (const Case& c : cases) {
    const std::uint32_t id = AddReport(0, false, "R", c.Text);
    // Fill is off, so the text goes out as stored and no variable is looked for.
    const std::vector<TFrame> frames = Fetch({.Id = id, .Fill = false});
    // The length and the completion frame the pieces; the empty text has just these two.
    ASSERT_EQ(frames.size(), c.Pieces.size() + 2);
    EXPECT_EQ(frames.front().Bytes,
              ExpectedFrame(m_target->GetTargetId(), ReportMessage::kLength, U32(c.Units)));
    for (std::size_t i = 0; i < c.Pieces.size(); ++i) {
      EXPECT_EQ(frames[i + 1].Message, ReportMessage::kPiece);
      EXPECT_EQ(PieceText(frames[i + 1]), c.Pieces[i]) << i;
    }
    EXPECT_EQ(frames.back().Message, ReportMessage::kComplete);
  }
  const std::vector<TFrame> missing = Fetch({.Id = 999});
  // The failure replaces the whole sequence; no length is announced first.
  ASSERT_EQ(missing.size(), 1u);
  EXPECT_EQ(missing[0].Message, ReportMessage::kFailed);
  EXPECT_EQ(EventRows(), std::vector<std::uint32_t>{Event::W0281});
}

TEST_P(ReportTest, SaveEmptiesTheVariablesAndFetchFillsThemEscaped) {
  // Project item 12 under item 4: the report's project path names both.
  VDB::TStreamDataRecord parent;
  parent.Name = "R&D <labs>";
  Add(m_repository->GetStreamDataTable(), parent);
  VDB::TStreamDataRecord child;
  child.Name = "Tools";
  // The parent has to be added first, because its ID is known only after that.
  child.ParentID = parent.ID;
  Add(m_repository->GetStreamDataTable(), child);
  VDB::TReportRecord record = Stored(AddReport(0, false, "Stored name"));
  record.Props.SetUInt32(VDB::TReportRecord::kPropProjectID, child.ID);
  record.Params = "saved";
  Store(record);

  // All four variables carry a value, so the save has to empty each of them. Stored texts
  // therefore never keep the name or parameters of the upload.
  const std::string uploaded = "<x>" + kNameTag + "old" + kEnd + kProjectTag + "p" + kEnd +
                               kParamsTag + "q" + kEnd + kInterTag + "r" + kEnd + "</x>";
  // The cut after 40 characters falls inside the first closing tag: 3 for <x>, 33 for the opening
  // tag, 3 for the value, and then just the < of the end tag. The variable can be emptied only if
  // the pieces are joined first.
  EXPECT_EQ(Upload(record.ID, {uploaded.substr(0, 40), uploaded.substr(40)}), 0);
  const std::string emptied =
      "<x>" + kNameTag + kEnd + kProjectTag + kEnd + kParamsTag + kEnd + kInterTag + kEnd + "</x>";
  EXPECT_EQ(Stored(record.ID).XSLT, emptied);
  EXPECT_EQ(FetchedText({.Id = record.ID, .Fill = false}), emptied);

  // Without given values the record's own name and parameters are filled in. The path's names are
  // escaped one by one as XML text, and the intermediary variable stays empty.
  EXPECT_EQ(FetchedText({.Id = record.ID}), "<x>" + kNameTag + "Stored name" + kEnd + kProjectTag +
                                                "R&amp;D &lt;labs&gt;/Tools" + kEnd + kParamsTag +
                                                "saved" + kEnd + kInterTag + kEnd + "</x>");
  // Given values take the place of the stored ones and are escaped too. The project path still
  // comes from the record.
  EXPECT_EQ(FetchedText({.Id = record.ID, .Given = true, .Name = "A&B", .Params = "a<b>"}),
            "<x>" + kNameTag + "A&amp;B" + kEnd + kProjectTag + "R&amp;D &lt;labs&gt;/Tools" +
                kEnd + kParamsTag + "a&lt;b&gt;" + kEnd + kInterTag + kEnd + "</x>");
  // The intermediary text, uploaded with the target flag, gets no default parameters.
  EXPECT_EQ(Upload(record.ID, {kInterTag + "x" + kEnd}, 0, true), 0);
  // Read again, since the uploads changed the stored record; storing the older copy would undo
  // them. The main text must have survived the upload of the intermediary one.
  record = Stored(record.ID);
  EXPECT_EQ(record.XSLT, emptied);
  // No saved parameters and the date flag set are the conditions for default parameters, so their
  // absence in the fetch below is due to the intermediary text.
  record.Params.clear();
  record.Flags = CReportEnum::kFlagDateParams;
  Store(record);
  EXPECT_EQ(FetchedText({.Id = record.ID, .Intermediary = true}), kInterTag + kEnd);
}

TEST_P(ReportTest, DefaultParametersOfDateReports) {
  VDB::TReportRecord record;
  record.Flags = CReportEnum::kFlagDateParams;
  const wxDateTime from = VCM::MakeDateTimeUTC(2020, 1, 1, 0, 0, 0, 0);
  const wxDateTime to = VCM::MakeDateTimeUTC(2020, 3, 1, 0, 0, 0, 0);
  const std::string states =
      "[Open[Open];In Progress[InProgress];Closed[Completed,Closed,Rejected]]";
  struct Case {
    std::uint16_t Interval;
    std::string Word;
  } cases[] = {{100, "week"}, {0, "day"},  {1, "week"}, {2, "fortnight"},
               {3, "month"},  {4, "year"}, {7, "month"}};
  for (const Case& c : cases)
    EXPECT_EQ(m_target->BuildDefaultParams(record, 0, from, to, c.Interval),
              "2020-01-01,2020-03-01," + c.Word + states);
  // Without the date flag there are no default parameters, whatever dates are passed.
  record.Flags = 0;
  EXPECT_EQ(m_target->BuildDefaultParams(record, 0, from, to, 100), "");

  // Through a fetch: the dates and interval of the request fill gParams.
  VDB::TReportRecord stored = Stored(AddReport(0, false, "Dated", kParamsTag + kEnd));
  stored.Flags = CReportEnum::kFlagDateParams;
  Store(stored);
  // The interval is given because TFetch's own default of 3 would yield the month. The record has
  // no saved parameters, so the defaults are used.
  EXPECT_EQ(FetchedText({.Id = stored.ID, .From = from, .To = to, .Interval = 100}),
            kParamsTag + "2020-01-01,2020-03-01,week" + states + kEnd);
}

// The upload limit is the target's, not the store's, and moving 16 MB through the connection
// costs seconds: one back end shows it.
class ReportUploadLimitTest : public ReportTest {};

// An upload drops a text past the limit; the announced length reserves nothing.
TEST_P(ReportUploadLimitTest, UploadsAreBounded) {
  const std::uint32_t id = AddReport(0, false, "R", "kept");
  const std::string piece(60000, 'x');
  // The division rounds down and the added piece takes the total past the limit: 16777216 / 60000
  // is 279, and 280 pieces are 16800000 units.
  std::vector<std::string> pieces(CReportEnum::kMaxUploadUnits / piece.size() + 1, piece);
  m_events.clear();
  // The largest possible announced length must do no harm, and each piece still gets its one
  // answer. The excess is reported at the save, with status 1 rather than the 4 of a refusal.
  EXPECT_EQ(Upload(id, pieces, 0xFFFFFFFF), 1);
  EXPECT_EQ(EventRows(), std::vector<std::uint32_t>{Event::W0282});
  EXPECT_EQ(TextOf("W0282"), "Failed to update XSLT for report with id '" + std::to_string(id) +
                                 "'. Unhandled exception 'The uploaded XSLT exceeds 16777216 "
                                 "UTF-16 units.'.");
  // Not even the part below the limit is stored.
  EXPECT_EQ(Stored(id).XSLT, "kept");
}

// The report "R&D", fetched with its variables filled, is a stylesheet xsltproc applies to the
// repository's XML export.
TEST_P(ReportTest, AFetchedReportRunsOverTheExport) {
  // scripts/install-deps.sh installs it.
  ASSERT_EQ(std::system("xsltproc --version >/dev/null 2>&1"), 0) << "xsltproc is missing";
  // Text output with the three values separated by bars makes the result easy to compare. The
  // variables lie on lines of their own with indentation, so filling must leave the white space
  // around them alone.
  const std::string stylesheet =
      "<?xml version=\"1.0\"?>\n"
      "<xsl:stylesheet version=\"1.0\" xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\">\n"
      "<xsl:output method=\"text\"/>\n\t" +
      kNameTag + "Template" + kEnd + "\n\t" + kProjectTag + kEnd + "\n\t" + kParamsTag + kEnd +
      "\n\t" + kInterTag + kEnd +
      "\n<xsl:template match=\"/\"><xsl:value-of select=\"$gReportName\"/>|<xsl:value-of "
      "select=\"$gParams\"/>|<xsl:value-of select=\"//Repository/Name\"/></xsl:template>\n"
      "</xsl:stylesheet>\n";
  const std::uint32_t id = AddReport(0, false, "R&D");
  ASSERT_EQ(Upload(id, {stylesheet}), 0);
  // Name and parameters hold &, < and >. Unescaped they would make the stylesheet ill-formed XML,
  // and xsltproc would fail on it.
  const std::string filled =
      FetchedText({.Id = id, .Given = true, .Name = "R&D", .Params = "a<b & c>d"});

  VSX::CContext context(m_view->GetRepository(), "korvan.xsd", 0, VSX::ExportFlag::kChangesets, {});
  VSX::CKorvanGenerator generator;
  // Generate is called until the context reaches its end step. The bound keeps a generator that
  // never gets there from hanging the test.
  for (int steps = 0; context.GetStep() < VSX::Step::kEnded && steps < 100000; ++steps)
    generator.Generate(context);
  const VCM::CXMLData& output = context.GetOutput();
  const std::filesystem::path folder = m_temp.Path();
  // The stream is a temporary and closes at the end of the statement, so the file is complete
  // before xsltproc reads it. The same holds for the export below.
  std::ofstream(folder / "report.xsl", std::ios::binary) << filled;
  std::ofstream(folder / "export.xml", std::ios::binary)
      .write(reinterpret_cast<const char*>(output.GetData()) + 8, output.GetLength() - 8);
  // The paths are quoted for the shell, and error output goes to a file whose text is shown if the
  // command fails.
  const std::string command = "xsltproc --nonet -o '" + (folder / "out.txt").string() + "' '" +
                              (folder / "report.xsl").string() + "' '" +
                              (folder / "export.xml").string() + "' 2>'" +
                              (folder / "err.txt").string() + "'";
  ASSERT_EQ(std::system(command.c_str()), 0) << KORVAN::Test::ReadFileText(folder / "err.txt");
  // The XML parser has undone the escaping, so the original characters are back. Alpha is the
  // repository's name, read from the export.
  EXPECT_EQ(KORVAN::Test::ReadFileText(folder / "out.txt"), "R&D|a<b & c>d|Alpha");
}

KORVAN_BUILT_REPOSITORY_BACK_ENDS(ReportTest);
// One value instead of both back ends, so the large upload runs once.
INSTANTIATE_TEST_SUITE_P(SQLite, ReportUploadLimitTest,
                         ::testing::Values(CRepositoryBuilder::EBackEnd::kSQLite), BackEndName);

// ---- report templates ---------------------------------------------------------------------

class ReportTemplateTest : public ViewTest {
 protected:
  void SetUp() override {
    ViewTest::SetUp();
    // The client version matters here: created templates are stamped with it and the list is
    // filtered by it.
    Hello(2016, 1);
    SetServerPolicy(CReportTemplateEnum::kPolicyReports, true);
    m_target = new CReportTemplateEnum(*NewView());  // the connection deletes both
    m_folder = m_application->GetReportsFolder();
    // A failed assertion here ends the test before its body runs, so no test writes into a folder
    // that is not there.
    ASSERT_TRUE(std::filesystem::is_directory(m_folder));
    Output();
    m_recorder->Calls.clear();
  }
  std::vector<TFrame> Call(std::uint16_t code, const VCM::CBuffer& body = VCM::CBuffer()) {
    Output();
    m_recorder->Calls.clear();
    Request(code, BodyOf(body), m_target->GetTargetId());
    return Output();
  }
  std::uint8_t Create(const std::string& name, const std::string& extension = {},
                      const std::string& xslt = {}) {
    VCM::CBuffer body;
    // The fixed values 3, 4, 5, 6 and the final 1 come back in the list frame that
    // CreateWritesTheFileTheListShows compares; changing one here means changing it there.
    body.WriteUInt8(3);
    body.WriteString(name);
    body.WriteString("about " + name);
    body.WriteUInt32(4);
    body.WriteUInt32(5);
    body.WriteUInt32(6);
    body.WriteString(extension);
    body.WriteString(xslt);
    body.WriteString("");
    body.WriteUInt8(1);
    const std::vector<TFrame> frames = Call(ReportTemplateRequest::kCreate, body);
    EXPECT_EQ(frames.size(), 1u);
    // 0xFF stands for an answer that could not be read; no test expects it as a status.
    if (frames.size() != 1) return 0xFF;
    EXPECT_EQ(frames[0].Message, kReply | ReportTemplateRequest::kCreate);
    return frames[0].AsBuffer().ReadUInt8();
  }
  // The ids of the templates listed, after checking the list's frame.
  std::vector<std::uint32_t> ListedIds() {
    const std::vector<TFrame> frames = Call(ReportTemplateRequest::kList);
    // Begin, end and the reply are there even if no template is listed.
    EXPECT_GE(frames.size(), 3u);
    if (frames.size() < 3) return {};
    EXPECT_EQ(frames[0].Bytes,
              ExpectedFrame(m_target->GetTargetId(), ReportTemplateMessage::kBegin));
    EXPECT_EQ(frames[frames.size() - 2].Message, ReportTemplateMessage::kEnd);
    EXPECT_EQ(frames.back().Bytes,
              ExpectedFrame(m_target->GetTargetId(), kReply | ReportTemplateRequest::kList));
    std::vector<std::uint32_t> ids;
    // Leaves out the first frame and the last two, so four frames give one ID. The ID is the first
    // field of a template message.
    for (std::size_t i = 1; i + 2 < frames.size(); ++i)
      ids.push_back(frames[i].AsBuffer().ReadUInt32());
    return ids;
  }
  void WriteFile(const std::string& name, const std::string& text) {
    // Bypasses the target, so a test controls exactly which keys a template file has. The stream
    // closes with the statement, before the next request reads the folder.
    std::ofstream(m_folder + "/" + name, std::ios::binary) << text;
  }
  std::pair<std::uint8_t, std::string> Generate(std::uint32_t id, const std::string& name,
                                                const std::string& params) {
    VCM::CBuffer body;
    body.WriteUInt32(id);
    body.WriteString(name);
    body.WriteString(params);
    body.WriteUInt8(0);
    const std::vector<TFrame> frames = Call(ReportTemplateRequest::kGenerateXSLT, body);
    EXPECT_EQ(frames.size(), 1u);
    if (frames.size() != 1) return {0xFF, ""};
    VCM::CBuffer reply = frames[0].AsBuffer();
    const std::uint8_t status = reply.ReadUInt8();
    // The text is read for a failed request too; the tests expect an empty one there.
    return {status, reply.ReadString()};
  }
  std::vector<std::uint32_t> EventRows() const {
    return RowsOf(ReportedEvents());
  }

  CReportTemplateEnum* m_target = nullptr;
  std::string m_folder;
};

TEST_F(ReportTemplateTest, CreateWritesTheFileTheListShows) {
  EXPECT_EQ(Create("Weekly"), 0);
  const std::string path = m_folder + "/Weekly.ini";
  ASSERT_TRUE(std::filesystem::exists(path));
  {
    const CReportTemplate file(path);
    // The numbers are those of the session's hello; the create request itself carries no version.
    EXPECT_EQ(file.ReadNumber(ReportTemplateKey::kMajorVersion), 2016);
    EXPECT_EQ(file.ReadNumber(ReportTemplateKey::kMinorVersion), 1);
  }
  const std::vector<TFrame> frames = Call(ReportTemplateRequest::kList);
  ASSERT_EQ(frames.size(), 4u);
  // Create sent an empty extension, so this is the default filled in by the target.
  const std::string extension = "HTML Files (*.html)|*.html";
  // The first template in an empty folder gets ID 1. The message carries the description and the
  // extension but not the XSLT.
  EXPECT_EQ(frames[1].Bytes,
            ExpectedFrame(m_target->GetTargetId(), ReportTemplateMessage::kTemplate,
                          Cat({U32(1),
                               {3},
                               U16(6),
                               {'W', 'e', 'e', 'k', 'l', 'y'},
                               U16(12),
                               {'a', 'b', 'o', 'u', 't', ' ', 'W', 'e', 'e', 'k', 'l', 'y'},
                               U32(4),
                               U32(5),
                               U32(6),
                               U16(static_cast<std::uint32_t>(extension.size())),
                               Bytes(extension.begin(), extension.end()),
                               {1}})));

  // The name is taken, so the second create fails with status 1 and must leave the first file as
  // it is: its extension is still the default.
  EXPECT_EQ(Create("Weekly", "CSV|*.csv"), 1);
  EXPECT_EQ(EventRows(), std::vector<std::uint32_t>{Event::W0256});
  EXPECT_EQ(CReportTemplate(path).GetFileExtension(), extension);
}

TEST_F(ReportTemplateTest, NewIdsFollowTheLargestAndVersionsGateTheList) {
  // For a 2016.1 client the files cover each case: a has no version and is listed, b has exactly
  // the client's version, c is one minor version ahead, d a major version ahead without a minor,
  // and e has no ID.
  WriteFile("a.ini", "ID=3\n");
  WriteFile("b.ini", "ID=7\nMajorVersion=2016\nMinorVersion=1\n");
  WriteFile("c.ini", "ID=9\nMajorVersion=2016\nMinorVersion=2\n");
  WriteFile("d.ini", "ID=10\nMajorVersion=2017\n");
  WriteFile("e.ini", "Name=no id\n");
  EXPECT_EQ(Create("New"), 0);
  // The largest ID counts even if its template is hidden from this client: d has 10, so the new
  // one gets 11.
  EXPECT_EQ(CReportTemplate(m_folder + "/New.ini").ReadNumber(ReportTemplateKey::kID), 11);
  // The order is that of the file names, not of the IDs: the capital N of New.ini sorts before
  // a.ini.
  EXPECT_EQ(ListedIds(), (std::vector<std::uint32_t>{11, 3, 7}));
  EXPECT_EQ(EventRows(), std::vector<std::uint32_t>{Event::W0258});
  Hello(2015, 2);
  // An older client loses b and also New.ini, which was stamped 2016.1 on creation. Only the file
  // without a version remains.
  EXPECT_EQ(ListedIds(), (std::vector<std::uint32_t>{3}));
}

TEST_F(ReportTemplateTest, XsltRoundTripsAndIsGeneratedFilled) {
  // The text has real line breaks, tabs and a carriage return next to a written backslash-n,
  // double backslashes and a backslash at the very end. The file keeps one key per line, so all of
  // these must survive being stored and read back distinctly.
  const std::string xslt = "<xsl:stylesheet>\n\t<a x=\"\\n\\\\\">$gParams</a>\r\n\t" + kNameTag +
                           "Old" + kEnd + "\n" + kParamsTag + "2020-01-01" + kEnd + "\n\\";
  EXPECT_EQ(Create("Multi", "", xslt), 0);
  const std::uint32_t id = 1;
  // The mention of $gParams in the body stays as it is; only the text between a variable's tags is
  // replaced. The default "Old" and the date give way to the given values, escaped.
  EXPECT_EQ(Generate(id, "R&D", "a<b"),
            std::make_pair(std::uint8_t{0},
                           "<xsl:stylesheet>\n\t<a x=\"\\n\\\\\">$gParams</a>\r\n\t" + kNameTag +
                               "R&amp;D" + kEnd + "\n" + kParamsTag + "a&lt;b" + kEnd + "\n\\"));
  // Of two files with one id the first by name wins.
  WriteFile("0first.ini", "ID=1\nXSLT=first\n");
  EXPECT_EQ(Generate(id, "n", "p"), std::make_pair(std::uint8_t{0}, std::string("first")));
  EXPECT_EQ(Generate(42, "n", "p"), std::make_pair(std::uint8_t{1}, std::string()));
  EXPECT_EQ(EventRows(), std::vector<std::uint32_t>{Event::W0260});
}

// Creating writes a file on the server: it needs policy 46, and a file that cannot be written
// is reported, not answered as created.
TEST_F(ReportTemplateTest, CreationRefusalsAndWriteFailures) {
  SetServerPolicy(CReportTemplateEnum::kPolicyReports, false);
  // Status 4 marks the refusal for the missing policy. The two failures further down answer 1,
  // though all three report the same event.
  EXPECT_EQ(Create("Weekly"), 4);
  EXPECT_EQ(EventRows(), std::vector<std::uint32_t>{Event::W0261});
  EXPECT_FALSE(std::filesystem::exists(m_folder + "/Weekly.ini"));

  SetServerPolicy(CReportTemplateEnum::kPolicyReports, true);
  // The policy is on again, so this refusal is about the name: with its path part the file would
  // lie outside the reports folder.
  EXPECT_EQ(Create("../Weekly"), 1);
  EXPECT_EQ(EventRows(), std::vector<std::uint32_t>{Event::W0261});
  // A regular file where the folder should be: nothing can be written below it.
  std::filesystem::remove_all(m_folder);
  // Opening the stream creates an empty file under the folder's name. Writing below it fails for
  // any user, which taking away permissions would not ensure.
  std::ofstream(m_folder) << "";
  EXPECT_EQ(Create("Weekly"), 1);
  EXPECT_EQ(EventRows(), std::vector<std::uint32_t>{Event::W0261});
}

}  // namespace
}  // namespace KORVAN::VSO::Test
