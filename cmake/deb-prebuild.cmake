# SPDX-License-Identifier: MIT
# CPack pre-build script of the Debian packages (cmake/packaging.cmake).  It
# runs once, when every component is staged in
# ${CPACK_TEMPORARY_DIRECTORY}/<component>, and for each package
#  1. strips the ELF files as dh_strip does: the symbol table and debug
#     information, the .comment and .note sections, and from shared objects
#     whatever linking does not need;
#  2. sets its Depends from dpkg-shlibdeps: the libraries of other packages
#     through their shlibs and symbols files, this tree's own libraries
#     (libdispmw.so.1, the driver IPC library) through debian/shlibs.local,
#     since they belong to no installed package yet.
# Variables set here reach CPack's Debian generator.
cmake_policy(VERSION 3.25)
include(${CPACK_DISPMW_PREBUILD_VARS})
set(_version "${CPACK_PACKAGE_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE}")

find_program(_shlibdeps dpkg-shlibdeps REQUIRED)

# The package of libdispmw.so.1, and what stands for the IPC library.
foreach(_entry IN LISTS CPACK_DISPMW_PACKAGES)
    if(_entry MATCHES "^runtime=(.+)$")
        set(_runtime_package ${CMAKE_MATCH_1})
    endif()
endforeach()
set(_own_libraries
    "${dispmw_library_soname}=${_runtime_package} (= ${_version})"
    "${dispmw_ipc_soname}=${CPACK_DISPMW_IPC_DEPENDS}")

foreach(_entry IN LISTS CPACK_DISPMW_PACKAGES)
    string(REGEX MATCH "^([^=]*)=(.*)$" _ "${_entry}")
    set(_component ${CMAKE_MATCH_1})
    set(_package ${CMAKE_MATCH_2})
    set(_root ${CPACK_TEMPORARY_DIRECTORY}/${_component})
    if(NOT IS_DIRECTORY ${_root})
        continue()
    endif()

    file(GLOB_RECURSE _files LIST_DIRECTORIES false RELATIVE ${_root} ${_root}/*)
    set(_elf_files "")
    set(_shipped_names "")
    foreach(_file IN LISTS _files)
        get_filename_component(_name ${_file} NAME)
        list(APPEND _shipped_names ${_name})
        if(IS_SYMLINK ${_root}/${_file})
            continue()
        endif()
        file(READ ${_root}/${_file} _magic LIMIT 4 HEX)
        if(NOT _magic STREQUAL "7f454c46")
            continue()
        endif()
        list(APPEND _elf_files ./${_file})
        set(_strip ${CPACK_DISPMW_STRIP} --remove-section=.comment --remove-section=.note)
        if(_name MATCHES "\\.so(\\.|$)")
            list(APPEND _strip --strip-unneeded)
        endif()
        execute_process(COMMAND ${_strip} ${_root}/${_file} COMMAND_ERROR_IS_FATAL ANY)
    endforeach()
    if(NOT _elf_files)
        continue()
    endif()

    # This tree's libraries that the package does not ship itself.
    set(_shlibs_local "")
    foreach(_own IN LISTS _own_libraries)
        string(REGEX MATCH "^([^=]*)=(.*)$" _ "${_own}")
        set(_soname ${CMAKE_MATCH_1})
        set(_dependency "${CMAKE_MATCH_2}")
        if(_soname IN_LIST _shipped_names OR NOT _soname MATCHES "^(.+)\\.so\\.([0-9][0-9.]*)$")
            continue()
        endif()
        string(APPEND _shlibs_local "${CMAKE_MATCH_1} ${CMAKE_MATCH_2} ${_dependency}\n")
    endforeach()

    # dpkg-shlibdeps wants a source tree: debian/control, and DEBIAN/ to
    # resolve $ORIGIN from.
    file(WRITE ${_root}/debian/control "")
    file(WRITE ${_root}/debian/shlibs.local "${_shlibs_local}")
    file(MAKE_DIRECTORY ${_root}/DEBIAN)
    set(_search "")
    foreach(_dir IN LISTS dispmw_private_libdirs)
        if(_dir)
            list(APPEND _search -l${_dir})
        endif()
    endforeach()
    execute_process(COMMAND ${_shlibdeps} -O ${_search} ${_elf_files}
        WORKING_DIRECTORY ${_root}
        OUTPUT_VARIABLE _output ERROR_VARIABLE _errors RESULT_VARIABLE _result
        OUTPUT_STRIP_TRAILING_WHITESPACE)
    file(REMOVE_RECURSE ${_root}/debian ${_root}/DEBIAN)
    if(NOT _result EQUAL 0 OR NOT _output MATCHES "^shlibs:Depends=(.*)$")
        message(FATAL_ERROR "dpkg-shlibdeps for ${_package} failed (${_result}):\n${_errors}${_output}")
    endif()
    if(_errors)
        message(STATUS "dpkg-shlibdeps for ${_package}:\n${_errors}")
    endif()
    string(TOUPPER ${_component} _upper)
    set(CPACK_DEBIAN_${_upper}_PACKAGE_DEPENDS "${CMAKE_MATCH_1}")
    message(STATUS "${_package} Depends: ${CMAKE_MATCH_1}")
endforeach()
