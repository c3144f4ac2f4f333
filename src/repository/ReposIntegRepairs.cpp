// The integrity checker's repairs of stored revision data: whole files re-encoded as UTF-8,
// damaged revisions replaced by empty ones, damaged deltas dropped or rebuilt.
//
// Everything is written inside the run's repair transaction. A key of a revision store holds
// one item, so the old item must be gone before the new one is stored; a rewrite therefore
// first makes everything it will write (contents, deltas) and opens the stream of the new data,
// and only then removes the old item and writes. When a rewrite still fails (the writer
// refuses, the store throws part-way) it writes an error line and marks the run, and
// CloseTables rolls the repair transaction back instead of committing it: every stored byte of
// the file stays as it was, also what the same repair had already replaced.

#include <vector>

#include "platform/CodePageText.h"
#include "platform/DeltaCodec.h"
#include "platform/Settings.h"
#include "repository/CReposIntegTests.h"
#include "repository/ReposIntegMessages.h"
#include "repository/ReposIntegShared.h"
#include "streams/CDBWriteStream.h"
#include "vcm/EBaseException.h"
#include "vcm/Exceptions.h"
#include "vdb/CBinWritePeer.h"
#include "vdb/CTablePeer.h"

namespace KORVAN::VDB {

namespace {

using Integ::CRewriteScope;
using Integ::ReadRevisionKey;

// Deltas are stored raw, as the delta kit makes them.
constexpr VFH::StreamFlags kDeltaWriteMode =
    VFH::StreamFlag::kRawAccess | VFH::StreamFlag::kDeltaMode;

// The delta that turns `reference` into `target`; either may be empty.
void MakeDelta(const VCM::CByteBuffer& reference, const VCM::CByteBuffer& target,
               VCM::CByteBuffer& delta) {
  std::uint8_t* block = nullptr;
  std::size_t length = 0;
  if (Platform::zd_compress1(reference.GetData(), reference.GetLength(), target.GetData(),
                             target.GetLength(), &block, &length) != Platform::kDeltaOk)
    throw VCM::EBufferSizeError();  // out of memory, or a text beyond the kit's limit
  delta.SetData(block, static_cast<std::uint32_t>(length));
  Platform::zd_free(block);
}

}  // namespace

// ---- writing and removing stored data -------------------------------------------------------

CBinWritePeer* CReposIntegTests::CreateRepairWriter(CBinaryTable& store,
                                                    const TFileRevRecord& revision) {
  return store.GetPeer()->CreateBinWritePeer(m_transaction.get(), revision.ID, revision.StreamID,
                                             revision.Revision);
}

void CReposIntegTests::RemoveStoredData(CBinaryTable& store, const TFileRevRecord& revision) {
  if (!store.IsOpen()) return;
  std::unique_ptr<CBinWritePeer> peer(CreateRepairWriter(store, revision));
  if (peer != nullptr && peer->Exists()) peer->DeleteRevision();
}

bool CReposIntegTests::ReplaceStoredData(CBinaryTable& store, const TFileRevRecord& revision,
                                         VFH::StreamFlags mode, int encoding,
                                         const std::uint8_t* bytes, std::uint32_t length) {
  const auto fail = [&](const std::string& cause) {
    m_repairFailed = true;
    ErrorAbout(IntegMessage::kRewriteFailed, revision, revision.Revision, cause);
    return false;
  };
  try {
    auto out = std::make_unique<VFH::CDBWriteStream>();
    if (!store.IsOpen() ||
        !out->Open(std::unique_ptr<CBinWritePeer>(CreateRepairWriter(store, revision)), mode))
      return fail(IntegMessage::kWriterNotOpened);
    out->SetEncodings(encoding, encoding);
    RemoveStoredData(store, revision);
    out->Write(bytes, length);
    out->Close();
    return true;
  } catch (const EBaseException& e) {
    return fail(e.GetMessageText());
  }
}

bool CReposIntegTests::ReplaceDelta(const TFileRevRecord& revision, bool forward,
                                    const VCM::CByteBuffer& reference,
                                    const VCM::CByteBuffer& target) {
  VCM::CByteBuffer delta;
  MakeDelta(reference, target, delta);
  return ReplaceStoredData(forward ? m_forwardDeltas : m_reverseDeltas, revision, kDeltaWriteMode,
                           VFH::kEncodingBinary, delta.GetData(), delta.GetLength());
}

// ---- dropping deltas ------------------------------------------------------------------------

bool CReposIntegTests::RemoveDeltas(const TFileRevRecord& revision) {
  TFileRevRecord stored;
  if (!ReadRevisionKey(m_fileRevisionIterator, stored, revision.ID, revision.StreamID,
                       revision.Revision, true)) {
    ErrorAbout(IntegMessage::kDeltasUnread, revision, revision.Revision);
    return false;
  }
  const CRewriteScope scope(m_repairFailed);
  if ((stored.Options & kRevisionReverseDelta) != 0) RemoveStoredData(m_reverseDeltas, stored);
  if ((stored.Options & kRevisionForwardDelta) != 0) RemoveStoredData(m_forwardDeltas, stored);
  stored.Options &= ~(kRevisionReverseDelta | kRevisionForwardDelta);
  m_fileRevisionIterator.Update(stored);
  InfoF(IntegMessage::kRemovedDeltas, static_cast<int>(stored.ID),
        static_cast<int>(stored.StreamID), static_cast<int>(stored.Revision));
  return true;
}

// ---- empty revisions ------------------------------------------------------------------------

bool CReposIntegTests::RecoverToEmpty(const TFileRecord& file, const TFileRevRecord& revision) {
  TFileRevRecord stored;
  if (!ReadRevisionKey(m_fileRevisionIterator, stored, revision.ID, revision.StreamID,
                       revision.Revision, true)) {
    ErrorAbout(IntegMessage::kEmptyRevisionUnread, revision, revision.Revision);
    return false;
  }
  const CRewriteScope scope(m_repairFailed);
  // The empty text is stored in the form that its new options (a full text, nothing else)
  // read, not in the one its old options named.
  const VCM::CByteBuffer empty;
  if (!ReplaceStoredData(m_revisions, stored, FullTextMode(kRevisionFullText), VFH::kEncodingUtf8,
                         nullptr, 0)) {
    ErrorAbout(IntegMessage::kEmptyRevisionUnwritten, stored, stored.Revision);
    return false;
  }
  InfoF(IntegMessage::kRecoveredEmptyRevision, static_cast<int>(file.ID),
        static_cast<int>(stored.StreamID), static_cast<int>(stored.Revision));
  if ((stored.Options & kRevisionReverseDelta) != 0) RemoveStoredData(m_reverseDeltas, stored);
  if ((stored.Options & kRevisionForwardDelta) != 0) RemoveStoredData(m_forwardDeltas, stored);
  const VCM::CSHA1Hash::Digest emptyHash = VCM::CSHA1Hash::Of(empty);
  stored.RevHash = emptyHash;
  stored.Options = kRevisionFullText;
  m_fileRevisionIterator.Update(stored);

  // Older revisions rebuilt from this one through reverse deltas: a full text among them keeps
  // its content, with a delta from the empty text; the ones between become empty too.
  TFileRevRecord older;
  for (std::uint32_t r = stored.Revision - 1;
       r >= 1 &&
       ReadRevisionKey(m_fileRevisionIterator, older, stored.ID, stored.StreamID, r, true) &&
       (older.Options & kRevisionReverseDelta) != 0;
       --r) {
    if ((older.Options & kRevisionFullText) != 0) {
      std::unique_ptr<VFH::CReadStream> text =
          OpenRevisionData(older, false, false, m_transaction.get());
      if (text == nullptr) {
        m_repairFailed = true;
        ErrorAbout(IntegMessage::kMissingRevisionData, older, older.Revision);
        return false;
      }
      VCM::CByteBuffer content;
      content.AppendFromStream(*text, 0);
      text.reset();
      if (!ReplaceDelta(older, false, empty, content)) return false;
      break;
    }
    if (!ReplaceDelta(older, false, empty, empty)) return false;
    older.RevHash = emptyHash;
    m_fileRevisionIterator.Update(older);
    ErrorAbout(IntegMessage::kEmptiedWithDamaged, older, older.Revision,
               static_cast<int>(stored.Revision));
  }

  // A newer revision rebuilt from this one through a forward delta is empty as well.
  TFileRevRecord newer;
  if (ReadRevisionKey(m_fileRevisionIterator, newer, stored.ID, stored.StreamID,
                      stored.Revision + 1, true) &&
      (newer.Options & kRevisionForwardDelta) != 0 && m_forwardDeltas.IsOpen()) {
    if (!ReplaceDelta(newer, true, empty, empty)) return false;
    newer.RevHash = emptyHash;
    m_fileRevisionIterator.Update(newer);
    ErrorAbout(IntegMessage::kEmptiedWithDamaged, newer, newer.Revision,
               static_cast<int>(stored.Revision));
  }
  return true;
}

// ---- re-encoding ----------------------------------------------------------------------------

bool CReposIntegTests::ReencodeRevisions(const TFileRecord& file, const TFileRevRecord& revision) {
  const std::uint32_t streamID = revision.StreamID;
  const TStreamRecord* streamRecord = StreamMap.Find(streamID);
  std::uint32_t holder = 0;
  std::uint32_t head = 0;
  if (streamRecord == nullptr || file.FindStreamHead(*streamRecord, holder, head) < 0) return false;
  if (head == 0) return true;
  // Already under way further up: that call writes the file's revisions in this stream.
  const std::pair<std::uint32_t, std::uint32_t> pair(file.ID, streamID);
  if (!m_reencoding.insert(pair).second) return false;
  struct TUnderWay {
    std::set<std::pair<std::uint32_t, std::uint32_t>>& set;
    std::pair<std::uint32_t, std::uint32_t> pair;
    ~TUnderWay() { set.erase(pair); }
  } underWay{m_reencoding, pair};
  const TStreamRecord stream = *streamRecord;
  if (LegacyCodePage.empty())
    LegacyCodePage =
        Platform::ReadSettingText(Platform::GetSettingsFilePath(), Platform::kServerSettingsGroup,
                                  Platform::kLegacyCodePageSetting)
            .value_or(Platform::kDefaultLegacyCodePage);

  // Read phase: the content of every revision, converted where it is a text that is not UTF-8.
  // contents[r] is revision r's, added as it is read: the head the file record states is no
  // size to allocate by (a damaged record may state any number). Nothing is written when any
  // revision fails here.
  std::vector<VCM::CByteBuffer> contents(1);
  TFileRevRecord record;
  for (std::uint32_t r = 1; r <= head; ++r) {
    if (!ReadRevisionKey(m_fileRevisionIterator, record, file.ID, streamID, r, false)) {
      ErrorAbout(IntegMessage::kMissingRevision, record, r);
      return false;
    }
    // A copy's content comes from its source, which is checked (and re-encoded) first.
    if ((record.Options & kRevisionCopy) != 0 && !record.Integrations.IsEmpty()) {
      const VCM::TIntegration source = record.Integrations[0];
      if (source.File == file.ID && source.Stream != streamID) {
        if (!TestFileStream(file, source.Stream)) return false;
      } else if (source.File != file.ID) {
        TFileRecord other;
        other.ID = source.File;
        CIterator files(&m_files, CFileTable::kIndexID, m_transaction.get());
        if (files.GetEqual(other) && !TestFileStream(other, source.Stream)) return false;
      }
    }
    std::unique_ptr<VFH::CReadStream> content =
        GenerateRevision(file, stream, r, m_fileRevisionIterator, m_transaction.get(), true, 0);
    if (content == nullptr) {
      ErrorAbout(IntegMessage::kMissingRevisionData, record, r);
      return false;
    }
    VCM::CByteBuffer& text = contents.emplace_back();
    text.AppendFromStream(*content, 0);
    content.reset();
    const TMIMERecord* type = MIMETypes.Find(record.MIMEType);
    if (type == nullptr || type->GetFileType() == TMIMERecord::kFileTypeBinary ||
        IsUtf8Text(text.GetData(), text.GetLength()))
      continue;
    std::string converted;
    if (ConvertFromLocalCodePage) {
      if (!Platform::ConvertCodePageToUtf8(LegacyCodePage, text.GetData(), text.GetLength(),
                                           converted)) {
        ErrorAbout(IntegMessage::kUnableToReencode, record, r);
        return false;
      }
      // A NUL byte stays a NUL byte, which is not accepted as text.
      if (IsUtf8Text(reinterpret_cast<const std::uint8_t*>(converted.data()),
                     static_cast<std::uint32_t>(converted.size()))) {
        text.SetData(converted.data(), static_cast<std::uint32_t>(converted.size()));
        continue;
      }
    }
    ErrorAbout(IntegMessage::kUtf8FixesFailed, record, r);
    return false;
  }

  // Every delta is made before anything is written. A delta whose neighbour has no content
  // (a reverse delta at the head, a forward delta at revision 1) ends the repair here.
  struct TPlanned {
    bool exists = false;
    std::uint32_t options = 0;
    VCM::CByteBuffer reverse, forward;
  };
  std::vector<TPlanned> planned(contents.size());
  for (std::uint32_t r = 1; r <= head; ++r) {
    TPlanned& plan = planned[r];
    plan.exists = ReadRevisionKey(m_fileRevisionIterator, record, file.ID, streamID, r, false);
    plan.options = record.Options;
    if (!plan.exists) continue;
    if ((plan.options & kRevisionReverseDelta) != 0) {
      if (r == head) throw EArrayIndexOutOfRange(static_cast<std::int32_t>(r));
      MakeDelta(contents[r + 1], contents[r], plan.reverse);
    }
    if ((plan.options & kRevisionForwardDelta) != 0 && m_forwardDeltas.IsOpen()) {
      if (r == 1) throw EArrayIndexOutOfRange(static_cast<std::int32_t>(r));
      MakeDelta(contents[r - 1], contents[r], plan.forward);
    }
  }

  // Write phase.
  const CRewriteScope scope(m_repairFailed);
  for (std::uint32_t r = 1; r <= head; ++r) {
    if (!planned[r].exists ||
        !ReadRevisionKey(m_fileRevisionIterator, record, file.ID, streamID, r, true))
      continue;
    const TPlanned& plan = planned[r];
    const VCM::CByteBuffer& text = contents[r];
    if ((record.Options & kRevisionFullText) != 0 &&
        !ReplaceStoredData(m_revisions, record, FullTextMode(record.Options), VFH::kEncodingUtf8,
                           text.GetData(), text.GetLength()))
      return false;
    if ((record.Options & kRevisionReverseDelta) != 0 &&
        !ReplaceStoredData(m_reverseDeltas, record, kDeltaWriteMode, VFH::kEncodingBinary,
                           plan.reverse.GetData(), plan.reverse.GetLength()))
      return false;
    if ((record.Options & kRevisionForwardDelta) != 0 && m_forwardDeltas.IsOpen() &&
        !ReplaceStoredData(m_forwardDeltas, record, kDeltaWriteMode, VFH::kEncodingBinary,
                           plan.forward.GetData(), plan.forward.GetLength()))
      return false;
    record.RevHash = VCM::CSHA1Hash::Of(text);
    m_fileRevisionIterator.Update(record);
  }
  return true;
}

}  // namespace KORVAN::VDB
