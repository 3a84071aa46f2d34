# Runs one libFuzzer target for a bounded time.
#   cmake -DFUZZER=<binary> -DSEEDS=<seed dir> -DWORK=<scratch dir> -P run_fuzzer.cmake
# TAVLEK_FUZZ_SECONDS in the environment sets the time (default 5). New inputs
# go to WORK/corpus, never into the committed seeds; an input that crashes or
# hangs the target (more than 10 s) is kept in WORK and fails the run.
if(DEFINED ENV{TAVLEK_FUZZ_SECONDS})
  set(seconds $ENV{TAVLEK_FUZZ_SECONDS})
else()
  set(seconds 5)
endif()
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/corpus)
execute_process(
  COMMAND ${FUZZER} -max_total_time=${seconds} -timeout=10 -rss_limit_mb=2048
          -print_final_stats=1 -artifact_prefix=${WORK}/ ${WORK}/corpus ${SEEDS}
  WORKING_DIRECTORY ${WORK}
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${FUZZER} failed (${rc}); the input that broke it is in ${WORK}")
endif()
