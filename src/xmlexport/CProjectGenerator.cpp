/*
 * Writes one Project element as a state machine in which each call does one step and sets the
 * next. Versions, features, project folders and the backlog all run the same steps 61 to 78 for
 * their contents; the cursor stack tells those steps whose children to read and where to go on
 * afterwards. The current record lives in m_item, which every nested level overwrites, so a step
 * that needs its fields must run before the writer goes deeper. The steps that end an element
 * therefore use nothing from it.
 */
#include "xmlexport/CProjectGenerator.h"

#include "xmlexport/CContext.h"
#include "xmlexport/CStreamDataCursor.h"
#include "xmlexport/ExportOptions.h"
#include "xmlexport/ExportSteps.h"

namespace KORVAN::VSX {

namespace {

constexpr std::uint8_t kTask = VDB::TStreamDataRecord::kTypeTask;
constexpr std::uint8_t kRelease = VDB::TStreamDataRecord::kTypeRelease;

}  // namespace

// Only tasks pass a real in-progress value; projects, versions, features and project folders pass
// false.
void CProjectGenerator::WriteItemHead(CContext& context, bool inProgress) {
  VCM::CXMLData& out = context.GetOutput();
  out.WriteTextElement("Name", m_item.Name);
  out.WriteTextElement("Description", m_item.Description);
  out.WriteIssueState(static_cast<std::int32_t>(m_item.State), inProgress);
}

void CProjectGenerator::WritePriorityAndOwner(CContext& context) {
  VCM::CXMLData& out = context.GetOutput();
  out.WriteUIntElement("Priority", m_item.Priority);
  // An owner of zero means no Owner element. A user that is referenced is also reported to the
  // context, here and for both users of a history entry.
  if (m_item.OwnerID != 0) {
    out.WriteRefElement("Owner", "user", Id(m_item.OwnerID));
    context.AddUser(m_item.OwnerID);
  }
}

void CProjectGenerator::WriteParents(CContext& context) {
  VCM::CXMLData& out = context.GetOutput();
  // The two references are independent: an item may get both, one or neither.
  if (m_item.VersionID != 0)
    out.WriteRefElement("ParentVersion", "streamdata", Id(m_item.VersionID));
  if (m_item.ParentID != 0) out.WriteRefElement("Parent", "streamdata", Id(m_item.ParentID));
}

void CProjectGenerator::WriteTaskHistoryAction(CContext& context) {
  VCM::CXMLData& out = context.GetOutput();
  out.OpenElementWithId("TaskHistoryAction", "streamdataaction", Id(m_history.ID));
  if (m_history.UserID != 0) {
    out.WriteRefElement("OperatorUserRef", "user", Id(m_history.UserID));
    context.AddUser(m_history.UserID);
  }
  if (m_history.OwnerID != 0) {
    out.WriteRefElement("NewOwnerUserRef", "user", Id(m_history.OwnerID));
    context.AddUser(m_history.OwnerID);
  }
  out.WriteIssueState(static_cast<std::int32_t>(m_history.State), m_history.IsActive != 0);
  // The reference stands whether or not the change is exported: the task history records it.
  if (m_history.ChangeRef != 0) {
    out.WriteRefElement("ChangesetRef", "change", Id(m_history.ChangeRef));
    context.AddChange(m_history.ChangeRef);
  }
  out.WriteDateElement("DateTime", m_history.Timestamp);
}

void CProjectGenerator::Generate(CContext& context) {
  VCM::CXMLData& out = context.GetOutput();
  // While this is set, tasks and releases are skipped and a Features list ends after its first
  // item.
  const bool pending = context.IsSelectedItemPending();
  switch (context.GetStep()) {
    case 56:
      m_item = context.GetCurrentProject();
      out.OpenElementWithId("Project", "streamdata", Id(m_item.ID));
      WriteItemHead(context, false);
      context.SetStep(57);
      break;
    case 57:
      // Without a version no Versions element is opened, and the backlog is next.
      if (!context.GetFirstVersion(m_item)) {
        context.SetStep(81);
        break;
      }
      out.OpenElement("Versions");
      context.SetStep(59);
      break;
    case 58:
      if (context.GetNextVersion(m_item)) {
        context.SetStep(59);
        break;
      }
      out.CloseElement("Versions");
      context.SetStep(81);
      break;
    case 59:
      out.OpenElementWithId("Version", "streamdata", Id(m_item.ID));
      WriteItemHead(context, false);
      WritePriorityAndOwner(context);
      out.WriteRefElement("Project", "streamdata", Id(m_item.ProjectID));
      // The pushed step is where the level returns to. For a version whose one feature has one
      // task without history, and no releases, the steps run 59 (push 60), 61, 63 (push 64), 61,
      // 65, 69, 71, 73, 72, 70, 77 (pop 64), 64, 62, 65, 69, 77 (pop 60), 60, 58.
      context.PushCursor(m_item.ID, 60);
      context.SetStep(61);
      break;
    case 60:
      out.CloseElement("Version");
      context.SetStep(58);
      break;
    case 61:
      if (!context.GetTopCursor().GetFirstFeature(m_item)) {
        context.SetStep(65);
        break;
      }
      out.OpenElement("Features");
      context.SetStep(63);
      break;
    case 62:
      // The flag and the pending test come before the cursor is moved. If either fails, the list
      // closes with just the item that step 61 found.
      if (context.HasFlag(ExportFlag::kFeatures) && !pending &&
          context.GetTopCursor().GetNext(VDB::TStreamDataRecord::kTypeFeature, true, m_item)) {
        context.SetStep(63);
        break;
      }
      out.CloseElement("Features");
      context.SetStep(65);
      break;
    case 63:
      out.OpenElementWithId("Feature", "streamdata", Id(m_item.ID));
      WriteItemHead(context, false);
      WritePriorityAndOwner(context);
      WriteParents(context);
      // A feature's stream is referenced only if that stream is part of the export; otherwise the
      // element is left out.
      if (m_item.StreamID != 0 && context.IsStreamIncluded(m_item.StreamID))
        out.WriteRefElement("Stream", "stream", Id(m_item.StreamID));
      context.PushCursor(m_item.ID, 64);
      // Going back to step 61 is what makes features nest to any depth: the cursor just pushed now
      // answers for this feature's children, and the parent's cursor waits beneath it.
      context.SetStep(61);
      break;
    case 64:
      out.CloseElement("Feature");
      context.SetStep(62);
      break;
    case 65:
      if (!context.GetTopCursor().GetFirstProjectFolder(m_item)) {
        context.SetStep(69);
        break;
      }
      out.OpenElement("Folders");
      context.SetStep(67);
      break;
    case 66:
      // Project folders are asked for with the feature type as well; only the second argument
      // differs, true in step 62 and false here.
      if (context.HasFlag(ExportFlag::kFeatures) &&
          context.GetTopCursor().GetNext(VDB::TStreamDataRecord::kTypeFeature, false, m_item)) {
        context.SetStep(67);
        break;
      }
      out.CloseElement("Folders");
      context.SetStep(69);
      break;
    case 67:
      out.OpenElementWithId("ProjectFolder", "streamdata", Id(m_item.ID));
      WriteItemHead(context, false);
      WriteParents(context);
      context.PushCursor(m_item.ID, 68);
      context.SetStep(61);
      break;
    case 68:
      out.CloseElement("ProjectFolder");
      context.SetStep(66);
      break;
    case 69:
      if (!context.HasFlag(ExportFlag::kTasks) || pending ||
          !context.GetTopCursor().GetFirst(kTask, false, m_item)) {
        context.SetStep(77);
        break;
      }
      out.OpenElement("Tasks");
      context.SetStep(71);
      break;
    case 70:
      if (context.HasFlag(ExportFlag::kTasks) && !pending &&
          context.GetTopCursor().GetNext(kTask, false, m_item)) {
        context.SetStep(71);
        break;
      }
      out.CloseElement("Tasks");
      context.SetStep(77);
      break;
    case 71:
      out.OpenElementWithId("Task", "streamdata", Id(m_item.ID));
      WriteItemHead(context, m_item.IsActive != 0);
      WritePriorityAndOwner(context);
      WriteParents(context);
      // Tasks push no cursor. Their history is read through the cursor of the level they belong
      // to, and m_item still holds the task when step 73 needs its ID.
      context.SetStep(73);
      break;
    case 72:
      out.CloseElement("Task");
      context.SetStep(70);
      break;
    case 73:
      if (!context.GetTopCursor().GetFirstHistory(m_item.ID, false, m_history)) {
        context.SetStep(72);
        break;
      }
      out.OpenElement("History");
      context.SetStep(75);
      break;
    case 74:
      if (context.GetTopCursor().GetNextHistory(m_history)) {
        context.SetStep(75);
        break;
      }
      out.CloseElement("History");
      context.SetStep(72);
      break;
    case 75:
      WriteTaskHistoryAction(context);
      context.SetStep(76);
      break;
    case 76:
      out.CloseElement("TaskHistoryAction");
      context.SetStep(74);
      break;
    case 77:
      if (!context.HasFlag(ExportFlag::kProjects) || pending ||
          !context.GetTopCursor().GetFirst(kRelease, false, m_item)) {
        // A level is left only here and in step 78, each time with one pop, so pushes and pops
        // stay paired. A further way out of the level would have to pop too, or the parent would
        // go on reading this level's cursor.
        context.SetStep(context.PopCursor());
        break;
      }
      out.OpenElement("Releases");
      context.SetStep(79);
      break;
    case 78:
      if (context.HasFlag(ExportFlag::kProjects) && !pending &&
          context.GetTopCursor().GetNext(kRelease, false, m_item)) {
        context.SetStep(79);
        break;
      }
      out.CloseElement("Releases");
      context.SetStep(context.PopCursor());
      break;
    case 79:
      out.OpenElementWithId("Release", "streamdata", Id(m_item.ID));
      out.WriteTextElement("Name", m_item.Name);
      out.WriteTextElement("Description", m_item.Description);
      // A release without a history entry gets no CreationDateTime.
      if (context.GetTopCursor().GetFirstHistory(m_item.ID, true, m_history))
        out.WriteDateElement("CreationDateTime", m_history.Timestamp);
      context.SetStep(80);
      break;
    case 80:
      out.CloseElement("Release");
      context.SetStep(78);
      break;
    case 81:
      if (!context.HasFlag(ExportFlag::kBacklog)) {
        context.SetStep(Step::kProjectEnd);
        break;
      }
      out.OpenElement("Backlog");
      // The project's ID comes from the context because m_item may hold a version or something
      // below one by now.
      context.PushCursor(context.GetCurrentProject().ID, 82);
      context.SetStep(61);
      break;
    case 82:
      out.CloseElement("Backlog");
      context.SetStep(Step::kProjectEnd);
      break;
    case 83:
      out.CloseElement("Project");
      // Whether another project follows is decided by the repository writer, which owns the
      // project index and the enclosing Projects element.
      context.SetStep(Step::kNextProject);
      break;
    default: break;
  }
}

}  // namespace KORVAN::VSX
