# Windows parts of the build: the programs' resources (version, icon,
# manifest), the GUI subsystem of the updater, and the system libraries.
# Included right after project() by the top-level CMakeLists.txt; the target
# settings wait until the whole project is read, when the targets exist.
if(NOT WIN32)
  return()
endif()

enable_language(RC)

# MinGW builds link everything statically, so the programs need no DLL
# beside them: static archives only, never the import libraries of DLLs.
if(MINGW)
  set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
  add_link_options(-static)
endif()

# Windows 10 APIs; UTF-8 texts from Boost.System's error messages.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 NOMINMAX WIN32_LEAN_AND_MEAN
                        BOOST_SYSTEM_USE_UTF8)
if(MSVC)
  add_compile_options("$<$<COMPILE_LANGUAGE:C,CXX>:/utf-8;/permissive-;/Zc:__cplusplus;/bigobj;/EHsc>")
elseif(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # Beast and Asio objects exceed the classic COFF section count.
  add_compile_options("$<$<COMPILE_LANGUAGE:C,CXX>:-Wa,-mbig-obj>")
endif()

set(TAVIX_WINDOWS_DIR ${CMAKE_CURRENT_LIST_DIR})

function(tavix_windows_resources)
  set(out ${CMAKE_BINARY_DIR}/windows)
  file(STRINGS ${CMAKE_SOURCE_DIR}/VERSION version LIMIT_COUNT 1)
  string(STRIP "${version}" version)
  if(NOT version MATCHES "^([0-9]+)\\.([0-9]+)\\.([0-9]+)")
    message(FATAL_ERROR "VERSION does not start with major.minor.patch: ${version}")
  endif()
  set(TAVIX_VERSION_TEXT ${version})
  set(TAVIX_VERSION_COMMAS "${CMAKE_MATCH_1},${CMAKE_MATCH_2},${CMAKE_MATCH_3},0")
  set(TAVIX_VERSION_DOTS "${CMAKE_MATCH_1}.${CMAKE_MATCH_2}.${CMAKE_MATCH_3}.0")
  set(manifest ${out}/tavix.manifest)
  configure_file(${TAVIX_WINDOWS_DIR}/tavix.manifest.in ${manifest} @ONLY)

  # The page icon, drawn at the icon sizes Windows asks for.
  set(icon ${out}/tavix-updater.ico)
  add_custom_command(
    OUTPUT ${icon}
    COMMAND ${NODE} ${TAVIX_WINDOWS_DIR}/make-icon.mjs ${CMAKE_SOURCE_DIR}/web/mark.svg ${icon}
    DEPENDS ${CMAKE_SOURCE_DIR}/web/mark.svg ${TAVIX_WINDOWS_DIR}/make-icon.mjs
    COMMENT "Drawing the program icon from web/mark.svg"
    VERBATIM)
  add_custom_target(tavix_windows_icon DEPENDS ${icon})

  # name: target; description: FileDescription; icon: ico file or empty.
  foreach(spec "tavix-updater|Tavix Updater|${icon}"
               "tavix-updater-testkey|Tavix Updater (test key)|${icon}"
               "tavix-pack|Tavix release packager|")
    string(REPLACE "|" ";" spec "${spec}")
    list(GET spec 0 name)
    list(GET spec 1 TAVIX_RC_DESCRIPTION)
    list(GET spec 2 TAVIX_RC_ICON)
    if(NOT TARGET ${name})
      continue()
    endif()
    set(TAVIX_RC_NAME ${name})
    set(TAVIX_RC_ICON_LINE "")
    if(TAVIX_RC_ICON)
      set(TAVIX_RC_ICON_LINE "1 ICON \"${TAVIX_RC_ICON}\"")
    endif()
    # 1 24: the process manifest. MSVC's linker embeds it itself (below).
    set(TAVIX_RC_MANIFEST_LINE "")
    if(NOT MSVC)
      set(TAVIX_RC_MANIFEST_LINE "1 24 \"${manifest}\"")
    endif()
    set(rc ${out}/${name}.rc)
    configure_file(${TAVIX_WINDOWS_DIR}/program.rc.in ${rc} @ONLY)
    target_sources(${name} PRIVATE ${rc})
    set_source_files_properties(${rc} TARGET_DIRECTORY ${name} PROPERTIES
      OBJECT_DEPENDS "${manifest};${TAVIX_RC_ICON}")
    if(TAVIX_RC_ICON)
      add_dependencies(${name} tavix_windows_icon)
    endif()
    if(MSVC)
      # Ours already says how the program runs; the linker adds no second word.
      target_sources(${name} PRIVATE ${manifest})
      target_link_options(${name} PRIVATE /MANIFESTUAC:NO)
    elseif(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      target_link_options(${name} PRIVATE $<$<NOT:$<CONFIG:Debug>>:-s>)
    endif()
  endforeach()

  # The updater is a GUI-subsystem program: no console window opens. Its
  # entry point stays main.
  foreach(name tavix-updater tavix-updater-testkey)
    if(TARGET ${name})
      set_target_properties(${name} PROPERTIES WIN32_EXECUTABLE ON)
      if(MSVC)
        target_link_options(${name} PRIVATE /ENTRY:mainCRTStartup)
      endif()
    endif()
  endforeach()

  # Sockets, the system random source, the shell's folders and command line.
  target_link_libraries(tavix PUBLIC ws2_32 mswsock bcrypt shell32 ole32 uuid)
  # A static libgcrypt needs libgpg-error after it.
  find_library(TAVIX_GPG_ERROR_LIBRARY NAMES gpg-error libgpg-error)
  if(TAVIX_GPG_ERROR_LIBRARY)
    target_link_libraries(tavix PUBLIC ${TAVIX_GPG_ERROR_LIBRARY} ws2_32)
  endif()
endfunction()

cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL tavix_windows_resources)
