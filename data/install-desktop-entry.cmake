# Installs the desktop entry (run by cmake --install; ZG_DESKTOP_ENTRY, ZG_DESKTOP_WORK,
# ZG_BINDIR and ZG_DATADIR are set before). Its Exec starts the program by its name where the
# prefix's bin folder is on every session's PATH, else by its absolute path, quoted and escaped
# as desktop entries want it (as under /opt).
set(zg_bin "${CMAKE_INSTALL_PREFIX}/${ZG_BINDIR}")
file(READ "${ZG_DESKTOP_ENTRY}" zg_entry)
if(NOT zg_bin MATCHES "^(/usr/local/bin|/usr/bin|/bin)$")
  set(zg_path "${zg_bin}/zeilgrad")
  # Inside the quotes a backslash, quote, backquote and dollar take a backslash; the key file
  # then doubles every backslash. A percent sign is doubled.
  string(REPLACE "\\" "\\\\\\\\" zg_path "${zg_path}")
  string(REPLACE "\"" "\\\\\"" zg_path "${zg_path}")
  string(REPLACE "`" "\\\\`" zg_path "${zg_path}")
  string(REPLACE "$" "\\\\$" zg_path "${zg_path}")
  string(REPLACE "%" "%%" zg_path "${zg_path}")
  string(REPLACE "\nExec=zeilgrad %F\n" "\nExec=\"${zg_path}\" %F\n" zg_entry "${zg_entry}")
endif()
file(WRITE "${ZG_DESKTOP_WORK}/zeilgrad.desktop" "${zg_entry}")
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/${ZG_DATADIR}/applications" TYPE FILE
     FILES "${ZG_DESKTOP_WORK}/zeilgrad.desktop")
