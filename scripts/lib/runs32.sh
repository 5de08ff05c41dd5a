# Whether this machine starts 32-bit x86 programs; sourced. Some kernels are built with 32-bit
# support but run without it: any i386 program then fails with "Exec format error", Wine's
# 32-bit loader too. Only trying tells.
#
# ORBIT_32BIT_PROBE names a program to try instead of ours; it counts as started when it exits
# with 42, as ours does (a loader that fails, say, shows the way a machine without 32-bit
# support goes).

# The smallest 32-bit Linux program: an ELF header, one loadable segment, and
# `mov eax, 1; mov ebx, 42; int 0x80` (exit with 42). It needs no library, so nothing has to be
# installed before the question can be asked.
write_probe32() { # FILE
  {
    # ELF header: 32-bit, little-endian, executable, i386, entry 0x08048054, program header at 52
    printf '\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00'
    printf '\x02\x00\x03\x00\x01\x00\x00\x00\x54\x80\x04\x08\x34\x00\x00\x00'
    printf '\x00\x00\x00\x00\x00\x00\x00\x00\x34\x00\x20\x00\x01\x00\x00\x00\x00\x00\x00\x00'
    # Program header: the whole 96-byte file loaded at 0x08048000, readable and executable
    printf '\x01\x00\x00\x00\x00\x00\x00\x00\x00\x80\x04\x08\x00\x80\x04\x08'
    printf '\x60\x00\x00\x00\x60\x00\x00\x00\x05\x00\x00\x00\x00\x10\x00\x00'
    # Code
    printf '\xb8\x01\x00\x00\x00\xbb\x2a\x00\x00\x00\xcd\x80'
  } >"$1"
  chmod +x "$1"
}

# True when a 32-bit program starts here. Sets probe32_said to what the try printed when it failed.
runs_32bit_programs() {
  local program=${ORBIT_32BIT_PROBE:-} dir status=0
  dir=$(mktemp -d)
  if [[ -z $program ]]; then
    program=$dir/probe32
    write_probe32 "$program"
  fi
  probe32_said=$("$program" 2>&1) || status=$?
  rm -rf "$dir"
  # The shell's words without its own place and the program's: "cannot execute ...".
  probe32_said=$(sed -E 's/^[^:]*: line [0-9]+: //; s/^[^ ]*: //' <<<"$probe32_said")
  probe32_said=${probe32_said:-exit status $status}
  ((status == 42))
}

# The Windows builds this machine makes, the one whose tests run first: the 32-bit build where
# 32-bit programs start, else the 64-bit build to run and the 32-bit one to cross-build.
windows_archs() {
  if runs_32bit_programs; then echo i686; else echo x86_64 i686; fi
}
