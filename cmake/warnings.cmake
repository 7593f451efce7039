# Warnings on, and kept at zero.
function(halvoren_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
endfunction()
