# The I/O manager, object manager, registry, PnP and power manager of the simulated kernel.
target_sources(kvsim_kernel PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/io_api.cpp
    ${CMAKE_CURRENT_LIST_DIR}/io_common.cpp
    ${CMAKE_CURRENT_LIST_DIR}/io_text.cpp
    ${CMAKE_CURRENT_LIST_DIR}/irp.cpp
    ${CMAKE_CURRENT_LIST_DIR}/objects.cpp
    ${CMAKE_CURRENT_LIST_DIR}/pnp.cpp
    ${CMAKE_CURRENT_LIST_DIR}/registry.cpp
    ${CMAKE_CURRENT_LIST_DIR}/usermode.cpp)
