// The native backup: numbering and pruning of "<base>_<n>.xml.gz", what a failed or throwing
// dump leaves, the log's rotation around it, and the tries for exclusive use on a manual clock.
// The dump itself is a stand-in writer here (the real dump is tested in the vdb_xml tests).

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/CFaultInjectingFileSystem.h"
#include "support/CManualClock.h"
#include "support/TempDir.h"
#include "tdb/CDatabase.h"
#include "tdb/EDatabaseError.h"
#include "vcm/Exceptions.h"
#include "vdb/CTransactionPeer.h"
#include "vdb/ConnectionString.h"
#include "vdb_native/CDatabaseNative.h"

namespace KORVAN::VDB {
namespace {

namespace fs = std::filesystem;

// What the stand-in dump writer does.
enum class WriterMode { kWrite, kFail, kThrow };
WriterMode g_mode = WriterMode::kWrite;
int g_writes = 0;

// Writes part of the file first, so that a failure leaves something to clean up.
bool StandInWriter(CDatabase& database, const std::string& fileName) {
  ++g_writes;
  std::ofstream(fileName, std::ios::binary) << "dump of serial " << database.GetLogSerialNo();
  if (g_mode == WriterMode::kFail) return false;
  if (g_mode == WriterMode::kThrow) throw VCM::EDataCorruption();
  return true;
}

class CDatabaseNativeBackupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_mode = WriterMode::kWrite;
    g_writes = 0;
    CDatabaseNative::InstallDumpWriter(&StandInWriter);
    TDB::TEnvironment environment;
    environment.clock = &m_clock;
    environment.fileSystem = &m_files;
    m_database = std::make_unique<CDatabaseNative>(environment);
    CConnectionSettings settings;
    ASSERT_EQ(ParseConnectionString("path=" + QuoteConnectionValue((m_dir / "db").string()) +
                                        ";create=1;logtableops=1",
                                    settings),
              ConnectionStringResult::Parsed);
    ASSERT_TRUE(m_database->Open(settings));
  }

  std::string Base() const { return (m_dir / "bk").string(); }
  bool Backup(std::int32_t keep) { return m_database->Backup(Base(), keep, 0); }

  // The backup numbers present in the folder, and any other file named like a backup.
  std::set<std::string> BackupFiles() const {
    std::set<std::string> names;
    for (const fs::directory_entry& entry : fs::directory_iterator(m_dir.Path())) {
      const std::string name = entry.path().filename().string();
      if (name.rfind("bk_", 0) == 0) names.insert(name);
    }
    return names;
  }

  // The database still takes and commits transactions (its log is open again).
  void ExpectTransactionsWork() {
    std::unique_ptr<CTransactionPeer> peer(m_database->CreateTransactionPeer(0));
    ASSERT_NE(peer->GetEngineTransaction(), nullptr);
    peer->Commit(false, nullptr);
    EXPECT_NE(m_database->GetEngine()->GetLog(), nullptr);
  }

  KORVAN::Test::TempDir m_dir;
  KORVAN::Test::CManualClock m_clock;
  Platform::CFaultInjectingFileSystem m_files;
  std::unique_ptr<CDatabaseNative> m_database;
};

TEST_F(CDatabaseNativeBackupTest, BackupsAreNumberedAndTheOldestPrunedAfterTheNewOneIsWritten) {
  // Six backups, none pruned (keep above the numbers): 1 to 6.
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(Backup(100));
  EXPECT_EQ(BackupFiles(), (std::set<std::string>{"bk_1.xml.gz", "bk_2.xml.gz", "bk_3.xml.gz",
                                                  "bk_4.xml.gz", "bk_5.xml.gz", "bk_6.xml.gz"}));
  // B = 7, keep 3: 7 is written, then 4, 3, 2 and 1 go.
  ASSERT_TRUE(Backup(3));
  EXPECT_EQ(BackupFiles(),
            (std::set<std::string>{"bk_5.xml.gz", "bk_6.xml.gz", "bk_7.xml.gz"}));
  // The next one is 8; the walk down from 5 stops at the missing 4.
  ASSERT_TRUE(Backup(3));
  EXPECT_EQ(BackupFiles(),
            (std::set<std::string>{"bk_6.xml.gz", "bk_7.xml.gz", "bk_8.xml.gz"}));
  // Keep at or above B deletes nothing.
  ASSERT_TRUE(Backup(9));
  ASSERT_TRUE(Backup(12));
  EXPECT_EQ(BackupFiles(), (std::set<std::string>{"bk_6.xml.gz", "bk_7.xml.gz", "bk_8.xml.gz",
                                                  "bk_9.xml.gz", "bk_10.xml.gz"}));
  // Keep 0 never takes the new backup itself.
  ASSERT_TRUE(Backup(0));
  EXPECT_EQ(BackupFiles(), (std::set<std::string>{"bk_11.xml.gz"}));
  EXPECT_EQ(g_writes, 11);
  ExpectTransactionsWork();
}

TEST_F(CDatabaseNativeBackupTest, TheWalkDownStopsAtTheFirstMissingBackup) {
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(Backup(100));
  fs::remove(m_dir / "bk_2.xml.gz");
  ASSERT_TRUE(Backup(3));
  EXPECT_EQ(BackupFiles(), (std::set<std::string>{"bk_1.xml.gz", "bk_5.xml.gz", "bk_6.xml.gz",
                                                  "bk_7.xml.gz"}));
}

TEST_F(CDatabaseNativeBackupTest, EachBackupArchivesTheLogAndMovesTheSerialOn) {
  const std::uint32_t serial = m_database->GetLogSerialNo();
  ASSERT_TRUE(Backup(5));
  EXPECT_TRUE(fs::exists(m_dir / ("db_" + std::to_string(serial) + ".tlf")));
  EXPECT_EQ(m_database->GetLogSerialNo(), serial + 1);
  // The dump ran after the rotation: it recorded the new serial.
  std::ifstream file(m_dir / "bk_1.xml.gz");
  std::string text;
  std::getline(file, text);
  EXPECT_EQ(text, "dump of serial " + std::to_string(serial + 1));
  ExpectTransactionsWork();
}

// A dump that fails or throws leaves no file (neither its own name nor a temporary one) and
// every earlier backup; its number is the next one written.
TEST_F(CDatabaseNativeBackupTest, AFailedBackupLeavesNoFileAndKeepsTheEarlierOnes) {
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(Backup(100));
  const std::set<std::string> before = BackupFiles();
  for (const WriterMode mode : {WriterMode::kFail, WriterMode::kThrow}) {
    g_mode = mode;
    if (mode == WriterMode::kFail) {
      EXPECT_FALSE(Backup(1));
    } else {
      EXPECT_THROW(Backup(1), VCM::EDataCorruption);
    }
    EXPECT_EQ(BackupFiles(), before) << static_cast<int>(mode);
    EXPECT_FALSE(m_database->IsBackupActive());
    ExpectTransactionsWork();
  }
  g_mode = WriterMode::kWrite;
  ASSERT_TRUE(Backup(1));
  EXPECT_EQ(BackupFiles(), (std::set<std::string>{"bk_5.xml.gz"}));
}

TEST_F(CDatabaseNativeBackupTest, FiveFailedTriesForExclusiveUseAnswerFalseAfterFiveSleeps) {
  // Exclusive use held elsewhere: each try fails at once.
  TDB::CDatabase& engine = *m_database->GetEngine();
  ASSERT_TRUE(engine.BeginExclusive(nullptr, 0));
  std::vector<std::uint32_t> sleeps;
  m_clock.SetSleepHook([&](std::uint32_t ms) { sleeps.push_back(ms); });
  const std::int64_t start = m_clock.MonotonicMilliseconds();
  EXPECT_FALSE(Backup(3));
  EXPECT_EQ(sleeps, std::vector<std::uint32_t>(5, 30000));
  EXPECT_EQ(m_clock.MonotonicMilliseconds() - start, 150000);
  EXPECT_EQ(g_writes, 0);
  EXPECT_TRUE(BackupFiles().empty());

  // Given up during the second sleep: the third try gets it and the backup is written.
  sleeps.clear();
  m_clock.SetSleepHook([&](std::uint32_t ms) {
    sleeps.push_back(ms);
    if (sleeps.size() == 2) engine.EndExclusive();
  });
  EXPECT_TRUE(Backup(3));
  EXPECT_EQ(sleeps.size(), 2u);
  EXPECT_EQ(BackupFiles(), (std::set<std::string>{"bk_1.xml.gz"}));
  m_clock.SetSleepHook(nullptr);
  ExpectTransactionsWork();
}

// Each try waits up to 60000 ms for running transactions to end (measured on the engine's
// clock, moved here by a helper thread while the backup waits).
TEST_F(CDatabaseNativeBackupTest, ATransactionThatNeverEndsMakesEveryTryWaitAMinute) {
  std::unique_ptr<CTransactionPeer> running(m_database->CreateTransactionPeer(0));
  std::atomic<bool> done{false};
  std::thread mover([&] {
    while (!done.load()) {
      m_clock.Advance(1000);
      std::this_thread::yield();
    }
  });
  const std::int64_t start = m_clock.MonotonicMilliseconds();
  const bool result = Backup(3);
  done = true;
  mover.join();
  EXPECT_FALSE(result);
  EXPECT_EQ(m_clock.GetSleepCount(), 5);
  EXPECT_GE(m_clock.MonotonicMilliseconds() - start, 5 * (60000 + 30000));
  EXPECT_EQ(g_writes, 0);
  running->Abort();
}

TEST_F(CDatabaseNativeBackupTest, TruncateLogArchivesTheLogAndKeepsTheBackupNumber) {
  const std::uint32_t serial = m_database->GetLogSerialNo();
  ASSERT_TRUE(m_database->TruncateLog(0));
  EXPECT_TRUE(fs::exists(m_dir / ("db_" + std::to_string(serial) + ".tlf")));
  EXPECT_EQ(m_database->GetLogSerialNo(), serial + 1);
  ASSERT_TRUE(Backup(3));
  EXPECT_EQ(BackupFiles(), (std::set<std::string>{"bk_1.xml.gz"}));
  // Held exclusive use elsewhere: false and nothing changed.
  ASSERT_TRUE(m_database->GetEngine()->BeginExclusive(nullptr, 0));
  EXPECT_FALSE(m_database->TruncateLog(0));
  m_database->GetEngine()->EndExclusive();
  EXPECT_EQ(m_database->GetLogSerialNo(), serial + 2);
}

// A backup is named only once its bytes and its name are durable: after a power loss it is
// there under its name, and so is the archived log.
TEST_F(CDatabaseNativeBackupTest, AWrittenBackupSurvivesAPowerLoss) {
  m_files.TrackFolderEntries();
  const std::uint32_t serial = m_database->GetLogSerialNo();
  ASSERT_TRUE(Backup(3));
  // The dump is written outside the file system seam; the archived log and the backup's name
  // are made durable by a folder sync each.
  EXPECT_GE(m_files.GetFolderSyncCount(), 2u);
  m_files.SimulatePowerLoss();
  EXPECT_EQ(BackupFiles(), (std::set<std::string>{"bk_1.xml.gz"}));
  EXPECT_TRUE(fs::exists(m_dir / ("db_" + std::to_string(serial) + ".tlf")));
}

// While a failed commit waits for recovery its log must stay where the next open finds it:
// backup, rotation and the offline state of a file backup are refused.
TEST_F(CDatabaseNativeBackupTest, AFailedCommitRefusesBackupAndRotation) {
  m_database->GetEngine()->TakeOfflineAfterFailure();
  const std::string expected = "[TDB1050] Database is not initialised (" +
                               (m_dir / "db.tdf").string() + ":failed commit awaits recovery)";
  const std::function<void()> calls[] = {
      [&] { Backup(3); },
      [&] { m_database->TruncateLog(0); },
      [&] { m_database->BeginBackup(); },
  };
  for (const auto& call : calls) {
    try {
      call();
      ADD_FAILURE() << "accepted";
    } catch (const TDB::EDatabaseError& error) {
      EXPECT_EQ(error.GetMessageText(), expected);
    }
  }
  EXPECT_TRUE(BackupFiles().empty());
  EXPECT_FALSE(fs::exists(m_dir / "db_1.tlf"));
  EXPECT_FALSE(m_database->IsBackupActive());
  EXPECT_EQ(g_writes, 0);
}

}  // namespace
}  // namespace KORVAN::VDB
