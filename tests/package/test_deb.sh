#!/usr/bin/env bash
# Builds the Debian package from a build tree, installs it into a clean
# directory and runs the installed tool from there.
# Usage: tests/package/test_deb.sh BUILD_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
(cd "$build" && cpack -G DEB -B "$work/pkg" >/dev/null)
deb=$(ls "$work"/pkg/*.deb | head -1)
[ -n "$deb" ] || { echo "no package built" >&2; exit 1; }
root=$work/root
dpkg-deb -x "$deb" "$root"
for f in usr/bin/tavit usr/bin/tavit-sim usr/bin/tavit-spilist usr/share/tavit/spilist.bin \
         usr/share/man/man1/tavit.1 usr/share/man/man1/tavit-sim.1 usr/share/man/man1/tavit-spilist.1; do
  [ -e "$root/$f" ] || { echo "package lacks $f" >&2; exit 1; }
done
mkdir -p "$work/run" && cp "$root/usr/share/tavit/spilist.bin" "$work/run/"
out=$(cd "$work/run" && TAVIT_SYSFS_ROOT="$work/run" "$root/usr/bin/tavit" -v 2>&1 || true)
echo "$out" | grep -q "Tavit Tool Version: 0.0.0.0022" || { echo "installed tavit -v failed: $out" >&2; exit 1; }
"$root/usr/bin/tavit-spilist" check "$root/usr/share/tavit/spilist.bin" >/dev/null
echo "package: $(basename "$deb") installs and runs"
