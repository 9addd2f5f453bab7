#!/usr/bin/env bash
# Packaging: CPack makes a .deb of the test build whose contents are the
# install tree under /usr/lib/zelvik, the launcher and the themed icon, without
# the self-update marker; the release script's archive holds the tree with
# the marker, and the package's launcher passes desktop-file-validate.
#   packaging_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
src="$1"
build="$2"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
fail=0
check() { if eval "$2"; then echo "ok: $1"; else echo "FAIL: $1"; fail=1; fi; }

(cd "$work" && cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work/deb" \
  -D CPACK_DEBIAN_COMPRESSION_TYPE=gzip -D CPACK_STRIP_FILES=ON >"$work/cpack.log" 2>&1) \
  || { cat "$work/cpack.log"; exit 1; }
deb="$(ls "$work"/deb/*.deb)"
dpkg-deb --contents "$deb" | awk '{print $6}' | sed 's|^\./|/|' > "$work/contents"
for f in /usr/lib/zelvik/zelvik_app /usr/lib/zelvik/webext/libzelvik_webext.so \
         /usr/lib/zelvik/VERSION /usr/share/applications/com.zelvik.nativeshell.desktop \
         /usr/share/icons/hicolor/128x128/apps/com.zelvik.nativeshell.png; do
  check "the .deb holds $f" "grep -qx '$f' '$work/contents'"
done
check "the .deb has no self-update marker" "! grep -q SELF_UPDATE '$work/contents'"
# The print helper loads CUPS and cairo at first use; the package must still
# depend on them.
for p in libcups2 libcairo2; do
  check "the .deb depends on $p" "dpkg-deb -f '$deb' Depends | grep -qw $p"
done
dpkg-deb -x "$deb" "$work/root"
check "the .deb's launcher is valid" \
  "desktop-file-validate '$work/root/usr/share/applications/com.zelvik.nativeshell.desktop'"
check "the .deb's launcher starts the packaged tree" \
  "grep -qx 'Exec=/usr/lib/zelvik/zelvik_app' '$work/root/usr/share/applications/com.zelvik.nativeshell.desktop'"

minisign -G -W -f -p "$work/k.pub" -s "$work/k.key" >/dev/null 2>&1
ZELVIK_RELEASE_ZSTD_LEVEL=3 ZELVIK_RELEASE_ZSTD_THREADS=1 ZELVIK_RELEASE_BUILD="$build" ZELVIK_RELEASE_BASE_URL=https://127.0.0.1:18445/linux/x86_64 \
  "$src/scripts/release.sh" "$work/k.key" "$work/out" >/dev/null
archive="$(ls "$work"/out/*.tar.zst)"
version="$(sed -n 's/^CMAKE_PROJECT_VERSION:[A-Z]*=//p' "$build/CMakeCache.txt")"
check "the release archive is named by version, target and arch" \
  "[ '$(basename "$archive")' = 'zelvik-$version-linux-x86_64.tar.zst' ]"
check "minisign -Vm accepts the release" "minisign -Vm '$archive' -p '$work/k.pub' -q"
check "the trusted comment names the version" \
  "grep -qx 'trusted comment: version:$version' '$archive.minisig'"
tar --zstd -tf "$archive" > "$work/tree"
for f in ./zelvik_app ./webext/libzelvik_webext.so ./VERSION ./SELF_UPDATE \
         ./share/zelvik/com.zelvik.nativeshell.desktop.in; do
  check "the release holds $f" "grep -qx '$f' '$work/tree'"
done
check "the release refuses a key file that git tracks" \
  "! ZELVIK_RELEASE_BUILD='$build' '$src/scripts/release.sh' '$src/README.md' '$work/x' 2>/dev/null"
exit $fail
