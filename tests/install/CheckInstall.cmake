# Installs the build into a temporary prefix and builds a plain C consumer
# against it twice: through pkg-config and through find_package(vorni).
# C_COMPILER and TOOLCHAIN_FILE are the build's own, so that a cross build's
# package is consumed by the cross compiler; WINDOWS: the consumer runs
# through EMULATOR with the installed DLL copied beside it, where Windows
# looks for it; a Linux cross build's runs through EMULATOR too.
file(REMOVE_RECURSE ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "failed: ${ARGN}\n${out}\n${err}")
  endif()
  message(STATUS "${out}")
endfunction()

# Runs the consumer built in directory dir from the installed library.
function(run_consumer dir)
  if(WINDOWS)
    file(GLOB dlls ${prefix}/bin/*.dll)
    file(COPY ${dlls} DESTINATION ${dir})
    run(${EMULATOR} ${dir}/${ARGN}.exe INPUT_FILE /dev/null TIMEOUT 120)
  else()
    # A Linux cross build's consumer runs under qemu, whose -L sysroot the
    # installed library's directory joins through the target's loader.
    run(${CMAKE} -E env LD_LIBRARY_PATH=${libdir} ${EMULATOR} ${dir}/${ARGN} TIMEOUT 120)
  endif()
endfunction()

run(${CMAKE} --install ${BUILD_DIR} --prefix ${prefix})

# pkg-config
file(GLOB pcDirs ${prefix}/lib*/pkgconfig ${prefix}/lib/*/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "${pcDirs}")
execute_process(COMMAND pkg-config --cflags --libs vorni vorni-ceiling OUTPUT_VARIABLE flags
  RESULT_VARIABLE status OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "pkg-config does not find vorni and vorni-ceiling in ${pcDirs}")
endif()
separate_arguments(flags UNIX_COMMAND "${flags}")
execute_process(COMMAND pkg-config --variable=libdir vorni OUTPUT_VARIABLE libdir
  OUTPUT_STRIP_TRAILING_WHITESPACE)
run(${C_COMPILER} -std=c99 -Wall -Wextra -Werror -pedantic ${SOURCE_DIR}/consumer/consumer.c ${flags} -lm
    -o ${WORK_DIR}/consumer-pkgconfig)
run_consumer(${WORK_DIR} consumer-pkgconfig)

# CMake package. A toolchain's find-root settings would look for the package
# under the target's root, so its directory is named outright.
file(GLOB packageDirs ${prefix}/lib*/cmake/vorni ${prefix}/lib/*/cmake/vorni)
set(consumerOptions -Dvorni_DIR=${packageDirs})
if(TOOLCHAIN_FILE)
  list(APPEND consumerOptions -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN_FILE})
endif()
run(${CMAKE} -S ${SOURCE_DIR}/consumer -B ${WORK_DIR}/cmake-build ${consumerOptions})
run(${CMAKE} --build ${WORK_DIR}/cmake-build)
run_consumer(${WORK_DIR}/cmake-build consumer)
