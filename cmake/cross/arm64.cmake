# 64-bit ARM (Raspberry Pi 3 and later with a 64-bit system, most ARM boards): Debian's arm64.
set(zarquel_deb_arch arm64)
set(zarquel_triplet aarch64-linux-gnu)
set(zarquel_processor aarch64)
set(zarquel_qemu qemu-aarch64-static)
include(${CMAKE_CURRENT_LIST_DIR}/debian.cmake)
