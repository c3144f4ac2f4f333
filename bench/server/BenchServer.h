#pragma once
// A server of the server benchmarks, in-process on a scratch folder: the application (its
// events dropped), the targets the benchmark installs, the records it adds once the server
// database is open, and the listener on a free port of the IPv4 loopback address with the
// default worker count.

#include <asio.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "backends/BackEnds.h"
#include "platform/Clock.h"
#include "server/CApplication.h"
#include "server/CListener.h"
#include "server/CUserContext.h"
#include "support/CScratchFolder.h"
#include "vdb/CIterator.h"
#include "vdb/CTransaction.h"

namespace KORVAN::Bench {

class CBenchServer {
 public:
  // `install` gives the application its targets before it starts; `fill` adds records in the
  // transaction, which commits before the listener starts.
  CBenchServer(const std::function<void(VSM::CApplication&)>& install,
               const std::function<void(VSM::CApplication&, VDB::CTransaction&)>& fill)
      : m_application(Platform::GetSystemClock()) {
    VDB::RegisterBackEnds();
    const std::string base = (m_folder.Path() / "base").string();
    m_application.SetBasePath(base);
    m_application.SetDataPath(base + "/data");
    m_application.SetLogPath(base + "/log");
    m_application.SetSnapshotPath(base + "/snapshots");
    m_application.SetEventEcho(false);
    m_application.SetEventLogSink([](const VSM::TEventCatalogueRow&, const std::string&) {});
    install(m_application);
    if (!m_application.OnStart()) throw std::runtime_error("the server did not start");
    {
      VDB::CTransaction transaction(*m_application.GetDatabase(), 60000);
      fill(m_application, transaction);
      transaction.Commit();
    }
    m_listener = std::make_unique<VSM::CListener>(m_application);
    asio::io_context io;
    asio::ip::tcp::acceptor probe(io, asio::ip::tcp::endpoint(asio::ip::tcp::v4(), 0));
    m_port = probe.local_endpoint().port();
    probe.close();
    if (!m_listener->Start(m_port)) throw std::runtime_error("the listener did not start");
  }
  ~CBenchServer() {
    m_listener->Stop();
    m_application.OnStop();
  }
  CBenchServer(const CBenchServer&) = delete;
  CBenchServer& operator=(const CBenchServer&) = delete;
  std::uint16_t Port() const { return m_port; }

  // Adds a user who logs on with the password.
  static void AddUser(VSM::CApplication& application, VDB::CTransaction& transaction,
                      const std::string& name, const std::string& password) {
    VDB::CIterator users(application.GetUserTable(), 0, &transaction);
    VDB::TUserRecord user;
    user.UserName = name;
    const auto digest = VSM::CUserContext::ComputeDigest(name, password);
    user.PwdHash.SetData(digest.data(), static_cast<std::uint32_t>(digest.size()));
    users.Add(user);
  }

 private:
  CScratchFolder m_folder;
  VSM::CApplication m_application;
  std::unique_ptr<VSM::CListener> m_listener;
  std::uint16_t m_port = 0;
};

}  // namespace KORVAN::Bench
