# Compiler rules for the product sources, the same in the host build and the Windows build.
# A build adds its own kernel-code flags in KV_KERNEL_EXTRA_FLAGS before calling
# kv_kernel_code (the Windows build: no guarded statics, sections for --gc-sections ...).

# Wide strings are 16-bit on both builds, as on Windows.
add_compile_options(-fshort-wchar)

# Warnings are errors in the product sources and in the simulated platform. Clang (the fuzz
# build) would want `override` on the COM methods that the IMP_ and DECLARE_STD_UNKNOWN macros
# declare, which Windows' macro convention leaves off.
function(kv_strict_warnings target)
    target_compile_options(${target} PRIVATE -Wall -Wextra -Werror -Wno-unused-parameter
                                             $<$<CXX_COMPILER_ID:Clang>:-Wno-inconsistent-missing-override>)
endfunction()

# Kernel C++ rules for the driver sources: no exceptions, no RTTI. Pool tags are written as
# multi-character literals, as kernel code does on Windows. A local that hides another name
# and an implicit narrowing are errors too: buffer lengths and counts in a driver come in
# several widths (SIZE_T, ULONG, USHORT, UCHAR), and each narrowing must be written out.
function(kv_kernel_code target)
    kv_strict_warnings(${target})
    target_compile_options(${target} PRIVATE -fno-exceptions -fno-rtti -Wno-multichar -Wshadow -Wconversion
                                             ${KV_KERNEL_EXTRA_FLAGS})
endfunction()
