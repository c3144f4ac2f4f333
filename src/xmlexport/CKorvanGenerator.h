#pragma once
// CKorvanGenerator: the top of the repository XML export's writers. It writes the root element
// and dispatches every other step to the writer whose range holds it (ExportSteps.h).

#include "xmlexport/CGeneratorBase.h"
#include "xmlexport/CIssueTypeGenerator.h"
#include "xmlexport/CProjectGenerator.h"
#include "xmlexport/CReposGenerator.h"
#include "xmlexport/CRootGenerator.h"
#include "xmlexport/CStreamGenerator.h"

namespace KORVAN::VSX {

class CKorvanGenerator : public CGeneratorBase {
 public:
  // One step; a step past the root end writes nothing.
  void Generate(CContext& context) override;

 private:
  CRootGenerator m_root;
  CReposGenerator m_repos;
  CIssueTypeGenerator m_issueTypes;
  CStreamGenerator m_streams;
  CProjectGenerator m_projects;
};

}  // namespace KORVAN::VSX
