// The log operations of the database object: opening with a log, rotation, detach and attach.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <thread>

#include "tdb/CDatabase.h"
#include "tdb/CLogWorkerThread.h"
#include "tdb/EngineTestSupport.h"
#include "tdb/RawFile.h"

namespace KORVAN::TDB {
namespace {

using Fakes::Be32;
using Fakes::ReadRaw;

class DatabaseLogTest : public Fakes::CEngineFileTest {
 protected:
  std::string Base() const { return (dir / "db").string(); }
  std::unique_ptr<CDatabase> Open(std::uint32_t options = kOpenCreate) {
    auto database = std::make_unique<CDatabase>(Environment());
    if (!database->Init(Base(), options)) return nullptr;
    return database;
  }
};

TEST_F(DatabaseLogTest, NewDatabaseCarriesTheSerialOfItsLog) {
  auto database = Open();
  ASSERT_NE(database, nullptr);
  ASSERT_NE(database->GetLog(), nullptr);
  EXPECT_EQ(database->GetLogSerial(), 1u);
  EXPECT_TRUE(database->HasPreImageFile());
  std::uint64_t slot = 0;
  std::uint8_t image[4096] = {7};
  database->WritePreImage(3, image, slot);
  EXPECT_EQ(slot, 4096u);
}

TEST_F(DatabaseLogTest, RotationArchivesTheLogAndKeepsTheNewest) {
  auto database = Open();
  ASSERT_NE(database, nullptr);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(database->RotateLog(2));
  // Archives 1, 2, 3 were made; with keep 2 the archive 1 went at the third rotation.
  EXPECT_FALSE(std::filesystem::exists(dir / "db_1.tlf"));
  EXPECT_TRUE(std::filesystem::exists(dir / "db_2.tlf"));
  EXPECT_TRUE(std::filesystem::exists(dir / "db_3.tlf"));
  EXPECT_EQ(Be32(ReadRaw(dir / "db_3.tlf", 0, 512), 4), 3u);
  EXPECT_EQ(database->GetLog()->GetLogSerial(), 4u);
  EXPECT_EQ(database->GetLogSerial(), 4u);
  database.reset();
  auto reopened = Open();
  ASSERT_NE(reopened, nullptr);
  EXPECT_EQ(reopened->GetLog()->GetLogSerial(), 4u);
}

TEST_F(DatabaseLogTest, WorkerDetachesAndAttachTakesTheFilesBack) {
  auto database = Open();
  ASSERT_NE(database, nullptr);
  const TLogPosition start = database->GetLog()->LogTransactionStart(1);
  database->GetLog()->MarkAborted(start);
  database->RequestDetach();
  while (!database->IsReleased()) std::this_thread::yield();
  EXPECT_TRUE(database->GetLog()->IsReleased());
  // The detach stored the header with the start moved past the aborted transaction.
  EXPECT_EQ(Be32(ReadRaw(dir / "db.tlf", 0, 512), 8), 512u + 4096);
  EXPECT_TRUE(database->Attach());
  EXPECT_FALSE(database->IsDetached());
  EXPECT_FALSE(database->GetLog()->IsReleased());
}

}  // namespace
}  // namespace KORVAN::TDB
