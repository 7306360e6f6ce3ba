# Helpers shared by every folder's CMakeLists.txt.

# brev_service_library(<var> <name> <shared>): sets <var> to what a target links of the service
# library <name> (libtirpc, libmunge, libcrypto): <shared> (a target or a path), or the library's
# archive for a program whose property BREV_STATIC_SERVICES is true. The programs started for
# every job step set it, so that their start neither loads nor relocates these libraries and
# what they pull in (libtirpc brings the whole Kerberos stack) just to use a few routines.
function(brev_service_library var name shared)
  string(MAKE_C_IDENTIFIER "BREV_${name}_ARCHIVE" _cache)
  find_library(${_cache} NAMES lib${name}.a)
  if(${_cache})
    set(${var} "$<IF:$<BOOL:$<TARGET_PROPERTY:BREV_STATIC_SERVICES>>,${${_cache}},${shared}>" PARENT_SCOPE)
  else()
    set(${var} "${shared}" PARENT_SCOPE)
  endif()
endfunction()

# brev_library(<target> [LAYERS <lower> ...]): a static library from every .cpp of the current
# folder, linking (PUBLIC) the layers below it that it stands on. Its public include path is
# lib/ only: a library names the headers of other layers as "<layer>/<file>.h" and never a
# program's or a test's header.
function(brev_library target)
  cmake_parse_arguments(ARG "" "" "LAYERS" ${ARGN})
  file(GLOB _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  if(NOT _srcs)
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${CMAKE_SOURCE_DIR}/lib)
    target_include_directories(${target} INTERFACE ${TIRPC_INCLUDE_DIRS})
    target_link_libraries(${target} INTERFACE ${ARG_LAYERS} ${BREV_TIRPC} Threads::Threads)
    return()
  endif()
  add_library(${target} STATIC ${_srcs})
  target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR}/lib ${TIRPC_INCLUDE_DIRS})
  target_link_libraries(${target} PUBLIC ${ARG_LAYERS} ${BREV_TIRPC} Threads::Threads ${CMAKE_DL_LIBS})
  target_compile_definitions(${target} PUBLIC BREV_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
                                              BREV_BIN_DIR="${CMAKE_BINARY_DIR}/bin")
endfunction()

# brev_per_job_program(<target>): a program started once for every job (the starter,
# bvcheckpriv, bvsubmit) carries its own C++ runtime and the service libraries' archives, so
# that no start loads and relocates the shared ones. The C library stays shared: its user and
# group lookups load the system's name-service modules, which must match the installed C
# library after its updates. The sanitizer build keeps the shared libraries its checks hook
# into.
function(brev_per_job_program target)
  if(BREV_SANITIZE OR BREV_TSAN)
    return()
  endif()
  set_target_properties(${target} PROPERTIES BREV_STATIC_SERVICES ON)
  target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc)
endfunction()

# brev_tests_in(<dir> <prefix> [LIBS ...]): one GoogleTest executable per test_*.cpp in <dir>,
# each linked with brevcore, the extra libraries, any support .cpp files (not test_*) in <dir>,
# and the shared test main and base of tests/support.
function(brev_tests_in dir prefix)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  file(GLOB _tests CONFIGURE_DEPENDS ${dir}/test_*.cpp)
  file(GLOB _all CONFIGURE_DEPENDS ${dir}/*.cpp)
  set(_support ${_all})
  if(_tests)
    list(REMOVE_ITEM _support ${_tests})
  endif()
  string(REPLACE "/" "_" prefix "${prefix}")
  foreach(t IN LISTS _tests)
    get_filename_component(_name ${t} NAME_WE)
    set(_target ${prefix}_${_name})
    set(_props TIMEOUT 300)
    if(_target IN_LIST BREV_TSAN_TESTS)
      list(APPEND _props LABELS tsan)
    elseif(BREV_TSAN)
      continue()
    endif()
    add_executable(${_target} ${t} ${_support})
    set_target_properties(${_target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${BREV_TEST_OUTPUT_DIRECTORY})
    target_link_libraries(${_target} PRIVATE ${ARG_LIBS} brevcore brev_testmain brev_testbase GTest::gmock)
    target_compile_definitions(${_target} PRIVATE BREV_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
                               BREV_BIN_DIR="${CMAKE_BINARY_DIR}/bin"
                               BREV_TEST_DIR="${dir}")
    gtest_discover_tests(${_target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 30
                         PROPERTIES ${_props})
  endforeach()
endfunction()

# brev_program(<name> [LIBS ...] [TEST_LIBS ...] [SUBDIRS ...]): an executable from every .cpp of the
# current folder and of the sub-folders listed under SUBDIRS (the program's parts) except those
# listed under EXCLUDE; its tests/ folder gets brev_tests_in with the program's own library (the
# same sources without main.cpp) so tests can drive its classes in-process.
function(brev_program name)
  cmake_parse_arguments(ARG "" "" "LIBS;EXCLUDE;TEST_LIBS;SUBDIRS" ${ARGN})
  file(GLOB _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  foreach(d IN LISTS ARG_SUBDIRS)
    file(GLOB _sub CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${d}/*.cpp)
    list(APPEND _srcs ${_sub})
  endforeach()
  foreach(x IN LISTS ARG_EXCLUDE)
    list(REMOVE_ITEM _srcs ${CMAKE_CURRENT_SOURCE_DIR}/${x})
  endforeach()
  set(_main ${CMAKE_CURRENT_SOURCE_DIR}/main.cpp)
  set(_lib_srcs ${_srcs})
  list(REMOVE_ITEM _lib_srcs ${_main})
  set(_libname ${name}_objs)
  if(_lib_srcs)
    add_library(${_libname} STATIC ${_lib_srcs})
    target_link_libraries(${_libname} PUBLIC brevcore ${ARG_LIBS})
  else()
    add_library(${_libname} INTERFACE)
    target_link_libraries(${_libname} INTERFACE brevcore ${ARG_LIBS})
  endif()
  add_executable(${name} ${_main})
  target_link_libraries(${name} PRIVATE ${_libname})
  brev_install_program(${name})
  if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/tests)
    file(RELATIVE_PATH _rel ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
    brev_tests_in(${CMAKE_CURRENT_SOURCE_DIR}/tests ${_rel} LIBS ${_libname} ${ARG_TEST_LIBS})
  endif()
endfunction()

# The resource manager's commands; they are installed in resmgr/full/bin, where the master's
# -E option looks for them. Every other program goes to bin (the BIN of the configuration).
set(BREV_RESMGR_COMMANDS bvracctmrg bvrclusterauth bvrconfig bvrctl bvrmovespool bvrq bvrstatus)

# brev_install_program(<target>): installs a program or command with mode 0755. No program
# is installed set-user-id: the daemons are started by root, the commands run as their user.
function(brev_install_program target)
  if(target IN_LIST BREV_RESMGR_COMMANDS)
    set(_dest resmgr/full/bin)
  else()
    set(_dest bin)
  endif()
  install(TARGETS ${target} RUNTIME DESTINATION ${_dest}
          PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                      WORLD_READ WORLD_EXECUTE)
endfunction()
