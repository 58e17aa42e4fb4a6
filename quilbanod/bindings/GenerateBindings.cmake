# Generates the gSOAP bindings of the four ONVIF services into the build tree while CMake
# configures, and again only when one of their inputs changed: the WSDLs and schemas, the
# hand-written inputs beside this file, gSOAP's typemap and tools, and the options below.
#
# The serializer file is split (soapcpp2 -f) so that a parallel build compiles it on all
# cores; how many parts that gives depends on the WSDLs, which is why the generation runs at
# configure time and the parts are globbed afterwards.

# Serializer definitions per soapC part: about ten parts of similar compile time.
set(QUILBANOD_SOAP_SPLIT 300)
set(QUILBANOD_WSDL2H_OPTIONS -d -P -L -O4)
set(QUILBANOD_SOAPCPP2_OPTIONS -2 -j -S -x -L -w -f${QUILBANOD_SOAP_SPLIT})

# The service descriptions of the four services, relative to the WSDL folder.
set(QUILBANOD_WSDLS
  wsdl/ver10/device/wsdl/devicemgmt.wsdl
  wsdl/ver10/media/wsdl/media.wsdl
  wsdl/ver20/media/wsdl/media.wsdl
  wsdl/ver10/deviceio.wsdl)

# quilbanod_missing_wsdls(<wsdl dir> <result variable>)
# Sets <result variable> to the service descriptions <wsdl dir> lacks (empty when none).
function(quilbanod_missing_wsdls wsdl_dir result)
  set(missing)
  foreach(file IN LISTS QUILBANOD_WSDLS)
    if(NOT EXISTS ${wsdl_dir}/${file})
      list(APPEND missing ${file})
    endif()
  endforeach()
  set(${result} ${missing} PARENT_SCOPE)
endfunction()

# quilbanod_generate_bindings(<wsdl dir> <output dir> <result variable>)
# Sets <result variable> to the list of generated sources to compile. <wsdl dir> must hold
# every description (quilbanod_missing_wsdls).
function(quilbanod_generate_bindings wsdl_dir out_dir result)
  set(here ${CMAKE_CURRENT_FUNCTION_LIST_DIR})
  list(TRANSFORM QUILBANOD_WSDLS PREPEND ${wsdl_dir}/ OUTPUT_VARIABLE wsdls)

  set(stock_typemap ${GSOAP_SHARE_DIR}/WS/typemap.dat)
  file(GLOB_RECURSE schemas ${wsdl_dir}/wsdl/*.xsd ${wsdl_dir}/wsdl/*.wsdl)
  file(GLOB own_inputs ${here}/*.dat ${here}/*.h ${here}/import/*.h)
  set(inputs ${schemas} ${own_inputs} ${stock_typemap} ${CMAKE_CURRENT_FUNCTION_LIST_FILE})
  list(SORT inputs)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${inputs})

  # What the bindings depend on, as one hash: the inputs' contents, the tools and options.
  execute_process(COMMAND ${SOAPCPP2} -V OUTPUT_VARIABLE tool_version ERROR_VARIABLE tool_version)
  set(fingerprint "${tool_version};${QUILBANOD_WSDL2H_OPTIONS};${QUILBANOD_SOAPCPP2_OPTIONS}")
  foreach(file IN LISTS inputs)
    file(SHA256 ${file} digest)
    string(APPEND fingerprint ";${digest}")
  endforeach()
  string(SHA256 fingerprint "${fingerprint}")

  set(stamp ${out_dir}/bindings.stamp)
  set(previous "")
  if(EXISTS ${stamp})
    file(READ ${stamp} previous)
  endif()
  if(NOT previous STREQUAL fingerprint OR NOT EXISTS ${out_dir}/soapH.h)
    message(STATUS "Generating the ONVIF bindings from ${wsdl_dir}")
    set(work ${out_dir}.work)
    file(REMOVE_RECURSE ${work})
    file(MAKE_DIRECTORY ${work} ${out_dir})

    file(READ ${stock_typemap} typemap)
    file(READ ${here}/typemap-onvif.dat additions)
    file(WRITE ${work}/typemap.dat "${typemap}\n${additions}")

    execute_process(
      COMMAND ${WSDL2H} ${QUILBANOD_WSDL2H_OPTIONS} -t ${work}/typemap.dat -o ${work}/onvif.h ${wsdls}
      WORKING_DIRECTORY ${work}
      RESULT_VARIABLE status OUTPUT_VARIABLE log ERROR_VARIABLE log)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "wsdl2h failed (${status}):\n${log}")
    endif()
    execute_process(
      COMMAND ${SOAPCPP2} ${QUILBANOD_SOAPCPP2_OPTIONS}
              -I${here}/import:${work}:${GSOAP_SHARE_DIR}/import:${GSOAP_SHARE_DIR}
              ${here}/onvif-services.h
      WORKING_DIRECTORY ${work}
      RESULT_VARIABLE status OUTPUT_VARIABLE log ERROR_VARIABLE log)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "soapcpp2 failed (${status}):\n${log}")
    endif()

    # Copy only what changed, so that regenerating identical code rebuilds nothing; drop
    # parts that a new split no longer produces.
    file(GLOB produced RELATIVE ${work} ${work}/soap*.h ${work}/soap*.cpp ${work}/*.nsmap)
    file(GLOB existing RELATIVE ${out_dir} ${out_dir}/soap*.h ${out_dir}/soap*.cpp ${out_dir}/*.nsmap)
    foreach(name IN LISTS existing)
      if(NOT name IN_LIST produced)
        file(REMOVE ${out_dir}/${name})
      endif()
    endforeach()
    foreach(name IN LISTS produced)
      execute_process(COMMAND ${CMAKE_COMMAND} -E copy_if_different ${work}/${name} ${out_dir}/${name})
    endforeach()
    file(REMOVE_RECURSE ${work})
    file(WRITE ${stamp} "${fingerprint}")
  endif()

  file(GLOB sources ${out_dir}/soapC_*.cpp ${out_dir}/soap*BindingService.cpp)
  list(SORT sources)
  set(${result} ${sources} PARENT_SCOPE)
endfunction()
