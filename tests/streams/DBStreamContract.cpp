/*
 * Holds the contract tests a binary store has to pass to carry database streams, together with a
 * table-backed store that can be put through them. A typical test writes a revision through a
 * write stream, commits, and then reads it back through a read stream or looks at the stored
 * bytes, comparing them with what zlib and SHA-1 give independently. The table-backed store lets
 * its writers share one transaction until Commit, while its readers are made without one, so data
 * has to be committed before a test reads it. The last tests leave the streams out and use the
 * peers directly.
 */
#include "DBStreamContract.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "StreamTestSupport.h"
#include "streams/CDBReadStream.h"
#include "streams/CDBWriteStream.h"
#include "streams/StreamExceptions.h"
#include "vcm/SystemEncoding.h"
#include "vdb/CTablePeer.h"
#include "vdb/CTransaction.h"

namespace KORVAN::VFH::Test {

// GoogleTest reports a parameterised suite that is never instantiated as a failure. This lets a
// program link these tests without supplying a store.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(DBStreamContractTest);

// GoogleTest builds the test's name from this, so the stores' names must be unique and consist of
// letters, digits and underscores.
std::string DBStreamContractName(const ::testing::TestParamInfo<BinaryStoreUnderTest>& info) {
  return info.param.name;
}

// The unavailable callback is optional, and returns null when the back end can be used or the
// reason why not. GTEST_SKIP leaves SetUp at once, so a skipped test has neither a folder nor a
// store.
void DBStreamContractTest::SetUp() {
  if (GetParam().unavailable != nullptr) {
    if (const char* reason = GetParam().unavailable()) GTEST_SKIP() << reason;
  }
  m_folder = std::make_unique<KORVAN::Test::TempDir>();
  m_store = GetParam().open(m_folder->Path());
  ASSERT_NE(m_store, nullptr);
}

void DBStreamContractTest::TearDown() {
  // The store was opened on the folder's path, so it has to let go of its files before the folder
  // goes.
  m_store.reset();
  m_folder.reset();
}

namespace {

// A writer that removes its triple's revision before it stores the first bytes.
class CReplacingWriter : public VDB::CBinWritePeer {
 public:
  // NewWriter reads the table, the transaction and the key while m_writer is being initialised.
  // Members are initialised in the order of their declaration, so m_writer has to stay declared
  // after those three.
  CReplacingWriter(VDB::CTablePeer& table, VDB::CTransaction& transaction, TripleKey key)
      : m_table(table), m_transaction(transaction), m_key(key), m_writer(NewWriter()) {}

  void Write(const void* data, std::uint32_t length) override {
    Clear();
    m_writer->Write(data, length);
  }
  // A revision without bytes can get here without any Write. Clearing here too keeps the rows of
  // an earlier revision from surviving under an empty one.
  void Finish() override {
    Clear();
    m_writer->Finish();
  }
  // This and the three methods below go straight to the inner writer and do not clear anything
  // first, so Exists still reports the old rows until the first Write or Finish.
  bool Exists() override { return m_writer->Exists(); }
  void DeleteRevision() override { m_writer->DeleteRevision(); }
  void DeleteAllRevisions() override { m_writer->DeleteAllRevisions(); }
  void Prepare() override { m_writer->Prepare(); }

 private:
  std::unique_ptr<VDB::CBinWritePeer> NewWriter() {
    return std::unique_ptr<VDB::CBinWritePeer>(
        m_table.CreateBinWritePeer(&m_transaction, m_key.fileId, m_key.streamId, m_key.revision));
  }
  // Removes the old rows once per writer. A second removal, after Write has stored something,
  // would delete the writer's own bytes. The removal goes through a separate writer, which leaves
  // m_writer unused until its first real call, but on the same transaction, so it is committed or
  // rolled back together with the new bytes.
  void Clear() {
    if (m_cleared) return;
    m_cleared = true;
    NewWriter()->DeleteRevision();
  }

  // The table and the transaction are borrowed, not owned, and both have to outlive the writer.
  VDB::CTablePeer& m_table;
  VDB::CTransaction& m_transaction;
  TripleKey m_key;
  std::unique_ptr<VDB::CBinWritePeer> m_writer;
  bool m_cleared = false;
};

}  // namespace

CTablePeerStore::CTablePeerStore(VDB::CDatabase& database, VDB::CTablePeer& table)
    : m_database(database), m_table(table) {}

// Destroying the transaction pointer needs the complete CTransaction type, which is included here.
// A transaction that was not committed goes with the store.
CTablePeerStore::~CTablePeerStore() = default;

std::unique_ptr<VDB::CBinWritePeer> CTablePeerStore::NewWritePeer(std::uint32_t fileId,
                                                                  std::uint32_t streamId,
                                                                  std::uint32_t revision) {
  // The first writer after a commit begins the transaction and later ones join it, so what several
  // writers did takes effect together at the next Commit.
  if (!m_transaction) {
    m_transaction =
        std::make_unique<VDB::CTransaction>(m_database, VDB::CTransaction::kDefaultTimeoutMs);
  }
  return std::make_unique<CReplacingWriter>(m_table, *m_transaction,
                                            TripleKey{fileId, streamId, revision});
}

// Does nothing if no writer was made since the last commit. Otherwise the transaction is destroyed
// after committing, so that the next writer begins a new one; a writer still in use after this
// would refer to a transaction that no longer exists.
void CTablePeerStore::Commit() {
  if (!m_transaction) return;
  m_transaction->Commit();
  m_transaction.reset();
}

// The null transaction keeps the reader apart from the writers' open one. The result may be null,
// which HasRevision takes to mean that the triple has no data.
std::unique_ptr<VDB::CBinReadPeer> CTablePeerStore::NewReadPeer(std::uint32_t fileId,
                                                                std::uint32_t streamId,
                                                                std::uint32_t revision) {
  return std::unique_ptr<VDB::CBinReadPeer>(
      m_table.CreateBinReadPeer(nullptr, fileId, streamId, revision));
}

// Writes the bytes in pieces, commits, and returns the digest the stream computed. 100000 bytes in
// pieces of 777 make 128 full writes and a last one of 544, while an empty string makes no Write
// at all. A piece of 0 would never advance the loop.
VCM::CSHA1Hash::Digest DBStreamContractTest::WriteRevision(TripleKey key, StreamFlags mode,
                                                           const std::string& bytes,
                                                           std::uint32_t piece) {
  CDBWriteStream stream;
  EXPECT_TRUE(stream.Open(Store().NewWritePeer(key.fileId, key.streamId, key.revision), mode));
  stream.SetEncodings(kEncodingUtf8, kEncodingUtf8);
  stream.SetHashOn(true);
  for (std::size_t at = 0; at < bytes.size(); at += piece) {
    const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(piece, bytes.size() - at));
    stream.Write(bytes.data() + at, n);
  }
  // Close has to come before Commit, so that what the stream still holds back reaches the store
  // within the transaction being committed.
  stream.Close();
  Store().Commit();
  return stream.FinishHash();
}

// Raw access keeps the bytes as given, which lets a test plant a cut or damaged zlib stream and
// then open it as a compressed revision.
void DBStreamContractTest::StoreBytes(TripleKey key, const std::string& bytes) {
  WriteRevision(key, StreamFlag::kRawAccess, bytes);
}

// A missing revision is recorded as a test failure and gives an empty string, with the digest left
// untouched. Exceptions from reading pass through to the caller, as the tests using InflateFailure
// need.
std::string DBStreamContractTest::ReadRevision(TripleKey key, StreamFlags mode,
                                               VCM::CSHA1Hash::Digest* digest) {
  CDBReadStream stream;
  if (!stream.Open(Store().NewReadPeer(key.fileId, key.streamId, key.revision), mode)) {
    ADD_FAILURE() << "no data for the revision";
    return {};
  }
  stream.SetEncodings(kEncodingUtf8, kEncodingUtf8);
  stream.SetHashOn(true);
  std::string bytes = TestSupport::ReadAll(stream, 700);
  stream.Close();
  if (digest) *digest = stream.FinishHash();
  return bytes;
}

// A stored revision of no bytes counts as present: it still gets a reader, whereas a triple that
// was never written gets null.
bool DBStreamContractTest::HasRevision(TripleKey key) {
  return Store().NewReadPeer(key.fileId, key.streamId, key.revision) != nullptr;
}

namespace {

using TestSupport::Sha1;

// Shared by many tests, some of which write it several times. They rely on the store replacing
// what the triple held before.
constexpr TripleKey kKey{7, 3, 12};
constexpr StreamFlags kRaw = StreamFlag::kRawAccess;                                   // 0x0040
constexpr StreamFlags kCompressed = StreamFlag::kRawAccess | StreamFlag::kCompressed;  // 0x0042
static_assert(kCompressed == 0x0042);

// The C++ standard fixes the sequence of mt19937, so a seed gives the same bytes on each platform
// and a failure can be repeated. Bytes like these hardly compress.
std::string RandomBytes(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random() & 0xFF);
  return bytes;
}

// Letters drawn from the first `letters` of the alphabet: data that compresses by about
// 8 / log2(letters), in deflate blocks of codes whatever its size.
std::string RandomLetters(std::size_t size, unsigned letters, unsigned seed) {
  std::mt19937 random(seed);
  std::string text(size, '\0');
  // Sixteen letters carry 4 bits each, so 660000 of them take about 330000 bytes of codes. Four
  // letters carry 2 bits each, so 1200000 of them take about 300000. Both lie above the 262144
  // bytes of 256 KiB.
  for (char& c : text) c = static_cast<char>('a' + random() % letters);
  return text;
}

// Text that compresses well, so that its zlib stream spans several deflate blocks of codes.
std::string CompressibleText(std::size_t size) {
  std::string text;
  for (int line = 0; text.size() < size; ++line)
    text += "line " + std::to_string(line) + ": the quick brown fox jumps over the lazy dog\n";
  // The loop ends at or past the wanted size, so the last line is cut to make the length exact.
  text.resize(size);
  return text;
}

// What zlib makes of the stored bytes, independently of the streams.
std::string Uncompress(const std::string& stored, std::size_t expectedSize) {
  // The spare byte keeps the buffer from being empty when nothing is expected, and lets a stream
  // that inflates to one byte too many show up as a longer result.
  std::vector<Bytef> out(expectedSize + 1);
  uLongf length = static_cast<uLongf>(out.size());
  const int result = uncompress(out.data(), &length, reinterpret_cast<const Bytef*>(stored.data()),
                                static_cast<uLong>(stored.size()));
  EXPECT_EQ(result, Z_OK);
  return std::string(reinterpret_cast<const char*>(out.data()), length);
}

// The inflate exception's code and text when reading the revision, or 0 and "" without one.
std::pair<int, std::string> InflateFailure(const std::function<void()>& read) {
  try {
    read();
  } catch (const EInflateException& e) {
    return {e.GetCode(), e.GetMessageText()};
  }
  return {0, ""};
}

TEST_P(DBStreamContractTest, RevisionsReadBackWithTheirBytesAndDigest) {
  const struct {
    StreamFlags mode;
    std::size_t size;
    std::uint32_t piece;
  } cases[] = {
      {kCompressed, 0, 777},
      {kCompressed, 500, 777},
      {kCompressed, 501, 777},
      {kCompressed, 100000, 777},
      {kCompressed, 100000, 100000},
      {kCompressed, 4096, 4096},
      {kRaw, 0, 777},
      {kRaw, 500, 777},
      {kRaw, 501, 777},
      {kRaw, 100000, 777},
      {kRaw, 100000, 100000},
      {kRaw, 4097, 1},
  };
  std::uint32_t revision = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "mode " << c.mode << ", " << c.size << " bytes in pieces of " << c.piece);
    // Each case gets a revision of its own, so none can pass by reading what another one stored.
    // The counter has already moved on when it serves as the seed below: revision 1 gets the bytes
    // of seed 2.
    const TripleKey key{1, 1, revision++};
    const std::string data = RandomBytes(c.size, revision);
    const auto written = WriteRevision(key, c.mode, data, c.piece);
    VCM::CSHA1Hash::Digest read{};
    EXPECT_EQ(ReadRevision(key, c.mode, &read), data);
    EXPECT_EQ(written, Sha1(data));
    EXPECT_EQ(read, Sha1(data));
    const std::string stored = StoredBytes(key);
    if (c.mode & StreamFlag::kCompressed) {
      // zlib's own format at level 3: the header is 78 5E.
      ASSERT_GE(stored.size(), 2u);
      EXPECT_EQ(stored.substr(0, 2), "\x78\x5E");
      EXPECT_EQ(Uncompress(stored, c.size), data);
    } else {
      EXPECT_EQ(stored, data);
    }
  }
}

TEST_P(DBStreamContractTest, EmptyCompressedRevisionIsAnEmptyZlibStreamAndReadsAsNothing) {
  const auto written = WriteRevision(kKey, kCompressed, "");
  const std::string stored = StoredBytes(kKey);
  // The header 78 5E is followed by 03 00, a final block that is empty, and by 00 00 00 01, the
  // Adler-32 checksum of no data. The length is passed because the literal contains zero bytes and
  // would otherwise end at the first of them.
  EXPECT_EQ(stored, std::string("\x78\x5E\x03\x00\x00\x00\x00\x01", 8));
  EXPECT_EQ(stored.size(), StoredZlib::kEmptyStreamSize);
  VCM::CSHA1Hash::Digest read{};
  EXPECT_EQ(ReadRevision(kKey, kCompressed, &read), "");
  // Hashing was on and nothing passed: the digest is the SHA-1 of no data, not zero.
  EXPECT_EQ(written, Sha1(""));
  EXPECT_EQ(read, Sha1(""));
}

// Storing no bytes differs from storing nothing: the revision must exist afterwards, unlike one
// that was aborted.
TEST_P(DBStreamContractTest, EmptyRawRevisionIsStoredAndReadsAsNothing) {
  WriteRevision(kKey, kRaw, "");
  ASSERT_TRUE(HasRevision(kKey));
  EXPECT_EQ(ReadRevision(kKey, kRaw), "");
}

TEST_P(DBStreamContractTest, AbortLeavesNothingForTheRevision) {
  const struct {
    const char* name;
    StreamFlags mode;
    std::size_t size;  // written before the abort; above 4096 some blocks were flushed
    // The earlier revision is not expected to come back: after the abort the triple is empty,
    // whatever it held before.
    bool existedBefore;
  } cases[] = {
      {"nothing written", kRaw, 0, false},
      {"blocks flushed", kRaw, 20000, false},
      {"compressed blocks flushed", kCompressed, 20000, false},
      {"replacing a stored revision", kRaw, 9000, true},
  };
  std::uint32_t revision = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TripleKey key{2, 2, revision++};
    if (c.existedBefore) WriteRevision(key, kRaw, "stored before");
    const std::string data = RandomBytes(c.size, revision);
    CDBWriteStream stream;
    ASSERT_TRUE(stream.Open(Store().NewWritePeer(key.fileId, key.streamId, key.revision), c.mode));
    stream.Write(data.data(), static_cast<std::uint32_t>(data.size()));
    stream.Abort();
    EXPECT_FALSE(stream.IsOpen());
    // In a store with a transaction, readers might miss the flushed blocks merely because they are
    // uncommitted. Committing first shows that Abort really removed them.
    Store().Commit();
    EXPECT_FALSE(HasRevision(key));
  }
}

TEST_P(DBStreamContractTest, CompressedRevisionCutShortRaisesTheInflateException) {
  const struct {
    const char* name;
    std::string data;
  } kinds[] = {{"random", RandomBytes(20000, 5)}, {"text", CompressibleText(20000)}};
  for (const auto& kind : kinds) {
    WriteRevision(kKey, kCompressed, kind.data);
    const std::string whole = StoredBytes(kKey);
    // The longest fixed cut below keeps 513 bytes, so the stream has to be longer than that for
    // each cut to lose something.
    ASSERT_GT(whole.size(), 600u);
    // The cuts fall before and within the header, just after it, on both sides of 512 bytes, in
    // the middle and in the checksum. Without its last 4 bytes the stream lacks the whole
    // Adler-32, and without the last one only its final byte; the missing end has to be reported
    // even though the data before it is complete.
    const std::size_t keeps[] = {
        0, 1, 2, 3, 511, 512, 513, whole.size() / 2, whole.size() - 4, whole.size() - 1};
    for (const std::size_t keep : keeps) {
      SCOPED_TRACE(testing::Message()
                   << kind.name << ", " << keep << " of " << whole.size() << " bytes kept");
      const TripleKey cut{kKey.fileId, kKey.streamId, 100};
      // Keeping 0 bytes still stores a revision, but one that is not valid as compressed data:
      // even an empty compressed revision takes 8 bytes.
      StoreBytes(cut, whole.substr(0, keep));
      const auto [code, text] = InflateFailure([&] { ReadRevision(cut, kCompressed); });
      EXPECT_EQ(code, Z_BUF_ERROR);
      EXPECT_EQ(text, "Invalid inflate return code (-5)");
    }
  }
}

TEST_P(DBStreamContractTest, DamagedCompressedRevisionRaisesTheInflateException) {
  const std::string data = CompressibleText(5000);
  WriteRevision(kKey, kCompressed, data);
  const std::string whole = StoredBytes(kKey);
  // Flips one bit. In the header this turns 78 5E into 68 5E; zlib wants the two bytes, read as
  // one number, to be a multiple of 31, which 30814 is and 26718 is not.
  auto flipped = [&](std::size_t at) {
    std::string bytes = whole;
    bytes[at] = static_cast<char>(bytes[at] ^ 0x10);
    return bytes;
  };
  // The first two cases begin with an intact stream whose checksum is right. They still count as
  // damaged, because a compressed revision has to end where its zlib stream ends.
  const struct {
    const char* name;
    std::string stored;
  } cases[] = {
      {"a byte after the stream", whole + "x"},
      {"a second stream after the stream", whole + whole},
      {"header flipped", flipped(0)},
      {"checksum flipped", flipped(whole.size() - 1)},
      {"not zlib at all", std::string(600, 'z')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TripleKey damaged{kKey.fileId, kKey.streamId, 200};
    StoreBytes(damaged, c.stored);
    const auto [code, text] = InflateFailure([&] { ReadRevision(damaged, kCompressed); });
    EXPECT_EQ(code, Z_DATA_ERROR);
    EXPECT_EQ(text, "Invalid inflate return code (-3)");
  }
}

// A whole read of compressed data gives the bytes Read gives, in one piece, and leaves the
// stream at its end; what it does not take (over 256 KiB stored in stored deflate blocks, or
// needing more than twice that room, raw data, a read with hashing on, data that does not
// inflate) is left to Read, from the first byte, which reports a failure with the code it
// always did.
TEST_P(DBStreamContractTest, WholeReadsGiveWhatReadGivesAndLeaveTheRestToIt) {
  const struct {
    const char* name;
    StreamFlags mode;
    std::string data;
    bool hashing;
    // The expected result of ReadWhole: true if it delivers the data itself, false if it leaves
    // the stream to Read.
    bool whole;
  } cases[] = {
      {"nothing", kCompressed, "", false, true},
      {"random", kCompressed, RandomBytes(100000, 21), false, true},
      // Inflates to far more than twice its stored size: the room grows.
      {"compressible", kCompressed, CompressibleText(400000), false, true},
      // Random bytes are kept in stored blocks.
      {"over 256 KiB in stored blocks", kCompressed, RandomBytes((256 << 10) + 5000, 22), false,
       false},
      // About 330 KiB of codes for 16 letters.
      {"over 256 KiB of codes", kCompressed, RandomLetters(660000, 16, 25), false, true},
      // About 300 KiB of codes that inflate to four times that.
      {"over 256 KiB of codes needing more room", kCompressed, RandomLetters(1200000, 4, 26), false,
       false},
      {"raw", kRaw, RandomBytes(5000, 23), false, false},
      {"hashing on", kCompressed, RandomBytes(5000, 24), true, false},
  };
  std::uint32_t revision = 300;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TripleKey key{kKey.fileId, kKey.streamId, revision++};
    WriteRevision(key, c.mode, c.data);
    CDBReadStream stream;
    ASSERT_TRUE(stream.Open(Store().NewReadPeer(key.fileId, key.streamId, key.revision), c.mode));
    stream.SetHashOn(c.hashing);
    // Makes sure the data really passes the limit the case is named after; otherwise it could go
    // on passing without testing that limit.
    if (std::string_view(c.name).starts_with("over 256 KiB")) {
      EXPECT_GT(StoredBytes(key).size(), 256u << 10);
    }
    Platform::CHeapBuffer text;
    ASSERT_NE(text.Reserve(16), nullptr);
    text.SetLength(3);  // replaced, not added to
    Platform::CHeapBuffer stored;
    ASSERT_NE(stored.Reserve(16), nullptr);
    stored.SetLength(5);  // replaced as well
    ASSERT_EQ(stream.ReadWhole(text, stored), c.whole);
    if (c.whole) {
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(text.GetData()), text.GetLength()),
                c.data);
      // After a successful whole read nothing may be left, so one more Read has to give 0 bytes.
      char more = 0;
      EXPECT_EQ(stream.Read(&more, 1), 0u);
    } else {
      // A refused whole read may have looked at stored bytes already, so this checks that nothing
      // is lost: Read must still deliver the data from its first byte.
      EXPECT_EQ(TestSupport::ReadAll(stream, 999), c.data);
    }
  }

  WriteRevision(kKey, kCompressed, CompressibleText(20000));
  const std::string whole = StoredBytes(kKey);
  std::string flipped = whole;
  flipped.back() = static_cast<char>(flipped.back() ^ 0x10);
  const struct {
    const char* name;
    std::string stored;
    int code;
  } damaged[] = {
      {"cut short", whole.substr(0, whole.size() / 2), Z_BUF_ERROR},
      {"a byte after the stream", whole + "x", Z_DATA_ERROR},
      {"checksum flipped", flipped, Z_DATA_ERROR},
  };
  for (const auto& c : damaged) {
    SCOPED_TRACE(c.name);
    const TripleKey key{kKey.fileId, kKey.streamId, revision++};
    StoreBytes(key, c.stored);
    CDBReadStream stream;
    ASSERT_TRUE(
        stream.Open(Store().NewReadPeer(key.fileId, key.streamId, key.revision), kCompressed));
    Platform::CHeapBuffer text;
    Platform::CHeapBuffer stored;
    // ReadWhole reports damaged data by returning false, not by throwing. The exception with its
    // zlib code comes only from the reads that follow.
    EXPECT_FALSE(stream.ReadWhole(text, stored));
    EXPECT_EQ(InflateFailure([&] { TestSupport::ReadAll(stream, 999); }).first, c.code);
  }
}

TEST_P(DBStreamContractTest, RewindStartsAgainAtTheFirstByte) {
  for (const StreamFlags mode : {kRaw, kCompressed}) {
    SCOPED_TRACE(testing::Message() << "mode " << mode);
    const std::string data = CompressibleText(30000);
    WriteRevision(kKey, mode, data);
    CDBReadStream stream;
    ASSERT_TRUE(stream.Open(Store().NewReadPeer(kKey.fileId, kKey.streamId, kKey.revision), mode));
    stream.SetHashOn(true);
    std::string first(1300, '\0');
    // Stopping after 1300 of 30000 bytes leaves the position, the hash and, in compressed mode,
    // the inflater in mid-stream, so Rewind has real state to reset.
    ASSERT_EQ(stream.Read(first.data(), 1300), 1300u);
    stream.Rewind();
    EXPECT_EQ(TestSupport::ReadAll(stream, 999), data);
    stream.Close();
    // The hash restarted with the pass.
    EXPECT_EQ(stream.FinishHash(), Sha1(data));
  }
}

TEST_P(DBStreamContractTest, ChunksAreTheStoredBytesAndNeverCompressedPieces) {
  const std::string data = RandomBytes(70000, 9);
  WriteRevision(kKey, kRaw, data);
  CDBReadStream raw;
  ASSERT_TRUE(raw.Open(Store().NewReadPeer(kKey.fileId, kKey.streamId, kKey.revision), kRaw));
  // Bytes handed out as chunks do not pass through Read, yet they have to enter the hash as well,
  // which the digest below checks.
  raw.SetHashOn(true);
  std::string chunks;
  const std::uint8_t* piece = nullptr;
  std::uint32_t length = 0;
  while (raw.GetChunk(piece, length)) chunks.append(reinterpret_cast<const char*>(piece), length);
  raw.Close();
  // A back end without chunk access hands out nothing; one with it hands out everything.
  if (!chunks.empty()) {
    EXPECT_EQ(chunks, data);
    EXPECT_EQ(raw.FinishHash(), Sha1(data));
  }

  WriteRevision(kKey, kCompressed, data);
  CDBReadStream compressed;
  ASSERT_TRUE(
      compressed.Open(Store().NewReadPeer(kKey.fileId, kKey.streamId, kKey.revision), kCompressed));
  // Chunks of a compressed revision would be deflate data, not the revision's own bytes, so none
  // are given. The refusal must not use up anything either, as the full read after it shows.
  EXPECT_FALSE(compressed.GetChunk(piece, length));
  EXPECT_EQ(TestSupport::ReadAll(compressed), data);
}

TEST_P(DBStreamContractTest, TextIsStoredInItsFormAndReadBackProcessed) {
  using TestSupport::Utf16;
  // Text, CR LF line ends, no byte-order mark; compressed or not.
  constexpr StreamFlags kTextCRLF =
      StreamFlag::kTextMode | StreamFlag::kCRLFLineEnds | StreamFlag::kNoByteOrderMark;
  std::string accents;
  std::u16string accentsUtf16;
  for (int i = 0; i < 700; ++i) {
    accents += "\xC3\xA9";  // é: two bytes, so characters straddle the 512-byte reads
    accentsUtf16 += u'\u00E9';
  }
  const struct {
    const char* name;
    StreamFlags mode;
    std::string written;
    // Left empty for the compressed cases, whose stored form is a zlib stream; the comparison
    // below is then skipped.
    std::string stored;
    int readTarget;
    std::string read;
  } cases[] = {
      {"lines", kTextCRLF, "a\nb\n", "a\r\nb\r\n", kEncodingUtf8, "a\nb\n"},
      {"lines compressed", kTextCRLF | StreamFlag::kCompressed, "a\nb\n", "", kEncodingUtf8,
       "a\nb\n"},
      {"to UTF-16", kTextCRLF, "x\ny", "x\r\ny", kEncodingUtf16LE, Utf16(u"x\ny")},
      {"characters across reads", kTextCRLF, accents, accents, kEncodingUtf16LE,
       Utf16(accentsUtf16)},
      {"characters across reads compressed", kTextCRLF | StreamFlag::kCompressed, accents, "",
       kEncodingUtf16LE, Utf16(accentsUtf16)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteRevision(kKey, c.mode, c.written);
    if (!c.stored.empty()) {
      EXPECT_EQ(StoredBytes(kKey), c.stored);
    }
    CDBReadStream stream;
    ASSERT_TRUE(
        stream.Open(Store().NewReadPeer(kKey.fileId, kKey.streamId, kKey.revision), c.mode));
    // The data is stored as UTF-8 in each case and only the target changes. For UTF-16 the
    // expected string holds the raw bytes of the converted text, with line ends back to a single
    // LF.
    stream.SetEncodings(kEncodingUtf8, c.readTarget);
    EXPECT_EQ(TestSupport::ReadAll(stream, 64), c.read);
  }
}

// ---- the peers' own contract ----

TEST_P(DBStreamContractTest, TriplesKeepTheirOwnDataAndDeleteAllKeepsOtherFilesAndStreams) {
  // The second, third and fourth keys differ from the first in one part each: revision, stream,
  // file. A store that ignored any part of the triple would give back the wrong text.
  const TripleKey keys[] = {{1, 1, 1}, {1, 1, 2}, {1, 2, 1}, {2, 1, 1}, {1, 1, 3}};
  for (const TripleKey& key : keys)
    WriteRevision(key, kRaw,
                  "file " + std::to_string(key.fileId) + " stream " + std::to_string(key.streamId) +
                      " revision " + std::to_string(key.revision));
  for (const TripleKey& key : keys)
    EXPECT_EQ(ReadRevision(key, kRaw), "file " + std::to_string(key.fileId) + " stream " +
                                           std::to_string(key.streamId) + " revision " +
                                           std::to_string(key.revision));
  EXPECT_FALSE(HasRevision({1, 1, 4}));

  // Exists and DeleteRevision on writers made for the triple concerned.
  EXPECT_TRUE(Store().NewWritePeer(1, 1, 3)->Exists());
  EXPECT_FALSE(Store().NewWritePeer(1, 1, 4)->Exists());
  Store().NewWritePeer(1, 1, 3)->DeleteRevision();
  Store().NewWritePeer(9, 9, 9)->DeleteRevision();  // no data: nothing changes
  // Readers work outside the writers' transaction, so the deletion has to be committed before
  // HasRevision can see it. The writers above were temporaries and are already gone at this point.
  Store().Commit();
  EXPECT_FALSE(HasRevision({1, 1, 3}));

  // Only the writer's file id and stream id count.
  Store().NewWritePeer(1, 1, 77)->DeleteAllRevisions();
  Store().Commit();
  EXPECT_FALSE(HasRevision({1, 1, 1}));
  EXPECT_FALSE(HasRevision({1, 1, 2}));
  // These two share only the file id or only the stream id with the deleting writer, so they show
  // that both have to match.
  EXPECT_TRUE(HasRevision({1, 2, 1}));
  EXPECT_TRUE(HasRevision({2, 1, 1}));
}

TEST_P(DBStreamContractTest, ReaderDeliversEveryByteOnceAndRewinds) {
  const std::string data = RandomBytes(1501, 3);
  StoreBytes(kKey, data);
  for (const std::uint32_t maximum : {1u, 499u, 500u, 512u, 4096u}) {
    SCOPED_TRACE(testing::Message() << "maximum " << maximum);
    auto reader = Store().NewReadPeer(kKey.fileId, kKey.streamId, kKey.revision);
    ASSERT_NE(reader, nullptr);
    std::string got;
    std::string buffer(maximum, '\0');
    bool rewound = false;
    // The bound stops a reader that never reports its end. The slowest case, one byte at a time,
    // takes 700 calls up to the rewind, 1501 after it and one that returns 0, which is 2202 in
    // total.
    for (int calls = 0; calls < 5000; ++calls) {
      const std::uint32_t n = reader->Read(buffer.data(), maximum);
      ASSERT_LE(n, maximum);
      if (n == 0) break;
      got.append(buffer.data(), n);
      // How much was read by then depends on the maximum: full reads of 499 bytes reach 998 before
      // the rewind, while a single read of up to 4096 may already have taken all 1501.
      if (!rewound && got.size() >= 700) {
        // Rewind after a partial read gives the data again from byte 0.
        reader->Rewind();
        rewound = true;
        got.clear();
      }
    }
    EXPECT_TRUE(rewound);
    EXPECT_EQ(got, data);
    // The end is lasting: another Read after the one that returned 0 must return 0 again.
    EXPECT_EQ(reader->Read(buffer.data(), maximum), 0u);
  }
}

}  // namespace
}  // namespace KORVAN::VFH::Test
