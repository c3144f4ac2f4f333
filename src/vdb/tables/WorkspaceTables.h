#pragma once
// Workspace, lock and merge-path tables of a repository database.
//
// Workspace changes are changes a client has stored on the server without committing them
// (changes under review and shelved changes), with their items ("workspace_changeitem2") and the
// file actions of workspaces ("workspace_changeitemaction"). Merge paths connect a source
// stream with a destination stream; merge path changes are the source changes waiting to be
// merged along a path. "workspace_changeitem", "locks2" and "locks" are older layouts that the
// repository start-up converts or drops; they are described here only so that it can open them.
//
// Every table here is auto-increment except the two lock tables. Index 0 is the primary key.

#include <cstdint>
#include <string>

#include "vdb/CTable.h"
#include "vdb/TRecordBase.h"
#include "vdb/tables/RecordCatalogue.h"

namespace KORVAN::VDB {

// ---- "workspace_change" ----------------------------------------------------------------------

class CWSChangeTable : public CTable {
 public:
  static constexpr const char* kName = "workspace_change";
  enum Field : std::int32_t {
    kFieldID,
    kFieldStreamID,
    kFieldClient,
    kFieldWorkspace,
    kFieldChange,
    kFieldPath,
    kFieldTimestamp,
    kFieldDescription,
    kFieldProps,
    kFieldCount,
  };
  enum Index : std::int32_t {
    kIndexID,
    kIndexStreamClientWorkspaceChange,
    kIndexCount,  // ordinary indexes
  };

  using CTable::CTable;
  const TTableDescriptor& GetDescriptor() const override;
  const TFieldEntry* GetFields() const override;
  const TIndexEntry* GetIndexes() const override;
};

// Property ids of a workspace change's Props. 10000 + n carries the values of the same ids of a
// converted review change, 34464 + n the ids of the issues associated with the review; both
// run from n = 0 up to the first absent id.
namespace WSChangeProperty {
inline constexpr std::uint16_t kConvertedFromChange = 0;  // u32
inline constexpr std::uint16_t kFlags = 1;                // u32
inline constexpr std::uint16_t kDescription = 2;          // text
inline constexpr std::uint16_t kReviewState = 3;          // u32; absent: kNoReview
inline constexpr std::uint16_t kActionDescription = 4;    // text (a pre-change's property 2)
inline constexpr std::uint16_t kReviewIssueRef = 5;       // text (a pre-change's property 3)
inline constexpr std::uint16_t kPath = 6;                 // text (SetPathProperty)
inline constexpr std::uint16_t kMappingID = 7;            // u32
inline constexpr std::uint16_t kClientID = 8;             // u32
inline constexpr std::uint16_t kNextItem = 9;             // u32
inline constexpr std::uint16_t kComponentID = 10;         // u32: on a mirror, its shared folder
inline constexpr std::uint16_t kFirstConvertedValue = 10000;
inline constexpr std::uint16_t kFirstIssue = 34464;
}  // namespace WSChangeProperty

// Bits of the flag word (property 1). A current changeset's holder is named by the user and host
// of its client identity.
inline constexpr std::uint32_t kWSChangeShelveset = 0x1;
inline constexpr std::uint32_t kWSChangeCurrent = 0x2;

// Review states (property 3): 0 awaiting review, 1 accepted, 3 rejected, 4 no review.
inline constexpr std::uint32_t kReviewAwaiting = 0;
inline constexpr std::uint32_t kReviewAccepted = 1;
inline constexpr std::uint32_t kReviewRejected = 3;
inline constexpr std::uint32_t kNoReview = 4;

struct TWSChangeRecord : TRecord<TWSChangeRecord> {
  std::uint32_t ID = 0;
  std::uint32_t StreamID = 0;
  VCM::TIdentity Client;
  VCM::TIdentity Workspace;
  std::string Change;  // name of the stored change (a review or shelve name)
  VCM::CFilePath Path;
  wxDateTime Timestamp;
  std::string Description;
  VCM::CPropertyList Props;

  // Property 1, the flag word; 0 when absent or not 4 bytes long.
  std::uint32_t GetFlags() const;
  void SetFlags(std::uint32_t word);
  // Property 10: on a mirror of a workspace change, the shared folder it was made through.
  std::uint32_t GetComponentId() const;
  void SetComponentId(std::uint32_t id);
  // Property 3; a change without it is no review (kNoReview).
  void SetReviewState(std::uint32_t state);
  std::uint32_t GetReviewState() const;
  // Properties 7 and 8: the submitting client's workspace mapping number and identity id.
  void SetMappingID(std::uint32_t number);
  void SetClientID(std::uint32_t id);

  using TRecordBase::GetFieldAddress;
  void* GetFieldAddress(std::int32_t field) override;
};

// ---- "workspace_changeitem2" -----------------------------------------------------------------

class CWSChangeItemTable : public CTable {
 public:
  static constexpr const char* kName = "workspace_changeitem2";
  enum Field : std::int32_t {
    kFieldID,
    kFieldWSChange,
    kFieldItem,
    kFieldType,
    kFieldLockFlags,
    kFieldStream,
    kFieldFile,
    kFieldFolder,
    kFieldPath,
    kFieldRenamePath,
    kFieldMIME,
    kFieldIsFwdDelta,
    kFieldIntegratedRev,
    kFieldLatestIntegratedRev,
    kFieldIsReinstate,
    kFieldOptions,
    kFieldIntegrations,
    kFieldTimestamp,
    kFieldRevHash,
    kFieldIsCompressed,
    kFieldProps,
    kFieldCount,
  };
  enum Index : std::int32_t {
    kIndexID,
    kIndexWSChangeItem,
    kIndexStreamFile,
    kIndexCount,
  };

  using CTable::CTable;
  const TTableDescriptor& GetDescriptor() const override;
  const TFieldEntry* GetFields() const override;
  const TIndexEntry* GetIndexes() const override;
};

// Property ids of a workspace change item's Props.
namespace WSChangeItemProperty {
inline constexpr std::uint16_t kComponentID = 1;  // u32: on a mirrored item, its shared folder
}  // namespace WSChangeItemProperty

// LockFlags bits of a workspace change item. kItemLocked and kItemKeepLock hold the file
// against other workspaces; kItemShelved items have content stored with them.
inline constexpr std::uint32_t kItemLocked = 0x01;
inline constexpr std::uint32_t kItemKeepLock = 0x08;
inline constexpr std::uint32_t kItemShelved = 0x10;
inline constexpr std::uint32_t kItemCurrent = 0x20;

struct TWSChangeItemRecord : TRecord<TWSChangeItemRecord> {
  std::uint32_t ID = 0;
  std::uint32_t WSChange = 0;  // ID of the workspace change
  std::uint32_t Item = 0;      // item number within the workspace change
  std::uint16_t Type = 0;      // item kind, as Type of "citems"
  std::uint32_t LockFlags = 0;
  std::uint32_t Stream = 0;
  std::uint32_t File = 0;
  std::uint32_t Folder = 0;
  VCM::CFilePath Path;
  VCM::CFilePath RenamePath;
  std::string MIME;
  std::uint8_t IsFwdDelta = 0;
  std::uint32_t IntegratedRev = 0;
  std::uint32_t LatestIntegratedRev = 0;
  std::uint8_t IsReinstate = 0;
  std::uint32_t Options = 0;
  CArray<VCM::TIntegration> Integrations;
  wxDateTime Timestamp;
  VCM::CSHA1Hash::Digest RevHash{};
  std::uint8_t IsCompressed = 0;
  VCM::CPropertyList Props;

  // Property 1: on a mirrored item, the shared folder it came through; 0 when absent.
  std::uint32_t GetComponentId() const;
  void SetComponentId(std::uint32_t id);

  using TRecordBase::GetFieldAddress;
  void* GetFieldAddress(std::int32_t field) override;
};

// ---- "workspace_changeitem" (older layout) ---------------------------------------------------

// The first eleven fields are those of "workspace_changeitem2"; Props follows them.
class CWSChangeItemTableOld : public CTable {
 public:
  static constexpr const char* kName = "workspace_changeitem";
  enum Field : std::int32_t {
    kFieldID,
    kFieldWSChange,
    kFieldItem,
    kFieldType,
    kFieldLockFlags,
    kFieldStream,
    kFieldFile,
    kFieldFolder,
    kFieldPath,
    kFieldRenamePath,
    kFieldMIME,
    kFieldProps,
    kFieldCount,
  };
  enum Index : std::int32_t {
    kIndexID,
    kIndexWSChangeItem,
    kIndexStreamFile,
    kIndexCount,
  };

  using CTable::CTable;
  const TTableDescriptor& GetDescriptor() const override;
  const TFieldEntry* GetFields() const override;
  const TIndexEntry* GetIndexes() const override;
};

// Properties of an older item that the review conversion reads into the new layout.
namespace WSChangeItemOldProperty {
inline constexpr std::uint16_t kIsFwdDelta = 0;           // one byte, not 0 for true
inline constexpr std::uint16_t kIntegratedRev = 1;        // u32
inline constexpr std::uint16_t kLatestIntegratedRev = 2;  // u32
}  // namespace WSChangeItemOldProperty

struct TWSChangeItemRecordOld : TRecord<TWSChangeItemRecordOld> {
  std::uint32_t ID = 0;
  std::uint32_t WSChange = 0;
  std::uint32_t Item = 0;
  std::uint16_t Type = 0;
  std::uint32_t LockFlags = 0;
  std::uint32_t Stream = 0;
  std::uint32_t File = 0;
  std::uint32_t Folder = 0;
  VCM::CFilePath Path;
  VCM::CFilePath RenamePath;
  std::string MIME;
  VCM::CPropertyList Props;

  using TRecordBase::GetFieldAddress;
  void* GetFieldAddress(std::int32_t field) override;
};

// ---- "workspace_changeitemaction" ------------------------------------------------------------

// Index 1 ("_actionsforstream", on Stream) yields the actions of one stream; index 2
// ("_deleteallactions3", no parameters) deletes every action and yields the row with ID 1,
// which no longer exists. Both are stored procedures of the SQL back ends only.
class CWSChangeItemActionTable : public CTable {
 public:
  static constexpr const char* kName = "workspace_changeitemaction";
  enum Field : std::int32_t {
    kFieldID,
    kFieldStream,
    kFieldClient,
    kFieldWorkspace,
    kFieldFile,
    kFieldFlags,
    kFieldProperties,
    kFieldAction,
    kFieldCount,
  };
  enum Index : std::int32_t {
    kIndexID,
    kIndexCount,  // ordinary indexes
    kProcedureActionsForStream = kIndexCount,
    kProcedureDeleteAllActions,
  };

  using CTable::CTable;
  const TTableDescriptor& GetDescriptor() const override;
  const TFieldEntry* GetFields() const override;
  const TIndexEntry* GetIndexes() const override;
};

// The ordinary copies (copy construction, assignment, Clone, Assign) carry every field except
// Properties: a copy starts with an empty property list and assignment leaves the target's list
// as it was. Code that works with copies of actions relies on that. Anything that must keep the
// whole stored row (the record cache, write-backs) copies with CloneRecordComplete /
// CopyRecordFields over the table's field list instead.
struct TWSChangeItemActionRecord : TRecord<TWSChangeItemActionRecord> {
  std::uint32_t ID = 0;
  std::uint32_t Stream = 0;
  VCM::TIdentity Client;
  VCM::TIdentity Workspace;
  std::uint32_t File = 0;
  std::uint8_t Flags = 0;
  VCM::CPropertyList Properties;
  std::uint16_t Action = 0;

  TWSChangeItemActionRecord() = default;
  TWSChangeItemActionRecord(const TWSChangeItemActionRecord& other);
  TWSChangeItemActionRecord& operator=(const TWSChangeItemActionRecord& other);
  ~TWSChangeItemActionRecord() override = default;

  using TRecordBase::GetFieldAddress;
  void* GetFieldAddress(std::int32_t field) override;
};

// ---- "locks2" and "locks" (obsolete, no record class) ----------------------------------------

// Both lock tables have the same ten fields; "locks" differs only in that its index 1 is
// unique. The repository start-up drops them from databases of format version 0.
namespace LockField {
enum : std::int32_t {
  kStreamID,
  kFileID,
  kClientID,
  kMappingID,
  kLockType,
  kChangeID,
  kConflictStream,
  kConflictFile,
  kConflictRev,
  kPath,
  kCount,
};
}  // namespace LockField

class CLockTable : public CTable {
 public:
  static constexpr const char* kName = "locks2";
  enum Index : std::int32_t {
    kIndexStreamFile,
    kIndexClientMappingFile,
    kIndexCount,
  };

  using CTable::CTable;
  const TTableDescriptor& GetDescriptor() const override;
  const TFieldEntry* GetFields() const override;
  const TIndexEntry* GetIndexes() const override;
};

class CLockTableV1 : public CTable {
 public:
  static constexpr const char* kName = "locks";
  enum Index : std::int32_t {
    kIndexStreamFile,
    kIndexClientMappingFile,
    kIndexCount,
  };

  using CTable::CTable;
  const TTableDescriptor& GetDescriptor() const override;
  const TFieldEntry* GetFields() const override;
  const TIndexEntry* GetIndexes() const override;
};

// ---- "mergepaths" ----------------------------------------------------------------------------

class CMergePathTable : public CTable {
 public:
  static constexpr const char* kName = "mergepaths";
  enum Field : std::int32_t {
    kFieldID,
    kFieldName,
    kFieldSrcStreamID,
    kFieldDstStreamID,
    kFieldType,
    kFieldProps,
    kFieldCount,
  };
  enum Index : std::int32_t {
    kIndexID,
    kIndexSrcDst,
    kIndexDstSrc,
    kIndexCount,
  };

  using CTable::CTable;
  const TTableDescriptor& GetDescriptor() const override;
  const TFieldEntry* GetFields() const override;
  const TIndexEntry* GetIndexes() const override;
};

// Property ids of a merge path's Props. The pattern lists are separated by ";" or ",".
namespace MergePathProperty {
inline constexpr std::uint16_t kPendingChangeCount = 0;  // u32: merge path changes in state 1
inline constexpr std::uint16_t kIncludePatterns = 1;     // text
inline constexpr std::uint16_t kExcludePatterns = 2;     // text
}  // namespace MergePathProperty

struct TMergePathRecord : TRecord<TMergePathRecord> {
  std::uint32_t ID = 0;
  std::string Name;
  std::uint32_t SrcStreamID = 0;
  std::uint32_t DstStreamID = 0;
  std::uint16_t Type = 0;
  VCM::CPropertyList Props;

  // Property 0; 0 when absent.
  std::uint32_t GetPendingChangeCount() const;
  void SetPendingChangeCount(std::uint32_t count);
  // Properties 1 (include patterns) and 2 (exclude patterns); empty when absent.
  std::string GetPathList1() const;
  std::string GetPathList2() const;

  using TRecordBase::GetFieldAddress;
  void* GetFieldAddress(std::int32_t field) override;
};

// ---- "mergepathchanges" ----------------------------------------------------------------------

// Indexes 4 to 6 are stored procedures of the SQL back ends: the rows in one state; those of
// one source, destination and state; those of one destination and state.
class CMergePathChangeTable : public CTable {
 public:
  static constexpr const char* kName = "mergepathchanges";
  enum Field : std::int32_t {
    kFieldID,
    kFieldChangeRef,
    kFieldSrcStreamID,
    kFieldDstStreamID,
    kFieldState,
    kFieldProps,
    kFieldCount,
  };
  enum Index : std::int32_t {
    kIndexID,
    kIndexChangeSrcDst,
    kIndexSrcDstChange,
    kIndexDstSrcChange,
    kIndexCount,  // ordinary indexes
    kProcedureState = kIndexCount,
    kProcedureSrcDstState,
    kProcedureDstState,
  };

  using CTable::CTable;
  const TTableDescriptor& GetDescriptor() const override;
  const TFieldEntry* GetFields() const override;
  const TIndexEntry* GetIndexes() const override;
};

// The state of a merge path change waiting to be merged.
inline constexpr std::uint16_t kMergePathChangePending = 1;

struct TMergePathChangeRecord : TRecord<TMergePathChangeRecord> {
  std::uint32_t ID = 0;
  std::uint32_t ChangeRef = 0;  // RefNo of the source change
  std::uint32_t SrcStreamID = 0;
  std::uint32_t DstStreamID = 0;
  std::uint16_t State = 0;
  VCM::CPropertyList Props;

  using TRecordBase::GetFieldAddress;
  void* GetFieldAddress(std::int32_t field) override;
};

}  // namespace KORVAN::VDB
