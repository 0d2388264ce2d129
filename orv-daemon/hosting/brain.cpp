/*
 * The broker connection as a client holds it: requests go out as envelopes, and what comes back is
 * decoded into typed events. A connection either reads its socket in the calling thread or has a
 * reader thread that passes frames through a channel, which is what makes timed reads possible.
 * read_frame() hides that difference, and read_event() builds on it, turning frames into events
 * while checking the sequence numbers of output, stream data and presence. Those positions and the
 * active session live in the object, so a request that waits for its answer moves them too.
 * close() has to end the reader thread before the connection's state is replaced or destroyed.
 */
#include "orv-daemon/hosting/brain.hpp"

#include <limits>

#include <fmt/format.h>

#include "orv-platform/readable.hpp"
#include "orv-platform/thread.hpp"

namespace orv::daemon {

namespace json = orv::proto::json;
using platform::IoErrorKind;

// Counts milliseconds, not seconds. A clock set before 1970 gives 0, since the cast would
// otherwise turn the negative count into a huge number.
std::uint64_t unix_time_now() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

namespace {

IoError reader_ended() { return IoError{IoErrorKind::UnexpectedEof, std::string(BRAIN_READER_ENDED), 0}; }

// A payload that does not fit R becomes an invalid-data error carrying the decoder's message, so
// callers see one error type for transport and content.
template <class R>
IoResult<R> decode_payload(const Envelope& env) {
  auto r = json::decode<R>(env.payload);
  if (!r) return std::unexpected(IoError::invalid_data(std::move(r.error().message)));
  return std::move(*r);
}

// A variant that is its record.
template <class V, class R>
IoResult<BrainEvent> as_event(const Envelope& env) {
  auto r = decode_payload<R>(env);
  if (!r) return std::unexpected(std::move(r.error()));
  V v;
  // V derives from R, so assigning through the base fills the whole record without naming its
  // fields.
  static_cast<R&>(v) = std::move(*r);
  return BrainEvent{std::move(v)};
}

// The number expected after `seq`. At the largest 64-bit value it stops the thread instead of
// wrapping: an expected number of 0 would make the next frame look like a gap.
std::uint64_t after(std::uint64_t seq, std::string_view what) {
  if (seq == std::numeric_limits<std::uint64_t>::max()) {
    platform::stop_thread(fmt::format("{} sequence number overflow", what));
  }
  return seq + 1;
}

IoResult<std::vector<std::byte>> decode_data(std::string_view b64) {
  auto bytes = b64_decode(b64);
  if (!bytes) return std::unexpected(IoError::invalid_data(std::move(bytes.error())));
  return std::move(*bytes);
}

IoError broker_error(std::string message) { return IoError::other(std::move(message)); }

}  // namespace

IoResult<BrainIpc> BrainIpc::connect(std::string_view pipe_name, std::uint64_t tag) {
  auto stream = connect_control(pipe_name);
  if (!stream) return std::unexpected(std::move(stream.error()));
  // A failed hello drops the stream, which closes the connection again.
  if (auto ok = send_hello(*stream, Role::Brain); !ok) return std::unexpected(std::move(ok.error()));
  return BrainIpc(Stream{std::move(*stream)}, tag);
}

// The hello goes out before the stream is split, so it precedes anything the reader thread or a
// later request does. The reading half then belongs to the thread and the writing half stays here
// for requests and for close().
IoResult<BrainIpc> BrainIpc::connect_channel(std::string_view pipe_name, std::uint64_t tag) {
  auto stream = connect_control(pipe_name);
  if (!stream) return std::unexpected(std::move(stream.error()));
  if (auto ok = send_hello(*stream, Role::Brain); !ok) return std::unexpected(std::move(ok.error()));
  auto [rd, wr] = stream->split();
  auto [tx, rx] = platform::unbounded_channel<IoResult<Envelope>>();
  std::thread reader = platform::spawn_thread("brain-ipc-reader", [rd = std::move(rd), tx = std::move(tx)]() mutable {
    for (;;) {
      auto frame = read_envelope_frame(rd);
      // Taken before the frame is moved into the channel, after which it can no longer be asked.
      bool failed = !frame.has_value();
      // A failed read is sent on before the thread ends, so the receiver gets the real error first
      // and finds the channel closed only afterwards. A refused send means that nobody receives
      // any more.
      if (!tx.try_send(std::move(frame)) || failed) return;
    }
  });
  return BrainIpc(Channel{std::move(rx), std::move(wr), std::move(reader), std::nullopt}, tag);
}

// The moved-from object keeps a thread handle that is no longer joinable, so its destructor's
// close() does nothing to the connection now held here.
BrainIpc::BrainIpc(BrainIpc&&) noexcept = default;

BrainIpc& BrainIpc::operator=(BrainIpc&& o) noexcept {
  if (this != &o) {
    // Must come before conn_ is assigned: moving onto a std::thread that is still joinable
    // terminates the process.
    close();
    active_session_ = o.active_session_;
    presence_next_seq_ = o.presence_next_seq_;
    conn_ = std::move(o.conn_);
    stream_next_seq_ = std::move(o.stream_next_seq_);
    tag_ = o.tag_;
    output_next_seq_ = o.output_next_seq_;
  }
  return *this;
}

BrainIpc::~BrainIpc() { close(); }

// Does nothing for a connection without a reader thread, and nothing on a second call, as a joined
// thread is no longer joinable.
void BrainIpc::close() noexcept {
  auto* ch = std::get_if<Channel>(&conn_);
  if (ch == nullptr || !ch->reader.joinable()) return;
  // Shutting the socket down wakes the reader thread with an end of stream.
  ch->writer.shutdown();
  ch->reader.join();
}

IoResult<void> BrainIpc::send_envelope(const Envelope& env) {
  if (auto* s = std::get_if<Stream>(&conn_)) return write_envelope_frame(s->stream, env);
  return write_envelope_frame(std::get<Channel>(conn_).writer, env);
}

IoResult<void> BrainIpc::send_request(std::string_view kind, Value payload) {
  return send_envelope(Envelope::make(kind, std::move(payload)));
}

// Waits for the broker's answer and makes the new session the active one. Other events that arrive
// first are dropped, and an error event counts as the answer to this request.
IoResult<daemon::Spawned> BrainIpc::spawn(const SpawnReq& req) {
  if (auto ok = send_envelope(to_envelope(req)); !ok) return std::unexpected(std::move(ok.error()));
  for (;;) {
    auto ev = next_event();
    if (!ev) return std::unexpected(std::move(ev.error()));
    if (const auto* spawned = ev->get<BrainEvent::Spawned>()) {
      active_session_ = spawned->session_id;
      return static_cast<const daemon::Spawned&>(*spawned);
    }
    if (const auto* err = ev->get<BrainEvent::Error>()) return std::unexpected(broker_error(err->message));
  }
}

// Leaves the active session and the expected output number alone; attach() is the call that sets
// them.
IoResult<void> BrainIpc::subscribe(std::uint64_t session_id, std::uint64_t from_seq, net::AttachIntent intent,
                                   std::optional<std::string> by) {
  return send_envelope(to_envelope(SubscribeReq{session_id, from_seq, intent, std::move(by)}));
}

// Both fields are set before the request is sent and stay set if sending fails. With `from_seq`
// 40, output numbered 39 is skipped and 40 is the first accepted.
IoResult<void> BrainIpc::attach(std::uint64_t session_id, std::uint64_t from_seq) {
  active_session_ = session_id;
  output_next_seq_ = from_seq;
  return subscribe(session_id, from_seq, net::AttachIntent::Control, std::nullopt);
}

IoResult<std::uint64_t> BrainIpc::active_session() const {
  if (!active_session_) return std::unexpected(IoError{IoErrorKind::NotFound, std::string(NO_ACTIVE_SESSION), 0});
  return *active_session_;
}

// Without an active session nothing is sent and the caller gets NotFound.
IoResult<void> BrainIpc::input(std::uint64_t op_id, std::span<const std::byte> data, bool ack) {
  auto session = active_session();
  if (!session) return std::unexpected(std::move(session.error()));
  return send_envelope(to_envelope(InputReq{*session, b64_encode(data), op_id, ack}));
}

// As in spawn(), events ahead of the reply are dropped, and any output among them has already
// moved the expected number on.
IoResult<std::vector<SessionInfo>> BrainIpc::sessions() {
  if (auto ok = send_request(kinds::sessions, nullptr); !ok) return std::unexpected(std::move(ok.error()));
  for (;;) {
    auto ev = next_event();
    if (!ev) return std::unexpected(std::move(ev.error()));
    if (auto* reply = std::get_if<BrainEvent::SessionsReply>(&ev->value)) return std::move(reply->sessions);
    if (const auto* err = ev->get<BrainEvent::Error>()) return std::unexpected(broker_error(err->message));
  }
}

// The deadline is a length of time and applies only with a reader thread; a direct stream read
// waits as long as it takes.
IoResult<Envelope> BrainIpc::read_frame(std::optional<std::chrono::milliseconds> deadline) {
  if (auto* s = std::get_if<Stream>(&conn_)) return read_envelope_frame(s->stream);
  auto& ch = std::get<Channel>(conn_);
  // A frame that wait_readable() took out of the channel is older than those still in it, so it
  // goes first. The exchange empties the slot, so it is given once.
  if (ch.early) return *std::exchange(ch.early, std::nullopt);
  if (!deadline) {
    auto frame = ch.frames.recv();
    if (!frame) return std::unexpected(reader_ended());
    return std::move(*frame);
  }
  auto frame = ch.frames.recv_for(*deadline);
  if (frame) return std::move(*frame);
  if (frame.error() == platform::RecvError::Timeout) {
    return std::unexpected(IoError{IoErrorKind::TimedOut, std::string(BRAIN_READ_DEADLINE), 0});
  }
  return std::unexpected(reader_ended());
}

// A channel cannot be peeked at, so a frame that arrives is parked in `early` for the next
// read_frame(). A parked read error counts as readable too, and that read then reports it.
// Negative timeouts poll once.
IoResult<bool> BrainIpc::wait_readable(std::chrono::milliseconds timeout) {
  if (auto* s = std::get_if<Stream>(&conn_)) return platform::wait_readable(s->stream.native_handle(), timeout);
  auto& ch = std::get<Channel>(conn_);
  if (ch.early) return true;
  auto frame = ch.frames.recv_for(std::max(timeout, std::chrono::milliseconds(0)));
  if (frame) {
    ch.early = std::move(*frame);
    return true;
  }
  // A closed channel answers at once, so a read would not block either.
  return frame.error() == platform::RecvError::Closed;
}

// Gives the next event that is not a replay. The deadline is handed to each frame read, so a
// skipped replay starts the wait afresh.
IoResult<BrainEvent> BrainIpc::read_event(std::optional<std::chrono::milliseconds> deadline) {
  using E = BrainEvent;
  for (;;) {
    auto frame = read_frame(deadline);
    if (!frame) return std::unexpected(std::move(frame.error()));
    const Envelope& env = *frame;
    const std::string& kind = env.kind;

    if (kind == kinds::output) {
      auto ev = decode_payload<OutputEvent>(env);
      if (!ev) return std::unexpected(std::move(ev.error()));
      // With 5 expected, 4 is skipped, 5 is returned and makes 6 the next, and 7 fails as a gap.
      // The expected number belongs to the connection, not to a session.
      if (ev->seq < output_next_seq_) continue;  // replayed, already seen
      if (ev->seq > output_next_seq_) {
        return std::unexpected(
            IoError::invalid_data(fmt::format("output gap: got seq {} want {}", ev->seq, output_next_seq_)));
      }
      // Moves on before the data is decoded, so a frame with bad base64 is reported once and the
      // one after it is still in sequence.
      output_next_seq_ = after(ev->seq, "output");
      auto data = decode_data(ev->data_b64);
      if (!data) return std::unexpected(std::move(data.error()));
      return E{E::Output{ev->session_id, ev->seq, std::move(*data)}};
    }
    if (kind == kinds::spawned) return as_event<E::Spawned, daemon::Spawned>(env);
    if (kind == kinds::exit) return as_event<E::Exit, ExitEvent>(env);
    if (kind == kinds::subscribed) return as_event<E::Subscribed, SubscribedReply>(env);
    if (kind == kinds::size) return as_event<E::Size, SizeEvent>(env);
    if (kind == kinds::displaced) return as_event<E::Displaced, DisplacedEvent>(env);
    if (kind == kinds::viewer_evicted) {
      auto ev = decode_payload<ViewerEvictedEvent>(env);
      if (!ev) return std::unexpected(std::move(ev.error()));
      return E{E::ViewerEvicted{ev->session_id}};
    }
    if (kind == kinds::applied) return as_event<E::Applied, AppliedEvent>(env);
    if (kind == kinds::net_status_reply) return as_event<E::NetStatusReply, daemon::NetStatusReply>(env);
    if (kind == kinds::net_dialed) return as_event<E::NetDialed, daemon::NetDialed>(env);
    if (kind == kinds::net_stream_opened) return as_event<E::NetStreamOpened, daemon::NetStreamOpened>(env);
    if (kind == kinds::net_sent) return as_event<E::NetSent, daemon::NetSent>(env);
    if (kind == kinds::net_streams_reply) {
      auto ev = decode_payload<daemon::NetStreamsReply>(env);
      if (!ev) return std::unexpected(std::move(ev.error()));
      return E{E::NetStreamsReply{std::move(ev->streams)}};
    }
    if (kind == kinds::sessions_reply) {
      auto ev = decode_payload<daemon::SessionsReply>(env);
      if (!ev) return std::unexpected(std::move(ev.error()));
      return E{E::SessionsReply{std::move(ev->sessions)}};
    }
    if (kind == kinds::pair_joined) return as_event<E::PairJoined, PairJoinReply>(env);
    if (kind == kinds::net_stream_data) {
      auto ev = decode_payload<daemon::NetStreamData>(env);
      if (!ev) return std::unexpected(std::move(ev.error()));
      // The first data seen on a stream sets where it starts.
      auto [it, fresh] = stream_next_seq_.try_emplace(ev->stream_id, ev->seq);
      std::uint64_t want = it->second;
      if (ev->seq < want) continue;
      if (ev->seq > want) {
        return std::unexpected(IoError::invalid_data(
            fmt::format("stream {} gap: got seq {} want {}", ev->stream_id, ev->seq, want)));
      }
      it->second = after(ev->seq, "net stream");
      auto data = decode_data(ev->data_b64);
      if (!data) return std::unexpected(std::move(data.error()));
      return E{E::NetStreamData{ev->stream_id, ev->seq, std::move(*data)}};
    }
    if (kind == kinds::net_stream_eof) return as_event<E::NetStreamEof, daemon::NetStreamEof>(env);
    if (kind == kinds::net_presence_event) {
      auto ev = decode_payload<daemon::NetPresenceEvent>(env);
      if (!ev) return std::unexpected(std::move(ev.error()));
      // The first presence event sets the start, whatever its number; later ones must follow on
      // without a gap.
      std::uint64_t want = presence_next_seq_.value_or(ev->seq);
      if (ev->seq < want) continue;
      if (ev->seq > want) {
        return std::unexpected(
            IoError::invalid_data(fmt::format("presence gap: got seq {} want {}", ev->seq, want)));
      }
      presence_next_seq_ = after(ev->seq, "presence");
      E::NetPresenceEvent out;
      static_cast<daemon::NetPresenceEvent&>(out) = std::move(*ev);
      return E{std::move(out)};
    }
    if (kind == kinds::error) {
      auto ev = decode_payload<ErrorEvent>(env);
      if (!ev) return std::unexpected(std::move(ev.error()));
      return E{E::Error{std::move(ev->message)}};
    }
    // A kind not handled above is no error: the whole envelope is passed on for the caller to
    // judge. `env` and `kind` refer into the frame and must not be used after this move.
    return E{E::Unknown{std::move(*frame)}};
  }
}

}  // namespace orv::daemon
