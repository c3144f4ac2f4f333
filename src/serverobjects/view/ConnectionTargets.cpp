#include "serverobjects/view/ConnectionTargets.h"

#include <memory>

#include "repository/CRepository.h"
#include "server/CApplication.h"
#include "server/CConnection.h"
#include "server/ObjectKind.h"
#include "serverobjects/admin/CConnectionEnum.h"
#include "serverobjects/admin/CCustomActionEnum.h"
#include "serverobjects/admin/CEventEnum.h"
#include "serverobjects/admin/CMIMEEnum.h"
#include "serverobjects/admin/CPolicySetEnum.h"
#include "serverobjects/issue/CIssueActionEnum.h"
#include "serverobjects/issue/CIssueFieldEnum.h"
#include "serverobjects/issue/CIssueFormEnum.h"
#include "serverobjects/issue/CIssueStateEnum.h"
#include "serverobjects/issue/CIssueTemplateEnum.h"
#include "serverobjects/issue/CIssueTypeEnum.h"
#include "serverobjects/issue/TemplateArchive.h"
#include "serverobjects/lists/CGroupEnum.h"
#include "serverobjects/lists/CPluginEnum.h"
#include "serverobjects/lists/CScriptEnum.h"
#include "serverobjects/lists/CUserEnum.h"
#include "serverobjects/view/CReposView.h"

namespace KORVAN::VSO {

namespace {

template <typename T>
std::unique_ptr<VSM::CMsgTarget> Make(VSM::CConnection& connection) {
  return std::make_unique<T>(connection);
}

// The plug-in list goes out as the target is made, before the connection answers with its id.
std::unique_ptr<VSM::CMsgTarget> MakePluginList(VSM::CConnection& connection) {
  auto target = std::make_unique<CPluginEnum>(connection);
  target->SendPluginList();
  return target;
}

// The view of the repository that the connection's open-repository request is opening, after
// its start-up step; none outside that request.
std::unique_ptr<VSM::CMsgTarget> MakeReposView(VSM::CConnection& connection) {
  auto* repository = dynamic_cast<VSM::CRepository*>(connection.GetRepositoryBeingOpened());
  if (repository == nullptr) return nullptr;
  auto view = std::make_unique<CReposView>(&connection, *repository);
  view->Initialise();
  return view;
}

struct TTargetRow {
  VSM::ObjectKind Kind;
  std::unique_ptr<VSM::CMsgTarget> (*Maker)(VSM::CConnection& connection);
};

constexpr TTargetRow kTargets[] = {
    {VSM::ObjectKind::kUserEnum, &Make<CUserEnum>},
    {VSM::ObjectKind::kGroupEnum, &Make<CGroupEnum>},
    // issue schema administration
    {VSM::ObjectKind::kIssueTypeEnum, &Make<CIssueTypeEnum>},
    {VSM::ObjectKind::kIssueTemplateEnum, &Make<CIssueTemplateEnum>},
    {VSM::ObjectKind::kIssueFieldEnum, &Make<CIssueFieldEnum>},
    {VSM::ObjectKind::kIssueStateEnum, &Make<CIssueStateEnum>},
    {VSM::ObjectKind::kIssueActionEnum, &Make<CIssueActionEnum>},
    {VSM::ObjectKind::kIssueFormEnum, &Make<CIssueFormEnum>},
    {VSM::ObjectKind::kIssueFormCtrlEnum, &Make<CIssueFormCtrlEnum>},
    // server administration
    {VSM::ObjectKind::kEventEnum, &Make<CEventEnum>},
    {VSM::ObjectKind::kPolicySetEnum, &Make<CPolicySetEnum>},
    {VSM::ObjectKind::kConnectionEnum, &Make<CConnectionEnum>},
    {VSM::ObjectKind::kMIMEEnum, &Make<CMIMEEnum>},
    {VSM::ObjectKind::kCustomActionEnum, &Make<CCustomActionEnum>},
    // plug-in tasks
    {VSM::ObjectKind::kPluginEnum, &MakePluginList},
    // the repository view of the open-repository request
    {VSM::ObjectKind::kReposView, &MakeReposView},
    // the server's trigger script
    {VSM::ObjectKind::kScriptEnum, &CScriptEnum::MakeServerLevel},
};

}  // namespace

void InstallConnectionTargets(VSM::CApplication& application) {
  // The template targets read archive entries through the file system's archive handler.
  TemplateArchive::RegisterTemplateArchiveHandler();
  application.SetConnectionTargetFactory(
      [](VSM::CConnection& connection, VSM::ObjectKind kind) -> std::unique_ptr<VSM::CMsgTarget> {
        for (const TTargetRow& row : kTargets)
          if (row.Kind == kind) return row.Maker(connection);
        return nullptr;
      });
}

}  // namespace KORVAN::VSO
