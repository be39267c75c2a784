# The module as a 32-bit Windows DLL: exports and ordinals from IDEA.def, the entry
# point of module.cpp, and nothing of the C runtime (no startup code, no import).
set(IDEA_DEF_FILE ${CMAKE_CURRENT_LIST_DIR}/IDEA.def)

# No exception can cross the module, so unwind tables would be dead weight in the
# image, and the compiler's version strings have no place in .rdata.
foreach(target idea_cipher idea_module)
  target_compile_options(${target} PRIVATE
    -fno-asynchronous-unwind-tables -fno-unwind-tables -fno-ident)
endforeach()

target_sources(idea_module PRIVATE ${IDEA_DEF_FILE})
target_link_options(idea_module PRIVATE
  -nostdlib -nostartfiles
  # stdcall decoration of IDEA_DllEntry(void*, unsigned long, void*): 12 argument bytes.
  -Wl,--entry,_IDEA_DllEntry@12
  -Wl,--no-undefined
  # Nothing but the .def list is exported, and no import may be resolved behind our back.
  -Wl,--exclude-all-symbols -Wl,--disable-auto-import -Wl,--disable-runtime-pseudo-reloc
  -Wl,--disable-stdcall-fixup
  # The same sources give the same bytes.
  -Wl,--no-insert-timestamp)
set_property(TARGET idea_module APPEND PROPERTY LINK_DEPENDS ${IDEA_DEF_FILE})
