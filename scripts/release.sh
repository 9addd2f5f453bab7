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
# file that git tracks is refused, and so is a file that is not a minisign
# secret key, before anything is built. minisign asks for its password. The
# key must be the one whose public key the build compiles in
# (ZELVIK_UPDATE_PUBKEY): installs would refuse every later update signed
# otherwise, so a release signed with another key is refused, naming both key
# ids (a key without a password before building, an encrypted one once it has
# signed: its id is sealed until then).
#
# The archive is packed and signed in a private folder of its own; only when
# every check has passed do the archive, its signature and latest.json move
# into OUT_DIR (made if missing), latest.json last. A release that fails
# (a wrong password, a key the build does not trust) leaves OUT_DIR as it was.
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
key="$(realpath -m -- "$1")"
out="$2"
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
[ -f "$key" ] || { echo "release: no key file $key" >&2; exit 2; }
if git -C "$root" ls-files --error-unmatch "$key" >/dev/null 2>&1; then
  echo "release: $key is part of the repository; sign with a key kept outside it" >&2
  exit 2
fi

# Key ids as minisign prints them: the 8 id bytes as 16 hex digits, last byte
# first. `keyid pub BASE64` reads a public-key file given as base64 (as the
# build compiles it in), `keyid sig FILE` a signature, `keyid sec FILE` a
# secret key: its id when it has no password, "sealed" when it has one (the
# id is encrypted with the key). Empty when the text is not of that kind.
keyid() {
  /usr/bin/python3 - "$@" <<'PY'
import base64, binascii, sys
kind, arg = sys.argv[1], sys.argv[2]
try:
    if kind == "pub":
        blob = base64.b64decode(base64.b64decode(arg).decode().splitlines()[1], validate=True)
        ok = len(blob) == 42 and blob[:2] == b"Ed"
        raw = blob[2:10]
    else:
        with open(arg, "rb") as f:
            lines = f.read(4096).decode().splitlines()
        if len(lines) < 2 or not lines[0].startswith("untrusted comment:"):
            sys.exit(0)
        blob = base64.b64decode(lines[1], validate=True)
        if kind == "sig":
            ok = len(blob) == 74 and blob[:2] in (b"Ed", b"ED")
            raw = blob[2:10]
        else:
            # algorithm, KDF, checksum algorithm, salt, limits, then the key
            # number, the key and its checksum (sealed with the KDF's output).
            ok = len(blob) == 158 and blob[:2] == b"Ed" and blob[4:6] == b"B2"
            if ok and blob[2:4] == b"Sc":
                print("sealed")
                sys.exit(0)
            ok = ok and blob[2:4] == b"\0\0"
            raw = blob[54:62]
except (OSError, ValueError, IndexError, UnicodeDecodeError, binascii.Error):
    sys.exit(0)
print(raw[::-1].hex().upper() if ok else "")
PY
}
refuse_key() {
  echo "release: the key $key has key id $1, but the build trusts key id $2" \
    "(ZELVIK_UPDATE_PUBKEY): installs could never accept an update signed with it." \
    "Sign with the build's key, or build with ZELVIK_UPDATE_PUBKEY set to" \
    "the base64 of the key's public-key file (see README)." >&2
  exit 2
}

# A file that is not a secret key is refused before anything is built.
key_id="$(keyid sec "$key")"
if [ -z "$key_id" ]; then
  echo "release: $key is not a minisign secret key (make one with minisign -G; see README)" >&2
  exit 2
fi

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
if [ "$key_id" != sealed ] && [ "$key_id" != "$trusted_id" ]; then refuse_key "$key_id" "$trusted_id"; fi
if [ -z "${ZELVIK_RELEASE_BUILD:-}" ]; then
  cmake --build "$build" --target zelvik_app zelvik_webext
fi
target="$(cache ZELVIK_UPDATE_TARGET)"
version="${ZELVIK_RELEASE_VERSION:-$(cache CMAKE_PROJECT_VERSION)}"
arch="$(cache ZELVIK_UPDATE_ARCH)"
host="$(cache ZELVIK_UPDATE_HOST)"
base_url="${ZELVIK_RELEASE_BASE_URL:-https://$host/$target/$arch}"
case "$base_url" in https://*) ;; *) echo "release: the base URL must be https" >&2; exit 2 ;; esac

# Everything is made in a private folder; OUT_DIR sees only a release that
# passed every check.
stage="$(mktemp -d)"
trap 'rm -rf "$stage"' EXIT
cmake --install "$build" --prefix "$stage/prefix" --component tree --strip >/dev/null
cmake --install "$build" --prefix "$stage/prefix" --component selfupdate >/dev/null
cmake --install "$build" --prefix "$stage/prefix" --component desktop >/dev/null
cmake --install "$build" --prefix "$stage/prefix" --component template >/dev/null
tree="$stage/prefix/$(cache ZELVIK_TREE_DIR)"
printf '%s\n' "$version" > "$tree/VERSION"
cp -r "$stage/prefix/share" "$tree/share"

name="zelvik-$version-$target-$arch.tar.zst"
mkdir "$stage/release"
archive="$stage/release/$name"
tar -C "$tree" --sort=name --owner=0 --group=0 --numeric-owner --mode='go-w' -cf - . \
  | zstd -q "-${ZELVIK_RELEASE_ZSTD_LEVEL:-19}" "-T${ZELVIK_RELEASE_ZSTD_THREADS:-0}" -f -o "$archive"
if ! minisign -S -s "$key" -m "$archive" -t "version:$version" -c "zelvik $version $target-$arch"; then
  echo "release: minisign could not sign with $key (a wrong password?); nothing was written" \
    "to $out" >&2
  exit 2
fi
# An encrypted key shows its id only in what it signed.
signed_id="$(keyid sig "$archive.minisig")"
[ "$signed_id" = "$trusted_id" ] || refuse_key "${signed_id:-unknown}" "$trusted_id"
signature="$(base64 -w0 "$archive.minisig")"
pub_date="$(date -u +%Y-%m-%dT%H:%M:%SZ)"
/usr/bin/python3 - "$stage/release/latest.json" "$version" "$pub_date" "$target-$arch-tar" \
  "$base_url/$name" "$signature" <<'PY'
import json, sys
path, version, pub_date, key, url, signature = sys.argv[1:]
entry = {"url": url, "signature": signature}
with open(path, "w", encoding="utf-8") as f:
    json.dump({"version": version, "notes": "", "pub_date": pub_date,
               "platforms": {key: entry}}, f, indent=2)
    f.write("\n")
PY

# Into OUT_DIR: each file is copied beside its final name first (what can
# fail, a full disk for one, fails before any name changes), then each is
# renamed into place, latest.json last, so that a feed served from OUT_DIR
# never names an archive that is not there yet.
# The first folder of OUT_DIR's path that this run makes, if any.
made_out=""
if [ ! -d "$out" ]; then
  made_out="$out"
  while [ ! -d "$(dirname "$made_out")" ]; do made_out="$(dirname "$made_out")"; done
  mkdir -p "$out"
fi
copies=()
undo() {
  rm -f "${copies[@]}"
  if [ -n "$made_out" ]; then rm -rf -- "$made_out"; fi
}
for f in "$name" "$name.minisig" latest.json; do
  copy="$(mktemp "$out/.$f.XXXXXX")" || { undo; exit 1; }
  copies+=("$copy")
  if ! cp "$stage/release/$f" "$copy" || ! chmod 644 "$copy"; then
    echo "release: could not write $out/$f; nothing was kept in $out" >&2
    undo
    exit 1
  fi
done
i=0
for f in "$name" "$name.minisig" latest.json; do
  mv -f "${copies[$i]}" "$out/$f"
  i=$((i + 1))
done
echo "$out/$name"
