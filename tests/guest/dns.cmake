# DNS as the guest's own resolvers see it: dig and the C library's resolver in the guest
# namespace, the daemon's DNS server at the gateway, and dns-probe for datagrams no resolver sends.
tarnel_guest_program(dns-probe ${CMAKE_CURRENT_LIST_DIR}/dns_probe.cpp)
tarnel_test(guest_dns SOURCES ${CMAKE_CURRENT_LIST_DIR}/dns_guest_test.cpp LIBS tarnel_guest_support
            LABELS guest)
add_dependencies(guest_dns dns-probe ${guest_programs})

# The kernel-UDP reference beside the daemon in bench/dns_qps.sh.
tarnel_guest_program(dns-reference-server ${CMAKE_CURRENT_LIST_DIR}/dns_reference_server.cpp)
