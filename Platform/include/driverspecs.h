// Static-analysis annotations used by kernel code. They document the IRQL contract of a
// routine; on the host the contract is checked at run time by the verifier, so the
// annotations expand to nothing here.
#pragma once

#define _IRQL_requires_max_(irql)
#define _IRQL_requires_min_(irql)
#define _IRQL_requires_(irql)
#define _IRQL_raises_(irql)
#define _IRQL_saves_
#define _IRQL_restores_
#define _IRQL_saves_global_(kind, param)
#define _IRQL_restores_global_(kind, param)
#define _IRQL_requires_same_
#define _IRQL_always_function_max_(irql)
#define _Function_class_(name)
#define _Dispatch_type_(type)
#define _Requires_lock_held_(lock)
#define _Requires_lock_not_held_(lock)
#define _Acquires_lock_(lock)
#define _Releases_lock_(lock)
#define _Use_decl_annotations_
#define _In_
#define _In_opt_
#define _Out_
#define _Out_opt_
#define _Inout_
#define _Inout_opt_
#define _In_reads_(n)
#define _In_reads_bytes_(n)
#define _In_reads_bytes_opt_(n)
#define _Out_writes_(n)
#define _Out_writes_bytes_(n)
#define _Out_writes_bytes_opt_(n)
#define _Out_writes_bytes_to_(n, m)
#define _Outptr_
#define _Outptr_result_maybenull_
#define _When_(cond, ann)
#define _Must_inspect_result_
#define _Success_(expr)
#define _Post_satisfies_(expr)
#define _Printf_format_string_
#define _Ret_maybenull_
#define _Analysis_assume_(expr)
#define _Kernel_float_used_
