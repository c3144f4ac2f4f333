// The integrity checker's file step: every revision of every file in every stream it has
// revisions in, from the head down. Each revision's record must exist, its stored data must
// rebuild content whose hash is the record's, a text's content must be UTF-8, and its change
// reference and change item must name it.
//
// Content kept in memory (for the UTF-8 test and as the reference of a reverse delta) is
// limited to the first kContentLimit bytes; the hash always covers the whole content.

#include <algorithm>

#include "platform/DeltaCodec.h"
#include "repository/CReposIntegTests.h"
#include "repository/ReposIntegMessages.h"
#include "repository/ReposIntegShared.h"
#include "streams/CDBReadStream.h"
#include "vcm/CUTF8Detector.h"
#include "vcm/EBaseException.h"
#include "vdb/CBinReadPeer.h"
#include "vdb/CTablePeer.h"

namespace KORVAN::VDB {

namespace {

constexpr std::uint32_t kContentLimit = 1048576;

// What SafeDeltaDecode answers for every delta the kit cannot apply.
constexpr int kDeltaUnusable = -4;

// Data test results.
constexpr int kDataInOrder = 0;
constexpr int kDataReencode = 1;
constexpr int kDataDamaged = 2;

// True when the data ends inside a two- or three-byte sequence that the structural scan of
// CUTF8Detector lets pass.
bool EndsInsideSequence(const std::uint8_t* bytes, std::uint32_t length) {
  std::uint32_t continuation = 0;
  while (continuation < length && continuation < 2 &&
         (bytes[length - 1 - continuation] & 0xC0) == 0x80)
    ++continuation;
  if (continuation == length) return false;
  const std::uint8_t lead = bytes[length - 1 - continuation];
  const std::uint32_t needed = (lead & 0xE0) == 0xC0 ? 1 : (lead & 0xF0) == 0xE0 ? 2 : 0;
  return continuation < needed;
}

// Reads the stream to its end into `bytes`, keeping little more than the first kContentLimit
// bytes; true when the whole content was kept.
bool ReadLimited(VFH::CReadStream& stream, VCM::CByteBuffer& bytes) {
  bytes.AppendFromStream(stream, kContentLimit + 1);
  return bytes.GetLength() <= kContentLimit;
}

}  // namespace

int SafeDeltaDecode(const VCM::CByteBuffer& reference, const VCM::CByteBuffer& delta,
                    Platform::CHeapBuffer& result) {
  const int code = Platform::zd_uncompress_into(reference.GetData(), reference.GetLength(), result,
                                                delta.GetData(), delta.GetLength());
  return code == Platform::kDeltaOk ? Platform::kDeltaOk : kDeltaUnusable;
}

void CReposIntegTests::TestFiles() {
  Info(IntegMessage::kCheckingFiles);
  const bool lock = m_transaction != nullptr;
  TFileRecord file;
  const auto describe = [](const TFileRecord& f) {
    std::string text;
    return VCM::Printf(text, IntegMessage::kFileKey, static_cast<int>(f.ID));
  };
  for (bool more = WalkNext(m_fileIterator, file, true, lock, describe); more;
       more = WalkNext(m_fileIterator, file, false, lock, describe)) {
    if (!CheckFileStreams(file)) continue;
    const TFileRecord checked = file;
    for (std::int32_t i = 0; i < checked.Streams.GetCount(); ++i)
      TestFileStream(checked, checked.Streams[i]);
    // The checks read through other iterators; the walk goes on after this file.
    TFileRecord at;
    at.ID = checked.ID;
    m_fileIterator.GetEqual(at, false, true);
  }
}

bool CReposIntegTests::TestFileStream(const TFileRecord& file, std::uint32_t streamID) {
  try {
    const TStreamRecord stream = GetStream(streamID);
    std::uint32_t holder = 0;
    std::uint32_t head = 0;
    if (stream.ID == 0 || file.FindStreamHead(stream, holder, head) < 0) return false;
    if (holder != streamID) return TestFileStream(file, holder);

    bool reencode = false;
    TFileRevRecord toReencode;
    for (std::uint32_t r = head; r >= 1 && !reencode; --r) {
      TFileRevRecord revision;
      revision.ID = file.ID;
      revision.StreamID = streamID;
      revision.Revision = r;
      bool found = false;
      try {
        found = m_fileRevisionIterator.GetEqual(revision, Repair);
      } catch (const EBaseException& e) {
        // A record that does not decode is damage of that revision alone.
        ReportUnreadable(e, DescribeRevision(revision));
        continue;
      }
      if (!found && Repair)
        found = RecoverRevisionFromData(file, revision) || RecoverRevisionAsCopy(file, revision) ||
                (RecoverDamagedRevisions && RecoverRevisionAsEmpty(revision));
      if (!found) {
        ErrorAbout(IntegMessage::kMissingRevision, revision, r);
        continue;
      }

      // The data tests, in the order full text, reverse delta, forward delta; a damaged or
      // re-encoded revision is not tested further. In repair mode a damaged revision first has
      // its options taken from what is stored (it may only have lost them) and is tested again;
      // when that does not serve, it is made empty, or loses only its deltas while its own
      // content is sound, when damaged revisions are recovered.
      const bool recoverable = Repair && RecoverDamagedRevisions;
      bool restored = false;
      for (bool again = true; again;) {
        again = false;
        const std::uint32_t options = revision.Options;
        const bool ownContent = (options & (kRevisionFullText | kRevisionCopy)) != 0;
        // Whether the revision was stored again in another form: it is read anew and tested
        // again, once.
        const auto restore = [&]() {
          if (!Repair || restored) return false;
          restored = true;
          if (!RestoreStoredForm(file, revision) ||
              !Integ::ReadRevisionKey(m_fileRevisionIterator, revision, file.ID, streamID, r,
                                      Repair))
            return false;
          again = true;
          return true;
        };
        // True when the result ends the data tests of this revision.
        const auto conclude = [&](int result, bool deltas) {
          reencode = result == kDataReencode;
          if (reencode) toReencode = revision;
          if (result != kDataDamaged) return reencode;
          if (restore()) return true;
          if (!RecoverDamagedRevisions) return false;
          if (recoverable && deltas && ownContent)
            RemoveDeltas(revision);
          else if (recoverable)
            RecoverToEmpty(file, revision);
          return true;
        };
        bool done = false;
        if (ownContent) {
          int result = kDataDamaged;
          try {
            result = TestFullText(file, revision);
          } catch (const EBaseException& e) {
            ErrorF(IntegMessage::kFileRevisionException, static_cast<int>(file.ID),
                   static_cast<int>(streamID), e.GetMessageText());
          }
          done = conclude(result, false);
        }
        if (!done && (options & kRevisionReverseDelta) != 0) {
          // A reverse delta is applied to the next revision, so the head cannot have one: the
          // stream's head lies at least one further, unless the record only claims a delta
          // that is not stored.
          if (r == head && !(!HasStoredData(m_reverseDeltas, revision) && restore())) {
            TFileRecord raised;
            raised.ID = file.ID;
            if (m_fileIterator.GetEqual(raised, Repair)) RaiseHeadRevision(stream, raised, r + 1);
          }
          if (again) continue;
          done = conclude(TestReverseDelta(file, revision), true);
        }
        if (!done && (options & kRevisionForwardDelta) != 0)
          done = conclude(TestForwardDelta(file, revision), true);
        if (again) continue;
        if ((options & (kRevisionFullText | kRevisionCopy | kRevisionReverseDelta |
                        kRevisionForwardDelta)) == 0) {
          const TMIMERecord* type = MIMETypes.Find(revision.MIMEType);
          if ((type == nullptr || !type->HasFlagH()) && !restore())
            ErrorAbout(IntegMessage::kNoRevisionData, revision, r);
        }
      }
      TestRevisionChange(file, revision);
    }
    if (reencode) ReencodeRevisions(file, toReencode);
    return true;
  } catch (const EBaseException& e) {
    ErrorF(IntegMessage::kFileException, static_cast<int>(file.ID), static_cast<int>(streamID),
           e.GetMessageText());
    return false;
  }
}

void CReposIntegTests::ResetToCreationChange(TFileRevRecord& revision, const TStreamRecord& stream,
                                             bool lastWhenNone) {
  TFileRevRecord stored;
  stored.ID = revision.ID;
  stored.StreamID = revision.StreamID;
  stored.Revision = revision.Revision;
  if (!m_fileRevisionIterator.GetEqual(stored, true)) return;
  stored.ChangeRef = stream.GetCreateChangeRefNo();
  if (stored.ChangeRef == 0 && lastWhenNone) stored.ChangeRef = stream.LastChangeRefNo;
  stored.ChangeItem = 0;
  m_fileRevisionIterator.Update(stored);
  revision = stored;
}

void CReposIntegTests::TestRevisionChange(const TFileRecord& file, TFileRevRecord& revision) {
  const int fileID = static_cast<int>(file.ID);
  const int streamID = static_cast<int>(revision.StreamID);
  const int number = static_cast<int>(revision.Revision);
  const TStreamRecord* stream = StreamMap.Find(revision.StreamID);

  // A revision above 1 whose change is wrong: its item found again, else the stream's
  // creation change; false when neither serves.
  const auto recover = [&]() {
    TFileRevRecord found = revision;
    if (FindChangeItemForRevision(found)) {
      TFileRevRecord stored;
      stored.ID = revision.ID;
      stored.StreamID = revision.StreamID;
      stored.Revision = revision.Revision;
      if (m_fileRevisionIterator.GetEqual(stored, true)) {
        stored.ChangeRef = found.ChangeRef;
        stored.ChangeItem = found.ChangeItem;
        stored.MIMEType = found.MIMEType;
        stored.Integrations = found.Integrations;
        m_fileRevisionIterator.Update(stored);
      }
      InfoF(IntegMessage::kRecoveredChangeItem, fileID, streamID, number);
      return true;
    }
    if (stream == nullptr) return false;
    ResetToCreationChange(revision, *stream, false);
    InfoF(IntegMessage::kResetChangeToCreation, fileID, streamID, number);
    return true;
  };

  TChangeRecord change;
  change.RefNo = revision.ChangeRef;
  if (m_changeIterator.GetEqual(change)) {
    if (change.StreamID != revision.StreamID) {
      const bool mended =
          Repair &&
          (revision.Revision == 1
               ? stream != nullptr && (ResetToCreationChange(revision, *stream, false), true)
               : recover());
      if (!mended)
        ErrorF(IntegMessage::kChangeOfOtherStream, fileID, streamID, number,
               static_cast<int>(change.StreamID));
      return;
    }
    if (revision.ChangeItem == 0) return;
    TChangeItemRecord item;
    item.ChangeID = change.ID;
    item.Item = revision.ChangeItem;
    if (m_changeItemIterator.GetEqual(item, Repair)) {
      if (item.FileID != file.ID || item.GetUIntProp2() != revision.Revision)
        ErrorF(IntegMessage::kChangeItemMismatch, fileID, streamID, number,
               static_cast<int>(item.FileID), static_cast<int>(item.GetUIntProp2()));
      return;
    }
    if (Repair && revision.Revision == 1 && stream != nullptr) {
      InfoF(IntegMessage::kWorkspaceToCreation, fileID, streamID, 1);
      ResetToCreationChange(revision, *stream, false);
      return;
    }
    if (!Repair || !recover()) ErrorF(IntegMessage::kChangeItemNotFound, fileID, streamID, number);
    return;
  }
  if (m_localChanges.IsOpen()) {
    TChangeRecord local;
    local.RefNo = revision.ChangeRef;
    if (!m_localChangeIterator.GetEqual(local))
      ErrorF(IntegMessage::kUnknownLocalChange, static_cast<int>(revision.ChangeRef), fileID,
             streamID, number);
    return;
  }
  if (Repair && revision.Revision == 1 && stream != nullptr) {
    InfoF(IntegMessage::kWorkspaceToCreation, fileID, streamID, 1);
    ResetToCreationChange(revision, *stream, true);
    return;
  }
  ErrorF(IntegMessage::kUnknownChange, static_cast<int>(revision.ChangeRef), fileID, streamID,
         number);
}

void CReposIntegTests::ReportWrongHash(const TFileRevRecord& revision,
                                       const VCM::CSHA1Hash::Digest& hash) {
  if (!(Repair && FixHashes && StoreHash(revision, hash)))
    ErrorAbout(IntegMessage::kIncorrectHash, revision, revision.Revision);
}

bool CReposIntegTests::StoreHash(const TFileRevRecord& revision,
                                 const VCM::CSHA1Hash::Digest& hash) {
  TFileRevRecord stored;
  stored.ID = revision.ID;
  stored.StreamID = revision.StreamID;
  stored.Revision = revision.Revision;
  if (!m_fileRevisionIterator.GetEqual(stored, true)) return false;
  stored.RevHash = hash;
  m_fileRevisionIterator.Update(stored);
  InfoF(IntegMessage::kCorrectedHash, static_cast<int>(revision.ID),
        static_cast<int>(revision.StreamID), static_cast<int>(revision.Revision));
  return true;
}

int CReposIntegTests::TestFullText(const TFileRecord& file, const TFileRevRecord& revision) {
  if (!CheckRevisionData) return kDataInOrder;
  const int number = static_cast<int>(revision.Revision);
  try {
    const bool copy = (revision.Options & kRevisionCopy) != 0;
    std::uint32_t named = 0;
    if (copy && (!revision.Props.GetUInt32(2, named) || named == 0)) {
      // An empty list throws, which the handler below reports.
      const std::uint32_t from = revision.Integrations[0].Stream;
      if (GetStream(from).ID == 0) {
        ErrorAbout(IntegMessage::kIntegrationMissingStream, revision, revision.Revision,
                   static_cast<int>(from));
        return kDataDamaged;
      }
    }
    const TStreamRecord stream = GetStream(revision.StreamID);
    std::unique_ptr<VFH::CReadStream> content = GenerateRevision(
        file, stream, revision.Revision, m_fileRevisionIterator, m_transaction.get(), true, 0);
    if (content != nullptr) {
      content->SetHashOn(true);
      VCM::CByteBuffer bytes;
      const bool fitted = ReadLimited(*content, bytes);
      content->Close();
      const VCM::CSHA1Hash::Digest hash = content->FinishHash();
      content.reset();
      if (hash != revision.RevHash && !VCM::CSHA1Hash::IsZero(revision.RevHash)) {
        // Data read in a layout it was not stored in is no reason for a new hash: the record
        // may only have lost its options.
        if (Repair && RestoreStoredForm(file, revision)) return kDataInOrder;
        ReportWrongHash(revision, hash);
        return kDataInOrder;
      }
      if (fitted && !TestTextEncoding(revision, bytes) && Repair &&
          (ReencodeText || ConvertFromLocalCodePage) && !copy)
        return kDataReencode;
      return kDataInOrder;
    }
    if (Repair)
      content = GenerateFromForwardDeltas(file, stream, revision.Revision, m_fileRevisionIterator,
                                          m_transaction.get());
    if (content == nullptr || !m_revisions.IsOpen()) {
      ErrorAbout(IntegMessage::kUnableToOpenRevision, revision, revision.Revision);
      return kDataDamaged;
    }
    // The recovered content becomes the revision's full text; a write that fails part-way
    // discards the run's repairs rather than keep a cut text.
    VCM::CByteBuffer recovered;
    recovered.AppendFromStream(*content, 0);
    content.reset();
    if (!ReplaceStoredData(m_revisions, revision, FullTextMode(revision.Options),
                           VFH::kEncodingUtf8, recovered.GetData(), recovered.GetLength()))
      return kDataDamaged;
    InfoF(IntegMessage::kRecoveredFromForwardDeltas, static_cast<int>(file.ID),
          static_cast<int>(revision.StreamID), number);
    return kDataInOrder;
  } catch (const EBaseException& e) {
    ErrorF(IntegMessage::kRevisionException, static_cast<int>(file.ID),
           static_cast<int>(revision.StreamID), number, e.GetMessageText());
    return kDataDamaged;
  }
}

int CReposIntegTests::TestReverseDelta(const TFileRecord& file, const TFileRevRecord& revision) {
  if (!CheckRevisionData) return kDataInOrder;
  const char* problem = nullptr;
  VCM::CByteBuffer reference;  // the next revision's content
  try {
    std::unique_ptr<CBinReadPeer> peer(
        m_reverseDeltas.IsOpen()
            ? m_reverseDeltas.GetPeer()->CreateBinReadPeer(m_transaction.get(), revision.ID,
                                                           revision.StreamID, revision.Revision)
            : nullptr);
    if (peer == nullptr) {
      problem = IntegMessage::kMissingReverseDelta;
    } else {
      VFH::CDBReadStream stored;
      if (!stored.Open(std::move(peer), kDeltaReadMode)) return kDataInOrder;
      VCM::CByteBuffer delta;
      delta.AppendFromStream(stored, 0);
      stored.Close();
      const TStreamRecord stream = GetStream(revision.StreamID);
      std::unique_ptr<VFH::CReadStream> next =
          GenerateRevision(file, stream, revision.Revision + 1, m_fileRevisionIterator,
                           m_transaction.get(), true, 0);
      if (next == nullptr) {
        ErrorAbout(IntegMessage::kFailedToGenerate, revision, revision.Revision + 1);
        return kDataDamaged;
      }
      next->SetHashOn(true);
      const bool fitted = ReadLimited(*next, reference);
      next->Close();
      next.reset();
      if (!fitted) return kDataInOrder;
      Platform::CHeapBuffer decoded;
      if (SafeDeltaDecode(reference, delta, decoded) != Platform::kDeltaOk) {
        problem = IntegMessage::kInvalidReverseDelta;
      } else {
        const VCM::CSHA1Hash::Digest digest = VCM::CSHA1Hash::Of(decoded);
        // A zero hash stands for a revision stored without one: nothing to compare.
        if (digest == revision.RevHash || VCM::CSHA1Hash::IsZero(revision.RevHash)) {
          VCM::CByteBuffer text;
          text.Attach(decoded.GetData(), static_cast<std::uint32_t>(decoded.GetLength()));
          if (!TestTextEncoding(revision, text) && Repair &&
              (ReencodeText || ConvertFromLocalCodePage))
            return kDataReencode;
        } else if ((revision.Options & (kRevisionFullText | kRevisionCopy)) == 0) {
          // The delta is the revision's only content, and it applied: the text it made is the
          // one it was made for (the delta carries a checksum of it), so what is wrong is the
          // stored hash, as for a full text whose content contradicts it. The revisions rebuilt
          // from this text stay as they read.
          ReportWrongHash(revision, digest);
          return kDataInOrder;
        } else {
          problem = IntegMessage::kReverseDeltaMismatch;
        }
      }
    }
  } catch (const EBaseException& e) {
    ErrorF(IntegMessage::kReverseDeltaException, static_cast<int>(file.ID),
           static_cast<int>(revision.StreamID), static_cast<int>(revision.Revision),
           e.GetMessageText());
    return kDataDamaged;
  }
  if (problem == nullptr) return kDataInOrder;

  // In repair mode a delta that does not rebuild the revision's own content is made again
  // from the next revision's content to it; without a full text or a copy the revision has no
  // content but through that delta.
  const bool ownContent = (revision.Options & (kRevisionFullText | kRevisionCopy)) != 0;
  if (Repair && (problem == IntegMessage::kInvalidReverseDelta ||
                 (problem == IntegMessage::kReverseDeltaMismatch && ownContent))) {
    try {
      const TStreamRecord stream = GetStream(revision.StreamID);
      std::unique_ptr<VFH::CReadStream> own = GenerateRevision(
          file, stream, revision.Revision, m_fileRevisionIterator, m_transaction.get(), true, 0);
      if (own == nullptr) {
        problem = IntegMessage::kNoReverseDeltaTarget;
      } else {
        VCM::CByteBuffer target;
        target.AppendFromStream(*own, 0);
        own.reset();
        if (!ReplaceDelta(revision, false, reference, target)) return kDataDamaged;
        Info(About(IntegMessage::kDeltaProblemFixed, revision, revision.Revision, problem));
        return kDataInOrder;
      }
    } catch (const EBaseException& e) {
      ErrorF(IntegMessage::kReverseDeltaRebuildException, static_cast<int>(file.ID),
             static_cast<int>(revision.StreamID), static_cast<int>(revision.Revision),
             e.GetMessageText());
      return kDataDamaged;
    }
  }
  ErrorAbout(IntegMessage::kDeltaProblem, revision, revision.Revision, problem);
  return kDataDamaged;
}

int CReposIntegTests::TestForwardDelta(const TFileRecord& file, const TFileRevRecord& revision) {
  if (!CheckRevisionData) return kDataInOrder;
  try {
    std::unique_ptr<CBinReadPeer> peer(
        m_forwardDeltas.IsOpen()
            ? m_forwardDeltas.GetPeer()->CreateBinReadPeer(m_transaction.get(), revision.ID,
                                                           revision.StreamID, revision.Revision)
            : nullptr);
    VFH::CDBReadStream stored;
    if (peer == nullptr || !stored.Open(std::move(peer), kDeltaReadMode)) {
      ErrorAbout(IntegMessage::kMissingForwardDelta, revision, revision.Revision);
      return kDataDamaged;
    }
    VCM::CByteBuffer delta;
    delta.AppendFromStream(stored, 0);
    stored.Close();
    const TStreamRecord stream = GetStream(revision.StreamID);
    std::unique_ptr<VFH::CReadStream> previous = GenerateRevision(
        file, stream, revision.Revision - 1, m_fileRevisionIterator, m_transaction.get(), true, 0);
    if (previous == nullptr) {
      const TMIMERecord* type = MIMETypes.Find(revision.MIMEType);
      if (type != nullptr && type->HasFlagH()) return kDataInOrder;
      ErrorAbout(IntegMessage::kFailedToGenerate, revision, revision.Revision - 1);
      return kDataDamaged;
    }
    previous->SetHashOn(true);
    VCM::CByteBuffer reference;
    reference.AppendFromStream(*previous, 0);
    previous->Close();
    previous.reset();
    if (reference.GetLength() == 0) return kDataInOrder;
    Platform::CHeapBuffer decoded;
    if (const int code = SafeDeltaDecode(reference, delta, decoded); code != Platform::kDeltaOk) {
      ErrorAbout(IntegMessage::kInvalidForwardDelta, revision, revision.Revision, code);
      return kDataDamaged;
    }
    const VCM::CSHA1Hash::Digest digest = VCM::CSHA1Hash::Of(decoded);
    if (!VCM::CSHA1Hash::IsZero(revision.RevHash) && digest != revision.RevHash) {
      // The revision's content through its other data (a full text, a copy, a reverse delta).
      std::unique_ptr<VFH::CReadStream> own = GenerateRevision(
          file, stream, revision.Revision, m_fileRevisionIterator, m_transaction.get(), true, 0);
      if (own == nullptr) {
        // The delta is the revision's only content, and it applied: its checksum vouches for
        // the text it made, so the stored hash is what is wrong.
        ReportWrongHash(revision, digest);
        return kDataInOrder;
      }
      VCM::CByteBuffer target;
      target.AppendFromStream(*own, 0);
      own.reset();
      // The same text through the other data: the delta is sound, and the hash, which that
      // data's own test judges, is wrong.
      if (target.GetLength() == decoded.GetLength() &&
          std::equal(target.GetData(), target.GetData() + target.GetLength(), decoded.GetData()))
        return kDataInOrder;
      if (!Repair) {
        ErrorAbout(IntegMessage::kForwardDeltaMismatch, revision, revision.Revision);
        return kDataDamaged;
      }
      // The delta is made again from the previous revision's content to the revision's own.
      if (!ReplaceDelta(revision, true, reference, target)) return kDataDamaged;
      Info(About(IntegMessage::kForwardDeltaMismatchFixed, revision, revision.Revision));
      return kDataInOrder;
    }
    VCM::CByteBuffer text;
    text.Attach(decoded.GetData(), static_cast<std::uint32_t>(decoded.GetLength()));
    if (!TestTextEncoding(revision, text) && Repair && (ReencodeText || ConvertFromLocalCodePage))
      return kDataReencode;
    return kDataInOrder;
  } catch (const EBaseException& e) {
    ErrorF(IntegMessage::kForwardDeltaException, static_cast<int>(file.ID),
           static_cast<int>(revision.StreamID), static_cast<int>(revision.Revision),
           e.GetMessageText());
    return kDataDamaged;
  }
}

bool CReposIntegTests::TestTextEncoding(const TFileRevRecord& revision,
                                        const VCM::CByteBuffer& content) {
  const TMIMERecord* type = MIMETypes.Find(revision.MIMEType);
  if (type == nullptr) {
    ErrorAbout(IntegMessage::kUnknownFileType, revision, revision.Revision, revision.MIMEType);
    return true;
  }
  const TMIMERecord::FileTypeCode code = type->GetFileType();
  if (code == TMIMERecord::kFileTypeBinary || code == TMIMERecord::kFileTypeAutoDetect) return true;
  if (IsUtf8Text(content.GetData(), content.GetLength())) return true;
  ErrorAbout(IntegMessage::kInvalidUtf8, revision, revision.Revision);
  return false;
}

bool CReposIntegTests::IsUtf8Text(const std::uint8_t* bytes, std::uint32_t length) {
  VCM::CUTF8Detector detector;
  detector.Scan(bytes, length);
  return detector.IsValidUtf8() && !EndsInsideSequence(bytes, length);
}

}  // namespace KORVAN::VDB
