#!/usr/bin/env bash
# Packaging, as README tells a newcomer to do it: README's own command lines,
# read from README.md and run as written from the checkout by a user with a
# fresh home folder, make the release key pair and release.cmake, build and
# sign a release in the Release configuration (-O3, -Werror, hardened), install
# it for the user, remove it again, and build the .deb. One Release build
# folder (build-test/release-config/) serves the release and the .deb: the
# release script is pointed at it (ZELVIK_RELEASE_BUILD_DIR) and README's
# .deb lines run with it in place of their build-deb/.
#
# Around those lines: the release script refuses keys the build does not trust
# and files that are not keys, and a release that fails leaves OUT_DIR as it
# was; the per-user install checks the archive and its signature before it
# makes anything, holds the installation lock, and survives a kill at every
# step of its swap; the .deb holds the tree under /usr/libexec/zelvik, the
# command /usr/bin/zelvik, the launcher, icons and package documents, without
# the self-update marker; lintian finds no error and only the tags that
# packaging/README explains, and hardening-check passes on both binaries.
#   packaging_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
src="$1"
build="$2"
work="$(mktemp -d)"
holder=""
trap '[ -n "$holder" ] && kill "$holder" 2>/dev/null; rm -rf "$work"' EXIT
fail=0
check() { if eval "$2"; then echo "ok: $1"; else echo "FAIL: $1"; fail=1; fi; }

# The Release configuration, kept beside the test build between runs.
rel="$build/release-config"
home="$work/home"
mkdir -p "$home"
kr="$home/zelvik-release"
data="$home/.local/share"
# A user of this machine: a fresh home, the XDG folders at their defaults.
# The release script builds in the test's Release folder, packs quickly and
# names a loopback feed.
as_user=(env -u XDG_DATA_HOME -u XDG_STATE_HOME -u XDG_CACHE_HOME -u XDG_CONFIG_HOME
         HOME="$home" ZELVIK_RELEASE_BUILD_DIR="$rel" ZELVIK_RELEASE_ZSTD_LEVEL=3
         ZELVIK_RELEASE_ZSTD_THREADS=1 ZELVIK_RELEASE_BASE_URL=https://127.0.0.1:18445/linux/x86_64)

# The indented code block of README.md that holds `marker`, as written.
readme_block() {
  /usr/bin/python3 - "$src/README.md" "$1" <<'PY'
import sys
lines = open(sys.argv[1], encoding="utf-8").read().split("\n")
blocks, block = [], []
for line in lines + ["end"]:
    if line.startswith("    ") or (block and not line.strip()):
        block.append(line[4:])
    elif block:
        blocks.append("\n".join(block).strip("\n"))
        block = []
found = [b for b in blocks if sys.argv[2] in b]
if len(found) != 1:
    sys.exit(f"README.md has {len(found)} command blocks with {sys.argv[2]!r}, not one")
print(found[0])
PY
}
# Runs README's block holding `marker` from the checkout as the user, with
# `input` on standard input (the passwords minisign asks for); a sed
# expression, when given, is applied to the block first.
run_readme() {  # marker input [sed-expression]
  local block
  block="$(readme_block "$1")"
  [ -z "${3:-}" ] || block="$(printf '%s\n' "$block" | sed "$3")"
  printf '%s\n' "--- README: $block"
  (cd "$src" && printf '%b' "$2" | "${as_user[@]}" bash -euo pipefail -c "$block")
}
key_id() { sed -n 's/^untrusted comment: minisign public key //p' "$1"; }
# What a folder holds: each path with its size and content hash.
snapshot() {
  if [ -d "$1" ]; then
    (cd "$1" && find . -printf '%p %y %s\n' | sort && find . -type f -exec sha256sum {} + | sort)
  else
    echo absent
  fi
}

# What the top of the checkout holds besides build folders: README's lines
# add nothing there (keys, release.cmake, packages).
checkout_state() { ls -A "$src" | grep -v '^build' || true; }
checkout_before="$(checkout_state)"

# --- README: the release key pair and release.cmake ---------------------------
run_readme "minisign -G" 'pw\npw\n' > "$work/keys.log" 2>&1 || { cat "$work/keys.log"; exit 1; }
check "README's key commands make release.key, release.pub and release.cmake in ~/zelvik-release" \
  "[ -f '$kr/release.key' ] && [ -f '$kr/release.pub' ] && [ -f '$kr/release.cmake' ]"
for f in release.key release.pub release.cmake; do
  check "$f is ignored in the checkout" "git -C '$src' check-ignore -q '$f'"
done
trusted_id="$(key_id "$kr/release.pub")"

# --- The release script refuses before anything is built ----------------------
# Its own runs configure as README's release line does, with a quoted argument.
release() {
  "${as_user[@]}" \
    ZELVIK_RELEASE_CMAKE_ARGS="-C $kr/release.cmake '-DCMAKE_CXX_FLAGS_RELEASE=-O3 -DNDEBUG'" \
    "$src/scripts/release.sh" "$@"
}
minisign -G -W -f -p "$work/other.pub" -s "$work/other.key" >/dev/null 2>&1
other_id="$(key_id "$work/other.pub")"
if release "$work/other.key" "$work/refused" >"$work/refused.log" 2>&1; then
  echo "FAIL: release.sh signed with a key the build does not trust"; fail=1
else
  check "a plain key the build does not trust is refused before anything is built" \
    "! grep -q 'Building' '$work/refused.log' && [ ! -e '$work/refused' ]"
  check "the refusal names both key ids" \
    "grep -q '$other_id' '$work/refused.log' && grep -q '$trusted_id' '$work/refused.log'"
fi
check "a quoted configure argument stays one argument" \
  "grep -Eqx 'CMAKE_CXX_FLAGS_RELEASE:[A-Z]*=-O3 -DNDEBUG' '$rel/CMakeCache.txt'"
if ZELVIK_RELEASE_BUILD_DIR="$work/never" "$src/scripts/release.sh" "$kr/release.pub" \
    "$work/never-out" >"$work/notkey.log" 2>&1; then
  echo "FAIL: release.sh took a public key for a secret key"; fail=1
else
  check "a file that is not a minisign secret key is refused before anything is configured" \
    "grep -q 'is not a minisign secret key' '$work/notkey.log' && [ ! -e '$work/never' ] && [ ! -e '$work/never-out' ]"
fi
check "the release script refuses a key file that git tracks" \
  "! release '$src/README.md' '$work/x' 2>/dev/null && [ ! -e '$work/x' ]"

# --- README: the release --------------------------------------------------------
run_readme "scripts/release.sh ~/" 'pw\n' > "$work/release.log" 2>&1 || { cat "$work/release.log"; exit 1; }
version="$(sed -n 's/^CMAKE_PROJECT_VERSION:[A-Z]*=//p' "$rel/CMakeCache.txt")"
archive="$kr/out/zelvik-$version-linux-x86_64.tar.zst"
check "the build is the Release configuration" \
  "grep -qx 'CMAKE_BUILD_TYPE:STRING=Release' '$rel/CMakeCache.txt'"
check "the release archive is named by version, target and arch" "[ -f '$archive' ]"
check "minisign -Vm accepts the release" "minisign -Vm '$archive' -p '$kr/release.pub' -q"
check "the trusted comment names the version" \
  "grep -qx 'trusted comment: version:$version' '$archive.minisig'"
check "the release writes latest.json beside the archive" "[ -f '$kr/out/latest.json' ]"
check "nothing else is left in the release folder" \
  "[ \"\$(ls -A '$kr/out' | sort | tr '\n' ' ')\" = \"latest.json $(basename "$archive") $(basename "$archive").minisig \" ]"
tar --zstd -tf "$archive" > "$work/tree"
for f in ./zelvik_app ./webext/libzelvik_webext.so ./VERSION ./SELF_UPDATE \
         ./share/zelvik/com.zelvik.nativeshell.desktop.in \
         ./share/icons/hicolor/48x48/apps/com.zelvik.nativeshell.png; do
  check "the release holds $f" "grep -qx '$f' '$work/tree'"
done

# --- A release that fails leaves OUT_DIR as it was ------------------------------
# Each row packages the build made above (no build), into a folder that holds
# an earlier release of the same name and into one that does not exist yet.
printf 'pw\npw\n' | minisign -G -f -p "$work/sealed.pub" -s "$work/sealed.key" >/dev/null 2>&1
sealed_id="$(key_id "$work/sealed.pub")"
kept="$work/kept"
cp -r "$kr/out" "$kept"
echo "an earlier file" > "$kept/notes.txt"
before="$(snapshot "$kept")"
row=0
while IFS='|' read -r what key input; do
  row=$((row + 1))
  for out in "$kept" "$work/absent-$row"; do
    if printf '%b' "$input" | ZELVIK_RELEASE_BUILD="$rel" ZELVIK_RELEASE_ZSTD_LEVEL=1 \
        "$src/scripts/release.sh" "$key" "$out" >"$work/row-$row.log" 2>&1; then
      echo "FAIL: release.sh succeeded with $what"; fail=1
    fi
  done
  check "$what: the release fails and leaves an existing OUT_DIR as it was" \
    "[ \"\$(snapshot '$kept')\" = \"\$before\" ]"
  check "$what: a missing OUT_DIR is not made" "[ ! -e '$work/absent-$row' ]"
done <<EOF
a wrong password for the trusted encrypted key|$kr/release.key|wrong\n
an encrypted key the build does not trust|$work/sealed.key|pw\n
a file that is not a minisign secret key|$work/sealed.pub|
EOF
check "a wrong password is named" "grep -q 'wrong password' '$work/row-1.log'"
check "an encrypted key's refusal names both key ids" \
  "grep -q '$sealed_id' '$work/row-2.log' && grep -q '$trusted_id' '$work/row-2.log'"

# --- The per-user install checks everything before it makes anything -----------
mkdir -p "$data/com.zelvik.nativeshell"
echo '{}' > "$data/com.zelvik.nativeshell/profile.json"
mkdir -p "$work/nosig" "$work/notrel/tree"
cp "$archive" "$work/nosig/"
echo hello > "$work/notrel/tree/README"
tar -C "$work/notrel/tree" -cf - . | zstd -q -o "$work/notrel/zelvik-$version-linux-x86_64.tar.zst"
install_user() { "${as_user[@]}" "$src/scripts/install-user.sh" "$@"; }
before="$(snapshot "$data")"
while IFS='|' read -r what args text; do
  # shellcheck disable=SC2086 # the arguments are words
  if install_user $args >"$work/refused-install.log" 2>&1; then
    echo "FAIL: install-user.sh installed with $what"; fail=1
  fi
  check "install with $what: says '$text'" "grep -qF '$text' '$work/refused-install.log'"
  check "install with $what: nothing is made" "[ \"\$(snapshot '$data')\" = \"\$before\" ]"
done <<EOF
a wrong archive name|$kr/out/zelvik-0.0.1-linux-x86_64.tar.zst $kr/release.pub|there is no release archive $kr/out/zelvik-0.0.1-linux-x86_64.tar.zst
no signature beside the archive|$work/nosig/$(basename "$archive") $kr/release.pub|the signature $work/nosig/$(basename "$archive").minisig is missing
a signature by another key|$archive $work/other.pub|does not verify with the key $work/other.pub
an archive that is not a release|$work/notrel/zelvik-$version-linux-x86_64.tar.zst|it has no zelvik_app
EOF

# --- README: the per-user install ----------------------------------------------
run_readme "scripts/install-user.sh ~/" '' > "$work/install.log" 2>&1 || { cat "$work/install.log"; exit 1; }
root="$data/zelvik"
exe="$root/app/zelvik_app"
check "the per-user install lays out the tree" "[ -x '$exe' ]"
check "the per-user install writes the launcher" \
  "[ -f '$data/applications/com.zelvik.nativeshell.desktop' ]"

# The installation lock as the shell takes it: every running copy holds it
# shared, an installing one exclusively. The holder is the process that keeps
# the lock: killing it ends the hold.
lock_dir="$data/com.zelvik.nativeshell.updates/$(printf '%s' "$(realpath "$exe")" | sha256sum | cut -d' ' -f1)"
hold_lock() {  # shared | exclusive
  local mode=-s
  [ "$1" = exclusive ] && mode=-x
  (exec 9>>"$lock_dir/installation.lock" && flock "$mode" 9 && exec sleep 600) &
  holder=$!
  until ! flock -n -x "$lock_dir/installation.lock" true 2>/dev/null; do sleep 0.05; done
}
release_lock() {
  kill "$holder"
  wait "$holder" 2>/dev/null || true
  holder=""
}
check "the installation lock is in the folder the shell uses" "[ -f '$lock_dir/installation.lock' ]"
tree_before="$(snapshot "$root")"
for mode in shared exclusive; do
  hold_lock "$mode"
  refused=0
  install_user "$archive" "$kr/release.pub" >/dev/null 2>"$work/locked.log" || refused=1
  check "install is refused while the lock is held $mode" \
    "[ $refused = 1 ] && grep -q 'close every Zelvik window' '$work/locked.log'"
  check "install leaves the tree alone while the lock is held $mode" \
    "[ \"\$(snapshot '$root')\" = \"\$tree_before\" ]"
  refused=0
  install_user --uninstall >/dev/null 2>&1 || refused=1
  check "removal is refused while the lock is held $mode" "[ $refused = 1 ] && [ -x '$exe' ]"
  release_lock
done

# Installing over the installed copy: the trees swap, the old one is kept. A
# second release is the first with another version.
mkdir -p "$work/next"
tar --zstd -C "$work/next" -xf "$archive"
echo 9.9.9 > "$work/next/VERSION"
next="$work/zelvik-9.9.9-linux-x86_64.tar.zst"
tar -C "$work/next" -cf - . | zstd -q -o "$next"
whole() {  # folder: a whole tree
  [ -x "$1/zelvik_app" ] && [ -f "$1/webext/libzelvik_webext.so" ] && [ -f "$1/VERSION" ] &&
    [ -f "$1/SELF_UPDATE" ]
}
beside() { ls -A "$root" | sort | tr '\n' ' '; }
install_user "$next" >/dev/null
check "installing over a copy puts the new tree in app/" "[ \"\$(cat '$root/app/VERSION')\" = 9.9.9 ]"
check "installing over a copy keeps the old tree as app.prev/" \
  "whole '$root/app.prev' && [ \"\$(cat '$root/app.prev/VERSION')\" = '$version' ]"
check "installing over a copy leaves nothing else" "[ \"\$(beside)\" = 'app app.prev made-folders ' ]"

# A kill at each step of the swap: app/ holds a whole tree (old or new); the
# next run puts in order what was left and installs.
from=9.9.9
for step in unpacked swapped unmarked prev-cleared prev-kept; do
  if [ "$from" = 9.9.9 ]; then to="$version" file="$archive"; else to=9.9.9 file="$next"; fi
  killed=0
  ZELVIK_INSTALL_USER_STOP_AT="$step" install_user "$file" >/dev/null 2>&1 || killed=$?
  check "install killed after '$step': it was killed there" "[ $killed = 137 ]"
  check "install killed after '$step': app/ holds a whole tree, old or new" \
    "whole '$root/app' && grep -qxE '$from|$to' '$root/app/VERSION'"
  install_user "$file" >/dev/null
  check "install killed after '$step': the next install completes" \
    "[ \"\$(cat '$root/app/VERSION')\" = '$to' ] && whole '$root/app.prev' && [ \"\$(beside)\" = 'app app.prev made-folders ' ]"
  from="$to"
done

# --- README: the removal ---------------------------------------------------------
run_readme "scripts/install-user.sh --uninstall" '' > "$work/uninstall.txt" 2>&1 ||
  { cat "$work/uninstall.txt"; exit 1; }
cat "$work/uninstall.txt"
for kept_folder in "$data/com.zelvik.nativeshell" "$home/.local/state/com.zelvik.nativeshell*/logs/" \
                   "$home/.cache/com.zelvik.nativeshell*/webview/"; do
  check "removal says that $kept_folder stays" "grep -qF '$kept_folder' '$work/uninstall.txt'"
done
check "removal leaves only the profile data" \
  "[ \"\$(cd '$data' && find . -type f | sort)\" = './com.zelvik.nativeshell/profile.json' ]"
check "removal leaves no folder of its own, the applications folder the install made included" \
  "[ \"\$(cd '$data' && find . -mindepth 1 -type d | sort | tr '\n' ' ')\" = './com.zelvik.nativeshell ' ]"
# An applications folder that was there before the install stays.
other="$work/data2"
mkdir -p "$other/applications"
cp "$src/packaging/com.zelvik.nativeshell.desktop.in" "$other/applications/mine.desktop"
"${as_user[@]}" XDG_DATA_HOME="$other" "$src/scripts/install-user.sh" "$archive" >/dev/null
"${as_user[@]}" XDG_DATA_HOME="$other" "$src/scripts/install-user.sh" --uninstall >/dev/null
check "an applications folder the install found stays, with what it held" \
  "[ -f '$other/applications/mine.desktop' ] && [ ! -e '$other/applications/com.zelvik.nativeshell.desktop' ]"

# --- README: the .deb ----------------------------------------------------------------
rm -f "$rel"/zelvik-native-shell_*.deb
# The folder goes into the command lines as one quoted word (the test build may
# lie under a path with spaces), escaped for sed's replacement.
rel_word="'${rel//\'/\'\\\'\'}'"
rel_word="$(printf '%s' "$rel_word" | sed 's/[\\&|]/\\&/g')"
run_readme "cpack" '' "s|build-deb|$rel_word|g" > "$work/deb.log" 2>&1 || { cat "$work/deb.log"; exit 1; }
deb="$(ls "$rel"/zelvik-native-shell_*.deb)"
check "README's .deb lines configure self-update off, tests off, prefix /usr" \
  "grep -Eqx 'ZELVIK_SELF_UPDATE:[A-Z]*=OFF' '$rel/CMakeCache.txt' && grep -Eqx 'ZELVIK_TESTS:[A-Z]*=OFF' '$rel/CMakeCache.txt' && grep -Eqx 'CMAKE_INSTALL_PREFIX:[A-Z]*=/usr' '$rel/CMakeCache.txt'"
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
check "the .deb's description keeps its punctuation" \
  "dpkg-deb -f '$deb' Description | grep -qF 'package manager; it never updates itself.'"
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

check "README's lines leave the checkout as it was (build folders aside)" \
  "[ \"\$(checkout_state)\" = \"\$checkout_before\" ]"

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
exit $fail
