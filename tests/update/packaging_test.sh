#!/usr/bin/env bash
# Packaging, on the Release configuration that README names for releases and
# the .deb: the release script configures and builds it (-O3, -Werror,
# hardened), packs and signs the release; CPack makes the .deb from the same
# build. The .deb holds the tree under /usr/libexec/zelvik, the command
# /usr/bin/zelvik, the launcher, icons and package documents, without the
# self-update marker; lintian finds no error and only the warnings that
# packaging/README explains, and hardening-check passes on both binaries.
# The release script refuses keys the build does not trust, and a per-user
# install can be removed again.
#   packaging_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
src="$1"
build="$2"
work="$(mktemp -d)"
holder=""
trap '[ -n "$holder" ] && kill "$holder" 2>/dev/null; rm -rf "$work"' EXIT
fail=0
check() { if eval "$2"; then echo "ok: $1"; else echo "FAIL: $1"; fail=1; fi; }

keys="$build/update-test-keys"
# The Release configuration, kept beside the test build between runs.
rel="$build/release-config"
pubkey="$(base64 -w0 "$keys/test.pub")"
release() {
  ZELVIK_RELEASE_BUILD_DIR="$rel" ZELVIK_RELEASE_ZSTD_LEVEL=3 ZELVIK_RELEASE_ZSTD_THREADS=1 \
    ZELVIK_RELEASE_BASE_URL=https://127.0.0.1:18445/linux/x86_64 \
    ZELVIK_RELEASE_CMAKE_ARGS="-DZELVIK_UPDATE_PUBKEY=$pubkey '-DCMAKE_CXX_FLAGS_RELEASE=-O3 -DNDEBUG'" \
    "$src/scripts/release.sh" "$@"
}

# --- Keys the build does not trust are refused, naming both ids -------------
trusted_id="$(sed -n 's/^untrusted comment: minisign public key //p' "$keys/test.pub")"
minisign -G -W -f -p "$work/other.pub" -s "$work/other.key" >/dev/null 2>&1
other_id="$(sed -n 's/^untrusted comment: minisign public key //p' "$work/other.pub")"
if release "$work/other.key" "$work/refused" >"$work/refused.log" 2>&1; then
  echo "FAIL: release.sh signed with a key the build does not trust"; fail=1
else
  check "a plain key the build does not trust is refused before anything is built" \
    "! grep -q 'Building' '$work/refused.log'"
  check "the refusal names both key ids" \
    "grep -q '$other_id' '$work/refused.log' && grep -q '$trusted_id' '$work/refused.log'"
fi
check "the release script refuses a key file that git tracks" \
  "! release '$src/README.md' '$work/x' 2>/dev/null"

# --- The release, built in the Release configuration ------------------------
release "$keys/test.key" "$work/out" >"$work/release.log" 2>&1 || { cat "$work/release.log"; exit 1; }
archive="$(ls "$work"/out/*.tar.zst)"
version="$(sed -n 's/^CMAKE_PROJECT_VERSION:[A-Z]*=//p' "$rel/CMakeCache.txt")"
check "the build is the Release configuration" \
  "grep -qx 'CMAKE_BUILD_TYPE:STRING=Release' '$rel/CMakeCache.txt'"
check "a quoted configure argument stays one argument" \
  "grep -Eqx 'CMAKE_CXX_FLAGS_RELEASE:[A-Z]*=-O3 -DNDEBUG' '$rel/CMakeCache.txt'"
check "the release archive is named by version, target and arch" \
  "[ '$(basename "$archive")' = 'zelvik-$version-linux-x86_64.tar.zst' ]"
check "minisign -Vm accepts the release" "minisign -Vm '$archive' -p '$keys/test.pub' -q"
check "the trusted comment names the version" \
  "grep -qx 'trusted comment: version:$version' '$archive.minisig'"
tar --zstd -tf "$archive" > "$work/tree"
for f in ./zelvik_app ./webext/libzelvik_webext.so ./VERSION ./SELF_UPDATE \
         ./share/zelvik/com.zelvik.nativeshell.desktop.in \
         ./share/icons/hicolor/48x48/apps/com.zelvik.nativeshell.png; do
  check "the release holds $f" "grep -qx '$f' '$work/tree'"
done

# An encrypted key shows its id only in what it signs: the signature is made,
# found to be by another key, and removed with the archive.
printf 'pw\npw\n' | minisign -G -f -p "$work/sealed.pub" -s "$work/sealed.key" >/dev/null 2>&1
sealed_id="$(sed -n 's/^untrusted comment: minisign public key //p' "$work/sealed.pub")"
if printf 'pw\n' | ZELVIK_RELEASE_BUILD="$rel" ZELVIK_RELEASE_ZSTD_LEVEL=1 \
    "$src/scripts/release.sh" "$work/sealed.key" "$work/sealed" >"$work/sealed.log" 2>&1; then
  echo "FAIL: release.sh kept a release signed with an encrypted key the build does not trust"
  fail=1
else
  check "an encrypted key's refusal names both key ids" \
    "grep -q '$sealed_id' '$work/sealed.log' && grep -q '$trusted_id' '$work/sealed.log'"
  check "nothing signed with it is left" "[ -z \"\$(ls '$work/sealed' 2>/dev/null)\" ]"
fi

# --- The .deb ----------------------------------------------------------------
(cd "$work" && cpack --config "$rel/CPackConfig.cmake" -G DEB -B "$work/deb" >"$work/cpack.log" 2>&1) \
  || { cat "$work/cpack.log"; exit 1; }
deb="$(ls "$work"/deb/*.deb)"
dpkg-deb --contents "$deb" | awk '{print $6}' | sed 's|^\./|/|' > "$work/contents"
for f in /usr/libexec/zelvik/zelvik_app /usr/libexec/zelvik/webext/libzelvik_webext.so \
         /usr/libexec/zelvik/VERSION /usr/bin/zelvik /usr/share/man/man1/zelvik.1.gz \
         /usr/share/doc/zelvik-native-shell/copyright /usr/share/doc/zelvik-native-shell/changelog.gz \
         /usr/share/applications/com.zelvik.nativeshell.desktop; do
  check "the .deb holds $f" "grep -qx '$f' '$work/contents'"
done
for size in 32x32 48x48 64x64 128x128 256x256; do
  check "the .deb holds the $size icon" \
    "grep -qx '/usr/share/icons/hicolor/$size/apps/com.zelvik.nativeshell.png' '$work/contents'"
done
check "the .deb has no self-update marker" "! grep -q SELF_UPDATE '$work/contents'"
check "the .deb has no launcher template" "! grep -q 'desktop.in' '$work/contents'"
# The print helper loads CUPS and cairo at first use; the package must still
# depend on them.
for p in libcups2 libcairo2; do
  check "the .deb depends on $p" "dpkg-deb -f '$deb' Depends | grep -qw $p"
done
check "the .deb recommends a Secret Service provider" \
  "dpkg-deb -f '$deb' Recommends | grep -qw gnome-keyring"
check "the .deb has an extended description" \
  "[ \"\$(dpkg-deb -f '$deb' Description | wc -l)\" -gt 2 ]"
dpkg-deb -x "$deb" "$work/root"
launcher="$work/root/usr/share/applications/com.zelvik.nativeshell.desktop"
check "the .deb's launcher is valid" "desktop-file-validate '$launcher'"
check "the .deb's launcher starts the command on PATH" "grep -qx 'Exec=zelvik' '$launcher'"
check "the command starts the packaged tree" \
  "[ \"\$(readlink -f '$work/root/usr/bin/../libexec/zelvik/zelvik_app')\" = '$work/root/usr/libexec/zelvik/zelvik_app' ] && grep -q 'libexec/zelvik/zelvik_app' '$work/root/usr/bin/zelvik'"
for f in usr/libexec/zelvik/zelvik_app usr/libexec/zelvik/webext/libzelvik_webext.so; do
  check "$f is stripped" "file -L '$work/root/$f' | grep -q ', stripped'"
  # Control-flow protection is not asked: Debian 12's C library start files
  # carry no IBT/SHSTK note, so no program linked on it can have one.
  hardening-check --nocfprotection "$work/root/$f" > "$work/hardening.txt" 2>&1 && ok=1 || ok=0
  cat "$work/hardening.txt"
  check "hardening-check passes on $f" "[ $ok = 1 ]"
done

# lintian: no error; each warning or remark is one packaging/README explains.
lintian -I -E --pedantic --tag-display-limit 0 "$deb" > "$work/lintian.txt" 2>&1 || true
cat "$work/lintian.txt"
check "lintian reports no error" "! grep -q '^E: ' '$work/lintian.txt'"
sed -n 's/^- `\([a-z0-9-]*\)`: .*/\1/p' "$src/packaging/README.md" | sort -u > "$work/explained"
awk '/^[WIPX]: /{print $3}' "$work/lintian.txt" | sort -u > "$work/reported"
check "every lintian tag left is explained in packaging/README.md" \
  "[ -z \"\$(comm -23 '$work/reported' '$work/explained')\" ]"
for tag in unstripped-binary-or-object no-copyright-file no-changelog extended-description-is-empty \
           hardening-no-bindnow hardening-no-fortify-functions executable-in-usr-lib \
           desktop-entry-lacks-keywords-entry; do
  check "lintian no longer reports $tag" "! grep -qw '$tag' '$work/lintian.txt'"
done

# --- A per-user install, and its removal -------------------------------------
data="$work/data"
user_env=(env HOME="$work/home" XDG_DATA_HOME="$data")
mkdir -p "$work/home" "$data/com.zelvik.nativeshell"
echo '{}' > "$data/com.zelvik.nativeshell/profile.json"
"${user_env[@]}" "$src/scripts/install-user.sh" "$archive" "$keys/test.pub" >/dev/null
exe="$data/zelvik/app/zelvik_app"
check "the per-user install lays out the tree" "[ -x '$exe' ]"
check "the per-user install writes the launcher" \
  "[ -f '$data/applications/com.zelvik.nativeshell.desktop' ]"
# A running copy holds installation.lock shared: removal waits for it to end.
key="$(printf '%s' "$(realpath "$exe")" | sha256sum | cut -d' ' -f1)"
updates="$data/com.zelvik.nativeshell.updates/$key"
mkdir -p "$updates"
# The holder is the process that keeps the lock: killing it ends the hold.
(exec 9>>"$updates/installation.lock" && flock -s 9 && exec sleep 600) &
holder=$!
until ! flock -n -x "$updates/installation.lock" true 2>/dev/null; do sleep 0.05; done
refused=0
"${user_env[@]}" "$src/scripts/install-user.sh" --uninstall 2>/dev/null || refused=1
check "removal is refused while the installed copy runs" "[ $refused = 1 ] && [ -x '$exe' ]"
kill "$holder"
wait "$holder" 2>/dev/null || true
holder=""
"${user_env[@]}" "$src/scripts/install-user.sh" --uninstall > "$work/uninstall.txt"
check "removal says where the profile data stays" \
  "grep -q '$data/com.zelvik.nativeshell' '$work/uninstall.txt'"
check "removal leaves only the profile data" \
  "[ \"\$(cd '$data' && find . -type f | sort)\" = './com.zelvik.nativeshell/profile.json' ]"
check "removal leaves no folder of its own" \
  "[ \"\$(cd '$data' && find . -mindepth 1 -type d | sort | tr '\n' ' ')\" = './applications ./com.zelvik.nativeshell ' ]"
exit $fail
