#pragma once
// CStreamGenerator: one Stream element of the XML export: its relations, its changesets with
// their items and tasks, and the file and folder revisions that live in it.
//
//   step  writes                                                 next
//   34    Stream start, Name (the stream's full path)            35
//   35    BaseStreamRef (flag 0x80000, first base exported)      36
//   36    ChildStreams start, StreamRef (flag 0x80000, a child)  37; else 38
//   37    StreamRef, or ChildStreams end                         37; 38
//   38    Changesets start (a first change)                      40; else 47
//   39    the next change, or Changesets end                     40; 47
//   40    Changeset start, Name, Description                     41
//   41    Items start, ChangesetItem (a first item)              42; else 43
//   42    ChangesetItem, or Items end                            42; 43
//   43    Tasks start (a first task)                             45; else 46
//   44    the next task, or Tasks end                            45; 46
//   45    TaskRef                                                44
//   46    ClientRef, IsMergeChange, DateTime, Changeset end      39
//   47    FileRevs start, FileRev (a first revision)             48; else 49
//   48    FileRev, or FileRevs end                               48; 49
//   49    FolderRevs start, FolderRev head (a first revision)    51; else 55
//   50    FolderRev head, or FolderRevs end                      51; 55
//   51    ChildFolders start, FolderRef (a first child)          52; else 53
//   52    FolderRef, or ChildFolders end                         52; 53
//   53    ChildFiles start, FileRef; or FolderRev end            54; 50
//   54    FileRef; or ChildFiles end, FolderRev end              54; 50
//   55    Stream end                                             5
//
// A revision's ChangesetItemRef names the item by the ID of the change whose number the
// revision records, as the ChangesetItem ids do: change IDs and numbers differ in general.

#include <cstdint>

#include "vdb/tables/ChangeTables.h"
#include "vdb/tables/FileTables.h"
#include "vdb/tables/StreamDataTables.h"
#include "xmlexport/CGeneratorBase.h"

namespace KORVAN::VSX {

class CStreamGenerator : public CGeneratorBase {
 public:
  void Generate(CContext& context) override;

 private:
  // The child stream is exported and has this stream first among its bases.
  static bool Qualifies(CContext& context, std::uint32_t childId);
  void WriteChildStream(CContext& context);
  void WriteChangesetItem(CContext& context);
  void WriteChangesetItemRef(CContext& context, std::uint32_t changeNumber, std::uint32_t item);
  void WriteFileRev(CContext& context);
  void WriteFolderRevHead(CContext& context);

  VDB::TChangeRecord m_change;
  VDB::TChangeItemRecord m_item;
  VDB::TFileRevRecord m_fileRev;
  VDB::TFolderRevRecord m_folderRev;
  VDB::TStreamDataHistoryRecord m_task;
  std::uint32_t m_childStream = 0;
  std::uint32_t m_childFolder = 0;
  std::uint32_t m_childFile = 0;
};

}  // namespace KORVAN::VSX
