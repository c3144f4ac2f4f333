#pragma once
// A server application whose databases are on the MariaDB test server, in a database of the
// test's own ("<stem><random number>", binary collation), which the test's end drops.

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>

#include "server/ServerTestSupport.h"
#include "vdb_odbc/MariaDBTestServer.h"

namespace KORVAN::VSM::Test {

class ServerOnMariaDBTest : public ApplicationTest {
 protected:
  // Makes the test's own database, and the application keeping its databases there, and
  // starts it. The caller has made sure that the test server is there.
  void StartOnOwnDatabase(const std::string& stem) {
    std::random_device device;
    m_mySqlDatabase = stem + std::to_string(device() % 1000000000u);
    VDB::ODBCTest::RunOnServer("CREATE DATABASE " + m_mySqlDatabase +
                               " CHARACTER SET utf8mb4 COLLATE utf8mb4_bin");
    m_created = true;
    ApplicationTest::SetUp();
    std::filesystem::create_directories(m_base / "data");
    std::filesystem::create_directories(m_base / "log");
    m_application->SetEventEcho(false);
    m_application->SetMySQLSettings(
        VDB::ODBCTest::ServerSetting("server") + ":" + VDB::ODBCTest::ServerSetting("port"),
        m_mySqlDatabase, VDB::ODBCTest::ServerSetting("uid"), VDB::ODBCTest::ServerSetting("pwd"));
    ASSERT_TRUE(m_application->OnStart()) << (m_events.empty() ? "" : m_events.back().Text);
  }
  void TearDown() override {
    if (m_application && m_application->IsStarted()) {
      EXPECT_TRUE(m_application->OnStop());
    }
    m_application.reset();
    if (m_created) VDB::ODBCTest::RunOnServer("DROP DATABASE " + m_mySqlDatabase);
  }

  std::string m_mySqlDatabase;
  bool m_created = false;
};

}  // namespace KORVAN::VSM::Test
