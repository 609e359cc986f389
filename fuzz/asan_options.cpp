// Built into the fuzz targets only. AddressSanitizer keeps freed blocks in quarantine (256 MB
// by default) to catch late uses; the campaigns run under a 256 MB RSS limit, which the
// fuzzer's own churn of input copies would reach with the full quarantine.
extern "C" const char* __asan_default_options() {
  return "quarantine_size_mb=64";
}
