# How long connections live, with a Linux guest: handshakes the guest leaves half-open, the bytes
# behind the guest's FIN when the stream peer reads late, a stream peer that stops reading, and a
# daemon on addresses other than the defaults.
tarnel_guest_program(lifetime-client ${CMAKE_CURRENT_LIST_DIR}/lifetime_client.cpp)
tarnel_test(guest_lifetime SOURCES ${CMAKE_CURRENT_LIST_DIR}/lifetime_guest_test.cpp
            LIBS tarnel_guest_support LABELS guest)
add_dependencies(guest_lifetime lifetime-client fault-peer ${guest_programs})
