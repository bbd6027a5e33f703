# Faults and load with a Linux guest: a stream peer or a frames client killed mid-traffic,
# standard input closed, a badly lossy link, a SYN flood, stalled sides, many connections at
# once, and the soak script's one-minute run.
foreach(program client peer soak)
  tarnel_guest_program(fault-${program} ${CMAKE_CURRENT_LIST_DIR}/fault_${program}.cpp)
endforeach()
set(fault_programs fault-client fault-peer ${guest_programs})

foreach(area fault load)
  tarnel_test(guest_${area} SOURCES ${CMAKE_CURRENT_LIST_DIR}/${area}_guest_test.cpp
              LIBS tarnel_guest_support LABELS guest)
  add_dependencies(guest_${area} ${fault_programs})
endforeach()

# bench/soak.sh 1: a minute of mixed traffic on a lossy link, every byte checked.
add_test(NAME guest_soak_one_minute
         COMMAND ${PROJECT_SOURCE_DIR}/bench/soak.sh 1
         WORKING_DIRECTORY ${PROJECT_SOURCE_DIR})
set_tests_properties(guest_soak_one_minute PROPERTIES LABELS guest TIMEOUT 300
                     ENVIRONMENT "TARNEL_BUILD_DIR=${PROJECT_BINARY_DIR}")
