/* The FFmpeg functions as the program sees them (x86-64, System V). Each name jumps through its own slot. */
/* A slot first holds the name's stub, which hands the name's record to the common resolver: it keeps every */
/* register that may carry an argument, asks kivo_ffmpeg_resolve() for the real function (loading its */
/* library on the first call), which also fills the slot, and jumps there with the arguments untouched. */
/* Later calls go straight through the slot. Every symbol here is hidden: each binary has its own. */
#include "FFmpegFunctions.h"

        .text

/* Entered with the record's address in %r11 and the stack as the caller left it for the real function. */
        .p2align 4
        .type kivo_ffmpeg_resolve_common, @function
kivo_ffmpeg_resolve_common:
        endbr64
        pushq %rdi
        pushq %rsi
        pushq %rdx
        pushq %rcx
        pushq %r8
        pushq %r9
        pushq %rax              /* the count of vector registers a variadic call passes */
        subq $128, %rsp         /* 8 x 16 bytes; with the 7 pushes the stack is 16-byte aligned for the call */
        movdqu %xmm0, 0(%rsp)
        movdqu %xmm1, 16(%rsp)
        movdqu %xmm2, 32(%rsp)
        movdqu %xmm3, 48(%rsp)
        movdqu %xmm4, 64(%rsp)
        movdqu %xmm5, 80(%rsp)
        movdqu %xmm6, 96(%rsp)
        movdqu %xmm7, 112(%rsp)
        movq %r11, %rdi
        call kivo_ffmpeg_resolve
        movq %rax, %r11
        movdqu 0(%rsp), %xmm0
        movdqu 16(%rsp), %xmm1
        movdqu 32(%rsp), %xmm2
        movdqu 48(%rsp), %xmm3
        movdqu 64(%rsp), %xmm4
        movdqu 80(%rsp), %xmm5
        movdqu 96(%rsp), %xmm6
        movdqu 112(%rsp), %xmm7
        addq $128, %rsp
        popq %rax
        popq %r9
        popq %r8
        popq %rcx
        popq %rdx
        popq %rsi
        popq %rdi
        jmp *%r11
        .size kivo_ffmpeg_resolve_common, .-kivo_ffmpeg_resolve_common

#define KIVO_TRAMPOLINE(lib, name) \
        .text; \
        .p2align 4; \
        .globl name; \
        .hidden name; \
        .type name, @function; \
name: \
        endbr64; \
        jmp *kivo_ffmpeg_slot_##name(%rip); \
        .size name, .-name; \
        .p2align 4; \
        .type kivo_ffmpeg_stub_##name, @function; \
kivo_ffmpeg_stub_##name: \
        endbr64; \
        leaq kivo_ffmpeg_record_##name(%rip), %r11; \
        jmp kivo_ffmpeg_resolve_common; \
        .size kivo_ffmpeg_stub_##name, .-kivo_ffmpeg_stub_##name; \
        .data; \
        .p2align 3; \
        .type kivo_ffmpeg_slot_##name, @object; \
kivo_ffmpeg_slot_##name: \
        .quad kivo_ffmpeg_stub_##name; \
        .size kivo_ffmpeg_slot_##name, 8; \
        .type kivo_ffmpeg_record_##name, @object; \
kivo_ffmpeg_record_##name: \
        .quad kivo_ffmpeg_slot_##name; \
        .quad KIVO_FFMPEG_##lib; \
        .quad kivo_ffmpeg_name_##name; \
        .size kivo_ffmpeg_record_##name, 24; \
        .section .rodata.str1.1, "aMS", @progbits, 1; \
kivo_ffmpeg_name_##name: \
        .asciz #name;

KIVO_FFMPEG_FUNCTIONS(KIVO_TRAMPOLINE)

        .section .note.GNU-stack, "", @progbits
