/*
 * Writes the Repository element and the lists in it, one step per call. The order is set by the
 * step each case leaves behind and not by the numbers: after the name come projects (15, 16), then
 * issue types, streams, files, folders, file types, clients and the issue view, and step 17 closes
 * the element. For projects, issue types and streams it only opens and closes the list and picks
 * the next entry, while another writer produces the entry and then returns to the step that asks
 * for more. The remaining lists are written here in full.
 */
#include "xmlexport/CReposGenerator.h"

#include <string_view>

#include "repository/CRepository.h"
#include "xmlexport/CContext.h"
#include "xmlexport/ExportOptions.h"
#include "xmlexport/ExportSteps.h"

namespace KORVAN::VSX {

namespace {

}  // namespace

void CReposGenerator::Generate(CContext& context) {
  VCM::CXMLData& out = context.GetOutput();
  switch (context.GetStep()) {
    case 1: {
      const VDB::TRepositoryRecord& record = context.GetRepository().GetRecord();
      out.OpenElementWithId("Repository", "repos", Id(record.ID));
      out.WriteTextElement("Name", record.GetReposName());
      context.SetStep(Step::kProjects);
      break;
    }
    case 15:
      // An empty list skips the element altogether, and so do the other lists below.
      if (context.GetProjects().GetCount() == 0) {
        context.SetStep(Step::kIssueTypes);
        break;
      }
      // The index has to be in place before the step changes, because the project writer starts
      // from the context's current project.
      context.SetProjectIndex(0);
      out.OpenElement("Projects");
      context.SetStep(Step::kProject);
      break;
    case 16:
      // The index moves only if a next entry exists. With three projects it goes 0, 1, 2; at 2 the
      // test 3 < 3 fails and the list closes, leaving the index on the last project.
      if (context.GetProjectIndex() + 1 < context.GetProjects().GetCount()) {
        context.SetProjectIndex(context.GetProjectIndex() + 1);
        context.SetStep(Step::kProject);
        break;
      }
      out.CloseElement("Projects");
      context.SetStep(Step::kIssueTypes);
      break;
    case 2:
      if (!context.GetFirstIssueType(m_issueType)) {
        context.SetStep(Step::kStreams);
        break;
      }
      out.OpenElement("IssueTypes");
      context.SetStep(Step::kIssueType);
      break;
    case 3:
      if (context.GetNextIssueType(m_issueType)) {
        context.SetStep(Step::kIssueType);
        break;
      }
      out.CloseElement("IssueTypes");
      context.SetStep(Step::kStreams);
      break;
    case 4:
      if (context.GetStreams().GetCount() == 0) {
        context.SetStep(Step::kFiles);
        break;
      }
      context.SetStreamIndex(0);
      out.OpenElement("Streams");
      context.SetStep(Step::kStream);
      break;
    case 5:
      if (context.GetStreamIndex() + 1 < context.GetStreams().GetCount()) {
        context.SetStreamIndex(context.GetStreamIndex() + 1);
        context.SetStep(Step::kStream);
        break;
      }
      out.CloseElement("Streams");
      context.SetStep(Step::kFiles);
      break;
    case 6:
      if (!context.GetFirstFile(m_file)) {
        context.SetStep(8);
        break;
      }
      out.OpenElement("Files");
      WriteFile(context);
      context.SetStep(7);
      break;
    case 7:
      // The step is left as it is while records remain, so the next call comes back here and
      // writes one more file. Steps 9, 11 and 13 work the same way.
      if (context.GetNextFile(m_file)) {
        WriteFile(context);
        break;
      }
      out.CloseElement("Files");
      context.SetStep(8);
      break;
    case 8:
      if (!context.GetFirstFolder(m_folder)) {
        context.SetStep(10);
        break;
      }
      out.OpenElement("Folders");
      out.WriteIdElement("Folder", "folder", Id(m_folder.ID));
      context.SetStep(9);
      break;
    case 9:
      if (context.GetNextFolder(m_folder)) {
        out.WriteIdElement("Folder", "folder", Id(m_folder.ID));
        break;
      }
      out.CloseElement("Folders");
      context.SetStep(10);
      break;
    case 10:
      if (!context.GetFirstFileType(m_fileType)) {
        context.SetStep(12);
        break;
      }
      out.OpenElement("FileTypes");
      WriteFileType(context);
      context.SetStep(11);
      break;
    case 11:
      if (context.GetNextFileType(m_fileType)) {
        WriteFileType(context);
        break;
      }
      out.CloseElement("FileTypes");
      context.SetStep(12);
      break;
    case 12:
      if (!context.GetFirstClient(m_client)) {
        context.SetStep(14);
        break;
      }
      out.OpenElement("Clients");
      WriteClient(context);
      context.SetStep(13);
      break;
    case 13:
      if (context.GetNextClient(m_client)) {
        WriteClient(context);
        break;
      }
      out.CloseElement("Clients");
      context.SetStep(14);
      break;
    case 14:
      // A view id of zero means no IssueView element. Otherwise it is opened and closed within
      // this step, as it has a single entry.
      if (context.GetIssueViewId() != 0) {
        out.OpenElement("IssueView");
        out.WriteTextElement("Name", context.GetIssueView().Name);
        out.CloseElement("IssueView");
      }
      context.SetStep(Step::kReposEnd);
      break;
    case 17:
      out.CloseElement("Repository");
      // CKorvanGenerator looks for this step right after the call and closes Repositories on
      // seeing it.
      context.SetStep(Step::kServerParts);
      break;
    default: break;
  }
}

// With flag 0x8000 the file's head revision for every exported stream whose head lies in an
// exported stream; else the element with its id only.
void CReposGenerator::WriteFile(CContext& context) {
  VCM::CXMLData& out = context.GetOutput();
  if (!context.HasFlag(ExportFlag::kHeadRevisions)) {
    out.WriteIdElement("File", "file", Id(m_file.ID));
    return;
  }
  out.OpenElementWithId("File", "file", Id(m_file.ID));
  out.OpenElement("HeadRevisions");
  for (const VDB::TStreamRecord& stream : context.GetStreams()) {
    std::uint32_t headStream = 0;
    std::uint32_t revision = 0;
    // FindStreamHead has to run first, since it fills in headStream for the second test. The head
    // may lie in another stream than the one asked about, so that stream is checked against the
    // export as well. A file with no match still gets an empty HeadRevisions.
    if (m_file.FindStreamHead(stream, headStream, revision) < 0 ||
        !context.IsStreamIncluded(headStream))
      continue;
    out.OpenElement("HeadRevision");
    out.WriteRefElement("StreamRef", "stream", Id(stream.ID));
    out.WriteRefElement("HeadStreamRef", "stream", Id(headStream));
    // A revision is identified by three parts: the file, the stream holding the head and the
    // revision number there.
    out.WriteRefElement3("RevisionRef", "filerev", Id(m_file.ID), Id(headStream), Id(revision));
    out.CloseElement("HeadRevision");
  }
  out.CloseElement("HeadRevisions");
  out.CloseElement("File");
}

// Type and SubType stay empty: the record's MIME type is not split into them.
void CReposGenerator::WriteFileType(CContext& context) {
  VCM::CXMLData& out = context.GetOutput();
  out.OpenElement("FileType");
  out.WriteElement("Type", "");
  out.WriteElement("SubType", "");
  if (!m_fileType.Description.empty()) out.WriteTextElement("Description", m_fileType.Description);
  out.OpenElement("Extensions");
  std::string_view filters = m_fileType.Filters;
  while (!filters.empty()) {
    const std::size_t comma = filters.find(',');
    // Without a comma the count is npos and the whole rest is taken, after which the loop ends.
    // "c,h" gives c and h; "c,h," gives the same two, as nothing is left after the last comma;
    // "c,,h" writes an empty Extension in between. Blanks around a name are kept.
    out.WriteTextElement("Extension", filters.substr(0, comma));
    if (comma == std::string_view::npos) break;
    filters.remove_prefix(comma + 1);
  }
  out.CloseElement("Extensions");
  const std::string& flags = m_fileType.Flags;
  out.WriteBoolElement("IsBinary", m_fileType.GetFileType() == VDB::TMIMERecord::kFileTypeBinary);
  // Each option is a lower-case letter found anywhere in the flags. "kl" turns on ExpandKeywords
  // and AutoLock and leaves RestoreModificationTime false; IsBinary comes from the file type
  // instead.
  out.WriteBoolElement("ExpandKeywords", flags.find('k') != std::string::npos);
  out.WriteBoolElement("AutoLock", flags.find('l') != std::string::npos);
  out.WriteBoolElement("RestoreModificationTime", flags.find('t') != std::string::npos);
  out.CloseElement("FileType");
}

void CReposGenerator::WriteClient(CContext& context) {
  VCM::CXMLData& out = context.GetOutput();
  out.OpenElementWithId("Client", "client", Id(m_client.ID));
  // Name and UserRef are both optional, so a client with neither is written with its id alone.
  if (!m_client.HostName.empty()) out.WriteTextElement("Name", m_client.HostName);
  if (m_client.UserID != 0) {
    out.WriteRefElement("UserRef", "user", Id(m_client.UserID));
    context.AddUser(m_client.UserID);
  }
  out.CloseElement("Client");
}

}  // namespace KORVAN::VSX
