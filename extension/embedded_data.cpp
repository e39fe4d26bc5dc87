// The compiled Python layer, linked into the module as one read-only blob.
#ifndef KORVA_EMBED_PATH
#error "KORVA_EMBED_PATH must name the generated table"
#endif

__asm__(
    ".section .rodata\n"
    ".balign 16\n"
    ".global korva_embedded_start\n"
    ".hidden korva_embedded_start\n"
    "korva_embedded_start:\n"
    ".incbin \"" KORVA_EMBED_PATH
    "\"\n"
    ".global korva_embedded_end\n"
    ".hidden korva_embedded_end\n"
    "korva_embedded_end:\n"
    ".byte 0\n"
    ".previous\n");
