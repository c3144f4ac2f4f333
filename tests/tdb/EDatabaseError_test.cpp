/*
 * Raises engine errors through ThrowError and ThrowFileError and checks what a catcher sees: the
 * exception class, the code, the contexts and the exact printed text. Two tests pin one message
 * each; the last runs a table of codes through KindOf, which turns the dynamic type into a value
 * that can be compared.
 */
#include "tdb/EDatabaseError.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

namespace KORVAN::TDB {
namespace {

// With the code alone, both context parts print as "unknown". Catching ELockTimeout rather than a
// base class makes the subclass part of the check.
TEST(DatabaseErrorTest, PrintedFormWithoutContext) {
  try {
    ThrowError(1000);
  } catch (const ELockTimeout& error) {
    EXPECT_EQ(error.GetMessageText(), "[TDB1000] Page lock timeout (unknown:unknown)");
    return;
  }
  // Reached only when ThrowError returns normally, as the handler above returns; an exception of
  // another type leaves the test body, which GoogleTest reports as a failure.
  ADD_FAILURE() << "1000 is not a lock timeout";
}

TEST(DatabaseErrorTest, FileErrorNamesTheFileAndNothingAfterTheColon) {
  try {
    ThrowFileError(1054, "/data/x.tdf", ENOSPC);
  } catch (const EDatabaseError& error) {
    // The middle of the text is the system's wording for ENOSPC, so it depends on the C library.
    EXPECT_EQ(error.GetMessageText(),
              "[TDB1054] Failed to write to file: No space left on device (/data/x.tdf:)");
    EXPECT_EQ(error.GetSecondContext(), "");
    return;
  }
  ADD_FAILURE();
}

// The subclass an error is caught as.
enum class Kind { kBase, kBinaryFile, kLockTimeout, kDeadlock, kLockConflict, kDuplicateKey };

// A class not tried here also comes out as kBase. If one of these classes were derived from
// another, the derived one would have to be tried first.
Kind KindOf(const EDatabaseError& error) {
  if (dynamic_cast<const EBinaryFileError*>(&error)) return Kind::kBinaryFile;
  if (dynamic_cast<const ELockTimeout*>(&error)) return Kind::kLockTimeout;
  if (dynamic_cast<const EDeadlock*>(&error)) return Kind::kDeadlock;
  if (dynamic_cast<const ELockConflict*>(&error)) return Kind::kLockConflict;
  if (dynamic_cast<const EDuplicateKey*>(&error)) return Kind::kDuplicateKey;
  return Kind::kBase;
}

TEST(DatabaseErrorTest, EachCodeRaisesItsClass) {
  struct Case {
    std::int32_t code;
    const char* first;
    const char* second;
    Kind kind;
    const char* printed;
  } cases[] = {
      {1002, "a.tdf", "t", Kind::kDuplicateKey,
       "[TDB1002] Duplicate key value not allowed (a.tdf:t)"},
      {1003, "a.tdf", "t", Kind::kDuplicateKey,
       "[TDB1003] Duplicate key value not allowed (a.tdf:t)"},
      {1095, "a.tdf", "t", Kind::kDeadlock, "[TDB1095] Locking deadlock encountered (a.tdf:t)"},
      {1075, "a.tdf", "t", Kind::kLockConflict, "[TDB1075] Lock conflict detected (a.tdf:t)"},
      {1006, "unknown", "unknown", Kind::kLockTimeout,
       "[TDB1006] Timeout within transaction create (unknown:unknown)"},
      {1007, "unknown", "unknown", Kind::kLockTimeout,
       "[TDB1007] Timeout within read page (unknown:unknown)"},
      {1055, "a.tbf", "", Kind::kBinaryFile,
       "[TDB1055] Requested file extent does not exist (a.tbf:)"},
      {1056, "a.tbf", "", Kind::kBinaryFile, "[TDB1056] Data page checksum doesn't match (a.tbf:)"},
      {1064, "unknown", "unknown", Kind::kBinaryFile,
       "[TDB1064] Incorrect bitset page referenced (unknown:unknown)"},
      {1009, "unknown", "unknown", Kind::kBase,
       "[TDB1009] Invalid database page header detected (unknown:unknown)"},
      {1096, "a.tdf", "t", Kind::kBase, "[TDB1096] Database not initialised (a.tdf:t)"},
  };
  for (const Case& c : cases) {
    try {
      ThrowError(c.code, c.first, c.second);
    } catch (const EBaseException& thrown) {  // every subclass is caught as the base classes
      // The catch by reference keeps the dynamic type, so this cast and those in KindOf still see
      // the subclass.
      const auto* error = dynamic_cast<const EDatabaseError*>(&thrown);
      // Ends the test on a null pointer, before the lines below dereference it.
      ASSERT_NE(error, nullptr) << c.code;
      EXPECT_EQ(error->GetCode(), c.code);
      EXPECT_EQ(KindOf(*error), c.kind) << c.code;
      EXPECT_EQ(thrown.GetMessageText(), c.printed);
    }
  }
}

}  // namespace
}  // namespace KORVAN::TDB
