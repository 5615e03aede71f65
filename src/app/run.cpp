// The one file of the core that drives the window shell: everything else reaches the window
// through the command dispatcher and the event sink.
#include "app/run.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "app/app_handle.hpp"
#include "app/commands.hpp"
#include "app/startup.hpp"
#include "bluebubbles/curl_run.hpp"
#include "bluebubbles/rest_client.hpp"
#include "bluebubbles/sends.hpp"
#include "kestrun_api/client.hpp"
#include "log_capture.hpp"
#include "relay/state.hpp"
#include "shell/shell.hpp"

namespace vessaro::app {

namespace {

namespace asio = boost::asio;

// The async runtime: one io_context run by several worker threads for the life of the process.
class Runtime {
 public:
  explicit Runtime(unsigned threads) : work_(io_.get_executor()) {
    for (unsigned i = 0; i < threads; ++i) {
      threads_.emplace_back([this] { io_.run(); });
    }
  }

  asio::any_io_executor executor() { return io_.get_executor(); }

  // No handler runs after this returns, though one already running may still finish. The
  // io_context itself stays: the process-wide HTTP clients refer to it until exit.
  void stop() {
    work_.reset();
    io_.stop();
  }

  void join() {
    for (auto& thread : threads_) {
      thread.join();
    }
    threads_.clear();
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

// Sized for what the runtime runs, not for the machine: one webhook server, seven loops, the
// commands, and keyring reads that hold a thread for a D-Bus round trip. Threads beyond these
// only make every hand-off between them dearer (the scheduler wakes one for each), and with four
// a keyring that hangs three of them still leaves one to serve BlueBubbles.
constexpr unsigned kRuntimeThreads = 4;

Runtime& start_runtime() {
  // Deliberately never destroyed: it outlives every static that holds one of its executors.
  static Runtime* const runtime = new Runtime(kRuntimeThreads);
  // The pool the `curl` runs block on, made now rather than at the first send.
  bluebubbles::blocking_pool();
  return *runtime;
}

void create_http_clients(asio::any_io_executor executor) {
  kestrun_api::init_client(executor, kestrun_api::CloudSettings{});
  bluebubbles::init_client(executor, bluebubbles::shared_client_settings());
}

AppHandle assemble_app(asio::any_io_executor executor) {
  AppHandle app{
      .executor = executor,
      .state = relay::RelayState(),
      .events = std::make_shared<shell::EventEmitter>(),
      .tasks = std::make_shared<BackgroundTasks>(executor),
      .settings = std::make_shared<const AppSettings>(),
  };
  apply_start_base_url(app.state, std::getenv("VESSARO_TEST_BASE_URL"));
  return app;
}

shell::Hooks shell_hooks(const AppHandle& app) {
  return shell::Hooks{
      .on_command =
          [app](std::string_view name, std::string_view args_json, shell::CommandReply reply) {
            if (!dispatch_command(app, name, args_json, reply)) {
              reply(std::unexpected(command_not_found(name)));
            }
          },
      .on_setup = [app] { setup_callback(app); },
  };
}

shell::AppContext build_context() {
  return shell::build_context_on_dedicated_thread(
      [] { return shell::build_app_context(shell::embedded_assets()); });
}

void run_shell(const shell::AppContext& context, const AppHandle& app) {
  if (auto ran = shell::run(context, shell_hooks(app)); !ran) {
    shell::panic(fmt::format("error while running Vessaro: {}", ran.error()));
  }
}

// From the end of the window's event loop to the end of the process, at most.
constexpr std::chrono::milliseconds kQuitDeadline{1500};
// How long the deadline gives the log's last lines, against a standard error nobody reads.
constexpr std::chrono::milliseconds kLastLinesLimit{100};

// Whatever still hangs at the deadline (a keyring call that never answers, say) ends with the
// process: nothing may keep the webhook port taken after a quit. The thread belongs to the
// process's last moments and needs no owner: if the exit comes first, it never wakes.
void arm_quit_deadline() {
  std::thread([] {
    std::this_thread::sleep_for(kQuitDeadline);
    log_capture::flush(kLastLinesLimit);
    std::fflush(nullptr);
    std::_Exit(EXIT_SUCCESS);
  }).detach();
}

// A quit does not wait for what is in flight. The runtime stops first, so a send whose `curl` is
// ended here is neither acknowledged nor marked settled: it stays recorded as possibly delivered
// and is settled at the next start, never sent again. Then the `curl` children are ended, so
// their blocking threads need not wait out a transfer's time limit.
// Incoming messages still queued or waiting are in the inbound record's memory at worst; they
// are written before the process ends.
void quit(Runtime& runtime, const AppHandle& app) {
  arm_quit_deadline();
  runtime.stop();
  bluebubbles::end_curl_runs();
  runtime.join();
  bluebubbles::blocking_pool().join();
  if (app.inbound->record) {
    app.inbound->record->close();
  }
}

}  // namespace

void run() {
  log_capture::init();
  Runtime& runtime = start_runtime();
  create_http_clients(runtime.executor());
  const AppHandle app = assemble_app(runtime.executor());
  const shell::AppContext context = build_context();
  run_shell(context, app);
  quit(runtime, app);
}

}  // namespace vessaro::app
