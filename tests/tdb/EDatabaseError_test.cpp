#include "tdb/EDatabaseError.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

namespace KORVAN::TDB {
namespace {

// The printed form of an error thrown for `code` with the given contexts.
template <typename Catch>
std::string Printed(std::int32_t code, const std::string& first, const std::string& second) {
  try {
    ThrowError(code, first, second);
  } catch (const Catch& error) {
    EXPECT_EQ(error.GetCode(), code);
    return error.GetMessageText();
  }
  return "<not caught>";
}

TEST(DatabaseErrorTest, PrintedFormWithoutContext) {
  try {
    ThrowError(1000);
  } catch (const ELockTimeout& error) {
    EXPECT_EQ(error.GetMessageText(), "[TDB1000] Page lock timeout (unknown:unknown)");
    return;
  }
  ADD_FAILURE() << "1000 is not a lock timeout";
}

TEST(DatabaseErrorTest, FileErrorNamesTheFileAndNothingAfterTheColon) {
  try {
    ThrowFileError(1054, "/data/x.tdf", ENOSPC);
  } catch (const EDatabaseError& error) {
    EXPECT_EQ(error.GetMessageText(),
              "[TDB1054] Failed to write to file: No space left on device (/data/x.tdf:)");
    EXPECT_EQ(error.GetSecondContext(), "");
    return;
  }
  ADD_FAILURE();
}

TEST(DatabaseErrorTest, EachCodeRaisesItsClass) {
  EXPECT_EQ(Printed<EDuplicateKey>(1002, "a.tdf", "t"),
            "[TDB1002] Duplicate key value not allowed (a.tdf:t)");
  EXPECT_EQ(Printed<EDuplicateKey>(1003, "a.tdf", "t"),
            "[TDB1003] Duplicate key value not allowed (a.tdf:t)");
  EXPECT_EQ(Printed<EDeadlock>(1095, "a.tdf", "t"),
            "[TDB1095] Locking deadlock encountered (a.tdf:t)");
  EXPECT_EQ(Printed<ELockConflict>(1075, "a.tdf", "t"),
            "[TDB1075] Lock conflict detected (a.tdf:t)");
  EXPECT_EQ(Printed<ELockTimeout>(1006, "unknown", "unknown"),
            "[TDB1006] Timeout within transaction create (unknown:unknown)");
  EXPECT_EQ(Printed<ELockTimeout>(1007, "unknown", "unknown"),
            "[TDB1007] Timeout within read page (unknown:unknown)");
  EXPECT_EQ(Printed<EBinaryFileError>(1056, "a.tbf", ""),
            "[TDB1056] Data page checksum doesn't match (a.tbf:)");
  EXPECT_EQ(Printed<EBinaryFileError>(1064, "unknown", "unknown"),
            "[TDB1064] Incorrect bitset page referenced (unknown:unknown)");
  // Every subclass is caught as the base class.
  EXPECT_EQ(Printed<EDatabaseError>(1055, "a.tbf", ""),
            "[TDB1055] Requested file extent does not exist (a.tbf:)");
  EXPECT_EQ(Printed<EDatabaseError>(1009, "unknown", "unknown"),
            "[TDB1009] Invalid database page header detected (unknown:unknown)");
  try {
    ThrowError(1096, "a.tdf", "t");
  } catch (const EBaseException& error) {
    EXPECT_EQ(error.GetMessageText(), "[TDB1096] Database not initialised (a.tdf:t)");
  }
}

}  // namespace
}  // namespace KORVAN::TDB
