#include "platform/PamAuthentication.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "platform/PamCalls.h"

namespace KORVAN::Platform {

namespace {

// Answers the password prompts (echo off, and echo on, which some modules use for it) with the
// password; informational messages get an empty answer. PAM frees the answers with free().
int Converse(int count, const struct pam_message** messages, struct pam_response** responses,
             void* context) {
  if (count <= 0) return PAM_CONV_ERR;
  const auto* password = static_cast<const std::string*>(context);
  auto* answers = static_cast<pam_response*>(
      std::calloc(static_cast<std::size_t>(count), sizeof(pam_response)));
  if (answers == nullptr) return PAM_BUF_ERR;
  for (int i = 0; i < count; ++i) {
    const int style = messages[i]->msg_style;
    if (style != PAM_PROMPT_ECHO_OFF && style != PAM_PROMPT_ECHO_ON) continue;
    answers[i].resp = strdup(password->c_str());
    if (answers[i].resp == nullptr) {
      for (int j = 0; j < i; ++j) std::free(answers[j].resp);
      std::free(answers);
      return PAM_BUF_ERR;
    }
  }
  *responses = answers;
  return PAM_SUCCESS;
}

}  // namespace

PamOutcome CheckPamPassword(const std::string& service, const std::string& configDir,
                            const std::string& userName, const std::string& password,
                            TPamFailure& failure) {
  std::string answer = password;
  const pam_conv conversation{&Converse, &answer};
  pam_handle_t* handle = nullptr;
  int status = pam_start_confdir(service.c_str(), userName.c_str(), &conversation,
                                 configDir.empty() ? nullptr : configDir.c_str(), &handle);
  if (status != PAM_SUCCESS) {
    failure = TPamFailure{status, pam_strerror(handle, status)};
    if (handle != nullptr) pam_end(handle, status);
    return PamOutcome::kStartFailed;
  }
  status = pam_authenticate(handle, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
  if (status == PAM_SUCCESS) status = pam_acct_mgmt(handle, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
  if (status != PAM_SUCCESS) failure = TPamFailure{status, pam_strerror(handle, status)};
  pam_end(handle, status);
  // The copy of the password in this frame goes before the frame does.
  std::fill(answer.begin(), answer.end(), '\0');
  return status == PAM_SUCCESS ? PamOutcome::kAccepted : PamOutcome::kRejected;
}

}  // namespace KORVAN::Platform
