# SPDX-License-Identifier: MIT
# The header is installed as it stands, so it carries the version as literal macros; this check
# keeps them equal to project()'s version, the one place where the version is set.
set(IDEA_DRIVER_HEADER ${PROJECT_SOURCE_DIR}/include/idea_driver.h)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${IDEA_DRIVER_HEADER})
foreach(part MAJOR MINOR PATCH)
  file(STRINGS ${IDEA_DRIVER_HEADER} line REGEX "^#define IDEA_DRIVER_VERSION_${part} ")
  string(REGEX REPLACE "^#define IDEA_DRIVER_VERSION_${part} +([0-9]+).*$" "\\1" value "${line}")
  if(NOT value STREQUAL PROJECT_VERSION_${part})
    message(FATAL_ERROR "include/idea_driver.h: IDEA_DRIVER_VERSION_${part} is '${value}', but "
                        "CMakeLists.txt sets version ${PROJECT_VERSION}; change both together")
  endif()
endforeach()
