#!/usr/bin/env bash
# Runs one libFuzzer target built by `make fuzz`, with the leak suppressions the sanitizer
# tests use. New inputs go to build-fuzz/corpus/<name>/; the committed seeds in
# <lib>/fuzz/<area>/corpus_<name>/ are read but never written.
#
#   tools/run-fuzz.sh NAME [libFuzzer options...]     e.g. tools/run-fuzz.sh bomb_fuzz -max_total_time=300
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
name="${1:?usage: tools/run-fuzz.sh NAME [libFuzzer options...]}"
shift
src=$(cd "$here" && ls -1 */fuzz/*/"$name".cpp 2>/dev/null | head -n1)
[ -n "$src" ] || { echo "run-fuzz: no fuzz target named $name" >&2; exit 1; }
bin=$(find "$here/build-fuzz" -type f -name "fuzz_$name" -perm -u+x 2>/dev/null | head -n1)
[ -n "$bin" ] || { echo "run-fuzz: build-fuzz has no fuzz_$name; run make fuzz first" >&2; exit 1; }
seeds="$here/$(dirname "$src")/corpus_$name"
work="$here/build-fuzz/corpus/$name"
mkdir -p "$work"
dirs=("$work")
[ -d "$seeds" ] && dirs+=("$seeds")
[ -z "${ASAN_SYMBOLIZER_PATH:-}" ] && command -v llvm-symbolizer >/dev/null 2>&1 && export ASAN_SYMBOLIZER_PATH="$(command -v llvm-symbolizer)"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}"
export LSAN_OPTIONS="suppressions=$here/tools/lsan.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
echo "LSAN_OPTIONS=$LSAN_OPTIONS $bin $* ${dirs[*]}" >&2
exec "$bin" "$@" "${dirs[@]}"
