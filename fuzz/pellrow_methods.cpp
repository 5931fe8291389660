/*
 * Hands the fuzzer's bytes to ReadMethods over a stream and over memory, then repeats this with
 * the stream overload that takes an extra string. The byte list represents itself.
 */
#include "pellrow_fuzz.hpp"

using namespace skeinlet::pellrow;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::runReader<std::vector<std::uint8_t>>(
      data, size, [](skeinlet::Stream& s) { return ReadMethods(s); },
      [](MemoryInput& m) { return ReadMethods(m); }, [](const auto& v) { return v; });
  fuzz::runReaderAhead<std::vector<std::uint8_t>>(
      data, size, [](skeinlet::Stream& s, std::string& ahead) { return ReadMethods(s, ahead); },
      [](MemoryInput& m) { return ReadMethods(m); }, [](const auto& v) { return v; });
  return 0;
}
