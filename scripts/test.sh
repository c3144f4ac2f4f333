#!/usr/bin/env bash
# Installs what is missing, checks that src/ includes follow the layer order, builds every
# target with warnings as errors and the address and undefined-behaviour sanitizers, runs each
# decoder fuzz target for a short fixed-seed burst, builds the optimised test binaries of the
# exporter, the server program and the storage engines and runs them, and runs every test of
# the sanitizer build through CTest with a private MariaDB server for the ODBC tests (its summary
# line comes last).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
scripts/check-layering.sh --self-test
scripts/check-layering.sh
jobs=$(nproc)
# Each test binary runs as a few GoogleTest shards, not one process per test (tests/CMakeLists.txt).
cmake --preset ci -DKORVAN_TEST_SHARDS=4 >/dev/null
cmake --build --preset ci -j "$jobs"
# The fuzz targets are built in the same tree, with clang and the same sanitizers.
KORVAN_FUZZ_PRESET=ci scripts/fuzz-smoke.sh
# The optimised build (g++ -O2): only the test binaries whose code may go wrong only when
# optimised (CMakePresets.json lists them), and their tests.
cmake --preset ci-release -DKORVAN_TEST_SHARDS=4 >/dev/null
cmake --build --preset ci-release -j "$jobs"
ctest --preset ci-release --no-tests=error -j "$jobs"
# LeakSanitizer (clang 14) misreads the dynamic TLS blocks of libraries opened at run time (PAM,
# libxml2, the Python bridge, ODBC drivers) under this glibc, and now and then crashes in its
# check at exit ("Tracer caught signal 11" on a DTLS range at a tiny address). Without its
# __tls_get_addr interceptor those blocks are heap blocks reached through the thread's TLS
# vector, which the check scans like any other.
# Each allocation keeps 5 frames of where it was made and freed, not 30, and freed blocks wait in
# a quarantine of 32 MB, not 256: a report still names the access's whole stack and the block's
# nearest callers, and the tests take about a third less processor time (the unwinding at every
# allocation and the quarantine's page faults were most of it).
export ASAN_OPTIONS="intercept_tls_get_addr=0:malloc_context_size=5:quarantine_size_mb=32${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
# The ODBC tests run against a MariaDB server of their own, started for the run and stopped after.
scripts/mariadb-test-server.sh ctest --preset ci --no-tests=error -j "$jobs"
