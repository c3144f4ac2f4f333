#pragma once
// Writes revision chains into an open repository the way the submit code leaves them: stream
// and file records, file revision records with the SHA-1 of each text, the newest revision as a
// full text and each older one as the reverse delta from the next newer text. All writes go
// through the repository's own write streams, in one transaction that Commit ends.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/DeltaCodec.h"
#include "repository/CRepository.h"
#include "streams/CWriteStream.h"
#include "vcm/Assert.h"
#include "vcm/CSHA1Hash.h"
#include "vdb/CIterator.h"
#include "vdb/CTransaction.h"

namespace KORVAN::VSM::Test {

using Bytes = std::vector<std::uint8_t>;

inline VCM::CSHA1Hash::Digest Sha1(const Bytes& bytes) {
  VCM::CSHA1Hash hash;
  hash.Reset();
  hash.Update(bytes.data(), bytes.size());
  return hash.Finish();
}

// The delta that turns `reference` into `target` (a reverse delta when the reference is the
// newer text).
inline Bytes MakeDelta(const Bytes& reference, const Bytes& target) {
  std::uint8_t* delta = nullptr;
  std::size_t length = 0;
  VCM_ASSERT(Platform::zd_compress1(reference.data(), reference.size(), target.data(),
                                    target.size(), &delta, &length) == Platform::kDeltaOk);
  Bytes bytes(delta, delta + length);
  Platform::zd_free(delta);
  return bytes;
}

class CRevisionChainBuilder {
 public:
  // Options bits of file revision records.
  static constexpr std::uint32_t kFullText = 0x02;
  static constexpr std::uint32_t kIntegration = 0x10;
  static constexpr std::uint32_t kUncompressed = 0x80;

  explicit CRevisionChainBuilder(CRepository& repository)
      : m_repository(repository),
        m_transaction(*repository.GetDatabase(), VDB::CTransaction::kDefaultTimeoutMs) {}

  VDB::CTransaction& Transaction() { return m_transaction; }
  void Commit() { m_transaction.Commit(); }

  // A stream; the table gives it the next free id (1, 2, ... in a new repository).
  VDB::TStreamRecord AddStream(const std::string& name, std::vector<std::uint32_t> bases = {}) {
    VDB::TStreamRecord stream;
    stream.Name = name;
    for (std::uint32_t base : bases) stream.BaseStreams.Add(base);
    VDB::CIterator(m_repository.GetStreamTable(), 0, &m_transaction).Add(stream);
    return stream;
  }

  // A file with its head revision in each of the given streams; the table gives it the next
  // free id.
  VDB::TFileRecord AddFile(const std::vector<std::pair<std::uint32_t, std::uint32_t>>& heads) {
    VDB::TFileRecord file;
    for (const auto& [stream, revision] : heads) {
      file.Streams.Add(stream);
      file.HeadRevisions.Add(revision);
    }
    VDB::CIterator(m_repository.GetFileTable(), 0, &m_transaction).Add(file);
    return file;
  }

  // A revision record; with kFullText its text is stored in "revision", otherwise (and
  // without kIntegration) `data` is stored in "revdelta". The hash is the given text's.
  VDB::TFileRevRecord AddRevision(std::uint32_t file, std::uint32_t stream,
                                  std::uint32_t revision, std::uint32_t options,
                                  const VCM::CSHA1Hash::Digest& hash, const Bytes& data,
                                  const std::string& type = "text/plain") {
    VDB::TFileRevRecord record;
    record.ID = file;
    record.StreamID = stream;
    record.Revision = revision;
    record.Options = options;
    record.RevHash = hash;
    record.MIMEType = type;
    VDB::CIterator(m_repository.GetFileRevTable(), 0, &m_transaction).Add(record);
    if ((options & kIntegration) == 0) {
      const bool delta = (options & kFullText) == 0;
      auto out = m_repository.CreateRevisionWriteStream(&m_transaction, record, delta, false);
      VCM_ASSERT(out != nullptr);
      out->Write(data.data(), static_cast<std::uint32_t>(data.size()));
      out->Close();
    }
    return record;
  }

  // Revisions 1..n of a file in a stream with texts[0..n-1]: the newest and those listed in
  // `fullTexts` stored whole, every other one as the reverse delta from the next newer text.
  void AddChain(std::uint32_t file, std::uint32_t stream, const std::vector<Bytes>& texts,
                const std::vector<std::uint32_t>& fullTexts = {}, std::uint32_t extraOptions = 0,
                const std::string& type = "text/plain") {
    const auto n = static_cast<std::uint32_t>(texts.size());
    for (std::uint32_t r = 1; r <= n; ++r) {
      const Bytes& text = texts[r - 1];
      bool whole = r == n;
      for (std::uint32_t f : fullTexts) whole = whole || f == r;
      if (whole) {
        AddRevision(file, stream, r, kFullText | extraOptions, Sha1(text), text, type);
      } else {
        AddRevision(file, stream, r, extraOptions, Sha1(text), MakeDelta(texts[r], text),
                    type);
      }
    }
  }

 private:
  CRepository& m_repository;
  VDB::CTransaction m_transaction;
};

}  // namespace KORVAN::VSM::Test
