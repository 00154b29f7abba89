# Where the repository's own headers are found, shared by scripts/qualify_includes.cmake (which
# writes includes so) and Corvane-eDoklady-CZ/tests/check_layers.cmake (which follows them).
# An include names a header by its path from the include root of the header's part of the
# repository; the build gives each library its root as include directory:
#   Mirvex/**               from Mirvex/               ("core/app.h", "shell/scheme.h")
#   lib/**                  from lib/                  ("velmor/files.h", "version/console_options.h")
#   Corvane-eDoklady-CZ/**  from Corvane-eDoklady-CZ/  ("site/context.h", "tests/gateway_fixture.h")
#   tests/**                from tests/                ("support/temp_root.h")
#   everything else         from the repository        ("template/value.h", "Selvig/certgen.h")
# (tests/ is a root of its own so that no include names "tests/" outside the gateway, whose
# own tests/ folder the layer check knows.)
set(velmor_include_roots Mirvex/ lib/ Corvane-eDoklady-CZ/ tests/)

# Headers that the build generates, as includes name them: they exist in no checkout. They
# belong to the folder their name starts with, found under the roots like any other.
set(velmor_generated_headers proto/Corvane-eDoklady-CZ.pb.h proto/Corvane-eDoklady-CZ.grpc.pb.h
                             proto/health.pb.h proto/health.grpc.pb.h version/velmor_version.h)

# `path` (from the repository) as an include names it.
function(velmor_include_name path out)
  foreach(root IN LISTS velmor_include_roots)
    string(LENGTH "${root}" n)
    string(SUBSTRING "${path}" 0 ${n} head)
    if(head STREQUAL root)
      string(SUBSTRING "${path}" ${n} -1 path)
      break()
    endif()
  endforeach()
  set(${out} "${path}" PARENT_SCOPE)
endfunction()
