#!/bin/sh
# Links TAVIT.EXE and checks the result.
# usage: link.sh LLD OBJCOPY NM NASM OBJDUMP SCRIPT OUTDIR NAME START.o OBJ...
# Objects named segb_*.o are native code for the second code segment; the
# others (LLVM bitcode) are optimised together into the first.
set -eu
export LC_ALL=C  # sort and comm agree on the order
lld=$1 objcopy=$2 nm=$3 nasm=$4 objdump=$5 script=$6 out=$7 name=$8
shift 8
objs="$*"

# Every symbol any object needs must be defined by one of them: the run-time
# supplies the compiler's helpers (__udivdi3, __umoddi3, mem*), nothing else
# may be missing.  A new helper call shows up here by name.
"$nm" -u $objs 2>/dev/null | awk 'NF==2 {print $2} NF==1 && $1 !~ /:$/ {print $1}' | sort -u >"$out/needed.txt"
"$nm" --defined-only $objs 2>/dev/null | awk 'NF==3 {print $3}' | sort -u >"$out/defined.txt"
# the linker script defines these
printf '%s\n' __bss_start __bss_end __init_array_start __init_array_end __textb_para >>"$out/defined.txt"
sort -u -o "$out/defined.txt" "$out/defined.txt"
missing=$(comm -23 "$out/needed.txt" "$out/defined.txt")
if [ -n "$missing" ]; then
  echo "$name link check: undefined symbols:" $missing >&2
  exit 1
fi

# every function and object in a section of its own: what no path from
# _start reaches is left out of the code segments; functions whose code
# is the same are kept once, unless their address is taken
dis=$(command -v llvm-dis-14 || command -v llvm-dis || true)
temps=
if [ -n "$dis" ]; then
  temps=--save-temps
  rm -f "$out"/tavit.elf.*.bc
fi

# The second code segment (B).  Its objects keep their own copies of what
# they define: every function they define is renamed __bseg_NAME, and a call
# from the first segment (A) to NAME reaches a thunk of that name in A.  Every
# call they make to a function of A goes to a thunk __b2a_NAME in B.  A thunk
# keeps the caller's stack exactly as a direct call leaves it (arguments,
# variadic ones too, results in EAX:EDX, `ret N` of the callee), so any
# function can be called across; it moves the caller's 32-bit return offset
# to a small stack in the data segment for the time of the call and far-jumps
# to the other segment, whose values the start-up stores (g_seg_a, g_seg_b).
# A function pointer cannot cross: the checks after the link refuse an
# indirect call in B and any address of code taken in B.
aobjs= bobjs=
for o in $objs; do
  case ${o##*/} in
    segb_*) bobjs="$bobjs $o" ;;
    *) aobjs="$aobjs $o" ;;
  esac
done
linkobjs=$aobjs
if [ -n "$bobjs" ]; then
  mkdir -p "$out/segb"
  "$nm" --defined-only $bobjs | awk 'NF==3 && $2 ~ /^[TW]$/ {print $3}' | sort -u >"$out/segb/defined.txt"
  # calls (PC-relative references) from B to functions B does not define
  "$nm" -u $bobjs | awk 'NF==2 {print $2} NF==1 && $1 !~ /:$/ {print $1}' | sort -u |
    comm -23 - "$out/segb/defined.txt" >"$out/segb/undefined.txt"
  for o in $bobjs; do "$objdump" -r "$o"; done |
    awk '$2 ~ /^R_386_PC(16|32)$/ {print $3}' | sed 's/[-+]0x[0-9a-f]*$//' | sort -u |
    comm -12 - "$out/segb/undefined.txt" >"$out/segb/b2a.txt"
  # functions of B that A calls
  "$nm" -u $aobjs 2>/dev/null | awk 'NF==2 {print $2} NF==1 && $1 !~ /:$/ {print $1}' | sort -u |
    comm -12 - "$out/segb/defined.txt" >"$out/segb/a2b.txt"
  { awk '{print $1, "__bseg_" $1}' "$out/segb/defined.txt"
    awk '{print $1, "__b2a_" $1}' "$out/segb/b2a.txt"; } >"$out/segb/rename.txt"
  for o in $bobjs; do
    "$objcopy" --redefine-syms="$out/segb/rename.txt" "$o" "$out/segb/${o##*/}"
    linkobjs="$linkobjs $out/segb/${o##*/}"
  done
  {
    cat <<'ASM'
bits 16
extern g_seg_a, g_seg_b
section .bss nobits alloc noexec write align=4
xs_stack: resd 32                   ; return offsets of the calls across, nested
xs_top:   resw 1                    ; bytes in use
xs_bx:    resw 1
xs_entry: resw 1
; cross P Q: the code of P that leaves for Q and takes the return back
%macro cross 2
section .x%1 progbits alloc exec
global %1_go_%2, %1_enter, %1_back, %1_ret
%1_go_%2:                           ; [sp] = target offset in Q, then the caller's return
    mov  [xs_bx], bx
    mov  bx, [xs_top]
    pop  word [xs_entry]
    pop  dword [bx + xs_stack]
    add  bx, 4
    mov  [xs_top], bx
    mov  bx, [xs_bx]
    push word [g_seg_%2]
    push word %2_enter
    retf
%1_enter:                           ; arrived from Q: call the target, back to Q
    push dword %1_back
    jmp  word [xs_entry]
%1_back:
    push word [g_seg_%2]
    push word %2_ret
    retf
%1_ret:                             ; the call from P into Q has returned
    mov  [xs_bx], bx
    mov  bx, [xs_top]
    sub  bx, 4
    mov  [xs_top], bx
    push dword [bx + xs_stack]
    mov  bx, [xs_bx]
    o32 ret
%endmacro
cross a, b
cross b, a
ASM
    while read -r f; do
      printf 'section .xa.%s progbits alloc exec
global %s
extern __bseg_%s
%s:
    push word __bseg_%s
    jmp  near a_go_b
' \
        "$f" "$f" "$f" "$f" "$f"
    done <"$out/segb/a2b.txt"
    while read -r f; do
      printf 'section .xb.%s progbits alloc exec
global __b2a_%s
extern %s
__b2a_%s:
    push word %s
    jmp  near b_go_a
' \
        "$f" "$f" "$f" "$f" "$f"
    done <"$out/segb/b2a.txt"
  } >"$out/segb/cross.asm"
  "$nasm" -f elf32 "$out/segb/cross.asm" -o "$out/segb/cross.o"
  linkobjs="$linkobjs $out/segb/cross.o"
fi
"$lld" -m elf_i386 -T "$script" --no-check-sections --gc-sections --icf=safe $temps -o "$out/tavit.elf" $linkobjs

if [ -n "$bobjs" ]; then
  # B may not call through a pointer (it could only be A's code or a
  # thunk's) and may not take the address of any code (B's own, which A
  # would call in its own segment, or a thunk's).
  bfiles=$(for o in $bobjs; do printf '%s ' "$out/segb/${o##*/}"; done)
  indirect=$("$objdump" -d -m i8086 $bfiles | grep -E '	(call|jmp)[a-z]* +\*' || true)
  if [ -n "$indirect" ]; then
    echo "$name link check: indirect calls or jumps in the second code segment:" >&2
    echo "$indirect" >&2
    exit 1
  fi
  "$nm" "$out/tavit.elf" | awk 'NF==3 && $2 ~ /^[TtWw]$/ {print $3}' | sort -u >"$out/segb/code.txt"
  taken=$(for o in $bfiles; do "$objdump" -r "$o"; done |
          awk '$2 ~ /^R_386_(16|32)$/ {print $3}' | sed 's/[-+]0x[0-9a-f]*$//' | sort -u |
          awk 'NR==FNR {code[$1]=1; next} $1 ~ /^\.text/ || ($1 in code)' "$out/segb/code.txt" -)
  if [ -n "$taken" ]; then
    echo "$name link check: the second code segment takes the address of code:" $taken >&2
    exit 1
  fi
fi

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
codeb=$((0x$(sym __codeb_size)))
bss_end=$((0x$(sym __bss_end)))
data_seg=$((0x$(sym __data_seg)))
size=$(wc -c <"$out/$name")
for seg in "first:$code" "second:$codeb"; do
  if [ "${seg#*:}" -gt 65536 ]; then
    echo "$name: the ${seg%%:*} code segment holds ${seg#*:} bytes, over 64 KiB" >&2
    exit 1
  fi
done
echo "$name: $size bytes; code $code + $codeb bytes ($((code * 100 / 65536))% + $((codeb * 100 / 65536))% of 64 KiB)," \
     "static data $bss_end bytes, stack $((65536 - bss_end)) bytes;" \
     "heap: the DOS memory above the data segment (paragraph $((data_seg + 4096)) of the program on)"
