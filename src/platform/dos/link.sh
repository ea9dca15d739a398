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
# _start reaches is left out of the 64 KiB code segment; functions whose code
# is the same are kept once, unless their address is taken
dis=$(command -v llvm-dis-14 || command -v llvm-dis || true)
temps=
if [ -n "$dis" ]; then
  temps=--save-temps
  rm -f "$out"/tavit.elf.*.bc
fi
"$lld" -m elf_i386 -T "$script" --no-check-sections --gc-sections --icf=safe $temps -o "$out/tavit.elf" $objs

# clang's 16-bit code generation can encode an access to a constant address
# of 64 KiB or more with a 16-bit offset (the upper bits silently dropped);
# such an address has to reach the code through a run-time value (an empty
# asm).  The whole program's final IR must hold no other.
if [ -n "$dis" ]; then
  bc="$out/tavit.elf.0.5.precodegen.bc"
  if "$dis" "$bc" -o "$out/precodegen.ll" 2>/dev/null; then
    high=$(grep -v 'asm ""' "$out/precodegen.ll" |
           grep -oE 'inttoptr \(i32 [0-9]+' | awk '$3 + 0 >= 65536' | sort -u)
    if [ -n "$high" ]; then
      echo "$name link check: constant addresses of 64 KiB or more (see $out/precodegen.ll):" $high >&2
      exit 1
    fi
  else
    echo "$name link check: $dis cannot read $bc; the constant-address check is skipped" >&2
  fi
  rm -f "$out"/tavit.elf.*.bc "$out"/tavit.elf.lto.o "$out"/tavit.elf.resolution.txt
fi
"$objcopy" -O binary "$out/tavit.elf" "$out/$name"

sym() { "$nm" "$out/tavit.elf" | awk -v s="$1" '$3==s {print $1}'; }
code=$((0x$(sym __code_size)))
bss_end=$((0x$(sym __bss_end)))
data_seg=$((0x$(sym __data_seg)))
size=$(wc -c <"$out/$name")
echo "$name: $size bytes; code $code bytes ($((code * 100 / 65536))% of 64 KiB)," \
     "static data $bss_end bytes, stack $((65536 - bss_end)) bytes;" \
     "heap: the DOS memory above the data segment (paragraph $((data_seg + 4096)) of the program on)"
