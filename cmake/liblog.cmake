# SPDX-License-Identifier: MIT
# Android's liblog, as Debian ships it: headers under /usr/include/android,
# the library in an "android" folder beside the architecture's libraries,
# which is off the loader's default path (hence the rpath users add).
find_path(ANDROID_LOG_INCLUDE_DIR android/log.h
    PATHS /usr/include/android NO_CMAKE_FIND_ROOT_PATH REQUIRED)
find_library(ANDROID_LOG_LIBRARY NAMES log
    PATHS /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/android
    NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH REQUIRED)
get_filename_component(ANDROID_LOG_LIBRARY_DIR "${ANDROID_LOG_LIBRARY}" DIRECTORY)

add_library(android::log SHARED IMPORTED)
set_target_properties(android::log PROPERTIES
    IMPORTED_LOCATION "${ANDROID_LOG_LIBRARY}"
    INTERFACE_INCLUDE_DIRECTORIES "${ANDROID_LOG_INCLUDE_DIR}")
