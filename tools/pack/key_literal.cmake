# Turns a public key file into the string literal that release_key.cc includes.
file(READ ${IN} key)
string(STRIP "${key}" key)
if(NOT key MATCHES "^[0-9a-fA-F]+$")
  message(FATAL_ERROR "${IN} does not hold a hexadecimal key")
endif()
file(WRITE ${OUT} "\"${key}\\n\"\n")
