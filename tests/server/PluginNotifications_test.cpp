// The plug-in notification queue of the application: dropped without a worker; with one, each
// list is copied to the end of the queue and the pending flag follows the no-wake flag of the
// latest notification.

#include <gtest/gtest.h>

#include <string>

#include "server/ServerTestSupport.h"

namespace KORVAN::VSM::Test {
namespace {

using PluginNotificationTest = ApplicationTest;

VCM::CPropertyList Notification(std::uint16_t kind, const std::string& text) {
  VCM::CPropertyList list;
  list.SetUInt16Prop0(kind);
  list.SetString(1, text);
  return list;
}

TEST_F(PluginNotificationTest, WithoutAWorkerNothingIsQueued) {
  CApplication::TPluginWorker worker;
  // A worker installed and removed again no longer receives anything.
  m_application->SetPluginWorker(&worker);
  m_application->SetPluginWorker(nullptr);
  m_application->QueuePluginNotification(Notification(14, "R"), false);
  EXPECT_TRUE(worker.Notifications.IsEmpty());
  EXPECT_EQ(worker.Pending, 0);
}

TEST_F(PluginNotificationTest, ListsArriveInOrderWithThePendingFlag) {
  CApplication::TPluginWorker worker;
  m_application->SetPluginWorker(&worker);
  struct TCase {
    std::uint16_t Kind;
    std::string Text;
    bool NoWake;
    std::uint8_t Pending;
  };
  const TCase cases[] = {{14, "first", false, 1}, {3, "second", true, 0}, {7, "third", false, 1}};
  for (const TCase& c : cases) {
    VCM::CPropertyList list = Notification(c.Kind, c.Text);
    m_application->QueuePluginNotification(list, c.NoWake);
    // A copy is queued: the caller's list may change afterwards.
    list.SetString(1, "changed");
    EXPECT_EQ(worker.Pending, c.Pending) << c.Text;
  }
  ASSERT_EQ(worker.Notifications.GetCount(), 3);
  for (std::int32_t i = 0; i < 3; ++i) {
    std::uint16_t kind = 0;
    std::string text;
    EXPECT_TRUE(worker.Notifications[i].GetUInt16(0, kind));
    EXPECT_TRUE(worker.Notifications[i].GetString(1, text));
    EXPECT_EQ(kind, cases[i].Kind);
    EXPECT_EQ(text, cases[i].Text);
  }
  m_application->SetPluginWorker(nullptr);
}

}  // namespace
}  // namespace KORVAN::VSM::Test
