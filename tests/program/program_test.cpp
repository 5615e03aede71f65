// The real `vessaro` binary as a user starts it, under a private display, session bus and keyring
// (wrapper.sh), with its BlueBubbles settings already in the keyring and a fake BlueBubbles on
// loopback.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "fakes/fake_bluebubbles.hpp"
#include "keychain.hpp"
#include "platform/secret_store.hpp"
#include "program/program_process.hpp"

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
    output_ = std::filesystem::path(::testing::TempDir()) / "vessaro-program-output.txt";
  }

  void TearDown() override { vessaro::keychain::use_store(nullptr); }

  std::unique_ptr<Program> start_program() {
#ifdef VESSARO_PROGRAM
    const std::string proxy = "http://127.0.0.1:" + std::to_string(trap_.port());
    auto program = std::make_unique<Program>(
        VESSARO_PROGRAM,
        std::vector<std::string>{"https_proxy=" + proxy, "HTTPS_PROXY=" + proxy,
                                 "http_proxy=" + proxy, "ALL_PROXY=" + proxy, "all_proxy=" + proxy,
                                 "no_proxy=127.0.0.1", "NO_PROXY=127.0.0.1"},
        output_);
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
