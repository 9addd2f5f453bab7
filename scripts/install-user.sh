#!/usr/bin/env bash
# Installs a release of the shell for the current user, in the layout that
# updates itself:
#
#   scripts/install-user.sh RELEASE.tar.zst [PUBLIC_KEY_FILE]
#
# With a public key file, the archive's .minisig beside it is checked first
# (minisign -V). The tree goes to $XDG_DATA_HOME/zelvik/app (default
# ~/.local/share), the launcher to $XDG_DATA_HOME/applications and the themed
# icon com.zelvik.nativeshell to $XDG_DATA_HOME/icons/hicolor. An installed
# tree is replaced the way the shell's own update does it (the old one is
# kept as app.prev).
set -euo pipefail
if [ "$#" -lt 1 ] || [ "$#" -gt 2 ]; then
  echo "usage: $0 RELEASE.tar.zst [PUBLIC_KEY_FILE]" >&2
  exit 2
fi
archive="$(realpath "$1")"
if [ "$#" -eq 2 ]; then
  minisign -Vm "$archive" -p "$2" -q
fi
data="${XDG_DATA_HOME:-$HOME/.local/share}"
case "$data" in /*) ;; *) data="$HOME/.local/share" ;; esac
root="$data/zelvik"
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
launcher="$data/applications/com.zelvik.nativeshell.desktop"
exec_path="$root/app/zelvik_app"
case "$exec_path" in *[[:space:]\"\'\\\$\`]*) exec_path="\"$(printf '%s' "$exec_path" | sed 's/[\\"$`]/\\\\&/g')\"" ;; esac
sed "s|@ZELVIK_DESKTOP_EXEC@|$exec_path|" "$root/app/share/zelvik/com.zelvik.nativeshell.desktop.in" > "$launcher.tmp"
mv "$launcher.tmp" "$launcher"
chmod 755 "$launcher"
if command -v desktop-file-validate >/dev/null; then desktop-file-validate "$launcher"; fi
command -v update-desktop-database >/dev/null && update-desktop-database -q "$data/applications" || true
command -v gtk-update-icon-cache >/dev/null && gtk-update-icon-cache -q -t "$data/icons/hicolor" 2>/dev/null || true
echo "$root/app/zelvik_app"
