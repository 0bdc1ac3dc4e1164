# check_dll_imports.cmake - fails unless a DLL imports only from libraries
# that every Windows installation ships (no toolchain runtime DLLs beside it).
#
#   cmake -DDLL=Quendal.dll -DOBJDUMP=i686-w64-mingw32-objdump -P check_dll_imports.cmake
if(NOT DLL OR NOT OBJDUMP)
  message(FATAL_ERROR "usage: cmake -DDLL=<file> -DOBJDUMP=<objdump> -P ${CMAKE_CURRENT_LIST_FILE}")
endif()

cmake_minimum_required(VERSION 3.20)

set(system_dlls kernel32.dll msvcrt.dll winmm.dll user32.dll advapi32.dll ntdll.dll)

execute_process(COMMAND ${OBJDUMP} -p ${DLL} OUTPUT_VARIABLE dump RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${OBJDUMP} -p ${DLL} failed: ${rc}")
endif()

string(REGEX MATCHALL "DLL Name: [^\r\n]+" lines "${dump}")
if(NOT lines)
  message(FATAL_ERROR "${DLL}: no import table found")
endif()
set(bad "")
foreach(line IN LISTS lines)
  string(REGEX REPLACE "DLL Name: *" "" name "${line}")
  string(STRIP "${name}" name)
  string(TOLOWER "${name}" lower)
  message(STATUS "imports ${name}")
  if(NOT lower IN_LIST system_dlls)
    list(APPEND bad ${name})
  endif()
endforeach()
if(bad)
  message(FATAL_ERROR "${DLL} needs DLLs that Windows does not ship: ${bad}")
endif()
