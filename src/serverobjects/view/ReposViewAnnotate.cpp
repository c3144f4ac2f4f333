// The repository view's annotation request: one annotation target per view, made on first use
// and answered again for every later request.

#include "serverobjects/annotate/CAnnotateState.h"
#include "serverobjects/view/CReposView.h"
#include "vcm/CBuffer.h"

namespace KORVAN::VSO {

void CReposView::OnAnnotate(VCM::CBuffer& /*request*/, VCM::CBuffer& reply) {
  if (m_annotateState == nullptr) m_annotateState = new CAnnotateState(GetConnection(), *this);
  WriteOpenedTarget(reply, *m_annotateState);
}

}  // namespace KORVAN::VSO
