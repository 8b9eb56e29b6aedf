# Writes the sidecar's version file: the project version, and the commit it
# was built from when the source is a git checkout (".dirty" when tracked
# files differ from it). Runs at every build, and rewrites the file only when
# the text changes, so an unchanged tree rebuilds nothing.
#
# Inputs: VERSION (project version), SOURCE_DIR, OUTPUT (the .cpp to write).
set(version "${VERSION}")
find_package(Git QUIET)
if(GIT_FOUND AND EXISTS "${SOURCE_DIR}/.git")
  execute_process(COMMAND "${GIT_EXECUTABLE}" -C "${SOURCE_DIR}" rev-parse --short=12 HEAD
    OUTPUT_VARIABLE commit OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE failed ERROR_QUIET)
  if(NOT failed AND commit)
    set(version "${version}+${commit}")
    execute_process(COMMAND "${GIT_EXECUTABLE}" -C "${SOURCE_DIR}" diff --quiet HEAD --
      RESULT_VARIABLE dirty ERROR_QUIET)
    if(dirty)
      set(version "${version}.dirty")
    endif()
  endif()
endif()

set(text "// Generated at build time from the project version and the git commit.
#include \"process/version.h\"

namespace process {

std::string_view version() { return \"${version}\"; }

}  // namespace process
")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
endif()
if(NOT old STREQUAL text)
  file(WRITE "${OUTPUT}" "${text}")
endif()
if(DEFINED VERSION_FILE)
  file(WRITE "${VERSION_FILE}" "${version}\n")
endif()
