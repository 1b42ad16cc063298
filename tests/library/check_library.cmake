# SPDX-License-Identifier: MIT
# Checks the built library's dynamic symbols and ELF headers.
#   NM, READELF, LIBRARY, HEADER, EXPECT_ARM, EXPECT_STANDIN

function(fail msg)
    message(FATAL_ERROR "library check failed: ${msg}")
endfunction()

# The API as the header declares it.
file(READ ${HEADER} header)
string(REGEX MATCHALL "DISPMW_API[ \t\n]+[a-z_0-9 \t]+[ \t\n*]+(MID_[A-Za-z0-9_]+)[ \t]*\\(" decls "${header}")
set(declared "")
foreach(d IN LISTS decls)
    string(REGEX REPLACE ".*(MID_[A-Za-z0-9_]+)[ \t]*\\($" "\\1" name "${d}")
    list(APPEND declared ${name})
endforeach()
list(SORT declared)
list(LENGTH declared n_declared)

# What the library defines in its dynamic symbol table.
execute_process(COMMAND ${NM} -D --defined-only ${LIBRARY} OUTPUT_VARIABLE nm_out RESULT_VARIABLE rc)
if(rc)
    fail("${NM} failed")
endif()
string(REPLACE "\n" ";" nm_lines "${nm_out}")
set(exported "")
foreach(line IN LISTS nm_lines)
    if(line MATCHES "^[0-9a-fA-F]* *([A-Za-z]) (.+)$")
        if(NOT CMAKE_MATCH_1 STREQUAL "T")
            fail("exported symbol ${CMAKE_MATCH_2} is not a function (type ${CMAKE_MATCH_1})")
        endif()
        list(APPEND exported ${CMAKE_MATCH_2})
    endif()
endforeach()
list(SORT exported)
list(LENGTH exported n_exported)

message(STATUS "exported functions (${n_exported}):")
foreach(s IN LISTS exported)
    message(STATUS "  ${s}")
endforeach()

set(missing ${declared})
list(REMOVE_ITEM missing ${exported})
set(extra ${exported})
list(REMOVE_ITEM extra ${declared})
if(missing)
    fail("declared but not exported: ${missing}")
endif()
if(extra)
    fail("exported but not declared in the header: ${extra}")
endif()
if(n_declared EQUAL 0)
    fail("no declarations found in ${HEADER}")
endif()

# The platform symbols are the platform's: undefined here.
execute_process(COMMAND ${NM} -D --undefined-only ${LIBRARY} OUTPUT_VARIABLE undef_out)
foreach(sym IPC_FunctionCall __android_log_print)
    if(NOT undef_out MATCHES "U ${sym}\n")
        fail("${sym} must be an undefined reference of the library")
    endif()
endforeach()

# The transport is called through the PLT, so a preloaded definition (the
# tracer's) takes the library's calls over.
execute_process(COMMAND ${READELF} -rW ${LIBRARY} OUTPUT_VARIABLE relocs RESULT_VARIABLE rc)
if(rc)
    fail("${READELF} -r failed")
endif()
if(NOT relocs MATCHES "_JUMP_SLOT[ \t]+[0-9a-fA-F]+[ \t]+IPC_FunctionCall[ \t\n+]")
    fail("IPC_FunctionCall has no JUMP_SLOT relocation: the library does not call it through the PLT")
endif()

# SONAME, NEEDED, and no symbolic binding.
execute_process(COMMAND ${READELF} -d ${LIBRARY} OUTPUT_VARIABLE dyn)
if(NOT dyn MATCHES "\\(SONAME\\)[^\n]*\\[libdispmw\\.so\\.1\\]")
    fail("SONAME is not libdispmw.so.1")
endif()
if(NOT dyn MATCHES "\\(NEEDED\\)[^\n]*\\[liblog\\.so\\.0\\]")
    fail("liblog.so.0 is not NEEDED")
endif()
if(EXPECT_STANDIN AND NOT dyn MATCHES "\\(NEEDED\\)[^\n]*\\[libdrvipc\\.so\\.1\\]")
    fail("libdrvipc.so.1 is not NEEDED")
endif()
if(dyn MATCHES "SYMBOLIC")
    fail("the library binds its symbols to itself (-Bsymbolic)")
endif()
message(STATUS "dynamic section:\n${dyn}")

if(EXPECT_ARM)
    execute_process(COMMAND ${READELF} -h ${LIBRARY} OUTPUT_VARIABLE elf)
    if(NOT elf MATCHES "Class:[ \t]+ELF32" OR NOT elf MATCHES "Machine:[ \t]+ARM"
       OR NOT elf MATCHES "Version5 EABI" OR NOT elf MATCHES "hard-float ABI")
        fail("not a 32-bit ARM EABI5 hard-float library:\n${elf}")
    endif()
endif()

# What the library takes from elsewhere: the transport, the log call, the
# chunk device's open/ioctl/close, the C library's copy and fill routines,
# and what the compiler's own runtime asks for.  Anything else (a heap call,
# a lock, a guarded static, thread-local storage) fails here.
if(CHECK_IMPORTS)
    set(allowed IPC_FunctionCall __android_log_print open open64 ioctl close memcpy memmove memset
        __aeabi_memcpy __aeabi_memcpy4 __aeabi_memcpy8 __aeabi_memmove __aeabi_memmove4 __aeabi_memmove8
        __aeabi_memset __aeabi_memset4 __aeabi_memset8 __aeabi_memclr __aeabi_memclr4 __aeabi_memclr8
        __stack_chk_fail __stack_chk_guard __cxa_finalize __gmon_start__
        _ITM_registerTMCloneTable _ITM_deregisterTMCloneTable
        __aeabi_unwind_cpp_pr0 __aeabi_unwind_cpp_pr1 __aeabi_unwind_cpp_pr2)
    string(REPLACE "\n" ";" undef_lines "${undef_out}")
    set(imports "")
    foreach(line IN LISTS undef_lines)
        if(line MATCHES "^ *[Uw] ([^@ ]+)")
            list(APPEND imports ${CMAKE_MATCH_1})
        endif()
    endforeach()
    list(SORT imports)
    message(STATUS "imported symbols: ${imports}")
    set(unexpected ${imports})
    list(REMOVE_ITEM unexpected ${allowed})
    if(unexpected)
        fail("the library imports symbols it must not need: ${unexpected}")
    endif()
endif()
