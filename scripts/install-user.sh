#!/usr/bin/env bash
# Installs a release of the shell for the current user, in the layout that
# updates itself:
#
#   scripts/install-user.sh RELEASE.tar.zst [PUBLIC_KEY_FILE]
#   scripts/install-user.sh --uninstall
#
# Everything is checked before anything is made: the archive is there and
# holds a release, and with a public key file its .minisig beside it is there
# and verifies (minisign -V). The tree goes to $XDG_DATA_HOME/zelvik/app
# (default ~/.local/share), the launcher to $XDG_DATA_HOME/applications and
# the themed icon com.zelvik.nativeshell to $XDG_DATA_HOME/icons/hicolor.
#
# Like the shell's own update, the script holds the installation's lock
# (installation.lock in $XDG_DATA_HOME/com.zelvik.nativeshell.updates/<SHA-256
# of the executable's path>/, flock) exclusively while it works: it refuses
# while a copy of this installation runs (each holds the lock shared) or
# installs an update. So it does for the lock of an old version that a
# roll-back started from app.prev/ (a copy of its own, with the updates folder
# of its own path), whose tree an install replaces; that folder goes once the
# tree is replaced. It replaces the tree as the shell does, so that a kill at
# any moment leaves app/ complete: the release is unpacked into a staging
# folder beside app/ marked STAGED, checked and synced, then swapped with app/
# in one renameat2(RENAME_EXCHANGE) (through python3's ctypes: coreutils has no
# exchange); the old tree is kept as app.prev. What a kill leaves beside app/
# is put in order by the next run of this script or the next start of the
# shell. A first install needs no exchange: the staging folder is renamed to
# app/ in one step.
#
# --uninstall removes what an install made: the tree (with app.prev and any
# leftovers of an update), the launcher, the icons, the applications folder
# when the install made it and nothing else is in it, the installation's
# updates folder, and the icon and launcher caches when nothing else is in
# them. It refuses while the installed shell runs. Profile data, logs and web
# caches stay; the script says where.
#
# The launcher's Exec= names the installed program with its path quoted as
# desktop entries ask; a path a desktop entry cannot hold (bytes
# that are not UTF-8, control characters, "%") is refused before anything is made.
# The launcher is written and checked before the swap, and put in place
# right after it.
#
# Tests only: ZELVIK_INSTALL_USER_STOP_AT=STEP kills the script right after
# STEP (unpacked, swapped, unmarked, prev-cleared, prev-kept).
set -euo pipefail
usage() {
  echo "usage: $0 RELEASE.tar.zst [PUBLIC_KEY_FILE] | $0 --uninstall" >&2
  exit 2
}
[ "$#" -ge 1 ] && [ "$#" -le 2 ] || usage
# The user folders as the shell reads them: the variable when it holds an
# absolute path, else the default under $HOME.
user_dir() {  # variable default
  case "${!1:-}" in /*) printf '%s' "${!1}" ;; *) printf '%s' "$HOME/$2" ;; esac
}
data="$(user_dir XDG_DATA_HOME .local/share)"
root="$data/zelvik"
icon_sizes="32x32 48x48 64x64 128x128 256x256"
launcher="$data/applications/com.zelvik.nativeshell.desktop"
# Folders an install made and --uninstall removes again when they are empty.
made_record="$root/made-folders"

# The installation's updates folder, named as the shell names it, and that of
# an old version a roll-back runs from app.prev/ (the shell names it by the
# path beside its own app/).
exe_path="$(realpath -m -- "$root/app/zelvik_app")"
updates_root="$data/com.zelvik.nativeshell.updates"
updates="$updates_root/$(printf '%s' "$exe_path" | sha256sum | cut -d' ' -f1)"
prev_path="$(dirname -- "$(dirname -- "$exe_path")")/app.prev/zelvik_app"
old_updates="$updates_root/$(printf '%s' "$prev_path" | sha256sum | cut -d' ' -f1)"

# Takes installation.lock exclusively for the rest of the script (descriptor
# 9), or refuses: every running copy holds it shared, an installing one
# exclusively. $1 names the action in the refusal.
take_lock() {
  (umask 077 && mkdir -p "$updates")
  chmod 700 "$updates_root" "$updates"
  local lock="$updates/installation.lock"
  if [ -L "$lock" ] || { [ -e "$lock" ] && [ ! -f "$lock" ]; }; then
    echo "$1: $lock is not a regular file; nothing was changed" >&2
    exit 1
  fi
  local mask
  mask="$(umask)"
  umask 077
  exec 9>>"$lock"
  umask "$mask"
  if ! flock -n -x 9; then
    echo "$1: Zelvik is running from $root/app or installing an update; close every Zelvik" \
      "window (and let an update finish) first. Nothing was changed." >&2
    exit 1
  fi
  # An old version started from app.prev/ by a roll-back holds its own lock
  # (descriptor 8, held from here to the end when there is one).
  local old_lock="$old_updates/installation.lock"
  if [ -e "$old_lock" ] || [ -L "$old_lock" ]; then
    if [ -L "$old_lock" ] || [ ! -f "$old_lock" ]; then
      echo "$1: $old_lock is not a regular file; nothing was changed" >&2
      exit 1
    fi
    exec 8<"$old_lock"
    if ! flock -n -x 8; then
      echo "$1: an earlier Zelvik version is running from $root/app.prev; close every Zelvik" \
        "window first. Nothing was changed." >&2
      exit 1
    fi
  fi
}

# The old version's updates folder, once its tree is replaced or removed: it
# holds nothing but its lock, which this script holds.
remove_old_updates() {
  rm -f "$old_updates/installation.lock" "$old_updates/download.lock"
  rmdir "$old_updates" 2>/dev/null || true
}

# The value of the launcher's Exec= key that starts the program at $1: the
# path as one argument, in double quotes when it holds a reserved character,
# with the quoting escapes and then the string escapes of a desktop entry
# (\\\\ stands for one backslash, \\$ for a dollar sign). Fails for a path
# that a desktop entry cannot hold: bytes that are not UTF-8, control
# characters, and "%" (a desktop entry's "%%" is expanded only at launch,
# while GLib looks the program up by the text before that and refuses the
# launcher).
desktop_exec() {
  local p="$1"
  printf '%s' "$p" | iconv -f UTF-8 -t UTF-8 >/dev/null 2>&1 || return 1
  (LC_ALL=C; case "$p" in *[$'\001'-$'\037'$'\177%']*) exit 1 ;; esac) || return 1
  case "$p" in
    *[\ \"\'\\\>\<~\|\&\;\$\*\?\#\(\)\`]*)
      p="${p//\\/\\\\\\\\}"
      p="${p//\"/\\\\\"}"
      p="${p//\`/\\\\\`}"
      p="${p//\$/\\\\\$}"
      p="\"$p\""
      ;;
  esac
  printf '%s' "$p"
}

refresh_caches() {
  command -v update-desktop-database >/dev/null && update-desktop-database -q "$data/applications" || true
  command -v gtk-update-icon-cache >/dev/null && gtk-update-icon-cache -q -t "$data/icons/hicolor" 2>/dev/null || true
}

is_file() { [ -f "$1" ] && [ ! -L "$1" ]; }
exists() { [ -e "$1" ] || [ -L "$1" ]; }

# Moves a folder out of the way under a fresh app.old-* name and removes it,
# so that a kill never leaves it half removed under its own name.
discard() {
  exists "$1" || return 0
  local old
  old="$(mktemp -u "$root/app.old-XXXXXX")"
  mv -T "$1" "$old" || return 0
  sync "$root"
  rm -rf "$old"
}

# A tree kept to go back to is never on trial: it ran, so it starts. Its
# TRIAL marker and the journal of a roll-back it was judged by (whatever they
# are) go, or the shell's next start would treat it as the failed tree of a
# roll-back.
off_trial() {
  if exists "$1/TRIAL" || exists "$1/TRIAL.tmp" || exists "$1/ROLLBACK" ||
    exists "$1/ROLLBACK.tmp"; then
    rm -rf "$1/TRIAL" "$1/TRIAL.tmp" "$1/ROLLBACK" "$1/ROLLBACK.tmp"
    sync "$1"
  fi
}

# What an install cut short left beside app/, put in order as the shell's
# start does it: a staging folder still marked STAGED never replaced app/ and
# goes; an unmarked one holding a tree is the tree app/ replaced and becomes
# app.prev; app.old-* folders go, and so does a STAGED marker left in app/.
recover_trees() {
  rm -f "$root/app/STAGED"
  local d staged=() replaced=()
  for d in "$root"/app.staging-*; do
    exists "$d" || continue
    if ! exists "$d/STAGED" && is_file "$d/zelvik_app" && is_file "$d/SELF_UPDATE"; then
      replaced+=("$d")
    else
      staged+=("$d")
    fi
  done
  for d in "${staged[@]}"; do discard "$d"; done
  for d in "${replaced[@]}"; do
    off_trial "$d"
    discard "$root/app.prev"
    if mv -T "$d" "$root/app.prev"; then sync "$root"; else discard "$d"; fi
  done
  rm -rf "$root"/app.old-* "$root"/launcher.*
}

if [ "$1" = "--uninstall" ]; then
  [ "$#" -eq 1 ] || usage
  installed=""
  for f in "$root" "$launcher" "$launcher.tmp" "$updates"; do exists "$f" && installed=1; done
  for size in $icon_sizes; do
    exists "$data/icons/hicolor/$size/apps/com.zelvik.nativeshell.png" && installed=1
  done
  if [ -z "$installed" ]; then
    echo "Zelvik is not installed for this user (there is no $root); nothing was changed."
    exit 0
  fi
  take_lock uninstall
  made=()
  if is_file "$made_record"; then mapfile -t made < "$made_record"; fi
  rm -rf "$root"
  rm -f "$launcher" "$launcher.tmp"
  for size in $icon_sizes; do
    rm -f "$data/icons/hicolor/$size/apps/com.zelvik.nativeshell.png"
    rmdir "$data/icons/hicolor/$size/apps" "$data/icons/hicolor/$size" 2>/dev/null || true
  done
  # The caches the install refreshed: removed with their folders when nothing
  # else is left beside them, refreshed otherwise.
  only_cache() {  # folder cache-file → true when the folder holds nothing else
    [ -d "$1" ] && [ -z "$(find "$1" -mindepth 1 -maxdepth 1 ! -name "$2" -print -quit)" ]
  }
  if only_cache "$data/icons/hicolor" icon-theme.cache; then
    rm -f "$data/icons/hicolor/icon-theme.cache"
    rmdir "$data/icons/hicolor" "$data/icons" 2>/dev/null || true
  elif [ -d "$data/icons/hicolor" ] && command -v gtk-update-icon-cache >/dev/null; then
    gtk-update-icon-cache -q -t "$data/icons/hicolor" 2>/dev/null || true
  fi
  if only_cache "$data/applications" mimeinfo.cache; then
    rm -f "$data/applications/mimeinfo.cache"
  elif [ -d "$data/applications" ] && command -v update-desktop-database >/dev/null; then
    update-desktop-database -q "$data/applications" || true
  fi
  for folder in "${made[@]}"; do
    [ "$folder" = applications ] && rmdir "$data/applications" 2>/dev/null || true
  done
  # Last: the folders that hold the locks this script holds.
  remove_old_updates
  rm -rf "$updates"
  rmdir "$updates_root" 2>/dev/null || true
  state="$(user_dir XDG_STATE_HOME .local/state)"
  cache="$(user_dir XDG_CACHE_HOME .cache)"
  echo "Zelvik is removed. Each profile's data, log and web cache stay (delete these folders to" \
    "remove them too):"
  echo "  profile data: $data/com.zelvik.nativeshell and $data/com.zelvik.nativeshell.p.*"
  echo "  logs:         $state/com.zelvik.nativeshell*/logs/"
  echo "  web cache:    $cache/com.zelvik.nativeshell*/webview/"
  exit 0
fi

# --- Checks: nothing is made before all of them pass --------------------------
need() {  # program package
  command -v "$1" >/dev/null ||
    { echo "install: $1 is not installed (apt install $2); nothing was changed" >&2; exit 1; }
}
can_exchange() { /usr/bin/python3 -c 'import ctypes' 2>/dev/null; }
no_exchange() {
  echo "install: replacing the installed copy in $root/app in one step needs python3" \
    "(apt install python3); nothing was changed" >&2
  exit 1
}
need tar tar
need zstd zstd
if [ ! -f "$1" ]; then
  echo "install: there is no release archive $1 (scripts/release.sh writes" \
    "zelvik-<version>-<target>-<arch>.tar.zst into the folder it is given)" >&2
  exit 1
fi
archive="$(realpath -- "$1")"
if [ "$#" -eq 2 ]; then
  need minisign minisign
  [ -f "$2" ] || { echo "install: there is no public key file $2" >&2; exit 1; }
  if [ ! -f "$archive.minisig" ]; then
    echo "install: the signature $archive.minisig is missing (scripts/release.sh writes it" \
      "beside the archive)" >&2
    exit 1
  fi
  if ! verdict="$(minisign -Vm "$archive" -p "$2" -q 2>&1)"; then
    echo "install: the signature of $archive does not verify with the key $2: $verdict" >&2
    exit 1
  fi
else
  echo "install: no public key was given, so the signature of $archive was not checked" >&2
fi
if ! listing="$(tar --zstd -tf "$archive" 2>/dev/null)"; then
  # tar's first line says why; the last only that it gave up.
  why="$(tar --zstd -tf "$archive" 2>&1 >/dev/null | sed -n '/./{p;q}')" || true
  echo "install: $archive is not a release archive: $why" >&2
  exit 1
fi
for f in zelvik_app webext/libzelvik_webext.so VERSION SELF_UPDATE \
         share/zelvik/com.zelvik.nativeshell.desktop.in; do
  if ! printf '%s\n' "$listing" | sed 's|^\./||' | grep -qxF "$f"; then
    echo "install: $archive is not a release of the shell: it has no $f" >&2
    exit 1
  fi
done
if exists "$root/app" && ! can_exchange; then no_exchange; fi
exec_path="$root/app/zelvik_app"
if ! desktop_exec="$(desktop_exec "$exec_path")"; then
  echo "install: a launcher cannot start $exec_path: its path must be UTF-8 text without" \
    "control characters or '%' (set XDG_DATA_HOME to another folder); nothing was changed" >&2
  exit 1
fi

# --- The install -------------------------------------------------------------
stop_at() {
  if [ "${ZELVIK_INSTALL_USER_STOP_AT:-}" = "$1" ]; then kill -KILL "$$"; fi
}
take_lock install
mkdir -p "$root"
recover_trees
if exists "$root/app" && ! can_exchange; then no_exchange; fi
stage="$(mktemp -d "$root/app.staging-XXXXXX")"
scratch="$(mktemp -d "$root/launcher.XXXXXX")"
trap 'rm -rf "$stage" "$scratch"' EXIT
chmod 755 "$stage"
# Marked before anything is unpacked: a staging folder with the marker never
# holds the tree that app/ had.
: > "$stage/STAGED"
tar --zstd -C "$stage" --no-same-owner --no-same-permissions -xf "$archive"
for f in zelvik_app webext/libzelvik_webext.so VERSION SELF_UPDATE; do
  is_file "$stage/$f" || { echo "install: the release has no $f" >&2; exit 1; }
done
[ -x "$stage/zelvik_app" ] || { echo "install: the release's zelvik_app is not executable" >&2; exit 1; }
# The launcher, from the release's template, written and checked before the
# swap: a launcher that cannot be made leaves the installed copy as it was.
# Its text is put together in the shell, so no character of the path means
# anything to a tool on the way.
new_launcher="$scratch/com.zelvik.nativeshell.desktop"
template="$(cat "$stage/share/zelvik/com.zelvik.nativeshell.desktop.in"; printf x)"
template="${template%x}"
[[ "$template" == *@ZELVIK_DESKTOP_EXEC@* ]] ||
  { echo "install: the release's launcher template names no program" >&2; exit 1; }
printf '%s%s%s' "${template%%@ZELVIK_DESKTOP_EXEC@*}" "$desktop_exec" \
  "${template#*@ZELVIK_DESKTOP_EXEC@}" > "$new_launcher"
chmod 755 "$new_launcher"
if command -v desktop-file-validate >/dev/null; then desktop-file-validate "$new_launcher"; fi
sync -f "$stage"
stop_at unpacked
if exists "$root/app"; then
  /usr/bin/python3 - "$root" "$(basename "$stage")" app <<'PY'
import ctypes, os, sys
root, a, b = sys.argv[1:]
libc = ctypes.CDLL(None, use_errno=True)
RENAME_EXCHANGE = 2
fd = os.open(root, os.O_RDONLY | os.O_DIRECTORY)
if libc.renameat2(fd, a.encode(), fd, b.encode(), RENAME_EXCHANGE) != 0:
    err = ctypes.get_errno()
    sys.exit(f"install: the file system of {root} cannot swap folders in one step "
             f"(renameat2 RENAME_EXCHANGE): {os.strerror(err)}")
os.fsync(fd)
PY
  exchanged=1
else
  mv -T "$stage" "$root/app"
  sync "$root"
  exchanged=""
fi
# The staging name now holds the tree app/ had (or nothing): it is kept.
trap 'rm -rf "$scratch"' EXIT
stop_at swapped
rm -f "$root/app/STAGED"
sync "$root/app"
stop_at unmarked
if [ -n "$exchanged" ]; then
  # The replaced tree is kept to go back to: it ran, so it is off trial.
  off_trial "$stage"
  # The older rollback tree goes first, renamed away in one step, so that a
  # kill never leaves a half-removed app.prev.
  old="$(mktemp -u "$root/app.old-XXXXXX")"
  if exists "$root/app.prev"; then mv -T "$root/app.prev" "$old"; fi
  stop_at prev-cleared
  mv -T "$stage" "$root/app.prev"
  sync "$root"
  stop_at prev-kept
  rm -rf "$old"
  remove_old_updates
fi

# The themed icon and the launcher.
cp -r "$root/app/share/icons" "$data/"
if [ ! -d "$data/applications" ]; then
  mkdir -p "$data/applications"
  grep -qxF applications "$made_record" 2>/dev/null || echo applications >> "$made_record"
fi
mv -f "$new_launcher" "$launcher"
refresh_caches
echo "$root/app/zelvik_app"
