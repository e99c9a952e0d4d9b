# kv_add_resources(<target> <rcfile> [INCLUDES dirs...] [NAME module-name])
#
# Compiles a resource script (UTF-8, `#pragma code_page(65001)`) with windres into a .res
# file and embeds it into <target> as the main resource module, which FindResourceW and the
# rest of the simulated user mode read. The script may include <windows.h> and the
# framework's afxres.h: the platform headers are on the include path with RC_INVOKED set.
# One resource script per target. Only the generated embedding source sees the simulator's
# headers; the target's own sources do not (a product target stays on the Windows names), and
# whatever links the target links kvsim_user.

find_program(KV_WINDRES NAMES x86_64-w64-mingw32-windres windres)

function(kv_add_resources target rcfile)
    cmake_parse_arguments(ARG "" "NAME" "INCLUDES" ${ARGN})
    if(NOT KV_WINDRES)
        message(FATAL_ERROR "windres not found: run scripts/setup tests (package binutils-mingw-w64-x86-64)")
    endif()
    get_property(done TARGET ${target} PROPERTY KV_RESOURCES_ADDED)
    if(done)
        message(FATAL_ERROR "kv_add_resources: ${target} already has a resource script")
    endif()
    set_property(TARGET ${target} PROPERTY KV_RESOURCES_ADDED TRUE)

    get_filename_component(rc "${rcfile}" ABSOLUTE)
    get_filename_component(rcdir "${rc}" DIRECTORY)
    get_filename_component(stem "${rc}" NAME_WE)
    set(module "${stem}")
    if(ARG_NAME)
        set(module "${ARG_NAME}")
    endif()
    set(res "${CMAKE_CURRENT_BINARY_DIR}/${target}_${stem}.res")
    set(cpp "${CMAKE_CURRENT_BINARY_DIR}/${target}_${stem}_res.cpp")

    set(includes --include-dir=${rcdir}
                 --include-dir=${PROJECT_SOURCE_DIR}/Platform/include
                 --include-dir=${PROJECT_SOURCE_DIR}/Platform/afx/include)
    foreach(dir ${ARG_INCLUDES})
        get_filename_component(dir "${dir}" ABSOLUTE)
        list(APPEND includes --include-dir=${dir})
    endforeach()

    add_custom_command(
        OUTPUT ${res}
        COMMAND ${KV_WINDRES}
                --preprocessor=${CMAKE_C_COMPILER}
                --preprocessor-arg=-E --preprocessor-arg=-xc --preprocessor-arg=-P
                --preprocessor-arg=-MMD --preprocessor-arg=-MF --preprocessor-arg=${res}.d
                --preprocessor-arg=-MT --preprocessor-arg=${res}
                -DRC_INVOKED ${includes} -c 65001 -O res -i ${rc} -o ${res}
        DEPENDS ${rc}
        DEPFILE ${res}.d
        COMMENT "windres ${stem}.rc"
        VERBATIM)

    string(MAKE_C_IDENTIFIER "${target}_${stem}" id)
    set(KV_RES_ID ${id})
    set(KV_RES_FILE ${res})
    set(KV_RES_MODULE ${module})
    configure_file(${CMAKE_CURRENT_FUNCTION_LIST_DIR}/embed_res.cpp.in ${cpp} @ONLY)
    set_source_files_properties(${cpp} PROPERTIES
        OBJECT_DEPENDS ${res}
        INCLUDE_DIRECTORIES "$<TARGET_PROPERTY:kvsim_user,INTERFACE_INCLUDE_DIRECTORIES>")
    target_sources(${target} PRIVATE ${cpp})
    target_link_libraries(${target} PRIVATE $<LINK_ONLY:kvsim_user>)
endfunction()
