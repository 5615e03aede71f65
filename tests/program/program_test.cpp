// The real `vessaro` binary as a user starts it, under a private display, session bus and keyring
// (wrapper.sh), with its BlueBubbles settings already in the keyring and a fake BlueBubbles on
// loopback.
#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include "fakes/fake_bluebubbles.hpp"
#include "fakes/fake_cloud.hpp"
#include "fakes/held_inbound_rows.hpp"
#include "keychain.hpp"
#include "platform/data_dir.hpp"
#include "platform/secret_store.hpp"
#include "program/program_process.hpp"
#include "x11_input.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using tcp = asio::ip::tcp;
using vessaro::program_testing::eventually;
using vessaro::program_testing::port_is_free;
using vessaro::program_testing::Program;
using vessaro::program_testing::program_unavailable;

constexpr std::uint16_t kWebhookPort = 7829;

// Stands in as the program's proxy for every scheme: a request for any host but loopback (the
// cloud's default address, above all) connects here instead of leaving the machine, and is
// counted.
class ConnectionTrap {
 public:
  ConnectionTrap() : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    accept();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~ConnectionTrap() {
    io_.stop();
    thread_.join();
  }

  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  int connections() const { return connections_.load(); }

 private:
  void accept() {
    acceptor_.async_accept([this](boost::system::error_code error, tcp::socket) {
      if (!error) {
        ++connections_;
        accept();
      }
    });
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::atomic<int> connections_ = 0;
  std::thread thread_;
};

// What `xwininfo` says about the top-level window titled `title`, or empty while there is none.
std::string window_info(const std::string& title) {
  const std::string command = "xwininfo -name '" + title + "' 2>/dev/null";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  if (!pipe) {
    return {};
  }
  std::string text;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, pipe.get()) != nullptr) {
    text += buffer;
  }
  return text;
}

// The status line of a plain GET to the program's own server.
std::string get_status_line(std::uint16_t port, const std::string& path) {
  asio::io_context io;
  tcp::socket socket(io);
  boost::system::error_code error;
  socket.connect({asio::ip::make_address("127.0.0.1"), port}, error);
  if (error) {
    return "connect: " + error.message();
  }
  const std::string request =
      "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  asio::write(socket, asio::buffer(request), error);
  std::string reply;
  asio::read(socket, asio::dynamic_buffer(reply), error);
  return reply.substr(0, reply.find("\r\n"));
}

class WholeProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto reason = program_unavailable()) {
      GTEST_SKIP() << *reason;
    }
    store_ = vessaro::platform::make_libsecret_store();
    vessaro::keychain::use_store(store_);
    ASSERT_TRUE(vessaro::keychain::store_bb_host("127.0.0.1"));
    ASSERT_TRUE(vessaro::keychain::store_bb_port(bb_.port()));
    ASSERT_TRUE(vessaro::keychain::store_bb_password("fake-bb-password"));
    // No API key: the cloud loops only wait.
    ASSERT_EQ(store_->find(vessaro::keychain::kApplicationId, "api_key").value_or("?"),
              std::nullopt);
    // Nor a record of sends: each test's messages are its own.
    if (auto folder = vessaro::platform::data_dir(vessaro::keychain::kApplicationId)) {
      std::filesystem::remove_all(*folder);
    }
    // Named for this process: another run of the suite (a second build's) may be going on.
    output_ = std::filesystem::path(::testing::TempDir()) /
              ("vessaro-program-output-" + std::to_string(::getpid()) + ".txt");
  }

  void TearDown() override {
    if (store_) {
      (void)vessaro::keychain::delete_api_key();
    }
    vessaro::keychain::use_store(nullptr);
  }

  std::unique_ptr<Program> start_program(const std::vector<std::string>& extra_env = {}) {
#ifdef VESSARO_PROGRAM
    const std::string proxy = "http://127.0.0.1:" + std::to_string(trap_.port());
    std::vector<std::string> env{
        "https_proxy=" + proxy, "HTTPS_PROXY=" + proxy, "http_proxy=" + proxy, "ALL_PROXY=" + proxy,
        "all_proxy=" + proxy,   "no_proxy=127.0.0.1",   "NO_PROXY=127.0.0.1"};
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    auto program = std::make_unique<Program>(VESSARO_PROGRAM, env, output_);
    EXPECT_TRUE(program->started());
    return program;
#else
    return nullptr;
#endif
  }

  std::optional<std::string> stored_token() {
    auto token = store_->find(vessaro::keychain::kApplicationId, "webhook_token");
    return token ? *token : std::nullopt;
  }

  std::shared_ptr<vessaro::platform::SecretStore> store_;
  vessaro::fakes::FakeBlueBubbles bb_{"fake-bb-password"};
  ConnectionTrap trap_;
  std::filesystem::path output_;
};

TEST_F(WholeProgram,
       BindsItsWebhookPortRegistersItsTokenedWebhookShowsItsWindowAndStaysOnLoopback) {
  const bool port_free = port_is_free(kWebhookPort);
  const auto started_at = std::chrono::steady_clock::now();
  auto program = start_program();
  ASSERT_TRUE(program->started());

  // The window: 900 by 640, mapped (no window manager under Xvfb moves or resizes it).
  std::string window;
  EXPECT_TRUE(eventually(
      [&] {
        window = window_info("Vessaro");
        return window.find("Map State: IsViewable") != std::string::npos;
      },
      60s))
      << window << program->output();
  EXPECT_NE(window.find("Width: 900"), std::string::npos) << window;
  EXPECT_NE(window.find("Height: 640"), std::string::npos) << window;

  if (port_free) {
    // The health loop (first check 5 s after start) registers our tokened webhook.
    ASSERT_TRUE(eventually([&] { return !bb_.webhooks().empty(); }, 60s)) << program->output();
    const auto token = stored_token();
    ASSERT_TRUE(token.has_value());
    EXPECT_GE(token->size(), 22U);
    EXPECT_EQ(bb_.webhooks()[0]["url"], "http://127.0.0.1:7829/bb/webhook?token=" + *token);
    EXPECT_EQ(get_status_line(kWebhookPort, "/health"), "HTTP/1.1 200 OK");
    // The token is a secret: it never reaches the log.
    EXPECT_EQ(program->output().find(*token), std::string::npos);
  } else {
    // Another program holds the port: start-up logs its failure (to the in-process log the UI
    // reads) and starts no loop, so BlueBubbles hears nothing from us.
    std::this_thread::sleep_for(8s);
    EXPECT_TRUE(bb_.http().requests().empty());
  }

  // Long enough for the ping (2 s, then 5 s) and outbound (4 s, then 3 s) loops to have looked
  // for a key more than once: without one, neither asks the cloud anything.
  std::this_thread::sleep_until(started_at + 10s);
  EXPECT_TRUE(program->running()) << program->output();
  EXPECT_EQ(trap_.connections(), 0) << program->output();
  program->stop();
}

}  // namespace

// ---- The program among other processes: its quit, and a keyring that is not there. ----

namespace {

// The X id of the top-level window titled `title`, from `xwininfo`'s first line.
unsigned long window_id(const std::string& title) {
  const std::string info = window_info(title);
  const std::string marker = "Window id: ";
  const auto at = info.find(marker);
  return at == std::string::npos ? 0 : std::stoul(info.substr(at + marker.size()), nullptr, 16);
}

unsigned long wait_for_window_and_port(Program& program) {
  unsigned long window = 0;
  EXPECT_TRUE(eventually(
      [&] {
        window = window_id("Vessaro");
        return window != 0 && get_status_line(kWebhookPort, "/health") == "HTTP/1.1 200 OK";
      },
      60s))
      << program.output();
  return window;
}

// The time from a request to quit (made by `ask`, described by `what`) until the process was gone
// (a minute when it never went).
std::chrono::milliseconds time_exit(Program& program, const std::function<bool()>& ask,
                                    const std::string& what) {
  using std::chrono::steady_clock;
  if (!ask()) {
    ADD_FAILURE() << "could not ask for " << what;
  }
  const auto asked_at = steady_clock::now();
  if (!eventually([&] { return !program.running(); }, 60s)) {
    ADD_FAILURE() << "still running a minute after " << what << "\n" << program.output();
    return 60s;
  }
  const auto took =
      std::chrono::duration_cast<std::chrono::milliseconds>(steady_clock::now() - asked_at);
  std::cout << "gone " << took.count() << " ms after " << what << "\n";
  return took;
}

// Closes the window as its close button would.
std::chrono::milliseconds close_window_and_time_exit(Program& program, unsigned long window) {
  return time_exit(
      program, [&] { return vessaro::testing::ask_window_to_close(window); }, "its window closed");
}

}  // namespace

TEST_F(WholeProgram, IsGoneWithinTwoSecondsOfItsWindowBeingClosedAndLeavesItsPortFree) {
  if (!port_is_free(kWebhookPort)) {
    GTEST_SKIP() << "another program holds port " << kWebhookPort;
  }
  auto program = start_program();
  ASSERT_TRUE(program->started());
  const unsigned long window = wait_for_window_and_port(*program);
  ASSERT_NE(window, 0UL);
  EXPECT_LT(close_window_and_time_exit(*program, window), 2s);
  EXPECT_TRUE(port_is_free(kWebhookPort));
}

// No Secret Service on the session bus (the keyring not running yet): the program still serves
// its webhook port and runs its loops, on a token kept in memory.
TEST_F(WholeProgram, ServesItsWebhookPortWhenTheKeyringCannotBeReached) {
  if (!port_is_free(kWebhookPort)) {
    GTEST_SKIP() << "another program holds port " << kWebhookPort;
  }
  auto program = start_program({"DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/bus"});
  ASSERT_TRUE(program->started());
  EXPECT_TRUE(eventually(
      [&] { return get_status_line(kWebhookPort, "/health") == "HTTP/1.1 200 OK"; }, 60s))
      << program->output();
  EXPECT_TRUE(program->running()) << program->output();
  program->stop();
}

namespace {

// The window's switch to the local emulator points the cloud client here.
constexpr std::uint16_t kEmulatorPort = 8787;

// Settings, then the switch at the bottom of that page. Where the window's layout puts them at
// its fixed size of 900 by 640.
bool switch_cloud_to_emulator(unsigned long window) {
  using vessaro::testing::click_in_window;
  // The page paints its grey background once it has loaded; the store then reads the status.
  if (!eventually([&] { return vessaro::testing::shows_other_than_white(window, 450, 620); },
                  30s)) {
    return false;
  }
  std::this_thread::sleep_for(3s);
  if (!click_in_window(window, 839, 28)) {  // the header's Settings link
    return false;
  }
  std::this_thread::sleep_for(3s);  // the page's script loads on demand
  // A blank spot, so the keyboard scrolls the page to its end.
  if (!click_in_window(window, 800, 300) || !vessaro::testing::press_keys({"End"})) {
    return false;
  }
  std::this_thread::sleep_for(1s);
  return click_in_window(window, 713, 586);  // "Local Emulator"
}

// The children of `parent` running `curl`.
std::vector<pid_t> curl_children(pid_t parent) {
  std::vector<pid_t> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream stat(entry.path() / "stat");
    std::string pid, comm, state, ppid;
    if (stat >> pid >> comm >> state >> ppid && comm == "(curl)" &&
        ppid == std::to_string(parent)) {
      found.push_back(std::stoi(pid));
    }
  }
  return found;
}

// What the descriptors of `pid` above its standard streams refer to, when that names one object
// (sockets and pipes by inode, files by path).
std::vector<std::string> descriptor_targets(pid_t pid) {
  std::vector<std::string> targets;
  std::error_code ignored;
  const auto fds = std::filesystem::path("/proc") / std::to_string(pid) / "fd";
  for (const auto& fd : std::filesystem::directory_iterator(fds, ignored)) {
    std::string target = std::filesystem::read_symlink(fd.path(), ignored).string();
    if (std::stoi(fd.path().filename().string()) > 2 && !target.starts_with("anon_inode:")) {
      targets.push_back(std::move(target));
    }
  }
  return targets;
}

}  // namespace

// A cloud message whose send BlueBubbles holds: its `curl` gets none of the program's
// descriptors (the webhook listener above all) and carries nothing private on its command line,
// quitting does not wait for it, and the next start settles it from the record of sends instead
// of sending it again.
TEST_F(WholeProgram, ASendInFlightKeepsNoDescriptorOfOursHoldsUpNoQuitAndIsNeverRepeated) {
  if (!port_is_free(kWebhookPort) || !port_is_free(kEmulatorPort)) {
    GTEST_SKIP() << "another program holds port " << kWebhookPort << " or " << kEmulatorPort;
  }
  vessaro::fakes::FakeCloud cloud(kEmulatorPort);
  cloud.push_reply(vessaro::fakes::FakeCloud::kOutboundPending,
                   vessaro::fakes::Reply::json(200, R"({"messages":[{"message_id":"m1",
                     "phone":"+15551234567","body":"Your viewing is at 3pm","type":"imessage"}]})"));
  bb_.script_sends({.delay = 45s});
  ASSERT_TRUE(vessaro::keychain::store_api_key("key-1"));

  auto program = start_program();
  ASSERT_TRUE(program->started());
  const unsigned long window = wait_for_window_and_port(*program);
  ASSERT_NE(window, 0UL);
  ASSERT_TRUE(switch_cloud_to_emulator(window));
  ASSERT_TRUE(eventually([&] { return !cloud.requests().empty(); }, 40s)) << program->output();
  std::vector<pid_t> curls;
  ASSERT_TRUE(eventually(
      [&] {
        curls = curl_children(program->pid());
        return !curls.empty();
      },
      60s))
      << program->output();

  // Every user of the machine can read a command line: the text, the lead's phone (in the chat
  // GUID) and the password are not on it.
  std::ifstream cmdline("/proc/" + std::to_string(curls[0]) + "/cmdline", std::ios::binary);
  const std::string arguments{std::istreambuf_iterator<char>(cmdline), {}};
  EXPECT_THAT(arguments, ::testing::StartsWith(std::string("curl\0-q\0", 8)));
  for (const std::string hidden : {"Your viewing", "5551234567", "fake-bb-password"}) {
    EXPECT_THAT(arguments, ::testing::Not(::testing::HasSubstr(hidden)));
  }

  const auto ours = descriptor_targets(program->pid());
  ASSERT_FALSE(ours.empty());
  for (const auto& target : descriptor_targets(curls[0])) {
    EXPECT_THAT(ours, ::testing::Not(::testing::Contains(target)));
  }

  EXPECT_LT(close_window_and_time_exit(*program, window), 2s);
  EXPECT_TRUE(port_is_free(kWebhookPort));
  EXPECT_TRUE(eventually(
      [&] { return !std::filesystem::exists("/proc/" + std::to_string(curls[0])); }, 2s));
  EXPECT_TRUE(cloud.requests_to(vessaro::fakes::FakeCloud::kOutboundAck).empty());
  ASSERT_EQ(bb_.sends().size(), 1U);

  // The next start finds the send in its record: it is settled from the chat, not sent again.
  auto again = start_program();
  ASSERT_TRUE(again->started());
  const unsigned long window_again = wait_for_window_and_port(*again);
  ASSERT_TRUE(switch_cloud_to_emulator(window_again));
  EXPECT_TRUE(eventually(
      [&] { return !cloud.requests_to(vessaro::fakes::FakeCloud::kOutboundAck).empty(); }, 60s))
      << again->output();
  EXPECT_EQ(bb_.sends().size(), 1U);
  again->stop();
}

namespace {

std::chrono::milliseconds signal_and_time_exit(Program& program, int signal) {
  return time_exit(
      program, [&] { return ::kill(program.pid(), signal) == 0; },
      "signal " + std::to_string(signal));
}

}  // namespace

// A logout (SIGHUP, then SIGTERM) or a Ctrl-C ends the program in the middle of a send: it quits
// as its window's Quit does, so nothing of the send is lost or repeated.
TEST_F(WholeProgram, QuitsInOrderOnSigtermSigintAndSighupDuringAHeldSend) {
  if (!port_is_free(kWebhookPort) || !port_is_free(kEmulatorPort)) {
    GTEST_SKIP() << "another program holds port " << kWebhookPort << " or " << kEmulatorPort;
  }
  vessaro::fakes::FakeCloud cloud(kEmulatorPort);
  bb_.script_sends({.delay = 45s});
  ASSERT_TRUE(vessaro::keychain::store_api_key("key-1"));
  const std::string emulator =
      "VESSARO_TEST_BASE_URL=http://127.0.0.1:" + std::to_string(kEmulatorPort);

  const std::pair<int, std::string> signals[] = {
      {SIGTERM, "sig-1"}, {SIGINT, "sig-2"}, {SIGHUP, "sig-3"}};
  for (const auto& [signal, message_id] : signals) {
    SCOPED_TRACE(message_id);
    // Offered at every poll of this run: the window asks for the queue too.
    cloud.set_reply(
        vessaro::fakes::FakeCloud::kOutboundPending,
        vessaro::fakes::Reply::json(200, R"({"messages":[{"message_id":")" + message_id + R"(",
                       "phone":"+15551234567","body":"Viewing )" +
                                             message_id + R"( at 3pm","type":"imessage"}]})"));
    const std::size_t sends_before = bb_.sends().size();
    auto program = start_program({emulator});
    ASSERT_TRUE(program->started());
    std::vector<pid_t> curls;
    ASSERT_TRUE(eventually(
        [&] {
          curls = curl_children(program->pid());
          return !curls.empty() && bb_.sends().size() == sends_before + 1;
        },
        60s))
        << program->output();

    EXPECT_LT(signal_and_time_exit(*program, signal), 2s);
    EXPECT_TRUE(port_is_free(kWebhookPort));
    EXPECT_TRUE(eventually(
        [&] { return !std::filesystem::exists("/proc/" + std::to_string(curls[0])); }, 2s));
    // The last lines reached the output: the send that was under way is in it.
    EXPECT_NE(program->output().find(message_id), std::string::npos) << program->output();
  }

  // Each start settled the send the previous run left from the record; the last one is settled
  // now. Nothing went out twice.
  cloud.set_reply(vessaro::fakes::FakeCloud::kOutboundPending,
                  vessaro::fakes::Reply::json(200, R"({"messages":[]})"));
  auto last = start_program({emulator});
  ASSERT_TRUE(last->started());
  EXPECT_TRUE(eventually(
      [&] { return cloud.requests_to(vessaro::fakes::FakeCloud::kOutboundAck).size() == 3; }, 60s))
      << last->output();
  EXPECT_EQ(bb_.sends().size(), 3U);
  last->stop();
}

// The cloud names an attachment "a\u0000b.png". A NUL would end a line of `curl`'s configuration
// and join the next field to it: the relay sends a whole form (the name made safe, its temporary
// GUID and the file's bytes in it) and acknowledges what BlueBubbles really accepted.
TEST_F(WholeProgram, SendsAnAttachmentWhoseCloudNameHoldsANulAsAWholeFormAndAcksItTruly) {
  if (!port_is_free(kWebhookPort) || !port_is_free(kEmulatorPort)) {
    GTEST_SKIP() << "another program holds port " << kWebhookPort << " or " << kEmulatorPort;
  }
  vessaro::fakes::FakeCloud cloud(kEmulatorPort);
  const std::string emulator = "http://127.0.0.1:" + std::to_string(kEmulatorPort);
  // Offered at every poll (the window asks for the queue too), never to the catch-up loop's
  // watch-list request (`watch=1`) on the same path.
  const std::string pending = R"({"messages":[{"message_id":"nul-1","phone":"+15551234567",
      "body":"","type":"imessage","attachments":[{"download_url":")" +
                              emulator +
                              R"(/files/plan.png","mime_type":"image/png",
      "filename":"a\u0000b.png"}]}]})";
  cloud.set_handler(vessaro::fakes::FakeCloud::kOutboundPending,
                    [pending](const vessaro::fakes::RecordedRequest& request) {
                      if (request.query_value("watch")) {
                        return vessaro::fakes::Reply::json(200, R"({"messages":[]})");
                      }
                      return vessaro::fakes::Reply::json(200, pending);
                    });
  cloud.set_handler("/files/plan.png", [](const vessaro::fakes::RecordedRequest&) {
    return vessaro::fakes::Reply::text(200, "floor plan bytes", "image/png");
  });
  ASSERT_TRUE(vessaro::keychain::store_api_key("key-1"));

  auto program = start_program({"VESSARO_TEST_BASE_URL=" + emulator});
  ASSERT_TRUE(program->started());
  ASSERT_TRUE(eventually(
      [&] { return !cloud.requests_to(vessaro::fakes::FakeCloud::kOutboundAck).empty(); }, 60s))
      << program->output();

  // Polls after the send offer the message again: it is acknowledged again, never sent again.
  const auto sends = bb_.sends();
  ASSERT_EQ(sends.size(), 1U) << program->output();
  EXPECT_EQ(sends[0].kind, "attachment");
  EXPECT_EQ(sends[0].chat_guid, "iMessage;-;+15551234567");
  EXPECT_EQ(sends[0].name, "a_b.png");
  EXPECT_THAT(sends[0].temp_guid, ::testing::MatchesRegex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-"
                                                          "[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
  EXPECT_EQ(sends[0].attachment, "floor plan bytes");
  const auto ack =
      nlohmann::json::parse(cloud.requests_to(vessaro::fakes::FakeCloud::kOutboundAck).at(0).body);
  EXPECT_EQ(ack["message_id"], "nul-1");
  EXPECT_EQ(ack["status"], "sent");
  EXPECT_EQ(ack["bb_message_guid"], sends[0].guid);
  program->stop();
  EXPECT_EQ(bb_.sends().size(), 1U);
}

namespace {

// A session bus of the test's own on which nothing is activated: the keyring of the session is
// simply not there until the test starts one on it, as at a login whose keyring comes up after
// the autostarted relay.
class LateKeyringBus {
 public:
  explicit LateKeyringBus(const std::filesystem::path& dir) : dir_(dir) {
    std::filesystem::remove_all(dir_);  // a socket left by an earlier run would stand in the way
    std::filesystem::create_directories(dir_ / "runtime");
    std::filesystem::permissions(dir_ / "runtime", std::filesystem::perms::owner_all);
    std::ofstream(dir_ / "bus.conf")
        << R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=)"
        << (dir_ / "bus").string() << R"(</listen>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";
    // The wrapper's keyring password, without a line end: the daemon takes all of its input.
    std::ofstream(dir_ / "password") << "vessaro-test-keyring";
    bus_ = std::make_unique<Program>(
        "/usr/bin/dbus-daemon", std::vector<std::string>{}, dir_ / "bus.log",
        std::vector<std::string>{},
        std::vector<std::string>{"--nofork", "--nopidfile",
                                 "--config-file=" + (dir_ / "bus.conf").string()});
    EXPECT_TRUE(eventually([&] { return std::filesystem::exists(dir_ / "bus"); }, 10s))
        << bus_->output();
  }

  std::string address() const { return "unix:path=" + (dir_ / "bus").string(); }

  std::string keyring_output() const { return keyring_ ? keyring_->output() : ""; }

  // The keyring the wrapper made (same home, so the same items), now on this bus too, unlocked.
  void start_keyring() {
    keyring_ = std::make_unique<Program>(
        "/bin/bash",
        std::vector<std::string>{"DBUS_SESSION_BUS_ADDRESS=" + address(),
                                 "XDG_RUNTIME_DIR=" + (dir_ / "runtime").string()},
        dir_ / "keyring.log", std::vector<std::string>{},
        std::vector<std::string>{"-c",
                                 "exec gnome-keyring-daemon --foreground --unlock "
                                 "--components=secrets <\"$0\"",
                                 (dir_ / "password").string()});
  }

 private:
  std::filesystem::path dir_;
  std::unique_ptr<Program> bus_;
  std::unique_ptr<Program> keyring_;
};

}  // namespace

// The keyring comes up 15 s after the program: the BlueBubbles settings are restored the moment
// it answers, the health loop connects and registers the webhook, and the message the cloud
// holds goes out within 30 s of the keyring's return.
TEST_F(WholeProgram, RestoresItsSettingsAndRelaysOnceALateKeyringAnswers) {
  if (!port_is_free(kWebhookPort) || !port_is_free(kEmulatorPort)) {
    GTEST_SKIP() << "another program holds port " << kWebhookPort << " or " << kEmulatorPort;
  }
  using std::chrono::steady_clock;
  vessaro::fakes::FakeCloud cloud(kEmulatorPort);
  cloud.set_reply(vessaro::fakes::FakeCloud::kOutboundPending,
                  vessaro::fakes::Reply::json(200, R"({"messages":[{"message_id":"late-1",
                     "phone":"+15551234567","body":"Your viewing is at 3pm","type":"imessage"}]})"));
  ASSERT_TRUE(vessaro::keychain::store_api_key("key-1"));
  LateKeyringBus bus(std::filesystem::path(::testing::TempDir()) /
                     ("vessaro-late-keyring-" + std::to_string(::getpid())));

  auto program =
      start_program({"DBUS_SESSION_BUS_ADDRESS=" + bus.address(),
                     "VESSARO_TEST_BASE_URL=http://127.0.0.1:" + std::to_string(kEmulatorPort)});
  ASSERT_TRUE(program->started());
  const auto started_at = steady_clock::now();
  ASSERT_TRUE(eventually(
      [&] { return get_status_line(kWebhookPort, "/health") == "HTTP/1.1 200 OK"; }, 60s))
      << program->output();
  std::this_thread::sleep_until(started_at + 15s);
  EXPECT_TRUE(bb_.http().requests().empty()) << program->output();
  EXPECT_TRUE(bb_.sends().empty());

  bus.start_keyring();
  const auto keyring_at = steady_clock::now();

  ASSERT_TRUE(eventually([&] { return !bb_.sends().empty(); }, 60s))
      << program->output() << "--- the late keyring ---\n"
      << bus.keyring_output();
  const auto took =
      std::chrono::duration_cast<std::chrono::milliseconds>(steady_clock::now() - keyring_at);
  std::cout << "sent " << took.count() << " ms after the keyring came up\n";
  EXPECT_LT(took, 30s);
  EXPECT_FALSE(bb_.webhooks().empty());
  program->stop();
}

// A relaunch while the previous run still holds the webhook port (it may take about 1.5 s to
// exit), or another program holding it for a while: the program keeps trying the port, quits in
// order meanwhile, and once the port is free it serves it and relays what the cloud holds.
TEST_F(WholeProgram, TakesItsWebhookPortOnceItIsFreeAndQuitsInOrderWhileItWaits) {
  if (!port_is_free(kWebhookPort) || !port_is_free(kEmulatorPort)) {
    GTEST_SKIP() << "another program holds port " << kWebhookPort << " or " << kEmulatorPort;
  }
  using std::chrono::steady_clock;
  vessaro::fakes::FakeCloud cloud(kEmulatorPort);
  cloud.set_reply(vessaro::fakes::FakeCloud::kOutboundPending,
                  vessaro::fakes::Reply::json(200, R"({"messages":[{"message_id":"held-1",
                     "phone":"+15551234567","body":"Your viewing is at 3pm","type":"imessage"}]})"));
  ASSERT_TRUE(vessaro::keychain::store_api_key("key-1"));
  const std::string emulator =
      "VESSARO_TEST_BASE_URL=http://127.0.0.1:" + std::to_string(kEmulatorPort);
  asio::io_context io;
  auto holder = std::make_unique<tcp::acceptor>(
      io, tcp::endpoint{asio::ip::make_address("127.0.0.1"), kWebhookPort});
  // Else the program would inherit the listener, and keep the port held after the test let go.
  ASSERT_EQ(::fcntl(holder->native_handle(), F_SETFD, FD_CLOEXEC), 0);

  {
    auto waiting = start_program({emulator});
    ASSERT_TRUE(waiting->started());
    ASSERT_TRUE(eventually([&] { return window_id("Vessaro") != 0; }, 60s)) << waiting->output();
    std::this_thread::sleep_for(3s);  // past the first tries
    EXPECT_LT(signal_and_time_exit(*waiting, SIGTERM), 2s);
  }

  auto program = start_program({emulator});
  ASSERT_TRUE(program->started());
  std::this_thread::sleep_for(6s);
  // Nothing relays while the port is held: BlueBubbles hears nothing from us.
  EXPECT_TRUE(bb_.http().requests().empty()) << program->output();
  EXPECT_TRUE(program->running()) << program->output();

  holder.reset();
  const auto freed_at = steady_clock::now();
  ASSERT_TRUE(eventually([&] { return !bb_.sends().empty(); }, 60s)) << program->output();
  const auto took =
      std::chrono::duration_cast<std::chrono::milliseconds>(steady_clock::now() - freed_at);
  std::cout << "sent " << took.count() << " ms after the port was freed\n";
  EXPECT_EQ(get_status_line(kWebhookPort, "/health"), "HTTP/1.1 200 OK");
  EXPECT_FALSE(bb_.webhooks().empty());
  EXPECT_EQ(bb_.sends().size(), 1U);
  program->stop();
}

namespace {

// The rows of the program's inbound table.
std::optional<std::size_t> held_inbound_rows() {
  auto folder = vessaro::platform::data_dir(vessaro::keychain::kApplicationId);
  if (!folder) {
    return std::nullopt;
  }
  return vessaro::fakes::held_inbound_rows(*folder / "outbound-sends.sqlite3");
}

}  // namespace

// BlueBubbles posts a new lead's message once: the cloud is down, and the program is stopped
// (a quit, or a crash once the message is on the disk) before it gets through. The next start
// forwards it, once, though no catch-up would ever look at that phone.
TEST_F(WholeProgram, AnIncomingMessageTheCloudDidNotTakeIsForwardedOnceByTheNextStart) {
  if (!port_is_free(kWebhookPort) || !port_is_free(kEmulatorPort)) {
    GTEST_SKIP() << "another program holds port " << kWebhookPort << " or " << kEmulatorPort;
  }
  vessaro::fakes::FakeCloud cloud(kEmulatorPort);
  ASSERT_TRUE(vessaro::keychain::store_api_key("key-1"));
  const std::string emulator =
      "VESSARO_TEST_BASE_URL=http://127.0.0.1:" + std::to_string(kEmulatorPort);
  const auto inbound_of = [&](const std::string& guid) {
    std::size_t found = 0;
    for (const auto& request : cloud.requests_to(vessaro::fakes::FakeCloud::kInboundMessage)) {
      found += request.body.find("\"" + guid + "\"") != std::string::npos ? 1 : 0;
    }
    return found;
  };

  const std::pair<int, std::string> ends[] = {{SIGTERM, "in-term"}, {SIGKILL, "in-kill"}};
  for (const auto& [signal, guid] : ends) {
    SCOPED_TRACE(guid);
    cloud.set_reply(vessaro::fakes::FakeCloud::kInboundMessage,
                    vessaro::fakes::Reply::json(503, R"({"message":"down"})"));
    auto program = start_program({emulator});
    ASSERT_TRUE(program->started());
    ASSERT_TRUE(eventually(
        [&] {
          return get_status_line(kWebhookPort, "/health") == "HTTP/1.1 200 OK" &&
                 !cloud.requests_to(vessaro::fakes::FakeCloud::kPing).empty();
        },
        60s))
        << program->output();
    const auto token = stored_token();
    ASSERT_TRUE(token.has_value());
    auto data = vessaro::fakes::FakeBlueBubbles::message(guid, "Is the flat free? " + guid, false);
    data["handle"] = {{"address", signal == SIGTERM ? "+15557770001" : "+15557770002"}};
    ASSERT_TRUE(bb_.post("http://127.0.0.1:7829/bb/webhook?token=" + *token,
                         {{"type", "new-message"}, {"data", data}}));
    ASSERT_TRUE(eventually([&] { return inbound_of(guid) == 1; }, 30s)) << program->output();
    if (signal == SIGTERM) {
      std::this_thread::sleep_for(5s);
    } else {
      EXPECT_TRUE(eventually([&] { return held_inbound_rows().value_or(0) == 1; }, 10s));
    }
    ::kill(program->pid(), signal);
    ASSERT_TRUE(eventually([&] { return !program->running(); }, 10s));
    EXPECT_EQ(held_inbound_rows(), 1U);
    // The first forward and the retries of the seconds before the end.
    const std::size_t tried = inbound_of(guid);

    cloud.set_reply(vessaro::fakes::FakeCloud::kInboundMessage,
                    vessaro::fakes::Reply::json(200, R"({"status":"ok","matched":true})"));
    const auto started = std::chrono::steady_clock::now();
    auto again = start_program({emulator});
    ASSERT_TRUE(again->started());
    EXPECT_TRUE(eventually([&] { return inbound_of(guid) == tried + 1; }, 60s)) << again->output();
    std::cout << guid << ": accepted "
              << std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::steady_clock::now() - started)
                     .count()
              << " ms after the new start\n";
    EXPECT_TRUE(eventually([&] { return held_inbound_rows() == 0U; }, 10s));
    // BlueBubbles' repost of it is a repeat.
    ASSERT_TRUE(eventually([&] { return stored_token().has_value(); }, 10s));
    ASSERT_TRUE(bb_.post("http://127.0.0.1:7829/bb/webhook?token=" + *stored_token(),
                         {{"type", "new-message"}, {"data", data}}));
    again->stop();
    EXPECT_EQ(inbound_of(guid), tried + 1) << again->output();
  }
}
