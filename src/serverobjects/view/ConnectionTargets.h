#pragma once
// The targets a connection keeps in its slots live in this layer, above the connection: the
// program and the test fixtures install their maker into the application once, before the
// first connection asks for one. A kind without a row here is not available (null), which the
// connection answers as a failure.

namespace KORVAN::VSM {
class CApplication;
}

namespace KORVAN::VSO {

void InstallConnectionTargets(VSM::CApplication& application);

}  // namespace KORVAN::VSO
