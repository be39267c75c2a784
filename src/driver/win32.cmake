# SPDX-License-Identifier: MIT
# The module as a Windows DLL, 32-bit (PE32) or 64-bit (PE32+): exports and ordinals from
# IDEA.def, the entry point of module.cpp, and nothing of the C runtime (no startup code,
# no import).
set(IDEA_DEF_FILE ${CMAKE_CURRENT_LIST_DIR}/IDEA.def)

# The compiler's version strings have no place in .rdata. On i386 no exception can cross
# the module, so unwind tables would be dead weight in the image. On x86-64 Windows finds
# every frame through the image's function table (.pdata, .xdata, read-only): without it
# a stack walk or an exception raised in the host's IV callback would misread our frames.
foreach(target idea_cipher idea_module)
  target_compile_options(${target} PRIVATE -fno-ident)
  if(CMAKE_SIZEOF_VOID_P EQUAL 4)
    target_compile_options(${target} PRIVATE -fno-asynchronous-unwind-tables -fno-unwind-tables)
  endif()
endforeach()
# IDEA_DllEntry(void*, unsigned long, void*) as the linker names it: stdcall-decorated
# with its 12 argument bytes on i386; x86-64 has one convention and no decoration.
if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  set(IDEA_DLL_ENTRY _IDEA_DllEntry@12)
else()
  set(IDEA_DLL_ENTRY IDEA_DllEntry)
endif()

target_sources(idea_module PRIVATE ${IDEA_DEF_FILE})
target_link_options(idea_module PRIVATE
  -nostdlib -nostartfiles
  -Wl,--entry,${IDEA_DLL_ENTRY}
  -Wl,--no-undefined
  # Nothing but the .def list is exported, and no import may be resolved behind our back.
  -Wl,--exclude-all-symbols -Wl,--disable-auto-import -Wl,--disable-runtime-pseudo-reloc
  -Wl,--disable-stdcall-fixup
  # The same sources give the same bytes.
  -Wl,--no-insert-timestamp)
set_property(TARGET idea_module APPEND PROPERTY LINK_DEPENDS ${IDEA_DEF_FILE})
