#!/usr/bin/env bash
# Prints a clang++ of version 16 or newer (coroutines and C++20 aggregate
# initialisation with parentheses), installing one from Debian if needed, with the
# llvm-symbolizer beside it that sanitizer reports name source lines with.
set -euo pipefail
major() { "$1" --version 2>/dev/null | sed -n 's/.*clang version \([0-9]*\).*/\1/p' | head -n1; }
pick() {
  local c v
  for c in clang++ clang++-19 clang++-18 clang++-17 clang++-16; do
    command -v "$c" >/dev/null 2>&1 || continue
    v=$(major "$c")
    if [ -n "$v" ] && [ "$v" -ge 16 ]; then command -v "$c"; return 0; fi
  done
  return 1
}
if pick; then exit 0; fi
sudo_cmd=()
if [ "$(id -u)" != 0 ]; then sudo_cmd=(sudo); fi
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -q >&2
# Debian 12 ships clang 14 as its default and 16 beside it; Debian 13's default is newer.
"${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends clang-16 libclang-rt-16-dev llvm-16 >&2 \
  || "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends clang libclang-rt-dev llvm >&2
pick || { echo "find-clang: no clang 16 or newer could be installed" >&2; exit 1; }
