/*
 * Walks a file's history from newer to older, pairing each revision with the one before it. Start
 * sets the position and empties both texts. Each Step asks the helper for the previous revision,
 * takes a stored comparison or computes one, appends a result and moves the position back. A step
 * builds on the position and text the last one left, so Start must come first.
 */
#include "serverobjects/annotate/CAnnotateEngine.h"

#include <memory>
#include <utility>

#include "streams/CReadStream.h"
#include "vcm/SystemEncoding.h"

namespace KORVAN::VWA {

void CAnnotateEngine::Start(std::uint32_t fileId, std::uint32_t streamId, std::uint32_t revision,
                            bool followOrigins, bool ignoreWhitespace, bool ignoreCase) {
  m_fileId = fileId;
  m_streamId = streamId;
  m_revision = revision;
  m_followOrigins = followOrigins;
  m_ignoreWhitespace = ignoreWhitespace;
  m_ignoreCase = ignoreCase;
  m_current = &m_texts[0];
  m_previous = &m_texts[1];
  // Step takes an empty current text as "not loaded yet"; lines left from an earlier walk would
  // pass for the new revision's text.
  m_current->Reset();
  m_previous->Reset();
}

void CAnnotateEngine::LoadText(VFH::CReadStream& stream, VCM::CTextLines& lines) const {
  // Lines as UTF-16 from whatever encoding the text is stored in.
  stream.SetMode(static_cast<VFH::StreamFlags>(
      (stream.GetMode() | VFH::StreamFlag::kTextMode | VFH::StreamFlag::kLFLineEnds) &
      ~VFH::StreamFlag::kRawAccess));
  stream.SetEncodings(VFH::kEncodingDetect, VFH::kEncodingUtf16LE);
  lines.ReadFromStream(stream, true);
  lines.ComputeLineHashes(m_ignoreWhitespace, m_ignoreCase);
}

bool CAnnotateEngine::Finish(IRevLCSHelper& helper, CArray<TRevisionLCS>& results) {
  TRevisionLCS last;
  last.StreamID = m_streamId;
  last.Revision = m_revision;
  last.ChangeRef = helper.GetChangeRef(m_fileId, m_streamId, m_revision);
  results.Add(std::move(last));
  return false;
}

bool CAnnotateEngine::Step(IRevLCSHelper& helper, CArray<TRevisionLCS>& results) {
  std::uint32_t previousStream = 0;
  std::uint32_t previousRevision = 0;
  // The helper may change m_streamId and m_revision here: with followOrigins, a walk at revision 1
  // moves to its origin, and the result then names that origin.
  if (!helper.GetPreviousRevision(m_fileId, m_streamId, m_revision, previousStream,
                                  previousRevision, m_followOrigins) ||
      (previousStream != m_streamId && !m_followOrigins))
    return Finish(helper, results);

  TRevisionLCS result;
  if (helper.FindCachedLCS(m_fileId, m_streamId, m_revision, m_ignoreWhitespace, m_ignoreCase,
                           result)) {
    results.Add(std::move(result));
    // The loaded text belongs to the newer revision, so it must not serve as current after the
    // move.
    m_current->Reset();
    m_previous->Reset();
    m_streamId = previousStream;
    m_revision = previousRevision;
    return true;
  }

  std::uint32_t changeRef = 0;
  if (m_current->GetCount() == 0) {
    std::unique_ptr<VFH::CReadStream> text =
        helper.GetRevisionStream(m_fileId, m_streamId, m_revision, changeRef);
    if (!text) return false;
    LoadText(*text, *m_current);
  } else {
    changeRef = helper.GetChangeRef(m_fileId, m_streamId, m_revision);
  }
  std::uint32_t previousChangeRef = 0;
  std::unique_ptr<VFH::CReadStream> text =
      helper.GetRevisionStream(m_fileId, previousStream, previousRevision, previousChangeRef);
  // Opening the text can move previousStream to the stream holding the file's head, hence the
  // second check.
  if (!text || (previousStream != m_streamId && !m_followOrigins)) return Finish(helper, results);
  LoadText(*text, *m_previous);

  m_lcs.Compute(*m_current, *m_previous);
  result.StreamID = m_streamId;
  result.Revision = m_revision;
  result.ChangeRef = changeRef;
  result.Blocks = m_lcs.GetBlocks();
  helper.StoreLCS(m_fileId, m_ignoreWhitespace, m_ignoreCase, result);
  results.Add(std::move(result));
  // After comparing revision 5 with 4, the lines of 4 become current for the step against 3.
  std::swap(m_current, m_previous);
  m_previous->RemoveAllLines();
  m_streamId = previousStream;
  m_revision = previousRevision;
  return true;
}

}  // namespace KORVAN::VWA
