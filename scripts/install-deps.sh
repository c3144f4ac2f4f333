#!/usr/bin/env bash
# Installs every Debian package Korvan needs to build and test. Idempotent: it asks apt only for
# what is missing, and refreshes the package lists only when something is.
set -euo pipefail

packages=(
  build-essential g++ cmake ninja-build ccache pkg-config git time
  libgtest-dev libgmock-dev libbenchmark-dev
  libwxgtk3.2-dev
  zlib1g-dev libsnappy-dev libcrypto++-dev libdeflate-dev
  libzstd-dev
  libsqlite3-dev sqlite3
  unixodbc-dev odbc-mariadb mariadb-server
  libxml2-dev
  # the Unicode folding of user names
  libicu-dev
  libpython3-dev
  libpam0g-dev libpam-modules
  libssl-dev
  libxml2-utils
  xsltproc
  unzip
  # the submit benchmark counts the durable syncs of a build under strace
  strace
  # the server program: Asio sockets, systemd notification
  libasio-dev libsystemd-dev
  # its program test: the notify socket and clients in Python, a TLS client, the unit check
  python3 openssl systemd
  clang-14 libclang-rt-14-dev lld
  # the libraries the programs load on first use rather than link (src/platform/LazyLibrary.h);
  # the -dev packages above bring them, and they are named here for the programs' sake
  libssl3 libpam0g libsystemd0 libxml2 libodbc2 libicu72
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
