#pragma once
// Linux-PAM, loaded on first use (platform/LazyLibrary.h): libpam.so.0, for the password check
// of the Unix logon. Include after every PAM header.

#include <security/pam_appl.h>

#include "platform/LazyLibrary.h"

// The PAM functions the program calls.
#define KORVAN_LIBPAM_SYMBOLS(X) \
  X(pam_acct_mgmt)               \
  X(pam_authenticate)            \
  X(pam_end)                     \
  X(pam_set_item)                \
  X(pam_start_confdir)           \
  X(pam_strerror)

namespace KORVAN::Platform {

KORVAN_LAZY_LIBRARY(TLibPam, LibPam, "libpam.so.0", KORVAN_LIBPAM_SYMBOLS)

}  // namespace KORVAN::Platform

#define KORVAN_LIBPAM(name) (::KORVAN::Platform::LibPam().name)

// clang-format off
#define pam_acct_mgmt KORVAN_LIBPAM(pam_acct_mgmt)
#define pam_authenticate KORVAN_LIBPAM(pam_authenticate)
#define pam_end KORVAN_LIBPAM(pam_end)
#define pam_set_item KORVAN_LIBPAM(pam_set_item)
#define pam_start_confdir KORVAN_LIBPAM(pam_start_confdir)
#define pam_strerror KORVAN_LIBPAM(pam_strerror)
// clang-format on
