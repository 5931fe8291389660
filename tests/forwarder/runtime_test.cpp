// The runtime's contexts: the one that accepts serves no connection of its own.
#include "core/runtime.hpp"

#include <gtest/gtest.h>

#include <map>

namespace skeinlet {
namespace {

TEST(Runtime, ConnectionsGoRoundRobinToTheWorkersAndNeverToTheAcceptingContext) {
  for (std::size_t workers : {0u, 1u, 3u, 8u}) {
    SCOPED_TRACE(workers);
    Runtime rt(workers);
    const std::size_t expected = workers == 0 ? 1 : workers;
    std::map<asio::io_context*, int> handed;
    for (std::size_t i = 0; i < expected * 4; ++i) ++handed[&rt.next()];
    EXPECT_EQ(handed.count(&rt.main()), 0u);
    ASSERT_EQ(handed.size(), expected);
    for (const auto& [context, count] : handed) EXPECT_EQ(count, 4);
  }
}

}  // namespace
}  // namespace skeinlet
