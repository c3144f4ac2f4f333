#include "streams/XMLStreamParse.h"

#include <wx/log.h>

#include "streams/Messages.h"
#include "vcm/EBaseException.h"
#include "vcm/SystemEncoding.h"

namespace KORVAN::VFH {

namespace {

// Puts the stream's in-memory encoding back however the parse ends.
class CTargetEncodingRestorer {
 public:
  explicit CTargetEncodingRestorer(CReadStream& stream)
      : m_stream(stream),
        m_source(stream.GetConfiguredSourceEncoding()),
        m_target(stream.GetTargetEncoding()) {}
  ~CTargetEncodingRestorer() { m_stream.SetEncodings(m_source, m_target); }
  CTargetEncodingRestorer(const CTargetEncodingRestorer&) = delete;
  CTargetEncodingRestorer& operator=(const CTargetEncodingRestorer&) = delete;

 private:
  CReadStream& m_stream;
  const int m_source;
  const int m_target;
};

}  // namespace

bool ParseXMLStream(VCM::CXMLParser& parser, CReadStream& stream) {
  CTargetEncodingRestorer restore(stream);
  stream.SetEncodings(stream.GetConfiguredSourceEncoding(), kEncodingUtf8);
  return parser.ParseReader([&stream](char* buffer, int length) -> int {
    if (length <= 0) return 0;
    // Read delivers converted text in text mode and raw bytes otherwise. Stream failures are
    // exceptions; libxml2 must not unwind through them, so they end the parse as read errors.
    try {
      return static_cast<int>(stream.Read(buffer, static_cast<std::uint32_t>(length)));
    } catch (const EBaseException& e) {
      wxLogError(Messages::kXmlStreamReadFailed, e.GetMessageText().c_str());
      return -1;
    }
  });
}

}  // namespace KORVAN::VFH
