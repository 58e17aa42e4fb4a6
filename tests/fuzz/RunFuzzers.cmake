# Builds the fuzz targets with clang in FUZZ_DIR and runs each for SECONDS seconds. Any
# crash, sanitizer report or leak fails the test; libFuzzer leaves the input that caused
# it in FUZZ_DIR/artifacts.
foreach(var SOURCE_DIR FUZZ_DIR CLANG CLANGXX SECONDS SANDBOX_TOOL GENICAM_DIR)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "RunFuzzers.cmake needs -D${var}=...")
  endif()
endforeach()

string(REPLACE "|" ";" forwarded "${FORWARDED}")
set(flags "-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer")
execute_process(
  COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${FUZZ_DIR}
          -DCMAKE_BUILD_TYPE=RelWithDebInfo
          -DCMAKE_C_COMPILER=${CLANG} -DCMAKE_CXX_COMPILER=${CLANGXX}
          "-DCMAKE_C_FLAGS=${flags}" "-DCMAKE_CXX_FLAGS=${flags}"
          # libFuzzer's usual optimisation, and line tables for the reports: the build is
          # most of this test's time.
          "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -gline-tables-only -DNDEBUG"
          "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -gline-tables-only -DNDEBUG"
          -DDEXMOREL_FUZZ=ON ${forwarded}
  RESULT_VARIABLE status)
if(status)
  message(FATAL_ERROR "configuring the fuzz build failed")
endif()
# The cores this test may use (nproc honours the affinity a run was given), not all the
# machine has: the other tests run beside this build.
execute_process(COMMAND nproc OUTPUT_VARIABLE cores OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE status)
if(status OR NOT cores)
  cmake_host_system_information(RESULT cores QUERY NUMBER_OF_LOGICAL_CORES)
endif()
set(targets gvcp_dispatcher_fuzz pipe_handler_fuzz)
# quilbanod is part of the fuzz build when its WSDLs and libraries are there.
file(STRINGS ${FUZZ_DIR}/CMakeCache.txt skipped REGEX "^QUILBANOD_SKIPPED_REASON:INTERNAL=.+")
if(NOT skipped)
  list(APPEND targets onvif_request_fuzz)
endif()
execute_process(
  COMMAND ${CMAKE_COMMAND} --build ${FUZZ_DIR} --target ${targets} --parallel ${cores}
  RESULT_VARIABLE status)
if(status)
  message(FATAL_ERROR "building the fuzz targets failed")
endif()

file(MAKE_DIRECTORY ${FUZZ_DIR}/artifacts)
set(options -max_total_time=${SECONDS} -rss_limit_mb=4096 -max_len=1500
            -artifact_prefix=${FUZZ_DIR}/artifacts/)

# The dispatcher runs no command; it only saves its bootstrap file under its root.
file(REMOVE_RECURSE ${FUZZ_DIR}/gvcp-root)
file(MAKE_DIRECTORY ${FUZZ_DIR}/gvcp-root/root ${FUZZ_DIR}/corpus-gvcp)
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env CAMERA_ROOT=${FUZZ_DIR}/gvcp-root
          ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1
          ${FUZZ_DIR}/tests/fuzz/gvcp_dispatcher_fuzz ${options} ${FUZZ_DIR}/corpus-gvcp
  RESULT_VARIABLE status)
if(status)
  message(FATAL_ERROR "gvcp_dispatcher_fuzz found a fault (status ${status})")
endif()

# The pipe handler runs the whole device service, in a camera sandbox.
execute_process(COMMAND ${SANDBOX_TOOL} --model P --genicam ${GENICAM_DIR}
                OUTPUT_VARIABLE made RESULT_VARIABLE status)
if(status)
  message(FATAL_ERROR "make-sandbox failed")
endif()
string(STRIP "${made}" made)
string(REGEX REPLACE ".*\n" "" root "${made}")
if(NOT EXISTS ${root}/usr/lib/sim/stub-lib.sh)
  message(FATAL_ERROR "make-sandbox gave no sandbox: ${made}")
endif()
file(MAKE_DIRECTORY ${FUZZ_DIR}/corpus-pipe)
# Its threads stay alive when libFuzzer exits: leak checking would only report them.
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env CAMERA_ROOT=${root} ASAN_OPTIONS=detect_leaks=0
          UBSAN_OPTIONS=print_stacktrace=1
          unshare -n -- ${FUZZ_DIR}/tests/fuzz/pipe_handler_fuzz ${options} ${FUZZ_DIR}/corpus-pipe
  RESULT_VARIABLE status)
if(status)
  file(REMOVE_RECURSE ${root})
  message(FATAL_ERROR "pipe_handler_fuzz found a fault (status ${status})")
endif()

# quilbanod's request handling, in the same sandbox, with the requests as nginx hands them
# over (the intake takes at most 64 KiB; a little more shows the bound). The seeds are one
# request of each kind the services parse, so that the run starts past the envelope.
if(NOT skipped)
  set(corpus ${FUZZ_DIR}/corpus-onvif)
  file(MAKE_DIRECTORY ${corpus})
  set(open "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\" xmlns:tds=\"http://www.onvif.org/ver10/device/wsdl\" xmlns:trt=\"http://www.onvif.org/ver10/media/wsdl\" xmlns:tr2=\"http://www.onvif.org/ver20/media/wsdl\" xmlns:tt=\"http://www.onvif.org/ver10/schema\">")
  set(login "<s:Header><Security s:mustUnderstand=\"1\" xmlns=\"http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd\"><UsernameToken><Username>vidov</Username><Password>vidov</Password></UsernameToken></Security></s:Header>")
  set(digest "<s:Header><Security xmlns=\"http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd\" xmlns:wsu=\"http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd\"><UsernameToken><Username>vidov</Username><Password Type=\"http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-username-token-profile-1.0#PasswordDigest\">tuOSpGlFlIXsozq4HFNeeGeFLEI=</Password><Nonce EncodingType=\"http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-soap-message-security-1.0#Base64Binary\">LKqI6G/AikKCQrN0zqZFlg==</Nonce><wsu:Created>2024-01-01T00:00:00Z</wsu:Created></UsernameToken></Security></s:Header>")
  set(bodies
      "<tds:GetSystemDateAndTime/>"
      "<tds:SetSystemDateAndTime><tds:DateTimeType>Manual</tds:DateTimeType><tds:DaylightSavings>false</tds:DaylightSavings><tds:TimeZone><tt:TZ>CST-8</tt:TZ></tds:TimeZone><tds:UTCDateTime><tt:Time><tt:Hour>1</tt:Hour><tt:Minute>2</tt:Minute><tt:Second>3</tt:Second></tt:Time><tt:Date><tt:Year>2024</tt:Year><tt:Month>5</tt:Month><tt:Day>6</tt:Day></tt:Date></tds:UTCDateTime></tds:SetSystemDateAndTime>"
      "<tds:GetCapabilities><tds:Category>All</tds:Category></tds:GetCapabilities>"
      "<tds:GetServices><tds:IncludeCapability>true</tds:IncludeCapability></tds:GetServices>"
      "<tds:GetDeviceInformation/>"
      "<tds:AddScopes><tds:ScopeItem>onvif://www.onvif.org/name/x</tds:ScopeItem><tds:ScopeItem>y</tds:ScopeItem></tds:AddScopes>"
      "<trt:GetProfiles/>"
      "<trt:GetStreamUri><trt:StreamSetup><tt:Stream>RTP-Unicast</tt:Stream><tt:Transport><tt:Protocol>RTSP</tt:Protocol></tt:Transport></trt:StreamSetup><trt:ProfileToken>Stream1</trt:ProfileToken></trt:GetStreamUri>"
      "<trt:GetVideoEncoderConfigurationOptions><trt:ConfigurationToken>Stream1</trt:ConfigurationToken></trt:GetVideoEncoderConfigurationOptions>"
      "<trt:GetVideoEncoderConfiguration><trt:ConfigurationToken>none</trt:ConfigurationToken></trt:GetVideoEncoderConfiguration>"
      "<trt:CreateProfile><trt:Name>p</trt:Name></trt:CreateProfile>"
      "<tr2:GetProfiles><tr2:Type>All</tr2:Type></tr2:GetProfiles>"
      "<tr2:GetVideoEncoderConfigurationOptions/>")
  set(index 0)
  foreach(body ${bodies})
    math(EXPR index "${index} + 1")
    file(WRITE ${corpus}/seed-${index}.xml "${open}${login}<s:Body>${body}</s:Body></s:Envelope>")
  endforeach()
  file(WRITE ${corpus}/seed-digest.xml "${open}${digest}<s:Body><trt:GetProfiles/></s:Body></s:Envelope>")
  string(REPLACE "2003/05/soap-envelope" "schemas.xmlsoap.org/soap/envelope/" soap11 "${open}")
  file(WRITE ${corpus}/seed-soap11.xml "${soap11}<s:Body><tds:GetScopes/></s:Body></s:Envelope>")
  # -close_fd_mask=3: the operations' trace lines stay out of libFuzzer's and the sanitizers'
  # reports.
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env CAMERA_ROOT=${root} ASAN_OPTIONS=detect_leaks=1
            UBSAN_OPTIONS=print_stacktrace=1
            unshare -n -- ${FUZZ_DIR}/tests/fuzz/onvif_request_fuzz -max_total_time=${SECONDS}
            -rss_limit_mb=4096 -max_len=70000 -close_fd_mask=3
            -dict=${SOURCE_DIR}/tests/fuzz/onvif_request.dict
            -artifact_prefix=${FUZZ_DIR}/artifacts/ ${corpus}
    RESULT_VARIABLE status)
  if(status)
    file(REMOVE_RECURSE ${root})
    message(FATAL_ERROR "onvif_request_fuzz found a fault (status ${status})")
  endif()
endif()
file(REMOVE_RECURSE ${root})
