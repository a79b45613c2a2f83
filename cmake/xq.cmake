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
    if(CMAKE_SIZEOF_VOID_P EQUAL 4)
      # 32-bit: a .def file names __stdcall exports undecorated (DllGetClassObject, not _DllGetClassObject@12).
      target_link_options(${name} PRIVATE "-Wl,--enable-stdcall-fixup,--kill-at")
    endif()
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

# Deliverables that do not build for Windows yet (tests/wine/pending-deliverables.txt):
# the Windows configuration leaves them out of its build and scripts/wine-test.sh
# tries them apart.
if(WIN32)
  file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/../tests/wine/pending-deliverables.txt XQ_PENDING_LINES REGEX "^[A-Za-z]")
  set(XQ_PENDING_DELIVERABLES "")
  foreach(line IN LISTS XQ_PENDING_LINES)
    string(REGEX MATCH "^[^ \t]+" t "${line}")
    list(APPEND XQ_PENDING_DELIVERABLES ${t})
  endforeach()
endif()

# Records a target as a deliverable of the install folder.
function(xq_deliverable target)
  set_property(GLOBAL APPEND PROPERTY XQ_DELIVERABLES "$<TARGET_FILE_NAME:${target}>")
  if(WIN32)
    set_property(GLOBAL APPEND PROPERTY XQ_WINDOWS_DELIVERABLES ${target})
    if(target IN_LIST XQ_PENDING_DELIVERABLES)
      # It and the libraries of its own folder it is made of.
      set_target_properties(${target} PROPERTIES EXCLUDE_FROM_ALL ON)
      get_target_property(dir ${target} SOURCE_DIR)
      get_target_property(libs ${target} LINK_LIBRARIES)
      foreach(lib IN LISTS libs)
        if(TARGET ${lib})
          get_target_property(lib_dir ${lib} SOURCE_DIR)
          get_target_property(lib_type ${lib} TYPE)
          if(lib_dir STREQUAL dir AND NOT lib_type STREQUAL "INTERFACE_LIBRARY")
            set_target_properties(${lib} PROPERTIES EXCLUDE_FROM_ALL ON)
          endif()
        endif()
      endforeach()
    endif()
  endif()
endfunction()

function(xq_write_deliverables_list)
  get_property(items GLOBAL PROPERTY XQ_DELIVERABLES)
  list(JOIN items "\n" text)
  file(GENERATE OUTPUT ${XQ_BIN_DIR}/deliverables.txt CONTENT "${text}\n")
endfunction()

# The given sources and the headers of ours they include (quoted includes
# found beside the file or from the source root; the layer's platform/*.h and
# platform/internal/* are not followed).
function(xq_source_closure out)
  set(queue ${ARGN})
  set(seen "")
  while(queue)
    list(POP_FRONT queue src)
    if(NOT XQ_SCAN_BASE)
      set(XQ_SCAN_BASE "${CMAKE_CURRENT_SOURCE_DIR}")
    endif()
    get_filename_component(path "${src}" ABSOLUTE BASE_DIR "${XQ_SCAN_BASE}")
    if(path IN_LIST seen OR NOT EXISTS "${path}" OR path MATCHES "\\.(def|in)$")
      continue()
    endif()
    list(APPEND seen "${path}")
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${path}")
    file(STRINGS "${path}" includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
    get_filename_component(dir "${path}" DIRECTORY)
    foreach(inc IN LISTS includes)
      string(REGEX REPLACE ".*\"([^\"]+)\".*" "\\1" header "${inc}")
      if(header MATCHES "^platform/[^/]+$" OR header MATCHES "^platform/internal/")
        continue()
      endif()
      foreach(base "${dir}" "${CMAKE_SOURCE_DIR}")
        if(EXISTS "${base}/${header}")
          get_filename_component(found "${base}/${header}" ABSOLUTE)
          list(APPEND queue "${found}")
          break()
        endif()
      endforeach()
    endforeach()
  endwhile()
  set(${out} "${seen}" PARENT_SCOPE)
endfunction()

# Why a test source cannot build as a Windows program, or "" when it uses only
# the Windows API (platform/win32.h, the test helpers, our code that is
# Windows code on both systems such as platform/asio/, and the C++ library):
# including platform/sysroot.h, platform/internal/* or another header of the
# layer itself (platform/*.h but win32.h), or calling the layer's own xq::
# helpers, makes it Linux-only.
function(xq_linux_only_reason out)
  xq_source_closure(files ${ARGN})
  set(reason "")
  foreach(path IN LISTS files)
    file(READ "${path}" text)
    file(RELATIVE_PATH rel "${CMAKE_SOURCE_DIR}" "${path}")
    if(text MATCHES "xq::[A-Za-z_]+")
      set(reason "${rel} calls ${CMAKE_MATCH_0}")
      break()
    endif()
    string(REGEX MATCHALL "#[ \t]*include[ \t]*\"platform/[^\"]+\"" includes "${text}")
    foreach(inc IN LISTS includes)
      string(REGEX REPLACE ".*\"([^\"]+)\"" "\\1" header "${inc}")
      if((header MATCHES "^platform/[^/]+$" OR header MATCHES "^platform/internal/") AND
         NOT header STREQUAL "platform/win32.h")
        set(reason "${rel} includes ${header}")
        break()
      endif()
    endforeach()
    if(reason)
      break()
    endif()
  endforeach()
  set(${out} "${reason}" PARENT_SCOPE)
endfunction()

# TRUE when the sources make windows: under Wine such a test needs a display.
function(xq_needs_display out)
  xq_source_closure(files ${ARGN})
  set(${out} FALSE PARENT_SCOPE)
  foreach(path IN LISTS files)
    file(READ "${path}" text)
    if(text MATCHES "CreateWindowEx[AW]?[ \t]*\\(")
      set(${out} TRUE PARENT_SCOPE)
      return()
    endif()
  endforeach()
endfunction()

# Windows configuration: test programs run under Wine through a wrapper.
# Wine starts helpers that outlive a program (the desktop process); they would
# inherit CTest's output pipe and hold the test open until they quit, so the
# program writes to a file the wrapper prints once Wine returns.
function(xq_wine_emulator)
  if(NOT WIN32 OR NOT XQ_WINE)
    return()
  endif()
  set(wrapper ${CMAKE_BINARY_DIR}/wine-run)
  file(WRITE ${wrapper} "#!/bin/sh\n"
    "out=$(mktemp) || exit 1\n"
    "\"${XQ_WINE}\" \"$@\" >\"$out\" 2>&1\n"
    "rc=$?\n"
    "cat \"$out\"\n"
    "rm -f \"$out\"\n"
    "exit $rc\n")
  file(CHMOD ${wrapper} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ
       WORLD_EXECUTE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${wrapper} PARENT_SCOPE)
endfunction()

set_property(GLOBAL PROPERTY XQ_WINDOWS_TESTS "")
set_property(GLOBAL PROPERTY XQ_TEST_PROGRAMS "")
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
  if(WIN32)
    # Decided at the end of the directory, when its add_dependencies lines ran.
    cmake_language(EVAL CODE "cmake_language(DEFER CALL xq_finish_windows_test [[${name}]] [[${T_LABELS}]] [[${T_SOURCES}]] [[${T_LIBS}]])")
    return()
  endif()
  set_property(GLOBAL APPEND PROPERTY XQ_TEST_PROGRAMS "${T_LABELS} $<TARGET_FILE:${name}>")
  gtest_discover_tests(${name}
    WORKING_DIRECTORY ${XQ_BIN_DIR}
    PROPERTIES LABELS ${T_LABELS} TIMEOUT 120 ENVIRONMENT "XQ_SYSTEM_ROOT="
    DISCOVERY_TIMEOUT 60)
endfunction()

# bin/test-programs.txt: one test program a line, its label and its path, for
# scripts/test-whole.sh (every program run whole, beside CTest's per-test run).
function(xq_write_test_programs_list)
  get_property(items GLOBAL PROPERTY XQ_TEST_PROGRAMS)
  list(JOIN items "\n" text)
  file(GENERATE OUTPUT ${XQ_BIN_DIR}/test-programs.txt CONTENT "${text}\n")
endfunction()

# Windows configuration: a test builds as a Windows program when its sources
# use only the Windows API and every target it needs can be built there (no
# Linux-only helper program or library, no deliverable still pending);
# otherwise it is defined but left out of the build.
function(xq_finish_windows_test name labels sources libs)
  xq_linux_only_reason(reason ${sources})
  if(NOT reason)
    get_target_property(deps ${name} MANUALLY_ADDED_DEPENDENCIES)
    if(NOT deps)
      set(deps "")
    endif()
    foreach(dep IN LISTS deps libs)
      if(NOT TARGET ${dep} OR dep STREQUAL "xqtest_child")
        continue()
      endif()
      if(dep IN_LIST XQ_PENDING_DELIVERABLES)
        set(reason "needs ${dep}, which does not build for Windows yet")
        break()
      endif()
      get_target_property(type ${dep} TYPE)
      if(NOT type MATCHES "EXECUTABLE|LIBRARY$" OR type STREQUAL "INTERFACE_LIBRARY")
        continue()
      endif()
      get_target_property(dep_sources ${dep} SOURCES)
      get_target_property(XQ_SCAN_BASE ${dep} SOURCE_DIR)
      xq_linux_only_reason(dep_reason ${dep_sources})
      if(dep_reason)
        set(reason "needs ${dep} (${dep_reason})")
        break()
      endif()
    endforeach()
  endif()
  if(reason)
    set_target_properties(${name} PROPERTIES EXCLUDE_FROM_ALL ON)
    set_property(GLOBAL APPEND PROPERTY XQ_LINUX_ONLY_TESTS "${name} (${reason})")
    return()
  endif()
  xq_needs_display(display ${sources})
  if(display)
    set_property(GLOBAL APPEND PROPERTY XQ_WINDOWS_TESTS "${name} display")
  else()
    set_property(GLOBAL APPEND PROPERTY XQ_WINDOWS_TESTS ${name})
  endif()
  # Listing the tests needs Wine: done when CTest runs, not while building.
  gtest_discover_tests(${name}
    WORKING_DIRECTORY ${XQ_BIN_DIR}
    PROPERTIES LABELS ${labels} TIMEOUT 120 ENVIRONMENT "XQ_SYSTEM_ROOT="
    DISCOVERY_TIMEOUT 60 DISCOVERY_MODE PRE_TEST)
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
  # One line a deliverable: built|pending, target, file, and the .def file
  # that gives its export table ("-" when none).
  get_property(dlls GLOBAL PROPERTY XQ_WINDOWS_DELIVERABLES)
  set(text "")
  foreach(t IN LISTS dlls)
    set(def "-")
    get_target_property(srcs ${t} SOURCES)
    get_target_property(dir ${t} SOURCE_DIR)
    foreach(s IN LISTS srcs)
      if(s MATCHES "\\.def$")
        get_filename_component(def "${s}" ABSOLUTE BASE_DIR "${dir}")
      endif()
    endforeach()
    if(t IN_LIST XQ_PENDING_DELIVERABLES)
      string(APPEND text "pending ${t} $<TARGET_FILE_NAME:${t}> ${def}\n")
    else()
      string(APPEND text "built ${t} $<TARGET_FILE_NAME:${t}> ${def}\n")
    endif()
  endforeach()
  file(GENERATE OUTPUT ${XQ_BIN_DIR}/windows-deliverables.txt CONTENT "${text}")
endfunction()
