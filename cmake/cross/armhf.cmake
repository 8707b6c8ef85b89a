# 32-bit ARM with hardware floating point, ARMv7 and later: Debian's armhf (Raspberry Pi 2 and later with a
# 32-bit system; not the ARMv6 of the first Raspberry Pi and the Zero, for which Debian's armhf is not built).
set(zarquel_deb_arch armhf)
set(zarquel_triplet arm-linux-gnueabihf)
set(zarquel_processor armv7l)
set(zarquel_qemu qemu-arm-static)
# GCC notes at each call that the passing of some argument types changed in GCC 7.1 on this architecture;
# everything here is built by one compiler, so the note says nothing.
set(CMAKE_CXX_FLAGS_INIT -Wno-psabi)
include(${CMAKE_CURRENT_LIST_DIR}/debian.cmake)
