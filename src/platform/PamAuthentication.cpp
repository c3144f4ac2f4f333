#include "platform/PamAuthentication.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/PamCalls.h"

namespace KORVAN::Platform {

namespace {

// What the conversation and the delay function share: PAM hands both the conversation's
// application data.
struct TConversation {
  std::string Password;
  // The failure delay PAM computed, in microseconds.
  unsigned DelayMicroseconds = 0;
};

// PAM calls this instead of sleeping after the authentication (PAM_FAIL_DELAY), also after a
// success and with a delay of 0; only a failure's delay is kept.
void KeepFailureDelay(int status, unsigned delayMicroseconds, void* context) {
  if (status != PAM_SUCCESS && context != nullptr)
    static_cast<TConversation*>(context)->DelayMicroseconds = delayMicroseconds;
}

// Answers the password prompts (echo off, and echo on, which some modules use for it) with the
// password; informational messages get an empty answer. PAM frees the answers with free().
int Converse(int count, const struct pam_message** messages, struct pam_response** responses,
             void* context) {
  if (count <= 0) return PAM_CONV_ERR;
  const std::string* password = &static_cast<const TConversation*>(context)->Password;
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
  TConversation answer{password};
  const pam_conv conversation{&Converse, &answer};
  pam_handle_t* handle = nullptr;
  int status = pam_start_confdir(service.c_str(), userName.c_str(), &conversation,
                                 configDir.empty() ? nullptr : configDir.c_str(), &handle);
  PamOutcome outcome = PamOutcome::kStartFailed;
  if (status != PAM_SUCCESS) {
    failure = TPamFailure{status, pam_strerror(handle, status)};
    if (handle != nullptr) pam_end(handle, status);
  } else if (status = pam_set_item(handle, PAM_FAIL_DELAY,
                                   reinterpret_cast<const void*>(&KeepFailureDelay));
             status != PAM_SUCCESS) {
    // Without the delay function PAM would sleep on this thread after a failure: no check.
    failure = TPamFailure{status, pam_strerror(handle, status)};
    pam_end(handle, status);
  } else {
    status = pam_authenticate(handle, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
    if (status == PAM_SUCCESS)
      status = pam_acct_mgmt(handle, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
    if (status != PAM_SUCCESS) {
      const std::uint64_t delayMs = (std::uint64_t{answer.DelayMicroseconds} + 999) / 1000;
      failure =
          TPamFailure{status, pam_strerror(handle, status), static_cast<std::uint32_t>(delayMs)};
    }
    pam_end(handle, status);
    outcome = status == PAM_SUCCESS ? PamOutcome::kAccepted : PamOutcome::kRejected;
  }
  // The copy of the password in this frame goes before the frame does.
  std::fill(answer.Password.begin(), answer.Password.end(), '\0');
  return outcome;
}

}  // namespace KORVAN::Platform
