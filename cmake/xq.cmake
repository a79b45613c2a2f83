# Helpers that give every deliverable its Windows file name and record it in
# the one list that `xqsim install` copies from.

set_property(GLOBAL PROPERTY XQ_DELIVERABLES "")

# A shared library built as NAME.dll, SONAME NAME.dll, no lib prefix.
function(xq_add_library name file_name)
  add_library(${name} SHARED ${ARGN})
  set_target_properties(${name} PROPERTIES
    PREFIX ""
    OUTPUT_NAME ${file_name}
    SUFFIX ".dll"
    NO_SONAME OFF
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
  target_link_options(${name} PRIVATE "-Wl,-soname,${file_name}.dll" "-Wl,--no-undefined")
  target_link_libraries(${name} PRIVATE xq_platform)
endfunction()

# A program built as NAME.exe where process names matter, otherwise plain.
function(xq_add_program name file_name)
  add_executable(${name} ${ARGN})
  set_target_properties(${name} PROPERTIES OUTPUT_NAME ${file_name})
  target_link_libraries(${name} PRIVATE xq_platform)
endfunction()

# Records a target as a deliverable of the install folder.
function(xq_deliverable target)
  set_property(GLOBAL APPEND PROPERTY XQ_DELIVERABLES "$<TARGET_FILE_NAME:${target}>")
endfunction()

function(xq_write_deliverables_list)
  get_property(items GLOBAL PROPERTY XQ_DELIVERABLES)
  list(JOIN items "\n" text)
  file(GENERATE OUTPUT ${XQ_BIN_DIR}/deliverables.txt CONTENT "${text}\n")
endfunction()

# A GoogleTest program registered with CTest; LABELS unit|system|concurrency
# (concurrency: in-process tests that ThreadSanitizer runs too).
function(xq_add_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LABELS;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE xq_platform xq_testlib GTest::gtest GTest::gtest_main ${T_LIBS})
  # Multi-process tests start the helper program: build it with every test.
  if(TARGET xqtest_child)
    add_dependencies(${name} xqtest_child)
  endif()
  # One label per program (discovery cannot carry a list): unit, system or concurrency.
  list(LENGTH T_LABELS n)
  if(NOT n EQUAL 1)
    message(FATAL_ERROR "${name}: give exactly one label")
  endif()
  gtest_discover_tests(${name}
    WORKING_DIRECTORY ${XQ_BIN_DIR}
    PROPERTIES LABELS ${T_LABELS} TIMEOUT 120 ENVIRONMENT "XQ_SYSTEM_ROOT="
    DISCOVERY_TIMEOUT 60)
endfunction()
