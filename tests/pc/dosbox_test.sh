#!/usr/bin/env bash
# TAVIT.EXE under DOSBox 0.74 (headless): real DOS files and text mode,
# errorlevels seen by a batch file, and no PCI adapter to find; PCPROBE.EXE's
# timer waits with channel 0 in mode 3, where DOSBox leaves it.
#   dosbox_test.sh TAVIT.EXE spilist.bin PCPROBE.EXE
set -uo pipefail
exe=$1 list=$2 probe=$3
command -v dosbox >/dev/null || { echo "dosbox is not installed"; exit 77; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$exe" "$work/TAVIT.EXE"
cp "$list" "$work/SPILIST.BIN"
cp "$probe" "$work/PCPROBE.EXE"
mkdir "$work/EMPTY"
cp "$exe" "$work/EMPTY/TAVIT.EXE"

# level NAME N: records the errorlevel of the last command when it is N
crlf() { sed 's/$/\r/'; }
{
  echo '@echo off'
  # rc NAME: appends NAME=<errorlevel 0..9 or high>
  for cmd in \
    "help|-help" \
    "version|-v -l" \
    "refused|-l -addr" \
    "badcs|-l -csid 5" \
    "dump|-rfb DUMP.BIN -addr 0 -sz 16" \
    "longname|-rfb LONGFILENAME.BIN -sz 16" \
    "nodir|-rfb NODIR\\OUT.BIN -sz 16" \
    "parm|-getparm PARM.BAT"; do
    name=${cmd%%|*} args=${cmd#*|}
    echo "TAVIT.EXE $args > ${name^^}.TXT"
    echo "if errorlevel 10 echo $name=high>> RC.TXT"
    for n in 9 8 7 6 5 4 3 2 1; do
      echo "if not errorlevel $((n + 1)) if errorlevel $n echo $name=$n>> RC.TXT"
    done
    echo "if not errorlevel 1 echo $name=0>> RC.TXT"
  done
  echo 'PCPROBE.EXE TIMER > TIMER.TXT'
  echo 'cd EMPTY'
  echo 'TAVIT.EXE -l > ..\NOLIST.TXT'
  echo 'cd ..'
  echo 'if errorlevel 2 if not errorlevel 3 echo nolist=2>> RC.TXT'
  echo 'if not exist DUMP.BIN echo dumpfile=no>> RC.TXT'
  echo 'if not exist PARM.BAT echo parmfile=no>> RC.TXT'
  echo 'echo done>> RC.TXT'
} | crlf >"$work/RUN.BAT"

cat >"$work/dosbox.conf" <<'CONF'
[sdl]
fullscreen=false
output=surface
autolock=false
waitonerror=false
[dosbox]
machine=svga_s3
memsize=16
[cpu]
core=normal
cputype=auto
cycles=max
[mixer]
nosound=true
[speaker]
pcspeaker=false
[serial]
serial1=disabled
serial2=disabled
[dos]
xms=true
ems=false
umb=true
CONF

start=$SECONDS
SDL_VIDEODRIVER=dummy SDL_AUDIODRIVER=dummy timeout 120 \
  dosbox -conf "$work/dosbox.conf" -c "mount c $work" -c "c:" -c "call RUN.BAT" -c "exit" >"$work/dosbox.log" 2>&1
echo "dosbox: $((SECONDS - start)) s"

fail=0
expect_rc() {
  if ! grep -qx "$1" <(tr -d '\r' <"$work/RC.TXT" 2>/dev/null); then
    echo "FAIL: expected $1 in RC.TXT"
    fail=1
  fi
}
expect_text() {   # FILE TEXT
  if ! tr -d '\r' <"$work/$1" 2>/dev/null | grep -qF -- "$2"; then
    echo "FAIL: $1 lacks \"$2\""
    fail=1
  fi
}
expect_rc done
expect_rc help=3
expect_rc version=3
expect_rc refused=2
expect_rc badcs=2
expect_rc dump=3
expect_rc longname=2
expect_rc nodir=2
expect_rc parm=2
expect_rc nolist=2
expect_rc dumpfile=no      # output files are made only when their command runs
expect_rc parmfile=no
expect_text HELP.TXT "-getparm:output parameters to a file"
expect_text VERSION.TXT "Tavit Tool Version: "
expect_text VERSION.TXT "No Adapter Found."
expect_text REFUSED.TXT "process_file_fun() has warning!!(2)"
expect_text NOLIST.TXT "The spilist.bin file can't open."
expect_text PARM.TXT "The -getparm option needs -adid or -bdf: nothing is done."
# 550 waits of 1 ms are 10 ticks of 55 ms, not 5 (mode 3 counts down by two)
expect_text TIMER.TXT "pit mode 3"
ticks=$(tr -d '\r' <"$work/TIMER.TXT" 2>/dev/null | sed -n 's/^pit 550 ms = \([0-9]*\) ticks$/\1/p')
if [ -z "$ticks" ] || [ "$ticks" -lt 8 ] || [ "$ticks" -gt 12 ]; then
  echo "FAIL: 550 one-millisecond waits took ${ticks:-?} ticks, not 8..12"
  fail=1
fi
# the console is a text stream: every line ends with CR LF
if grep -q $'[^\r]$' <(head -c 2000 "$work/HELP.TXT" | sed -n '2,20p'); then
  echo "FAIL: HELP.TXT has lines without CR LF"
  fail=1
fi
if [ $fail != 0 ]; then
  echo "--- RC.TXT"; cat "$work/RC.TXT" 2>/dev/null
  echo "--- VERSION.TXT"; cat "$work/VERSION.TXT" 2>/dev/null
  echo "--- TIMER.TXT"; cat "$work/TIMER.TXT" 2>/dev/null
  echo "--- dosbox.log"; tail -20 "$work/dosbox.log"
  exit 1
fi
echo "DOSBox: all checks passed"
