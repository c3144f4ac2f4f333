#include "vdb/DatabaseExceptions.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "support/ContractTable.h"
#include "vdb/RecordingPeers.h"

namespace KORVAN::VDB {
namespace {

using Test::CContractTable;
using Test::CRecordingDatabase;

TEST(DatabaseExceptionsTest, MessagesAreExact) {
  struct Case {
    std::unique_ptr<EBaseException> exception;
    const char* text;
  };
  // With three arguments EStringFieldTooLong takes the last as the actual length and applies a
  // maximum of 256. With four the maximum comes first, so 40, 41 reads as 41 characters against
  // 40.
  Case cases[] = {
      {std::make_unique<EDatabaseError>(nullptr, "x"), "Database error: Table:[<none>] Error: x"},
      {std::make_unique<EDatabaseError>("change", "no such column"),
       "Database error: Table:[change] Error: no such column"},
      {std::make_unique<EDuplicateKey>(nullptr),
       "Database error: Table:[<none>] Error: Constraint violation (duplicate key?)"},
      {std::make_unique<ETimoutError>("lock", "Timeout waiting for transaction lock to finish"),
       "Database error: Table:[lock] Error: Timeout waiting for transaction lock to finish"},
      {std::make_unique<EStringFieldTooLong>("t", "f", 300),
       "String data for field 'f' in table 't' was 300 characters when a maximum of 256 applies"},
      {std::make_unique<EStringFieldTooLong>(nullptr, "Name", 40, 41),
       "String data for field 'Name' in table '<none>' was 41 characters when a maximum of 40 "
       "applies"},
      {std::make_unique<ERefIntegrityError>("t"), "Referential integrity error in table t"},
      {std::make_unique<EIteratorError>(), "Iterator not initialised"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.exception->GetMessageText(), c.text);
}

TEST(DatabaseExceptionsTest, TableGivesItsNameOnceOpen) {
  CRecordingDatabase database;
  CContractTable table(database);
  EXPECT_EQ(EDuplicateKey(&table).GetTableName(), "");  // a closed table has no name yet
  ASSERT_TRUE(table.Open("task_files"));
  EXPECT_EQ(EDuplicateKey(&table).GetMessageText(),
            "Database error: Table:[task_files] Error: Constraint violation (duplicate key?)");
  const EStringFieldTooLong tooLong(&table, "Name", 256, 300);
  EXPECT_EQ(tooLong.GetTableName(), "task_files");
  // The general message stays empty for this type; its details are the field name, the maximum and
  // the actual length.
  EXPECT_EQ(tooLong.GetMessage(), "");
  EXPECT_EQ(tooLong.GetFieldName(), "Name");
  EXPECT_EQ(tooLong.GetMaximum(), 256);
  EXPECT_EQ(tooLong.GetActual(), 300);
}

// Which of the family a catch of EDatabaseError takes.
template <typename E>
bool CaughtAsDatabaseError(const E& exception) {
  try {
    try {
      // A throw copies the static type of its operand, so E must be the concrete class. Passed as
      // a base reference, the exception would be sliced and the wrong handler could match.
      throw exception;
    } catch (const EDatabaseError&) {
      return true;
    }
  } catch (const EBaseException&) {
    return false;
  }
}

// ERefIntegrityError and EIteratorError are EBaseException but not EDatabaseError, so code that
// catches only the latter lets them pass.
TEST(DatabaseExceptionsTest, DatabaseErrorCatchesItsThreeSubclassesOnly) {
  EXPECT_TRUE(CaughtAsDatabaseError(EDatabaseError(nullptr, "x")));
  EXPECT_TRUE(CaughtAsDatabaseError(EDuplicateKey(nullptr)));
  EXPECT_TRUE(CaughtAsDatabaseError(ETimoutError(nullptr, "x")));
  EXPECT_TRUE(CaughtAsDatabaseError(EStringFieldTooLong("t", "f", 300)));
  EXPECT_FALSE(CaughtAsDatabaseError(ERefIntegrityError("t")));
  EXPECT_FALSE(CaughtAsDatabaseError(EIteratorError()));
}

}  // namespace
}  // namespace KORVAN::VDB
