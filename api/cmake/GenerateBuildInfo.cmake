# Script mode: SOURCE_DIR, OUTPUT. Writes the build information source: the checkout's
# revision (40 zeros when the source is not a git checkout, so a tarball builds too) and the
# UTC build time (SOURCE_DATE_EPOCH when set, for reproducible builds).
#
# It runs on every build but rewrites OUTPUT only when the revision (or SOURCE_DATE_EPOCH)
# differs from what OUTPUT already records: an unchanged file keeps its time, so the build tool
# recompiles nothing and relinks nothing. Without SOURCE_DATE_EPOCH the time stamp is therefore
# the time of the first build of a revision.
set(revision "0000000000000000000000000000000000000000")
find_package(Git QUIET)
if(GIT_FOUND)
  # Only the source's own checkout counts, not a repository that happens to enclose it.
  execute_process(COMMAND ${GIT_EXECUTABLE} -C ${SOURCE_DIR} rev-parse --show-toplevel
                  RESULT_VARIABLE top_rc OUTPUT_VARIABLE top OUTPUT_STRIP_TRAILING_WHITESPACE
                  ERROR_QUIET)
  file(REAL_PATH "${SOURCE_DIR}" source_real)
  if(top_rc EQUAL 0)
    file(REAL_PATH "${top}" top_real)
  endif()
  if(top_rc EQUAL 0 AND top_real STREQUAL source_real)
    execute_process(COMMAND ${GIT_EXECUTABLE} -C ${SOURCE_DIR} rev-parse HEAD
                    RESULT_VARIABLE rc OUTPUT_VARIABLE head OUTPUT_STRIP_TRAILING_WHITESPACE
                    ERROR_QUIET)
    string(TOLOWER "${head}" head)
    if(rc EQUAL 0 AND head MATCHES "^[0-9a-f]+$")
      string(LENGTH "${head}" head_length)
      if(head_length EQUAL 40)
        set(revision "${head}")
      endif()
    endif()
  endif()
endif()

set(key "revision ${revision} epoch $ENV{SOURCE_DATE_EPOCH}")
if(EXISTS ${OUTPUT})
  file(STRINGS ${OUTPUT} recorded LIMIT_COUNT 1 REGEX "^// revision ")
  if(recorded STREQUAL "// ${key}")
    return()
  endif()
endif()

# string(TIMESTAMP) honours SOURCE_DATE_EPOCH by itself.
string(TIMESTAMP stamp "%Y-%m-%dT%H:%M:%SZ" UTC)
file(WRITE ${OUTPUT}.tmp "// ${key}
// Generated at build time; do not edit.
#include \"BuildInfo.h\"

namespace pyx::api {

const char kBuildTimestamp[] = \"${stamp}\";
const char kGitHash[] = \"${revision}\";

}  // namespace pyx::api
")
file(RENAME ${OUTPUT}.tmp ${OUTPUT})
