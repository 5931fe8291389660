# Included by every directory that packs files: the list below is a directory-scope variable.

# The files the pages load, by their paths below the pages folder.
set(AMBRELL_PACKAGED_ASSETS
  index.html
  dongtai.html
  main.js
  styles.css
  static/login/style.css
  static/css/base.css
  static/css/jingtai.css
  static/js/common.js
  static/images/logo_2.png
  static/images/rangdailiipqiehuangengjiandan.jpg
  static/images/jingtai-lianjie.png
  plugs/vue/vue3.js
  plugs/layui-vue/layui-vue.js
  plugs/layui-vue/layui-vue.css
  plugs/jquery/jquery-1.11.3.min.js
  plugs/layui/layui.js
  plugs/layui/css/layui.css
  plugs/layui/font/iconfont.eot
  plugs/layui/font/iconfont.svg
  plugs/layui/font/iconfont.ttf
  plugs/layui/font/iconfont.woff
  plugs/layui/font/iconfont.woff2
  plugs/message/toast.js
  plugs/message/toast.css
  plugs/message/animate.css)

# ambrell_embed(TARGET FUNCTION FOLDER FILES paths... [DEPENDS outputs...]): a static library
# defining FUNCTION(), the table of those files of FOLDER that exist, brotli-compressed. The
# folder is watched, so files that appear later are packed at the next build.
function(ambrell_embed target function folder)
  cmake_parse_arguments(E "" "" "FILES;DEPENDS" ${ARGN})
  if(NOT E_FILES)
    message(FATAL_ERROR "ambrell_embed(${target}): no files to pack")
  endif()
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${target}.cpp)
  file(GLOB_RECURSE inputs CONFIGURE_DEPENDS ${folder}/*)
  # Rewritten only when the folder's listing changes, so a file that goes away repacks too.
  string(REPLACE ";" "\n" listing "${inputs}")
  file(CONFIGURE OUTPUT ${target}.inputs CONTENT "${listing}\n")
  add_custom_command(OUTPUT ${out}
    COMMAND embed_assets ${function} ${out} ${folder} ${E_FILES}
    DEPENDS embed_assets ${inputs} ${CMAKE_CURRENT_BINARY_DIR}/${target}.inputs ${E_DEPENDS}
    COMMENT "Packing ${target} from ${folder}"
    VERBATIM)
  add_library(${target} STATIC ${out})
  # The table's type comes from the app layer.
  target_include_directories(${target} PRIVATE
    $<TARGET_PROPERTY:ambrell_app,INTERFACE_INCLUDE_DIRECTORIES>)
  target_compile_features(${target} PRIVATE cxx_std_20)
endfunction()
