#!/usr/bin/env bash
# Installs a release of the shell for the current user, in the layout that
# updates itself:
#
#   scripts/install-user.sh RELEASE.tar.zst [PUBLIC_KEY_FILE]
#   scripts/install-user.sh --uninstall
#
# With a public key file, the archive's .minisig beside it is checked first
# (minisign -V). The tree goes to $XDG_DATA_HOME/zelvik/app (default
# ~/.local/share), the launcher to $XDG_DATA_HOME/applications and the themed
# icon com.zelvik.nativeshell to $XDG_DATA_HOME/icons/hicolor. An installed
# tree is replaced the way the shell's own update does it (the old one is
# kept as app.prev).
#
# --uninstall removes what an install made: the tree (with app.prev and any
# leftovers of an update), the launcher, the icons, the installation's updates
# folder, and the icon and launcher caches when nothing else is in them. It
# refuses while the installed shell runs. Profile data stays; the script says
# where.
set -euo pipefail
usage() {
  echo "usage: $0 RELEASE.tar.zst [PUBLIC_KEY_FILE] | $0 --uninstall" >&2
  exit 2
}
[ "$#" -ge 1 ] && [ "$#" -le 2 ] || usage
data="${XDG_DATA_HOME:-$HOME/.local/share}"
case "$data" in /*) ;; *) data="$HOME/.local/share" ;; esac
root="$data/zelvik"
icon_sizes="32x32 48x48 64x64 128x128 256x256"
launcher="$data/applications/com.zelvik.nativeshell.desktop"

refresh_caches() {
  command -v update-desktop-database >/dev/null && update-desktop-database -q "$data/applications" || true
  command -v gtk-update-icon-cache >/dev/null && gtk-update-icon-cache -q -t "$data/icons/hicolor" 2>/dev/null || true
}

if [ "$1" = "--uninstall" ]; then
  [ "$#" -eq 1 ] || usage
  exe="$root/app/zelvik_app"
  updates=""
  if [ -e "$exe" ]; then
    key="$(printf '%s' "$(realpath "$exe")" | sha256sum | cut -d' ' -f1)"
    updates="$data/com.zelvik.nativeshell.updates/$key"
    # Every running process of this installation holds installation.lock.
    if [ -e "$updates/installation.lock" ] && ! flock -n -x "$updates/installation.lock" true; then
      echo "uninstall: Zelvik is running from $root/app; close every Zelvik window first" >&2
      exit 1
    fi
  fi
  rm -rf "$root"
  [ -n "$updates" ] && rm -rf "$updates"
  rmdir "$data/com.zelvik.nativeshell.updates" 2>/dev/null || true
  rm -f "$launcher"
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
  echo "Zelvik is removed. Profile data stays in $data/com.zelvik.nativeshell and" \
    "$data/com.zelvik.nativeshell.p.* (delete those folders to remove it too)."
  exit 0
fi

archive="$(realpath "$1")"
if [ "$#" -eq 2 ]; then
  minisign -Vm "$archive" -p "$2" -q
fi
mkdir -p "$root"
stage="$(mktemp -d "$root/app.staging-XXXXXX")"
trap 'rm -rf "$stage"' EXIT
chmod 755 "$stage"
tar -C "$stage" --no-same-owner --no-same-permissions -xf "$archive"
for f in zelvik_app webext/libzelvik_webext.so VERSION SELF_UPDATE; do
  [ -f "$stage/$f" ] || { echo "install: the release has no $f" >&2; exit 1; }
done
sync -f "$stage"
if [ -d "$root/app" ]; then
  rm -rf "$root/app.prev"
  mv -T "$root/app" "$root/app.prev"
fi
mv -T "$stage" "$root/app"
trap - EXIT

# The themed icon and the launcher.
cp -r "$root/app/share/icons" "$data/"
mkdir -p "$data/applications"
exec_path="$root/app/zelvik_app"
case "$exec_path" in *[[:space:]\"\'\\\$\`]*) exec_path="\"$(printf '%s' "$exec_path" | sed 's/[\\"$`]/\\\\&/g')\"" ;; esac
sed "s|@ZELVIK_DESKTOP_EXEC@|$exec_path|" "$root/app/share/zelvik/com.zelvik.nativeshell.desktop.in" > "$launcher.tmp"
mv "$launcher.tmp" "$launcher"
chmod 755 "$launcher"
if command -v desktop-file-validate >/dev/null; then desktop-file-validate "$launcher"; fi
refresh_caches
echo "$root/app/zelvik_app"
