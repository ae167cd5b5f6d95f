# Writes one Windows DLL's version resource with the build identifier of the
# tree as it is being built, run at every build (cmake -P):
#   -DSOURCE_DIR=  the source tree (its git commit names the build)
#   -DTEMPLATE=    src/version.rc.in
#   -DOUTPUT=      the .rc file to write (rewritten only when it changes, so
#                  an unchanged build links nothing again)
#   -DBUILD_ID=    the identifier to use instead of the commit (release
#                  builds from a tarball; empty: the commit, else "unknown")
#   and the template's values: TOLLRDR_FILE_VERSION, TOLLRDR_FILE_DESCRIPTION,
#   TOLLRDR_FILE_NAME, TOLLRDR_RELEASE, lib.
if(NOT BUILD_ID)
  execute_process(COMMAND git -C "${SOURCE_DIR}" rev-parse --short=12 HEAD
    OUTPUT_VARIABLE BUILD_ID OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE _rc ERROR_QUIET)
  if(NOT _rc EQUAL 0 OR NOT BUILD_ID)
    set(BUILD_ID unknown)
  else()
    execute_process(COMMAND git -C "${SOURCE_DIR}" status --porcelain --untracked-files=no
      OUTPUT_VARIABLE _changes RESULT_VARIABLE _rc ERROR_QUIET)
    if(_rc EQUAL 0 AND _changes)
      string(APPEND BUILD_ID "-modified")
    endif()
  endif()
endif()
string(REPLACE "." "," TOLLRDR_FILE_VERSION_COMMAS "${TOLLRDR_FILE_VERSION}")
string(REPLACE "." "," TOLLRDR_RELEASE_COMMAS "${TOLLRDR_RELEASE}")
set(TOLLRDR_PRODUCT_VERSION "${TOLLRDR_RELEASE} build ${BUILD_ID}")
configure_file("${TEMPLATE}" "${OUTPUT}" @ONLY)
