# movuna_embed_assets(TARGET <library> DIR <folder> FUNCTION <qualified C++ name> [DEPENDS <files or targets>...])
#
# Builds the static library <library> holding the files of <folder> (a built front end) as a brotli
# asset table, and exposing `app_context::asset_table::FrontEndAssetTable <FUNCTION>() noexcept`,
# declared in the generated header "<library>.hpp" (on the library's include path).
#
# The table is regenerated when a file that existed at the last generation changes (depfile), when
# files appear in or vanish from <folder> at configure time (glob), and when anything in DEPENDS is
# rebuilt: pass the target or stamp file of the step that produces <folder> when it is made at build
# time.
function(movuna_embed_assets)
    cmake_parse_arguments(PARSE_ARGV 0 ARG "" "TARGET;DIR;FUNCTION" "DEPENDS")
    if(NOT ARG_TARGET OR NOT ARG_DIR OR NOT ARG_FUNCTION)
        message(FATAL_ERROR "movuna_embed_assets: TARGET, DIR and FUNCTION are required")
    endif()

    set(out_dir ${CMAKE_CURRENT_BINARY_DIR}/${ARG_TARGET})
    set(out_cpp ${out_dir}/${ARG_TARGET}.cpp)
    set(out_hpp ${out_dir}/${ARG_TARGET}.hpp)
    set(out_dep ${out_dir}/${ARG_TARGET}.d)

    file(GLOB_RECURSE inputs CONFIGURE_DEPENDS ${ARG_DIR}/*)

    add_custom_command(
        OUTPUT ${out_cpp} ${out_hpp}
        COMMAND embed_assets
            --input ${ARG_DIR}
            --output-cpp ${out_cpp}
            --output-hpp ${out_hpp}
            --function ${ARG_FUNCTION}
            --depfile ${out_dep}
        DEPENDS embed_assets ${inputs} ${ARG_DEPENDS}
        DEPFILE ${out_dep}
        COMMENT "Embedding front-end assets of ${ARG_DIR}"
        VERBATIM)

    add_library(${ARG_TARGET} STATIC ${out_cpp} ${out_hpp})
    target_include_directories(${ARG_TARGET} PUBLIC ${out_dir})
    # The compressed files are long string literals; both compilers take them whole, clang only warns.
    target_compile_options(${ARG_TARGET} PRIVATE -Wno-overlength-strings)
    target_link_libraries(${ARG_TARGET} PUBLIC movuna_core)
endfunction()
