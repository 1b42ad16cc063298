# SPDX-License-Identifier: MIT
# The platform's driver IPC library named with DISPMW_IPC_LIBRARY, checked
# before anything is built: it must exist, be a shared library this
# compiler can link against (so, of the target's architecture), and define
# IPC_FunctionCall.  A value that fails is dropped from the cache, so the
# next configure does not trip over it again.
function(dispmw_check_ipc_library path)
    set(why "")
    if(NOT EXISTS "${path}")
        set(why "no such file")
    elseif(IS_DIRECTORY "${path}")
        set(why "a directory, not a library")
    else()
        # ELF magic, then e_type ET_DYN (3, little-endian) at offset 16.
        file(READ "${path}" head LIMIT 18 HEX)
        string(SUBSTRING "${head}" 0 8 magic)
        if(NOT magic STREQUAL "7f454c46")
            set(why "not an ELF file")
        else()
            string(SUBSTRING "${head}" 32 4 type)
            if(NOT type STREQUAL "0300")
                set(why "not a shared library")
            endif()
        endif()
    endif()
    if(why STREQUAL "")
        set(dir ${CMAKE_BINARY_DIR}/CMakeFiles/dispmw_ipc_check)
        file(WRITE ${dir}/ipc.c [=[
#include <stdint.h>
int32_t IPC_FunctionCall(uint32_t dService, void *pMsg, uint32_t dLength);
int main(void) { return (int)IPC_FunctionCall(0, 0, 0); }
]=])
        try_compile(linked ${dir}/build SOURCES ${dir}/ipc.c
            LINK_LIBRARIES "${path}" "-Wl,--allow-shlib-undefined"
            OUTPUT_VARIABLE output)
        if(NOT linked)
            if(output MATCHES "file format not recognized|file in wrong format|incompatible|wrong ELF class|Relocations in generic ELF")
                set(why "not a library for ${CMAKE_SYSTEM_PROCESSOR}")
            elseif(output MATCHES "undefined reference to .IPC_FunctionCall")
                set(why "does not define IPC_FunctionCall")
            else()
                set(why "cannot be linked against (CMakeFiles/dispmw_ipc_check)")
            endif()
        endif()
    endif()
    if(NOT why STREQUAL "")
        unset(DISPMW_IPC_LIBRARY CACHE)
        message(FATAL_ERROR "DISPMW_IPC_LIBRARY=${path}: ${why}")
    endif()
endfunction()
