// The list protocol of CEnumBase<T> on the in-process connection: what each request code calls
// and what the client receives.

#include "serverobjects/CEnumBase.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/ConnectionTestSupport.h"
#include "serverobjects/ServerObjectsTestSupport.h"

namespace KORVAN::VSO::Test {
namespace {

using Bytes = std::vector<std::uint8_t>;
// (message id, body) of the frames a target sent.
using MessageList = std::vector<std::pair<std::uint16_t, Bytes>>;

struct TEnumItem {
  std::uint32_t Id = 0;
  std::string Name;
};

// A list of items; the query sends them and fails after FailAfter of them when that is set.
// With Codec the items travel as {u32 id, text name}; without, the default ReadItem and
// WriteItem apply.
class CItemEnum : public CEnumBase<TEnumItem> {
 public:
  CItemEnum(VSM::CConnectBase* connection, bool codec)
      : CEnumBase<TEnumItem>(connection, VSM::ObjectKind::kFileHistoryEnum), m_codec(codec) {}

  std::vector<TEnumItem> Items;
  int FailAfter = -1;
  std::vector<std::string> Calls;

 protected:
  std::uint8_t Query(const VCM::CPropertyList& criteria) override {
    Calls.push_back("query " + std::to_string(criteria.GetLength()));
    VCM::CBuffer buffer;
    int sent = 0;
    for (const TEnumItem& item : Items) {
      if (sent == FailAfter) return EnumStatus::kFailed;
      SendItem(buffer, item);
      ++sent;
    }
    return sent == FailAfter ? EnumStatus::kFailed : EnumStatus::kDone;
  }
  std::uint8_t Delete(std::uint32_t id) override {
    Calls.push_back("delete " + std::to_string(id));
    return EnumStatus::kDone;
  }
  std::uint8_t Modify(TEnumItem& item) override {
    Calls.push_back("modify " + item.Name);
    return EnumStatus::kRefused;
  }
  void ReadItem(VCM::CBuffer& request, TEnumItem& item) override {
    if (!m_codec) return;
    item.Id = request.ReadUInt32();
    item.Name = request.ReadString();
  }
  void WriteItem(VCM::CBuffer& message, const TEnumItem& item) override {
    if (!m_codec) return;
    message.WriteUInt32(item.Id);
    message.WriteString(item.Name);
  }

 private:
  bool m_codec;
};

Bytes ItemBody(std::uint32_t id, const std::string& name) {
  VCM::CBuffer buffer;
  buffer.WriteUInt32(id);
  buffer.WriteString(name);
  return Bytes(buffer.GetData() + VCM::MessageHeader::kSize, buffer.GetData() + buffer.GetLength());
}

class EnumBaseTest : public VSM::Test::ConnectionTest {
 protected:
  // A target of the connection (which owns it), its announcement read.
  CItemEnum* NewEnum(bool codec) {
    auto* target = new CItemEnum(m_connection.get(), codec);
    const auto frames = Output();
    EXPECT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames.back().Message, VSM::TargetMessage::kTargetCreated);
    return target;
  }
  // The frames written since the last call, all from the target.
  MessageList Messages(std::uint16_t target) {
    MessageList messages;
    for (const KORVAN::Test::TFrame& frame : Output()) {
      EXPECT_EQ(frame.Target, target);
      messages.emplace_back(frame.Message, frame.Body());
    }
    return messages;
  }
};

TEST_F(EnumBaseTest, QueriesSendTheRecordsThenCompleteOrFailed) {
  CItemEnum* list = NewEnum(true);
  const std::uint16_t id = list->GetTargetId();
  // An empty list: message 1 alone, and no reply to the request.
  Request(EnumRequest::kQuery, {0, 0}, id);
  EXPECT_EQ(Messages(id), (MessageList{{EnumMessage::kComplete, {}}}));

  list->Items = {{1, "one"}, {2, "two"}, {3, "three"}};
  Request(EnumRequest::kQuery, {0, 0}, id);
  EXPECT_EQ(Messages(id), (MessageList{{0, ItemBody(1, "one")},
                                       {0, ItemBody(2, "two")},
                                       {0, ItemBody(3, "three")},
                                       {EnumMessage::kComplete, {}}}));

  // A query that fails after two records: the two, then message 2.
  list->FailAfter = 2;
  const Bytes criteria = {0, 5, 0, 1, 0, 1, 7};  // one property: id 1, length 1
  Request(EnumRequest::kQuery, criteria, id);
  EXPECT_EQ(
      Messages(id),
      (MessageList{{0, ItemBody(1, "one")}, {0, ItemBody(2, "two")}, {EnumMessage::kFailed, {}}}));
  EXPECT_EQ(list->Calls, (std::vector<std::string>{"query 0", "query 0", "query 5"}));
}

TEST_F(EnumBaseTest, RecordRequestsAreAnsweredWithTheirStatus) {
  struct TCase {
    bool Codec;
    std::uint16_t Code;
    Bytes Body;
    MessageList Answer;
    std::vector<std::string> Calls;
  };
  const Bytes record = ItemBody(9, "nine");
  Bytes added = {EnumStatus::kFailed};
  added.insert(added.end(), record.begin(), record.end());
  const TCase cases[] = {
      // The default Add fails; the record goes back as WriteItem writes it, nothing without a
      // codec.
      {false, EnumRequest::kAdd, {}, {{0x8001, {1}}}, {}},
      {true, EnumRequest::kAdd, record, {{0x8001, added}}, {}},
      {true, EnumRequest::kDelete, {0, 0, 1, 2}, {{0x8002, {0}}}, {"delete 258"}},
      {true, EnumRequest::kModify, record, {{0x8003, {4}}}, {"modify nine"}},
      {true, EnumRequest::kClear, {}, {{0x8004, {1}}}, {}},
      // Codes the protocol does not know change nothing and get no answer.
      {true, 5, record, {}, {}},
      {true, 199, {}, {}, {}},
      {true, 201, {}, {}, {}},
      {true, 0xFFFF, {}, {}, {}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Code);
    CItemEnum* list = NewEnum(c.Codec);
    Request(c.Code, c.Body, list->GetTargetId());
    EXPECT_EQ(Messages(list->GetTargetId()), c.Answer);
    EXPECT_EQ(list->Calls, c.Calls);
    EXPECT_FALSE(m_connection->IsCloseRequested());
  }
}

TEST_F(EnumBaseTest, AShortDeleteBodyGetsNoReply) {
  CItemEnum* list = NewEnum(true);
  Request(EnumRequest::kDelete, {0, 0, 1}, list->GetTargetId());
  for (const KORVAN::Test::TFrame& frame : Output())
    EXPECT_EQ(frame.Message & VSM::TargetMessage::kReplyFlag, 0) << frame.Message;
  EXPECT_TRUE(list->Calls.empty());
}

TEST_F(EnumBaseTest, Code200ClosesTheTarget) {
  CItemEnum* list = NewEnum(true);
  const std::uint16_t id = list->GetTargetId();
  const std::int32_t targets = m_connection->GetTargetCount();
  Request(EnumRequest::kClose, {}, id);
  const auto frames = Output();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].Target, 0);
  EXPECT_EQ(frames[0].Message, VSM::TargetMessage::kTargetDestroyed);
  EXPECT_EQ(frames[0].Body(),
            (Bytes{static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id)}));
  EXPECT_EQ(m_connection->GetTargetCount(), targets - 1);
  EXPECT_EQ(m_connection->FindTarget(id), nullptr);

  // A later message to the id finds no target.
  m_events.clear();
  Request(EnumRequest::kQuery, {0, 0}, id);
  EXPECT_TRUE(Output().empty());
  EXPECT_EQ(Codes(), (std::vector<std::string>{"E0010"}));
}

}  // namespace
}  // namespace KORVAN::VSO::Test
