#pragma once
// Helpers of the network host's tests: hosts on 127.0.0.1 with real QUIC
// endpoints, brokers bound with a host, seed sources, and a control
// connection's writer made by hand.

#include <array>
#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "orv-daemon/testing/broker_client.hpp"
#include "orv-daemon/net/nethost.hpp"
#include "orv-net/net/peer_addr.hpp"
#include "orv-platform/udp.hpp"
#include "orv-store/subnet.hpp"

namespace orv::daemon::testing {

inline net::Bytes bytes_of(std::string_view s) {
  auto b = platform::as_bytes(s);
  return {b.begin(), b.end()};
}

inline std::string text_of(std::span<const std::byte> b) { return std::string(platform::as_chars(b)); }

// Gives the data home `home` one subnet, `name`, whose seed is `fill`
// repeated, at epoch 1. False when the document cannot be written.
inline bool give_one_subnet(const std::filesystem::path& home, std::string_view name, std::byte fill) {
  std::filesystem::create_directories(home / "identity");
  store::SubnetStore subnets;
  std::array<std::byte, store::kSubnetSeedBytes> seed{};
  seed.fill(fill);
  return subnets.add(name, seed, 1) && store::save_subnets_to(subnets, home / "identity" / "subnet.json");
}

// A host on 127.0.0.1 with no discovery.
inline NetHostConfig local_config(SeedSource seeds = {}, SharedMeshHooks hooks = nullptr) {
  NetHostConfig config;
  config.bind_addr = *platform::SocketAddr::parse("127.0.0.1:0");
  config.endpoint.discovery = std::shared_ptr<net::Discovery>();
  config.seed_source = std::move(seeds);
  config.hooks = std::move(hooks);
  config.runtime_threads = 2;
  return config;
}

inline std::shared_ptr<NetHost> start_host(NetHostConfig config) {
  auto host = NetHost::start(std::move(config));
  if (!host) throw std::runtime_error(host.error().message);
  return std::move(*host);
}

inline std::shared_ptr<NetHost> start_host(SeedSource seeds = {}, SharedMeshHooks hooks = nullptr) {
  return start_host(local_config(std::move(seeds), std::move(hooks)));
}

inline net::PeerAddr addr_of(const NetHost& host) { return host.endpoint().local_addr(); }

// A stream on the host's loopback entry: the near end's id; the far end's
// is one less.
inline std::uint64_t loopback_stream(NetHost& host) {
  auto opened = host.open_stream(host.dial_loopback().conn_id);
  if (!opened) throw std::runtime_error(opened.error().message);
  return *opened;
}

inline SubnetSeed subnet_seed(std::string id, std::string_view seed, std::uint64_t epoch,
                              std::optional<std::pair<std::string_view, std::uint64_t>> previous = std::nullopt) {
  SubnetSeed s{std::move(id), bytes_of(seed), epoch, std::nullopt};
  if (previous) s.previous = net::mesh::PreviousSeed{bytes_of(previous->first), previous->second};
  return s;
}

inline SeedSource seeds_of(std::vector<SubnetSeed> seeds) {
  return [seeds = std::move(seeds)] { return seeds; };
}

// A host holding the seed of the subnet "test", as every host that dials or
// is dialed in these tests: a peer is taken only with a proof.
inline std::shared_ptr<NetHost> member_host() { return start_host(seeds_of({subnet_seed("test", "test-seed", 1)})); }

// A UDP socket that takes every datagram and answers none: a peer that
// never responds, under whatever id it is dialed.
struct SilentPeer {
  platform::UdpSocket sock = bind();
  net::PeerAddr addr(const net::PeerId& id) const { return net::PeerAddr{id, {sock.local_addr()}}; }

  static platform::UdpSocket bind() {
    auto s = platform::UdpSocket::bind(*platform::SocketAddr::parse("127.0.0.1:0"));
    if (!s) throw std::runtime_error(s.error().message);
    return std::move(*s);
  }
};

// An endpoint that completes handshakes on "orv-core/net/0" and then
// answers nothing; bound to `bind` (another loopback address than
// 127.0.0.1 makes it a peer of its own IP address).
struct MutePeer {
  asio::io_context ioc;
  asio::executor_work_guard<asio::io_context::executor_type> work{ioc.get_executor()};
  std::optional<net::Endpoint> endpoint;
  std::thread thread;

  explicit MutePeer(std::string_view bind = "127.0.0.1:0") {
    net::EndpointConfig config;
    config.alpns = {std::string(net::kAlpnNet)};
    config.discovery = std::shared_ptr<net::Discovery>();
    auto secret = proto::SigningIdentity::generate().secret_bytes();
    auto bound = net::Endpoint::bind(ioc.get_executor(), secret, *platform::SocketAddr::parse(bind), config);
    if (!bound) throw std::runtime_error(bound.error().display());
    endpoint.emplace(std::move(*bound));
    thread = std::thread([this] { ioc.run(); });
  }
  ~MutePeer() {
    endpoint->close(0, "done");
    endpoint.reset();
    work.reset();
    ioc.stop();
    thread.join();
  }
  net::PeerAddr addr() const { return endpoint->local_addr(); }
};

// Connections from `from` to `to` that complete their handshake, begin a
// seed-proof hello they never finish, and push `bytes` on each of up to
// `streams` streams, as far as the peer lets them. ready() tells when every
// stream took all its bytes. Going, it closes them and waits for their
// work to end, so it must go before `from`.
class UnprovenPush {
 public:
  UnprovenPush(MutePeer& from, const net::PeerAddr& to, std::size_t conns, std::size_t streams, std::size_t bytes)
      : want_(conns * streams) {
    std::vector<std::future<std::expected<net::Connection, net::EndpointError>>> dials;
    for (std::size_t i = 0; i < conns; ++i) {
      dials.push_back(net::connect_alpn(*from.endpoint, to, net::kAlpnNet, asio::use_future));
    }
    for (auto& d : dials) {
      auto conn = d.get();
      if (conn) conns_.push_back(std::move(*conn));
    }
    for (const auto& conn : conns_) {
      state_->running.fetch_add(1);
      asio::co_spawn(from.ioc, push(conn, streams, bytes, state_), asio::detached);
    }
  }
  UnprovenPush(UnprovenPush&&) = default;
  UnprovenPush& operator=(UnprovenPush&&) = delete;
  ~UnprovenPush() {
    if (!state_) return;
    for (const auto& c : conns_) c.close(0, "done");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (state_->running.load() > 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  const std::vector<net::Connection>& conns() const { return conns_; }
  bool ready() const { return state_->written.load() >= want_; }

 private:
  struct State {
    std::atomic<std::size_t> written{0};
    std::atomic<std::size_t> running{0};
  };
  struct Running {
    std::shared_ptr<State> state;
    ~Running() { state->running.fetch_sub(1); }
  };

  static asio::awaitable<void> push(net::Connection conn, std::size_t streams, std::size_t bytes,
                                    std::shared_ptr<State> state) {
    Running running{state};
    // A hello frame of 65,536 bytes that stops after its first byte.
    const std::vector<std::byte> hello_start{std::byte{0}, std::byte{1}, std::byte{0}, std::byte{0}, std::byte{1}};
    auto ex = co_await asio::this_coro::executor;
    for (std::size_t k = 0; k < streams; ++k) {
      auto open = conn.open_bi(asio::use_awaitable);
      auto opened = co_await std::move(open);
      if (!opened) co_return;
      std::vector<std::byte> data = k == 0 ? hello_start : std::vector<std::byte>(bytes, std::byte{'x'});
      state->running.fetch_add(1);
      asio::co_spawn(ex, fill(conn, std::move(*opened), std::move(data), state), asio::detached);
    }
  }

  // Keeps the stream open, unfinished, until the connection ends.
  static asio::awaitable<void> fill(net::Connection conn, net::BiStream stream, std::vector<std::byte> data,
                                    std::shared_ptr<State> state) {
    Running running{state};
    auto write = stream.send.write_all(std::move(data), asio::use_awaitable);
    auto written = co_await std::move(write);
    if (!written) co_return;
    auto flush = stream.send.flushed(asio::use_awaitable);
    auto flushed = co_await std::move(flush);
    if (flushed) state->written.fetch_add(1);
    auto closed = conn.closed(asio::use_awaitable);
    (void)co_await std::move(closed);
  }

  std::size_t want_;
  std::vector<net::Connection> conns_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// A broker bound with a network host, its accept loop on a thread.
struct NetBroker {
  TempDir dir;
  std::string name = unique_pipe_name();
  std::shared_ptr<NetHost> host;
  std::shared_ptr<SessionBroker> broker;

  explicit NetBroker(std::shared_ptr<NetHost> h, std::optional<std::filesystem::path> journal = std::nullopt)
      : host(std::move(h)) {
    auto bound = SessionBroker::bind_with_net(name, journal.value_or(dir.path() / "effects.log"), host);
    if (!bound) throw std::runtime_error(bound.error().message);
    broker = *bound;
    std::thread([b = broker] { (void)SessionBroker::serve(b); }).detach();
  }
  // The broker itself lives on with its accept loop; its host stops here,
  // so that no runtime thread outlives the test.
  ~NetBroker() { host->shutdown(); }
};

// The writer half of a control connection of our own, with the other end
// to read what the host writes to it.
struct WriterPair {
  std::string name = unique_pipe_name();
  std::optional<platform::LocalStream> far;
  std::optional<platform::LocalReadHalf> near_reader;
  ConnWriterRef writer;

  WriterPair() {
    auto listener = listen_control(name);
    if (!listener) throw std::runtime_error(listener.error().message);
    auto client = connect_control(name);
    auto served = listener->accept();
    if (!client || !served) throw std::runtime_error("local socket pair");
    far.emplace(std::move(*client));
    auto [reader, w] = served->split();
    near_reader.emplace(std::move(reader));
    writer = std::make_shared<ConnWriter>(w);
  }

  std::optional<Envelope> next() {
    auto env = read_envelope_frame(*far);
    if (!env) return std::nullopt;
    return std::move(*env);
  }
};

// ---------------------------------------------------------------------------
// Requests on a broker's control connection

inline Value parse_json(std::string_view text) { return proto::json::parse_document(text).value(); }

inline NetDialed dial_peer(Client& c, const NetHost& peer, std::optional<std::uint64_t> op_id = std::nullopt) {
  if (!c.send(NetDialReq{net::peer_addr_to_json(addr_of(peer)), op_id})) throw std::runtime_error("send");
  auto env = c.take_first(kinds::net_dialed, kinds::error);
  if (!env) throw std::runtime_error("no net-dial answer");
  if (env->kind != kinds::net_dialed) throw std::runtime_error(proto::json::to_compact(env->payload));
  return decode_or_fail<NetDialed>(*env);
}

inline NetStreamOpened open_stream(Client& c, std::uint64_t conn_id, std::optional<std::uint64_t> op_id = std::nullopt) {
  if (!c.send(NetStreamOpenReq{conn_id, op_id})) throw std::runtime_error("send");
  auto env = c.take_first(kinds::net_stream_opened, kinds::error);
  if (!env) throw std::runtime_error("no net-stream-open answer");
  if (env->kind != kinds::net_stream_opened) throw std::runtime_error(proto::json::to_compact(env->payload));
  return decode_or_fail<NetStreamOpened>(*env);
}

inline NetSent send_with_op(Client& c, std::uint64_t stream_id, std::string_view data, std::uint64_t op_id,
                            bool finish = false) {
  if (!c.send(NetStreamSendReq{stream_id, b64_encode(data), op_id, finish})) throw std::runtime_error("send");
  auto env = c.take_first(kinds::net_sent, kinds::error);
  if (!env) throw std::runtime_error("no net-stream-send answer");
  if (env->kind != kinds::net_sent) throw std::runtime_error(proto::json::to_compact(env->payload));
  return decode_or_fail<NetSent>(*env);
}

// Dials the broker's own loopback entry and opens a stream on it: the near
// end's id; the far end's is one less.
inline std::uint64_t open_loopback_stream(Client& c) {
  if (!c.send(kinds::net_dial_loopback)) throw std::runtime_error("send");
  auto loop = decode_or_fail<NetDialed>(*c.next_of(kinds::net_dialed));
  return open_stream(c, loop.conn_id).stream_id;
}

inline std::vector<NetStreamInfo> list_streams(Client& c) {
  if (!c.send(kinds::net_streams)) return {};
  auto env = c.take_first(kinds::net_streams_reply);
  if (!env) return {};
  return decode_or_fail<NetStreamsReply>(*env).streams;
}

// Follows one net stream on a connection: checks that sequence numbers
// come without a gap, keeps the bytes and the end.
struct StreamFollower {
  explicit StreamFollower(std::uint64_t id, std::uint64_t first_seq = 0) : stream_id(id), next_seq(first_seq) {}

  std::uint64_t stream_id;
  std::uint64_t next_seq;
  std::vector<std::string> pieces;  // one per chunk
  std::string text;
  bool gap = false;
  std::optional<std::uint64_t> eof_next_seq;

  // Reads until the stream's end; false when the connection gave out first.
  bool until_eof(Client& c) {
    while (!eof_next_seq) {
      auto env = c.next();
      if (!env) return false;
      take(*env);
    }
    return true;
  }

  // Reads until the text is `want` long at least.
  bool until_text(Client& c, std::size_t want) {
    while (text.size() < want) {
      auto env = c.next();
      if (!env) return false;
      take(*env);
    }
    return true;
  }

  void take(const Envelope& env) {
    if (env.kind == kinds::net_stream_data) {
      auto d = decode_or_fail<NetStreamData>(env);
      if (d.stream_id != stream_id) return;
      if (d.seq != next_seq) gap = true;
      next_seq = d.seq + 1;
      pieces.push_back(text_of(b64_decode(d.data_b64).value()));
      text += pieces.back();
    } else if (env.kind == kinds::net_stream_eof) {
      auto e = decode_or_fail<NetStreamEof>(env);
      if (e.stream_id == stream_id) eof_next_seq = e.next_seq;
    }
  }
};

}  // namespace orv::daemon::testing
