#!/usr/bin/env bash
# Builds the Debian package from a build tree, checks what it holds, installs
# it into a clean directory and runs the installed tools from there; then
# runs lintian on it when lintian is installed (no network needed) and fails
# on any tag that docs/packaging.md does not explain.
# Usage: tests/package/test_deb.sh BUILD_DIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "$1" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
(cd "$build" && cpack -G DEB -B "$work/pkg" >/dev/null)
deb=$(ls "$work"/pkg/*.deb | head -1)
[ -n "$deb" ] || { echo "no package built" >&2; exit 1; }
root=$work/root
dpkg-deb -x "$deb" "$root"
fail() { echo "$*" >&2; exit 1; }

files=(usr/bin/tavit usr/bin/tavit-sim usr/bin/tavit-spilist usr/share/tavit/spilist.bin
       usr/share/man/man1/tavit.1.gz usr/share/man/man1/tavit-sim.1.gz usr/share/man/man1/tavit-spilist.1.gz
       usr/share/doc/tavit/copyright usr/share/doc/tavit/changelog.gz usr/share/doc/tavit/README.md
       usr/share/doc/tavit/packaging.md)
# the boot-stick programs, when this build made them
[ -f "$build/tavit.efi" ] && files+=(usr/share/tavit/firmware/tavit.efi)
[ -f "$build/dos/TAVIT.EXE" ] && files+=(usr/share/tavit/firmware/TAVIT.EXE)
for f in "${files[@]}"; do
  [ -f "$root/$f" ] || fail "package lacks $f"
done
[ -f "$build/tavit.efi" ] && { cmp -s "$build/tavit.efi" "$root/usr/share/tavit/firmware/tavit.efi" || fail "tavit.efi differs from the build's"; }
[ -f "$build/dos/TAVIT.EXE" ] && { cmp -s "$build/dos/TAVIT.EXE" "$root/usr/share/tavit/firmware/TAVIT.EXE" || fail "TAVIT.EXE differs from the build's"; }

# man pages and changelog: gzip, no name or time stamp (gzip -9n)
for f in usr/share/man/man1/tavit.1.gz usr/share/man/man1/tavit-sim.1.gz usr/share/man/man1/tavit-spilist.1.gz \
         usr/share/doc/tavit/changelog.gz; do
  gzip -t "$root/$f" || fail "$f is no gzip file"
  flags=$(od -An -tu1 -j3 -N1 "$root/$f" | tr -d ' ')
  mtime=$(od -An -tu4 -j4 -N4 "$root/$f" | tr -d ' ')
  [ "$flags" = 0 ] && [ "$mtime" = 0 ] || fail "$f carries a name or a time stamp"
done
head -1 "$root/usr/share/doc/tavit/copyright" |
  grep -qx "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/" ||
  fail "copyright is not in the machine-readable format"

# The installed tools run, and tavit finds the installed chip list from an
# empty working directory.
mkdir -p "$work/run" "$work/sysfs"
out=$(cd "$work/run" && TAVIT_SYSFS_ROOT="$work/sysfs" "$root/usr/bin/tavit" -v -l 2>&1 || true)
echo "$out" | grep -q "Tavit Tool Version: 0.0.0.0022" || fail "installed tavit -v failed: $out"
echo "$out" | grep -qF "Chip list: $root/usr/share/tavit/spilist.bin (the installed data folder, " ||
  fail "installed tavit did not take the installed chip list: $out"
"$root/usr/bin/tavit-spilist" check "$root/usr/share/tavit/spilist.bin" >/dev/null

if command -v lintian >/dev/null; then
  # tags docs/packaging.md explains ("| `tag` |" rows of its lintian table)
  allowed=$(sed -n 's/^| `\([a-z0-9-]*\)` |.*/\1/p' "$here/../../docs/packaging.md")
  # lintian ends with status 2 when it reports an error-level tag
  report=$(lintian -I --pedantic "$deb" 2>/dev/null || true)
  tags=$(awk '{print $3}' <<<"$report" | sort -u)
  for t in $tags; do
    grep -qx -- "$t" <<<"$allowed" || fail "lintian: $t is not explained in docs/packaging.md:"$'\n'"$report"
  done
  echo "lintian: only the documented tags (${tags//$'\n'/ })"
else
  echo "lintian is not installed: not run"
fi
echo "package: $(basename "$deb") installs and runs"
