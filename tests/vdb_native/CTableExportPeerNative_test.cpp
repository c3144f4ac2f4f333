// The native export peer's revision walk and the import peer's revision tables, through the
// database streams: a revision whose stream does not open is reported without a stream and the
// walk goes on; an import into a revision table replaces its revisions.

#include "vdb_native/CTableExportPeerNative.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "streams/CDBReadStream.h"
#include "streams/CDBWriteStream.h"
#include "streams/StreamFlags.h"
#include "support/TempDir.h"
#include "vdb/CBinReadPeer.h"
#include "vdb/CBinaryTable.h"
#include "vdb/CTablePeer.h"
#include "vdb/CTableImportPeer.h"
#include "vdb/CTransaction.h"
#include "vdb/RevisionStreamFactory.h"
#include "vdb_native/CBinReadPeerNative.h"
#include "vdb_native/CDatabaseNative.h"

namespace KORVAN::VDB {
namespace {

// Raw database streams, refusing to open a read stream over data of one length.
class CRefusingStreams : public IRevisionStreamFactory {
 public:
  // The default is a sentinel: none of the short texts stored here has that length, so nothing is
  // refused until a test sets a real one.
  std::uint32_t refusedLength = 0xFFFFFFFF;

  VFH::CReadStream* OpenReadStream(CBinReadPeer* reader) override {
    // The length is compared before a stream exists, and the cast requires that the reader comes
    // from a native database.
    if (static_cast<CBinReadPeerNative*>(reader)->GetLength() == refusedLength) {
      // The factory owns the reader from the call on, so a refusal has to free it; on the path
      // below the unique_ptr handed to Open takes over that duty.
      delete reader;
      return nullptr;
    }
    auto stream = std::make_unique<VFH::CDBReadStream>();
    if (!stream->Open(std::unique_ptr<CBinReadPeer>(reader), VFH::StreamFlag::kRawAccess)) {
      return nullptr;
    }
    return stream.release();
  }
  // Raw access here matches the read side, so the stored length equals the text length, which
  // refusedLength relies on.
  VFH::CWriteStream* OpenWriteStream(CBinWritePeer* writer) override {
    auto stream = std::make_unique<VFH::CDBWriteStream>();
    if (!stream->Open(std::unique_ptr<CBinWritePeer>(writer), VFH::StreamFlag::kRawAccess)) {
      return nullptr;
    }
    return stream.release();
  }
};

// One revision to store; the stream id is not a field because Store passes 1 for each.
struct TStored {
  std::uint32_t fileId;
  std::uint32_t revision;
  std::string bytes;
};

class CTableExportPeerNativeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The installed factory stays installed: one object for the whole test binary.
    static CRefusingStreams streams;
    // The static object outlives each test, so a length refused by an earlier test has to be
    // cleared here.
    streams.refusedLength = 0xFFFFFFFF;
    InstallRevisionStreamFactory(streams);
    m_streams = &streams;
    m_database = CDatabase::CreateFromConnectionString(
        "type=native;create=1;logtableops=1;path=" + QuoteConnectionValue((m_dir / "db").string()));
    ASSERT_NE(m_database, nullptr);
  }

  void Store(const std::vector<TStored>& revisions) {
    CBinaryTable table(*m_database);
    CTransaction transaction(*m_database, CTransaction::kDefaultTimeoutMs);
    ASSERT_TRUE(table.Open("revision", &transaction));
    for (const TStored& stored : revisions) {
      const std::unique_ptr<VFH::CWriteStream> stream(m_streams->OpenWriteStream(
          table.GetPeer()->CreateBinWritePeer(&transaction, stored.fileId, 1, stored.revision)));
      ASSERT_NE(stream, nullptr);
      stream->Write(stored.bytes.data(), static_cast<std::uint32_t>(stored.bytes.size()));
      // Each stream is closed and destroyed within its own pass, before the commit that ends the
      // transaction it writes under.
      stream->Close();
    }
    transaction.Commit();
  }

  // Every revision of "revision" the export peer gives, "<file>/<revision>:<bytes>", or
  // "<file>/<revision>:none" for one without a stream.
  std::vector<std::string> Export() {
    void* state = nullptr;
    std::string name;
    bool revisionTable = false;
    CTableExportPeer* peer = nullptr;
    CArray<TSchemaField> fields;
    CArray<TSchemaIndex> indexes;
    std::vector<std::string> rows;
    while (m_database->GetNextExportTable(state, name, revisionTable, peer, fields, indexes)) {
      // Ownership is taken before the name check so that the peers of skipped tables are freed
      // too.
      const std::unique_ptr<CTableExportPeer> owned(peer);
      if (name != "revision") continue;
      // Export returns a value, so the ASSERT macros, which return void, cannot be used in it.
      EXPECT_TRUE(revisionTable);
      std::uint32_t fileId = 0;
      std::uint32_t streamId = 0;
      std::uint32_t revision = 0;
      VFH::CReadStream* opened = nullptr;
      // The returned flag alone ends the walk; a null stream is a valid result and becomes a
      // "none" row.
      for (bool more = owned->GetFirstRevision(fileId, streamId, revision, opened); more;
           more = owned->GetNextRevision(fileId, streamId, revision, opened)) {
        const std::unique_ptr<VFH::CReadStream> stream(opened);
        std::string row = std::to_string(fileId) + "/" + std::to_string(revision) + ":";
        if (stream == nullptr) {
          row += "none";
        } else {
          char chunk[100];
          while (const std::uint32_t n = stream->ReadRaw(chunk, sizeof chunk)) row.append(chunk, n);
        }
        rows.push_back(row);
      }
    }
    return rows;
  }

  // Declared before the database, so it is destroyed after it and the directory outlasts the open
  // database.
  KORVAN::Test::TempDir m_dir;
  CRefusingStreams* m_streams = nullptr;
  std::unique_ptr<CDatabase> m_database;
};

TEST_F(CTableExportPeerNativeTest, ARevisionThatCannotBeOpenedIsReportedAndTheWalkGoesOn) {
  Store({{3, 1, "first"}, {3, 2, "second!"}, {5, 1, "third"}});
  EXPECT_EQ(Export(),
            (std::vector<std::string>{"3/1:first", "3/2:second!", "5/1:third"}));
  // Only this text has 7 bytes; "first" and "third" have 5, so 3/2 alone loses its stream while
  // 5/1 after it must still appear.
  m_streams->refusedLength = 7;  // "second!"
  EXPECT_EQ(Export(), (std::vector<std::string>{"3/1:first", "3/2:none", "5/1:third"}));
}

TEST_F(CTableExportPeerNativeTest, AnImportReplacesTheRevisionsOfItsTable) {
  Store({{3, 1, "old one"}, {4, 1, "old two"}});
  CTransaction transaction(*m_database, CTransaction::kDefaultTimeoutMs);
  // The arguments mark a revision table with empty field and index lists and no auto-increment
  // value.
  const std::unique_ptr<CTableImportPeer> peer(
      m_database->CreateImportPeer(&transaction, "revision", true, {}, {}, false, 0));
  // File 4 gets revision 2 where the table held revision 1, so a leftover 4/1 would show that old
  // rows were merely added to.
  const std::unique_ptr<VFH::CWriteStream> stream(peer->CreateRevisionStream(4, 1, 2));
  ASSERT_NE(stream, nullptr);
  stream->Write("new", 3);
  stream->Close();
  peer->WriteSchema();
  transaction.Commit();
  // Both old revisions must be gone, including 3/1, whose file the import never mentions.
  EXPECT_EQ(Export(), (std::vector<std::string>{"4/2:new"}));
}

}  // namespace
}  // namespace KORVAN::VDB
