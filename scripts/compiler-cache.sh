# Sourced by the build scripts: every compile goes through ccache when it is installed
# (scripts/setup.sh installs it), into the user's cache, which outlives build folders and clones.
# Paths are taken relative to the repository, so that a fresh clone elsewhere (continuous
# integration's) finds what the developer's builds and its own earlier runs compiled. A build
# folder configured before keeps the launcher it was configured with.
use_compiler_cache() {
  command -v ccache >/dev/null 2>&1 || return 0
  export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD}
  export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
  # The test programs' precompiled headers: ccache caches the units that use them only when told
  # that the header's defines and time stamps may be taken as they are.
  export CCACHE_SLOPPINESS=${CCACHE_SLOPPINESS:-pch_defines,time_macros,include_file_mtime,include_file_ctime}
  export CMAKE_C_COMPILER_LAUNCHER=${CMAKE_C_COMPILER_LAUNCHER:-ccache}
  export CMAKE_CXX_COMPILER_LAUNCHER=${CMAKE_CXX_COMPILER_LAUNCHER:-ccache}
}
