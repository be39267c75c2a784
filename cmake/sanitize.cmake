# SPDX-License-Identifier: MIT
# Sanitizer builds: IDEA_SANITIZE names the sanitizers (address,undefined or thread) and
# every target is instrumented with them, the module included. A finding aborts the
# process, so the test that hit it fails instead of printing a report nobody reads.
set(IDEA_SANITIZE "" CACHE STRING
  "Sanitizers to instrument every target with, e.g. address,undefined or thread; empty for the shipping build")

if(IDEA_SANITIZE)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "IDEA_SANITIZE needs clang (the asan and tsan presets select it)")
  endif()
  add_compile_options(-fsanitize=${IDEA_SANITIZE} -fno-sanitize-recover=all
    -fno-omit-frame-pointer)
  add_link_options(-fsanitize=${IDEA_SANITIZE})

  # An instrumented module calls into the sanitizer runtime, which only the executable
  # that loads it carries: it cannot link without a runtime or with every symbol
  # defined. These builds prove memory and thread safety; the shipping build alone
  # proves self-containment.
  list(REMOVE_ITEM IDEA_MODULE_LINK_OPTIONS -nostdlib -Wl,--no-undefined -Wl,-z,defs)

  # The check of indirect call types compares RTTI, which the module is built without, and
  # its handler lives in the C++ part of the runtime, which a C host does not carry.
  if(IDEA_SANITIZE MATCHES "undefined")
    list(APPEND IDEA_MODULE_FLAGS -fno-sanitize=function)
  endif()
endif()
