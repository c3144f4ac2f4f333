// The integrity checker's own readers and recovery of revision data: stored data items, the
// content of a revision rebuilt from full texts, copies and deltas, re-created revision records,
// and the change item and path a revision's messages name.
//
// A revision's content is found as the revision store keeps it:
//   full text (0x02)      the "revision" item of its key
//   copy (0x10)           the content of the revision it copies: property 2 names a revision
//                         of stream 1 or 2; else the first integration entry names file,
//                         stream and revision; else the revision below it in the same stream
//   reverse delta (0x04)  the "revdelta" item turns the next newer revision into this one
//   forward delta (0x08)  the "fwddelta" item turns the next older revision into this one
// A delta chain starts at the nearest full text or copy (the base). A delta carries a checksum
// of the text it makes: applied to another text than the one it was made from, it fails unless
// it still makes its very text. So a delta that applies vouches for the text it made, and the
// walk takes the base's content as it reads: a stored hash that contradicts a text (the base's
// or one on the way) is a wrong hash, not damage of the revisions rebuilt from that text. Each
// revision's content is judged against its own hash by whoever asked for it. A hash of twenty
// zero bytes is no hash: a revision stored without one is never compared.

#include <cstdio>

#include "platform/DeltaCodec.h"
#include "repository/CReposIntegTests.h"
#include "repository/ReposIntegMessages.h"
#include "repository/ReposIntegShared.h"
#include "streams/CDBReadStream.h"
#include "streams/CDBWriteStream.h"
#include "streams/CMemReadStream.h"
#include "tdb/EDatabaseError.h"
#include "vcm/CSHA1Hash.h"
#include "vcm/DateTime.h"
#include "vcm/EBaseException.h"
#include "vdb/CBinReadPeer.h"
#include "vdb/CBinWritePeer.h"
#include "vdb/CTablePeer.h"

namespace KORVAN::VDB {

namespace {

using Integ::kItemFileAdd;
using Integ::kItemFileDelete;
using Integ::kItemFileEdit;

// Copies and bases followed before a chain counts as endless.
constexpr int kMaxGenerateDepth = 900;

// The file type a recovered revision gets unless a change item names one.
constexpr const char* kRecoveredFileType = "text/generic";

// Reads the revision record {file, stream, revision} without a lock.
bool ReadRevision(CIterator& revisions, TFileRevRecord& record, std::uint32_t file,
                  std::uint32_t stream, std::uint32_t revision) {
  return Integ::ReadRevisionKey(revisions, record, file, stream, revision, false);
}

// Empties the buffer (a block that grew large is given back) and reads the stream into it.
void ReadAll(VFH::CReadStream& stream, VCM::CByteBuffer& bytes) {
  bytes.SetLength(0);
  bytes.AppendFromStream(stream, 0);
}

// A stream handed out in the stored form switches to text conversion.
void ConvertText(VFH::CReadStream& stream) {
  stream.SetMode(static_cast<VFH::StreamFlags>(
      (stream.GetMode() | VFH::StreamFlag::kTextMode | VFH::StreamFlag::kLFLineEnds) &
      ~VFH::StreamFlag::kRawAccess));
}

std::unique_ptr<VFH::CReadStream> ToMemStream(Platform::CHeapBuffer& text) {
  const auto length = static_cast<std::uint32_t>(text.GetLength());
  VFH::CMemReadStream::HeapBlock block(text.Release());
  if (!block) throw std::bad_alloc();
  return std::make_unique<VFH::CMemReadStream>(std::move(block), length);
}

}  // namespace

// ---- revision data and recovery -------------------------------------------------------------

std::unique_ptr<VFH::CReadStream> CReposIntegTests::OpenRevisionData(const TFileRevRecord& revision,
                                                                     bool delta, bool forward,
                                                                     CTransaction* transaction) {
  CBinaryTable* store = &m_revisions;
  VFH::StreamFlags mode = FullTextMode(revision.Options);
  CTransaction* in = m_transaction.get();
  if (delta) {
    mode = kDeltaReadMode;
    store = forward ? &m_forwardDeltas : &m_reverseDeltas;
    if (forward) in = transaction;
  }
  if (!store->IsOpen()) return nullptr;
  std::unique_ptr<CBinReadPeer> peer(
      store->GetPeer()->CreateBinReadPeer(in, revision.ID, revision.StreamID, revision.Revision));
  if (peer == nullptr) return nullptr;
  auto stream = std::make_unique<VFH::CDBReadStream>();
  if (!stream->Open(std::move(peer), mode)) return nullptr;
  return stream;
}

std::uint32_t CReposIntegTests::NewFullTextLayout() {
  return m_revisions.IsOpen() && m_revisions.GetPeer()->HasFragments() ? kLayoutFragments : 0;
}

bool CReposIntegTests::HasStoredData(CBinaryTable& store, const TFileRevRecord& revision) {
  if (!store.IsOpen()) return false;
  try {
    const std::unique_ptr<CBinReadPeer> peer(store.GetPeer()->CreateBinReadPeer(
        m_transaction.get(), revision.ID, revision.StreamID, revision.Revision));
    return peer != nullptr;
  } catch (const EBaseException& e) {
    // Something is stored under the key, too damaged to be opened.
    if (IsUnavailableError(e)) throw;
    return true;
  }
}

std::optional<std::uint32_t> CReposIntegTests::ReadStoredFullText(const TFileRevRecord& revision,
                                                                  VCM::CByteBuffer& text) {
  const std::uint32_t shared = NewFullTextLayout();
  const std::uint32_t layouts[] = {0, shared != 0 ? shared : kLayoutUncompressed,
                                   kLayoutUncompressed};
  const bool hashed = !VCM::CSHA1Hash::IsZero(revision.RevHash);
  TFileRevRecord probe = revision;
  for (const std::uint32_t layout : layouts) {
    probe.Options = (revision.Options & ~kLayoutBits) | layout;
    try {
      std::unique_ptr<VFH::CReadStream> stored =
          OpenRevisionData(probe, false, false, m_transaction.get());
      if (stored == nullptr) return std::nullopt;  // nothing stored under the key
      ReadAll(*stored, text);
    } catch (const EBaseException& e) {
      if (IsUnavailableError(e)) throw;
      continue;  // not stored in this layout, or too damaged to read in it
    }
    if (!hashed || VCM::CSHA1Hash::Of(text) == revision.RevHash) return layout;
  }
  return std::nullopt;
}

bool CReposIntegTests::RebuildsContent(const TFileRecord& file, const TFileRevRecord& revision) {
  try {
    const TStreamRecord stream = GetStream(revision.StreamID);
    std::unique_ptr<VFH::CReadStream> content = GenerateRevision(
        file, stream, revision.Revision, m_fileRevisionIterator, m_transaction.get(), true, 0);
    if (content == nullptr && (revision.Options & kRevisionForwardDelta) != 0)
      content = GenerateFromForwardDeltas(file, stream, revision.Revision, m_fileRevisionIterator,
                                          m_transaction.get());
    if (content == nullptr) return false;
    content->SetHashOn(true);
    char chunk[512];
    while (content->Read(chunk, sizeof chunk) > 0) {
    }
    content->Close();
    const VCM::CSHA1Hash::Digest hash = content->FinishHash();
    return VCM::CSHA1Hash::IsZero(revision.RevHash) || hash == revision.RevHash;
  } catch (const EBaseException& e) {
    // Data that throws as it is read (cut, inflating to nothing, failing its checks, a piece of
    // it missing) rebuilds nothing; a database that cannot serve now is no answer about it.
    if (IsUnavailableError(e)) throw;
    return false;
  }
}

bool CReposIntegTests::RestoreStoredForm(const TFileRecord& file, const TFileRevRecord& revision) {
  TFileRevRecord stored;
  if (!Integ::ReadRevisionKey(m_fileRevisionIterator, stored, revision.ID, revision.StreamID,
                              revision.Revision, true))
    return false;
  constexpr std::uint32_t kDataBits =
      kRevisionFullText | kRevisionReverseDelta | kRevisionForwardDelta;
  VCM::CByteBuffer text;
  const std::optional<std::uint32_t> layout = ReadStoredFullText(stored, text);
  std::uint32_t options = stored.Options & ~(kDataBits | kLayoutBits);
  options |= layout ? kRevisionFullText | *layout : stored.Options & kLayoutBits;
  if (HasStoredData(m_reverseDeltas, stored)) options |= kRevisionReverseDelta;
  if (HasStoredData(m_forwardDeltas, stored)) options |= kRevisionForwardDelta;
  // A copy stores nothing of its own: data under its key makes it none.
  if ((options & kDataBits) != 0) options &= ~kRevisionCopy;
  if (options == stored.Options) return false;

  // The new options are written for the check to read the revision through them; unless the
  // content then rebuilds, the record gets its old options back, also when the check throws. A
  // record that cannot be put back discards the run's repairs.
  const std::uint32_t previous = stored.Options;
  const auto putBack = [&]() {
    const Integ::CRewriteScope scope(m_repairFailed);
    TFileRevRecord current;
    if (Integ::ReadRevisionKey(m_fileRevisionIterator, current, revision.ID, revision.StreamID,
                               revision.Revision, true)) {
      current.Options = previous;
      m_fileRevisionIterator.Update(current);
    }
  };
  stored.Options = options;
  m_fileRevisionIterator.Update(stored);
  bool rebuilds = false;
  try {
    rebuilds = RebuildsContent(file, stored);
  } catch (const EBaseException&) {
    putBack();
    throw;
  }
  if (!rebuilds) {
    putBack();
    return false;
  }
  InfoF(IntegMessage::kRestoredOptions, static_cast<int>(stored.ID),
        static_cast<int>(stored.StreamID), static_cast<int>(stored.Revision));
  return true;
}

bool CReposIntegTests::FindChangeItemForRevision(TFileRevRecord& revision) {
  CIterator changes(&m_changes, CChangeTable::kIndexID, m_transaction.get());
  CIterator items(&m_changeItems, CChangeItemTable::kIndexChangeItem, m_transaction.get());
  TChangeItemRecord item;
  for (bool more = SearchNext(items, item, true); more; more = SearchNext(items, item, false)) {
    if (item.FileID != revision.ID ||
        (item.Type != kItemFileAdd && item.Type != kItemFileEdit && item.Type != kItemFileDelete))
      continue;
    if (!item.MIMEType.empty()) revision.MIMEType = item.MIMEType;
    TChangeRecord change;
    change.ID = item.ChangeID;
    if (!changes.GetEqual(change) || change.StreamID != revision.StreamID ||
        item.GetUIntProp2() != revision.Revision)
      continue;
    revision.ChangeRef = change.RefNo;
    revision.ChangeItem = item.Item;
    revision.Integrations = item.PartialIntegs;
    return true;
  }
  return false;
}

std::string CReposIntegTests::GetStreamName(std::uint32_t id) const {
  const TStreamRecord* stream = StreamMap.Find(id);
  return stream != nullptr ? stream->Name : std::string(IntegMessage::kUnknown);
}

std::string CReposIntegTests::GetRevisionPath(const TFileRevRecord& revision) {
  TChangeRecord change;
  change.RefNo = revision.ChangeRef;
  if (!m_changeIterator.GetEqual(change)) return IntegMessage::kUnknown;
  TChangeItemRecord item;
  item.ChangeID = change.ID;
  item.Item = revision.ChangeItem;
  if (!m_changeItemIterator.GetEqual(item)) return IntegMessage::kUnknown;
  return item.Path.ToWindowsString();
}

// ---- rebuilding content ---------------------------------------------------------------------

// The revision a copy leads to. The stream is held on the heap, as is the file when it is
// another one, so that the frames of a long chain of copies stay small.
struct CReposIntegTests::TCopySource {
  std::unique_ptr<TFileRecord> File;  // none: the copy's own file
  std::unique_ptr<TStreamRecord> Stream;
  std::uint32_t Revision = 0;
};

bool CReposIntegTests::FindCopySource(const TFileRecord& file, const TStreamRecord& stream,
                                      const TFileRevRecord& copy, TCopySource& source) {
  // A revision named in property 2 lies in stream 1, or in stream 2 for a copy in stream 1.
  std::uint32_t named = 0;
  copy.Props.GetUInt32(2, named);
  if (named != 0) {
    const TStreamRecord& other = GetStream(copy.StreamID == 1 ? 2 : 1);
    if (other.ID == 0) return false;
    source.Stream = std::make_unique<TStreamRecord>(other);
    source.Revision = named;
    return true;
  }
  // Without an integration entry the copy has the content of the revision below it.
  if (copy.Integrations.IsEmpty()) {
    if (copy.Revision <= 1) return false;
    source.Stream = std::make_unique<TStreamRecord>(stream);
    source.Revision = copy.Revision - 1;
    return true;
  }
  const VCM::TIntegration& entry = copy.Integrations[0];
  const TStreamRecord& from = GetStream(entry.Stream);
  if (from.ID == 0) return false;
  source.Stream = std::make_unique<TStreamRecord>(from);
  source.Revision = entry.GetBaseRevision();
  if (entry.File != file.ID) {
    CIterator files(&m_files, CFileTable::kIndexID, m_transaction.get());
    source.File = std::make_unique<TFileRecord>();
    source.File->ID = entry.File;
    if (!files.GetEqual(*source.File)) return false;
  }
  // A copy that names itself leads nowhere.
  return !(entry.File == file.ID && source.Stream->ID == stream.ID &&
           source.Revision == copy.Revision);
}

std::unique_ptr<VFH::CReadStream> CReposIntegTests::GenerateRevision(
    const TFileRecord& file, const TStreamRecord& stream, std::uint32_t revision,
    CIterator& revisions, CTransaction* transaction, bool keepStoredForm, int depth) {
  if (!m_files.IsOpen()) OpenTables();
  if (depth > kMaxGenerateDepth) {
    ErrorF(IntegMessage::kInfiniteRecursion, static_cast<int>(file.ID), static_cast<int>(stream.ID),
           static_cast<int>(revision));
    return nullptr;
  }
  try {
    // The stream that holds the file's history as this stream sees it.
    std::uint32_t holder = 0;
    std::uint32_t head = 0;
    if (file.FindStreamHead(stream, holder, head) < 0 || revision == 0 || revision > head)
      return nullptr;
    auto record = std::make_unique<TFileRevRecord>();
    if (!ReadRevision(revisions, *record, file.ID, holder, revision)) return nullptr;
    // Types that keep data only at the head read every revision as the head.
    if (revision != head) {
      const TMIMERecord* type = MIMETypes.Find(record->MIMEType);
      if (type != nullptr && type->HasFlagH() &&
          !ReadRevision(revisions, *record, file.ID, holder, head))
        return nullptr;
    }

    if ((record->Options & kRevisionCopy) != 0) {
      TCopySource source;
      if (!FindCopySource(file, stream, *record, source)) return nullptr;
      record.reset();
      return GenerateRevision(source.File != nullptr ? *source.File : file, *source.Stream,
                              source.Revision, revisions, transaction, keepStoredForm, depth + 1);
    }

    std::unique_ptr<VFH::CReadStream> content;
    if ((record->Options & kRevisionFullText) != 0) {
      content = OpenRevisionData(*record, false, false, transaction);
    } else {
      // The base: the nearest newer revision with a full text or a copy.
      TFileRevRecord base;
      const std::uint32_t wanted = record->Revision;  // the head for a head-only type
      std::uint32_t above = wanted + 1;
      bool found = false;
      while ((found = ReadRevision(revisions, base, file.ID, holder, above)) &&
             (base.Options & (kRevisionFullText | kRevisionCopy)) == 0)
        ++above;
      if (found) {
        content =
            GenerateFromBase(file, stream, base, wanted, false, revisions, transaction, depth);
      } else {
        // No base: only a full text stored for the newest revision there is can serve.
        if (!ReadRevision(revisions, base, file.ID, holder, above - 1)) return nullptr;
        return OpenRevisionData(base, false, false, transaction);
      }
    }
    if (content != nullptr && !keepStoredForm) ConvertText(*content);
    return content;
  } catch (const TDB::EDatabaseError& e) {
    ErrorF(IntegMessage::kGenerateException, static_cast<int>(file.ID), static_cast<int>(stream.ID),
           static_cast<int>(revision), e.GetMessageText());
    return nullptr;
  }
}

std::unique_ptr<VFH::CReadStream> CReposIntegTests::GenerateFromForwardDeltas(
    const TFileRecord& file, const TStreamRecord& stream, std::uint32_t revision,
    CIterator& revisions, CTransaction* transaction) {
  try {
    std::uint32_t holder = 0;
    std::uint32_t head = 0;
    if (file.FindStreamHead(stream, holder, head) < 0 || revision == 0 || revision > head)
      return nullptr;
    TFileRevRecord base;
    if (!ReadRevision(revisions, base, file.ID, holder, revision)) return nullptr;
    // The base: the nearest older revision with a full text or a copy.
    for (std::uint32_t below = revision - 1;; --below) {
      if (below == 0 || !ReadRevision(revisions, base, file.ID, holder, below)) return nullptr;
      if ((base.Options & (kRevisionFullText | kRevisionCopy)) != 0) break;
    }
    return GenerateFromBase(file, stream, base, revision, true, revisions, transaction, -1);
  } catch (const TDB::EDatabaseError& e) {
    ErrorF(IntegMessage::kGenerateException, static_cast<int>(file.ID), static_cast<int>(stream.ID),
           static_cast<int>(revision), e.GetMessageText());
    return nullptr;
  }
}

std::unique_ptr<VFH::CReadStream> CReposIntegTests::GenerateFromBase(
    const TFileRecord& file, const TStreamRecord& stream, const TFileRevRecord& base,
    std::uint32_t revision, bool forward, CIterator& revisions, CTransaction* transaction,
    int depth) {
  // The base's content, always in its stored form: the deltas were made from those bytes. A
  // copy's content is rebuilt one level deeper (from depth 0 when the walk is the first).
  std::unique_ptr<VFH::CReadStream> baseContent =
      (base.Options & kRevisionFullText) != 0
          ? OpenRevisionData(base, false, false, transaction)
          : GenerateRevision(file, stream, base.Revision, revisions, transaction, true, depth + 1);
  if (baseContent == nullptr) return nullptr;
  VCM::CByteBuffer text;
  ReadAll(*baseContent, text);
  baseContent->Close();
  baseContent.reset();
  // The base is taken as it reads, whatever its stored hash says: a base that is not the text
  // the deltas were made from makes the first of them fail (see the head of this file).

  // Each step away from the base: a full text replaces the text, a delta of the walk's kind
  // turns it into that revision's, a revision with neither keeps it. A full text that cannot
  // be read gives way to the revision's delta, which is how a lost full text is rebuilt.
  const std::uint32_t deltaBit = forward ? kRevisionForwardDelta : kRevisionReverseDelta;
  VCM::CByteBuffer delta;
  Platform::CHeapBuffer decoded;
  TFileRevRecord step;
  for (std::uint32_t at = base.Revision;;) {
    at = forward ? at + 1 : at - 1;
    if (!ReadRevision(revisions, step, file.ID, base.StreamID, at)) return nullptr;
    std::unique_ptr<VFH::CReadStream> full = (step.Options & kRevisionFullText) != 0
                                                 ? OpenRevisionData(step, false, false, transaction)
                                                 : nullptr;
    if (full != nullptr) {
      ReadAll(*full, text);
    } else if ((step.Options & kRevisionFullText) != 0 && (step.Options & deltaBit) == 0) {
      return nullptr;
    } else if ((step.Options & deltaBit) != 0) {
      std::unique_ptr<VFH::CReadStream> stored = OpenRevisionData(step, true, forward, transaction);
      if (stored == nullptr) return nullptr;
      ReadAll(*stored, delta);
      stored.reset();
      if (SafeDeltaDecode(text, delta, decoded) != Platform::kDeltaOk) return nullptr;
      if (at == revision) return ToMemStream(decoded);
      text.SetLength(0);
      text.Append(decoded.GetData(), static_cast<std::uint32_t>(decoded.GetLength()));
    }
    // The revision itself has no delta of the walk's kind: nothing to hand out.
    if (at == revision) return nullptr;
  }
}

// ---- recovering revision records ------------------------------------------------------------

void CReposIntegTests::PrepareRecoveredRevision(TFileRevRecord& revision) {
  revision.ChangeRef = 0;
  revision.ChangeItem = 0;
  revision.Options = 0;
  revision.MIMEType = kRecoveredFileType;
  revision.Integrations.RemoveAll();
  revision.Props = VCM::CPropertyList();
  revision.Timestamp = VCM::DateTimeNow();
  FindChangeItemForRevision(revision);
}

bool CReposIntegTests::RecoverRevisionFromData(const TFileRecord& file, TFileRevRecord& revision) {
  try {
    CTransaction* const transaction = m_transaction.get();
    // A stored full text gives the record its hash and the layout it is read in.
    VCM::CByteBuffer text;
    const std::optional<std::uint32_t> layout = ReadStoredFullText(revision, text);
    const bool fullText = layout.has_value();
    if (fullText) revision.RevHash = VCM::CSHA1Hash::Of(text);
    // Without one, a reverse delta serves when it turns the next revision into a text and a
    // full text could be stored for the key; the text it makes gives the hash.
    bool deltaUsable = false;
    const TStreamRecord* stream = StreamMap.Find(revision.StreamID);
    if (!fullText && stream != nullptr) {
      if (std::unique_ptr<VFH::CReadStream> stored =
              OpenRevisionData(revision, true, false, transaction)) {
        std::unique_ptr<VFH::CReadStream> next = GenerateRevision(
            file, *stream, revision.Revision + 1, m_fileRevisionIterator, transaction, true, 0);
        VCM::CByteBuffer reference;
        VCM::CByteBuffer delta;
        Platform::CHeapBuffer decoded;
        if (next != nullptr) {
          ReadAll(*next, reference);
          ReadAll(*stored, delta);
          if (SafeDeltaDecode(reference, delta, decoded) == Platform::kDeltaOk &&
              m_revisions.IsOpen()) {
            VFH::CDBWriteStream probe;
            deltaUsable =
                probe.Open(std::unique_ptr<CBinWritePeer>(m_revisions.GetPeer()->CreateBinWritePeer(
                               transaction, revision.ID, revision.StreamID, revision.Revision)),
                           FullTextMode(NewFullTextLayout()));
            // Destroyed unwritten: nothing is stored.
            if (deltaUsable) revision.RevHash = VCM::CSHA1Hash::Of(decoded);
          }
        }
      }
    }
    if (!fullText && !deltaUsable) return false;

    PrepareRecoveredRevision(revision);
    revision.Options =
        fullText ? kRevisionFullText | *layout : kRevisionReverseDelta | NewFullTextLayout();
    m_fileRevisionIterator.Add(revision);
    return true;
  } catch (const EBaseException& e) {
    ErrorF(IntegMessage::kRecoverFromDataException, static_cast<int>(revision.ID),
           static_cast<int>(revision.StreamID), static_cast<int>(revision.Revision),
           e.GetMessageText());
    return false;
  }
}

bool CReposIntegTests::RecoverRevisionAsCopy(const TFileRecord& file, TFileRevRecord& revision) {
  PrepareRecoveredRevision(revision);
  if (revision.Integrations.IsEmpty() || revision.Integrations[0].BaseRevision == 0) return false;
  const std::uint32_t sourceStream = revision.Integrations[0].Stream;
  const TStreamRecord* stream = StreamMap.Find(sourceStream);
  std::uint32_t holder = 0;
  std::uint32_t head = 0;
  if (stream == nullptr || file.FindStreamHead(*stream, holder, head) < 0) return false;
  // The copied revision: this revision's number in the integrated stream itself, the head
  // when the file reaches that stream through a base stream.
  TFileRevRecord copied;
  if (!ReadRevision(m_fileRevisionIterator, copied, file.ID, holder,
                    holder == sourceStream ? revision.Revision : head))
    return false;
  revision.Options = kRevisionCopy;
  revision.RevHash = copied.RevHash;
  m_fileRevisionIterator.Add(revision);
  return true;
}

bool CReposIntegTests::RecoverRevisionAsEmpty(TFileRevRecord& revision) {
  try {
    PrepareRecoveredRevision(revision);
    auto stream = std::make_unique<VFH::CDBWriteStream>();
    if (!m_revisions.IsOpen() ||
        !stream->Open(std::unique_ptr<CBinWritePeer>(m_revisions.GetPeer()->CreateBinWritePeer(
                          m_transaction.get(), revision.ID, revision.StreamID, revision.Revision)),
                      FullTextMode(revision.Options)))
      return false;
    stream->SetHashOn(true);
    stream->Close();
    revision.RevHash = stream->FinishHash();
    revision.Options = kRevisionFullText;
    // The record comes with its data or not at all: a record that cannot be added takes the
    // data away again (and a failure of that discards the run's repairs).
    try {
      m_fileRevisionIterator.Add(revision);
    } catch (const EBaseException&) {
      const Integ::CRewriteScope scope(m_repairFailed);
      RemoveStoredData(m_revisions, revision);
      throw;
    }
    // The revision's content is lost: the line counts as an error.
    ErrorF(IntegMessage::kRecoveredEmptyRevision, static_cast<int>(revision.ID),
           static_cast<int>(revision.StreamID), static_cast<int>(revision.Revision));
    return true;
  } catch (const EBaseException& e) {
    ErrorF(IntegMessage::kRecoverEmptyException, static_cast<int>(revision.ID),
           static_cast<int>(revision.StreamID), static_cast<int>(revision.Revision),
           e.GetMessageText());
    return false;
  }
}

bool CReposIntegTests::RecoverMissingFolderRevision(const TFolderRecord& folder,
                                                    TFolderRevRecord& revision) {
  const std::uint32_t missing = revision.Revision;
  for (std::int32_t i = 0; i < folder.Streams.GetCount(); ++i) {
    if (folder.Streams[i] != revision.Stream) continue;
    const std::uint32_t head = i < folder.HeadRevisions.GetCount() ? folder.HeadRevisions[i] : 0;
    const auto read = [&](std::uint32_t n) {
      revision.ID = folder.ID;
      revision.Revision = n;
      return m_folderRevisionIterator.GetEqual(revision);
    };
    // The nearest newer revision first, else the nearest older one.
    std::uint32_t source = 0;
    for (std::uint32_t n = missing + 1; source == 0 && missing < head && n <= head; ++n)
      if (read(n)) source = n;
    for (std::uint32_t n = missing - 1; source == 0 && missing > 1 && n >= 1; --n)
      if (read(n)) source = n;
    if (source == 0) continue;
    InfoF(IntegMessage::kRecoveredFolderRevision, static_cast<int>(folder.ID),
          static_cast<int>(revision.Stream), static_cast<int>(missing), static_cast<int>(source));
    revision.Revision = missing;
    revision.ChangeRef = 0;
    revision.ChangeItem = 0;
    m_folderRevisionIterator.Add(revision);
    // The revision exists now: a second entry of the same stream must not add it again.
    return true;
  }
  revision.Revision = missing;
  return false;
}

}  // namespace KORVAN::VDB
