#pragma once
// The stream tables of a repository database: "stream" (streams and stream folders, the stream
// tree), the "streamview" view, "streamxref" (project items to streams) and "streamcomponents"
// (shared folders), with the rules for stream names.
//
// Each table class answers its constant lists (StreamTables.cpp); its Field and Index enums name
// the field numbers and the ordinary index numbers. Each record class holds one member per field,
// in field order. The group's catalogue entries: GetStreamTableCatalogue (RecordCatalogue.h).

#include <cstdint>
#include <string>
#include <string_view>

#include "vdb/CTable.h"
#include "vdb/TRecordBase.h"

namespace KORVAN::VDB {

// "stream". Stored with an auto-increment ID.
class CStreamTable : public CTable {
 public:
  static constexpr const char* kName = "stream";
  enum Field : std::int32_t {
    kFieldID,
    kFieldParentID,
    kFieldRootFolderID,
    kFieldBaseChangeRefNo,
    kFieldLastChangeRefNo,
    kFieldLastParentRefNo,
    kFieldName,
    kFieldDescription,
    kFieldBaseStreams,
    kFieldChildStreams,
    kFieldProps,
    kFieldIsFolder,
    kFieldCount,
  };
  enum Index : std::int32_t {
    kIndexID,
    kIndexParentIDName,
    kIndexCount,
    // The stored procedure yielding the streams pending deletion (SQL back ends only).
    kProcedureFindPendingDeletion = kIndexCount,
  };

  using CTable::CTable;
  const TTableDescriptor& GetDescriptor() const override;
  const TFieldEntry* GetFields() const override;
  const TIndexEntry* GetIndexes() const override;
};

// The members of fields 0 to 11 of "stream", in field order; the stream record and the stream
// view's record both start with them.
struct TStreamColumns {
  std::uint32_t ID = 0;
  std::uint32_t ParentID = 0;
  std::uint32_t RootFolderID = 0;
  std::uint32_t BaseChangeRefNo = 0;
  std::uint32_t LastChangeRefNo = 0;
  std::uint32_t LastParentRefNo = 0;
  std::string Name;
  std::string Description;
  CArray<std::uint32_t> BaseStreams;  // ancestor ids, nearest first
  CArray<std::uint32_t> ChildStreams;
  VCM::CPropertyList Props;
  std::uint8_t IsFolder = 0;  // 1 for a stream folder
};

// A stream or a stream folder (IsFolder 1). Name is unique among the children of one parent.
//
// Props:
//   2  u32  the stream's own change counter, the number the change-reference directive "t"
//           inserts; 1 when absent
//   3  u32  change number at which the stream was created; BaseChangeRefNo when absent
//   4  u32  id of the user holding the stream's lock; 0 (not locked) when absent
struct TStreamRecord : TRecord<TStreamRecord>, TStreamColumns {
  static constexpr std::uint16_t kPropChangeCounter = 2;
  static constexpr std::uint16_t kPropCreateChangeRefNo = 3;
  static constexpr std::uint16_t kPropLockUserID = 4;

  // Stream deletion marks a stream by this ParentID, or by a Name that starts with the prefix
  // (followed by a number).
  static constexpr std::uint32_t kPendingDeletionParentID = 0xFFFFFFFF;
  static constexpr std::string_view kPendingDeletionPrefix = "\\pendingdeletion$$";

  // A stream name is invalid when it is empty once trailing white space is removed, when its
  // first or last character is a blank, or when it holds any of  " # * / : < > ? \ ^ ` |
  // No other character is tested (a tab inside is allowed).
  static bool IsValidName(std::string_view name);
  // Makes the text a usable stream name in place: trailing white space removed, each forbidden
  // character replaced by "_", and leading white space removed too when the given text began or
  // ended with a blank. False, with the text emptied, when nothing is left.
  static bool MakeValidName(std::string& name);

  bool IsPendingDeletion() const;
  std::uint32_t GetChangeCounter() const;
  std::uint32_t GetCreateChangeRefNo() const;
  // Stores the creation change as property 3, replacing one that is there.
  void SetCreateChangeRefNo(std::uint32_t refNo);
  std::uint32_t GetLockUserID() const;

  using TRecordBase::GetFieldAddress;
  void* GetFieldAddress(std::int32_t field) override;
};

// "streamview": the stream rows with the id of each stream's project item and of a pending merge
// into it. A view, read only through its stored procedure on the SQL back ends.
class CStreamViewTable : public CTable {
 public:
  static constexpr const char* kName = "streamview";
  // Fields 0 to 11 are those of "stream" (CStreamTable::Field).
  enum Field : std::int32_t {
    kFieldStreamDataID = CStreamTable::kFieldCount,
    kFieldMergePathChangeID,
    kFieldCount,
  };
  enum Index : std::int32_t { kIndexCount = 0, kProcedureShow = 0 };

  using CTable::CTable;
  const TTableDescriptor& GetDescriptor() const override;
  const TFieldEntry* GetFields() const override;
  const TIndexEntry* GetIndexes() const override;
};

// A row of "streamview". Not a stream record: its own class with the stream's members first.
struct TStreamViewRecord : TRecord<TStreamViewRecord>, TStreamColumns {
  std::uint32_t StreamDataID = 0;       // the stream's project item; 0 when none
  std::uint32_t MergePathChangeID = 0;  // a merge path change in state 1 into it; 0 when none

  using TRecordBase::GetFieldAddress;
  void* GetFieldAddress(std::int32_t field) override;
};

// "streamxref": links a project item to a stream, at most one row per item.
class CStreamXRefTable : public CTable {
 public:
  static constexpr const char* kName = "streamxref";
  enum Field : std::int32_t { kFieldStreamDataID, kFieldStreamID, kFieldProps, kFieldCount };
  enum Index : std::int32_t { kIndexStreamDataID, kIndexStreamIDStreamDataID, kIndexCount };

  using CTable::CTable;
  const TTableDescriptor& GetDescriptor() const override;
  const TFieldEntry* GetFields() const override;
  const TIndexEntry* GetIndexes() const override;
};

struct TStreamXRefRecord : TRecord<TStreamXRefRecord> {
  std::uint32_t StreamDataID = 0;
  std::uint32_t StreamID = 0;
  VCM::CPropertyList Props;

  using TRecordBase::GetFieldAddress;
  void* GetFieldAddress(std::int32_t field) override;
};

// "streamcomponents": shared folders. Stored with an auto-increment ID.
class CStreamComponentTable : public CTable {
 public:
  static constexpr const char* kName = "streamcomponents";
  enum Field : std::int32_t {
    kFieldID,
    kFieldSrcStreamID,
    kFieldSrcStreamPath,
    kFieldDstStreamID,
    kFieldDstStreamPath,
    kFieldProps,
    kFieldCount,
  };
  enum Index : std::int32_t { kIndexID, kIndexDstStreamID, kIndexSrcStreamID, kIndexCount };

  using CTable::CTable;
  const TTableDescriptor& GetDescriptor() const override;
  const TFieldEntry* GetFields() const override;
  const TIndexEntry* GetIndexes() const override;
};

// One shared folder: the folder at SrcStreamPath of the source stream, shown in the destination
// stream at DstStreamPath.
struct TStreamComponentRecord : TRecord<TStreamComponentRecord> {
  std::uint32_t ID = 0;
  std::uint32_t SrcStreamID = 0;
  VCM::CFilePath SrcStreamPath;
  std::uint32_t DstStreamID = 0;
  VCM::CFilePath DstStreamPath;
  VCM::CPropertyList Props;

  using TRecordBase::GetFieldAddress;
  void* GetFieldAddress(std::int32_t field) override;
};

}  // namespace KORVAN::VDB
