/*
 * Writes the server-wide end of the export as a resumable state machine: each call of Generate
 * handles one step and stores the next one in the context. The position between calls is that step
 * plus the member records, which pass the last row fetched back to the context. Most lists use a
 * pair of steps, one that fetches the first row and opens the enclosing element, and one that
 * writes the next row or closes it, so a list without rows leaves no element. Events and policy
 * sets register the users they mention before the user and group lists are written.
 */
#include "xmlexport/CRootGenerator.h"

#include "repository/CRepository.h"
#include "server/EventCatalogue.h"
#include "xmlexport/ExportOptions.h"
#include "xmlexport/ExportSteps.h"

namespace KORVAN::VSX {

namespace {

// A severity other than the three named ones, including an unknown value, becomes "Fatal".
const char* SeverityWord(std::uint32_t severity) {
  switch (severity) {
    case VSM::kSeverityInformation: return "Info";
    case VSM::kSeverityWarning: return "Warning";
    case VSM::kSeverityError: return "Error";
    default: return "Fatal";
  }
}

}  // namespace

// An element opened in one step is often closed in a later one, so the XML stays balanced only if
// the steps run in the order set here and the members are left alone between calls.
void CRootGenerator::Generate(CContext& context) {
  VCM::CXMLData& out = context.GetOutput();
  switch (context.GetStep()) {
    case 84: context.SetStep(85); break;
    case 85:
      if (!context.GetFirstEvent(m_event)) {
        context.SetStep(87);
        break;
      }
      // Opened before WriteEvent applies its own filter, so Events can end up empty when the rows
      // found are all passed over.
      out.OpenElement("Events");
      WriteEvent(context);
      context.SetStep(86);
      break;
    case 86:
      if (context.GetNextEvent(m_event)) {
        WriteEvent(context);
        break;
      }
      out.CloseElement("Events");
      context.SetStep(87);
      break;
    case 87:
      if (!context.GetFirstPolicySet(m_policySet)) {
        context.SetStep(91);
        break;
      }
      out.OpenElement("Policysets");
      WritePolicySetHead(context);
      context.SetStep(89);
      break;
    case 88:
      if (context.GetNextPolicySet(m_policySet)) {
        WritePolicySetHead(context);
        context.SetStep(89);
        break;
      }
      out.CloseElement("Policysets");
      context.SetStep(91);
      break;
    case 89:
      // The first value is already fetched with GetNextPolicyValue, so there is no separate first
      // call to make. A set with two values runs 89 (first value), 90 (second value), 90 (both end
      // tags) and 88.
      if (!context.GetNextPolicyValue(m_policyValue)) {
        // A set without values gets no Policies element, but the Policyset opened by its head
        // still has to be closed here.
        out.CloseElement("Policyset");
        context.SetStep(88);
        break;
      }
      out.OpenElement("Policies");
      WritePolicyValue(context);
      context.SetStep(90);
      break;
    case 90:
      if (context.GetNextPolicyValue(m_policyValue)) {
        WritePolicyValue(context);
        break;
      }
      out.CloseElement("Policies");
      out.CloseElement("Policyset");
      context.SetStep(88);
      break;
    case 91:
      if (!context.GetFirstPolicy(m_policyRow, m_policyIndex)) {
        context.SetStep(93);
        break;
      }
      out.OpenElement("Policies");
      WritePolicyDefinition(context);
      context.SetStep(92);
      break;
    case 92:
      if (context.GetNextPolicy(m_policyRow, m_policyIndex)) {
        WritePolicyDefinition(context);
        break;
      }
      out.CloseElement("Policies");
      context.SetStep(93);
      break;
    case 93:
    case 94: context.SetStep(95); break;
    case 95:
      if (!context.GetFirstUser(m_user)) {
        context.SetStep(99);
        break;
      }
      out.OpenElement("Users");
      WriteUserHead(context);
      context.SetStep(97);
      break;
    case 96:
      if (context.GetNextUser(m_user)) {
        WriteUserHead(context);
        context.SetStep(97);
        break;
      }
      out.CloseElement("Users");
      context.SetStep(99);
      break;
    case 97:
      // m_groupRef holds a group of the user in steps 97 and 98, and a user of the group in steps
      // 101 and 102. Groups are written with "user" ids as well, so both directions use the same
      // kind of reference.
      if (!context.GetFirstGroupRef(m_groupRef)) {
        out.CloseElement("User");
        context.SetStep(96);
        break;
      }
      out.OpenElement("Groups");
      out.WriteRefElement("GroupRef", "user", Id(m_groupRef));
      context.SetStep(98);
      break;
    case 98:
      if (context.GetNextGroupRef(m_groupRef)) {
        out.WriteRefElement("GroupRef", "user", Id(m_groupRef));
        break;
      }
      out.CloseElement("Groups");
      out.CloseElement("User");
      context.SetStep(96);
      break;
    case 99:
      // Groups are read into m_user too. This step is entered from 95 or 96 once no user is left,
      // so no user row is still needed.
      if (!context.GetFirstGroup(m_user)) {
        context.SetStep(Step::kServerPartsEnd);
        break;
      }
      out.OpenElement("Groups");
      out.OpenElementWithId("Group", "user", Id(m_user.ID));
      out.WriteTextElement("Name", m_user.UserName);
      context.SetStep(101);
      break;
    case 100:
      if (context.GetNextGroup(m_user)) {
        out.OpenElementWithId("Group", "user", Id(m_user.ID));
        out.WriteTextElement("Name", m_user.UserName);
        context.SetStep(101);
        break;
      }
      out.CloseElement("Groups");
      context.SetStep(Step::kServerPartsEnd);
      break;
    case 101:
      if (!context.GetFirstGroupRef(m_groupRef)) {
        out.CloseElement("Group");
        context.SetStep(100);
        break;
      }
      out.OpenElement("Users");
      out.WriteRefElement("UserRef", "user", Id(m_groupRef));
      context.SetStep(102);
      break;
    case 102:
      if (context.GetNextGroupRef(m_groupRef)) {
        out.WriteRefElement("UserRef", "user", Id(m_groupRef));
        break;
      }
      out.CloseElement("Users");
      out.CloseElement("Group");
      context.SetStep(100);
      break;
    case 103: context.SetStep(Step::kRootEnd); break;
    // A step outside 84 to 103 writes nothing and stays unchanged, so repeating the call would not
    // move the export on.
    default: break;
  }
}

// Both tests come before the first element is opened, so a skipped event leaves no trace in the
// output. An event with Repos 0 passes for any repository: when repository 3 is exported, events
// with Repos 0 and 3 are written and one with 5 is not. The MsgID test also keeps the catalogue
// index below in range.
void CRootGenerator::WriteEvent(CContext& context) {
  const std::uint32_t repository = context.GetRepository().GetRecord().ID;
  if ((m_event.Repos != 0 && m_event.Repos != repository) ||
      m_event.MsgID >= VSM::kEventCatalogueRowCount)
    return;
  const VSM::TEventCatalogueRow& row = VSM::EventCatalogue[m_event.MsgID];
  VCM::CXMLData& out = context.GetOutput();
  out.OpenElement("Event");
  out.WriteElement("Type", SeverityWord(row.Severity));
  // m_event.MsgID is only the row index in the catalogue; the number written is the Id held by
  // that row.
  out.WriteUIntElement("MessageID", row.Id.Value());
  out.WriteTextElement(
      "Message", VSM::FormatEventText(VSM::TEventRow(m_event.MsgID), m_event.Param1, m_event.Param2,
                                      m_event.Param3, m_event.Param4));
  if (m_event.User != 0) {
    out.WriteRefElement("UserRef", "user", Id(m_event.User));
    // Has to happen before step 95, where the user list starts.
    context.AddUser(m_event.User);
  }
  if (m_event.Repos != 0) out.WriteRefElement("ReposRef", "repos", Id(m_event.Repos));
  if (m_event.ClientID != 0) out.WriteRefElement("ClientRef", "client", Id(m_event.ClientID));
  out.WriteDateElement("DateTime", m_event.Timestamp);
  out.CloseElement("Event");
}

// Leaves Policyset open for the values; step 89 or 90 closes it. An ID of 0 in Repos, Stream or
// User means the set is not tied to one, and no reference is written.
void CRootGenerator::WritePolicySetHead(CContext& context) {
  VCM::CXMLData& out = context.GetOutput();
  out.OpenElementWithId("Policyset", "policyset", Id(m_policySet.ID));
  if (m_policySet.Repos != 0) out.WriteRefElement("ReposRef", "repos", Id(m_policySet.Repos));
  if (m_policySet.Stream != 0) out.WriteRefElement("StreamRef", "stream", Id(m_policySet.Stream));
  if (m_policySet.User != 0) {
    out.WriteRefElement("UserRef", "user", Id(m_policySet.User));
    context.AddUser(m_policySet.User);
  }
  out.WriteTextElement("Name", m_policySet.Name);
  if (!m_policySet.Description.empty())
    out.WriteTextElement("Description", m_policySet.Description);
}

void CRootGenerator::WritePolicyValue(CContext& context) {
  VCM::CXMLData& out = context.GetOutput();
  out.OpenElement("Policy");
  // The index is the one WritePolicyDefinition uses as the element id, which is how a value finds
  // its definition.
  out.WriteRefElement("PolicyRef", "policy", m_policyValue.Index);
  // The Kind of the row decides whether Flag or Text carries the value, so Row must be set before
  // this is called.
  if (m_policyValue.Row->Kind == VSM::kPolicyFlag)
    out.WriteBoolElement("BoolValue", m_policyValue.Flag);
  else
    out.WriteTextElement("StringValue", m_policyValue.Text);
  out.CloseElement("Policy");
}

void CRootGenerator::WritePolicyDefinition(CContext& context) {
  VCM::CXMLData& out = context.GetOutput();
  const bool flag = m_policyRow->Kind == VSM::kPolicyFlag;
  out.OpenElementWithId("Policy", "policy", m_policyIndex);
  out.WriteElement("Type", flag ? "Bool" : "String");
  out.WriteTextElement("Name", m_policyRow->Name);
  // A null or empty description is left out, while a null default text further down is written as
  // an empty StringDefault, so a string policy still shows a default.
  if (m_policyRow->Description != nullptr && *m_policyRow->Description != '\0')
    out.WriteTextElement("Description", m_policyRow->Description);
  if (flag)
    out.WriteBoolElement("BoolDefault", m_policyRow->DefaultFlag);
  else
    out.WriteTextElement("StringDefault",
                         m_policyRow->DefaultText != nullptr ? m_policyRow->DefaultText : "");
  out.CloseElement("Policy");
}

void CRootGenerator::WriteUserHead(CContext& context) {
  VCM::CXMLData& out = context.GetOutput();
  out.OpenElementWithId("User", "user", Id(m_user.ID));
  out.WriteTextElement("Name", m_user.UserName);
  // Returning early is fine for the XML, because the User element stays open in either case until
  // step 97 or 98 closes it.
  if (!context.HasFlag(ExportFlag::kUsersInFull)) return;
  if (!m_user.EMailAddress.empty()) out.WriteTextElement("Email", m_user.EMailAddress);
  out.WriteBoolElement(
      "IsLocked", VDB::GetFlagProperty(m_user.Properties, VDB::TUserRecord::kPropDisabled, false));
}

}  // namespace KORVAN::VSX
