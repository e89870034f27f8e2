# A build's compile database as clang's tools (clang-tidy, cppcheck) take it, for the files whose
# path matches $prefix: one entry a source file, and without the build's precompiled header.
# - A unity build (the optimised builds and the page) compiles a few files as one generated file;
#   $unity[0] maps each such file to the sources it includes (scripts/lib/clang-database.sh), and
#   each source gets the generated file's command. A generated file not in the map is an error,
#   never a file left unchecked.
# - The precompiled header is the build compiler's, which clang-tidy's own clang cannot read
#   (GCC's -include, which clang would take for its own since it lies beside the header; clang
#   14's -include-pch, another version's format). Every file includes what it uses.
[.[] as $e
 | if ($unity[0] | has($e.file)) then
     $unity[0][$e.file][] as $s | $e | .file = $s | .command |= (split($e.file) | join($s))
   elif ($e.file | test("/Unity/unity_[^/]*$")) then
     error("the sources of \($e.file) are not known")
   else $e end
 | select(.file | test($prefix))
 | .command |= (gsub(" -Xclang -include-pch -Xclang [^ ]*/cmake_pch\\.hxx\\.pch"; "")
                | gsub(" (-Xclang )?-include (-Xclang )?[^ ]*/cmake_pch\\.hxx"; "")
                | gsub(" -Winvalid-pch"; ""))]
