# Helpers that give every deliverable its Windows file name and record it in
# the one list that `xqsim install` copies from.

set_property(GLOBAL PROPERTY XQ_DELIVERABLES "")

# A shared library built as NAME.dll, SONAME NAME.dll, no lib prefix. In the
# Windows configuration it is a real DLL of the same sources; a .def file
# among the sources gives its export table there.
function(xq_add_library name file_name)
  set(sources ${ARGN})
  if(NOT WIN32)
    list(FILTER sources EXCLUDE REGEX "\\.def$")  # exports come from visibility here
  endif()
  add_library(${name} SHARED ${sources})
  set_target_properties(${name} PROPERTIES
    PREFIX ""
    OUTPUT_NAME ${file_name}
    SUFFIX ".dll")
  if(WIN32)
    # Only what the .def file or __declspec(dllexport) names is exported,
    # never every global symbol.
    target_link_options(${name} PRIVATE "-Wl,--exclude-all-symbols")
    # A test library that reaches past the Windows API stays out of the build.
    xq_linux_only_reason(reason ${ARGN})
    if(reason AND CMAKE_CURRENT_SOURCE_DIR MATCHES "^${CMAKE_SOURCE_DIR}/tests(/|$)")
      set_target_properties(${name} PROPERTIES EXCLUDE_FROM_ALL ON)
    endif()
  else()
    set_target_properties(${name} PROPERTIES
      NO_SONAME OFF
      CXX_VISIBILITY_PRESET hidden
      VISIBILITY_INLINES_HIDDEN ON)
    target_link_options(${name} PRIVATE "-Wl,-soname,${file_name}.dll" "-Wl,--no-undefined")
  endif()
  target_link_libraries(${name} PRIVATE xq_platform)
endfunction()

# A program built as NAME.exe where process names matter, otherwise plain.
# Windows adds ".exe" itself, so a name that has it loses it there.
function(xq_add_program name file_name)
  add_executable(${name} ${ARGN})
  if(WIN32)
    string(REGEX REPLACE "\\.exe$" "" file_name "${file_name}")
  endif()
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

# Why a test source cannot build as a Windows program, or "" when it uses only
# the Windows API (platform/win32.h, the test helpers, our code that is
# Windows code on both systems such as platform/asio/, and the C++ library):
# including platform/sysroot.h, platform/internal/* or another header of the
# layer itself (platform/*.h but win32.h), or calling the layer's own xq::
# helpers, makes it Linux-only. Quoted includes of our own headers are read too.
function(xq_linux_only_reason out)
  set(reason "")
  set(queue ${ARGN})
  set(seen "")
  while(queue AND NOT reason)
    list(POP_FRONT queue src)
    get_filename_component(path "${src}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    if(path IN_LIST seen OR NOT EXISTS "${path}" OR path MATCHES "\\.def$")
      continue()
    endif()
    list(APPEND seen "${path}")
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${path}")
    file(READ "${path}" text)
    file(RELATIVE_PATH rel "${CMAKE_SOURCE_DIR}" "${path}")
    if(text MATCHES "xq::[A-Za-z_]+")
      set(reason "${rel} calls ${CMAKE_MATCH_0}")
      break()
    endif()
    string(REGEX MATCHALL "#[ \t]*include[ \t]*\"[^\"]+\"" includes "${text}")
    foreach(inc IN LISTS includes)
      string(REGEX REPLACE ".*\"([^\"]+)\"" "\\1" header "${inc}")
      if(header MATCHES "^platform/[^/]+$" OR header MATCHES "^platform/internal/")
        # The layer's own declarations; win32.h is the SDK on Windows.
        if(NOT header STREQUAL "platform/win32.h")
          set(reason "${rel} includes ${header}")
          break()
        endif()
        continue()
      endif()
      get_filename_component(dir "${path}" DIRECTORY)
      foreach(base "${dir}" "${CMAKE_SOURCE_DIR}")
        if(EXISTS "${base}/${header}")
          get_filename_component(found "${base}/${header}" ABSOLUTE)
          list(APPEND queue "${found}")
          break()
        endif()
      endforeach()
    endforeach()
  endwhile()
  set(${out} "${reason}" PARENT_SCOPE)
endfunction()

set_property(GLOBAL PROPERTY XQ_WINDOWS_TESTS "")
set_property(GLOBAL PROPERTY XQ_LINUX_ONLY_TESTS "")

# A GoogleTest program registered with CTest; LABELS unit|system|concurrency
# (concurrency: in-process tests that ThreadSanitizer runs too). In the Windows
# configuration a test that uses only the Windows API builds as a Windows
# program and runs there (under Wine here); any other is left out of the build.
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
  set(discovery "")
  if(WIN32)
    xq_linux_only_reason(reason ${T_SOURCES})
    if(reason)
      # Defined, so the lines after it still apply, but never built here.
      set_target_properties(${name} PROPERTIES EXCLUDE_FROM_ALL ON)
      set_property(GLOBAL APPEND PROPERTY XQ_LINUX_ONLY_TESTS "${name} (${reason})")
      return()
    endif()
    set_property(GLOBAL APPEND PROPERTY XQ_WINDOWS_TESTS ${name})
    # Listing the tests needs Wine: do it when CTest runs, not while building.
    set(discovery DISCOVERY_MODE PRE_TEST)
  endif()
  gtest_discover_tests(${name}
    WORKING_DIRECTORY ${XQ_BIN_DIR}
    PROPERTIES LABELS ${T_LABELS} TIMEOUT 120 ENVIRONMENT "XQ_SYSTEM_ROOT="
    DISCOVERY_TIMEOUT 60 ${discovery})
endfunction()

# Windows configuration: which test programs build for Windows, which stay
# Linux-only and why (also written to bin/windows-tests.txt).
function(xq_report_windows_tests)
  if(NOT WIN32)
    return()
  endif()
  get_property(win GLOBAL PROPERTY XQ_WINDOWS_TESTS)
  get_property(lin GLOBAL PROPERTY XQ_LINUX_ONLY_TESTS)
  list(LENGTH win nwin)
  list(LENGTH lin nlin)
  message(STATUS "Windows test programs (${nwin}): ${win}")
  set(text "")
  foreach(t IN LISTS win)
    string(APPEND text "windows ${t}\n")
  endforeach()
  foreach(t IN LISTS lin)
    message(STATUS "Linux-only test program: ${t}")
    string(APPEND text "linux-only ${t}\n")
  endforeach()
  file(WRITE ${XQ_BIN_DIR}/windows-tests.txt "${text}")
endfunction()
