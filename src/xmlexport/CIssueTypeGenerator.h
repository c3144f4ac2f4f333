#pragma once
// CIssueTypeGenerator: one IssueType element of the XML export with its fields, actions and
// states, and the issues of the type with their field values and history.
//
//   step  writes                                               next
//   18    IssueType head                                       19
//   19    Fields start, IssueField (a first field)             20; else 21
//   20    IssueField, or Fields end                            20; 21
//   21    Actions start, IssueAction (a first action)          22; else 23
//   22    IssueAction, or Actions end                          22; 23
//   23    States start, IssueState (a first state)             24; else 25
//   24    IssueState, or States end                            24; 25
//   25    Issues start, Issue head (a first issue)             27; else 31
//   26    Issue head, or Issues end                            27; 31
//   27    FieldValues start, FieldValue (a first value)        28; else 29
//   28    FieldValue, or FieldValues end                       28; 29
//   29    History start, IssueHistoryAction; or Issue end      30; 26
//   30    IssueHistoryAction; or History end, Issue end        30; 26
//   31    IssueType end                                        3

#include <string>

#include "vdb/tables/IssueHistoryTables.h"
#include "vdb/tables/IssueTables.h"
#include "xmlexport/CGeneratorBase.h"

namespace KORVAN::VSX {

class CIssueTypeGenerator : public CGeneratorBase {
 public:
  void Generate(CContext& context) override;

  // The texts a completion time is written as: nothing (empty) for "" and "0", "0" for a text
  // with more than one '.' or ending in '.', else the text itself.
  static std::string CompletionTimeText(const std::string& text);

 private:
  void WriteTypeHead(CContext& context);
  void WriteField(CContext& context);
  void WriteAction(CContext& context);
  void WriteState(CContext& context);
  void WriteIssueHead(CContext& context);
  void WriteFieldValue(CContext& context);
  void WriteHistory(CContext& context);

  VDB::TIssueFieldRecord m_field;
  VDB::TIssueActionRecord m_action;
  VDB::TIssueStateRecord m_state;
  VDB::TIssueRecord m_issue;
  std::string m_value;
  VDB::TIssueHistoryRecord m_history;
};

}  // namespace KORVAN::VSX
