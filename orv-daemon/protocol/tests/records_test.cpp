// Every control record in its exact JSON form: what each writes, what each
// reads, and the decoder's message for each kind of bad payload.

#include <stdexcept>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "orv-daemon/protocol/codec.hpp"
#include "orv-daemon/protocol/msg.hpp"
#include "orv-platform/thread.hpp"

namespace orv::daemon {
namespace {

using json::to_compact;

// One expectation. The actual text is owned, while the wanted text is only viewed. Some wanted
// texts below are joined from pieces into temporaries, which live until the end of the statement
// that calls check. The views hold for that call, but a list of cases kept in a variable would
// outlive them.
struct Case {
  std::string got;
  std::string_view want;
};

// A mismatch does not end the loop, so one wrong form does not hide the others. Case numbers start
// at 0 and run through the whole list, across the written, read and refused groups.
void check(const std::vector<Case>& cases) {
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(cases[i].got, cases[i].want) << "case " << i;
}

// Goes through the record's encoder and the compact writer, so each expected text pins key order,
// omitted keys and spacing at once.
template <class T>
std::string written(const T& record) {
  return to_compact(json::encode(record));
}

// Reads a payload the way the broker and the client do: inside a frame body,
// so a key repeated in the payload keeps its later value. A record that reads
// is shown written again, which shows every field it holds (a none optional
// and an empty map are the only values a writer leaves out).
template <class T>
std::string read_as(std::string_view payload) {
  // Doubled braces are how fmt writes literal ones; only the pair after payload is a placeholder.
  // The payload goes in unquoted, so it must itself be JSON text, which lets a case pass null, an
  // array or a bare string as well as an object.
  std::string body = fmt::format(R"({{"protocol_version":1,"kind":"k","payload":{}}})", payload);
  auto env = parse_envelope(std::as_bytes(std::span(body)));
  // The prefix keeps a frame that failed to parse from passing for a record's own refusal, which
  // is returned bare.
  if (!env) return "frame: " + env.error().display();
  // The record is chosen by T alone. Decoding is handed only the payload, so the frame's kind has
  // no part in the result.
  auto r = json::decode<T>(env->payload);
  if (!r) return r.error().message;
  return written(*r);
}

// On reading, an absent key and a null differ. Null means none for an optional such as cwd or by,
// but args and ack refuse it, although without the key args reads as an empty list and ack as
// true. A default in the struct does not make a key optional either: a SubscribeReq built without
// from_seq writes 0, yet a payload lacking from_seq is refused.
TEST(SessionRequests, ExactForms) {
  // Sets every field, so the first case shows the complete key order. The second case shows what
  // disappears when unset: cwd, env and translation_binary go, while the empty args and endpoint
  // stay.
  SpawnReq full{"pwsh", {"-NoLogo", "-c"}, 24, 512, "alice/shells/1", "/work", {}, "tx"};
  // Added as B then A but expected as A then B: the environment is written in key order, not in
  // the order of insertion.
  full.env["B"] = "2";
  full.env["A"] = "1";
  // In the array form, position stands for the key. A short array takes defaults where it can and
  // fails at the first field without one, naming that index: a lone "sh" leaves args at 1 to its
  // default, but rows at 2 has none, so the message says length 2. Surplus elements are refused,
  // whereas unknown keys in an object are skipped; Session_id is such a key, and its session_id is
  // then missing. For u16, 65535 reads and 65536 does not.
  check({
      // Written.
      {written(full),
       R"({"program":"pwsh","args":["-NoLogo","-c"],"rows":24,"cols":512,"endpoint":"alice/shells/1",)"
       R"("cwd":"/work","env":{"A":"1","B":"2"},"translation_binary":"tx"})"},
      {written(SpawnReq{.program = "sh", .rows = 24, .cols = 80}),
       R"({"program":"sh","args":[],"rows":24,"cols":80,"endpoint":""})"},
      {written(SubscribeReq{3, 10, AttachIntent::Take, "ops"}),
       R"({"session_id":3,"from_seq":10,"intent":"take","by":"ops"})"},
      {written(SubscribeReq{.session_id = 3}), R"({"session_id":3,"from_seq":0,"intent":"control"})"},
      {written(InputReq{1, "aGk=", 7, true}), R"({"session_id":1,"data_b64":"aGk=","op_id":7,"ack":true})"},
      {written(InputReq{1, "", std::nullopt, false}), R"({"session_id":1,"data_b64":"","ack":false})"},

      // Read: defaults, optionals, the array form.
      {read_as<SpawnReq>(R"({"program":"sh","rows":24,"cols":80})"),
       R"({"program":"sh","args":[],"rows":24,"cols":80,"endpoint":""})"},
      {read_as<SpawnReq>(R"({"program":"sh","rows":65535,"cols":80,"cwd":null,"env":{"X":"1"}})"),
       R"({"program":"sh","args":[],"rows":65535,"cols":80,"endpoint":"","env":{"X":"1"}})"},
      {read_as<SpawnReq>(R"(["sh",[],24,80])"), R"({"program":"sh","args":[],"rows":24,"cols":80,"endpoint":""})"},
      {read_as<SubscribeReq>(R"({"session_id":3,"from_seq":0})"),
       R"({"session_id":3,"from_seq":0,"intent":"control"})"},
      {read_as<SubscribeReq>(R"({"session_id":3,"from_seq":0,"intent":{"take":null},"by":null})"),
       R"({"session_id":3,"from_seq":0,"intent":"take"})"},
      {read_as<SubscribeReq>(R"([3,0,"viewer","me"])"),
       R"({"session_id":3,"from_seq":0,"intent":"viewer","by":"me"})"},
      {read_as<InputReq>(R"([1,"aGk="])"), R"({"session_id":1,"data_b64":"aGk=","ack":true})"},
      {read_as<InputReq>(R"({"session_id":1,"data_b64":"","op_id":4,"ack":false,"extra":[1]})"),
       R"({"session_id":1,"data_b64":"","op_id":4,"ack":false})"},
      {read_as<InputReq>(R"({"session_id":1,"data_b64":"","session_id":2})"),
       R"({"session_id":2,"data_b64":"","ack":true})"},
      {read_as<ResizeReq>(R"({"session_id":1,"rows":50,"cols":132})"), R"({"session_id":1,"rows":50,"cols":132})"},
      {read_as<KillReq>(R"({"session_id":9,"signal":"TERM"})"), R"({"session_id":9})"},
      {read_as<UnsubscribeReq>("[9]"), R"({"session_id":9})"},
      {read_as<EndpointInputReq>(R"({"endpoint":"a/shells/1","data_b64":"eA=="})"),
       R"({"endpoint":"a/shells/1","data_b64":"eA=="})"},

      // Refused.
      {read_as<SpawnReq>("null"), "invalid type: null, expected struct SpawnReq"},
      {read_as<SpawnReq>(R"(["sh"])"), "invalid length 2, expected struct SpawnReq with 8 elements"},
      {read_as<SpawnReq>(R"({"program":"sh","args":null,"rows":24,"cols":80})"),
       "invalid type: null, expected a sequence"},
      {read_as<SpawnReq>(R"({"program":"sh","rows":65536,"cols":80})"), "invalid value: integer `65536`, expected u16"},
      {read_as<SpawnReq>(R"({"program":"sh","rows":-1,"cols":80})"), "invalid value: integer `-1`, expected u16"},
      {read_as<SpawnReq>(R"({"program":"sh","rows":24.5,"cols":80})"),
       "invalid type: floating point `24.5`, expected u16"},
      {read_as<SpawnReq>(R"({"program":"sh","rows":24,"cols":80,"env":{"X":1}})"),
       "invalid type: integer `1`, expected a string"},
      {read_as<InputReq>("[1]"), "invalid length 1, expected struct InputReq with 4 elements"},
      {read_as<InputReq>(R"({"session_id":1,"data_b64":"","ack":null})"), "invalid type: null, expected a boolean"},
      {read_as<KillReq>("[1,2]"), "invalid length 2, expected fewer elements in array"},
      {read_as<KillReq>(R"({"session_id":-1})"), "invalid value: integer `-1`, expected u64"},
      {read_as<UnsubscribeReq>(R"({"Session_id":1})"), "missing field `session_id`"},
      {read_as<SubscribeReq>(R"({"session_id":3})"), "missing field `from_seq`"},
      {read_as<SubscribeReq>(R"({"session_id":3,"from_seq":0,"intent":"Viewer"})"),
       "unknown variant `Viewer`, expected one of `viewer`, `control`, `take`"},
      {read_as<SubscribeReq>(R"({"session_id":3,"from_seq":0,"intent":{"take":1}})"),
       "invalid type: integer `1`, expected unit"},
      {read_as<SubscribeReq>(R"({"session_id":3,"from_seq":0,"intent":{}})"),
       "invalid value: map, expected map with a single key"},
      {read_as<SubscribeReq>(R"({"session_id":3,"from_seq":0,"intent":2})"),
       "invalid type: integer `2`, expected string or map"},
      {read_as<EndpointInputReq>(R"({"data_b64":""})"), "missing field `endpoint`"},
  });
}

// SubscribedReply has rules of its own, because role and by share one object with session_id. The
// by key is written only for busy_controlled and must be there when that role is read; with
// controller it is ignored. The session_id is judged first: when it is the string "3" and role is
// true, the message is about session_id. Unlike Spawned or SessionsReply, this record has no array
// form.
TEST(SessionReplies, ExactForms) {
  // The second entry sets only its session_id, so the written text shows the defaults of the rest:
  // an empty endpoint, a resume_seq of 0 and a null controller_by. When read, entries may be
  // objects or arrays, even mixed in one list.
  SessionsReply one{{SessionInfo{2, "a/shells/1", 40, "ops"}, SessionInfo{.session_id = 5}}};
  // A role reads as a name or as an index from 0 in the order controller, viewer, busy_controlled,
  // took_control. So 2 is busy_controlled and still needs by, while 4 is refused as a value; -1, a
  // boolean and null are refused as types, with another message. Exit statuses go from unsigned to
  // signed 32 bits: 4294967295 is one below 2 to the power 32 and becomes -1, while 3 stays 3. A
  // code of 2147483648 is one past the largest i32 and is refused.
  check({
      // Written: every key, none as null.
      {written(OutputEvent{1, 0, "aGk="}), R"({"session_id":1,"seq":0,"data_b64":"aGk="})"},
      {written(Spawned{1, 4242}), R"({"session_id":1,"pid":4242})"},
      {written(Spawned{1, std::nullopt}), R"({"session_id":1,"pid":null})"},
      {written(ExitEvent{1, exit_code_from_status(4294967295u)}), R"({"session_id":1,"code":-1})"},
      {written(ExitEvent{1, exit_code_from_status(3)}), R"({"session_id":1,"code":3})"},
      {written(ExitEvent{1, std::nullopt}), R"({"session_id":1,"code":null})"},
      {written(SubscribedReply{3, SubscribeOutcome::controller()}), R"({"session_id":3,"role":"controller"})"},
      {written(SubscribedReply{3, SubscribeOutcome::viewer()}), R"({"session_id":3,"role":"viewer"})"},
      {written(SubscribedReply{3, SubscribeOutcome::busy_controlled(std::string(VIEWER_CAP_REACHED))}),
       R"({"session_id":3,"role":"busy_controlled","by":"viewer cap reached"})"},
      {written(SubscribedReply{3, SubscribeOutcome::took_control()}), R"({"session_id":3,"role":"took_control"})"},
      {written(SizeEvent{1, 24, 80}), R"({"session_id":1,"rows":24,"cols":80})"},
      {written(DisplacedEvent{1, ""}), R"({"session_id":1,"by":""})"},
      {written(ViewerEvictedEvent{1}), R"({"session_id":1})"},
      {written(AppliedEvent{1, 7, false}), R"({"session_id":1,"op_id":7,"applied_now":false})"},
      {written(SessionsReply{}), R"({"sessions":[]})"},
      {written(one),
       R"({"sessions":[{"session_id":2,"endpoint":"a/shells/1","resume_seq":40,"controller_by":"ops"},)"
       R"({"session_id":5,"endpoint":"","resume_seq":0,"controller_by":null}]})"},
      {written(ErrorEvent{"no such session 9"}), R"({"message":"no such session 9"})"},
      {written(EndpointInjected{"", false}), R"({"endpoint":"","delivered":false})"},
      {written(BrainRestarted{false}), R"({"honored":false})"},

      // Read.
      {read_as<SubscribedReply>(R"({"role":"viewer","session_id":3})"), R"({"session_id":3,"role":"viewer"})"},
      {read_as<SubscribedReply>(R"({"session_id":3,"role":"controller","by":"x"})"),
       R"({"session_id":3,"role":"controller"})"},
      {read_as<SubscribedReply>(R"({"session_id":3,"role":2,"by":"ops","more":1})"),
       R"({"session_id":3,"role":"busy_controlled","by":"ops"})"},
      {read_as<Spawned>(R"({"session_id":1})"), R"({"session_id":1,"pid":null})"},
      {read_as<Spawned>(R"([1,null])"), R"({"session_id":1,"pid":null})"},
      {read_as<ExitEvent>(R"({"session_id":1,"code":-1})"), R"({"session_id":1,"code":-1})"},
      {read_as<ExitEvent>("[1]"), R"({"session_id":1,"code":null})"},
      {read_as<AppliedEvent>(R"({"session_id":1,"op_id":7})"), R"({"session_id":1,"op_id":7,"applied_now":false})"},
      {read_as<SessionsReply>("{}"), R"({"sessions":[]})"},
      {read_as<SessionsReply>("[]"), R"({"sessions":[]})"},
      {read_as<SessionsReply>(R"({"sessions":[{"session_id":4},[5,"e"]]})"),
       R"({"sessions":[{"session_id":4,"endpoint":"","resume_seq":0,"controller_by":null},)"
       R"({"session_id":5,"endpoint":"e","resume_seq":0,"controller_by":null}]})"},

      // Refused.
      {read_as<SubscribedReply>(R"({"session_id":3})"), "missing field `role`"},
      {read_as<SubscribedReply>(R"({"role":"viewer"})"), "missing field `session_id`"},
      {read_as<SubscribedReply>(R"({"by":1})"), "missing field `session_id`"},
      {read_as<SubscribedReply>(R"({"role":true,"session_id":"3"})"), R"(invalid type: string "3", expected u64)"},
      {read_as<SubscribedReply>(R"({"session_id":3,"role":"busy_controlled"})"), "missing field `by`"},
      {read_as<SubscribedReply>(R"({"session_id":3,"role":2})"), "missing field `by`"},
      {read_as<SubscribedReply>(R"({"session_id":3,"role":"busy_controlled","by":null})"),
       "invalid type: null, expected a string"},
      {read_as<SubscribedReply>(R"({"session_id":3,"role":"Controller"})"),
       "unknown variant `Controller`, expected one of `controller`, `viewer`, `busy_controlled`, `took_control`"},
      {read_as<SubscribedReply>(R"({"session_id":3,"role":4})"),
       "invalid value: integer `4`, expected variant index 0 <= i < 4"},
      {read_as<SubscribedReply>(R"({"session_id":3,"role":-1})"),
       "invalid type: integer `-1`, expected variant identifier"},
      {read_as<SubscribedReply>(R"({"session_id":3,"role":true})"),
       "invalid type: boolean `true`, expected variant identifier"},
      {read_as<SubscribedReply>(R"({"session_id":3,"role":null})"), "invalid type: null, expected variant identifier"},
      {read_as<SubscribedReply>(R"([3,"viewer"])"), "invalid type: sequence, expected struct SubscribedReply"},
      {read_as<Spawned>("[]"), "invalid length 0, expected struct Spawned with 2 elements"},
      {read_as<ExitEvent>(R"({"session_id":1,"code":2147483648})"),
       "invalid value: integer `2147483648`, expected i32"},
      {read_as<AppliedEvent>(R"({"session_id":1,"op_id":7,"applied_now":null})"),
       "invalid type: null, expected a boolean"},
      {read_as<SessionsReply>(R"({"sessions":[{"session_id":4,"endpoint":null}]})"),
       "invalid type: null, expected a string"},
      {read_as<SessionsReply>(R"({"sessions":[7]})"), "invalid type: integer `7`, expected struct SessionInfo"},
      {read_as<ErrorEvent>("{}"), "missing field `message`"},
      {read_as<OutputEvent>(R"([1,2,"", 4])"), "invalid length 4, expected fewer elements in array"},
  });
}

// Unset values are not all written alike. The fields node_id_hex, op_id, class and
// retry_after_secs are left out, while addr and remote_addr hold free JSON and are written as
// null. Reading NetDialReq shows the same view of an address: null is accepted as a value, but an
// absent addr is refused.
TEST(NetStatusDialPairRecords, ExactForms) {
  const std::string hex(64, 'a');
  // The extra braces around the Ip pair make addrs an array holding one object, as the expected
  // text of the second case shows.
  Value addr = {{"id", hex}, {"addrs", {{{"Ip", "192.0.2.1:4433"}}}}};
  // An array must give optional fields their place too. In the one holding true, null and an
  // object, the null fills node_id_hex, the object lands in addr at index 2, and conn_count falls
  // back to 0. PairJoinReply has four fields, so a fifth element is refused even though the first
  // four are good. A repeated key inside an address also keeps its later value.
  check({
      // Written.
      {written(NetStatusReply{}), R"({"enabled":false,"addr":null,"conn_count":0})"},
      {written(NetStatusReply{true, hex, addr, 2}),
       R"({"enabled":true,"node_id_hex":")" + hex + R"(","addr":{"id":")" + hex +
           R"(","addrs":[{"Ip":"192.0.2.1:4433"}]},"conn_count":2})"},
      {written(NetDialed{1, "ab", std::nullopt, true, Value()}),
       R"({"conn_id":1,"remote_id_hex":"ab","applied_now":true,"remote_addr":null})"},
      {written(NetDialed{1, "ab", 9, false, Value{{"id", "ab"}, {"addrs", Value::array()}}}),
       R"({"conn_id":1,"remote_id_hex":"ab","op_id":9,"applied_now":false,"remote_addr":{"id":"ab","addrs":[]}})"},
      {written(PairJoinReply{true, std::nullopt, std::nullopt, "joined subnet 'home'"}),
       R"({"ok":true,"detail":"joined subnet 'home'"})"},
      {written(PairJoinReply{false, "rate-limited", 30, "rate limited"}),
       R"({"ok":false,"class":"rate-limited","retry_after_secs":30,"detail":"rate limited"})"},
      {written(PairJoinReply{false, "rate-limited", std::nullopt, ""}),
       R"({"ok":false,"class":"rate-limited","detail":""})"},

      // Read.
      {read_as<NetStatusReply>(R"({"enabled":true})"), R"({"enabled":true,"addr":null,"conn_count":0})"},
      {read_as<NetStatusReply>(R"([true,null,{"id":"x"}])"), R"({"enabled":true,"addr":{"id":"x"},"conn_count":0})"},
      {read_as<NetDialReq>(R"({"addr":null})"), R"({"addr":null})"},
      {read_as<NetDialReq>(R"({"addr":{"id":"x","id":"y"},"op_id":3})"), R"({"addr":{"id":"y"},"op_id":3})"},
      {read_as<NetDialed>(R"({"conn_id":1,"remote_id_hex":"ab"})"),
       R"({"conn_id":1,"remote_id_hex":"ab","applied_now":false,"remote_addr":null})"},
      {read_as<PairJoinReq>(R"({"subnet":"home","code":"123456","responder_addr":null})"),
       R"({"subnet":"home","code":"123456"})"},
      {read_as<PairJoinReq>(R"(["home","123456"])"), R"({"subnet":"home","code":"123456"})"},
      {read_as<PairJoinReq>(R"(["home","1",{"id":"x"}])"), R"({"subnet":"home","code":"1","responder_addr":{"id":"x"}})"},
      {read_as<PairJoinReply>(R"({"ok":false})"), R"({"ok":false,"detail":""})"},
      {read_as<PairJoinReply>(R"({"ok":false,"class":null,"retry_after_secs":5})"),
       R"({"ok":false,"retry_after_secs":5,"detail":""})"},

      // Refused.
      {read_as<NetStatusReply>("{}"), "missing field `enabled`"},
      {read_as<NetStatusReply>(R"({"enabled":true,"conn_count":null})"), "invalid type: null, expected u64"},
      {read_as<NetDialReq>("{}"), "missing field `addr`"},
      {read_as<NetDialReq>("[]"), "invalid length 0, expected struct NetDialReq with 2 elements"},
      {read_as<NetDialed>(R"({"conn_id":1})"), "missing field `remote_id_hex`"},
      {read_as<NetDialed>(R"([1])"), "invalid length 1, expected struct NetDialed with 5 elements"},
      {read_as<PairJoinReq>(R"(["home"])"), "invalid length 1, expected struct PairJoinReq with 3 elements"},
      {read_as<PairJoinReply>(R"({"ok":"yes"})"), R"(invalid type: string "yes", expected a boolean)"},
      {read_as<PairJoinReply>(R"([true,null,null,"",0])"), "invalid length 5, expected fewer elements in array"},
  });
}

// An op_id is optional when opening a stream or sending on it, but NetSent must carry one. The
// flags finish, finished, initiated_locally and applied_now read as false when absent. Sequence
// numbers get no such default: a listing entry without next_seq, or a subscription without
// from_seq, is refused.
TEST(NetStreamRecords, ExactForms) {
  const std::string hex(64, 'b');
  // Values are not converted to fit. A finish of 1 is not true, a seq of 1.0 is refused for u64
  // although it is whole, and an empty object does not pass for an empty list. The kind inside a
  // presence event is plain text by contrast, so an unknown word reads and is written back. A
  // fault within a listed entry is reported without saying which entry held it.
  check({
      // Written.
      {written(NetStreamOpened{5, 7, std::nullopt, true}), R"({"stream_id":5,"conn_id":7,"applied_now":true})"},
      {written(NetStreamOpened{5, 7, 11, false}), R"({"stream_id":5,"conn_id":7,"op_id":11,"applied_now":false})"},
      {written(NetSent{5, 11, true}), R"({"stream_id":5,"op_id":11,"applied_now":true})"},
      {written(NetStreamsReply{}), R"({"streams":[]})"},
      {written(NetStreamsReply{{NetStreamInfo{5, 7, hex, 2, true, false}}}),
       R"({"streams":[{"stream_id":5,"conn_id":7,"remote_id_hex":")" + hex +
           R"(","next_seq":2,"finished":true,"initiated_locally":false}]})"},
      {written(NetStreamData{5, 0, ""}), R"({"stream_id":5,"seq":0,"data_b64":""})"},
      {written(NetStreamEof{5, 0}), R"({"stream_id":5,"next_seq":0})"},
      {written(NetPresenceEvent{1, std::string(PRESENCE_CONNECTED), 7, hex}),
       R"({"seq":1,"kind":"connected","conn_id":7,"remote_id_hex":")" + hex + R"("})"},

      // Read.
      {read_as<NetStreamOpenReq>(R"({"conn_id":7})"), R"({"conn_id":7})"},
      {read_as<NetStreamOpenReq>(R"({"conn_id":7,"op_id":null})"), R"({"conn_id":7})"},
      {read_as<NetStreamOpenReq>("[7]"), R"({"conn_id":7})"},
      {read_as<NetStreamOpenReq>("[7,3]"), R"({"conn_id":7,"op_id":3})"},
      {read_as<NetStreamSendReq>(R"({"stream_id":1,"data_b64":""})"), R"({"stream_id":1,"data_b64":"","finish":false})"},
      {read_as<NetStreamSendReq>(R"([1,"eA==",2,true])"), R"({"stream_id":1,"data_b64":"eA==","op_id":2,"finish":true})"},
      {read_as<NetSent>(R"({"stream_id":1,"op_id":2})"), R"({"stream_id":1,"op_id":2,"applied_now":false})"},
      {read_as<NetStreamsReply>("{}"), R"({"streams":[]})"},
      {read_as<NetStreamsReply>(R"({"streams":[{"stream_id":1,"conn_id":2,"remote_id_hex":"","next_seq":0}]})"),
       R"({"streams":[{"stream_id":1,"conn_id":2,"remote_id_hex":"","next_seq":0,"finished":false,)"
       R"("initiated_locally":false}]})"},
      {read_as<NetStreamSubscribeReq>("[3,0]"), R"({"stream_id":3,"from_seq":0})"},
      {read_as<NetPresenceSubscribeReq>(R"({"from_seq":4})"), R"({"from_seq":4})"},
      {read_as<NetPresenceEvent>(R"({"seq":2,"kind":"anything","conn_id":7,"remote_id_hex":"ab"})"),
       R"({"seq":2,"kind":"anything","conn_id":7,"remote_id_hex":"ab"})"},
      {read_as<NetStreamEof>(R"([5,3])"), R"({"stream_id":5,"next_seq":3})"},
      {read_as<NetStreamData>(R"({"stream_id":5,"seq":0,"data_b64":"eA=="})"),
       R"({"stream_id":5,"seq":0,"data_b64":"eA=="})"},

      // Refused.
      {read_as<NetStreamOpenReq>("[]"), "invalid length 0, expected struct NetStreamOpenReq with 2 elements"},
      {read_as<NetSent>(R"({"stream_id":1,"applied_now":true})"), "missing field `op_id`"},
      {read_as<NetStreamsReply>(R"({"streams":[{"stream_id":1,"conn_id":2,"remote_id_hex":""}]})"),
       "missing field `next_seq`"},
      {read_as<NetStreamsReply>(R"({"streams":{}})"), "invalid type: map, expected a sequence"},
      {read_as<NetStreamSubscribeReq>(R"({"stream_id":3})"), "missing field `from_seq`"},
      {read_as<NetStreamSubscribeReq>(R"({"Stream_id":3,"from_seq":0})"), "missing field `stream_id`"},
      {read_as<NetPresenceSubscribeReq>("{}"), "missing field `from_seq`"},
      {read_as<NetStreamSendReq>(R"({"stream_id":1,"data_b64":"","finish":1})"),
       "invalid type: integer `1`, expected a boolean"},
      {read_as<NetStreamData>(R"({"stream_id":5,"seq":1.0,"data_b64":""})"),
       "invalid type: floating point `1.0`, expected u64"},
      {read_as<NetPresenceEvent>(R"("connected")"), R"(invalid type: string "connected", expected struct NetPresenceEvent)"},
  });
}

// Leaves out the protocol version, which is checked separately after the list of builders.
std::string shown(const Envelope& env) { return env.kind + " " + to_compact(env.payload); }

// Views the text without copying it, so the text must outlive the span. The length comes from the
// view, so a literal's closing zero is not part of the bytes.
std::span<const std::byte> bytes(std::string_view s) { return std::as_bytes(std::span(s)); }

// Builders for data take raw bytes and do the base64 step themselves: the two bytes of "hi" come
// out as aGk= and the single x as eA==. The generic to_envelope gets the kind from the record's
// type. Kinds are compared letter for letter, as some use underscores and others hyphens.
TEST(EnvelopeBuilders, WrapEachRecordUnderItsKind) {
  const std::string hex(64, 'c');
  // This record has a kind of its own, which must stay in the payload and not be mixed up with the
  // envelope's kind, net-presence-event.
  NetPresenceEvent presence{4, std::string(PRESENCE_DISCONNECTED), 7, hex};
  check({
      {shown(size_envelope(1, 24, 80)), R"(size {"session_id":1,"rows":24,"cols":80})"},
      {shown(output_envelope(1, 2, bytes("hi"))), R"(output {"session_id":1,"seq":2,"data_b64":"aGk="})"},
      {shown(applied_envelope(1, 7, true)), R"(applied {"session_id":1,"op_id":7,"applied_now":true})"},
      {shown(viewer_evicted_envelope(1)), R"(viewer_evicted {"session_id":1})"},
      {shown(displaced_envelope(1, "ops")), R"(displaced {"session_id":1,"by":"ops"})"},
      {shown(net_dialed_envelope(3, "ab", std::nullopt, true, Value())),
       R"(net-dialed {"conn_id":3,"remote_id_hex":"ab","applied_now":true,"remote_addr":null})"},
      {shown(net_dialed_envelope(3, "ab", 8, false, Value{{"id", "ab"}})),
       R"(net-dialed {"conn_id":3,"remote_id_hex":"ab","op_id":8,"applied_now":false,"remote_addr":{"id":"ab"}})"},
      {shown(subscribed_envelope(3, SubscribeOutcome::busy_controlled("ops"))),
       R"(subscribed {"session_id":3,"role":"busy_controlled","by":"ops"})"},
      {shown(net_stream_eof_envelope(5, 3)), R"(net-stream-eof {"stream_id":5,"next_seq":3})"},
      {shown(net_stream_data_envelope(5, 0, bytes("x"))), R"(net-stream-data {"stream_id":5,"seq":0,"data_b64":"eA=="})"},
      {shown(endpoint_injected_envelope("a/shells/1", true)),
       R"(endpoint-injected {"endpoint":"a/shells/1","delivered":true})"},
      {shown(net_presence_event_envelope(presence)),
       R"(net-presence-event {"seq":4,"kind":"disconnected","conn_id":7,"remote_id_hex":")" + hex + R"("})"},
      {shown(to_envelope(Spawned{1, std::nullopt})), R"(spawned {"session_id":1,"pid":null})"},
      {shown(to_envelope(NetStreamsReply{})), R"(net-streams-reply {"streams":[]})"},
  });
  EXPECT_EQ(size_envelope(1, 1, 1).protocol_version, 1u);
}

// Follows one large chunk through every step: base64, frame, envelope, record and back to bytes.
// The intermediate checks end the test on failure, because each next step dereferences the result
// before it.
TEST(EnvelopeBuilders, FullChunkTravelsWholeThroughAFrame) {
  std::vector<std::byte> chunk(65536);
  // Since 7 is odd, the low byte of i * 7 takes all 256 values before repeating, so the chunk
  // covers every byte value and a shift by a few places would show.
  for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<std::byte>(i * 7);
  auto frame = encode_frame(net_stream_data_envelope(9, 41, chunk));
  ASSERT_TRUE(frame) << frame.error().display();
  // The first four bytes of a frame come before the body, and parse_envelope takes the body alone.
  auto env = parse_envelope(std::span(*frame).subspan(4));
  ASSERT_TRUE(env) << env.error().display();
  auto data = json::decode<NetStreamData>(env->payload);
  ASSERT_TRUE(data) << data.error().message;
  EXPECT_EQ(data->seq, 41u);
  // 65536 is 3 * 21845 + 1, so the last byte needs a padded group of its own: 21846 groups of four
  // symbols make 87384.
  EXPECT_EQ(data->data_b64.size(), 87384u);
  // Compares the decode result directly with the bytes, so a decode error fails here as well as a
  // wrong byte.
  EXPECT_EQ(b64_decode(data->data_b64), chunk);
}

TEST(EnvelopeBuilders, PresenceCloneCopiesEveryField) {
  NetPresenceEvent ev{3, "connected", 7, std::string(64, 'd')};
  NetPresenceEvent copy = ev.clone();
  // Emptying the original after the copy shows that the copy's two strings do not depend on it.
  ev.kind.clear();
  ev.remote_id_hex.clear();
  // The extra parentheses are needed because the preprocessor would split the macro's arguments at
  // the commas inside the braces.
  EXPECT_EQ(copy, (NetPresenceEvent{3, "connected", 7, std::string(64, 'd')}));
}

TEST(EnvelopeBuilders, UnencodableRecordStopsOnlyItsThread) {
  // The guard hands back the text with which the work stopped, and the test goes on to compare it.
  // That text must join the record's name with the exception's own message, so a log reader can
  // tell which record failed and why.
  auto message = platform::run_guarded("builder", [] { stop_unencodable("Spawned", std::runtime_error("boom")); });
  EXPECT_EQ(message, "Spawned serializes: boom");
}

}  // namespace
}  // namespace orv::daemon
