# cmake -DMAP=<linker map> -P kv_no_static_init.cmake
# Fails when any object linked into the image contributes static constructors or destructors
# (.ctors/.dtors/.init_array/.fini_array input sections of nonzero size): a kernel image has no
# C runtime start-up that would run them.
file(STRINGS "${MAP}" lines REGEX "^ \\.(ctors|dtors|init_array|fini_array)")
foreach(line ${lines})
    if(line MATCHES "^ (\\.[a-z_]+[.0-9]*)[ \t]+0x[0-9a-fA-F]+[ \t]+0x0*([1-9a-fA-F][0-9a-fA-F]*)[ \t]+(.*)$")
        message(FATAL_ERROR "static initialisation in the driver image: section ${CMAKE_MATCH_1} "
                            "(0x${CMAKE_MATCH_2} bytes) from ${CMAKE_MATCH_3}")
    endif()
endforeach()
