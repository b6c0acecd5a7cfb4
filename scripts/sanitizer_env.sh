# Sourced by the sanitizer scripts: the runtime options every sanitizer run uses, so a run of the
# window flows checks exactly what the full run checks. Expects ROOT to be the checkout.
# Leaks are reported at exit of each test program. Only third-party leaks are suppressed, each
# with its reason, in scripts/sanitize-suppressions.txt; none of our own code is.
export ASAN_OPTIONS="detect_leaks=1:check_initialization_order=1:strict_init_order=1:abort_on_error=0:halt_on_error=1"
export LSAN_OPTIONS="suppressions=$ROOT/scripts/sanitize-suppressions.txt:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export QT_QPA_PLATFORM=offscreen
export CCACHE_SLOPPINESS="pch_defines,time_macros,include_file_mtime,include_file_ctime"
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"

sanitizer_runtime_present()
{
  if ! ls /usr/lib/llvm-14/lib/clang/*/lib/linux/libclang_rt.asan-x86_64.a >/dev/null 2>&1; then
    echo "$(basename "$0"): the AddressSanitizer runtime is missing; install libclang-rt-14-dev" >&2
    return 1
  fi
}

# Configures a sanitizer build in the folder $1 once (later runs reuse it).
configure_sanitizer_build()
{
  if [ ! -f "$1/build.ninja" ]; then
    cmake -S "$ROOT" -B "$1" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUORVAN_SANITIZE=ON
  fi
}
