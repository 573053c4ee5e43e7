# zuva_export_restart_flag(<program>): the program exports the accessor of
# its restart flag, so every plug-in and shared library it loads sets and
# reads the program's one flag (see SysRestartFlag in common/csection.h).
# The server program calls this; other programs keep the flag to themselves.
function(zuva_export_restart_flag target)
  target_link_options(${target} PRIVATE
      "LINKER:--undefined=ZuvaProcessRestartFlag"
      "LINKER:--export-dynamic-symbol=ZuvaProcessRestartFlag")
endfunction()
