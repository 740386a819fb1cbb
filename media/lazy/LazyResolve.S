/* The resolver every trampoline's stub enters (see LazyTrampolines.h; x86-64, System V). It keeps every */
/* register that may carry an argument, asks kivo_lazy_resolve() for the real function (loading its */
/* library on the first call), which also fills the trampoline's slot, and jumps there with the arguments */
/* untouched. */

        .text

/* Entered with the record's address in %r11 and the stack as the caller left it for the real function. */
        .p2align 4
        .globl kivo_lazy_resolve_common
        .hidden kivo_lazy_resolve_common
        .type kivo_lazy_resolve_common, @function
kivo_lazy_resolve_common:
        endbr64
        pushq %rdi
        pushq %rsi
        pushq %rdx
        pushq %rcx
        pushq %r8
        pushq %r9
        pushq %rax              /* the count of vector registers a variadic call passes */
        subq $128, %rsp         /* 8 x 16 bytes; with the 7 pushes the stack is aligned for the call */
        movdqu %xmm0, 0(%rsp)
        movdqu %xmm1, 16(%rsp)
        movdqu %xmm2, 32(%rsp)
        movdqu %xmm3, 48(%rsp)
        movdqu %xmm4, 64(%rsp)
        movdqu %xmm5, 80(%rsp)
        movdqu %xmm6, 96(%rsp)
        movdqu %xmm7, 112(%rsp)
        movq %r11, %rdi
        call kivo_lazy_resolve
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
        .size kivo_lazy_resolve_common, .-kivo_lazy_resolve_common

        .section .note.GNU-stack, "", @progbits
