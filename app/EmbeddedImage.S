/* The stand-in update container, linked read-only into the executable. */
    .section .rodata.orbit_bin_101, "a"
    .balign 16
    .global orbit_resource_bin_101
orbit_resource_bin_101:
    .incbin ORBIT_IMAGE_PATH
    .global orbit_resource_bin_101_end
orbit_resource_bin_101_end:
    .section .note.GNU-stack, "", @progbits
