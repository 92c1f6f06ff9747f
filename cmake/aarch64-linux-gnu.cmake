# Cross build for 64-bit ARM with Debian's cross compiler and the arm64 libraries of multiarch.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(KORVEL_TARGET_TRIPLET aarch64-linux-gnu)

set(CMAKE_C_COMPILER ${KORVEL_TARGET_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${KORVEL_TARGET_TRIPLET}-g++)

# Libraries and CMake packages (GTest) are searched in the arm64 multiarch directories;
# programs (python3, the code generators) are the build machine's.
set(CMAKE_LIBRARY_ARCHITECTURE ${KORVEL_TARGET_TRIPLET})

# pkg-config reads the arm64 .pc files and the architecture-independent ones, never the host's.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${KORVEL_TARGET_TRIPLET}/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

# Test programs run under user-mode emulation. The arm64 C library of multiarch (libc6:arm64,
# which the arm64 libraries need) comes with its own loader at /lib/ld-linux-aarch64.so.1, so no
# -L is given: the cross compiler's copy in /usr/aarch64-linux-gnu is of another release, and its
# loader with multiarch's libc.so.6 leaves every forked child spinning.
find_program(KORVEL_QEMU_AARCH64 qemu-aarch64-static)
if(KORVEL_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${KORVEL_QEMU_AARCH64})
endif()
