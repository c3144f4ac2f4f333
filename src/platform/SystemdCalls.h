#pragma once
// libsystemd, loaded on first use (platform/LazyLibrary.h): libsystemd.so.0, for the service
// manager's notifications. Include after every systemd header.

#include <systemd/sd-daemon.h>

#include "platform/LazyLibrary.h"

// The libsystemd functions the program calls.
#define KORVAN_LIBSYSTEMD_SYMBOLS(X) X(sd_notify)

namespace KORVAN::Platform {

KORVAN_LAZY_LIBRARY(TLibSystemd, LibSystemd, "libsystemd.so.0", KORVAN_LIBSYSTEMD_SYMBOLS)

}  // namespace KORVAN::Platform

#define KORVAN_LIBSYSTEMD(name) (::KORVAN::Platform::LibSystemd().name)

// clang-format off
#define sd_notify KORVAN_LIBSYSTEMD(sd_notify)
// clang-format on
