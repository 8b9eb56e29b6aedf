# The release on Linux runs on the oldest glibc it supports, the way
# manylinux wheels do: the compiler and the static libraries are the build
# machine's, but the link sees only the older system's C library (its crt
# files, libc.so, libm.so, libpthread.so, libdl.so and libc_nonshared.a), so
# the linker itself refuses a symbol newer than that glibc offers.
#
# Two pieces of the newer toolchain reach past that floor, and each has a
# standard remedy:
# - libgcc_eh's unwinder finds the exception tables with _dl_find_object
#   (glibc 2.35): the older system's own libgcc and libgcc_eh are linked
#   instead, which find them with dl_iterate_phdr.
# - libstdc++ reads __libc_single_threaded (glibc 2.32) to skip atomic
#   reference counts: the sidecar defines it as 0, never single-threaded,
#   which is always correct; and its std::random_device (which Beast seeds
#   its WebSocket masks with) calls arc4random (glibc 2.36), which the
#   sidecar defines on getentropy (src/process/glibc_floor_linux.cpp).
# Before glibc 2.34 the threads live in libpthread.so.0 (-pthread), a part of
# glibc installed with it everywhere (an empty stand-in from 2.34 on).
# Relative relocations cannot be packed (DT_RELR needs glibc 2.36), and
# unpacked, those of a position-independent executable take 650 KB (27,000
# records, mostly OpenSSL's and protobuf's tables of pointers): the release
# would pass its 8 MB. It is linked at a fixed address instead (-no-pie):
# its libraries, stack and heap keep their random addresses, its own code
# and data do not.
function(sidecar_link_against_old_glibc root)
  if(NOT EXISTS "${root}/usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/libc_nonshared.a")
    message(FATAL_ERROR "SIDECAR_GLIBC_ROOT: no C library for ${CMAKE_LIBRARY_ARCHITECTURE} in ${root}")
  endif()
  file(GLOB libgcc_eh "${root}/usr/lib/gcc/${CMAKE_LIBRARY_ARCHITECTURE}/*/libgcc_eh.a")
  list(LENGTH libgcc_eh found)
  if(NOT found EQUAL 1)
    message(FATAL_ERROR "SIDECAR_GLIBC_ROOT: want one libgcc_eh.a in ${root}, found: ${libgcc_eh}")
  endif()
  cmake_path(GET libgcc_eh PARENT_PATH libgcc_dir)
  set(lib "${root}/usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}")
  # --sysroot alone is not enough: a native g++ searches its own
  # ../../../<triple> (the build machine's libraries) first, so the crt
  # files (-B) and the libraries (-L) of the root are named before it.
  add_compile_options(-fno-pie)
  add_link_options(-no-pie "--sysroot=${root}" "-B${lib}/" "-L${lib}" "-L${root}/lib/${CMAKE_LIBRARY_ARCHITECTURE}"
                   "-L${libgcc_dir}" -pthread)
endfunction()
