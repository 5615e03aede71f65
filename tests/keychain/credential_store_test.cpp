/*
 * Exercises the keychain accessors from the outside: what they return, the exact error text they
 * give, and what they leave in the secret store underneath. The accessors take no store argument;
 * they work on the one last handed to use_store, which threads share, so a test installs its store
 * first and hands back nullptr at the end. The typed suite runs on an in-memory store and on a
 * real Secret Service. The failure tests need the in-memory store, because it can be told to
 * refuse lookups or writes. Where a test plants or inspects data behind the accessors, it calls
 * the store directly with kApplicationId and an account name.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "keychain.hpp"
#include "platform/secret_store.hpp"
#include "platform/secret_store_memory.hpp"

namespace vessaro::keychain {
namespace {

using ::testing::MatchesRegex;

// SetUp removes these before a test. Items in a real keyring outlive the store object, so an
// account left out of this list would carry its value from one test into the next.
constexpr std::string_view kAccounts[] = {"api_key",          "bluebubbles_host",
                                          "bluebubbles_port", "bluebubbles_password",
                                          "relay_id",         "webhook_token"};

// Hands out a new, empty store per call, so nothing carries over between tests. It can't decline,
// which is why the reason parameter has no name.
struct MemoryBackend {
  static std::shared_ptr<platform::SecretStore> make(std::string&) {
    return std::make_shared<platform::MemorySecretStore>();
  }
};

// The real Secret Service, but only the private one that wrapper.sh starts: run bare, these
// tests would write into the developer's own keyring.
struct SecretServiceBackend {
  // A null result means "skip these tests", and only then is why_not filled in.
  static std::shared_ptr<platform::SecretStore> make(std::string& why_not) {
    if (std::getenv("VESSARO_TEST_SECRET_SERVICE") == nullptr) {
      why_not = "needs the private keyring that tests/keychain/wrapper.sh starts";
      return nullptr;
    }
    return platform::make_libsecret_store();
  }
};

// Runs a test body against the store that Backend::make returns. A backend needs just that one
// static function: a store, or null with a reason.
template <typename Backend>
class CredentialStore : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why_not;
    backend_ = Backend::make(why_not);
    // GTEST_SKIP returns from SetUp and the test body does not run, so the bodies can rely on
    // backend_ being set. TearDown still runs and must cope with no store having been installed.
    if (!backend_) {
      GTEST_SKIP() << why_not;
    }
    // The results are dropped because on a fresh store none of these items exists; only their
    // absence afterwards matters.
    for (const auto account : kAccounts) {
      (void)backend_->remove(kApplicationId, account);
    }
    use_store(backend_);
  }
  void TearDown() override { use_store(nullptr); }

  // ASSERT_TRUE leaves just this helper, not the calling test: a failed write marks the test as
  // failed, but its remaining lines still run. The macro also needs the void return type.
  void put_raw(std::string_view account, std::string_view data) {
    ASSERT_TRUE(backend_->store(kApplicationId, account, data).has_value()) << account;
  }
  // The store answers on two levels: the outer result says whether the lookup worked, the inner
  // optional whether the item exists. A failed lookup comes back as nullopt too, but has by then
  // been recorded as a test failure.
  std::optional<std::string> raw(std::string_view account) {
    auto found = backend_->find(kApplicationId, account);
    EXPECT_TRUE(found.has_value()) << account;
    return found ? *found : std::nullopt;
  }

  // Shared with the accessors through use_store, so a change made here is seen by the next getter
  // call. Null while a test is being skipped.
  std::shared_ptr<platform::SecretStore> backend_;
};

// Puts a readable word in the test names where GoogleTest would use the type's index. Any type
// other than MemoryBackend is called SecretService, so a third backend needs a branch of its own.
struct BackendNames {
  template <typename T>
  static std::string GetName(int) {
    return std::is_same_v<T, MemoryBackend> ? "Memory" : "SecretService";
  }
};

using Backends = ::testing::Types<MemoryBackend, SecretServiceBackend>;
// In the typed tests below, fixture members need this-> because the base class depends on the type
// parameter.
TYPED_TEST_SUITE(CredentialStore, Backends, BackendNames);

// Builds the expected text with the same error type the accessors use, so comparisons through it
// pin the wording of the fault but not the prefix. The prefix is pinned where a test spells out
// "Keychain error: " in full.
std::string keychain_text(std::string_view text) {
  return VessaroError::keychain(std::string(text)).display();
}

TYPED_TEST(CredentialStore, ReadsAMissingApiKeyAsAbsentAndRefusesToDeleteIt) {
  // A result equals nullopt only if it holds a value and that value is empty, so an error would
  // not pass for an absent item here.
  EXPECT_EQ(get_api_key(), std::nullopt);
  const auto deleted = delete_api_key();
  ASSERT_FALSE(deleted.has_value());
  EXPECT_EQ(deleted.error().display(),
            "Keychain error: The specified item could not be found in the keychain.");
  EXPECT_EQ(get_bb_host(), std::nullopt);
  EXPECT_EQ(get_bb_password(), std::nullopt);
  EXPECT_EQ(get_bb_port(), std::nullopt);
}

TYPED_TEST(CredentialStore, GivesBackEachTextExactlyAsStoredBlanksIncluded) {
  ASSERT_TRUE(store_api_key("  sk_live key with blanks\t "));
  ASSERT_TRUE(store_bb_host("bluebubbles.local"));
  ASSERT_TRUE(store_bb_password("pässwörd ☃"));
  EXPECT_EQ(get_api_key(), "  sk_live key with blanks\t ");
  EXPECT_EQ(get_bb_host(), "bluebubbles.local");
  EXPECT_EQ(get_bb_password(), "pässwörd ☃");
  // Reading past the getter shows that the blanks are in the store itself, not trimmed on writing
  // and restored on reading.
  EXPECT_EQ(this->raw("api_key"), "  sk_live key with blanks\t ");

  ASSERT_TRUE(store_api_key("second"));
  EXPECT_EQ(get_api_key(), "second");
  ASSERT_TRUE(delete_api_key());
  EXPECT_EQ(get_api_key(), std::nullopt);
  EXPECT_EQ(get_bb_host(), "bluebubbles.local");  // only the key goes
}

TYPED_TEST(CredentialStore, ReadsThePortByTheStandardNumberRules) {
  struct Case {
    std::string_view stored;
    std::optional<std::uint16_t> port;  // or else the parser's fault:
    std::string_view fault;
  };
  // One leading plus and leading zeros are accepted; blanks and a minus are not. 65535 is the
  // largest 16-bit value, so 65536 is the first one too large. The twenty nines exceed even 64
  // bits and must still be reported as too large, not as a bad digit. A lone "+" counts as an
  // invalid digit, while the empty text has a message of its own.
  const Case cases[] = {
      {"1234", 1234, ""},
      {"+1234", 1234, ""},
      {"0", 0, ""},
      {"65535", 65535, ""},
      {"01234", 1234, ""},
      {" 1234", std::nullopt, "invalid digit found in string"},
      {"1234 ", std::nullopt, "invalid digit found in string"},
      {"-1", std::nullopt, "invalid digit found in string"},
      {"+", std::nullopt, "invalid digit found in string"},
      {"12a4", std::nullopt, "invalid digit found in string"},
      {"65536", std::nullopt, "number too large to fit in target type"},
      {"99999999999999999999", std::nullopt, "number too large to fit in target type"},
      {"", std::nullopt, "cannot parse integer from empty string"},
  };
  for (const auto& c : cases) {
    this->put_raw("bluebubbles_port", c.stored);
    const auto port = get_bb_port();
    if (c.port) {
      EXPECT_EQ(port, Result<std::optional<std::uint16_t>>(c.port)) << '"' << c.stored << '"';
    } else {
      // Must stop the test here, because calling error() on a result that holds a value is
      // undefined.
      ASSERT_FALSE(port.has_value()) << '"' << c.stored << '"';
      EXPECT_EQ(port.error().display(), keychain_text(c.fault)) << '"' << c.stored << '"';
    }
  }
}

TYPED_TEST(CredentialStore, WritesThePortInPlainDecimal) {
  for (const std::uint16_t port : {std::uint16_t{1234}, std::uint16_t{7}, std::uint16_t{65535}}) {
    ASSERT_TRUE(store_bb_port(port));
    // The getter alone would not prove plain decimal, since it also accepts forms such as "+1234"
    // and "01234".
    EXPECT_EQ(this->raw("bluebubbles_port"), std::to_string(port));
    EXPECT_EQ(get_bb_port(), port);
  }
}

TYPED_TEST(CredentialStore, ReportsDataThatIsNotUtf8AsAKeychainErrorNotAsAbsent) {
  // The literal is in two pieces because a hex escape swallows every hex digit after it: in one
  // piece, "c" and "d" would become part of the escape. The bad byte follows "a" and "b", hence
  // index 2 in the message.
  const std::string bad =
      "ab\xff"
      "cd";
  const std::string fault = keychain_text("invalid utf-8 sequence of 1 bytes from index 2");
  for (const auto account : {"api_key", "bluebubbles_host", "bluebubbles_password",
                             "bluebubbles_port", "relay_id", "webhook_token"}) {
    this->put_raw(account, bad);
  }
  EXPECT_EQ(get_api_key().error().display(), fault);
  EXPECT_EQ(get_bb_host().error().display(), fault);
  EXPECT_EQ(get_bb_password().error().display(), fault);
  // The port gives the decoding fault, not "invalid digit", so the bytes are checked as UTF-8
  // before they are parsed as a number.
  EXPECT_EQ(get_bb_port().error().display(), fault);
  EXPECT_EQ(get_relay_id().error().display(), fault);
  EXPECT_EQ(get_webhook_token().error().display(), fault);
  // An undecodable id is reported, not silently replaced by a new identity.
  EXPECT_EQ(this->raw("relay_id"), bad);
}

TYPED_TEST(CredentialStore, CreatesTheRelayIdOnFirstUseAndKeepsIt) {
  const auto first = get_relay_id();
  ASSERT_TRUE(first.has_value()) << first.error().display();
  // "relay_" is 6 characters and the UUID text 36, which makes 42.
  EXPECT_EQ(first->size(), 42u);
  // The fixed 4 and the digit out of 8, 9, a and b are the version and variant marks of a random
  // UUID.
  EXPECT_THAT(*first, MatchesRegex("relay_[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-"
                                   "[0-9a-f]{12}"));
  EXPECT_EQ(get_relay_id(), *first);
  EXPECT_EQ(this->raw("relay_id"), *first);

  // An id that lacks the generated shape is returned as it stands. This also shows that the getter
  // reads the store again and does not repeat the id it gave before.
  this->put_raw("relay_id", "relay_set-elsewhere");
  EXPECT_EQ(get_relay_id(), "relay_set-elsewhere");
}

TYPED_TEST(CredentialStore, CreatesOneUrlSafeWebhookTokenAndKeepsIt) {
  const auto token = get_webhook_token();
  ASSERT_TRUE(token.has_value()) << token.error().display();
  EXPECT_THAT(*token, MatchesRegex("[0-9a-f]{64}"));
  EXPECT_EQ(get_webhook_token(), *token);
  EXPECT_EQ(this->raw("webhook_token"), *token);

  // A fresh keyring gets a token of its own.
  ASSERT_TRUE(this->backend_->remove(kApplicationId, "webhook_token"));
  // A different token shows that it is neither remembered in the process nor derived from
  // something fixed.
  const auto next = get_webhook_token();
  ASSERT_TRUE(next.has_value());
  EXPECT_NE(*next, *token);
}

TYPED_TEST(CredentialStore, HandsEveryConcurrentFirstCallerTheSameRelayId) {
  constexpr int kThreads = 8;
  // Sized before the threads start, so each one writes to its own element and the vectors need no
  // lock.
  std::vector<std::string> ids(kThreads);
  std::vector<std::string> tokens(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while earlier threads are still running.
    threads.emplace_back([&, t] {
      ids[t] = get_relay_id().value_or("failed");
      tokens[t] = get_webhook_token().value_or("failed");
      // Adds writes and reads of another account to the mix while other threads may still be
      // creating the id or token. The results are ignored, since another thread can overwrite the
      // host at any moment.
      for (int i = 0; i < 5; ++i) {
        (void)store_bb_host("host-" + std::to_string(t));
        (void)get_bb_host();
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 1u);
  EXPECT_EQ(std::set<std::string>(tokens.begin(), tokens.end()).size(), 1u);
  // Also rules out that all eight calls failed alike, which would have left one "failed" in the
  // set.
  EXPECT_EQ(get_relay_id(), ids.front());
  // Which thread wrote last is open, but the value must be one thread's whole text.
  EXPECT_THAT(get_bb_host().value().value_or(""), MatchesRegex("host-[0-7]"));
}

// The decoder's wording for each kind of fault, on the cheap backend.
TEST(CredentialStoreUtf8Check, NamesTheKindOfFaultAndWhereItStarts) {
  // "Incomplete" means the data ends inside a character that was valid so far; "invalid" means a
  // byte that cannot stand there, and the count covers the valid start before it. In "x\xe2\x82x"
  // the two bytes from index 1 begin a three-byte character that the second "x" breaks off, hence
  // 2 bytes from index 1. For the surrogate, a0 is already out of range after ed, so only 1 byte
  // counts.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"\xc3", "incomplete utf-8 byte sequence from index 0"},
      {"ok\xe2\x82", "incomplete utf-8 byte sequence from index 2"},
      {"\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xc0\xaf", "invalid utf-8 sequence of 1 bytes from index 0"},      // overlong
      {"\xe0\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // overlong
      {"\xed\xa0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // surrogate
      {"\xf4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xf5\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"x\xe2\x82x", "invalid utf-8 sequence of 2 bytes from index 1"},
      {"\xc3\xa9\xf0\x9f\x98x", "invalid utf-8 sequence of 3 bytes from index 2"},
  };
  auto memory = std::make_shared<platform::MemorySecretStore>();
  use_store(memory);
  for (const auto& [data, fault] : cases) {
    ASSERT_TRUE(memory->store(kApplicationId, "api_key", data));
    const auto key = get_api_key();
    ASSERT_FALSE(key.has_value()) << fault;
    EXPECT_EQ(key.error().display(), keychain_text(fault));
  }
  // Characters of two, three and four bytes, then the highest one-byte character, must pass the
  // same check.
  ASSERT_TRUE(memory->store(kApplicationId, "api_key", "é € 😀 \x7f"));
  EXPECT_EQ(get_api_key(), "é € 😀 \x7f");
  use_store(nullptr);
}

// GoogleTest builds a new fixture object for each test, so memory_ starts empty and a failure set
// in one test does not reach the next.
class CredentialStoreFailures : public ::testing::Test {
 protected:
  void SetUp() override { use_store(memory_); }
  void TearDown() override { use_store(nullptr); }
  std::shared_ptr<platform::MemorySecretStore> memory_ =
      std::make_shared<platform::MemorySecretStore>();
};

// Each getter against the keyring's three answers: the item, no such item, no answer at all.
TEST_F(CredentialStoreFailures, TellAMissingItemFromAKeyringThatCouldNotAnswer) {
  constexpr std::string_view kNoAnswer = "Cannot autolaunch D-Bus without X11 $DISPLAY";
  using Text = Result<std::optional<std::string>>;
  struct Getter {
    std::string_view account;
    std::string_view stored;
    std::function<Text(IfUnanswered)> get;
  };
  // Turns the port into text so that it fits the same table as the other getters. Errors and
  // absence are passed through unchanged.
  const auto text_of_port = [](IfUnanswered unanswered) -> Text {
    auto port = get_bb_port(unanswered);
    if (!port) {
      return std::unexpected(port.error());
    }
    return port->has_value() ? Text(std::to_string(**port)) : Text(std::nullopt);
  };
  const Getter getters[] = {
      {"api_key", "key-1", [](IfUnanswered u) { return get_api_key(u); }},
      {"bluebubbles_host", "10.0.0.2", [](IfUnanswered u) { return get_bb_host(u); }},
      {"bluebubbles_password", "pw", [](IfUnanswered u) { return get_bb_password(u); }},
      {"bluebubbles_port", "4321", text_of_port},
  };
  for (const auto& getter : getters) {
    SCOPED_TRACE(getter.account);
    // No such item: absent, whatever the caller asked for.
    memory_->fail_lookups(std::nullopt);
    EXPECT_EQ(getter.get(IfUnanswered::absent), Text(std::nullopt));
    EXPECT_EQ(getter.get(IfUnanswered::fail), Text(std::nullopt));
    // No answer: absent by default, an error that says so when asked.
    memory_->fail_lookups(std::string(kNoAnswer));
    EXPECT_EQ(getter.get(IfUnanswered::absent), Text(std::nullopt));
    const auto failed = getter.get(IfUnanswered::fail);
    ASSERT_FALSE(failed.has_value());
    EXPECT_TRUE(keyring_unanswered(failed.error()));
    EXPECT_EQ(failed.error().display(), keychain_text(kNoAnswer));
    // Found.
    memory_->fail_lookups(std::nullopt);
    // Stored only now, because the checks above need the account to be empty. Each row has its own
    // account, so earlier rows do not interfere.
    ASSERT_TRUE(memory_->store(kApplicationId, getter.account, getter.stored));
    EXPECT_EQ(getter.get(IfUnanswered::fail), Text(std::string(getter.stored)));
  }
  // Undecodable data is a plain Keychain error, not a keyring that could not answer.
  ASSERT_TRUE(memory_->store(kApplicationId, "api_key", "\xff"));
  EXPECT_FALSE(keyring_unanswered(get_api_key(IfUnanswered::fail).error()));
}

// A passing failure of the keyring must not give this Mac a new identity, nor BlueBubbles a
// token it does not hold: the lookup's error goes to the caller, and nothing is written.
TEST_F(CredentialStoreFailures, NeverReplaceTheRelayIdOrTheTokenWhenTheKeyringCouldNotAnswer) {
  // The braced list needs pairs of one type, so the two getters must keep the same signature.
  for (const auto& [account, get] :
       {std::pair{"relay_id", &get_relay_id}, std::pair{"webhook_token", &get_webhook_token}}) {
    SCOPED_TRACE(account);
    memory_->fail_lookups(std::nullopt);
    ASSERT_TRUE(memory_->store(kApplicationId, account, "kept"));
    memory_->fail_lookups("Timeout was reached");
    const auto got = get();
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(keyring_unanswered(got.error()));
    EXPECT_EQ(got.error().display(), "Keychain error: Timeout was reached");
    // Lookups must work again before the store can be asked what it still holds.
    memory_->fail_lookups(std::nullopt);
    EXPECT_EQ(memory_->find(kApplicationId, account).value(), "kept");
    EXPECT_EQ(get(), "kept");
    // With no such item, the first answer makes one.
    ASSERT_TRUE(memory_->remove(kApplicationId, account));
    const auto made = get();
    ASSERT_TRUE(made.has_value());
    EXPECT_NE(*made, "kept");
  }
}

TEST_F(CredentialStoreFailures, PassTheStoresTextOnForAFailedWriteOrDelete) {
  ASSERT_TRUE(store_api_key("key"));
  memory_->fail_writes("Cannot create an item in a locked collection");
  const std::string locked = "Keychain error: Cannot create an item in a locked collection";
  EXPECT_EQ(store_api_key("new").error().display(), locked);
  EXPECT_EQ(store_bb_host("h").error().display(), locked);
  EXPECT_EQ(store_bb_port(1).error().display(), locked);
  EXPECT_EQ(store_bb_password("p").error().display(), locked);
  // Removing an item counts as a write for fail_writes, so the delete is refused with the same
  // text.
  EXPECT_EQ(delete_api_key().error().display(), locked);
  // Lookups are unaffected by fail_writes, and the refused calls have left the first value in
  // place.
  EXPECT_EQ(get_api_key(), "key");
}

TEST_F(CredentialStoreFailures, NeverHandOutARelayIdThatCouldNotBeStored) {
  memory_->fail_writes("Cannot create an item in a locked collection");
  EXPECT_EQ(get_relay_id().error().display(),
            "Keychain error: Cannot create an item in a locked collection");
  EXPECT_FALSE(get_webhook_token().has_value());
  memory_->fail_writes(std::nullopt);
  // The earlier failure is not remembered: once writes succeed, the same call creates an id and
  // stores it.
  const auto id = get_relay_id();
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(memory_->find(kApplicationId, "relay_id").value(), *id);
}

TEST(CredentialStoreOnTheSecretService, KeepsItemsUnderTheApplicationServiceAndTheAccount) {
  if (std::getenv("VESSARO_TEST_SECRET_SERVICE") == nullptr) {
    GTEST_SKIP() << "needs the private keyring that tests/keychain/wrapper.sh starts";
  }
  use_store(platform::make_libsecret_store());
  ASSERT_TRUE(store_api_key("visible to other tools"));
  // A separate program does the lookup, so the attribute names "service" and "account" are checked
  // independently of the keychain code.
  const std::string command =
      "secret-tool lookup service " + std::string(kApplicationId) + " account api_key";
  std::FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string out;
  char buffer[256];
  // fread returns 0 at the end of the output, which ends the loop; a short last chunk is appended
  // by its real length.
  while (const std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) {
    out.append(buffer, n);
  }
  EXPECT_EQ(::pclose(pipe), 0);
  EXPECT_EQ(out, "visible to other tools");
  // The item would otherwise stay in the keyring after this test.
  ASSERT_TRUE(delete_api_key());
  use_store(nullptr);
}

}  // namespace
}  // namespace vessaro::keychain
