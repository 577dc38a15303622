# cmake -DNAME=<package> -DALLOWED=<pkg,pkg,...> -DFILES=<list file> -DSTAMP=<file> -P CheckIncludes.cmake
# Fails when a file of the package includes a header of a package it may not
# depend on. All headers sit under one include root, so the compiler alone
# would accept any include; this scan is what keeps the dependency direction.
# Packages of an include path: backend/shared/core/* is shared_core,
# backend/<pkg>/* is <pkg> (api/routers belongs to api), desktop/* is desktop
# and tests/* is tests. Other includes (system, third-party) are not checked,
# with two exceptions kept in one place each: the logging library is included
# only by backend/shared/logging.cpp (every line goes through the project's
# loggers into runtime.log, never the library's default logger), and
# Json::parse is called only by backend/shared/core/json_parse.cpp (its own
# parse costs quadratic time for objects of many keys).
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
  if(NOT f MATCHES "/backend/shared/logging\\.cpp$")
    file(STRINGS "${f}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*<spdlog/")
    foreach(line IN LISTS lines)
      string(APPEND violations "\n  ${f}: ${line} (log through quorvane::Logger, backend/shared/logging.h)")
    endforeach()
  endif()
  if(NOT f MATCHES "/backend/shared/core/json_parse\\.(h|cpp)$")
    file(STRINGS "${f}" lines REGEX "(^|[^A-Za-z_])Json::parse\\(")
    foreach(line IN LISTS lines)
      string(STRIP "${line}" line)
      string(APPEND violations "\n  ${f}: ${line} (parse with parse_json, backend/shared/core/json_parse.h)")
    endforeach()
  endif()
endforeach()
if(violations)
  string(REPLACE ";" ", " allowed_text "${allowed}")
  message(FATAL_ERROR "Package ${NAME} breaks the include rule:${violations}\n"
                      "${NAME} may include: ${allowed_text}. Dependencies go one way; "
                      "the graph is in backend/CMakeLists.txt.")
endif()
file(TOUCH "${STAMP}")
