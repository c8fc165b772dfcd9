#!/usr/bin/env bash
# Installs what building and testing molvex needs on Debian 12 or 13.
# Safe to run again: every step checks before it installs.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
cd "$here"

sudo_cmd=()
if [ "$(id -u)" != 0 ]; then sudo_cmd=(sudo); fi

# Boost 1.81 on Debian 12, 1.83 on Debian 13: take whichever the archive has.
boost_ver=""
for v in 1.83 1.81; do
  if dpkg -s "libboost${v}-dev" >/dev/null 2>&1; then boost_ver=$v; break; fi
done

base_pkgs=(pkg-config libzstd-dev liblz4-dev libdeflate-dev zlib1g-dev libtbb-dev libfmt-dev
           libgtest-dev libgmock-dev libbenchmark-dev libssl-dev zstd)
missing=()
for p in "${base_pkgs[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if [ -z "$boost_ver" ] || ! dpkg -s "libboost-json${boost_ver}-dev" >/dev/null 2>&1; then
  missing+=(BOOST)
fi
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing Debian packages: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -q
  if [ -z "$boost_ver" ]; then
    for v in 1.83 1.81; do
      if apt-cache show "libboost${v}-dev" >/dev/null 2>&1; then boost_ver=$v; break; fi
    done
    if [ -z "$boost_ver" ]; then
      echo "setup: neither Boost 1.81 nor 1.83 is in the package archive" >&2
      exit 1
    fi
  fi
  pkgs=()
  for p in "${missing[@]}"; do [ "$p" = BOOST ] || pkgs+=("$p"); done
  pkgs+=("libboost${boost_ver}-dev" "libboost-json${boost_ver}-dev")
  "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${pkgs[@]}"
fi

# CPython 3.13: Debian 13's python3.13, else pyenv's 3.13 on Debian 12.
find_python() {
  local c
  for c in "${MOLVEX_PYTHON:-}" /usr/bin/python3.13 \
           "${PYENV_ROOT:-$HOME/.pyenv}"/versions/3.13*/bin/python3.13; do
    if [ -n "$c" ] && [ -x "$c" ] && "$c" -c 'import sys; assert sys.version_info[:2] == (3, 13)' 2>/dev/null; then
      echo "$c"; return 0
    fi
  done
  return 1
}
if [ ! -x .venv/bin/python ] || ! .venv/bin/python -c 'import sys; assert sys.version_info[:2] == (3, 13)' 2>/dev/null; then
  py=$(find_python) || {
    echo "setup: no CPython 3.13 found (install Debian 13's python3.13 and python3.13-dev/-venv, or pyenv's 3.13, or set MOLVEX_PYTHON)" >&2
    exit 1
  }
  if [ "$py" = /usr/bin/python3.13 ]; then
    for p in python3.13-dev python3.13-venv; do
      dpkg -s "$p" >/dev/null 2>&1 || { "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "$p"; }
    done
  fi
  echo "setup: creating .venv from $py"
  rm -rf .venv
  "$py" -m venv .venv
fi

stamp=.venv/.molvex-requirements
if ! cmp -s tools/requirements.txt "$stamp" 2>/dev/null; then
  echo "setup: installing Python packages"
  .venv/bin/python -m pip install -q --upgrade pip
  .venv/bin/python -m pip install -q -r tools/requirements.txt
  cp tools/requirements.txt "$stamp"
fi

# Browser tests of the dashboard: Debian's chromium driven by Python playwright (pointed at the
# system browser; playwright's own browser download is never used). Optional: where either
# cannot be installed the browser tests skip with the reason, and everything else still runs.
if ! command -v chromium >/dev/null 2>&1; then
  echo "setup: installing Debian's chromium for the dashboard's browser tests"
  export DEBIAN_FRONTEND=noninteractive
  { "${sudo_cmd[@]}" apt-get update -q && "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends chromium; } \
    || echo "setup: chromium could not be installed; the dashboard's browser tests will be skipped" >&2
fi
if ! .venv/bin/python -c 'import playwright.sync_api' >/dev/null 2>&1; then
  echo "setup: installing playwright for the dashboard's browser tests"
  .venv/bin/python -m pip install -q playwright \
    || echo "setup: playwright could not be installed; the dashboard's browser tests will be skipped" >&2
fi
