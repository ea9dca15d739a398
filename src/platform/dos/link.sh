#!/bin/sh
# Links TAVIT.EXE and checks the result.
# usage: link.sh LLD OBJCOPY NM SCRIPT OUTDIR NAME START.o OBJ...
set -eu
lld=$1 objcopy=$2 nm=$3 script=$4 out=$5 name=$6
shift 6
objs="$*"

# Every symbol any object needs must be defined by one of them: the run-time
# supplies the compiler's helpers (__udivdi3, __umoddi3, mem*), nothing else
# may be missing.  A new helper call shows up here by name.
"$nm" -u $objs 2>/dev/null | awk 'NF==2 {print $2} NF==1 && $1 !~ /:$/ {print $1}' | sort -u >"$out/needed.txt"
"$nm" --defined-only $objs 2>/dev/null | awk 'NF==3 {print $3}' | sort -u >"$out/defined.txt"
# the linker script defines these
printf '%s\n' __bss_start __bss_end __init_array_start __init_array_end >>"$out/defined.txt"
sort -u -o "$out/defined.txt" "$out/defined.txt"
missing=$(comm -23 "$out/needed.txt" "$out/defined.txt")
if [ -n "$missing" ]; then
  echo "$name link check: undefined symbols:" $missing >&2
  exit 1
fi

# every function and object in a section of its own: what no path from
# _start reaches is left out of the 64 KiB code segment
"$lld" -m elf_i386 -T "$script" --no-check-sections --gc-sections -o "$out/tavit.elf" $objs
"$objcopy" -O binary "$out/tavit.elf" "$out/$name"

sym() { "$nm" "$out/tavit.elf" | awk -v s="$1" '$3==s {print $1}'; }
code=$((0x$(sym __code_size)))
bss_end=$((0x$(sym __bss_end)))
data_seg=$((0x$(sym __data_seg)))
size=$(wc -c <"$out/$name")
echo "$name: $size bytes; code $code bytes ($((code * 100 / 65536))% of 64 KiB)," \
     "static data $bss_end bytes, stack $((65536 - bss_end)) bytes;" \
     "heap: the DOS memory above the data segment (paragraph $((data_seg + 4096)) of the program on)"
