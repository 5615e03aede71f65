/*
 * Drives a program's window through the accessibility bus: it searches the tree of nodes, acts on
 * them with actions and synthesized keys, and takes pictures of the screen. Searches start from a
 * newly looked-up application node, whose cache is dropped, and go down through Node::children.
 * The waiting methods repeat such a search or a caller's condition until it holds or time runs
 * out. Typing focuses the input first, because key events go to whatever has the focus, and then
 * watches the character count to know that the keys arrived. Bus failures come back as empty
 * values, false or -1, not as exceptions.
 */
#include "accessible_window.hpp"

#include <gdk/gdk.h>

#include <algorithm>
#include <memory>
#include <sstream>
#include <thread>

namespace vessaro::program_testing {

namespace {

using namespace std::chrono_literals;

// The key symbols (X11's keysymdef.h) of the keys besides text that the journeys press.
constexpr int kBackSpace = 0xff08;
constexpr int kReturn = 0xff0d;
constexpr int kEnd = 0xff57;
constexpr int kDown = 0xff54;
// Deep enough for WebKit's nesting; a cycle in a broken tree cannot hang the walk.
constexpr int kMaxDepth = 64;

// Deleter for GObject references the caller owns, so early returns release them.
template <typename T>
struct Unref {
  void operator()(T* object) const {
    if (object != nullptr) {
      g_object_unref(object);
    }
  }
};
template <typename T>
using Owned = std::unique_ptr<T, Unref<T>>;

// Errors only mean the node went away (the page changed under us): the caller sees an empty
// value and looks again.
struct ErrorSlot {
  // GLib wants a null error pointer at the start of a call, so each call that can fail gets a slot
  // of its own.
  GError* error = nullptr;
  ~ErrorSlot() {
    if (error != nullptr) {
      g_error_free(error);
    }
  }
  // Overloaded so that a slot can be passed as `&error` where the C functions take a GError**. It
  // yields the address of the member, not of the slot.
  GError** operator&() { return &error; }
  bool failed() const { return error != nullptr; }
};

// Takes over a string that GLib allocated: copies it, then frees it. Null becomes an empty string.
std::string take_text(gchar* text) {
  if (text == nullptr) {
    return {};
  }
  std::string result(text);
  g_free(text);
  return result;
}

std::string placeholder(AtspiAccessible* accessible) {
  ErrorSlot error;
  GHashTable* attributes = atspi_accessible_get_attributes(accessible, &error);
  if (attributes == nullptr) {
    return {};
  }
  const auto* value =
      static_cast<const gchar*>(g_hash_table_lookup(attributes, "placeholder-text"));
  // The value belongs to the table, so it is copied before the table is released.
  std::string result = value == nullptr ? "" : value;
  g_hash_table_unref(attributes);
  return result;
}

// What the input holds, in characters: an empty password field gives its placeholder as text.
gint character_count(AtspiAccessible* accessible) {
  // A result of -1 means the count could not be read, which callers must tell apart from 0, an
  // empty input.
  Owned<AtspiText> text(atspi_accessible_get_text_iface(accessible));
  if (!text) {
    return -1;
  }
  ErrorSlot error;
  const gint count = atspi_text_get_character_count(text.get(), &error);
  if (error.failed()) {
    return -1;
  }
  ErrorSlot role_error;
  const bool password =
      atspi_accessible_get_role(accessible, &role_error) == ATSPI_ROLE_PASSWORD_TEXT;
  // The hint is compared only for password fields with a count above 0. A field showing the
  // placeholder "Password" would otherwise count as 8 characters, and replace_text would wait for
  // a base that is not there.
  if (const std::string hint = placeholder(accessible); password && count > 0 && !hint.empty()) {
    ErrorSlot read_error;
    gchar* shown = atspi_text_get_text(text.get(), 0, count, &read_error);
    const bool is_hint = shown != nullptr && hint == shown;
    g_free(shown);
    if (is_hint) {
      return 0;
    }
  }
  return count;
}

// The key goes to whatever holds the focus, so callers focus their node first.
bool press_key(int keysym) {
  ErrorSlot error;
  return atspi_generate_keyboard_event(keysym, nullptr, ATSPI_KEY_SYM, &error) && !error.failed();
}

// Key presses reach the page asynchronously; wait for each batch to land before the next, so a
// slow page (under a sanitizer) still receives them in order.
bool wait_for_count(AtspiAccessible* accessible, gint expected) {
  const auto deadline = std::chrono::steady_clock::now() + 15s;
  // A failed read gives -1, which never equals the expected count of 0 or more, so a passing
  // failure just leads to another look.
  while (character_count(accessible) != expected) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

bool focus(AtspiAccessible* accessible) {
  Owned<AtspiComponent> component(atspi_accessible_get_component_iface(accessible));
  ErrorSlot error;
  // The order matters: without a component interface, grab_focus is not called.
  return component && atspi_component_grab_focus(component.get(), &error) && !error.failed();
}

// Focuses the input with the caret after what it holds (End also works where a caret cannot be
// set, in number fields); what it holds, in characters, or -1 when that failed.
gint focus_at_end(AtspiAccessible* accessible) {
  if (accessible == nullptr || !focus(accessible)) {
    return -1;
  }
  // Read before End is pressed; End only moves the caret, so the count still holds as the base for
  // what is typed next.
  const gint count = character_count(accessible);
  return count >= 0 && press_key(kEnd) ? count : -1;
}

// Counts characters, not bytes, to agree with the Text interface: "né" is 3 bytes but 2
// characters.
gint utf8_length(const std::string& text) {
  return static_cast<gint>(g_utf8_strlen(text.c_str(), static_cast<gssize>(text.size())));
}

// Compares the role first, so the label, which may take two more reads, is fetched only for nodes
// of the right role. An empty query label accepts any node of that role.
bool matches(const Node& node, const Query& query) {
  if (node.role() != query.role) {
    return false;
  }
  if (query.label.empty()) {
    return true;
  }
  const std::string label = node.label();
  return query.partial ? label.find(query.label) != std::string::npos : label == query.label;
}

}  // namespace

// A copy takes a reference of its own, whereas the constructor from a raw pointer adopts the one
// it is given. Mixing the two up would leak a node or release it twice.
Node::Node(const Node& other) : accessible_(other.accessible_) {
  if (accessible_ != nullptr) {
    g_object_ref(accessible_);
  }
}

Node& Node::operator=(const Node& other) {
  if (this != &other) {
    // The swap hands the old reference to the local copy, whose destructor releases it.
    Node copy(other);
    std::swap(accessible_, copy.accessible_);
  }
  return *this;
}

Node::~Node() {
  if (accessible_ != nullptr) {
    g_object_unref(accessible_);
  }
}

AtspiRole Node::role() const {
  if (accessible_ == nullptr) {
    return ATSPI_ROLE_INVALID;
  }
  ErrorSlot error;
  const AtspiRole role = atspi_accessible_get_role(accessible_, &error);
  // A node that has gone reads as ATSPI_ROLE_INVALID, so it does not match a query for a real
  // role.
  return error.failed() ? ATSPI_ROLE_INVALID : role;
}

std::string Node::role_name() const {
  ErrorSlot error;
  return accessible_ == nullptr ? std::string()
                                : take_text(atspi_accessible_get_role_name(accessible_, &error));
}

std::string Node::name() const {
  ErrorSlot error;
  return accessible_ == nullptr ? std::string()
                                : take_text(atspi_accessible_get_name(accessible_, &error));
}

std::string Node::description() const {
  ErrorSlot error;
  return accessible_ == nullptr ? std::string()
                                : take_text(atspi_accessible_get_description(accessible_, &error));
}

std::string Node::text() const {
  if (accessible_ == nullptr) {
    return {};
  }
  Owned<AtspiText> text(atspi_accessible_get_text_iface(accessible_));
  if (!text) {
    return {};
  }
  ErrorSlot error;
  // Uses the raw count, so an empty password field gives its placeholder here, although
  // character_count calls it empty.
  const gint count = atspi_text_get_character_count(text.get(), &error);
  if (error.failed() || count <= 0) {
    return {};
  }
  ErrorSlot read_error;
  return take_text(atspi_text_get_text(text.get(), 0, count, &read_error));
}

std::string Node::label() const {
  std::string name = this->name();
  return name.empty() ? text() : name;
}

bool Node::has_state(AtspiStateType state) const {
  if (accessible_ == nullptr) {
    return false;
  }
  Owned<AtspiStateSet> states(atspi_accessible_get_state_set(accessible_));
  return states && atspi_state_set_contains(states.get(), state);
}

std::vector<Node> Node::children() const {
  std::vector<Node> result;
  if (accessible_ == nullptr) {
    return result;
  }
  ErrorSlot error;
  const gint count = atspi_accessible_get_child_count(accessible_, &error);
  // A child that vanishes during the loop is skipped, so the result can be shorter than count.
  for (gint i = 0; !error.failed() && i < count; ++i) {
    ErrorSlot child_error;
    if (AtspiAccessible* child =
            atspi_accessible_get_child_at_index(accessible_, i, &child_error)) {
      // The call returned a new reference, which the Node adopts.
      result.emplace_back(child);
    }
  }
  return result;
}

bool Node::press() const {
  if (accessible_ == nullptr) {
    return false;
  }
  Owned<AtspiAction> action(atspi_accessible_get_action_iface(accessible_));
  ErrorSlot error;
  return action && atspi_action_do_action(action.get(), 0, &error) && !error.failed();
}

bool Node::type(const std::string& text) const {
  // With 3 characters in the input, typing "né" waits for 5. An input that drops or adds
  // characters never reaches the expected count, and the call returns false after the wait.
  const gint before = focus_at_end(accessible_);
  ErrorSlot error;
  return before >= 0 && atspi_generate_keyboard_event(0, text.c_str(), ATSPI_KEY_STRING, &error) &&
         !error.failed() && wait_for_count(accessible_, before + utf8_length(text));
}

bool Node::replace_text(const std::string& text) const {
  const gint before = focus_at_end(accessible_);
  if (before < 0) {
    return false;
  }
  // One Backspace for each character, from the end where focus_at_end left the caret. An empty
  // input skips the loop.
  for (gint i = 0; i < before; ++i) {
    if (!press_key(kBackSpace)) {
      return false;
    }
  }
  // The wait for 0 must come before typing: otherwise type could take a count that pending
  // Backspaces are still lowering. Empty text ends here, as there is nothing to type.
  return wait_for_count(accessible_, 0) && (text.empty() || type(text));
}

bool Node::press_return() const {
  return accessible_ != nullptr && focus(accessible_) && press_key(kReturn);
}

bool Node::press_down() const {
  return accessible_ != nullptr && focus(accessible_) && press_key(kDown);
}

void Node::forget_cache() const {
  if (accessible_ != nullptr) {
    atspi_accessible_clear_cache(accessible_);
  }
}

std::optional<AtspiRect> Node::extents() const {
  if (accessible_ == nullptr) {
    return std::nullopt;
  }
  Owned<AtspiComponent> component(atspi_accessible_get_component_iface(accessible_));
  if (!component) {
    return std::nullopt;
  }
  ErrorSlot error;
  // Screen coordinates, because screenshot cuts this rectangle out of the root window.
  AtspiRect* rect = atspi_component_get_extents(component.get(), ATSPI_COORD_TYPE_SCREEN, &error);
  if (rect == nullptr || error.failed()) {
    g_free(rect);
    return std::nullopt;
  }
  AtspiRect result = *rect;
  g_free(rect);
  return result;
}

AccessibleWindow::AccessibleWindow() {
  atspi_init();
}

Node AccessibleWindow::application(const std::string& name) const {
  Node desktop(atspi_get_desktop(0));
  for (const Node& child : desktop.children()) {
    if (child.name() == name) {
      // The page changes under us; cached names and children would show an older page.
      child.forget_cache();
      // Returns a copy with its own reference, so the node outlives the temporary list it came
      // from.
      return child;
    }
  }
  return {};
}

void AccessibleWindow::walk(const Node& root, const std::function<bool(const Node&)>& visit) const {
  // Depth first in document order; `visit` returns false to stop.
  std::function<bool(const Node&, int)> step = [&](const Node& node, int depth) {
    // The node is visited before the depth check, so nodes at depth 64 are still seen but their
    // children are not. A false from any level passes up through the callers and ends the whole
    // walk.
    if (!visit(node)) {
      return false;
    }
    if (depth >= kMaxDepth) {
      return true;
    }
    for (const Node& child : node.children()) {
      if (!step(child, depth + 1)) {
        return false;
      }
    }
    return true;
  };
  step(root, 0);
}

std::vector<Node> AccessibleWindow::find_all(const Query& query) const {
  std::vector<Node> found;
  Node app = application();
  if (!app) {
    return found;
  }
  walk(app, [&](const Node& node) {
    if (matches(node, query)) {
      found.push_back(node);
    }
    return true;
  });
  return found;
}

Node AccessibleWindow::find(const Query& query) const {
  Node found;
  Node app = application();
  if (!app) {
    return found;
  }
  walk(app, [&](const Node& node) {
    if (matches(node, query)) {
      // The assignment takes a reference, which keeps the match after the walk has released its
      // lists.
      found = node;
      return false;
    }
    return true;
  });
  return found;
}

bool AccessibleWindow::wait_until(const std::function<bool()>& done,
                                  std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The condition is tested before the clock, so it is tried at least once even with a limit of
  // zero, and once more after the last sleep. The call can therefore overrun the limit by a sleep
  // and a test.
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(100ms);
  }
  return true;
}

Node AccessibleWindow::wait_for(const Query& query, std::chrono::milliseconds limit) const {
  Node found;
  wait_until(
      [&] {
        // Each look overwrites the last, so after a timeout the caller gets an empty node.
        found = find(query);
        return static_cast<bool>(found);
      },
      limit);
  return found;
}

bool AccessibleWindow::wait_gone(const Query& query, std::chrono::milliseconds limit) const {
  // Also true when the application itself is not on the bus, since find then returns an empty
  // node.
  return wait_until([&] { return !find(query); }, limit);
}

std::string AccessibleWindow::dump() const {
  std::ostringstream out;
  Node app = application();
  if (!app) {
    return "(no application on the accessibility bus)\n";
  }
  // Recurses by itself instead of using walk, whose visitor is not told the depth that the
  // indentation needs.
  std::function<void(const Node&, int)> step = [&](const Node& node, int depth) {
    out << std::string(static_cast<std::size_t>(depth) * 2, ' ') << node.role_name() << " '"
        << node.name() << "'";
    if (const std::string text = node.text(); !text.empty()) {
      out << " text='" << text.substr(0, 100) << "'";
    }
    if (const std::string description = node.description(); !description.empty()) {
      out << " description='" << description << "'";
    }
    out << '\n';
    if (depth < kMaxDepth) {
      for (const Node& child : node.children()) {
        step(child, depth + 1);
      }
    }
  };
  step(app, 0);
  return out.str();
}

bool AccessibleWindow::screenshot(const std::filesystem::path& path) const {
  // Being static, GDK is initialized once per process and later calls reuse the result.
  static const bool gdk_ready = gdk_init_check(nullptr, nullptr);
  if (!gdk_ready) {
    return false;
  }
  GdkWindow* root = gdk_get_default_root_window();
  gint x = 0;
  gint y = 0;
  gint width = gdk_window_get_width(root);
  gint height = gdk_window_get_height(root);
  if (auto frame = find({ATSPI_ROLE_FRAME}); frame) {
    if (auto rect = frame.extents(); rect && rect->width > 0 && rect->height > 0) {
      // Clips the frame to the screen. x and y must be set before the sizes that use them: on a
      // screen 1280 wide, a frame at x 1000 that is 800 wide gives min(800, 1280 - 1000) = 280.
      x = std::max(0, rect->x);
      y = std::max(0, rect->y);
      width = std::min(rect->width, width - x);
      height = std::min(rect->height, height - y);
    }
  }
  // The page paints a little after its tree changes: take the picture once two captures a
  // moment apart agree, so it shows the state the test saw.
  auto capture = [&] {
    return Owned<GdkPixbuf>(gdk_pixbuf_get_from_window(root, x, y, width, height));
  };
  Owned<GdkPixbuf> image = capture();
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  // Stops after 5 seconds even if the picture keeps changing, for instance through an animation,
  // and then saves the latest capture. A failed capture leaves image null, which ends the loop and
  // makes the method return false.
  while (image && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(300ms);
    Owned<GdkPixbuf> next = capture();
    // The lengths are compared first, because std::equal would otherwise read past the end of a
    // shorter image.
    const bool same =
        next && gdk_pixbuf_get_byte_length(next.get()) == gdk_pixbuf_get_byte_length(image.get()) &&
        std::equal(gdk_pixbuf_read_pixels(next.get()),
                   gdk_pixbuf_read_pixels(next.get()) + gdk_pixbuf_get_byte_length(next.get()),
                   gdk_pixbuf_read_pixels(image.get()));
    image = std::move(next);
    if (same) {
      break;
    }
  }
  if (!image) {
    return false;
  }
  std::error_code ignored;
  // An error here is ignored because the save below fails, and reports it, if the folder is not
  // there.
  std::filesystem::create_directories(path.parent_path(), ignored);
  ErrorSlot error;
  return gdk_pixbuf_save(image.get(), path.c_str(), "png", &error, nullptr) && !error.failed();
}

}  // namespace vessaro::program_testing
