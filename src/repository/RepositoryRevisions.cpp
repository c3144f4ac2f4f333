// CRepository: revision data. Reading and writing the six revision stores, rebuilding a file
// revision from its chain, uploaded change items, attachment data and the file-type lookup.
//
// Revision chain of a file in a stream (Options bits of the file revision records):
//   0x02  full text stored in "revision" (the newest revision always, older ones at times)
//   0x10  integration revision: no data; its content is the revision its first integration
//         entry names (another stream, possibly another file)
//   none  delta revision: "revdelta" holds the reverse delta that turns the text of the next
//         newer revision into this one's
// Above every delta revision, the next revision with 0x02 or 0x10 exists and every revision in
// between is a delta revision. A delta revision r is rebuilt from that base b: the base text,
// then the deltas of b-1, b-2, ... r applied one after the other, all in memory. A reader that
// keeps chain texts (TRevisionBuffers::Chains) starts instead from the nearest text it kept
// between r and b, when it has one.
//
// Hashes: every file revision record carries the SHA-1 of its full text (RevHash; all zero when
// none was recorded). A text read through OpenRevisionStream is checked against the RevHash of
// the revision it stands for before it is handed out: a text that does not match is reported
// (event 711) and not delivered. The base text of a delta chain is checked too; a mismatch
// there is reported and the rebuild goes on, since the deltas and the final check decide
// whether the requested text is sound. A stored hash is never replaced by the hash of data
// that failed its check: that would hide the damage from every later reader.
//
// Store and stream mode per kind of data:
//   reverse or forward delta, change item uploaded as a delta    0x00C0  raw
//   change item uploaded whole                                   0x00C2  raw, compressed
//   full text, Options 0x100                                     0x2040  raw, peer prepares
//   full text, Options 0x80                                      0x0040  raw
//   any other full text, attachment data                         0x0042  raw, compressed
// A full-text read stream gets 0x0001 (text) when the file type is not binary and 0x1000
// (line-end detection) when the type's Flags hold "L"; a reader that wants the text
// processed clears 0x0040.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "platform/DeltaCodec.h"
#include "repository/CRepository.h"
#include "server/EventRows.h"
#include "streams/CDBReadStream.h"
#include "streams/CDBWriteStream.h"
#include "streams/CMemReadStream.h"
#include "vcm/CCriticalSectionGuard.h"
#include "vdb/CBinReadPeer.h"
#include "vdb/CBinWritePeer.h"
#include "vdb/CIterator.h"
#include "vdb/CTablePeer.h"

namespace KORVAN::VSM {

namespace {

using VFH::StreamFlags;
namespace Flag = VFH::StreamFlag;

// Options bits of a file revision record.
constexpr std::uint32_t kOptionFullText = 0x02;
constexpr std::uint32_t kOptionIntegration = 0x10;
constexpr std::uint32_t kOptionUncompressed = 0x80;
constexpr std::uint32_t kOptionPreparedPeer = 0x100;

// Stream modes of the stores (the table above).
constexpr StreamFlags kModeDelta = Flag::kRawAccess | Flag::kDeltaMode;  // 192
constexpr StreamFlags kModeWholeItem = kModeDelta | Flag::kCompressed;   // 194
constexpr StreamFlags kModePreparedText = Flag::kRawAccess | Flag::kPreparePeer;  // 8256
constexpr StreamFlags kModePlainText = Flag::kRawAccess;                        // 64
constexpr StreamFlags kModeCompressed = Flag::kRawAccess | Flag::kCompressed;    // 66
static_assert(kModeDelta == 192 && kModeWholeItem == 194 && kModePreparedText == 8256 &&
              kModePlainText == 64 && kModeCompressed == 66);

// The file type that stands in for unknown types.
constexpr const char* kGenericFileType = "application/generic";

// Integration revisions lead from one revision to another; a chain longer than this can only
// be a cycle in damaged records, which would otherwise recurse until the stack runs out. Such a
// revision cannot be retrieved (event 716 for the revision the last entry names).
constexpr int kMaxIntegrationDepth = 100;
thread_local int t_integrationDepth = 0;

class CIntegrationDepth {
 public:
  CIntegrationDepth() { ++t_integrationDepth; }
  ~CIntegrationDepth() { --t_integrationDepth; }
  CIntegrationDepth(const CIntegrationDepth&) = delete;
  CIntegrationDepth& operator=(const CIntegrationDepth&) = delete;
};

std::string Text(std::uint32_t n) { return std::to_string(n); }

// Texts travel in buffers and streams with 32-bit lengths; the kit makes none longer.
static_assert(Platform::kMaxDeltaText <= UINT32_MAX);

// Reads the rest of a stream into `text`, in place of what it held. The block grows by doubling
// (Platform::CHeapBuffer): pages are touched only when written, so a megabyte text costs neither
// zero-filling nor repeated copies; a block already large enough is used as it is. `stored` is
// a block of the caller's that the stream may fill with its stored bytes on the way.
void ReadAll(VFH::CReadStream& stream, Platform::CHeapBuffer& text, Platform::CHeapBuffer& stored) {
  constexpr std::size_t kFirstBlock = 64 * 1024;
  // A stream that can give the whole text at once (compressed data, inflated in one run).
  if (stream.ReadWhole(text, stored)) return;
  text.SetLength(0);
  // A stream that hands out its stored pieces as they are (raw, not compressed) gives them
  // without the copy through its own block; one that cannot answers false before it reads.
  const std::uint8_t* piece = nullptr;
  std::uint32_t size = 0;
  if (stream.GetChunk(piece, size)) {
    do {
      const std::size_t used = text.GetLength();
      if (used + size > UINT32_MAX) throw std::bad_alloc();
      if (text.Reserve(std::max(kFirstBlock, used + size)) == nullptr) throw std::bad_alloc();
      if (size > 0) std::memcpy(text.GetData() + used, piece, size);
      text.SetLength(used + size);
    } while (stream.GetChunk(piece, size));
    return;
  }
  for (;;) {
    const std::size_t length = text.GetLength();
    if (length == text.GetCapacity()) {
      // Texts travel with 32-bit lengths (as the byte buffers that hold them elsewhere).
      if (length > UINT32_MAX) throw std::bad_alloc();
      if (text.Reserve(std::max(kFirstBlock, length + 1)) == nullptr) throw std::bad_alloc();
    }
    const auto room =
        static_cast<std::uint32_t>(std::min<std::size_t>(text.GetCapacity() - length, UINT32_MAX));
    const std::uint32_t n = stream.Read(text.GetData() + length, room);
    if (n == 0) return;
    text.SetLength(length + n);
  }
}

// When a read ends, the largest block of the text and the chain's scratch buffer goes with the
// text. A chain is rebuilt in the two by turns (the next older text is made in the scratch
// buffer, then the two change places), so without this the block a large text grew would end
// up in the scratch buffer after any rebuild, and the next large text would grow a second one:
// how much memory the reads keep would follow how reads of large and small texts happened to
// interleave in the history instead of the largest file alone.
class CLargestBlockWithText {
 public:
  explicit CLargestBlockWithText(CRepository::TRevisionBuffers& buffers) : m_buffers(buffers) {}
  ~CLargestBlockWithText() {
    Platform::CHeapBuffer& text = m_buffers.Text;
    Platform::CHeapBuffer& older = m_buffers.Older;
    if (older.GetCapacity() <= text.GetCapacity()) return;
    // The larger block holds the text already: no allocation.
    if (text.GetLength() > 0) std::memcpy(older.GetData(), text.GetData(), text.GetLength());
    older.SetLength(text.GetLength());
    text.Swap(older);
    older.SetLength(0);
  }
  CLargestBlockWithText(const CLargestBlockWithText&) = delete;
  CLargestBlockWithText& operator=(const CLargestBlockWithText&) = delete;

 private:
  CRepository::TRevisionBuffers& m_buffers;
};

// Hands a text over to a memory stream (mode 0: raw bytes); the buffer is empty after.
std::unique_ptr<VFH::CReadStream> ToStream(Platform::CHeapBuffer& text) {
  const auto length = static_cast<std::uint32_t>(text.GetLength());
  VFH::CMemReadStream::HeapBlock block(text.Release());
  if (!block) throw std::bad_alloc();
  return std::make_unique<VFH::CMemReadStream>(std::move(block), length);
}

// The SHA-1 of what the stream delivers as raw bytes, read from its current position to the
// end; the stream is rewound afterwards, so that the caller reads it from the first byte.
VCM::CSHA1Hash::Digest HashStream(VFH::CReadStream& stream) {
  const StreamFlags mode = stream.GetMode();
  stream.SetMode(static_cast<StreamFlags>(mode | Flag::kRawAccess));
  VCM::CSHA1Hash hash;
  hash.Reset();
  std::uint8_t chunk[16 * 1024];
  for (std::uint32_t n; (n = stream.Read(chunk, sizeof chunk)) > 0;) hash.Update(chunk, n);
  stream.SetMode(mode);
  stream.Rewind();
  return hash.Finish();
}

// The store of a revision's data: its full text, or its reverse or forward delta.
CRepository::ERevisionStore RevisionStoreOf(bool isDelta, bool isForward) {
  if (!isDelta) return CRepository::kStoreRevision;
  return isForward ? CRepository::kStoreFwdDelta : CRepository::kStoreRevDelta;
}

// The stream mode of a revision's stored data, before the file type adds its bits.
StreamFlags RevisionModeOf(const VDB::TFileRevRecord& revision, bool isDelta) {
  if (isDelta) return kModeDelta;
  if (revision.Options & kOptionPreparedPeer) return kModePreparedText;
  if (revision.Options & kOptionUncompressed) return kModePlainText;
  return kModeCompressed;
}

bool ReadRecord(VDB::CIterator& iterator, VDB::TFileRevRecord& record, std::uint32_t file,
                std::uint32_t stream, std::uint32_t revision) {
  record.ID = file;
  record.StreamID = stream;
  record.Revision = revision;
  return iterator.GetEqual(record);
}

bool HasKey(const VDB::TFileRevRecord& record, std::uint32_t file, std::uint32_t stream,
            std::uint32_t revision) {
  return record.ID == file && record.StreamID == stream && record.Revision == revision;
}

// A walk up a chain, record by record in the order of their keys: each after the first is the
// next row of the walk's query rather than a lookup of its own. The iterator stays on the walk's
// query until its next use, so only a reader of data that no writer changes walks so (a reader
// that keeps chain texts); any other reads each record by its key. A row that is not the record
// asked for (a revision missing from the chain) is looked up by its key, which tells the caller.
class CChainRecordWalk {
 public:
  CChainRecordWalk(VDB::CIterator& iterator, bool inOrder)
      : m_iterator(iterator), m_inOrder(inOrder) {}

  bool Read(VDB::TFileRevRecord& record, std::uint32_t file, std::uint32_t stream,
            std::uint32_t revision) {
    if (m_inOrder) {
      record.ID = file;
      record.StreamID = stream;
      record.Revision = revision;
      const bool found = m_positioned ? m_iterator.GetNext(record)
                                      : m_iterator.GetEqual(record, false, true);
      m_positioned = found && HasKey(record, file, stream, revision);
      if (m_positioned) return true;
    }
    return ReadRecord(m_iterator, record, file, stream, revision);
  }
  // The next record read is not the one after the last: it is looked up.
  void Skip() { m_positioned = false; }

 private:
  VDB::CIterator& m_iterator;
  const bool m_inOrder;
  bool m_positioned = false;
};

// A peer the stream takes over; CreateBinReadPeer hands out a bare pointer.
std::unique_ptr<VFH::CReadStream> OpenDBStream(VDB::CBinReadPeer* peer, StreamFlags mode) {
  if (peer == nullptr) return nullptr;
  auto stream = std::make_unique<VFH::CDBReadStream>();
  stream->Open(std::unique_ptr<VDB::CBinReadPeer>(peer), mode);
  return stream;
}

// A write stream for a key whose old data must go first: a writer that finds data under the
// key deletes it (the stream's Abort) and a fresh writer is taken.
std::unique_ptr<VFH::CWriteStream> CreateReplacingWriteStream(VDB::CBinaryTable& store,
                                                              VDB::CTransaction* transaction,
                                                              std::uint32_t id, StreamFlags mode) {
  for (;;) {
    std::unique_ptr<VDB::CBinWritePeer> peer(
        store.GetPeer()->CreateBinWritePeer(transaction, id, 0, 0));
    if (!peer) return nullptr;
    const bool exists = peer->Exists();
    auto stream = std::make_unique<VFH::CDBWriteStream>();
    stream->Open(std::move(peer), mode);
    if (!exists) return stream;
    stream->Abort();
  }
}

}  // namespace

// ---- stored data ----------------------------------------------------------------------------

std::unique_ptr<VFH::CReadStream> CRepository::OpenRevisionDataStream(
    VDB::CTransaction* transaction, const VDB::TFileRevRecord& revision, bool isDelta,
    bool isForward) {
  VDB::CBinaryTable* store = GetRevisionStore(RevisionStoreOf(isDelta, isForward));
  if (store == nullptr || !store->IsOpen()) return nullptr;
  StreamFlags mode = RevisionModeOf(revision, isDelta);
  VDB::CBinReadPeer* peer = store->GetPeer()->CreateBinReadPeer(
      transaction, revision.ID, revision.StreamID, revision.Revision);
  if (peer == nullptr) return nullptr;
  if (!isDelta) {
    const VDB::TMIMERecord type = GetMIMERecord(revision.MIMEType);
    if (type.GetFileType() != VDB::TMIMERecord::kFileTypeBinary) mode |= Flag::kTextMode;
    if (type.Flags.find('L') != std::string::npos) mode |= Flag::kDetectLineEnds;
  }
  return OpenDBStream(peer, mode);
}

std::unique_ptr<VFH::CWriteStream> CRepository::CreateRevisionWriteStream(
    VDB::CTransaction* transaction, const VDB::TFileRevRecord& revision, bool isDelta,
    bool isForward) {
  VDB::CBinaryTable* store = GetRevisionStore(RevisionStoreOf(isDelta, isForward));
  if (store == nullptr || !store->IsOpen()) return nullptr;
  std::unique_ptr<VDB::CBinWritePeer> peer(store->GetPeer()->CreateBinWritePeer(
      transaction, revision.ID, revision.StreamID, revision.Revision));
  if (!peer) return nullptr;
  auto stream = std::make_unique<VFH::CDBWriteStream>();
  stream->Open(std::move(peer), RevisionModeOf(revision, isDelta));
  return stream;
}

// ---- file revisions -------------------------------------------------------------------------

bool CRepository::FindRevisionRecord(const VDB::TFileRecord& file, const VDB::TStreamRecord& stream,
                                     std::uint32_t& revision, VDB::CIterator& fileRevIterator,
                                     VDB::TFileRevRecord& record,
                                     const VDB::TFileRevRecord* known) {
  std::uint32_t headStream = 0;
  std::uint32_t headRevision = 0;
  if (file.FindStreamHead(stream, headStream, headRevision) < 0) {
    ReportEvent(Event::E0070, Text(file.ID), stream.Name);
    return false;
  }
  if (headStream == stream.ID) {
    if (revision == 0 || revision > headRevision) {
      ReportEvent(Event::E0059, Text(revision), Text(file.ID), Text(stream.ID));
      return false;
    }
  } else {
    // Never changed in this stream: its one revision here, 1, is the base stream's head.
    if (revision != 1) {
      ReportEvent(Event::E0058, Text(revision), Text(file.ID), Text(stream.ID));
      return false;
    }
    revision = headRevision;
  }

  if (known != nullptr && HasKey(*known, file.ID, headStream, revision)) {
    record = *known;
  } else if (!ReadRecord(fileRevIterator, record, file.ID, headStream, revision)) {
    ReportEvent(Event::E0069, Text(file.ID), Text(headStream), Text(revision));
    return false;
  }
  // A file type that keeps only its head content answers every revision with the head's.
  if (revision != headRevision && GetMIMERecord(record.MIMEType).HasFlagH() &&
      !ReadRecord(fileRevIterator, record, file.ID, headStream, headRevision)) {
    ReportEvent(Event::E0069, Text(file.ID), Text(headStream), Text(headRevision));
    return false;
  }
  return true;
}

std::unique_ptr<VFH::CReadStream> CRepository::OpenRevisionStream(const VDB::TFileRecord& file,
                                                                  const VDB::TStreamRecord& stream,
                                                                  std::uint32_t revision,
                                                                  VDB::CIterator& fileRevIterator,
                                                                  VCM::CSHA1Hash::Digest* hash) {
  VDB::TFileRevRecord record;
  if (!FindRevisionRecord(file, stream, revision, fileRevIterator, record)) return nullptr;
  VCM::CSHA1Hash::Digest origin{};
  std::unique_ptr<VFH::CReadStream> text =
      RebuildRevision(file, stream, record, revision, fileRevIterator, &origin);
  if (!text) return nullptr;
  // An integration revision's text has just been checked against its origin's hash; it needs
  // no second pass when that is the hash recorded here.
  const bool checked = (record.Options & kOptionIntegration) != 0 && origin == record.RevHash;
  if (!checked && !VCM::CSHA1Hash::IsZero(record.RevHash) && HashStream(*text) != record.RevHash) {
    ReportEvent(Event::E0064, Text(record.Revision), Text(file.ID), stream.Name);
    return nullptr;
  }
  if (hash != nullptr) *hash = origin;
  return text;
}

std::unique_ptr<VFH::CReadStream> CRepository::OpenUncheckedRevisionStream(
    const VDB::TFileRecord& file, const VDB::TStreamRecord& stream, std::uint32_t revision,
    VDB::CIterator& fileRevIterator, VDB::TFileRevRecord& record) {
  if (!FindRevisionRecord(file, stream, revision, fileRevIterator, record)) return nullptr;
  return RebuildRevision(file, stream, record, revision, fileRevIterator);
}

bool CRepository::ReadRevision(const VDB::TFileRecord& file, const VDB::TStreamRecord& stream,
                               std::uint32_t revision, VDB::CIterator& fileRevIterator,
                               TRevisionBuffers& buffers, VCM::CSHA1Hash::Digest* hash,
                               const VDB::TFileRevRecord* known) {
  const CLargestBlockWithText largest(buffers);
  buffers.Text.SetLength(0);
  VDB::TFileRevRecord record;
  if (!FindRevisionRecord(file, stream, revision, fileRevIterator, record, known)) return false;
  VCM::CSHA1Hash::Digest origin{};
  if (!RebuildRevisionText(file, stream, record, revision, fileRevIterator, buffers, &origin))
    return false;
  // As in OpenRevisionStream, here on the bytes in memory.
  const bool checked = (record.Options & kOptionIntegration) != 0 && origin == record.RevHash;
  if (!checked && !VCM::CSHA1Hash::IsZero(record.RevHash) &&
      VCM::CSHA1Hash::Of(buffers.Text.GetData(), buffers.Text.GetLength()) != record.RevHash) {
    ReportEvent(Event::E0064, Text(record.Revision), Text(file.ID), stream.Name);
    buffers.Text.SetLength(0);
    return false;
  }
  if (hash != nullptr) *hash = origin;
  return true;
}

bool CRepository::FindIntegrationOrigin(const VDB::TFileRecord& file,
                                        const VDB::TFileRevRecord& record,
                                        VDB::CTransaction* transaction,
                                        TIntegrationOrigin& origin) {
  const VCM::TIntegration& entry = record.Integrations[0];  // EArrayIndexOutOfRange when none
  origin.Revision = entry.GetBaseRevision();
  if (t_integrationDepth > kMaxIntegrationDepth) {
    ReportEvent(Event::E0069, Text(entry.File), Text(entry.Stream), Text(origin.Revision));
    return false;
  }
  VDB::CIterator streams(GetStreamTable(), VDB::CStreamTable::kIndexID, transaction);
  origin.Stream.ID = entry.Stream;
  if (!streams.GetEqual(origin.Stream)) {
    ReportEvent(Event::E0060, Text(entry.Stream));
    return false;
  }
  if (entry.File == file.ID) {
    origin.File = file;
    return true;
  }
  VDB::CIterator files(GetFileTable(), VDB::CFileTable::kIndexID, transaction);
  origin.File.ID = entry.File;
  return files.GetEqual(origin.File);
}

std::unique_ptr<VFH::CReadStream> CRepository::RebuildRevision(
    const VDB::TFileRecord& file, const VDB::TStreamRecord& stream,
    const VDB::TFileRevRecord& record, std::uint32_t requestedRevision,
    VDB::CIterator& fileRevIterator, VCM::CSHA1Hash::Digest* hash) {
  VDB::CTransaction* transaction = fileRevIterator.GetTransaction();
  if (record.Options & kOptionIntegration) {
    const CIntegrationDepth depth;
    TIntegrationOrigin origin;
    if (!FindIntegrationOrigin(file, record, transaction, origin)) return nullptr;
    return OpenRevisionStream(origin.File, origin.Stream, origin.Revision, fileRevIterator, hash);
  }
  if (record.Options & kOptionFullText) {
    if (hash != nullptr) *hash = record.RevHash;
    return OpenRevisionDataStream(transaction, record, false, false);
  }
  // A delta revision is rebuilt in memory.
  TRevisionBuffers buffers;
  if (!RebuildRevisionText(file, stream, record, requestedRevision, fileRevIterator, buffers, hash))
    return nullptr;
  return ToStream(buffers.Text);
}

bool CRepository::RebuildRevisionText(const VDB::TFileRecord& file,
                                      const VDB::TStreamRecord& stream,
                                      const VDB::TFileRevRecord& record,
                                      std::uint32_t requestedRevision,
                                      VDB::CIterator& fileRevIterator, TRevisionBuffers& buffers,
                                      VCM::CSHA1Hash::Digest* hash) {
  VDB::CTransaction* transaction = fileRevIterator.GetTransaction();
  buffers.Text.SetLength(0);

  if (record.Options & kOptionIntegration) {
    const CIntegrationDepth depth;
    TIntegrationOrigin origin;
    if (!FindIntegrationOrigin(file, record, transaction, origin)) return false;
    return ReadRevision(origin.File, origin.Stream, origin.Revision, fileRevIterator, buffers,
                        hash);
  }

  if (hash != nullptr) *hash = record.RevHash;
  if (record.Options & kOptionFullText) {
    // Read already as the base of an older revision's chain.
    if (buffers.Chains &&
        buffers.Chains->Take({record.ID, record.StreamID, record.Revision}, buffers.Text))
      return true;
    std::unique_ptr<VFH::CReadStream> text =
        OpenRevisionDataStream(transaction, record, false, false);
    if (!text) return false;
    // The delta block is free until a chain below this text is rebuilt.
    ReadAll(*text, buffers.Text, buffers.Delta);
    return true;
  }

  // A delta revision: made already on the way to an older one, or rebuilt from the nearest
  // text above it: one kept on an earlier walk down, or the base.
  if (buffers.Chains &&
      buffers.Chains->Take({record.ID, record.StreamID, requestedRevision}, buffers.Text))
    return true;
  // The revisions between the one requested and the start are delta revisions: each record is
  // read once, on the way up, and the walk down needs only their keys. One that an earlier walk
  // found to be a delta revision needs no record.
  std::uint32_t start = requestedRevision + 1;
  bool keptStart = false;
  VDB::TFileRevRecord base;
  CChainRecordWalk walk(fileRevIterator, buffers.Chains != nullptr);
  for (;; ++start) {
    if (buffers.Chains &&
        buffers.Chains->Copy({record.ID, record.StreamID, start}, buffers.Text)) {
      keptStart = true;
      break;
    }
    if (buffers.Chains && buffers.Chains->IsDeltaRevision({record.ID, record.StreamID, start})) {
      walk.Skip();
      continue;
    }
    if (!walk.Read(base, record.ID, record.StreamID, start)) {
      ReportEvent(Event::E0063, Text(start), Text(file.ID), stream.Name);
      return false;
    }
    if (base.Options & (kOptionFullText | kOptionIntegration)) break;
  }
  if (buffers.Chains)
    buffers.Chains->NoteDeltaRevisions({record.ID, record.StreamID, requestedRevision + 1},
                                       start - 1);
  // A kept text comes from a base that passed its check.
  bool keep = buffers.Chains != nullptr;
  if (!keptStart) {
    if (!RebuildRevisionText(file, stream, base, requestedRevision, fileRevIterator, buffers,
                             nullptr)) {
      ReportEvent(Event::E0063, Text(base.Revision), Text(file.ID), stream.Name);
      return false;
    }
    // Texts made from a base that failed its check are not kept for later reads.
    if (!VCM::CSHA1Hash::IsZero(base.RevHash) &&
        VCM::CSHA1Hash::Of(buffers.Text.GetData(), buffers.Text.GetLength()) != base.RevHash) {
      ReportEvent(Event::E0064, Text(base.Revision), Text(file.ID), stream.Name);
      keep = false;
    }
    // The base itself is read in its turn as well (an export reads every revision, oldest
    // first): a full text is kept for that read too.
    if (keep && (base.Options & kOptionFullText))
      buffers.Chains->Put({base.ID, base.StreamID, base.Revision}, buffers.Text.GetData(),
                          buffers.Text.GetLength());
  }

  VDB::TFileRevRecord step;
  step.ID = record.ID;
  step.StreamID = record.StreamID;
  for (std::uint32_t r = start - 1;; --r) {
    step.Revision = r;
    std::unique_ptr<VFH::CReadStream> deltaStream =
        OpenRevisionDataStream(transaction, step, true, false);
    if (!deltaStream) {
      ReportEvent(Event::E0065, Text(r), Text(file.ID), stream.Name);
      buffers.Text.SetLength(0);
      return false;
    }
    ReadAll(*deltaStream, buffers.Delta, buffers.Older);
    deltaStream.reset();

    // The older text goes into the second buffer, then the two change places.
    const int rc = Platform::zd_uncompress_into(buffers.Text.GetData(), buffers.Text.GetLength(),
                                                buffers.Older, buffers.Delta.GetData(),
                                                buffers.Delta.GetLength());
    if (rc != Platform::kDeltaOk) {
      ReportEvent(Event::E0066, std::to_string(rc), Text(r), Text(file.ID), stream.Name);
      buffers.Text.SetLength(0);
      return false;
    }
    buffers.Text.Swap(buffers.Older);
    if (r == requestedRevision) return true;
    if (keep && CRevisionTextCache::Keeps(requestedRevision, r))
      buffers.Chains->Put({record.ID, record.StreamID, r}, buffers.Text.GetData(),
                          buffers.Text.GetLength());
  }
}

// ---- change items ---------------------------------------------------------------------------

std::unique_ptr<VFH::CReadStream> CRepository::OpenChangeItemStream(
    VDB::CTransaction* transaction, const VDB::TWSChangeItemRecord& item) {
  VDB::CBinaryTable* store = GetShelveFileDataTable();
  if (store == nullptr || !store->IsOpen()) return nullptr;
  if (!item.IsFwdDelta) {
    return OpenDBStream(store->GetPeer()->CreateBinReadPeer(transaction, item.ID, 0, 0),
                        kModeWholeItem);
  }

  // Uploaded as a forward delta against the revision it was based on.
  VDB::CIterator files(GetFileTable(), VDB::CFileTable::kIndexID, transaction);
  VDB::CIterator revisions(GetFileRevTable(), VDB::CFileRevTable::kIndexFileStreamRevision,
                           transaction);
  VDB::CIterator streams(GetStreamTable(), VDB::CStreamTable::kIndexID, transaction);
  VDB::TFileRecord file;
  file.ID = item.File;
  VDB::TStreamRecord stream;
  stream.ID = item.Stream;
  if (!files.GetEqual(file) || !streams.GetEqual(stream)) return nullptr;
  TRevisionBuffers buffers;
  if (!ReadRevision(file, stream, item.IntegratedRev, revisions, buffers)) return nullptr;

  std::unique_ptr<VFH::CReadStream> deltaStream =
      OpenDBStream(store->GetPeer()->CreateBinReadPeer(transaction, item.ID, 0, 0), kModeDelta);
  if (!deltaStream) return nullptr;
  ReadAll(*deltaStream, buffers.Delta, buffers.Older);
  deltaStream.reset();

  if (Platform::zd_uncompress_into(buffers.Text.GetData(), buffers.Text.GetLength(), buffers.Older,
                                   buffers.Delta.GetData(),
                                   buffers.Delta.GetLength()) != Platform::kDeltaOk)
    return nullptr;
  return ToStream(buffers.Older);
}

std::unique_ptr<VFH::CWriteStream> CRepository::CreateChangeItemWriteStream(
    VDB::CTransaction* transaction, const VDB::TWSChangeItemRecord& item) {
  VDB::CBinaryTable* store = GetShelveFileDataTable();
  if (store == nullptr || !store->IsOpen()) return nullptr;
  return CreateReplacingWriteStream(*store, transaction, item.ID,
                                    item.IsFwdDelta ? kModeDelta : kModeWholeItem);
}

// ---- attachments ----------------------------------------------------------------------------

std::unique_ptr<VFH::CReadStream> CRepository::OpenAttachmentStream(std::uint32_t attachmentId,
                                                                    bool isTask) {
  VDB::CBinaryTable* store = isTask ? GetTaskFileDataTable() : GetIssueFileDataTable();
  if (store == nullptr || !store->IsOpen()) return nullptr;
  VDB::CBinReadPeer* peer = store->GetPeer()->CreateBinReadPeer(nullptr, attachmentId, 0, 0);
  if (peer == nullptr) {
    // The text speaks of issue attachments for tasks as well.
    ReportEvent(Event::W0442, Text(attachmentId));
    return nullptr;
  }
  return OpenDBStream(peer, kModeCompressed);
}

std::unique_ptr<VFH::CWriteStream> CRepository::CreateAttachmentWriteStream(
    VDB::CTransaction* transaction, std::uint32_t attachmentId, bool isTask) {
  VDB::CBinaryTable* store = isTask ? GetTaskFileDataTable() : GetIssueFileDataTable();
  if (store == nullptr || !store->IsOpen()) return nullptr;
  return CreateReplacingWriteStream(*store, transaction, attachmentId, kModeCompressed);
}

bool CRepository::DeleteAttachmentData(VDB::CTransaction* transaction,
                                       std::uint32_t attachmentId, bool isTask) {
  VDB::CBinaryTable* store = isTask ? GetTaskFileDataTable() : GetIssueFileDataTable();
  if (store == nullptr || !store->IsOpen()) return false;
  std::unique_ptr<VDB::CBinWritePeer> peer(
      store->GetPeer()->CreateBinWritePeer(transaction, attachmentId, 0, 0));
  if (!peer) {
    ReportEvent(Event::W0445, Text(attachmentId));
    return false;
  }
  // Nothing is written: the writer goes unfinished, whether there was data or not.
  if (peer->Exists()) peer->DeleteRevision();
  return true;
}

// ---- file types -----------------------------------------------------------------------------

VDB::TMIMERecord CRepository::GetMIMERecord(const std::string& type) {
  const auto lookup = [this](const std::string& name, VDB::TMIMERecord& record) {
    VCM::CCriticalSectionGuard guard(m_lock);
    return m_mimeCache.Lookup(name, record);
  };
  VDB::TMIMERecord record;
  if (lookup(type, record)) return record;
  ReportEvent(Event::E0072, type);
  if (lookup(kGenericFileType, record)) return record;
  ReportEvent(Event::E0072, kGenericFileType);
  // Built once, on first use, also when first uses race: empty texts, Flags "A".
  static const VDB::TMIMERecord kDefault;
  return kDefault;
}

}  // namespace KORVAN::VSM
