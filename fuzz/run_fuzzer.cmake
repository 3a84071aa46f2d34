# Runs one libFuzzer target for a bounded time.
#   cmake -DFUZZER=<binary> -DSEEDS=<seed dir> -DWORK=<scratch dir>
#         [-DTIMEOUT=<seconds per input>] [-DRSS_LIMIT_MB=<MiB>] -P run_fuzzer.cmake
# TAVLEK_FUZZ_SECONDS in the environment sets the time (default 5). New inputs
# go to WORK/corpus, never into the committed seeds; an input that crashes,
# takes longer than TIMEOUT (default 10 s) or makes the process larger than
# RSS_LIMIT_MB (default 2048) is kept in WORK and fails the run.
if(DEFINED ENV{TAVLEK_FUZZ_SECONDS})
  set(seconds $ENV{TAVLEK_FUZZ_SECONDS})
else()
  set(seconds 5)
endif()
if(NOT DEFINED TIMEOUT)
  set(TIMEOUT 10)
endif()
if(NOT DEFINED RSS_LIMIT_MB)
  set(RSS_LIMIT_MB 2048)
endif()
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/corpus)
execute_process(
  COMMAND ${FUZZER} -max_total_time=${seconds} -timeout=${TIMEOUT} -rss_limit_mb=${RSS_LIMIT_MB}
          -print_final_stats=1 -artifact_prefix=${WORK}/ ${WORK}/corpus ${SEEDS}
  WORKING_DIRECTORY ${WORK}
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${FUZZER} failed (${rc}); the input that broke it is in ${WORK}")
endif()
