# Run as a script: cmake -DBUILD_DIR=... -DWORK_DIR=... -DHOST_SOURCE=...
#                        -DCXX_COMPILER=... [-DSANITIZE=...] -P install_and_use.cmake
function(run)
    execute_process(COMMAND ${ARGV} RESULT_VARIABLE result OUTPUT_VARIABLE output
                    ERROR_VARIABLE output)
    if(NOT result EQUAL 0)
        message(FATAL_ERROR "failed (${result}): ${ARGV}\n${output}")
    endif()
endfunction()

file(REMOVE_RECURSE ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)
run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})

set(host_flags -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_CXX_COMPILER=${CXX_COMPILER})
if(SANITIZE)
    list(APPEND host_flags -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=${SANITIZE})
endif()
run(${CMAKE_COMMAND} -S ${HOST_SOURCE} -B ${WORK_DIR}/host ${host_flags})
run(${CMAKE_COMMAND} --build ${WORK_DIR}/host)

set(log ${WORK_DIR}/logs/host.log)
run(${WORK_DIR}/host/tavlek_host ${WORK_DIR}/database ${log})
# file(READ) drops CR, so the line end is checked on the bytes.
file(READ ${log} bytes HEX)
file(READ ${log} text)
if(NOT bytes MATCHES "^0d0a"
   OR NOT text MATCHES "\n[0-9: ./-]+, [0-9]+: Tavlek: Databasen åpnet og klar til bruk[.]\n"
   OR NOT text MATCHES "Tavlek: Lagring til databasen fullført[.]")
    message(FATAL_ERROR "unexpected log file content: ${text}")
endif()
message(STATUS "installed into ${prefix}; the host stored a batch, read it back and logged:${text}")
