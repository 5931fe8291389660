#include "pellrow_fuzz.hpp"

using namespace skeinlet::pellrow;

// From a stream the reader takes header and Rsv payload bytes; from memory it takes one UDP
// packet, where Rsv 0 means "the rest of the packet". The two are checked separately.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::runReader<UDPDatagram>(
      data, size, [](skeinlet::Stream& s) { return ReadUDPDatagram(s); },
      [](MemoryInput& packet) {
        auto datagram = ReadUDPDatagram(packet);
        if (datagram) {
          fuzz::require(packet.offset == packet.bytes.size() || datagram->Header->Rsv > 0);
          fuzz::require(datagram->Header->Rsv == 0 ||
                        datagram->Data.size() == datagram->Header->Rsv);
        }
        return datagram;
      },
      [](const UDPDatagram&) { return 0; });
  return 0;
}
