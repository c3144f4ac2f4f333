// The connection registry and the pending custom actions.

#include <future>
#include <thread>
#include <vector>

#include "server/ConnectionTestSupport.h"

namespace KORVAN::VSM::Test {
namespace {

// Drives an application's connection registry and its pending custom actions, both by direct calls
// and through listener requests 30 and 35 sent over a connection. A socket connection made here is
// held by the registry's reference, so a test that makes one finishes by ending it through the
// application. For contention, a second thread holds the connection's lock while the test clock's
// sleep hook decides when to let go, which keeps the back-off count exact.
class RegistryTest : public ConnectionTest {
 protected:
  // A connection with a socket: registered, one reference. The registry's reference is
  // dropped through the application, which deletes it.
  CConnection* MakeSocketConnection() {
    m_sinks.push_back(std::make_unique<CRecordingSink>());
    return new CConnection(*m_application, m_sinks.back().get(), std::nullopt, "10.0.0.1");
  }
  // Acquiring adds a handle reference to the registry's one, 1 to 2; the release then gives up
  // both, so the connection is deleted and the caller's pointer is dead afterwards.
  void End(CConnection* connection) {
    CConnection* acquired = nullptr;
    ASSERT_TRUE(m_application->AcquireConnection(connection->GetConnectionId(), acquired));
    CConnection::ReleaseHandleAndRegistry(&acquired);
  }
  // Held by pointer so that growth of the vector leaves the sinks where they are; connections are
  // given their raw addresses.
  std::vector<std::unique_ptr<CRecordingSink>> m_sinks;
};

// Holds a connection's lock on another thread until released.
class CLockHolder {
 public:
  explicit CLockHolder(CConnection& connection)
      : m_thread([&connection, this] {
          connection.GetLock().Lock();
          m_locked.set_value();
          m_release.get_future().wait();
          connection.GetLock().Unlock();
        }) {
    // Without this wait the test could acquire the connection before the thread has locked it, and
    // no back-off would happen.
    m_locked.get_future().wait();
  }
  // The joinable check makes a second call do nothing, so the destructor can follow an explicit
  // release; setting the promise twice would throw.
  void Release() {
    if (m_thread.joinable()) {
      m_release.set_value();
      m_thread.join();
    }
  }
  ~CLockHolder() { Release(); }

 private:
  std::promise<void> m_locked;
  std::promise<void> m_release;
  // Declared last so that both promises exist before the thread starts to use them.
  std::thread m_thread;
};

TEST_F(RegistryTest, SocketConnectionIsRegisteredUnderANewIdEachTime) {
  CConnection* first = MakeSocketConnection();
  const std::uint32_t firstId = first->GetConnectionId();
  EXPECT_EQ(m_application->GetConnectionCount(), 1);
  EXPECT_EQ(first->GetReferenceCount(), 1);
  End(first);
  EXPECT_EQ(m_application->GetConnectionCount(), 0);
  CConnection* second = MakeSocketConnection();
  EXPECT_NE(second->GetConnectionId(), firstId);
  EXPECT_NE(second->GetConnectionId(), 0u);
  CConnection* acquired = nullptr;
  EXPECT_FALSE(m_application->AcquireConnection(firstId, acquired));
  End(second);
}

TEST_F(RegistryTest, AcquireBacksOffWhileAnotherThreadHoldsTheConnection) {
  CConnection* connection = MakeSocketConnection();
  auto holder = std::make_unique<CLockHolder>(*connection);
  std::vector<std::uint32_t> sleeps;
  m_clock.SetSleepHook([&](std::uint32_t ms) {
    sleeps.push_back(ms);
    // Release joins the thread, so the lock is free before the next attempt: two sleeps of 50 ms
    // give the 100 ms checked below.
    if (sleeps.size() == 2) holder->Release();
  });
  const std::int64_t start = m_clock.MonotonicMilliseconds();
  CConnection* acquired = nullptr;
  ASSERT_TRUE(m_application->AcquireConnection(connection->GetConnectionId(), acquired));
  // The hook captures locals by reference and must be gone before they are.
  m_clock.SetSleepHook(nullptr);
  EXPECT_EQ(acquired, connection);
  EXPECT_EQ(sleeps, (std::vector<std::uint32_t>{50, 50}));
  EXPECT_EQ(m_clock.MonotonicMilliseconds() - start, 100);
  EXPECT_EQ(connection->GetReferenceCount(), 2);
  CConnection::ReleaseHandle(&acquired);
  EXPECT_EQ(acquired, nullptr);
  EXPECT_EQ(connection->GetReferenceCount(), 1);
  End(connection);
}

TEST_F(RegistryTest, CustomActionKeysWrapFrom65535To0) {
  // Each entry is completed at once, so the loop uses up keys 0 to 65534 and leaves nothing
  // pending; the next two keys are 65535 and, after the 16-bit wrap, 0.
  for (std::uint32_t i = 0; i < 65535; ++i)
    m_application->CompletePendingCustomAction(
        {}, m_application->AddPendingCustomAction(nullptr, 0, {}), true, false);
  EXPECT_EQ(m_application->AddPendingCustomAction(nullptr, 0, {}), 65535);
  EXPECT_EQ(m_application->AddPendingCustomAction(nullptr, 0, {}), 0);
  EXPECT_EQ(m_application->GetPendingCustomActionCount(), 2);
}

TEST_F(RegistryTest, CustomActionWaitsForItsAnswersThenRepliesToItsConnection) {
  CConnection* connection = MakeSocketConnection();
  const std::uint16_t key = m_application->AddPendingCustomAction(connection, 3, "Deploy");
  m_application->CompletePendingCustomAction("first", key, false, false);
  EXPECT_EQ(m_application->GetPendingCustomActionAnswers(key), 2);
  EXPECT_TRUE(m_sinks.back()->Bytes.empty());
  // The first flag ends the action although 2 of its 3 answers are still outstanding.
  m_application->CompletePendingCustomAction("done", key, true, true);
  EXPECT_EQ(m_application->GetPendingCustomActionAnswers(key), std::nullopt);
  const auto frames = m_sinks.back()->Frames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].Target, 0);
  EXPECT_EQ(frames[0].Message, 22);
  // Each string follows its two-byte length, high byte first: 4 for "done", 6 for "Deploy"; the
  // two flags of the completing call come last.
  EXPECT_EQ(frames[0].Body(), (std::vector<std::uint8_t>{0, 4, 'd', 'o', 'n', 'e', 0, 6, 'D', 'e',
                                                         'p', 'l', 'o', 'y', 1, 1}));
  End(connection);
}

TEST_F(RegistryTest, DestroyedConnectionLeavesNoPendingCustomAction) {
  CConnection* connection = MakeSocketConnection();
  CTestTarget* target = new CTestTarget(connection);
  m_application->AddPendingCustomAction(connection, 2, "a");
  m_application->AddPendingCustomAction(target, 2, "b");
  const std::uint16_t other = m_application->AddPendingCustomAction(nullptr, 2, "c");
  End(connection);
  // The entries for the connection and for the target made on it are gone; the one without a
  // recipient keeps its 2 answers.
  EXPECT_EQ(m_application->GetPendingCustomActionCount(), 1);
  EXPECT_EQ(m_application->GetPendingCustomActionAnswers(other), 2);
}

TEST_F(ConnectionTest, ListenerMessageCountsOncePerConnectionAndDestructorUncounts) {
  LogOn();
  Request(30, {1});
  Request(30, {1});
  EXPECT_EQ(m_application->GetCustomActionListenerCount(), 1);
  auto second = MakeInProcess();
  second->GetUserContext().GetRecord().ID = 8;
  const auto frame = KORVAN::Test::MakeFrame(0, 0, 30, {1});
  second->ReceiveBytes(frame.data(), static_cast<std::uint32_t>(frame.size()));
  second->ProcessInput();
  EXPECT_EQ(m_application->GetCustomActionListenerCount(), 2);
  second.reset();
  EXPECT_EQ(m_application->GetCustomActionListenerCount(), 1);
  Request(30, {0});
  EXPECT_EQ(m_application->GetCustomActionListenerCount(), 0);
  // This connection has already withdrawn as a listener, so destroying it must not lower the count
  // again.
  m_connection.reset();
  EXPECT_EQ(m_application->GetCustomActionListenerCount(), 0);
}

TEST_F(ConnectionTest, ListenerAnswerCompletesThePendingEntry) {
  LogOn();
  const std::uint16_t key = m_application->AddPendingCustomAction(nullptr, 3, "x");
  Request(35, {0, 2, 'o', 'k', static_cast<std::uint8_t>(key >> 8), static_cast<std::uint8_t>(key),
               0, 0});
  EXPECT_EQ(m_application->GetPendingCustomActionAnswers(key), 2);
  const auto frames = Output();
  ASSERT_EQ(frames.size(), 1u);
  // The reply carries the request number with the top bit set: 35 is 0x23, giving 0x8023.
  EXPECT_EQ(frames[0].Message, 0x8023);
  EXPECT_TRUE(frames[0].Body().empty());
  Request(35, {0, 0, static_cast<std::uint8_t>(key >> 8), static_cast<std::uint8_t>(key), 1, 0});
  EXPECT_EQ(m_application->GetPendingCustomActionAnswers(key), std::nullopt);
}

}  // namespace
}  // namespace KORVAN::VSM::Test
