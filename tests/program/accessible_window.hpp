#pragma once

// The program's window as an assistive technology sees it: WebKitGTK publishes the page's DOM on
// the session's accessibility bus (AT-SPI), where this driver finds headings, texts, buttons and
// inputs by role and name, presses buttons through their action and types into inputs with
// synthesized key presses, as a user or a screen reader would. The tree is read afresh on every
// look, so the page's changes show at once.

#include <atspi/atspi.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vessaro::program_testing {

// One node of the tree; holds a reference, so it stays readable while the page lives.
class Node {
 public:
  Node() = default;
  explicit Node(AtspiAccessible* adopted) : accessible_(adopted) {}
  Node(const Node& other);
  Node& operator=(const Node& other);
  ~Node();

  explicit operator bool() const { return accessible_ != nullptr; }

  AtspiRole role() const;
  std::string role_name() const;
  std::string name() const;
  // What aria-describedby points at, for one.
  std::string description() const;
  // The text the node shows (its Text interface), empty when it has none.
  std::string text() const;
  // The accessible name, or the text for nodes without one (paragraphs, cells).
  std::string label() const;
  bool has_state(AtspiStateType state) const;
  std::vector<Node> children() const;

  // The node's first action ("press", "jump", "click", "activate").
  bool press() const;
  // Focuses the input and types `text` after whatever it holds, through the keyboard.
  bool type(const std::string& text) const;
  // Empties the input through the keyboard, then types `text`.
  bool replace_text(const std::string& text) const;
  // Presses Return in the focused input.
  bool press_return() const;
  // Focuses the node and presses the Down arrow: a closed drop-down list then takes its next
  // option, as it does for a keyboard user.
  bool press_down() const;
  // Drops what the library remembers of this node and those below it.
  void forget_cache() const;
  // Where the node is on the screen (x, y, width, height).
  std::optional<AtspiRect> extents() const;

 private:
  AtspiAccessible* accessible_ = nullptr;
};

// What a look for a node matches: a role and, when set, the node's label exactly or a part of it.
struct Query {
  AtspiRole role;
  std::string label = {};
  bool partial = false;
};

class AccessibleWindow {
 public:
  // Joins the accessibility bus of this session (DBUS_SESSION_BUS_ADDRESS).
  AccessibleWindow();

  // The application `name` registered on the bus, or an empty node while there is none.
  Node application(const std::string& name = "vessaro") const;

  // The first node in document order that matches, or an empty node.
  Node find(const Query& query) const;
  // Every node that matches.
  std::vector<Node> find_all(const Query& query) const;
  // Polls until a node matches or the time is up.
  Node wait_for(const Query& query, std::chrono::milliseconds limit) const;
  // Polls until `done` holds or the time is up.
  bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) const;
  // Polls until no node matches.
  bool wait_gone(const Query& query, std::chrono::milliseconds limit) const;

  // The whole tree, one node a line with its role, name and text: for failure messages.
  std::string dump() const;

  // Writes a PNG of the window (the whole screen when its frame is not found) to `path`.
  bool screenshot(const std::filesystem::path& path) const;

 private:
  void walk(const Node& node, const std::function<bool(const Node&)>& visit) const;
};

}  // namespace vessaro::program_testing
