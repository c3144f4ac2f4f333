#pragma once
// The file and folder tables of a repository database: the version tree.
//
//   "file", "folder"          one row per file and per folder, with the head revision it has in
//                             each stream: Streams and HeadRevisions are parallel arrays, position
//                             i pairing a stream id with the head revision in that stream
//   "filerev", "folder_rev"   one row per file revision and per folder revision
//   "file_permissions",       access lists per stream: AccessUsers and AccessPermissions are
//   "folder_permissions"      parallel arrays (user or group id, its permission word); the server
//                             database holds a "folder_permissions" table too
//   "RevisionLCS"             cache of the line-comparison blocks between a file revision and its
//                             predecessor, for annotation
//
// Each record class holds one member per field, in field order; the numbers of the fields are
// the record's Field enumerators, the numbers of the ordinary indexes the table's Index ones.

#include <cstdint>
#include <string>

#include "vcm/TIntegration.h"
#include "vcm/TLCSBlock.h"
#include "vdb/CTable.h"
#include "vdb/TRecordBase.h"
#include "vdb/tables/RecordCatalogue.h"

namespace KORVAN::VDB {

struct TStreamRecord;

// ---- file ------------------------------------------------------------------------------------

struct TFileRecord : TRecord<TFileRecord> {
  enum Field : std::int32_t {
    kID,
    kParentID,
    kStreams,
    kHeadRevisions,
    kProps,
    kFieldCount,
  };

  std::uint32_t ID = 0;
  std::uint32_t ParentID = 0;  // the folder holding the file
  CArray<std::uint32_t> Streams;
  CArray<std::uint32_t> HeadRevisions;
  VCM::CPropertyList Props;

  // The revision of the file that a stream sees: its own entry in Streams if it has one, else
  // the entry of the first of the stream's BaseStreams (in stored order) that has one. Answers
  // the entry's position and sets the stream id and revision of it; answers -1 and leaves both
  // as they were when no stream on the path holds the file. A position with no HeadRevisions
  // entry throws EArrayIndexOutOfRange.
  std::int32_t FindStreamHead(const TStreamRecord& stream, std::uint32_t& streamID,
                              std::uint32_t& revision) const;
  // True when the stream id is not in Streams.
  bool IsAbsentFromStream(std::uint32_t streamID) const;

  using TRecordBase::GetFieldAddress;
  void* GetFieldAddress(std::int32_t field) override;
};

class CFileTable : public CTable {
 public:
  enum Index : std::int32_t {
    kIndexID,
    kIndexParentID,  // ParentID, ID; a file with ParentID 0 stays out of it
    kIndexCount,
  };

  using CTable::CTable;
  const TTableDescriptor& GetDescriptor() const override;
  const TFieldEntry* GetFields() const override;
  const TIndexEntry* GetIndexes() const override;
};

// ---- filerev ---------------------------------------------------------------------------------

struct TFileRevRecord : TRecord<TFileRevRecord> {
  enum Field : std::int32_t {
    kID,
    kStreamID,
    kRevision,
    kChangeRef,
    kChangeItem,
    kOptions,
    kTimestamp,
    kRevHash,
    kProps,
    kMIMEType,
    kIntegrations,
    kFieldCount,
  };

  std::uint32_t ID = 0;  // file id
  std::uint32_t StreamID = 0;
  std::uint32_t Revision = 0;
  std::uint32_t ChangeRef = 0;   // RefNo of the change that made the revision
  std::uint32_t ChangeItem = 0;  // item number within that change
  // Bit 0x10: the revision is a copy of another; its first integration entry names the file,
  // stream and revision whose content it has, and readers follow such entries to a revision
  // without the bit. Bits 0x80 and 0x100 select how the revision store reads the data.
  std::uint32_t Options = 0;
  wxDateTime Timestamp;
  VCM::CSHA1Hash::Digest RevHash{};  // SHA-1 of the content
  VCM::CPropertyList Props;
  std::string MIMEType;  // the Type of a "MIME" row
  CArray<VCM::TIntegration> Integrations;

  using TRecordBase::GetFieldAddress;
  void* GetFieldAddress(std::int32_t field) override;
};

// The integration entry that names a file revision: its stream, its file and, as the base, its
// revision number, with no further revisions and value 0.
VCM::TIntegration MakeIntegration(const TFileRevRecord& revision);

// The integration value recorded for a file revision: the value of the list's entry for the
// revision's stream and file when it is not 0; otherwise, with another list, the largest value
// of that list's entries whose stream and file the list also holds; else 0.
std::uint32_t FindIntegrationValue(const CArray<VCM::TIntegration>& list,
                                   const TFileRevRecord& revision,
                                   const CArray<VCM::TIntegration>* other);

class CFileRevTable : public CTable {
 public:
  enum Index : std::int32_t {
    kIndexFileStreamRevision,
    kIndexCount,  // ordinary indexes; the stored procedures follow
  };
  // Every revision with the copy bit (no parameters).
  static constexpr std::int32_t kProcedureCopyRevisions = 1;
  // The revisions of a file (ID) in streams other than StreamID that carry integrations.
  static constexpr std::int32_t kProcedureStreamFileIntegrations = 2;
  // Deletes a stream's revisions and its revision data, then yields the (empty) set of them.
  static constexpr std::int32_t kProcedureDeleteStreamRevisions = 3;

  using CTable::CTable;
  const TTableDescriptor& GetDescriptor() const override;
  const TFieldEntry* GetFields() const override;
  const TIndexEntry* GetIndexes() const override;
};

// ---- folder ----------------------------------------------------------------------------------

struct TFolderRecord : TRecord<TFolderRecord> {
  enum Field : std::int32_t {
    kID,
    kParentID,
    kStreams,
    kHeadRevisions,
    kProps,
    kFieldCount,
  };

  std::uint32_t ID = 0;
  std::uint32_t ParentID = 0;  // the parent folder
  CArray<std::uint32_t> Streams;
  CArray<std::uint32_t> HeadRevisions;
  VCM::CPropertyList Props;

  // The revision of the folder that a stream sees, found as TFileRecord::FindStreamHead finds
  // a file's.
  std::int32_t FindStreamHead(const TStreamRecord& stream, std::uint32_t& streamID,
                              std::uint32_t& revision) const;

  using TRecordBase::GetFieldAddress;
  void* GetFieldAddress(std::int32_t field) override;
};

class CFolderTable : public CTable {
 public:
  enum Index : std::int32_t {
    kIndexID,
    kIndexParentID,  // ParentID, ID
    kIndexCount,
  };

  using CTable::CTable;
  const TTableDescriptor& GetDescriptor() const override;
  const TFieldEntry* GetFields() const override;
  const TIndexEntry* GetIndexes() const override;
};

// ---- folder_rev ------------------------------------------------------------------------------

struct TFolderRevRecord : TRecord<TFolderRevRecord> {
  enum Field : std::int32_t {
    kID,
    kStream,
    kRevision,
    kChangeRef,
    kChangeItem,
    kSubFolders,
    kFiles,
    kDeletedSubFolders,
    kDeletedFiles,
    kProps,
    kFieldCount,
  };

  std::uint32_t ID = 0;  // folder id
  std::uint32_t Stream = 0;
  std::uint32_t Revision = 0;
  std::uint32_t ChangeRef = 0;
  std::uint32_t ChangeItem = 0;
  VCM::CDirectoryData SubFolders;
  VCM::CDirectoryData Files;
  VCM::CDirectoryData DeletedSubFolders;
  VCM::CDirectoryData DeletedFiles;
  VCM::CPropertyList Props;

  TFolderRevRecord() = default;
  // The ordinary copies carry the five ids and the four listings but not the property list: a
  // copy starts with an empty one and assignment keeps the target's. The folder-tree code that
  // copies revisions relies on this. Anything that copies a record to store it again (the record
  // cache, write-back paths) must use CloneRecordComplete / CopyRecordFields, which keep Props.
  TFolderRevRecord(const TFolderRevRecord& other);
  TFolderRevRecord& operator=(const TFolderRevRecord& other);
  ~TFolderRevRecord() override = default;

  using TRecordBase::GetFieldAddress;
  void* GetFieldAddress(std::int32_t field) override;
};

class CFolderRevTable : public CTable {
 public:
  enum Index : std::int32_t {
    kIndexFolderStreamRevision,
    kIndexCount,
  };

  using CTable::CTable;
  const TTableDescriptor& GetDescriptor() const override;
  const TFieldEntry* GetFields() const override;
  const TIndexEntry* GetIndexes() const override;
};

// ---- file_permissions, folder_permissions ----------------------------------------------------

struct TFilePermissionsRecord : TRecord<TFilePermissionsRecord> {
  enum Field : std::int32_t {
    kStreamID,
    kFileID,
    kAccessUsers,
    kAccessPermissions,
    kFieldCount,
  };

  std::uint32_t StreamID = 0;
  std::uint32_t FileID = 0;
  CArray<std::uint32_t> AccessUsers;
  CArray<std::uint32_t> AccessPermissions;

  using TRecordBase::GetFieldAddress;
  void* GetFieldAddress(std::int32_t field) override;
};

class CFilePermissionsTable : public CTable {
 public:
  enum Index : std::int32_t {
    kIndexStreamFile,
    kIndexCount,
  };

  using CTable::CTable;
  const TTableDescriptor& GetDescriptor() const override;
  const TFieldEntry* GetFields() const override;
  const TIndexEntry* GetIndexes() const override;
};

struct TFolderPermissionsRecord : TRecord<TFolderPermissionsRecord> {
  enum Field : std::int32_t {
    kStreamID,
    kFolderID,
    kAccessUsers,
    kAccessPermissions,
    kFieldCount,
  };

  std::uint32_t StreamID = 0;
  std::uint32_t FolderID = 0;
  CArray<std::uint32_t> AccessUsers;
  CArray<std::uint32_t> AccessPermissions;

  using TRecordBase::GetFieldAddress;
  void* GetFieldAddress(std::int32_t field) override;
};

class CFolderPermissionsTable : public CTable {
 public:
  enum Index : std::int32_t {
    kIndexStreamFolder,
    kIndexCount,
  };

  using CTable::CTable;
  const TTableDescriptor& GetDescriptor() const override;
  const TFieldEntry* GetFields() const override;
  const TIndexEntry* GetIndexes() const override;
};

// ---- RevisionLCS -----------------------------------------------------------------------------

// The blocks of one comparison are kept as three parallel arrays: block i is
// {StartLines1[i], StartLines2[i], LinesCounts[i]}.
struct TAnnotateLCSRecord : TRecord<TAnnotateLCSRecord> {
  enum Field : std::int32_t {
    kFileID,
    kStreamID,
    kRevision,
    kIgnoreWhitespace,
    kIgnoreCase,
    kChangeRef,
    kStartLines1,
    kStartLines2,
    kLinesCounts,
    kProps,
    kFieldCount,
  };

  std::uint32_t FileID = 0;
  std::uint32_t StreamID = 0;
  std::uint32_t Revision = 0;  // compared with its predecessor
  std::uint8_t IgnoreWhitespace = 0;
  std::uint8_t IgnoreCase = 0;
  std::uint32_t ChangeRef = 0;
  CArray<std::uint32_t> StartLines1;
  CArray<std::uint32_t> StartLines2;
  CArray<std::uint32_t> LinesCounts;
  VCM::CPropertyList Props;

  // Empties `blocks`, then appends one block per entry of StartLines1. Throws
  // EArrayIndexOutOfRange when StartLines2 or LinesCounts is shorter; the blocks appended
  // before that stay.
  void GetBlocks(CArray<VCM::TLCSBlock>& blocks) const;
  // Replaces the three arrays by the blocks' values, in list order.
  void SetBlocks(const CArray<VCM::TLCSBlock>& blocks);

  using TRecordBase::GetFieldAddress;
  void* GetFieldAddress(std::int32_t field) override;
};

class CAnnotateLCSTable : public CTable {
 public:
  enum Index : std::int32_t {
    kIndexRevisionOptions,  // FileID, StreamID, Revision, IgnoreWhitespace, IgnoreCase
    kIndexCount,
  };

  using CTable::CTable;
  const TTableDescriptor& GetDescriptor() const override;
  const TFieldEntry* GetFields() const override;
  const TIndexEntry* GetIndexes() const override;
};

}  // namespace KORVAN::VDB
