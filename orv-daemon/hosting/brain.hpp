#pragma once
// The client side of the control protocol, as the brain process and shell
// hosting speak it: connect with the "brain" hello, send typed requests, and
// read the broker's replies and events back as typed values while checking
// that numbered output, net-stream data and presence events have no gaps.
//
// The client is synchronous and keeps no table of outstanding requests: a
// call that needs a reply reads events until that reply comes and drops the
// rest.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "orv-daemon/protocol/codec.hpp"
#include "orv-daemon/protocol/msg.hpp"
#include "orv-daemon/protocol/transport.hpp"
#include "orv-net/net/attach.hpp"
#include "orv-platform/channel.hpp"

namespace orv::daemon {

inline constexpr std::string_view NO_ACTIVE_SESSION = "no active session";
inline constexpr std::string_view BRAIN_READER_ENDED = "brain IPC reader thread ended (conn closed)";
inline constexpr std::string_view BRAIN_READ_DEADLINE = "brain IPC read deadline elapsed";

// Milliseconds since the Unix epoch from the wall clock, cut to 64 bits; 0
// while the clock stands before the epoch.
std::uint64_t unix_time_now();

// One decoded broker message. Variants that carry a whole record derive from
// it, so their fields read directly (`applied->op_id`).
struct BrainEvent {
  struct Output {
    std::uint64_t session_id = 0;
    std::uint64_t seq = 0;
    std::vector<std::byte> data;
  };
  struct Spawned : daemon::Spawned {};
  struct Exit : ExitEvent {};
  struct Subscribed : SubscribedReply {};
  struct Size : SizeEvent {};
  struct Displaced : DisplacedEvent {};
  struct ViewerEvicted {
    std::uint64_t session_id = 0;
  };
  struct Applied : AppliedEvent {};
  struct NetStatusReply : daemon::NetStatusReply {};
  struct NetDialed : daemon::NetDialed {};
  struct NetStreamOpened : daemon::NetStreamOpened {};
  struct NetSent : daemon::NetSent {};
  struct NetStreamsReply {
    std::vector<NetStreamInfo> streams;
  };
  struct SessionsReply {
    std::vector<SessionInfo> sessions;
  };
  struct PairJoined : PairJoinReply {};
  struct NetStreamData {
    std::uint64_t stream_id = 0;
    std::uint64_t seq = 0;
    std::vector<std::byte> data;
  };
  struct NetStreamEof : daemon::NetStreamEof {};
  struct NetPresenceEvent : daemon::NetPresenceEvent {};
  struct Error {
    std::string message;
  };
  // Any kind without a variant of its own ("endpoint-injected",
  // "brain-restarted", kinds of later versions), unchanged.
  struct Unknown {
    Envelope envelope;
  };

  using Variant = std::variant<Output, Spawned, Exit, Subscribed, Size, Displaced, ViewerEvicted, Applied,
                               NetStatusReply, NetDialed, NetStreamOpened, NetSent, NetStreamsReply, SessionsReply,
                               PairJoined, NetStreamData, NetStreamEof, NetPresenceEvent, Error, Unknown>;
  Variant value;

  template <class T>
  const T* get() const {
    return std::get_if<T>(&value);
  }
  template <class T>
  bool is() const {
    return std::holds_alternative<T>(value);
  }
};

class BrainIpc {
 public:
  // Connects to the broker's endpoint and sends the hello with role "brain";
  // nothing is read. Frames are read on the calling thread.
  static IoResult<BrainIpc> connect(std::string_view pipe_name, std::uint64_t tag);

  // The same, but a reader thread of the client's own reads every frame into
  // an in-process channel, so reads can wait with a deadline. The thread ends
  // after the first failed read, or when the client is dropped.
  static IoResult<BrainIpc> connect_channel(std::string_view pipe_name, std::uint64_t tag);

  BrainIpc(BrainIpc&&) noexcept;
  BrainIpc& operator=(BrainIpc&&) noexcept;
  ~BrainIpc();

  // Wraps the payload as an envelope of `kind` and writes it as one frame.
  IoResult<void> send_request(std::string_view kind, Value payload);

  // Sends "spawn" and reads until "spawned" (which makes the new session the
  // active one) or "error" (an Other error with the broker's message).
  IoResult<daemon::Spawned> spawn(const SpawnReq& req);

  // Sends "subscribe"; the "subscribed" reply arrives later as an event.
  IoResult<void> subscribe(std::uint64_t session_id, std::uint64_t from_seq, net::AttachIntent intent,
                           std::optional<std::string> by);

  // Makes the session the active one, expects output from `from_seq` on, and
  // subscribes for control without `by`.
  IoResult<void> attach(std::uint64_t session_id, std::uint64_t from_seq);

  // NotFound "no active session" before the first spawn or attach.
  IoResult<std::uint64_t> active_session() const;

  // Sends the bytes to the active session under the operation id; does not
  // wait for "applied".
  IoResult<void> input(std::uint64_t op_id, std::span<const std::byte> data, bool ack);
  IoResult<void> input_with_ack(std::uint64_t op_id, std::span<const std::byte> data) {
    return input(op_id, data, true);
  }

  // Sends "sessions" and reads until the reply or "error".
  IoResult<std::vector<SessionInfo>> sessions();

  // One envelope. On a directly read connection the deadline is not used
  // (see wait_readable); on a channel the wait ends with TimedOut.
  IoResult<Envelope> read_frame(std::optional<std::chrono::milliseconds> deadline);
  IoResult<BrainEvent> read_event(std::optional<std::chrono::milliseconds> deadline);
  IoResult<BrainEvent> next_event() { return read_event(std::nullopt); }

  // True once a read would not block, false when `timeout` passed first: lets
  // a caller with a deadline of its own never block past it.
  IoResult<bool> wait_readable(std::chrono::milliseconds timeout);

  std::uint64_t tag() const { return tag_; }
  std::uint64_t output_next_seq() const { return output_next_seq_; }

 private:
  struct Stream {
    ControlStream stream;
  };
  // The reader thread owns the reading half and the channel's sending end;
  // the channel closes when the thread ends.
  struct Channel {
    platform::Receiver<IoResult<Envelope>> frames;
    platform::LocalWriteHalf writer;
    std::thread reader;
    // A frame that wait_readable() has taken off the channel already.
    std::optional<IoResult<Envelope>> early;
  };

  BrainIpc(std::variant<Stream, Channel> conn, std::uint64_t tag) : conn_(std::move(conn)), tag_(tag) {}
  IoResult<void> send_envelope(const Envelope& env);
  void close() noexcept;

  std::optional<std::uint64_t> active_session_;
  std::optional<std::uint64_t> presence_next_seq_;
  std::variant<Stream, Channel> conn_;
  std::map<std::uint64_t, std::uint64_t> stream_next_seq_;
  std::uint64_t tag_ = 0;
  std::uint64_t output_next_seq_ = 0;
};

}  // namespace orv::daemon
