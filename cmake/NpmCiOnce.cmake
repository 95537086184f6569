# Installs DIR's packages with `npm ci` (exact versions and integrity from DIR/package-lock.json,
# no install scripts) once per lock file: every build tree of the checkout shares the result, and
# builds that meet here take turns. Run with: cmake -DDIR=<folder> -DNPM=<npm> -P NpmCiOnce.cmake
if(NOT DIR OR NOT NPM)
  message(FATAL_ERROR "NpmCiOnce.cmake needs DIR and NPM")
endif()
file(LOCK "${DIR}/.npm-ci.lock" GUARD PROCESS TIMEOUT 1800)
file(SHA256 "${DIR}/package-lock.json" _want)
set(_stamp "${DIR}/node_modules/.brelm-installed")
set(_have "")
if(EXISTS "${_stamp}")
  file(READ "${_stamp}" _have)
endif()
if(NOT _have STREQUAL _want)
  message(STATUS "Installing the packages of ${DIR} (npm ci)")
  execute_process(
    COMMAND "${NPM}" ci --ignore-scripts --no-audit --no-fund --loglevel=error
    WORKING_DIRECTORY "${DIR}"
    RESULT_VARIABLE _rc)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "npm ci in ${DIR} failed (${_rc})")
  endif()
  file(WRITE "${_stamp}" "${_want}")
endif()
