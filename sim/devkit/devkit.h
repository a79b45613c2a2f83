// A small framework for device stand-ins: a server that publishes device
// nodes into the simulated device tree, serves the files that device handles
// open on them (control requests, reads and writes through shared memory),
// and ends every connection of a device when it is removed.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/device_tree.h"
#include "platform/internal/pi_mutex.h"

namespace xq::devproto {
struct Msg;
struct SharedControl;
}

namespace devkit {

// A request that arrived while the serving thread waited for something else.
struct Incoming {
  uint32_t header[6];
  std::vector<uint8_t> payload;
  int passed_fd = -1;
};

// The sending side of one client connection; outlives the File that uses it.
class Link {
 public:
  // `peer_fd`: a pidfd of the client process (owned), or -1.
  explicit Link(int fd, int peer_fd = -1) : fd_(fd), peer_fd_(peer_fd) {}
  ~Link();
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;
  // Completes a control request on the connection. Safe from any thread; no allocation.
  void done(uint32_t id, uint32_t error, uint32_t bytes, const void* payload = nullptr, uint32_t payload_size = 0);
  // Completes a read or write through the client's shared block; with `notify` the
  // client's waiting thread (or, when none waits, its I/O engine) is woken at once.
  void done_stream(uint32_t id, uint32_t error, uint32_t bytes, bool notify = true);
  // Wakes the client for records written without `notify`.
  void notify();
  // The device is going away: new requests fail at once, before the pending ones end.
  void mark_gone();
  void close_link();
  bool open() const { return open_.load(std::memory_order_acquire); }
  void attach(xq::devproto::SharedControl* control);

  // An event of the client named by a handle value in a request, resolved in the
  // client's process as a driver does. Only from the File's ioctl() (the serving
  // thread). 0 with *ref set, or ERROR_INVALID_HANDLE when the value names no event.
  uint32_t resolve_event(uint64_t handle_value, uint32_t* ref);
  // Sets a referenced event (any thread); ends a reference. Both do nothing once closed.
  void signal_event(uint32_t ref);
  void release_event(uint32_t ref);
  // Requests read while resolving, served next (serving thread only).
  std::deque<Incoming> backlog;

 private:
  void notify_locked();
  void send_locked(const xq::devproto::Msg& m, const void* payload, uint32_t payload_size);
  void send_header(uint32_t op, uint32_t id, uint32_t a, uint32_t b);
  void take_lent_event(uint32_t ref, int fd, uint32_t offset);
  // Taken by the device's clock thread (real-time) and its request threads.
  xq::k::PiMutex mutex_;
  int fd_;
  int peer_fd_;
  std::atomic<bool> open_{true};
  xq::devproto::SharedControl* control_ = nullptr;
  uint32_t next_ref_ = 1;
  // Events the client lent: set in place in its block of event states (guarded by mutex_).
  char* lent_block_ = nullptr;
  size_t lent_size_ = 0;
  std::map<uint32_t, uint32_t> lent_;  // reference -> offset in the block
};

// A read or write: `data` points into the client's shared-memory slot.
struct IoRequest {
  uint32_t id = 0;
  uint32_t size = 0;
  uint8_t* data = nullptr;
};

class RequestRing;

// One open handle on a device.
class File {
 public:
  virtual ~File() = default;
  // A control request: fills `out` (room for out_size bytes), sets *returned,
  // returns the Win32 error (0 = success; ERROR_MORE_DATA keeps the partial output).
  virtual uint32_t ioctl(uint32_t code, const uint8_t* in, uint32_t in_size, uint8_t* out, uint32_t out_size,
                         uint32_t* returned);
  // Reads and writes are kept and completed later with complete(); they arrive on
  // the connection's request thread, or on whichever thread calls take_requests().
  virtual void read(const IoRequest& r);
  virtual void write(const IoRequest& r);
  // Cancels one pending request (complete it with ERROR_OPERATION_ABORTED).
  virtual void cancel(uint32_t id);
  // GetDevicePowerState.
  virtual uint32_t power(bool* on);
  // The handle closed: drop pending requests, nothing completes after this returns.
  virtual void closed() {}

  // Completes a read or write. Several completions of one moment may wake the client
  // once: all but the last with notify = false (or call notify() after them).
  void complete(uint32_t id, uint32_t error, uint32_t bytes, bool notify = true) {
    link_->done_stream(id, error, bytes, notify);
  }
  void notify() { link_->notify(); }

  // Takes the reads, writes and cancels queued on the handle now, on the calling
  // thread. A device's clock that does so every period reports clocked(): its
  // client then queues without waking the request thread, as a driver hands a
  // transfer to hardware that picks it up at its next frame. Any thread; nothing
  // when the handle has no shared ring. How many it took.
  uint32_t take_requests();
  // True while a clock of the device calls take_requests() at least once a period.
  virtual bool clocked() const { return false; }
  // Call once clocked() has turned false: the request thread takes them again.
  void clock_stopped();

  std::shared_ptr<Link> link_;
  // Set by the server once the client shares its block; lives as long as the file.
  std::atomic<RequestRing*> ring_{nullptr};
};

class Device {
 public:
  virtual ~Device() = default;
  // Opens the file below the interface path (the reference string, or what follows the
  // path's "\"). Null with *error set when refused.
  virtual std::unique_ptr<File> open(const std::u16string& file_name, uint32_t access, uint32_t* error) = 0;
  // The device is being removed: fail pending and later requests at once.
  virtual void removed() {}
};

class Server {
 public:
  Server() = default;
  ~Server();
  // Serves `name` in this system root's runtime folder; false when another
  // process serves it already (or the socket cannot be made).
  bool start(const std::string& name, std::string* error);
  // Real-time priority (SCHED_FIFO) of the threads that take reads and writes; 0 keeps them normal.
  void set_stream_priority(int priority) { stream_priority_ = priority; }
  // Text commands of the stand-in's control channel.
  void set_control(std::function<std::string(const std::string&)> handler) { control_ = std::move(handler); }
  // Publishes the node (its server field is filled in) and serves its files.
  bool add_device(std::shared_ptr<Device> device, xq::devtree::Node node, std::string* error);
  // Marks the node removed (not present), then fails its pending I/O and ends its connections.
  bool remove_device(const std::u16string& instance_id);
  std::vector<std::u16string> device_ids();
  // Stops serving: removes every device and closes the socket.
  void stop();
  const std::string& socket_path() const { return socket_path_; }

 private:
  struct Entry {
    std::shared_ptr<Device> device;
    std::set<std::shared_ptr<Link>> links;
  };
  void accept_loop();
  void serve(int fd, pid_t peer);

  std::string socket_path_;
  int listen_fd_ = -1;
  int lock_fd_ = -1;
  std::thread accept_thread_;
  std::atomic<bool> stopping_{false};
  int stream_priority_ = 0;
  std::function<std::string(const std::string&)> control_;
  std::mutex mutex_;  // devices_, publisher_, threads_
  std::map<std::u16string, Entry> devices_;
  std::map<std::u16string, xq::devtree::Node> nodes_;  // every node published, removed ones too
  xq::devtree::Publisher publisher_;
  std::map<int, std::thread> threads_;
  std::vector<std::thread> finished_;
};

// Client side of a stand-in's control channel (xqsim, tests).
std::string socket_path(const std::string& name);
// Sends one command and reads its reply; false when no stand-in answers.
bool control(const std::string& name, const std::string& command, std::string* reply);
// Starts `program` when the stand-in does not answer, and waits until it does.
// tie_to_caller: the stand-in ends when the calling process ends (tests);
// otherwise it is detached and lives on (xqsim).
bool ensure_running(const std::string& name, const std::string& program, const std::vector<std::string>& args,
                    bool tie_to_caller, std::string* error, int* pid_out = nullptr);
// Waits until the stand-in no longer answers (after a quit); false on time-out.
bool wait_gone(const std::string& name, int timeout_ms);
// The folder of the running program.
std::string program_dir();

// A stand-in's main thread: waits until quit() is called, SIGTERM or SIGINT
// arrives, or the system root is removed (a test that ended without cleaning up).
// Call before starting threads, so that they inherit the blocked signals.
void block_quit_signals();
void wait_for_quit();
void quit();

// Control-channel text: words separated by blanks, a word in double quotes may hold blanks.
std::vector<std::string> split_words(const std::string& s);
// A number in C notation (decimal, 0x hex) that fits 32 bits.
bool parse_u32(const std::string& s, uint32_t* v);

}  // namespace devkit
