# The core test suite's scripts are converted to JSON and binary modules at build time, and
# the test modules written as text (wasm/modules/, contract/modules/) are assembled into one
# folder; nothing generated is committed. The contract tests link velta_wasm_test_files too.
find_program(VELTA_WAST2JSON wast2json REQUIRED)
find_program(VELTA_WAT2WASM wat2wasm REQUIRED)
find_program(VELTA_WASM_VALIDATE wasm-validate REQUIRED)
find_program(VELTA_WASM_INTERP wasm-interp REQUIRED)
set(wasm_testsuite_out "${CMAKE_CURRENT_BINARY_DIR}/wasm-testsuite-json")
set(wasm_mod_out "${CMAKE_CURRENT_BINARY_DIR}/wasm-modules")
file(GLOB wasm_testsuite_scripts CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/vectors/wasm-testsuite/*.wast")
file(GLOB wasm_text_modules CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/wasm/modules/*.wat"
     "${CMAKE_CURRENT_SOURCE_DIR}/contract/modules/*.wat")
set(wasm_generated "")
foreach(script IN LISTS wasm_testsuite_scripts)
  get_filename_component(stem "${script}" NAME_WE)
  add_custom_command(OUTPUT "${wasm_testsuite_out}/${stem}.json"
                     COMMAND ${CMAKE_COMMAND} -E make_directory "${wasm_testsuite_out}"
                     COMMAND ${VELTA_WAST2JSON} "${script}" -o "${wasm_testsuite_out}/${stem}.json"
                     DEPENDS "${script}" VERBATIM)
  list(APPEND wasm_generated "${wasm_testsuite_out}/${stem}.json")
endforeach()
foreach(wat IN LISTS wasm_text_modules)
  get_filename_component(stem "${wat}" NAME_WE)
  add_custom_command(OUTPUT "${wasm_mod_out}/${stem}.wasm"
                     COMMAND ${CMAKE_COMMAND} -E make_directory "${wasm_mod_out}"
                     COMMAND ${VELTA_WAT2WASM} "${wat}" -o "${wasm_mod_out}/${stem}.wasm"
                     DEPENDS "${wat}" VERBATIM)
  list(APPEND wasm_generated "${wasm_mod_out}/${stem}.wasm")
endforeach()
add_custom_target(velta_wasm_test_data DEPENDS ${wasm_generated})
add_library(velta_wasm_test_files INTERFACE)
add_dependencies(velta_wasm_test_files velta_wasm_test_data)
target_compile_definitions(velta_wasm_test_files INTERFACE VELTA_WASM_TESTSUITE_DIR="${wasm_testsuite_out}"
                           VELTA_WASM_MODULE_DIR="${wasm_mod_out}" VELTA_WASM_VALIDATE="${VELTA_WASM_VALIDATE}"
                           VELTA_WASM_INTERP="${VELTA_WASM_INTERP}")
set(VELTA_TEST_DEPS velta_wasm_test_files nlohmann_json::nlohmann_json)
