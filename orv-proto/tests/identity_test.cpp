/*
 * Checks signing identities, public key parsing, hex text, error texts and the escaping of EVENT
 * elements against fixed expected values. Keys enter mostly as hex literals turned into bytes by
 * the small helpers at the top, and come back out through the functions under test for comparison.
 * libsodium is called directly to show where parse_public_key accepts points that the library's
 * own strict check refuses. The test that breaks the random source does so in a forked child, so
 * the tests that generate keys still work in the parent.
 */
#include "orv-proto/identity.hpp"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <new>
#include <string>

#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sodium.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "orv-platform/thread.hpp"

namespace orv::proto {
namespace {

// Takes two digits per output byte, so a literal starting "9d61" gives 0x9d, then 0x61. A literal
// that is too short makes substr or stoi throw, while digits beyond the key's size are ignored.
KeyBytes from_hex(std::string_view hex) {
  KeyBytes out{};
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<std::byte>(std::stoi(std::string(hex.substr(2 * i, 2)), nullptr, 16));
  }
  return out;
}

KeyBytes filled(unsigned char b) {
  KeyBytes k;
  k.fill(std::byte{b});
  return k;
}

// The pointer refers to the bytes of k itself, so it must not be used after k is gone.
const unsigned char* raw(const KeyBytes& k) { return reinterpret_cast<const unsigned char*>(k.data()); }

TEST(SigningIdentity, DerivesTheRfc8032PublicKey) {
  struct Case {
    std::string_view secret;
    std::string_view public_hex;
  };
  const Case cases[] = {
      {"0000000000000000000000000000000000000000000000000000000000000000",
       "3b6a27bcceb6a42d62a3a8d02a6f0d73653215771de243a63ac048a18b59da29"},
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"},
  };
  for (const auto& c : cases) {
    // The secret must come back unchanged, not only yield the right public key. Both comparisons
    // are on text, so the table has to stay in lowercase.
    auto id = SigningIdentity::from_secret(from_hex(c.secret));
    EXPECT_EQ(public_key_hex(id.public_key()), c.public_hex);
    EXPECT_EQ(hex_encode(id.secret_bytes()), c.secret);
    // Deterministic.
    EXPECT_EQ(SigningIdentity::from_secret(from_hex(c.secret)).public_key(), id.public_key());
  }
}

TEST(SigningIdentity, GeneratedKeysDifferAndParseBack) {
  auto a = SigningIdentity::generate();
  auto b = SigningIdentity::generate();
  EXPECT_NE(a.secret_bytes(), b.secret_bytes());
  EXPECT_NE(a.public_key(), b.public_key());
  EXPECT_EQ(SigningIdentity::from_secret(a.secret_bytes()).public_key(), a.public_key());
  // The braces copy a and b, so this loop also runs on copied identities.
  for (const auto& id : {a, b}) {
    auto parsed = parse_public_key(id.public_key().to_bytes());
    ASSERT_TRUE(parsed);
    EXPECT_EQ(public_key_hex(*parsed), public_key_hex(id.public_key()));
    auto hex = public_key_hex(*parsed);
    EXPECT_EQ(hex.size(), 64u);
    EXPECT_TRUE(std::ranges::all_of(hex, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }));
  }
}

// From here on, every getrandom() of this process fails with EIO, as the
// kernel's source would if it broke.
bool break_random_source() {
  // Loads the system call number and compares it with getrandom. A match jumps 0 instructions, to
  // the ERRNO return whose low 16 bits carry EIO; anything else jumps 1, over it, to ALLOW.
  // Changing the number of instructions in between means changing these offsets too.
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_getrandom, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EIO & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
  // The order matters: without no_new_privs the kernel refuses a filter from an unprivileged
  // process. The filter cannot be removed afterwards, and threads started later inherit it.
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

TEST(SigningIdentity, AFailingRandomSourceStopsOnlyTheCallingThread) {
  // A process of its own, since its random source is broken for good.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child leaves through _exit on both paths, so it never returns into the test runner or
  // flushes output buffers copied from the parent. Status 2 means the filter could not be
  // installed, 3 that the text from run_guarded was not the expected one.
  if (pid == 0) {
    // A daemon that has been running a while: the crypto library is set up.
    (void)SigningIdentity::from_secret(filled(1));
    if (!break_random_source()) ::_exit(2);
    // EIO is 5 on Linux, hence "os error 5" in the text.
    std::string stopped = platform::run_guarded("generate", [] { (void)SigningIdentity::generate(); });
    ::_exit(stopped.starts_with(kRandomSourceFailed) && stopped.find("os error 5") != std::string::npos ? 0 : 3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // An abort of the whole child would show here as a signal, and WEXITSTATUS below has meaning
  // only after a normal exit.
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(SigningIdentity, SecretIsZeroedWhenDiscarded) {
  // The buffer outlives the object built in it, so its bytes can still be searched once the
  // destructor has run.
  alignas(SigningIdentity) unsigned char storage[sizeof(SigningIdentity)];
  auto holds_secret = [&] {
    unsigned char pattern[32];
    std::fill(std::begin(pattern), std::end(pattern), 0xab);
    return std::search(std::begin(storage), std::end(storage), std::begin(pattern), std::end(pattern)) !=
           std::end(storage);
  };
  auto* id = new (storage) SigningIdentity(SigningIdentity::from_secret(filled(0xab)));
  // Shows that the secret lies inside the object itself. Without this the final check would also
  // pass if the search could never find it.
  ASSERT_TRUE(holds_secret());
  // Placement new has no matching delete, so the destructor is called by hand, exactly once.
  id->~SigningIdentity();
  EXPECT_FALSE(holds_secret());
}

// Encodings a public key may have although libsodium's strict test refuses
// them: the neutral point and the other points of small order.
constexpr std::string_view kSmallOrder[] = {
    "0100000000000000000000000000000000000000000000000000000000000000",  // neutral point
    "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // order 2 (y = -1)
    "0000000000000000000000000000000000000000000000000000000000000000",  // order 4 (y = 0)
    "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05",  // order 8
    "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a",  // order 8
};

TEST(ParsePublicKey, AcceptsEveryCurvePointAndRefusesTheRest) {
  for (auto hex : kSmallOrder) {
    auto bytes = from_hex(hex);
    EXPECT_EQ(crypto_core_ed25519_is_valid_point(raw(bytes)), 0) << hex;
    auto key = parse_public_key(bytes);
    ASSERT_TRUE(key) << hex;
    // The key must keep the encoding it was given, byte for byte.
    EXPECT_EQ(key->to_bytes(), bytes);
  }
  struct Case {
    std::string_view hex;
    bool point;
  };
  // An encoding is y in little-endian order, with the sign of x in the top bit of the last byte.
  // With p = 2^255 - 19, y = p starts with 0xed and y = p + 1 with 0xee; both are refused rather
  // than reduced to 0 and 1, although those two values are accepted above.
  const Case cases[] = {
      {"0200000000000000000000000000000000000000000000000000000000000000", false},  // y = 2: no x
      {"0700000000000000000000000000000000000000000000000000000000000000", false},
      {"0300000000000000000000000000000000000000000000000000000000000080", true},  // y = 3, odd x
      {"0100000000000000000000000000000000000000000000000000000000000080", false},  // x = 0 with a sign
      {"eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", false},  // y = p + 1
      {"edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", false},  // y = p
      {"e8bf07d7128c4020bc44d96ee177007e8432ea4f34ddc0499e5c9f033dc95112", true},
      {"c574fccc2725b7b1ae876864b869854c890d69c9c3ae1ec5649bd0db3b58d23b", false},
      {"0d057cd3388dc57f1dba2973d727303722d2f970e9fd627fe46a83fffea4e654", false},
  };
  for (const auto& c : cases) {
    auto key = parse_public_key(from_hex(c.hex));
    EXPECT_EQ(key.has_value(), c.point) << c.hex;
    if (!key) {
      EXPECT_EQ(key.error(), IdentityError::bad_public_key());
    }
  }
  // y = 0..63 with the sign bit clear: bit y of the mask says whether an x
  // exists (worked out independently of this code).
  constexpr std::uint64_t kOnCurve = 0xf7d91dab7fadc67bULL;
  // The lowest mask byte, 0x7b, is 01111011 in binary: bits 2 and 7 are clear, which agrees with
  // the refusals of y = 2 and y = 7 in the table.
  for (unsigned y = 0; y < 64; ++y) {
    KeyBytes bytes{};
    bytes[0] = static_cast<std::byte>(y);
    EXPECT_EQ(parse_public_key(bytes).has_value(), ((kOnCurve >> y) & 1) != 0) << "y = " << y;
  }
}

TEST(ParsePublicKey, AcceptsPointsOutsideThePrimeOrderSubgroup) {
  // A key plus a point of order 8 is still a curve point; libsodium's strict
  // test refuses it for its order alone.
  for (int i = 0; i < 8; ++i) {
    KeyBytes mixed;
    auto key = SigningIdentity::generate().public_key().to_bytes();
    auto torsion = from_hex(kSmallOrder[3]);
    // The addition needs only points on the curve, so it takes the order 8 point and returns 0.
    // The sum lies outside the prime-order subgroup whatever key was generated.
    ASSERT_EQ(crypto_core_ed25519_add(reinterpret_cast<unsigned char*>(mixed.data()), raw(key), raw(torsion)), 0);
    EXPECT_EQ(crypto_core_ed25519_is_valid_point(raw(mixed)), 0);
    EXPECT_TRUE(parse_public_key(mixed)) << hex_encode(mixed);
  }
}

// Leading zeros must stay: 0x0f gives "0f" and 0x00 gives "00". Empty input gives empty text.
TEST(Hex, LowercaseTwoDigitsPerByte) {
  EXPECT_EQ(hex_encode({}), "");
  const std::byte bytes[] = {std::byte{0x0f}, std::byte{0xa0}, std::byte{0x00}, std::byte{0xff}};
  EXPECT_EQ(hex_encode(bytes), "0fa000ff");
}

// The two lengths differ so that swapping expected and got would show.
TEST(IdentityError, TextsAndDebugForms) {
  EXPECT_EQ(IdentityError::bad_hex().display(), "invalid hex");
  EXPECT_EQ(IdentityError::bad_length(32, 31).display(), "bad length: expected 32 bytes, got 31");
  EXPECT_EQ(IdentityError::bad_public_key().display(), "invalid ed25519 public key");
  EXPECT_EQ(IdentityError::bad_hex().debug(), "BadHex");
  EXPECT_EQ(IdentityError::bad_length(32, 31).debug(), "BadLength { expected: 32, got: 31 }");
  EXPECT_EQ(IdentityError::bad_public_key().debug(), "BadPublicKey");
}

TEST(EventElement, Layout) {
  struct Case {
    std::string got;
    std::string_view want;
  };
  // Type comes first, then the attributes in the order given. Text that already looks escaped is
  // escaped again, so "&amp;" becomes "&amp;amp;".
  const Case cases[] = {
      {format_event("t", {}, ""), R"(<EVENT type="t"></EVENT>)"},
      {format_event("", {}, "x"), R"(<EVENT type="">x</EVENT>)"},
      {format_event("shell_command", {{"from", "alice/shells/1"}, {"op", "send"}}, R"({"text":"a<b"})"),
       R"(<EVENT type="shell_command" from="alice/shells/1" op="send">{&quot;text&quot;:&quot;a&lt;b&quot;}</EVENT>)"},
      {format_event("a\"b", {{"k", "&amp;"}}, ""), R"(<EVENT type="a&quot;b" k="&amp;amp;"></EVENT>)"},
      // Only the body converts line breaks.
      {format_event("t\n", {{"k", "v\r\n"}}, "a\r\nb"), "<EVENT type=\"t\n\" k=\"v\r\n\">a<br>b</EVENT>"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(EventElement, Escaping) {
  struct Case {
    std::string_view in;
    std::string_view attr;
    std::string_view body;
  };
  // In a body, CR LF counts as one break but LF CR as two, so "\r\r\n\n" splits into CR, CR LF and
  // LF, giving three. A literal "<br>" in the input is escaped, which keeps it distinct from the
  // breaks that escape_body inserts.
  const Case cases[] = {
      {"&<>\"", "&amp;&lt;&gt;&quot;", "&amp;&lt;&gt;&quot;"},
      {"it's\t\x01 é", "it's\t\x01 é", "it's\t\x01 é"},
      {"<br>", "&lt;br&gt;", "&lt;br&gt;"},
      {"a\r\nb", "a\r\nb", "a<br>b"},
      {"a\rb", "a\rb", "a<br>b"},
      {"a\nb", "a\nb", "a<br>b"},
      {"\n\r", "\n\r", "<br><br>"},
      {"\r\r\n\n", "\r\r\n\n", "<br><br><br>"},
      {"\r", "\r", "<br>"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(escape_attr(c.in), c.attr) << c.in;
    EXPECT_EQ(escape_body(c.in), c.body) << c.in;
  }
}

}  // namespace
}  // namespace orv::proto
