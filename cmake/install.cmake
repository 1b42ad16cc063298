# SPDX-License-Identifier: MIT
# What `cmake --install` puts where, in four components:
#   runtime  libdispmw.so.1 (package libdispmw1)
#   dev      the headers, the .so link, dispmw.pc, the CMake package, libdispmw(3),
#            the API reference (libdispmw-dev)
#   tools    dispctl, dispmw-compliance and the tracer (dispmw-tools)
#   sim      the simulator and the host stand-ins, libdrvipc.so.1 among them (dispmw-sim)
# Tools and simulator are installed only when this tree builds them.  Included
# at the end of the top-level CMakeLists.txt, so that every target is known.

# A cross build into /usr gets Debian's multiarch folder, as a native one
# does; GNUInstallDirs picks lib/<triplet> only when not crossing.
if(NOT DEFINED CMAKE_INSTALL_LIBDIR AND CMAKE_CROSSCOMPILING AND CMAKE_LIBRARY_ARCHITECTURE
   AND CMAKE_INSTALL_PREFIX MATCHES "^/usr/?$" AND EXISTS /etc/debian_version)
    set(CMAKE_INSTALL_LIBDIR lib/${CMAKE_LIBRARY_ARCHITECTURE} CACHE PATH "Object code libraries (LIBDIR)")
endif()
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# Preloads (the tracer, the simulator's chunk memory) are loaded by path,
# never by the loader's search: a private folder keeps them off it.
set(DISPMW_INSTALL_PRELOADDIR ${CMAKE_INSTALL_LIBDIR}/dispmw)

# --- Runpath -----------------------------------------------------------------
# Installed files keep no runpath into the build tree.  They get one entry
# for each folder off the loader's path that holds a library they need
# themselves, so that an install into any prefix runs as it is:
#  - this tree's own libraries (libdispmw, the IPC stand-in), when the
#    library folder is off the loader's path (any prefix but Debian's /usr):
#    `P/bin/dispctl` finds `P/lib/libdispmw.so.1` from $ORIGIN, and the
#    library finds the stand-in beside it;
#  - liblog's folder, which Debian keeps off the loader's path
#    (/usr/lib/<triplet>/android).
# Within the install prefix a folder is given from $ORIGIN, so it moves with
# the tree and lintian accepts it (Debian's absolute form needs an
# override); outside the prefix (liblog for /usr/local) it stays absolute.
# The platform's IPC library is found as the platform's loader does.
set(_dispmw_loader_dirs /lib /usr/lib /lib64 /usr/lib64)
if(CMAKE_LIBRARY_ARCHITECTURE)
    list(APPEND _dispmw_loader_dirs /lib/${CMAKE_LIBRARY_ARCHITECTURE} /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE})
endif()

# What <target> links itself or through static and object libraries: <out>
# is TRUE when liblog is among it, <own_out> the shared libraries of this
# tree.
function(_dispmw_links target out own_out)
    set(pending ${target})
    set(seen "")
    set(found FALSE)
    set(own "")
    while(pending)
        list(POP_FRONT pending current)
        if(current IN_LIST seen)
            continue()
        endif()
        list(APPEND seen ${current})
        get_target_property(type ${current} TYPE)
        if(NOT current STREQUAL target AND type MATCHES "^(SHARED|MODULE)_LIBRARY$")
            list(APPEND own ${current})
            continue()  # a shared library brings its own runpath
        endif()
        set(libs "")
        foreach(property LINK_LIBRARIES INTERFACE_LINK_LIBRARIES)
            get_target_property(value ${current} ${property})
            if(value)
                list(APPEND libs ${value})
            endif()
        endforeach()
        foreach(lib IN LISTS libs)
            string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" lib "${lib}")
            if(lib STREQUAL "android::log" OR lib STREQUAL "${ANDROID_LOG_LIBRARY}")
                set(found TRUE)
            elseif(TARGET "${lib}")
                get_target_property(aliased "${lib}" ALIASED_TARGET)
                if(aliased)
                    set(lib ${aliased})
                endif()
                get_target_property(imported "${lib}" IMPORTED)
                if(NOT imported)
                    list(APPEND pending ${lib})
                endif()
            endif()
        endforeach()
    endwhile()
    set(${out} ${found} PARENT_SCOPE)
    set(${own_out} ${own} PARENT_SCOPE)
endfunction()

# The runpath entry, seen from <destination>, of the folder <dir>: from
# $ORIGIN inside the install prefix, absolute outside.
function(_dispmw_runpath_entry destination dir out)
    cmake_path(ABSOLUTE_PATH destination BASE_DIRECTORY "${CMAKE_INSTALL_PREFIX}" NORMALIZE OUTPUT_VARIABLE dest)
    cmake_path(IS_PREFIX CMAKE_INSTALL_PREFIX "${dir}" NORMALIZE inside)
    if(inside AND NOT CMAKE_INSTALL_PREFIX STREQUAL "/")
        file(RELATIVE_PATH relative "${dest}" "${dir}")
        if(relative STREQUAL "")
            set(${out} "$ORIGIN" PARENT_SCOPE)
        else()
            set(${out} "$ORIGIN/${relative}" PARENT_SCOPE)
        endif()
    else()
        set(${out} "${dir}" PARENT_SCOPE)
    endif()
endfunction()

# Sets the install runpath of <target>, installed into <destination>.
function(_dispmw_install_runpath target destination)
    _dispmw_links(${target} needs_liblog own_libraries)
    set(runpath "")
    cmake_path(ABSOLUTE_PATH CMAKE_INSTALL_LIBDIR BASE_DIRECTORY "${CMAKE_INSTALL_PREFIX}" NORMALIZE
        OUTPUT_VARIABLE libdir)
    string(REGEX REPLACE "(.)/$" "\\1" libdir "${libdir}")
    if(own_libraries AND NOT libdir IN_LIST _dispmw_loader_dirs)
        _dispmw_runpath_entry(${destination} "${libdir}" entry)
        list(APPEND runpath "${entry}")
    endif()
    if(needs_liblog AND ANDROID_LOG_LIBRARY_DIR AND NOT ANDROID_LOG_LIBRARY_DIR IN_LIST _dispmw_loader_dirs)
        _dispmw_runpath_entry(${destination} "${ANDROID_LOG_LIBRARY_DIR}" entry)
        list(APPEND runpath "${entry}")
    endif()
    set_property(TARGET ${target} PROPERTY INSTALL_RPATH "${runpath}")
endfunction()

# --- The library and its headers ----------------------------------------------
_dispmw_install_runpath(dispmw ${CMAKE_INSTALL_LIBDIR})
install(TARGETS dispmw
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT dev)
if(DEFINED DISPMW_VERSION_HEADER)
    set(_dispmw_version_header ${DISPMW_VERSION_HEADER})
elseif(EXISTS ${PROJECT_BINARY_DIR}/include/dispmw_version.h)
    set(_dispmw_version_header ${PROJECT_BINARY_DIR}/include/dispmw_version.h)
else()
    set(_dispmw_version_header "")
endif()
install(FILES ${PROJECT_SOURCE_DIR}/include/dispmw.h ${_dispmw_version_header}
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev)

# --- Tools and simulator, as far as this tree builds them ----------------------
# _dispmw_install_binary(<target> <destination> <component>)
function(_dispmw_install_binary target destination component)
    if(NOT TARGET ${target})
        return()
    endif()
    _dispmw_install_runpath(${target} ${destination})
    install(TARGETS ${target}
        RUNTIME DESTINATION ${destination} COMPONENT ${component}
        LIBRARY DESTINATION ${destination} COMPONENT ${component} NAMELINK_SKIP)
endfunction()

_dispmw_install_binary(dispctl ${CMAKE_INSTALL_BINDIR} tools)
_dispmw_install_binary(dispmw-compliance ${CMAKE_INSTALL_BINDIR} tools)
_dispmw_install_binary(dispmw-trace ${DISPMW_INSTALL_PRELOADDIR} tools)
# The command in front of the tracer: it finds the preload from its own place.
if(TARGET dispmw-trace)
    install(PROGRAMS ${PROJECT_BINARY_DIR}/tools/trace/dispmw-trace DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
endif()
_dispmw_install_binary(dispsim ${CMAKE_INSTALL_BINDIR} sim)
# A per-user development daemon: on the PATH, not an administrator's.
_dispmw_install_binary(dispsimd ${CMAKE_INSTALL_BINDIR} sim)
_dispmw_install_binary(dispsim-chunkmem ${DISPMW_INSTALL_PRELOADDIR} sim)
# The stand-in IPC library: only its runtime files, nothing builds against it.
_dispmw_install_binary(drvipc ${CMAKE_INSTALL_LIBDIR} sim)

# Bash completion, where bash-completion looks for it by the command's name.
# _dispmw_install_completion(<script> <command> <component>)
function(_dispmw_install_completion script command component)
    if(TARGET ${command})
        install(FILES ${PROJECT_SOURCE_DIR}/${script} RENAME ${command}
            DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions COMPONENT ${component})
    endif()
endfunction()
_dispmw_install_completion(tools/dispctl/dispctl.bash-completion dispctl tools)
_dispmw_install_completion(sim/ctl/dispsim.bash-completion dispsim sim)

# --- Man pages ------------------------------------------------------------------
# docs/man/<name>.<section>, gzipped, with the package of what it describes;
# a tool's page only when the tool is built.
find_program(DISPMW_GZIP gzip REQUIRED)
set(_dispmw_man_pages "")
# _dispmw_install_man(<page> <component> [<target>])
function(_dispmw_install_man page component)
    set(source ${PROJECT_SOURCE_DIR}/docs/man/${page})
    if((ARGC GREATER 2 AND NOT TARGET ${ARGV2}) OR NOT EXISTS ${source})
        return()
    endif()
    string(REGEX REPLACE "^.*\\.([0-9])[a-z]*$" "\\1" section "${page}")
    set(copy ${PROJECT_BINARY_DIR}/man/${page})
    # -n: no name or time stamp inside, so the same page gives the same bytes.
    add_custom_command(OUTPUT ${copy}.gz
        COMMAND ${CMAKE_COMMAND} -E copy ${source} ${copy}
        COMMAND ${DISPMW_GZIP} -9nf ${copy}
        DEPENDS ${source}
        COMMENT "Compressing man page ${page}"
        VERBATIM)
    install(FILES ${copy}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section} COMPONENT ${component})
    set(_dispmw_man_pages ${_dispmw_man_pages} ${copy}.gz PARENT_SCOPE)
endfunction()

# Library pages go with the -dev package, as Debian has it.
_dispmw_install_man(libdispmw.3 dev)
_dispmw_install_man(dispctl.1 tools dispctl)
_dispmw_install_man(dispmw-compliance.1 tools dispmw-compliance)
_dispmw_install_man(dispmw-trace.1 tools dispmw-trace)
_dispmw_install_man(dispsim.1 sim dispsim)
_dispmw_install_man(dispsimd.8 sim dispsimd)
add_custom_target(dispmw_man_pages ALL DEPENDS ${_dispmw_man_pages})

# The API reference, when built (`--target docs`); the docs target starts
# from an empty html/ each time.
if(TARGET docs)
    if(NOT DEFINED DISPMW_DOCS_DIR)
        set(DISPMW_DOCS_DIR ${PROJECT_BINARY_DIR}/docs)
    endif()
    install(DIRECTORY ${DISPMW_DOCS_DIR}/html DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT dev OPTIONAL)
endif()

# --- pkg-config and CMake package -----------------------------------------------
# Both find the prefix from their own folder, so an installed tree can move
# (another prefix, a staging sysroot) without a rebuild.
set(DISPMW_INSTALL_PKGCONFIGDIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
set(DISPMW_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/dispmw)
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}" OR IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
    message(FATAL_ERROR "dispmw installs relocatable package files: give CMAKE_INSTALL_LIBDIR and "
        "CMAKE_INSTALL_INCLUDEDIR relative to the prefix")
endif()
file(RELATIVE_PATH DISPMW_PC_PREFIX_FROM_PCFILEDIR /${DISPMW_INSTALL_PKGCONFIGDIR} /)
# A program's linker checks the libraries that libdispmw.so.1 needs, and
# looks for them neither in -L folders nor, when crossing, along the
# library's runpath: the .pc names their folders for -rpath-link.  The IPC
# stand-in sits beside the library; liblog, when off the loader's path, in
# its folder under the prefix (Debian's layout) or where this build found it.
set(DISPMW_PC_RPATH_LINK "\${libdir}")
if(ANDROID_LOG_LIBRARY_DIR AND NOT ANDROID_LOG_LIBRARY_DIR IN_LIST _dispmw_loader_dirs)
    cmake_path(IS_PREFIX CMAKE_INSTALL_PREFIX "${ANDROID_LOG_LIBRARY_DIR}" NORMALIZE _dispmw_liblog_inside)
    if(_dispmw_liblog_inside AND NOT CMAKE_INSTALL_PREFIX STREQUAL "/")
        file(RELATIVE_PATH _dispmw_liblog_rel "${CMAKE_INSTALL_PREFIX}" "${ANDROID_LOG_LIBRARY_DIR}")
        # ... and where the system has it, for a tree that is not the system's
        # (an unpacked package, a sysroot with PKG_CONFIG_SYSROOT_DIR) while
        # liblog is the system's.
        string(APPEND DISPMW_PC_RPATH_LINK ":\${prefix}/${_dispmw_liblog_rel}:${ANDROID_LOG_LIBRARY_DIR}")
    else()
        string(APPEND DISPMW_PC_RPATH_LINK ":${ANDROID_LOG_LIBRARY_DIR}")
    endif()
endif()

# The driver IPC library that libdispmw.so.1 needs: the file a consumer's
# linker looks for, and where this build found it (a platform library only;
# the stand-in is installed beside libdispmw).
if(DISPMW_IPC_LIBRARY)
    get_filename_component(DISPMW_IPC_FILE_NAME "${DISPMW_IPC_LIBRARY}" NAME)
    get_filename_component(DISPMW_IPC_BUILD_DIR "${DISPMW_IPC_LIBRARY}" DIRECTORY)
else()
    set(DISPMW_IPC_FILE_NAME "$<TARGET_SONAME_FILE_NAME:drvipc>")
    set(DISPMW_IPC_BUILD_DIR "")
endif()

configure_file(${CMAKE_CURRENT_LIST_DIR}/dispmw.pc.in ${PROJECT_BINARY_DIR}/dispmw.pc @ONLY)
# configure_package_config_file writes the relocatable prefix logic; the
# library's file names come from the target, so file(GENERATE) finishes it.
# The package works from an installed tree only (its paths are the install
# layout's), so it is made out of find_package's reach in the build tree:
# CMAKE_PREFIX_PATH=build/host finds nothing rather than a broken package.
set(dispmw_package_dir ${PROJECT_BINARY_DIR}/CMakeFiles/dispmw-package)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/dispmwConfig.cmake.in
    ${PROJECT_BINARY_DIR}/CMakeFiles/dispmwConfig.cmake.in
    INSTALL_DESTINATION ${DISPMW_INSTALL_CMAKEDIR}
    PATH_VARS CMAKE_INSTALL_LIBDIR CMAKE_INSTALL_INCLUDEDIR
    NO_CHECK_REQUIRED_COMPONENTS_MACRO)
file(GENERATE OUTPUT ${dispmw_package_dir}/dispmwConfig.cmake
    INPUT ${PROJECT_BINARY_DIR}/CMakeFiles/dispmwConfig.cmake.in)
write_basic_package_version_file(${dispmw_package_dir}/dispmwConfigVersion.cmake
    VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/dispmw.pc DESTINATION ${DISPMW_INSTALL_PKGCONFIGDIR} COMPONENT dev)
install(FILES ${dispmw_package_dir}/dispmwConfig.cmake ${dispmw_package_dir}/dispmwConfigVersion.cmake
    DESTINATION ${DISPMW_INSTALL_CMAKEDIR} COMPONENT dev)

