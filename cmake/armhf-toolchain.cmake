# Cross build for the module's ARMv7 application processor, using Debian's
# armhf libraries through multiarch. Tests run under qemu-arm with / as the
# library root (-L /usr/arm-linux-gnueabihf crashes; the multiarch paths under / work).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_FIND_ROOT_PATH / /usr/arm-linux-gnueabihf)
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/arm-linux-gnueabihf/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm;-L;/)
set(IOT_TARGET_MODULE ON)
# 64-bit file offsets and directory cookies: without them readdir() fails with
# EOVERFLOW on file systems with 64-bit hashes (ext4, and any PC under qemu-arm).
add_compile_definitions(_FILE_OFFSET_BITS=64)
