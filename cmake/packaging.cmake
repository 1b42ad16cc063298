# SPDX-License-Identifier: MIT
# Debian packages with CPack, one per install component (cmake/install.cmake):
#   libdispmw1     runtime  the library, named after its SONAME
#   libdispmw-dev  dev      headers, .so link, dispmw.pc, CMake package, man page, API reference
#   dispmw-tools   tools    dispctl and the tracer, when this tree builds them
#   dispmw-sim     sim      the simulator and the host stand-ins; native builds only
# `./run package` builds them for amd64 and armhf into dist/.  The files that
# only a Debian package carries (copyright, changelog, lintian overrides) come
# with DISPMW_DEB_PACKAGES=ON, which the packaging builds set.
option(DISPMW_DEB_PACKAGES "Install the files Debian packages carry: copyright, changelog, lintian overrides" OFF)
set(DISPMW_DEB_MAINTAINER "dispmw maintainers <dispmw@example.com>" CACHE STRING "Maintainer of the packages")
# libdispmw.so.1 needs the driver IPC library, which on the target is the
# platform's and on the host the stand-in in dispmw-sim (which provides it).
set(DISPMW_DEB_IPC_DEPENDS "libdrvipc1" CACHE STRING
    "Dependency of libdispmw1 that stands for the driver IPC library")
set(DISPMW_DEB_REVISION 1)

set(_dispmw_deb_dir ${PROJECT_SOURCE_DIR}/packaging/debian)
set(_dispmw_deb_out ${PROJECT_BINARY_DIR}/deb)
get_target_property(_dispmw_soversion dispmw SOVERSION)
# Debian's rule: a hyphen before the SONAME version if the name ends in a digit.
if(PROJECT_NAME MATCHES "[0-9]$")
    set(_dispmw_runtime_package lib${PROJECT_NAME}-${_dispmw_soversion})
else()
    set(_dispmw_runtime_package lib${PROJECT_NAME}${_dispmw_soversion})
endif()

# Which packages this build makes.
set(_dispmw_deb_components runtime dev)
if(TARGET dispctl OR TARGET dispmw-trace)
    list(APPEND _dispmw_deb_components tools)
endif()
if(NOT CMAKE_CROSSCOMPILING AND (TARGET drvipc OR TARGET dispsim OR TARGET dispsimd OR TARGET dispsim-chunkmem))
    list(APPEND _dispmw_deb_components sim)
endif()
set(_dispmw_package_of_runtime ${_dispmw_runtime_package})
set(_dispmw_package_of_dev lib${PROJECT_NAME}-dev)
set(_dispmw_package_of_tools ${PROJECT_NAME}-tools)
set(_dispmw_package_of_sim ${PROJECT_NAME}-sim)

# --- Files each package carries --------------------------------------------------
if(DISPMW_DEB_PACKAGES)
    # The changelog's top entry must be this version: the package is non-native.
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_dispmw_deb_dir}/changelog)
    file(STRINGS ${_dispmw_deb_dir}/changelog _dispmw_entries REGEX "^${PROJECT_NAME} \\(")
    list(GET _dispmw_entries 0 _dispmw_top_entry)
    if(NOT _dispmw_top_entry MATCHES "^${PROJECT_NAME} \\(${PROJECT_VERSION}-${DISPMW_DEB_REVISION}\\) ")
        message(FATAL_ERROR "packaging/debian/changelog: the top entry is \"${_dispmw_top_entry}\", "
            "this is version ${PROJECT_VERSION}-${DISPMW_DEB_REVISION}: add an entry")
    endif()
    list(LENGTH _dispmw_entries _dispmw_entry_count)
    file(MAKE_DIRECTORY ${_dispmw_deb_out})
    execute_process(COMMAND ${DISPMW_GZIP} -9nc ${_dispmw_deb_dir}/changelog
        OUTPUT_FILE ${_dispmw_deb_out}/changelog.Debian.gz COMMAND_ERROR_IS_FATAL ANY)

    foreach(_dispmw_component IN LISTS _dispmw_deb_components)
        set(_dispmw_package ${_dispmw_package_of_${_dispmw_component}})
        install(FILES ${_dispmw_deb_dir}/copyright ${_dispmw_deb_out}/changelog.Debian.gz
            DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${_dispmw_package} COMPONENT ${_dispmw_component})
        # Overrides, each with its reason.  The first upload closes no bug
        # (there is no ITP): true while the changelog has one entry.
        set(_dispmw_overrides "")
        if(_dispmw_entry_count EQUAL 1)
            string(APPEND _dispmw_overrides "# First upload of a package made outside the archive: no ITP bug.\n"
                "${_dispmw_package}: initial-upload-closes-no-bugs\n")
        endif()
        if(_dispmw_component STREQUAL "sim" AND TARGET drvipc)
            string(APPEND _dispmw_overrides "# libdrvipc.so.1 is the host stand-in for the platform's library and\n"
                "# ships with the simulator; libdispmw1 depends on the virtual libdrvipc1.\n"
                "${_dispmw_package}: package-name-doesnt-match-sonames libdrvipc1\n")
        endif()
        if(_dispmw_component STREQUAL "dev" AND TARGET docs)
            # The API reference, registered with doc-base.
            file(WRITE ${_dispmw_deb_out}/doc-base/${_dispmw_package}
                "Document: ${_dispmw_package}\n"
                "Title: dispmw API reference\n"
                "Abstract: The C API of libdispmw, the display middleware library: every\n"
                " function, its command record, results and log lines.\n"
                "Section: Programming/C\n\n"
                "Format: HTML\n"
                "Index: ${CMAKE_INSTALL_FULL_DOCDIR}/html/index.html\n"
                "Files: ${CMAKE_INSTALL_FULL_DOCDIR}/html/*.html\n")
            install(FILES ${_dispmw_deb_out}/doc-base/${_dispmw_package}
                DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc-base COMPONENT dev)
        endif()
        if(_dispmw_overrides)
            file(WRITE ${_dispmw_deb_out}/lintian/${_dispmw_package} "${_dispmw_overrides}")
            install(FILES ${_dispmw_deb_out}/lintian/${_dispmw_package}
                DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides COMPONENT ${_dispmw_component})
        endif()
    endforeach()
endif()

# Control files of the packages that ship public shared libraries.  CPack
# takes them by file name, so each package has its own folder.
#   triggers  ldconfig runs once after dpkg is done (no maintainer scripts)
#   shlibs    what a program linked with the library depends on
#   symbols   the same per symbol; checked against the library by the install gate
file(WRITE ${_dispmw_deb_out}/runtime/triggers "activate-noawait ldconfig\n")
file(WRITE ${_dispmw_deb_out}/runtime/shlibs
    "lib${PROJECT_NAME} ${_dispmw_soversion} ${_dispmw_runtime_package} (>= ${PROJECT_VERSION})\n")
configure_file(${_dispmw_deb_dir}/${_dispmw_runtime_package}.symbols ${_dispmw_deb_out}/runtime/symbols COPYONLY)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA
    ${_dispmw_deb_out}/runtime/triggers ${_dispmw_deb_out}/runtime/shlibs ${_dispmw_deb_out}/runtime/symbols)
if(TARGET drvipc)
    get_target_property(_dispmw_drvipc_soversion drvipc SOVERSION)
    file(WRITE ${_dispmw_deb_out}/sim/triggers "activate-noawait ldconfig\n")
    file(WRITE ${_dispmw_deb_out}/sim/shlibs
        "libdrvipc ${_dispmw_drvipc_soversion} ${_dispmw_package_of_sim} (>= ${PROJECT_VERSION})\n")
    set(CPACK_DEBIAN_SIM_PACKAGE_CONTROL_EXTRA ${_dispmw_deb_out}/sim/triggers ${_dispmw_deb_out}/sim/shlibs)
    set(CPACK_DEBIAN_SIM_PACKAGE_PROVIDES "${DISPMW_DEB_IPC_DEPENDS}")
endif()

# --- What the pre-build script needs (cmake/deb-prebuild.cmake) --------------------
# It strips the staged binaries and computes each package's Depends with
# dpkg-shlibdeps.  Libraries of this tree are looked up in the build tree;
# shlibs.local names their packages.
if(DISPMW_IPC_LIBRARY)
    execute_process(COMMAND ${CMAKE_READELF} -d ${DISPMW_IPC_LIBRARY} OUTPUT_VARIABLE _dispmw_ipc_dynamic)
    if(_dispmw_ipc_dynamic MATCHES "\\(SONAME\\)[^\n]*\\[([^]\n]+)\\]")
        set(_dispmw_ipc_soname ${CMAKE_MATCH_1})
    else()
        get_filename_component(_dispmw_ipc_soname ${DISPMW_IPC_LIBRARY} NAME)
    endif()
    set(_dispmw_ipc_dir ${DISPMW_IPC_BUILD_DIR})
else()
    set(_dispmw_ipc_soname "$<TARGET_SONAME_FILE_NAME:drvipc>")
    set(_dispmw_ipc_dir "$<TARGET_FILE_DIR:drvipc>")
endif()
file(GENERATE OUTPUT ${_dispmw_deb_out}/prebuild-vars.cmake CONTENT
"set(dispmw_private_libdirs \"$<TARGET_FILE_DIR:dispmw>;${_dispmw_ipc_dir}\")
set(dispmw_library_soname \"$<TARGET_SONAME_FILE_NAME:dispmw>\")
set(dispmw_ipc_soname \"${_dispmw_ipc_soname}\")
")
set(CPACK_DISPMW_PREBUILD_VARS ${_dispmw_deb_out}/prebuild-vars.cmake)
set(CPACK_DISPMW_STRIP ${CMAKE_STRIP})
set(CPACK_DISPMW_IPC_DEPENDS "${DISPMW_DEB_IPC_DEPENDS}")
set(CPACK_DISPMW_PACKAGES "")
foreach(_dispmw_component IN LISTS _dispmw_deb_components)
    list(APPEND CPACK_DISPMW_PACKAGES "${_dispmw_component}=${_dispmw_package_of_${_dispmw_component}}")
endforeach()
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/deb-prebuild.cmake)

# --- CPack --------------------------------------------------------------------
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${PROJECT_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${DISPMW_DEB_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "")  # else it heads every description
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL ${_dispmw_deb_components})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${DISPMW_DEB_REVISION})
set(CPACK_DEBIAN_PACKAGE_SOURCE ${PROJECT_NAME})
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
if(CMAKE_CROSSCOMPILING)
    # CPack would name the build machine's architecture.
    execute_process(COMMAND dpkg-architecture -t${CMAKE_LIBRARY_ARCHITECTURE} -qDEB_HOST_ARCH
        OUTPUT_VARIABLE CPACK_DEBIAN_PACKAGE_ARCHITECTURE OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
endif()
# The pre-build script strips like dh_strip and computes Depends; CPack's own
# dpkg-shlibdeps run would add ldconfig maintainer scripts (the triggers do
# that job) and could not name this tree's packages.
set(CPACK_STRIP_FILES OFF)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_COMPONENT_DEV_DEPENDS runtime)  # -> libdispmw1 (= version)

foreach(_dispmw_component IN LISTS _dispmw_deb_components)
    string(TOUPPER ${_dispmw_component} _dispmw_upper)
    set(CPACK_DEBIAN_${_dispmw_upper}_PACKAGE_NAME ${_dispmw_package_of_${_dispmw_component}})
endforeach()
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_SIM_PACKAGE_SECTION devel)

set(_dispmw_about "libdispmw drives the display pipeline of a TV-class video system:
source and display windows, crop and scan, aspect and span, the routing of
video sources to displays, display modes, picture adjustments, and the
panel, picture-quality and debug tool channels.  Each function of its flat C
API sends one command record to the display driver through the platform's
driver IPC library, and logs through liblog.")
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION "display middleware library for TV video systems
${_dispmw_about}

This package contains the shared library.")
set(CPACK_DEBIAN_DEV_DESCRIPTION "display middleware library for TV video systems - development files
${_dispmw_about}

This package contains the header files, the pkg-config and CMake package
files, the libdispmw(3) manual page and the API reference.")
set(CPACK_DEBIAN_TOOLS_DESCRIPTION "display middleware library for TV video systems - tools
${_dispmw_about}

This package contains dispctl, which calls the library from the command
line, and dispmw-trace, a preload that traces the library's driver calls.")
set(CPACK_DEBIAN_SIM_DESCRIPTION "display middleware library for TV video systems - host simulator
${_dispmw_about}

This package lets programs that use libdispmw run on a development host
without a display driver: a driver simulator, a stand-in for the chunk
memory device and a stand-in for the platform's driver IPC library
(libdrvipc.so.1).")

include(CPack)
