# The daemon's whole job against a Linux guest and the real stream peer: interception, relay,
# pump, half-close, back-pressure and many connections at once.

add_executable(relay-client relay_client.cpp)
target_link_libraries(relay-client PRIVATE tarnel_sha256)
target_include_directories(relay-client PRIVATE ${PROJECT_SOURCE_DIR}/tests)

tarnel_test(guest_relay SOURCES relay_guest_test.cpp relay_far_end.cpp
            LIBS tarnel_guest_support Threads::Threads LABELS guest)
add_dependencies(guest_relay relay-client ${guest_programs})
if(TARGET tarnel-net)
  add_dependencies(guest_relay tarnel-net)
endif()
# A sanitized daemon keeps shadow memory and a quarantine: its resident size says nothing then.
if(TARNEL_SANITIZE)
  target_compile_definitions(guest_relay PRIVATE TARNEL_SANITIZED_DAEMON=1)
endif()
