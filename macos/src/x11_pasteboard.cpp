// The general pasteboard as the X11 CLIPBOARD selection. Written data is offered by a small
// thread that owns the selection (large data in INCR pieces); reading asks the owner.
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>

#include "base/text.hpp"
#include "base/thread.hpp"
#include "x11_internal.hpp"

namespace macos::x11 {

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kIncrThreshold = 256 * 1024;
constexpr std::size_t kIncrChunk = 64 * 1024;
constexpr auto kReadTimeout = std::chrono::seconds(3);
// Another program's data in INCR pieces: it decides how many pieces come and how fast, so a
// read has a size limit, and one read of a type (each of its targets in turn) a time limit,
// besides the wait for each piece.
constexpr std::size_t kIncrReadLimit = 64 * 1024 * 1024;
constexpr auto kTypeReadTimeout = std::chrono::seconds(10);

// Selection targets that carry a pasteboard type.
std::vector<std::string> targets_for(std::string_view type) {
  if (type == kPasteboardTypePng) return {"image/png"};
  if (type == kPasteboardTypeUtf8Text)
    return {"UTF8_STRING", "text/plain;charset=utf-8", "STRING", "TEXT"};
  return {std::string(type)};
}

Window make_window(Display* d) {
  XSetWindowAttributes attrs;
  std::memset(&attrs, 0, sizeof attrs);
  attrs.event_mask = PropertyChangeMask;
  return XCreateWindow(d, DefaultRootWindow(d), -10, -10, 1, 1, 0, CopyFromParent, InputOnly,
                       CopyFromParent, CWEventMask, &attrs);
}

// Waits for an event of the window matching `pred` until the deadline.
template <typename Pred>
bool wait_event(Display* d, XEvent& out, Clock::time_point deadline, Pred pred) {
  for (;;) {
    while (XPending(d)) {
      XNextEvent(d, &out);
      if (pred(out)) return true;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{ConnectionNumber(d), POLLIN, 0};
    poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 50)));
  }
}

struct Transfer {
  Window requestor = 0;
  Atom property = None;
  Atom target = None;
  std::vector<std::uint8_t> data;
  std::size_t offset = 0;
};

class X11Pasteboard final : public Pasteboard {
 public:
  static base::Result<std::shared_ptr<X11Pasteboard>> open(const std::string& name) {
    auto owner = BASE_TRY(Connection::open(name));
    auto reader = BASE_TRY(Connection::open(name));
    auto pb =
        std::shared_ptr<X11Pasteboard>(new X11Pasteboard(std::move(owner), std::move(reader)));
    if (pipe(pb->wake_) != 0) return base::fail("cannot create pipe");
    pb->thread_ =
        BASE_TRY(base::OwnedThread::start("pasteboard", [raw = pb.get()] { raw->serve(); }));
    return pb;
  }

  ~X11Pasteboard() override {
    stop_ = true;
    char b = 1;
    (void)!write(wake_[1], &b, 1);
    thread_.join();
    close(wake_[0]);
    close(wake_[1]);
  }

  bool has_pasteboard_class() override { return true; }
  bool has_data_class() override { return true; }
  bool has_general_pasteboard() override { return true; }

  std::optional<CfValue> string_for_type(std::string_view type) override {
    const auto until = Clock::now() + kTypeReadTimeout;
    for (const std::string& target : targets_for(type)) {
      auto bytes = read_target(target, until);
      if (!bytes) continue;
      std::string text(bytes->begin(), bytes->end());
      // STRING is Latin-1.
      if (target == "STRING") {
        std::string utf8;
        for (unsigned char ch : text) base::text::append_utf8(utf8, ch);
        text = std::move(utf8);
      }
      return CfValue::string(text);
    }
    return std::nullopt;
  }

  void clear_contents() override {
    std::lock_guard lock(offer_mutex_);
    offered_.clear();
  }

  bool set_data(std::span<const std::uint8_t> bytes, std::string_view type) override {
    {
      std::lock_guard lock(offer_mutex_);
      for (const std::string& t : targets_for(type)) offered_[t].assign(bytes.begin(), bytes.end());
    }
    std::lock_guard lock(owner_->mutex());
    Display* d = owner_->display();
    Atom clipboard = owner_->atom("CLIPBOARD");
    XSetSelectionOwner(d, clipboard, owner_window_, CurrentTime);
    XFlush(d);
    bool owns = XGetSelectionOwner(d, clipboard) == owner_window_;
    {
      std::lock_guard offer(offer_mutex_);
      owned_ = owns;
    }
    char b = 1;
    (void)!write(wake_[1], &b, 1);
    return owns;
  }

  std::optional<std::vector<std::uint8_t>> data_for_type(std::string_view type) override {
    const auto until = Clock::now() + kTypeReadTimeout;
    for (const std::string& target : targets_for(type))
      if (auto bytes = read_target(target, until)) return bytes;
    return std::nullopt;
  }

 private:
  X11Pasteboard(std::shared_ptr<Connection> owner, std::shared_ptr<Connection> reader)
      : owner_(std::move(owner)), reader_(std::move(reader)) {
    owner_window_ = make_window(owner_->display());
    reader_window_ = make_window(reader_->display());
    XFlush(owner_->display());
    XFlush(reader_->display());
  }

  // What we offer ourselves is read straight back; anyone else's selection is asked for.
  std::optional<std::vector<std::uint8_t>> read_target(const std::string& target,
                                                       Clock::time_point until) {
    {
      std::lock_guard lock(offer_mutex_);
      if (owned_) {
        auto it = offered_.find(target);
        if (it != offered_.end()) return it->second;
        return std::nullopt;
      }
    }
    std::lock_guard lock(reader_->mutex());
    Display* d = reader_->display();
    Atom clipboard = reader_->atom("CLIPBOARD");
    if (XGetSelectionOwner(d, clipboard) == None || Clock::now() >= until) return std::nullopt;
    Atom target_atom = reader_->atom(target.c_str());
    Atom property = reader_->atom("CORVANE_SELECTION");
    XDeleteProperty(d, reader_window_, property);
    XConvertSelection(d, clipboard, target_atom, property, reader_window_, CurrentTime);
    XFlush(d);
    auto deadline = std::min(Clock::now() + kReadTimeout, until);
    XEvent e;
    if (!wait_event(d, e, deadline, [&](const XEvent& ev) {
          return ev.type == SelectionNotify && ev.xselection.requestor == reader_window_;
        }))
      return std::nullopt;
    if (e.xselection.property == None) return std::nullopt;
    auto p = reader_->property(reader_window_, property);
    if (!p) return std::nullopt;
    if (p->type != reader_->atom("INCR")) {
      XDeleteProperty(d, reader_window_, property);
      XFlush(d);
      return std::move(p->bytes);
    }
    // Incremental: each deletion asks for the next piece; an empty piece ends it.
    std::vector<std::uint8_t> out;
    XDeleteProperty(d, reader_window_, property);
    XFlush(d);
    for (;;) {
      if (!wait_event(d, e, std::min(Clock::now() + kReadTimeout, until), [&](const XEvent& ev) {
            return ev.type == PropertyNotify && ev.xproperty.window == reader_window_ &&
                   ev.xproperty.atom == property && ev.xproperty.state == PropertyNewValue;
          }))
        return std::nullopt;
      auto piece = reader_->property(reader_window_, property);
      XDeleteProperty(d, reader_window_, property);
      XFlush(d);
      if (!piece || piece->bytes.empty()) break;
      if (piece->bytes.size() > kIncrReadLimit - out.size()) return std::nullopt;
      out.insert(out.end(), piece->bytes.begin(), piece->bytes.end());
    }
    return out;
  }

  void serve() {
    Display* d = owner_->display();
    for (;;) {
      {
        std::lock_guard lock(owner_->mutex());
        while (XPending(d)) {
          XEvent e;
          XNextEvent(d, &e);
          handle(e);
        }
        std::lock_guard offer(offer_mutex_);
        owned_ = XGetSelectionOwner(d, owner_->atom("CLIPBOARD")) == owner_window_;
      }
      if (stop_) return;
      pollfd fds[2] = {{ConnectionNumber(d), POLLIN, 0}, {wake_[0], POLLIN, 0}};
      poll(fds, 2, 200);
      if (fds[1].revents & POLLIN) {
        char buf[16];
        (void)!read(wake_[0], buf, sizeof buf);
      }
    }
  }

  void handle(const XEvent& e) {
    Display* d = owner_->display();
    if (e.type == SelectionClear) {
      std::lock_guard lock(offer_mutex_);
      owned_ = false;
      offered_.clear();
      return;
    }
    if (e.type == PropertyNotify && e.xproperty.state == PropertyDelete) {
      for (auto it = transfers_.begin(); it != transfers_.end(); ++it) {
        if (it->requestor != e.xproperty.window || it->property != e.xproperty.atom) continue;
        std::size_t n = std::min(kIncrChunk, it->data.size() - it->offset);
        XChangeProperty(d, it->requestor, it->property, it->target, 8, PropModeReplace,
                        it->data.data() + it->offset, static_cast<int>(n));
        it->offset += n;
        if (n == 0) {
          XSelectInput(d, it->requestor, NoEventMask);
          transfers_.erase(it);
        }
        XFlush(d);
        return;
      }
      return;
    }
    if (e.type != SelectionRequest) return;
    const XSelectionRequestEvent& req = e.xselectionrequest;
    XEvent reply;
    std::memset(&reply, 0, sizeof reply);
    reply.xselection.type = SelectionNotify;
    reply.xselection.requestor = req.requestor;
    reply.xselection.selection = req.selection;
    reply.xselection.target = req.target;
    reply.xselection.time = req.time;
    Atom property = req.property == None ? req.target : req.property;
    reply.xselection.property = None;

    std::map<std::string, std::vector<std::uint8_t>> offered;
    {
      std::lock_guard lock(offer_mutex_);
      offered = offered_;
    }
    if (req.target == owner_->atom("TARGETS")) {
      std::vector<Atom> atoms{owner_->atom("TARGETS")};
      for (const auto& [name, bytes] : offered) atoms.push_back(owner_->atom(name.c_str()));
      XChangeProperty(d, req.requestor, property, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(atoms.data()),
                      static_cast<int>(atoms.size()));
      reply.xselection.property = property;
    } else {
      char* name = XGetAtomName(d, req.target);
      std::string target = name ? name : "";
      if (name) XFree(name);
      auto it = offered.find(target);
      if (it != offered.end()) {
        const auto& bytes = it->second;
        if (bytes.size() > kIncrThreshold) {
          long size = static_cast<long>(bytes.size());
          XSelectInput(d, req.requestor, PropertyChangeMask);
          XChangeProperty(d, req.requestor, property, owner_->atom("INCR"), 32, PropModeReplace,
                          reinterpret_cast<const unsigned char*>(&size), 1);
          transfers_.push_back(Transfer{req.requestor, property, req.target, bytes, 0});
        } else {
          XChangeProperty(d, req.requestor, property, req.target, 8, PropModeReplace, bytes.data(),
                          static_cast<int>(bytes.size()));
        }
        reply.xselection.property = property;
      }
    }
    XSendEvent(d, req.requestor, False, NoEventMask, &reply);
    XFlush(d);
  }

  std::shared_ptr<Connection> owner_;
  std::shared_ptr<Connection> reader_;
  Window owner_window_ = 0;
  Window reader_window_ = 0;
  std::mutex offer_mutex_;
  std::map<std::string, std::vector<std::uint8_t>> offered_;
  bool owned_ = false;
  std::vector<Transfer> transfers_;
  int wake_[2] = {-1, -1};
  std::atomic<bool> stop_{false};
  base::OwnedThread thread_;
};

}  // namespace

base::Result<std::shared_ptr<Pasteboard>> make_pasteboard(const std::string& display_name) {
  auto pb = BASE_TRY(X11Pasteboard::open(display_name));
  return std::static_pointer_cast<Pasteboard>(pb);
}

}  // namespace macos::x11
