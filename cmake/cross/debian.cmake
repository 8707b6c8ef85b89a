# Cross builds with Debian 12's cross compilers (g++-<triplet>) against a Debian 12 root of the target
# architecture that holds the libraries and their headers: CMAKE_SYSROOT names it. tools/cross-package makes
# that root with mmdebstrap and passes it; arm64.cmake and armhf.cmake say which architecture.
#
# The root, not the host, holds the target's -dev packages, so their versions need not match the host's
# packages of the same name, as multiarch packages installed beside the host's would have to.

if(NOT CMAKE_SYSROOT)
  message(FATAL_ERROR "a cross build for ${zarquel_deb_arch} needs -DCMAKE_SYSROOT=<root of that architecture> "
    "(tools/cross-package ${zarquel_deb_arch} makes one)")
endif()

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${zarquel_processor})
set(CMAKE_LIBRARY_ARCHITECTURE ${zarquel_triplet})
set(CMAKE_CXX_COMPILER ${zarquel_triplet}-g++)

# Libraries, headers and CMake packages only from the target's root; programs (python3, gzip) from the host.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config reads the target's .pc files and puts the root in front of the paths they give.
set(ENV{PKG_CONFIG_SYSROOT_DIR} "${CMAKE_SYSROOT}")
set(ENV{PKG_CONFIG_LIBDIR} "${CMAKE_SYSROOT}/usr/lib/${zarquel_triplet}/pkgconfig:${CMAKE_SYSROOT}/usr/share/pkgconfig")
unset(ENV{PKG_CONFIG_PATH})

# Test programs (and gtest's discovery of their tests) run under qemu's user-mode emulator, which takes the
# dynamic loader and the shared libraries from the same root. The root is named in the environment rather than
# by -L, so that a test program that starts itself again (a death test) finds it too, through binfmt_misc.
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/env QEMU_LD_PREFIX=${CMAKE_SYSROOT} /usr/bin/${zarquel_qemu})

# The Debian architecture of the package (cmake/Packaging.cmake).
set(ZARQUEL_DEB_ARCHITECTURE ${zarquel_deb_arch})
