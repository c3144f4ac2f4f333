#pragma once
// CReposGenerator: the Repository element of the XML export and its lists of projects, issue
// types and streams (each member written by its own writer, which hands back to the step after
// it), files, folders, file types, clients and the issue view.
//
//   step  writes                                          next
//    1    Repository start, Name                          15
//   15    Projects start (projects exported)              56 (project 0); else 2
//   16    after a project: the next one, or Projects end  56; 2
//    2    IssueTypes start (a first type)                 18; else 4
//    3    after a type: the next one, or IssueTypes end   18; 4
//    4    Streams start (streams exported)                34 (stream 0); else 6
//    5    after a stream: the next one, or Streams end    34; 6
//   6, 7  Files start, File ..., Files end                7; 8
//   8, 9  Folders                                         9; 10
//  10, 11 FileTypes (flag 0x4000)                         11; 12
//  12, 13 Clients                                         13; 14
//   14    IssueView with its Name (a view exported)       17
//   17    Repository end                                  84

#include "vdb/tables/ClientTables.h"
#include "vdb/tables/FileTables.h"
#include "vdb/tables/IssueTables.h"
#include "xmlexport/CGeneratorBase.h"

namespace KORVAN::VSX {

class CReposGenerator : public CGeneratorBase {
 public:
  void Generate(CContext& context) override;

 private:
  void WriteFile(CContext& context);
  void WriteFileType(CContext& context);
  void WriteClient(CContext& context);

  VDB::TFileRecord m_file;
  VDB::TFolderRecord m_folder;
  VDB::TMIMERecord m_fileType;
  VDB::TClientIdentityRecord m_client;
  VDB::TIssueTypeRecord m_issueType;
};

}  // namespace KORVAN::VSX
