#!/usr/bin/env bash
# The DOS program's platform code on two emulated PCs with their own BIOS,
# booted from a disk with our small loader (pcboot.asm):
#   qemu  - QEMU (TCG) with SeaBIOS: configuration mechanism #1 and the PCI
#           BIOS walk QEMU's bus; a flat 32-bit read of an emulated NVMe
#           controller's registers gives the version QEMU implements; timer
#           waits against the BIOS tick count; TAVIT.EXE itself runs.
#           The guest's clock counts instructions (-icount, 8 ns each, no
#           sleeping while the guest waits), so the timer figures do not
#           depend on the host's load.  The program's own search records
#           the NVMe BAR with its length; with a 2 GiB BAR beside it, SeaBIOS
#           places the 64-bit BARs above 4 GiB, and the search leaves the
#           NVMe BAR without an address and says so.
#   bochs - Bochs 2.7 (its clock counts instructions too), which enforces
#           real-mode segment limits: the BAR access works with the flat
#           set-up and faults without it;
#           TAVIT.EXE itself runs (its heap lies beyond 64 KiB of DS).
#           Without sound: its default driver aborts on a host with no
#           sound device, so the speaker stays unloaded and any other
#           sound device would play into the dummy driver.
#   pc_test.sh qemu|bochs PCBOOT.ASM PCPROBE.EXE TAVIT.EXE SPILIST.BIN
set -uo pipefail
mode=$1 boot_src=$2 probe=$3 exe=$4 list=$5
here=$(cd "$(dirname "$0")" && pwd)
case $mode in
  qemu) command -v qemu-system-i386 >/dev/null || { echo "qemu-system-i386 is not installed"; exit 77; } ;;
  bochs) command -v bochs >/dev/null && [ -e /usr/share/bochs/BIOS-bochs-latest ] || { echo "bochs is not installed"; exit 77; } ;;
  *) echo "usage: pc_test.sh qemu|bochs ..." >&2; exit 2 ;;
esac
command -v nasm >/dev/null || { echo "nasm is not installed"; exit 77; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
nasm -f bin "$boot_src" -o "$work/pcboot.bin" || exit 1

# boot NAME PROGRAM [--file NAME PATH] [ARGS...]: runs it, output in $work/NAME.out
boot() {
  local name=$1 prog=$2
  shift 2
  python3 "$here/mkimg.py" "$work/pcboot.bin" "$prog" "$work/$name.img" "$@" || return 1
  local t0=$SECONDS
  if [ "$mode" = qemu ]; then
    timeout 120 qemu-system-i386 -accel tcg -icount shift=3,sleep=off -machine pc -m 64 -nodefaults -display none -no-reboot \
      -drive "file=$work/$name.img,format=raw,if=ide" \
      -debugcon "file:$work/$name.out" -global isa-debugcon.iobase=0xe9 \
      -device isa-debug-exit,iobase=0xf4,iosize=0x04 -device nvme,serial=tavit1 ${qemu_extra:-} >"$work/$name.log" 2>&1
  else
    cat >"$work/$name.rc" <<CONF
megs: 32
romimage: file=/usr/share/bochs/BIOS-bochs-latest
vgaromimage: file=/usr/share/vgabios/vgabios.bin
cpu: model=pentium, ips=50000000
pci: enabled=1, chipset=i440fx, slot1=pcivga
vga: extension=vbe
ata0-master: type=disk, path=$work/$name.img, mode=flat, cylinders=4, heads=16, spt=63, translation=none
boot: disk
display_library: rfb, options="timeout=0"
port_e9_hack: enabled=1
clock: sync=none, time0=local
log: $work/$name.log
panic: action=fatal
error: action=report
info: action=report
debug: action=ignore
plugin_ctrl: speaker=0
sound: driver=dummy
CONF
    printf 'c\nquit\n' >"$work/dbg.rc"
    timeout 120 bochs -q -f "$work/$name.rc" -rc "$work/dbg.rc" </dev/null >"$work/$name.raw" 2>&1
    # the guest's console is what follows the first instruction's trace line
    sed -n '/^(0) \[0x0000fffffff0\]/,/^=====/p' "$work/$name.raw" | sed '1d;$d' | tr -d '\r' >"$work/$name.out"
  fi
  tr -d '\r' <"$work/$name.out" >"$work/$name.txt"
  echo "--- $mode $name: $((SECONDS - t0)) s"
  cat "$work/$name.txt"
}

fail=0
has() {   # NAME TEXT
  grep -qF -- "$2" "$work/$1.txt" || { echo "FAIL: $mode $1 lacks \"$2\""; fail=1; }
}
ticks_ok() {   # NAME LOW HIGH
  local n
  n=$(sed -n 's/^pit 550 ms = \([0-9]*\) ticks$/\1/p' "$work/$1.txt")
  if [ -z "$n" ] || [ "$n" -lt "$2" ] || [ "$n" -gt "$3" ]; then
    echo "FAIL: $mode $1: 550 one-millisecond waits took ${n:-?} ticks, not $2..$3"
    fail=1
  fi
}
same_bar() {   # NAME: the PCI BIOS and mechanism #1 read the same BAR
  grep -qE '^bios status 0 vendor [0-9a-f]{4} bar0 ([0-9a-f]{8}), port bar0 \1$' "$work/$1.txt" ||
    { echo "FAIL: $mode $1: the PCI BIOS and the configuration ports disagree"; fail=1; }
}

if [ "$mode" = qemu ]; then
  boot probe "$probe"
  has probe "pci 00:02 1b36:0010 class 010802"     # the NVMe controller on QEMU's bus
  same_bar probe
  # NVMe registers: version 1.4 at +8, read as a dword and as a word
  grep -qE '^mmio fe[0-9a-f]{6}: \+0 [0-9a-f]{8} \+8 00010400 word \+8 0400$' "$work/probe.txt" ||
    { echo "FAIL: qemu probe: the NVMe version register does not read 00010400"; fail=1; }
  ticks_ok probe 7 12
  has probe "[exit=00]"
  boot nvme "$probe" NVME                          # the program's own search records the BAR and its length
  grep -qE '^nvme search 0 found 1 bar0 (fe[0-9a-f]{6}) bar1 00000000 address \1 len 00004000$' "$work/nvme.txt" ||
    { echo "FAIL: qemu nvme: BAR 0 not recorded at its address with its length"; fail=1; }
  # a 2 GiB BAR does not fit below 4 GiB: SeaBIOS places the 64-bit BARs above
  # it, and the low half of the NVMe BAR would name conventional memory
  qemu_extra="-object memory-backend-ram,id=big,size=2G -device ivshmem-plain,memdev=big" boot high "$probe" NVME
  has high "lies above 4 GiB (0x1"
  grep -qE '^nvme search 0 found 1 bar0 [0-9a-f]{8} bar1 [0-9a-f]{8} address 00000000 len 00000000$' \
    "$work/high.txt" || { echo "FAIL: qemu high: a BAR above 4 GiB was given an address"; fail=1; }
else
  boot flat "$probe" WRITE
  has flat "pci 00:02 1234:1111 class 030000"      # the display adapter on Bochs' bus
  same_bar flat
  has flat "written 5a3c9612 beef 42"             # 32-, 16- and 8-bit accesses in the frame buffer
  ticks_ok flat 7 12
  has flat "[exit=00]"
  boot noflat "$probe" NOFLAT
  has noflat "exception 13 (#GP)"                  # the same access without the flat set-up
  has noflat "[exit=DD]"
  boot moved "$probe" BLOCKMOVE                    # a BIOS block move leaves 64 KiB limits
  has moved "exception 13 (#GP)"
  boot refreshed "$probe" BLOCKMOVE REFRESH        # given again after the call, as TAVIT.EXE does
  has refreshed "block move 0"
  has refreshed "[exit=00]"
fi
boot tavit "$exe" --file SPILIST.BIN "$list" -v -l
has tavit "Tavit Tool Version: "
has tavit "No Adapter Found."
has tavit "[exit=03]"
boot refused "$exe" --file SPILIST.BIN "$list" -l -addr
has refused "process_file_fun() has warning!!(2)"
has refused "[exit=02]"
boot nolist "$exe" -l
has nolist "The spilist.bin file can't open."
has nolist "[exit=02]"
[ $fail = 0 ] && echo "$mode: all checks passed"
exit $fail
