# What a build is: RISKD_GIT_COMMIT (empty outside a git checkout),
# RISKD_BUILD_DATE (UTC, SOURCE_DATE_EPOCH when set) and
# RISKD_PACKAGE_VERSION (cmake/package_version.cmake). A new commit re-runs
# the configuration, so a binary or package never names an old one.
find_package(Git QUIET)
set(RISKD_GIT_COMMIT "")
if(GIT_FOUND)
  execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --short=12 HEAD
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
    OUTPUT_VARIABLE commit OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE git_result ERROR_QUIET)
  if(git_result EQUAL 0)
    set(RISKD_GIT_COMMIT ${commit})
    execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --absolute-git-dir
      WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
      OUTPUT_VARIABLE git_dir OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(EXISTS ${git_dir}/logs/HEAD)
      set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${git_dir}/logs/HEAD)
    endif()
  endif()
endif()
string(TIMESTAMP RISKD_BUILD_DATE "%Y-%m-%dT%H:%M:%SZ" UTC)
include(${CMAKE_CURRENT_LIST_DIR}/package_version.cmake)
