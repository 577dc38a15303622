# cmake -DNAME=<package> -DALLOWED=<pkg,pkg,...> -DFILES=<list file> -DSTAMP=<file> -P CheckIncludes.cmake
# Fails when a file of the package includes a header of a package it may not
# depend on. All headers sit under one include root, so the compiler alone
# would accept any include; this scan is what keeps the dependency direction.
# Packages of an include path: backend/shared/core/* is shared_core,
# backend/<pkg>/* is <pkg> (api/routers belongs to api), desktop/* is desktop
# and tests/* is tests. Other includes (system, third-party) are not checked.
cmake_minimum_required(VERSION 3.25)
string(REPLACE "," ";" allowed "${ALLOWED}")
file(STRINGS "${FILES}" files)
set(violations "")
foreach(f IN LISTS files)
  file(STRINGS "${f}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"(backend|desktop|tests)/")
  foreach(line IN LISTS lines)
    string(REGEX MATCH "\"([^\"]+)\"" _ "${line}")
    set(path "${CMAKE_MATCH_1}")
    if(path MATCHES "^backend/shared/core/")
      set(pkg shared_core)
    elseif(path MATCHES "^backend/([a-z_]+)/")
      set(pkg "${CMAKE_MATCH_1}")
    elseif(path MATCHES "^(desktop|tests)/")
      set(pkg "${CMAKE_MATCH_1}")
    else()
      continue()
    endif()
    if(NOT pkg IN_LIST allowed)
      string(APPEND violations "\n  ${f}: #include \"${path}\" (package ${pkg})")
    endif()
  endforeach()
endforeach()
if(violations)
  string(REPLACE ";" ", " allowed_text "${allowed}")
  message(FATAL_ERROR "Package ${NAME} includes a package it does not depend on:${violations}\n"
                      "${NAME} may include: ${allowed_text}. Dependencies go one way; "
                      "the graph is in backend/CMakeLists.txt.")
endif()
file(TOUCH "${STAMP}")
