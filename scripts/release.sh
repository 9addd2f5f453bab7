#!/usr/bin/env bash
# Builds a self-updating release of the shell and signs it.
#
#   scripts/release.sh SECRET_KEY_FILE OUT_DIR
#
# Writes OUT_DIR/zelvik-<version>-<target>-<arch>.tar.zst (the install tree:
# the executable, webext/, VERSION, the SELF_UPDATE marker, share/ with the
# icon and launcher template), its minisign signature .minisig whose trusted
# comment is "version:<version>", and OUT_DIR/latest.json, the feed entry for
# it (its URL is ZELVIK_RELEASE_BASE_URL/<archive name>).
#
# The key file is the release secret key, kept outside the repository: a key
# file that git tracks is refused. minisign asks for its password.
#
# Environment:
#   ZELVIK_RELEASE_BASE_URL  https address the archive will be served from
#                            (default https://<ZELVIK_UPDATE_HOST>/<target>/<arch>)
#   ZELVIK_RELEASE_BUILD     build folder to package instead of building one
#                            (tests package their own test build)
#   ZELVIK_RELEASE_VERSION   version written into the tree and the signature
#                            (default: the build's version; tests only)
#   ZELVIK_RELEASE_ZSTD_LEVEL  compression level (default 19; tests use less)
#   ZELVIK_RELEASE_ZSTD_THREADS  compression threads (default 0: one per core)
#   ZELVIK_RELEASE_CMAKE_ARGS  extra configure arguments (e.g. -C a cache file
#                            with the deployment values)
set -euo pipefail
if [ "$#" -ne 2 ]; then
  echo "usage: $0 SECRET_KEY_FILE OUT_DIR" >&2
  exit 2
fi
key="$(realpath "$1")"
out="$2"
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
[ -f "$key" ] || { echo "release: no key file $key" >&2; exit 2; }
if git -C "$root" ls-files --error-unmatch "$key" >/dev/null 2>&1; then
  echo "release: $key is part of the repository; sign with a key kept outside it" >&2
  exit 2
fi

build="${ZELVIK_RELEASE_BUILD:-}"
if [ -z "$build" ]; then
  build="$root/build-release"
  # shellcheck disable=SC2086
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZELVIK_TESTS=OFF \
    -DZELVIK_SANITIZE=OFF -DZELVIK_FUZZ=OFF -DZELVIK_BENCH=OFF -DZELVIK_SELF_UPDATE=ON \
    ${ZELVIK_RELEASE_CMAKE_ARGS:-} >/dev/null
  cmake --build "$build" --target zelvik_app zelvik_webext
fi
cache() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
[ "$(cache ZELVIK_SELF_UPDATE)" = "ON" ] || { echo "release: the build has self-update off" >&2; exit 2; }
target="$(cache ZELVIK_UPDATE_TARGET)"
version="${ZELVIK_RELEASE_VERSION:-$(cache CMAKE_PROJECT_VERSION)}"
arch="$(cache ZELVIK_UPDATE_ARCH)"
host="$(cache ZELVIK_UPDATE_HOST)"
base_url="${ZELVIK_RELEASE_BASE_URL:-https://$host/$target/$arch}"
case "$base_url" in https://*) ;; *) echo "release: the base URL must be https" >&2; exit 2 ;; esac

stage="$(mktemp -d)"
trap 'rm -rf "$stage"' EXIT
cmake --install "$build" --prefix "$stage/prefix" --component tree --strip >/dev/null
cmake --install "$build" --prefix "$stage/prefix" --component selfupdate >/dev/null
cmake --install "$build" --prefix "$stage/prefix" --component desktop >/dev/null
tree="$stage/prefix/lib/zelvik"
printf '%s\n' "$version" > "$tree/VERSION"
cp -r "$stage/prefix/share" "$tree/share"

mkdir -p "$out"
name="zelvik-$version-$target-$arch.tar.zst"
archive="$out/$name"
tar -C "$tree" --sort=name --owner=0 --group=0 --numeric-owner --mode='go-w' -cf - . \
  | zstd -q "-${ZELVIK_RELEASE_ZSTD_LEVEL:-19}" "-T${ZELVIK_RELEASE_ZSTD_THREADS:-0}" -f -o "$archive"
rm -f "$archive.minisig"
minisign -S -s "$key" -m "$archive" -t "version:$version" -c "zelvik $version $target-$arch"
signature="$(base64 -w0 "$archive.minisig")"
pub_date="$(date -u +%Y-%m-%dT%H:%M:%SZ)"
/usr/bin/python3 - "$out/latest.json" "$version" "$pub_date" "$target-$arch-tar" \
  "$base_url/$name" "$signature" <<'PY'
import json, sys
path, version, pub_date, key, url, signature = sys.argv[1:]
entry = {"url": url, "signature": signature}
with open(path, "w", encoding="utf-8") as f:
    json.dump({"version": version, "notes": "", "pub_date": pub_date,
               "platforms": {key: entry}}, f, indent=2)
    f.write("\n")
PY
echo "$archive"
