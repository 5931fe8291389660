/*
 * Runs the fuzzer's bytes through ReadReply over a stream and over memory, with String()
 * representing the reply.
 */
#include "pellrow_fuzz.hpp"

using namespace skeinlet::pellrow;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::runReader<Reply>(
      data, size, [](skeinlet::Stream& s) { return ReadReply(s); },
      [](MemoryInput& m) { return ReadReply(m); }, [](const Reply& r) { return r.String(); });
  return 0;
}
