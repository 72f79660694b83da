# RISKD_PACKAGE_VERSION: the Debian package's version, which must grow with
# every commit, or apt keeps an installed older build ("already the newest
# version"). In a git checkout it is the project's version, then the
# commit's committer time (UTC, to the second), the number of commits in
# its history, and its short hash:
# 1.0.0+git20261218091500.812.6f541a8c920f. The time orders builds; the
# count orders commits made in one second (a rebase makes many); the hash
# names the build. Outside a checkout: the project's version alone.
#
# Included by the build (cmake/build_info.cmake) for PROJECT_SOURCE_DIR;
# also runs as a script, printing the version of the tree at SOURCE_DIR:
#   cmake -DSOURCE_DIR=<tree> -DPROJECT_VERSION=1.0.0 -P cmake/package_version.cmake
find_package(Git QUIET)

function(riskd_git_output dir out_var)  # git arguments...
  execute_process(COMMAND ${GIT_EXECUTABLE} ${ARGN} WORKING_DIRECTORY ${dir}
    OUTPUT_VARIABLE output OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE result ERROR_QUIET)
  if(NOT result EQUAL 0)
    set(output "")
  endif()
  set(${out_var} "${output}" PARENT_SCOPE)
endfunction()

function(riskd_package_version dir out_var)
  set(version ${PROJECT_VERSION})
  if(GIT_FOUND)
    # TZ for the "-local" format: the same version wherever it is built.
    set(saved_tz "$ENV{TZ}")
    set(ENV{TZ} UTC)
    riskd_git_output(${dir} time log -1 --format=%cd --date=format-local:%Y%m%d%H%M%S)
    set(ENV{TZ} "${saved_tz}")
    riskd_git_output(${dir} count rev-list --count HEAD)
    riskd_git_output(${dir} hash rev-parse --short=12 HEAD)
    if("${time}.${count}.${hash}" MATCHES "^[0-9]+\\.[0-9]+\\.[0-9a-f]+$")
      set(version "${PROJECT_VERSION}+git${time}.${count}.${hash}")
    endif()
  endif()
  set(${out_var} ${version} PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE)
  riskd_package_version(${SOURCE_DIR} RISKD_PACKAGE_VERSION)
  message("${RISKD_PACKAGE_VERSION}")
else()
  riskd_package_version(${PROJECT_SOURCE_DIR} RISKD_PACKAGE_VERSION)
endif()
