# A build's compile database as clang's tools (clang-tidy, cppcheck) take it, for the files whose
# path matches $prefix: without the build's precompiled header, a GCC one that clang cannot read
# (and would take for its own, since it lies beside the header). Every file includes what it uses.
[.[] | select(.file | test($prefix)) |
 .command |= (gsub(" -include [^ ]*/cmake_pch\\.hxx"; "") | gsub(" -Winvalid-pch"; ""))]
