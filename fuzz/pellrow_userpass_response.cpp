/*
 * Runs the fuzzer's bytes through ReadUserPassResponse over a stream and over memory, with
 * String() representing the result.
 */
#include "pellrow_fuzz.hpp"

using namespace skeinlet::pellrow;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::runReader<UserPassResponse>(
      data, size, [](skeinlet::Stream& s) { return ReadUserPassResponse(s); },
      [](MemoryInput& m) { return ReadUserPassResponse(m); },
      [](const UserPassResponse& r) { return r.String(); });
  return 0;
}
