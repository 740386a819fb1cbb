# Runs the floors check on small trees: one that keeps to its floors, and one for each way of breaking
# them, each of which must fail and name the file and the include.
#   cmake -DKIVO_CHECK=<CheckFloors.cmake> -DKIVO_WORK_DIR=<scratch folder> -P CheckFloorsTests.cmake
cmake_minimum_required(VERSION 3.20)

set(failures "")

# A tree on three floors: core below the app; app/low and app/side on floor 1, app/top on floor 2.
function(write_tree dir apart)
  file(REMOVE_RECURSE "${dir}")
  file(WRITE "${dir}/floors.cmake" "
set(KIVO_FLOORS 0 1 2)
set(KIVO_FLOOR_0 core)
set(KIVO_FLOOR_1 app/low app/side)
set(KIVO_FLOOR_2 app/top)
set(KIVO_FLOORS_APART \"${apart}\")
")
  file(WRITE "${dir}/core/include/core/Core.h" "#pragma once\n#include <vector>\n")
  file(WRITE "${dir}/app/low/include/app/low/Low.h" "#pragma once\n#include \"core/Core.h\"\n")
  file(WRITE "${dir}/app/low/src/Low.cpp"
    "#include \"app/low/Low.h\"\n#include \"../include/app/low/Low.h\"\n#include <QObject>\n")
  file(WRITE "${dir}/app/side/src/Side.cpp" "#include \"app/low/Low.h\"\n")
  file(WRITE "${dir}/app/top/src/Top.cpp"
    "#include <app/low/Low.h>\n#include \"app/side/Side.h\"\n#include \"../../low/src/Low.cpp\"\n")
  file(WRITE "${dir}/app/top/tests/TopTests.cpp" "#include \"app/top/Top.h\"\n#include <gtest/gtest.h>\n")
endfunction()

# case(name apart file content expected...): the tree with `file` written as `content` (none when file is
# empty) passes when no expected text is given, and otherwise fails with every expected text in its output.
function(check_case name apart file content)
  set(dir "${KIVO_WORK_DIR}/${name}")
  write_tree("${dir}" "${apart}")
  if(file)
    file(WRITE "${dir}/${file}" "${content}")
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} -DKIVO_SOURCE_DIR=${dir} -DKIVO_FLOORS_FILE=${dir}/floors.cmake
    -P ${KIVO_CHECK} RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  string(REGEX REPLACE "[ \t\n]+" " " output "${output}")
  if(ARGN)
    if(result EQUAL 0)
      list(APPEND failures "${name}: passed, expected a failure naming ${ARGN}")
    endif()
    foreach(expected IN LISTS ARGN)
      string(FIND "${output}" "${expected}" at)
      if(at EQUAL -1)
        list(APPEND failures "${name}: the output does not name \"${expected}\": ${output}")
      endif()
    endforeach()
  elseif(NOT result EQUAL 0)
    list(APPEND failures "${name}: failed, expected a pass: ${output}")
  endif()
  set(failures "${failures}" PARENT_SCOPE)
endfunction()

# Keeping to the floors: lower floors, one way along its own floor, its own folder by a relative path, outside
# headers.
check_case(clean "" "" "")
# Reaching up, in each spelling.
check_case(up_quoted "" app/low/src/Up.cpp "#include \"app/top/Top.h\"\n"
  "app/low/src/Up.cpp" "app/top/Top.h" "floor 1" "floor 2")
check_case(up_angled "" app/side/include/app/side/Side.h "#pragma once\n  #  include <app/top/Top.h>\n"
  "app/side/include/app/side/Side.h" "app/top/Top.h")
check_case(up_relative "" app/low/tests/Fixture.h "#include \"../../top/tests/TopFixture.h\"\n"
  "app/low/tests/Fixture.h" "../../top/tests/TopFixture.h" "app/top")
check_case(up_from_below_app "" core/src/Core.cpp "#include \"app/low/Low.h\"\n"
  "core/src/Core.cpp" "app/low/Low.h" "floor 0")
# The same floor: a cycle (app/side already includes app/low), and any include where the table keeps the
# folders apart.
check_case(cycle "" app/low/src/Mix.cpp "#include \"app/side/Side.h\"\n"
  "app/low/src/Mix.cpp: #include \"app/side/Side.h\"" "app/side/src/Side.cpp: #include \"app/low/Low.h\"" "cycle")
check_case(apart_floor 1 "" "" "app/side/src/Side.cpp" "app/low/Low.h" "stay apart")
# Folders the table does not know.
check_case(unknown_include "" app/low/src/Odd.cpp "#include \"app/nowhere/Thing.h\"\n"
  "app/low/src/Odd.cpp" "app/nowhere/Thing.h" "on no floor")
check_case(unknown_folder "" app/extra/src/Extra.cpp "#include \"app/low/Low.h\"\n"
  "app/extra: a folder of the application on no floor")

if(failures)
  list(JOIN failures "\n  " listed)
  message(FATAL_ERROR "The floors check went wrong:\n  ${listed}")
endif()
message(STATUS "The floors check passed the sound tree and caught every broken one.")
