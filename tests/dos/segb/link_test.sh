#!/usr/bin/env bash
# The link of TAVIT.EXE's two code segments (src/platform/dos/link.sh) on a
# small program (fixture.cpp): its calls across the segments give the
# right answers under dos-run, and the link refuses a second segment that
# calls through a pointer or takes the address of code.
# usage: segb_link_test.sh CLANG NASM LLD OBJCOPY NM OBJDUMP FLAGS SEGB_FLAGS DOS_DIR DOS_RUN
# (FLAGS and SEGB_FLAGS: the compiler flags of either segment, in one argument each)
set -u
clang=$1 nasm=$2 lld=$3 objcopy=$4 nm=$5 objdump=$6 dos=$9 dosrun=${10}
read -r -a flags_a <<<"$7"
read -r -a flags_b <<<"$8"
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$nasm" -f elf32 "$dos/start.asm" -o "$work/start.o" || exit 1
"$clang" "${flags_a[@]}" -DSEG_A -c "$here/fixture.cpp" -o "$work/a.o" || exit 1
failed=0

# link NAME [DEFINE]: the fixture with the second segment built with DEFINE
link() {
  mkdir -p "$work/$1"
  "$clang" "${flags_b[@]}" -DSEG_B ${2:+-D$2} -c "$here/fixture.cpp" -o "$work/$1/segb_fixture.o" || return 1
  sh "$dos/link.sh" "$lld" "$objcopy" "$nm" "$nasm" "$objdump" "$dos/tavit_exe.ld" "$work/$1" FIX.EXE \
    "$work/start.o" "$work/a.o" "$work/$1/segb_fixture.o" >"$work/$1.out" 2>&1
}

if link good; then
  cat "$work/good.out"
  grep -q 'code [0-9]* + [1-9][0-9]* bytes' "$work/good.out" || { echo "FAIL: no code in the second segment"; failed=1; }
  (cd "$work/good" && "$dosrun" FIX.EXE </dev/null >"$work/run.out" 2>&1)
  status=$?
  if [ $status -ne 42 ]; then
    echo "FAIL: the calls across gave status $status (42 expected)"
    cat "$work/run.out"
    failed=1
  fi
else
  echo "FAIL: the fixture does not link:"
  cat "$work/good.out"
  failed=1
fi

for case in "BAD_INDIRECT:indirect calls or jumps in the second code segment" \
            "BAD_ADDRESS:the second code segment takes the address of code"; do
  def=${case%%:*} want=${case#*:}
  if link "$def" "$def"; then
    echo "FAIL: $def linked"
    failed=1
  elif ! grep -q "FIX.EXE link check: $want" "$work/$def.out"; then
    echo "FAIL: $def refused without \"$want\":"
    cat "$work/$def.out"
    failed=1
  fi
done
[ $failed -eq 0 ] && echo "ok"
exit $failed
