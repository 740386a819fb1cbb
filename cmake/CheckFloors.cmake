# Fails when a file includes a folder of a higher floor than its own (or, on a floor listed as apart,
# another folder of its floor), naming each such file and include.
#   cmake -DKIVO_SOURCE_DIR=<tree> [-DKIVO_FLOORS_FILE=<table>] -P CheckFloors.cmake
# The table (cmake/KivoFloors.cmake) lists the folders of each floor, relative to the tree. Includes are
# seen as `app/<folder>/...` paths or as relative paths that climb out of their folder; every folder under
# app/ must have a floor, so a new one cannot slip past the check.
cmake_minimum_required(VERSION 3.20)

if(NOT KIVO_SOURCE_DIR)
  message(FATAL_ERROR "Give the source tree as -DKIVO_SOURCE_DIR=<folder>.")
endif()
get_filename_component(root "${KIVO_SOURCE_DIR}" ABSOLUTE)
if(NOT KIVO_FLOORS_FILE)
  set(KIVO_FLOORS_FILE "${root}/cmake/KivoFloors.cmake")
endif()
include("${KIVO_FLOORS_FILE}")

set(folders "")
set(problems "")
foreach(floor IN LISTS KIVO_FLOORS)
  foreach(folder IN LISTS KIVO_FLOOR_${floor})
    if(DEFINED "floor_of_${folder}")
      message(FATAL_ERROR "${folder} is on two floors in ${KIVO_FLOORS_FILE}.")
    endif()
    if(NOT IS_DIRECTORY "${root}/${folder}")
      list(APPEND problems "${folder}: on floor ${floor} of the table, but not in the tree")
    endif()
    set("floor_of_${folder}" ${floor})
    list(APPEND folders ${folder})
  endforeach()
endforeach()

# Every folder of the application has a floor.
file(GLOB app_children LIST_DIRECTORIES true RELATIVE "${root}" "${root}/app/*")
foreach(child IN LISTS app_children)
  if(IS_DIRECTORY "${root}/${child}" AND NOT DEFINED "floor_of_${child}")
    list(APPEND problems "${child}: a folder of the application on no floor")
  endif()
endforeach()

# The table folder holding `path` (relative to the tree), or "" when it lies outside every folder of the
# table; an unknown folder under app/ comes back as itself, to be reported.
function(folder_of path out)
  if(path MATCHES "^(app/[^/]+)/")
    set(${out} "${CMAKE_MATCH_1}" PARENT_SCOPE)
  elseif(path MATCHES "^([^/]+)/" AND DEFINED "floor_of_${CMAKE_MATCH_1}")
    set(${out} "${CMAKE_MATCH_1}" PARENT_SCOPE)
  else()
    set(${out} "" PARENT_SCOPE)
  endif()
endfunction()

set(checked 0)
foreach(folder IN LISTS folders)
  set(floor ${floor_of_${folder}})
  list(FIND KIVO_FLOORS_APART "${floor}" apart)
  file(GLOB_RECURSE sources RELATIVE "${root}"
    "${root}/${folder}/*.h" "${root}/${folder}/*.hpp" "${root}/${folder}/*.c" "${root}/${folder}/*.cc"
    "${root}/${folder}/*.cpp")
  foreach(source IN LISTS sources)
    math(EXPR checked "${checked} + 1")
    file(STRINGS "${root}/${source}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"]")
    get_filename_component(source_dir "${root}/${source}" DIRECTORY)
    foreach(line IN LISTS lines)
      if(NOT line MATCHES "#[ \t]*include[ \t]*[<\"]([^>\"]+)[>\"]")
        continue()
      endif()
      set(name "${CMAKE_MATCH_1}")
      set(target "")
      if(name MATCHES "^app/[^/]+/")
        folder_of("${name}" target)
      elseif(name MATCHES "^\\.\\.?/")
        get_filename_component(resolved "${name}" ABSOLUTE BASE_DIR "${source_dir}")
        file(RELATIVE_PATH resolved "${root}" "${resolved}")
        folder_of("${resolved}" target)
      endif()
      if(target STREQUAL "" OR target STREQUAL folder)
        continue()
      endif()
      if(NOT DEFINED "floor_of_${target}")
        list(APPEND problems "${source}: #include \"${name}\": ${target} is on no floor")
      elseif(floor_of_${target} GREATER floor)
        list(APPEND problems
          "${source}: #include \"${name}\": ${folder} (floor ${floor}) reaches up to ${target} (floor ${floor_of_${target}})")
      elseif(floor_of_${target} EQUAL floor AND apart GREATER -1)
        list(APPEND problems
          "${source}: #include \"${name}\": ${folder} and ${target} share floor ${floor}, whose folders stay apart")
      endif()
    endforeach()
  endforeach()
endforeach()

if(problems)
  list(LENGTH problems count)
  list(JOIN problems "\n  " listed)
  message(FATAL_ERROR "${count} include(s) break the floors of ${KIVO_FLOORS_FILE}:\n  ${listed}")
endif()
message(STATUS "The includes of ${checked} files keep to the floors.")
