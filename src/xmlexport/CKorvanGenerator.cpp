/*
 * Advances the export by one step per call: it reads the step from the context, handles the root
 * element itself and hands the other ranges on. The upper bounds are tested in ascending order, so
 * moving a branch would send steps to the wrong writer.
 */
#include "xmlexport/CKorvanGenerator.h"

#include "vcm/Assert.h"
#include "xmlexport/CContext.h"
#include "xmlexport/ExportSteps.h"

namespace KORVAN::VSX {

void CKorvanGenerator::Generate(CContext& context) {
  VCM::CXMLData& out = context.GetOutput();
  const std::int32_t step = context.GetStep();
  if (step == Step::kRoot) {
    out.OpenRootElement(context.GetSchemaLocation());
    out.OpenElement("Repositories");
    context.SetStep(Step::kRepository);
  } else if (step <= Step::kReposEnd) {
    m_repos.Generate(context);
    // m_repos sets this step when it closes Repository, so the enclosing list closes within that
    // same call.
    if (context.GetStep() == Step::kServerParts) out.CloseElement("Repositories");
  } else if (step <= Step::kIssueTypeEnd) {
    m_issueTypes.Generate(context);
  } else if (step < Step::kStream) {
    VCM_BUG("export step between the issue types and the streams");
  } else if (step <= Step::kStreamEnd) {
    m_streams.Generate(context);
  } else if (step <= Step::kProjectEnd) {
    m_projects.Generate(context);
  } else if (step <= Step::kServerPartsEnd) {
    m_root.Generate(context);
  } else if (step == Step::kRootEnd) {
    out.CloseElement("Korvan");
    context.SetStep(Step::kEnded);
  }
}

}  // namespace KORVAN::VSX
