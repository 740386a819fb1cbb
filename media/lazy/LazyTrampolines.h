/* Libraries bound at the first call into them (x86-64, System V; read by the assembler only). */
/* A list (FFmpegFunctions.S, LibVLCFunctions.S, ...) names each library it loads and every function the */
/* program calls in it. Each function becomes a trampoline of the same name that jumps through its own */
/* slot. */
/* A slot first holds the name's stub, which hands the name's record to kivo_lazy_resolve_common */
/* (LazyResolve.S): that loads the library on the first call (LazyLoader.cpp), fills the slot and jumps to */
/* the real function with the arguments untouched. Later calls go straight through the slot. */
/* Every name is hidden, so each binary binds its own; the rest is local to the list. */
/* Only functions can be listed: a variable of the library has no trampoline, so its use fails the link. */

/* KIVO_LAZY_LIBRARY(id, soname, purpose): a library, by the file name it was built against (a string; the */
/* build passes each library's as KIVO_SONAME_<name>), and what it is for, as the failure message says it. */
/* Laid out as KivoLazyLibrary in LazyLoader.cpp; the handle is filled when it is loaded. */
#define KIVO_LAZY_LIBRARY(id, soname, purpose) \
        .section .rodata.str1.1, "aMS", @progbits, 1; \
kivo_lazy_soname_##id: \
        .asciz soname; \
kivo_lazy_purpose_##id: \
        .asciz purpose; \
        .data; \
        .p2align 3; \
        .type kivo_lazy_library_##id, @object; \
kivo_lazy_library_##id: \
        .quad kivo_lazy_soname_##id; \
        .quad kivo_lazy_purpose_##id; \
        .quad 0; \
        .size kivo_lazy_library_##id, 24;

/* KIVO_LAZY_FUNCTION(id, name): the function `name` of the library `id`. Its record is laid out as */
/* KivoLazyRecord in LazyLoader.cpp. */
#define KIVO_LAZY_FUNCTION(id, name) \
        .text; \
        .p2align 4; \
        .globl name; \
        .hidden name; \
        .type name, @function; \
name: \
        endbr64; \
        jmp *kivo_lazy_slot_##name(%rip); \
        .size name, .-name; \
        .p2align 4; \
        .type kivo_lazy_stub_##name, @function; \
kivo_lazy_stub_##name: \
        endbr64; \
        leaq kivo_lazy_record_##name(%rip), %r11; \
        jmp kivo_lazy_resolve_common; \
        .size kivo_lazy_stub_##name, .-kivo_lazy_stub_##name; \
        .data; \
        .p2align 3; \
        .type kivo_lazy_slot_##name, @object; \
kivo_lazy_slot_##name: \
        .quad kivo_lazy_stub_##name; \
        .size kivo_lazy_slot_##name, 8; \
        .type kivo_lazy_record_##name, @object; \
kivo_lazy_record_##name: \
        .quad kivo_lazy_slot_##name; \
        .quad kivo_lazy_library_##id; \
        .quad kivo_lazy_name_##name; \
        .size kivo_lazy_record_##name, 24; \
        .section .rodata.str1.1, "aMS", @progbits, 1; \
kivo_lazy_name_##name: \
        .asciz #name;

/* Ends every list: its code needs no executable stack. */
#define KIVO_LAZY_END \
        .section .note.GNU-stack, "", @progbits
