# A QEMU guest as the frames client (skips when QEMU, a kernel or busybox is missing).
tarnel_test(guest_qemu SOURCES qemu_guest_test.cpp LIBS tarnel_guest_support LABELS guest)
target_compile_definitions(guest_qemu PRIVATE GUEST_SOURCE_DIR="${CMAKE_CURRENT_SOURCE_DIR}")
add_dependencies(guest_qemu stream-peer tarnel-net)
