/*
 * Hands the fuzzer's bytes to ReadRequest over a stream and over memory, then repeats this with
 * the stream overload that takes an extra string. String() represents the request.
 */
#include "pellrow_fuzz.hpp"

using namespace skeinlet::pellrow;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::runReader<Request>(
      data, size, [](skeinlet::Stream& s) { return ReadRequest(s); },
      [](MemoryInput& m) { return ReadRequest(m); }, [](const Request& r) { return r.String(); });
  fuzz::runReaderAhead<Request>(
      data, size, [](skeinlet::Stream& s, std::string& ahead) { return ReadRequest(s, ahead); },
      [](MemoryInput& m) { return ReadRequest(m); }, [](const Request& r) { return r.String(); });
  return 0;
}
