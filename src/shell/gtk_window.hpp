#pragma once

// The GTK side of the shell, for the shell's own sources and tests only; the rest of the program
// uses shell.hpp.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "shell/shell.hpp"

typedef struct _AppIndicator AppIndicator;

namespace vessaro::shell {

// Whether `uri` is a page of the UI's own origin, app://localhost.
bool is_own_origin(std::string_view uri);

// The menu-bar icon: a StatusNotifierItem. Without a StatusNotifier host (a bare X server, CI)
// it shows nowhere and the program runs on.
class Tray {
 public:
  static std::expected<std::unique_ptr<Tray>, std::string> create(const TrayConfig& config,
                                                                  std::string_view identifier);
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  std::string tooltip() const;
  std::string icon_path() const { return icon_path_; }

 private:
  Tray(AppIndicator* indicator, GtkWidget* menu, std::string icon_path)
      : indicator_(indicator), menu_(menu), icon_path_(std::move(icon_path)) {}
  AppIndicator* indicator_;
  GtkWidget* menu_;
  std::string icon_path_;
};

// The one window: a GTK window holding the web view that shows the embedded UI.
class ShellWindow {
 public:
  // GTK must be initialised. The window is shown at once and loads the entry document.
  static std::expected<std::unique_ptr<ShellWindow>, std::string> create(const AppContext& context,
                                                                         CommandHandler on_command);
  ~ShellWindow();
  ShellWindow(const ShellWindow&) = delete;
  ShellWindow& operator=(const ShellWindow&) = delete;

  GtkWindow* window() const { return window_; }
  WebKitWebView* web_view() const { return web_view_; }

  // On the GTK thread; `EventEmitter` is the way in from elsewhere.
  void emit(std::string_view name, std::string_view payload_json);

 private:
  ShellWindow() = default;
  static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value,
                                    WebKitScriptMessageReply* reply, gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer self);

  GtkWindow* window_ = nullptr;
  WebKitWebView* web_view_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  CommandHandler on_command_;
  // What the main frame's bridge signs its messages with; made anew for each window.
  std::string bridge_key_;
};

}  // namespace vessaro::shell
