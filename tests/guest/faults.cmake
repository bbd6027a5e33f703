# Faults and load with a Linux guest: a stream peer or a frames client killed mid-traffic,
# standard input closed, a badly lossy link, a SYN flood, stalled sides, many connections at
# once, and the soak script's one-minute run.
add_executable(fault-client ${CMAKE_CURRENT_LIST_DIR}/fault_client.cpp)
target_include_directories(fault-client PRIVATE ${PROJECT_SOURCE_DIR}/tests)
add_executable(fault-peer ${CMAKE_CURRENT_LIST_DIR}/fault_peer.cpp)
add_executable(fault-soak ${CMAKE_CURRENT_LIST_DIR}/fault_soak.cpp)
target_include_directories(fault-soak PRIVATE ${PROJECT_SOURCE_DIR}/tests)
set(fault_programs fault-client fault-peer ${guest_programs})

foreach(area fault load)
  tarnel_test(guest_${area} SOURCES ${CMAKE_CURRENT_LIST_DIR}/${area}_guest_test.cpp
              LIBS tarnel_guest_support LABELS guest)
  add_dependencies(guest_${area} ${fault_programs})
  if(TARGET tarnel-net)
    add_dependencies(guest_${area} tarnel-net)
  endif()
endforeach()
# A sanitized daemon keeps shadow memory and a quarantine: its resident size says nothing then.
# It is also several times slower, so the long transfers get shorter.
if(TARNEL_SANITIZE)
  target_compile_definitions(guest_load PRIVATE TARNEL_SANITIZED_DAEMON=1)
  target_compile_definitions(guest_fault PRIVATE TARNEL_SANITIZED_DAEMON=1)
endif()

# bench/soak.sh 1: a minute of mixed traffic on a lossy link, every byte checked.
add_test(NAME guest_soak_one_minute
         COMMAND ${PROJECT_SOURCE_DIR}/bench/soak.sh 1
         WORKING_DIRECTORY ${PROJECT_SOURCE_DIR})
set_tests_properties(guest_soak_one_minute PROPERTIES LABELS guest TIMEOUT 300
                     ENVIRONMENT "TARNEL_BUILD_DIR=${PROJECT_BINARY_DIR}")
