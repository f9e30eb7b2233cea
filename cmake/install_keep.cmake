# Installs a file that the administrator or the daemon changes later (the
# configuration, the database) only when no copy is installed yet, so a
# reinstall never overwrites settings or the activation history.
function(install_if_missing src dir mode)
  get_filename_component(name ${src} NAME)
  install(CODE "
    set(dst \"\$ENV{DESTDIR}${dir}/${name}\")
    if(EXISTS \"\${dst}\")
      message(STATUS \"Keeping: \${dst}\")
    else()
      file(INSTALL \"${src}\" DESTINATION \"${dir}\" FILE_PERMISSIONS ${mode})
    endif()")
endfunction()
