# Runs the generator twice into fresh directories and requires byte-identical output, both
# between the two runs and against what the build produced.
foreach(run a b)
  file(REMOVE_RECURSE ${WORK_DIR}/${run})
  file(MAKE_DIRECTORY ${WORK_DIR}/${run})
  execute_process(COMMAND ${GENERATOR} ${WORK_DIR}/${run} RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "generator run ${run} failed: ${result}")
  endif()
endforeach()

foreach(stem ${STEMS})
  foreach(file ${stem}.zip ${stem}.xml)
    foreach(other ${WORK_DIR}/b/${file} ${BUILD_DIR}/${file})
      execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${WORK_DIR}/a/${file} ${other}
                      RESULT_VARIABLE different)
      if(different)
        message(FATAL_ERROR "${file}: ${WORK_DIR}/a/${file} and ${other} differ")
      endif()
    endforeach()
  endforeach()
endforeach()
message(STATUS "GenICam archives are reproducible")
