# Reads every quoted #include of the app's folders and fails on an edge that the
# table below does not allow. Run as: cmake -DAPP_DIR=<Sources/TollbeamApp> -P CheckLayers.cmake
#
# A folder may include its own files, the folders on its row, and whatever those
# may include in turn. "core" is the RozuVadi library; main.cpp at the top may
# include anything.
cmake_minimum_required(VERSION 3.25)
set(LAYERS
  "Platform: core"
  "Model: core Platform"
  "Controls: Model"
  "Island: Model Controls"
  "Window: Model Controls Chat"
  "Chat: Model Controls"
  "Snapshot: Island Window Chat"
  "Shell: Island Window Snapshot")

if(NOT APP_DIR)
  message(FATAL_ERROR "APP_DIR is not set")
endif()

set(FOLDERS "")
foreach(row ${LAYERS})
  string(REGEX MATCH "^([A-Za-z]+): (.*)$" _ "${row}")
  list(APPEND FOLDERS ${CMAKE_MATCH_1})
  string(REPLACE " " ";" DIRECT_${CMAKE_MATCH_1} "${CMAKE_MATCH_2}")
endforeach()

# The closure of each row, by repeated passes (the table is small and has no cycles).
foreach(f ${FOLDERS})
  set(ALLOWED_${f} ${f} ${DIRECT_${f}})
endforeach()
set(changed TRUE)
while(changed)
  set(changed FALSE)
  foreach(f ${FOLDERS})
    foreach(g ${ALLOWED_${f}})
      if(DEFINED ALLOWED_${g})
        foreach(h ${ALLOWED_${g}})
          if(NOT h IN_LIST ALLOWED_${f})
            list(APPEND ALLOWED_${f} ${h})
            set(changed TRUE)
          endif()
        endforeach()
      endif()
    endforeach()
  endforeach()
endwhile()

set(faults 0)
set(count 0)
file(GLOB_RECURSE files RELATIVE ${APP_DIR} ${APP_DIR}/*.cpp ${APP_DIR}/*.hpp)
foreach(file ${files})
  string(REGEX MATCH "^[^/]+" top "${file}")
  if(file STREQUAL top)
    continue()  # main.cpp and other files at the top
  endif()
  if(NOT top IN_LIST FOLDERS)
    message(SEND_ERROR "${file}: the folder ${top} is not in the layer table")
    math(EXPR faults "${faults} + 1")
    continue()
  endif()
  file(STRINGS ${APP_DIR}/${file} includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  foreach(line ${includes})
    string(REGEX MATCH "\"([^\"]+)\"" _ "${line}")
    set(target "${CMAKE_MATCH_1}")
    math(EXPR count "${count} + 1")
    if(target MATCHES "\\.moc$" OR target MATCHES "^moc_")
      continue()
    endif()
    if(target MATCHES "^RozuVadi/")
      set(layer core)
    elseif(target MATCHES "^([A-Za-z]+)/")
      set(layer ${CMAKE_MATCH_1})
    else()
      message(SEND_ERROR "${file}: \"${target}\" does not name its folder")
      math(EXPR faults "${faults} + 1")
      continue()
    endif()
    if(NOT layer IN_LIST ALLOWED_${top})
      message(SEND_ERROR "${file}: ${top} may not include ${layer} (\"${target}\")")
      math(EXPR faults "${faults} + 1")
    endif()
  endforeach()
endforeach()

if(faults GREATER 0)
  message(FATAL_ERROR "${faults} include(s) break the app's layers")
endif()
message(STATUS "app layers: ${count} includes in ${APP_DIR} keep to the table")
