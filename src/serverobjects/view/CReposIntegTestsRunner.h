#pragma once
// CReposIntegTestsRunner: the repository integrity check run for the client of a repository
// view. The check runs to its end inside the client's request; every line of its report
// reaches the client at once as a message of the view:
//
//   MESSAGE  FIELD  SIZE  DESCRIPTION
//   12       line   2+n   the line as the checker formats it (u16 byte count + UTF-8), with no
//                         prefix and no line end; error lines carry no marker of their own
//
// The reply of the request (written by Answer, sent by the view's dispatcher):
//   u8 0, u32 the number of error lines     the check ran (also when it ended early)
//   u8 4                                    the user lacks policy 17 "Backup Administration"
//
// The runner lives on the stack of the request for one check and makes no repairs.

#include <cstdint>
#include <string>

#include "repository/CReposIntegTests.h"

namespace KORVAN::VCM {
class CBuffer;
}

namespace KORVAN::VSO {

class CReposView;

class CReposIntegTestsRunner : public VDB::CReposIntegTests {
 public:
  // The message id of the report lines.
  static constexpr std::uint16_t kReportLineMessage = 12;
  // The policy that lets a user run the check (at the repository level).
  static constexpr std::uint32_t kBackupAdministrationPolicy = 17;
  // Reply statuses.
  static constexpr std::uint8_t kRan = 0;
  static constexpr std::uint8_t kDenied = 4;

  // A checker with every option at its default (report only) whose lines go out through the
  // view with `messageId`. Neither database nor the view is owned.
  CReposIntegTestsRunner(VDB::CDatabase& repository, VDB::CDatabase* server, CReposView& view,
                         std::uint16_t messageId = kReportLineMessage);

  // The request: checks the session user's right, runs the check on the view's repository
  // and writes the reply body into `reply`. A failure outside the check itself (the checker
  // handles its own) passes to the caller.
  static void Answer(CReposView& view, VCM::CBuffer& reply);

 protected:
  void WriteLine(const std::string& line, bool error) override;

 private:
  CReposView& m_view;
  std::uint16_t m_messageId;
};

}  // namespace KORVAN::VSO
