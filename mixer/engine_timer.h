// The hidden window's 500 ms timer: flushes the pop-up queue, sends the
// device notice on the second tick after a change of the device nodes and
// keeps the companion program running (every 19th tick).
#pragma once

#include <cstdint>
#include <functional>

class EngineTimer {
 public:
  struct Hooks {
    std::function<void()> flush_popups;
    std::function<void()> device_notice;
    std::function<bool()> companion_running;
    std::function<void()> start_companion;
  };

  explicit EngineTimer(Hooks hooks) : m_hooks(std::move(hooks)) {}

  void tick();
  void device_nodes_changed() { m_tick_count = 0; }
  int32_t count() const { return m_tick_count; }

 private:
  Hooks m_hooks;
  // Starts at 3, so the notice goes out only after a change, never at start.
  int32_t m_tick_count = 3;
};
