# Script mode: BUILD_DIR, CONSUMER_DIR, WORK_DIR, GENERATOR.
file(REMOVE_RECURSE ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "failed (${rc}): ${ARGN}\n${out}\n${err}")
  endif()
  set(run_output "${out}" PARENT_SCOPE)
endfunction()

run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})

# find_package
run(${CMAKE_COMMAND} -S ${CONSUMER_DIR} -B ${WORK_DIR}/cmake-consumer -G ${GENERATOR}
    -DCMAKE_PREFIX_PATH=${prefix})
run(${CMAKE_COMMAND} --build ${WORK_DIR}/cmake-consumer)
run(${WORK_DIR}/cmake-consumer/consumer)
run(${WORK_DIR}/cmake-consumer/main_road)
run(${WORK_DIR}/cmake-consumer/devices)

# pkg-config
file(GLOB_RECURSE pc_files ${prefix}/*/pyxcomm.pc)
list(GET pc_files 0 pc_file)
get_filename_component(pc_dir ${pc_file} DIRECTORY)
set(ENV{PKG_CONFIG_PATH} ${pc_dir})
run(pkg-config --define-prefix --cflags --libs pyxcomm)
string(STRIP "${run_output}" flags)
separate_arguments(flags UNIX_COMMAND "${flags}")
get_filename_component(libdir ${pc_dir} DIRECTORY)
run(cc -std=c99 -Wall -Werror ${CONSUMER_DIR}/consumer.c ${flags} -Wl,-rpath,${libdir}
    -o ${WORK_DIR}/pc-consumer)
run(${WORK_DIR}/pc-consumer)
run(cc -std=c99 -Wall -Wextra -Werror ${CONSUMER_DIR}/main_road.c ${flags} -Wl,-rpath,${libdir}
    -o ${WORK_DIR}/pc-main-road)
run(${WORK_DIR}/pc-main-road)
run(cc -std=c99 -Wall -Wextra -Werror ${CONSUMER_DIR}/devices.c ${flags} -Wl,-rpath,${libdir}
    -o ${WORK_DIR}/pc-devices)
run(${WORK_DIR}/pc-devices)
