# SPDX-License-Identifier: MIT
# The project's ARM toolchain with a staging sysroot in front: the folder
# that dispmw was installed into for the target (DESTDIR).  Packages come
# from the sysroots only, as a cross build must take them.
#   DISPMW_SYSROOT (environment)  the staging sysroot
include(${CMAKE_CURRENT_LIST_DIR}/../../../cmake/arm-linux-gnueabihf.cmake)
if(NOT DEFINED ENV{DISPMW_SYSROOT})
    message(FATAL_ERROR "set DISPMW_SYSROOT to the staging sysroot")
endif()
list(PREPEND CMAKE_FIND_ROOT_PATH $ENV{DISPMW_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
