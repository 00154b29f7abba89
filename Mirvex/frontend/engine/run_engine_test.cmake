# Runs one engine test file with node's test runner. The harness folder is copied next to
# the pages' node_modules (into WORK/engine-run/NAME) so that its imports resolve there.
# Run with -DSOURCE=<harness folder> -DWORK=<npm work folder> -DNODE=<node> -DTEST=<file>.
get_filename_component(name ${TEST} NAME_WE)
set(run ${WORK}/engine-run/${name})
file(REMOVE_RECURSE ${run})
file(MAKE_DIRECTORY ${run})
file(GLOB files ${SOURCE}/*.mjs)
file(COPY ${files} DESTINATION ${run})
execute_process(COMMAND ${NODE} --test --test-force-exit --test-reporter=spec ${run}/${TEST}
                WORKING_DIRECTORY ${run}
                RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${TEST} failed (${rc})")
endif()
