# Embeds files into a static library as read-only byte arrays (assembler .incbin), with a
# name -> bytes table in C++. Assets change without touching C++ sources: the generated
# object depends on each file.

# The read-only data section and the way back out of it differ by object format: ELF has .rodata
# and .previous, COFF (Windows) has .rdata with its flags and no .previous, so the code section is
# named again there. The installer's carried bytes use the same pair.
if(WIN32)
  set(QZ_ASM_RODATA ".section .rdata,\\\"dr\\\"")
  set(QZ_ASM_BACK ".text")
else()
  set(QZ_ASM_RODATA ".section .rodata")
  set(QZ_ASM_BACK ".previous")
endif()

function(quirsola_embed target)
  set(gen ${CMAKE_CURRENT_BINARY_DIR}/${target}_embedded.cpp)
  set(body "// generated: embedded assets\n#include <string_view>\n#include <utility>\n#include <cstddef>\n")
  set(table "")
  set(i 0)
  foreach(f IN LISTS ARGN)
    get_filename_component(abs ${f} ABSOLUTE)
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR}/assets ${abs})
    string(APPEND body "__asm__(\"${QZ_ASM_RODATA}\\n.balign 16\\n.global qz_asset_${i}\\nqz_asset_${i}:\\n.incbin \\\"${abs}\\\"\\n.global qz_asset_${i}_end\\nqz_asset_${i}_end:\\n.byte 0\\n${QZ_ASM_BACK}\\n\");\n")
    string(APPEND body "extern \"C\" const char qz_asset_${i}[]; extern \"C\" const char qz_asset_${i}_end[];\n")
    string(APPEND table "  {\"${rel}\", std::string_view(qz_asset_${i}, static_cast<size_t>(qz_asset_${i}_end - qz_asset_${i}))},\n")
    math(EXPR i "${i}+1")
  endforeach()
  string(APPEND body "namespace qz { std::pair<std::string_view, std::string_view> const* embeddedAssets(size_t& n) {\n static const std::pair<std::string_view, std::string_view> t[] = {\n${table}  {\"\", {}}};\n n = sizeof(t)/sizeof(t[0]) - 1; return t; } }\n")
  file(GENERATE OUTPUT ${gen} CONTENT "${body}")
  add_library(${target} STATIC ${gen})
  set_source_files_properties(${gen} PROPERTIES OBJECT_DEPENDS "${ARGN}")
endfunction()
