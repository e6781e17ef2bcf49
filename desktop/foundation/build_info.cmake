# Writes the build information source: the build time (UTC, RFC 3339) and the short
# commit of the source tree at build time. The file is rewritten only when it changes.
string(TIMESTAMP build_time "%Y-%m-%dT%H:%M:%SZ" UTC)
execute_process(COMMAND git -C "${SOURCE_DIR}" rev-parse --short HEAD
                OUTPUT_VARIABLE commit OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE git_result)
if(NOT git_result EQUAL 0 OR commit STREQUAL "")
  set(commit "unknown")
endif()
set(content "// Generated at build time.\nnamespace velora::build {\nconst char* BuildTime() { return \"${build_time}\"; }\nconst char* GitCommit() { return \"${commit}\"; }\n}  // namespace velora::build\n")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
endif()
if(NOT old STREQUAL content)
  file(WRITE "${OUTPUT}" "${content}")
endif()
