# DNS as the guest's own resolvers see it: dig and the C library's resolver in the guest
# namespace, the daemon's DNS server at the gateway, and dns-probe for datagrams no resolver sends.
add_executable(dns-probe ${CMAKE_CURRENT_LIST_DIR}/dns_probe.cpp)
tarnel_test(guest_dns SOURCES ${CMAKE_CURRENT_LIST_DIR}/dns_guest_test.cpp LIBS tarnel_guest_support
            LABELS guest)
add_dependencies(guest_dns dns-probe ${guest_programs})
if(TARGET tarnel-net)
  add_dependencies(guest_dns tarnel-net)
endif()

# The kernel-UDP reference beside the daemon in bench/dns_qps.sh.
add_executable(dns-reference-server ${CMAKE_CURRENT_LIST_DIR}/dns_reference_server.cpp)
