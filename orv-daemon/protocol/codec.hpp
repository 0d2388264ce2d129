#pragma once
// Length-prefixed envelope frames: a 4-byte big-endian body length, then the
// compact JSON of one envelope. Works over any byte stream, and the pure
// halves (encode_frame, parse_envelope) over plain buffers.

#include <cstddef>
#include <span>
#include <vector>

#include "orv-daemon/protocol/frame.hpp"
#include "orv-platform/io.hpp"

namespace orv::daemon {

using platform::IoError;
using platform::IoResult;

// The whole frame (length and body), or InvalidData when the envelope cannot
// be written or its body exceeds MAX_FRAME_LEN.
IoResult<std::vector<std::byte>> encode_frame(const Envelope& env);

// The frame of `env` with the base64 text of `data` as the value of the
// payload's last field, which `env` holds as "": byte for byte what
// encode_frame gives for the envelope with the text in that field, the text
// written straight into the frame (base64 needs no escaping). InvalidData
// as encode_frame, or when the payload does not end in a string field.
IoResult<std::vector<std::byte>> encode_frame_with_b64(const Envelope& env, std::span<const std::byte> data);

// Reads one envelope body: the object form or [version, kind, payload?].
// A key repeated at envelope level is "duplicate field `{}`"; inside the
// payload the later value wins.
IoResult<Envelope> parse_envelope(std::span<const std::byte> body);

// Nothing is written unless the whole frame can be; a write error leaves
// what was written on the stream.
IoResult<void> write_envelope_frame(platform::ByteWriter& w, const Envelope& env);

// Writes a frame already encoded by encode_frame.
IoResult<void> write_encoded_frame(platform::ByteWriter& w, std::span<const std::byte> frame);

// A length above MAX_FRAME_LEN is refused before the body is read.
IoResult<Envelope> read_envelope_frame(platform::ByteReader& r);

// Has the C library's allocator keep a megabyte free at the top of each heap
// where it keeps 128 KiB by default. Taking apart or putting together a frame
// of a stream's size has a few hundred kilobytes in use for a moment; with
// the default, every frame gave that memory back and faulted it in again,
// and every giving back stopped each CPU running the process to flush its
// address cache: more than all the frame's own work. Called once, early, by
// programs that move frames in bulk (the daemon, benchmarks).
void keep_frame_memory();

}  // namespace orv::daemon
