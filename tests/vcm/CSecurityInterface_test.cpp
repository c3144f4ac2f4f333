/*
 * Checks the status that each forwarding call answers: 2 while no function table is attached, 1
 * when the table holds no entry for the call, and otherwise exactly what the entry returned.
 */
#include "vcm/CSecurityInterface.h"

#include <gtest/gtest.h>

namespace KORVAN::VCM {
namespace {

int g_freed = 0;
SecurityStatus FakeFree(void*) {
  ++g_freed;
  return 0x1234;
}

TEST(SecurityInterfaceTest, AnswersNotLoadedNoEntryOrTheCallsStatus) {
  CSecurityInterface sec;
  EXPECT_EQ(sec.FreeCredentialsHandle(nullptr), 2);
  EXPECT_EQ(sec.DeleteSecurityContext(nullptr), 2);

  static const SecurityFunctionTable table{&FakeFree, nullptr};
  sec.Attach(Platform::CSharedLibrary{}, &table);
  g_freed = 0;
  EXPECT_EQ(sec.FreeCredentialsHandle(nullptr), 0x1234);
  EXPECT_EQ(g_freed, 1);
  EXPECT_EQ(sec.DeleteSecurityContext(nullptr), 1);

  sec.Unload();
  EXPECT_FALSE(sec.IsLoaded());
  EXPECT_EQ(sec.FreeCredentialsHandle(nullptr), 2);
  // Still 1: after Unload the earlier table entry is not called.
  EXPECT_EQ(g_freed, 1);
}

}  // namespace
}  // namespace KORVAN::VCM
