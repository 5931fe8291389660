/*
 * Runs the fuzzer's bytes through ReadUserPassRequest over a stream and over memory, representing
 * the result by String() plus the password.
 */
#include "pellrow_fuzz.hpp"

using namespace skeinlet::pellrow;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::runReader<UserPassRequest>(
      data, size, [](skeinlet::Stream& s) { return ReadUserPassRequest(s); },
      [](MemoryInput& m) { return ReadUserPassRequest(m); },
      [](const UserPassRequest& r) { return r.String() + "|" + r.Password; });
  return 0;
}
