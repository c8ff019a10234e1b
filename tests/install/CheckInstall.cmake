# Installs the build into a temporary prefix and builds a plain C consumer
# against it twice: through pkg-config and through find_package(vorni).
file(REMOVE_RECURSE ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "failed: ${ARGN}\n${out}\n${err}")
  endif()
  message(STATUS "${out}")
endfunction()

run(${CMAKE} --install ${BUILD_DIR} --prefix ${prefix})

# pkg-config
file(GLOB pcDirs ${prefix}/lib*/pkgconfig ${prefix}/lib/*/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "${pcDirs}")
execute_process(COMMAND pkg-config --cflags --libs vorni OUTPUT_VARIABLE flags
  RESULT_VARIABLE status OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "pkg-config does not find vorni in ${pcDirs}")
endif()
separate_arguments(flags UNIX_COMMAND "${flags}")
execute_process(COMMAND pkg-config --variable=libdir vorni OUTPUT_VARIABLE libdir
  OUTPUT_STRIP_TRAILING_WHITESPACE)
run(cc -std=c99 -Wall -Wextra -Werror -pedantic ${SOURCE_DIR}/consumer/consumer.c ${flags} -lm
    -o ${WORK_DIR}/consumer-pkgconfig)
run(${CMAKE} -E env LD_LIBRARY_PATH=${libdir} ${WORK_DIR}/consumer-pkgconfig)

# CMake package
run(${CMAKE} -S ${SOURCE_DIR}/consumer -B ${WORK_DIR}/cmake-build -DCMAKE_PREFIX_PATH=${prefix})
run(${CMAKE} --build ${WORK_DIR}/cmake-build)
run(${CMAKE} -E env LD_LIBRARY_PATH=${libdir} ${WORK_DIR}/cmake-build/consumer)
