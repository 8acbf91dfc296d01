# cmake --install: the executable in bin, its window module in the library folder, the desktop
# entry and the icon under share. The program finds its module relative to its own folder, so the
# installed tree starts from any working folder and may be moved as a whole.
install(CODE [[
  # A prefix this user cannot write gets one clear message before anything is copied.
  set(_vn_target "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
  set(_vn_dir "${_vn_target}")
  while(NOT EXISTS "${_vn_dir}")
    get_filename_component(_vn_parent "${_vn_dir}" DIRECTORY)
    if(_vn_parent STREQUAL _vn_dir)
      break()
    endif()
    set(_vn_dir "${_vn_parent}")
  endwhile()
  execute_process(COMMAND test -d "${_vn_dir}" -a -w "${_vn_dir}" RESULT_VARIABLE _vn_writable)
  if(NOT _vn_writable EQUAL 0)
    message(FATAL_ERROR "Cannot install Varnitude into ${_vn_target}: ${_vn_dir} is not writable by this user. "
                        "Choose another folder with --prefix <folder>, or install as a user who may write there.")
  endif()
]])
install(TARGETS varnitude RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS vn_window_module LIBRARY DESTINATION ${VN_WINDOW_MODULE_INSTALL_LIBDIR})
# The entry names the installed executable by its path, known only at install time (--prefix).
install(CODE "
  set(VN_INSTALLED_EXE \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/varnitude\")
  configure_file(\"${PROJECT_SOURCE_DIR}/cmake/varnitude.desktop.in\"
                 \"${PROJECT_BINARY_DIR}/install/com.varnitude.app.desktop\" @ONLY)
  file(INSTALL \"${PROJECT_BINARY_DIR}/install/com.varnitude.app.desktop\"
       DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/applications\")
")
install(FILES ${PROJECT_SOURCE_DIR}/cmake/varnitude.svg DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps
        RENAME com.varnitude.app.svg)
