# The crash handler walks stacks with libunwind. The library is loaded at
# run time with RTLD_LOCAL (see crash.cpp), so only its header is needed
# here; linking it would put its _Unwind_* functions into the process's
# symbol scope ahead of the C++ runtime's.
find_path(ZUVA_LIBUNWIND_INCLUDE libunwind.h REQUIRED)
target_include_directories(zuvacommon PRIVATE ${ZUVA_LIBUNWIND_INCLUDE})
