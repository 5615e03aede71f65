#include "app_fixture.hpp"

#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>

#include "bluebubbles/rest_client.hpp"
#include "fakes/eventually.hpp"
#include "kestrun_api/client.hpp"
#include "keychain.hpp"
#include "relay/outbound/send_record.hpp"

namespace vessaro::app::testing {

namespace {

std::unique_ptr<fakes::TestRuntime>& runtime_holder() {
  static std::unique_ptr<fakes::TestRuntime> holder;
  return holder;
}

// The watch file goes to a folder of this binary's own, never the user's.
class TestProcess : public ::testing::Environment {
 public:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "vessaro-app-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    data_home_ = pattern;
    ::setenv("XDG_DATA_HOME", data_home_.c_str(), 1);
  }

  void TearDown() override {
    if (runtime_holder()) {
      bluebubbles::shutdown_client();
      runtime_holder().reset();
    }
    ::unsetenv("XDG_DATA_HOME");
    std::filesystem::remove_all(data_home_);
  }

 private:
  std::filesystem::path data_home_;
};

[[maybe_unused]] auto* const registered = ::testing::AddGlobalTestEnvironment(new TestProcess);

}  // namespace

fakes::TestRuntime& runtime() {
  static fakes::TestRuntime* runtime = [] {
    auto& holder = runtime_holder();
    holder = std::make_unique<fakes::TestRuntime>(4);
    kestrun_api::init_client(holder->executor(), kestrun_api::CloudSettings{
                                                     .connect_timeout = std::chrono::seconds(2),
                                                     .total_timeout = std::chrono::seconds(5),
                                                 });
    auto bb_settings = bluebubbles::shared_client_settings();
    bb_settings.total_timeout = std::chrono::seconds(5);
    bluebubbles::init_client(holder->executor(), bb_settings);
    return holder.get();
  }();
  return *runtime;
}

AppSettings short_settings() {
  using std::chrono::milliseconds;
  AppSettings settings;
  settings.webhook_port = 0;
  settings.webhook_server.refusal_linger = milliseconds(50);
  settings.loops.inbound.ack.retry_step = milliseconds(10);
  auto& ping = settings.loops.ping;
  ping.first_delay = milliseconds(20);
  ping.after_success = milliseconds(200);
  ping.after_auth_failure = milliseconds(200);
  ping.idle_wait = milliseconds(20);
  ping.backoff_first = milliseconds(20);
  ping.backoff_max = milliseconds(100);
  settings.settings_restore = {
      .first_period = milliseconds(10), .first_tries = 3, .period = milliseconds(30)};
  settings.loops.health.first_delay = milliseconds(20);
  settings.loops.health.period = milliseconds(200);
  settings.loops.reaper.first_delay = milliseconds(50);
  settings.loops.reaper.period = milliseconds(100);
  auto& checks = settings.loops.imessage_checks;
  checks.first_delay = milliseconds(30);
  checks.not_ready_wait = milliseconds(20);
  checks.poll_timeout = std::chrono::seconds(5);
  checks.after_poll_timeout = milliseconds(20);
  checks.after_empty_batch = milliseconds(200);
  checks.after_checks = milliseconds(50);
  checks.backoff_first = milliseconds(20);
  checks.backoff_max = milliseconds(100);
  settings.loops.catchup.first_delay = milliseconds(100);
  settings.loops.catchup.period = milliseconds(300);
  auto& outbound = settings.loops.outbound;
  outbound.first_delay = milliseconds(40);
  outbound.not_ready_wait = milliseconds(20);
  outbound.poll_timeout = std::chrono::seconds(5);
  outbound.after_poll_timeout = milliseconds(20);
  outbound.after_auth_failure = milliseconds(20);
  outbound.after_empty_poll = milliseconds(40);
  outbound.after_messages = milliseconds(20);
  outbound.backoff_first = milliseconds(20);
  outbound.backoff_max = milliseconds(100);
  outbound.sender.ack.retry_step = milliseconds(10);
  outbound.sender.sends.verify.first_wait = milliseconds(20);
  outbound.sender.sends.verify.second_wait = milliseconds(20);
  settings.sends.verify = outbound.sender.sends.verify;
  return settings;
}

AppTest::AppTest() : bb_("fake-bb-password") {
  runtime();
  keychain::use_store(store_);
  // The data folder is the binary's; each test starts with no sends recorded by another.
  std::error_code ignored;
  std::filesystem::remove(*relay::send_record_path(), ignored);
}

AppTest::~AppTest() {
  if (app_) {
    app_->tasks->stop_and_wait();
  }
}

const AppHandle& AppTest::app() {
  if (!app_) {
    app_ = AppHandle{
        .executor = runtime().executor(),
        .state = relay::RelayState(),
        .events = sink_,
        .tasks = std::make_shared<BackgroundTasks>(runtime().executor()),
        .settings = std::make_shared<const AppSettings>(settings_),
    };
    app_->state.set_base_url(cloud_.base_url());
  }
  return *app_;
}

Answer AppTest::call(std::string_view name, std::string_view args_json) {
  auto promise = std::make_shared<std::promise<CommandOutcome>>();
  auto future = promise->get_future();
  const bool handled = dispatch_command(app(), name, args_json, [promise](CommandOutcome outcome) {
    promise->set_value(std::move(outcome));
  });
  if (!handled) {
    return err(command_not_found(name));
  }
  if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    ADD_FAILURE() << "command " << name << " did not answer";
    std::terminate();
  }
  auto outcome = future.get();
  return outcome ? ok(std::move(*outcome)) : err(std::move(outcome.error()));
}

std::optional<std::string> AppTest::stored(std::string_view account) {
  auto item = store_->find(keychain::kApplicationId, account);
  return item ? *item : std::nullopt;
}

void AppTest::store(std::string_view account, std::string_view value) {
  ASSERT_TRUE(store_->store(keychain::kApplicationId, account, value));
}

bool AppTest::eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  return fakes::eventually(done, limit, std::chrono::milliseconds(5));
}

}  // namespace vessaro::app::testing
