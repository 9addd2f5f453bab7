#!/usr/bin/env bash
# The per-user install script with small stand-in releases (a shell script for
# the program, the real launcher template): the launcher starts the installed
# program whatever characters the data folder's path holds (gio launch, as a
# desktop starts it), and a path a launcher cannot hold is refused before
# anything is made; a launcher that cannot be made leaves the installed copy
# as it was; a tree on trial is kept off trial as app.prev; an archive that is
# not a release says tar's reason; an install without a key says once that
# the signature was not checked; a removal with nothing installed makes
# nothing.
#   install_user_test.sh SOURCE_DIR
set -euo pipefail
src="$1"
script="$src/scripts/install-user.sh"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
fail=0
check() { if eval "$2"; then echo "ok: $1"; else echo "FAIL: $1"; fail=1; fi; }

# A release tree for VERSION whose program writes the path it was started
# by to $HOME/ran.
release() {  # version [template]
  local tree="$work/tree-$1"
  rm -rf "$tree"
  mkdir -p "$tree/webext" "$tree/share/zelvik" "$tree/share/icons/hicolor/48x48/apps"
  printf '#!/bin/sh\nprintf "%%s" "$0" > "$HOME/ran"\n' > "$tree/zelvik_app"
  chmod 755 "$tree/zelvik_app"
  : > "$tree/webext/libzelvik_webext.so"
  echo "$1" > "$tree/VERSION"
  : > "$tree/SELF_UPDATE"
  cp "${2:-$src/packaging/com.zelvik.nativeshell.desktop.in}" \
    "$tree/share/zelvik/com.zelvik.nativeshell.desktop.in"
  : > "$tree/share/icons/hicolor/48x48/apps/com.zelvik.nativeshell.png"
  tar -C "$tree" -cf - . | zstd -q -f -o "$work/zelvik-$1-linux-x86_64.tar.zst"
  printf '%s' "$work/zelvik-$1-linux-x86_64.tar.zst"
}
# The script as a user whose data folder is $1 (its home beside it).
as_user() {  # data-folder args...
  local data="$1"
  shift
  env -u XDG_STATE_HOME -u XDG_CACHE_HOME -u XDG_CONFIG_HOME HOME="$work/home" \
    XDG_DATA_HOME="$data" "$script" "$@"
}
mkdir -p "$work/home"
first="$(release 1.0.0)"
second="$(release 2.0.0)"

# --- The launcher starts the installed program, whatever the path holds -------
row=0
for name in 'plain' 'with space' 'amp&er' 'pipe|x' 'quote"d' "it's" 'dollar$HOME' 'back\slash' \
            'tick`id`' 'semi;(#)*?~<>' 'tiếng Việt'; do
  row=$((row + 1))
  data="$work/data-$row/$name/share"
  rm -f "$work/home/ran"
  if ! as_user "$data" "$first" >"$work/out" 2>&1; then
    echo "FAIL: install into '$name': $(cat "$work/out")"; fail=1; continue
  fi
  launcher="$data/applications/com.zelvik.nativeshell.desktop"
  check "'$name': the launcher is valid" 'desktop-file-validate "$launcher"'
  (cd "$work/home" && HOME="$work/home" XDG_DATA_HOME="$data" gio launch "$launcher") \
    >/dev/null 2>&1 || true
  for _ in $(seq 100); do [ -s "$work/home/ran" ] && break; sleep 0.05; done
  ran="$(cat "$work/home/ran" 2>/dev/null || true)"
  check "'$name': the launcher starts the installed program" \
    '[ "$ran" = "$data/zelvik/app/zelvik_app" ]'
  extra="$(ls -A "$data/applications" "$data/zelvik" | grep -Ev '^(|com.zelvik.nativeshell.desktop|mimeinfo.cache|app|made-folders|.*:)$' || true)"
  check "'$name': no launcher is left half written" '[ -z "$extra" ]'
  as_user "$data" --uninstall >/dev/null
done

# A path a launcher cannot hold is refused before anything is made.
while IFS='|' read -r what name; do
  parent="$work/refused-$RANDOM"
  data="$parent/$(printf '%b' "$name")/share"
  refused=0
  as_user "$data" "$first" >"$work/out" 2>&1 || refused=1
  check "a data folder with $what: refused" \
    "[ $refused = 1 ] && grep -q 'nothing was changed' '$work/out'"
  check "a data folder with $what: nothing is made" "[ ! -e '$parent' ]"
done <<'EOF'
a field code|%u
a tab|a\tb
a line break|a\nb
bytes that are not UTF-8|a\xffb
EOF

# --- A launcher that cannot be made leaves the installed copy as it was ------
data="$work/keep/share"
as_user "$data" "$first" >/dev/null 2>&1
launcher="$data/applications/com.zelvik.nativeshell.desktop"
before="$(cd "$data" && find . -printf '%p %y %s\n' | sort)"
printf '[Desktop Entry]\nType=Bogus\nName=x\nExec=@ZELVIK_DESKTOP_EXEC@\n' > "$work/bad.desktop.in"
bad="$(release 3.0.0 "$work/bad.desktop.in")"
refused=0
as_user "$data" "$bad" >"$work/out" 2>&1 || refused=1
check "a release whose launcher is not valid is refused" "[ $refused = 1 ]"
check "and the installed copy, its launcher and its folder stay as they were" \
  "[ \"\$(cd '$data' && find . -printf '%p %y %s\n' | sort)\" = \"\$before\" ]"

# --- A tree on trial is kept off trial as app.prev -----------------------------
for marker in file folder; do
  if [ "$marker" = file ]; then echo 1 > "$data/zelvik/app/TRIAL"; else mkdir -p "$data/zelvik/app/TRIAL/x"; fi
  : > "$data/zelvik/app/TRIAL.tmp"
  as_user "$data" "$second" >/dev/null 2>&1
  check "installed over a tree on trial (TRIAL a $marker): it is app.prev, off trial" \
    "[ \"\$(cat '$data/zelvik/app.prev/VERSION')\" = 1.0.0 ] && [ ! -e '$data/zelvik/app.prev/TRIAL' ] && [ ! -e '$data/zelvik/app.prev/TRIAL.tmp' ]"
  check "installed over a tree on trial (TRIAL a $marker): the new tree is not on trial" \
    "[ \"\$(cat '$data/zelvik/app/VERSION')\" = 2.0.0 ] && [ ! -e '$data/zelvik/app/TRIAL' ]"
  as_user "$data" "$first" >/dev/null 2>&1
done
as_user "$data" --uninstall >/dev/null

# --- An old version running from app.prev/ keeps its tree ----------------------
# A roll-back runs it as a copy of its own, holding the installation.lock of
# the updates folder named by its own path: installs and removals refuse while
# it is held, change nothing, and once it is free the install removes that
# folder with the tree it replaces.
data="$work/old/share"
as_user "$data" "$first" >/dev/null 2>&1
as_user "$data" "$second" >/dev/null 2>&1
real_root="$(realpath "$data/zelvik")"
old_updates="$data/com.zelvik.nativeshell.updates/$(printf '%s' "$real_root/app.prev/zelvik_app" | sha256sum | cut -d' ' -f1)"
mkdir -p "$old_updates"
exec 7>>"$old_updates/installation.lock"
flock -s 7
before="$(cd "$data" && find . -printf '%p %y %s\n' | sort)"
for args in "$first" --uninstall; do
  refused=0
  as_user "$data" "$args" >"$work/out" 2>&1 || refused=1
  check "while an old version runs from app.prev: $args refused" \
    "[ $refused = 1 ] && grep -q 'earlier Zelvik version is running from' '$work/out'"
  check "while an old version runs from app.prev: $args changes nothing" \
    "[ \"\$(cd '$data' && find . -printf '%p %y %s\n' | sort)\" = \"\$before\" ]"
done
exec 7>&-
as_user "$data" "$first" >/dev/null 2>&1
check "once it has ended, the install replaces app.prev and removes its updates folder" \
  "[ \"\$(cat '$data/zelvik/app.prev/VERSION')\" = 2.0.0 ] && [ ! -e '$old_updates' ]"
as_user "$data" --uninstall >/dev/null

# --- What the checks say -------------------------------------------------------
data="$work/says/share"
head -c 4096 /dev/urandom > "$work/zelvik-9.9.9-linux-x86_64.tar.zst"
refused=0
as_user "$data" "$work/zelvik-9.9.9-linux-x86_64.tar.zst" >"$work/out" 2>&1 || refused=1
check "a file that is not a release archive: refused with tar's first line" \
  "[ $refused = 1 ] && grep -q 'is not a release archive: zstd: .*unsupported format' '$work/out' && ! grep -q 'not recoverable' '$work/out'"
as_user "$data" "$first" >"$work/out" 2>&1
check "without a public key: says once that the signature was not checked" \
  "[ \"\$(grep -c 'signature of .* was not checked' '$work/out')\" = 1 ]"
as_user "$data" --uninstall >/dev/null

data="$work/never/share"
as_user "$data" --uninstall >"$work/out" 2>&1
check "removal with nothing installed says so" "grep -q 'is not installed' '$work/out' && ! grep -q 'is removed' '$work/out'"
check "removal with nothing installed makes nothing" "[ ! -e '$work/never' ]"

exit $fail
