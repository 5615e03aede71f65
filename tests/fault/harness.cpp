#include "fault/harness.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <nlohmann/json.hpp>

#include "app/app_handle.hpp"
#include "app/startup.hpp"
#include "bluebubbles/rest_client.hpp"
#include "clock.hpp"
#include "fakes/fake_bluebubbles.hpp"
#include "fakes/fake_cloud.hpp"
#include "fakes/log_recorder.hpp"
#include "fakes/recording_sink.hpp"
#include "fakes/test_runtime.hpp"
#include "kestrun_api/client.hpp"
#include "keychain.hpp"
#include "log_capture.hpp"
#include "platform/secret_store_memory.hpp"
#include "relay/outbound/send_record.hpp"
#include "relay/relay_test_support.hpp"

namespace vessaro::fault {
namespace {

namespace asio = boost::asio;
using fakes::FakeCloud;
using fakes::Reply;
using nlohmann::json;
using std::chrono::milliseconds;

// `curl`'s limit for a text send: a reply held longer than this is a time-out.
// A normal send that happens to outlast it is only a spurious time-out, which the relay settles
// from the chat history like any other.
constexpr milliseconds kCurlLimit{60};
constexpr milliseconds kSlowReply{25};
// However long the loop asks to wait, the injected clock moves at most this far per wait, so a
// scenario never outlives the two-hour memory of sent ids (a cloud that re-offers a message it
// accepted hours ago is not a fault of ours).
constexpr milliseconds kLongestStep{std::chrono::seconds(60)};
// A real-time bound on anything the harness waits for; reaching it is reported, never hung on.
constexpr auto kPatience = std::chrono::seconds(20);
constexpr std::string_view kApiKey = "fault-key";
// What a client that waits a wedged BlueBubbles out loses on each request: the REST client's and
// `curl`'s whole-transfer limit.
constexpr milliseconds kWedgedRequest{std::chrono::seconds(60)};
// The waits before the two looks of a timed-out send's verification.
constexpr milliseconds kVerifyWaits[] = {std::chrono::seconds(10), std::chrono::seconds(15)};
// A forward that takes this long outlasts the five-second repeat window.
constexpr milliseconds kSlowForward{std::chrono::seconds(6)};
const kestrun_api::PingResponse kOrg{
    .org_id = "org_1", .org_name = "Test Org", .flows = {}, .relay_phone = std::nullopt};

std::unique_ptr<fakes::TestRuntime>& shared_runtime() {
  static std::unique_ptr<fakes::TestRuntime> runtime;
  return runtime;
}

// A small file system of this process's own, to fill up when the record of sends must fail to be
// written for real: neither a folder's mode nor a read-only flag stops root, a full disk does.
// A mount namespace belongs to a thread until that thread starts another, so it is made before
// main, while the process still has its one thread. Absent where the process may not make one.
std::optional<std::filesystem::path> mount_small_disk() {
  std::size_t threads = 0;
  if (DIR* tasks = ::opendir("/proc/self/task")) {
    while (const dirent* entry = ::readdir(tasks)) {
      threads += entry->d_name[0] != '.' ? 1 : 0;
    }
    ::closedir(tasks);
  }
  if (threads != 1 || ::unshare(CLONE_NEWNS) != 0) {
    return std::nullopt;
  }
  // Nothing mounted here may reach the rest of the machine.
  if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return std::nullopt;
  }
  const std::filesystem::path point = std::filesystem::temp_directory_path() / "vessaro-fault-disk";
  std::error_code ignored;
  std::filesystem::create_directories(point, ignored);
  if (::mount("vessaro-fault", point.c_str(), "tmpfs", MS_NOSUID | MS_NODEV,
              "size=16m,mode=0700") != 0) {
    return std::nullopt;
  }
  return point;
}

const std::optional<std::filesystem::path> kSmallDisk = mount_small_disk();

// Fills the small disk to the last byte, so that every write that needs a new block fails with
// ENOSPC; removing the file frees it again.
void fill_disk(const std::filesystem::path& ballast) {
  const int fd = ::open(ballast.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) {
    return;
  }
  static const std::string chunk(1 << 16, 'x');
  for (std::size_t size = chunk.size(); size > 0; size /= 2) {
    while (::write(fd, chunk.data(), size) == static_cast<ssize_t>(size)) {
    }
  }
  ::close(fd);
}

bool is_final(std::string_view status) {
  return status == "sent" || status == "failed" || status == "uncertain" ||
         status == "skipped_non_imessage";
}

std::string address_of_chat(const std::string& chat_guid) {
  const auto at = chat_guid.find(";-;");
  return at == std::string::npos ? chat_guid : chat_guid.substr(at + 3);
}

// Where the outbound loop's waits come to the harness.
struct Gate {
  std::mutex mutex;
  std::condition_variable changed;
  bool parked = false;
  bool restart_requested = false;
  std::function<void()> resume;
};

// The pending-outbound reaper's sweeps, counted so that a wedged request can let one pass.
struct Sweeps {
  std::mutex mutex;
  std::condition_variable changed;
  std::uint64_t waits = 0;

  // Returns once a whole sweep has run after the call, or after a while.
  void wait_for_one() {
    std::unique_lock lock(mutex);
    const auto target = waits + 2;
    changed.wait_for(lock, std::chrono::seconds(2), [&] { return waits >= target; });
  }
};

// Each move of the injected clock, for the trace of a failure.
using ClockNote = std::function<void(std::string)>;

void move_clock(ManualClock& clock, milliseconds duration, const ClockNote& note,
                std::string_view who) {
  const auto by = std::clamp(duration, milliseconds::zero(), kLongestStep);
  clock.advance(by);
  if (note && by > milliseconds::zero()) {
    note(fmt::format("{} waits {} ms", who, by.count()));
  }
}

asio::awaitable<void> park(std::shared_ptr<Gate> gate, std::shared_ptr<ManualClock> clock,
                           ClockNote note, milliseconds duration) {
  move_clock(*clock, duration, note, "the outbound loop");
  const auto executor = co_await asio::this_coro::executor;
  auto timer =
      std::make_shared<asio::steady_timer>(executor, asio::steady_timer::time_point::max());
  auto resumed = std::make_shared<std::atomic<bool>>(false);
  {
    std::lock_guard lock(gate->mutex);
    gate->parked = true;
    gate->resume = [executor, timer, resumed] {
      asio::post(executor, [timer, resumed] {
        resumed->store(true);
        timer->cancel();
      });
    };
  }
  gate->changed.notify_all();
  co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
  {
    std::lock_guard lock(gate->mutex);
    gate->parked = false;
    gate->resume = nullptr;
  }
  if (!resumed->load()) {
    // The relay is being stopped: end the loop as its own timer would.
    throw boost::system::system_error(asio::error::operation_aborted);
  }
}

asio::awaitable<void> sweep_wait(std::shared_ptr<Sweeps> sweeps) {
  {
    std::lock_guard lock(sweeps->mutex);
    ++sweeps->waits;
  }
  sweeps->changed.notify_all();
  asio::steady_timer timer(co_await asio::this_coro::executor, milliseconds(2));
  co_await timer.async_wait(asio::use_awaitable);
}

struct AckRecord {
  std::string id;
  std::string status;
  std::optional<std::string> guid;
  int run = 0;
  bool accepted = false;
};

// A text send that reached a wedged BlueBubbles: it went nowhere.
struct WedgedSend {
  std::string chat_guid;
  std::string message;
  std::string temp_guid;
  std::string owner;
};

// One incoming message and what became of it at the cloud.
struct InboundRecord {
  InboundPlan plan;
  std::string phone;
  json event;
  int posts = 0;
  bool arrived = false;
  int attempts = 0;
  int accepted = 0;
  bool failure_logged = false;
  // Held in the memory of a relay that ended while the inbound record could not be written.
  bool lost_to_full_disk = false;
  // Taken by the cloud while the record could not note its GUID, and the relay ended: a later
  // repost is a new message to the next one.
  bool guid_forgotten = false;
};

// The io_context of one relay. Stopping it ends whatever of the relay is left (the webhook
// server); the context itself outlives the stop for a while, because the blocking pool's thread
// of a `curl` run still lets go of the relay's executor after handing its result back.
using RelayRuntime = fakes::TestRuntime;

// Stopped runtimes, destroyed a scenario later.
std::vector<std::unique_ptr<RelayRuntime>>& retired_runtimes() {
  static std::vector<std::unique_ptr<RelayRuntime>> retired;
  return retired;
}

// One relay: what a process of the program holds, on an io_context of its own so that ending it
// closes its webhook server too.
struct Relay {
  int run = 0;
  std::shared_ptr<Gate> gate = std::make_shared<Gate>();
  std::unique_ptr<RelayRuntime> runtime;
  std::optional<app::AppHandle> app;
  std::string webhook_url;
};

enum class RecordFaultKind { DiskFull, Locked };

class Harness {
 public:
  explicit Harness(const Scenario& scenario) : scenario_(scenario) {
    // On the suite's own disk, which the full-disk steps fill; else memory-backed when the machine
    // has it: the record of sends is flushed at every change.
    std::error_code no_shm;
    const auto base = kSmallDisk ? *kSmallDisk
                      : std::filesystem::is_directory("/dev/shm", no_shm)
                          ? std::filesystem::path("/dev/shm")
                          : std::filesystem::temp_directory_path();
    std::string pattern = (base / "vessaro-fault-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) {
      data_home_ = pattern;
    }
    // No relay runs now, so nothing reads the environment meanwhile.
    ::setenv("XDG_DATA_HOME", data_home_.c_str(), 1);
    keychain::use_store(store_);
    (void)store_->store(keychain::kApplicationId, "api_key", kApiKey);
    log_capture::clear_logs();
    for (const auto& message : scenario_.messages) {
      messages_[message.id] = message;
    }
    bb_.set_clock(clock_);
    cloud_.set_handler(FakeCloud::kOutboundPending,
                       [this](const fakes::RecordedRequest&) { return answer_poll(); });
    cloud_.set_handler(FakeCloud::kOutboundAck, [this](const fakes::RecordedRequest& request) {
      return answer_ack(request);
    });
    cloud_.set_handler(FakeCloud::kInboundMessage, [this](const fakes::RecordedRequest& request) {
      return answer_inbound(request);
    });
    bb_.plan_sends([this](const fakes::ReceivedSend& send) { return plan_send(send); });
    bb_.on_history_request([this](const std::string& chat, const fakes::RecordedRequest& request) {
      on_history_request(chat, request);
    });
    wedged_.set_default_handler(
        [this](const fakes::RecordedRequest& request) { return answer_wedged(request); });
  }

  ~Harness() {
    bb_.plan_sends(nullptr);
    bb_.on_history_request(nullptr);
    end_mid_send_record_fault();
    // Every `curl` run of the last scenario has long let go of its relay's executor by now.
    auto& retired = retired_runtimes();
    retired.clear();
    for (auto& runtime : stopped_) {
      retired.push_back(std::move(runtime));
    }
    std::error_code ignored;
    std::filesystem::remove_all(data_home_, ignored);
  }

  Verdict run() {
    start_relay();
    for (const Step& step : scenario_.steps) {
      if (!halt()) {
        return stuck(fmt::format("the loop never came back to wait before {}", name(step)));
      }
      at_gate();
      if (!apply(step)) {
        return verdict_;
      }
    }
    if (!settle()) {
      return verdict_;
    }
    check();
    std::lock_guard lock(mutex_);
    verdict_.untried_disk_faults = record_faults_not_tried_;
    return verdict_;
  }

 private:
  // ---- the relays ----

  app::AppSettings settings(const std::shared_ptr<Gate>& gate) {
    app::AppSettings settings;
    settings.webhook_port = 0;
    settings.webhook_server.refusal_linger = milliseconds(50);
    // Only the inbound processor and the outbound loop are under test; the other loops wait
    // out the scenario.
    const milliseconds never = std::chrono::hours(24 * 365);
    settings.loops.ping.first_delay = never;
    settings.loops.health.first_delay = never;
    // The reaper sweeps all the time, on the injected clock: a send outlives its pending entry's
    // five minutes only where the scenario moves the clock that far.
    settings.loops.reaper.wait = [sweeps = sweeps_](milliseconds) { return sweep_wait(sweeps); };
    settings.loops.imessage_checks.first_delay = never;
    settings.loops.catchup.first_delay = never;
    ClockNote note = [this](std::string line) { trace(std::move(line)); };
    auto instant = [clock = clock_, note](std::string who) {
      return [clock, note, who](milliseconds duration) -> asio::awaitable<void> {
        move_clock(*clock, duration, note, who);
        co_return;
      };
    };
    settings.loops.inbound.ack.wait = instant("an inbound-side ack retry");
    // A failed forward is tried again almost at once in real time; the cloud moves the clock on by
    // the wait the product would have waited first (`answer_inbound`), so that the retries give up
    // after their ten minutes as they do in the product.
    settings.loops.inbound.forward_retry.first_wait = milliseconds(1);
    settings.loops.inbound.forward_retry.longest_wait = milliseconds(1);
    auto& outbound = settings.loops.outbound;
    outbound.wait = [gate, clock = clock_, note](milliseconds duration) {
      return park(gate, clock, note, duration);
    };
    outbound.poll_timeout = std::chrono::seconds(10);
    outbound.sender.ack.wait = instant("an outbound ack retry");
    outbound.sender.sends.text_time_limit = kCurlLimit;
    outbound.sender.sends.attachment_time_limit = kCurlLimit;
    outbound.sender.sends.verify.first_wait = milliseconds(0);
    outbound.sender.sends.verify.second_wait = milliseconds(0);
    settings.sends = outbound.sender.sends;
    // Another program holding the record's write lock fails a write after this, not 2 s.
    settings.send_record.busy_timeout = milliseconds(5);
    return settings;
  }

  void start_relay() {
    auto relay = std::make_unique<Relay>();
    relay->run = ++runs_;
    relay->runtime = std::make_unique<RelayRuntime>(2);
    const auto executor = relay->runtime->executor();
    relay->app = app::AppHandle{
        .executor = executor,
        .state = relay::RelayState(clock_),
        .events = sink_,
        .tasks = std::make_shared<app::BackgroundTasks>(executor),
        .settings = std::make_shared<const app::AppSettings>(settings(relay->gate)),
    };
    auto& state = relay->app->state;
    state.set_base_url(cloud_.base_url());
    // What the ping and health loops would have found by now.
    state.update_org_info(kOrg);
    state.set_bb_config(bb_.config());
    state.set_bb_connected(true);
    state.lock()->webhook_registered = true;
    {
      std::lock_guard lock(mutex_);
      current_gate_ = relay->gate;
      current_state_ = state;
    }
    if (auto started = app::start_background_services(*relay->app); !started) {
      note(fmt::format("run {}: start-up failed: {}", relay->run, started.error().display()));
    }
    const auto port = state.lock()->webhook_port.value_or(0);
    auto token = keychain::get_webhook_token();
    relay->webhook_url = fmt::format("http://127.0.0.1:{}/bb/webhook?token={}", port,
                                     token ? *token : std::string());
    {
      std::lock_guard lock(mutex_);
      webhook_url_ = relay->webhook_url;
      current_run_ = relay->run;
    }
    trace(fmt::format("run {} starts", relay->run));
    relay_ = std::move(relay);
  }

  // Ends the relay as a killed process ends: its loops stop at their next wait, and its
  // in-memory state and webhook server go. `clean`: stopped between cycles with every event
  // handled, so its counters are final.
  void stop_relay(bool clean) {
    if (!relay_) {
      return;
    }
    if (clean) {
      relayed_by_run_[relay_->run] = relay_->app->state.lock()->relayed_today;
    }
    relay_->app->tasks->stop_and_wait();
    close_inbound_record();
    relay_->runtime->stop();
    stopped_.push_back(std::move(relay_->runtime));
    trace(fmt::format("run {} ends{}", relay_->run, clean ? "" : " mid-flight"));
    relay_.reset();
  }

  void restart(bool clean) {
    stop_relay(clean);
    start_relay();
  }

  // Waits until the loop waits in the gate, restarting the relay as often as a send or an
  // acknowledgement asks. False when the loop never gets there.
  bool halt() {
    for (;;) {
      auto gate = relay_->gate;
      std::unique_lock lock(gate->mutex);
      if (!gate->changed.wait_for(lock, kPatience,
                                  [&] { return gate->parked || gate->restart_requested; })) {
        return false;
      }
      if (!gate->restart_requested) {
        return true;
      }
      lock.unlock();
      restart(false);
    }
  }

  void resume() {
    auto gate = relay_->gate;
    std::lock_guard lock(gate->mutex);
    if (gate->resume) {
      gate->resume();
      gate->resume = nullptr;
    }
    gate->parked = false;
  }

  // What the other loops would do meanwhile: a later ping clears an authentication failure, and
  // BlueBubbles comes back after its outage.
  void at_gate() {
    auto& state = relay_->app->state;
    if (state.lock()->auth_error) {
      state.update_org_info(kOrg);
    }
    if (bb_down_) {
      state.set_bb_config(bb_.config());
      bb_down_ = false;
    }
    if (disk_full_for_ > 0 && --disk_full_for_ == 0) {
      free_disk();
    }
    count_down_mid_send_record_fault();
  }

  // The data folder's disk fills up; false where the suite has no disk of its own to fill.
  void fill_record_disk(int cycles) {
    if (!kSmallDisk) {
      trace("the record's disk cannot be filled here (no mount namespace); the step does nothing");
      std::lock_guard lock(mutex_);
      ++record_faults_not_tried_;
      return;
    }
    if (disk_full_for_ == 0) {
      fill_disk(data_home_ / "ballast");
    }
    disk_full_for_ = std::max(disk_full_for_, cycles);
  }

  void free_disk() {
    std::error_code ignored;
    std::filesystem::remove(data_home_ / "ballast", ignored);
    disk_full_for_ = 0;
    trace("the record's disk has room again");
  }

  // ---- the steps ----

  bool apply(const Step& step) {
    trace(fmt::format("step: {}", name(step)));
    switch (step.kind) {
      case StepKind::Cycle:
        break;
      case StepKind::Offer: {
        std::lock_guard lock(mutex_);
        for (const auto& id : step.ids) {
          queued_.push_back(id);
        }
        break;
      }
      case StepKind::PollFault: {
        json body = {{"error", "fault"}};
        if (step.status == 429) {
          body = {{"error", "rate limited"}, {"retry_after", step.retry_after}};
        }
        std::lock_guard lock(mutex_);
        poll_faults_.push_back(Reply::json(step.status, body.dump()));
        break;
      }
      case StepKind::AckOutage: {
        std::lock_guard lock(mutex_);
        ack_outage_ = step.count;
        ack_outage_status_ = step.status;
        break;
      }
      case StepKind::BlueBubblesDown: {
        auto config = bb_.config();
        config.port = refusing_.port();
        relay_->app->state.set_bb_config(config);
        bb_down_ = true;
        break;
      }
      case StepKind::Inbound:
        for (const auto& plan : step.inbound) {
          if (!post_inbound(plan)) {
            return false;
          }
        }
        break;
      case StepKind::PostHeld:
        post_held();
        if (!drain()) {
          return false;
        }
        break;
      case StepKind::Wedge: {
        relay_->app->state.set_bb_config(bluebubbles::BlueBubblesConfig{
            .host = "127.0.0.1", .password = bb_.config().password, .port = wedged_.port()});
        bb_down_ = true;
        break;
      }
      case StepKind::RecordFails:
        fill_record_disk(step.count);
        break;
      case StepKind::InboundRestart:
        // The new relay's first wait is the gate the next step starts from.
        return inbound_restart(step);
      case StepKind::InboundNotReady:
        if (!inbound_not_ready(step)) {
          return false;
        }
        if (step.count > 0) {
          return true;
        }
        break;
      case StepKind::Repost:
        if (!repost(step)) {
          return false;
        }
        break;
      case StepKind::Reoffer: {
        std::lock_guard lock(mutex_);
        for (const auto& id : step.ids) {
          if (std::find(queued_.begin(), queued_.end(), id) != queued_.end()) {
            reoffer_.push_back(id);
          }
        }
        break;
      }
      case StepKind::Restart:
        if (!drain()) {
          return false;
        }
        restart(true);
        // The new relay's first wait is the gate the next step starts from.
        return true;
      case StepKind::RestartOnAck: {
        std::lock_guard lock(mutex_);
        restart_on_ack_ = true;
        break;
      }
    }
    resume();
    return true;
  }

  // Cycles without new faults until the cloud holds a final status for every queued message
  // (or a bound is reached: the invariants then say what is missing).
  bool settle() {
    {
      std::lock_guard lock(mutex_);
      poll_faults_.clear();
      ack_outage_ = 0;
      restart_on_ack_ = false;
    }
    if (disk_full_for_ > 0) {
      free_disk();
    }
    end_mid_send_record_fault();
    for (int cycle = 0; cycle < 12; ++cycle) {
      if (!halt()) {
        stuck("the loop never came back to wait while settling");
        return false;
      }
      at_gate();
      if (cycle > 0 && all_settled()) {
        break;
      }
      resume();
    }
    if (!heal_inbound()) {
      return false;
    }
    if (!drain()) {
      return false;
    }
    stop_relay(true);
    return true;
  }

  bool all_settled() {
    std::lock_guard lock(mutex_);
    return std::all_of(queued_.begin(), queued_.end(),
                       [&](const std::string& id) { return settled_.contains(id); });
  }

  // A new incoming message as BlueBubbles posts it, from a phone of its own, noted for the checks;
  // returns its text, which names it.
  std::string new_inbound(const InboundPlan& plan) {
    const int number = ++inbound_count_;
    const std::string text = fmt::format("[in-{}] Is the flat still free?", number);
    const std::string phone = fmt::format("+1555000{:04}", 2000 + number);
    json data = fakes::FakeBlueBubbles::message(fmt::format("in-guid-{}", number), text, false);
    data["dateCreated"] =
        std::chrono::duration_cast<milliseconds>(clock_->system_now().time_since_epoch()).count();
    data["handle"] = {{"address", phone}, {"service", "iMessage"}};
    data["chats"] = json::array({{{"guid", fmt::format("iMessage;-;{}", phone)}}});
    std::lock_guard lock(mutex_);
    auto& record = inbound_[text];
    record.plan = plan;
    record.phone = phone;
    record.event = {{"type", "new-message"}, {"data", data}};
    inbound_order_.push_back(text);
    return text;
  }

  // An incoming message, waited for until the cloud accepted it or its failure was logged.
  bool post_inbound(const InboundPlan& plan) {
    const std::string text = new_inbound(plan);
    bool arrived = post_inbound_copy(text);
    // A slow forward's second copy is posted while the first forward is under way.
    if (plan.twice && plan.fault != InboundFault::Slow) {
      arrived = post_inbound_copy(text) || arrived;
    }
    if (!arrived) {
      note(fmt::format("the webhook server did not take inbound {}", text));
      return true;
    }
    if (!cloud_.server().wait_until([&] { return inbound_settled(text); }, kPatience)) {
      verdict_.problems.push_back(
          fmt::format("inbound \"{}\" was neither reported relayed nor logged as failed", text));
      return false;
    }
    // BlueBubbles' second copy follows the first within moments, and the relay sees both before
    // its clock moves on: without this, the loop's next wait could move the clock past the
    // five-second repeat window while the first copy's forward is still under way.
    return !plan.twice || drain();
  }

  bool post_inbound_copy(const std::string& text) {
    json event;
    std::string url;
    {
      std::lock_guard lock(mutex_);
      auto& record = inbound_[text];
      event = record.event;
      url = webhook_url_;
    }
    const bool arrived = bb_.post(url, event);
    std::lock_guard lock(mutex_);
    auto& record = inbound_[text];
    ++record.posts;
    record.arrived = record.arrived || arrived;
    return arrived;
  }

  // The relay has heard the cloud take it (not only the cloud taken it: a clean restart right
  // after would cut the forward's reply off), or given up on it with an ERROR line naming its
  // phone.
  bool inbound_settled(const std::string& text) {
    std::string phone;
    {
      std::lock_guard lock(mutex_);
      const auto& record = inbound_[text];
      if (record.failure_logged) {
        return true;
      }
      phone = record.phone;
    }
    for (const auto& event : sink_->events()) {
      if (event.name != "relay:inbound_relayed" && event.name != "relay:inbound_unmatched") {
        continue;
      }
      const json payload = json::parse(event.payload, nullptr, false);
      if (payload.is_object() && payload.value("phone", "") == phone) {
        return true;
      }
    }
    const bool logged = failure_logged(phone);
    std::lock_guard lock(mutex_);
    inbound_[text].failure_logged = logged;
    return logged;
  }

  static bool failure_logged(const std::string& phone) {
    const auto needle = fmt::format("Failed for {}", phone);
    const auto entries = log_capture::get_logs(2000);
    return std::any_of(entries.begin(), entries.end(), [&](const log_capture::LogEntry& entry) {
      return entry.level == "ERROR" && entry.message.find(needle) != std::string::npos;
    });
  }

  // Every event posted so far has been handled once a message posted after them is forwarded:
  // the processor takes the queue in order.
  bool drain() { return post_inbound(InboundPlan{}); }

  // ---- incoming messages the relay holds across restarts and outages ----

  // What a quit writes, and what a killed process has on its disk: the inbound record takes a
  // few milliseconds to write what arrived, and every kill here comes later than that.
  // A record that cannot be written when the relay ends (a full disk) loses what it held in
  // memory, with its ERROR line: those messages are excused.
  void close_inbound_record() {
    auto& record = relay_->app->inbound->record;
    if (!record) {
      return;
    }
    record->close();
    if (!record->write_failure() || record->unwritten() == 0) {
      return;
    }
    std::lock_guard lock(mutex_);
    for (const auto& text : inbound_order_) {
      auto& held = inbound_[text];
      if (!inbound_final_locked(held) && !held.lost_to_full_disk) {
        held.lost_to_full_disk = true;
        trace_locked(
            fmt::format("{} may be lost: the inbound record could not be written when run "
                        "{} ended",
                        text, relay_->run));
      } else if (held.accepted > 0 && !held.guid_forgotten) {
        held.guid_forgotten = true;
        trace_locked(
            fmt::format("{}'s GUID may be forgotten: the inbound record could not be "
                        "written when run {} ended",
                        text, relay_->run));
      }
    }
  }

  // An incoming message posted as `post_inbound` posts it, without waiting for its end.
  std::optional<std::string> post_inbound_unsettled(const InboundPlan& plan) {
    const std::string text = new_inbound(plan);
    bool arrived = post_inbound_copy(text);
    if (plan.twice) {
      arrived = post_inbound_copy(text) || arrived;
    }
    if (!arrived) {
      note(fmt::format("the webhook server did not take inbound {}", text));
      return std::nullopt;
    }
    return text;
  }

  int attempts_of(const std::string& text) {
    std::lock_guard lock(mutex_);
    return inbound_[text].attempts;
  }

  // Posts the messages and restarts while the cloud still fails them: each is queued, in its
  // first forward or between its retries when the relay ends.
  bool inbound_restart(const Step& step) {
    for (const auto& plan : step.inbound) {
      post_inbound_unsettled(plan);
    }
    const bool clean = step.count == 0;
    if (clean && !drain()) {
      return false;
    }
    restart(clean);
    return true;
  }

  // The messages arrive while the relay is not ready: none is forwarded until it is, then each
  // is, by this relay or the next.
  bool inbound_not_ready(const Step& step) {
    auto state = relay_->app->state;
    if (step.status == 401) {
      state.lock()->auth_error = true;
    } else {
      state.lock()->org_info.reset();
    }
    std::vector<std::string> texts;
    for (const auto& plan : step.inbound) {
      if (auto text = post_inbound_unsettled(plan)) {
        texts.push_back(*text);
      }
    }
    // The processor has taken every post once a later event is handled; a delivery update for no
    // sent message is handled without a trace.
    for (const auto& text : texts) {
      if (attempts_of(text) > 0) {
        std::lock_guard lock(mutex_);
        problems_locked(
            fmt::format("inbound \"{}\" was forwarded while the relay was not ready", text));
      }
    }
    if (step.count > 0) {
      restart(step.count == 1);
    } else {
      state.lock()->auth_error = false;
      state.update_org_info(kOrg);
    }
    const auto lost = [&](const std::string& text) {
      std::lock_guard lock(mutex_);
      return inbound_[text].lost_to_full_disk;
    };
    for (const auto& text : texts) {
      if (!cloud_.server().wait_until([&] { return lost(text) || inbound_settled(text); },
                                      kPatience)) {
        verdict_.problems.push_back(fmt::format(
            "inbound \"{}\" that waited for a ready relay was neither relayed nor failed", text));
        return false;
      }
    }
    return true;
  }

  // BlueBubbles posts the first message the cloud took again, minutes later, as it does after its
  // own restart: the cloud must not get it twice.
  bool repost(const Step& step) {
    std::string text;
    {
      std::lock_guard lock(mutex_);
      for (const auto& candidate : inbound_order_) {
        if (inbound_[candidate].accepted > 0) {
          text = candidate;
          break;
        }
      }
    }
    if (text.empty()) {
      return true;
    }
    clock_->advance(std::chrono::minutes(step.count));
    trace(fmt::format("{} minute(s) pass; BlueBubbles posts {} again", step.count, text));
    post_inbound_copy(text);
    return drain();
  }

  // Whether the cloud's answer to the message is final: taken, or refused and given up on.
  bool inbound_final_locked(const InboundRecord& record) {
    return !record.arrived || record.accepted > 0 ||
           (record.plan.fault == InboundFault::Refused && record.failure_logged);
  }

  // The cloud takes every forward from now on; what the relay still holds (retries that gave up
  // keep their message for the next run) is forwarded by a relay started over the same folder.
  bool heal_inbound() {
    std::vector<std::string> open;
    {
      std::lock_guard lock(mutex_);
      for (const auto& text : inbound_order_) {
        if (!inbound_final_locked(inbound_[text]) && !inbound_[text].lost_to_full_disk) {
          open.push_back(text);
        }
      }
    }
    // Healed only once the relay is gone: a forward of the old one the cloud took and the relay
    // never heard of would be sent again by the next.
    stop_relay(true);
    {
      std::lock_guard lock(mutex_);
      inbound_healed_ = true;
    }
    start_relay();
    if (open.empty()) {
      return halt();
    }
    // The stop above may itself have met a full disk (a fault of the steps before, still on):
    // what the record held in memory only is then excused, as at any other end of a run.
    for (const auto& text : open) {
      const bool done = cloud_.server().wait_until(
          [&] {
            std::lock_guard lock(mutex_);
            return inbound_[text].accepted > 0 || inbound_[text].lost_to_full_disk;
          },
          kPatience);
      if (!done) {
        std::lock_guard lock(mutex_);
        problems_locked(fmt::format(
            "inbound \"{}\" is lost: never accepted, not even by a relay started after the cloud "
            "came back",
            text));
      }
    }
    // The relay hears the cloud take them before it is stopped.
    for (const auto& text : open) {
      cloud_.server().wait_until([&] { return inbound_settled(text); }, kPatience);
    }
    return halt();
  }

  // Every incoming message whose webhook was answered is accepted by the cloud exactly once,
  // across restarts and outages, unless the cloud refused it with a 4xx (its failure logged).
  void check_inbound_locked() {
    for (const auto& text : inbound_order_) {
      const auto& record = inbound_[text];
      if (!record.arrived) {
        continue;
      }
      const auto& plan = record.plan;
      if (record.accepted > (record.guid_forgotten ? 2 : 1)) {
        problems_locked(fmt::format("inbound \"{}\" was accepted by the cloud {} times", text,
                                    record.accepted));
      }
      if (record.accepted == 0 && !record.lost_to_full_disk &&
          !(plan.fault == InboundFault::Refused && record.failure_logged)) {
        problems_locked(fmt::format("inbound \"{}\" is lost: never accepted{}", text,
                                    record.failure_logged ? "" : " and no failure logged"));
      }
      if (plan.fault == InboundFault::Refused && record.attempts > record.posts) {
        problems_locked(
            fmt::format("inbound \"{}\" was forwarded {} times for {} post(s) after "
                        "the cloud refused it with {}",
                        text, record.attempts, record.posts, plan.status));
      }
    }
  }

  // The events BlueBubbles held back, oldest first.
  void post_held() {
    std::vector<json> events;
    {
      std::lock_guard lock(mutex_);
      events.swap(held_back_);
    }
    for (json& event : bb_.take_held_events()) {
      events.push_back(std::move(event));
    }
    for (const json& event : events) {
      bb_.post(relay_url(), event);
    }
  }

  std::string relay_url() {
    std::lock_guard lock(mutex_);
    return webhook_url_;
  }

  // ---- the fakes' answers ----

  Reply answer_poll() {
    std::lock_guard lock(mutex_);
    if (!poll_faults_.empty()) {
      Reply reply = std::move(poll_faults_.front());
      poll_faults_.pop_front();
      return reply;
    }
    std::vector<std::string> batch;
    for (const auto& id : queued_) {
      if (!settled_.contains(id)) {
        batch.push_back(id);
      }
    }
    for (const auto& id : reoffer_) {
      if (std::find(batch.begin(), batch.end(), id) == batch.end()) {
        batch.push_back(id);
      }
    }
    reoffer_.clear();
    json messages = json::array();
    for (const auto& id : batch) {
      const auto& message = messages_.at(id);
      messages.push_back({{"message_id", message.id},
                          {"phone", message.phone},
                          {"body", message.body},
                          {"type", message.type}});
    }
    return Reply::json(200, json{{"messages", messages}, {"watch_phones", json::array()}}.dump());
  }

  Reply answer_ack(const fakes::RecordedRequest& request) {
    const json body = json::parse(request.body, nullptr, false);
    AckRecord record;
    if (body.is_object()) {
      record.id = body.value("message_id", "");
      record.status = body.value("status", "");
      if (body.contains("bb_message_guid") && body["bb_message_guid"].is_string()) {
        record.guid = body["bb_message_guid"].get<std::string>();
      }
    }
    std::shared_ptr<Gate> restart_gate;
    Reply reply;
    {
      std::lock_guard lock(mutex_);
      record.run = current_run_;
      if (restart_on_ack_) {
        // The cloud takes it, but the relay dies before it hears so.
        restart_on_ack_ = false;
        restart_gate = current_gate_;
        record.accepted = true;
        reply = Reply::json(200, R"({"ok":true,"already_acked":false})");
        reply.delay = milliseconds(300);
      } else if (ack_outage_ > 0) {
        --ack_outage_;
        reply = ack_outage_status_ == 429
                    ? Reply::json(429, R"({"error":"slow down","retry_after":0})")
                    : Reply::json(ack_outage_status_, R"({"error":"fault"})");
      } else {
        record.accepted = true;
        const bool already = std::any_of(acks_.begin(), acks_.end(), [&](const AckRecord& a) {
          return a.accepted && a.id == record.id;
        });
        reply = Reply::json(200, json{{"ok", true}, {"already_acked", already}}.dump());
      }
      if (record.accepted && is_final(record.status)) {
        settled_.insert(record.id);
      }
      acks_.push_back(record);
      if (record.accepted) {
        start_record_fault_on_ack_locked(record.id);
      }
    }
    trace(fmt::format("ack {} {} guid={} run {}{}", record.id, record.status,
                      record.guid.value_or("-"), record.run, record.accepted ? "" : " (refused)"));
    if (restart_gate) {
      {
        std::lock_guard lock(restart_gate->mutex);
        restart_gate->restart_requested = true;
      }
      restart_gate->changed.notify_all();
    }
    return reply;
  }

  Reply answer_inbound(const fakes::RecordedRequest& request) {
    const json body = json::parse(request.body, nullptr, false);
    const std::string text = body.is_object() ? body.value("body", "") : "";
    const Reply accepted = Reply::json(200, R"({"status":"ok","matched":true})");
    InboundPlan plan;
    int attempt = 0;
    {
      std::lock_guard lock(mutex_);
      auto& record = inbound_[text];
      attempt = ++record.attempts;
      plan = record.plan;
      if (inbound_healed_) {
        // A forward of a relay stopped just before the cloud came back can still land now (its
        // request was on its way, or the HTTP client sent it again on a fresh connection after a
        // dropped one): the cloud knows the GUID, as the real one does, and takes it only once.
        if (record.accepted > 0) {
          return Reply::json(200, R"({"status":"duplicate"})");
        }
        ++record.accepted;
        return accepted;
      }
      const bool fails = attempt <= plan.failures;
      if (plan.fault == InboundFault::Slow || plan.fault == InboundFault::None || !fails) {
        ++record.accepted;
      }
    }
    const bool fails = attempt <= plan.failures;
    switch (plan.fault) {
      case InboundFault::None:
        break;
      case InboundFault::Network:
        if (fails) {
          before_retry(attempt);
          trace(fmt::format("the cloud drops the forward #{} of {}", attempt, text));
          Reply dropped;
          dropped.hang_up = true;
          return dropped;
        }
        break;
      case InboundFault::ServerError:
      case InboundFault::Refused:
        if (fails) {
          if (plan.fault == InboundFault::ServerError) {
            before_retry(attempt);
          }
          trace(fmt::format("the cloud answers the forward #{} of {} with {}", attempt, text,
                            plan.status));
          return Reply::json(plan.status, R"({"error":"fault"})");
        }
        break;
      case InboundFault::Slow:
        if (attempt == 1) {
          // BlueBubbles posts its second copy within moments, while this forward is still on
          // its way; the cloud then takes over five seconds to answer.
          post_inbound_copy(text);
          clock_->advance(kSlowForward);
          trace(fmt::format("the cloud takes {} ms over the forward of {}", kSlowForward.count(),
                            text));
        }
        break;
    }
    return accepted;
  }

  // The product's wait before its next try of a forward that failed `attempt` times, passed on
  // the injected clock.
  void before_retry(int attempt) {
    const relay::ForwardRetrySettings product;
    auto wait = product.first_wait;
    for (int n = 1; n < attempt && wait < product.longest_wait; ++n) {
      wait *= 2;
    }
    wait = std::min(wait, product.longest_wait);
    clock_->advance(wait);
    trace(fmt::format("an inbound forward retry waits {} ms", wait.count()));
  }

  // Whose send a request is: the relay registered it as pending before the request left.
  std::string owner_locked(const std::string& temp_guid) {
    if (!current_state_) {
      return {};
    }
    auto inner = current_state_->lock();
    for (const auto& pending : inner->pending_outbound) {
      if (pending.temp_guid == temp_guid) {
        return pending.message_id;
      }
    }
    return {};
  }

  // The look-ups that settle a send read 25 messages of a chat; a chat choice reads one. The
  // events held for such a look-up are posted while it is under way.
  void on_history_request(const std::string& chat, const fakes::RecordedRequest& request) {
    if (request.query_value("limit") == "1") {
      type_during_chat_lookup(chat);
    }
    if (request.query_value("limit") != "25") {
      return;
    }
    std::vector<json> now;
    std::string url;
    {
      std::lock_guard lock(mutex_);
      if (post_at_lookup_.empty()) {
        return;
      }
      for (json& event : bb_.take_held_events()) {
        const auto found = post_at_lookup_.find(
            {event["data"].value("guid", ""), event["data"].contains("tempGuid")});
        if (found != post_at_lookup_.end()) {
          post_at_lookup_.erase(found);
          now.push_back(std::move(event));
        } else {
          held_back_.push_back(std::move(event));
        }
      }
      url = webhook_url_;
      if (!now.empty()) {
        trace_locked(fmt::format("BlueBubbles posts {} event(s) while the relay reads {}",
                                 now.size(), chat));
      }
    }
    for (const json& event : now) {
      bb_.post(url, event);
    }
  }

  // A BlueBubbles that takes every request and never answers: each costs the client its whole
  // limit on the injected clock, and the reaper gets a sweep in before the client gives up.
  Reply answer_wedged(const fakes::RecordedRequest& request) {
    milliseconds cost = kWedgedRequest;
    Reply reply;
    reply.hang_up = true;
    {
      std::lock_guard lock(mutex_);
      if (request.path == "/api/v1/message/text") {
        const json body = json::parse(request.body, nullptr, false);
        WedgedSend send;
        if (body.is_object()) {
          send.chat_guid = body.value("chatGuid", "");
          send.message = body.value("message", "");
          send.temp_guid = body.value("tempGuid", "");
        }
        send.owner = owner_locked(send.temp_guid);
        wedged_sends_.push_back(send);
        verify_looks_ = 0;
        // `curl` gives up on it at its own limit.
        reply = Reply::silent();
        trace_locked(fmt::format("wedged BlueBubbles holds the send of \"{}\" to {} (run {})",
                                 send.message, send.chat_guid, current_run_));
      } else if (request.query_value("limit") == "25" && verify_looks_ < 2) {
        cost += kVerifyWaits[verify_looks_++];
      }
    }
    clock_->advance(cost);
    trace(fmt::format("a request to the wedged BlueBubbles costs {} ms", cost.count()));
    sweeps_->wait_for_one();
    return reply;
  }

  fakes::SendScript plan_send(const fakes::ReceivedSend& send) {
    std::lock_guard lock(mutex_);
    const std::size_t attempt = attempts_[send.message]++;
    arrival_runs_.push_back(current_run_);
    owners_[send.temp_guid] = owner_locked(send.temp_guid);
    SendPlan plan;
    if (const auto plans = scenario_.sends.find(send.message);
        plans != scenario_.sends.end() && attempt < plans->second.size()) {
      plan = plans->second[attempt];
    }
    fakes::SendScript script;
    script.webhook_url = webhook_url_;
    // A relay already being killed goes on until the harness gets to it, but its webhook server
    // no longer answers (the port stays open, so a post would hang until the fake's time-out):
    // BlueBubbles' posts to it go nowhere, as they would to a dead process.
    bool dying = false;
    if (current_gate_) {
      std::lock_guard gate_lock(current_gate_->mutex);
      dying = current_gate_->restart_requested;
    }
    if (dying) {
      script.webhook_url.reset();
      plan.post_held_on_arrival = false;
      trace_locked("the relay is being killed: the events of this send are not posted to it");
    }
    script.delivered = plan.delivered;
    script.keep_in_history = plan.in_history;
    script.history_carries_temp_guid = scenario_.history_with_temp_guid;
    switch (plan.answer) {
      case SendPlan::Answer::Ok:
        break;
      case SendPlan::Answer::Slow:
        script.delay = kSlowReply;
        break;
      case SendPlan::Answer::Error500:
        script.reply = Reply::json(
            500,
            R"({"status":500,"message":"Failed to send message!","error":{"type":"Server Error","message":"iMessage send failed"}})");
        break;
      case SendPlan::Answer::TimeOut:
        script.delay = kCurlLimit + milliseconds(100);
        break;
    }
    std::vector<bool> at_lookup;
    auto add = [&](EventWhen when, bool temp_guid) {
      if (when == EventWhen::Never) {
        return;
      }
      if (when == EventWhen::DuringLookup) {
        at_lookup.push_back(temp_guid);
      }
      script.events.push_back({when == EventWhen::BeforeReply ? fakes::WebhookTiming::BeforeReply
                                                              : fakes::WebhookTiming::Held,
                               temp_guid});
    };
    add(plan.with_temp_guid, true);
    if (plan.twice) {
      add(plan.with_temp_guid, true);
    }
    add(plan.without_temp_guid, false);
    if (script.events.empty()) {
      // No event at all: say so to the fake, whose default is none only without a URL.
      script.webhook_url.reset();
    }
    // Runs once the fake has made the copy and posted what goes before the reply.
    script.on_arrival = [this, temp_guid = send.temp_guid, message = send.message,
                         chat = send.chat_guid, plan, at_lookup, gate = current_gate_] {
      start_record_fault_on_arrival(plan, temp_guid);
      if (plan.late_copy_of_earlier) {
        carry_out_earlier_send_late(plan, temp_guid, message, chat);
      }
      if (!at_lookup.empty()) {
        std::lock_guard lock(mutex_);
        for (const auto& sent : bb_.sends()) {
          if (sent.temp_guid == temp_guid) {
            for (const bool with_temp_guid : at_lookup) {
              post_at_lookup_.insert({sent.guid, with_temp_guid});
            }
          }
        }
      }
      if (plan.post_held_on_arrival) {
        post_held();
      }
      if (plan.restart_on_arrival) {
        {
          std::lock_guard lock(gate->mutex);
          gate->restart_requested = true;
        }
        gate->changed.notify_all();
      }
    };
    trace_locked(fmt::format("BlueBubbles takes send #{} of \"{}\" to {} (run {})", attempt + 1,
                             send.message, send.chat_guid, current_run_));
    return script;
  }

  // ---- the record failing mid-send, and copies no send of the message made ----

  // Disk full or database locked from the server's thread, in the middle of a cycle; counted
  // down between cycles like the full-disk step.
  void start_mid_send_record_fault_locked(RecordFaultKind kind, int cycles,
                                          const std::string& whose) {
    if (mid_fault_cycles_ > 0) {
      mid_fault_cycles_ = std::max(mid_fault_cycles_, cycles);
      return;
    }
    if (kind == RecordFaultKind::DiskFull) {
      if (!kSmallDisk) {
        ++record_faults_not_tried_;
        trace_locked("the record's disk cannot be filled here (no mount namespace)");
        return;
      }
      fill_disk(data_home_ / "ballast-mid-send");
      trace_locked(fmt::format("the record's disk fills during {}'s send", whose));
    } else {
      mid_lock_ = std::make_unique<testing::LockedDatabase>(*relay::send_record_path());
      trace_locked(fmt::format("another program locks the record during {}'s send", whose));
    }
    mid_fault_cycles_ = cycles;
  }

  void start_record_fault_on_arrival(const SendPlan& plan, const std::string& temp_guid) {
    if (plan.record_fault == RecordFault::None) {
      return;
    }
    std::lock_guard lock(mutex_);
    const auto& whose = owners_[temp_guid];
    switch (plan.record_fault) {
      case RecordFault::DiskFullOnArrival:
        start_mid_send_record_fault_locked(RecordFaultKind::DiskFull, plan.record_fault_cycles,
                                           whose);
        break;
      case RecordFault::LockedOnArrival:
        start_mid_send_record_fault_locked(RecordFaultKind::Locked, plan.record_fault_cycles,
                                           whose);
        break;
      case RecordFault::DiskFullOnAck:
      case RecordFault::LockedOnAck:
        if (!whose.empty()) {
          fault_on_ack_[whose] = plan;
        }
        break;
      case RecordFault::None:
        break;
    }
  }

  void start_record_fault_on_ack_locked(const std::string& id) {
    const auto found = fault_on_ack_.find(id);
    if (found == fault_on_ack_.end()) {
      return;
    }
    const auto plan = found->second;
    fault_on_ack_.erase(found);
    start_mid_send_record_fault_locked(plan.record_fault == RecordFault::DiskFullOnAck
                                           ? RecordFaultKind::DiskFull
                                           : RecordFaultKind::Locked,
                                       plan.record_fault_cycles, id);
  }

  void count_down_mid_send_record_fault() {
    bool ends = false;
    {
      std::lock_guard lock(mutex_);
      ends = mid_fault_cycles_ > 0 && --mid_fault_cycles_ == 0;
    }
    if (ends) {
      end_mid_send_record_fault();
    }
  }

  void end_mid_send_record_fault() {
    std::lock_guard lock(mutex_);
    mid_fault_cycles_ = 0;
    std::error_code ignored;
    if (std::filesystem::remove(data_home_ / "ballast-mid-send", ignored)) {
      trace_locked("the record's disk has room again");
    }
    if (mid_lock_) {
      mid_lock_.reset();
      trace_locked("the other program lets go of the record");
    }
  }

  // BlueBubbles' copy of a message from this Mac that no request of the relay made.
  json own_copy_locked(const std::string& guid, const std::string& text,
                       const std::string& chat) const {
    json copy = fakes::FakeBlueBubbles::message(guid, text, true);
    copy["dateCreated"] =
        std::chrono::floor<milliseconds>(clock_->system_now().time_since_epoch()).count();
    copy["chats"] = json::array({{{"guid", chat}}});
    copy["handle"] = {{"address", address_of_chat(chat)}, {"service", "iMessage"}};
    return copy;
  }

  // The user types a queued message's text on the Mac while the relay looks up its chat.
  void type_during_chat_lookup(const std::string& chat) {
    json event;
    std::string url;
    {
      std::lock_guard lock(mutex_);
      const auto& typed = scenario_.typed_during_chat_lookup;
      const auto due = std::find_if(typed.begin(), typed.end(), [&](const std::string& id) {
        return !typed_.contains(id) &&
               std::find(queued_.begin(), queued_.end(), id) != queued_.end() &&
               messages_.at(id).phone == address_of_chat(chat);
      });
      if (due == typed.end() || webhook_url_.empty()) {
        return;
      }
      typed_.insert(*due);
      const auto guid = fmt::format("typed-{}", *due);
      auto copy = own_copy_locked(guid, messages_.at(*due).body, chat);
      // Time goes on: the send that follows begins after the copy was made.
      clock_->advance(milliseconds(1));
      bb_.add_message(chat, copy);
      event = {{"type", "new-message"}, {"data", std::move(copy)}};
      url = webhook_url_;
      trace_locked(fmt::format(
          "the text of {} is typed on the Mac ({}) while the relay looks up {}", *due, guid, chat));
    }
    bb_.post(url, event);
  }

  // A request of an earlier message of the same text that BlueBubbles took and never delivered
  // is carried out now, while the later one is held.
  void carry_out_earlier_send_late(const SendPlan& plan, const std::string& temp_guid,
                                   const std::string& text, const std::string& chat) {
    json event;
    std::string url;
    {
      std::lock_guard lock(mutex_);
      const auto& whose = owners_[temp_guid];
      std::optional<std::pair<std::string, std::string>> earlier;  // its temporary GUID, owner
      for (const auto& sent : bb_.sends()) {
        const auto& owner = owners_[sent.temp_guid];
        if (!sent.delivered && sent.message == text && sent.chat_guid == chat && !owner.empty() &&
            owner != whose) {
          earlier = {sent.temp_guid, owner};
          break;
        }
      }
      for (const auto& sent : wedged_sends_) {
        if (!earlier && sent.message == text && !sent.owner.empty() && sent.owner != whose) {
          earlier = {sent.temp_guid, sent.owner};
        }
      }
      if (!earlier || webhook_url_.empty()) {
        return;
      }
      const auto guid = fmt::format("late-{}", earlier->second);
      auto copy = own_copy_locked(guid, text, chat);
      bb_.add_message(chat, copy);
      if (plan.late_copy_carries_temp_guid) {
        copy["tempGuid"] = earlier->first;
      }
      event = {{"type", "new-message"}, {"data", std::move(copy)}};
      url = webhook_url_;
      trace_locked(fmt::format("BlueBubbles carries out {}'s request late ({}) during {}'s send",
                               earlier->second, guid, whose));
    }
    bb_.post(url, event);
  }

  // ---- the promises ----

  void check() {
    const auto sends = bb_.sends();
    std::lock_guard lock(mutex_);

    // Each message reaches BlueBubbles at most once: a text may arrive as often as distinct
    // messages carry it to that phone, never more.
    std::map<std::pair<std::string, std::string>, int> carried;
    for (const auto& id : queued_) {
      const auto& message = messages_.at(id);
      carried[{message.phone, message.body}] += 1;
    }
    std::map<std::pair<std::string, std::string>, int> arrived;
    for (const auto& send : sends) {
      arrived[{address_of_chat(send.chat_guid), send.message}] += 1;
    }
    // A wedged BlueBubbles sent nothing, but the request reached it all the same.
    for (const auto& send : wedged_sends_) {
      arrived[{address_of_chat(send.chat_guid), send.message}] += 1;
    }
    for (const auto& [key, count] : arrived) {
      if (count > carried[key]) {
        problems_locked(fmt::format("\"{}\" reached BlueBubbles {} times for {} message(s) to {}",
                                    key.second, count, carried[key], key.first));
      }
    }
    // And each send whose message is known belongs to a message sent once.
    std::map<std::string, int> sends_of;
    for (const auto& send : sends) {
      sends_of[owners_[send.temp_guid]] += 1;
    }
    for (const auto& send : wedged_sends_) {
      sends_of[send.owner] += 1;
    }
    sends_of.erase("");
    for (const auto& [id, count] : sends_of) {
      if (count > 1) {
        problems_locked(fmt::format("{} reached BlueBubbles {} times", id, count));
      }
    }

    // Every queued message ends with exactly one final status, and "sent" only with a copy
    // BlueBubbles really has, claimed by no other message.
    std::map<std::string, const fakes::ReceivedSend*> by_guid;
    std::map<std::string, int> run_of_guid;
    for (std::size_t i = 0; i < sends.size(); ++i) {
      by_guid[sends[i].guid] = &sends[i];
      run_of_guid[sends[i].guid] = i < arrival_runs_.size() ? arrival_runs_[i] : 0;
    }
    std::map<std::string, std::set<std::string>> claims;
    std::map<std::pair<std::string, std::string>, int> unnamed_sent;
    for (const auto& id : queued_) {
      const auto& message = messages_.at(id);
      // In the order the cloud took them.
      std::vector<std::string> finals;
      bool backed = false;
      for (const auto& ack : acks_) {
        if (ack.id != id) {
          continue;
        }
        if (ack.accepted && is_final(ack.status)) {
          finals.push_back(ack.status);
        }
        if (ack.status != "sent" || !ack.guid) {
          continue;
        }
        claims[*ack.guid].insert(id);
        const auto copy = by_guid.find(*ack.guid);
        if (copy == by_guid.end() || !copy->second->delivered ||
            copy->second->message != message.body ||
            address_of_chat(copy->second->chat_guid) != message.phone) {
          problems_locked(fmt::format(
              "{} acknowledged sent with {}, which is not its delivered copy", id, *ack.guid));
        } else if (const auto& owner = owners_[copy->second->temp_guid];
                   !owner.empty() && owner != id) {
          problems_locked(fmt::format("{} acknowledged sent with {}, the copy of {}'s send", id,
                                      *ack.guid, owner));
        } else {
          backed = true;
        }
      }
      // One outcome, told once or again: a late copy of a send acknowledged "uncertain" does not
      // change it, and nothing follows "sent".
      const std::set<std::string> outcomes(finals.begin(), finals.end());
      if (outcomes.size() != 1) {
        problems_locked(fmt::format(
            "{} is settled in the cloud as: {}", id,
            finals.empty() ? "nothing" : fmt::format("{}", fmt::join(finals, " then "))));
      } else if (finals.back() == "sent" && !backed) {
        // Acknowledged sent without a GUID (a repeat whose first acknowledgement was lost): then
        // one of its own sends must have been delivered. Where a send's owner is not known,
        // BlueBubbles must at least hold a delivered copy of its text that no other message names.
        bool own_copy = false;
        bool owners_known = true;
        for (const auto& send : sends) {
          if (send.message != message.body || address_of_chat(send.chat_guid) != message.phone) {
            continue;
          }
          const auto& owner = owners_[send.temp_guid];
          owners_known = owners_known && !owner.empty();
          own_copy = own_copy || (owner == id && send.delivered);
        }
        if (own_copy) {
          continue;
        }
        if (owners_known) {
          problems_locked(
              fmt::format("{} acknowledged sent, but none of its own sends was delivered", id));
        } else {
          unnamed_sent[{message.phone, message.body}] += 1;
        }
      }
    }
    for (const auto& [key, count] : unnamed_sent) {
      int spare = 0;
      for (const auto& send : sends) {
        if (send.delivered && address_of_chat(send.chat_guid) == key.first &&
            send.message == key.second && !claims.contains(send.guid)) {
          ++spare;
        }
      }
      if (spare < count) {
        problems_locked(
            fmt::format("{} message(s) \"{}\" to {} are sent in the cloud without a "
                        "copy in BlueBubbles",
                        count - spare, key.second, key.first));
      }
    }
    for (const auto& [guid, ids] : claims) {
      if (ids.size() > 1) {
        problems_locked(
            fmt::format("one copy {} was acknowledged sent for {}", guid, fmt::join(ids, ", ")));
      }
    }

    // "Relayed Today" of each relay that stopped between cycles: the distinct messages it sent
    // itself and acknowledged sent.
    for (const auto& [run, relayed] : relayed_by_run_) {
      std::set<std::string> sent;
      for (const auto& ack : acks_) {
        if (ack.run == run && ack.status == "sent" && ack.guid && run_of_guid.contains(*ack.guid) &&
            run_of_guid[*ack.guid] == run) {
          sent.insert(ack.id);
        }
      }
      if (relayed != sent.size()) {
        problems_locked(fmt::format("run {} shows Relayed Today {} but sent {} message(s)", run,
                                    relayed, sent.size()));
      }
    }

    check_inbound_locked();
    verdict_.problems.insert(verdict_.problems.end(), problems_.begin(), problems_.end());
    if (!verdict_.problems.empty()) {
      verdict_.trace = trace_;
      append_log_locked();
    }
  }

  Verdict stuck(std::string what) {
    verdict_.problems.push_back(std::move(what));
    stop_relay(false);
    std::lock_guard lock(mutex_);
    verdict_.trace = trace_;
    append_log_locked();
    return verdict_;
  }

  void append_log_locked() {
    for (const auto& entry : log_capture::get_logs(400)) {
      verdict_.trace +=
          fmt::format("    log {} [{}] {}\n", entry.level, entry.target, entry.message);
    }
  }

  void problems_locked(std::string problem) { problems_.push_back(std::move(problem)); }
  void note(std::string what) { trace(std::move(what)); }
  void trace(std::string line) {
    std::lock_guard lock(mutex_);
    trace_locked(std::move(line));
  }
  void trace_locked(std::string line) { trace_ += "    " + line + "\n"; }

  static std::string name(const Step& step) {
    Scenario one;
    one.steps.push_back(step);
    auto text = describe(one);
    const auto colon = text.find(": ");
    const auto end = text.rfind('\n');
    return colon == std::string::npos ? text : text.substr(colon + 2, end - colon - 2);
  }

  const Scenario& scenario_;
  std::filesystem::path data_home_;
  std::shared_ptr<platform::MemorySecretStore> store_ =
      std::make_shared<platform::MemorySecretStore>();
  // Starts at the real wall time: BlueBubbles stamps its copies from the same clock.
  std::shared_ptr<ManualClock> clock_ =
      std::make_shared<ManualClock>(std::chrono::system_clock::now());
  std::shared_ptr<vessaro::testing::RecordingSink> sink_ =
      std::make_shared<vessaro::testing::RecordingSink>();
  FakeCloud cloud_;
  fakes::FakeBlueBubbles bb_{"fault-bb-password"};
  fakes::RefusingPort refusing_;
  std::map<std::string, QueuedMessage> messages_;

  std::unique_ptr<Relay> relay_;
  std::vector<std::unique_ptr<RelayRuntime>> stopped_;
  int runs_ = 0;
  bool bb_down_ = false;
  int inbound_count_ = 0;
  std::map<int, std::uint32_t> relayed_by_run_;
  // Cycles left until the record's disk has room again.
  int disk_full_for_ = 0;
  // The record failing mid-send: cycles left, the other program's lock, the faults that start
  // as a message's acknowledgement arrives, and the messages whose text was typed on the Mac.
  int mid_fault_cycles_ = 0;
  std::unique_ptr<testing::LockedDatabase> mid_lock_;
  std::map<std::string, SendPlan> fault_on_ack_;
  std::set<std::string> typed_;
  std::shared_ptr<Sweeps> sweeps_ = std::make_shared<Sweeps>();

  // Shared with the fakes' threads.
  std::mutex mutex_;
  std::shared_ptr<Gate> current_gate_;
  std::string webhook_url_;
  int current_run_ = 0;
  std::vector<std::string> queued_;
  std::set<std::string> settled_;
  std::vector<std::string> reoffer_;
  std::deque<Reply> poll_faults_;
  int ack_outage_ = 0;
  unsigned ack_outage_status_ = 500;
  bool restart_on_ack_ = false;
  // From the end of the steps on, the cloud takes every incoming message.
  bool inbound_healed_ = false;
  std::vector<AckRecord> acks_;
  std::map<std::string, std::size_t> attempts_;
  std::vector<int> arrival_runs_;
  // By temporary GUID: the message whose send it was.
  std::map<std::string, std::string> owners_;
  std::vector<WedgedSend> wedged_sends_;
  int verify_looks_ = 0;
  std::optional<relay::RelayState> current_state_;
  // By text.
  std::map<std::string, InboundRecord> inbound_;
  std::vector<std::string> inbound_order_;
  // Events held back that the harness took from the fake, oldest first.
  std::vector<json> held_back_;
  // (copy GUID, carries the temporary GUID) of events to post at the next look-up.
  std::multiset<std::pair<std::string, bool>> post_at_lookup_;
  int record_faults_not_tried_ = 0;
  std::vector<std::string> problems_;
  std::string trace_;
  Verdict verdict_;
  // Last: it stops answering before what its handler reads goes.
  fakes::HttpServer wedged_;
};

}  // namespace

void prepare_process() {
  fakes::ensure_log_capture();
  auto& runtime = shared_runtime();
  runtime = std::make_unique<fakes::TestRuntime>(4);
  kestrun_api::init_client(runtime->executor(), kestrun_api::CloudSettings{
                                                    .connect_timeout = std::chrono::seconds(2),
                                                    .total_timeout = std::chrono::seconds(5),
                                                });
  auto bb_settings = bluebubbles::shared_client_settings();
  bb_settings.total_timeout = std::chrono::seconds(5);
  bluebubbles::init_client(runtime->executor(), bb_settings);
}

void finish_process() {
  retired_runtimes().clear();
  bluebubbles::shutdown_client();
  shared_runtime().reset();
  ::unsetenv("XDG_DATA_HOME");
}

Verdict run_scenario(const Scenario& scenario) {
  Harness harness(scenario);
  return harness.run();
}

}  // namespace vessaro::fault
