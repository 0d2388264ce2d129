#include <future>

#include <gtest/gtest.h>

#include "orv-net/net/endpoint.hpp"
#include "test_support.hpp"

namespace orv::net {
namespace {

using testing::bind_endpoint;
using testing::bytes_of;
using testing::Runtime;
using testing::text_of;

constexpr std::string_view kEcho = "orv-test/echo/0";

TEST(Endpoint, EchoOnOneStreamWithFinish) {
  Runtime rt;
  Endpoint server = bind_endpoint(rt, 1, {std::string(kEcho)});
  Endpoint client = bind_endpoint(rt, 2);
  auto accepted = server.accept(asio::use_future);
  auto conn = client.connect(server.local_addr(), std::string(kEcho), asio::use_future).get();
  ASSERT_TRUE(conn) << conn.error().display();
  EXPECT_EQ(conn->remote_id(), server.id());
  EXPECT_EQ(conn->alpn(), kEcho);

  auto sconn = accepted.get();
  ASSERT_TRUE(sconn) << sconn.error().display();
  EXPECT_EQ(sconn->remote_id(), client.id());
  EXPECT_EQ(sconn->alpn(), kEcho);

  auto echo = std::async(std::launch::async, [&] {
    auto bi = sconn->accept_bi(asio::use_future).get();
    if (!bi) return std::string("accept_bi: ") + bi.error().display();
    for (;;) {
      auto chunk = bi->recv.read_chunk(65536, asio::use_future).get();
      if (!chunk) return std::string("read: ") + chunk.error().display();
      if (chunk->empty()) break;
      auto w = bi->send.write_all(std::move(*chunk), asio::use_future).get();
      if (!w) return std::string("write: ") + w.error().display();
    }
    auto f = bi->send.finish();
    return f ? std::string() : f.error().display();
  });

  auto bi = conn->open_bi(asio::use_future).get();
  ASSERT_TRUE(bi) << bi.error().display();
  ASSERT_TRUE(bi->send.write_all(bytes_of("hello, peer"), asio::use_future).get());
  ASSERT_TRUE(bi->send.finish());
  std::string got;
  for (;;) {
    auto chunk = bi->recv.read_chunk(65536, asio::use_future).get();
    ASSERT_TRUE(chunk) << chunk.error().display();
    if (chunk->empty()) break;
    got += text_of(*chunk);
  }
  EXPECT_EQ(got, "hello, peer");
  EXPECT_EQ(echo.get(), "");
}

}  // namespace
}  // namespace orv::net
