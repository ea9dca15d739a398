; pcboot.asm: boots a DOS program (MZ .EXE) on a PC BIOS without DOS, for the
; tests on emulated PCs.  The BIOS, the PCI BIOS, the timer and the keyboard
; controller are the emulator's own; only INT 21h is ours, and small:
; console output to the debug port 0xE9, one read-only file held in memory,
; created files that swallow what is written, no keys, exit through the
; emulator's exit ports.
;
; Disk: LBA 0 this sector; LBA 1-4 stage 2; LBA 5 parameters (command tail at
; 0, file name at 128, file size at 144); LBA 6-197 the .EXE; LBA 198-261 the
; file.
bits 16
org 0x7C00

PSP_SEG    equ 0x0F00
LOAD_SEG   equ 0x1000
EXE_SEG    equ LOAD_SEG - 2         ; the 32-byte header lands just below
FILE_SEG   equ 0x8000
MEM_TOP    equ 0x8000               ; the program's memory ends at the file
PARAMS     equ 0x8600
DEBUGCON   equ 0xE9
DEBUG_EXIT equ 0xF4

boot:
    cli
    xor  ax, ax
    mov  ds, ax
    mov  es, ax
    mov  ss, ax
    mov  sp, 0x7C00
    sti
    cld
    mov  [drive], dl
    mov  word [dap_cnt], 5          ; stage 2 and the parameters
    mov  word [dap_off], 0x7E00
    mov  word [dap_seg], 0
    mov  dword [dap_lba], 1
    call read
    mov  word [dap_off], 0
    mov  word [dap_seg], EXE_SEG
    mov  dword [dap_lba], 6
    mov  cx, 6                      ; 6 x 32 sectors: the .EXE
    call chunks
    mov  word [dap_seg], FILE_SEG
    mov  cx, 2                      ; 2 x 32 sectors: the file
    call chunks
    jmp  0:stage2
chunks:
    mov  word [dap_cnt], 32
    push cx
    call read
    pop  cx
    add  word [dap_seg], 0x400
    add  dword [dap_lba], 32
    loop chunks
    ret
read:
    mov  si, dap
    mov  ah, 0x42
    mov  dl, [drive]
    int  0x13
    jc   .err
    ret
.err:
    mov  al, 'E'
    out  DEBUGCON, al
    mov  al, 0xFE
    jmp  do_exit
drive: db 0
align 4
dap:     db 16, 0
dap_cnt: dw 0
dap_off: dw 0
dap_seg: dw 0
dap_lba: dd 0, 0
times 510-($-$$) db 0
dw 0xAA55

; ---------------------------------------------------------------- stage 2, 0000:7E00
stage2:
    cli
    mov  word [0x21*4], int21
    mov  word [0x21*4+2], 0
    mov  word [0x0D*4], int0d       ; #GP: an offset beyond a segment's limit
    mov  word [0x0D*4+2], 0
    mov  word [0x06*4], int06       ; invalid opcode
    mov  word [0x06*4+2], 0
    sti
    ; the PSP: INT 20h, the top of memory, the command tail
    mov  ax, PSP_SEG
    mov  es, ax
    xor  di, di
    mov  cx, 128
    xor  al, al
    rep  stosb
    mov  word [es:0], 0x20CD
    mov  word [es:2], MEM_TOP
    mov  si, PARAMS
    mov  di, 0x80
    mov  cx, 128
    rep  movsb
    ; the .EXE header (at EXE_SEG:0)
    mov  ax, EXE_SEG
    mov  es, ax
    cmp  word [es:0], 0x5A4D
    jne  bad_exe
    cmp  word [es:8], 2
    jne  bad_exe
    mov  ax, [es:0x0E]
    add  ax, LOAD_SEG
    mov  [exe_ss], ax
    mov  ax, [es:0x10]
    mov  [exe_sp], ax
    mov  ax, [es:0x14]
    mov  [exe_ip], ax
    mov  ax, [es:0x16]
    add  ax, LOAD_SEG
    mov  [exe_cs], ax
    mov  ax, [PARAMS + 144]
    mov  [file_size], ax
    ; start it as DOS would: DS = ES = PSP, SS:SP and CS:IP from the header
    cli
    mov  ss, [exe_ss]
    mov  sp, [exe_sp]
    sti
    push word [exe_cs]
    push word [exe_ip]
    mov  ax, PSP_SEG
    mov  ds, ax
    mov  es, ax
    xor  eax, eax
    xor  ebx, ebx
    xor  ecx, ecx
    xor  edx, edx
    xor  esi, esi
    xor  edi, edi
    xor  ebp, ebp
    retf

bad_exe:
    mov  si, badmsg
    call cs_print
    mov  al, 0xFD
    jmp  do_exit

int06:
    mov  si, udmsg
    call cs_print
    mov  al, 0xDE
    jmp  do_exit
int0d:
    mov  si, gpmsg
    call cs_print
    mov  al, 0xDD
    jmp  do_exit

; prints the text at CS:SI (ASCIIZ)
cs_print:
    push ax
.l: mov  al, [cs:si]
    inc  si
    test al, al
    jz   .d
    out  DEBUGCON, al
    jmp  .l
.d: pop  ax
    ret

int21:
    cmp  ah, 0x02
    je   f02
    cmp  ah, 0x40
    je   f40
    cmp  ah, 0x3F
    je   f3f
    cmp  ah, 0x42
    je   f42
    cmp  ah, 0x3D
    je   f3d
    cmp  ah, 0x3C
    je   f3c
    cmp  ah, 0x3E
    je   ok
    cmp  ah, 0x0B
    je   f0b
    cmp  ah, 0x08
    je   f08
    cmp  ah, 0x30
    je   f30
    cmp  ah, 0x4C
    je   do_exit
    mov  ax, 1                      ; function not supported
fail:
    stc
    retf 2
ok:
    clc
    retf 2

f02:
    push ax
    mov  al, dl
    out  DEBUGCON, al
    pop  ax
    mov  al, dl
    jmp  ok
f08:                                ; no keyboard here: Enter
    mov  al, 0x0D
    jmp  ok
f0b:
    xor  al, al
    jmp  ok
f30:
    mov  ax, 0x0005
    jmp  ok
f3c:
    mov  ax, 6                      ; a created file: writes are swallowed
    jmp  ok
f3d:                                ; open: the one file, by name
    push si
    push di
    mov  si, dx
    mov  di, PARAMS + 128
.c: mov  al, [si]
    cmp  al, 'a'
    jb   .u
    cmp  al, 'z'
    ja   .u
    sub  al, 0x20
.u: cmp  al, [cs:di]
    jne  .no
    inc  si
    inc  di
    test al, al
    jnz  .c
    pop  di
    pop  si
    mov  word [cs:file_pos], 0
    mov  ax, 5
    jmp  ok
.no:
    pop  di
    pop  si
    mov  ax, 2                      ; file not found
    jmp  fail
f3f:
    cmp  bx, 5
    jne  bad_handle
    push cx
    push si
    push di
    push es
    mov  ax, [cs:file_size]
    sub  ax, [cs:file_pos]
    cmp  cx, ax
    jbe  .n
    mov  cx, ax
.n: push ds
    pop  es
    mov  di, dx
    mov  si, [cs:file_pos]
    add  [cs:file_pos], cx
    mov  ax, cx
    push ds
    push word FILE_SEG
    pop  ds
    rep  movsb
    pop  ds
    pop  es
    pop  di
    pop  si
    pop  cx
    jmp  ok
f40:
    cmp  bx, 6
    je   .swallow
    cmp  bx, 2
    ja   bad_handle
    push cx
    push si
    mov  si, dx
    jcxz .e
.l: lodsb
    out  DEBUGCON, al
    loop .l
.e: pop  si
    pop  cx
.swallow:
    mov  ax, cx
    jmp  ok
f42:                                ; AL = whence, CX:DX = offset; files here are below 64 KiB
    cmp  bx, 5
    jne  bad_handle
    cmp  al, 1
    je   .cur
    cmp  al, 2
    je   .end
    mov  ax, dx
    jmp  .set
.cur:
    mov  ax, [cs:file_pos]
    add  ax, dx
    jmp  .set
.end:
    mov  ax, [cs:file_size]
    add  ax, dx
.set:
    mov  [cs:file_pos], ax
    xor  dx, dx
    jmp  ok
bad_handle:
    mov  ax, 6
    jmp  fail

do_exit:
    mov  bl, al
    mov  si, exitmsg                ; "[exit=XX]" for the host
    call cs_print
    mov  al, bl
    shr  al, 4
    call hexdig
    mov  al, bl
    call hexdig
    mov  al, ']'
    out  DEBUGCON, al
    mov  al, 10
    out  DEBUGCON, al
    mov  al, bl
    out  DEBUG_EXIT, al             ; QEMU: exits with (AL << 1) | 1
    mov  dx, 0x8900                 ; Bochs: "Shutdown" on port 8900h
    mov  si, shut
.s: mov  al, [cs:si]
    inc  si
    test al, al
    jz   .h
    out  dx, al
    jmp  .s
.h: cli
    hlt
    jmp  .h
hexdig:
    and  al, 15
    add  al, '0'
    cmp  al, '9'
    jbe  .o
    add  al, 7
.o: out  DEBUGCON, al
    ret

exe_ss:    dw 0
exe_sp:    dw 0
exe_ip:    dw 0
exe_cs:    dw 0
file_size: dw 0
file_pos:  dw 0
shut:    db "Shutdown", 0
exitmsg: db "[exit=", 0
gpmsg:   db 13, 10, "[pcboot] exception 13 (#GP): an offset beyond a segment limit", 13, 10, 0
udmsg:   db 13, 10, "[pcboot] exception 6 (invalid opcode)", 13, 10, 0
badmsg:  db "[pcboot] not a small-model MZ program", 13, 10, 0
