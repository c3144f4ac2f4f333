/*
 * Writes one IssueType element as a chain of small steps: the head, then the fields, actions and
 * states, then each issue with its field values and history. Generate reads the step number from
 * the context, does that step's work and stores the number of the step to run next, so elements
 * stay open across calls and a later step has to close them. The context supplies the records and
 * the walk position, while the members here hold the record being written. Users and changes that
 * are mentioned are reported back to the context as they are met.
 */
#include "xmlexport/CIssueTypeGenerator.h"

#include <algorithm>
#include <string_view>

#include "issues/IExpression.h"
#include "xmlexport/CContext.h"
#include "xmlexport/ExportOptions.h"
#include "xmlexport/ExportSteps.h"

namespace KORVAN::VSX {

namespace {

// The word of a logical entry of a user list; null for a user or group id.
const char* LogicalUserWord(std::uint32_t entry, bool& logical) {
  // Both results are needed: kUnnamed gives a null word with logical true, so a null word alone
  // does not mean that the entry is an id.
  logical = true;
  switch (entry) {
    case VDB::LogicalUser::kAll: return "All";
    case VDB::LogicalUser::kActionPerformer: return "ActionPerformer";
    case VDB::LogicalUser::kIssueOwner: return "IssueOwner";
    case VDB::LogicalUser::kNone: return "None";
    case VDB::LogicalUser::kUnnamed: return nullptr;
    default: logical = false; return nullptr;
  }
}

// The logical entries first, in list order, then the users and groups (recorded as referenced).
void WriteUserList(CContext& context, std::string_view name, const CArray<std::uint32_t>& list) {
  // An empty list leaves out the whole element, so a reader never meets an empty wrapper.
  if (list.GetCount() == 0) return;
  VCM::CXMLData& out = context.GetOutput();
  out.OpenElement(name);
  for (std::uint32_t entry : list) {
    bool logical = false;
    if (const char* word = LogicalUserWord(entry, logical); word != nullptr)
      out.WriteElement("LogicalUser", word);
  }
  // The second pass keys on the flag and not on the word. A kUnnamed entry therefore appears in
  // neither pass: the first finds no word for it, and this one skips it as logical.
  for (std::uint32_t entry : list) {
    bool logical = false;
    LogicalUserWord(entry, logical);
    if (logical) continue;
    out.WriteRefElement("UserRef", "user", Id(entry));
    context.AddUser(entry);
  }
  out.CloseElement(name);
}

// Writes references only. Unlike WriteUserList it records nothing in the context, so a list of
// users does not belong here.
void WriteRefList(VCM::CXMLData& out, std::string_view name, std::string_view element,
                  std::string_view prefix, const CArray<std::uint32_t>& list) {
  if (list.GetCount() == 0) return;
  out.OpenElement(name);
  for (std::uint32_t id : list) out.WriteRefElement(element, prefix, Id(id));
  out.CloseElement(name);
}

// Owner codes that name no user.
bool IsUser(std::uint32_t user) {
  // True means that the value can be written as a user reference and handed to AddUser.
  // WriteIssueHead relies on this to leave out the owner element for the codes listed here.
  return user != 0 && user != VDB::LogicalUser::kActionPerformer &&
         user != VDB::LogicalUser::kIssueOwner && user != VDB::LogicalUser::kNone &&
         user != VDB::LogicalUser::kUnnamed;
}

}  // namespace

std::string CIssueTypeGenerator::CompletionTimeText(const std::string& text) {
  // This test must come first, because back() on an empty string is undefined.
  if (text.empty() || text == "0") return {};
  // For example "1.5" passes unchanged, while "1.2.3" and "5." both become "0". That "0" is
  // written as an element, whereas the empty result above makes WriteHistory omit it.
  if (std::count(text.begin(), text.end(), '.') > 1 || text.back() == '.') return "0";
  return text;
}

// Each call runs exactly one case. A call may write nothing and only move the step on, as happens
// when a list has no first record, so a caller cannot take missing output as the end.
void CIssueTypeGenerator::Generate(CContext& context) {
  VCM::CXMLData& out = context.GetOutput();
  switch (context.GetStep()) {
    case 18:
      WriteTypeHead(context);
      context.SetStep(19);
      break;
    case 19:
      // The wrapper is opened only once a first record is known, which keeps empty Fields elements
      // out. The same pattern serves actions, states, issues, field values and history.
      if (!context.GetFirstIssueField(m_field)) {
        context.SetStep(21);
        break;
      }
      out.OpenElement("Fields");
      WriteField(context);
      context.SetStep(20);
      break;
    case 20:
      if (context.GetNextIssueField(m_field)) {
        // The step is left at 20, so the next call comes back here for the following field. The
        // wrapper closes only when the walk is exhausted.
        WriteField(context);
        break;
      }
      out.CloseElement("Fields");
      context.SetStep(21);
      break;
    case 21:
      if (!context.GetFirstIssueAction(m_action)) {
        context.SetStep(23);
        break;
      }
      out.OpenElement("Actions");
      WriteAction(context);
      context.SetStep(22);
      break;
    case 22:
      if (context.GetNextIssueAction(m_action)) {
        WriteAction(context);
        break;
      }
      out.CloseElement("Actions");
      context.SetStep(23);
      break;
    case 23:
      if (!context.GetFirstIssueState(m_state)) {
        context.SetStep(25);
        break;
      }
      out.OpenElement("States");
      WriteState(context);
      context.SetStep(24);
      break;
    case 24:
      if (context.GetNextIssueState(m_state)) {
        WriteState(context);
        break;
      }
      out.CloseElement("States");
      context.SetStep(25);
      break;
    case 25:
      // With no issue at all the step goes straight to the type's end. Otherwise steps 27 to 30
      // run once through for each issue and lead back to 26, which fetches the next one.
      if (!context.GetFirstIssue(m_issue)) {
        context.SetStep(Step::kIssueTypeEnd);
        break;
      }
      out.OpenElement("Issues");
      WriteIssueHead(context);
      context.SetStep(27);
      break;
    case 26:
      if (context.GetNextIssue(m_issue)) {
        WriteIssueHead(context);
        context.SetStep(27);
        break;
      }
      out.CloseElement("Issues");
      context.SetStep(Step::kIssueTypeEnd);
      break;
    case 27:
      // This reuses m_field, which held the field definitions in steps 19 and 20. From here it
      // describes the field that m_value belongs to, and WriteFieldValue takes the id and value
      // type from it.
      if (!context.GetFirstFieldValue(m_field, m_value)) {
        context.SetStep(29);
        break;
      }
      out.OpenElement("FieldValues");
      WriteFieldValue(context);
      context.SetStep(28);
      break;
    case 28:
      if (context.GetNextFieldValue(m_field, m_value)) {
        WriteFieldValue(context);
        break;
      }
      out.CloseElement("FieldValues");
      context.SetStep(29);
      break;
    case 29:
      if (!context.GetFirstIssueHistory(m_history)) {
        // An issue without history never reaches step 30, so its Issue element has to be closed
        // here.
        out.CloseElement("Issue");
        context.SetStep(26);
        break;
      }
      out.OpenElement("History");
      WriteHistory(context);
      context.SetStep(30);
      break;
    case 30:
      if (context.GetNextIssueHistory(m_history)) {
        WriteHistory(context);
        break;
      }
      out.CloseElement("History");
      // History is nested in Issue, so it is closed first. This is the other place that ends the
      // element opened by WriteIssueHead.
      out.CloseElement("Issue");
      context.SetStep(26);
      break;
    case 31:
      out.CloseElement("IssueType");
      context.SetStep(Step::kNextIssueType);
      break;
    // A step outside 18 to 31 writes nothing and leaves the step number unchanged.
    default: break;
  }
}

// Leaves IssueType open, since everything up to step 31 is nested in it. The early return below
// therefore must not close it either.
void CIssueTypeGenerator::WriteTypeHead(CContext& context) {
  VCM::CXMLData& out = context.GetOutput();
  const VDB::TIssueTypeRecord& type = context.GetCurrentIssueType();
  out.OpenElementWithId("IssueType", "issuetype", Id(type.ID));
  out.WriteTextElement("Name", type.Name);
  if (!context.HasFlag(ExportFlag::kIssueTypeDetails)) return;
  if (type.CreationAction != 0)
    out.WriteRefElement("CreationActionRef", "issueaction", Id(type.CreationAction));
  out.WriteRefElement("DisplayFieldRef", "issuefield", Id(type.DisplayField));
  out.WriteTextElement("IssueRefFormat", type.IssueRefFormat);
  if (const std::uint32_t action = type.GetDefaultSubmissionAction(); action != 0)
    out.WriteRefElement("DefaultSubmissionActionRef", "issueaction", Id(action));
}

// The id, name and value type are written in either mode, while label, default and limits depend
// on the details flag. The breaks below leave only the switch, so IssueField is closed on every
// path.
void CIssueTypeGenerator::WriteField(CContext& context) {
  VCM::CXMLData& out = context.GetOutput();
  const bool details = context.HasFlag(ExportFlag::kIssueTypeDetails);
  out.OpenElementWithId("IssueField", "issuefield", Id(m_field.ID));
  out.WriteTextElement("Name", m_field.Name);
  if (details && !m_field.Label.empty()) out.WriteTextElement("Label", m_field.Label);
  out.WriteValueType(m_field.ValueType);
  const bool hasDefault = !m_field.Default.empty();
  switch (m_field.ValueType) {
    case VDB::TIssueFieldRecord::kValueString:
      if (!details) break;
      if (hasDefault) out.WriteTextElement("StringDefaultValue", m_field.Default);
      out.WriteBoolElement("IsMultiLine", m_field.MultiLine);
      out.WriteUIntElement("MaxChars", m_field.MaxChars);
      break;
    case VDB::TIssueFieldRecord::kValueInteger:
      if (!details) break;
      if (hasDefault)
        out.WriteUIntElement(
            "IntDefaultValue",
            static_cast<std::uint32_t>(VCE::IExpression::ParseDecimal(m_field.Default)));
      out.WriteUIntElement("MinValue", m_field.MinValue);
      out.WriteUIntElement("MaxValue", m_field.MaxValue);
      break;
    case VDB::TIssueFieldRecord::kValueBool:
      // Every default text other than "0" is written as true. An empty text counts as no default
      // and writes no element.
      if (details && hasDefault) out.WriteBoolElement("BoolDefaultValue", m_field.Default != "0");
      break;
    case VDB::TIssueFieldRecord::kValueDate:
      if (details && hasDefault) out.WriteTextElement("DateDefaultValue", m_field.Default);
      break;
    case VDB::TIssueFieldRecord::kValueEnum:
    case VDB::TIssueFieldRecord::kValueEnum2: {
      // A default that parses to a negative number is left out; otherwise the stored text itself
      // is written, not the parsed number. The list of values below does not depend on the details
      // flag.
      if (details && hasDefault && VCE::IExpression::ParseDecimal(m_field.Default) >= 0)
        out.WriteTextElement("EnumDefaultValue", m_field.Default);
      if (m_field.Values.empty()) break;
      // Entries split at ';': an empty entry between two separators is kept, a separator at
      // the end closes the last entry.
      out.OpenElement("EnumValues");
      std::string_view values = m_field.Values;
      // For "a;;b;" the loop writes "a", an empty value and "b". Removing the last separator
      // leaves an empty view, which ends the loop without a fourth entry.
      while (!values.empty()) {
        const std::size_t separator = values.find(';');
        out.OpenElement("EnumValue");
        out.WriteTextElement("Value", values.substr(0, separator));
        out.CloseElement("EnumValue");
        // Without a separator substr has already taken the whole rest, and npos + 1 would wrap to
        // 0, remove nothing and loop forever.
        if (separator == std::string_view::npos) break;
        values.remove_prefix(separator + 1);
      }
      out.CloseElement("EnumValues");
      break;
    }
    default: break;
  }
  out.CloseElement("IssueField");
}

// Without the details flag only id and name are written. The user lists are then not walked, so
// their users are not recorded as referenced from here.
void CIssueTypeGenerator::WriteAction(CContext& context) {
  VCM::CXMLData& out = context.GetOutput();
  out.OpenElementWithId("IssueAction", "issueaction", Id(m_action.ID));
  out.WriteTextElement("Name", m_action.Name);
  if (context.HasFlag(ExportFlag::kIssueTypeDetails)) {
    if (!m_action.Label.empty()) out.WriteTextElement("Label", m_action.Label);
    out.WriteUserType(m_action.EndUserType);
    // The reference comes before its target in the output, as the States element is written only
    // from step 23 on.
    out.WriteRefElement("EndStateRef", "issuestate", Id(m_action.EndState));
    WriteUserList(context, "ValidEndUsers", m_action.InvalidEndUsers);
    WriteUserList(context, "ValidOperators", m_action.InvalidOperators);
    WriteRefList(out, "MandatoryFields", "IssueFieldRef", "issuefield", m_action.MandatoryFields);
    out.WriteBoolElement("RequiresDescription", m_action.NeedsDescription);
    out.WriteBoolElement("RequiresTime", m_action.RequiresTime());
    out.WriteBoolElement("RequiresChangeset", m_action.RequiresChangeset());
    out.WriteBoolElement("IsChangeRejectAction", m_action.IsChangeRejectAction());
  }
  out.CloseElement("IssueAction");
}

void CIssueTypeGenerator::WriteState(CContext& context) {
  VCM::CXMLData& out = context.GetOutput();
  out.OpenElementWithId("IssueState", "issuestate", Id(m_state.ID));
  out.WriteTextElement("Name", m_state.Name);
  if (context.HasFlag(ExportFlag::kIssueTypeDetails)) {
    if (!m_state.Label.empty()) out.WriteTextElement("Label", m_state.Label);
    WriteRefList(out, "ModifiableFields", "IssueFieldRef", "issuefield", m_state.ModifiableFields);
    WriteRefList(out, "ValidActions", "IssueActionRef", "issueaction", m_state.ValidActions);
    out.WriteBoolElement("IsActiveState", m_state.IsActiveState());
    out.WriteBoolElement("IsChangeAcceptState", m_state.IsChangeAcceptState());
    // The reference is written only if the property is present and not zero.
    std::uint32_t activation = 0;
    if (m_state.Properties.GetUInt32(VDB::TIssueStateRecord::kPropActivationActionRef,
                                     activation) &&
        activation != 0)
      out.WriteRefElement("ActivationActionRef", "issueaction", Id(activation));
  }
  out.CloseElement("IssueState");
}

// Leaves Issue open for the field values and history; step 29 or step 30 closes it.
void CIssueTypeGenerator::WriteIssueHead(CContext& context) {
  VCM::CXMLData& out = context.GetOutput();
  out.OpenElementWithId("Issue", "issue", Id(m_issue.ID));
  out.WriteTextElement("Reference", m_issue.Ref);
  out.WriteRefElement("StateRef", "issuestate", Id(m_issue.State));
  if (IsUser(m_issue.User)) {
    out.WriteRefElement("OwnerUserRef", "user", Id(m_issue.User));
    context.AddUser(m_issue.User);
  }
  std::uint32_t review = 0;
  // The order of the tests matters: AddChange is called only for an id that is positive as a
  // signed number, so 0 and values from 2147483648 up never reach it. The reference is written
  // only when it returns true.
  if (m_issue.Properties.GetUInt32(VDB::TIssueRecord::kPropReviewChangeRef, review) &&
      static_cast<std::int32_t>(review) > 0 && context.AddChange(review))
    out.WriteRefElement("ReviewChangeRef", "change", Id(review));
}

// Relies on m_field and m_value having been filled by the same fetch, because the field's value
// type picks the element name. An unlisted type gives a FieldValue with only the field reference.
void CIssueTypeGenerator::WriteFieldValue(CContext& context) {
  VCM::CXMLData& out = context.GetOutput();
  out.OpenElement("FieldValue");
  out.WriteRefElement("IssueFieldRef", "issuefield", Id(m_field.ID));
  switch (m_field.ValueType) {
    case VDB::TIssueFieldRecord::kValueString: out.WriteTextElement("StringValue", m_value); break;
    case VDB::TIssueFieldRecord::kValueInteger:
      out.WriteTextElement("IntegerValue", m_value);
      break;
    case VDB::TIssueFieldRecord::kValueBool:
      out.WriteBoolElement("BoolValue", m_value != "0");
      break;
    case VDB::TIssueFieldRecord::kValueDate: out.WriteTextElement("DateValue", m_value); break;
    case VDB::TIssueFieldRecord::kValueEnum:
    case VDB::TIssueFieldRecord::kValueEnum2: out.WriteTextElement("EnumValue", m_value); break;
    default: break;
  }
  out.CloseElement("FieldValue");
}

void CIssueTypeGenerator::WriteHistory(CContext& context) {
  VCM::CXMLData& out = context.GetOutput();
  out.OpenElementWithId("IssueHistoryAction", "issuehistory", Id(m_history.ID));
  out.WriteRefElement("IssueActionRef", "issueaction", Id(m_history.ActionID));
  out.WriteRefElement("OperatorUserRef", "user", Id(m_history.OperatorID));
  context.AddUser(m_history.OperatorID);
  if (m_history.UserID != 0 && m_history.UserID != VDB::LogicalUser::kNone) {
    out.WriteRefElement("NewOwnerUserRef", "user", Id(m_history.UserID));
    context.AddUser(m_history.UserID);
  }
  // A zero reference is filtered out before AddChange sees it, and a false result from AddChange
  // suppresses the element.
  if (m_history.ChangeRef != 0 && context.AddChange(m_history.ChangeRef))
    out.WriteRefElement("ChangesetRef", "change", Id(m_history.ChangeRef));
  if (!m_history.Description.empty()) out.WriteTextElement("Description", m_history.Description);
  // The text is normalised once and kept for both the test and the output, so an absent or "0"
  // time leaves no CompletionTime element.
  if (const std::string completion = CompletionTimeText(VDB::GetCompletionTime(m_history));
      !completion.empty())
    out.WriteTextElement("CompletionTime", completion);
  out.WriteDateElement("DateTime", m_history.TimeStamp);
  out.CloseElement("IssueHistoryAction");
}

}  // namespace KORVAN::VSX
