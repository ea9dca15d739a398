; TAVIT.EXE start-up: the MZ header of the linker script sets CS to the code
; segment and SS:SP to the top of the data segment.  DS and ES are made equal
; to SS (pointers to locals go through DS), .bss is cleared, the command tail
; and the top of our memory block are copied out of the PSP, then the C++
; side runs.  The compiler's code uses 32-bit near calls and returns; the
; values of the two code segments are stored for the calls from one to the
; other (link.sh).
; Ctrl-C and Ctrl-Break reach the program as DOS's INT 23h: ours only notes
; the break in dos_ctrl_c and returns, so that DOS goes on with the program
; (which stops at its next safe point) instead of ending it mid-command.
; DOS puts the former vector back from the PSP when the program ends.
bits 16
section .startup progbits alloc exec
global _start
global dos_exit
global dos_ctrl_c
extern dos_start, __bss_start, __bss_end
extern g_psp_seg, g_mem_top_seg, g_cmd_tail
extern __textb_para
global g_seg_a, g_seg_b

_start:
    mov  dx, es                 ; DS = ES = PSP on entry
    mov  ax, ss
    mov  es, ax
    cld
    mov  di, __bss_start        ; clear .bss (ES = data segment)
    mov  cx, __bss_end
    sub  cx, di
    xor  al, al
    rep  stosb
    mov  si, 0x80               ; command tail: length byte and up to 127 bytes
    mov  di, g_cmd_tail
    mov  cx, 128
    rep  movsb                  ; DS:SI (PSP) -> ES:DI (data)
    mov  bx, [2]                ; first segment beyond our memory block
    mov  ax, ss
    mov  ds, ax
    mov  [g_psp_seg], dx
    mov  [g_mem_top_seg], bx
    mov  ax, cs                 ; the two code segments, for the calls across
    mov  [g_seg_a], ax
    add  ax, __textb_para
    mov  [g_seg_b], ax
    push ds
    push cs
    pop  ds
    mov  dx, on_ctrl_c
    mov  ax, 0x2523             ; the INT 23h vector: CS:on_ctrl_c
    int  0x21
    pop  ds
    movzx esp, sp
    xor  ebp, ebp
    call dword dos_start        ; returns the exit status in AL
dos_exit:
    mov  ah, 0x4C
    int  0x21
    jmp  dos_exit
on_ctrl_c:
    mov  byte [cs:dos_ctrl_c], 1
    iret
dos_ctrl_c: db 0

section .bss nobits alloc noexec write align=2
g_seg_a: resw 1
g_seg_b: resw 1
