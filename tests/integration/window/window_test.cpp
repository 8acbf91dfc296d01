#include <gtest/gtest.h>

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <gio/gio.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_processes.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Polls `done` until it holds or `limit` passes.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 30s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return done();
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Every process the window starts (web and network processes, the bus's helpers) becomes our
// child once its parent ends, so the test can wait for all of them before removing their folders.
[[maybe_unused]] const bool kSubreaper = ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0;

// Pids of the children this test started and still tracks.
std::set<pid_t>& tracked_children() {
  static std::set<pid_t> pids;
  return pids;
}

// Our children that no Child tracks: processes left over by one that has ended.
std::vector<pid_t> untracked_children() {
  std::vector<pid_t> found;
  for (pid_t pid : vn::testing::children_of_this_process()) {
    if (!tracked_children().count(pid)) found.push_back(pid);
  }
  return found;
}

// Waits until every leftover process has ended (asked to end after `grace`, killed after twice
// that), reaping each. Never throws: it runs in clean-ups.
void wait_for_leftovers(std::chrono::milliseconds grace = 10s) noexcept {
  try {
    const auto start = std::chrono::steady_clock::now();
    int asked = 0;
    for (;;) {
      auto left = untracked_children();
      for (pid_t pid : left) {
        int status = 0;
        ::waitpid(pid, &status, WNOHANG);
      }
      left = untracked_children();
      if (left.empty()) return;
      const auto waited = std::chrono::steady_clock::now() - start;
      const int stage = waited > 2 * grace ? 2 : waited > grace ? 1 : 0;
      if (stage > asked) {
        for (pid_t pid : left) ::kill(pid, stage == 1 ? SIGTERM : SIGKILL);
        asked = stage;
      }
      if (waited > 3 * grace) return;
      std::this_thread::sleep_for(20ms);
    }
  } catch (...) {
  }
}

// A child process we started, stopped by its pid at the end.
struct Child {
  pid_t pid = -1;
  std::optional<int> code;

  Child() = default;
  Child(Child&& o) noexcept : pid(o.pid), code(o.code) { o.pid = -1; }
  Child& operator=(Child&& o) noexcept {
    if (this != &o) {
      stop();
      pid = o.pid;
      code = o.code;
      o.pid = -1;
    }
    return *this;
  }

  // `handed_fd`, when given, is open in the child as its descriptor 3.
  static Child start(const std::vector<std::string>& argv,
                     const std::map<std::string, std::string>& extra_env,
                     const fs::path& output = "/dev/null", int handed_fd = -1) {
    std::vector<std::string> env_strings;
    for (char** e = environ; *e; ++e) {
      std::string s(*e);
      if (!extra_env.count(s.substr(0, s.find('=')))) env_strings.push_back(s);
    }
    for (const auto& [k, v] : extra_env) env_strings.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = argv;
    std::vector<char*> cargv;
    for (auto& a : args) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (handed_fd >= 0) posix_spawn_file_actions_adddup2(&actions, handed_fd, 3);
    Child c;
    if (posix_spawnp(&c.pid, cargv[0], &actions, nullptr, cargv.data(), envp.data()) != 0) c.pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    if (c.pid > 0) tracked_children().insert(c.pid);
    return c;
  }

  bool running() {
    if (pid <= 0 || code) return false;
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      tracked_children().erase(pid);
      return false;
    }
    return true;
  }

  std::optional<int> wait_exit(std::chrono::milliseconds limit) {
    eventually([&] { return !running(); }, limit);
    return code;
  }

  void stop() {
    if (running()) {
      ::kill(pid, SIGTERM);
      if (!wait_exit(5s)) {
        ::kill(pid, SIGKILL);
        wait_exit(5s);
      }
    }
  }
  ~Child() { stop(); }
};

// A private X display. The server picks a free display number itself and writes it back, so
// tests running at once never share a display (a number chosen here could be taken by another
// test's server between the look and the start).
struct Display {
  int number = -1;
  Child server;
  ::Display* x = nullptr;

  Display() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    server = Child::start({"Xvfb", "-displayfd", "3", "-screen", "0", "1280x800x24", "-nolisten", "tcp"}, {},
                          "/dev/null", fds[1]);
    ::close(fds[1]);
    // The number comes as one line once the server listens; end of file means it failed.
    std::string line;
    const auto end = std::chrono::steady_clock::now() + 15s;
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < end) {
      pollfd p{fds[0], POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[32];
      const ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    if (line.find('\n') == std::string::npos || !server.running()) return;
    number = std::stoi(line);
    x = XOpenDisplay(name().c_str());
  }
  ~Display() {
    if (x) XCloseDisplay(x);
  }
  std::string name() const { return ":" + std::to_string(number); }

  // The top-level window titled exactly `title`.
  std::optional<Window> find(const std::string& title) {
    Window root_return, parent;
    Window* children = nullptr;
    unsigned count = 0;
    std::optional<Window> found;
    if (!XQueryTree(x, DefaultRootWindow(x), &root_return, &parent, &children, &count)) return found;
    for (unsigned i = 0; i < count && !found; ++i) {
      char* name = nullptr;
      if (XFetchName(x, children[i], &name) && name) {
        if (title == name) found = children[i];
        XFree(name);
      }
    }
    if (children) XFree(children);
    return found;
  }

  bool viewable(Window w) {
    XWindowAttributes a{};
    return XGetWindowAttributes(x, w, &a) && a.map_state == IsViewable;
  }

  // What the close button asks for.
  void request_close(Window w) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = XInternAtom(x, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(XInternAtom(x, "WM_DELETE_WINDOW", False));
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(x, w, False, NoEventMask, &e);
    XFlush(x);
  }
};

// A session bus, optionally with a stand-in tray host that owns the watcher name.
struct SessionBus {
  Child daemon;
  std::string address;
  GDBusConnection* host = nullptr;

  explicit SessionBus(const fs::path& folder) {
    const fs::path out = folder / "bus-address";
    daemon = Child::start({"dbus-daemon", "--session", "--nofork", "--print-address=1"}, {}, out);
    eventually([&] { return read_file(out).find('\n') != std::string::npos; }, 15s);
    address = read_file(out);
    address = address.substr(0, address.find('\n'));
  }

  // Serves a minimal StatusNotifierWatcher on its own main-loop thread, so the tray library gets
  // real answers (an unanswered registration takes it down an error path that crashes it).
  GMainContext* host_context = nullptr;
  GMainLoop* host_loop = nullptr;
  std::thread host_thread;

  bool own_tray_host_name() {
    static const char kWatcherXml[] =
        "<node><interface name='org.kde.StatusNotifierWatcher'>"
        "<method name='RegisterStatusNotifierItem'><arg type='s' direction='in'/></method>"
        "<method name='RegisterStatusNotifierHost'><arg type='s' direction='in'/></method>"
        "<property name='RegisteredStatusNotifierItems' type='as' access='read'/>"
        "<property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
        "<property name='ProtocolVersion' type='i' access='read'/>"
        "</interface></node>";
    host_context = g_main_context_new();
    g_main_context_push_thread_default(host_context);
    GError* error = nullptr;
    host = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    bool ok = host != nullptr;
    if (ok) {
      GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
      static const GDBusInterfaceVTable vtable = {
          +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
              GDBusMethodInvocation* invocation,
              gpointer) { g_dbus_method_invocation_return_value(invocation, nullptr); },
          +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property, GError**,
              gpointer) -> GVariant* {
            if (g_strcmp0(property, "IsStatusNotifierHostRegistered") == 0)
              return g_variant_new_boolean(TRUE);
            if (g_strcmp0(property, "ProtocolVersion") == 0) return g_variant_new_int32(0);
            return g_variant_new_strv(nullptr, 0);
          },
          nullptr,
          {}};
      ok = g_dbus_connection_register_object(host, "/StatusNotifierWatcher", node->interfaces[0], &vtable,
                                             nullptr, nullptr, nullptr) != 0;
      g_dbus_node_info_unref(node);
    }
    if (ok) {
      GVariant* r = g_dbus_connection_call_sync(
          host, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
          g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 0u), G_VARIANT_TYPE("(u)"),
          G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
      ok = r != nullptr;
      if (r) g_variant_unref(r);
    }
    if (error) g_error_free(error);
    g_main_context_pop_thread_default(host_context);
    if (!ok) return false;
    host_loop = g_main_loop_new(host_context, FALSE);
    host_thread = std::thread([this] {
      g_main_context_push_thread_default(host_context);
      g_main_loop_run(host_loop);
      g_main_context_pop_thread_default(host_context);
    });
    return true;
  }

  ~SessionBus() {
    if (host_loop) {
      g_main_loop_quit(host_loop);
      if (host_thread.joinable()) host_thread.join();
      g_main_loop_unref(host_loop);
    }
    if (host) g_object_unref(host);
    if (host_context) g_main_context_unref(host_context);
  }
};

struct Home {
  fs::path root;
  Home() {
    char tmpl[] = "/tmp/vn-window-XXXXXX";
    root = ::mkdtemp(tmpl);
    for (const char* d : {"data", "xdg-data", "run", "cache"}) fs::create_directories(root / d);
    fs::permissions(root / "run", fs::perms::owner_all);
  }
  // The web processes write below the folder until they end: wait for every one of them, then
  // remove it; a clean-up never throws.
  ~Home() {
    wait_for_leftovers();
    std::error_code ec;
    for (int attempt = 0; attempt < 20; ++attempt) {
      fs::remove_all(root, ec);
      if (!ec) return;
      std::this_thread::sleep_for(100ms);
    }
    std::fprintf(stderr, "could not remove %s: %s\n", root.c_str(), ec.message().c_str());
  }
  std::map<std::string, std::string> env(const Display& display, const std::string& bus) const {
    std::map<std::string, std::string> e = {{"DISPLAY", display.name()},
                                            {"VARNITUDE_DATA_DIR", (root / "data").string()},
                                            {"XDG_DATA_HOME", (root / "xdg-data").string()},
                                            {"XDG_RUNTIME_DIR", (root / "run").string()},
                                            {"XDG_CACHE_HOME", (root / "cache").string()},
                                            {"VARNITUDE_LOG", "info"},
                                            {"DBUS_SESSION_BUS_ADDRESS", bus},
                                            {"NO_AT_BRIDGE", "1"}};
    // GTK, fontconfig and WebKit keep caches until exit that LeakSanitizer reports as leaks; the
    // window program's own memory is covered by the headless runs.
    if (const char* asan = std::getenv("ASAN_OPTIONS"))
      e["ASAN_OPTIONS"] = std::string(asan) + ":detect_leaks=0";
    return e;
  }
};

// The page as a user reaches it: keys and clicks through the X server's test extension, and the
// page's text through the clipboard (select all, copy), which is what the window shows.
struct Page {
  ::Display* x;
  Window window;

  void settle() {
    XSync(x, False);
    std::this_thread::sleep_for(10ms);
  }

  void click(int px, int py) {
    int rx = 0, ry = 0;
    Window child;
    XTranslateCoordinates(x, window, DefaultRootWindow(x), px, py, &rx, &ry, &child);
    XTestFakeMotionEvent(x, -1, rx, ry, CurrentTime);
    settle();
    XTestFakeButtonEvent(x, 1, True, CurrentTime);
    XTestFakeButtonEvent(x, 1, False, CurrentTime);
    settle();
  }

  void key(KeySym sym, bool ctrl = false) {
    const KeyCode code = XKeysymToKeycode(x, sym);
    const bool shift = XkbKeycodeToKeysym(x, code, 0, 0) != sym;
    const KeyCode shift_code = XKeysymToKeycode(x, XK_Shift_L);
    const KeyCode ctrl_code = XKeysymToKeycode(x, XK_Control_L);
    if (ctrl) XTestFakeKeyEvent(x, ctrl_code, True, CurrentTime);
    if (shift) XTestFakeKeyEvent(x, shift_code, True, CurrentTime);
    XTestFakeKeyEvent(x, code, True, CurrentTime);
    XTestFakeKeyEvent(x, code, False, CurrentTime);
    if (shift) XTestFakeKeyEvent(x, shift_code, False, CurrentTime);
    if (ctrl) XTestFakeKeyEvent(x, ctrl_code, False, CurrentTime);
    settle();
  }

  // Printable ASCII: each character's key sym is its own code.
  void type(std::string_view text) {
    for (char c : text) key(static_cast<KeySym>(static_cast<unsigned char>(c)));
  }

  // Whether a pop-up (the command name's suggestions) is on the screen.
  bool suggestions_shown() {
    Window root, parent;
    Window* children = nullptr;
    unsigned count = 0;
    bool shown = false;
    if (XQueryTree(x, DefaultRootWindow(x), &root, &parent, &children, &count)) {
      for (unsigned i = 0; i < count && !shown; ++i) {
        XWindowAttributes a{};
        shown = children[i] != window && XGetWindowAttributes(x, children[i], &a) && a.override_redirect &&
                a.map_state == IsViewable && a.c_class == InputOutput;
      }
    }
    if (children) XFree(children);
    return shown;
  }

  // Types a command name: the first letter, then, once its suggestions have come up (a key
  // pressed while they come up may go astray), the rest.
  void type_name(std::string_view name) {
    type(name.substr(0, 1));
    EXPECT_TRUE(eventually([&] { return suggestions_shown(); }, 5s)) << "no suggestions for " << name;
    type(name.substr(1));
  }

  // Where the page's controls are: the command box stands at the top of its column whatever the
  // lists below it hold.
  static constexpr int kHeader[2] = {640, 24};
  static constexpr int kCommandName[2] = {900, 121};
  static constexpr int kArguments[2] = {954, 185};
  static constexpr int kCallButton[2] = {954, 222};

  void click(const int (&at)[2]) { click(at[0], at[1]); }

  // Presses Call once the suggestions have gone (or, when they stay, lie above the button).
  void press_call() {
    key(XK_Escape);
    eventually([&] { return !suggestions_shown(); }, 2s);
    click(kCallButton);
  }

  // What the clipboard holds as text; empty when nobody answers.
  std::string clipboard() {
    const Window own = XCreateSimpleWindow(x, DefaultRootWindow(x), 0, 0, 1, 1, 0, 0, 0);
    const Atom property = XInternAtom(x, "VN_PAGE_TEXT", False);
    XConvertSelection(x, XInternAtom(x, "CLIPBOARD", False), XInternAtom(x, "UTF8_STRING", False), property,
                      own, CurrentTime);
    XFlush(x);
    std::string text;
    XEvent event{};
    if (eventually([&] { return XCheckTypedWindowEvent(x, own, SelectionNotify, &event) == True; }, 5s) &&
        event.xselection.property != None) {
      Atom type = None;
      int format = 0;
      unsigned long count = 0, after = 0;
      unsigned char* data = nullptr;
      if (XGetWindowProperty(x, own, property, 0, LONG_MAX / 4, True, AnyPropertyType, &type, &format, &count,
                             &after, &data) == Success &&
          data != nullptr) {
        text.assign(reinterpret_cast<const char*>(data), count);
      }
      if (data) XFree(data);
    }
    XDestroyWindow(x, own);
    return text;
  }

  // Types `text` into the field at `at`, replacing what it held, and reads it back: a key the
  // web view drops while it is busy is typed again rather than sending a call nobody meant.
  void fill(const int (&at)[2], std::string_view text, bool name = false) {
    for (int attempt = 0; attempt < 3; ++attempt) {
      click(at);
      key(XK_a, true);
      key(XK_Delete);
      if (name) {
        type_name(text);
      } else {
        type(text);
      }
      key(XK_a, true);
      key(XK_c, true);
      if (text.empty() || clipboard() == text) return;
    }
    ADD_FAILURE() << "the field would not take " << text;
  }

  // Fills the command box with `name` and `args` and presses Call. The arguments go first, so
  // that the name's suggestions are open over nothing the keys still have to reach.
  void call(std::string_view name, std::string_view args) {
    fill(kArguments, args);
    fill(kCommandName, name, true);
    press_call();
  }

  // The page's whole text as the window shows it, or empty when the copy did not arrive.
  std::string text() {
    click(kHeader);  // no control keeps the focus, so all is the page's
    key(XK_a, true);
    key(XK_c, true);
    click(kHeader);  // and the selection goes again
    return clipboard();
  }

  // Polls the page's text until `holds` accepts it; answers the last text read.
  std::string text_until(const std::function<bool(const std::string&)>& holds,
                         std::chrono::milliseconds limit = 20s) {
    std::string last;
    eventually(
        [&] {
          last = text();
          return holds(last);
        },
        limit);
    return last;
  }
};

// The part of the page's text that belongs to call `number`: from its heading to the heading
// of the call before it (the newest call stands first).
std::string call_entry(const std::string& text, int number) {
  const std::size_t from = text.find("#" + std::to_string(number) + " ");
  if (from == std::string::npos) return "";
  const std::size_t to = number > 1 ? text.find("#" + std::to_string(number - 1) + " ", from) : text.size();
  return text.substr(from, to == std::string::npos ? std::string::npos : to - from);
}

// A loopback port that takes connections and never says a word: what a server that hangs
// looks like.
struct SilentPeer {
  int fd = -1;
  int port = 0;
  SilentPeer() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 64) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
      port = ntohs(a.sin_port);
  }
  ~SilentPeer() {
    if (fd >= 0) ::close(fd);
  }
};

bool tools_present() {
  for (const char* tool : {"Xvfb", "dbus-daemon", "import"}) {
    if (std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) != 0) return false;
  }
  return true;
}

#define REQUIRE_TOOLS()                                                \
  if (!tools_present()) {                                              \
    if (std::getenv("CI") && std::string(std::getenv("CI")) == "true") \
      FAIL() << "Xvfb, dbus-daemon or import missing";                 \
    GTEST_SKIP() << "Xvfb, dbus-daemon or import missing";             \
  }

TEST(Window, OpensShowsThePageHidesOnCloseAndStaysSingle) {
  REQUIRE_TOOLS();
  Display display;
  ASSERT_NE(display.x, nullptr) << "no Xvfb display";
  Home home;
  SessionBus bus(home.root);
  ASSERT_FALSE(bus.address.empty());
  ASSERT_TRUE(bus.own_tray_host_name());
  const fs::path log = home.root / "first.log";
  Child app = Child::start({VARNITUDE_EXE}, home.env(display, bus.address), log);
  ASSERT_GT(app.pid, 0);

  // The page asks for the version on load and puts it in its title: a command went through
  // the bridge and back.
  ASSERT_TRUE(eventually([&] {
    return read_file(log).find("[Window] Page title: Varnitude 1.3.3") != std::string::npos;
  })) << read_file(log);
  EXPECT_NE(read_file(log).find("System tray initialized successfully"), std::string::npos) << read_file(log);
  auto window = display.find("Varnitude");
  ASSERT_TRUE(window);
  EXPECT_TRUE(display.viewable(*window));
  XWindowAttributes attrs{};
  XGetWindowAttributes(display.x, *window, &attrs);
  EXPECT_EQ(attrs.width, 1280);
  EXPECT_EQ(attrs.height, 800);

  fs::create_directories(WINDOW_ARTEFACTS_DIR);
  const fs::path shot = fs::path(WINDOW_ARTEFACTS_DIR) / "main-window.png";
  // The page paints a moment after its title changes: shoot until the picture has content
  // (a blank screen compresses to a few hundred bytes).
  EXPECT_TRUE(eventually(
      [&] {
        return std::system(
                   ("import -display " + display.name() + " -window root " + shot.string()).c_str()) == 0 &&
               fs::file_size(shot) > 5000;
      },
      20s))
      << "the page never painted; last screenshot: " << shot;

  // A second start hands over to the first and ends with 0, showing nothing of its own.
  Child second = Child::start({VARNITUDE_EXE}, home.env(display, bus.address), home.root / "second.log");
  EXPECT_EQ(second.wait_exit(20s), 0) << read_file(home.root / "second.log");

  display.request_close(*window);
  EXPECT_TRUE(eventually([&] { return !display.viewable(*window); }, 10s)) << "close hides the window";
  EXPECT_TRUE(app.running()) << "and the process stays";

  app.stop();
}

TEST(Window, WithoutATrayHostClosingQuits) {
  REQUIRE_TOOLS();
  Display display;
  ASSERT_NE(display.x, nullptr) << "no Xvfb display";
  Home home;
  SessionBus bus(home.root);  // a bus, but nobody hosts tray icons
  const fs::path log = home.root / "app.log";
  Child app = Child::start({VARNITUDE_EXE}, home.env(display, bus.address), log);
  ASSERT_TRUE(eventually([&] {
    return read_file(log).find("[Window] Page title: Varnitude 1.3.3") != std::string::npos;
  })) << read_file(log);
  EXPECT_NE(read_file(log).find("Failed to initialize system tray: no tray host"), std::string::npos);
  auto window = display.find("Varnitude");
  ASSERT_TRUE(window);
  display.request_close(*window);
  EXPECT_EQ(app.wait_exit(15s), 0) << read_file(log);
}

// The command box as a user meets it: it offers every command of the back end, shows each
// answer under the call it answers with a call that runs marked as running, and the list of
// saved sources follows every change.
TEST(Window, TheConsoleAnswersEachCallUnderItAndKeepsTheSourcesCurrent) {
  REQUIRE_TOOLS();
  Display display;
  ASSERT_NE(display.x, nullptr) << "no Xvfb display";
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  ASSERT_TRUE(XTestQueryExtension(display.x, &event_base, &error_base, &major, &minor));
  Home home;
  SessionBus bus(home.root);
  const fs::path log = home.root / "app.log";
  Child app = Child::start({VARNITUDE_EXE}, home.env(display, bus.address), log);
  ASSERT_TRUE(eventually([&] {
    return read_file(log).find("[Window] Page title: Varnitude 1.3.3") != std::string::npos;
  })) << read_file(log);
  auto window = display.find("Varnitude");
  ASSERT_TRUE(window);
  ASSERT_TRUE(eventually([&] { return display.viewable(*window); }, 10s));
  Page page{display.x, *window};

  // A command the box once left out, taken from its suggestions by its first letters.
  page.fill(Page::kCommandName, "get_rocketmq_consumer_group_pro", true);
  EXPECT_TRUE(eventually([&] { return page.suggestions_shown(); }, 5s));
  page.key(XK_Down);
  page.key(XK_Return);
  EXPECT_TRUE(eventually([&] { return !page.suggestions_shown(); }, 5s));
  page.press_call();
  std::string text = page.text_until([](const std::string& t) { return t.find("#1 ") != std::string::npos; });
  EXPECT_NE(text.find("129 commands"), std::string::npos) << text;
  EXPECT_NE(call_entry(text, 1).find("#1 get_rocketmq_consumer_group_progress {}"), std::string::npos)
      << text;
  EXPECT_NE(call_entry(text, 1).find("command get_rocketmq_consumer_group_progress missing required key id"),
            std::string::npos)
      << text;

  // Each source saved shows in the list at once, without a restart.
  const int closed_port = [] {
    SilentPeer gone;
    return gone.port;
  }();
  for (const char* name : {"first", "second", "third"}) {
    page.call("create_data_source", std::string(R"({"config":{"name":")") + name +
                                        R"(","type":"mysql","host":"127.0.0.1","port":)" +
                                        std::to_string(closed_port) + "}}");
  }
  const std::string third = "third (mysql) 127.0.0.1:" + std::to_string(closed_port);
  text = page.text_until([&](const std::string& t) { return t.find(third) != std::string::npos; });
  for (const char* name : {"first", "second"}) {
    EXPECT_NE(text.find(std::string(name) + " (mysql) 127.0.0.1:" + std::to_string(closed_port)),
              std::string::npos)
        << text;
  }
  EXPECT_EQ(text.find("No saved data sources."), std::string::npos) << text;

  // A query on a server that never answers runs, marked as running, while later calls answer
  // under their own headings; the cancel's answer stays its own when the query answers after it.
  SilentPeer silent;
  ASSERT_GT(silent.port, 0);
  page.call("create_data_source",
            R"({"config":{"name":"hung","type":"sqlserver","host":"127.0.0.1","port":)" +
                std::to_string(silent.port) + "}}");
  text = page.text_until(
      [](const std::string& t) { return call_entry(t, 5).find("answered") != std::string::npos; });
  const std::string created = call_entry(text, 5);
  const std::size_t id_at = created.find(R"("id": ")");
  ASSERT_NE(id_at, std::string::npos) << text;
  const std::string id = created.substr(id_at + 7, created.find('"', id_at + 7) - id_at - 7);

  page.call("execute_sqlserver_query",
            R"({"datasourceId":")" + id + R"(","query":"SELECT 1","database":"master"})");
  text = page.text_until([](const std::string& t) { return t.find("#6 ") != std::string::npos; });
  EXPECT_NE(call_entry(text, 6).find("running…"), std::string::npos) << text;
  EXPECT_NE(text.find("1 running"), std::string::npos) << text;

  page.call("cancel_datasource_query", R"({"datasourceId":")" + id + R"("})");
  text = page.text_until([](const std::string& t) {
    return call_entry(t, 6).find("answered") != std::string::npos &&
           call_entry(t, 7).find("answered") != std::string::npos;
  });
  EXPECT_NE(call_entry(text, 6).find("查询已取消"), std::string::npos) << text;
  const std::string cancel = call_entry(text, 7);
  EXPECT_NE(cancel.find("\ntrue"), std::string::npos) << text;
  EXPECT_EQ(cancel.find("查询已取消"), std::string::npos) << text;
  EXPECT_EQ(text.find("running…"), std::string::npos) << text;

  // The page draws that answer in the Chinese face its style names, which the install step
  // provides: without one the window shows boxes for it.
  std::string families;
  if (FILE* list = ::popen("fc-list :lang=zh family", "r")) {
    char buf[512];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, list)) > 0;) families.append(buf, n);
    ::pclose(list);
  }
  EXPECT_NE(families.find("WenQuanYi Micro Hei"), std::string::npos) << families;

  std::this_thread::sleep_for(500ms);
  page.click(300, 600);  // no selection left in the picture
  fs::create_directories(WINDOW_ARTEFACTS_DIR);
  const fs::path shot = fs::path(WINDOW_ARTEFACTS_DIR) / "console.png";
  EXPECT_EQ(std::system(("import -display " + display.name() + " -window root " + shot.string()).c_str()), 0);
  app.stop();
}

}  // namespace
