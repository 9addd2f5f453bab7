#!/usr/bin/env bash
# Runs one fuzz target of a libFuzzer build (see README.md) from a copy of its
# seed corpus, with the options kept beside the corpus (max_len and others,
# "key = value" under [libfuzzer]), so that every run reaches the deep and long
# inputs the seeds hold. Further arguments go to libFuzzer as they are, e.g.
#   fuzz/run.sh token_result -runs=1000000
#   fuzz/run.sh page_args -max_total_time=300 -jobs=2
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
build="${ZELVIK_FUZZ_BUILD:-$here/../build-fuzz}"
name="${1:?usage: fuzz/run.sh TARGET [libFuzzer options]}"
shift
corpus=("$here"/*/corpus/"$name")
[ -d "${corpus[0]}" ] || { echo "no corpus for $name" >&2; exit 2; }
options=()
if [ -f "${corpus[0]}.options" ]; then
  while IFS='=' read -r key value; do
    key="$(echo "$key" | tr -d ' \t')"
    value="$(echo "$value" | tr -d ' \t')"
    [ -z "$key" ] || [[ "$key" == \[* ]] || [[ "$key" == \#* ]] || options+=("-$key=$value")
  done <"${corpus[0]}.options"
fi
work="$(mktemp -d /tmp/zelvik-fuzz-"$name"-XXXXXX)"
cp -r "${corpus[0]}"/. "$work"/
echo "corpus copy: $work" >&2
exec "$build/fuzz/fuzz_$name" "${options[@]}" "$@" "$work"
