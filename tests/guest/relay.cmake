# The daemon's whole job against a Linux guest and the real stream peer: interception, relay,
# pump, half-close, back-pressure and many connections at once.

tarnel_guest_program(relay-client ${CMAKE_CURRENT_LIST_DIR}/relay_client.cpp)

tarnel_test(guest_relay SOURCES relay_guest_test.cpp relay_far_end.cpp
            LIBS tarnel_guest_support Threads::Threads LABELS guest)
add_dependencies(guest_relay relay-client ${guest_programs})
