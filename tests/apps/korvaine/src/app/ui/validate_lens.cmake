# Runs the glTF validator on MODEL and fails unless it reports no error.
execute_process(COMMAND ${NODE} ${VALIDATOR} ${MODEL} OUTPUT_VARIABLE report RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "The glTF validator did not run (status ${status}); run tools/install-deps")
endif()
if(NOT report MATCHES "\"errors\":0,")
  message(FATAL_ERROR "The glTF validator reports errors: ${report}")
endif()
message(STATUS "${report}")
