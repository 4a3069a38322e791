# Cross build of the Windows executables on Debian with MinGW-w64:
#   cmake -S . -B build-windows -G Ninja \
#     -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DTAVIX_NATIVE_TOOLS=build
# Everything is linked statically (cmake/windows/windows.cmake), so the
# programs need no DLL beside them.
# TAVIX_NATIVE_TOOLS names a native build of this project: build steps that
# run one of our own tools (making the test signing key) use its native
# copy, since the Windows one cannot run here.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(TAVIX_MINGW_TRIPLE x86_64-w64-mingw32)
# The posix thread model: std::thread and std::mutex need it.
set(CMAKE_C_COMPILER ${TAVIX_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TAVIX_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${TAVIX_MINGW_TRIPLE}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${TAVIX_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(ENV{PKG_CONFIG_LIBDIR} /usr/${TAVIX_MINGW_TRIPLE}/lib/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# Boost is header-only for us. The cross compiler sees Debian's Boost
# headers through a folder that holds nothing but them, so no Linux system
# header can be picked up by accident.
if(NOT CMAKE_IN_TRY_COMPILE)
  set(tavix_boost_dir ${CMAKE_BINARY_DIR}/mingw-boost)
  if(NOT EXISTS ${tavix_boost_dir}/boost)
    file(MAKE_DIRECTORY ${tavix_boost_dir})
    file(CREATE_LINK /usr/include/boost ${tavix_boost_dir}/boost SYMBOLIC)
  endif()
  set(Boost_INCLUDE_DIR ${tavix_boost_dir} CACHE PATH "Boost headers for the cross build")
  set(Boost_NO_BOOST_CMAKE ON)
endif()

set(TAVIX_NATIVE_TOOLS "" CACHE PATH "A native build of this project, for its tools")
set(CMAKE_CROSSCOMPILING_EMULATOR
    sh ${CMAKE_CURRENT_LIST_DIR}/windows/run-native.sh "${TAVIX_NATIVE_TOOLS}")

