# loginguard: passwords are compared with OpenSSL's constant-time compare.
find_package(OpenSSL REQUIRED)
target_link_libraries(zuvacommon PUBLIC OpenSSL::Crypto)

# zuva_export_login_guard(<program>): the program exports the table of its
# login guard, so every plug-in and shared library it loads counts failed
# log-ins in the program's one table (see common/loginguard.h).
function(zuva_export_login_guard target)
  target_link_options(${target} PRIVATE
      "LINKER:--undefined=ZuvaLoginGuard"
      "LINKER:--export-dynamic-symbol=ZuvaLoginGuard")
endfunction()
