#!/usr/bin/env bash
# Installs every Debian package that building and testing norvane-mcp needs.
# Idempotent: packages already present are not touched, and the package lists
# are refreshed at most once per run.
set -euo pipefail

packages=(
  build-essential cmake pkg-config git ca-certificates
  libcurl4-openssl-dev libssl-dev nlohmann-json3-dev libcli11-dev libsodium-dev
  libicu-dev libsecret-1-dev
  libgtest-dev libgmock-dev
  libbenchmark-dev clang-format
)

# The MCP SDK interoperability test needs Node.js with npm. Some images ship a
# Node.js build that bundles npm and conflicts with Debian's npm package, so
# only ask for them when they are missing.
if ! command -v node >/dev/null 2>&1; then packages+=(nodejs); fi
if ! command -v npm >/dev/null 2>&1; then packages+=(npm); fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; else SUDO=; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
