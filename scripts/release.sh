#!/usr/bin/env bash
# Builds a self-updating release of the shell and signs it.
#
#   scripts/release.sh SECRET_KEY_FILE OUT_DIR
#
# Writes OUT_DIR/zelvik-<version>-<target>-<arch>.tar.zst (the install tree:
# the executable, webext/, VERSION, the SELF_UPDATE marker, share/ with the
# icons and launcher template), its minisign signature .minisig whose trusted
# comment is "version:<version>", and OUT_DIR/latest.json, the feed entry for
# it (its URL is ZELVIK_RELEASE_BASE_URL/<archive name>).
#
# The key file is the release secret key, kept outside the repository: a key
# file that git tracks is refused. minisign asks for its password. The key must
# be the one whose public key the build compiles in (ZELVIK_UPDATE_PUBKEY):
# installs would refuse every later update signed otherwise, so a release
# signed with another key is refused, naming both key ids.
#
# The build is a fresh configuration (the cache is made anew each time, so no
# value of an earlier run stays) in build-release/ of the checkout, or the
# folder ZELVIK_RELEASE_BUILD_DIR names.
#
# Environment:
#   ZELVIK_RELEASE_BASE_URL  https address the archive will be served from
#                            (default https://<ZELVIK_UPDATE_HOST>/<target>/<arch>)
#   ZELVIK_RELEASE_BUILD_DIR build folder (default <checkout>/build-release)
#   ZELVIK_RELEASE_CMAKE_ARGS  extra configure arguments, split like a shell
#                            command line (quotes keep spaces), e.g.
#                            -C release.cmake or
#                            "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG"
#   ZELVIK_RELEASE_BUILD     build folder to package instead of building one
#                            (tests package their own test build)
#   ZELVIK_RELEASE_VERSION   version written into the tree and the signature
#                            (default: the build's version; tests only)
#   ZELVIK_RELEASE_ZSTD_LEVEL  compression level (default 19; tests use less)
#   ZELVIK_RELEASE_ZSTD_THREADS  compression threads (default 0: one per core)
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

# Key ids as minisign prints them: the 8 id bytes as 16 hex digits, last byte
# first. `keyid pub BASE64` reads a public-key file given as base64 (as the
# build compiles it in), `keyid sig FILE` a signature, `keyid sec FILE` an
# unencrypted secret key (empty for an encrypted one: its id is sealed).
keyid() {
  /usr/bin/python3 - "$@" <<'PY'
import base64, binascii, sys
kind, arg = sys.argv[1], sys.argv[2]
try:
    if kind == "pub":
        blob = base64.b64decode(base64.b64decode(arg).decode().splitlines()[1])
        raw = blob[2:10]
    else:
        blob = base64.b64decode(open(arg, encoding="utf-8").read().splitlines()[1])
        if kind == "sig":
            raw = blob[2:10]
        elif blob[2:4] != b"\0\0":
            sys.exit(0)
        else:
            raw = blob[54:62]
except (ValueError, IndexError, UnicodeDecodeError, binascii.Error):
    sys.exit(0)
print(raw[::-1].hex().upper() if len(raw) == 8 else "")
PY
}
refuse_key() {
  echo "release: the key $key has key id $1, but the build trusts key id $2" \
    "(ZELVIK_UPDATE_PUBKEY): installs could never accept an update signed with it." \
    "Sign with the build's key, or build with ZELVIK_UPDATE_PUBKEY set to" \
    "the base64 of the key's public-key file (see README)." >&2
  exit 2
}

build="${ZELVIK_RELEASE_BUILD:-}"
if [ -z "$build" ]; then
  build="${ZELVIK_RELEASE_BUILD_DIR:-$root/build-release}"
  extra=()
  if [ -n "${ZELVIK_RELEASE_CMAKE_ARGS:-}" ]; then
    mapfile -d '' -t extra < <(/usr/bin/python3 -c \
      'import shlex, sys; sys.stdout.write("".join(a + "\0" for a in shlex.split(sys.argv[1])))' \
      "$ZELVIK_RELEASE_CMAKE_ARGS")
  fi
  # A fresh cache each time; the objects stay, so a rebuild is quick.
  rm -f "$build/CMakeCache.txt"
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZELVIK_TESTS=OFF \
    -DZELVIK_SANITIZE=OFF -DZELVIK_FUZZ=OFF -DZELVIK_BENCH=OFF -DZELVIK_SELF_UPDATE=ON \
    "${extra[@]}" >/dev/null
fi
cache() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
[ "$(cache ZELVIK_SELF_UPDATE)" = "ON" ] || { echo "release: the build has self-update off" >&2; exit 2; }
# The key the build compiles in, as it compiles it.
trusted="$(sed -n 's/^#define ZELVIK_UPDATE_PUBKEY "\(.*\)"$/\1/p' "$build/generated/build_config.h")"
trusted_id="$(keyid pub "$trusted")"
[ -n "$trusted_id" ] || { echo "release: the build's ZELVIK_UPDATE_PUBKEY is not a minisign public key" >&2; exit 2; }
key_id="$(keyid sec "$key")"
if [ -n "$key_id" ] && [ "$key_id" != "$trusted_id" ]; then refuse_key "$key_id" "$trusted_id"; fi
if [ -z "${ZELVIK_RELEASE_BUILD:-}" ]; then
  cmake --build "$build" --target zelvik_app zelvik_webext
fi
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
cmake --install "$build" --prefix "$stage/prefix" --component template >/dev/null
tree="$stage/prefix/$(cache ZELVIK_TREE_DIR)"
printf '%s\n' "$version" > "$tree/VERSION"
cp -r "$stage/prefix/share" "$tree/share"

mkdir -p "$out"
name="zelvik-$version-$target-$arch.tar.zst"
archive="$out/$name"
tar -C "$tree" --sort=name --owner=0 --group=0 --numeric-owner --mode='go-w' -cf - . \
  | zstd -q "-${ZELVIK_RELEASE_ZSTD_LEVEL:-19}" "-T${ZELVIK_RELEASE_ZSTD_THREADS:-0}" -f -o "$archive"
rm -f "$archive.minisig"
minisign -S -s "$key" -m "$archive" -t "version:$version" -c "zelvik $version $target-$arch"
# An encrypted key shows its id only in what it signed.
signed_id="$(keyid sig "$archive.minisig")"
if [ "$signed_id" != "$trusted_id" ]; then
  rm -f "$archive" "$archive.minisig"
  refuse_key "${signed_id:-unknown}" "$trusted_id"
fi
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
