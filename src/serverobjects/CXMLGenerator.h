#pragma once
// CXMLGenerator: the target (ObjectKind 34) through which a client receives the XML export of
// the view's repository. The client stores its options, starts the export, and receives the
// document in text chunks while the connection has room in its output.
//
// Requests (fields after the MessageHeader, big-endian):
//   ID  NAME     FIELDS                                                     REPLY
//    0  options  string schema location; u32 unused (clients before        none
//                2005.4 only); u32 issue view id; u32 option flags;
//                property list options (clients from 2005.4 only)
//    1  start    none                                                      none (1 when refused)
//    2           none, ignored                                             none
// Any other id reports E0252.
//
// Messages sent (request tag 0):
//   ID  BODY
//    0  a chunk of the document: UTF-8 text, no length prefix; the chunks in order are the text
//    1  empty: the export was refused (no policy 46) or failed
//    2  empty: the export is complete
//
// States:
//   idle     no export; after a refused start, the final chunk, or a failure (the failed
//            export's context stays until the next start or the end of the target)
//   running  a context and the target is the connection's idle target; Start enters it (also
//            from running: the export begins anew), Continue leaves it after the last step or a
//            failure.
// Each Continue runs one step of the document and sends the output when it holds more than
// kChunkThreshold bytes (the header included), so every chunk but the last carries at least
// kChunkThreshold - 7 bytes of text. A stored text that is not UTF-8 is written with U+FFFD in
// place of its bad bytes (CXMLData) and reported with W0463 (the element's name, the id of the
// item that holds it); the export goes on.
//
// The document holds only what the session user may see (VSX::IExportRights, with the rules of
// view/ReadRights.h): no stream he may not see, no change item he may not read, no description
// of a change none of whose items he may read.

#include <cstdint>
#include <memory>
#include <string>

#include "server/CMsgTarget.h"
#include "vcm/CPropertyList.h"

namespace KORVAN::VSX {
class CContext;
class CKorvanGenerator;
class IExportRights;
}  // namespace KORVAN::VSX

namespace KORVAN::VSO {

class CReposView;

namespace XMLGeneratorRequest {
inline constexpr std::uint16_t kOptions = 0;
inline constexpr std::uint16_t kStart = 1;
inline constexpr std::uint16_t kIgnored = 2;
}  // namespace XMLGeneratorRequest

namespace XMLGeneratorMessage {
inline constexpr std::uint16_t kChunk = 0;
inline constexpr std::uint16_t kFailed = 1;
inline constexpr std::uint16_t kComplete = 2;
}  // namespace XMLGeneratorMessage

class CXMLGenerator : public VSM::CMsgTarget {
 public:
  // The output is sent once it holds more bytes than this, the 8 header bytes included.
  static constexpr std::int32_t kChunkThreshold = 1023;
  // "Reports Administration": needed to start an export.
  static constexpr std::uint32_t kPolicyReports = 46;

  // Registers with the view's connection and announces itself.
  explicit CXMLGenerator(CReposView& view);
  ~CXMLGenerator() override;

  void OnMessage(VCM::CBuffer& request, VCM::CBuffer& reply) override;
  // One step of the running export; false when there is nothing (more) to do.
  bool Continue() override;

  bool IsRunning() const { return m_context != nullptr; }

 private:
  void ReadOptions(VCM::CBuffer& request);
  void Start();
  void SendFailed();
  void StopIdle();

  CReposView& m_view;
  std::string m_schemaLocation;
  std::uint32_t m_issueViewId = 0;
  std::uint32_t m_flags = 0;
  VCM::CPropertyList m_options;
  std::unique_ptr<VSX::CKorvanGenerator> m_generator;
  // The session user's rights, asked by the running export; they outlive every context.
  std::unique_ptr<VSX::IExportRights> m_rights;
  std::unique_ptr<VSX::CContext> m_context;
};

}  // namespace KORVAN::VSO
