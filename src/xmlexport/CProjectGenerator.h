#pragma once
// CProjectGenerator: one Project element of the XML export: its versions and backlog, and under
// each of them the tree of features, project folders, tasks (with their history) and releases.
// Every version, feature, project folder and the backlog opens a level: a cursor pushed on the
// context's stack with the step that ends the element; the level's last list pops it.
//
//   step  writes                                                   next
//   56    Project start, Name, Description, State                  57
//   57    Versions start (a first version)                         59; else 81
//   58    the next version, or Versions end                        59; 81
//   59    Version start ...; push a level (return 60)              61
//   60    Version end                                              58
//   61    Features start (a first feature)                         63; else 65
//   62    the next feature, or Features end                        63; 65
//   63    Feature start ...; push a level (return 64)              61
//   64    Feature end                                              62
//   65    Folders start (a first project folder)                   67; else 69
//   66    the next project folder, or Folders end                  67; 69
//   67    ProjectFolder start ...; push a level (return 68)        61
//   68    ProjectFolder end                                        66
//   69    Tasks start (flag 0x1000000, a first task)               71; else 77
//   70    the next task, or Tasks end                              71; 77
//   71    Task start ...                                           73
//   72    Task end                                                 70
//   73    History start (a first entry)                            75; else 72
//   74    the next entry, or History end                           75; 72
//   75    TaskHistoryAction start ...                              76
//   76    TaskHistoryAction end                                    74
//   77    Releases start (a first release); else pop the level     79; its return step
//   78    the next release; or Releases end, pop the level         79; its return step
//   79    Release start, Name, Description, CreationDateTime       80
//   80    Release end                                              78
//   81    Backlog start; push a level (return 82) (flag 0x8000000)  61; else 83
//   82    Backlog end                                              83
//   83    Project end                                              16
//
// While the selected feature or project folder of option 106 is pending, the lists of tasks and
// releases stay empty and only the first Features (Folders) list reached writes, that item.

#include "vdb/tables/StreamDataTables.h"
#include "xmlexport/CGeneratorBase.h"

namespace KORVAN::VSX {

class CProjectGenerator : public CGeneratorBase {
 public:
  void Generate(CContext& context) override;

 private:
  // Name and Description (always), then State with the in-progress flag.
  void WriteItemHead(CContext& context, bool inProgress);
  void WritePriorityAndOwner(CContext& context);
  void WriteParents(CContext& context);
  void WriteTaskHistoryAction(CContext& context);

  VDB::TStreamDataRecord m_item;
  VDB::TStreamDataHistoryRecord m_history;
};

}  // namespace KORVAN::VSX
