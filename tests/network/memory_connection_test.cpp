#include "network/memory_connection.hpp"

#include <gtest/gtest.h>

#include "runtime/testing.hpp"

namespace velta::network {
namespace {

using runtime::run_to_completion;
using Bytes = std::vector<std::uint8_t>;

SocketAddr at(const char* text) { return *SocketAddr::parse(text); }

TEST(MemoryConnection, BiAndUniStreamsCarryBytesToTheOtherSide) {
  auto pair = make_memory_connection_pair(at("127.0.0.1:1"), at("127.0.0.1:2"));
  EXPECT_EQ(pair.first->remote_address(), at("127.0.0.1:2"));
  EXPECT_NE(pair.first->identity(), pair.second->identity());
  run_to_completion([&]() -> runtime::Task<void> {
    auto bi = co_await pair.first->open_bi();
    const Bytes request{1, 2, 3};
    EXPECT_TRUE(co_await bi->send->write_all(request));
    EXPECT_TRUE(co_await bi->send->finish());
    auto served = co_await pair.second->accept_bi();
    auto read = co_await served->recv->read_to_end(3);
    EXPECT_EQ(*read, request);
    const Bytes reply{9};
    EXPECT_TRUE(co_await served->send->write_all(reply));
    EXPECT_TRUE(co_await served->send->finish());
    EXPECT_EQ(*(co_await bi->recv->read_to_end(16)), reply);

    auto uni = co_await pair.second->open_uni();
    EXPECT_TRUE(co_await (*uni)->write_all(request));
    EXPECT_TRUE(co_await (*uni)->finish());
    auto accepted = co_await pair.first->accept_uni();
    auto too_long = co_await (*accepted)->read_to_end(2);
    EXPECT_FALSE(too_long);
    if (too_long) co_return;
    EXPECT_EQ(too_long.error().kind, StreamErrorKind::TooLong);
  }());
}

TEST(MemoryConnection, CloseEndsBothSidesWithTheirViewOfIt) {
  auto pair = make_memory_connection_pair(at("127.0.0.1:1"), at("127.0.0.1:2"));
  EXPECT_FALSE(pair.first->close_reason());
  run_to_completion([&]() -> runtime::Task<void> {
    auto bi = co_await pair.first->open_bi();
    pair.second->close(1, "max peers reached");
    auto ended = co_await pair.first->closed();
    EXPECT_EQ(ended.kind, ConnectionErrorKind::ApplicationClosed);
    EXPECT_EQ(ended.to_string(), "ApplicationClosed(code 1): max peers reached");
    EXPECT_EQ(pair.second->close_error()->kind, ConnectionErrorKind::LocallyClosed);
    auto read = co_await bi->recv->read_to_end(16);
    EXPECT_FALSE(read);
    if (read) co_return;
    EXPECT_EQ(read.error().kind, StreamErrorKind::ConnectionLost);
    EXPECT_FALSE(co_await pair.first->open_uni());
    EXPECT_FALSE(co_await pair.second->accept_bi());
  }());
}

TEST(MemoryConnection, ReleasingTheLastHandleClosesAndAStoppedStreamRefusesWrites) {
  auto pair = make_memory_connection_pair(at("127.0.0.1:1"), at("127.0.0.1:2"));
  run_to_completion([&]() -> runtime::Task<void> {
    auto uni = co_await pair.first->open_uni();
    { auto accepted = co_await pair.second->accept_uni(); }  // dropped unread: stopped
    const Bytes data{1};
    auto write = co_await (*uni)->write_all(data);
    EXPECT_FALSE(write);
    if (write) co_return;
    EXPECT_EQ(write.error().kind, StreamErrorKind::Stopped);
  }());
  pair.second.reset();
  ASSERT_TRUE(pair.first->close_error());
  EXPECT_EQ(pair.first->close_error()->kind, ConnectionErrorKind::ApplicationClosed);
  auto lone = make_memory_connection(at("10.0.0.1:9"));
  EXPECT_TRUE(lone->is_open());
  EXPECT_EQ(lone->remote_address(), at("10.0.0.1:9"));
}

}  // namespace
}  // namespace velta::network
